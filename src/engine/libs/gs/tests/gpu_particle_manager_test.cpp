/*
 * Checks the manager that gives emitters room in per-type tables, sorts and packs their data, and
 * issues the compute passes for a frame. An emitter enters through RegisterEffect, which stores a
 * key to its slot and block entries in simulationHandle. A frame then runs BeginFrame,
 * CollectFrameSystems, Update and Driver in that order, and Driver's passes are read back through
 * GetTrace. The static helpers for sorting, packing and choosing variants are tested alone,
 * without a registered emitter. Many tests set emitter fields by hand instead of calling the
 * emitter's own Update.
 */
#include "gs/gpu_particle_effect.h"
#include "gs/gpu_particle_manager.h"
#include "gs/gpu_particle_shaders.h"
#include "gs/half_vectors.h"
#include "gs/stored_fields.h"
#include "gs/tests/gpu_emitter_def.h"
#include "io/mem_stream.h"
#include "resource/quantizer_resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <atomic>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Emitters over definitions the fixture keeps; each has the given capacity (fixed) and emits n this frame.
class CManagerFixture : public ::testing::Test
{
protected:
    // The emitter type is not the index that GetType takes: emitter type 2 lands in particle type
    // 1, 3 in 2 and 5 in 4.
    SGPUEmitter* Make(u32 emitterType, u32 capacity, u32 emit = 1, SGPUEmitter* parent = nullptr)
    {
        m_defs.emplace_back(10.0f, 1.0f);
        m_defs.back().Set<u32>(kGEmitType, emitterType).Set<u32>(kGEmitFixedCapacity, capacity);
        m_emitters.emplace_back();
        SGPUEmitter& e = m_emitters.back();
        e.Init(nullptr, m_defs.back().bytes.data(), SGParticleCurveList{}, nullptr, 0, 0, nullptr, 3, parent);
        // A fixed capacity of 0 in the record means an estimate, and Init also limits and pads
        // capacities. Writing both fields afterwards gives the test exactly the number it asked
        // for, 0 included.
        e.capacity = e.capacityWithMargin = capacity;
        // Nothing calls the emitter's Update here, so the emission count and the remaining life it
        // would work out are set by hand.
        e.toEmit = emit;
        e.remaining = 1.0f;
        return &e;
    }
    // Keeps the order of the trace, so element 0 is the first pass issued with that shader.
    std::vector<SGParticleDispatch> Dispatches(u32 shader) const
    {
        std::vector<SGParticleDispatch> out;
        for (const SGParticleDispatch& d : m_manager.GetTrace())
            if (d.shader == shader)
                out.push_back(d);
        return out;
    }
    // The order matters: BeginFrame ages the slots and opens the per-frame budgets,
    // CollectFrameSystems picks the roots and children, Update sorts for the cameras, and Driver
    // issues passes from what those left behind. The trace afterwards holds this frame only.
    void Frame(f32 dt = 1.0f / 60.0f)
    {
        m_manager.BeginFrame(dt);
        m_manager.CollectFrameSystems();
        SGParticleCamera camera;
        m_manager.Update(&camera, 1);
        m_manager.Driver(&camera, 1);
    }

    // Emitters point at their definitions and parents, and the manager points at the emitters. A
    // deque keeps its elements in place as it grows, where a vector would move them and leave
    // those pointers dangling. The manager is declared last so that it is destroyed first, while
    // the emitters still exist.
    std::deque<SEmitterDef> m_defs;
    std::deque<SGPUEmitter> m_emitters;
    CGGPUParticleManager m_manager;
};

// The low 32 bits of the key are the slot index, so the cast picks the slot whose stored constants
// are read.
u16 EntryCount(const CGGPUParticleManager& m, const SGPUEmitter* e)
{
    return LoadStored<u16>(m.GetType(e->particleType).table.Constants(static_cast<u32>(e->simulationHandle)),
                           kGSysEntryCount);
}
} // namespace

TEST(GpuParticleRangesTest, FirstFitAndMerging)
{
    // The three blocks of 5, 5 and 11 fill all 21 indices, so even a request for 1 then fails.
    // Once both outer blocks are free, the highest index in use is 9, the end of the middle block.
    SIndexRangeList list;
    list.Init(21);
    u32 a = 0, b = 0, c = 0;
    ASSERT_TRUE(list.Allocate(5, &a));
    ASSERT_TRUE(list.Allocate(5, &b));
    ASSERT_TRUE(list.Allocate(11, &c));
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 5u);
    EXPECT_EQ(c, 10u);
    EXPECT_FALSE(list.Allocate(1, &a));
    EXPECT_TRUE(list.Free(0, 5));
    EXPECT_TRUE(list.Free(10, 11));
    EXPECT_EQ(list.HighestHandedOut(), 9);
    ASSERT_TRUE(list.Free(5, 5)); // between [0, 4] and [10, 20]
    ASSERT_EQ(list.ranges.size(), 1u);
    EXPECT_EQ(list.ranges[0].first, 0u);
    EXPECT_EQ(list.ranges[0].last, 20u);
    EXPECT_EQ(list.handedOut, 0u);
    EXPECT_EQ(list.HighestHandedOut(), -1);
}

