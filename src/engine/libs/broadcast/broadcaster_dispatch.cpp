/*
 * Turns sends into records of one byte queue and hands messages to the listeners of their symbol.
 * Send splits group targets into single records for QueueRecord; DeliverSelf takes out the records
 * for self by marking them cancelled, and CompactQueue later closes the gaps. Messages for self
 * and from peers both pass through Dispatch, which checks the connection state of peers, while
 * local events go straight to CallListeners. Listener chains are linked by 16-bit indices into
 * m_listeners, and freed records form one more chain. Queue offsets hold only until CompactQueue
 * runs, so it must not run inside a delivery pass.
 */
#include "broadcast/broadcaster.h"

#include "broadcast/broadcast_messages.h"
#include "containers/error.h"
#include "containers/message_names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Queue record header: target, queue time, key, message (-1: cancelled), extra, length, send step, weight, class.
constexpr u64 kQueueHeader = 56;
// The listener index keeps the head of the free list of listener records under this key.
constexpr u64 kFreeListKey = ~0ull - 1;
// Ends a chain and is the result of a failed AddListener. With at most 65,535 records the highest
// index is 65,534, so no record can have this value.
constexpr u16 kNoListener = 0xFFFF;
constexpr u64 kMaxListeners = 0xFFFF;

// The registered name of a message, or its symbol as "0x%llx".
const char* PrintableName(u64 message, char (&buffer)[24])
{
    const char* name = nullptr;
    if (GetMessageName(message, &name))
        return name;
    // A 64-bit symbol needs at most 18 characters and the terminator, so it fits. The result then
    // points into the caller's buffer and lives no longer than that.
    std::snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(message));
    return buffer;
}
} // namespace

void CBroadcaster::Send(u64 message, u32 priorityClass, const void* fixed, u64 fixedLength, const void* tail,
                        u64 tailLength, u64 target, u64 key, f32 weight, u64 extra)
{
    if (target == kPeerIdInvalid)
        return;
    // A body whose coding could pass the compressed format's limits would corrupt the batch around it.
    const u64 length = (fixed != nullptr ? fixedLength : 0) + (tail != nullptr ? tailLength : 0);
    // The plain length is tested first, so the worst-case estimate is made only for lengths within
    // kMaxLength. A message that fails is reported and dropped for every target.
    if (length > SMessageCodecLimits::kMaxLength ||
        CMessageEncoder::WorstCaseBodyBits(length) > SMessageCodecLimits::kMaxBodyBits)
    {
        ReportError(ZYR_RAISE(kDataError, "Broadcaster %s: message %s of %llu bytes is too long to send", m_name,
                              MessageNameOf(message), static_cast<unsigned long long>(length)),
                    kLogWarning);
        return;
    }
    if (target == kPeerIdEveryone)
    {
        Send(message, priorityClass, fixed, fixedLength, tail, tailLength, kPeerIdSelf, key, weight, extra);
        Send(message, priorityClass, fixed, fixedLength, tail, tailLength, kPeerIdAllPeers, key, weight, extra);
        return;
    }
    if (target == kPeerIdAllPeers || (static_cast<i64>(target) < 0 && target != kPeerIdSelf))
    {
        const bool all = target == kPeerIdAllPeers;
        // The low 32 bits of a negative id are the group mask: with a low word of 0x5, a peer with
        // groups 0x4 gets the message and one with 0x2 does not. Self joins in through m_groups,
        // but not for kPeerIdAllPeers.
        const u32 mask = static_cast<u32>(target);
        if (!all && (m_groups & mask) != 0)
            QueueRecord(message, priorityClass, fixed, fixedLength, tail, tailLength, kPeerIdSelf, key, weight, extra);
        std::vector<u64> ids;
        for (auto& node : m_peers)
            if (all || (node.Value()->groups & mask) != 0)
                ids.push_back(node.key);
        for (u64 id : ids)
            QueueRecord(message, priorityClass, fixed, fixedLength, tail, tailLength, id, key, weight, extra);
        return;
    }
    QueueRecord(message, priorityClass, fixed, fixedLength, tail, tailLength, target, key, weight, extra);
}

