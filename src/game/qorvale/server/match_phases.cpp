// The round and phase machine: start, loading, pre-round, pre-transition, pre-show, post-round, the match end and
// the awards, with the phase messages every peer of the match receives.
//
// Phase lengths come from the common configuration (0 when absent). The pre-round waits for every waiting player
// to be ready and chosen or for its timer to drop below 0; the pre-transition also waits for the deferred-event
// queue to be idle, so the players queued for spawning exist before the pre-show; Loading leaves only once the
// queued level set-up has finished.
#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "containers/logging.h"
#include "game/qorvale/server/offline_match.h"
#include "game/qorvale/server/players/trophies_and_stats.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"
#include "os/time_source.h"

#include <cstring>
#include <ctime>
#include <limits>

namespace NZyrEngine
{
namespace
{
// The deferred calls of the machine: arguments hold nothing but the spawn count (u32 at byte 0).
void DeferredSetUpLevel(void* target, const u8*, const u8*, u64)
{
    GetServerHooks().setUpLevel(static_cast<CQorServer*>(target));
}
void DeferredSpawnPlayers(void* target, const u8* arguments, const u8*, u64)
{
    // The count is copied out instead of read through a cast pointer, since the argument block is
    // plain bytes with no promise of alignment. QueueDeferredCall put it at offset 0.
    u32 count = 0;
    std::memcpy(&count, arguments, sizeof(count));
    GetServerHooks().spawnPlayers(static_cast<CQorServer*>(target), count);
}
void DeferredSetUpPostMatch(void* target, const u8*, const u8*, u64)
{
    GetServerHooks().setUpPostMatch(static_cast<CQorServer*>(target));
}

// A neutral input: all zero but the aim and the two further direction vectors.
void SetNeutralInput(SQorInputRecord& input)
{
    std::memset(input.bytes, 0, sizeof(input.bytes));
    const f32 directions[9] = {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    // Three vectors of three floats, 12 bytes apart, fill bytes 28 to 63. Entry 4 has i / 3 = 1
    // and i % 3 = 1, so it lands at 28 + 12 + 4 = 44.
    for (u32 i = 0; i < 9; ++i)
        input.Write<f32>(28 + (i / 3) * 12 + (i % 3) * 4, directions[i]);
}

// Goes out as raw memory, so field order and size are the message's layout: 4 + 4 + 2 + 2 = 12
// bytes with no padding. The post-round countdown uses the same struct.
struct SPreRoundServer
{
    f32 length;
    f32 timer;
    u16 round;
    u16 total;
};
static_assert(sizeof(SPreRoundServer) == 12);
} // namespace

// Queues a function to run later with this server as its target. The argument fills the first four
// of 32 zeroed bytes, which is where the deferred functions read it. When the append fails the
// refusal is reported and the call is not made.
void CQorServer::QueueDeferredCall(void (*function)(void*, const u8*, const u8*, u64), u32 argument)
{
    u8 arguments[32] = {};
    std::memcpy(arguments, &argument, sizeof(argument));
    if (!AppendDeferredEvent(GetDeferredEventQueue(), this, {function, 0}, arguments, nullptr, 0))
        ReportRefused(kPeerIdSelf, ZYR_SYM("deferred_call"), "out of memory queueing a deferred call");
}

f32 CQorServer::PhaseLength(const char* name) const
{
    // An absent key gives 0, which ends a timed phase at its first update that has any time in it,
    // unless the phase also waits for something else.
    return commonConfig.GetCachedFloat(CSymbol64(CSymbol64::HashString(name)), 0.0f);
}

void CQorServer::OnServerStartGame(u64 sender)
{
    // Only the host's own lobby screen starts a match, and only an idle one: a peer's start would otherwise
    // configure the rules again in the middle of a match.
    if (sender != kPeerIdSelf || matchState != kMatchStateIdle)
    {
        ReportRefused(sender, ZYR_SYM("SQorServerStartGame"), sender != kPeerIdSelf ? "not the host" : "match running");
        return;
    }
    // The hook comes first because the SQorPrepareMatch payload below is read out of match, and
    // has to carry what the hook configured.
    GetServerHooks().configureMatch(this);
    for (CQorStatSet& set : slotStats)
        set.ResetValues();
    // The rules of the match listen to the physics world from now on (a rule set still live is begun afresh).
    collisionRules.Reset();
    regionRules.Reset();
    collisionRules.Init(this);
    regionRules.Init(this);

    // Layout: platform at 0, game type at 8, the packed counts at 16, the round length at 20 and
    // the eight 56-byte lobby slots at 24, which ends at 24 + 448 = 472.
    u8 prepare[472] = {};
    u64 words[2] = {match.platform.Value(), match.gameType.Value()};
    std::memcpy(prepare, words, sizeof(words));
    u32 occupied = 0;
    for (const SQorPlayerRecord* record : players)
        occupied += record != nullptr ? 1 : 0;
    // Bits 0 to 2 hold the round total modulo 8, bits 3 to 5 the player count less one, also
    // modulo 8. Three rounds and four players give 3 | (3 << 3) = 27; eight players give 7 in the
    // upper field.
    const u32 bits = static_cast<u32>(match.roundTotal % 8) | (((occupied + 7) % 8) << 3);
    std::memcpy(prepare + 16, &bits, sizeof(bits));
    std::memcpy(prepare + 20, &match.roundLength, sizeof(f32));
    static_assert(sizeof(match.lobbySlots) == 8 * 56);
    std::memcpy(prepare + 24, match.lobbySlots, sizeof(match.lobbySlots));
    SendEvent(ZYR_SYM("SQorPrepareMatch"), prepare, sizeof(prepare), nullptr, 0, kQorMatchGroup);

    disconnectedThisRound = false;
    // The state changes and the set-up is queued within the same call. StepMatchPhase leaves
    // Loading as soon as the queue is idle, so a step between the two would begin the round on a
    // level not yet set up.
    matchState = kMatchStateLoading;
    QueueDeferredCall(&DeferredSetUpLevel, 0);
}

// Runs each time Loading ends, not just at the start of the match: ReloadLevel returns to Loading
// after a round, and the next step with an idle queue comes through here again.
void CQorServer::LobbyOnStartGame()
{
    clockMicros = 0;
    matchWord = 0;
    // Infinity cannot be counted down to 0, so no end countdown from the round before carries
    // over.
    endCountdown = SQorEntity::kInfinity;
    flags |= kQorEnvSimulationActive;

    // Twelve bytes of local date and time, then two 8-byte symbols from offset 12, 28 bytes in
    // all. The game type precedes the platform here, the reverse of SQorPrepareMatch.
    u8 payload[28] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // std::tm counts years from 1900 and months from 0, hence the two additions.
    const u16 date[6] = {static_cast<u16>(local.tm_year + 1900), static_cast<u16>(local.tm_mon + 1),
                         static_cast<u16>(local.tm_mday),        static_cast<u16>(local.tm_hour),
                         static_cast<u16>(local.tm_min),         static_cast<u16>(local.tm_sec)};
    std::memcpy(payload, date, sizeof(date));
    const u64 symbols[2] = {match.gameType.Value(), match.platform.Value()};
    std::memcpy(payload + 12, symbols, sizeof(symbols));
    SendEvent(ZYR_SYM("SQorLobbyOnStartGame"), payload, sizeof(payload), nullptr, 0, kQorMatchGroup);
    BeginPreRound();
}

// Opens the pre-round: sorts out which players may stay, clears their choices and inputs, then
// starts the timer and sends the first countdown. The state and timer are set before
// SendPreRoundServer, which puts phaseTimer in its message.
void CQorServer::BeginPreRound()
{
    const bool closedLobby = lobby != nullptr && lobby->GetSettingInteger(ZYR_SYM("options|closedlobby")) != 0;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        SQorPlayerRecord* record = players[slot];
        if (record == nullptr)
            continue;
        // A bot has no peer to answer the pre-round: it has chosen its form and is ready from the start.
        if (IsBotSlot(slot))
        {
            record->chosen = true;
            record->ready = true;
        }
        else if (closedLobby || (match.lobbySlots[slot].words[0] & 2) != 0 || slotIds[slot].IsValid())
            record->chosen = false;
        else
        {
            // The slot is skipped after the hook, so the record is not touched again once its
            // player has been disconnected.
            GetServerHooks().disconnectPlayer(this, record->connection.peerId, 1);
            continue;
        }
        // Both the previous and the latest input are replaced, so nothing held down in an earlier
        // round shows up in this one, nor a change between the two.
        SetNeutralInput(record->previousInput);
        SetNeutralInput(record->latestInput);
    }
    const u32 clock = clockMicros;
    SendEvent(ZYR_SYM("SQorPreRound"), &clock, sizeof(clock), nullptr, 0, kQorMatchGroup);
    matchState = kMatchStatePreRound;
    phaseTimer = PhaseLength(match.roundNumber == 0 ? "first_preround_time" : "preround_time");
    SendPreRoundServer();
}

// Sends the countdown peer by peer, because a peer in the match group gets it only when all the
// players it holds are ready. A peer outside that group is not tested and gets it as well.
void CQorServer::SendPreRoundServer()
{
    if (broadcaster == nullptr)
        return;
    const SPreRoundServer message{PhaseLength(match.roundNumber == 0 ? "first_preround_time" : "preround_time"),
                                  phaseTimer, static_cast<u16>(match.roundNumber), static_cast<u16>(match.roundTotal)};
    // kPeerIdInvalid both starts the walk and marks its end.
    for (u64 peer = broadcaster->NextPeer(kPeerIdInvalid); peer != kPeerIdInvalid; peer = broadcaster->NextPeer(peer))
    {
        if ((broadcaster->GetPeerGroups(peer) & kQorPeerGroupMatch) != 0)
        {
            // Two players can share one peer, so every record is looked at: one of them not ready
            // holds the message back for both. A match peer without a player passes the test.
            bool allReady = true;
            for (const SQorPlayerRecord* record : players)
                if (record != nullptr && record->connection.peerId == peer && !record->ready)
                    allReady = false;
            if (!allReady)
                continue;
        }
        SendEvent(ZYR_SYM("SQorPreRoundServer"), &message, sizeof(message), nullptr, 0, peer,
                  ZYR_SYM("preround_server").Value());
    }
}

// Decides who the pre-round counts. A dropped or quit player is out even when it is a bot; a bot
// otherwise counts without a peer, while a human needs a connected peer that is in the match
// group.
bool CQorServer::IsWaitingPlayer(u32 slot) const
{
    const SQorPlayerRecord* record = players[slot];
    if (record == nullptr || record->connection.dropped || record->connection.quit)
        return false;
    if (IsBotSlot(slot))
        return true;
    const u64 peer = record->connection.peerId;
    return broadcaster != nullptr && broadcaster->IsPeerConnected(peer) &&
           (broadcaster->GetPeerGroups(peer) & kQorPeerGroupMatch) != 0;
}

// Counts the waiting players and those both ready and chosen, then either sends the countdown
// again or closes the pre-round and hands over to the pre-transition. With nobody waiting the
// counts are 0 and 0, so the phase ends at once.
void CQorServer::UpdatePreRound(f32 seconds)
{
    u32 waiting = 0;
    u32 set = 0;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        if (!IsWaitingPlayer(slot))
            continue;
        ++waiting;
        set += players[slot]->ready && players[slot]->chosen ? 1 : 0;
    }
    phaseTimer -= seconds;
    // The timer has to pass below 0: with two of three players set, 0.01 s left and a step of
    // 0.016 s it reaches -0.006 and the round goes on without the third. At exactly 0 it waits one
    // more step.
    if (set != waiting && phaseTimer >= 0.0f)
    {
        SendPreRoundServer();
        return;
    }
    LogLevel(kLogInfo, "Pre-round over: %u of %u players chose and are ready", set, waiting);
    DropGonePlayers();
    phaseTimer = 0.0f;
    // The match timer and both clock values restart together, so time spent in the pre-round is
    // not counted.
    matchTimer.startMicroseconds = GetTimeMicroseconds();
    clockOffsetMicros = 0;
    clockMicros = 0;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        SQorLoadout& loadout = match.loadouts[slot];
        // Bit 0 is cleared for all eight slots, empty ones included, and set again just where a
        // player has loadout text. A player whose text is still empty is disconnected instead.
        loadout.packed &= ~1ull;
        if (players[slot] == nullptr)
            continue;
        if (loadout.text[0] != '\0')
            loadout.packed |= 1;
        else
            GetServerHooks().disconnectPlayer(this, players[slot]->connection.peerId, 1);
    }
    // Sent after the loop, so that the peers receive bit 0 of each loadout as it has just been
    // settled.
    SendRoundState();
    BeginPreTransition();
    // The spawn waits in the deferred queue, and UpdatePreTransition does not move on until that
    // queue is idle, even when its timer is already at 0.
    QueueDeferredCall(&DeferredSpawnPlayers, waiting);
}

