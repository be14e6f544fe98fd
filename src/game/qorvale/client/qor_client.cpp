/*
 * Builds and tears down the match client and answers the environment's questions about slots,
 * players and entities. Construction marks every id as unset, loads the settings, makes the local
 * players and then registers for the server's messages; destruction closes the chooser before the
 * players it belongs to are deleted. The slot accessors read the match information, round state
 * and id arrays, and give null, 0, -1 or an empty string for a slot out of range. Entity removal
 * depends on who made the entity and on whether a server in this program is the parent.
 */
#include "game/qorvale/client/qor_client.h"

#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "game/qorvale/client/bot_players.h"
#include "game/qorvale/client/client_frame_hooks.h"
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/player_chooser.h"
#include "game/qorvale/client/post_match_view.h"
#include "game/qorvale/client/sound_player.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_ui.h"
#include "game/qorvale/script_ui_display.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/trophy_table.h"
#include "memory/object_new.h"
#include "physics/ph_body.h"
#include "script/squirrel_script.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A thirtieth of a second in whole microseconds; 30 steps come to 999,990.
constexpr u64 kClientStepMicros = 33333;
// Ids the client makes for entities of its own carry this bit.

// Loads a database of the game's JSON folder into db (emptied first).
ErrCode LoadClientDatabase(CJson* db, const char* file)
{
    // Destroying and rebuilding in place drops the old contents while the database's address stays
    // the same, so db must point at a live object.
    db->~CJson();
    new (db) CJson();
    char path[512];
    return db->LoadFile(MakeGameJsonPath(path, file), 1);
}

SQorEnvironment* HostingParent(bool hostedLocally)
{
    return hostedLocally ? GetHostedServer() : nullptr;
}
} // namespace

CQorClient::CQorClient(const SQorClientSetup& setup)
    : CQorCommon(setup.engine, 0, kClientStepMicros, CSymbol64(CSymbol64::HashString("qor_client")),
                 static_cast<u32>(setup.viewportMode), HostingParent(setup.hostedLocally)),
      broadcaster(setup.broadcaster), lobby(setup.lobby), serverPeer(setup.serverPeer), userDevices(setup.userDevices),
      matchOptions(setup.matchOptions)
{
    std::fill(std::begin(playerIds), std::end(playerIds), ~0ull);
    std::fill(std::begin(activePlayerIds), std::end(activePlayerIds), ~0ull);
    const u64 unset = ~0ull;
    // The information is a plain byte array, so the two symbols are written by copying bytes; all
    // ones mean not set yet.
    std::memcpy(matchInfo, &unset, 8);
    std::memcpy(matchInfo + 8, &unset, 8);
    for (SQorPlayerState& state : currentState.players)
        state.Reset();
    // Both states start out equal, so a comparison of the two finds no change before the first
    // real state.
    previousState = currentState;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        matchStats[slot].InitMatchStats();
        profileStats[slot].InitProfileStats();
        profileStatsBefore[slot].InitProfileStats();
    }
    // The hosting bit has to be set before the options are asked below, because IsMatchOptionSet
    // answers false without it.
    flags |= kQorEnvClient | (setup.hostedLocally ? kQorEnvHosting : 0u);
    // Entities the client makes for itself are told apart from the server's by bit 63 of their ids.
    nextEntityId = kQorClientIdBit;
    showsGraphics = CQorvale::IsGraphicsEnabled();
    clientClock = this;

    // A constructor cannot return the error, so the code is released and the client goes on with
    // the stutter ramps at their initial 0.
    if (ErrCode code = LoadSettings(); code != kOk)
        ReleaseError(&code);

    // One local player per user device; an offline match without secondary players takes the first device only.
    u64 count = userDevices.size();
    // With two devices in a hosted match that sets the option, the count drops from 2 to 1.
    if (count > 1 && setup.hostedLocally && IsMatchOptionSet("no_secondary"))
        count = 1;
    const SQorPlayerLink link = {broadcaster, serverPeer};
    localPlayers.reserve(4);
    for (u64 i = 0; i < count; ++i)
    {
        // A player that cannot be made leaves no entry: the frame steps use every entry.
        SQorUserEntry* user = i < setup.userEntries.size() ? setup.userEntries[i] : nullptr;
        // The player gets its device's index, which is also the index of its user entry; after a
        // failed allocation, later players sit at a lower position in localPlayers than that
        // index.
        SQorLocalPlayer* player = new (std::nothrow) SQorLocalPlayer(this, this, user, i, link);
        if (player != nullptr)
            localPlayers.push_back(player);
    }
    RegisterServerMessages();
    // A server of this program plays its bot slots through player records like these: from now on each bot slot
    // it sets up gets one.
    InstallBotPlayerHooks();

    if (const ErrCode code = LoadClientDatabase(&rewards, "player_rewards.json"); code != kOk)
        ReportError(code, kLogError);
    if (const ErrCode code = LoadClientDatabase(&progression, "player_progression.json"); code != kOk)
        ReportError(code, kLogError);
}

