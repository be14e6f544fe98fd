// The end-of-match awards: the award lists of the login service's rewards document evaluated against each served
// player's match statistics, the grants collected into the player's profile changes, SQorPlayerAwardsEvent to the
// player, and SQorPlayerRankingsEvent with the final order.
//
// Every amount of the document is a claim of the service: products are formed in f32 as the lists define them,
// and converted to 64 bits with saturation (NaN gives 0) rather than by an undefined conversion.
#include "broadcast/broadcaster.h"
#include "containers/fixed_string.h"
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/server/qor_server.h"

#include <jansson.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kPathBytes = 1024;

// Writes a path of the rewards document; false when it does not fit (the caller treats the value as absent).
bool Compose(char (&out)[kPathBytes], const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Compose(char (&out)[kPathBytes], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out, sizeof(out), format, args);
    va_end(args);
    return n >= 0 && static_cast<u64>(n) < sizeof(out);
}

// Real prerequisites hold within 2^-21 of the statistic.
constexpr f64 kPrereqTolerance = 4.76837158203125e-7;

// f32 to i64 truncated toward zero, saturating at the ends of the range; NaN gives 0.
i64 TruncateToI64(f32 v)
{
    if (!(v == v))
        return 0;
    if (v >= 9.2233720368547758e18f)
        return INT64_MAX;
    if (v <= -9.2233720368547758e18f)
        return INT64_MIN;
    return static_cast<i64>(v);
}

// A counter read as an integer or as a real, averages divided by their count (0 for no samples).
i64 ReadInt(const CQorStatCounter* counter)
{
    if (counter == nullptr)
        return 0;
    const bool average = counter->mode == kStatModeAverage;
    if (average && counter->count == 0)
        return 0;
    if (counter->kind == kStatKindInteger)
        return average ? counter->GetInt() / static_cast<i64>(counter->count) : counter->GetInt();
    const f32 value = average ? counter->GetFloat() / static_cast<f32>(counter->count) : counter->GetFloat();
    return TruncateToI64(value);
}

f64 ReadReal(const CQorStatCounter* counter)
{
    if (counter == nullptr)
        return 0.0;
    const bool average = counter->mode == kStatModeAverage;
    if (average && counter->count == 0)
        return 0.0;
    if (counter->kind == kStatKindInteger)
        return static_cast<f64>(average ? counter->GetInt() / static_cast<i64>(counter->count) : counter->GetInt());
    return static_cast<f64>(average ? counter->GetFloat() / static_cast<f32>(counter->count) : counter->GetFloat());
}

CQorStatCounter* CounterOf(const CQorStatSet& set, const char* name)
{
    return set.Find(CSymbol64(CSymbol64::HashString(name)));
}
} // namespace

namespace
{
// Readings of one value as the database's getters give them: the integer, the real or the text of a value of that
// kind, else the default.
i64 IntOf(const json_t* value)
{
    return json_is_integer(value) ? json_integer_value(value) : 0;
}

f64 RealOf(const json_t* value)
{
    return json_is_real(value) ? json_real_value(value) : 0.0;
}

const char* TextOf(const json_t* value)
{
    return json_is_string(value) ? json_string_value(value) : "";
}

// True when every member of the prerequisites object holds for statistics (a value that is not an object has no
// members and holds).
bool PrereqsHold(const CQorStatSet& statistics, const json_t* prereqs)
{
    const char* key;
    const json_t* value;
    json_object_foreach(const_cast<json_t*>(prereqs), key, value)
    {
        const json_t* low = json_is_array(value) ? json_array_get(value, 0) : value;
        const bool integer = json_is_integer(low);
        if (!integer && !json_is_real(low))
            continue;
        const CQorStatCounter* counter = CounterOf(statistics, key);
        if (counter == nullptr)
            return false;
        if (json_is_integer(value))
        {
            if (ReadInt(counter) != json_integer_value(value))
                return false;
        }
        else if (json_is_real(value))
        {
            if (std::fabs(ReadReal(counter) - json_real_value(value)) > kPrereqTolerance)
                return false;
        }
        else if (integer)
        {
            const i64 reading = ReadInt(counter);
            if (reading < IntOf(low) || reading > IntOf(json_array_get(value, 1)))
                return false;
        }
        else
        {
            const f64 reading = ReadReal(counter);
            // Written so that a NaN reading fails.
            if (!(reading >= RealOf(low) && reading <= RealOf(json_array_get(value, 1))))
                return false;
        }
    }
    return true;
}
} // namespace