void CQorServer::SendRoundState()
{
    // The loadouts are sent as raw memory, so a change to the struct changes the message. The size
    // follows from 2 + 8 * 2,056 = 16,450.
    static_assert(sizeof(SQorLoadout) == 2056);
    // The round number, then the eight loadout blocks as they stand (16,450 bytes in all).
    const u16 round = static_cast<u16>(match.roundNumber);
    SendEvent(ZYR_SYM("SQorRoundState"), &round, sizeof(round), match.loadouts, sizeof(match.loadouts), kQorMatchGroup);
}

// Carries the remaining time of the pre-transition and of the pre-show alike, so phaseTimer must
// be set before the call.
void CQorServer::SendPrePhaseServer()
{
    SendEvent(ZYR_SYM("SQorPrePhaseServer"), &phaseTimer, sizeof(phaseTimer), nullptr, 0, kQorMatchGroup,
              ZYR_SYM("prephase_server").Value());
}

void CQorServer::BeginPreTransition()
{
    SendEvent(ZYR_SYM("SQorPreTransition"), nullptr, 0, nullptr, 0, kQorMatchGroup);
    matchState = kMatchStatePreTransition;
    // An offline match without a chooser goes straight through the transition and the show.
    phaseTimer = IsOfflineNoChooser() ? 0.0f : PhaseLength("pretransition_time");
    SendPrePhaseServer();
}