// Of the 40 indices handed out, 10 to 14 are free again, leaving 35. The refused calls repeat that
// block, lie inside it, overlap its start or end, cover it, name indices never handed out, run
// past 99, or are empty. In the last, first + count wraps round to 0x10, which a plain end check
// would take for a small index.
TEST(GpuParticleRangesTest, RepeatedOrOverlappingFreesAreRefused)
{
    SIndexRangeList list;
    list.Init(100);
    u32 first = 0;
    ASSERT_TRUE(list.Allocate(40, &first));
    ASSERT_TRUE(list.Free(10, 5));
    struct SCase
    {
        u32 first, count;
    } refused[] = {{10, 5}, {12, 1}, {8, 4}, {14, 3}, {5, 20}, {90, 5}, {95, 10}, {0, 0}, {0xFFFFFFF0u, 0x20}};
    for (const SCase& c : refused)
        EXPECT_FALSE(list.Free(c.first, c.count)) << c.first << " " << c.count;
    EXPECT_EQ(list.handedOut, 35u);
    // The refusals changed nothing: every index 0-99 is handed out exactly once more.
    std::multiset<u32> handed;
    // Draining gives the 60 indices never handed out and the five freed ones, 65 in all. A refused
    // free that had got through would raise this count or repeat an index.
    while (list.Allocate(1, &first))
        handed.insert(first);
    EXPECT_EQ(handed.size(), 65u);
    EXPECT_EQ(handed.count(12), 1u);
}

TEST_F(CManagerFixture, TypeSizes)
{
    const u32 entries[5] = {65536, 12800, 512, 1024, 12800};
    for (u32 t = 0; t < kGParticleTypes; ++t)
        EXPECT_EQ(m_manager.GetType(t).listEntries, entries[t]) << t;
}

// One entry holds 32 particles and the count is rounded up, so 33 particles take 2 entries. A
// capacity of 0 is refused without a key, and the 2 entries in use afterwards are all e33's.
TEST_F(CManagerFixture, BlockEntriesFollowTheCapacity)
{
    SGPUEmitter* e33 = Make(0, 33);
    SGPUEmitter* e0 = Make(0, 0);
    ASSERT_TRUE(m_manager.RegisterEffect(e33));
    EXPECT_EQ(EntryCount(m_manager, e33), 2u);
    EXPECT_FALSE(m_manager.RegisterEffect(e0));
    EXPECT_FALSE(e0->HasKey());
    EXPECT_EQ(m_manager.GetType(0).table.freeEntries.handedOut, 2u);
}

// 100 particles take 4 entries. Shrunk to 60, which would need 2, the emitter keeps its slot and
// all 4 entries, so its particles stay where they are. 1000 / 32 = 31.25 needs 32 entries, which
// no longer fit, and only then does the key change.
TEST_F(CManagerFixture, ReRegistrationKeepsKeyAndEntries)
{
    SGPUEmitter* e = Make(2, 100);
    ASSERT_TRUE(m_manager.RegisterEffect(e));
    const u64 key = e->simulationHandle;
    const i32 first = LoadStored<i32>(m_manager.GetType(1).table.Constants(static_cast<u32>(key)), kGSysFirstEntry);
    e->capacityWithMargin = 60; // smaller: the slot still fits
    ASSERT_TRUE(m_manager.RegisterEffect(e));
    EXPECT_EQ(e->simulationHandle, key);
    EXPECT_EQ(EntryCount(m_manager, e), 4u);
    EXPECT_EQ(LoadStored<i32>(m_manager.GetType(1).table.Constants(static_cast<u32>(key)), kGSysFirstEntry), first);
    EXPECT_EQ(m_manager.GetType(1).effects.size(), 1u) << "listed once";
    e->capacityWithMargin = 1000; // larger: a new slot
    ASSERT_TRUE(m_manager.RegisterEffect(e));
    EXPECT_NE(e->simulationHandle, key);
    EXPECT_EQ(EntryCount(m_manager, e), 32u);
}

// The limit of 16 counts registrations with a warm-up within one frame, and BeginFrame opens it
// again. At one entry each, these emitters come nowhere near the limit of 128 systems, so the
// refusal can only come from the warm-up.
TEST_F(CManagerFixture, SeventeenthWarmUpOfAFrameIsRefused)
{
    for (u32 i = 0; i < 17; ++i)
    {
        SGPUEmitter* e = Make(0, 32);
        e->warmUpCount = 100;
        EXPECT_EQ(m_manager.RegisterEffect(e), i < 16) << i;
    }
    m_manager.BeginFrame(0.1f);
    SGPUEmitter* next = Make(0, 32);
    next->warmUpCount = 100;
    EXPECT_TRUE(m_manager.RegisterEffect(next)) << "a new frame has room again";
}

// The limit is on active systems and is hit after a slot has been taken, so the refusal has to
// undo that step. Without it, each refused call would use up a slot for good. Each emitter of 32
// particles takes one entry, hence 128 of both.
TEST_F(CManagerFixture, At128ActiveSystemsTheNextIsRefusedWithSlotsFree)
{
    for (u32 i = 0; i < 128; ++i)
        ASSERT_TRUE(m_manager.RegisterEffect(Make(0, 32))) << i;
    SGPUEmitter* extra = Make(0, 32);
    EXPECT_FALSE(m_manager.RegisterEffect(extra));
    const SGPUParticleSystemTable& table = m_manager.GetType(0).table;
    EXPECT_EQ(table.error, kGSystemAllocationError);
    EXPECT_EQ(table.freeSlots.handedOut, 128u) << "the slot taken for the refused one was given back";
    EXPECT_EQ(table.freeEntries.handedOut, 128u);
}

