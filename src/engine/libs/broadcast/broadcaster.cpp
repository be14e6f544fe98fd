/*
 * Opens, runs and closes a broadcaster and keeps its traffic statistics. Update is the per-frame
 * entry: it pumps the endpoint, receives and delivers messages, then sends, so what handlers queue
 * can leave in the same frame when a send step is due. The receive and send steps keep their own
 * intervals and share m_state, whose low ten bits count send steps while higher bits hold flags.
 * Counted traffic is added to a peer's block and to the totals above it, and Update clears these
 * blocks about once a second.
 */
#include "broadcast/broadcaster.h"

#include "broadcast/broadcast_messages.h"
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "json/json.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kStatsWindow = 1000000;
constexpr u64 kPeerPageNodes = 256;

// An interval in seconds as whole microseconds (1/1,000 s is 1,000 us although the f32 is a little more).
u64 IntervalMicroseconds(f32 seconds)
{
    // Adding one half rounds to the nearest: 0.03 as an f32 is slightly low and would otherwise
    // give 29,999 instead of 30,000.
    return static_cast<u64>(static_cast<f64>(seconds) * 1e6 + 0.5);
}
} // namespace

CBroadcaster* CBroadcaster::Create()
{
    CBroadcaster* broadcaster = new CBroadcaster();
    broadcaster->RegisterInternalListeners();
    return broadcaster;
}

void CBroadcaster::Destroy(CBroadcaster** broadcaster)
{
    if (broadcaster == nullptr || *broadcaster == nullptr)
        return;
    CBroadcaster* b = *broadcaster;
    // Disconnecting comes first so that the last send step can still carry what it queues; the
    // peers are removed only afterwards.
    b->DisconnectGroup(0);
    // Moves the schedule back one full interval, so the pace check in SendStep cannot skip this
    // final step.
    b->m_sendPace = b->Now() - IntervalMicroseconds(b->m_sendInterval);
    b->SendStep(false);
    // Takes the first used node afresh each time, since removing a peer changes the table.
    while (b->m_peers.Count() != 0)
        b->RemovePeer(b->m_peers.NodeAt(b->m_peers.UsedHead())->key);
    delete b;
    *broadcaster = nullptr;
}

CBroadcaster::CBroadcaster()
    : m_peers(SSymbolHashTableSettings{0, kPeerPageNodes}), m_selfKeys(SSymbolHashTableSettings{0, kPeerPageNodes}),
      m_listenerIndex(SSymbolHashTableSettings{0, kPeerPageNodes})
{
    m_ownAddress = PeerAddressNone();
    InitString128(m_ownAddressText, nullptr);
    InitString128(m_name, nullptr);
    m_clockStart = m_clock.Now();
}

CBroadcaster::~CBroadcaster()
{
    // Requests still waiting are completed as cancelled, so their owners must still be valid when
    // the broadcaster is deleted. Each is copied out and erased before its completion runs, so it
    // is no longer in the list by then.
    while (!m_pending.empty())
    {
        SPendingRequest request = m_pending.front();
        m_pending.erase(m_pending.begin());
        CompleteRequest(request, SRawPingResult::kCancelled);
    }
}

void CBroadcaster::SetClock(const SMicrosecondClock& clock)
{
    m_clock = clock;
    // Times taken from the old clock mean nothing on the new one, so the start is taken again and
    // the step and statistics times go back to 0. The endpoint gets the same clock to keep both in
    // step.
    m_clockStart = m_clock.Now();
    m_endpoint.SetClock(clock);
    m_lastSendStep = 0;
    m_sendPace = 0;
    m_lastReceiveStep = 0;
    m_receiveTime = 0;
    m_statsStart = 0;
}

void CBroadcaster::Log(const char* format, ...)
{
    if (!Logging() || !m_log.IsSet())
        return;
    // Longer lines are cut to 511 characters; the length handed to the callback leaves out the
    // terminator.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    m_log.adapter(m_log.owner, m_log.handler, line, std::strlen(line), kNoSymbol, kPeerIdSelf);
}

void CBroadcaster::FormatAddress(const SNetAddress& address, char (&out)[128])
{
    char text[128] = {};
    CSysNet::AddressToText(address, text, sizeof(text), (m_config & kBroadcastHostnameLookup) == 0);
    InitString128(out, text);
}