void CQorServer::UpdatePreTransition(f32 seconds)
{
    // Held at 0 instead of going negative, because this phase can outlast its timer while the
    // queue drains. With 0.05 s left and a step of 0.1 s it becomes 0, and the peers keep
    // receiving 0 until the pre-show.
    phaseTimer = phaseTimer > seconds ? phaseTimer - seconds : 0.0f;
    if (phaseTimer == 0.0f && !HasDeferredEvents())
        BeginPreShow();
    else
        SendPrePhaseServer();
}

void CQorServer::BeginPreShow()
{
    SendEvent(ZYR_SYM("SQorPreShow"), nullptr, 0, nullptr, 0, kQorMatchGroup);
    matchState = kMatchStatePreShow;
    phaseTimer = IsOfflineNoChooser() ? 0.0f : PhaseLength("preshow_time");
    SendPrePhaseServer();
}

void CQorServer::UpdatePreShow(f32 seconds)
{
    phaseTimer -= seconds;
    // Unlike the pre-transition, this phase ends only below 0. A length of 0 therefore passes at
    // the first update with a positive step.
    if (phaseTimer >= 0.0f)
    {
        SendPrePhaseServer();
        return;
    }
    phaseTimer = 0.0f;
    // Zeroed just before the round is announced, so that the round's clock starts from 0 and not
    // from the phases before it.
    clockMicros = 0;
    // The first four bytes stay 0; the round number and round total follow as two u16 at offsets 4
    // and 6.
    u8 play[8] = {};
    const u16 round[2] = {static_cast<u16>(match.roundNumber), static_cast<u16>(match.roundTotal)};
    std::memcpy(play + 4, round, sizeof(round));
    SendEvent(ZYR_SYM("SQorPlayRound"), play, sizeof(play), nullptr, 0, kQorMatchGroup);
    // StepMatchPhase has no case for this state, so phaseTimer does not end the round.
    matchState = kMatchStatePlaying;
    StartTimeScaler();
    ScheduleDisasters();
}

