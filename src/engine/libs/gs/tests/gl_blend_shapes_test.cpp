// Blend shapes on the offscreen OpenGL device: the "blendshape" pass's output read back against the weighted sum
// computed here.
#include "gl_engine_assets_fixture.h"

#include "gs/blend_shapes.h"

#include <cmath>
#include <random>

namespace NZyrEngine
{
namespace
{
class GlBlendShapesTest : public CGlEngineAssetsTest
{
protected:
    void SetUp() override
    {
        CGlEngineAssetsTest::SetUp();
        // Without a device the manager must not create its resources, and the base fixture's skip
        // does not return from here.
        if (IsSkipped())
            return;
        m_raw = GetDefaultRawInterface();
        ASSERT_EQ(m_manager.CreateResources(), kOk);
    }
    void TearDown() override
    {
        if (m_started)
        {
            EXPECT_EQ(m_manager.ReleaseResources(), kOk);
        }
        // The buffers go after the manager's resources and before the base fixture's teardown.
        m_base.Release();
        m_offsets.Release();
        CGlEngineAssetsTest::TearDown();
    }
    // A mesh of n vertices and s shapes with random base vertices and offsets.
    void MakeMesh(u32 vertices, u32 shapes)
    {
        // Seeded from the sizes, so a given mesh is the same in each run: 100 vertices and 3
        // shapes give the seed 3103.
        std::mt19937 random(vertices * 31 + shapes);
        std::uniform_real_distribution<f32> value(-1.0f, 1.0f);
        m_baseData.resize(vertices);
        for (SGBlendShapeVertex& v : m_baseData)
        {
            for (f32& f : v.position)
                f = value(random) * 10.0f;
            for (f32& f : v.normal)
                f = value(random);
            for (u32 k = 0; k < 3; ++k)
                v.tangent[k] = value(random);
            // A handedness of −1 that must come through unchanged, although the offsets below also
            // carry random values in that component.
            v.tangent[3] = -1.0f;
        }
        // Offsets lie shape after shape: with 100 vertices, vertex 5 of shape 2 is element 2 · 100
        // + 5 = 205.
        m_offsetData.resize(static_cast<size_t>(vertices) * shapes);
        for (SGBlendShapeVertex& v : m_offsetData)
        {
            for (f32& f : v.position)
                f = value(random);
            for (f32& f : v.normal)
                f = value(random) * 0.25f;
            for (u32 k = 0; k < 4; ++k)
                v.tangent[k] = value(random) * 0.25f;
        }
        // 40 bytes are ten floats: three of position, three of normal, four of tangent.
        m_base.CreateStructuredBuffer(40, vertices, 0, 0, 0, 0, 0, m_baseData.data(), "test base vertices");
        // At least one element is asked for, so a mesh without shapes does not request an empty
        // buffer.
        m_offsets.CreateStructuredBuffer(40, std::max(1u, vertices * shapes), 0, 0, 0, 0, 0, m_offsetData.data(),
                                         "test shape offsets");
        ASSERT_NE(m_base.srv, nullptr);
        ASSERT_NE(m_offsets.srv, nullptr);
    }
    // The deformed vertex computed here: base + Σ w·offset, normal and tangent normalised, handedness kept.
    SGBlendShapeVertex Expected(u32 i, const std::vector<f32>& weights) const
    {
        SGBlendShapeVertex v = m_baseData[i];
        const u32 n = static_cast<u32>(m_baseData.size());
        for (u32 j = 0; j < weights.size(); ++j)
        {
            // The magnitude is compared, so a weight of −0.75 counts while one at or below the
            // floor adds nothing.
            if (std::fabs(weights[j]) <= kBlendShapeWeightFloor)
                continue;
            const SGBlendShapeVertex& d = m_offsetData[j * n + i];
            // Stops at three, which leaves out the tangent's fourth component and so keeps the
            // handedness of the base vertex.
            for (u32 k = 0; k < 3; ++k)
            {
                v.position[k] += weights[j] * d.position[k];
                v.normal[k] += weights[j] * d.normal[k];
                v.tangent[k] += weights[j] * d.tangent[k];
            }
        }
        const auto normalise = [](f32* a) {
            const f32 l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
            // A vector of zero length is left as it is, which avoids dividing by zero.
            if (l > 0.0f)
                for (u32 k = 0; k < 3; ++k)
                    a[k] /= l;
        };
        normalise(v.normal);
        normalise(v.tangent);
        return v;
    }
    // Copies the output to a staging buffer that the CPU can map. If the buffer or the mapping
    // fails, the vertices keep their initial values and the comparison in ExpectOutput is left to
    // fail.
    std::vector<SGBlendShapeVertex> ReadOutput(const CGBlendShapeSet& set)
    {
        const CGBuffer& output = set.GetOutput();
        std::vector<SGBlendShapeVertex> vertices(output.count);
        IGsResource* staging = nullptr;
        CreateStagingBuffer(&staging, output.count * 40);
        if (staging == nullptr)
            return vertices;
        m_raw->context->CopyResource(staging, output.buffer);
        SGsMapped mapped{};
        if (!GsFailed(m_raw->context->Map(staging, 0, kGsMapRead, &mapped)))
        {
            std::memcpy(vertices.data(), mapped.data, vertices.size() * 40);
            m_raw->context->Unmap(staging, 0);
        }
        // Reached whether or not the mapping worked, so the staging buffer is released on both
        // paths.
        staging->Release();
        return vertices;
    }
    void ExpectOutput(const CGBlendShapeSet& set, const std::vector<f32>& weights)
    {
        const std::vector<SGBlendShapeVertex> out = ReadOutput(set);
        // Checked first, because the loop indexes the base data by the output's size.
        ASSERT_EQ(out.size(), m_baseData.size());
        for (u32 i = 0; i < out.size(); ++i)
        {
            const SGBlendShapeVertex e = Expected(i, weights);
            // Position, normal and tangent are walked as ten consecutive floats, so the index in a
            // failure names the component: 0 to 2 position, 3 to 5 normal, 6 to 9 tangent.
            const f32* a = out[i].position;
            const f32* b = e.position;
            for (u32 k = 0; k < 10; ++k)
            {
                ASSERT_NEAR(a[k], b[k], 1e-4f) << "vertex " << i << " float " << k;
            }
        }
    }