// A slot outlives its emitter so that particles already on the GPU can finish. It starts with
// 1.2664 s; after 0.5 s there are 0.7664 s left and the key is still valid. The next 1.0 s takes
// it below zero, and the same BeginFrame returns the slot and its entries.
TEST_F(CManagerFixture, ExpiredSlotsFreeTheirBlocksInTheSameFrame)
{
    SGPUEmitter* e = Make(0, 64);
    ASSERT_TRUE(m_manager.RegisterEffect(e));
    const u64 key = e->simulationHandle;
    const f32 life = m_manager.GetType(0).table.slots[static_cast<u32>(key)].remainingLife;
    EXPECT_NEAR(life, 1.0f + 0.2664f, 1e-5f);
    m_manager.UnregisterEffect(e);
    m_manager.BeginFrame(0.5f);
    EXPECT_TRUE(m_manager.GetType(0).table.IsKeyValid(key));
    m_manager.BeginFrame(1.0f);
    EXPECT_FALSE(m_manager.GetType(0).table.IsKeyValid(key));
    EXPECT_EQ(m_manager.GetType(0).table.freeEntries.handedOut, 0u);
    EXPECT_EQ(m_manager.GetType(0).table.freeSlots.handedOut, 0u);
    EXPECT_EQ(m_manager.GetType(0).table.activeSystems, 0u);
}

TEST_F(CManagerFixture, CollectSortsRootsAndChildren)
{
    SGPUEmitter* parent = Make(0, 64);
    SGPUEmitter* child = Make(2, 64, 2, parent);
    // This parent is made but never registered, so the child has no particles to emit from.
    SGPUEmitter* orphan = Make(2, 64, 2, Make(0, 64));
    // Registered, but with nothing to emit, which keeps it out of the roots.
    SGPUEmitter* idle = Make(0, 64, 0);
    for (SGPUEmitter* e : {parent, child, orphan, idle})
        ASSERT_TRUE(m_manager.RegisterEffect(e));
    m_manager.BeginFrame(0.1f);
    m_manager.CollectFrameSystems();
    EXPECT_EQ(m_manager.GetType(0).roots, std::vector<SGPUEmitter*>{parent});
    EXPECT_EQ(m_manager.GetType(1).children, std::vector<SGPUEmitter*>{child});
    EXPECT_TRUE(m_manager.GetType(1).roots.empty()) << "a child whose parent has no system sits the frame out";
    EXPECT_TRUE(m_manager.GetType(0).active);
    EXPECT_FALSE(m_manager.GetType(2).active);
}

// A caster's cull sphere is the sphere round the box of its particle bounds, the box in the emitter's axes about its
// position; an emitter without bounds gets radius -1 (always kept).
TEST(GpuParticleManagerTest, ACastersSphereHoldsTheBoxOfItsBoundsInItsAxes)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const struct
    {
        CVector3 xAxis, zAxis, boundsMin, boundsMax;
        CVector3 centre;
        f32 radius;
    } cases[] = {
        // Unturned: the box (-1, -2, 0)-(3, 2, 4) has its middle at (1, 0, 2) and a diagonal of 4√3.
        {{1, 0, 0}, {0, 0, 1}, {-1, -2, 0}, {3, 2, 4}, {2, 2, 5}, 2.0f * std::sqrt(3.0f)},
        // Turned a quarter about z (x along +y, so y along -x): the middle's x goes along +y.
        {{0, 1, 0}, {0, 0, 1}, {-1, -2, 0}, {3, 2, 4}, {1, 3, 5}, 2.0f * std::sqrt(3.0f)},
        // A flat box still has a sphere.
        {{1, 0, 0}, {0, 0, 1}, {-1, -1, 0}, {1, 1, 0}, {1, 2, 3}, std::sqrt(2.0f)},
        // No bounds, a single point, or bounds that are not numbers: kept by every cascade.
        {{1, 0, 0}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0}, {1, 2, 3}, -1.0f},
        {{1, 0, 0}, {0, 0, 1}, {5, 5, 5}, {5, 5, 5}, {1, 2, 3}, -1.0f},
        {{1, 0, 0}, {0, 0, 1}, {-1, -1, -1}, {1, nan, 1}, {1, 2, 3}, -1.0f},
        {{1, 0, 0}, {0, 0, 1}, {-1, -1, -1}, {1, INFINITY, 1}, {1, 2, 3}, -1.0f},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(i);
        SGPUEmitter e;
        e.frame.position = {1, 2, 3};
        // Only x and z are set, so y follows from them as z × x. In the turned case that is (0, 0,
        // 1) × (0, 1, 0) = (-1, 0, 0).
        e.frame.xAxis = cases[i].xAxis;
        e.frame.zAxis = cases[i].zAxis;
        e.frame.boundsMin = cases[i].boundsMin;
        e.frame.boundsMax = cases[i].boundsMax;
        // With no usable bounds the centre is the emitter's own position: the single point (5, 5,
        // 5) is not added to (1, 2, 3).
        const CSphere s = CGGPUParticleManager::GetCasterSphere(e);
        EXPECT_NEAR(s.centre.x, cases[i].centre.x, 1e-6f);
        EXPECT_NEAR(s.centre.y, cases[i].centre.y, 1e-6f);
        EXPECT_NEAR(s.centre.z, cases[i].centre.z, 1e-6f);
        EXPECT_NEAR(s.radius, cases[i].radius, 1e-6f);
    }
}

