// A match-sized scene: the zone frame against Bullet's discrete dynamics world over one level and what moves on it,
// 600 steps of 1/60 s from the start, sleeping off on both sides.
// - The level: a fixed mesh of 5,000 triangles, a 50 x 50 grid of 2-unit cells over rolling ground (heights within
//   about 0.8 units of 0), 100 units across; Bullet gets the same triangles as a BVH triangle mesh.
// - 8 ragdolls of 11 box parts (pelvis, spine, head, two arms and two legs of two bones, 1.8 units tall) walking
//   circles of radius 6 at 1.4 units/s, driven by their skeletons: every step the skeleton's frame moves along the
//   circle at the ground's height and takes a walking pose (legs, knees and arms swinging once a second) as its
//   target, which the joints blend towards (half of the target rotation each solve); the pelvis hangs from the
//   frame. Bullet: the same boxes joined by cone-twist joints (hinges at elbows and knees) whose motors take the
//   same target rotations, the pelvis a kinematic body moved to the frame. A ragdoll's parts never meet each other.
// - 100 unit boxes dropped from 3 units over the ground on a 10 x 10 lattice 6 units apart, and 20 balls of radius
//   0.3 (one sphere-effect particle on our side, a sphere on Bullet's) on a 5 x 4 lattice.
// ZYR_MATCH_WALKERS (at most 8), ZYR_MATCH_BOXES and ZYR_MATCH_BALLS set smaller scenes for profiling its parts.
// Counters: steps/s; depth, how far a box corner, ragdoll part corner or ball centre (less its radius) reached
// under the level over the steps after the first 60; hash (ours), a hash of every particle position at the end.
#include "physics/bench/bench_bullet_pile.h"
#include "physics/bench/bench_kernel.h"
#include "physics/bench/bench_label_clock.h"
#include "physics/bench/bench_pile_zone.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/skeleton.h"
#include "physics/tests/sphere_pack_support.h"
#include "physics/tests/test_mesh.h"

#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>
#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kStepUs = 16667;
constexpr f32 kStepSeconds = 1.0f / 60.0f;
constexpr u32 kSteps = 600;
constexpr u32 kSettleSteps = 60;

// The number in the environment variable name when it is set and at least least, else fallback.
i64 EnvNumber(const char* name, i64 fallback, i64 least)
{
    const char* text = std::getenv(name);
    const i64 n = text != nullptr ? std::atoll(text) : least - 1;
    return n >= least ? n : fallback;
}

// kSteps, or ZYR_BENCH_STEPS for short profiling runs (hashes compare only at equal steps).
i64 Steps()
{
    return EnvNumber("ZYR_BENCH_STEPS", kSteps, 1);
}
constexpr f32 kPi = 3.14159265f;

// --- The level ---

constexpr u32 kCells = 50;
constexpr f32 kCell = 2.0f;
constexpr f32 kLevelMin = -50.0f;

// The ground's height at lattice vertex (i, j).
f32 VertexHeight(u32 i, u32 j)
{
    const f32 x = kLevelMin + kCell * f32(i);
    const f32 z = kLevelMin + kCell * f32(j);
    return 0.5f * std::sin(0.2f * x) * std::cos(0.15f * z) + 0.3f * std::sin(0.07f * (x + z));
}

// Vertex (i, j) is number i * (kCells + 1) + j; cell (i, j) has the triangles (i,j) (i,j+1) (i+1,j) and
// (i,j+1) (i+1,j+1) (i+1,j), both facing up.
std::vector<CVector3> LevelVertices()
{
    std::vector<CVector3> v;
    for (u32 i = 0; i <= kCells; ++i)
        for (u32 j = 0; j <= kCells; ++j)
            v.push_back({kLevelMin + kCell * f32(i), VertexHeight(i, j), kLevelMin + kCell * f32(j)});
    return v;
}

std::vector<std::array<u32, 3>> LevelTriangles()
{
    std::vector<std::array<u32, 3>> t;
    const auto at = [](u32 i, u32 j) { return i * (kCells + 1) + j; };
    for (u32 i = 0; i < kCells; ++i)
        for (u32 j = 0; j < kCells; ++j)
        {
            t.push_back({at(i, j), at(i, j + 1), at(i + 1, j)});
            t.push_back({at(i, j + 1), at(i + 1, j + 1), at(i + 1, j)});
        }
    return t;
}

