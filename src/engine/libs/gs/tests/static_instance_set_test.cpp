/*
 * Drives a static instance set on the null graphics device from loading to view lists. The fixture
 * writes instance arrays into an asset, loads it and repeats Setup until the set is ready. Fade
 * tests compare the computed distance fades with hand-worked values or a scalar loop. List tests
 * map the buffers, pass in their own fades and visibility bits, build one row's list for a view
 * and read it back before unmapping.
 */
#include "gs/instance_resources.h"
#include "gs/render_settings.h"
#include "gs/render_views.h"
#include "gs/static_instance_set.h"
#include "gs/tests/gs_asset_test_support.h"
#include "os/task_kernel.h"

#include <cmath>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A quad mesh repeated per row; the instance arrays are the case's.
SGfxStaticInstances Instances(const SGfxInstanceArrays& arrays, u64 rows)
{
    SGfxStaticInstances instances;
    SGfxVertexStream stream;
    stream.layout = {{0, 8, 3, 0}};
    stream.vertices.assign(4 * 12, 0);
    instances.meshes.vertexStreams.push_back(stream);
    instances.meshes.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
    instances.meshes.meshes.resize(rows);
    // Only a pointer is stored, so the arrays must outlive the returned description.
    instances.arrays = &arrays;
    return instances;
}

// n instances in one row, each in its own fade group lane (entry i is instance i), ramps passing the distance
// through (slope 1, offset 0 on both), no parents.
SGfxInstanceArrays Plain(u32 n)
{
    SGfxInstanceArrays a;
    for (u32 i = 0; i < n; ++i)
    {
        a.positions.push_back({static_cast<f32>(i), 0, 0, 0});
        a.cascadeBits.push_back(1);
        a.visBits.push_back(static_cast<u16>(i));
        a.fadeIndices.push_back(i);
    }
    a.fadeEntryCount = n;
    for (u32 g = 0; g < (n + 3) / 4; ++g)
    {
        // Lanes past the last instance use instance 0 so that their index stays in range: with n =
        // 5, group 1 holds 4, 0, 0, 0.
        for (u32 lane = 0; lane < 4; ++lane)
            a.groups.push_back(static_cast<u16>(4 * g + lane < n ? 4 * g + lane : 0));
        // Four records per group, one value per lane: slope and offset of ramp A, then slope and
        // offset of ramp B. The smaller result becomes the fade.
        a.ramps.push_back({1, 1, 1, 1});
        a.ramps.push_back({0, 0, 0, 0});
        a.ramps.push_back({1, 1, 1, 1});
        a.ramps.push_back({0, 0, 0, 0});
    }
    a.rowFirst = {0};
    return a;
}

// Filled by the two hooks through their context pointer. setups keeps the first mesh and count of
// each batch, while views holds only the latest value.
struct SCalls
{
    std::vector<std::pair<u64, u64>> setups;
    u64 rowLists = 0;
    u64 views = 0;
};

ErrCode RecordSetup(void* context, u64 first, u64 count)
{
    static_cast<SCalls*>(context)->setups.emplace_back(first, count);
    return kOk;
}

void RecordRowLists(void* context, u64, const u32*, u64 views)
{
    ++static_cast<SCalls*>(context)->rowLists;
    static_cast<SCalls*>(context)->views = views;
}

class StaticInstanceSetTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
    }
    void TearDown() override
    {
        // The set goes first, while its asset and the device still exist. Release must also return
        // kOk for a set that was never set up or that the test has already released.
        EXPECT_EQ(m_set.Release(), kOk);
        m_asset.reset();
        CNullGraphicsTest::TearDown();
    }
    // Loads the arrays over rows meshes and runs set-up to the ready state.
    void Ready(const SGfxInstanceArrays& arrays, u64 rows = 1)
    {
        Load(arrays, rows);
        m_set.SetMeshHooks(&RecordSetup, &RecordRowLists, &m_calls);
        // Setup handles a limited batch per call. The cap of 100 turns a set that never becomes
        // ready into a failure instead of a hang. The assertions leave only this helper, so the
        // calling test runs on.
        for (int i = 0; i < 100 && m_set.GetState() != CGStaticInstanceSet::kStateReady; ++i)
            ASSERT_EQ(m_set.Setup(m_asset->resource), kOk);
        ASSERT_EQ(m_set.GetState(), CGStaticInstanceSet::kStateReady);
    }
    void Load(const SGfxInstanceArrays& arrays, u64 rows)
    {
        m_asset = std::make_unique<SLoadedAsset<CGStaticInstanceResource>>();
        WriteStaticInstances(Instances(arrays, rows), &m_asset->primary, &m_asset->gpu);
        ASSERT_EQ(m_asset->Load(), kOk);
    }
    std::vector<f32> Fades(const f32 camera[3])
    {
        // The four extra values hold -9, which no clamped fade can be, and are left out of the
        // size passed on, so a write past the end shows up.
        std::vector<f32> out(m_set.GetArrays().fadeValueCount + 4, -9.0f);
        SGLodFadeOutput output{out.data(), m_set.GetArrays().fadeValueCount};
        m_set.ComputeLodFades(output, camera);
        return out;
    }
    std::vector<u16> List(u64 row, u32 view)
    {
        // Each view owns a block with one entry per instance, and a row's list starts at its first
        // instance within that block. The buffers must be mapped while this reads them.
        const u16* base = m_set.GetMappedVisible() + static_cast<u64>(view) * m_set.GetInstanceCount() +
                          m_set.GetArrays().RowFirst(row);
        return std::vector<u16>(base, base + m_set.GetVisibleCount(row, view));
    }

    std::unique_ptr<SLoadedAsset<CGStaticInstanceResource>> m_asset;
    CGStaticInstanceSet m_set;
    SCalls m_calls;
};

TEST_F(StaticInstanceSetTest, SeventyMeshesAreSetUpThirtyTwoACallAndReadyOnTheThird)
{
    SGfxInstanceArrays arrays = Plain(70);
    arrays.rowFirst.clear();
    for (u32 r = 0; r < 70; ++r)
        arrays.rowFirst.push_back(r);
    Load(arrays, 70);
    m_set.SetMeshHooks(&RecordSetup, &RecordRowLists, &m_calls);
    ASSERT_EQ(m_set.Setup(m_asset->resource), kOk);
    EXPECT_EQ(m_set.GetState(), CGStaticInstanceSet::kStateMeshes);
    ASSERT_EQ(m_set.Setup(m_asset->resource), kOk);
    EXPECT_EQ(m_set.GetState(), CGStaticInstanceSet::kStateMeshes);
    ASSERT_EQ(m_set.Setup(m_asset->resource), kOk);
    EXPECT_EQ(m_set.GetState(), CGStaticInstanceSet::kStateReady);
    EXPECT_EQ(m_calls.setups, (std::vector<std::pair<u64, u64>>{{0, 32}, {32, 32}, {64, 6}}));
    EXPECT_EQ(m_calls.rowLists, 70u);
    EXPECT_EQ(m_calls.views, GetRenderViewCount());
    EXPECT_EQ(m_set.GetVisibleBuffer().count, GetRenderViewCount() * 70u);
    EXPECT_EQ(m_set.GetOpaqueCountBuffer().count, GetMaxViewportCount() * 70u);
    ASSERT_EQ(m_set.Setup(m_asset->resource), kOk);
    EXPECT_EQ(m_calls.setups.size(), 3u) << "a ready set does nothing";
}

