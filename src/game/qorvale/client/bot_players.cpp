#include "game/qorvale/client/bot_players.h"

#include "broadcast/broadcast_wire.h"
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
} // namespace

void InstallBotPlayerHooks()
{
    GetServerHooks().botFrameStep = &BotFrameStep;
}

SQorLocalPlayer* SetUpBotPlayer(CQorServer* server, u32 slot)
{
    if (server == nullptr || slot >= 8)
        return nullptr;
    TearDownBotPlayer(server, slot);
    SQorLocalPlayer* player = new SQorLocalPlayer(server, nullptr, nullptr, slot, {server->broadcaster, kPeerIdSelf});
    server->botControllers[slot] = player;
    return player;
}

SQorLocalPlayer* GetBotPlayer(CQorServer* server, u32 slot)
{
    return server != nullptr && slot < 8 ? static_cast<SQorLocalPlayer*>(server->botControllers[slot]) : nullptr;
}

void TearDownBotPlayer(CQorServer* server, u32 slot)
{
    SQorLocalPlayer* player = GetBotPlayer(server, slot);
    if (player == nullptr)
        return;
    server->botControllers[slot] = nullptr;
    delete player;
}
} // namespace NZyrEngine
