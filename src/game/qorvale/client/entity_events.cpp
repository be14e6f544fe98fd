// The server's entity-level messages as events on the client's entities: damage, destruction, bounces, kicks,
// explosions, goals, hiding and showing, score and trophy events, the ball and the glob; and the match statistics,
// awards and rankings the post-match screens read. A message about an entity that does not exist does nothing.
#include "game/qorvale/client/entity_events.h"
#include "game/qorvale/client/model_materials.h"

#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/round_handlers.h"
#include "json/json.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace NZyrEngine
{
namespace
{
// Reads three consecutive 32-bit floats, 12 bytes in all, which is why the vectors in
// OnEntityBounce sit at offsets 8, 20 and 32. The caller must know that 12 bytes exist from the
// offset on.
CVector3 ReadVector(const u8* bytes, u64 offset)
{
    return {ReadMessageValue<f32>(bytes, offset), ReadMessageValue<f32>(bytes, offset + 4),
            ReadMessageValue<f32>(bytes, offset + 8)};
}

// A plain prefix test that asks for no '|' after the prefix, so "actor|npc|ball" also accepts any
// longer word beginning with "ball". HasCategoryComponents is the stricter test on whole
// components.
bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Player slots run from 0 to 7, so an entity that is not a player must hold 8 or more here. The
// entity must not be null.
bool IsPlayerEntity(const SQorEntity* entity)
{
    return entity->playerSlot < 8;
}

bool IsCompound(const SQorEntity* entity)
{
    return StartsWith(entity->category, "actor|compound");
}

// The real at "assets|<asset>|<key>" of the common configuration.
f32 AssetReal(CQorClient* client, const SQorEntity* entity, const char* key, f32 def)
{
    char path[160];
    // For an asset "crate" and the key "deathdelay" this looks up "assets|crate|deathdelay"; a key
    // absent from the configuration yields def. Paths over 159 characters are cut.
    std::snprintf(path, sizeof(path), "assets|%s|%s", entity->assetName, key);
    return client->commonConfig.GetFloat(path, def);
}

// The ball interactions by kind (bits 8-11 of the interaction word); any other kind is an attack.
const char* BallKindName(u32 kind)
{
    // Kind 4 has no case of its own, so it reads as an attack together with 0 and 8 to 15.
    switch (kind)
    {
    case 1:
        return "carry";
    case 2:
        return "grab";
    case 3:
        return "throw";
    case 5:
        return "bump";
    case 6:
        return "shoot";
    case 7:
        return "hitwiththrown";
    default:
        return "attack";
    }
}
} // namespace

// Reads a counter as a whole number, 0 when the set lacks it. A float counter is truncated before
// an average is taken: a sum of 7.9 over a count of 2 gives 7 / 2 = 3, where GetStatReal gives
// 3.95.
i64 GetStatInteger(const CQorStatSet& set, CSymbol64 counterName)
{
    const CQorStatCounter* counter = set.Find(counterName);
    if (counter == nullptr)
        return 0;
    const i64 value = counter->kind == kStatKindFloat ? static_cast<i64>(counter->GetFloat()) : counter->GetInt();
    // An average counter holds a sum and a count; a count of 0 must be caught here because integer
    // division by zero is undefined.
    if (counter->mode == kStatModeAverage)
        return counter->count != 0 ? value / static_cast<i64>(counter->count) : 0;
    return value;
}

// The same lookup as GetStatInteger with the division done in floats, so an integer sum of 7 over
// a count of 2 gives 3.5. A missing counter or an empty average gives 0.
f32 GetStatReal(const CQorStatSet& set, CSymbol64 counterName)
{
    const CQorStatCounter* counter = set.Find(counterName);
    if (counter == nullptr)
        return 0.0f;
    const f32 value =
        counter->kind == kStatKindFloat ? counter->GetFloat() : static_cast<f32>(counter->GetInt());
    if (counter->mode == kStatModeAverage)
        return counter->count != 0 ? value / static_cast<f32>(counter->count) : 0.0f;
    return value;
}

// Accepts a null entity, which lets the handlers pass the result of a lookup straight in. With
// recordEvents set, the event is logged before it is played, whether or not the play succeeds.
void CQorClient::PlayEntityEvent(SQorEntity* entity, const char* event)
{
    if (entity == nullptr)
        return;
    if (recordEvents)
    {
        // The effects jobs play events from several workers.
        const std::lock_guard<std::mutex> lock(eventLogLock);
        // The lock covers only this append and is released before the event is played, so workers
        // do not wait for each other's scripts.
        eventLog.push_back({entity->id, event});
    }
    (void)entity->PlayEventByName(event);
}

// Tells up to three parties about one hit: the compound, the entity that dealt it and the credited
// player. Without the compound nothing happens; the other two are optional.
void OnDamageCompound(CQorClient* client, const SQorServerMessageView& view)
{
    SQorEntity* compound = client->FindEntity(ReadMessageValue<u64>(view.fixed, 24));
    if (compound == nullptr)
        return;
    const f32 damage = ReadMessageValue<f32>(view.fixed, 0);
    const f32 power = ReadMessageValue<f32>(view.fixed, 8);
    const u32 owner = ReadMessageValue<u32>(view.fixed, 12);
    const f32 health = AssetReal(client, compound, "compound|health", 0.0f);
    // d × (1 / h): a health of 0 gives infinity or not-a-number, both clamped to no health left.
    const f32 left = 1.0f - damage * (1.0f / health);
    // The damage is set against the full health on each message and nothing is summed here: damage
    // 50 on health 200 leaves 0.75, and a later message with 100 leaves 0.5. Negative damage would
    // exceed 1 and is clamped. Testing left > 0 first is what sends not-a-number to 0.
    const f32 fraction = left > 0.0f ? (left < 1.0f ? left : 1.0f) : 0.0f;
    ApplyCompoundDamageMaterials(compound, client->commonConfig, fraction);
    // Parameters are set before the event is played, so whatever the event starts finds the values
    // of this hit. The other handlers keep the same order.
    compound->SetParmByName("events|entity|parms|collpower", power);
    compound->SetParmByName("events|compound|parms|damage", fraction);
    client->lastCompoundFraction = fraction;
    client->PlayEntityEvent(compound, "events|compound|damage");
    SQorEntity* damaging = client->FindEntity(ReadMessageValue<u64>(view.fixed, 16));
    // The credit starts with the owner slot from the message and moves to the damaging entity's
    // own slot when that entity is a player. A thrown object therefore still credits its owner.
    u64 credited = owner;
    if (damaging != nullptr)
    {
        if (IsPlayerEntity(damaging))
            credited = damaging->playerSlot;
        else
        {
            damaging->SetParmByName("events|entity|parms|collpower", power);
            // Damage of 0 or less is reported to the damaging object as its own destruction rather
            // than as damage dealt.
            client->PlayEntityEvent(damaging, damage > 0.0f ? "events|entity|dealdamage" : "events|entity|destroyobject");
        }
    }
    if (SQorEntity* player = client->GetPlayerEntity(credited))
    {
        player->SetParmByName("events|player|object|parms|impulse", power);
        client->PlayEntityEvent(player, "events|player|object|damaged");
    }
}

// Works in two steps: a player's slot is first taken out of play, then the entity is removed like
// any other, at once or after its asset's death delay.
void OnDestroyEntity(CQorClient* client, const SQorServerMessageView& view)
{
    const u64 id = ReadMessageValue<u64>(view.fixed, 0);
    for (u64 slot = 0; slot < 8; ++slot)
        if (client->playerIds[slot] == id)
        {
            // All bits set marks the slot as having no active player. The entry in playerIds is
            // left as it is.
            client->activePlayerIds[slot] = ~0ull;
            if (SQorEntity* player = client->FindEntity(id))
            {
                player->Hide();
                if (client->parent == nullptr)
                {
                    player->StopAnimations();
                    player->RemoveBodiesFromWorld();
                }
            }
            break;
        }
    SQorEntity* entity = client->FindEntity(id);
    if (entity == nullptr)
        return;
    const f32 delay = AssetReal(client, entity, "deathdelay", 0.0f);
    // Only a positive delay keeps the entity for a while; a missing setting reads as 0 and removes
    // it straight away.
    if (delay > 0.0f)
    {
        char path[160];
        std::snprintf(path, sizeof(path), "assets|%s|deathphysics", entity->assetName);
        // Without a "deathphysics" setting the bodies leave the world at once, although the entity
        // itself stays until its countdown ends.
        const bool keepPhysics = client->commonConfig.GetBool(path, 0) != 0;
        client->PlayEntityEvent(entity, "events|entity|condemned");
        entity->flags |= SQorEntity::kFlagCondemned;
        // From here the countdown decides how long the entity lasts, and the return below skips
        // the immediate RemoveEntity.
        entity->removeCountdown = delay;
        entity->SetBodiesInWorld(keepPhysics);
        return;
    }
    (void)client->RemoveEntity(id);
}

// Picks the bounce event by what the entity is, players first, then by category prefix, with a
// general event for the rest.
void OnEntityBounce(CQorClient* client, const SQorServerMessageView& view)
{
    SQorEntity* entity = client->FindEntity(ReadMessageValue<u64>(view.fixed, 0));
    if (entity == nullptr)
        return;
    entity->SetCollisionFxParms(ReadVector(view.fixed, 8), ReadVector(view.fixed, 20));
    // Only the length of the third vector is used: (3, 0, 4) gives a speed of 5.
    const f32 speed = Length(ReadVector(view.fixed, 32));
    if (IsPlayerEntity(entity))
    {
        entity->SetParmByName("events|player|object|parms|impulse", speed);
        client->PlayEntityEvent(entity, "events|player|notification|bounce");
        return;
    }
    entity->SetParmByName("events|entity|parms|collpower", speed);
    if (StartsWith(entity->category, "actor|bomb"))
        client->PlayEntityEvent(entity, "events|bomb|bounce");
    else if (StartsWith(entity->category, "actor|npc|ball"))
        client->PlayEntityEvent(entity, "events|ball|bounce");
    else if (StartsWith(entity->category, "actor|npc|trib|projectile"))
    {
        client->PlayEntityEvent(entity, "events|trib|projectile|bounce");
        // A negative owner slot means no owner and must be tested before the cast, which would
        // turn -1 into a huge unsigned slot.
        if (entity->ownerSlot >= 0)
            client->PlayEntityEvent(client->GetPlayerEntity(static_cast<u64>(entity->ownerSlot)),
                                    "events|player|notification|shotbouncer");
    }
    else
        client->PlayEntityEvent(entity, "events|entity|bounce");
}

// Both entities must exist, since each one's event depends on what the other is. The attached side
// gets the contact vectors.
void OnEntityAttach(CQorClient* client, const SQorServerMessageView& view)
{
    SQorEntity* host = client->FindEntity(ReadMessageValue<u64>(view.fixed, 0));
    SQorEntity* attached = client->FindEntity(ReadMessageValue<u64>(view.fixed, 8));
    if (host == nullptr || attached == nullptr)
        return;
    attached->SetCollisionFxParms(ReadVector(view.fixed, 16), ReadVector(view.fixed, 28));
    const bool bomb = StartsWith(attached->category, "actor|bomb");
    // What was stuck to: a player, a platform piece, or anything else (an npc).
    const char* hostKind = IsPlayerEntity(host) ? "player" : StartsWith(host->category, "level") ? "platform" : "npc";
    // A bomb on a player gives "events|bomb|attach|player"; any other entity on a level piece
    // gives "events|entity|attach|platform".
    const std::string attachedEvent = std::string(bomb ? "events|bomb|attach|" : "events|entity|attach|") + hostKind;
    client->PlayEntityEvent(attached, attachedEvent.c_str());
    // The host's event separates only players from everything else, so platforms and npcs share
    // the "events|entity" names.
    const char* hostEvent = IsPlayerEntity(host) ? (bomb ? "events|player|bombattached" : "events|player|npcattached")
                                                 : (bomb ? "events|entity|bombattached" : "events|entity|npcattached");
    client->PlayEntityEvent(host, hostEvent);
}

// The two sides are handled apart: a kicked entity that is gone does not keep the kicker from
// getting its event. A kicker that is not a player gets none.
void OnEntityKick(CQorClient* client, const SQorServerMessageView& view)
{
    const f32 impulse = Length(ReadVector(view.fixed, 0));
    if (SQorEntity* kicked = client->FindEntity(ReadMessageValue<u64>(view.fixed, 20)))
    {
        kicked->SetParmByName("events|entity|parms|collpower", impulse);
        client->PlayEntityEvent(kicked, "events|entity|kicked");
    }
    SQorEntity* kicker = client->FindEntity(ReadMessageValue<u64>(view.fixed, 12));
    if (kicker != nullptr && IsPlayerEntity(kicker))
    {
        kicker->SetParmByName("events|player|object|parms|impulse", impulse);
        client->PlayEntityEvent(kicker, "events|player|object|kicked");
    }
}

// The symbol goes directly to the entity's scripts and not through PlayEntityEvent, so these
// events do not appear in the event log.
void OnEntityFXEvent(CQorClient* client, const SQorServerMessageView& view)
{
    if (SQorEntity* entity = client->FindEntity(ReadMessageValue<u64>(view.fixed, 0)))
        entity->SendScriptEvent(CSymbol64(ReadMessageValue<u64>(view.fixed, 8)));
}

// Two kinds have fixed player combat events; any other kind becomes the last part of the path, so
// "fire" plays "events|entity|trigger_blast|fire".
void OnExplosion(CQorClient* client, const SQorServerMessageView& view)
{
    SQorEntity* entity = client->FindEntity(ReadMessageValue<u64>(view.fixed, 0));
    if (entity == nullptr)
        return;
    const CSymbol64 kind(ReadMessageValue<u64>(view.fixed, 8));
    if (kind == ZYR_SYM("blast"))
        client->PlayEntityEvent(entity, "events|player|combat|blast");
    else if (kind == ZYR_SYM("spawn"))
        client->PlayEntityEvent(entity, "events|player|combat|spawn_impact");
    else
    {
        char event[192];
        std::snprintf(event, sizeof(event), "events|entity|trigger_blast|%s", client->GetSymbolName(kind));
        client->PlayEntityEvent(entity, event);
    }
}

// The low four bits hold a team counted from 0, while the event names count from 1: a word of 0
// plays "against_team_1". The ball's event is played even when there is no level.
void OnGoalEvent(CQorClient* client, const SQorServerMessageView& view)
{
    const u16 word = ReadMessageValue<u16>(view.fixed, 0);
    client->PlayEntityEvent(client->GetEntityA(), "events|ball|goal");
    if (client->levelEntity != ~0ull)
    {
        char event[64];
        std::snprintf(event, sizeof(event), "%s%llu", "events|platform|goal|against_team_",
                      static_cast<unsigned long long>((word & 0xF) + 1));
        client->PlayEntityEvent(client->FindEntity(client->levelEntity), event);
    }
}

void OnHazard(CQorClient* client, const SQorServerMessageView& view)
{
    const u8 word = view.fixed[0];
    // The high four bits must be clear for the low ones to be taken as a slot: 0x03 notifies slot
    // 3, 0x13 notifies nobody.
    if ((word & 0xF0) == 0)
        client->PlayEntityEvent(client->GetPlayerEntity(word & 0xF), "events|player|notification|thrown_object_hit");
}

// Hides any entity, but only a compound goes on to report its contents, respawn time and
// destruction. Its parameters are set before the destroy event.
void OnHideEntity(CQorClient* client, const SQorServerMessageView& view)
{
    SQorEntity* entity = client->FindEntity(ReadMessageValue<u64>(view.fixed, 0));
    if (entity == nullptr)
        return;
    entity->Hide();
    if (client->parent == nullptr)
        entity->SetActive(false);
    if (!IsCompound(entity))
        return;
    const u64 contents = ReadMessageValue<u64>(view.fixed, 8);
    // All bits set means the compound held nothing; the respawn time is then left unset as well.
    if (contents != ~0ull)
    {
        const char* text = client->GetSymbolName(CSymbol64(contents));
        // A symbol without a name would leave a path ending in '|', so the contents are skipped,
        // though the respawn time is still set.
        if (text[0] != '\0')
        {
            char event[192];
            std::snprintf(event, sizeof(event), "%s|%s", "events|compound|parms|contains", text);
            entity->PlayEventValueByName(event, 1.0f);
        }
        entity->SetParmByName("events|compound|parms|respawntime", ReadMessageValue<f32>(view.fixed, 16));
    }
    client->PlayEntityEvent(entity, "events|compound|destroy");
}

// The counterpart of OnHideEntity: it reverses the hiding and the inactive state, and a compound
// plays its respawn event once it is visible.
void OnShowEntity(CQorClient* client, const SQorServerMessageView& view)
{
    SQorEntity* entity = client->FindEntity(ReadMessageValue<u64>(view.fixed, 0));
    if (entity == nullptr)
        return;
    entity->Show();
    if (client->parent == nullptr)
        entity->SetActive(true);
    if (IsCompound(entity))
        client->PlayEntityEvent(entity, "events|compound|respawn");
}

// The slot comes from the low four bits of byte 16. A symbol with no name is dropped, as it would
// give no event path.
void OnScoreEvent(CQorClient* client, const SQorServerMessageView& view)
{
    SQorEntity* player = client->GetPlayerEntity(view.fixed[16] & 0xF);
    const char* text = client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(view.fixed, 0)));
    if (player == nullptr || text[0] == '\0')
        return;
    char event[192];
    std::snprintf(event, sizeof(event), "%s|%s", "events|player|notification|scoreevents", text);
    client->PlayEntityEvent(player, event);
}