// The level's height under (x, z) on its triangles (the edge height outside).
f32 LevelHeight(f32 x, f32 z)
{
    const f32 fx = std::clamp((x - kLevelMin) / kCell, 0.0f, f32(kCells) - 1e-3f);
    const f32 fz = std::clamp((z - kLevelMin) / kCell, 0.0f, f32(kCells) - 1e-3f);
    const u32 i = u32(fx);
    const u32 j = u32(fz);
    const f32 u = fx - f32(i);
    const f32 w = fz - f32(j);
    if (u + w <= 1.0f)
        return VertexHeight(i, j) + u * (VertexHeight(i + 1, j) - VertexHeight(i, j)) +
               w * (VertexHeight(i, j + 1) - VertexHeight(i, j));
    return VertexHeight(i + 1, j + 1) + (1.0f - u) * (VertexHeight(i, j + 1) - VertexHeight(i + 1, j + 1)) +
           (1.0f - w) * (VertexHeight(i + 1, j) - VertexHeight(i + 1, j + 1));
}

// --- The walkers ---

constexpr u32 kWalkersMax = 8;
// A count from the environment (for profiling parts of the scene), else fallback.
u32 EnvCount(const char* name, u32 fallback)
{
    return static_cast<u32>(std::min<i64>(EnvNumber(name, fallback, 0), 0xFFFFFFFF));
}
const u32 kWalkers = std::min(EnvCount("ZYR_MATCH_WALKERS", kWalkersMax), kWalkersMax);
constexpr u32 kParts = 11;
constexpr u32 kParents[kParts] = {SPhJointDesc::kJointParentFrame, 0, 1, 1, 3, 1, 5, 0, 7, 0, 9};
// Elbows and knees are hinges on Bullet's side.
constexpr bool kHinge[kParts] = {false, false, false, false, true, false, true, false, true, false, true};

struct SPart
{
    CVector3 centre;
    CVector3 half;
    // The joint to the parent, in the walker's model space (feet at y = 0, facing +z).
    CVector3 joint;
};

constexpr SPart kBody[kParts] = {
    {{0.0f, 1.0f, 0.0f}, {0.17f, 0.1f, 0.1f}, {0.0f, 1.0f, 0.0f}},         // pelvis
    {{0.0f, 1.36f, 0.0f}, {0.17f, 0.24f, 0.1f}, {0.0f, 1.11f, 0.0f}},      // spine
    {{0.0f, 1.76f, 0.0f}, {0.11f, 0.12f, 0.11f}, {0.0f, 1.62f, 0.0f}},     // head
    {{-0.26f, 1.42f, 0.0f}, {0.06f, 0.16f, 0.06f}, {-0.26f, 1.58f, 0.0f}}, // left upper arm
    {{-0.26f, 1.1f, 0.0f}, {0.05f, 0.14f, 0.05f}, {-0.26f, 1.25f, 0.0f}},  // left forearm
    {{0.26f, 1.42f, 0.0f}, {0.06f, 0.16f, 0.06f}, {0.26f, 1.58f, 0.0f}},   // right upper arm
    {{0.26f, 1.1f, 0.0f}, {0.05f, 0.14f, 0.05f}, {0.26f, 1.25f, 0.0f}},    // right forearm
    {{-0.1f, 0.68f, 0.0f}, {0.07f, 0.2f, 0.07f}, {-0.1f, 0.89f, 0.0f}},    // left thigh
    {{-0.1f, 0.24f, 0.0f}, {0.06f, 0.22f, 0.06f}, {-0.1f, 0.47f, 0.0f}},   // left shin
    {{0.1f, 0.68f, 0.0f}, {0.07f, 0.2f, 0.07f}, {0.1f, 0.89f, 0.0f}},      // right thigh
    {{0.1f, 0.24f, 0.0f}, {0.06f, 0.22f, 0.06f}, {0.1f, 0.47f, 0.0f}},     // right shin
};

constexpr f32 kWalkRadius = 6.0f;
constexpr f32 kWalkSpeed = 1.4f;

// Walker r's frame at time t (seconds): on its circle at the ground's height, turned to face along the circle.
CTransform WalkerFrame(u32 r, f32 t)
{
    const f32 cx = -30.0f + 20.0f * f32(r % 4);
    const f32 cz = -15.0f + 30.0f * f32(r / 4);
    const f32 angle = 0.8f * f32(r) + t * kWalkSpeed / kWalkRadius;
    CTransform frame;
    frame.translation = {cx + kWalkRadius * std::cos(angle), 0.0f, cz + kWalkRadius * std::sin(angle)};
    frame.translation.y = LevelHeight(frame.translation.x, frame.translation.z);
    QuatFromAxisAngle(&frame.rotation, -angle, {0.0f, 1.0f, 0.0f});
    return frame;
}