// Appends one record, the 56-byte header and then both payload parts. The resize can move the
// queue before the payload is copied, so fixed and tail must not point into m_queue.
void CBroadcaster::QueueRecord(u64 message, u32 priorityClass, const void* fixed, u64 fixedLength, const void* tail,
                               u64 tailLength, u64 target, u64 key, f32 weight, u64 extra)
{
    const u64 start = m_clock.Now();
    if (SBroadcasterPeer* peer = FindPeer(target))
    {
        peer->state &= ~kPeerAckDue;
        // A peer that is not yet introduced, connecting or connected accepts only the connect
        // message; others are dropped without a report. A target that has no peer record is still
        // queued, and CompactQueue discards it unless it is self.
        if ((peer->state & (kPeerIntroduced | kPeerConnecting | kPeerConnected)) == 0 && message != kMsgConnect)
            return;
    }
    if (tail == nullptr)
        tailLength = 0;
    if (fixed == nullptr)
        fixedLength = 0;
    const u64 length = fixedLength + tailLength;
    const u64 offset = m_queue.size();
    m_queue.resize(offset + kQueueHeader + length);
    if (target == kPeerIdSelf && key != kNoSymbol)
    {
        int existed = 0;
        u32* slot = m_selfKeys.FindOrAdd(key, &existed);
        if (slot != nullptr)
        {
            // The newest value per key wins, whatever its message symbol. If key 7 is queued at
            // offset 0 with 8 payload bytes and again at offset 64, the record at 0 gets message
            // -1 and the slot moves to 64. Cancelling a record that was already delivered changes
            // nothing.
            if (existed)
                StoreU64(m_queue.data() + *slot + 24, kNoSymbol);
            *slot = static_cast<u32>(offset);
        }
    }
    u8* record = m_queue.data() + offset;
    StoreU64(record, target);
    // The stamp is the time of the last send step, not the current clock.
    StoreU64(record + 8, m_lastSendStep);
    StoreU64(record + 16, key);
    StoreU64(record + 24, message);
    StoreU64(record + 32, extra);
    StoreU32(record + 40, static_cast<u32>(length));
    StoreU32(record + 44, m_state & 0x3FF);
    std::memcpy(record + 48, &weight, sizeof(weight));
    StoreU32(record + 52, priorityClass);
    if (fixedLength != 0)
        std::memcpy(record + kQueueHeader, fixed, fixedLength);
    if (tailLength != 0)
        std::memcpy(record + kQueueHeader + fixedLength, tail, tailLength);
    if (Counting())
    {
        const u32 channel = key == kNoSymbol ? 0 : 1;
        Count(target, 0, SBroadcastStats::kMessages, channel, 1);
        Count(target, 0, SBroadcastStats::kDatagramBytes, channel, kQueueHeader + length);
    }
    if (Logging())
    {
        char buffer[24];
        Log("%s: Send %s to Peer %llu %s", m_name, PrintableName(message, buffer),
            static_cast<unsigned long long>(target), GetPeerName(target));
    }
    m_times[kSendTime] += m_clock.Now() - start;
}

// Packs the queue in place, dropping cancelled and delivered records and those whose peer is gone.
// Surviving records keep their order. Moving them changes their offsets, so the key table for self
// is emptied and rebuilt on the way.
void CBroadcaster::CompactQueue()
{
    m_selfKeys.Clear();
    u64 write = 0;
    for (u64 read = 0; read < m_queue.size();)
    {
        const u8* record = m_queue.data() + read;
        // Size and target are read before the move, which may overwrite this header: an 80-byte
        // record going from offset 64 to 0 overlaps itself, hence memmove as well.
        const u64 size = kQueueHeader + LoadU32(record + 40);
        const u64 target = LoadU64(record);
        const bool keep = LoadU64(record + 24) != kNoSymbol && (target == kPeerIdSelf || FindPeer(target) != nullptr);
        if (keep)
        {
            if (write != read)
                std::memmove(m_queue.data() + write, record, size);
            const u64 key = LoadU64(m_queue.data() + write + 16);
            if (target == kPeerIdSelf && key != kNoSymbol)
            {
                if (u32* slot = m_selfKeys.FindOrAdd(key))
                    *slot = static_cast<u32>(write);
            }
            write += size;
        }
        read += size;
    }
    m_queue.resize(write);
}

// Takes a record from the free list before growing the vector, then links it into the chain of the
// message. During a running dispatch of the same message, a listener added at the end is still
// reached in that pass, while one added at the front is not.
u16 CBroadcaster::AddListener(u64 message, i16 registration, const SBroadcastCallback& callback, i32 atFront)
{
    u16 index = kNoListener;
    u16* freeHead = m_listenerIndex.FindEntry(kFreeListKey);
    if (freeHead != nullptr && *freeHead != kNoListener)
    {
        index = *freeHead;
        *freeHead = m_listeners[index].next;
    }
    else
    {
        if (m_listeners.size() >= kMaxListeners)
            return kNoListener;
        index = static_cast<u16>(m_listeners.size());
        m_listeners.push_back(SListener{kNoListener, 0, 0, kNoSymbol, {}});
    }
    int existed = 0;
    u16* head = m_listenerIndex.FindOrAdd(message, &existed);
    if (head == nullptr)
    {
        // No room for a new chain: the record goes back to the free list.
        u16* free = m_listenerIndex.FindOrAdd(kFreeListKey);
        // Without this the record would belong to no chain and its index would be lost.
        m_listeners[index].next = free != nullptr ? *free : kNoListener;
        if (free != nullptr)
            *free = index;
        return kNoListener;
    }
    if (!existed)
        *head = kNoListener;
    SListener& listener = m_listeners[index];
    listener.registration = registration;
    listener.removed = 0;
    listener.message = message;
    listener.callback = callback;
    if (atFront != 0 || *head == kNoListener)
    {
        listener.next = *head;
        *head = index;
    }
    else
    {
        u16 last = *head;
        while (m_listeners[last].next != kNoListener)
            last = m_listeners[last].next;
        listener.next = kNoListener;
        m_listeners[last].next = index;
    }
    return index;
}

