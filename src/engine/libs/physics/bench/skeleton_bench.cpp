// Physics skeletons: ragdolls of 11 joints hanging from their frames, stepped at 1/60 s under gravity, against
// Bullet ragdolls of 11 capsules joined by cone-twist and hinge constraints (the root pinned to the world) in a
// btDiscreteDynamicsWorld, at equal joint counts; ours at 1 to n threads, with odd/even or Jacobi joint passes;
// and the latency of one joint phase chain for batches of 4, 8 and 32 joints.
#include "physics/bench/bench_kernel.h"
#include "physics/ph_body.h"
#include "physics/ph_records.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <array>
#include <deque>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kStepUs = 16667;
constexpr u32 kJoints = 11;
// Pelvis, spine, head, two arms and two legs of two bones.
constexpr u32 kParents[kJoints] = {0xFFFFFFFEu, 0, 1, 1, 3, 1, 5, 0, 7, 0, 9};
// Elbows and knees are hinges on Bullet's side.
constexpr bool kHinge[kJoints] = {false, false, false, false, true, false, true, false, true, false, true};

// Body i's corner: below its parent, aside of its earlier siblings.
std::array<CVector3, kJoints> Layout()
{
    std::array<CVector3, kJoints> at{};
    u32 children[kJoints] = {};
    for (u32 i = 1; i < kJoints; ++i)
    {
        const u32 p = kParents[i];
        at[i] = {at[p].x + 2.0f * static_cast<f32>(children[p]++), at[p].y - 2.0f, at[p].z};
    }
    return at;
}

struct SOurRagdolls
{
    SOurRagdolls(u32 count, bool jacobi)
    {
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(world.get());
        world->CreateZone(&slot);
        (void)Zone()->Init(1.0f, 2.0f, GetCurrentAllocator());
        world->SetGravity({0.0f, -10.0f, 0.0f});
        world->SetMinStepUs(kStepUs);
        Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
        const std::array<CVector3, kJoints> at = Layout();
        for (u32 r = 0; r < count; ++r)
        {
            const CVector3 origin = {12.0f * static_cast<f32>(r % 16), 0.0f, 12.0f * static_cast<f32>(r / 16)};
            CArray<SPhItemHandle> bodies(32);
            SPhSkeletonDesc desc;
            for (u32 i = 0; i < kJoints; ++i)
            {
                const CVector3 corner = origin + at[i];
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
                CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
                (void)body->Create(&d);
                body->Place(&d, SPhPlacement(), false);
                body->Activate(false);
                bodies.Add(body->self);
                SPhJointAttachment a{};
                a.bodySlot = i;
                a.point = corner + CVector3{0.5f, 0.5f, 0.5f};
                desc.attachments.Add(a);
                SPhJointDesc j{};
                j.parentIndex = kParents[i];
                j.blendJoint = j.bodySlot = kPhDescNone;
                j.firstAttachment = i;
                j.attachmentCount = 1;
                j.bindTransform.translation = corner + CVector3{0.5f, 1.0f, 0.5f};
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
    ~SOurRagdolls()
    {
        world.reset();
        SetCurrentPhWorld(nullptr);
    }
    CPhZone* Zone() { return world->GetZoneAt(slot); }

    std::unique_ptr<CPhWorld> world;
    u32 slot = 0;
    std::deque<STestMesh> meshes;
    std::deque<SPhBodyDescriptor> descs;
};

struct SBulletRagdolls
{
    explicit SBulletRagdolls(u32 count)
        : dispatcher(&configuration), world(&dispatcher, &broadphase, &solver, &configuration), capsule(0.4f, 0.6f)
    {
        world.setGravity({0.0f, -10.0f, 0.0f});
        btVector3 inertia;
        capsule.calculateLocalInertia(1.0f, inertia);
        const std::array<CVector3, kJoints> at = Layout();
        for (u32 r = 0; r < count; ++r)
        {
            const btVector3 origin(12.0f * static_cast<f32>(r % 16), 0.0f, 12.0f * static_cast<f32>(r / 16));
            btRigidBody* parts[kJoints];
            for (u32 i = 0; i < kJoints; ++i)
            {
                btTransform t;
                t.setIdentity();
                t.setOrigin(origin + btVector3(at[i].x + 0.5f, at[i].y + 0.5f, at[i].z + 0.5f));
                motions.push_back(std::make_unique<btDefaultMotionState>(t));
                rigid.push_back(std::make_unique<btRigidBody>(1.0f, motions.back().get(), &capsule, inertia));
                rigid.back()->setActivationState(DISABLE_DEACTIVATION);
                world.addRigidBody(rigid.back().get(), 1, 0);
                parts[i] = rigid.back().get();
            }
            for (u32 i = 0; i < kJoints; ++i)
            {
                // The joint sits 0.5 above its body's centre.
                const btVector3 pivotChild(0.0f, 0.5f, 0.0f);
                if (kParents[i] >= kJoints)
                {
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
                world.addConstraint(constraints.back().get(), true);
            }
        }
    }
    ~SBulletRagdolls()
    {
        for (auto& c : constraints)
            world.removeConstraint(c.get());
        for (auto& body : rigid)
            world.removeRigidBody(body.get());
    }
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher;
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world;
    btCapsuleShape capsule;
    std::vector<std::unique_ptr<btDefaultMotionState>> motions;
    std::vector<std::unique_ptr<btRigidBody>> rigid;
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
}

void BM_Ragdolls_Bullet(benchmark::State& state)
{
    SBulletRagdolls scene(static_cast<u32>(state.range(0)));
    for (auto _ : state)
        scene.world.stepSimulation(1.0f / 60.0f, 0);
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
}

// One phase chain over a ragdoll's 11 joints and the wait: batches of 4 (start, then the flag refresh), 8 (pose
// fit) or 32 (skin matrices, then the skin blend), at full width.
void BM_JointPhaseChain(benchmark::State& state)
{
    CKernelScope kernel(FullWidth() - 1);
    SOurRagdolls scene(6, false);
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
    ->ArgsProduct({{160}, {1, 2, 4, static_cast<i64>(FullWidth())}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Ragdolls_Bullet)->Arg(160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JointPhaseChain)->Arg(4)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();
