// Physics skeletons: ragdolls of 11 joints stepped at 1/60 s under gravity, against Bullet ragdolls of 11 capsules
// joined by cone-twist and hinge constraints in a btDiscreteDynamicsWorld, at equal joint counts; ours at 1 to n
// threads, with odd/even or Jacobi joint passes; and the latency of one joint phase chain for batches of 4, 8 and
// 32 joints. Three scenes: 160 ragdolls hanging from their frames (the root pinned to the world, nothing collides),
// 16 piles of 10 ragdolls and one pile of 160 ragdolls dropped flat onto a floor. The parts of one ragdoll never
// meet each other on either side; nothing in a pile sleeps. A run is a fixed number of steps from the start (2 s
// hanging, 1.5 s for a pile: the fall, the landing and the settling heap).
#include "physics/bench/bench_bullet_pile.h"
#include "physics/bench/bench_kernel.h"
#include "physics/bench/bench_label_clock.h"
#include "physics/bench/bench_pile_zone.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kStepUs = 16667;
constexpr u32 kJoints = 11;
// Every scene runs a fixed number of steps from its start, so that all runs time the same stretch of motion.
constexpr u32 kPileSteps = 90;
constexpr u32 kHangingSteps = 120;

// steps, or ZYR_BENCH_STEPS for short profiling runs (hashes compare only at equal steps).
i64 Steps(u32 steps)
{
    const char* text = std::getenv("ZYR_BENCH_STEPS");
    const i64 n = text != nullptr ? std::atoll(text) : 0;
    return n > 0 ? n : steps;
}
// Pelvis, spine, head, two arms and two legs of two bones; the root hangs from the skeleton's frame or is free.
constexpr u32 kParents[kJoints] = {0xFFFFFFFEu, 0, 1, 1, 3, 1, 5, 0, 7, 0, 9};
// Elbows and knees are hinges on Bullet's side.
constexpr bool kHinge[kJoints] = {false, false, false, false, true, false, true, false, true, false, true};

// The scenes.
enum class EScene : u32
{
    Hanging,
    Piles,
    OnePile,
    // One chain of kChainJoints bodies hanging from its frame, for the phase-chain latency.
    Chain,
};
// Enough joints for two full batches of 32.
constexpr u32 kChainJoints = 64;

// Body i's corner: 2 units from its parent (down y when hanging, down z when lying flat), aside of its earlier
// siblings along x.
std::array<CVector3, kJoints> Layout(bool flat)
{
    std::array<CVector3, kJoints> at{};
    u32 children[kJoints] = {};
    for (u32 i = 1; i < kJoints; ++i)
    {
        const u32 p = kParents[i];
        const f32 x = at[p].x + 2.0f * static_cast<f32>(children[p]++);
        at[i] = flat ? CVector3{x, at[p].y, at[p].z - 2.0f} : CVector3{x, at[p].y - 2.0f, at[p].z};
    }
    return at;
}

// The joint's offset from its body's corner: the middle of the face towards the parent.
CVector3 JointOffset(bool flat)
{
    return flat ? CVector3{0.5f, 0.5f, 1.0f} : CVector3{0.5f, 1.0f, 0.5f};
}

// Ragdoll r's origin. Hanging: a 16-wide lattice 12 units apart. Piles: 16 columns of 10 layers, 1.5 units
// between layers and every other layer shifted by one unit in x and z; the columns stand 24 units apart (16
// separate piles) or 6 units apart, so that the 5 x 5 ragdolls of one layer nearly touch (one pile).
CVector3 Origin(EScene scene, u32 r)
{
    if (scene == EScene::Hanging)
        return {12.0f * static_cast<f32>(r % 16), 0.0f, 12.0f * static_cast<f32>(r / 16)};
    const u32 column = r % 16;
    const u32 layer = r / 16;
    const f32 spacing = scene == EScene::Piles ? 24.0f : 6.0f;
    const f32 shift = (layer & 1) != 0 ? 1.0f : 0.0f;
    return {spacing * static_cast<f32>(column % 4) + shift, 0.6f + 1.5f * static_cast<f32>(layer),
            spacing * static_cast<f32>(column / 4) + shift};
}