TEST(GpuParticleManagerTest, SortByKeyNegativeFirstThenDeeperStable)
{
    // Negative ids go first: -2 at depth 7, then -1 and -3, which tie at depth 1 and keep their
    // order. Among the rest, 3 is deepest at 9, and 1, 2 and 4 tie at depth 5.
    SGSortItem items[] = {{1, 5.0f}, {-1, 1.0f}, {2, 5.0f}, {3, 9.0f}, {-2, 7.0f}, {4, 5.0f}, {-3, 1.0f}};
    SGSortItem scratch[7];
    CGGPUParticleManager::SortByKey(items, scratch, 7);
    const i32 order[] = {-2, -1, -3, 3, 1, 2, 4};
    for (u32 i = 0; i < 7; ++i)
        EXPECT_EQ(items[i].a, order[i]) << i;
}

// Lists long enough for the radix path, with repeated depths, both zeros and infinities, against a stable sort by
// the same rule.
TEST(GpuParticleManagerTest, SortByKeyOfManyItemsMatchesAStableSort)
{
    std::mt19937 random(11);
    // 0.0 and -0.0 compare equal but differ in their bits, so a sort on raw bits has to treat them
    // as one depth or ties between them would lose their order. NaN is left out, since it would
    // give the comparison below no valid order.
    const f32 depths[] = {0.0f, -0.0f, 1.5f, -1.5f, 1e-30f, -3e8f, 3e8f, INFINITY, -INFINITY, 7.0f};
    for (const u32 n : {25u, 200u, 1000u})
    {
        std::vector<SGSortItem> items(n), scratch(n);
        for (u32 i = 0; i < n; ++i)
        {
            const f32 depth = random() % 3 == 0 ? depths[random() % 10]
                                                : std::uniform_real_distribution<f32>(-500.0f, 500.0f)(random);
            // The top bit makes the id negative and the index stays in the low bits. Ids are
            // therefore unique, and a swap between equal depths shows up as a mismatch.
            items[i] = {static_cast<i32>(i | (random() % 4 == 0 ? 0x80000000u : 0u)), depth};
        }
        std::vector<SGSortItem> expected = items;
        std::stable_sort(expected.begin(), expected.end(), [](const SGSortItem& x, const SGSortItem& y) {
            if ((x.a < 0) != (y.a < 0))
                return x.a < 0;
            return x.b > y.b;
        });
        CGGPUParticleManager::SortByKey(items.data(), scratch.data(), n);
        for (u32 i = 0; i < n; ++i)
            ASSERT_EQ(items[i].a, expected[i].a) << "n " << n << " at " << i;
    }
}

// Frame after frame of moving emitters and cameras (the sort starts from the last order), a list that grows, one
// whose emitters swap places, a camera cut and emitters sharing a place: every viewport's list is the stable sort of
// the emitters listed in order, low-resolution ones first, far to near.
TEST(GpuParticleManagerTest, EachFramesViewportOrderIsTheStableSortWhateverTheLastFrameWas)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<f32> place(-50.0f, 50.0f), step(-0.3f, 0.3f);
    constexpr u32 kMost = 400, kViews = 3;
    // Init is not called on these emitters. Update needs only their position and the flags in the
    // record, so a zeroed record with one word set is enough.
    std::vector<std::vector<u8>> defs(kMost, std::vector<u8>(kGEmitterRecordBytes, 0));
    std::deque<SGPUEmitter> emitters(kMost);
    for (u32 i = 0; i < kMost; ++i)
    {
        const u32 flags = i % 5 == 0 ? 0x40000000u : 0u;
        std::memcpy(defs[i].data() + kGEmitFlags, &flags, 4);
        emitters[i].definition = defs[i].data();
        // Every fourth shares the place of the one before: equal depths keep the listed order.
        emitters[i].frame.position =
            i % 4 == 3 ? emitters[i - 1].frame.position : CVector3{place(random), place(random), place(random)};
    }
    SGParticleCamera cameras[kViews];
    for (u32 v = 0; v < kViews; ++v)
    {
        cameras[v].position = {place(random), place(random), place(random)};
        const f32 angle = 2.0f * static_cast<f32>(v);
        cameras[v].forward = {std::cos(angle), 0.0f, std::sin(angle)};
    }
    CGGPUParticleManager manager;
    // The emitters are put straight into the list, without slots or keys, which leaves only the
    // viewport sorting under test.
    std::vector<SGPUEmitter*>& listed = manager.GetType(0).effects;
    for (u32 i = 0; i < 300; ++i)
        listed.push_back(&emitters[i]);
    for (u32 frame = 0; frame < 40; ++frame)
    {
        if (frame == 10)
            for (u32 i = 300; i < kMost; ++i)
                listed.push_back(&emitters[i]);
        // The swap changes which of two equally deep emitters is listed first, so an order carried
        // over from the last frame is wrong for ties even where no depth changed.
        if (frame == 20)
            std::swap(listed[3], listed[250]);
        for (u32 i = 0; i < kMost; ++i)
            if (i % 4 != 3)
                emitters[i].frame.position = emitters[i].frame.position + CVector3{step(random), step(random), 0.0f};
            else
                emitters[i].frame.position = emitters[i - 1].frame.position;
        for (u32 v = 0; v < kViews; ++v)
            cameras[v].position = cameras[v].position + CVector3{step(random), 0.0f, step(random)};
        // Turning the camera round negates its forward direction, which reverses far and near: the
        // last order is then about as far from the new one as it can be.
        if (frame == 30)
            cameras[0].forward = {-cameras[0].forward.x, 0.0f, -cameras[0].forward.z};
        manager.Update(cameras, kViews);
        for (u32 v = 0; v < kViews; ++v)
        {
            std::vector<u32> expected(listed.size());
            for (u32 i = 0; i < expected.size(); ++i)
                expected[i] = i;
            // Depth is measured along the view direction and may be negative. Emitters behind the
            // camera are not dropped, which is why the sizes must match.
            const auto depth = [&](u32 i)
            { return Dot(listed[i]->frame.position - cameras[v].position, cameras[v].forward); };
            const auto low = [&](u32 i) { return (listed[i]->DefU32(kGEmitFlags) & 0x40000000u) != 0; };
            std::stable_sort(expected.begin(), expected.end(),
                             [&](u32 x, u32 y)
                             {
                                 if (low(x) != low(y))
                                     return low(x);
                                 return depth(x) > depth(y);
                             });
            const std::vector<SGPUEmitter*>& got = manager.GetViewportList(v);
            ASSERT_EQ(got.size(), expected.size());
            for (u32 k = 0; k < expected.size(); ++k)
                ASSERT_EQ(got[k], listed[expected[k]]) << "frame " << frame << " viewport " << v << " at " << k;
            // Every fifth emitter carries the low-resolution flag, from index 0 on: (300 + 4) / 5
            // = 60 at first and (400 + 4) / 5 = 80 from frame 10.
            EXPECT_EQ(manager.GetViewportLowResCount(v), (static_cast<u32>(listed.size()) + 4) / 5);
        }
    }
    // These emitters were never registered, so the list is emptied before the manager is
    // destroyed.
    listed.clear();
}

