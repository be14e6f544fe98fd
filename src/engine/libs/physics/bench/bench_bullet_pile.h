// The Bullet side of the benchmarks' pile scenes: a discrete dynamics world with its default collision
// configuration, DBVT broad phase and sequential impulse solver, gravity 10 units/s^2 down y, and a fixed ground
// box 200 units across whose top face lies at y = 0. Bodies added here never deactivate and leave the world with it.
#pragma once

#include <btBulletDynamicsCommon.h>

#include <memory>
#include <vector>

namespace NZyrEngine
{
struct SBenchBulletPile
{
    SBenchBulletPile() : dispatcher(&configuration), world(&dispatcher, &broadphase, &solver, &configuration)
    {
        world.setGravity({0.0f, -10.0f, 0.0f});
        btTransform at;
        at.setIdentity();
        at.setOrigin({0.0f, -1.0f, 0.0f});
        motions.push_back(std::make_unique<btDefaultMotionState>(at));
        rigid.push_back(std::make_unique<btRigidBody>(0.0f, motions.back().get(), &ground, btVector3(0, 0, 0)));
        world.addRigidBody(rigid.back().get());
    }
    ~SBenchBulletPile()
    {
        for (auto& body : rigid)
            world.removeRigidBody(body.get());
    }
    SBenchBulletPile(const SBenchBulletPile&) = delete;
    SBenchBulletPile& operator=(const SBenchBulletPile&) = delete;

    // Adds a dynamic body of mass 1 with the given shape (kept by the caller) centred at `at`.
    void AddUnitMassBody(btCollisionShape* shape, const btVector3& at)
    {
        btVector3 inertia;
        shape->calculateLocalInertia(1.0f, inertia);
        btTransform place;
        place.setIdentity();
        place.setOrigin(at);
        motions.push_back(std::make_unique<btDefaultMotionState>(place));
        rigid.push_back(std::make_unique<btRigidBody>(1.0f, motions.back().get(), shape, inertia));
        rigid.back()->setActivationState(DISABLE_DEACTIVATION);
        world.addRigidBody(rigid.back().get());
    }

    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher;
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world;
    btBoxShape ground{btVector3(100.0f, 1.0f, 100.0f)};
    // The ground first, then the added bodies in their order.
    std::vector<std::unique_ptr<btDefaultMotionState>> motions;
    std::vector<std::unique_ptr<btRigidBody>> rigid;
};
} // namespace NZyrEngine