void OnTrophyEvent(CQorClient* client, const SQorServerMessageView& view)
{
    const u64 slot = ReadMessageValue<u32>(view.fixed, 0);
    const f32 value = ReadMessageValue<f32>(view.fixed, 4);
    const CSymbol64 trophy(ReadMessageValue<u64>(view.fixed, 8));
    // Infinity or not-a-number in the value stands for a full unlock; any other number is
    // progress. The isnan test is needed because not-a-number never compares equal to anything.
    if (std::isnan(value) || value == SQorEntity::kInfinity)
        (void)client->UnlockTrophy(slot, trophy);
    else
        (void)client->SetTrophyProgress(slot, trophy, value);
}

// Plays an event only when the state changes, so repeated messages with the same state stay
// silent. The state is stored on each message, even when there is no glob.
void OnUpdateGlob(CQorClient* client, const SQorServerMessageView& view)
{
    const u8 state = view.fixed[0];
    SQorEntity* glob = client->GetEntityB();
    if (glob == nullptr)
        client->globId = ~0ull;
    else if (state != client->globState)
    {
        static const char* const kEvents[4] = {nullptr, "events|glob|tracking", "events|glob|roaring",
                                               "events|glob|charging"};
        // The range test also guards the table index: state 0 and states above 3 have no event.
        if (state >= 1 && state <= 3)
            client->PlayEntityEvent(glob, kEvents[state]);
    }
    client->globState = state;
}

