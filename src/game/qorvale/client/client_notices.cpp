// The server's notices about players: an idle warning and recovery, an inactivity kick, a disconnection and the
// kick of this client back to the lobby. Slots travel in 4-bit fields; a slot of 8 or more has no player and
// an empty name.
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/round_handlers.h"
#include "game/qorvale/client/script_text_format.h"
#include "game/qorvale/script_ui_display.h"
#include "script/squirrel_script.h"

#include <cstdio>
#include "game/qorvale/script_ui.h"
#include "game/qorvale/server/server_lobby.h"

namespace NZyrEngine
{
namespace
{
u64 Text(const char* id)
{
    return CSymbol64::HashString(id);
}

u64 ViewportOf(const SQorLocalPlayer* player)
{
    return player->userEntry != nullptr ? player->userEntry->viewport : ~0ull;
}

SQorLocalPlayer* LocalPlayerOfSlot(CQorClient* client, u64 slot)
{
    for (SQorLocalPlayer* player : client->localPlayers)
        if (player->GetSlot() == slot)
            return player;
    return nullptr;
}

// The game text id formatted with one integer.
void FormatWithInteger(char (&out)[256], const char* id, u64 value)
{
    const SScriptTextArg arg = SScriptTextArg::Integer(value);
    FormatScriptText(out, sizeof(out), GetGameText(Text(id)), &arg, 1);
}

// The game text id formatted with one name.
void FormatWithName(char (&out)[256], const char* id, const char* name)
{
    const SScriptTextArg arg = SScriptTextArg::String(name);
    FormatScriptText(out, sizeof(out), GetGameText(Text(id)), &arg, 1);
}

// Seconds as the texts take them: truncated toward zero, negative and not-a-number as 0.
u64 WholeSeconds(f32 seconds)
{
    return seconds > 0.0f && seconds < 1.8e19f ? static_cast<u64>(seconds) : 0;
}

// Every local player is told, in its own viewport, that the slot's player left.
void AnnounceDeparture(CQorClient* client, u32 word, const char* textId)
{
    const u64 slot = word & 0xF;
    char line[256];
    FormatWithName(line, textId, client->GetSlotName(slot));
    const i64 colour = GetAllianceColour((word >> 4) & 0xF);
    for (SQorLocalPlayer* player : client->localPlayers)
        (void)QueueUiNotification(line, "", "disconnection", ViewportOf(player), colour, 0.0f);
}
} // namespace

i64 GetAllianceColour(u64 alliance)
{
    CSquirrelScript* data = FindSquirrelScript("game_data");
    if (data == nullptr)
        return 0xFFFFFFFF;
    char path[48];
    std::snprintf(path, sizeof(path), "alliances[%llu][1]", static_cast<unsigned long long>(alliance));
    return data->GetInteger(path, 0xFFFFFFFF, false);
}

void OnIdleWarning(CQorClient* client, const SQorServerMessageView& view)
{
    const u64 slot = ReadMessageValue<u64>(view.fixed, 0);
    const SQorLocalPlayer* player = LocalPlayerOfSlot(client, slot);
    const u64 viewport = player != nullptr ? ViewportOf(player) : ~0ull;
    const bool closed =
        client->lobby != nullptr && client->lobby->GetSettingInteger(ZYR_SYM("options|closedlobby")) != 0;
    char line2[256];
    FormatWithInteger(line2, closed ? "idle_warning_disconnect" : "idle_warning_penalties",
                      WholeSeconds(ReadMessageValue<f32>(view.fixed, 12)));
    char line1[256];
    FormatWithInteger(line1, "idle_warning", WholeSeconds(ReadMessageValue<f32>(view.fixed, 8)));
    (void)QueueUiNotification(line1, line2, "idle_status", viewport, GetGameColor(Text("idle_warning")), 6.0f);
}

void OnIdleRecover(CQorClient* client, const SQorServerMessageView& view)
{
    const SQorLocalPlayer* player = LocalPlayerOfSlot(client, ReadMessageValue<u64>(view.fixed, 0));
    if (player == nullptr)
        return;
    const char* name = "[Unknown User]";
    if (player->userEntry != nullptr)
    {
        name = player->userEntry->onlineName;
        if (name == nullptr || name[0] == '\0')
            return;
    }
    char line[256];
    FormatWithName(line, "idle_recovery", name);
    (void)QueueUiNotification(line, "", "idle_status", ViewportOf(player), GetGameColor(Text("idle_recovery")),
                              0.0f);
}

void OnInactivityKick(CQorClient* client, const SQorServerMessageView& view)
{
    const u32 word = ReadMessageValue<u32>(view.fixed, 0);
    if (LocalPlayerOfSlot(client, word & 0xF) != nullptr)
    {
        client->lobbyScreenState = CQorClient::kLobbyKickedForInactivity;
        client->lobbyScreenFlags |= 1u << 3;
        return;
    }
    AnnounceDeparture(client, word, "inactive_kicked");
}

void OnPlayerDisconnect(CQorClient* client, const SQorServerMessageView& view)
{
    AnnounceDeparture(client, ReadMessageValue<u32>(view.fixed, 0), "disconnection");
}

void OnKickedToLobby(CQorClient* client, const SQorServerMessageView&)
{
    client->SetPhase(CQorClient::kPhaseEnded);
}
} // namespace NZyrEngine
