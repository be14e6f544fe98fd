// Joining and leaving: the lobby's entrant events, quitting and disconnecting players, the disconnection record
// of a profile and the penalties' award changes.
//
// The lobby's events come only from the host's own lobby (the server's own peer); a slot number travels as a u64
// and anything above 7 is refused before it indexes a slot array.
#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "containers/text_string.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"
#include "json/json.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

namespace NZyrEngine
{
namespace
{
// Exchanges the values and counts of two sets of the same layout.
void SwapStatValues(CQorStatSet& a, CQorStatSet& b)
{
    // The two lists are walked in step and matched by position, so both sets must list their
    // counters in the same order. Only values and counts move; names and links stay with their
    // set.
    for (CQorStatCounter *x = a.First(), *y = b.First(); x != nullptr && y != nullptr; x = x->next, y = y->next)
    {
        std::swap(x->value, y->value);
        std::swap(x->count, y->count);
    }
}

// The result of Find is handed on as it is and the callers use it directly, so name has to be a
// counter that the set contains.
CQorStatCounter* Counter(CQorStatSet& set, const char* name)
{
    return set.Find(CSymbol64(CSymbol64::HashString(name)));
}

i64 NowSeconds()
{
    return static_cast<i64>(std::time(nullptr));
}
} // namespace

// Being offline also counts as known, which is why ProcessDisconnect asks IsOffline separately
// before it reports anything. Otherwise this tells that the peer is registered, not that its
// connection is up.
bool CQorServer::LoginServiceKnown() const
{
    return IsOffline() || (tcpBroadcaster != nullptr && tcpBroadcaster->HasNamedPeer(ZYR_SYM("login").Value()));
}

void CQorServer::AddPendingPenalty()
{
    // The count stays between 0 and 15: a further penalty at 15 is not counted, and
    // DropPendingPenalty stops at 0 so that it cannot run below.
    if (pendingPenalties < 15)
        ++pendingPenalties;
}

void CQorServer::DropPendingPenalty()
{
    if (pendingPenalties > 0)
        --pendingPenalties;
}

// Goes by peer and not by slot: every non-bot slot played over this connection is removed. The
// peer then leaves the match group and is either disconnected or sent back to the lobby.
void CQorServer::DisconnectPlayer(u64 peer, bool disconnect)
{
    for (u32 slot = 0; slot < 8; ++slot)
    {
        SQorPlayerRecord* record = players[slot];
        if (record == nullptr || IsBotSlot(slot) || record->connection.peerId != peer)
            continue;
        // The kill comes first because ProcessDisconnect may delete the record.
        KillPlayer(record, kDeathRemoved);
        ProcessDisconnect(slot);
    }
    // The server's own peer has no connection to close, so for it the work ends with its slots.
    if (broadcaster == nullptr || peer == kPeerIdSelf)
        return;
    // The group bit goes even if the peer is no longer connected. SQorKickedToLobby is addressed
    // to the peer itself and does not depend on the group.
    broadcaster->GetPeerGroups(peer) &= ~kQorPeerGroupMatch;
    if (!broadcaster->IsPeerConnected(peer))
        return;
    if (disconnect)
        broadcaster->Disconnect(peer);
    else
        SendEvent(ZYR_SYM("SQorKickedToLobby"), nullptr, 0, nullptr, 0, peer);
}

void CQorServer::ProcessDisconnect(u32 slot)
{
    SQorPlayerRecord* record = GetPlayer(slot);
    // The dropped mark makes a second call for the same slot do nothing, so the penalty and the
    // report are not repeated.
    if (record == nullptr || record->connection.dropped)
        return;
    record->connection.dropped = true;
    record->flags |= SQorPlayerRecord::kOutOfPlay;
    disconnectedThisRound = true;

    const u32 alliance = record->Alliance();
    bool allianceConnected = false;
    for (u32 other = 0; other < 8; ++other)
        if (PlayerMatchesFilter(other, kFilterConnected) && players[other]->Alliance() == alliance)
            allianceConnected = true;
    // The scores of an alliance last as long as one of its players is connected. With slots 1 and
    // 5 in alliance 2, slot 5 leaving keeps allianceScores[2]; when slot 1 goes too, it becomes 0.
    // Slots without a record are passed over.
    if (!allianceConnected)
    {
        for (u32 other = 0; other < 8; ++other)
        {
            if (players[other] == nullptr || players[other]->Alliance() != alliance)
                continue;
            reinterpret_cast<u8*>(match.playerStates[other].words)[72] = 0;
            Counter(slotStats[other], "ModeScore")->SetInt(0);
            Counter(slotStats[other], "PlayScore")->SetInt(0);
        }
        match.allianceScores[alliance] = 0;
    }

    const bool closedLobby = lobby != nullptr && lobby->GetSettingInteger(ZYR_SYM("options|closedlobby")) != 0;
    if (!closedLobby && !IsOffline() && LoginServiceKnown())
    {
        if (!IsBotSlot(slot))
            (void)QueueDisconnectPenalty(slot);
        ReportDisconnect(slotIds[slot]);
        // The slot takes the low four bits and the alliance those above: slot 5 of alliance 2
        // gives 0x25.
        const u32 word = slot | (alliance << 4);
        SendEvent(ZYR_SYM("SQorPlayerDisconnect"), &word, sizeof(word), nullptr, 0, kQorMatchGroup);
    }
    // A slot with its configuration bit set and a loadout text keeps its record, marked as dropped
    // and out of play. For other slots the record is deleted below, so a caller must fetch it
    // again through players after this call.
    if ((playerConfigMask & (1u << slot)) != 0 && match.loadouts[slot].text[0] != '\0')
        return;
    // The controller is released while the record still exists; the pointer is cleared last, so
    // that later loops over players skip the slot.
    GetServerHooks().releaseBotController(this, slot);
    DeleteFromCurrent(players[slot]);
    players[slot] = nullptr;
}

void CQorServer::OnClientQuit(u64 sender)
{
    if (sender == kPeerIdSelf)
        GetServerHooks().endGame(this);
    else
        GetServerHooks().disconnectPlayer(this, sender, 0);
}

void CQorServer::OnLobbyEntrantAccepted(u64 sender, u64 slot)
{
    if (sender != kPeerIdSelf || slot >= 8)
    {
        ReportRefused(sender, ZYR_SYM("SNSLobbyEntrantAccepted"), sender != kPeerIdSelf ? "not the host" : "bad slot");
        return;
    }
    // Before the lock nothing is reset here, because OnLobbyLockEntrants resets all eight slots
    // itself.
    if (lobby != nullptr && lobby->AreEntrantsLocked() != 0)
        AcceptEntrant(static_cast<u32>(slot));
}

// Clears what the slot's previous entrant left behind. The id stays empty until
// OnRefreshProfileResult stores the one from the service. The slot is not checked here: callers
// pass 0 to 7.
void CQorServer::AcceptEntrant(u32 slot)
{
    slotIds[slot] = SNSOnlineId();
    slotProfiles[slot].ResetValues();
    slotStats[slot].ResetValues();
    slotGameStats[slot].ResetValues();
}

void CQorServer::OnLobbyEntrantSlotChanged(u64 sender, u64 from, u64 to)
{
    if (sender != kPeerIdSelf || from >= 8 || to >= 8)
    {
        ReportRefused(sender, ZYR_SYM("SNSLobbyEntrantSlotChanged"),
                      sender != kPeerIdSelf ? "not the host" : "bad slot");
        return;
    }
    // Both slots exchange everything they hold, so moving to an empty slot and trading places with
    // another player take the same path.
    std::swap(players[from], players[to]);
    std::swap(botControllers[from], botControllers[to]);
    // By now the controllers sit at their new indexes, so each one present is told the slot it has
    // moved to.
    for (const u64 moved : {from, to})
        if (botControllers[moved] != nullptr)
            GetServerHooks().moveBotController(this, static_cast<u32>(moved));
    std::swap(slotIds[from], slotIds[to]);
    SwapStatValues(slotStats[from], slotStats[to]);
    SwapStatValues(slotProfiles[from], slotProfiles[to]);
    SwapStatValues(slotGameStats[from], slotGameStats[to]);
    // A record's flag word names its slot: it follows the record.
    for (const u64 slot : {from, to})
        if (players[slot] != nullptr)
            players[slot]->flags = (players[slot]->flags & ~static_cast<u64>(SQorPlayerRecord::kSlotMask)) | slot;
    for (i64& entry : rankingOrder)
        if (entry == static_cast<i64>(from))
            entry = static_cast<i64>(to);
}

void CQorServer::OnLobbyLockEntrants(u64 sender)
{
    if (sender != kPeerIdSelf)
    {
        ReportRefused(sender, ZYR_SYM("SNSLobbyLockEntrants"), "not the host");
        return;
    }
    // The reset comes before the requests below, so a profile that arrives later is not wiped
    // again.
    for (u32 slot = 0; slot < 8; ++slot)
        AcceptEntrant(slot);
    // Each human entrant's profile is asked of the service (it answers with SNSRefreshProfileResult).
    if (lobby == nullptr || lobby->GetSettingInteger(ZYR_SYM("options|closedlobby")) != 0 || !LoginServiceKnown())
        return;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        if (!lobby->IsSlotOccupied(slot) || lobby->GetEntrantBool(slot, "bot", false) ||
            lobby->GetEntrantBool(slot, "guest", false))
            continue;
        u8 connection[16];
        lobby->GetEntrantConnectionId(slot, connection);
        RequestProfileRefresh(connection, lobby->GetEntrantId(slot), 0);
    }
}