// The walking pose's rotation of joint i relative to its parent at time t, about the walker's x axis (radians).
f32 WalkAngle(u32 i, f32 t)
{
    const f32 phase = 2.0f * kPi * t;
    switch (i)
    {
    case 3:
        return 0.4f * std::sin(phase);
    case 5:
        return -0.4f * std::sin(phase);
    case 4:
    case 6:
        return -0.3f;
    case 7:
        return -0.5f * std::sin(phase);
    case 9:
        return 0.5f * std::sin(phase);
    case 8:
        return 0.6f * std::max(0.0f, std::sin(phase + 0.5f * kPi));
    case 10:
        return 0.6f * std::max(0.0f, std::sin(phase - 0.5f * kPi));
    default:
        return 0.0f;
    }
}

// The walking pose at time t in model space: per joint its frame, parents first.
std::array<CTransform, kParts> WalkPose(f32 t)
{
    std::array<CTransform, kParts> pose;
    for (u32 i = 0; i < kParts; ++i)
    {
        CTransform local;
        QuatFromAxisAngle(&local.rotation, WalkAngle(i, t), {1.0f, 0.0f, 0.0f});
        if (kParents[i] >= kParts)
        {
            local.translation = kBody[i].joint;
            pose[i] = local;
            continue;
        }
        local.translation = kBody[i].joint - kBody[kParents[i]].joint;
        pose[i] = local;
        pose[i].PreMultiply(pose[kParents[i]]);
    }
    return pose;
}

// --- The loose bodies ---

const u32 kBoxes = EnvCount("ZYR_MATCH_BOXES", 100);
const u32 kBalls = EnvCount("ZYR_MATCH_BALLS", 20);
constexpr f32 kBallRadius = 0.3f;

// Box i's lowest corner.
CVector3 BoxSlot(u32 i)
{
    const f32 x = -27.0f + 6.0f * f32(i % 10);
    const f32 z = -27.0f + 6.0f * f32(i / 10);
    return {x, LevelHeight(x + 0.5f, z + 0.5f) + 3.0f, z};
}

// Ball i's centre.
CVector3 BallSlot(u32 i)
{
    const f32 x = -21.63f + 11.0f * f32(i % 5);
    const f32 z = -18.71f + 11.0f * f32(i / 5);
    return {x, LevelHeight(x, z) + 2.0f, z};
}

// --- Ours ---

struct SOurMatch : SBenchPileZone
{
    static constexpr u32 kMeets = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed |
                                  CPhZone::kFilterAcceptsOrdinary | CPhZone::kFilterAcceptsKinematic;

    SOurMatch() : SBenchPileZone(kStepUs)
    {
        floorMesh = {};
        floorMesh.rest = LevelVertices();
        for (const std::array<u32, 3>& t : LevelTriangles())
            floorMesh.AddTriangle(t[0], t[1], t[2]);
        floorMesh.Finish(0);
        (void)AddFloor(kMeets);
        for (u32 r = 0; r < kWalkers; ++r)
            AddWalker(r);
        std::vector<CVector3> boxes;
        for (u32 i = 0; i < kBoxes; ++i)
            boxes.push_back(BoxSlot(i));
        AddBoxes(boxes, kMeets);
        if (kBalls != 0)
            AddBalls();
        parents[0] = -1;
        for (u32 i = 1; i < kParts; ++i)
            parents[i] = i32(kParents[i]);
        layout = {0, 0, 0, parents.data(), kParts};
    }