bool CBroadcaster::Configure(const CJson& database, CSymbol64 section)
{
    auto key = [&](const char* name) { return CSymbol64::Extend(section, name); };
    // The position in this table is the bit number in the flags: "|compression|reliable|rel" is
    // entry 2 and sets value 4. Reordering or inserting entries would change what every later bit
    // means.
    static const char* const kFlagKeys[] = {
        "|allow_incoming",           "|hostname_lookup",          "|compression|reliable|rel",
        "|compression|reliable|prt", "|compression|reliable|xor", "|compression|reliable|sub",
        "|compression|reliable|mix", "|compression|mailbox|rel",  "|compression|mailbox|prt",
        "|compression|mailbox|xor",  "|compression|mailbox|sub",  "|compression|mailbox|mix",
    };
    u64 flags = 0;
    for (u64 bit = 0; bit < std::size(kFlagKeys); ++bit)
        if (database.GetCachedBool(key(kFlagKeys[bit]), 0) != 0)
            flags |= 1ull << bit;
    // A missing key gives 0, which Open takes as leaving that growth value unchanged. The order is
    // the one Open expects.
    const u64 growth[4] = {
        static_cast<u64>(database.GetCachedInt(key("|history|reliable|outgoing"), 0)),
        static_cast<u64>(database.GetCachedInt(key("|history|reliable|incoming"), 0)),
        static_cast<u64>(database.GetCachedInt(key("|history|mailbox|outgoing"), 0)),
        static_cast<u64>(database.GetCachedInt(key("|history|mailbox|incoming"), 0)),
    };
    const i64 receiveBuffer = database.GetCachedInt(key("|recvbufsize"), 0);
    const i64 sendBuffer = database.GetCachedInt(key("|sendbufsize"), 0);
    const u64 retries = static_cast<u64>(database.GetCachedInt(key("|retries"), 0));
    const u16 port = static_cast<u16>(database.GetCachedInt(key("|port"), 0));
    const char* name = database.GetCachedString(key("|name"), "");
    return Open(name, port, &flags, retries, sendBuffer, receiveBuffer, growth[0], growth[1], growth[2], growth[3]);
}

bool CBroadcaster::Open(const char* name, u16 port, const u64* flags, u64 retries, i64 sendBufferSize,
                        i64 receiveBufferSize, u64 reliableOutgoing, u64 reliableIncoming, u64 mailboxOutgoing,
                        u64 mailboxIncoming)
{
    // A failure here returns before the configuration, name and times are touched.
    if (!m_endpoint.Open(port, retries, sendBufferSize, receiveBufferSize))
        return false;
    // Must be set before FormatAddress, which reads the hostname-lookup bit from it.
    m_config = flags != nullptr ? *flags : 0;
    CSysNet::GetLocalAddress(&m_ownAddress, m_endpoint.GetPort());
    if (m_ownAddress.IsIpv4())
        FormatAddress(m_ownAddress, m_ownAddressText);
    else
        InitString128(m_ownAddressText, nullptr);
    InitString128(m_name, name);
    // Starting every schedule at the present makes the first receive and send steps wait one full
    // interval.
    m_lastSendStep = Now();
    m_sendPace = m_lastSendStep;
    m_lastReceiveStep = m_lastSendStep;
    m_receiveTime = m_lastSendStep;
    const u64 growth[4] = {reliableOutgoing, reliableIncoming, mailboxOutgoing, mailboxIncoming};
    for (int i = 0; i < 4; ++i)
        if (growth[i] != 0)
            m_historyGrowth[i] = growth[i];
    return true;
}

void CBroadcaster::Update()
{
    if (Now() - m_statsStart > kStatsWindow)
        ResetStats();
    m_endpoint.Pump(__builtin_inff());
    ReceiveStep(true);
    SendStep(true);
    m_endpoint.Compact();
}

namespace
{
// Runs a step's "Defragment Sync" however the step is left.
template <class TSync> struct SSyncGuard
{
    // Holds the callable by value and runs it in the destructor, so an early return cannot leave
    // the codecs while a compaction is still unsynchronised.
    TSync sync;
    ~SSyncGuard() { sync(); }
};
template <class TSync> SSyncGuard(TSync) -> SSyncGuard<TSync>;
} // namespace

void CBroadcaster::ReceiveStep(bool runJobs)
{
    const u64 now = Now();
    // Measured from the last step that ran, so unlike SendStep a late step is not made up for.
    if (now - m_lastReceiveStep < IntervalMicroseconds(m_receiveInterval))
        return;
    const u64 start = m_clock.Now();
    m_lastReceiveStep = now;
    m_receiveTime = now;
    {
        // Decoding uses only decoders: the encoders are compacted meanwhile.
        if (runJobs)
            StartCodecCompaction(true, "Defragment Encoders");
        SSyncGuard sync{[this] { SyncCodecCompaction(); }};
        ReceiveLoop();
    }
    // While delivery is held, only the handlers are skipped; request expiry and peer timeouts
    // below still run.
    if ((m_state & kHoldDelivery) == 0)
    {
        // The earlier value of the bit is kept and put back, so a step run from inside a handler
        // does not clear it for the outer dispatch.
        const u32 dispatching = m_state & kDispatching;
        m_state |= kDispatching;
        DeliverSelf();
        for (auto& node : m_peers)
            DeliverPeerMessages(node.Value());
        m_state = (m_state & ~kDispatching) | dispatching;
        PurgeRemovedListeners();
    }
    ExpirePendingRequests();
    UpdatePeerTimeouts();
    m_times[kReceiveStepTime] += m_clock.Now() - start;
}

