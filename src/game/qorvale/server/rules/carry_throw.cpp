// Grabbing, carrying and throwing: the grab search and its candidate test, the start of a carry (or a grab that
// found nothing), and the throw with its damage row, launch velocity, lockouts, score events and perfect window.
#include "broadcast/broadcast_wire.h"
#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/server/players/player_carry.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/grab_visitor.h"
#include "game/qorvale/server/rules/proximity.h"
#include "game/qorvale/server/rules/rule_hooks.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/ph_zone_query.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Finds what a player can grab, starts the carry, and throws what is carried. FindGrabTarget
// builds one shape for players and one for other things and runs QorVisitGrabCandidate over the
// bodies in their joint box; the lowest QorGrabScore that fits its shape and is in sight wins.
// BeginGrab takes a target, or null for a miss, ties the two sides together through carriedId and
// carrierId and sends SQorPlayerCarryEvent. Throw looks up a damage row by throwKind and the sort
// of target, derives a launch velocity from it, and hands that to player damage or straight to the
// thrown body.
constexpr u64 kEntityCarryable = 1ull << 19;
// Record flag bits of a carry: held (35), the carried side's marks (36, 37), the shoot and charge releases.
constexpr u64 kCarryHeld = 1ull << 35;
constexpr u64 kCarriedMarks = (1ull << 36) | (1ull << 37);
constexpr u64 kSlamming = 1ull << 22;
// Players that cannot be grabbed: condemned, out of play, spawning, rampaging or charging.
constexpr u64 kUngrabbable = 0x12e00;

// Gives zero for a vector too short to have a direction, so a throw with no velocity yields no
// direction instead of a division by zero.
CVector3 NormalOrZero(const CVector3& v)
{
    const f32 length = Length(v);
    return length > kQorTinyLength ? v * (1.0f / length) : CVector3{0.0f, 0.0f, 0.0f};
}

f32 BodyRadius(const CPhBody* body)
{
    CVector3 centre;
    f32 radius = 0.0f;
    body->GetBoundingSphere(&centre, &radius);
    return radius;
}

// The line of sight meets only fixed bodies and bodies of the level.
int SightBlocker(void** context, const CPhBody* body)
{
    CQorServer* server = static_cast<CQorServer*>(*context);
    if (body->IsFixed())
        return 1;
    const SQorEntity* entity = server->FindEntity(body->ownerWord);
    return entity != nullptr && PathStartsWithComponent(entity->category, "level") ? 1 : 0;
}

