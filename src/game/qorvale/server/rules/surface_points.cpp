// Random points on the platform's upward-facing surfaces (see surface_points.h for the weighing and the walk).
#include "game/qorvale/server/rules/surface_points.h"

#include "containers/fixed_string.h"
#include "game/qorvale/server/qor_server.h"
#include "numerics/random.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Picks a random point on the platform's surfaces that face against gravity, spread evenly by
// area. PickSurfacePoint gathers the fixed platform bodies that the probe can collide with and
// weighs each by its counted triangles. PickWeightedSurfacePoint then draws one number to choose
// the body and the triangle, and two more for the place inside it. Weighing and picking must use
// the same up vector and slope limit, or the weights no longer match the triangles walked.
constexpr f32 kTiny = 1.1920929e-7f; // 2^-23

// The corners of triangle index of body; false when the mesh has no such triangle or it names a missing particle.
bool TriangleCorners(const CPhBody* body, u64 index, CVector3* a, CVector3* b, CVector3* c)
{
    const SPhMeshDesc* mesh = body->params.meshDescriptor;
    if (mesh == nullptr || index >= mesh->triangles.count)
        return false;
    const u32* v = mesh->triangles.data[index].vertex;
    const u64 used = body->positions.Count();
    if (v[0] >= used || v[1] >= used || v[2] >= used)
        return false;
    *a = body->positions[v[0]];
    *b = body->positions[v[1]];
    *c = body->positions[v[2]];
    return true;
}

u64 TriangleCount(const CPhBody* body)
{
    const SPhMeshDesc* mesh = body->params.meshDescriptor;
    return mesh != nullptr ? mesh->triangles.count : 0;
}

// The weight of one triangle (0 when it does not count) and its unit normal.
f32 TriangleWeight(const CVector3& a, const CVector3& b, const CVector3& c, const CVector3& up, f32 cosLimit,
                   CVector3* normal)
{
    // The length of the cross product is twice the triangle's area: legs of 2 and 3 at a right
    // angle give 6. The factor is the same for every triangle, so the shares stay right.
    const CVector3 cross = Cross(b - a, c - a);
    const f32 length = Length(cross);
    // Written as a negated comparison so that a NaN length is refused along with degenerate
    // triangles.
    if (!(length >= kTiny))
        return 0.0f;
    *normal = cross * (1.0f / length);
    return Dot(*normal, up) >= cosLimit ? length : 0.0f;
}
} // namespace

f32 UpwardSurfaceWeight(const CPhBody* body, const CVector3& up, f32 cosLimit)
{
    f32 total = 0.0f;
    const u64 count = TriangleCount(body);
    for (u64 i = 0; i < count; ++i)
    {
        CVector3 a, b, c, n;
        if (TriangleCorners(body, i, &a, &b, &c))
            total += TriangleWeight(a, b, c, up, cosLimit, &n);
    }
    return total;
}