// The factor must be above 1 and is held at 64, so 500 draws with 64. 1 and NaN both fall back to
// an untessellated draw with factor 1. A distance limit of 0 means no limit; with a limit of 5, an
// eye 4 away is within it and one 6 away is not.
TEST_F(CManagerFixture, BillboardsAreTessellatedOnlyWhenLitAndAsked)
{
    constexpr u32 kLit = 1, kTess = kGEmitBillboardTessellate;
    const struct
    {
        u32 emitterType, bits;
        f32 factor, limit, eyeDistance;
        bool lit, tessellated;
        f32 drawnFactor;
    } cases[] = {
        {1, kLit | kTess, 8.0f, 0.0f, 2.0f, false, false, 1.0f}, // point sprites have no variant
        {2, 0, 8.0f, 0.0f, 2.0f, false, false, 1.0f},
        {2, kLit, 8.0f, 0.0f, 2.0f, true, false, 1.0f},
        {2, kTess, 8.0f, 0.0f, 2.0f, false, false, 1.0f}, // only lit billboards tessellate
        {2, kLit | kTess, 8.0f, 0.0f, 2.0f, true, true, 8.0f},
        {2, kLit | kTess, 1.0f, 0.0f, 2.0f, true, false, 1.0f},
        {2, kLit | kTess, 500.0f, 0.0f, 2.0f, true, true, 64.0f},
        {2, kLit | kTess, NAN, 0.0f, 2.0f, true, false, 1.0f},
        {2, kLit | kTess, 8.0f, 5.0f, 4.0f, true, true, 8.0f},
        {2, kLit | kTess, 8.0f, 5.0f, 6.0f, true, false, 1.0f},
    };
    for (const auto& c : cases)
    {
        SGPUEmitter* e = Make(c.emitterType, 64);
        // The record is changed after Init and still takes effect, because the emitter reads it
        // through its pointer. back() is the definition that Make has just added.
        m_defs.back().Set<u32>(kGEmitBillboardLighting, c.bits);
        m_defs.back().Set<f32>(kGEmitTessellationFactor, c.factor).Set<f32>(kGEmitTessellationDistance, c.limit);
        const SGBillboardVariant v = CGGPUParticleManager::ChooseBillboardVariant(*e, {0.0f, c.eyeDistance, 0.0f});
        const size_t at = static_cast<size_t>(&c - cases);
        EXPECT_EQ(v.lit, c.lit) << "case " << at;
        EXPECT_EQ(v.tessellated, c.tessellated) << "case " << at;
        EXPECT_EQ(v.factor, c.drawnFactor) << "case " << at;
        EXPECT_FALSE(v.flow || v.emissive) << "no textures";
    }
}

TEST(GpuParticleManagerTest, PackEmitterShape)
{
    u8 out[28];
    // The start point takes 12 bytes as full floats, and the offset to the end point follows as
    // half floats. An offset of zero has no direction, so the end is moved by 0.0001 in y. The
    // expected value repeats that float arithmetic because (2 + 0.0001) - 2 is not exactly 0.0001.
    // Group 35 wraps round to bit 3, where a plain shift by 35 would fall outside the 16-bit mask.
    CGGPUParticleManager::PackEmitterShape(out, SGEmitterShape{{1, 2, 3}, {1, 2, 3}, 0.5f, 2.0f, -4.0f, 7, 35});
    f32 a[3];
    u16 h[8];
    std::memcpy(a, out, 12);
    std::memcpy(h, out + 12, 16);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(a[2], 3.0f);
    EXPECT_EQ(h[0], FloatToHalf(0.0f));
    EXPECT_EQ(h[1], FloatToHalf((2.0f + 0.0001f) - 2.0f)) << "coincident points are pulled apart along y";
    EXPECT_EQ(h[3], FloatToHalf(0.5f));
    EXPECT_EQ(h[5], FloatToHalf(-4.0f));
    EXPECT_EQ(h[6], 7u);
    EXPECT_EQ(h[7], 1u << 3);
    // Points that already differ are left as they are, so y stays 0.
    CGGPUParticleManager::PackEmitterShape(out, SGEmitterShape{{0, 0, 0}, {0, 0, 2}, 0, 0, 0, 0, 0});
    std::memcpy(h, out + 12, 16);
    EXPECT_EQ(h[1], FloatToHalf(0.0f));
    EXPECT_EQ(h[2], FloatToHalf(2.0f));
}

