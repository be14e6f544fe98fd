// The static cloth's contacts with the level, found once the platform's data has come: for each cloth body, in
// particle order, a ray from the particle inward along its surface normal (then along the normal tilted toward up)
// finds the surface that holds it. A particle with a hit gets a plane (the surface's normal and offset); the runs
// count, in turn, particles without a plane and the particles with one that follow them. The frame's cloth jobs
// (world_events.cpp) keep the particles on their planes.
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/round_handlers.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"
#include "physics/ph_zone_query.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Casts between two yields of the deferred-event fiber.
constexpr u32 kCastsPerYield = 32;
// Normals at most this long are no direction.
constexpr f32 kClothNormalEpsilon = 1.1920929e-7f;
// The largest count a run word's half holds.
constexpr u32 kRunCountLimit = 0xFFFF;

// The cloth's rays pass through the cloth itself.
int OtherThanCloth(void** context, const CPhBody* body)
{
    return body != static_cast<const CPhBody*>(*context) ? 1 : 0;
}

// The surface under a particle at p along -direction within distance: its plane (normal, normal . hit point).
bool CastForPlane(CPhZone* zone, const CPhBody& cloth, const CVector3& p, const CVector3& direction, f32 distance,
                  f32 plane[4])
{
    SPhZoneQuery query(p, p - direction * distance);
    query.category = cloth.collisionCategory;
    query.mask = static_cast<i32>(cloth.collisionMask);
    query.filter = &OtherThanCloth;
    query.filterContext = const_cast<CPhBody*>(&cloth);
    zone->RayCast(&query);
    if (query.hitBody == SPhZoneQuery::kNoBody)
        return false;
    plane[0] = query.normal.x;
    plane[1] = query.normal.y;
    plane[2] = query.normal.z;
    plane[3] = Dot(query.normal, query.point);
    return true;
}

// The run in progress: particles without a plane, then those with one.
void EndRun(CQorClient* client, u32* without, u32* with)
{
    client->clothRuns.push_back(static_cast<u16>(*without));
    client->clothRuns.push_back(static_cast<u16>(*with));
    *without = 0;
    *with = 0;
}
} // namespace

void SetupClothContacts(CQorClient* client, const u8*, const u8*, u64)
{
    const f32 distance = client->commonConfig.GetFloat("contact|cloth_dist", 0.0f);
    const CVector3 up = client->GetUp();
    u32 casts = 0;
    for (CQorClient::SClothRecord& record : client->clothRecords)
    {
        CPhBody* body = PhGetBody(record.body);
        if (body == nullptr)
            continue;
        body->params.stateFlags &= ~CPhBody::kStateActiveSearch;
        if (body->IsKinematicWithRadius())
            body->cellRanges[0] = body->cellRanges[1] = SPhCellRange{};
        record.firstPlane = static_cast<u32>(client->clothPlanes.size() / 4);
        record.firstRun = static_cast<u32>(client->clothRuns.size() / 2);
        u32 without = 0;
        u32 with = 0;
        bool gone = false;
        for (u32 i = 0; i < body->GetParticleCount(); ++i)
        {
            CVector3 n;
            body->GetParticleNormal(&n, i);
            const CVector3 p = body->positions.Data()[i];
            f32 plane[4] = {};
            bool hit = false;
            if (Dot(n, n) > 0.0f)
            {
                CPhZone* zone = body->GetZone();
                hit = zone != nullptr && CastForPlane(zone, *body, p, n, distance, plane);
                ++casts;
                if (!hit && zone != nullptr)
                {
                    // Tilted toward up: a particle on a slope finds the ground below it.
                    CVector3 tilted = n + up;
                    const f32 length = Length(tilted);
                    tilted = length > kClothNormalEpsilon ? tilted * (1.0f / length) : CVector3{0.0f, 0.0f, 0.0f};
                    if (Dot(tilted, tilted) > 0.0f)
                    {
                        hit = CastForPlane(zone, *body, p, tilted, distance, plane);
                        ++casts;
                    }
                }
            }
            if (hit)
            {
                client->clothPlanes.insert(client->clothPlanes.end(), plane, plane + 4);
                // A count fills its 16 bits: the run ends there and the next goes on from 0 without.
                if (++with == kRunCountLimit)
                    EndRun(client, &without, &with);
            }
            else if (with == 0)
            {
                if (++without == kRunCountLimit)
                    EndRun(client, &without, &with);
            }
            else
            {
                EndRun(client, &without, &with);
                without = 1;
            }
            if (casts >= kCastsPerYield)
            {
                casts = 0;
                client->YieldIfDeferred(false);
                body = PhGetBody(record.body);
                if (body == nullptr)
                {
                    gone = true;
                    break;
                }
            }
        }
        if (gone)
        {
            // A body that went while its contacts were built keeps none of them.
            client->clothPlanes.resize(static_cast<u64>(record.firstPlane) * 4);
            client->clothRuns.resize(static_cast<u64>(record.firstRun) * 2);
            record.body = kPhNullHandle;
            continue;
        }
        if (without + with > 0)
            EndRun(client, &without, &with);
    }
}
} // namespace NZyrEngine
