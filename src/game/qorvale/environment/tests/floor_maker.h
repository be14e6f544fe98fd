// A fixed test floor and the body settings of boxes that stand on it, for tests and the test programs that run
// a match without model assets.
#pragma once

#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

namespace NZyrEngine
{
// A fixed floor of two upward triangles over [-10, 40]^2 at y = 0.
class CFloorMaker
{
public:
    // Body state bits of colliding bodies: meet others (fixed and ordinary), sit in the zone grids, and collide
    // their particles and triangles.
    static constexpr u32 kMeets =
        CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed | CPhZone::kFilterAcceptsOrdinary;
    static constexpr u32 kInGrids = 0x80000;
    static constexpr u32 kColliding =
        kMeets | kInGrids | CPhBody::kStateParticlesCollide | CPhBody::kStateTrianglesCollide;

    CFloorMaker()
    {
        m_mesh.rest = {{-10, 0, -10}, {-10, 0, 40}, {40, 0, -10}, {40, 0, 40}};
        m_mesh.AddTriangle(0, 1, 2);
        m_mesh.AddTriangle(1, 3, 2);
        const u32 sides[5][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}, {1, 2}};
        for (const auto& side : sides)
            m_mesh.edges.push_back({{side[0], side[1]}, {SPhMeshEdge::kNoTriangle, SPhMeshEdge::kNoTriangle}});
        m_mesh.Finish(0);
        m_desc.params.meshDescriptor = &m_mesh.desc;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        m_desc.params.stateFlags = kMeets | kInGrids | CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide;
    }
    // Makes the floor in zone; false when its body could not be made.
    bool Make(CPhZone* zone)
    {
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        if (body->Create(&m_desc) != kOk)
            return false;
        body->Place(&m_desc, SPhPlacement(), false);
        body->Activate(false);
        body->RebuildCellGrids(-1);
        body->InsertIntoGrid();
        return true;
    }

private:
    STestMesh m_mesh;
    SPhBodyDescriptor m_desc;
};

// Where a test match puts the body of a player slot above the floor: the slots stand apart in a row, so that no
// two bodies are made overlapping.
inline CVector3 FloorSpotOfSlot(u32 slot)
{
    return {3.0f * static_cast<f32>(slot), 1.0f, 6.0f};
}

// The unit cube moved to [-0.5, 0.5]^3: its origin is its centre, as a player's body has it (a client reports
// the origin of its body where the server takes its centre).
inline void MakeCentredCube(STestMesh* m)
{
    MakeUnitCube(m);
    for (CVector3& p : m->rest)
        p = p - CVector3{0.5f, 0.5f, 0.5f};
    m->Finish();
}

// Makes body (a box made from a unit cube) collide with the floor and keep its shape under contacts, so that an
// entity holding it stands once it lands; a player's box (awake) never falls asleep, so that the velocities its
// abilities give it move it.
inline void MakeStandingBox(CPhBody* body, bool awake = false)
{
    body->params.stateFlags |= CFloorMaker::kColliding | (awake ? CPhBody::kStateNeverSleeps : 0u);
    body->rigidityBlend = 1.0f;
    body->SetShapeStiffness(1.0f);
    body->EnableShapeSet1(true);
}
} // namespace NZyrEngine
