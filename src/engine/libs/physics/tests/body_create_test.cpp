#include "physics/tests/body_test_support.h"

#include "physics/ph_records.h"
#include "physics/spatial_hash.h"

#include <cmath>
#include <iterator>
#include <limits>

using namespace NZyrEngine;

namespace
{
constexpr u32 kAllSets = 0x1 | 0x2 | 0x8 | 0x10 | 0x20 | 0x80 | 0x100;

using CBodyCreateTest = CCubeDescriptorTest;

TEST_F(CBodyCreateTest, SoftCubeGetsEverySetWithItsStrength)
{
    desc.params.featureFlags = kAllSets;
    desc.params.distanceStiffness1 = 0.5f;
    desc.params.shapeStiffness34 = 2.0f; // clamped
    SPhPlacement at;
    at.transform.translation = {0, 5, 0};
    CPhBody* body = Make(at);
    for (u32 slot : {body->distanceSet1, body->distanceSet2, body->shapeSet1, body->shapeSet2, body->shapeSet3,
                     body->shapeSet4, body->pressureSet})
        EXPECT_NE(slot, kPhNoIndex);
    EXPECT_EQ(body->shapeSet5, kPhNoIndex) << "no shape groups";
    EXPECT_EQ(Zone()->distanceConstraints.At(body->distanceSet1)->stiffness, 0.5f);
    EXPECT_EQ(Zone()->distanceConstraints.At(body->distanceSet1)->constraints.iused, 18u);
    EXPECT_EQ(Zone()->shapeConstraints.At(body->shapeSet3)->stiffness, 1.0f);
    EXPECT_NEAR(Zone()->pressureConstraints.At(body->pressureSet)->restVolumes[0], 1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(body->positions[7].y, 6.0f);
    EXPECT_FLOAT_EQ(body->centre.y, 5.5f);
    EXPECT_EQ(body->setupInProgress, 0);
    EXPECT_FLOAT_EQ(body->invConstraintIterations, 0.25f);
    EXPECT_TRUE(body->IsEnabled());
    EXPECT_NE(body->category, CPhBody::kCategoryNone);
}

TEST_F(CBodyCreateTest, SlotRules)
{
    // Pressure only over a closed surface.
    cube.desc.surfaceFlags = 0;
    desc.params.featureFlags = 0x8;
    EXPECT_EQ(Make()->pressureSet, kPhNoIndex);
    // A kinematic body with a radius takes no sets and scale 1.
    SPhKinematicDesc proxy = {};
    proxy.particleRadius = 0.25f;
    desc.params.kinematicDescriptor = &proxy;
    desc.params.stateFlags = CPhBody::kStateKinematic;
    desc.params.featureFlags = kAllSets;
    SPhPlacement big;
    big.transform.scale = 3.0f;
    CPhBody* kinematic = Make(big);
    EXPECT_EQ(kinematic->distanceSet1, kPhNoIndex);
    EXPECT_EQ(kinematic->shapeSet1, kPhNoIndex);
    EXPECT_EQ(kinematic->scale, 1.0f);
    EXPECT_EQ(Zone()->distanceConstraints.GetLiveCount(), 0u);
}

TEST_F(CBodyCreateTest, StartFixedFixesDynamicBodiesOnly)
{
    CPhBody* dynamic = Make({}, true);
    EXPECT_TRUE(dynamic->IsFixed());
    EXPECT_NE(dynamic->savedSweepStart, nullptr) << "frozen";
    desc.params.stateFlags = CPhBody::kStateKinematic;
    CPhBody* kinematic = Make({}, true);
    EXPECT_FALSE(kinematic->IsFixed());
    EXPECT_TRUE(kinematic->IsKinematic());
}

TEST_F(CBodyCreateTest, TeleportedStartCollapsesTheSweepToTheCentre)
{
    desc.params.stateFlags = CPhBody::kStateTeleported;
    CPhBody* body = Make();
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(body->sweepStart[i].x, body->centre.x) << i;
    EXPECT_NE(body->params.stateFlags & CPhBody::kStateTeleported, 0u);
    desc.params.stateFlags = CPhBody::kStateTeleported | CPhBody::kStateFixed;
    EXPECT_EQ(Make()->params.stateFlags & CPhBody::kStateTeleported, 0u);
}

TEST_F(CBodyCreateTest, PlacementVelocities)
{
    SPhPlacement moving;
    moving.linearVelocity = {2, 0, 0};
    moving.angularAxis = {0, 1, 0};
    moving.angularSpeed = 3.0f;
    CPhBody* body = Make(moving);
    EXPECT_NEAR(body->linearVelocity.x, 2.0f, 1e-6f);
    EXPECT_NEAR(body->GetAngularVelocity().y, 3.0f, 1e-4f);
    SPhPlacement bad;
    bad.linearVelocity = {std::nanf(""), 0, 0};
    CPhBody* still = Make(bad);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(still->velocities[i].x, 0.0f) << "a NaN placement velocity is not applied";
}

// True when grid's cell around p holds an item of body id.
bool CellHolds(const CPhSpatialHash& grid, const CVector3& p, u16 id)
{
    const CVector3& o = grid.GetOrigin();
    const SPhGridCell* cell = grid.FindCell({grid.CellOf(p.x, o.x), grid.CellOf(p.y, o.y), grid.CellOf(p.z, o.z), -1});
    if (cell == nullptr)
        return false;
    for (u32 l = cell->first; l != CPhSpatialHash::kNone; l = grid.GetLinks()[l].next)
        if (grid.GetLinks()[l].id == id)
            return true;
    return false;
}

TEST_F(CBodyCreateTest, PlacingAnActiveBodyAgainMovesItsBoundsAndGridEntry)
{
    struct SCase
    {
        const char* what;
        bool fixed;
        bool inGrid;
        u32 grid;
    };
    const SCase cases[] = {{"dynamic, in its grid", false, true, SPhZoneHashSet::kDynamic},
                           {"fixed, in its grid", true, true, SPhZoneHashSet::kStatic},
                           {"dynamic, bounds only", false, false, SPhZoneHashSet::kDynamic}};
    for (const SCase& c : cases)
    {
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        ASSERT_EQ(body->Create(&desc), kOk) << c.what;
        body->Place(&desc, SPhPlacement(), c.fixed);
        body->Activate(c.inGrid);
        const CPhSpatialHash& grid = *Zone()->grids.grids[c.grid];
        const u16 id = static_cast<u16>(index);
        const CVector3 before = {0.5f, 0.5f, 0.5f};
        EXPECT_EQ(CellHolds(grid, before, id), c.inGrid) << c.what;
        SPhPlacement moved;
        moved.transform.translation = {10.0f, 0.0f, 0.0f};
        body->Place(&desc, moved, c.fixed);
        EXPECT_EQ(body->IsFixed(), c.fixed) << c.what;
        // The bounds (with their small margin) follow the particles.
        for (const SPhDop18* b : {&body->bounds, &body->previousBounds, &body->stepStartBounds})
        {
            EXPECT_NEAR(b->min[0], 10.0f, 2e-3f) << c.what;
            EXPECT_NEAR(b->max[0], 11.0f, 2e-3f) << c.what;
        }
        // The grid entry moved with the body: none at the old place, one at the new (when it had one).
        EXPECT_FALSE(CellHolds(grid, before, id)) << c.what;
        EXPECT_EQ(CellHolds(grid, {10.5f, 0.5f, 0.5f}, id), c.inGrid) << c.what;
        EXPECT_EQ(body->gridSlot != CPhBody::kNoGridSlot, c.inGrid) << c.what;
        Zone()->RemoveItemNow(EPhItemKind::Body, index);
    }
}

TEST_F(CBodyCreateTest, TooManyParticlesForSixteenBitIndices)
{
    STestMesh huge;
    huge.rest.assign(70000, CVector3{0, 0, 0});
    huge.Finish(0);
    desc.params.meshDescriptor = &huge.desc;
    desc.params.featureFlags = kAllSets;
    CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
    const ErrCode code = body->Create(&desc);
    EXPECT_TRUE(IsError(code, kDataError, "16-bit"));
    EXPECT_EQ(body->particleBlock, nullptr);
    EXPECT_EQ(body->distanceSet1, kPhNoIndex);
    ErrCode released = code;
    ReleaseError(&released);
}

// Refuses every block; whatever is given back goes to the allocator it came from.
class CRefusingAllocator final : public CAllocator
{
public:
    explicit CRefusingAllocator(CAllocator* owner) : m_owner(owner) {}
    void* Allocate(u64) override { return nullptr; }
    void* Reallocate(void*, u64) override { return nullptr; }
    void* AllocateZeroed(u64, u64) override { return nullptr; }
    void* ReallocateZeroed(void*, u64, u64) override { return nullptr; }
    void* AllocateAligned(u64, u64) override { return nullptr; }
    void Free(void* block) override { m_owner->Free(block); }
    void FreeAligned(void* block) override { m_owner->FreeAligned(block); }
    u64 GetUsedBytes() override { return 0; }
    u64 GetFreeBytes() override { return 0; }
    const char* GetStats(SAllocatorStats*) override { return "refusing"; }
    void Validate() override {}

private:
    CAllocator* m_owner;
};

TEST_F(CBodyCreateTest, AParticleBlockThatCannotBeHadFailsTheCreation)
{
    const u32 slot = Zone()->CreateBody();
    ASSERT_NE(slot, kPhNoIndex);
    CAllocator* kept = Zone()->allocator != nullptr ? Zone()->allocator : GetCurrentAllocator();
    CAllocator* zoneAllocator = Zone()->allocator;
    CRefusingAllocator refusing(kept);
    desc.params.featureFlags = kAllSets;
    Zone()->allocator = &refusing;
    ErrCode code = Zone()->bodies.At(slot)->Create(&desc);
    Zone()->allocator = zoneAllocator;
    EXPECT_TRUE(IsError(code, kCodeError, "particle block"));
    const CPhBody* body = Zone()->bodies.At(slot);
    EXPECT_EQ(body->particleBlock, nullptr);
    EXPECT_EQ(body->GetParticleCount(), 0u);
    EXPECT_EQ(body->distanceSet1, kPhNoIndex);
    EXPECT_EQ(body->pressureSet, kPhNoIndex);
    ReleaseError(&code);
    // The caller gives a refused body back at once.
    Zone()->RemoveItemNow(EPhItemKind::Body, slot);
}

// Two bodies of one descriptor: a group weight set on one is the body's own (on its own copy of the descriptor's
// group records), the other body and the shared descriptor keep theirs, and the body's channels follow it.
TEST_F(CBodyCreateTest, AGroupWeightSetOnOneBodyIsItsOwn)
{
    const u16 members[2] = {1, 2};
    const f32 memberWeights[2] = {0.5f, 0.25f};
    SPhParticleGroup group = {};
    group.name = ZYR_SYM("fins");
    group.count = 2;
    group.flags = SPhParticleGroup::kFlagChannelWeight;
    group.weight = 0.0f;
    cube.desc.groups = {&group, 1, 0};
    cube.desc.groupIndices = {members, 2, 0};
    cube.desc.groupWeights = {memberWeights, 2, 0};
    cube.desc.surfaceFlags |= SPhMeshDesc::kFlagSkinData;
    const SPhItemHandle a = Make()->self;
    const SPhItemHandle b = Make()->self;
    struct SCase
    {
        f32 weight;
        int changed;
    };
    // A change above 2^-21 reports 1; the same value again, or a step of 2^-22, reports 0 (the latter is kept).
    const SCase cases[] = {{2.0f, 1}, {2.0f, 0}, {2.0f + 2.3841858e-7f, 0}, {-1.0f, 1}, {2.0f, 1}};
    for (const SCase& c : cases)
    {
        EXPECT_EQ(Body(a)->SetGroupWeight(0, c.weight), c.changed) << c.weight;
        EXPECT_EQ(Body(a)->params.meshDescriptor->groups.data[0].weight, c.weight);
    }
    const SPhMeshDesc* own = Body(a)->params.meshDescriptor;
    EXPECT_NE(own, &cube.desc);
    EXPECT_EQ(own->restPositions.data, cube.desc.restPositions.data);
    EXPECT_EQ(own->groupIndices.data, members);
    EXPECT_EQ(group.weight, 0.0f);
    EXPECT_EQ(Body(b)->params.meshDescriptor, &cube.desc);
    // A group the mesh lacks changes nothing.
    EXPECT_EQ(Body(b)->SetGroupWeight(1, 3.0f), 0);
    EXPECT_EQ(Body(b)->params.meshDescriptor, &cube.desc);
    // Channel 0 of the group's members gains member weight x group weight, on body a only.
    for (const SPhItemHandle& h : {a, b})
        Body(h)->UpdateParticleChannels();
    EXPECT_FLOAT_EQ(Body(a)->particleChannels[1].x - Body(b)->particleChannels[1].x, 0.5f * 2.0f);
    EXPECT_FLOAT_EQ(Body(a)->particleChannels[2].x - Body(b)->particleChannels[2].x, 0.25f * 2.0f);
    EXPECT_FLOAT_EQ(Body(a)->particleChannels[0].x, Body(b)->particleChannels[0].x);
    // The copy goes with the body (the leak check of the test run sees to it).
    Zone()->RemoveItemNow(EPhItemKind::Body, a.index);
    Zone()->RemoveItemNow(EPhItemKind::Body, b.index);
}

TEST_F(CBodyCreateTest, AGroupWeightWithoutMemoryForTheCopyIsReportedAndChangesNothing)
{
    SPhParticleGroup group = {};
    group.weight = 1.0f;
    cube.desc.groups = {&group, 1, 0};
    CPhBody* body = Make();
    CAllocator* kept = body->storageAllocator;
    CRefusingAllocator refusing(kept);
    body->storageAllocator = &refusing;
    EXPECT_EQ(body->SetGroupWeight(0, 4.0f), 0);
    body->storageAllocator = kept;
    EXPECT_EQ(body->params.meshDescriptor, &cube.desc);
    EXPECT_EQ(group.weight, 1.0f);
    EXPECT_EQ(m_db->GetUsedCount(), 0u);
}

// Grids refuse bodies placed far out (cells past 32-bit coordinates) or spanning too many cells; activation logs
// the refusal and releases its record, so more such bodies than the error database has slots leave it empty.
TEST_F(CBodyCreateTest, GridRefusalsOfFarOutBodiesLeaveNoErrorRecords)
{
    struct SCase
    {
        const char* what;
        CVector3 translation;
        f32 scale;
    };
    const SCase cases[] = {{"past 32-bit cells", {3e12f, 0, 0}, 1.0f},
                           {"too many cells on an axis", {0, 0, 0}, 1e8f}};
    for (const SCase& c : cases)
        for (int i = 0; i < 40; ++i)
        {
            SPhPlacement placement;
            placement.transform.translation = c.translation;
            placement.transform.scale = c.scale;
            const u32 index = Zone()->CreateBody();
            ASSERT_NE(index, kPhNoIndex) << c.what;
            CPhBody* body = Zone()->bodies.At(index);
            ASSERT_EQ(body->Create(&desc), kOk) << c.what;
            body->Place(&desc, placement, false);
            body->Activate(true);
            EXPECT_EQ(m_db->GetUsedCount(), 0u) << c.what << ", body " << i;
        }
}

// Collision counts past the records the mesh holds, and rest layouts or cluster bounds that are not finite, would
// size the body's arrays and cell grids from nothing the asset holds: the body refuses them with a data error and
// allocates nothing.
TEST_F(CBodyCreateTest, CountsPastTheMeshRecordsAndNonFiniteLayoutsAreRefused)
{
    const f32 nan = std::nanf("");
    struct SCase
    {
        const char* what;
        void (*damage)(STestMesh* mesh, f32 nan);
        const char* fragment;
    };
    const SCase cases[] = {
        {"collision particles", [](STestMesh* m, f32) { m->desc.collisionParticleCount = 9; }, "collision particles"},
        {"collision triangles", [](STestMesh* m, f32) { m->desc.collisionTriangleCount = 0xFFFF; }, "collision"},
        {"collision edges", [](STestMesh* m, f32) { m->desc.collisionEdgeCount = m->desc.edges.count + 1; },
         "collision"},
        {"rest position", [](STestMesh* m, f32 n) { m->rest[3].y = n; }, "not finite"},
        {"fitting position", [](STestMesh* m, f32) { m->fitting[5].z = std::numeric_limits<f32>::infinity(); }, "not finite"},
        {"cluster bounds", [](STestMesh* m, f32 n) { m->clusters[0].bounds.max[4] = n; }, "cluster 0"},
        {"cluster triangles", [](STestMesh* m, f32) { m->clusters[0].triangleCount = 0xFFFF; }, "cluster 0"},
    };
    // Refused bodies keep pointing at their meshes until the zone goes.
    STestMesh meshes[std::size(cases)];
    for (u64 i = 0; i < std::size(cases); ++i)
    {
        const SCase& c = cases[i];
        STestMesh& mesh = meshes[i];
        MakeUnitCube(&mesh);
        mesh.clusters.push_back(SPhMeshCluster{0, 8, 0, 0, 0, 2, SPhDop18::FromBox({0, 0, 0}, {1, 1, 1})});
        mesh.Finish(0);
        c.damage(&mesh, nan);
        SPhBodyDescriptor damaged = desc;
        damaged.params.meshDescriptor = &mesh.desc;
        damaged.params.featureFlags = kAllSets;
        CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
        ErrCode code = body->Create(&damaged);
        EXPECT_TRUE(IsError(code, kDataError, c.fragment)) << c.what;
        EXPECT_EQ(body->particleBlock, nullptr) << c.what;
        EXPECT_EQ(body->distanceSet1, kPhNoIndex) << c.what;
        ReleaseError(&code);
    }
}
} // namespace

namespace
{
// A body whose creation was refused (more collision triangles than 16-bit indices reach, over an open cube whose
// placing would sum its triangle areas) has no particle arrays: every call a caller could make next refuses it (placing and activating report a warning
// and release its record) or finds nothing to do; none reads through the missing arrays or past the mesh.
TEST_F(CBodyCreateTest, ARefusedBodyHandlesEveryLaterCallSafely)
{
    struct SCase
    {
        const char* what;
        void (*call)(CPhBody* body, const SPhBodyDescriptor& desc, CPhWorld* world);
    };
    const SCase cases[] = {
        {"place", [](CPhBody* b, const SPhBodyDescriptor& d, CPhWorld*) { b->Place(&d, SPhPlacement(), false); }},
        {"place fixed", [](CPhBody* b, const SPhBodyDescriptor& d, CPhWorld*) { b->Place(&d, SPhPlacement(), true); }},
        {"activate whole", [](CPhBody* b, const SPhBodyDescriptor&, CPhWorld*) { b->Activate(true); }},
        {"activate bounds", [](CPhBody* b, const SPhBodyDescriptor&, CPhWorld*) { b->Activate(false); }},
        {"create again", [](CPhBody* b, const SPhBodyDescriptor&, CPhWorld*) {
             ErrCode code = b->Create(nullptr);
             EXPECT_NE(code, kOk);
             ReleaseError(&code);
         }},
        {"velocities", [](CPhBody* b, const SPhBodyDescriptor&, CPhWorld*) {
             b->AddLinearVelocity({1, 0, 0}, true);
             b->AddAngularVelocity({0, 1, 0});
         }},
        {"teleport", [](CPhBody* b, const SPhBodyDescriptor&, CPhWorld*) { b->Teleport({1, 2, 3}, true, true, true); }},
        {"reset to transform", [](CPhBody* b, const SPhBodyDescriptor&, CPhWorld*) {
             b->ResetToTransform({1, 2, 3}, {0, 0, 0, 1});
         }},
        {"wake", [](CPhBody* b, const SPhBodyDescriptor&, CPhWorld*) { b->Wake(true, true); }},
        {"group weight", [](CPhBody* b, const SPhBodyDescriptor&, CPhWorld*) { EXPECT_EQ(b->SetGroupWeight(0, 2.0f), 0); }},
        {"world step", [](CPhBody* b, const SPhBodyDescriptor& d, CPhWorld* w) {
             b->Place(&d, SPhPlacement(), false);
             b->Activate(true);
             w->Step(16667);
         }},
    };
    cube.desc.surfaceFlags = 0;
    for (const SCase& c : cases)
    {
        SPhBodyDescriptor refused = desc;
        refused.params.featureFlags = kAllSets;
        cube.desc.collisionTriangleCount = 0x10000;
        const u32 slot = Zone()->CreateBody();
        ASSERT_NE(slot, kPhNoIndex) << c.what;
        CPhBody* body = Zone()->bodies.At(slot);
        ErrCode code = body->Create(&refused);
        ASSERT_TRUE(IsError(code, kDataError, "16-bit")) << c.what;
        ReleaseError(&code);
        c.call(body, refused, world);
        EXPECT_EQ(body->particleBlock, nullptr) << c.what;
        EXPECT_EQ(body->GetParticleCount(), 0u) << c.what;
        EXPECT_FALSE(body->IsEnabled()) << c.what;
        EXPECT_EQ(body->gridSlot, CPhBody::kNoGridSlot) << c.what;
        EXPECT_EQ(m_db->GetUsedCount(), 0u) << c.what;
        // A good descriptor makes the same slot a whole body again.
        cube.desc.collisionTriangleCount = 12;
        ASSERT_EQ(body->Create(&desc), kOk) << c.what;
        SPhPlacement at;
        at.transform.translation = {0, 3, 0};
        body->Place(&desc, at, false);
        body->Activate(true);
        EXPECT_TRUE(body->IsEnabled()) << c.what;
        EXPECT_FLOAT_EQ(body->centre.y, 3.5f) << c.what;
        Zone()->RemoveItemNow(EPhItemKind::Body, slot);
    }
}
} // namespace