TEST_F(StaticInstanceSetTest, ArraysWithIndicesOutsideTheirTargetsAreRefusedAndTheSetStaysEmpty)
{
    // Six instances make two groups, hence eight fade values, 0 to 7. Parent 8 and fade index 8
    // are one past them, and the parent range {0, 6, 3} ends at 9. In the row cases, a start may
    // neither fall below the one before nor pass the six instances.
    struct SCase
    {
        const char* name;
        void (*damage)(SGfxInstanceArrays&);
        const char* fragment;
    } cases[] = {
        {"group index", [](SGfxInstanceArrays& a) { a.groups[2] = 8; }, "fade group 0"},
        {"parent", [](SGfxInstanceArrays& a) { a.parents.push_back({8, 0, 1}); }, "fade parent 0"},
        {"parent range", [](SGfxInstanceArrays& a) { a.parents.push_back({0, 6, 3}); }, "fade parent 0"},
        {"fade index", [](SGfxInstanceArrays& a) { a.fadeIndices[5] = 8; }, "fade index 8"},
        {"row order", [](SGfxInstanceArrays& a) { a.rowFirst = {3, 1}; }, "row 0"},
        {"row past", [](SGfxInstanceArrays& a) { a.rowFirst = {0, 7}; }, "row 0"},
        {"short bits", [](SGfxInstanceArrays& a) { a.visBits.pop_back(); }, "visibility bits"},
        {"short ramps", [](SGfxInstanceArrays& a) { a.ramps.pop_back(); }, "ramp"},
        {"short rows", [](SGfxInstanceArrays& a) { a.rowFirst = {0}; }, "row starts"},
    };
    for (const SCase& c : cases)
    {
        SGfxInstanceArrays arrays = Plain(6);
        arrays.rowFirst = {0, 3};
        c.damage(arrays);
        Load(arrays, 2);
        CGStaticInstanceSet set;
        SCalls calls;
        set.SetMeshHooks(&RecordSetup, &RecordRowLists, &calls);
        ErrCode code = set.Setup(m_asset->resource);
        EXPECT_TRUE(IsError(code, kDataError, c.fragment)) << c.name;
        ReleaseError(&code);
        // The arrays are checked before anything is built, so a refusal leaves no rows, no buffer
        // and no hook calls behind.
        EXPECT_EQ(set.GetState(), CGStaticInstanceSet::kStateNew) << c.name;
        EXPECT_EQ(set.GetRowCount() + set.GetInstanceCount(), 0u) << c.name;
        EXPECT_EQ(set.GetVisibleBuffer().buffer, nullptr) << c.name;
        EXPECT_TRUE(calls.setups.empty()) << c.name;
    }
}

TEST_F(StaticInstanceSetTest, DistancesIncludeTheStoredWAndRampsClampToTheUnitRange)
{
    SGfxInstanceArrays a = Plain(5);
    a.positions[0] = {3, 4, 0, 12};
    // Group 0: lane 0 passes the distance scaled to [0, 1] over 26, lane 1 slope 0 offset 1.5, lane 2 a negative
    // ramp B, lane 3 the smaller ramp wins.
    a.ramps[0] = {1.0f / 26, 0, 0, 0.01f};
    // Instance 3 is at distance 3, so lane 3 gives 0.03 on ramp A and 0.06 on ramp B. Lane 2 has
    // 0.5 against -0.25, and the smaller is clamped up to 0.
    a.ramps[1] = {0, 1.5f, 0.5f, 0};
    a.ramps[2] = {0, 0, 0, 0.02f};
    a.ramps[3] = {1, 1.5f, -0.25f, 0};
    a.fadeEntryCount = 5;
    Ready(a);
    EXPECT_EQ(m_set.GetArrays().groupCount, 2u) << "5 entries make 2 groups";
    const f32 origin[3] = {0, 0, 0};
    const std::vector<f32> fades = Fades(origin);
    // 9 + 16 + 0 + 144 = 169, so the distance is 13 and the fade 13 / 26.
    EXPECT_FLOAT_EQ(fades[0], 0.5f) << "distance 13 (w enters squared)";
    EXPECT_EQ(fades[1], 1.0f);
    EXPECT_EQ(fades[2], 0.0f);
    EXPECT_FLOAT_EQ(fades[3], 0.03f);
    EXPECT_EQ(fades[8], -9.0f) << "nothing past the groups";
}