CQorClient::~CQorClient()
{
    // Work still queued runs while the client is whole (the base's teardown would run it on a part-destroyed one).
    if (parent == nullptr)
        deferredFiber.Finish();
    // Must come before the players are deleted, as it walks localPlayers to end their choosers.
    CloseChooser();
    // An offline match's script, waiting on the match, learns that it is over.
    if (CSquirrelScript* script = FindSquirrelScript("so_script");
        script != nullptr && script->GetState() == CSquirrelScript::kStateSuspended)
        (void)script->SetBool("completed_", true);
    PlayEventSound("events|client|end");
    for (SQorLocalPlayer* player : localPlayers)
        delete player;
    localPlayers.clear();
    if (broadcaster != nullptr)
        broadcaster->RemoveListenersOf(this);
    (void)UiFaderSetReady(0.0f);
    // Cleared at the end so that the clock pointer does not outlive the client it points to.
    clientClock = nullptr;
}

void CQorClient::CloseChooser()
{
    CQorvale::ClearLodMinFps();
    // Closing the chooser sounds the end of the awards or of the chooser and ends each player's chooser.
    PlayEventSound(phase == kPhaseEnded ? "events|platform|awards|end" : "events|chooser|end");
    // The players' choosers were made in the chooser environment, so they go before it does.
    for (SQorLocalPlayer* player : localPlayers)
        player->DestroyChooser();
    if (chooserEnvironment != nullptr)
    {
        DeleteFromCurrent(chooserEnvironment);
        // The null lets CreateChooserEnv make a new environment later and keeps a second close
        // from deleting this one again.
        chooserEnvironment = nullptr;
    }
}

void CQorClient::CreateChooserEnv(bool startAtOnce)
{
    const QorChooserEnvFactory factory = GetQorChooserEnvFactory();
    // Leaving here comes before the frame-rate window is set, so a repeated call changes nothing.
    if (chooserEnvironment != nullptr || factory == nullptr)
        return;
    CQorvale::SetLodWindow(&commonConfig, "chooser");
    char scene[64] = "default";
    if (CSquirrelScript* data = FindSquirrelScript("game_data"))
    {
        // The longest path is 11 characters, 20 digits and 8 characters, which with the ending
        // zero takes 40 of the 64 bytes.
        char path[64];
        std::snprintf(path, sizeof(path), "platforms|#%llu|chooser",
                      static_cast<unsigned long long>(ReadMessageValue<u64>(matchInfo, 0)));
        // The name is copied into the local buffer, cut to 63 characters if longer; without the
        // screen the scene stays "default".
        std::snprintf(scene, sizeof(scene), "%s", data->GetString(path, "default", false));
    }
    chooserEnvironment = factory(this, scene);
    if (chooserEnvironment == nullptr)
        return;
    for (SQorLocalPlayer* player : localPlayers)
        player->CreateChooser(chooserEnvironment, localPlayers.size(), startAtOnce ? 1 : 0);
}

ErrCode CQorClient::LoadSettings()
{
    if (const ErrCode code = LoadClientDatabase(&postMatchTags, "postmatchtags_config.json"); code != kOk)
        return code;
    (void)postMatchTags.BuildCache();
    char path[128];
    for (u64 i = 0; i < 4; ++i)
    {
        // The format expects unsigned long long, which u64 need not be on every platform, so the
        // index is copied to that type.
        const unsigned long long n = i;
        std::snprintf(path, sizeof(path), "game|stutter_recovery|strength[%llu]", n);
        stutterStrength[i] = ReadJsonNumber(&clientConfig, path, 0.0f);
        std::snprintf(path, sizeof(path), "game|stutter_recovery|delay[%llu]", n);
        stutterDelay[i] = ReadJsonNumber(&clientConfig, path, 0.0f);
        std::snprintf(path, sizeof(path), "game|stutter_recovery|time[%llu]", n);
        stutterTime[i] = ReadJsonNumber(&clientConfig, path, 0.0f);
    }
    quantizationSpring = ReadJsonNumber(&clientConfig, "game|quantization|spring", 0.0f);
    const bool simple = commonConfig.GetBool("lod|simplecollision", 0) == 1;
    // The bit is cleared as well as set, so loading the settings again can also turn it off; the
    // other flags are kept.
    flags = simple ? (flags | kQorEnvSimpleCollisionLod) : (flags & ~kQorEnvSimpleCollisionLod);
    return kOk;
}

