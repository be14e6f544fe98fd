// The match and round set-up messages: the match information, the round's level and its answer to the server, the
// slots' round state, a body's constant acceleration, a player's revive and a power's use.
#include "broadcast/broadcaster.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/round_handlers.h"
#include "game/qorvale/client/script_text_format.h"
#include "game/qorvale/script_ui.h"
#include "game/qorvale/script_ui_display.h"
#include "game/qorvale/server/server_lobby.h"
#include "numerics/vector.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "script/squirrel_script.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Revive positions travel in units of 0.0001.
constexpr f32 kReviveUnit = 0.000099999997f;

CSymbol64 Sym(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

// The penalty level of a local player's slot: the profile's "PenaltyLevel" counter, its mean for an averaged
// counter (nothing for a count of 0).
f32 PenaltyLevelOf(const CQorClient* client, u64 slot)
{
    // Slots outside 0 to 7 report no penalty before they can index profileStats.
    if (slot >= 8)
        return 0.0f;
    const CQorStatCounter* counter = client->profileStats[slot].Find(ZYR_SYM("PenaltyLevel"));
    if (counter == nullptr)
        return 0.0f;
    // The value becomes a float before the division below, so an averaged integer counter keeps
    // its fraction: a sum of 5 over a count of 2 gives 2.5.
    const f32 value =
        counter->kind == kStatKindFloat ? counter->GetFloat() : static_cast<f32>(counter->GetInt());
    if (counter->mode == kStatModeAverage)
        return counter->count != 0 ? value / static_cast<f32>(counter->count) : 0.0f;
    return value;
}

void ShowPenalties(CQorClient* client)
{
    if (client->lobby == nullptr || client->lobby->GetSettingInteger(ZYR_SYM("options|closedlobby")) != 0)
        return;
    for (SQorLocalPlayer* player : client->localPlayers)
    {
        const f32 level = PenaltyLevelOf(client, player->GetSlot());
        // Written as a negated comparison so that a NaN level is skipped as well; converting one
        // to an integer below would be undefined.
        if (!(level > 0.0f))
            continue;
        const u64 viewport = player->userEntry != nullptr ? player->userEntry->viewport : ~0ull;
        const u32 colour = GetGameColor(Sym("penalties").Value());
        char line[256];
        // Rounding up keeps a small penalty visible: a level of 0.2 is shown as 1, not 0.
        const SScriptTextArg arg = SScriptTextArg::Integer(static_cast<u64>(std::ceil(level)));
        FormatScriptText(line, sizeof(line), GetGameTextLine(Sym("penalties").Value(), 0), &arg, 1);
        (void)QueueUiNotification(line, nullptr, nullptr, viewport, colour, 5.0f);
        (void)QueueUiNotification(GetGameTextLine(Sym("penalties").Value(), 1),
                                  GetGameTextLine(Sym("penalties").Value(), 2), nullptr, viewport, colour, 5.0f);
    }
}
} // namespace

// The result points into matchInfo, so its text changes when OnPrepareMatch copies the next match
// in. That handler also terminates the names, which callers depend on when they read this as a C
// string.
const char* CQorClient::GetSlotName(u64 slot) const
{
    return slot < 8 ? reinterpret_cast<const char*>(matchInfo + kMatchEntryOffset + kMatchEntryBytes * slot +
                                                    kMatchEntryNameOffset)
                    : "";
}

// Keeps a private copy of the message and corrects it in place: teams are decoded, and the names
// of occupied slots are replaced by the lobby's. The script's round values are then reset before
// the penalties are shown and the HUDs created.
void OnPrepareMatch(CQorClient* client, const SQorServerMessageView& view)
{
    std::memcpy(client->matchInfo, view.fixed, CQorClient::kMatchInfoBytes);
    client->roundLength = ReadMessageValue<f32>(client->matchInfo, 20);
    // Rebuilt from zero, otherwise a slot that held a bot in the last match would keep its bit.
    client->botSlotMask = 0;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        u8* entry = client->matchInfo + CQorClient::kMatchEntryOffset + CQorClient::kMatchEntryBytes * slot;
        // The name is always zero-terminated, whatever the server sent.
        entry[CQorClient::kMatchEntryNameOffset + 31] = 0;
        // The team sits in bits 2 to 5 of the entry's first word. A word of 0x0C gives team 3,
        // while 0x3C gives 15, which is no valid team and is stored as -1.
        const u32 team = (ReadMessageValue<u32>(entry, 0) >> 2) & 0xF;
        client->slotTeams[slot] = team < 8 ? static_cast<i32>(team) : -1;
        if (client->lobby != nullptr && client->lobby->IsSlotOccupied(slot))
        {
            char* name = reinterpret_cast<char*>(entry + CQorClient::kMatchEntryNameOffset);
            // strncpy adds no terminator when the name fills its 31 characters, so byte 31 has to
            // be zero beforehand. Clearing the field also removes what is left of a longer server
            // name.
            std::memset(name, 0, 32);
            std::strncpy(name, client->lobby->GetEntrantName(slot, false), 31);
            if (client->lobby->GetEntrantBool(slot, "bot", false))
                client->botSlotMask |= 1u << slot;
        }
    }
    if (CSquirrelScript* ingame = FindSquirrelScript("ingame"))
    {
        (void)ingame->SetInteger("gametype", static_cast<i64>(ReadMessageValue<u64>(client->matchInfo, 8)));
        (void)ingame->SetBool("inround", false);
        (void)ingame->SetBool("showgameui", true);
        (void)ingame->SetInteger("score[0]", 0);
        (void)ingame->SetInteger("score[1]", 0);
        (void)ingame->SetInteger("timeleft", 0);
        (void)ingame->SetInteger("roundnum", 0);
        (void)ingame->SetInteger("roundcnt", ReadMessageValue<u32>(client->matchInfo, 16) & 7);
        (void)ingame->SetInteger("viewports", static_cast<i64>(client->localPlayers.size()));
        (void)ingame->SetBool("quality_monitor_", false);
    }
    ShowPenalties(client);
    client->CreateHuds();
}

