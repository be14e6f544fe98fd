// One small zone holding every kind of body and item at once, stepped frame by frame on the calling thread alone
// and on the calling thread plus three workers.
#include "physics/compound.h"
#include "physics/event_records.h"
#include "physics/field_items.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_field_params.h"
#include "physics/item_descriptors.h"
#include "physics/pin_constraint.h"
#include "physics/skeleton.h"
#include "physics/tests/skeleton_test_support.h"
#include "physics/tests/sphere_pack_support.h"
#include "physics/tests/zone_scene_test_support.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kAcceptsKinematic = CPhZone::kFilterAcceptsKinematic;
constexpr u32 kFieldReceptive = 0x100 | 0x200;
constexpr f32 kBallRadius = 0.25f;

// The zone-job labels one frame may hand out; the scene must list each at least once.
const char* const kZoneJobLabels[] = {
    "ph|zone|advancebody",      "ph|zone|apply_contact_damp", "ph|zone|apply_contact_damp_spawn",
    "ph|zone|bounds",           "ph|zone|coll_fields",        "ph|zone|comp_intern",
    "ph|zone|early_bounds",     "ph|zone|eff_motion",         "ph|zone|effr_eval",
    "ph|zone|effr_project_spawn", "ph|zone|effr_stp",         "ph|zone|eval_coll_set",
    "ph|zone|fin_earl",         "ph|zone|fin_late",           "ph|zone|finpartaccum",
    "ph|zone|hit_bounds",       "ph|zone|hit_intern",         "ph|zone|host_attachments",
    "ph|zone|hull",             "ph|zone|idp",                "ph|zone|intern",
    "ph|zone|internfull",       "ph|zone|mass_props",         "ph|zone|motion",
    "ph|zone|movetotime",       "ph|zone|phase_contact_damp", "ph|zone|phase_contact_damp_spawn",
    "ph|zone|pinconstr",        "ph|zone|res_indep_set",      "ph|zone|rsb",
    "ph|zone|skel_endframe",    "ph|zone|skel_starteff",      "ph|zone|skel_startframe",
    "ph|zone|skeleton",         "ph|zone|soft_bounds",        "ph|zone|softskincorr",
    "ph|zone|sph_bounds",       "ph|zone|sph_dyns",           "ph|zone|sph_hulls",
    "ph|zone|sph_ind_init",     "ph|zone|sph_ind_init_spawn", "ph|zone|sph_query",
    "ph|zone|step_fields",
};

// Labels seen by the trace hook, from whichever thread hands out a job.
struct STraceLog
{
    std::mutex lock;
    std::set<std::string> labels;
    static void Hook(void* context, const char* text)
    {
        STraceLog* log = static_cast<STraceLog*>(context);
        const std::lock_guard<std::mutex> guard(log->lock);
        log->labels.insert(text);
    }
};

// Compound events by kind, counted.
struct SEventCount
{
    u64 count = 0;
    static int Call(void** context, const void*)
    {
        ++static_cast<SEventCount*>(*context)->count;
        return 0;
    }
};

class CWholeFrameTest : public CZoneSceneTest
{
protected:
    void SetUp() override
    {
        CZoneSceneTest::SetUp();
        ASSERT_TRUE(ring.ok);
        ball.Build({{0.0f, 0.0f, 0.0f}}, kBallRadius);
        MakeUnitCube(&pinnedMesh);
        ASSERT_NE(GetOrCreateEventDatabase<SPhCompoundEventRecord>(world), nullptr);
        const char* kinds[2] = {"detached", "fractured"};
        for (u32 k = 0; k < 2; ++k)
        {
            i64 index = -1;
            ASSERT_EQ(SubscribePhysicsEvent(world, SPhCompoundEventRecord::kTypeSymbol,
                                            CSymbol64(CSymbol64::HashString(kinds[k])),
                                            {&compoundEvents[k], &SEventCount::Call}, &index),
                      kOk);
        }
    }
    void TearDown() override
    {
        SetPhTraceHook(nullptr, nullptr);
        for (SPhPinDesc& d : pinDescs)
            d.Clear();
        CZoneSceneTest::TearDown();
    }