// Packs the word, the compression and the id into 22 bytes without padding. The word holds the
// grabbing slot from bit 4 and the carried player's slot from bit 8, where 8 means that no player
// is carried.
void SendCarryEvent(CQorServer* server, u16 word, const CVector3& compression, u64 id)
{
    u8 message[22];
    std::memcpy(message, &word, 2);
    std::memcpy(message + 2, &compression, 12);
    std::memcpy(message + 14, &id, 8);
    server->SendEvent(ZYR_SYM("SQorPlayerCarryEvent"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
}

const char* FormString(CQorServer* server, u32 slot, const char* key)
{
    const CJson* config = server->PlayerConfigOf(slot);
    return config != nullptr ? config->GetString(key, "") : "";
}

// Joins a section prefix and a name into a path within the common config. The prefix has to suit
// kind: 0 plays a squish, any other value a bend.
void PlayAnimation(CQorServer* server, SQorEntity* entity, const char* prefix, const char* name, u32 kind)
{
    char path[512];
    FormatString512(path, "%s%s", prefix, name);
    if (kind == 0)
        entity->PlaySquish(server->commonConfig, path, 0);
    else
        entity->PlayBend(server->commonConfig, path, 0);
}
} // namespace

// Squared distance from a to c after the part along the shape's axis is scaled by f, so lower is
// better. With lookAtWeight 0.5 and the axis along z, an offset of (1, 0, 2) is weighed as (1, 0,
// 1) and scores 2, while (1, 0, -2) behind is weighed as (1, 0, -4) and scores 17.
f32 QorGrabScore(const CVector3& a, const CVector3& c, const SQorInteractionShape& shape)
{
    const CVector3 x = shape.toCentre - shape.fromCentre;
    const CVector3 d = c - a;
    const f32 xx = Dot(x, x);
    // When both centres coincide there is no axis to project on; q stays zero and the score is the
    // plain squared distance.
    const CVector3 q = xx < kQorTinyLength ? CVector3{0.0f, 0.0f, 0.0f} : x * (Dot(d, x) / xx);
    const f32 k = shape.lookAtWeight;
    // Ahead along the axis the weight is k and behind it the inverse, so a k below 1 favours what
    // lies ahead. A k of 0 drops the axial part on both sides rather than dividing by zero.
    const f32 f = Dot(q, x) > 0.0f ? k : (k != 0.0f ? 1.0f / k : 0.0f);
    const CVector3 weighted = d - q * (1.0f - f);
    return Dot(weighted, weighted);
}

// Tests a sphere against a slab over the base plane, a tapered capsule and a cutoff plane, each
// widened by r so that an overlap is enough. With bottom 0, top 2 and r 0.5, a centre at height
// 2.4 passes the slab and one at 2.6 does not.
bool QorGrabShapeHolds(const SQorInteractionShape& shape, const CVector3& c, f32 r)
{
    const f32 l = Dot(c, shape.baseNormal) - shape.baseOffset;
    if (l < shape.bottom - r || l > shape.top + r)
        return false;
    // Takes the height out of c, since the slab test has already dealt with it; the capsule then
    // judges only the position within the base plane. This relies on baseNormal having length 1.
    const CVector3 onPlane = c - shape.baseNormal * l;
    const CVector4 from = {shape.fromCentre.x, shape.fromCentre.y, shape.fromCentre.z, shape.fromRadius};
    const CVector4 to = {shape.toCentre.x, shape.toCentre.y, shape.toCentre.z, shape.toRadius};
    if (!QorInTaperedCapsule(from, to, r, onPlane))
        return false;
    return Dot(c, shape.cutoffNormal) - shape.cutoffOffset >= -r;
}

// Called for each body the box query finds, with the SQorGrabVisitor as context. The tests run
// from flags and ownership through score and shape to the ray cast, and a candidate that passes
// them all replaces the best so far.
void QorVisitGrabCandidate(void* context, CPhBody* body, u16)
{
    SQorGrabVisitor* visitor = static_cast<SQorGrabVisitor*>(context);
    CQorServer* server = visitor->server;
    SQorEntity* entity = server->FindEntity(body->ownerWord);
    if (entity == nullptr || entity == visitor->entity || (entity->flags & kEntityCarryable) == 0)
        return;
    // Something already carried cannot be taken again. A carrier whose own kCarryHeld is set,
    // because it is being carried itself, does not count here.
    for (u32 other = 0; other < 8; ++other)
        if (const SQorPlayerRecord* carrier = server->GetPlayer(other);
            carrier != nullptr && carrier->carriedId == entity->id && (carrier->flags & kCarryHeld) == 0)
            return;
    const i64 slot = server->FindPlayerSlotOfEntity(entity->id);
    const SQorPlayerRecord* player = slot >= 0 ? server->GetPlayer(static_cast<u64>(slot)) : nullptr;
    if (player != nullptr)
    {
        // A player can be grabbed only while the match is playing, by another alliance and through
        // its root body, so its other bodies are not candidates.
        if (server->matchState != kMatchStatePlaying || player->Alliance() == visitor->record->Alliance() ||
            (player->flags & kUngrabbable) != 0 || PhGetBody(entity->GetRootBodyHandle()) != body)
            return;
    }
    const SQorInteractionShape& shape = player != nullptr ? visitor->playerShape : visitor->objectShape;
    CVector3 c;
    f32 r = 0.0f;
    body->GetBoundingSphere(&c, &r);
    // Only the radius of the bounding sphere is used; the position is the body's centre, the same
    // measure as for the grabbing player below.
    c = body->centre;
    const CVector3 a = visitor->body->centre;
    const f32 score = QorGrabScore(a, c, shape);
    // An equal score is let through, so on a tie the candidate visited last wins.
    if (score > visitor->bestScore || !QorGrabShapeHolds(shape, c, r))
        return;
    SPhZoneQuery sight(a, c);
    // No category words: every body may block; the filter keeps the fixed and level ones.
    sight.category = 0;
    sight.mask = 0;
    sight.filter = &SightBlocker;
    sight.filterContext = server;
    if (visitor->zone != nullptr)
    {
        visitor->zone->RayCast(&sight);
        // A hit on one of the candidate's own bodies does not block the sight, since the ray ends
        // at its centre; a hit on anything else rejects it.
        const CPhBody* hit = sight.hitBody != SPhZoneQuery::kNoBody ? visitor->zone->bodies.At(sight.hitBody) : nullptr;
        if (hit != nullptr && hit->ownerWord != entity->id)
            return;
    }
    visitor->bestScore = score;
    visitor->best = entity;
}

// Fills the query and returns its best candidate. It does not reset best or bestScore, so the
// caller must pass a query whose search has not yet run.
SQorEntity* CQorServer::FindGrabTarget(SQorGrabVisitor* query, u32 slot, bool air)
{
    SQorPlayerRecord* record = GetPlayer(slot);
    SQorEntity* entity = GetPlayerEntity(slot);
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (record == nullptr || body == nullptr || !body->IsSimulated())
        return nullptr;
    constexpr u32 kStateGrabBit = 1u << 8;
    SQorPlayerState* state = GetPlayerState(slot);
    // The grab bit and grabState are cleared before the search, so they are reset even when
    // nothing is found.
    state->words[0] &= ~kStateGrabBit;
    record->grabState = 0;
    query->server = this;
    query->zone = GetZone();
    query->slot = slot;
    query->record = record;
    query->entity = entity;
    query->body = body;
    GetGrabShape(slot, air ? ZYR_SYM("grab|player_shape_air") : ZYR_SYM("grab|player_shape"), record->facing, &query->playerShape);
    GetGrabShape(slot, air ? ZYR_SYM("grab|object_shape_air") : ZYR_SYM("grab|object_shape"), record->facing, &query->objectShape);
    SPhDop18 volume;
    // The volume encloses the end spheres of both shapes, so a single visit serves players and
    // other things alike. It is only a coarse bound; the visitor applies the exact shape.
    for (const SQorInteractionShape* shape : {&query->playerShape, &query->objectShape})
    {
        volume = SPhDop18::Merge(volume, SPhDop18::FromSphere(shape->fromCentre, shape->fromRadius));
        volume = SPhDop18::Merge(volume, SPhDop18::FromSphere(shape->toCentre, shape->toRadius));
    }
    if (query->zone != nullptr)
        QorVisitBodiesInBox(query->zone, volume, kQorQueryAll, 0, 0, &bodyQuery, &QorVisitGrabCandidate, query);
    return query->best;
}

// Starts a carry of target, or plays out a miss when target is null. Without a record or a root
// body for the carrier nothing happens at all.
void CQorServer::BeginGrab(u32 slot, SQorEntity* target, bool air)
{
    SQorPlayerRecord* record = GetPlayer(slot);
    SQorEntity* carrierEntity = GetPlayerEntity(slot);
    CPhBody* carrierBody = carrierEntity != nullptr ? PhGetBody(carrierEntity->GetRootBodyHandle()) : nullptr;
    if (record == nullptr || carrierBody == nullptr)
        return;
    const CVector3 down = gravityDir;
    const CJson* form = PlayerConfigOf(slot);
    if (air)
    {
        // With the air spin enabled, the spin settings are written to the record and the air
        // animation is not played.
        if (form != nullptr && form->GetBool("grab|air_spin|enabled", 0) != 0)
        {
            record->airSpinTime = PlayerParam(slot, "grab|air_spin|time");
            // The axis is square to both the facing and gravity: facing (0, 0, 1) with down (0,
            // -1, 0) gives (1, 0, 0). A facing along gravity gives no spin.
            record->airSpin = NormalOrZero(Cross(record->facing, down)) *
                              (PlayerParam(slot, "grab|air_spin|speed") * kQorDegrees);
            record->airSpinCurve[0] = PlayerParam(slot, "grab|air_spin|curve|p");
            record->airSpinCurve[1] = PlayerParam(slot, "grab|air_spin|curve|s");
        }
        else
            PlayAnimation(this, carrierEntity, "squish_animations|", FormString(this, slot, "grab|air_anim"), 0);
    }
    else
        PlayAnimation(this, carrierEntity, "squish_animations|",
                      FormString(this, slot, (record->flags & kSlamming) != 0 ? "grab|slam_anim" : "grab|ground_anim"),
                      0);
    // Applied before the target is checked, so a miss costs the cooldown too.
    ApplyPlayerParamSet(slot, air ? ZYR_SYM("grab|cooldown_air") : ZYR_SYM("grab|cooldown"));
    if (target == nullptr)
    {
        // A miss carries no player, hence the 8 in the third nibble: slot 2 sends 0x821, with an
        // id of all ones.
        SendCarryEvent(this, static_cast<u16>(0x801 | slot << 4), {0.0f, 0.0f, 0.0f}, ~0ull);
        return;
    }
    for (SQorBodyIterator it = target->BodiesBegin(); !it.AtEnd(); it.Next())
        if (CPhBody* body = it.Body())
            body->Wake(true, false);
    CPhBody* targetBody = PhGetBody(target->GetRootBodyHandle());
    if (target->id == ballId && targetBody != nullptr)
        BallInteract(slot, 2, targetBody->previousLinearVelocity, 0.0f);
    // The carrier's kCarryHeld must be clear: together with carriedId this is what makes
    // QorVisitGrabCandidate pass over the target from now on.
    record->flags &= ~(kCarryHeld | SQorPlayerRecord::kShootReleased | SQorPlayerRecord::kChargeReleased);
    record->carriedId = target->id;

    const i64 carriedSlot = FindPlayerSlotOfEntity(target->id);
    SQorPlayerRecord* carried = carriedSlot >= 0 ? GetPlayer(static_cast<u64>(carriedSlot)) : nullptr;
    if (carried != nullptr)
    {
        // The grabbed player's own grab is ended and the uncarry hook run before it is marked as
        // the carried side. Its carrierId is the counterpart of the carriedId set above.
        EndGrab(*this, *carried);
        GetRuleHooks().uncarry(this, carried);
        carried->flags |= kCarryHeld | kCarriedMarks;
        carried->carrierId = carrierEntity->id;
        EndShield(static_cast<u32>(carriedSlot));
        target->FinishBlock();
    }
    const f32 carrierRadius = BodyRadius(carrierBody);
    // A tall entity (flag bit 20) is carried by its height, anything else by its radius.
    constexpr u64 kCarriedByHeight = 1ull << 20;
    f32 carriedExtent = 0.0f;
    if (targetBody != nullptr)
        carriedExtent = (target->flags & kCarriedByHeight) != 0 ? targetBody->bounds.max[1] - targetBody->bounds.min[1]
                                                                : BodyRadius(targetBody);
    // The carry record is optional: if none can be added, the rest of the grab still goes ahead.
    // The fields hold the carrier's radius at 0, the carried extent at 4 and four bytes of
    // clockMicros at 32.
    if (SQorCarry* carry = AddCarry())
    {
        carry->carrierId = carrierEntity->id;
        carry->carriedId = target->id;
        std::memcpy(carry->fields, &carrierRadius, 4);
        std::memcpy(carry->fields + 4, &carriedExtent, 4);
        std::memcpy(carry->fields + 32, &clockMicros, 4);
    }
    record->grabStart = clockMicros;
    if (carried != nullptr)
        carried->grabStart = clockMicros;
    // No slot owns the target while it is carried; Throw writes the thrower's slot again for
    // anything that is not a player.
    target->ownerSlot = -1;
    // A carried player brings its own compression factor, while an object uses the one of the
    // player carrying it.
    const f32 k = carried != nullptr ? PlayerParam(static_cast<u32>(carriedSlot), "grab|carried|compression")
                                     : PlayerParam(slot, "grab|carry|object_compression");
    // A carrier radius of 0.5 at 0.4 and an extent of 1 at 0.3 give c = 0.5; the vector below
    // points against gravity, (0, 0.5, 0) for down (0, -1, 0).
    const f32 c = PlayerParam(slot, "grab|carry|compression") * carrierRadius + k * carriedExtent;
    const CVector3 compression = down * -c;
    char path[512];
    FormatString512(path, "stretch_animations|%s", FormString(this, slot, "grab|carried|anim"));
    target->PlayStretch(commonConfig, path, carrierBody->self, compression);
    if (CPhZone* zone = carrierBody->Zone(); zone != nullptr && targetBody != nullptr)
    {
        // The two are held together, so their bodies are entered as an exception pair, and the
        // target also with each force field of the carrier. A failed entry is reported and the
        // grab goes on.
        ReportError(zone->exceptionSet.AddPair(carrierBody->self, targetBody->self, 0xFFFF, 0.0f), kLogError);
        for (SQorBodyIterator it = carrierEntity->ForceFieldsBegin(); !it.AtEnd(); it.NextForceField())
            ReportError(zone->exceptionSet.AddPair(targetBody->self, it.handles[it.index], 0xFFFF, 0.0f), kLogError);
    }
    AwardScoreEvent(slot, carried != nullptr ? "carry|player_grab" : "carry|object_grab", 0.0f);
    if (carried != nullptr)
        AwardScoreEvent(static_cast<u32>(carriedSlot), "carry|grabbed", 0.0f);
    const u32 carriedNibble = carried != nullptr ? static_cast<u32>(carriedSlot) : 8u;
    SendCarryEvent(this, static_cast<u16>(1 | slot << 4 | carriedNibble << 8), compression, target->id);
}

// Returns 1 after a throw, and 0 with nothing changed when the record, the thrower's body or the
// thrown entity is missing. It does not itself clear carriedId.
u32 CQorServer::Throw(SQorPlayerRecord* record, u32 slot, f32 chargeLevel, SQorEntity* thrown)
{
    SQorEntity* entity = GetPlayerEntity(slot);
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (record == nullptr || body == nullptr || thrown == nullptr)
        return 0;
    const i64 thrownSlot = FindPlayerSlotOfEntity(thrown->id);
    SQorPlayerRecord* victim = thrownSlot >= 0 ? GetPlayer(static_cast<u64>(thrownSlot)) : nullptr;
    const bool isBall = victim == nullptr && PathStartsWithComponent(thrown->category, "actor|npc|ball");
    const char* target = victim != nullptr ? "player" : (isBall ? "ball" : "object");
    // throwKind holds a symbol, but the config keys are built from text, such as
    // "throw|long|ball|damage"; a kind other than these two needs its name looked up.
    const char* kind = record->throwKind == ZYR_SYM("throw|short")  ? "throw|short"
                       : record->throwKind == ZYR_SYM("throw|long") ? "throw|long"
                                                                    : GetSymbolName(record->throwKind);
    char key[512];
    FormatString512(key, "%s|%s|damage_interpolate", kind, target);
    const CJson* form = PlayerConfigOf(slot);
    const bool interpolate = form != nullptr && form->GetBool(key, 0) != 0;
    FormatString512(key, "%s|%s|damage", kind, target);
    SQorPlayerState* state = GetPlayerState(slot);
    const f32 levelA = state != nullptr ? DequantizeLevel63(&state->LevelA()) : 0.0f;
    const f32 levelB = state != nullptr ? DequantizeLevel63(&state->LevelB()) : 1.0f;
    const SQorDamageValues row = LookupDamageCurve(slot, CSymbol64(CSymbol64::HashString(key)), levelA, levelB,
                                                   chargeLevel, interpolate);
    const CVector3 down = gravityDir;
    // A copy, because LaunchVelocity takes the facing by pointer; the record's own facing is not
    // touched through it.
    CVector3 facing = record->facing;
    CVector3 v;
    LaunchVelocity(&v, body, row.transferred, row.transferredOut, row.transferredUp, down, &facing);
    if (victim != nullptr)
    {
        // A thrown player gets v through the damage call, not by a direct change to its body as
        // objects do below.
        ApplyPlayerDamage(ZYR_SYM("throw"), victim, static_cast<u32>(thrownSlot), NormalOrZero(v), v, row, slot,
                          false, true, false);
        victim->flags |= SQorPlayerRecord::kThrown;
    }
    else
    {
        FormatString512(key, "%s|damage_speed", kind);
        thrown->ownerReleaseSpeed = PlayerParam(slot, key);
        thrown->ownerSlot = static_cast<i32>(slot);
        if (CPhBody* thrownBody = PhGetBody(thrown->GetRootBodyHandle()))
        {
            thrown->StopBodyMotion();
            // Adding the difference brings the body to exactly v whatever motion is left: from (1,
            // 0, 0) to a v of (4, 3, 0) it adds (3, 3, 0).
            thrownBody->AddLinearVelocity(v - thrownBody->linearVelocity, false);
            // The axis is up crossed with v, so the body turns as if rolling forward along its
            // path; a v straight up or down gives no spin.
            if (row.spin > 0.0f)
                thrownBody->AddAngularVelocity(NormalOrZero(Cross(down * -1.0f, v)) * row.spin);
        }
        if (isBall)
            BallInteract(slot, 3, {0.0f, 0.0f, 0.0f}, 0.0f);
    }
    PlayAnimation(this, entity, "bend_animations|", FormString(this, slot, "throw|anim"), 1);
    if (IsOffline())
        entity->PlayEventByName("events|player|throwbegin");
    // The ground or air cooldown is chosen by whether the thrower is standing, not by the state of
    // what was thrown.
    FormatString512(key, "%s|cooldown|%s", kind, (entity->flags & SQorEntity::kFlagStanding) != 0 ? "ground" : "air");
    ApplyPlayerParamSet(slot, CSymbol64(CSymbol64::HashString(key)));
    entity->StopBodyMotion();
    if (victim != nullptr)
    {
        AwardScoreEvent(slot, "carry|player_throw", 0.0f);
        AwardScoreEvent(static_cast<u32>(thrownSlot), "carry|thrown", 0.0f);
    }
    else
        AwardScoreEvent(slot, "carry|object_throw", 0.0f);
    // Both ends count, so a charge level equal to either limit is perfect.
    const bool perfect =
        PlayerParam(slot, "throw|perfect[0]") <= chargeLevel && chargeLevel <= PlayerParam(slot, "throw|perfect[1]");
    // A throw kind outside this table adds only to the total below. These counts rise for thrown
    // objects as well as for players.
    const struct
    {
        CSymbol64 kind;
        const char* count;
        const char* perfectCount;
        u8 nibble;
    } kinds[] = {{ZYR_SYM("throw|short"), "ThrowPlayerLob", "ThrowPlayerLobPerfect", 0x30},
                 {ZYR_SYM("throw|long"), "ThrowPlayerToss", "ThrowPlayerTossPerfect", 0x20}};
    for (const auto& k : kinds)
    {
        if (record->throwKind != k.kind)
            continue;
        AddStatCount(slot, k.count, 1);
        if (perfect)
        {
            AddStatCount(slot, k.perfectCount, 1);
            // The kind sits in the high nibble and the slot in the low one: a short throw by slot
            // 2 sends 0x32. It goes to the thrower's peer, or to kPeerIdSelf when the record has
            // no valid one.
            const u8 message = static_cast<u8>(k.nibble | slot);
            const u64 peer = record->connection.peerId != kPeerIdInvalid ? record->connection.peerId : kPeerIdSelf;
            SendEvent(ZYR_SYM("SQorPerfectEvent"), &message, 1, nullptr, 0, peer);
        }
    }
    AddStatCount(slot, "ThrowPlayerTotal", 1);
    return 1;
}
} // namespace NZyrEngine
