// The messages each local player listens to on its environment's broadcaster (beside the client's own table):
// team assignment, round resets, camera input pauses, throw acknowledgements, its private state stream, the
// pre-round chooser view and its "perfect" feats. Handlers of per-slot messages check that the slot is the
// player's own; a payload shorter than its minimum is dropped before the handler.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
struct SQorLocalPlayer;
struct SQorServerMessageView;

struct SQorPlayerMessage
{
    CSymbol64 message;
    u64 minimum;
    // The broadcaster's registration value (1 reliable events, 0 mailbox streams).
    i16 value;
    // Registered on client environments only.
    bool clientOnly;
    void (*handler)(SQorLocalPlayer* player, const SQorServerMessageView& view);
};

constexpr u32 kQorPlayerMessageCount = 13;
extern const SQorPlayerMessage kQorPlayerMessages[kQorPlayerMessageCount];

// Delivers a payload to entry index of the player's table as its listener would: the size check, then the handler.
void DeliverPlayerMessage(SQorLocalPlayer* player, u32 index, u64 sender, u64 key, const void* payload, u64 length);
// The text id of a "perfect" feat kind: "perfect_ram", "perfect_block", "perfect_toss", "perfect_lob" for kinds
// 0-3, the empty symbol for any other.
CSymbol64 PerfectTextId(u32 kind);
} // namespace NZyrEngine
