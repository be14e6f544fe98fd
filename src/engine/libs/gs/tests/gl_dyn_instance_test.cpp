// The dynamic instance manager's compute work on the offscreen OpenGL device: per-view counts and visible sets
// against a CPU sphere-against-frustum reference, the indirect arguments from the counts and the depth order of a
// sorted slot in each viewport's main view.
#include "dyn_instance_fixture.h"
#include "gl_engine_assets_fixture.h"

#include "gs/dynamic_instance_manager.h"
#include "gs/render_views.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Checks GPU culling of instanced meshes against the same work done on the CPU. ClipPlanes turns
// view matrices into planes, Populate places random instances and returns their world spheres, and
// Visible gives the set each view should keep. The test uploads the instances, hands three views
// to the manager and reads its buffers back. Counts, visible indices and indirect arguments must
// agree with the CPU sets, and the sorted mesh must be listed far to near in the two main views.
const CSymbol64 kGroup = AssetSym("env/test");
const CSymbol64 kBox = AssetSym("dyn/box");
const CSymbol64 kGlass = AssetSym("dyn/glass");

// Row-vector matrices: clip = (p, 1)·M with depth from 0 to w.
CMatrix44 Perspective(f32 eyeZ, f32 eyeX)
{
    // With s = 2.5 the view reaches 1 / 2.5 = 0.4 units sideways per unit of depth. View depth 1
    // maps to depth 0 and view depth 100 to depth 1.
    const f32 n = 1.0f, f = 100.0f, s = 2.5f;
    const CMatrix44 view{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -eyeX, 0, -eyeZ, 1}};
    const CMatrix44 projection{{s, 0, 0, 0, 0, s, 0, 0, 0, 0, f / (f - n), 1, 0, 0, -n * f / (f - n), 0}};
    CMatrix44 out;
    // Row vectors apply the left matrix first, so the view stands before the projection.
    CMatrix44::Multiply(&out, view, projection);
    return out;
}
CMatrix44 Orthographic(f32 half)
{
    // For half = 15, x and y from −15 to 15 fill the clip range, and z from −15 to 15 maps to 0 to
    // 1 through z / 30 + 0.5.
    return CMatrix44{{1 / half, 0, 0, 0, 0, 1 / half, 0, 0, 0, 0, 1 / (2 * half), 0, 0, 0, 0.5f, 1}};
}

// Clip-space planes of M (w ± x, w ± y, z, w − z) as unit-normal (n, d) with n·p + d ≥ 0 inside.
struct SPlane
{
    f32 n[3];
    f32 d;
};
// A clip coordinate is the dot product of (p, 1) with one matrix column, so a sum of columns gives
// a plane's coefficients directly. For Orthographic(15), w + x gives (1/15, 0, 0, 1), which
// normalizes to normal (1, 0, 0) and d = 15, that is x ≥ −15.
std::vector<SPlane> ClipPlanes(const CMatrix44& m)
{
    const auto column = [&m](u32 c, f32* out)
    {
        for (u32 r = 0; r < 4; ++r)
            out[r] = m.m[r * 4 + c];
    };
    f32 cols[4][4];
    for (u32 c = 0; c < 4; ++c)
        column(c, cols[c]);
    // Each row weighs the x, y, z and w columns. The near plane takes z alone because depth starts
    // at 0, not at −w.
    const f32 signs[6][4] = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 0}, {0, 0, -1, 1}};
    std::vector<SPlane> planes;
    for (const auto& s : signs)
    {
        f32 p[4] = {};
        for (u32 r = 0; r < 4; ++r)
            p[r] = s[0] * cols[0][r] + s[1] * cols[1][r] + s[2] * cols[2][r] + s[3] * cols[3][r];
        // Dividing d by the normal's length as well makes n·p + d a distance in world units, which
        // can be compared with a sphere's radius.
        const f32 length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        planes.push_back({{p[0] / length, p[1] / length, p[2] / length}, p[3] / length});
    }
    return planes;
}