f32 CQorServer::MinutesSinceDisconnect(u64 slot)
{
    if (slot >= 8)
        return SQorEntity::kInfinity;
    // The span runs from the older of the two stored times, that is, from the last disconnection
    // but one. With times 1000 and 4000 and the clock at 4600 it is 3600 seconds, or 60 minutes. A
    // stored 0 counts as the oldest time and gives a very long span; a slot above 7 gives
    // infinity.
    const i64 first = Counter(slotProfiles[slot], "DisconnectTime1")->GetInt();
    const i64 second = Counter(slotProfiles[slot], "DisconnectTime2")->GetInt();
    return static_cast<f32>(NowSeconds() - (first < second ? first : second)) * 0.016666668f;
}

void CQorServer::RecordDisconnection(u64 slot, f32 penalty)
{
    // The pending count drops before any of the checks, so an answer that is then ignored still
    // settles its penalty.
    DropPendingPenalty();
    if (slot >= 8 || (match.lobbySlots[slot].words[0] & 3) != 0 || !LoginServiceKnown())
        return;
    CQorStatCounter* first = Counter(slotProfiles[slot], "DisconnectTime1");
    CQorStatCounter* second = Counter(slotProfiles[slot], "DisconnectTime2");
    // Overwriting the older time keeps the two latest disconnections: 1000 and 4000 become 4600
    // and 4000 when the clock is at 4600. On a tie the second one is replaced.
    CQorStatCounter* older = first->GetInt() < second->GetInt() ? first : second;
    older->SetInt(NowSeconds());
    CQorStatCounter* level = Counter(slotProfiles[slot], "PenaltyLevel");
    level->MergeFloat(penalty);

    // The update carries only the two counters changed here, each under its name and mode suffix,
    // and not the whole profile.
    CJson update;
    char path[256];
    std::snprintf(path, sizeof(path), "profile_stats|%s%s", older->name, CQorStatCounter::ModeSuffix(older->mode));
    (void)update.SetInt(path, older->GetInt());
    std::snprintf(path, sizeof(path), "profile_stats|%s%s", level->name, CQorStatCounter::ModeSuffix(level->mode));
    (void)update.SetFloat(path, level->GetFloat());
    CString text;
    if (update.Dump(&text, 0, 0, 0) == kOk && text.Count() != 0)
        QueueUpdateProfileFromServer(ZYR_SYM("login"), &slotIds[slot], text.Data(), text.Count());
}