    // Leaves the current zone disabled and makes a fresh one current, so that a run fills its pools from the start.
    void FreshZone()
    {
        Zone()->zoneFlags &= ~CPhZone::kZoneFlagEnabled;
        u32 slot = 0;
        ASSERT_NE(world->CreateZone(&slot), nullptr);
        zoneSlot = slot;
        ASSERT_EQ(Zone()->Init(1.0f, 2.0f, GetCurrentAllocator()), kOk);
        Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
    }

    // A sphere-effect ball (kinematic with a radius) centred at at.
    u32 Ball(const CVector3& at)
    {
        SPhBodyDescriptor d = desc;
        d.params.meshDescriptor = nullptr;
        d.params.kinematicDescriptor = &ball.desc;
        d.params.descriptorFlags |= SPhBodyParams::kKinematicParticles;
        d.params.stateFlags = CPhBody::kStateKinematic | CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy |
                              kMeets | kAcceptsKinematic | kInGrids;
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        EXPECT_EQ(body->Create(&d), kOk);
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(&d, place, false);
        body->Activate(false);
        EXPECT_TRUE(body->IsKinematicWithRadius());
        return index;
    }

    // A dynamic box of a skeleton, its rest layout at corner in skeleton rest space.
    SPhItemHandle LimbBox(const CVector3& corner)
    {
        STestMesh& mesh = limbMeshes.emplace_back();
        MakeUnitCube(&mesh);
        for (CVector3& p : mesh.rest)
            p.Add(corner);
        mesh.Finish();
        SPhBodyDescriptor& d = limbDescs.emplace_back();
        d.params.meshDescriptor = &mesh.desc;
        d.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy;
        d.params.featureFlags = 0x20 | 0x40;
        d.params.mass = d.params.inverseMass = 1.0f;
        d.params.timeScale = 1.0f;
        d.params.pinResponse = 1.0f;
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        EXPECT_EQ(body->Create(&d), kOk);
        body->Place(&d, SPhPlacement(), false);
        body->Activate(false);
        return body->self;
    }

    // A box hanging from the world by a pin at its top back corner (particle 6), at x = 4.
    u32 PinnedBox()
    {
        pinnedMesh.desc.attachmentIndices = {pinnedCorner, 1, 0};
        pinnedMesh.desc.attachmentWeights = {pinnedWeight, 1, 0};
        pinnedDesc = desc;
        pinnedDesc.params.meshDescriptor = &pinnedMesh.desc;
        pinnedDesc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy;
        pinnedDesc.params.featureFlags = 0x1 | 0x20 | CPhBody::kFeatureMovedByPins;
        pinnedDesc.params.pinResponse = 1.0f;
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        EXPECT_EQ(body->Create(&pinnedDesc), kOk);
        SPhPlacement place;
        place.transform.translation = {4.0f, 3.0f, -2.0f};
        body->Place(&pinnedDesc, place, false);
        body->Activate(false);
        // Swings: pushed sideways at the start.
        for (CVector3& v : body->velocities)
            v = {0.5f, 0.0f, 0.2f};
        // Each run's pin keeps its own descriptor: the zones of earlier runs stay alive until the test ends.
        const u32 slot = static_cast<u32>(pinDescs.size());
        SPhPinDesc& d = pinDescs.emplace_back();
        d.symbol = CSymbol64(0x99 + slot);
        d.anchorsA.words[0] = 0;
        d.anchorsA.words[1] = 0;
        d.anchorsA.words[2] = 1;
        d.anchorsB.words[0] = CPhPinConstraint::kNoBody;
        d.vectorA = body->positions[pinnedCorner[0]];
        for (u32 i = 0; i < 8; ++i)
            d.anchorsA.listA.Add(SPhPinAnchor{});
        const SPhItemHandle h = body->self;
        CPhPinConstraint* pin = Zone()->pins.At(Zone()->CreatePinConstraint());
        EXPECT_EQ(pin->Setup(&d, &h, 1, CTransform()), kOk);
        return index;
    }

