// Handlers of the client's keyed state streams (see client_streams.cpp).
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorClient;
class CQorCommon;
struct SQorServerMessageView;

// Bytes of one record of each interaction list message.
constexpr u64 kQorPendingAttackBytes = 44;
constexpr u64 kQorAttachPairBytes = 56;
constexpr u64 kQorCarryBytes = 56;
constexpr u64 kQorExceptionBytes = 24;

// Queues one entity body update for the next frame (ignored in the awards phase; a tail over 80 bytes is dropped).
void OnUpdateEntity(CQorClient* client, const SQorServerMessageView& view);
// Replace the interaction lists with the message's records.
void OnUpdatePendingAttacks(CQorClient* client, const SQorServerMessageView& view);
void OnUpdateAttachPairs(CQorClient* client, const SQorServerMessageView& view);
void OnUpdateCarries(CQorClient* client, const SQorServerMessageView& view);
void OnUpdateExceptions(CQorClient* client, const SQorServerMessageView& view);
// Drops the collision exclusions of the stored attach pairs whose entities and root bodies exist and empties the
// list (first record, then the last moved into its place, ...).
void RemoveAttachPairs(CQorCommon* environment);
} // namespace NZyrEngine