// Unlinks the record and puts it on the free list, from where AddListener may hand out the same
// index again, so a caller must forget an index once it is removed. The result of a failed
// AddListener is out of range here and ignored.
void CBroadcaster::RemoveListener(u16 index)
{
    if (index >= m_listeners.size())
        return;
    SListener& listener = m_listeners[index];
    if ((m_state & kDispatching) != 0)
    {
        // The record stays linked, because a running CallListeners may still need its next index.
        // The mark alone keeps it from being called until PurgeRemovedListeners unlinks it.
        if (listener.message != kNoSymbol)
            listener.removed = 1;
        return;
    }
    u16* link = m_listenerIndex.FindEntry(listener.message);
    if (listener.message == kNoSymbol || link == nullptr)
        return;
    // Walks the links rather than the records, so removing the head and removing a later listener
    // are the same assignment.
    while (*link != kNoListener && *link != index)
        link = &m_listeners[*link].next;
    if (*link != index)
        return;
    *link = listener.next;
    int existed = 0;
    u16* freeHead = m_listenerIndex.FindOrAdd(kFreeListKey, &existed);
    if (freeHead == nullptr)
        return;
    if (!existed)
        *freeHead = kNoListener;
    // Message -1 marks the record as free, which makes a second removal return early.
    listener = SListener{*freeHead, 0, 0, kNoSymbol, {}};
    *freeHead = index;
}

void CBroadcaster::RemoveListenersOf(const void* owner)
{
    for (u64 i = 0; i < m_listeners.size(); ++i)
    {
        const void* listenerOwner = m_listeners[i].callback.owner;
        // Free records can match as well when owner is null; RemoveListener passes over them.
        if (owner != nullptr ? listenerOwner == owner : listenerOwner != this)
            RemoveListener(static_cast<u16>(i));
    }
}

void CBroadcaster::PurgeRemovedListeners()
{
    for (u64 i = 0; i < m_listeners.size(); ++i)
    {
        if (m_listeners[i].removed == 0)
            continue;
        // If a dispatch is still running, RemoveListener sets the mark again, so the removal is
        // only put off further.
        m_listeners[i].removed = 0;
        RemoveListener(static_cast<u16>(i));
    }
}

// Looks the sender up anew for each message, so the rest of a peer's messages are dropped once an
// earlier listener has ended the connection. A connected peer's repeated connect is ignored, and
// an unconnected one gets only the connection messages through.
void CBroadcaster::Dispatch(u64 message, u64 key, u64 sender, const void* payload, u64 length)
{
    if (sender != kPeerIdSelf)
    {
        SBroadcasterPeer* peer = FindPeer(sender);
        if (peer == nullptr)
            return;
        const bool connected = (peer->state & kPeerConnected) != 0;
        if (connected && message == kMsgConnect)
            return;
        if (!connected && message != kMsgConnect && message != kMsgConnectFailed && message != kMsgDisconnect)
            return;
    }
    const u16* head = m_listenerIndex.FindEntry(message);
    if (head == nullptr || *head == kNoListener)
        return;
    if (Logging())
    {
        char buffer[24];
        Log("%s: Receive %s (%llu bytes) from Peer %llu %s", m_name, PrintableName(message, buffer),
            static_cast<unsigned long long>(length), static_cast<unsigned long long>(sender), GetPeerName(sender));
    }
    // Listeners may send, subscribe and unsubscribe while they run, so they get a copy of the payload.
    std::vector<u8> copy(static_cast<const u8*>(payload), static_cast<const u8*>(payload) + length);
    const u64 start = m_clock.Now();
    // The head is passed by value, so listeners may add chains to the index while this one is
    // walked.
    CallListeners(*head, copy.data(), length, key, sender);
    const u64 spent = m_clock.Now() - start;
    m_times[kListenerTime] += spent;
    // Moves the listeners' time out of the receive step's total. The subtraction stops at zero,
    // since the counter is unsigned: 300 spent against 200 counted leaves 0.
    m_times[kReceiveStepTime] -= std::min(spent, m_times[kReceiveStepTime]);
}

