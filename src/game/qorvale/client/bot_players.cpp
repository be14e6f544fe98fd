/*
 * Connects a match server's bot slots to local player records through the server's hook table.
 * Setting up a slot allocates a record and stores it in the server's botControllers array, which
 * is the one place the hooks find it again; tearing the slot down clears the entry and frees the
 * record. The stepping hooks look the record up on each call and do nothing for a slot without
 * one.
 */
#include "game/qorvale/client/bot_players.h"

#include "broadcast/broadcast_wire.h"
#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"

namespace NZyrEngine
{
namespace
{
void BotFrameStep(CQorServer* server, u32 slot, f32 seconds)
{
    CountServerHookCall(EQorServerHook::BotFrameStep);
    if (SQorLocalPlayer* player = GetBotPlayer(server, slot); player != nullptr)
        player->SendInputUpdate(seconds);
}

void SetUpBotController(CQorServer* server, u32 slot)
{
    CountServerHookCall(EQorServerHook::SetUpBotController);
    (void)SetUpBotPlayer(server, slot);
}

void ReleaseBotController(CQorServer* server, u32 slot)
{
    CountServerHookCall(EQorServerHook::ReleaseBotController);
    TearDownBotPlayer(server, slot);
}

// The bot's per-player job: aim frame and abilities, with the server's match state.
void BotPostStep(CQorServer* server, u32 slot, f32 seconds)
{
    CountServerHookCall(EQorServerHook::BotPostStep);
    if (SQorLocalPlayer* player = GetBotPlayer(server, slot); player != nullptr)
    {
        // The match state is stored before RunPostJob so that the job works with the state of this
        // step.
        player->serverState = server->EffectiveState();
        player->RunPostJob(seconds);
    }
}

// After the frame's job wait: the bot's pending shot goes to the server itself.
void BotPostSync(CQorServer* server, u32 slot)
{
    CountServerHookCall(EQorServerHook::BotPostSync);
    if (SQorLocalPlayer* player = GetBotPlayer(server, slot); player != nullptr)
        player->PredictPendingShot();
}

// A slot change moved the record: it and its device now answer for the new slot.
void MoveBotController(CQorServer* server, u32 slot)
{
    CountServerHookCall(EQorServerHook::MoveBotController);
    // The lookup uses the new slot, so the server must have moved the botControllers entry before
    // it calls this hook.
    if (SQorLocalPlayer* player = GetBotPlayer(server, slot); player != nullptr)
    {
        player->slot = slot;
        // The device keeps its own slot number and takes its connected state from it, so it has to
        // change together with the record's.
        if (player->botDevice != nullptr)
            player->botDevice->SetSlot(slot);
    }
}

// The slot's player entity exists: the record takes it as its own and follows it.
void BotPlayerCreated(CQorServer* server, u32 slot, const u8* record)
{
    CountServerHookCall(EQorServerHook::BotPlayerCreated);
    if (SQorLocalPlayer* player = GetBotPlayer(server, slot); player != nullptr)
        player->OnPlayerEntityCreated(record);
}
} // namespace

void InstallBotPlayerHooks()
{
    SQorServerHooks& hooks = GetServerHooks();
    hooks.botFrameStep = &BotFrameStep;
    hooks.botPostStep = &BotPostStep;
    hooks.botPostSync = &BotPostSync;
    hooks.setUpBotController = &SetUpBotController;
    hooks.releaseBotController = &ReleaseBotController;
    hooks.moveBotController = &MoveBotController;
    hooks.botPlayerCreated = &BotPlayerCreated;
}

SQorLocalPlayer* SetUpBotPlayer(CQorServer* server, u32 slot)
{
    if (server == nullptr || slot >= 8)
        return nullptr;
    // Without this, the assignment below would overwrite the pointer to an earlier record and leak
    // it.
    TearDownBotPlayer(server, slot);
    SQorLocalPlayer* player = new SQorLocalPlayer(server, nullptr, nullptr, slot, {server->broadcaster, kPeerIdSelf});
    server->botControllers[slot] = player;
    return player;
}

SQorLocalPlayer* GetBotPlayer(CQorServer* server, u32 slot)
{
    // The cast is unchecked, so botControllers may hold nothing but SQorLocalPlayer records. A
    // null server and a slot past 7 give null, which lets the hooks pass their arguments straight
    // in.
    return server != nullptr && slot < 8 ? static_cast<SQorLocalPlayer*>(server->botControllers[slot]) : nullptr;
}

void TearDownBotPlayer(CQorServer* server, u32 slot)
{
    SQorLocalPlayer* player = GetBotPlayer(server, slot);
    if (player == nullptr)
        return;
    // The entry is cleared before the delete, so a lookup made while the record is being destroyed
    // finds null instead of a dying object.
    server->botControllers[slot] = nullptr;
    delete player;
}
} // namespace NZyrEngine