void CQorServer::BeginPostRound()
{
    // Respawns and contents choices still pending belong to the round that ended.
    compounds.ClearPending();
    // Rounds without end have no standings to show between them.
    if (!IsOfflineNoRounds())
    {
        // The order matters: the derived values are filled in before the ranking and the
        // broadcast, and the rankings are computed before they are sent.
        FillDerivedStats(*this);
        ComputeRankings();
        BroadcastStats("postround", true);
        SendPlayerRankings(kQorMatchGroup);
    }
    const u32 clock = clockMicros;
    SendEvent(ZYR_SYM("SQorPostRound"), &clock, sizeof(clock), nullptr, 0, kQorMatchGroup);
    matchState = kMatchStatePostRound;
    UnloadTimeScaler();
    // The scale returns to 1 after the scaler is unloaded, so a slowed or hastened round does not
    // set the pace of the post-round.
    SetTimeScaling(1.0f, 1.0f);
    phaseTimer = PostRoundLength();
    SendPostRoundServer();
}

// Both the timer's start and the length in the message come from here, so that the two agree for
// endless and ordinary rounds.
f32 CQorServer::PostRoundLength() const
{
    return IsOfflineNoRounds() ? kEndlessPostRoundLength : PhaseLength("postround_time");
}

// The post-round countdown travels under the pre-round's message name and layout. It goes to the
// whole match group, without the readiness test of SendPreRoundServer.
void CQorServer::SendPostRoundServer()
{
    const SPreRoundServer message{PostRoundLength(), phaseTimer, static_cast<u16>(match.roundNumber),
                                  static_cast<u16>(match.roundTotal)};
    SendEvent(ZYR_SYM("SQorPreRoundServer"), &message, sizeof(message), nullptr, 0, kQorMatchGroup,
              ZYR_SYM("preround_server").Value());
}