void CBroadcaster::PostLocalEvent(u64 message, const char* name, const void* payload, u64 length)
{
    Log("%s: Local event %s", m_name, name != nullptr ? name : "");
    const u16* head = m_listenerIndex.FindEntry(message);
    // The payload is not copied here, unlike in Dispatch, so it must stay valid until the last
    // listener has returned.
    if (head != nullptr)
        CallListeners(*head, payload, length, kNoSymbol, kPeerIdSelf);
}

void CBroadcaster::CallListeners(u16 head, const void* payload, u64 length, u64 key, u64 sender)
{
    // The dispatching bit defers listener removal; dispatches nest, so its old value is restored afterwards.
    const u32 dispatching = m_state & kDispatching;
    m_state |= kDispatching;
    for (u16 i = head; i != kNoListener; i = m_listeners[i].next)
    {
        if (m_listeners[i].removed != 0)
            continue;
        // Copied because a listener that subscribes another can make m_listeners grow and move.
        // The loop reads the next index afresh after the call for the same reason.
        const SBroadcastCallback callback = m_listeners[i].callback;
        if (callback.adapter != nullptr)
            callback.adapter(callback.owner, callback.handler, payload, length, key, sender);
    }
    // Only the one bit is put back, so other state bits changed by a listener survive. After a
    // nested call it stays set, and the outer walk keeps its protection.
    m_state = (m_state & ~kDispatching) | dispatching;
}

void CBroadcaster::PostLocalEventBySymbol(u64 message, const void* payload, u64 length)
{
    char buffer[24];
    PostLocalEvent(message, PrintableName(message, buffer), payload, length);
}

// Delivers unkeyed records at once in queue order, then the keyed ones in the order of the send
// heap.
void CBroadcaster::DeliverSelf()
{
    // Records queued by the listeners of this pass wait for the next one.
    const u64 end = m_queue.size();
    CSendHeap keyed;
    auto deliver = [&](u64 offset)
    {
        u8* record = m_queue.data() + offset;
        const u64 message = LoadU64(record + 24);
        const u64 key = LoadU64(record + 16);
        const u64 length = LoadU32(record + 40);
        // Marked before the dispatch, so a nested pass cannot deliver the record twice and
        // CompactQueue drops it.
        StoreU64(record + 24, kNoSymbol);
        if (Counting())
        {
            const u32 channel = key == kNoSymbol ? 0 : 1;
            Count(kPeerIdSelf, 1, SBroadcastStats::kMessages, channel, 1);
            Count(kPeerIdSelf, 1, SBroadcastStats::kDatagrams, channel, 1);
            Count(kPeerIdSelf, 1, SBroadcastStats::kDatagramBytes, channel, length);
            Count(kPeerIdSelf, 1, SBroadcastStats::kMessageBytes, channel, length);
        }
        // A listener may send, which can move the queue, so neither the record pointer nor its
        // payload is used after this copy.
        std::vector<u8> payload(record + kQueueHeader, record + kQueueHeader + length);
        Dispatch(message, key, kPeerIdSelf, payload.data(), length);
    };
    for (u64 offset = 0; offset < end;)
    {
        const u8* record = m_queue.data() + offset;
        const u64 size = kQueueHeader + LoadU32(record + 40);
        if (LoadU64(record) == kPeerIdSelf && LoadU64(record + 24) != kNoSymbol)
        {
            if (LoadU64(record + 16) == kNoSymbol)
                deliver(offset);
            else
            {
                f32 weight;
                std::memcpy(&weight, record + 48, sizeof(weight));
                keyed.Push(SSendEntry{static_cast<u32>(offset), weight, static_cast<i32>(LoadU32(record + 52)), 0});
            }
        }
        offset += size;
    }
    while (!keyed.Empty())
    {
        const u64 offset = keyed.Top().offset;
        keyed.Pop();
        // A listener that ran earlier in this pass may have queued a newer value for the key and
        // cancelled this one; the newer value waits for the next pass.
        if (LoadU64(m_queue.data() + offset + 24) != kNoSymbol)
            deliver(offset);
    }
}

void CBroadcaster::DeliverPeerMessages(SBroadcasterPeer* peer)
{
    if (peer->received.empty())
        return;
    std::vector<u8> messages;
    // The buffer is taken over whole, so whatever is stored for the peer while listeners run goes
    // into a fresh one.
    messages.swap(peer->received);
    peer->receivedKeys.Clear();
    const u64 id = peer->id;
    for (u64 offset = 0; offset < messages.size();)
    {
        const u8* record = messages.data() + offset;
        const u64 size = LoadU32(record + 20);
        if (LoadU32(record + 16) != kSeqNone)
            Dispatch(LoadU64(record + 8), LoadU64(record), id, record + 24, size);
        // Records follow each other without padding: 24 header bytes with key, message, sequence
        // and length, then the payload. One with 10 payload bytes puts the next 34 bytes further
        // on.
        offset += 24 + size;
    }
}
} // namespace NZyrEngine