void OnBallActivate(CQorClient* client, const SQorServerMessageView&)
{
    if (SQorEntity* ball = client->GetEntityA())
    {
        // The bodies join the world before the event is played, so its scripts find the ball
        // already there.
        ball->AddBodiesToWorld();
        client->PlayEntityEvent(ball, "events|ball|activate");
    }
}

// The word packs the slot in bits 0-3 and the kind in bits 8-11: 0x0302 is a "throw" by slot 2.
// Player and ball are told separately, so either may be missing.
void OnBallInteract(CQorClient* client, const SQorServerMessageView& view)
{
    const u32 word = ReadMessageValue<u32>(view.fixed, 0);
    const f32 impulse = ReadMessageValue<f32>(view.fixed, 20);
    const char* kind = BallKindName((word >> 8) & 0xF);
    char event[96];
    if (SQorEntity* player = client->GetPlayerEntity(word & 0xF))
    {
        player->SetParmByName("events|player|object|parms|impulse", impulse);
        std::snprintf(event, sizeof(event), "events|player|ball_interact|%s", kind);
        client->PlayEntityEvent(player, event);
    }
    if (SQorEntity* ball = client->GetEntityA())
    {
        ball->SetParmByName("events|entity|parms|collpower", impulse);
        std::snprintf(event, sizeof(event), "events|ball|interact|%s", kind);
        client->PlayEntityEvent(ball, event);
    }
}