void CQorServer::UpdatePostRound(f32 seconds)
{
    phaseTimer -= seconds;
    if (phaseTimer >= 0.0f)
    {
        SendPostRoundServer();
        return;
    }
    phaseTimer = 0.0f;
    clockMicros = 0;
    // The set-up is queued, not run here, so the round number and score tables below are already
    // up to date when it runs. An immediate reload would set up the level with the old ones.
    ReloadLevel(false);
    // Endless rounds keep their number. One that stays at 0 makes BeginPreRound use
    // first_preround_time again for every round.
    if (!IsOfflineNoRounds())
        ++match.roundNumber;
    match.roundTime = 0.0f;
    // The round's scores are added to the running table before they are cleared; the other way
    // round they would be lost.
    scoreTableB.Add(scoreTableA);
    scoreTableA.Clear();
}

// Goes back to Loading either way. The immediate form finishes the set-up before returning, the
// other leaves it to the queue; in both cases LobbyOnStartGame follows from a later step that
// finds the queue idle.
void CQorServer::ReloadLevel(bool immediately)
{
    matchState = kMatchStateLoading;
    if (immediately)
        GetServerHooks().setUpLevel(this);
    else
        QueueDeferredCall(&DeferredSetUpLevel, 0);
}

void CQorServer::BeginMatchEnd()
{
    QueueDeferredCall(&DeferredSetUpPostMatch, 0);
    // StepMatchPhase does nothing in this state, so no timer moves the match on from here.
    matchState = kMatchStateMatchEnding;
}

void CQorServer::BeginAwards()
{
    matchState = kMatchStateAwards;
    phaseTimer = PhaseLength("awards|calculation_time");
    // False marks the first of two countdowns; StepAwardsPhase sets it when the calculation time
    // is over.
    awardsIdle = false;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        if (players[slot] == nullptr || IsBotSlot(slot))
            continue;
        GetServerHooks().awardTrophy(this, slot, ZYR_SYM("match_complete"), 1.0f);
        // Looks for another human on the same peer. The break keeps it to one trophy per slot:
        // with three players on one peer, each gets it once, on its own pass of the outer loop.
        for (u32 other = 0; other < 8; ++other)
            if (other != slot && players[other] != nullptr && !IsBotSlot(other) &&
                players[other]->connection.peerId == players[slot]->connection.peerId)
            {
                GetServerHooks().awardTrophy(this, slot, ZYR_SYM("match_splitscreen"), 1.0f);
                break;
            }
    }
    // A closed lobby ends the game at once and sends no SQorAwardsState.
    if (lobby != nullptr && lobby->GetSettingInteger(ZYR_SYM("options|closedlobby")) != 0)
        GetServerHooks().endGame(this);
    else
        SendEvent(ZYR_SYM("SQorAwardsState"), nullptr, 0, nullptr, 0, kQorMatchGroup);
}

// Runs two countdowns on one timer. With 2 s of calculation and 10 s idle, the peers first receive
// infinity for about 2 s, then a value falling from 10, and the game ends at the first step that
// brings it to 0 or below.
void CQorServer::StepAwardsPhase(f32 seconds)
{
    phaseTimer -= seconds;
    if (phaseTimer <= 0.0f)
    {
        if (awardsIdle)
        {
            GetServerHooks().endGame(this);
            return;
        }
        awardsIdle = true;
        phaseTimer = PhaseLength("awards|idle_time");
    }
    // The clients show how long the awards stay: unknown (+infinity) until the idle countdown runs.
    const f32 left = awardsIdle ? (phaseTimer > 0.0f ? phaseTimer : 0.0f) : std::numeric_limits<f32>::infinity();
    SendEvent(ZYR_SYM("SQorAwardsServerUpdate"), &left, sizeof(left), nullptr, 0, kQorMatchGroup,
              ZYR_SYM("awards").Value());
}