    // A chain of two boxes hanging from the skeleton's frame at x = -4.
    void Ragdoll()
    {
        SPhSkeletonDesc sd;
        CArray<SPhItemHandle> limbs{4};
        for (u32 i = 0; i < 2; ++i)
        {
            const f32 top = 3.0f - static_cast<f32>(i);
            limbs.Add(LimbBox({-4.0f, top - 1.0f, 0.0f}));
            sd.attachments.Add(MakeAttachment(i, {-3.5f, top - 0.5f, 0.5f}));
            sd.joints.Add(MakeJointDesc(i == 0 ? SPhJointDesc::kJointParentFrame : i - 1, i, 1, {-3.5f, top, 0.5f}));
            sd.order.Add(i);
        }
        CPhSkeleton* s = Zone()->skeletons.At(Zone()->CreateSkeleton());
        s->Setup(sd, limbs, CTransform());
    }

    // Builds the scene in the current zone; returns the bodies whose particles the runs compare.
    std::vector<u32> Scene()
    {
        std::vector<u32> out;
        // A floor that every kind of body meets.
        const u32 floor = Floor();
        Zone()->bodies.At(floor)->params.stateFlags |= kAcceptsKinematic;
        // Two boxes stacked, their contacts damped.
        const u32 low = Box(0.0f, 0.02f, 0.0f);
        const u32 high = Box(0.1f, 1.05f, 0.1f);
        Zone()->bodies.At(low)->zoneState.dampingMoving = 0.2f;
        Zone()->bodies.At(high)->zoneState.dampingMoving = 0.2f;
        out.insert(out.end(), {low, high});
        // A compound of two boxes that breaks on landing.
        {
            const u32 a = Box(2.0f, 1.5f, 0.0f);
            const u32 b = Box(3.0f, 1.5f, 0.0f);
            Zone()->bodies.At(a)->InsertIntoGrid();
            Zone()->bodies.At(b)->InsertIntoGrid();
            CPhCompound* c = Zone()->compounds.At(Zone()->CreateCompound());
            c->ResetChildren(2);
            c->SetRootBody(kPhNullHandle);
            SPhCompoundChild entry;
            entry.strength = 10.0f;
            entry.damageThreshold = 0.9f;
            entry.damageLimit = 0.05f;
            entry.item = Zone()->bodies.At(a)->self;
            c->SetChild(0, entry);
            entry.item = Zone()->bodies.At(b)->self;
            c->SetChild(1, entry);
            c->FinishSetup();
            c->PreparePose();
            c->SetDynamicMode(false);
            c->minLiveFraction = 0.75f;
            out.insert(out.end(), {a, b});
        }
        // Sphere-effect balls: a column of two and one beside it.
        for (const CVector3& at : {CVector3{-2.0f, 0.3f, 2.0f}, CVector3{-1.98f, 0.85f, 2.01f},
                                   CVector3{-1.3f, 0.35f, 2.0f}})
            out.push_back(Ball(at));
        // An early-effect body, a soft-effect (kinematic) body and a hit-detection body.
        out.push_back(Drop({2.0f, 1.0f, 3.0f}, kMeets | kInGrids | CPhZone::kFilterEarlyEffect));
        const u32 soft = Drop({4.0f, 1.0f, 3.0f}, kInGrids);
        Zone()->bodies.At(soft)->MakeKinematic();
        out.push_back(soft);
        const u32 hit = Drop({-3.0f, 1.0f, -3.0f}, kInGrids);
        Zone()->bodies.At(hit)->params.featureFlags |= CPhBody::kFeatureOwnCategory;
        Zone()->bodies.At(hit)->UpdateCategory(false);
        out.push_back(hit);
        // A box in a force field that pushes it up, away from a centre below it.
        const u32 lifted = Drop({0.0f, 2.0f, -3.0f}, kMeets | kInGrids | kFieldReceptive);
        out.push_back(lifted);
        CPhForceField* field = Zone()->forceFields.At(Zone()->CreateForceField());
        field->flags |= CPhForceField::kFlagAdvance;
        SPhFieldParams params;
        params.sphereA = params.sphereB = {0.5f, 1.0f, -2.5f, 2.5f};
        params.strength = 20.0f;
        params.timeScale = 1.0f;
        params.linearRange[0] = params.linearRange[1] = 0.0f;
        params.flags = SPhFieldParams::kFlagCapsule | SPhFieldParams::kFlagOrdinaryBodies;
        std::memcpy(static_cast<void*>(&field->params), &params, sizeof(field->params));
        field->stateFlags |= CPhForceField::kStateWorldSpace;
        field->directA = field->directB = {0.5f, 1.0f, -2.5f, 2.5f};
        pinned = PinnedBox();
        out.push_back(pinned);
        // A box attached to the lower stacked box as its host.
        const u32 guest = Drop({-1.0f, 3.0f, -1.0f}, kMeets | kInGrids);
        SPhAttachment attachment = {};
        attachment.host = Zone()->bodies.At(low)->self;
        Zone()->bodies.At(guest)->attachments.Add(attachment);
        Zone()->bodies.At(guest)->attachmentStrength = 0.5f;
        out.push_back(guest);
        // A ragdoll of two hanging boxes.
        Ragdoll();
        Crowd();
        return out;
    }