void CBroadcaster::SendStep(bool runJobs)
{
    const u64 now = Now();
    const u64 interval = IntervalMicroseconds(m_sendInterval);
    if (now - m_sendPace < interval)
        return;
    // Steps are paced on a schedule of one per interval, so a frame that comes a little early after a late one
    // still sends; a schedule more than one interval behind starts again from now.
    m_sendPace = now - m_sendPace < 2 * interval ? m_sendPace + interval : now;
    const u64 start = m_clock.Now();
    // Advances the step counter in the low ten bits and leaves the flags above alone. After 1022
    // comes 0, so it never takes the value 1023.
    m_state = (m_state & ~0x3FFu) | (((m_state & 0x3FF) + 1) % kSeqModulus);
    // The real time between steps, which has to be read before m_lastSendStep is overwritten.
    m_sendStepGap = now - m_lastSendStep;
    m_lastSendStep = now;
    {
        // Sending uses only encoders: the decoders are compacted meanwhile.
        if (runJobs)
            StartCodecCompaction(false, "Defragment Decoders");
        SSyncGuard sync{[this] { SyncCodecCompaction(); }};
        // The queue is compacted only after the peers have been sent to, and the guard then syncs
        // the decoder compaction.
        PrepareOutgoing();
        SendToPeers();
        CompactQueue();
    }
    m_times[kSendStepTime] += m_clock.Now() - start;
}

// ---- Statistics ----

SBroadcastStats* CBroadcaster::FindStats(u64 id)
{
    // The three special ids have blocks of their own; any other id is looked up as a peer and
    // gives null when there is none.
    if (id == kPeerIdSelf)
        return &m_statsSelf;
    if (id == kPeerIdAllPeers)
        return &m_statsAllPeers;
    if (id == kPeerIdEveryone)
        return &m_statsEveryone;
    SBroadcasterPeer* peer = FindPeer(id);
    return peer != nullptr ? &peer->stats : nullptr;
}

// Calls add on the block of id and then on each total above it: a peer id visits its own block,
// all peers and everyone, while self visits itself and everyone. An unknown peer has no block but
// still counts in both totals.
template <class TAdd> void CBroadcaster::RollUp(u64 id, TAdd add)
{
    // A peer's block rolls up into all peers; self and all peers roll up into everyone.
    for (;;)
    {
        if (SBroadcastStats* block = FindStats(id))
            add(block);
        if (id == kPeerIdEveryone)
            return;
        id = (id == kPeerIdSelf || id == kPeerIdAllPeers) ? kPeerIdEveryone : kPeerIdAllPeers;
    }
}

void CBroadcaster::Count(u64 id, u32 section, u32 triple, u32 channel, u64 value)
{
    RollUp(id, [&](SBroadcastStats* block) { block->Add(section, triple, channel, value); });
}

void CBroadcaster::CountDecodeFailure(u64 id)
{
    RollUp(id, [](SBroadcastStats* block) { ++block->counters[SBroadcastStats::kDecodeFailures]; });
}

void CBroadcaster::ResetStats()
{
    for (auto& node : m_peers)
        node.Value()->stats = SBroadcastStats{};
    m_statsSelf = SBroadcastStats{};
    m_statsAllPeers = SBroadcastStats{};
    m_statsEveryone = SBroadcastStats{};
    for (u64& time : m_times)
        time = 0;
    const u64 now = Now();
    // Must precede the new start time, as it records how long the window just closed lasted;
    // GetStat divides by it.
    m_lastWindow = now - m_statsStart;
    m_statsStart = now;
}

u64 CBroadcaster::GetStat(u32 section, u32 unit, u32 channel, u64 id)
{
    const SBroadcastStats* block = FindStats(id);
    // An unknown id gives all ones, while a bad section, channel or unit gives 0.
    if (block == nullptr)
        return ~0ull;
    if (section > 2 || channel > 2)
        return 0;
    const u64 bytes = block->Get(section, SBroadcastStats::kDatagramBytes, channel);
    // A window of 0 is taken as 1 to avoid dividing by zero.
    const u64 window = m_lastWindow != 0 ? m_lastWindow : 1;
    // Units 0-3 are amounts, 4-7 rates over a window in microseconds, 8-10 other counters. For
    // 125,000 bytes and a window of 1,000,000, unit 4 gives 1,000,000 bits per second, unit 6
    // gives 1,000 and unit 7 gives 1; division drops fractions.
    switch (unit)
    {
    case 0:
        return bytes * 8;
    case 1:
        return bytes;
    case 2:
        return bytes / 125;
    case 3:
        return bytes / 125000;
    case 4:
        return bytes * 8000000 / window;
    case 5:
        return bytes * 1000000 / window;
    case 6:
        return bytes * 8000 / window;
    case 7:
        return bytes * 8 / window;
    case 8:
        return block->Get(section, SBroadcastStats::kDatagrams, channel);
    case 9:
        return block->Get(section, SBroadcastStats::kMessages, channel);
    case 10:
        return block->Get(section, SBroadcastStats::kMessageBytes, channel);
    default:
        return 0;
    }
}

u64 CBroadcaster::GetTotalTime() const
{
    // ResetStats clears all of these times, so the sum starts again with each window.
    return m_times[kReceiveStepTime] + m_times[kSendStepTime] + m_times[kListenerTime] + m_times[kSendTime];
}
} // namespace NZyrEngine
