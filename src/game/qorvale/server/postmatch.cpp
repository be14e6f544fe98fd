// The post-match set-up: the rules are wound down, leftover projectiles go, and the ranked players are cut into
// groups hung on arcs above the arc origin, first player in the middle and the others alternating to both sides,
// neighbours "postmatch|arc|spacing" apart.
#include "containers/fixed_string.h"
#include "game/qorvale/server/players/trophies_and_stats.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"
#include "physics/ph_body.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// True when text is prefix or begins with prefix followed by '|'.
bool IsKind(const char* text, const char* prefix)
{
    const u64 n = std::strlen(prefix);
    // Reading text[n] stays inside the string because the n characters before it have just
    // matched. The check on that character keeps whole segments apart: "actor|bomb|x" is of kind
    // "actor|bomb", "actor|bomber" is not.
    return std::strncmp(text, prefix, n) == 0 && (text[n] == '\0' || text[n] == '|');
}
} // namespace

f32 CQorServer::GameDataReal(const char* path, f32 def)
{
    return static_cast<f32>(GetServerHooks().gameDataReal(this, path, def));
}

void CQorServer::SetUpPostMatch()
{
    // Must come first: the rankings sent below and the cutting into groups further down depend on
    // the order it works out.
    ComputeRankings();
    BroadcastStats("postmatch", true);
    SendPlayerRankings(kQorMatchGroup);
    SendEvent(ZYR_SYM("SQorPostMatch"), nullptr, 0, nullptr, 0, kQorMatchGroup);
    if (lobby == nullptr || lobby->GetSettingInteger(ZYR_SYM("options|closedlobby")) == 0)
        GrantEndOfMatchRewards();
    UnloadTimeScaler();
    SetTimeScaling(1.0f, 1.0f);

    carries.Clear();
    collisionExceptions.Clear();
    chargeCollisions.Clear();
    for (u64 i = attachPairs.Count(); i-- > 0;)
        RemoveAttachPairsOf(attachPairs[i].idA);
    regionRules.Reset();

    // Collected first: destroying entities while walking the table would skip or revisit entries.
    // Leftovers: bombs, projectiles and power pick-ups nobody holds; the ball goes its own way.
    CArray<u64> leftovers{32};
    bool ballLeft = false;
    GetRootEntityTable().ForEach(
        [&](u64 id, SQorEntity& entity)
        {
            // Entities owned by one of the eight player slots stay, as do client-only ones.
            if ((entity.flags & SQorEntity::kFlagClientOnly) != 0 || (entity.ownerSlot >= 0 && entity.ownerSlot < 8))
                return;
            char power[512];
            // Power pick-ups are recognised by their asset having a player_power entry in the
            // config, not by their category.
            FormatString512(power, "assets|%s|compound|player_power", entity.assetName);
            if (IsKind(entity.category, "actor|bomb") || IsKind(entity.category, "actor|npc|trib|projectile") ||
                commonConfig.HasPath(power) != 0)
            {
                if (id == ballId)
                    ballLeft = true;
                else
                    leftovers.Add(id);
            }
        });
    for (const u64 id : leftovers)
        DestroyEntity(id);
    if (ballLeft)
        RemoveBall(false);

    if (!GetServerHooks().hasGameData(this))
    {
        // Without the game's data there is no stage for the show: the awards follow at once.
        BeginAwards();
        return;
    }
    // Radii of an earlier show are wiped, so a group that is not placed this time reports 0.
    for (f32& radius : groupArcRadii)
        radius = 0.0f;
    const i64 postTribs = commonConfig.GetCachedInt(ZYR_SYM("postmatch|player_tribs"), 0);
    for (SQorPlayerRecord* record : players)
        if (record != nullptr)
        {
            RemoveExceptionsOf(record->entityId);
            // ~0 means no entity. Both directions of the link are cleared on every player, to
            // agree with the carries emptied above.
            record->carriedId = ~0ull;
            record->carrierId = ~0ull;
            record->tribs = static_cast<u16>(postTribs);
            tribsTotal += static_cast<u64>(postTribs);
        }
    char path[128];
    const unsigned long long platform = match.platform.Value();
    FormatString128(path, "platforms|#%llu|postmatch|arc|origin[0]", platform);
    postMatchPoint = {GameDataReal(path, 0.0f), 0.0f, 0.0f};
    FormatString128(path, "platforms|#%llu|postmatch|arc|origin[1]", platform);
    // The origin has two components, for the ground plane: [0] is x and [1] is z, while y stays 0.
    postMatchPoint.z = GameDataReal(path, 0.0f);

    // Walks the ranking from the best player down and closes a group where the alliance changes.
    // Tied alliances share a group, and a team ranked 4 or worse joins the group before it: teams
    // A, A, B, C, D with ranks 1, 1, 2, 3, 4 give {A, A}, {B} and {C, D}.
    u32 group[8];
    u32 members = 0;
    u32 groupIndex = 0;
    i64 previousSlot = -1;
    for (i64 k = 0; k < rankingCount && k < 8; ++k)
    {
        const i64 slot = rankingOrder[k];
        if (slot < 0 || slot >= 8)
            continue;
        const u64 alliance = (match.lobbySlots[slot].words[0] >> 2) & 0xF;
        const bool newRun = previousSlot >= 0 && ((match.lobbySlots[previousSlot].words[0] >> 2) & 0xF) != alliance;
        if (newRun && members != 0)
        {
            const i64 rank = GetStatInt(static_cast<u32>(slot), ZYR_SYM("TeamRank"));
            if (rank != GetStatInt(static_cast<u32>(previousSlot), ZYR_SYM("TeamRank")) && rank < 4)
            {
                PlacePostMatchGroup(group, members, groupIndex++);
                members = 0;
            }
        }
        // Updated even for a slot that is not placed below, so the alliance comparison is always
        // between neighbours in the ranking.
        previousSlot = slot;
        const SQorPlayerRecord* record = players[slot];
        if (record != nullptr && IsWaitingPlayer(static_cast<u32>(slot)) && FindEntity(record->entityId) != nullptr)
            group[members++] = static_cast<u32>(slot);
    }
    if (members != 0)
        PlacePostMatchGroup(group, members, groupIndex++);
    // The low four bits hold the current group. They start at the number of groups, one past the
    // last index, so no group is active yet; UpdatePostMatch counts down from there and the
    // winners, group 0, come last.
    matchFlags = (matchFlags & ~0xFu) | (groupIndex & 0xF);
    postMatchWait = 0.0f;
    // There are at most eight groups, so 15 matches none of them and the landed bit goes out
    // clear.
    SendPostMatchState(15);
    platformMotion = SQorPlatformMotion();
    FillDerivedStats(*this);
    matchState = kMatchStatePostMatch;
}