struct SOurRagdolls : SBenchPileZone
{
    SOurRagdolls(u32 count, bool jacobi, EScene scene = EScene::Hanging) : SBenchPileZone(kStepUs)
    {
        constexpr u32 kMeets =
            CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed | CPhZone::kFilterAcceptsOrdinary;
        const bool pile = scene != EScene::Hanging;
        if (pile)
            (void)AddFloor(kMeets);
        const std::array<CVector3, kJoints> at = Layout(pile);
        const bool chain = scene == EScene::Chain;
        const u32 joints = chain ? kChainJoints : kJoints;
        for (u32 r = 0; r < count; ++r)
        {
            const CVector3 origin = Origin(chain ? EScene::Hanging : scene, r);
            CArray<SPhItemHandle> bodies(32);
            SPhSkeletonDesc desc;
            for (u32 i = 0; i < joints; ++i)
            {
                const CVector3 corner = origin + (chain ? CVector3{0.0f, -2.0f * static_cast<f32>(i), 0.0f} : at[i]);
                STestMesh& mesh = meshes.emplace_back();
                MakeUnitCube(&mesh);
                for (CVector3& p : mesh.rest)
                    p.Add(corner);
                mesh.Finish();
                SPhBodyDescriptor& d = descs.emplace_back();
                d.params.meshDescriptor = &mesh.desc;
                d.params.featureFlags = 0x20 | 0x40;
                d.params.pinResponse = 1.0f;
                d.params.mass = d.params.inverseMass = 1.0f;
                d.params.timeScale = 1.0f;
                d.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy;
                if (pile)
                    d.params.stateFlags |= CPhBody::kStateNeverSleeps | kMeets | kInGrids |
                                           CPhBody::kStateParticlesCollide | CPhBody::kStateTrianglesCollide;
                CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
                (void)body->Create(&d);
                body->Place(&d, SPhPlacement(), false);
                body->Activate(false);
                if (pile)
                {
                    // One layer per ragdoll, kept apart: its parts never meet each other.
                    body->collisionLayer = r + 1;
                    body->thirdFlags |= CPhZone::kFilterLayerApart;
                }
                bodies.Add(body->self);
                SPhJointAttachment a{};
                a.bodySlot = i;
                a.point = corner + CVector3{0.5f, 0.5f, 0.5f};
                desc.attachments.Add(a);
                SPhJointDesc j{};
                j.parentIndex = chain ? (i == 0 ? SPhJointDesc::kJointParentFrame : i - 1)
                                      : (i == 0 && pile ? kPhDescNone : kParents[i]);
                j.blendJoint = j.bodySlot = kPhDescNone;
                j.firstAttachment = i;
                j.attachmentCount = 1;
                j.bindTransform.translation = corner + JointOffset(pile);
                j.parentLimitFrame = j.childLimitFrame = kQuatIdentity;
                j.limitX = j.limitY = j.limitZ = 0.6f;
                desc.joints.Add(j);
                desc.order.Add(i);
            }
            CPhSkeleton* s = Zone()->skeletons.At(Zone()->CreateSkeleton());
            s->Setup(desc, bodies, CTransform());
            s->iterations = 4;
            if (jacobi)
                s->skeletonFlags |= CPhSkeleton::kFlagJacobi;
        }
    }

    std::deque<STestMesh> meshes;
    std::deque<SPhBodyDescriptor> descs;
};

