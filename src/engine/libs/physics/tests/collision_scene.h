#pragma once

// Scene helpers shared by the collision tests and benchmarks.
#include "physics/body_descriptor.h"
#include "physics/ph_body.h"

#include <utility>
#include <vector>

namespace NZyrEngine
{
// Fills in the sides of triangles over particleCount particles (an edge per distinct side, with its first and
// second triangle) and the owner maps: the first triangle that holds a particle or a side owns it.
inline void PhConnectTriangles(u32 particleCount, std::vector<SPhMeshTriangle>* triangles,
                               std::vector<SPhMeshEdge>* edges, std::vector<u32>* particleOwners,
                               std::vector<u32>* edgeOwners)
{
    edges->clear();
    edgeOwners->clear();
    particleOwners->assign(particleCount, 0xFFFFFFFFu);
    std::vector<std::vector<std::pair<u32, u32>>> byLower(particleCount);
    for (u32 t = 0; t < triangles->size(); ++t)
    {
        SPhMeshTriangle& tri = (*triangles)[t];
        for (u32 k = 0; k < 3; ++k)
        {
            const u32 a = tri.vertex[k], b = tri.vertex[(k + 1) % 3];
            const u32 lo = a < b ? a : b, hi = a < b ? b : a;
            u32 e = 0xFFFFFFFFu;
            for (const auto& [other, index] : byLower[lo])
                if (other == hi)
                    e = index;
            if (e == 0xFFFFFFFFu)
            {
                e = static_cast<u32>(edges->size());
                byLower[lo].push_back({hi, e});
                edges->push_back({{a, b}, {t, SPhMeshEdge::kNoTriangle}});
                edgeOwners->push_back(t);
            }
            else
                (*edges)[e].triangle[1] = t;
            tri.edge[k] = e;
            if ((*particleOwners)[tri.vertex[k]] == 0xFFFFFFFFu)
                (*particleOwners)[tri.vertex[k]] = t;
        }
    }
}

// The step bounds of body from its sweep starts and positions (each grown by the bounds margin, and their union)
// and its grid entry by the union.
inline void PhEnterWithStepBounds(CPhBody* body)
{
    SPhDop18 start, end;
    for (u32 i = 0; i < body->GetParticleCount(); ++i)
    {
        start.AddPoint(body->sweepStart[i]);
        end.AddPoint(body->positions[i]);
    }
    start.Grow(CPhBody::kBoundsMargin);
    end.Grow(CPhBody::kBoundsMargin);
    body->RemoveFromGrid();
    body->stepStartBounds = start;
    body->previousBounds = end;
    body->bounds = SPhDop18::Merge(start, end);
    body->EnterGrid();
}
} // namespace NZyrEngine