// The box is centred midway between the cameras at x = 50 and reaches 25 to each side. A field
// counts when its radius bridges the gap to the box: 76.5 is 1.5 past the edge with radius 1 and
// is dropped, while 80 is 5 past with radius 6 and is kept. Both ends of the capsule lie outside
// the box, so the whole segment has to be measured, not its ends. Groups from 16 up have no bit in
// the 16-bit mask.
TEST_F(CManagerFixture, ForceBoxSitsBetweenTheCamerasAndSkipsHighGroups)
{
    SGParticleCamera cameras[2];
    cameras[0].position = {0, 0, 0};
    cameras[1].position = {100, 0, 0};
    auto& fields = m_manager.GetForceFields();
    const auto field = [](CVector3 a, CVector3 b, f32 r, u32 group) {
        SGParticleForceField f;
        f.start = a;
        f.end = b;
        f.radiusA = r;
        f.strength = 1.0f;
        f.group = group;
        return f;
    };
    fields.push_back(field({50, 0, 0}, {50, 0, 0}, 1, 0));     // in the box
    fields.push_back(field({50, 0, 0}, {50, 0, 0}, 1, 16));    // group 16
    fields.push_back(field({0, 0, 0}, {0, 0, 0}, 1, 0));       // by camera 0: 49 from the centre
    fields.push_back(field({76.5f, 0, 0}, {76.5f, 0, 0}, 1, 1)); // 1.5 past the box
    fields.push_back(field({80, 0, 0}, {80, 0, 0}, 6, 2));     // 5 past the box, radius 6
    fields.push_back(field({-10, 40, 0}, {110, 40, 0}, 16, 3)); // a capsule over the box at 15 above
    fields.back().enabled = true;
    SGParticleForceField off = field({50, 0, 0}, {50, 0, 0}, 1, 0);
    off.enabled = false;
    fields.push_back(off);
    const u32 n = m_manager.GatherForces(cameras, 2);
    EXPECT_EQ(m_manager.GetForceBoxCentre().x, 50.0f);
    EXPECT_EQ(n, 3u);
    u16 groups[3];
    // Each packed field is 28 bytes with its group mask in the last two. Groups 0, 2 and 3 come
    // out in the order they were added.
    for (u32 i = 0; i < n; ++i)
        std::memcpy(&groups[i], m_manager.GetPackedForces() + 28 * i + 26, 2);
    EXPECT_EQ(groups[0], 1u);
    EXPECT_EQ(groups[1], 1u << 2);
    EXPECT_EQ(groups[2], 1u << 3);
}

// Ten fields more than the buffer holds, each of them in reach: the gathering has to stop at
// kGMaxForces instead of writing past the end.
TEST_F(CManagerFixture, ForceGatheringStopsAtTheBuffer)
{
    SGParticleForceField f;
    f.radiusA = 1.0f;
    f.strength = 1.0f;
    m_manager.GetForceFields().assign(kGMaxForces + 10, f);
    SGParticleCamera camera;
    EXPECT_EQ(m_manager.GatherForces(&camera, 1), kGMaxForces);
}

TEST_F(CManagerFixture, HeaderUploadIsBoundedByTheTable)
{
    EXPECT_EQ(m_manager.GetHeaderUploadBytes(2), 0u);
    SGPUEmitter* e = Make(3, 32);
    ASSERT_TRUE(m_manager.RegisterEffect(e));
    EXPECT_EQ(m_manager.GetHeaderUploadBytes(2), 38912u);
    // Mesh particles have 128 slots: a slot high in the table never reads past it.
    SGPUParticleSystemTable& table = m_manager.GetType(2).table;
    u32 first = 0;
    // The emitter already holds one of the 128 slots, so taking the other 127 puts the highest
    // slot in use at the very end of the table.
    ASSERT_TRUE(table.freeSlots.Allocate(127, &first));
    EXPECT_EQ(m_manager.GetHeaderUploadBytes(2), 128u * kGSystemConstantBytes);
}

TEST_F(CManagerFixture, TraceEmissionGroupsAndOrder)
{
    SGPUEmitter* none = Make(0, 64, 0);
    SGPUEmitter* some = Make(0, 64, 33);
    none->toEmit = 0;
    for (SGPUEmitter* e : {none, some})
        ASSERT_TRUE(m_manager.RegisterEffect(e));
    // Groups are the count over 32, rounded up, plus one: 1 particle gives 1 + 1 = 2, 33 give 2 +
    // 1 = 3, and 0 still gives 1.
    none->toEmit = 1; // one particle: one group for it and the spare one
    Frame();
    // One emission pass per emitting root; 33 particles take 3 groups.
    const auto emits = Dispatches(kGpsEmit);
    ASSERT_EQ(emits.size(), 2u);
    EXPECT_EQ(emits[0].x, 2u);
    EXPECT_EQ(emits[1].x, 3u);
    EXPECT_EQ(CGGPUParticleManager::EmitGroups(0), 1u);
    // Only point sprites have effects: no other type's passes run.
    for (const SGParticleDispatch& d : m_manager.GetTrace())
        EXPECT_TRUE(d.type == 0 || d.type == -1) << d.shader;
    // Existing particles are updated before new ones are emitted, and the draw arguments come
    // last, when the counts are settled.
    const u32 order[] = {kGpsUpdateBlocks, kGpsBinForces, kGpsUpdateBlockLists, kGpsUpdateParticles, kGpsEmit,
                         kGpsEmit, kGpsPointSpriteArgs};
    ASSERT_EQ(m_manager.GetTrace().size(), std::size(order));
    for (u32 i = 0; i < std::size(order); ++i)
        EXPECT_EQ(m_manager.GetTrace()[i].shader, order[i]) << i;
}