TEST_F(StaticInstanceSetTest, ParentsMultiplyTheirRangeByTheirOldValue)
{
    SGfxInstanceArrays a = Plain(8);
    // Fades of instance i at camera x = 0: i (clamped to 1 from 1 up), so set offsets to get known values.
    for (u32 g = 0; g < 2; ++g)
    {
        a.ramps[4 * g] = {0, 0, 0, 0};
        a.ramps[4 * g + 1] = {0.5f, 0.5f, 0.5f, 0.5f};
        a.ramps[4 * g + 2] = {0, 0, 0, 0};
        a.ramps[4 * g + 3] = {1, 1, 1, 1};
    }
    // A record is parent, first and count, and each fade starts at min(0.5, 1) = 0.5. The first
    // record turns entries 0 to 2 into 0.25; were the parent read again after its own update,
    // entry 2 would become 0.5 * 0.25 = 0.125.
    a.parents = {{1, 0, 3}, {7, 5, 0}, {4, 4, 4}};
    Ready(a);
    const f32 origin[3] = {0, 0, 0};
    const std::vector<f32> fades = Fades(origin);
    EXPECT_EQ(fades[0], 0.25f);
    EXPECT_EQ(fades[1], 0.25f) << "the parent inside its range multiplies by its old value";
    EXPECT_EQ(fades[2], 0.25f);
    EXPECT_EQ(fades[3], 0.5f);
    EXPECT_EQ(fades[4], 0.25f);
    EXPECT_EQ(fades[7], 0.25f);
    EXPECT_EQ(fades[5], 0.25f) << "the empty range changed nothing; the third record did";
}

TEST(LodFadeJobsTest, MoreThan1024ElementsSplitIntoJobsOf1024)
{
    EXPECT_EQ(GetLodFadeJobCount(0), 0u);
    EXPECT_EQ(GetLodFadeJobCount(1024), 1u);
    // The count rounds up, and the last range stops at the element count, end excluded: 0 to 1024,
    // then 1024 to 1025.
    EXPECT_EQ(GetLodFadeJobCount(1025), 2u);
    EXPECT_EQ(GetLodFadeJobRange(1025, 0).first, 0u);
    EXPECT_EQ(GetLodFadeJobRange(1025, 0).end, 1024u);
    EXPECT_EQ(GetLodFadeJobRange(1025, 1).first, 1024u);
    EXPECT_EQ(GetLodFadeJobRange(1025, 1).end, 1025u);
}

// Fades of a seeded scene with parents, computed on two workers, equal a plain scalar evaluation.
TEST_F(StaticInstanceSetTest, JobsOnWorkersGiveTheScalarResult)
{
    std::mt19937 rng(97);
    std::uniform_real_distribution<f32> coord(-100.0f, 100.0f);
    // 5000 entries are 1250 full groups of four. Both numbers exceed 1024, so the work needs more
    // than one job, and no lane is padding.
    const u32 n = 5000;
    SGfxInstanceArrays a = Plain(n);
    for (auto& p : a.positions)
        p = {coord(rng), coord(rng), coord(rng), 0.0f};
    for (u32 g = 0; g < a.ramps.size() / 4; ++g)
    {
        a.ramps[4 * g] = {-0.01f, -0.02f, 0.01f, 0.0f};
        a.ramps[4 * g + 1] = {1.5f, 2.0f, -0.2f, 0.5f};
        a.ramps[4 * g + 2] = {0.02f, 0.0f, -0.01f, 0.03f};
        a.ramps[4 * g + 3] = {0.0f, 0.7f, 1.2f, -0.5f};
        for (u32 lane = 0; lane < 4; ++lane)
            a.groups[4 * g + lane] = static_cast<u16>(rng() % n);
    }
    // The second range, 3990 to 4009, contains its own parent 4000, so the result depends on
    // reading the parent once before multiplying.
    a.parents = {{10, 100, 50}, {4000, 3990, 20}};
    CTaskScheduler scheduler;
    ASSERT_EQ(scheduler.Init(256, 256, 64, 8, 2, true), kOk);
    m_set.SetScheduler(&scheduler);
    Ready(a);
    const f32 camera[3] = {5.0f, -3.0f, 20.0f};
    const std::vector<f32> fades = Fades(camera);

    std::vector<f32> expected(n);
    for (u32 g = 0; g < n / 4; ++g)
        for (u32 lane = 0; lane < 4; ++lane)
        {
            const auto& p = a.positions[a.groups[4 * g + lane]];
            const f32 dx = camera[0] - p[0], dy = camera[1] - p[1], dz = camera[2] - p[2];
            // The added 0 stands for the square of the stored w, which is 0 in all positions here.
            const f32 d = std::sqrt((dx * dx + dy * dy) + (dz * dz + 0.0f));
            const f32 ra = a.ramps[4 * g][lane] * d + a.ramps[4 * g + 1][lane];
            const f32 rb = a.ramps[4 * g + 2][lane] * d + a.ramps[4 * g + 3][lane];
            expected[4 * g + lane] = std::max(0.0f, std::min(1.0f, std::min(ra, rb)));
        }
    for (const auto& parent : a.parents)
    {
        const f32 x = expected[parent[0]];
        for (u32 i = parent[1]; i < parent[1] + parent[2]; ++i)
            expected[i] *= x;
    }
    for (u32 i = 0; i < n; ++i)
        ASSERT_NEAR(fades[i], expected[i], 1e-5f) << i;
    // The scheduler is local while the set belongs to the fixture, so the set is released here,
    // before the shutdown, and not left to TearDown.
    EXPECT_EQ(m_set.Release(), kOk);
    scheduler.Shutdown();
}

