// The benchmarks' pile scenes: a physics world with one zone (gravity 10 units/s^2 down y, no air or water, the
// given minimum step in microseconds) and a fixed floor mesh of two triangles 200 units across at y = 0, made
// current for the benchmark's thread; bodies are created, placed at a point and activated.
#pragma once

#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <memory>
#include <optional>
#include <vector>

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

    // Adds the fixed floor mesh as a body meeting others by the zone filter bits meets, its cell grids built and
    // in the grid; returns its pool index.
    u32 AddFloor(u32 meets)
    {
        SPhBodyDescriptor desc;
        desc.params.featureFlags = 0x20;
        desc.params.mass = desc.params.inverseMass = 1.0f;
        desc.params.timeScale = 1.0f;
        desc.params.meshDescriptor = &floorMesh.desc;
        desc.params.stateFlags = meets | kInGrids | CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide;
        const u32 floor = Add(&desc, {0, 0, 0});
        CPhBody* fixed = Zone()->bodies.At(floor);
        fixed->RebuildCellGrids(-1);
        fixed->InsertIntoGrid();
        return floor;
    }
    // Adds a never-sleeping kinematic sphere-effect ball of particles kinematic (mass 1, fluid forces and buoyancy,
    // meeting others by the zone filter bits meets) at each of slots; returns their pool indexes in order.
    std::vector<u32> AddSphereBalls(const SPhKinematicDesc* kinematic, const std::vector<CVector3>& slots, u32 meets)
    {
        SPhBodyDescriptor desc;
        desc.params.featureFlags = 0x20;
        desc.params.mass = desc.params.inverseMass = 1.0f;
        desc.params.timeScale = 1.0f;
        desc.params.kinematicDescriptor = kinematic;
        desc.params.descriptorFlags |= SPhBodyParams::kKinematicParticles;
        desc.params.stateFlags = CPhBody::kStateKinematic | CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy |
                                 CPhBody::kStateNeverSleeps | meets | kInGrids;
        std::vector<u32> indexes;
        for (const CVector3& at : slots)
            indexes.push_back(Add(&desc, at));
        return indexes;
    }
    // Adds the fixed floor and AddBoxes(slots, kBoxMeets, friction); returns the floor's pool index.
    u32 AddFloorAndBoxes(const std::vector<CVector3>& slots, std::optional<f32> friction = std::nullopt)
    {
        const u32 floor = AddFloor(kBoxMeets);
        AddBoxes(slots, kBoxMeets, friction);
        return floor;
    }
    // Adds a unit-cube box (mass 1, rigid, shape set 1, never sleeping, meeting others by the filter bits meets)
    // with its lowest corner at each of slots, with the given friction or the descriptor's own; the boxes' pool
    // indexes go to boxIndices.
    void AddBoxes(const std::vector<CVector3>& slots, u32 meets, std::optional<f32> friction = std::nullopt)
    {
        if (cube.rest.empty())
            MakeUnitCube(&cube);
        SPhBodyDescriptor desc;
        desc.params.featureFlags = 0x20;
        desc.params.mass = desc.params.inverseMass = 1.0f;
        desc.params.timeScale = 1.0f;
        if (friction)
            desc.params.staticFriction = desc.params.dynamicFriction = *friction;
        desc.params.meshDescriptor = &cube.desc;
        desc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy | CPhBody::kStateNeverSleeps |
                                 meets | kInGrids | CPhBody::kStateParticlesCollide | CPhBody::kStateTrianglesCollide;
        for (const CVector3& at : slots)
        {
            const u32 index = Add(&desc, at);
            CPhBody* body = Zone()->bodies.At(index);
            body->rigidityBlend = 1.0f;
            body->SetShapeStiffness(1.0f);
            body->EnableShapeSet1(true);
            boxIndices.push_back(index);
        }
    }

    // FNV-1a over the bytes of every body's particle positions, in pool order: equal hashes mean bit-identical
    // results (kept as a counter so that runs before and after a change can be compared). 32 bits fit a double.
    u32 PositionHash()
    {
        u32 h = 2166136261u;
        for (u32 b = 0; b < Zone()->bodies.GetUsedCount(); ++b)
            for (const CVector3& p : Zone()->bodies.At(b)->positions)
            {
                const auto* bytes = reinterpret_cast<const unsigned char*>(&p);
                for (u32 k = 0; k < sizeof(CVector3); ++k)
                    h = (h ^ bytes[k]) * 16777619u;
            }
        return h;
    }

    // The state flag that puts a body in the zone's grids.
    static constexpr u32 kInGrids = 0x80000;
    // The filter bits of the pile scenes' floor and boxes: they collide, meeting fixed and ordinary bodies.
    static constexpr u32 kBoxMeets =
        CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed | CPhZone::kFilterAcceptsOrdinary;

    std::unique_ptr<CPhWorld> world;
    u32 slot = 0;
    STestMesh floorMesh;
    STestMesh cube;
    std::vector<u32> boxIndices;
};
} // namespace NZyrEngine
