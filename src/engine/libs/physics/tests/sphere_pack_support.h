#pragma once

// Sphere-effect bodies built in code: a pack of particle spheres with its sphere tree and a signed distance grid.
#include "physics/body_descriptor.h"
#include "physics/distance_field.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
// A kinematic descriptor of particles of one radius about their centroid, with a contact margin. The tree is one
// root over all particles whose sphere reaches 0.02 beyond them (the reach of grid contacts); the grid samples the distance to the union of the particle spheres on a lattice of the given cell
// size whose lines pass through the centroid, written in the field's brick order by its own formula here.
struct STestSpherePack
{
    std::vector<CVector3> rest;
    std::vector<SPhSphereTreeNode> tree;
    std::vector<f32> samples;
    SPhKinematicDesc desc = {};
    SPhDistanceField field = {};

    void Build(const std::vector<CVector3>& particles, f32 radius, f32 margin = 0.0f, f32 cell = 0.05f)
    {
        rest = particles;
        CVector3 c = {0, 0, 0};
        for (const CVector3& p : rest)
            c.Add(p);
        c = c * (1.0f / static_cast<f32>(rest.size()));
        f32 extent = 0.0f;
        for (CVector3& p : rest)
        {
            p = p - c;
            extent = std::max(extent, Length(p));
        }
        tree = {SPhSphereTreeNode{SPhSphereTreeNode::kChildrenAreParticles | (u32(rest.size()) << 16),
                                  {0.0f, 0.0f, 0.0f}, extent + radius + 0.02f}};
        // Samples at -half + i * cell, i in [0, n): the lattice reaches one grid reach beyond the spheres.
        const i32 steps = static_cast<i32>(std::ceil((extent + radius + 0.4f) / cell));
        const i32 n = 2 * steps + 1;
        const f32 half = static_cast<f32>(steps) * cell;
        const u32 bricks = static_cast<u32>((n + 1) / 2);
        samples.assign(u64(8) * bricks * bricks * bricks, 0.0f);
        for (i32 z = 0; z < n; ++z)
            for (i32 y = 0; y < n; ++y)
                for (i32 x = 0; x < n; ++x)
                {
                    const CVector3 p = {-half + x * cell, -half + y * cell, -half + z * cell};
                    f32 d = 1e9f;
                    for (const CVector3& q : rest)
                        d = std::min(d, Length(p - q) - radius);
                    const u64 at = 8 * (u64(x / 2) + bricks * (u64(y / 2) + u64(bricks) * (z / 2))) + 4 * (z % 2) +
                                   2 * (y % 2) + (x % 2);
                    samples[at] = d;
                }
        field = {};
        field.size[0] = field.size[1] = field.size[2] = n;
        field.samples = samples.data();
        field.sampleCount = static_cast<u32>(samples.size());
        // Sample i sits at boundsMin + (i - 1) cell.
        field.boundsMin = {-half + cell, -half + cell, -half + cell};
        field.boundsMax = {half, half, half};
        field.invCell = {1.0f / cell, 1.0f / cell, 1.0f / cell};
        desc = {};
        desc.restPositions = {rest.data(), static_cast<u32>(rest.size()), 0};
        desc.fittingRestPositions = desc.restPositions;
        desc.sphereTree = {tree.data(), static_cast<u32>(tree.size()), 0};
        desc.particleRadius = radius;
        desc.contactMargin = margin;
        desc.restExtent = extent;
        desc.storedVolume = 4.18879f * radius * radius * radius * static_cast<f32>(rest.size());
        std::memcpy(desc.distanceGrid, &field, sizeof(field));
    }
};
} // namespace NZyrEngine
