// Surface moments and the entity-wide body operations built on them.
#include "game/qorvale/environment/qor_mass_properties.h"

#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "physics/body_descriptor.h"
#include "physics/ph_body.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Cut-off for a summed area or mass too small to divide by.
constexpr f32 kTiny = 1.1920928955078125e-7f; // 2^-23
constexpr f64 kTinyDouble = 2.220446049250313e-16; // 2^-52

CVector3 VertexAt(const SPhStridedView& v, u64 i)
{
    // Copied as bytes, since a record at an arbitrary stride need not be an aligned CVector3.
    CVector3 p;
    std::memcpy(&p, static_cast<const u8*>(v.base) + i * v.stride, sizeof(p));
    return p;
}

// The three vertex indices of triangle i; false when one is out of range.
bool TriangleAt(const SPhStridedView& triangles, u64 i, u64 vertexCount, u32 out[3])
{
    std::memcpy(out, static_cast<const u8*>(triangles.base) + i * triangles.stride, 3 * sizeof(u32));
    return out[0] < vertexCount && out[1] < vertexCount && out[2] < vertexCount;
}

CVector3 Sub(const CVector3& a, const CVector3& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// The body's particle positions and (when it has a mesh) its triangle records.
void BodySurface(const CPhBody* body, SPhStridedView* vertices, SPhStridedView* triangles)
{
    *vertices = {body->positions.Data(), sizeof(CVector3), body->positions.Count()};
    *triangles = {};
    // Without a mesh the triangle view stays empty, so PhSurfaceCentroid falls back to the mean of
    // the particles and PhSurfaceInertia returns 0.
    if (const SPhMeshDesc* mesh = body->params.meshDescriptor)
        *triangles = {mesh->triangles.data, sizeof(SPhMeshTriangle), mesh->triangles.count};
}

// The non-static bodies of entity, then those of its direct children (not being created or released) when
// withChildren is set.
template <class TVisit> void ForEachMovableBody(const SQorEntity* entity, bool withChildren, TVisit visit)
{
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
        if (CPhBody* body = it.Body(); body != nullptr && !body->IsFixed())
            visit(body);
    // Children are held as ids and need the environment to be looked up, so without one the visit
    // ends with the entity's own bodies.
    if (!withChildren || entity->environment == nullptr)
        return;
    for (u64 i = 0; i < entity->children.Count(); ++i)
    {
        const SQorEntity* child = entity->environment->FindEntity(entity->children[i]);
        if (child == nullptr || (child->flags & (SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased)) != 0)
            continue;
        for (SQorBodyIterator it = child->BodiesBegin(); !it.AtEnd(); it.Next())
            if (CPhBody* body = it.Body(); body != nullptr && !body->IsFixed())
                visit(body);
    }
}
} // namespace

CVector3 PhSurfaceCentroid(const SPhStridedView& vertices, const SPhStridedView& triangles)
{
    CVector3 s = {0.0f, 0.0f, 0.0f};
    f32 w = 0.0f;
    for (u64 i = 0; i < triangles.count; ++i)
    {
        u32 t[3];
        if (!TriangleAt(triangles, i, vertices.count, t))
            continue;
        const CVector3 a = VertexAt(vertices, t[0]);
        const CVector3 b = VertexAt(vertices, t[1]);
        const CVector3 c = VertexAt(vertices, t[2]);
        // The cross product's length is twice the triangle's area. The factor 2 enters both s and
        // w and cancels in the quotient, as does the 3 from summing three vertices instead of
        // averaging them. For (0,0,0), (3,0,0), (0,3,0) the length is 9, s is (27, 27, 0) and w is
        // 27, which gives the centroid (1, 1, 0).
        const f32 area = Length(Cross(Sub(b, a), Sub(c, a)));
        s = {s.x + area * (a.x + b.x + c.x), s.y + area * (a.y + b.y + c.y), s.z + area * (a.z + b.z + c.z)};
        w += 3.0f * area;
    }
    if (w >= kTiny)
        return {s.x / w, s.y / w, s.z / w};
    CVector3 mean = {0.0f, 0.0f, 0.0f};
    for (u64 i = 0; i < vertices.count; ++i)
        mean.Add(VertexAt(vertices, i));
    // The zero factor avoids a division by zero and puts the centroid of an empty vertex set at
    // the origin.
    const f32 n = vertices.count != 0 ? 1.0f / static_cast<f32>(vertices.count) : 0.0f;
    return {mean.x * n, mean.y * n, mean.z * n};
}