    void AddWalker(u32 r)
    {
        const CTransform start = WalkerFrame(r, 0.0f);
        CArray<SPhItemHandle> bodies(16);
        SPhSkeletonDesc desc;
        for (u32 i = 0; i < kParts; ++i)
        {
            STestMesh& mesh = meshes.emplace_back();
            MakeUnitCube(&mesh);
            const SPart& part = kBody[i];
            for (CVector3& p : mesh.rest)
                p = {part.centre.x + part.half.x * (2.0f * p.x - 1.0f),
                     part.centre.y + part.half.y * (2.0f * p.y - 1.0f),
                     part.centre.z + part.half.z * (2.0f * p.z - 1.0f)};
            mesh.Finish();
            SPhBodyDescriptor& d = descs.emplace_back();
            d.params.meshDescriptor = &mesh.desc;
            d.params.featureFlags = 0x20 | 0x40;
            d.params.pinResponse = 1.0f;
            d.params.mass = d.params.inverseMass = 1.0f;
            d.params.timeScale = 1.0f;
            d.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy | CPhBody::kStateNeverSleeps |
                                  kMeets | kInGrids | CPhBody::kStateParticlesCollide | CPhBody::kStateTrianglesCollide;
            CPhBody* body = Zone()->bodies.At(Zone()->CreateBody());
            (void)body->Create(&d);
            SPhPlacement place;
            place.transform = start;
            body->Place(&d, place, false);
            body->Activate(false);
            body->collisionLayer = r + 1;
            body->thirdFlags |= CPhZone::kFilterLayerApart;
            bodies.Add(body->self);
            SPhJointAttachment a{};
            a.bodySlot = i;
            a.point = part.centre;
            desc.attachments.Add(a);
            SPhJointDesc j{};
            j.parentIndex = kParents[i];
            j.blendJoint = j.bodySlot = kPhDescNone;
            j.firstAttachment = i;
            j.attachmentCount = 1;
            j.bindTransform.translation = part.joint;
            j.parentLimitFrame = j.childLimitFrame = kQuatIdentity;
            j.limitX = j.limitY = j.limitZ = 1.0f;
            j.rotationBlend = 0.5f;
            desc.joints.Add(j);
            desc.order.Add(i);
        }
        CPhSkeleton* s = Zone()->skeletons.At(Zone()->CreateSkeleton());
        s->Setup(desc, bodies, start);
        s->iterations = 4;
        s->skeletonFlags |= CPhSkeleton::kFlagPoseBlend;
        skeletons[r] = s;
    }

    void AddBalls()
    {
        ball.Build({{0.0f, 0.0f, 0.0f}}, kBallRadius);
        std::vector<CVector3> slots;
        for (u32 i = 0; i < kBalls; ++i)
            slots.push_back(BallSlot(i));
        balls = AddSphereBalls(&ball.desc, slots, kMeets);
    }

    // Moves every walker's frame to time t and hands it the walking pose, then steps the world.
    void Step()
    {
        const f32 t = kStepSeconds * f32(++steps);
        std::array<CTransform, kParts> pose = WalkPose(t);
        SPhAnimPose record;
        record.layout = &layout;
        record.transforms = pose.data();
        record.transformCount = kParts;
        for (u32 r = 0; r < kWalkers; ++r)
        {
            const CTransform frame = WalkerFrame(r, t);
            skeletons[r]->SetPlacement(frame);
            skeletons[r]->SetTargetPose(record, frame);
        }
        world->Step(kStepUs);
    }

    // How far any particle of a box or ragdoll part, or a ball's sphere, reaches under the level.
    f32 Depth()
    {
        f32 depth = 0.0f;
        for (u32 b = 0; b < Zone()->bodies.GetUsedCount(); ++b)
        {
            const CPhBody* body = Zone()->bodies.At(b);
            if ((body->params.stateFlags & CPhBody::kStateFixed) != 0)
                continue;
            const bool ball = std::find(balls.begin(), balls.end(), b) != balls.end();
            for (const CVector3& p : body->positions)
                depth = std::max(depth, LevelHeight(p.x, p.z) - (p.y - (ball ? kBallRadius : 0.0f)));
        }
        return depth;
    }

    std::deque<STestMesh> meshes;
    std::deque<SPhBodyDescriptor> descs;
    std::array<CPhSkeleton*, kWalkersMax> skeletons{};
    std::array<i32, kParts> parents{};
    SPhAnimPoseLayout layout;
    STestSpherePack ball;
    std::vector<u32> balls;
    u32 steps = 0;
};

// --- Bullet ---