// Packs the show into one word: bits 0-7 activated, 8-15 landed and 16-23 kicked, one bit per
// slot, then the current group in 24-27 and bit 28 when reportedGroup is that group. With group 1
// current and reported, and slot 2 activated and landed, the word is 0x11000404.
void CQorServer::SendPostMatchState(u32 reportedGroup)
{
    const u32 current = matchFlags & 0xF;
    u32 bits = (current & 0xF) << 24;
    if (reportedGroup == current)
        bits |= 1u << 28;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        const SQorPlayerRecord* record = players[slot];
        if (record == nullptr)
            continue;
        bits |= (record->flags & SQorPlayerRecord::kPostMatchActivated) != 0 ? 1u << slot : 0;
        bits |= (record->flags & SQorPlayerRecord::kPostMatchLanded) != 0 ? 1u << (8 + slot) : 0;
        bits |= (record->flags & SQorPlayerRecord::kPostMatchKicked) != 0 ? 1u << (16 + slot) : 0;
    }
    u8 payload[28];
    const f32 showTime = commonConfig.GetCachedFloat(ZYR_SYM("postmatch|time"), 0.0f);
    // Group 15 stands for the final pose, the only phase whose remaining time is sent; in the
    // others the pose is infinitely far off.
    const f32 finalPose = current == 15 ? phaseTimer : SQorEntity::kInfinity;
    // During the final pose the index 15 is out of range and falls back to group 0, the winners'
    // arc.
    const f32 radius = groupArcRadii[current < kPostMatchGroups ? current : 0];
    // Layout of the 28 bytes: show time at 0, final pose at 4, bits at 8, arc origin at 12, radius
    // at 24.
    std::memcpy(payload, &showTime, 4);
    std::memcpy(payload + 4, &finalPose, 4);
    std::memcpy(payload + 8, &bits, 4);
    std::memcpy(payload + 12, &postMatchPoint, 12);
    std::memcpy(payload + 24, &radius, 4);
    SendEvent(ZYR_SYM("SQorPostMatchServer"), payload, sizeof(payload), nullptr, 0, kQorMatchGroup,
              ZYR_SYM("postmatch").Value());
}