// Queues the level work from the 64 fixed bytes and the tail directly behind them, resets the
// state of the previous round, then tells the server that this client is ready. The ready count
// and the phase advance even when there is no broadcaster to send with.
void OnPrepareRound(CQorClient* client, const SQorServerMessageView& view)
{
    (void)QueueClientWorker(client, EQorClientWorker::PrepareRound, view.fixed, 64, 64 + view.tailSize);
    client->clientFlags |= CQorClient::kFlagRoundPrepared;
    // The entities of the last round go; the level of this one is made from the queue.
    client->GetRootEntityTable().Clear();
    // The ids named entities of the table just cleared; ~0ull marks a slot without one until new
    // ids arrive.
    std::fill(std::begin(client->playerIds), std::end(client->playerIds), ~0ull);
    std::fill(std::begin(client->activePlayerIds), std::end(client->activePlayerIds), ~0ull);
    client->platformComponents.clear();
    client->levelEntity = ReadMessageValue<u64>(view.fixed, 0);
    client->clientFlags &= ~((1u << 21) | (1u << 24) | (1u << 25));
    client->ballId = ~0ull;
    client->roundTimestamp = ~0u;
    client->clockMicros = 0;
    client->timeScale = 1.0f;
    if (client->broadcaster != nullptr)
        client->broadcaster->Send(ZYR_SYM("SQorClientReady").Value(), 0, nullptr, 0, nullptr, 0, client->serverPeer,
                                  ~0ull, 1.0f, CSymbol64().Value());
    ++client->readySent;
    client->SetPhase(CQorClient::kPhaseRoundPrepared);
}

// Round state is ignored while the client is idle. Otherwise the raw bytes are kept whole, and the
// first eight bytes of each slot record are also unpacked into roundSlotWords.
void OnRoundState(CQorClient* client, const SQorServerMessageView& view)
{
    if (client->phase == CQorClient::kPhaseIdle)
        return;
    std::memcpy(client->roundState.data(), view.fixed, CQorClient::kRoundStateBytes);
    // The records start behind the two-byte round index, hence the offset of 2 for slot 0.
    for (u32 slot = 0; slot < 8; ++slot)
        client->roundSlotWords[slot] = ReadMessageValue<u64>(view.fixed, 2 + CQorClient::kRoundSlotBytes * slot);
    // The index counts from 0 on the wire and is shown from 1.
    if (CSquirrelScript* ingame = FindSquirrelScript("ingame"))
        (void)ingame->SetInteger("roundnum", ReadMessageValue<u16>(view.fixed, 0) + 1);
}

// The message holds an entity id at offset 0 and three floats from offset 8. It is dropped when
// the entity or its root body does not exist here.
void OnSetAccel(CQorClient* client, const SQorServerMessageView& view)
{
    SQorEntity* entity = client->FindEntity(ReadMessageValue<u64>(view.fixed, 0));
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return;
    body->ownGravity = {ReadMessageValue<f32>(view.fixed, 8), ReadMessageValue<f32>(view.fixed, 12),
                        ReadMessageValue<f32>(view.fixed, 16)};
    // A zero vector sets the flag too; this handler has no value that clears it.
    body->thirdFlags |= CPhBody::kThirdOwnGravity;
}