    CGRawInterface* m_raw = nullptr;
    CGBlendShapeManager m_manager;
    std::vector<SGBlendShapeVertex> m_baseData;
    std::vector<SGBlendShapeVertex> m_offsetData;
    CGBuffer m_base;
    CGBuffer m_offsets;
};

TEST_F(GlBlendShapesTest, GroupsOfSixtyFourVertices)
{
    MakeMesh(65, 1);
    CGBlendShapeSet set;
    set.Init(65, 1, &m_base, &m_offsets);
    // The count rounds up: 65 vertices need a second group for the last one, 64 fill exactly one.
    // The second Init replaces the sizes of the first.
    EXPECT_EQ(set.GetGroupCount(), 2u);
    set.Init(64, 1, &m_base, &m_offsets);
    EXPECT_EQ(set.GetGroupCount(), 1u);
}

TEST_F(GlBlendShapesTest, TwoWritesInAFrameGiveOneDispatchOfTheLastWeights)
{
    MakeMesh(100, 3);
    CGBlendShapeSet set;
    set.Init(100, 3, &m_base, &m_offsets);
    m_manager.Add(&set);
    const f32 first[3] = {1.0f, 1.0f, 1.0f};
    set.WriteWeights(first, 3);
    const std::vector<f32> last = {0.5f, 0.0f, -0.75f};
    // Overwrites the first weights before any dispatch, so the output must show no trace of them.
    set.WriteWeights(last.data(), 3);
    // The middle weight is zero, which leaves two active shapes out of three.
    EXPECT_EQ(set.GetActiveCount(), 2u);
    m_manager.Compute(m_raw);
    EXPECT_EQ(m_manager.GetLastDispatchCount(), 1u);
    // Compute clears the dirty mark, which is why the second call below dispatches nothing.
    EXPECT_FALSE(set.IsDirty());
    ExpectOutput(set, last);
    m_manager.Compute(m_raw);
    EXPECT_EQ(m_manager.GetLastDispatchCount(), 0u) << "a clean set costs nothing";
    // The manager holds a plain pointer to this local set, so the set is taken out before it goes
    // out of scope.
    m_manager.Remove(&set);
}

TEST_F(GlBlendShapesTest, WeightsBelowTheFloorLeaveNoActiveShapeButStillDispatchOnce)
{
    MakeMesh(70, 2);
    CGBlendShapeSet set;
    set.Init(70, 2, &m_base, &m_offsets);
    m_manager.Add(&set);
    const std::vector<f32> tiny = {2.0e-7f, -1.0e-9f};
    set.WriteWeights(tiny.data(), 2);
    EXPECT_EQ(set.GetActiveCount(), 0u);
    m_manager.Compute(m_raw);
    // With no active shape the output must still be written, or it would keep the result of
    // earlier weights. Here it becomes the base mesh with normals and tangents normalised.
    EXPECT_EQ(m_manager.GetLastDispatchCount(), 1u);
    ExpectOutput(set, tiny);
    m_manager.Remove(&set);
}

TEST_F(GlBlendShapesTest, ASetWithoutItsBuffersIsSkippedAndStaysDirty)
{
    MakeMesh(10, 1);
    CGBlendShapeSet broken;
    broken.Init(10, 1, &m_base, nullptr);
    CGBlendShapeSet whole;
    whole.Init(10, 1, &m_base, &m_offsets);
    // The incomplete set is added first, so the test also shows that skipping it does not stop the
    // sets after it.
    m_manager.Add(&broken);
    m_manager.Add(&whole);
    const f32 weight = 1.0f;
    broken.WriteWeights(&weight, 1);
    whole.WriteWeights(&weight, 1);
    m_manager.Compute(m_raw);
    EXPECT_EQ(m_manager.GetLastDispatchCount(), 1u);
    // Its weights were not applied, so they remain pending.
    EXPECT_TRUE(broken.IsDirty());
    EXPECT_FALSE(whole.IsDirty());
    ExpectOutput(whole, {1.0f});
    m_manager.Remove(&broken);
    m_manager.Remove(&whole);
}

TEST(BlendShapeManager, RemovalKeepsTheOrderAndIgnoresUnknownSets)
{
    CGBlendShapeManager manager;
    CGBlendShapeSet a;
    CGBlendShapeSet b;
    CGBlendShapeSet c;
    CGBlendShapeSet unknown;
    manager.Add(&a);
    manager.Add(&b);
    manager.Add(&c);
    // Removing a set that was never added leaves the list as it was.
    manager.Remove(&unknown);
    EXPECT_EQ(manager.GetSets().size(), 3u);
    manager.Remove(&b);
    // Removed from the middle, so filling the gap with the last element or closing it both give
    // this list; the pointers are compared, not the sets.
    EXPECT_EQ(manager.GetSets(), (std::vector<CGBlendShapeSet*>{&a, &c}));
}

TEST(BlendShapeManager, WithoutTheShaderNothingIsComputed)
{
    CGBlendShapeManager manager;
    CGBlendShapeSet set;
    const f32 weight = 1.0f;
    set.WriteWeights(&weight, 1);
    manager.Add(&set);
    // CreateResources was never called, so Compute must return before it uses the null interface.
    // The set stays dirty and its weights are not lost.
    manager.Compute(nullptr);
    EXPECT_TRUE(set.IsDirty());
    EXPECT_EQ(manager.GetLastDispatchCount(), 0u);
}
} // namespace
} // namespace NZyrEngine