// Each of the slots must hold a player, since the record is used unchecked; SetUpPostMatch passes
// only such slots.
void CQorServer::PlacePostMatchGroup(const u32* slots, u32 count, u32 index)
{
    char path[128];
    const unsigned long long platform = match.platform.Value();
    FormatString128(path, "platforms|#%llu|postmatch|drop_height", platform);
    const f32 height = GameDataReal(path, 0.0f);
    const f32 spacing = commonConfig.GetCachedFloat(ZYR_SYM("postmatch|arc|spacing"), 5.0f);
    const f32 opening = commonConfig.GetCachedFloat(ZYR_SYM("postmatch|arc|angle"), 90.0f) * kPi / 180.0f;
    FormatString128(path, "platforms|#%llu|postmatch|arc|facing[0]", platform);
    f32 fx = GameDataReal(path, 0.0f);
    FormatString128(path, "platforms|#%llu|postmatch|arc|facing[1]", platform);
    f32 fz = GameDataReal(path, 1.0f);
    const f32 length = std::sqrt(fx * fx + fz * fz);
    // A facing of almost zero length is left as it is rather than divided by nearly 0.
    if (length > 1.1920929e-7f)
    {
        fx /= length;
        fz /= length;
    }
    // The angle is measured from +z toward +x, which is why the points below take sin for x and
    // cos for z.
    const f32 facing = std::atan2(fx, fz);
    const f32 step = count >= 2 ? opening / static_cast<f32>(count - 1) : 0.0f;
    // Neighbours are a chord apart, and a chord is 2 * radius * sin(step / 2). Three players on 90
    // degrees with spacing 5 have a step of 45 degrees and a radius of 5 / 0.765, about 6.53. A
    // single player gets radius 0 and stands on the arc origin, which also avoids dividing by
    // count - 1 = 0.
    const f32 radius = count >= 2 ? spacing / (2.0f * std::sin(step / 2.0f)) : 0.0f;
    // Every group keeps its radius, however many groups the ranking gives.
    if (index < kPostMatchGroups)
        groupArcRadii[index] = radius;
    // One end of the arc, chosen so that its middle looks along the facing: for the three players
    // above, facing less 45 degrees.
    const f32 first = facing - step * static_cast<f32>(count - 1) / 2.0f;
    for (u32 i = 0; i < count; ++i)
    {
        // Deals places from the middle outwards. With five players, i = 0 to 4 take places 2, 3,
        // 1, 4, 0; with four they take 1, 2, 0, 3.
        const u32 position = (i % 2 == 0) ? (count - i - 1) / 2 : (count + i) / 2;
        const f32 angle = first + static_cast<f32>(position) * step;
        // The drop height is used as the absolute y, not added to the origin's.
        const CVector3 point = {postMatchPoint.x + radius * std::sin(angle), height,
                                postMatchPoint.z + radius * std::cos(angle)};
        SQorPlayerRecord* record = players[slots[i]];
        // Bits 41-44 hold the group index. They are cleared with the four show flags, as the new
        // index is merged in by OR and would mix with an old one.
        record->flags &=
            ~(0xFull << 41) & ~(SQorPlayerRecord::kPostMatchActivated | SQorPlayerRecord::kPostMatchLanded |
                                SQorPlayerRecord::kPostMatchKicked | SQorPlayerRecord::kPostMatchHeld);
        record->flags |= static_cast<u64>(index & 0xF) << 41;
        record->postMatchAnchor = point;
        // This is the bit StepPostMatchPlayers reads as contact; there it is cleared once a kicked
        // player's contact timer has run out.
        match.playerStates[slots[i]].words[0] |= 1u << 27;
        if (SQorEntity* entity = FindEntity(record->entityId))
        {
            entity->spawnPosition = point;
            entity->spawnRotation = {0.0f, 0.0f, 0.0f, 1.0f};
            entity->StopAnimations();
            TeleportPlayerEntity(entity, point, entity->spawnRotation);
            // Read after the teleport, so the revive message carries the body's centre at its new
            // place.
            const CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
            u8 packed[16];
            PackRevivePlayer(packed, slots[i], root != nullptr ? root->centre : point);
            QueueRevivePlayer(kQorMatchGroup, packed);
            // The player waits outside the world until UpdatePostMatch reaches its group and adds
            // the bodies again.
            entity->RemoveBodiesFromWorld();
        }
    }
}
} // namespace NZyrEngine