// While paused, a frame does work only for an impulse with all three components non-zero, or for a
// restart. Running uses up the trigger: the impulse goes back to 0 and restartAll to false, so the
// next paused frame is still again. A restart clears the blocks of all five particle types, though
// only one has an emitter.
TEST_F(CManagerFixture, PausedRunsOnlyForRestartOrAFullImpulse)
{
    ASSERT_TRUE(m_manager.RegisterEffect(Make(0, 64, 5)));
    m_manager.paused = true;
    Frame();
    EXPECT_TRUE(m_manager.GetTrace().empty());
    m_manager.impulse = {1, 1, 0};
    Frame();
    EXPECT_TRUE(m_manager.GetTrace().empty()) << "one zero component keeps it still";
    m_manager.impulse = {1, 1, 1};
    Frame();
    EXPECT_FALSE(Dispatches(kGpsUpdateParticles).empty());
    EXPECT_TRUE(Dispatches(kGpsEmit).empty()) << "nothing is emitted while paused";
    EXPECT_EQ(m_manager.impulse.x, 0.0f);
    m_manager.restartAll = true;
    Frame();
    EXPECT_EQ(Dispatches(kGpsClearBlocks).size(), 5u);
    EXPECT_FALSE(m_manager.restartAll);
}

TEST_F(CManagerFixture, RibbonSortPasses)
{
    // Up to 512 particles one pass is enough. 513 needs a size of 1024, one doubling, and takes 3
    // passes; 16384 is five doublings and takes 7.
    EXPECT_EQ(CGGPUParticleManager::SortPasses(512), 1u);
    EXPECT_EQ(CGGPUParticleManager::SortPasses(513), 3u);
    EXPECT_EQ(CGGPUParticleManager::SortPasses(16384), 7u);
    SGPUEmitter* small = Make(4, 512);
    ASSERT_TRUE(m_manager.RegisterEffect(small));
    Frame();
    EXPECT_EQ(Dispatches(kGpsSortRibbonsFirstB).size(), 1u);
    EXPECT_TRUE(Dispatches(kGpsSortRibbonsIteration).empty());
    small->capacityWithMargin = 513;
    // The entries are assigned at registration, so the new capacity has to be registered again:
    // 513 particles need 17 entries where 512 needed 16. The 3 passes then appear as one first
    // pass and two iterations.
    ASSERT_TRUE(m_manager.RegisterEffect(small));
    Frame();
    EXPECT_EQ(Dispatches(kGpsSortRibbonsFirstB).size(), 1u);
    EXPECT_EQ(Dispatches(kGpsSortRibbonsIteration).size(), 2u);
}

TEST_F(CManagerFixture, VolumetricsAndRibbonsWriteTheirDrawArguments)
{
    SGPUEmitter* fog = Make(5, 64, 3);
    ASSERT_EQ(fog->particleType, 4u);
    ASSERT_TRUE(m_manager.RegisterEffect(fog));
    Frame();
    EXPECT_EQ(Dispatches(kGpsUpdateVolumetrics).size(), 1u);
    EXPECT_EQ(Dispatches(kGpsEmit).size(), 1u) << "volumetric roots emit";
    // The ribbon passes must stay away while only a volumetric emitter is registered. Once a
    // ribbon joins it, both of its passes appear.
    EXPECT_TRUE(Dispatches(kGpsRibbonArgs).empty());
    SGPUEmitter* ribbon = Make(4, 64, 3);
    ASSERT_TRUE(m_manager.RegisterEffect(ribbon));
    Frame();
    EXPECT_EQ(Dispatches(kGpsRibbonArgs).size(), 1u);
    EXPECT_EQ(Dispatches(kGpsSortRibbonsFirstB).size(), 1u);
}

// b has nothing to emit and is left out, so the round updates only a and c. At most 1024 of the
// parent's 2048 particles take part: 1024 / 32 = 32 groups to update, and one more to emit. The
// single billboard pass belongs to c, the only child of that type.
TEST_F(CManagerFixture, SubEmittersRunInRounds)
{
    SGPUEmitter* parent = Make(0, 2048);
    SGPUEmitter* a = Make(0, 64, 1, parent);
    SGPUEmitter* b = Make(0, 64, 0, parent);
    SGPUEmitter* c = Make(2, 64, 1, parent);
    for (SGPUEmitter* e : {parent, a, b, c})
        ASSERT_TRUE(m_manager.RegisterEffect(e));
    b->toEmit = 0;
    Frame();
    const auto updates = Dispatches(kGpsUpdateSubEmitters);
    ASSERT_EQ(updates.size(), 2u) << "round 1: a and c";
    EXPECT_EQ(updates[0].x, 32u) << "min(parent capacity, 1024) / 32";
    const auto subs = Dispatches(kGpsEmitSub);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].x, 1024u / 32u + 1u);
    EXPECT_EQ(Dispatches(kGpsEmitBillboardsSub).size(), 1u);
}