// An instance's world-space bounding sphere, with the index under which the manager lists it.
struct SInstance
{
    f32 centre[3];
    f32 radius;
    u32 index;
};

class GlDynInstanceTest : public CGlEngineAssetsTest
{
protected:
    void SetUp() override
    {
        CGlEngineAssetsTest::SetUp();
        // A return from the base SetUp does not end this one, so a device that did not start must
        // be checked for here.
        if (!m_started)
            return;
        GetRenderSettings().preset.prepass = 0;
        GetRenderSettings().preset.maxViewports = 2;
        GetRenderSettings().viewportLayout = 1;
        AddDynInstanceShaderSet(m_table);
        // The box's sphere is off its origin, so that rotations move it.
        AddDynInstanceMesh(m_table, "dyn/box", 1, 0.0f, 2.0f);
        AddDynInstanceMesh(m_table, "dyn/glass", 2, -1.0f, 1.0f);
    }
    void TearDown() override
    {
        if (m_started)
        {
            // The manager is destroyed while the base fixture still holds the graphics system up.
            EXPECT_EQ(m_manager.Destroy(), kOk);
        }
        CGlEngineAssetsTest::TearDown();
    }

    // The first words of a buffer (the copy takes the whole buffer).
    std::vector<u32> Read(IGsResource* buffer, u32 words)
    {
        SGsBufferDesc desc{};
        buffer->GetBufferDesc(&desc);
        EXPECT_GE(desc.byteWidth, words * 4);
        IGsResource* staging = nullptr;
        // As large as the source, since CopyResource copies whole buffers; only the requested
        // words are then taken out.
        CreateStagingBuffer(&staging, static_cast<u32>(desc.byteWidth));
        EXPECT_NE(staging, nullptr);
        std::vector<u32> out(words, 0);
        // The caller gets zeros of the expected length, so its indexing stays in range after a
        // failure.
        if (staging == nullptr)
            return out;
        gContext.context->CopyResource(staging, buffer);
        SGsMapped mapped{};
        if (!GsFailed(gContext.context->Map(staging, 0, kGsMapRead, &mapped)))
        {
            std::memcpy(out.data(), mapped.data, words * 4);
            gContext.context->Unmap(staging, 0);
        }
        staging->Release();
        return out;
    }

    // Allocates count instances of the asset at seeded places: positions in [-30, 30]², z in [-10, 60], scales
    // 0.5-2, random rotations; returns each instance's world sphere as the shaders see it (rotation unpacked from
    // its 16-bit form is close enough: places within 0.05 of a plane are moved).
    std::vector<SInstance> Populate(CSymbol64 asset, u32 count, const f32 localCentre[3], f32 localRadius,
                                    const std::vector<std::vector<SPlane>>& views, std::mt19937& rng)
    {
        std::uniform_real_distribution<f32> xy(-30.0f, 30.0f), z(-10.0f, 60.0f), scale(0.5f, 2.0f), unit(-1, 1);
        std::vector<SInstance> out;
        for (u32 i = 0; i < count; ++i)
        {
            const SDynInstanceHandle h = m_manager.AllocateInstance(kGroup, asset);
            // The test relies on indices running from 0 in allocation order: it compares them with
            // the GPU's list and uses them as positions in the returned vector.
            EXPECT_EQ(h.index, i);
            SDynInstanceTransform t;
            SInstance sphere{};
            // Draws a whole new rotation, scale and position until the sphere is clear of every
            // plane's threshold, so that rounding cannot make the CPU and GPU disagree.
            for (;;)
            {
                // Values in braces are evaluated left to right, so the seeded generator fills the
                // components in a fixed order.
                f32 q[4] = {unit(rng), unit(rng), unit(rng), unit(rng)};
                const f32 ql = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
                for (f32& c : q)
                    c /= ql;
                const f32 s = scale(rng);
                const f32 p[3] = {xy(rng), xy(rng), z(rng)};
                // v' = v + 2w(q×v) + 2 q×(q×v).
                const f32 v[3] = {localCentre[0] * s, localCentre[1] * s, localCentre[2] * s};
                // c1 is q×v and c2 is q×c1, the two products of the formula above.
                const f32 c1[3] = {q[1] * v[2] - q[2] * v[1], q[2] * v[0] - q[0] * v[2], q[0] * v[1] - q[1] * v[0]};
                const f32 c2[3] = {q[1] * c1[2] - q[2] * c1[1], q[2] * c1[0] - q[0] * c1[2],
                                   q[0] * c1[1] - q[1] * c1[0]};
                for (u32 k = 0; k < 3; ++k)
                    sphere.centre[k] = p[k] + v[k] + 2 * q[3] * c1[k] + 2 * c2[k];
                sphere.radius = localRadius * s;
                bool borderline = false;
                for (const auto& planes : views)
                    for (const SPlane& plane : planes)
                    {
                        // This is zero exactly where Visible changes its answer. A sphere of
                        // radius 1.73 whose centre lies 1.70 outside a plane gives 0.03 and is
                        // drawn again.
                        const f32 d = plane.n[0] * sphere.centre[0] + plane.n[1] * sphere.centre[1] +
                                      plane.n[2] * sphere.centre[2] + plane.d + sphere.radius;
                        borderline = borderline || std::fabs(d) < 0.05f;
                    }
                if (borderline)
                    continue;
                std::copy(q, q + 4, t.rotation);
                std::copy(p, p + 3, t.position);
                t.scale[0] = t.scale[1] = t.scale[2] = s;
                break;
            }
            sphere.index = i;
            m_manager.SetInstanceTransform(h, t);
            out.push_back(sphere);
        }
        return out;
    }