void OnPowerEquipped(CQorClient* client, const SQorServerMessageView& view)
{
    client->PlayEntityEvent(client->GetPlayerEntity(ReadMessageValue<u64>(view.fixed, 0)), "events|player|collect|power");
}

void OnGameStatsEvent(CQorClient* client, const SQorServerMessageView& view)
{
    const u32 slot = ReadMessageValue<u32>(view.fixed, 0);
    // The empty tail must be refused here, because the parse below takes tailSize - 1 and would
    // wrap around to a huge length.
    if (view.tailSize == 0 || slot >= 8)
        return;
    CJson stats;
    // The last byte of the tail is left out of the text to parse.
    if (const ErrCode code = stats.ParseText(reinterpret_cast<const char*>(view.tail), view.tailSize - 1);
        code != kOk)
    {
        ReportError(code, kLogError);
        // On a parse error the slot's statistics are read from an empty document, so the failed
        // text never reaches them.
        CJson empty;
        client->matchStats[slot].ReadJson(&empty, "");
        return;
    }
    client->matchStats[slot].ReadJson(&stats, "");
}

// The packed counterpart of OnGameStatsEvent. The mask keeps the index within the eight slots: a
// key of 10 lands in slot 2.
void OnGameStatsUpdate(CQorClient* client, const SQorServerMessageView& view)
{
    client->matchStats[view.key & 7].Unpack(view.tail, view.tailSize);
}

