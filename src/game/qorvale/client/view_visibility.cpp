// View visibility: for each local player, which of the match's main entities (the ball and the eight players)
// are on its screen, how far they are from its eye, and whether level geometry stands between. Each entity is
// one item of a parallel batch; every record is made before the batch starts, so the items only write their own.
//
// The view is the player's look-at camera (eye and orientation in zone space) with a 1920 x 1080 viewport, its
// field of view (60 degrees while it has none) and planes at 0.1 and 10,000 units. A point projects when it lies
// in front of the near plane and within the far one; pixel coordinates are rounded up, y counted from the bottom,
// and the viewport's edges count as on screen.
#include "game/qorvale/client/local_player.h"

#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "numerics/vector.h"
#include "os/task_kernel.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/ph_zone_query.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kViewWidth = 1920.0f;
constexpr f32 kViewHeight = 1080.0f;
constexpr f32 kNearPlane = 0.1f;
constexpr f32 kFarPlane = 10000.0f;
constexpr f32 kDefaultFov = 1.0471976f;

// Bodies that hide what is behind them: fixed bodies and the bodies of the level.
int BlocksView(void** context, const CPhBody* body)
{
    if (body->IsFixed())
        return 1;
    auto* environment = static_cast<SQorEnvironment*>(*context);
    const SQorEntity* owner = body->ownerWord != ~0ull ? environment->FindEntity(body->ownerWord) : nullptr;
    return owner != nullptr && std::strcmp(owner->category, "level") == 0 ? 1 : 0;
}

struct SView
{
    CVector3 eye;
    CVector3 right;
    CVector3 up;
    CVector3 forward;
    f32 tanHalfFov;
};

// True when point projects into the viewport (edges included).
bool IsOnScreen(const SView& view, const CVector3& point)
{
    const CVector3 d = point - view.eye;
    const f32 z = Dot(d, view.forward);
    if (!(z >= kNearPlane) || z > kFarPlane)
        return false;
    const f32 aspect = kViewWidth / kViewHeight;
    const f32 x = Dot(d, view.right) / (z * view.tanHalfFov * aspect);
    const f32 y = Dot(d, view.up) / (z * view.tanHalfFov);
    const f32 px = std::ceil((x * 0.5f + 0.5f) * kViewWidth);
    const f32 py = std::ceil((y * 0.5f + 0.5f) * kViewHeight);
    return px >= 0.0f && px <= kViewWidth && py >= 0.0f && py <= kViewHeight;
}

struct SVisibilityItem
{
    SQorLocalPlayer* player;
    const SView* view;
    SQorEntity* const* entities;
    SQorVisibility* const* records;
    void operator()(u32 index) const
    {
        SQorEntity* entity = entities[index];
        SQorVisibility* record = records[index];
        const CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
        if (body == nullptr || !body->IsSimulated() || body->IsAsleep())
            return;
        record->flags = IsOnScreen(*view, body->centre) ? (record->flags | 1u) : (record->flags & ~1u);
        const CVector3 d = view->eye - body->centre;
        const f32 distance = Length(d);
        record->distance = distance;
        if (distance <= kQorAimEpsilon)
        {
            record->flags &= ~2u;
            return;
        }
        // The ray ends on the body's farthest particle extent toward the eye.
        const CVector3 toward = d * (1.0f / distance);
        f32 reach = 0.0f;
        for (u32 i = 0; i < body->GetParticleCount(); ++i)
            reach = std::fmax(reach, Dot(body->positions[i] - body->centre, toward));
        CPhZone* zone = body->Zone();
        if (zone == nullptr)
            return;
        SPhZoneQuery query(view->eye, body->centre + toward * reach);
        query.flags = SPhZoneQuery::kFlagMovingBodies | SPhZoneQuery::kFlagFixedBodies | SPhZoneQuery::kFlagStaticBodies;
        query.filterContext = player->environment;
        query.filter = &BlocksView;
        zone->RayCast(&query);
        record->flags = query.hitBody != SPhZoneQuery::kNoBody ? (record->flags | 2u) : (record->flags & ~2u);
    }
};
} // namespace

void SQorLocalPlayer::UpdateVisibility()
{
    if (!IsClient() || environment == nullptr || lookAtCamera == nullptr)
        return;
    const CVector4 q = {lookAtCamera->orientation[0], lookAtCamera->orientation[1], lookAtCamera->orientation[2],
                        lookAtCamera->orientation[3]};
    f32 rows[9];
    QuatToRows(q, rows, rows + 3, rows + 6);
    SView view;
    view.eye = {lookAtCamera->eye[0], lookAtCamera->eye[1], lookAtCamera->eye[2]};
    view.right = {-rows[0], -rows[1], -rows[2]};
    view.up = {rows[3], rows[4], rows[5]};
    view.forward = {rows[6], rows[7], rows[8]};
    view.tanHalfFov = std::tan(0.5f * (fovCurrent > 0.0f ? fovCurrent : kDefaultFov));

    SQorEntity* entities[9];
    SQorVisibility* records[9];
    u32 count = 0;
    auto add = [&](SQorEntity* entity) {
        if (entity == nullptr)
            return;
        SQorVisibility* record = FindOrAddVisibility(entity->id, nullptr);
        if (record == nullptr)
            return;
        entities[count] = entity;
        records[count] = record;
        ++count;
    };
    add(environment->GetEntityA());
    for (u64 i = 0; i < 8; ++i)
        add(environment->GetPlayerEntity(i));
    if (count == 0)
        return;
    const SVisibilityItem item = {this, &view, entities, records};
    (void)QorParallelFor(GetTaskScheduler(), item, count, 1, "Vis");
}
} // namespace NZyrEngine
