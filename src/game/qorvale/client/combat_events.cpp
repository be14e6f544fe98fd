// The player combat messages a client presents as events: a player's death, a trib's impact and a power's use.
// Slots travel in 4-bit fields; 8 or more names no player.
#include "game/qorvale/client/effect_actor.h"
#include "game/qorvale/client/entity_events.h"
#include "game/qorvale/client/qor_client.h"
#include "json/json.h"
#include "numerics/matrix.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace NZyrEngine
{
namespace
{
// Lengths at or below this count as no direction at all: dividing by one would scale by 8,388,608
// or more and turn rounding noise into an axis.
constexpr f32 kTinyLength = 1.1920929e-7f; // 2^-23

CVector3 ReadVector3(const u8* bytes, u64 offset)
{
    return {ReadMessageValue<f32>(bytes, offset), ReadMessageValue<f32>(bytes, offset + 4),
            ReadMessageValue<f32>(bytes, offset + 8)};
}

// The text at key of slot's class configuration; "" without one.
const char* SlotConfigString(const CQorClient* client, u64 slot, const char* key)
{
    // The range test comes before the array access, because a 4-bit slot field can hold up to 15
    // and just 0 to 7 are players.
    const CJson* config = slot < 8 ? client->playerConfigs[slot] : nullptr;
    return config != nullptr ? config->GetString(key, "") : "";
}

// Starts the ripple "ripple_animations|<name>" of the common configuration on entity along axis.
void PlayNamedRipple(CQorClient* client, SQorEntity* entity, const char* name, const CVector3& axis)
{
    // An empty name is not filtered out: the path then ends after the bar and PlayRipple is still
    // called with it.
    const std::string path = std::string("ripple_animations|") + name;
    entity->PlayRipple(client->commonConfig, path.c_str(), axis);
}

// The rotation whose z axis points along direction with its y axis towards world up; identity for a zero
// direction. A direction straight up or down takes world z as its reference instead.
CVector4 LookRotation(const CVector3& direction)
{
    const f32 length = Length(direction);
    // The negated comparison also catches a length that is not a number, which a plain "length <=
    // kTinyLength" would let through.
    if (!(length > kTinyLength))
        return {0.0f, 0.0f, 0.0f, 1.0f};
    const CVector3 forward = direction * (1.0f / length);
    // For a forward of (0, 0, 1) this gives right = (1, 0, 0) and then up = (0, 1, 0), the
    // unrotated axes.
    CVector3 right = Cross({0.0f, 1.0f, 0.0f}, forward);
    // Near the vertical the cross product shrinks towards zero and could not be normalized. With
    // the z reference, straight up and straight down both end with up = (0, 0, -1).
    if (Length(right) <= 1e-4f)
        right = Cross(forward, {0.0f, 0.0f, 1.0f});
    // The cross product is as long as the sine of the angle between its inputs, so it needs
    // scaling. The up vector does not, being the product of two perpendicular unit vectors.
    right = right * (1.0f / Length(right));
    const CVector3 up = Cross(forward, right);
    const CMatrix33 rows = {{right.x, right.y, right.z, up.x, up.y, up.z, forward.x, forward.y, forward.z}};
    CVector4 q;
    QuatFromMatrix33(&q, rows);
    QuatNormalize(&q);
    return q;
}

// The values must come in the order of kParms: damage, impulse, stun, tribloss. For the event
// "events|player|combat|attack" the first one goes to "events|player|combat|attack|parms|damage".
void SetHitParms(SQorEntity* entity, const char* event, const f32 values[4])
{
    static const char* const kParms[4] = {"%s|parms|damage", "%s|parms|impulse", "%s|parms|stun",
                                          "%s|parms|tribloss"};
    char name[192];
    for (u32 i = 0; i < 4; ++i)
    {
        // The table entry itself is the format string, so each entry must hold exactly one %s,
        // which takes the event.
        std::snprintf(name, sizeof(name), kParms[i], event);
        entity->SetParmByName(name, values[i]);
    }
}
} // namespace

void CQorClient::PlayActivatePowerEvents(u64 slot, CSymbol64 power)
{
    SQorEntity* player = GetPlayerEntity(slot);
    const char* text = GetSymbolName(power);
    // Without text the path would end in a bare bar and name no power, so nothing is played.
    if (player == nullptr || text[0] == '\0')
        return;
    char event[192];
    std::snprintf(event, sizeof(event), "%s|%s", "events|player|activate_power", text);
    PlayEntityEvent(player, event);
}

// Handles the two sides independently, so a death without a killer still hides the victim. The
// unnamed argument is the kind of death, which has no effect here; OnPlayerDeath picks its own
// event from it.
void CQorClient::OnPlayerKilled(u64 victim, u32, u64 killer)
{
    char event[96];
    if (victim < 8)
    {
        // The slot is cleared before the entity lookup, so it is given up even when the victim has
        // no entity here.
        activePlayerIds[victim] = ~0ull;
        if (SQorEntity* player = GetPlayerEntity(victim))
        {
            player->Hide();
            // A client with a parent only hides the player; its animations and bodies are left
            // alone.
            if (parent == nullptr)
            {
                player->StopAnimations();
                player->RemoveBodiesFromWorld();
            }
            if (killer < 8)
            {
                // Slots count from 0 and the event names from 1: a killer in slot 2 plays
                // "killed_by_player_3" on the victim.
                std::snprintf(event, sizeof(event), "events|player|notification|killed_by_player_%llu",
                              static_cast<unsigned long long>(killer + 1));
                PlayEntityEvent(player, event);
            }
        }
    }
    if (killer < 8)
        if (SQorEntity* player = GetPlayerEntity(killer))
        {
            std::snprintf(event, sizeof(event), "events|player|notification|killed_player_%llu",
                          static_cast<unsigned long long>(victim + 1));
            PlayEntityEvent(player, event);
        }
}

// One 16-bit word holds it all, from the low bits up: killer, victim, kind. 0x0352 means killer 2,
// victim 5, kind 3, so slot 2 plays "score_kill" and slot 5 "smashed_death".
void OnPlayerDeath(CQorClient* client, const SQorServerMessageView& view)
{
    const u16 word = ReadMessageValue<u16>(view.fixed, 0);
    const u64 killer = word & 0xF;
    const u64 victim = (word >> 4) & 0xF;
    const u32 kind = (word >> 8) & 0xF;
    // Runs first, so the victim is already hidden and the numbered notifications precede the
    // general ones below.
    client->OnPlayerKilled(victim, kind, killer);
    if (killer < 8)
        client->PlayEntityEvent(client->GetPlayerEntity(killer), "events|player|notification|score_kill");
    // Kind 3 wins over the killer. For the other kinds a valid killer slot gives "falling_death",
    // and 8 or more gives "suicide".
    if (victim < 8)
        client->PlayEntityEvent(client->GetPlayerEntity(victim),
                                kind == 3      ? "events|player|notification|smashed_death"
                                : killer < 8 ? "events|player|notification|falling_death"
                                               : "events|player|notification|suicide");
}

void OnTribImpact(CQorClient* client, const SQorServerMessageView& view)
{
    const u8 kind = view.fixed[0] & 0xF;
    SQorEntity* trib = client->FindEntity(ReadMessageValue<u64>(view.fixed, 13));
    if (trib == nullptr)
        return;
    // Played before the reset below, so the event still runs with the trib's projectile parameter
    // and category unchanged.
    client->PlayEntityEvent(trib, kind == 0   ? "events|trib|reverted"
                                  : kind == 1 ? "events|trib|hitbreakable"
                                              : "events|trib|hitother");
    if (kind != 0)
        return;
    // A reverted trib is an ordinary trib again.
    trib->SetParmByName("events|trib|parms|projectile", 0.0f);
    if (client->parent == nullptr)
        std::snprintf(trib->category, sizeof(trib->category), "%s", "actor|npc|trib");
}

void OnPlayerDamage(CQorClient* client, const SQorServerMessageView& view)
{
    // The slot is a full 32-bit value here, not a 4-bit field.
    SQorEntity* player = client->GetPlayerEntity(ReadMessageValue<u32>(view.fixed, 4));
    if (player == nullptr)
        return;
    const u64 slot = ReadMessageValue<u32>(view.fixed, 4);
    const CSymbol64 kindSymbol(ReadMessageValue<u64>(view.fixed, 8));
    const char* kind = client->GetSymbolName(kindSymbol);
    // The ripple runs along the damage direction, straight down when that has no usable length.
    const CVector3 direction = ReadVector3(view.fixed, 20);
    const f32 length = Length(direction);
    // The finite test matters for huge components: an infinite length would pass the first
    // comparison and then scale the direction down to zero.
    const CVector3 axis = length > kTinyLength && std::isfinite(length) ? direction * (1.0f / length)
                                                                        : CVector3{0.0f, -1.0f, 0.0f};
    const char* anim = SlotConfigString(client, slot,
                                        kindSymbol == CSymbol64(CSymbol64::HashString("alliancebeacon"))
                                            ? "damage|field_anim"
                                            : "damage|anim");
    PlayNamedRipple(client, player, anim, axis);
    // The parameters go in before the event is played, so that it starts with this hit's values.
    // The direction is stored as it was sent, not as the normalized ripple axis.
    player->SetParmByName("events|player|combat|damage|parms|damagedealt", ReadMessageValue<f32>(view.fixed, 16));
    player->SetParmByName("events|player|combat|damage|parms|direction|x", ReadMessageValue<f32>(view.fixed, 20));
    player->SetParmByName("events|player|combat|damage|parms|direction|y", ReadMessageValue<f32>(view.fixed, 24));
    player->SetParmByName("events|player|combat|damage|parms|direction|z", ReadMessageValue<f32>(view.fixed, 28));
    char event[192];
    // The damage kind picks the event as well as the ripple: "alliancebeacon" plays
    // "events|player|combat|damage|alliancebeacon".
    std::snprintf(event, sizeof(event), "%s|%s", "events|player|combat|damage", kind);
    client->PlayEntityEvent(player, event);
}

// The low four bits are the kind and the next four the carrier's slot, so 0x31 is kind 1 by slot
// 3. Whether the carried entity can be found decides between a failed attempt and a real action.
void OnPlayerCarryEvent(CQorClient* client, const SQorServerMessageView& view)
{
    const u16 word = ReadMessageValue<u16>(view.fixed, 0);
    const u32 kind = word & 0xF;
    SQorEntity* carrier = client->GetPlayerEntity((word >> 4) & 0xF);
    SQorEntity* carried = client->FindEntity(ReadMessageValue<u64>(view.fixed, 14));
    if (carried == nullptr)
    {
        // Just kinds 0 and 1 have a failure event; a release or toss of an entity that is gone
        // plays nothing.
        if (kind == 0)
            client->PlayEntityEvent(carrier, "events|player|grabnotallowed");
        else if (kind == 1)
            client->PlayEntityEvent(carrier, "events|player|grabfail");
        return;
    }
    if (carrier == nullptr)
        return;
    // On an existing entity a kind that is neither a grab nor a release (0 among them) is a toss.
    const u32 action = kind == 1 ? 0 : kind == 2 ? 1 : 2;
    // The three tables share one index, 0 for a grab, 1 for a release and 2 for a toss, so their
    // rows must stay in the same order.
    static const char* const kCarrier[3] = {"events|player|grabbing", "events|player|lettinggo",
                                            "events|player|tossing"};
    static const char* const kCarriedPlayer[3] = {"events|player|beinggrabbed", "events|player|beingletgo",
                                                  "events|player|beingtossed"};
    static const char* const kCarriedEntity[3] = {"events|entity|grabbed", "events|entity|beingletgo",
                                                  "events|entity|beingtossed"};
    client->PlayEntityEvent(carrier, kCarrier[action]);
    // A slot below 8 on the carried entity means it is itself a player, which has events of its
    // own.
    client->PlayEntityEvent(carried, carried->playerSlot < 8 ? kCarriedPlayer[action] : kCarriedEntity[action]);
}

// The low four bits of the word are the shooter's slot, and the bits from 5 up go to each trib as
// its count: 0x64 is slot 4 with a count of 3. The tribs are handled first, so they are still
// launched when the shooter has no entity.
void OnTribFire(CQorClient* client, const SQorServerMessageView& view)
{
    const u32 word = ReadMessageValue<u32>(view.fixed, 0);
    const f32 timeout = ReadMessageValue<f32>(view.fixed, 4);
    // One 32-byte record per fired trib, as many as the tail holds whole.
    const u64 records = view.tailSize / 32;
    // Sums the velocities of the tribs that were found and have a body; the recoil below is its
    // opposite.
    CVector3 volley = {0.0f, 0.0f, 0.0f};
    client->lastTribFireRecords = records;
    // Tribs the server fired for a local player without its prediction are pulled onto its aim ray.
    auto* shooterPlayer = static_cast<SQorLocalPlayer*>(client->GetPlayerController(word & 0xF));
    for (u64 i = 0; i < records; ++i)
    {
        // A record starts with the trib's id, followed by its velocity at byte 8. A trib that is
        // not found drops its whole record, so it adds nothing to the recoil.
        SQorEntity* trib = client->FindEntity(ReadMessageValue<u64>(view.tail, 32 * i));
        if (trib == nullptr)
            continue;
        trib->SetParmByName("events|trib|parms|projectile", 1.0f);
        trib->SetParmByName("events|trib|parms|count", static_cast<f32>(word >> 5));
        trib->SetParmByName("events|trib|parms|timeout", timeout);
        if (shooterPlayer != nullptr)
            shooterPlayer->QueueShotAlignment(trib->id);
        if (CPhBody* body = PhGetBody(trib->GetRootBodyHandle()))
        {
            body->userData0 = 0;
            const CVector3 velocity = ReadVector3(view.tail, 32 * i + 8);
            // Adding the difference lands on the message's velocity whatever the body had before:
            // at 2 with 10 wanted, 8 is added. A client with a parent leaves the body alone but
            // still counts the velocity in the volley.
            if (client->parent == nullptr)
                body->AddLinearVelocity(velocity - body->linearVelocity, false);
            volley = volley + velocity;
        }
        client->PlayEntityEvent(trib, "events|trib|fired");
    }
    const u64 shooterSlot = word & 0xF;
    SQorEntity* shooter = client->GetPlayerEntity(shooterSlot);
    if (shooter == nullptr)
        return;
    client->PlayEntityEvent(shooter, "events|player|primaryfire|shoot");
    // The shooter recoils against the volley.
    const f32 length = Length(volley);
    // Velocities that cancel out leave no direction, and the ripple is skipped. The negative
    // factor normalizes and reverses in one step: a volley of (0, 0, 20) gives the axis (0, 0,
    // -1).
    if (length > kTinyLength && std::isfinite(length))
        PlayNamedRipple(client, shooter, SlotConfigString(client, shooterSlot, "fire|anim"), volley * (-1.0f / length));
}

void OnPlayRipple(CQorClient* client, const SQorServerMessageView& view)
{
    SQorEntity* entity = client->FindEntity(ReadMessageValue<u64>(view.fixed, 0));
    if (entity == nullptr)
        return;
    // The axis is passed on as sent, without the normalizing that the damage and fire ripples do.
    PlayNamedRipple(client, entity, client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(view.fixed, 8))),
                    ReadVector3(view.fixed, 16));
}