void CQorClient::GetCurve(ECurve curve, f32 out[4]) const
{
    // Any curve other than strength and delay gets the time ramp.
    const f32* ramp = curve == ECurve::Strength ? stutterStrength : curve == ECurve::Delay ? stutterDelay : stutterTime;
    for (u32 i = 0; i < 4; ++i)
        out[i] = ramp[i];
}

void CQorClient::PlayEventSound(const char* event)
{
    (void)PlayQorEventSound(clientConfig, event);
}

bool CQorClient::IsMatchOptionSet(const char* name) const
{
    // The null test is needed because comparing a std::string with a null pointer is undefined.
    if ((flags & kQorEnvHosting) == 0 || name == nullptr)
        return false;
    return std::find(matchOptions.begin(), matchOptions.end(), name) != matchOptions.end();
}

SQorLocalPlayer* CQorClient::RumblePlayerDirect(u64 slot, f32 heavy, f32 light)
{
    // GetPlayerController hands out a SQorLocalPlayer pointer as void*, so it must be cast back to
    // exactly that type.
    auto* player = static_cast<SQorLocalPlayer*>(GetPlayerController(slot));
    if (player != nullptr)
        player->AddDirectRumble(heavy, light);
    return player;
}

namespace
{
// The trophy table and the platform user of the slot's local player; false when either is missing.
bool TrophyUser(CQorClient* client, u64 slot, CQorTrophyTable** table, u32* user)
{
    *table = CQorvale::GetTrophies();
    const auto* player = static_cast<const SQorLocalPlayer*>(client->GetPlayerController(slot));
    // A negative input index means no usable user; cast to unsigned, -1 would become
    // 4,294,967,295.
    if (*table == nullptr || player == nullptr || player->userEntry == nullptr || player->userEntry->inputIndex < 0)
        return false;
    *user = static_cast<u32>(player->userEntry->inputIndex);
    return true;
}
} // namespace

i32 CQorClient::SetTrophyProgress(u64 slot, CSymbol64 trophy, f32 progress)
{
    CQorTrophyTable* table = nullptr;
    u32 user = 0;
    return TrophyUser(this, slot, &table, &user) ? table->UnlockIfReached(user, trophy, progress) : 0;
}

i32 CQorClient::UnlockTrophy(u64 slot, CSymbol64 trophy)
{
    CQorTrophyTable* table = nullptr;
    u32 user = 0;
    return TrophyUser(this, slot, &table, &user) && table->Unlock(user, trophy) == kOk ? 1 : 0;
}

// Chooses one of three routes. An id with bit 63 set is taken straight from the table, with no
// destroy effect. In a program that hosts the server, an entity not marked client-only is removed
// through the parent. Everything else goes through RemoveEntityAndChildren.
bool CQorClient::RemoveEntity(u64 id)
{
    const SQorEntity* entity = FindEntity(id);
    if (entity == nullptr)
        return false;
    if ((id & kQorClientIdBit) != 0)
        return GetRootEntityTable().Remove(id);
    if (parent != nullptr && (parent->flags & kQorEnvServer) != 0 && (entity->flags & SQorEntity::kFlagClientOnly) == 0)
        return parent->RemoveEntity(id);
    return RemoveEntityAndChildren(id);
}

bool CQorClient::RemoveEntityAndChildren(u64 id)
{
    SQorEntity* entity = FindEntity(id);
    if (entity == nullptr)
        return false;
    // The effect needs the entity, so it plays before anything is removed.
    GetClientFrameHooks().playDestroyEffect(this, entity);
    // The ids first: removing a child destroys it and may move nodes of the table.
    std::vector<u64> children(entity->children.Data(), entity->children.Data() + entity->children.Count());
    CQorEntityTable& table = GetRootEntityTable();
    for (const u64 childId : children)
    {
        // Each child is looked up again by id, since an earlier removal may have taken it or moved
        // it; those being created or released are left alone.
        const SQorEntity* child = FindEntity(childId);
        if (child != nullptr && (child->flags & (SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased)) == 0)
            (void)table.Remove(childId);
    }
    return table.Remove(id);
}