void OnRevivePlayer(CQorClient* client, const SQorServerMessageView& view)
{
    const u32 word = ReadMessageValue<u32>(view.fixed, 0);
    const CVector3 position = {static_cast<f32>(ReadMessageValue<i32>(view.fixed, 4)) * kReviveUnit,
                               static_cast<f32>(ReadMessageValue<i32>(view.fixed, 8)) * kReviveUnit,
                               static_cast<f32>(ReadMessageValue<i32>(view.fixed, 12)) * kReviveUnit};
    // Bits 0 to 2 hold the slot, bits 3 to 5 the teleport counter, and bit 6 says whether the
    // counter counts. A word of 0x6A means slot 2 with counter 5; without bit 6 the counter is
    // passed as -1 and ApplyRevive leaves the position alone.
    const i32 counter = (word & 0x40) != 0 ? static_cast<i32>((word >> 3) & 7) : -1;
    client->ApplyRevive(word & 7, position, counter);
}

void OnUsePower(CQorClient* client, const SQorServerMessageView& view)
{
    const u64 slot = ReadMessageValue<u64>(view.fixed, 0);
    // A local player has shown its own power already.
    if (client->GetPlayerController(slot) != nullptr)
        return;
    client->PlayActivatePowerEvents(slot, CSymbol64(ReadMessageValue<u64>(view.fixed, 8)));
}

// Makes the slot's player active again, shows its entity and turns the cameras of matching local
// players. With a parent set, the spawn flag, the bodies and the teleport are left untouched here.
void CQorClient::ApplyRevive(u64 slot, const CVector3& position, i32 counter)
{
    if (slot >= 8)
        return;
    activePlayerIds[slot] = playerIds[slot];
    currentState.players[slot].words[0] |= 1u << 24;
    SQorEntity* entity = GetPlayerEntity(slot);
    if (entity != nullptr)
    {
        const bool hosted = parent != nullptr;
        if (!hosted)
        {
            entity->flags |= SQorEntity::kFlagSpawned;
            entity->StopAnimations();
            entity->AddBodiesToWorld();
        }
        entity->Show();
        // The stored counter has three bits and is compared for difference, not order, so a wrap
        // from 7 to 0 still teleports, and a repeated message with the same counter does not move
        // the player twice.
        const u64 stored = (entity->flags >> SQorEntity::kTeleportShift) & 7;
        if (!hosted && counter >= 0 && static_cast<u64>(counter) != stored)
        {
            entity->stutterStamp = SQorEntity::kInfinity;
            entity->blendWeight = 1.0f;
            // The old field is cleared before the new value goes in. The counter must stay within
            // 0 to 7, as OnRevivePlayer ensures, or it would spill into the neighbouring flags.
            entity->flags = (entity->flags & ~(7ull << SQorEntity::kTeleportShift)) |
                            (static_cast<u64>(counter) << SQorEntity::kTeleportShift) |
                            SQorEntity::kFlagStutterRecovery;
            // All three samples get the revive position, so no path from the old place is left
            // between them. This must precede TeleportToHistory, which reads newest.
            for (SQorMotionTarget& target : entity->motion.targets)
            {
                target.newest.position = position;
                target.current = target.newest;
                target.previous = target.newest;
            }
            TeleportToHistory(entity->id);
            ++teleportCount;
        }
        if (phase == kPhasePlaying)
            PlayEntityEvent(entity, "events|player|spawn");
    }
    // Runs even when the player has no entity yet, since the camera needs just the position from
    // the message.
    for (SQorLocalPlayer* player : localPlayers)
        if (player->GetSlot() == slot)
        {
            player->RefreshFollowTarget();
            player->TurnLookAtCamera(position);
        }
}

// Places the entity at the newest pose in its motion history, so callers write that pose first. It
// does nothing with a parent set, without a root body or without a motion target.
void CQorClient::TeleportToHistory(u64 id)
{
    SQorEntity* entity = FindEntity(id);
    if (entity == nullptr || parent != nullptr)
        return;
    CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
    if (root == nullptr)
        return;
    // The pose comes from the history record of the root body (the first record when none is the root's).
    const SQorMotionTarget* record = nullptr;
    // There is no early exit, so the last target that names the root body wins.
    for (const SQorMotionTarget& target : entity->motion.targets)
        if (PhGetBody(target.body) == root)
            record = &target;
    if (record == nullptr && !entity->motion.targets.IsEmpty())
        record = &entity->motion.targets[0];
    if (record == nullptr)
        return;
    const CVector3 position = record->newest.position;
    CVector4 rotation = kQuatIdentity;
    (void)QuatFromRotationVector(&rotation, record->newest.orientation);
    entity->flags |= SQorEntity::kFlagTeleported;
    // The history pose is the root body's: the frame is taken from where the root body is now, so a body that
    // moved since its last placement lands on the pose too.
    if (entity->bodySet != nullptr)
    {
        // The centre is refreshed before it is copied into the body set's frame.
        root->UpdateCentre();
        entity->bodySet->position = root->centre;
        entity->bodySet->rotation = root->orientation;
    }
    entity->Teleport(position, rotation, 1);
    entity->ResetBodyMotion();
}
} // namespace NZyrEngine