    // Keeps a sphere unless it lies wholly outside one plane. A sphere near a corner can pass all
    // six tests without touching the volume, so the sets match only if the shader uses this same
    // rule.
    static std::set<u32> Visible(const std::vector<SInstance>& instances, const std::vector<SPlane>& planes)
    {
        std::set<u32> out;
        for (const SInstance& s : instances)
        {
            bool inside = true;
            for (const SPlane& plane : planes)
                inside = inside &&
                         plane.n[0] * s.centre[0] + plane.n[1] * s.centre[1] + plane.n[2] * s.centre[2] + plane.d >=
                             -s.radius;
            if (inside)
                out.insert(s.index);
        }
        return out;
    }

    CGDynInstanceManager m_manager;
};

TEST_F(GlDynInstanceTest, CullingCountsArgumentsAndSortedOrderMatchTheCpu)
{
    ASSERT_EQ(m_manager.Create(4096, 30, 5), kOk);
    ASSERT_EQ(m_manager.AddSlot(kGroup, kBox, 700), kOk);
    ASSERT_EQ(m_manager.AddSlot(kGroup, kGlass, 1500), kOk);
    const u32 V = m_manager.GetViewCount();
    // Entries match the matrices below by position: two main views and one shadow cascade. They
    // are indices among the V views of a slot, not 0, 1, 2.
    const u32 views[3] = {GetMainViewIndex(0), GetMainViewIndex(1), GetCascadeViewIndex(0, 0, 0)};
    const CMatrix44 matrices[3] = {Perspective(-40.0f, 0.0f), Perspective(-40.0f, 12.0f), Orthographic(15.0f)};
    std::vector<std::vector<SPlane>> planes;
    for (const CMatrix44& m : matrices)
        planes.push_back(ClipPlanes(m));

    // The seed is fixed, and the box instances are drawn before the glass ones, so changing the
    // box count also moves the glass.
    std::mt19937 rng(93);
    const f32 boxCentre[3] = {1, 1, 1}, glassCentre[3] = {0, 0, 0};
    // Half the diagonal of a cube with side 2: √12 / 2 ≈ 1.73. It fits both meshes, which differ
    // only in where their centre lies.
    const f32 radius = std::sqrt(12.0f) / 2.0f;
    const std::vector<SInstance> box = Populate(kBox, 700, boxCentre, radius, planes, rng);
    const std::vector<SInstance> glass = Populate(kGlass, 1500, glassCentre, radius, planes, rng);
    m_manager.Upload();
    ASSERT_EQ(m_manager.GetDrawEntryCount(), 2u);
    // Through the shadow pass's hook shape, as the frame hands its render views over.
    HandDynInstanceRenderViews(&m_manager, 3, views, matrices);
    EXPECT_GT(m_manager.GetLastDispatchCount(), 7u);

    // The table order need not be the order of the AddSlot calls, so the position of each slot is
    // looked up.
    const u32 order[2] = {m_manager.FindSlotIndex(kGroup, kBox), m_manager.FindSlotIndex(kGroup, kGlass)};
    const std::vector<SInstance>* sets[2] = {&box, &glass};
    const std::vector<u32> counts = Read(m_manager.GetCountBuffer().buffer, V * 2);
    // Each view has room for all instances of a slot, 700 + 1500 = 2200 indices over the two
    // slots.
    const std::vector<u32> visible = Read(m_manager.GetVisibleIndexBuffer().buffer, V * 2200);
    const std::vector<u32> args = Read(m_manager.GetDrawArgsBuffer(), 5 * V * 2);
    const std::vector<u32> calls = Read(m_manager.GetDrawCallBuffer().buffer, 6);
    // Slots take V regions of their count each, in table order.
    u32 visibleBase[2];
    // The slot at table index 0 starts at 0 and the other follows its V regions: with the box
    // first, the glass starts at 700 × V.
    for (u32 s = 0; s < 2; ++s)
        visibleBase[s] = order[s] == 0 ? 0 : static_cast<u32>(sets[1 - s]->size()) * V;

    for (u32 s = 0; s < 2; ++s)
    {
        const u32 n = static_cast<u32>(sets[s]->size());
        // The draw entry of the slot: entries follow the table order.
        const u32 entry = order[s];
        EXPECT_EQ(calls[3 * entry], order[s] * V);
        for (u32 v = 0; v < 3; ++v)
        {
            const std::set<u32> expected = Visible(*sets[s], planes[v]);
            const u32 count = counts[order[s] * V + views[v]];
            // Stops the test on a mismatch, because the ranges below are built from this count.
            ASSERT_EQ(count, expected.size()) << "slot " << s << " view " << v;
            ASSERT_GT(count, 0u);
            // With nothing or everything visible, a culling pass that does no real work could
            // still match.
            ASSERT_LT(count, n) << "the views must cut something";
            const u32 region = visibleBase[s] + n * views[v];
            // Putting the list into a set drops its order and any duplicates. As the count already
            // matches, a repeated index would leave the set too small and fail the comparison.
            const std::set<u32> got(visible.begin() + region, visible.begin() + region + count);
            EXPECT_EQ(got, expected) << "slot " << s << " view " << v;
            // A draw takes five argument words, the index count first and the instance count
            // second.
            EXPECT_EQ(args[5 * (V * entry + views[v]) + 1], count) << "instance count of the indirect draw";
            EXPECT_EQ(args[5 * (V * entry + views[v])], 6u) << "index count";

            if (s == 1 && v < 2)
            {
                // The sorted slot's list in a viewport's main view runs far to near.
                f32 last = 1e30f;
                for (u32 k = 0; k < count; ++k)
                {
                    const SInstance& instance = glass[visible[region + k]];
                    const f32 p[4] = {instance.centre[0], instance.centre[1], instance.centre[2], 1.0f};
                    f32 w = 0;
                    // The fourth column gives clip w, which is the view depth for these
                    // perspective matrices: with the eye at z = −40, a centre at z = 20 has w =
                    // 60.
                    for (u32 r = 0; r < 4; ++r)
                        w += p[r] * matrices[v].m[r * 4 + 3];
                    // The small tolerance lets nearly equal depths come in either order, since the
                    // GPU's rounding may differ from this sum.
                    ASSERT_LE(w, last + 1e-3f) << "entry " << k << " of viewport " << v;
                    last = w;
                }
            }
        }
    }
}
} // namespace
} // namespace NZyrEngine