bool PickWeightedSurfacePoint(const CPhBody* const* bodies, const f32* weights, u64 count, const CVector3& up,
                              f32 cosLimit, CRandom& random, CVector3* out)
{
    f32 total = 0.0f;
    for (u64 i = 0; i < count; ++i)
        total += weights[i];
    if (!(total >= kTiny))
        return false;
    // One draw serves both walks. With body weights 4 and 6 and r = 7, the first body takes 4 off,
    // and the remaining 3 falls in the second body and selects among its triangles.
    f32 r = total * random.NextFloat();
    // The last body of positive weight takes what rounding leaves over.
    u64 chosen = count;
    for (u64 i = 0; i < count; ++i)
    {
        if (weights[i] > 0.0f)
            chosen = i;
        if (weights[i] > 0.0f && r < weights[i])
            break;
        r -= weights[i];
    }
    if (chosen == count)
        return false;
    const CPhBody* body = bodies[chosen];
    // Rounding can leave r outside the chosen body's share, so it is brought back into range
    // before the triangle walk.
    r = std::fmin(std::fmax(r, 0.0f), weights[chosen]);
    CVector3 corners[3] = {};
    CVector3 normal = {0.0f, 0.0f, 0.0f};
    bool found = false;
    const u64 triangles = TriangleCount(body);
    for (u64 i = 0; i < triangles; ++i)
    {
        CVector3 a, b, c, n;
        if (!TriangleCorners(body, i, &a, &b, &c))
            continue;
        const f32 weight = TriangleWeight(a, b, c, up, cosLimit, &n);
        if (!(weight > 0.0f))
            continue;
        // Each counted triangle is kept before the test, so the last one is used if rounding
        // carries r past them all.
        corners[0] = a;
        corners[1] = b;
        corners[2] = c;
        normal = n;
        found = true;
        if (r < weight)
            break;
        r -= weight;
    }
    if (!found)
        return false;
    f32 u = random.NextFloat();
    f32 v = random.NextFloat();
    // The two draws cover a square; folding the half beyond the diagonal back keeps the points
    // even over the triangle. u = 0.8, v = 0.5 becomes u = 0.5, v = 0.2, and w is then 0.3.
    if (u + v > 1.0f)
    {
        const f32 oldU = u;
        u = 1.0f - v;
        v = 1.0f - oldU;
    }
    const f32 w = 1.0f - u - v;
    *out = corners[0] * u + corners[1] * v + corners[2] * w + normal * kSurfaceLift;
    return true;
}

// Returns the zero vector when there is no platform, probe, zone or suitable surface, so callers
// cannot tell that from a point at the origin.
CVector3 CQorServer::PickSurfacePoint(const CPhBody* probe, const char* typeName, f32 maxSlopeDegrees)
{
    const CVector3 none = {0.0f, 0.0f, 0.0f};
    char path[512];
    FormatString512(path, "collisiontypes|%s", typeName);
    // The mask with 63 keeps the shift below within 64 bits whatever the configuration holds; a
    // type without an entry uses bit 31.
    const u64 bit = static_cast<u64>(commonConfig.GetCachedInt(CJson::PathSymbol(path), 31)) & 63u;
    const u64 mask = 1ull << bit;
    const SQorEntity* platform = platformEntityId != ~0ull ? FindEntity(platformEntityId) : nullptr;
    if (platform == nullptr || probe == nullptr)
        return none;
    CPhZone* zone = GetZone();
    CVector3 up = zone != nullptr ? zone->gravity * -1.0f : none;
    const f32 length = Length(up);
    // With no gravity there is no direction to normalise, so the y axis serves as up.
    up = length > kTiny ? up * (1.0f / length) : CVector3{0.0f, 1.0f, 0.0f};
    // The factor is pi / 180. A slope of 60 degrees gives 0.5, and a smaller limit in degrees
    // accepts only flatter triangles.
    const f32 cosLimit = std::cos(maxSlopeDegrees * 0.017453292f);

    std::vector<const CPhBody*> bodies;
    std::vector<f32> weights;
    for (SQorBodyIterator it = platform->BodiesBegin(); !it.AtEnd(); it.Next())
    {
        const CPhBody* body = it.Body();
        if (body == nullptr || !body->IsFixed() || (body->collisionCategory & mask) == 0)
            continue;
        if (zone == nullptr || !zone->CanCollide(probe, body, -1))
            continue;
        // Both vectors grow together, because the pick matches body and weight by index.
        bodies.push_back(body);
        weights.push_back(UpwardSurfaceWeight(body, up, cosLimit));
    }
    CRandom* random = GetThreadRandom();
    // Used when the thread has no generator of its own; being thread_local, it needs no lock and
    // keeps its state between calls.
    static thread_local CRandom s_fallback;
    CVector3 point = none;
    if (!PickWeightedSurfacePoint(bodies.data(), weights.data(), bodies.size(), up, cosLimit,
                                  random != nullptr ? *random : s_fallback, &point))
        return none;
    return point;
}
} // namespace NZyrEngine
