/*
 * Ties a local player to its environment's broadcaster through one static table. Registration adds
 * a listener per row and stores the row's address in the callback; the shared adapter Check turns
 * that address back into the row, tests the payload's size and calls the row's handler. The
 * handlers then update the player: alliance flags, input records, chooser view, client state.
 * DeliverPlayerMessage enters the same adapter without a broadcaster. In the other direction,
 * SendPreRoundClient sends the chosen loadout as JSON text. Registering and sending both need the
 * broadcaster linked first and otherwise return without effect.
 */
#include "game/qorvale/client/player_messages.h"

#include "broadcast/broadcast_callback.h"
#include "broadcast/broadcaster.h"
#include "containers/text_string.h"
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "json/json.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Button bits 16 and 17 lie outside kHeldButtonBits, so clearing the held buttons leaves them set;
// OnThrowAck is what clears them here.
constexpr u64 kLobRelease = 1ull << 16;
constexpr u64 kTossRelease = 1ull << 17;
constexpr u64 kPreRoundTextLimit = 2048;

void NoAction(SQorLocalPlayer*, const SQorServerMessageView&) {}

void OnPrepareMatch(SQorLocalPlayer* player, const SQorServerMessageView& view)
{
    // The player words of slots 0-7 lie inside the 472 bytes; a player without a slot keeps its alliance.
    const u64 slot = player->GetSlot();
    if (slot >= 8)
        return;
    u64 word;
    // Each slot takes 56 bytes after a 24-byte head: slot 2 reads at 136, and slot 7 at 416,
    // ending at 424. The alliance is bits 2-4 of the word, so 0x14 gives 5.
    std::memcpy(&word, view.fixed + 24 + 56 * slot, 8);
    player->flags = (player->flags & ~SQorLocalPlayer::kAllianceMask) |
                    (static_cast<u32>((word >> 2) & 7) << SQorLocalPlayer::kAllianceShift);
}

void OnPreRound(SQorLocalPlayer* player, const SQorServerMessageView&)
{
    player->ResetForRound();
}

void DisableCameraInput(SQorLocalPlayer* player, const SQorServerMessageView&)
{
    if (player->lookAtCamera != nullptr)
        player->lookAtCamera->flags &= ~SQorLookAtCamera::kActive;
}

void OnSetPlatformData(SQorLocalPlayer* player, const SQorServerMessageView& view)
{
    player->OnSetPlatformData(view.fixed, 100); // the table asks for 100 fixed bytes
}

void OnResume(SQorLocalPlayer* player, const SQorServerMessageView&)
{
    // Camera input comes back unless the game camera is a free camera.
    if (player->lookAtCamera != nullptr &&
        (player->camera == nullptr || (player->camera->flags & SQorCamera::kFreeCamera) == 0))
        player->lookAtCamera->flags |= SQorLookAtCamera::kActive;
}

void OnThrowAck(SQorLocalPlayer* player, const SQorServerMessageView& view)
{
    // The low four bits name the slot and bit 4 asks for the throw event: 0x13 is slot 3 with the
    // event.
    const u8 bits = view.fixed[4];
    if ((bits & 0x0F) != player->GetSlot() || player->ownEntity < 0 || player->environment == nullptr)
        return;
    SQorEntity* entity = player->environment->FindEntity(static_cast<u64>(player->ownEntity));
    if (entity == nullptr)
        return;
    if ((bits & 0x10) != 0)
        entity->PlayEventByName((player->currentInput.buttons & kTossRelease) != 0 ? "events|player|throwtoss"
                                                                                   : "events|player|throwlob");
    // Cleared last, because the toss bit above selects which event plays.
    player->currentInput.buttons &= ~(kLobRelease | kTossRelease);
}

void OnTribFireAck(SQorLocalPlayer* player, const SQorServerMessageView& view)
{
    player->OnTribFireAck(view.fixed, view.tail, view.tailSize);
}

void OnPreRoundServer(SQorLocalPlayer* player, const SQorServerMessageView& view)
{
    std::memcpy(player->chooserView, view.fixed, sizeof(player->chooserView));
}

void OnClientPlayerStateUpdate(SQorLocalPlayer* player, const SQorServerMessageView& view)
{
    u32 slot;
    std::memcpy(&slot, view.fixed, 4);
    // The stream carries other slots' states too, so only a matching slot word lets the copy
    // through. The row's minimum of 44 leaves 40 bytes after that word.
    if (slot == player->GetSlot())
        std::memcpy(player->clientState, view.fixed + 4, sizeof(player->clientState));
}

void OnPerfectEvent(SQorLocalPlayer* player, const SQorServerMessageView& view)
{
    // One byte packs the slot (low four bits) and the feat kind (high four): 0x23 is slot 3 with
    // kind 2, "perfect_toss".
    const u8 byte = view.fixed[0];
    if ((byte & 0x0F) != player->GetSlot() || player->host == nullptr)
        return;
    // A player without a user shows on the default viewport.
    player->host->ShowPerfectNotification(PerfectTextId(byte >> 4), 0);
}

void Check(void* owner, const uintptr_t* handler, const void* payload, u64 length, u64 key, u64 sender)
{
    // The word is the address of a row in kQorPlayerMessages, which has static storage, so it
    // stays valid for as long as a listener may hold it.
    const SQorPlayerMessage& entry = *reinterpret_cast<const SQorPlayerMessage*>(handler[0]);
    SQorServerMessageView view;
    if (MakeServerMessageView(payload, length, entry.minimum, key, sender, &view))
        entry.handler(static_cast<SQorLocalPlayer*>(owner), view);
}
} // namespace