// Runs one phase per call. The state is a parameter, so when a handler changes matchState the new
// phase gets its first update from a later call and none of this step's time.
void CQorServer::StepMatchPhase(i32 state, f32 seconds)
{
    switch (state)
    {
    case kMatchStateLoading:
        if (!HasDeferredEvents())
            LobbyOnStartGame();
        break;
    case kMatchStatePreRound:
        UpdatePreRound(seconds);
        break;
    case kMatchStatePreTransition:
        UpdatePreTransition(seconds);
        break;
    case kMatchStatePreShow:
        UpdatePreShow(seconds);
        break;
    case kMatchStatePostRound:
        UpdatePostRound(seconds);
        break;
    case kMatchStatePostMatch:
        GetServerHooks().stepPostMatch(this, seconds);
        break;
    case kMatchStateAwards:
        StepAwardsPhase(seconds);
        break;
    default:
        break;
    }
}

// Marks every slot the peer plays, so one message serves all players on a shared machine. It
// counts during Loading and the pre-round; in later phases it is ignored.
void CQorServer::OnClientReady(u64 sender)
{
    if (matchState != kMatchStateLoading && matchState != kMatchStatePreRound)
        return;
    for (u32 slot = 0; slot < 8; ++slot)
        if (players[slot] != nullptr && players[slot]->connection.peerId == sender)
        {
            players[slot]->ready = true;
            match.playerStates[slot].Reset();
        }
}

// Takes one player's loadout choice during the pre-round. It reads payload[0] without a length
// check, so the caller must supply at least one byte. A player may send it repeatedly, and the
// last one stands.
void CQorServer::OnPreRoundClient(u64 sender, const u8* payload, const u8* tail, u64 tailLength)
{
    if (matchState != kMatchStatePreRound)
        return;
    // Bits 0 to 3 are the slot, bits 4 to 6 a three-bit value for the loadout, and bit 7 says the
    // choice is final. For example 0xA3 is slot 3, value 2, chosen.
    const u8 b = payload[0];
    const u32 slot = b & 15u;
    // The nibble reaches 15 but there are eight loadouts, so the indexing further down depends on
    // GetPlayer answering null for 8 to 15.
    SQorPlayerRecord* record = GetPlayer(slot);
    if (record == nullptr)
        return;
    // Only the peer that plays the slot sets its loadout.
    if (record->connection.peerId != sender)
    {
        ReportRefused(sender, ZYR_SYM("SQorPreRoundClient"), "slot of another peer");
        return;
    }
    // Without a lobby both ranks stay at 1, the same default the lobby is asked to use for an
    // absent entry.
    i64 level = 1;
    i64 prestige = 1;
    if (lobby != nullptr)
    {
        level = lobby->GetEntrantInt(slot, "profile_stats|PlayerLevel", 1);
        prestige = lobby->GetEntrantInt(slot, "profile_stats|PrestigeRank", 1);
    }
    SQorLoadout& loadout = match.loadouts[slot];
    // Three fields are replaced: 8 bits from bit 1, 16 bits from bit 9 and 16 bits from bit 25.
    // Bit 0, which UpdatePreRound settles, and the bits from 41 up are kept.
    u64 packed = loadout.packed & ~(0xFFull << 1) & ~(0xFFFFull << 9) & ~(0xFFFFull << 25);
    packed |= static_cast<u64>((b >> 4) & 7) << 1;
    // Kept to 16 bits so that a large value cannot spill into the next field: 70,000 is stored as
    // 70,000 - 65,536 = 4,464, and -1 as 0xFFFF.
    packed |= static_cast<u64>(level == -1 ? 0xFFFF : static_cast<u64>(level) & 0xFFFF) << 9;
    packed |= static_cast<u64>(prestige == -1 ? 0xFFFF : static_cast<u64>(prestige) & 0xFFFF) << 25;
    loadout.packed = packed;
    // At most 2,047 bytes of text and the NUL, whatever the tail's length or content.
    u64 length = 0;
    while (length < tailLength && length < sizeof(loadout.text) - 1 && tail[length] != 0)
        ++length;
    // An empty tail may come with a null pointer, which memcpy must not be given even for a length
    // of 0.
    if (length != 0)
        std::memcpy(loadout.text, tail, length);
    loadout.text[length] = '\0';
    // Follows the newest message, so a player who sends bit 7 clear takes an earlier choice back
    // and the pre-round waits again.
    record->chosen = (b & 0x80) != 0;
}
} // namespace NZyrEngine