    // Enough floating boxes, chained by damped contacts, for whole ranges of damping jobs (64 bodies, 16 contacts)
    // and of sphere-dynamics jobs (8 bodies that meet sphere-effect bodies); kept in crowd.
    void Crowd()
    {
        crowd.clear();
        u32 previous = kPhNoIndex;
        for (u32 i = 0; i < 64; ++i)
        {
            const u32 flags = i < 8 ? CPhZone::kFilterCollides | kAcceptsKinematic : 0u;
            const u32 index = Drop({-4.5f + 1.2f * f32(i % 8), 10.0f + 1.5f * f32(i / 8), 4.0f}, flags);
            CPhBody* body = Zone()->bodies.At(index);
            body->gravityScale = 0.0f;
            body->zoneState.dampingMoving = 0.1f;
            for (CVector3& v : body->velocities)
                v = {0.0f, 0.01f * f32(i % 5), 0.0f};
            if (previous != kPhNoIndex)
            {
                EXPECT_NE(Zone()->FindOrCreateContact(Zone()->bodies.At(previous)->self, body->self), kPhNoIndex);
            }
            previous = index;
            crowd.push_back(index);
        }
    }

    // The particles of the given bodies, in order.
    std::vector<CVector3> Particles(const std::vector<u32>& list)
    {
        std::vector<CVector3> out;
        for (u32 index : list)
        {
            const CPhBody* body = Zone()->bodies.At(index);
            out.insert(out.end(), body->positions.begin(), body->positions.end());
        }
        return out;
    }

