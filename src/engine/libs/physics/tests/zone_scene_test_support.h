#pragma once

// Scenes for zone frame tests: a fixed two-triangle floor and unit boxes that keep their shape.
#include "physics/tests/zone_test_support.h"

#include <algorithm>
#include <limits>

namespace NZyrEngine
{
constexpr u32 kMeets = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed | CPhZone::kFilterAcceptsOrdinary;
// Bodies in the zone grids (re-entered by the frame's bounds jobs).
constexpr u32 kInGrids = 0x80000;
// 60 steps per second.
constexpr u64 kStepUs = 16667;

// A fixed floor of two upward triangles over [-half, half]^2 at y = 0.
inline void MakeFloor(STestMesh* m, f32 half)
{
    m->rest = {{-half, 0, -half}, {-half, 0, half}, {half, 0, -half}, {half, 0, half}};
    m->AddTriangle(0, 1, 2);
    m->AddTriangle(1, 3, 2);
    const u32 sides[5][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}, {1, 2}};
    for (const auto& s : sides)
        m->edges.push_back({{s[0], s[1]}, {SPhMeshEdge::kNoTriangle, SPhMeshEdge::kNoTriangle}});
    m->Finish(0);
}

class CZoneSceneTest : public CZoneFrameTest
{
protected:
    void SetUp() override
    {
        CZoneFrameTest::SetUp();
        MakeFloor(&floorMesh, 5.0f);
        floorDesc = desc;
        floorDesc.params.meshDescriptor = &floorMesh.desc;
    }
    // The floor at the given height, in the zone's static grid.
    u32 Floor(f32 height = 0.0f)
    {
        floorDesc.params.stateFlags = kMeets | kInGrids | CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide;
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        EXPECT_EQ(body->Create(&floorDesc), kOk);
        SPhPlacement place;
        place.transform.translation = {0.0f, height, 0.0f};
        body->Place(&floorDesc, place, false);
        body->Activate(false);
        body->RebuildCellGrids(-1);
        body->InsertIntoGrid();
        return index;
    }
    // A unit box whose lowest particle starts at height bottom (x, z: its corner), created, placed and activated
    // where it starts, as game code makes a body.
    u32 Box(f32 x, f32 bottom, f32 z)
    {
        f32 low = std::numeric_limits<f32>::infinity();
        for (const CVector3& p : cube.rest)
            low = std::min(low, p.y);
        const u32 index =
            Drop({x, bottom - low, z}, kMeets | kInGrids | CPhBody::kStateParticlesCollide | CPhBody::kStateTrianglesCollide);
        CPhBody* body = Zone()->bodies.At(index);
        // Contacts move the box as a whole; its shape keeps the rest.
        body->rigidityBlend = 1.0f;
        body->SetShapeStiffness(1.0f);
        body->EnableShapeSet1(true);
        return index;
    }
    f32 Lowest(u32 index)
    {
        f32 low = std::numeric_limits<f32>::infinity();
        for (const CVector3& p : Zone()->bodies.At(index)->positions)
            low = std::min(low, p.y);
        return low;
    }

    // The highest particle of a body.
    f32 Highest(u32 index)
    {
        f32 high = -std::numeric_limits<f32>::infinity();
        for (const CVector3& p : Zone()->bodies.At(index)->positions)
            high = std::max(high, p.y);
        return high;
    }

    STestMesh floorMesh;
    SPhBodyDescriptor floorDesc;
};

} // namespace NZyrEngine