class StaticInstanceListTest : public StaticInstanceSetTest
{
protected:
    void SetUp() override
    {
        StaticInstanceSetTest::SetUp();
        // Set before a test calls Ready(), which sizes the buffers by view and viewport counts.
        // The opaque counts are read with a stride of 4, the viewport maximum chosen here.
        GetRenderSettings().preset.cascadeSetCount = 2;
        GetRenderSettings().preset.maxViewports = 4;
    }
};

TEST_F(StaticInstanceListTest, MainListsHoldTheFadedInThenTheFadingInOrder)
{
    // Row 1 holds instances 2-7: fades 0.5, 1, 0 (left out), 0.9999999 (counts as in), 0.25, 1; instance 7 is not
    // visible.
    SGfxInstanceArrays a = Plain(8);
    a.rowFirst = {0, 2};
    Ready(a, 2);
    m_set.MapBuffers();
    std::vector<f32> fades = {1, 1, 0.5f, 1, 0, 0.9999999f, 0.25f, 1};
    u32 visible[1] = {0x7F};
    // The 35 passed below is where the instance bits start in this set: instance i reads bit 35 +
    // i, which is word 1, bit 3 + i, hence the shift by 3.
    u32 offsetBits[2] = {0, 0x7F << 3};
    m_set.BuildMainViewList(1, 1, {offsetBits, 2}, {visible, 1}, {fades.data(), 8}, 35);
    const u32 view = GetMainViewIndex(1);
    EXPECT_EQ(view, 33u);
    EXPECT_EQ(List(1, view), (std::vector<u16>{1, 3, 0, 4})) << "faded in: 3, 5; fading: 2, 6 (within the row)";
    EXPECT_EQ(m_set.GetFadingCount(1, 1), 2u);
    // Each row has four counts, one per viewport, so row 1 and viewport 1 meet at 1 * 4 + 1.
    EXPECT_EQ(m_set.GetMappedOpaqueCounts()[1 * 4 + 1], 2u);
    EXPECT_TRUE(m_set.IsRowVisible(1));
    EXPECT_FALSE(m_set.IsRowVisible(0));
    EXPECT_EQ(m_set.GetMainViewportMask(1), 0u) << "one viewport in the layout";

    // The offset bits decide too: clearing instance 3's offset bit drops it.
    offsetBits[1] = (0x7F & ~0x8u) << 3;
    m_set.BuildMainViewList(1, 1, {offsetBits, 2}, {visible, 1}, {fades.data(), 8}, 35);
    EXPECT_EQ(List(1, view), (std::vector<u16>{3, 0, 4}));

    // A row with nothing counted writes 0 and keeps its bit.
    u32 none[1] = {0};
    m_set.BuildMainViewList(1, 1, {offsetBits, 2}, {none, 1}, {fades.data(), 8}, 35);
    EXPECT_EQ(m_set.GetVisibleCount(1, view), 0u);
    EXPECT_EQ(m_set.GetMappedOpaqueCounts()[1 * 4 + 1], 0u);
    EXPECT_TRUE(m_set.IsRowVisible(1));
    m_set.MapBuffers();
    EXPECT_FALSE(m_set.IsRowVisible(1)) << "mapping clears the row bits";

    // Bit sets or fades too small for the data count nothing.
    m_set.BuildMainViewList(0, 1, {offsetBits, 1}, {visible, 1}, {fades.data(), 8}, 35);
    // Row 1 ends with instance 7, whose offset bit is 35 + 7 = 42, so a single 32-bit word is too
    // short. Seven fades likewise fail to cover eight instances. The list then comes out empty,
    // not partly built.
    EXPECT_EQ(m_set.GetVisibleCount(1, GetMainViewIndex(0)), 0u);
    m_set.BuildMainViewList(0, 1, {offsetBits, 2}, {visible, 1}, {fades.data(), 7}, 35);
    EXPECT_EQ(m_set.GetVisibleCount(1, GetMainViewIndex(0)), 0u);
    m_set.UnmapBuffers();
}