namespace NZyrEngine
{
void CQorServer::UpdatePostMatch(f32 seconds)
{
    SQorServerHooks& hooks = GetServerHooks();
    SendPostRoundServer();
    matchFlags &= ~0x10u;
    hooks.processCollisionRules(this);
    hooks.upkeepLists(this);
    match.roundTime += seconds;
    if ((match.roundFlags & 1) == 0)
        hooks.stepAutoSpawner(this, scaledFrameTime);
    hooks.stepCreaturePool(this, scaledFrameTime);
    hooks.stepCompounds(this, scaledFrameTime);
    for (SQorPlayerRecord* record : players)
        if (record != nullptr)
            hooks.stepPlayer(this, record, seconds);
    PackPlayerStates();

    // The lowest landed group at or after the current one, and how high the current group's lowest player
    // still is above its ground.
    u32 current = matchFlags & 0xF;
    // 15 means that no group has landed yet.
    u32 landedGroup = 15;
    bool currentHasPlayers = false;
    f32 lowest = SQorEntity::kInfinity;
    for (i64 k = 0; k < rankingCount && k < 8; ++k)
    {
        const SQorPlayerRecord* record = GetPlayer(static_cast<u64>(rankingOrder[k]));
        const SQorEntity* entity = record != nullptr ? FindEntity(record->entityId) : nullptr;
        if (entity == nullptr)
            continue;
        const u32 group = static_cast<u32>((record->flags >> 41) & 0xF);
        if ((record->flags & SQorPlayerRecord::kPostMatchLanded) != 0 && group >= current && group < landedGroup)
            landedGroup = group;
        if (group == current)
        {
            currentHasPlayers = true;
            lowest = std::fmin(lowest, entity->DistanceToGroundPlane());
        }
    }
    // An empty group counts as landed, so a group whose players have all left cannot hold up the
    // show.
    if (!currentHasPlayers)
        landedGroup = current;
    if (!hooks.hasGameData(this))
        return;
    const f32 kickAltitude = commonConfig.GetCachedFloat(ZYR_SYM("postmatch|kick_altitude"), 0.0f);
    // The margin of 2^-21 lets a height equal to the kick altitude pass despite rounding. With no
    // player in the current group the lowest height is infinite, and the test is false.
    StepPostMatchPlayers(current, kickAltitude >= lowest - 1.0f / 2097152.0f, seconds);

    phaseTimer -= seconds;
    if (phaseTimer < 0.0f)
    {
        if (current == 15)
        {
            BeginAwards();
            return;
        }
        if (current == 0)
        {
            // The winners' landing starts the final pose; a landing that never comes (nothing set it) does after
            // kWinnersLandingTimeout seconds.
            postMatchWait += seconds;
            if (landedGroup == 0 || postMatchWait >= kWinnersLandingTimeout)
            {
                current = 15;
                phaseTimer = commonConfig.GetCachedFloat(ZYR_SYM("postmatch|idle_time"), 0.0f);
            }
        }
        else
        {
            --current;
            if (current > 0)
            {
                char path[64];
                // The delay belongs to the group just entered: going from 3 to 2 reads
                // spawn_delay[1], from 2 to 1 spawn_delay[0]. Entering group 0 reads none, as what
                // follows it is the landing.
                FormatString64(path, "postmatch|spawn_delay[%u]", current - 1);
                phaseTimer = commonConfig.GetFloat(path, 0.0f);
            }
        }
        matchFlags = (matchFlags & ~0xFu) | current;
    }
    for (i64 k = 0; k < rankingCount && k < 8; ++k)
    {
        SQorPlayerRecord* record = GetPlayer(static_cast<u64>(rankingOrder[k]));
        SQorEntity* entity = record != nullptr ? FindEntity(record->entityId) : nullptr;
        // Brings in the groups from the current one up, once each. Testing for "at or above"
        // rather than equality also covers a group passed over before its player had an entity.
        if (entity == nullptr || ((record->flags >> 41) & 0xF) < current ||
            (record->flags & SQorPlayerRecord::kPostMatchActivated) != 0)
            continue;
        entity->AddBodiesToWorld();
        record->flags |= SQorPlayerRecord::kPostMatchActivated;
    }
    SendPostMatchState(landedGroup);
}
} // namespace NZyrEngine
