#pragma once

// How deep boxes reach into each other and below a floor plane, for resting-stack tests and benchmarks. Boxes are
// oriented boxes (centre, unit axes, half extents); a body of the unit cube mesh gives its box from its particles.
#include "numerics/vector.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace NZyrEngine
{
struct SOrientedBox
{
    CVector3 centre = {0.0f, 0.0f, 0.0f};
    CVector3 axis[3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    f32 half[3] = {0.5f, 0.5f, 0.5f};

    // Corner k: bit j of k picks the + side of axis j.
    CVector3 Corner(u32 k) const
    {
        CVector3 p = centre;
        for (u32 j = 0; j < 3; ++j)
            p = p + axis[j] * (((k >> j) & 1) != 0 ? half[j] : -half[j]);
        return p;
    }
    // How far p lies inside the box (its distance to the nearest face); 0 or less when outside.
    f32 Depth(const CVector3& p) const
    {
        const CVector3 d = p - centre;
        f32 depth = half[0] - std::fabs(Dot(d, axis[0]));
        for (u32 j = 1; j < 3; ++j)
            depth = std::min(depth, half[j] - std::fabs(Dot(d, axis[j])));
        return depth;
    }
};

// The box of a body of the unit cube mesh (particle i at rest (i & 1, (i >> 1) & 1, (i >> 2) & 1)): the mean of
// its particles, each axis from the mean of its four + particles minus that of its four - particles.
inline SOrientedBox CubeBodyBox(const CPhBody& body)
{
    SOrientedBox box;
    CVector3 sum = {0.0f, 0.0f, 0.0f};
    for (u32 i = 0; i < 8; ++i)
        sum = sum + body.positions[i];
    box.centre = sum * 0.125f;
    for (u32 j = 0; j < 3; ++j)
    {
        CVector3 d = {0.0f, 0.0f, 0.0f};
        for (u32 i = 0; i < 8; ++i)
            d = ((i >> j) & 1) != 0 ? d + body.positions[i] : d - body.positions[i];
        d = d * 0.25f;
        const f32 length = Length(d);
        box.axis[j] = d * (1.0f / length);
        box.half[j] = 0.5f * length;
    }
    return box;
}

// The boxes of the unit-cube bodies of zone at the given pool indexes, in their order.
inline std::vector<SOrientedBox> CubeBodyBoxes(CPhZone* zone, const std::vector<u32>& indices)
{
    std::vector<SOrientedBox> boxes;
    for (u32 index : indices)
        boxes.push_back(CubeBodyBox(*zone->bodies.At(index)));
    return boxes;
}

// The deepest reach among boxes: how far any corner lies below the floor plane y = floorY, or inside another box;
// with edgePoints, four points inside each edge are tested against the other boxes as well (crossing edges whose
// corners stay outside). 0 when nothing touches deeper than contact.
inline f32 DeepestBoxReach(const std::vector<SOrientedBox>& boxes, f32 floorY, bool edgePoints)
{
    f32 deepest = 0.0f;
    // Boxes by grid cell of their centres; cells as wide as the largest box diagonal, so that touching boxes lie in
    // neighbouring cells.
    f32 cell = 0.0f;
    for (const SOrientedBox& b : boxes)
        cell = std::max(cell, 2.0f * std::sqrt(b.half[0] * b.half[0] + b.half[1] * b.half[1] + b.half[2] * b.half[2]));
    if (!(cell > 0.0f))
        return 0.0f;
    auto key = [cell](const CVector3& p, i32 dx, i32 dy, i32 dz)
    {
        const i64 x = static_cast<i64>(std::floor(p.x / cell)) + dx;
        const i64 y = static_cast<i64>(std::floor(p.y / cell)) + dy;
        const i64 z = static_cast<i64>(std::floor(p.z / cell)) + dz;
        return static_cast<u64>((x * 73856093) ^ (y * 19349663) ^ (z * 83492791));
    };
    std::unordered_map<u64, std::vector<u32>> grid;
    for (u32 i = 0; i < boxes.size(); ++i)
        grid[key(boxes[i].centre, 0, 0, 0)].push_back(i);
    std::vector<CVector3> points;
    std::vector<u32> near;
    for (u32 i = 0; i < boxes.size(); ++i)
    {
        const SOrientedBox& a = boxes[i];
        points.clear();
        for (u32 k = 0; k < 8; ++k)
        {
            points.push_back(a.Corner(k));
            deepest = std::max(deepest, floorY - points.back().y);
        }
        if (edgePoints)
            for (u32 k = 0; k < 8; ++k)
                for (u32 j = 0; j < 3; ++j)
                    if (((k >> j) & 1) == 0)
                        for (u32 s = 1; s <= 4; ++s)
                            points.push_back(a.Corner(k) + (a.Corner(k | (1u << j)) - a.Corner(k)) * (0.2f * f32(s)));
        near.clear();
        for (i32 dx = -1; dx <= 1; ++dx)
            for (i32 dy = -1; dy <= 1; ++dy)
                for (i32 dz = -1; dz <= 1; ++dz)
                {
                    const auto found = grid.find(key(a.centre, dx, dy, dz));
                    if (found != grid.end())
                        near.insert(near.end(), found->second.begin(), found->second.end());
                }
        std::sort(near.begin(), near.end());
        near.erase(std::unique(near.begin(), near.end()), near.end());
        for (u32 j : near)
            if (j != i)
                for (const CVector3& p : points)
                    deepest = std::max(deepest, boxes[j].Depth(p));
    }
    return deepest;
}
} // namespace NZyrEngine
