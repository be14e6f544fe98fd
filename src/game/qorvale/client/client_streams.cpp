// The client's keyed state streams: entity body updates wait in the pending list for the next frame's update job;
// the four interaction lists (pending attacks, attach pairs, carries, exceptions) are replaced whole by each
// message. A list message's tail is a run of fixed-size records; a remainder shorter than a record is ignored.
#include "game/qorvale/client/client_streams.h"

#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/qor_entity.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cstring>
#include <type_traits>

namespace NZyrEngine
{
namespace
{
// Replaces a list of records by the tail's whole records, copied as they arrived.
template <typename T>
void ReplaceRecords(CArray<T>* list, const SQorServerMessageView& view)
{
    // Raw bytes from the tail are copied straight over each record, which C++ defines only for
    // trivially copyable types.
    static_assert(std::is_trivially_copyable_v<T>);
    list->Clear();
    // The end of a record is tested before it is read: with 24-byte records, a 60-byte tail yields
    // those at 0 and 24 and stops, since 48 + 24 exceeds 60.
    for (u64 offset = 0; offset + sizeof(T) <= view.tailSize; offset += sizeof(T))
    {
        T record;
        std::memcpy(static_cast<void*>(&record), view.tail + offset, sizeof(T));
        list->Add(record);
    }
}
} // namespace

void OnUpdateEntity(CQorClient* client, const SQorServerMessageView& view)
{
    // Tested before the flag below, so an update in the awards phase leaves neither a mark nor a
    // queue entry.
    if (client->phase == CQorClient::kPhaseAwards)
        return;
    // Set ahead of the size test: an oversized update still counts as arrived although it is not
    // queued.
    client->clientFlags |= CQorClient::kFlagEntityUpdateArrived;
    if (view.tailSize > sizeof(CQorClient::SPendingEntityUpdate::state))
        return;
    CQorClient::SPendingEntityUpdate update;
    update.key = view.key;
    update.size = static_cast<u8>(view.tailSize);
    // A short tail fills only the front of the buffer; the rest must hold zeros, not leftover
    // stack bytes.
    std::memset(update.state, 0, sizeof(update.state));
    // An empty tail is still queued, with size 0, but memcpy must not be handed a pointer that may
    // be null.
    if (view.tailSize != 0)
        std::memcpy(update.state, view.tail, view.tailSize);
    // Nothing is merged: two updates for one key become two entries, in order of arrival.
    client->pendingEntityUpdates.push_back(update);
}

void OnUpdatePendingAttacks(CQorClient* client, const SQorServerMessageView& view)
{
    // Cleared before any record is read, so an empty tail leaves an empty list.
    client->chargeCollisions.Clear();
    for (u64 offset = 0; offset + kQorPendingAttackBytes <= view.tailSize; offset += kQorPendingAttackBytes)
    {
        SQorChargeCollision* attack = client->AddChargeCollision();
        // When no further entry can be had, the records already added stay and the rest are
        // skipped.
        if (attack == nullptr)
            return;
        const u8* record = view.tail + offset;
        // Fields are read by byte offset because the record is packed: 4 + 8 + 8 + 12 + 12 = 44
        // bytes, with idA at byte 4, where a plain struct would normally pad.
        attack->startTime = ReadMessageValue<i32>(record, 0);
        attack->idA = ReadMessageValue<u64>(record, 4);
        attack->idB = ReadMessageValue<u64>(record, 12);
        attack->centreA = {ReadMessageValue<f32>(record, 20), ReadMessageValue<f32>(record, 24), ReadMessageValue<f32>(record, 28)};
        attack->centreB = {ReadMessageValue<f32>(record, 32), ReadMessageValue<f32>(record, 36), ReadMessageValue<f32>(record, 40)};
    }
}

void RemoveAttachPairs(CQorCommon* environment)
{
    CPhZone* zone = environment->GetZone();
    while (environment->attachPairs.Count() != 0)
    {
        // This reference points into the list, so it must not be used after RemoveSwap below.
        const SQorAttachPair& first = environment->attachPairs[0];
        SQorEntity* a = environment->FindEntity(first.idA);
        SQorEntity* b = environment->FindEntity(first.idB);
        const CPhBody* rootA = a != nullptr ? PhGetBody(a->GetRootBodyHandle()) : nullptr;
        const CPhBody* rootB = b != nullptr ? PhGetBody(b->GetRootBodyHandle()) : nullptr;
        // A pair whose entity or root body is gone skips this step but still leaves the list,
        // which is what lets the loop end.
        if (zone != nullptr && rootA != nullptr && rootB != nullptr)
            zone->exceptionSet.RemovePair(rootB->self, rootA->self, 0xFFFF);
        environment->attachPairs.RemoveSwap(0);
    }
}

void OnUpdateAttachPairs(CQorClient* client, const SQorServerMessageView& view)
{
    // Must come before the new records: the stored ids are what lead back to the exclusions to be
    // lifted.
    RemoveAttachPairs(client);
    for (u64 offset = 0; offset + kQorAttachPairBytes <= view.tailSize; offset += kQorAttachPairBytes)
    {
        SQorAttachPair* pair = client->AddAttachPair();
        if (pair == nullptr)
            return;
        std::memcpy(static_cast<void*>(pair), view.tail + offset, kQorAttachPairBytes);
    }
}

void OnUpdateCarries(CQorClient* client, const SQorServerMessageView& view)
{
    // ReplaceRecords steps by the size of the type, so that size must equal the record size in the
    // message.
    static_assert(sizeof(SQorCarry) == kQorCarryBytes);
    ReplaceRecords(&client->carries, view);
}

void OnUpdateExceptions(CQorClient* client, const SQorServerMessageView& view)
{
    static_assert(sizeof(SQorCollisionException) == kQorExceptionBytes);
    ReplaceRecords(&client->collisionExceptions, view);
}
} // namespace NZyrEngine