bool CQorServer::CheckAwardPrereqs(const CQorStatSet& statistics, const char* path) const
{
    return PrereqsHold(statistics, rewardsData.Lookup(path));
}

void CQorServer::EvaluateAwards(u32 slot, CQorStatSet* changes, const char* path, f32 xpMultiplier, f32 goldMultiplier)
{
    // The list is found by its path once; its entries are read from their values.
    const json_t* list = rewardsData.Lookup(path);
    const u64 count = json_is_array(list) ? json_array_size(list) : 0;
    if (count == 0 || slot >= 8)
        return;
    CQorStatCounter* experience = CounterOf(*changes, "PlayerXP");
    CQorStatCounter* prestige = CounterOf(*changes, "PrestigeXP");
    CQorStatCounter* goldCounter = CounterOf(*changes, "Gold");
    CArray<SQorAward> awards{16};
    for (u64 t = 0; t < count; ++t)
    {
        const json_t* entry = json_array_get(list, t);
        const json_t* prereqs = json_object_get(entry, "prereqs");
        if (prereqs != nullptr && !json_is_null(prereqs) && !PrereqsHold(slotStats[slot], prereqs))
            continue;
        SQorAward award;
        const char* name;
        const json_t* value;
        json_object_foreach(json_object_get(entry, "content"), name, value)
        {
            const CSymbol64 key(CSymbol64::HashString(name));
            if (key == ZYR_SYM("player_xp") && json_is_integer(value))
            {
                award.experience = TruncateToI64(static_cast<f32>(json_integer_value(value)) * xpMultiplier);
                experience->MergeInt(award.experience);
            }
            else if (key == ZYR_SYM("player_xp") && json_is_object(value))
            {
                const CQorStatCounter* counter = CounterOf(slotStats[slot], TextOf(json_object_get(value, "statname")));
                if (counter == nullptr)
                    continue;
                const f32 scalar = static_cast<f32>(RealOf(json_object_get(value, "scalar")));
                const f32 most = static_cast<f32>(RealOf(json_object_get(value, "max")));
                const f32 scaled = static_cast<f32>(ReadInt(counter)) * scalar;
                award.experience = TruncateToI64((scaled < most ? scaled : most) * xpMultiplier);
                experience->MergeInt(award.experience);
            }
            else if (key == ZYR_SYM("prestige_xp"))
            {
                award.prestigeExperience = IntOf(value);
                prestige->MergeInt(award.prestigeExperience);
            }
            else if (key == ZYR_SYM("gold"))
            {
                award.gold = TruncateToI64(static_cast<f32>(IntOf(value)) * goldMultiplier);
                goldCounter->MergeInt(award.gold);
            }
            else if (key == ZYR_SYM("medal"))
                award.medal = CSymbol64(CSymbol64::HashString(TextOf(value)));
            else if (key == ZYR_SYM("starcount"))
                award.stars = static_cast<i32>(static_cast<u32>(IntOf(value)));
            else if (key == ZYR_SYM("statname"))
                award.statistic = CSymbol64(CSymbol64::HashString(TextOf(value)));
        }
        awards.Add(&award);
    }
    const SQorPlayerRecord* record = players[slot];
    SendPlayerAwards(slot, record != nullptr ? record->connection.peerId : ~0ull, awards.Data(), awards.Count());
}

