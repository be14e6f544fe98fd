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

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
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

void AddTo(CQorStatSet* set, const char* name, i64 amount)
{
    if (CQorStatCounter* counter = CounterOf(*set, name))
        counter->MergeInt(amount);
}
} // namespace

bool CQorServer::CheckAwardPrereqs(const CQorStatSet& statistics, const char* path) const
{
    char member[1024];
    char element[1024];
    for (void* it = rewardsData.IterateMembers(path, nullptr); it != nullptr; it = rewardsData.IterateMembers(path, it))
    {
        const char* key = CJson::GetMemberKey(it);
        const i32 type = CJson::GetMemberType(it);
        std::snprintf(member, sizeof(member), "%s|%s", path, key);
        i32 kind = type;
        if (type == kJsonArray)
        {
            std::snprintf(element, sizeof(element), "%s[0]", member);
            kind = rewardsData.GetType(element);
        }
        if (kind != kJsonInteger && kind != kJsonReal)
            continue;
        const CQorStatCounter* counter = CounterOf(statistics, key);
        if (counter == nullptr)
            return false;
        if (type == kJsonInteger)
        {
            if (ReadInt(counter) != rewardsData.GetInt(member, 0))
                return false;
            continue;
        }
        if (type == kJsonReal)
        {
            if (std::fabs(ReadReal(counter) - rewardsData.GetReal(member, 0.0)) > kPrereqTolerance)
                return false;
            continue;
        }
        std::snprintf(element, sizeof(element), "%s[0]", member);
        char upper[1024];
        std::snprintf(upper, sizeof(upper), "%s[1]", member);
        if (kind == kJsonInteger)
        {
            const i64 value = ReadInt(counter);
            if (value < rewardsData.GetInt(element, 0) || value > rewardsData.GetInt(upper, 0))
                return false;
        }
        else
        {
            const f64 value = ReadReal(counter);
            // Written so that a NaN reading fails.
            if (!(value >= rewardsData.GetReal(element, 0.0) && value <= rewardsData.GetReal(upper, 0.0)))
                return false;
        }
    }
    return true;
}

void CQorServer::EvaluateAwards(u32 slot, CQorStatSet* changes, const char* path, f32 xpMultiplier,
                                f32 goldMultiplier)
{
    const u64 count = rewardsData.GetCount(path);
    if (count == 0 || slot >= 8)
        return;
    CArray<SQorAward> awards{16};
    char entry[1024];
    char sub[1024];
    char value[1024];
    for (u64 t = 0; t < count; ++t)
    {
        std::snprintf(entry, sizeof(entry), "%s[%llu]", path, static_cast<unsigned long long>(t));
        std::snprintf(sub, sizeof(sub), "%s|prereqs", entry);
        if (rewardsData.GetType(sub) != kJsonNone && rewardsData.IsNull(sub) == 0 &&
            !CheckAwardPrereqs(slotStats[slot], sub))
            continue;
        SQorAward award;
        std::snprintf(sub, sizeof(sub), "%s|content", entry);
        for (void* it = rewardsData.IterateMembers(sub, nullptr); it != nullptr; it = rewardsData.IterateMembers(sub, it))
        {
            const CSymbol64 key(CSymbol64::HashString(CJson::GetMemberKey(it)));
            const i32 type = CJson::GetMemberType(it);
            std::snprintf(value, sizeof(value), "%s|%s", sub, CJson::GetMemberKey(it));
            if (key == ZYR_SYM("player_xp") && type == kJsonInteger)
            {
                award.experience =
                    TruncateToI64(static_cast<f32>(rewardsData.GetInt(value, 0)) * xpMultiplier);
                AddTo(changes, "PlayerXP", award.experience);
            }
            else if (key == ZYR_SYM("player_xp") && type == kJsonObject)
            {
                char field[1024];
                std::snprintf(field, sizeof(field), "%s|statname", value);
                const char* name = rewardsData.GetString(field, "");
                const CQorStatCounter* counter = CounterOf(slotStats[slot], name);
                if (counter == nullptr)
                    continue;
                std::snprintf(field, sizeof(field), "%s|scalar", value);
                const f32 scalar = rewardsData.GetFloat(field, 0.0f);
                std::snprintf(field, sizeof(field), "%s|max", value);
                const f32 most = rewardsData.GetFloat(field, 0.0f);
                const f32 scaled = static_cast<f32>(ReadInt(counter)) * scalar;
                award.experience = TruncateToI64((scaled < most ? scaled : most) * xpMultiplier);
                AddTo(changes, "PlayerXP", award.experience);
            }
            else if (key == ZYR_SYM("prestige_xp"))
            {
                award.prestigeExperience = rewardsData.GetInt(value, 0);
                AddTo(changes, "PrestigeXP", award.prestigeExperience);
            }
            else if (key == ZYR_SYM("gold"))
            {
                award.gold = TruncateToI64(static_cast<f32>(rewardsData.GetInt(value, 0)) * goldMultiplier);
                AddTo(changes, "Gold", award.gold);
            }
            else if (key == ZYR_SYM("medal"))
                award.medal = CSymbol64(CSymbol64::HashString(rewardsData.GetString(value, "")));
            else if (key == ZYR_SYM("starcount"))
                award.stars = static_cast<i32>(static_cast<u32>(rewardsData.GetInt(value, 0)));
            else if (key == ZYR_SYM("statname"))
                award.statistic = CSymbol64(CSymbol64::HashString(rewardsData.GetString(value, "")));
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
    char path[1024];
    std::snprintf(path, sizeof(path), "modifiers|player_xp_modifiers[%llu]", static_cast<unsigned long long>(index));
    const f32 xpMultiplier = rewardsData.GetFloat(path, 0.0f);
    std::snprintf(path, sizeof(path), "modifiers|player_gold_modifiers[%llu]", static_cast<unsigned long long>(index));
    const f32 goldMultiplier = rewardsData.GetFloat(path, 0.0f);

    const char* typeName = "<invalid>";
    if (IQorGameData* data = GetQorGameData())
    {
        std::snprintf(path, sizeof(path), "gametypes|#%llu|name",
                      static_cast<unsigned long long>(match.gameType.Value()));
        const char* name = data->GetString(path);
        typeName = name != nullptr ? name : "";
    }
    char typeList[1024];
    std::snprintf(typeList, sizeof(typeList), "end_of_match_rewards|%s", typeName);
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
        EvaluateAwards(slot, &changes, typeList, xpMultiplier, goldMultiplier);
        const bool guest = (match.lobbySlots[slot].words[0] & 2) != 0;
        if (!guest && !IsOffline())
            UpdatePlayerProfile(slot, &changes);
    }
}
} // namespace NZyrEngine