void OnPlayerAwardsEvent(CQorClient* client, const SQorServerMessageView& view)
{
    const u64 count = ReadMessageValue<u32>(view.fixed, 0);
    const u32 slot = ReadMessageValue<u32>(view.fixed, 4);
    // Six arrays of count entries: 8 + 8 + 4 + 8 + 8 + 8 bytes each; a message whose arrays do not fit is dropped.
    if (slot >= 8 || view.tailSize / SQorAwardRecord::kWireBytes < count)
        return;
    std::vector<SQorAwardRecord>& list = client->awards[slot];
    const u8* column = view.tail;
    // New awards go after those already in the slot's list, so several messages add up.
    const u64 first = list.size();
    list.resize(first + count);
    for (u64 j = 0; j < count; ++j)
        list[first + j].first = ReadMessageValue<u64>(column, 8 * j);
    // The data lies column by column, and the pointer moves past each whole array. With 2 awards
    // the six columns start at bytes 0, 16, 32, 40, 56 and 72.
    column += 8 * count;
    for (u64 j = 0; j < count; ++j)
        list[first + j].award = CSymbol64(ReadMessageValue<u64>(column, 8 * j));
    column += 8 * count;
    for (u64 j = 0; j < count; ++j)
        list[first + j].value = ReadMessageValue<u32>(column, 4 * j);
    // After an odd number of 4-byte values the remaining 8-byte columns start off an 8-byte
    // boundary, so keep reading them through ReadMessageValue rather than through a cast pointer.
    column += 4 * count;
    for (u64 j = 0; j < count; ++j)
        list[first + j].fourth = ReadMessageValue<u64>(column, 8 * j);
    column += 8 * count;
    for (u64 j = 0; j < count; ++j)
        list[first + j].experience = ReadMessageValue<u64>(column, 8 * j);
    column += 8 * count;
    for (u64 j = 0; j < count; ++j)
        list[first + j].sixth = ReadMessageValue<u64>(column, 8 * j);
}

void OnPlayerRankingsEvent(CQorClient* client, const SQorServerMessageView& view)
{
    const u64 count = ReadMessageValue<u64>(view.fixed, 0);
    // The count is limited to the eight places before anything is written; a dropped message
    // leaves the old rankings in place.
    if (count > 8 || view.tailSize / 8 < count)
        return;
    // All eight places are written so that none survive from a longer ranking: with a count of 3,
    // places 3 to 7 become all bits set.
    for (u64 i = 0; i < 8; ++i)
        client->rankings[i] = i < count ? ReadMessageValue<u64>(view.tail, 8 * i) : ~0ull;
    client->rankingCount = static_cast<u32>(count);
}
} // namespace NZyrEngine