void CQorServer::SendPlayerAwards(u32 slot, u64 peer, const SQorAward* awards, u64 count)
{
    const u32 fixed[2] = {static_cast<u32>(count), slot};
    CArray<u8> tail{64};
    const u64 bytes = 48 * count;
    if (bytes != 0 && !tail.Reserve(bytes))
        return;
    u8* out = tail.Data();
    if (bytes != 0)
        std::memset(out, 0, bytes);
    for (u64 i = 0; i < count; ++i)
    {
        const u64 medal = awards[i].medal.Value();
        const u64 statistic = awards[i].statistic.Value();
        std::memcpy(out + 8 * i, &medal, 8);
        std::memcpy(out + 8 * count + 8 * i, &statistic, 8);
        std::memcpy(out + 16 * count + 4 * i, &awards[i].stars, 4);
        std::memcpy(out + 20 * count + 8 * i, &awards[i].experience, 8);
        std::memcpy(out + 28 * count + 8 * i, &awards[i].prestigeExperience, 8);
        std::memcpy(out + 36 * count + 8 * i, &awards[i].gold, 8);
    }
    SendEvent(ZYR_SYM("SQorPlayerAwardsEvent"), fixed, sizeof(fixed), out, bytes, peer);
}

void CQorServer::SendPlayerRankings(u64 target)
{
    u64 slots[8];
    u64 n = 0;
    for (const i64 entry : rankingOrder)
        if (entry != -1)
            slots[n++] = static_cast<u64>(entry);
    SendEvent(ZYR_SYM("SQorPlayerRankingsEvent"), &n, sizeof(n), slots, n * sizeof(u64), target);
}

void CQorServer::GrantEndOfMatchRewards()
{
    if (progressionData.HasPath("") == 0 || rewardsData.HasPath("") == 0 || !ConnectLoginService())
        return;
    const u64 index = occupiedLobbySlots >= 2 ? occupiedLobbySlots - 2 : 0;
    char path[kPathBytes];
    (void)Compose(path, "modifiers|player_xp_modifiers[%llu]", static_cast<unsigned long long>(index));
    const f32 xpMultiplier = rewardsData.GetFloat(path, 0.0f);
    (void)Compose(path, "modifiers|player_gold_modifiers[%llu]", static_cast<unsigned long long>(index));
    const f32 goldMultiplier = rewardsData.GetFloat(path, 0.0f);

    const char* typeName = "<invalid>";
    if (IQorGameData* data = GetQorGameData())
    {
        (void)Compose(path, "gametypes|#%llu|name", static_cast<unsigned long long>(match.gameType.Value()));
        const char* name = data->GetString(path);
        typeName = name != nullptr ? name : "";
    }
    // A game type name too long for a path has no list of its own.
    char typeList[kPathBytes];
    const bool hasTypeList = Compose(typeList, "end_of_match_rewards|%s", typeName);
    const char* sharedList =
        IsTeamGameType() != 0 ? "end_of_match_rewards|TEAM_REWARDS" : "end_of_match_rewards|FFA_REWARDS";

    for (u32 slot = 0; slot < 8; ++slot)
    {
        const SQorPlayerRecord* record = players[slot];
        if (record == nullptr || IsBotSlot(slot) || record->connection.dropped || broadcaster == nullptr)
            continue;
        const u64 peer = record->connection.peerId;
        if (!broadcaster->IsPeerConnected(peer) || (broadcaster->GetPeerGroups(peer) & kQorPeerGroupMatch) == 0)
            continue;
        if (!slotIds[slot].IsValid() || lobby == nullptr || !(lobby->GetEntrantId(slot) == slotIds[slot]))
            continue;
        CQorStatSet changes;
        if (!changes.InitProfileStats())
            continue;
        EvaluateAwards(slot, &changes, sharedList, xpMultiplier, goldMultiplier);
        if (hasTypeList)
            EvaluateAwards(slot, &changes, typeList, xpMultiplier, goldMultiplier);
        const bool guest = (match.lobbySlots[slot].words[0] & 2) != 0;
        if (!guest && !IsOffline())
            UpdatePlayerProfile(slot, &changes);
    }
}
} // namespace NZyrEngine
