// The proximity blast of armed bombs.
#include "game/qorvale/server/rules/proximity.h"

#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/rule_hooks.h"
#include "physics/ph_body.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Matches whole components only: after the prefix the path must end or continue with '|', so
// "actor|npc" matches "actor|npc|ball" but not "actor|npcs". path[n] is read only once the first n
// characters are known to match, which keeps the read inside the string.
bool StartsWithPath(const char* path, const char* prefix)
{
    const u64 n = std::strlen(prefix);
    return std::strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '|');
}
} // namespace

bool QorInTaperedCapsule(const CVector4& a, const CVector4& b, f32 margin, const CVector3& point)
{
    const CVector3 ca = {a.x, a.y, a.z};
    const CVector3 cb = {b.x, b.y, b.z};
    const CVector3 axis = cb - ca;
    const f32 length2 = Dot(axis, axis);
    // t is the point's position along the axis, 0 at a and 1 at b. When the centres all but
    // coincide the division is skipped and sphere a alone decides.
    f32 t = length2 > kQorTinyLength ? Dot(point - ca, axis) / length2 : 0.0f;
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    const CVector3 d = point - (ca + axis * t);
    // The radius follows t linearly: with radii 1 and 3, t 0.5 and margin 0.5 it is 2.5, and the
    // squared distance is compared with 6.25, which saves a square root.
    const f32 radius = a.w + (b.w - a.w) * t + margin;
    return Dot(d, d) <= radius * radius;
}

void QorVisitProximity(void* context, CPhBody* body, u16 part)
{
    SQorProximityVisitor* visitor = static_cast<SQorProximityVisitor*>(context);
    CQorServer* server = visitor->server;
    // Parts other than 0 stop here, so a body visited part by part does not take the action once
    // for each part.
    if (part != 0 && part != 0xFFFF)
        return;
    SQorEntity* entity = server->FindEntity(body->ownerWord);
    if (entity == nullptr)
        return;
    CVector3 centre;
    f32 radius = 0.0f;
    body->GetBoundingSphere(&centre, &radius);
    if (!QorInTaperedCapsule(visitor->spheres[0], visitor->spheres[1], radius, body->centre))
        return;
    const i64 slot = server->FindPlayerSlotOfEntity(entity->id);
    SQorPlayerRecord* record = slot >= 0 ? server->GetPlayer(static_cast<u64>(slot)) : nullptr;
    CSymbol64 action;
    // A player is recognised by slot before any category is looked at. Among the categories,
    // "actor|npc|compound" must be tested before "actor|npc", which would match it too and pick
    // the other-actor action.
    if (record != nullptr)
        action = visitor->actions[record->Alliance() == visitor->ownerAlliance ? SQorProximityVisitor::kFriend
                                                                                : SQorProximityVisitor::kEnemy];
    else if (StartsWithPath(entity->category, "actor|npc|compound"))
        action = visitor->actions[SQorProximityVisitor::kDynamicBreakable];
    else if (StartsWithPath(entity->category, "actor|compound"))
        action = visitor->actions[SQorProximityVisitor::kStaticBreakable];
    else if (StartsWithPath(entity->category, "actor|bomb"))
        action = visitor->actions[SQorProximityVisitor::kBomb];
    else if (StartsWithPath(entity->category, "actor|npc"))
        action = visitor->actions[SQorProximityVisitor::kOtherActor];
    else
        return;

    if (action == ZYR_SYM("detonate"))
    {
        GetRuleHooks().armBomb(server, visitor->bomb);
        return;
    }
    if (action == ZYR_SYM("damage") || action == ZYR_SYM("murder"))
    {
        const CVector3 out = QorNormalOrZero(body->centre - visitor->bombCentre);
        // Without a bomb the dealer id is ~0. The last argument is true for "murder" only; both
        // actions otherwise use the same table key, directions and strength.
        server->ApplyDamageTable(visitor->kind, visitor->bomb != nullptr ? visitor->bomb->id : ~0ull,
                                 server->powersConfig, visitor->proximityKey, entity, server->GetUp(),
                                 visitor->travel, out, visitor->strength, action == ZYR_SYM("murder"));
        return;
    }
    if (action == ZYR_SYM("heal"))
        server->HealPlayer(record, visitor->healAmount);
}
} // namespace NZyrEngine
