// The encoding negotiation: switching compression on after a connection, reporting mailbox decoding failures back
// to the encoding side, and resetting its dictionary when the decoder has lost track.
#include "broadcast/broadcaster.h"

#include "broadcast/broadcast_messages.h"

namespace NZyrEngine
{
namespace
{
// Failure indices a peer without compression state may report before its whole dictionary is cleared.
constexpr u16 kMaxFailureStrikes = 32;
} // namespace

// Answers only a sender that is in the peer table, and only that peer. OnConnect sends both
// support messages, so a new connection passes through this handler and the next one.
void CBroadcaster::OnEncodingSupport1(void* owner, const SBroadcastEnvelope& envelope)
{
    CBroadcaster* self = static_cast<CBroadcaster*>(owner);
    if (self->FindPeer(envelope.sender) != nullptr)
        self->Send(kMsgEnableCompression1, 0, nullptr, 0, nullptr, 0, envelope.sender, kNoSymbol, 1.0f, kNoSymbol);
}

void CBroadcaster::OnEncodingSupport0(void* owner, const SBroadcastEnvelope& envelope)
{
    CBroadcaster* self = static_cast<CBroadcaster*>(owner);
    if (self->FindPeer(envelope.sender) != nullptr)
        self->Send(kMsgEnableCompression0, 0, nullptr, 0, nullptr, 0, envelope.sender, kNoSymbol, 1.0f, kNoSymbol);
}

// Drops the dictionary entries that the peer could not decode. The tail is a plain array of 64-bit
// indices.
void CBroadcaster::OnEncodingFail(void* owner, const SBroadcastEnvelope& envelope)
{
    CBroadcaster* self = static_cast<CBroadcaster*>(owner);
    SBroadcasterPeer* peer = self->FindPeer(envelope.sender);
    if (peer == nullptr)
        return;
    // Whole indices only: a 20-byte tail gives n = 2, and its last 4 bytes are not read.
    const u64 n = envelope.tailLength / 8;
    if ((peer->state & kPeerCompressionOn) == 0)
        peer->failureStrikes = static_cast<u16>(peer->failureStrikes + (n < 0xFFFF ? n : 0xFFFF));
    // Reports add up: 20 indices and then 13 make 33, so the whole dictionary goes and the count
    // restarts. A total of exactly 32 still takes the one-by-one path below.
    if (peer->failureStrikes > kMaxFailureStrikes)
    {
        peer->mailboxEncoder->dictionary.Clear();
        peer->failureStrikes = 0;
        return;
    }
    for (u64 i = 0; i < n; ++i)
    {
        const u64 index = LoadU64(envelope.tail + i * 8);
        self->Log("%s: Decompressing %llx failed for %s", self->m_name, static_cast<unsigned long long>(index),
                  peer->name);
        peer->mailboxEncoder->dictionary.Remove(index);
    }
}

void CBroadcaster::OnRequestEncodingReset(void* owner, const SBroadcastEnvelope& envelope)
{
    CBroadcaster* self = static_cast<CBroadcaster*>(owner);
    SBroadcasterPeer* peer = self->FindPeer(envelope.sender);
    if (peer == nullptr)
        return;
    SMessageDictionary& dictionary = peer->mailboxEncoder->dictionary;
    // Cleared before nextIndex is read, so the threshold sent is the index from which the emptied
    // dictionary goes on. OnResetEncoding on the other side hands it to its mailbox decoder.
    dictionary.Clear();
    u8 threshold[8];
    StoreU64(threshold, dictionary.nextIndex);
    self->Send(kMsgResetEncoding, 0, threshold, sizeof(threshold), nullptr, 0, peer->id, kNoSymbol, 1.0f, kNoSymbol);
}

void CBroadcaster::OnResetEncoding(void* owner, const SBroadcastEnvelope& envelope)
{
    CBroadcaster* self = static_cast<CBroadcaster*>(owner);
    if (SBroadcasterPeer* peer = self->FindPeer(envelope.sender))
        peer->mailboxDecoder->ResetHealth(LoadU64(static_cast<const u8*>(envelope.fixed)));
}

// Calls fn for each peer an id stands for. An id with the top bit set holds a group mask in its
// low 32 bits, unless it is one of the special ids tested first. fn must not add or remove peers,
// since it can run inside the table walk.
template <class TFn> void CBroadcaster::ForPeersOf(u64 id, TFn&& fn)
{
    if (id == kPeerIdInvalid || id == kPeerIdSelf)
        return;
    const bool all = id == kPeerIdEveryone || id == kPeerIdAllPeers;
    if (all || static_cast<i64>(id) < 0)
    {
        for (auto& node : m_peers)
            if (all || (node.Value()->groups & static_cast<u32>(id)) != 0)
                fn(node.Value());
        return;
    }
    if (SBroadcasterPeer* peer = FindPeer(id))
        fn(peer);
}

// Without a key the reliable encoder is meant, with a key the mailbox one. The sum message + key
// is the table key, so RemovePeerExclusion needs the same pair to find the entry.
void CBroadcaster::AddPeerExclusion(u64 id, u64 message, u64 key)
{
    ForPeersOf(id, [&](SBroadcasterPeer* peer) {
        CMessageEncoder& encoder = key == kNoSymbol ? *peer->reliableEncoder : *peer->mailboxEncoder;
        if (u8* flag = encoder.exclusions.FindOrAdd(message + key))
            *flag = 1;
    });
}

void CBroadcaster::RemovePeerExclusion(u64 id, u64 message, u64 key)
{
    ForPeersOf(id, [&](SBroadcasterPeer* peer) {
        (key == kNoSymbol ? *peer->reliableEncoder : *peer->mailboxEncoder).exclusions.Remove(message + key);
    });
}

void CBroadcaster::ResetPeerExclusions(u64 id)
{
    ForPeersOf(id, [&](SBroadcasterPeer* peer) {
        peer->reliableEncoder->exclusions.Clear();
        peer->mailboxEncoder->exclusions.Clear();
    });
}

// Starts both directions afresh: the local encoder forgets its entries here, and the request makes
// the peer clear its own encoder and answer with a threshold for the local decoder.
void CBroadcaster::ResetMailboxHistory(u64 id)
{
    std::vector<u64> peers;
    ForPeersOf(id, [&](SBroadcasterPeer* peer) {
        peer->mailboxEncoder->dictionary.Clear();
        peers.push_back(peer->id);
    });
    // Asked after the walk: a send may touch the peer table.
    for (const u64 peer : peers)
        Send(kMsgRequestEncodingReset, 0, nullptr, 0, nullptr, 0, peer, kNoSymbol, 1.0f, kNoSymbol);
}

// Acts by decoder health: a healthy decoder reports the failed indices, an unhealthy one asks for
// a reset. If compression is off, the peer's id goes into disconnects for the caller instead.
void CBroadcaster::ReportDecodeFailures(SBroadcasterPeer* peer, std::vector<u64>* disconnects)
{
    CMessageDecoder& decoder = *peer->mailboxDecoder;
    CSymbolHashTable<u8>& failed = decoder.FailedIndices();
    if (failed.Count() == 0)
        return;
    // While a reset is under way, new failures are only discarded below, so one request is not
    // followed by another on each call.
    if ((decoder.flags & CMessageDecoder::kRecovering) == 0)
    {
        if ((decoder.flags & CMessageDecoder::kUnhealthy) != 0)
        {
            if ((peer->state & kPeerCompressionOn) != 0)
            {
                decoder.flags |= CMessageDecoder::kRecovering;
                Send(kMsgRequestEncodingReset, 0, nullptr, 0, nullptr, 0, peer->id, kNoSymbol, 1.0f, kNoSymbol);
            }
            else
                disconnects->push_back(peer->id);
        }
        else
        {
            // Most recently entered first.
            std::vector<u8> indices;
            indices.reserve(failed.Count() * 8u);
            failed.ForEach([&](u64 index, u8&) {
                indices.resize(indices.size() + 8);
                StoreU64(indices.data() + indices.size() - 8, index);
            });
            Send(kMsgEncodingFail, 0, nullptr, 0, indices.data(), indices.size(), peer->id, kMsgEncodingFail, 1.0f,
                 kNoSymbol);
        }
    }
    // Emptied on all three outcomes, so the same failure is not reported again on the next call.
    failed.Clear();
}
} // namespace NZyrEngine
