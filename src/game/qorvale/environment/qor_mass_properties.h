// Surface centroid and surface inertia of triangle sets, the mass properties of an entity's bodies, and the
// operations that reset or stop all of them.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// A strided view: count records of stride bytes from base. Vertices are three f32 each; triangle records begin
// with three u32 vertex indices.
struct SPhStridedView
{
    const void* base = nullptr;
    u64 stride = 0;
    u64 count = 0;
};

// Area-weighted centroid of the triangle surface (single precision); the plain mean of the vertices when the
// surface has (almost) no area, the origin when there are no vertices either. Triangles naming a vertex out of
// range are skipped.
CVector3 PhSurfaceCentroid(const SPhStridedView& vertices, const SPhStridedView& triangles);

// Inertia tensor (row-major, per unit mass spread evenly over the surface) about reference; 0 (out untouched) when
// there are no triangles or no area, else 1.
int PhSurfaceInertia(f64 out[9], const CVector3& reference, const SPhStridedView& vertices,
                     const SPhStridedView& triangles);
} // namespace NZyrEngine