    struct SRun
    {
        std::vector<std::vector<CVector3>> steps;
        std::set<std::string> labels;
        u64 events[2] = {0, 0};
    };
    // Steps the scene in a fresh zone on the given workers (0: the calling thread alone).
    SRun Run(u32 workers, u32 frames)
    {
        SRun run;
        CTestWorkers kernel(workers);
        EXPECT_TRUE(kernel.ok);
        FreshZone();
        compoundEvents[0] = compoundEvents[1] = {};
        const std::vector<u32> bodies = Scene();
        STraceLog log;
        SetPhTraceHook(&STraceLog::Hook, &log);
        for (u32 k = 0; k < frames; ++k)
        {
            // The crowd leaves after a few frames (it is there for its jobs, and costly to step).
            if (k == kCrowdFrames)
            {
                for (u32 index : crowd)
                    Zone()->RemoveItemNow(EPhItemKind::Body, index);
            }
            Frames(1, kStepUs);
            run.steps.push_back(Particles(bodies));
        }
        SetPhTraceHook(nullptr, nullptr);
        run.labels = log.labels;
        run.events[0] = compoundEvents[0].count;
        run.events[1] = compoundEvents[1].count;
        kernel.Stop();
        return run;
    }

    CThreadRing ring;
    STestSpherePack ball;
    std::deque<STestMesh> limbMeshes;
    std::deque<SPhBodyDescriptor> limbDescs;
    SEventCount compoundEvents[2];
    std::vector<u32> crowd;
    STestMesh pinnedMesh;
    SPhBodyDescriptor pinnedDesc;
    u16 pinnedCorner[1] = {6};
    f32 pinnedWeight[1] = {1.0f};
    std::deque<SPhPinDesc> pinDescs;
    u32 pinned = kPhNoIndex;
    static constexpr u32 kCrowdFrames = 3;
};

TEST_F(CWholeFrameTest, EveryKindOfBodyStepsAlikeOnOneAndOnSeveralWorkers)
{
    constexpr u32 kFrames = 40;
    const SRun alone = Run(0, kFrames);
    const SRun again = Run(0, kFrames);
    const SRun threaded = Run(3, kFrames);
    // On the calling thread alone a run repeats bit for bit.
    ASSERT_EQ(alone.steps.size(), again.steps.size());
    for (u64 k = 0; k < alone.steps.size(); ++k)
    {
        ASSERT_EQ(alone.steps[k].size(), again.steps[k].size());
        ASSERT_EQ(std::memcmp(alone.steps[k].data(), again.steps[k].data(), alone.steps[k].size() * sizeof(CVector3)),
                  0)
            << "step " << k;
    }
    ASSERT_EQ(alone.steps.size(), threaded.steps.size());
    for (u64 k = 0; k < alone.steps.size(); ++k)
    {
        ASSERT_EQ(alone.steps[k].size(), threaded.steps[k].size());
        for (u64 i = 0; i < alone.steps[k].size(); ++i)
        {
            const CVector3& a = alone.steps[k][i];
            const CVector3& b = threaded.steps[k][i];
            ASSERT_TRUE(std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z)) << k << " " << i;
            ASSERT_NEAR(a.x, b.x, 1e-3f) << "step " << k << " particle " << i;
            ASSERT_NEAR(a.y, b.y, 1e-3f) << "step " << k << " particle " << i;
            ASSERT_NEAR(a.z, b.z, 1e-3f) << "step " << k << " particle " << i;
        }
    }
    // The pin held its corner where it was made while the box swung.
    const CPhBody* hanging = Zone()->bodies.At(pinned);
    EXPECT_LT(Length(hanging->positions[6] - CVector3{4.0f, 4.0f, -1.0f}), 0.05f);
    EXPECT_GT(Length(hanging->centre - CVector3{4.5f, 3.5f, -1.5f}), 0.05f);
    // The compound broke on landing, alike in both runs.
    EXPECT_GT(alone.events[0], 0u);
    EXPECT_EQ(alone.events[0], threaded.events[0]) << "detached";
    EXPECT_EQ(alone.events[1], threaded.events[1]) << "fractured";
    for (const char* label : kZoneJobLabels)
    {
        EXPECT_EQ(alone.labels.count(label), 1u) << label;
        EXPECT_EQ(threaded.labels.count(label), 1u) << label;
    }
    EXPECT_EQ(GetThreadErrorDb()->GetUsedCount(), 0u);
}
} // namespace
} // namespace NZyrEngine