// A row's position is the index DeliverPlayerMessage takes. The minimum must cover the handler's
// fixed reads, as these have no bounds check of their own: OnThrowAck reads byte 4, hence 5.
const SQorPlayerMessage kQorPlayerMessages[kQorPlayerMessageCount] = {
    {ZYR_SYM("SQorPrepareMatch"), 472, 1, false, &OnPrepareMatch},
    {ZYR_SYM("SQorSetPlatformData"), 100, 1, false, &OnSetPlatformData},
    {ZYR_SYM("SQorPreRound"), 4, 1, false, &OnPreRound},
    {ZYR_SYM("SQorPreTransition"), 0, 1, false, &NoAction},
    {ZYR_SYM("SQorPreShow"), 0, 1, false, &NoAction},
    {ZYR_SYM("SQorPostMatch"), 0, 1, false, &DisableCameraInput},
    {ZYR_SYM("SQorPause"), 4, 1, false, &DisableCameraInput},
    {ZYR_SYM("SQorResume"), 4, 1, false, &OnResume},
    {ZYR_SYM("SQorTribFireAck"), 16, 1, false, &OnTribFireAck},
    {ZYR_SYM("SQorThrowAck"), 5, 1, false, &OnThrowAck},
    {ZYR_SYM("SQorPreRoundServer"), 12, 0, false, &OnPreRoundServer},
    {ZYR_SYM("SQorClientPlayerStateUpdate"), 44, 0, false, &OnClientPlayerStateUpdate},
    {ZYR_SYM("SQorPerfectEvent"), 1, 1, true, &OnPerfectEvent},
};

CSymbol64 PerfectTextId(u32 kind)
{
    constexpr CSymbol64 kTexts[4] = {ZYR_SYM("perfect_ram"), ZYR_SYM("perfect_block"), ZYR_SYM("perfect_toss"),
                                     ZYR_SYM("perfect_lob")};
    return kind < 4 ? kTexts[kind] : CSymbol64();
}

void DeliverPlayerMessage(SQorLocalPlayer* player, u32 index, u64 sender, u64 key, const void* payload, u64 length)
{
    if (index >= kQorPlayerMessageCount)
        return;
    const uintptr_t handler[2] = {reinterpret_cast<uintptr_t>(&kQorPlayerMessages[index]), 0};
    Check(player, handler, payload, length, key, sender);
}

void SQorLocalPlayer::RegisterMessageHandlers()
{
    if (link.broadcaster == nullptr)
        return;
    for (const SQorPlayerMessage& entry : kQorPlayerMessages)
    {
        if (entry.clientOnly && !IsClient())
            continue;
        SBroadcastCallback callback;
        // Check casts the owner straight back to SQorLocalPlayer, so it must be this exact pointer
        // type.
        callback.owner = this;
        callback.handler[0] = reinterpret_cast<uintptr_t>(&entry);
        callback.adapter = &Check;
        link.broadcaster->AddListener(entry.message.Value(), entry.value, callback, 0);
    }
}

void SQorLocalPlayer::ResetForRound()
{
    // Both records return to the same default, so comparing them afterwards finds no button
    // change.
    previousInput.Reset();
    currentInput.Reset();
    constexpr u32 kRoundBits = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6);
    // The followed field becomes 8, one past the slots 0-7 that OnPrepareMatch accepts; flags
    // outside the two masks keep their values.
    flags = (flags & ~(kRoundBits | kFollowedMask)) | (8u << kFollowedShift);
    // A negative entity makes OnThrowAck ignore acknowledgements until a new one is set.
    ownEntity = -1;
    followedEntity = -1;
    std::memset(clientState, 0, sizeof(clientState));
    jumpWindow = 0.0f;
    powerWindow = 0.0f;
}

void SQorLocalPlayer::SendPreRoundClient(const CJson& source, bool ready)
{
    if (link.broadcaster == nullptr)
        return;
    char path[64];
    std::snprintf(path, sizeof(path), "loadout[%llu]", static_cast<unsigned long long>(loadoutIndex));
    CJson loadout;
    // The deep copy gives loadout its own tree, independent of source.
    if (json_t* value = source.Lookup(path); value != nullptr)
        loadout.root = json_deep_copy(value);
    CString text;
    if (loadout.Dump(&text, 0, 0, 0) != kOk)
        return;
    const u64 length = std::strlen(text.CStr());
    // The terminator is sent as well, so the longest text is 2047 characters, or 2048 bytes.
    if (length >= kPreRoundTextLimit)
        return;
    // Slot in bits 0-3, class in bits 4-6, ready in bit 7: class 2, slot 3 and ready give 0xA3.
    const u8 slotByte = static_cast<u8>(((classIndex << 4) & 0x70) | (GetSlot() & 0x0F) | (ready ? 0x80 : 0));
    // Adding the slot to the symbol gives local players on different slots different values here.
    link.broadcaster->Send(ZYR_SYM("SQorPreRoundClient").Value(), 0, &slotByte, 1, text.CStr(), length + 1, link.target,
                           ZYR_SYM("preround_client").Value() + GetSlot(), 1.0f, CSymbol64().Value());
}
} // namespace NZyrEngine
