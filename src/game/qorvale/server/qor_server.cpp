// The match server object: construction in its fixed order, teardown, the environment's accessor slots and the
// player records.
#include "game/qorvale/server/qor_server.h"

#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/server/server_hooks.h"
#include "memory/object_new.h"
#include "physics/ph_body.h"

#include <new>

namespace NZyrEngine
{
namespace
{
// A plain pointer that owns nothing: SetHostedServer stores it and the server's destructor clears
// it.
CQorServer* g_hostedServer = nullptr;
constexpr u64 kClockStepMicros = 33333;

// Empties a database and loads a game JSON file into it; the load's code.
ErrCode LoadDatabase(CJson* db, const char* file)
{
    // The object is destroyed and rebuilt in the same storage, so pointers to the database stay
    // valid while nothing of an earlier load survives.
    db->~CJson();
    new (db) CJson();
    char path[512];
    return db->LoadFile(MakeGameJsonPath(path, file), 1);
}
} // namespace

CQorServer* GetHostedServer()
{
    return g_hostedServer;
}

// Replaces the pointer only; a server registered before is not deleted.
void SetHostedServer(CQorServer* server)
{
    g_hostedServer = server;
}

CQorServer::CQorServer(CQorvale* engineObject, CBroadcaster* matchBroadcaster, IQorServerLobby* onlineLobby,
                       bool offline)
    : CQorCommon(engineObject, 1, kClockStepMicros, CSymbol64(CSymbol64::HashString("qor_server")), 0, nullptr),
      broadcaster(matchBroadcaster), lobby(onlineLobby), categoryCounts(SSymbolHashTableSettings{0, 256}),
      sentStrings(SSymbolHashTableSettings{0, 256}), m_refusedReports(SSymbolHashTableSettings{0, 256})
{
    for (CQorStatSet& set : slotStats)
        set.InitMatchStats();
    for (CQorStatSet& set : slotProfiles)
        set.InitProfileStats();
    for (CQorStatSet& set : slotGameStats)
        set.InitMatchStats();
    for (SQorPlayerState& state : match.playerStates)
        state.Reset();
    // Both mode bits are cleared before one is set, so exactly one of offline and online holds
    // whatever the base constructor left in flags.
    flags = (flags & ~(kFlagOffline | kFlagOnline)) | kQorEnvServer | (offline ? kFlagOffline : kFlagOnline);
    matchLink = this;
    tcpBroadcaster = NewFromCurrent<CTcpBroadcaster>();
    // A failed allocation leaves the pointer null and construction goes on; the destructor tests
    // for that.
    if (tcpBroadcaster != nullptr)
        tcpBroadcaster->Create();
    // Leaving here skips the handlers, the pools and the scripts. The failed state is also what
    // tells the destructor that there are no scripts to stop.
    if (const ErrCode code = LoadServerConfig(); code != kOk)
    {
        ReportError(code, kLogError);
        matchState = kMatchStateFailed;
        return;
    }
    RegisterHandlers();
    InstallServerEntityCreation();
    matchState = kMatchStateIdle;
    match.tribsPool.server = this;
    match.creaturePool.Init(this);
    compounds.Attach(this);
    StartServerScripts();
    autoSpawner.Attach(this);
}

CQorServer::~CQorServer()
{
    // The match's deferred calls target the whole server: one in flight finishes now, before any member goes.
    DropPendingDeferredCalls();
    // Must follow the drop above: flushed first, the queue would still hold calls that have not
    // begun.
    FlushDeferredEvents();
    collisionRules.Reset();
    regionRules.Reset();
    ReleasePlayers();
    entities.Clear();
    if (matchState != kMatchStateFailed)
        StopServerScripts();
    // The match broadcaster was handed in and outlives the server, so only the listeners go. The
    // TCP broadcaster below was made by the constructor and is deleted as well.
    if (broadcaster != nullptr)
        broadcaster->RemoveListenersOf(this);
    if (tcpBroadcaster != nullptr)
    {
        tcpBroadcaster->RemoveListenersOf(this);
        DeleteFromCurrent(tcpBroadcaster);
    }
    // Compared first, so that destroying one server does not unregister another that has taken its
    // place.
    if (g_hostedServer == this)
        g_hostedServer = nullptr;
}

// Works in two passes: all three files are loaded before any cache is built, and the first error
// ends the work, leaving later files untouched. The multipliers and the scheduler settings come
// from commonConfig, which is not loaded here.
ErrCode CQorServer::LoadServerConfig()
{
    static constexpr const char* kFiles[3] = {"gibs.json", "screen_stats.json", "trophy_config.json"};
    CJson* databases[3] = {&gibsConfig, &screenStatsConfig, &trophyConfig};
    for (u32 i = 0; i < 3; ++i)
        if (const ErrCode code = LoadDatabase(databases[i], kFiles[i]); code != kOk)
            return code;
    for (CJson* db : databases)
        if (const ErrCode code = db->BuildCache(); code != kOk)
            return code;
    SetSimulationActive((flags & kQorEnvSimulationActive) != 0);
    powerupMassMul = commonConfig.GetFloat("powerup|massmul", 0.0f);
    powerupAgilityMul = commonConfig.GetFloat("powerup|agilitymul", 0.0f);
    powerupSpeedMul = commonConfig.GetFloat("powerup|speedmul", 0.0f);
    updateScheduler.Configure(commonConfig, "entity_network_updates");
    return kOk;
}

void CQorServer::Destroy()
{
    DeleteFromCurrent(this);
}

void CQorServer::DropPendingDeferredCalls()
{
    // The current queue may be another environment's, or null, and is then left alone. A draining
    // queue is left too, because clearing its bytes would pull the storage from under the call
    // being run.
    if (SQorDeferredEventQueue* queue = GetDeferredEventQueue();
        queue == &deferredEvents && (queue->flags & SQorDeferredEventQueue::kFlagDraining) == 0)
        queue->bytes.Clear();
}

void CQorServer::ReleasePlayers()
{
    for (u32 slot = 0; slot < 8; ++slot)
        if (botControllers[slot] != nullptr)
            GetServerHooks().releaseBotController(this, slot);
    for (SQorPlayerRecord*& record : players)
    {
        DeleteFromCurrent(record);
        // The emptied slot makes GetPlayer answer null and lets AddPlayer use the slot again.
        record = nullptr;
    }
}

// Null also means a slot of 8 or more, or a failed allocation; in each of these cases the lobby
// word and the players array are unchanged.
SQorPlayerRecord* CQorServer::AddPlayer(u32 slot, u32 alliance, u64 peer, bool bot)
{
    if (slot >= 8 || players[slot] != nullptr)
        return nullptr;
    SQorPlayerConnection connection;
    // A bot has no peer, so the peer argument is ignored and the id becomes all ones.
    connection.peerId = bot ? ~0ull : peer;
    SQorPlayerRecord* record = NewFromCurrent<SQorPlayerRecord>(slot, alliance, connection);
    if (record == nullptr)
        return nullptr;
    ConfigureActivity(record);
    // Only bit 0 changes, the one IsBotSlot reads: a word of 6 becomes 7 for a bot, and 7 becomes
    // 6 for a human.
    match.lobbySlots[slot].words[0] = (match.lobbySlots[slot].words[0] & ~1ull) | (bot ? 1 : 0);
    players[slot] = record;
    return record;
}

void CQorServer::ResetPlayerRecord(SQorPlayerRecord* record)
{
    if (record == nullptr)
        return;
    // Everything that must survive is copied out first, since the destructor ends the record's
    // life before the new one is built at the same address.
    const SQorPlayerConnection connection = record->connection;
    const u64 entityId = record->entityId;
    const u32 slot = record->Slot();
    const u32 alliance = record->Alliance();
    record->~SQorPlayerRecord();
    new (record) SQorPlayerRecord(slot, alliance, connection);
    record->entityId = entityId;
    // The rebuilt record has fresh flags, so the mark is set again; without it
    // GetActivePlayerEntity would hand out a dropped player's entity.
    if (connection.dropped)
        record->flags |= SQorPlayerRecord::kOutOfPlay;
    ConfigureActivity(record);
}

void CQorServer::ConfigureActivity(SQorPlayerRecord* record)
{
    const f32 threshold = commonConfig.GetFloat("activity|thresh", 0.0f);
    const f32 sample = commonConfig.GetFloat("activity|sample", 0.0f);
    const i64 delay = commonConfig.GetInt("activity|delay", 0);
    const i64 window = commonConfig.GetInt("activity|window", 0);
    // Negative times become 0 before the cast; -1 would otherwise turn into 18446744073709551615.
    for (SQorActivityTracker& tracker : record->activity)
        tracker.Configure(threshold, sample, delay > 0 ? static_cast<u64>(delay) : 0,
                          window > 0 ? static_cast<u64>(window) : 0);
}

int CQorServer::GetPlayerTeam(u64 slot)
{
    const SQorPlayerRecord* record = GetPlayer(slot);
    return record != nullptr ? static_cast<int>(record->Alliance()) : -1;
}

bool CQorServer::RemoveEntity(u64 id)
{
    // With no ball, ballId is itself all ones, so the second test keeps that id from passing as
    // the ball.
    if (id == ballId && id != ~0ull)
    {
        ballId = ~0ull;
        ballWaiting = false;
        DestroyEntity(id);
        return true;
    }
    // Asked before the destruction, after which the lookup could no longer tell. DestroyEntity
    // runs even for an unknown id, because it announces the removal regardless.
    const bool existed = FindEntity(id) != nullptr;
    DestroyEntity(id);
    return existed;
}

SQorEntity* CQorServer::GetEntityA()
{
    return ballId != ~0ull ? FindEntity(ballId) : nullptr;
}

SQorEntity* CQorServer::GetEntityB()
{
    return nullptr;
}

SQorEntity* CQorServer::GetPlayerEntity(u64 slot)
{
    const SQorPlayerRecord* record = GetPlayer(slot);
    return record != nullptr && record->entityId != ~0ull ? FindEntity(record->entityId) : nullptr;
}

SQorEntity* CQorServer::GetActivePlayerEntity(u64 slot)
{
    const SQorPlayerRecord* record = GetPlayer(slot);
    if (record == nullptr || (record->flags & SQorPlayerRecord::kOutOfPlay) != 0)
        return nullptr;
    return GetPlayerEntity(slot);
}

CPhBody* CQorServer::GetPlayerBody(u64 slot)
{
    const SQorEntity* entity = GetPlayerEntity(slot);
    return entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
}

// Hands back the lobby's character buffer, not the SQorPlayerRecord that GetPlayer returns.
void* CQorServer::GetPlayerRecord(u64 slot)
{
    return match.lobbySlots[slot].alternateName;
}

const char* CQorServer::GetPlayerFormText(u64 slot)
{
    return slot < 8 ? match.loadouts[slot].text : "";
}

// Shifts out bit 0 and keeps the next eight. A packed word of 1546 (5 << 1 plus 3 << 9) gives 773
// after the shift and 5 after the mask; GetPlayerBits9to24 reads 3 from the same word.
u64 CQorServer::GetPlayerClass(u64 slot)
{
    return slot < 8 ? (match.loadouts[slot].packed >> 1) & 0xFF : 0;
}

u64 CQorServer::GetPlayerBits9to24(u64 slot)
{
    return slot < 8 ? (match.loadouts[slot].packed >> 9) & 0xFFFF : 0;
}

u64 CQorServer::GetPlayerBits25to40(u64 slot)
{
    return slot < 8 ? (match.loadouts[slot].packed >> 25) & 0xFFFF : 0;
}

void* CQorServer::GetPlayerController(u64 slot)
{
    if (slot >= 8)
        return nullptr;
    if (botControllers[slot] != nullptr)
        return botControllers[slot];
    SQorEnvironment* client = GetLocalClient();
    // Falls back to the local client for slots without a bot, offline only. The test against this
    // prevents endless recursion, and the flag test must precede the cast, which checks nothing
    // itself.
    if (IsOffline() && client != nullptr && client != this && (client->flags & kQorEnvCommon) != 0)
        return static_cast<CQorCommon*>(client)->GetPlayerController(slot);
    return nullptr;
}

SQorPlayerState* CQorServer::GetPlayerState(u64 slot)
{
    return &match.playerStates[slot];
}

i64 CQorServer::GetPlayerSlotOfEntity(u64 id)
{
    const SQorEntity* entity = FindEntity(id);
    // An unknown entity and one whose owner is outside 0-7 give the same -1, so callers cannot
    // tell them apart.
    if (entity == nullptr || entity->ownerSlot < 0 || entity->ownerSlot >= 8)
        return -1;
    return entity->ownerSlot;
}

CSymbol64* CQorServer::GetGameType(CSymbol64* out)
{
    *out = match.gameType;
    return out;
}

int CQorServer::IsTeamGameType()
{
    // The conditional applies to the whole "or", so either game type gives 1.
    return match.gameType == ZYR_SYM("team_deathmatch") || match.gameType == ZYR_SYM("form_ball") ? 1 : 0;
}
} // namespace NZyrEngine