SQorEntity* CQorClient::GetEntityA()
{
    return ballId != ~0ull ? FindEntity(ballId) : nullptr;
}

SQorEntity* CQorClient::GetEntityB()
{
    return globId != ~0ull ? FindEntity(globId) : nullptr;
}

SQorEntity* CQorClient::GetPlayerEntity(u64 slot)
{
    return slot < 8 && playerIds[slot] != ~0ull ? FindEntity(playerIds[slot]) : nullptr;
}

// A killed player loses its active id until a revive restores it, so this gives null for a player
// who is out while GetPlayerEntity can still find the entity.
SQorEntity* CQorClient::GetActivePlayerEntity(u64 slot)
{
    return slot < 8 && activePlayerIds[slot] != ~0ull ? FindEntity(activePlayerIds[slot]) : nullptr;
}

CPhBody* CQorClient::GetPlayerBody(u64 slot)
{
    const SQorEntity* entity = GetPlayerEntity(slot);
    return entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
}

// For slot 2 the name starts at 24 + 56 * 2 + 24 = 160; for slot 7 it starts at 440, and its 32
// characters end exactly at the 472 bytes of the array.
void* CQorClient::GetPlayerRecord(u64 slot)
{
    // The slot's name inside its player entry of the match information.
    return slot < 8 ? matchInfo + kMatchEntryOffset + kMatchEntryBytes * slot + kMatchEntryNameOffset : nullptr;
}

const char* CQorClient::GetPlayerFormText(u64 slot)
{
    // The slot's display text of the round state, zero-terminated within its 2,048 bytes (the last byte is kept 0).
    if (slot >= 8)
        return "";
    // Skips the 2-byte round index, the earlier records and the 8 bytes ahead of the text. Slot 7
    // starts at 14,402 and its 2,048 bytes end at 16,450, the full size of the round state.
    u8* text = roundState.data() + 2 + kRoundSlotBytes * slot + 8;
    text[kRoundSlotBytes - 9] = 0;
    return reinterpret_cast<const char*>(text);
}

u64 CQorClient::GetPlayerClass(u64 slot)
{
    // Bit 0 is the present flag, so the class is bits 1 to 8: a word of 0x0B gives 5. A slot out
    // of range gives 0, which a caller cannot tell from class 0.
    return slot < 8 ? (roundSlotWords[slot] >> 1) & 0xFF : 0;
}

u64 CQorClient::GetPlayerBits9to24(u64 slot)
{
    // A word of 0x601 gives 3 here, as the lower nine bits are shifted out.
    return slot < 8 ? (roundSlotWords[slot] >> 9) & 0xFFFF : 0;
}

u64 CQorClient::GetPlayerBits25to40(u64 slot)
{
    return slot < 8 ? (roundSlotWords[slot] >> 25) & 0xFFFF : 0;
}

void* CQorClient::GetPlayerController(u64 slot)
{
    // Local players are few and keep their own slot, so a plain search replaces a table by slot;
    // the first match wins.
    for (SQorLocalPlayer* player : localPlayers)
        if (player->GetSlot() == slot)
            return player;
    return nullptr;
}

SQorPlayerState* CQorClient::GetPlayerState(u64 slot)
{
    // Points into the client's current state, so what the caller reads through it changes when
    // that state is updated.
    return slot < 8 ? &currentState.players[slot] : nullptr;
}

i64 CQorClient::GetPlayerSlotOfEntity(u64 id)
{
    // The owner of a trib projectile.
    const SQorEntity* entity = FindEntity(id);
    // The owner's range is tested on both sides, so a caller can use any result other than -1 as
    // an index into the eight slots.
    if (entity == nullptr || entity->ownerSlot < 0 || entity->ownerSlot >= 8 ||
        !PathStartsWithComponent(entity->category, "actor|npc|trib|projectile"))
        return -1;
    return entity->ownerSlot;
}

CSymbol64* CQorClient::GetGameType(CSymbol64* out)
{
    u64 word;
    // Bytes 8 to 15 hold the game type, all ones until it is set; copying them avoids reading a
    // u64 through a byte pointer.
    std::memcpy(&word, matchInfo + 8, 8);
    *out = CSymbol64(word);
    return out;
}

int CQorClient::IsTeamGameType()
{
    return 0;
}
} // namespace NZyrEngine
