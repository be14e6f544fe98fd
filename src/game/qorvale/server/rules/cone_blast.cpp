// The shotgun's cone blast.
#include "game/qorvale/server/rules/cone_blast.h"

#include "game/qorvale/blend_curve.h"
#include "game/qorvale/server/qor_server.h"
#include "physics/ph_body.h"

namespace NZyrEngine
{
// Takes one body at a time from a box query, keeps it when its bounding sphere reaches into the
// shooter's cone, turns its depth into a strength and passes the hit to the server's damage
// tables, counting foes.
void QorVisitConeBlast(void* context, CPhBody* body, u16)
{
    SQorConeBlastVisitor* cone = static_cast<SQorConeBlastVisitor*>(context);
    CQorServer* server = cone->server;
    SQorEntity* entity = server->FindEntity(body->ownerWord);
    if (entity == nullptr || entity->id == cone->shooterId)
        return;
    // For a player only the root body goes on, so another body of the same player cannot bring the
    // damage a second time.
    if (server->FindPlayerSlotOfEntity(entity->id) >= 0 && PhGetBody(entity->GetRootBodyHandle()) != body)
        return;
    CVector3 c;
    f32 r = 0.0f;
    body->GetBoundingSphere(&c, &r);
    const CVector3 axis = QorNormalOrZero(cone->axis);
    if (QorConeDistance(cone->origin, axis, cone->apexOffset, cone->nearDistance, cone->farDistance, cone->angle, c) >
        r)
        return;
    const CVector3 up = server->GetUp();
    const CVector3 apex = cone->origin + axis * cone->apexOffset;
    const CVector3 away = QorNormalOrZero(c - apex);
    const CVector3 aim = QorNormalOrZero(axis - up * Dot(axis, up));
    // 1 at the near plane, 0 at the far plane widened by the body's radius.
    const f32 span = cone->nearDistance - (cone->farDistance + r);
    // With near 2, far 10 and r 1, a centre 5 along the axis gives (5 - 11) / (2 - 11) = 0.67; a
    // zero span counts as nearest.
    f32 f = span != 0.0f ? (Dot(c - apex, axis) - (cone->farDistance + r)) / span : 1.0f;
    f = f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
    const f32 strength = Blend2Ex(f, 0.0f, cone->falloffCentre);
    const CSymbol64 result = server->ApplyDamageTable(ZYR_SYM("shotgun"), cone->shooterId, server->powersConfig,
                                                      ZYR_SYM("shotgun"), entity, up, aim, away, strength, true);
    if (result == ZYR_SYM("foe"))
        ++cone->foes;
}
} // namespace NZyrEngine