void OnPlayerHit(CQorClient* client, const SQorServerMessageView& view)
{
    const u16 word = ReadMessageValue<u16>(view.fixed, 0);
    const u32 kind = word & 0xF;
    const u64 attackerSlot = (word >> 4) & 0xF;
    const SQorEntity* attacker = client->GetPlayerEntity(attackerSlot);
    const SQorEntity* defender = client->GetPlayerEntity((word >> 8) & 0xF);
    const CPhBody* attackerBody = attacker != nullptr ? PhGetBody(attacker->GetRootBodyHandle()) : nullptr;
    const CPhBody* defenderBody = defender != nullptr ? PhGetBody(defender->GetRootBodyHandle()) : nullptr;
    // Both bodies are required, because the effect's rotation comes from the line between their
    // centres.
    if (attackerBody == nullptr || defenderBody == nullptr)
        return;
    // The ids are kept so that the players can be looked up again after the effect actor is made.
    const u64 attackerId = attacker->id;
    const u64 defenderId = defender->id;
    static const char* const kEvents[5] = {"events|player|combat|bump", "events|player|combat|deflection",
                                           "events|player|combat|attack", "events|player|combat|tribhit",
                                           "events|player|combat|tribdeflect"};
    // Kinds outside the table count as an attack, which keeps the index within 0 to 4: kind 9 uses
    // entry 2.
    const char* event = kEvents[kind == 0 || kind == 1 || kind == 3 || kind == 4 ? kind : 2];
    // damage, impulse, stun, tribs lost
    const f32 values[4] = {ReadMessageValue<f32>(view.fixed, 6), ReadMessageValue<f32>(view.fixed, 10),
                           ReadMessageValue<f32>(view.fixed, 14), ReadMessageValue<f32>(view.fixed, 2)};
    // Points from the attacker to the defender; coinciding centres give the identity rotation.
    const CVector4 rotation = LookRotation(defenderBody->centre - attackerBody->centre);
    // The slot ~0 names no player and useCommon is false, so the actor plays from the client
    // configuration.
    const u64 actorId = CreateEffectActor(client, event, ReadVector3(view.fixed, 18), rotation, false, ~0ull);
    // The effect actor may have moved the players' records in the table.
    SQorEntity* const entities[3] = {client->FindEntity(actorId), client->FindEntity(attackerId),
                                     client->FindEntity(defenderId)};
    for (SQorEntity* entity : entities)
        if (entity != nullptr)
            SetHitParms(entity, event, values);
    bool played = true;
    // Just a bump can be too weak to play. The effect actor and the parameters above are not held
    // back by this, only the two players' events.
    if (kind == 0)
    {
        char key[192];
        std::snprintf(key, sizeof(key), "%s|threshold", event);
        const CJson* config = client->playerConfigs[attackerSlot];
        // An impulse equal to the threshold still plays: with a threshold of 5, 5 passes and 4.9
        // does not. A missing threshold counts as 0.
        played = !((config != nullptr ? config->GetFloat(key, 0.0f) : 0.0f) > values[1]);
    }
    if (played)
    {
        char side[192];
        std::snprintf(side, sizeof(side), "%s|attacker", event);
        client->PlayEntityEvent(entities[1], side);
        std::snprintf(side, sizeof(side), "%s|defender", event);
        client->PlayEntityEvent(entities[2], side);
    }
    // The trib has its own id in the message and its event does not depend on the threshold test.
    client->PlayEntityEvent(client->FindEntity(ReadMessageValue<u64>(view.fixed, 30)),
                            kind == 4 ? "events|trib|deflected" : "events|trib|hitplayer");
}
} // namespace NZyrEngine