// Sums each triangle's second moments about reference, turns them into an inertia tensor and
// divides by the area at the end. The triangle (0,0,0), (1,0,0), (0,1,0) about the origin has w =
// 1, K[0][0] = K[1][1] = 1/12 and trace 1/6; after the final scaling out[0] is 1/6 and out[8] is
// 1/3.
int PhSurfaceInertia(f64 out[9], const CVector3& reference, const SPhStridedView& vertices,
                     const SPhStridedView& triangles)
{
    // Second moments of a triangle in barycentric coordinates.
    static const f64 kCanonical[3][3] = {{1.0 / 12, 1.0 / 24, 1.0 / 24},
                                         {1.0 / 24, 1.0 / 12, 1.0 / 24},
                                         {1.0 / 24, 1.0 / 24, 1.0 / 12}};
    f64 inertia[9] = {};
    f64 total = 0.0;
    for (u64 i = 0; i < triangles.count; ++i)
    {
        u32 t[3];
        if (!TriangleAt(triangles, i, vertices.count, t))
            continue;
        f64 p[3][3]; // p[k] = vertex k relative to reference (the columns of P)
        for (u32 k = 0; k < 3; ++k)
        {
            const CVector3 v = VertexAt(vertices, t[k]);
            // Widened before the subtraction, so that a small surface far from the origin does not
            // lose its extent to single-precision rounding.
            p[k][0] = static_cast<f64>(v.x) - reference.x;
            p[k][1] = static_cast<f64>(v.y) - reference.y;
            p[k][2] = static_cast<f64>(v.z) - reference.z;
        }
        const f64 e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const f64 e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const f64 n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        // Twice the triangle's area, which is the factor that turns kCanonical's entries into
        // integrals over the triangle.
        const f64 w = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // K = w P C P^T: K[r][c] = w sum_jk p[j][r] C[j][k] p[k][c].
        f64 k[3][3] = {};
        for (u32 r = 0; r < 3; ++r)
            for (u32 c = 0; c < 3; ++c)
            {
                f64 sum = 0.0;
                for (u32 j = 0; j < 3; ++j)
                    for (u32 m = 0; m < 3; ++m)
                        sum += p[j][r] * kCanonical[j][m] * p[m][c];
                k[r][c] = w * sum;
            }
        // The inertia tensor is the trace times the identity minus the second moments, so the
        // diagonal holds the sums of the other two axes and the rest holds negated products.
        const f64 trace = k[0][0] + k[1][1] + k[2][2];
        for (u32 r = 0; r < 3; ++r)
            for (u32 c = 0; c < 3; ++c)
                inertia[r * 3 + c] += (r == c ? trace : 0.0) - k[r][c];
        total += w;
    }
    if (total <= kTinyDouble)
        return 0;
    // total is twice the surface area, so the factor 2 makes this a division by the area itself
    // and the result is per unit mass.
    for (u32 i = 0; i < 9; ++i)
        out[i] = inertia[i] * 2.0 / total;
    return 1;
}

// Works in two passes, because the tensors need a common reference point and the centre is known
// only once all masses are summed. Bodies of 1 at x = 0 and 3 at x = 4 put the centre at x = 12 /
// 4 = 3. Fixed bodies count too, while children's bodies do not.
SQorMassProperties SQorEntity::ComputeMassProperties(const CVector3* centrePoint) const
{
    SQorMassProperties result = {};
    CVector3 weighted = {0.0f, 0.0f, 0.0f};
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
    {
        const CPhBody* body = it.Body();
        if (body == nullptr)
            continue;
        SPhStridedView vertices;
        SPhStridedView triangles;
        BodySurface(body, &vertices, &triangles);
        const f32 mass = body->params.mass;
        const CVector3 c = PhSurfaceCentroid(vertices, triangles);
        result.mass += mass;
        weighted = {weighted.x + c.x * mass, weighted.y + c.y * mass, weighted.z + c.z * mass};
    }
    // With almost no mass the centre has no meaning, so a freshly initialised result goes back and
    // a given centrePoint is not used.
    if (result.mass <= kTiny)
    {
        result = {};
        return result;
    }
    // A caller's point replaces only the reference for the inertia and the reported centre; the
    // mass stays as summed.
    result.centre = centrePoint != nullptr ? *centrePoint
                                           : CVector3{weighted.x / result.mass, weighted.y / result.mass,
                                                      weighted.z / result.mass};
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
    {
        const CPhBody* body = it.Body();
        if (body == nullptr)
            continue;
        SPhStridedView vertices;
        SPhStridedView triangles;
        BodySurface(body, &vertices, &triangles);
        f64 tensor[9];
        // On 0 the tensor has not been written and must not be read. Such a body, for instance one
        // without a mesh, still counts in the mass and the centre but adds no inertia.
        if (PhSurfaceInertia(tensor, result.centre, vertices, triangles) == 0)
            continue;
        // Each tensor is per unit mass, hence the scaling; they can simply be added because all
        // are taken about the same point.
        for (u32 i = 0; i < 9; ++i)
            result.inertia[i] += tensor[i] * body->params.mass;
    }
    return result;
}

void SQorEntity::ResetBodyMotion()
{
    const CPhBody* root = PhGetBody(GetRootBodyHandle());
    // A copy, not a pointer into the root body: the root may itself be among the bodies visited,
    // and all of them must get the same point whatever happens to its centre on the way.
    CVector3 reference = root != nullptr ? root->centre : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3* target = root != nullptr ? &reference : nullptr;
    // Direct children are reset along with the entity, about the root's centre; without a root
    // body each call gets a null target.
    ForEachMovableBody(this, true, [target](CPhBody* body) { body->ResetSweep(false, target); });
}

void SQorEntity::StopBodyMotion()
{
    // Unlike ResetBodyMotion, this leaves the children's bodies alone.
    ForEachMovableBody(this, false, [](CPhBody* body) { body->StopMotion(); });
}
} // namespace NZyrEngine