struct SBulletMatch : SBenchBulletPile
{
    SBulletMatch() : box({0.5f, 0.5f, 0.5f}), sphere(kBallRadius)
    {
        // The level replaces the pile scenes' ground box.
        world.removeRigidBody(rigid.front().get());
        rigid.clear();
        motions.clear();
        for (const CVector3& p : LevelVertices())
            vertices.push_back({p.x, p.y, p.z});
        for (const std::array<u32, 3>& t : LevelTriangles())
            for (u32 k : t)
                indices.push_back(i32(k));
        btIndexedMesh part;
        part.m_numTriangles = i32(indices.size() / 3);
        part.m_triangleIndexBase = reinterpret_cast<const unsigned char*>(indices.data());
        part.m_triangleIndexStride = 3 * sizeof(i32);
        part.m_numVertices = i32(vertices.size());
        part.m_vertexBase = reinterpret_cast<const unsigned char*>(vertices.data());
        part.m_vertexStride = sizeof(btVector3);
        arrays.addIndexedMesh(part, PHY_INTEGER);
        level = std::make_unique<btBvhTriangleMeshShape>(&arrays, true);
        btTransform at;
        at.setIdentity();
        motions.push_back(std::make_unique<btDefaultMotionState>(at));
        rigid.push_back(std::make_unique<btRigidBody>(0.0f, motions.back().get(), level.get(), btVector3(0, 0, 0)));
        world.addRigidBody(rigid.back().get());
        for (u32 r = 0; r < kWalkers; ++r)
            AddWalker(r);
        for (u32 i = 0; i < kBoxes; ++i)
        {
            const CVector3 p = BoxSlot(i);
            AddUnitMassBody(&box, {p.x + 0.5f, p.y + 0.5f, p.z + 0.5f});
        }
        firstBall = rigid.size();
        for (u32 i = 0; i < kBalls; ++i)
        {
            const CVector3 p = BallSlot(i);
            AddUnitMassBody(&sphere, {p.x, p.y, p.z});
        }
    }
    ~SBulletMatch()
    {
        for (auto& c : constraints)
            world.removeConstraint(c.get());
    }

    static btTransform ToBullet(const CTransform& t)
    {
        btTransform b;
        b.setOrigin({t.translation.x, t.translation.y, t.translation.z});
        b.setRotation({t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w});
        return b;
    }

    void AddWalker(u32 r)
    {
        const btTransform start = ToBullet(WalkerFrame(r, 0.0f));
        std::array<btRigidBody*, kParts> parts{};
        for (u32 i = 0; i < kParts; ++i)
        {
            const SPart& p = kBody[i];
            shapes.push_back(std::make_unique<btBoxShape>(btVector3(p.half.x, p.half.y, p.half.z)));
            btTransform local;
            local.setIdentity();
            local.setOrigin({p.centre.x, p.centre.y, p.centre.z});
            motions.push_back(std::make_unique<btDefaultMotionState>(start * local));
            if (i == 0)
            {
                rigid.push_back(
                    std::make_unique<btRigidBody>(0.0f, motions.back().get(), shapes.back().get(), btVector3(0, 0, 0)));
                rigid.back()->setCollisionFlags(rigid.back()->getCollisionFlags() |
                                                btCollisionObject::CF_KINEMATIC_OBJECT);
            }
            else
            {
                btVector3 inertia;
                shapes.back()->calculateLocalInertia(1.0f, inertia);
                rigid.push_back(
                    std::make_unique<btRigidBody>(1.0f, motions.back().get(), shapes.back().get(), inertia));
            }
            rigid.back()->setActivationState(DISABLE_DEACTIVATION);
            world.addRigidBody(rigid.back().get());
            parts[i] = rigid.back().get();
        }
        pelvises.push_back(parts[0]);
        for (u32 i = 1; i < kParts; ++i)
        {
            const u32 parent = kParents[i];
            const CVector3 j = kBody[i].joint;
            btTransform a, b;
            a.setIdentity();
            b.setIdentity();
            a.setOrigin({j.x - kBody[parent].centre.x, j.y - kBody[parent].centre.y, j.z - kBody[parent].centre.z});
            b.setOrigin({j.x - kBody[i].centre.x, j.y - kBody[i].centre.y, j.z - kBody[i].centre.z});
            if (kHinge[i])
            {
                // The hinge turns about the frames' z axis: turn it onto the walker's x axis.
                const btQuaternion onX(btVector3(0, 1, 0), 0.5f * kPi);
                a.setRotation(onX);
                b.setRotation(onX);
                auto hinge = std::make_unique<btHingeConstraint>(*parts[parent], *parts[i], a, b);
                hinge->setLimit(-1.0f, 1.0f);
                hinge->enableMotor(true);
                hinge->setMaxMotorImpulse(1.0f);
                hinges.push_back({hinge.get(), i});
                constraints.push_back(std::move(hinge));
            }
            else
            {
                auto cone = std::make_unique<btConeTwistConstraint>(*parts[parent], *parts[i], a, b);
                cone->setLimit(1.0f, 1.0f, 1.0f);
                cone->enableMotor(true);
                cone->setMaxMotorImpulse(1.0f);
                cones.push_back({cone.get(), i});
                constraints.push_back(std::move(cone));
            }
            world.addConstraint(constraints.back().get(), true);
        }
        for (u32 i = 0; i < kParts; ++i)
            for (u32 k = i + 1; k < kParts; ++k)
                parts[i]->setIgnoreCollisionCheck(parts[k], true);
    }