void CQorServer::ModifyAwards(u64 slot, CQorStatSet* statistics, f32 penalty, f32 xp, f32 prestigeXp, f32 gold)
{
    DropPendingPenalty();
    if (slot >= 8 || statistics == nullptr)
        return;
    // A reduction is limited to the level the profile holds: with a level of 2, a penalty of -5 is
    // merged as -2.
    const f32 own = Counter(slotProfiles[slot], "PenaltyLevel")->GetFloat();
    Counter(*statistics, "PenaltyLevel")->MergeFloat(penalty > -own ? penalty : -own);
    const std::pair<const char*, f32> amounts[] = {{"PlayerXP", xp}, {"PrestigeXP", prestigeXp}, {"Gold", gold}};
    for (const auto& [name, value] : amounts)
    {
        CQorStatCounter* counter = Counter(*statistics, name);
        // Rounds to the nearest whole number with halves going up: 2.5 gives 3 and -2.5 gives -2.
        const i64 rounded = static_cast<i64>(std::floor(static_cast<f64>(value) + 0.5));
        // An award cannot take away more than the counter holds: with 100 in it, -150 is merged as
        // -100.
        const i64 floor = -counter->GetInt();
        counter->MergeInt(rounded > floor ? rounded : floor);
    }
}
} // namespace NZyrEngine
