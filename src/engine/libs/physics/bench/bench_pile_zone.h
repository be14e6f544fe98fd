// The benchmarks' pile scenes: a physics world with one zone (gravity 10 units/s^2 down y, no air or water, the
// given minimum step in microseconds) and a fixed floor mesh of two triangles 200 units across at y = 0, made
// current for the benchmark's thread; bodies are created, placed at a point and activated.
#pragma once

#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <memory>

namespace NZyrEngine
{
struct SBenchPileZone
{
    // Makes the world and its zone and builds the floor mesh (not yet a body); minStepUs in microseconds.
    explicit SBenchPileZone(u64 minStepUs)
    {
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(world.get());
        world->CreateZone(&slot);
        (void)Zone()->Init(1.0f, 2.0f, GetCurrentAllocator());
        world->SetGravity({0.0f, -10.0f, 0.0f});
        world->SetMinStepUs(minStepUs);
        Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
        floorMesh.rest = {{-100, 0, -100}, {-100, 0, 100}, {100, 0, -100}, {100, 0, 100}};
        floorMesh.AddTriangle(0, 1, 2);
        floorMesh.AddTriangle(1, 3, 2);
        floorMesh.Finish(0);
    }
    ~SBenchPileZone()
    {
        world.reset();
        SetCurrentPhWorld(nullptr);
    }
    SBenchPileZone(const SBenchPileZone&) = delete;
    SBenchPileZone& operator=(const SBenchPileZone&) = delete;

    // The scene's zone.
    CPhZone* Zone() { return world->GetZoneAt(slot); }
    // Creates a body from desc, places it with its origin at `at` and activates it; returns its pool index.
    u32 Add(SPhBodyDescriptor* desc, const CVector3& at)
    {
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        (void)body->Create(desc);
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(desc, place, false);
        body->Activate(false);
        return index;
    }

    std::unique_ptr<CPhWorld> world;
    u32 slot = 0;
    STestMesh floorMesh;
};
} // namespace NZyrEngine