TEST(GpuParticleManagerTest, CurveRowsAreSampledAndHeldToBytes)
{
    // Keeps the encoded bytes together with the stream bound to them and the curve read from it.
    // The emitter gets only a pointer to the curve, so these objects have to live until the rows
    // are filled.
    struct SCurveImage
    {
        CGfxBytes image;
        CMemStream stream;
        CQuantizer curve;
        explicit SCurveImage(const std::vector<std::pair<f32, f32>>& keys) : image(WriteQuantizerCurve(keys, 1))
        {
            stream.Bind(image.data(), image.size(), true);
            EXPECT_EQ(curve.Read(&stream), kOk);
        }
    };
    SCurveImage ramp({{0, 0}, {1, 1}});
    SCurveImage over({{0, -1}, {1, 3}});
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    SCurveImage undefined({{0, nan}, {1, nan}});
    SEmitterDef def;
    SGPUEmitter e;
    e.Init(nullptr, def.bytes.data(), SGParticleCurveList{}, nullptr, 0, 0, nullptr, 1, nullptr);
    // Set after Init, which was given an empty curve list. The slots from 3 on have no curve.
    e.curves[0] = &ramp.curve;
    e.curves[1] = &over.curve;
    e.curves[2] = &undefined.curve;
    // Eight rows of 40 bytes, of which 32 are samples and 8 are padding. The 0xAA fill shows which
    // bytes were written: a missing curve must write zeros over it, and the padding must keep it.
    std::vector<u8> rows(8 * 40, 0xAA);
    CGGPUParticleManager::FillCurveRows(0, e, rows.data(), 40);
    EXPECT_EQ(rows[0], 0u);
    EXPECT_EQ(rows[31], 255u);
    // Sample j lies at j / 31, so the last one falls exactly on the curve's end. 16 / 31 × 255 =
    // 131.6 is cut to 131, not rounded.
    EXPECT_EQ(rows[16], static_cast<u8>(16.0f / 31.0f * 255.0f));
    EXPECT_EQ(rows[40], 0u) << "below 0 holds at 0";
    EXPECT_EQ(rows[40 + 31], 255u) << "past 1 holds at 255";
    for (u32 j = 0; j < 32; ++j)
        EXPECT_EQ(rows[80 + j], 0u) << "NaN reads as 0";
    EXPECT_EQ(rows[3 * 40 + 5], 0u) << "a missing curve is a row of zeros";
    EXPECT_EQ(rows[32], 0xAAu) << "the row pitch's padding is left alone";
}

TEST(GpuParticleManagerTest, LitDrawBoundsAndTessellation)
{
    // The bound is 3n - 6, and 0 below three vertices: 3 gives 3 and 100 gives 294. For the
    // largest count 3n does not fit in 32 bits and is held at 0xFFFFFFFF, which less 6 is
    // 0xFFFFFFF9. Wrapping instead would give a bound unrelated to the count.
    const u32 bounds[][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 3}, {100, 294}, {0xFFFFFFFFu, 0xFFFFFFF9u}};
    for (const auto& b : bounds)
        EXPECT_EQ(CGGPUParticleManager::LitIndexBound(b[0]), b[1]) << b[0];
    // The distance comes in squared and is compared with the limit squared: with a limit of 10, 99
    // is below 100 and 101 is above it.
    struct SCase
    {
        u32 flags;
        f32 factor, limit, distance2;
        bool tessellates;
    } cases[] = {
        {0x40000, 1.0f, 0.0f, 0.0f, false},   // factor 1: never
        {0x40000, 4.0f, 0.0f, 1e9f, true},    // no limit
        {0x40000, 4.0f, 10.0f, 99.0f, true},  // within
        {0x40000, 4.0f, 10.0f, 101.0f, false}, // beyond
        {0, 8.0f, 0.0f, 0.0f, false},          // not asked for
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CGGPUParticleManager::UsesTessellation(c.flags, c.factor, c.limit, c.distance2), c.tessellates)
            << c.factor << " " << c.limit << " " << c.distance2;
}

TEST_F(CManagerFixture, RegistrationFromTwoThreadsHandsOutDistinctSlots)
{
    std::vector<SGPUEmitter*> emitters;
    // The emitters are all made before the threads start, because Make changes the fixture's
    // deques and is not guarded. Each type gets 50, well under the limit of 128, so no refusal is
    // expected.
    for (u32 i = 0; i < 100; ++i)
        emitters.push_back(Make(i % 2 == 0 ? 0 : 2, 64));
    std::atomic<u32> refused{0};
    const auto run = [&](u32 parity) {
        for (u32 i = parity; i < emitters.size(); i += 2)
            if (!m_manager.RegisterEffect(emitters[i]))
                ++refused;
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(refused.load(), 0u);
    std::set<std::pair<u32, u64>> keys;
    // Keys are unique only within a particle type, so the type is part of the entry. A slot handed
    // out twice would make the set smaller than the list.
    for (const SGPUEmitter* e : emitters)
        keys.insert({e->particleType, e->simulationHandle});
    EXPECT_EQ(keys.size(), emitters.size());
    // The lists have to add up to 100 as well: an append lost between the threads would not show
    // in the keys.
    EXPECT_EQ(m_manager.GetType(0).effects.size() + m_manager.GetType(1).effects.size(), emitters.size());
}