TEST_F(StaticInstanceListTest, CascadeListsTakeFullyFadedInInstancesWithTheirCascadeBit)
{
    SGfxInstanceArrays a = Plain(6);
    // Bit k admits an instance to lists that test cascade k, so 0x5 passes for 0 and 2. With 0x80
    // set, the other bits no longer count.
    a.cascadeBits = {0x4, 0x81, 0x84, 0x5, 0x4, 0x4};
    Ready(a);
    m_set.MapBuffers();
    std::vector<f32> fades = {1, 1, 1, 1, 0.9f, 0.9999999f};
    u32 visible[1] = {0x3F};
    m_set.BuildCascadeList(1, 0, {visible, 1}, {fades.data(), 8}, 2, 2);
    const u32 view = GetCascadeViewIndex(1, 0, 2);
    EXPECT_EQ(view, 27u);
    EXPECT_EQ(List(0, view), (std::vector<u16>{0, 3, 5})) << "0x84 counts as 0; 0.9 is still fading";
    // The last two arguments are independent: one picks the cascade bit to test, the other the
    // view to write. Testing bit 0 while still writing view 27 leaves only instance 3.
    m_set.BuildCascadeList(1, 0, {visible, 1}, {fades.data(), 8}, 0, 2);
    EXPECT_EQ(List(0, view), (std::vector<u16>{3})) << "0x81 never enters a cascade list";

    u32 extra[1] = {0x3F << 1};
    // With an offset of 1, instance i reads bit i + 1, so clearing bit 4 drops instance 3.
    extra[0] &= ~(1u << 4);
    m_set.BuildCascadeListMasked(1, 0, {extra, 1}, {visible, 1}, {fades.data(), 8}, 1, 2, 2);
    EXPECT_EQ(List(0, view), (std::vector<u16>{0, 5}));
    EXPECT_EQ(m_set.GetCascadeViewportMask(0, 0), 0u) << "viewport 1 is past the layout";
    m_set.UnmapBuffers();
}

TEST_F(StaticInstanceListTest, AnyViewportListsTakeInstancesFullyFadedInInSomeViewportOfTheLayout)
{
    GetRenderSettings().viewportLayout = 1;
    ASSERT_EQ(GetViewportCount(), 2u);
    SGfxInstanceArrays a = Plain(4);
    Ready(a);
    m_set.MapBuffers();
    std::vector<f32> v0 = {1, 0.5f, 0, 0.5f};
    std::vector<f32> v1 = {0, 1, 0, 0.5f};
    // One entry per viewport of the layout. Instance 0 is full in the first viewport and instance
    // 1 in the second. Instance 3 has 0.5 in both, and the halves do not add up to admit it.
    const SGLodFadeOutput perViewport[2] = {{v0.data(), 4}, {v1.data(), 4}};
    u32 bits[1] = {0xF};
    m_set.BuildViewListAnyViewportUnmasked(0, {bits, 1}, perViewport, 3);
    EXPECT_EQ(List(0, 3), (std::vector<u16>{0, 1}));
    EXPECT_TRUE(m_set.HasViewInstances(0, 3));
    u32 extra[1] = {0xF << 2};
    // With an offset of 2, bit 2 belongs to instance 0, so clearing it leaves only instance 1.
    extra[0] &= ~(1u << 2);
    m_set.BuildViewListAnyViewport(0, {extra, 1}, perViewport, 2, 3);
    EXPECT_EQ(List(0, 3), (std::vector<u16>{1}));
    m_set.UnmapBuffers();
}
} // namespace