struct SBulletRagdolls : SBenchBulletPile
{
    explicit SBulletRagdolls(u32 count, EScene scene = EScene::Hanging)
        : capsule(0.4f, 0.6f), flatCapsule(0.4f, 0.6f)
    {
        const bool pile = scene != EScene::Hanging;
        // The hanging scene has no floor.
        if (!pile)
        {
            world.removeRigidBody(rigid.front().get());
            rigid.clear();
            motions.clear();
        }
        btCapsuleShape* shape = pile ? &flatCapsule : &capsule;
        btVector3 inertia;
        shape->calculateLocalInertia(1.0f, inertia);
        const std::array<CVector3, kJoints> at = Layout(pile);
        const CVector3 offset = JointOffset(pile);
        // The joint sits on the face towards the parent, half a unit from the body's centre.
        const btVector3 pivotChild(offset.x - 0.5f, offset.y - 0.5f, offset.z - 0.5f);
        for (u32 r = 0; r < count; ++r)
        {
            const CVector3 o = Origin(scene, r);
            const btVector3 origin(o.x, o.y, o.z);
            btRigidBody* parts[kJoints];
            for (u32 i = 0; i < kJoints; ++i)
            {
                btTransform t;
                t.setIdentity();
                t.setOrigin(origin + btVector3(at[i].x + 0.5f, at[i].y + 0.5f, at[i].z + 0.5f));
                motions.push_back(std::make_unique<btDefaultMotionState>(t));
                rigid.push_back(std::make_unique<btRigidBody>(1.0f, motions.back().get(), shape, inertia));
                rigid.back()->setActivationState(DISABLE_DEACTIVATION);
                if (pile)
                    world.addRigidBody(rigid.back().get());
                else
                    world.addRigidBody(rigid.back().get(), 1, 0);
                parts[i] = rigid.back().get();
            }
            for (u32 i = 0; i < kJoints; ++i)
            {
                if (kParents[i] >= kJoints)
                {
                    if (pile)
                        continue;
                    constraints.push_back(std::make_unique<btPoint2PointConstraint>(*parts[i], pivotChild));
                }
                else
                {
                    const u32 p = kParents[i];
                    const btVector3 world0 = parts[i]->getCenterOfMassPosition() + pivotChild;
                    const btVector3 pivotParent = world0 - parts[p]->getCenterOfMassPosition();
                    btTransform a, b;
                    a.setIdentity();
                    b.setIdentity();
                    a.setOrigin(pivotParent);
                    b.setOrigin(pivotChild);
                    if (kHinge[i])
                    {
                        auto hinge = std::make_unique<btHingeConstraint>(*parts[p], *parts[i], a, b);
                        hinge->setLimit(-0.6f, 0.6f);
                        constraints.push_back(std::move(hinge));
                    }
                    else
                    {
                        auto cone = std::make_unique<btConeTwistConstraint>(*parts[p], *parts[i], a, b);
                        cone->setLimit(0.6f, 0.6f, 0.6f);
                        constraints.push_back(std::move(cone));
                    }
                }
                // Linked parts do not collide with each other.
                world.addConstraint(constraints.back().get(), true);
            }
            // Nor do the other parts of one ragdoll.
            for (u32 i = 0; i < kJoints; ++i)
                for (u32 k = i + 1; k < kJoints; ++k)
                    parts[i]->setIgnoreCollisionCheck(parts[k], true);
        }
    }
    ~SBulletRagdolls()
    {
        for (auto& c : constraints)
            world.removeConstraint(c.get());
    }
    btCapsuleShape capsule;
    btCapsuleShapeZ flatCapsule;
    std::vector<std::unique_ptr<btTypedConstraint>> constraints;
};

// Arguments: ragdolls, threads (the calling thread included), Jacobi passes (1) or odd/even (0).
void BM_Ragdolls_Ours(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(1)) - 1);
    SOurRagdolls scene(static_cast<u32>(state.range(0)), state.range(2) != 0);
    for (auto _ : state)
        scene.world->Step(kStepUs);
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
    u32 asleep = 0;
    for (u32 i = 0; i < scene.Zone()->bodies.GetUsedCount(); ++i)
        asleep += scene.Zone()->bodies.At(i)->IsAsleep() ? 1 : 0;
    state.counters["asleep"] = asleep;
    u32 skelAsleep = 0;
    for (u32 i = 0; i < scene.Zone()->skeletons.GetUsedCount(); ++i)
        skelAsleep += (scene.Zone()->skeletons.At(i)->skeletonFlags & CPhSkeleton::kFlagAsleep) != 0 ? 1 : 0;
    state.counters["skel_asleep"] = skelAsleep;
    state.counters["hash"] = scene.PositionHash();
}

// Where a step of the hanging ragdolls goes on the calling thread, by zone job label (see CPhLabelClock): the
// costliest labels in milliseconds per step. Arguments: ragdolls, threads (the calling thread included).
void BM_Ragdolls_OursByLabel(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(1)) - 1);
    SOurRagdolls scene(static_cast<u32>(state.range(0)), false);
    CPhLabelClock clock;
    for (auto _ : state)
    {
        scene.world->Step(kStepUs);
        clock.EndStep();
    }
    clock.Report(state, 24);
}