    // Moves every pelvis to its frame and sets every joint motor's target, then steps the world.
    void Step()
    {
        const f32 t = kStepSeconds * f32(++steps);
        for (u32 r = 0; r < kWalkers; ++r)
        {
            btTransform local;
            local.setIdentity();
            local.setOrigin({kBody[0].centre.x, kBody[0].centre.y, kBody[0].centre.z});
            pelvises[r]->getMotionState()->setWorldTransform(ToBullet(WalkerFrame(r, t)) * local);
        }
        for (const auto& [hinge, joint] : hinges)
            hinge->setMotorTarget(WalkAngle(joint, t), kStepSeconds);
        for (const auto& [cone, joint] : cones)
            cone->setMotorTarget(btQuaternion(btVector3(1, 0, 0), WalkAngle(joint, t)));
        world.stepSimulation(kStepSeconds, 0);
    }

    // As SOurMatch::Depth over box corners (boxes and ragdoll parts) and ball spheres.
    f32 Depth()
    {
        f32 depth = 0.0f;
        for (u64 i = 1; i < rigid.size(); ++i)
        {
            const btTransform& t = rigid[i]->getWorldTransform();
            if (i >= firstBall)
            {
                const btVector3 c = t.getOrigin();
                depth = std::max(depth, LevelHeight(c.x(), c.z()) - (c.y() - kBallRadius));
                continue;
            }
            const auto* shape = static_cast<const btBoxShape*>(rigid[i]->getCollisionShape());
            const btVector3 h = shape->getHalfExtentsWithMargin();
            for (u32 c = 0; c < 8; ++c)
            {
                const btVector3 p =
                    t * btVector3((c & 1) ? h.x() : -h.x(), (c & 2) ? h.y() : -h.y(), (c & 4) ? h.z() : -h.z());
                depth = std::max(depth, LevelHeight(p.x(), p.z()) - p.y());
            }
        }
        return depth;
    }

    btBoxShape box;
    btSphereShape sphere;
    std::vector<btVector3> vertices;
    std::vector<i32> indices;
    btTriangleIndexVertexArray arrays;
    std::unique_ptr<btBvhTriangleMeshShape> level;
    std::vector<std::unique_ptr<btBoxShape>> shapes;
    std::vector<std::unique_ptr<btTypedConstraint>> constraints;
    std::vector<std::pair<btHingeConstraint*, u32>> hinges;
    std::vector<std::pair<btConeTwistConstraint*, u32>> cones;
    std::vector<btRigidBody*> pelvises;
    u64 firstBall = 0;
    u32 steps = 0;
};

u32 PositionHash(SOurMatch* scene)
{
    return scene->PositionHash();
}
u32 PositionHash(SBulletMatch*)
{
    return 0;
}

template <class TScene> void Run(benchmark::State& state, TScene* scene)
{
    f32 depth = 0.0f;
    for (auto _ : state)
    {
        scene->Step();
        if (scene->steps <= kSettleSteps)
            continue;
        state.PauseTiming();
        depth = std::max(depth, scene->Depth());
        state.ResumeTiming();
    }
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["depth"] = depth;
    if (const u32 hash = PositionHash(scene); hash != 0)
        state.counters["hash"] = hash;
}

// Argument: threads (the calling thread included; 1 runs every job on it).
void BM_MatchScene_Ours(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(0)) - 1);
    SOurMatch scene;
    Run(state, &scene);
}

// Where a match step goes on the calling thread, by zone job label (see CPhLabelClock): the costliest labels in
// milliseconds per step. Argument: threads.
void BM_MatchScene_OursByLabel(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(0)) - 1);
    SOurMatch scene;
    CPhLabelClock clock;
    for (auto _ : state)
    {
        scene.Step();
        clock.EndStep();
    }
    clock.Report(state, 16);
}

void BM_MatchScene_Bullet(benchmark::State& state)
{
    SBulletMatch scene;
    Run(state, &scene);
}

BENCHMARK(BM_MatchScene_Ours)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(Steps())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MatchScene_OursByLabel)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Iterations(Steps())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MatchScene_Bullet)->Iterations(Steps())->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