void BM_Ragdolls_Bullet(benchmark::State& state)
{
    SBulletRagdolls scene(static_cast<u32>(state.range(0)));
    for (auto _ : state)
        scene.world.stepSimulation(1.0f / 60.0f, 0);
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
}

// The lowest and highest body centre (y) of a pile, to show that it landed and stayed above the floor.
void PileCounters(benchmark::State& state, f32 low, f32 high)
{
    state.counters["lowest_y"] = low;
    state.counters["highest_y"] = high;
}

// Arguments: scene (1: 16 piles of 10, 2: one pile of 160), threads (the calling thread included), Jacobi (1) or
// odd/even (0).
void BM_RagdollPile_Ours(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(1)) - 1);
    SOurRagdolls scene(160, state.range(2) != 0, static_cast<EScene>(state.range(0)));
    for (auto _ : state)
        scene.world->Step(kStepUs);
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
    f32 low = 1e9f, high = -1e9f;
    const u32 used = scene.Zone()->bodies.GetUsedCount();
    for (u32 i = 1; i < used; ++i)
    {
        const f32 y = scene.Zone()->bodies.At(i)->centre.y;
        low = y < low ? y : low;
        high = y > high ? y : high;
    }
    PileCounters(state, low, high);
    state.counters["hash"] = scene.PositionHash();
}

// Argument: scene as above.
void BM_RagdollPile_Bullet(benchmark::State& state)
{
    SBulletRagdolls scene(160, static_cast<EScene>(state.range(0)));
    for (auto _ : state)
        scene.world.stepSimulation(1.0f / 60.0f, 0);
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
    f32 low = 1e9f, high = -1e9f;
    for (u64 i = 1; i < scene.rigid.size(); ++i)
    {
        const f32 y = scene.rigid[i]->getCenterOfMassPosition().y();
        low = y < low ? y : low;
        high = y > high ? y : high;
    }
    PileCounters(state, low, high);
}

// One phase chain and the wait, at full width: batches of 4 (start, then the flag refresh), 8 (pose fit) or 32
// (skin matrices, then the skin blend), over a ragdoll's 11 joints (2, 1 and no full batches) or a chain of 64
// joints (16, 8 and 2 full batches: every batch size queues jobs).
void BM_JointPhaseChain(benchmark::State& state)
{
    CKernelScope kernel(FullWidth() - 1);
    const bool chain = state.range(1) == kChainJoints;
    SOurRagdolls scene(chain ? 1 : 6, false, chain ? EScene::Chain : EScene::Hanging);
    CPhSkeleton* s = scene.Zone()->skeletons.At(0);
    const u32 batch = static_cast<u32>(state.range(0));
    const EPhJointPhase phase =
        batch == 4 ? EPhJointPhase::Start : (batch == 8 ? EPhJointPhase::PoseFit : EPhJointPhase::PrepareSkin);
    for (auto _ : state)
    {
        s->RunPhase(phase);
        s->WaitForPhases("bench");
    }
}
} // namespace

BENCHMARK(BM_Ragdolls_Ours)
    ->ArgNames({"ragdolls", "threads", "jacobi"})
    ->ArgsProduct({{160}, {1, 2, 4, 8}, {0, 1}})
    ->Iterations(Steps(kHangingSteps))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Ragdolls_OursByLabel)
    ->ArgNames({"ragdolls", "threads"})
    ->ArgsProduct({{160}, {1, 4, 8}})
    ->Iterations(Steps(kHangingSteps))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Ragdolls_Bullet)
    ->ArgNames({"ragdolls"})
    ->Arg(160)
    ->Iterations(Steps(kHangingSteps))
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RagdollPile_Ours)
    ->ArgNames({"scene", "threads", "jacobi"})
    ->ArgsProduct({{1, 2}, {1, 2, 4, 8}, {0, 1}})
    ->Iterations(Steps(kPileSteps))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RagdollPile_Bullet)
    ->ArgNames({"scene"})
    ->Arg(1)
    ->Arg(2)
    ->Iterations(Steps(kPileSteps))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_JointPhaseChain)
    ->ArgNames({"batch", "joints"})
    ->ArgsProduct({{4, 8, 32}, {kJoints, kChainJoints}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
