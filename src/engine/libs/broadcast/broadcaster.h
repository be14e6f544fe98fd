#pragma once

#include "base/types.h"
#include "broadcast/broadcast_callback.h"
#include "broadcast/broadcaster_peer.h"
#include "broadcast/udp_endpoint.h"
#include "containers/symbol64.h"

#include <atomic>
#include <cstdarg>
#include <vector>

namespace NZyrEngine
{
class CJson;
class CTaskKernel;
struct STaskDesc;

// The result record handed to a raw-ping completion.
struct SRawPingResult
{
    static constexpr u32 kAnswered = 0;
    static constexpr u32 kTimedOut = 1;
    static constexpr u32 kDropped = 2;
    static constexpr u32 kCancelled = 3;

    u64 key;
    SNetAddress address;
    u32 result;
    u32 elapsedMilliseconds;
};

// Configuration flags of a broadcaster.
constexpr u64 kBroadcastAllowIncoming = 1ull << 0;
constexpr u64 kBroadcastHostnameLookup = 1ull << 1;

// The UDP message transport. Messages are typed by the symbol of their structure name and queued with Send to
// a peer id; each peer has a reliable channel (unkeyed messages, delivered exactly once and in order, resent
// until acknowledged) and a mailbox channel (keyed messages, never resent, newest value per key). Once per
// frame Update pumps the socket, decodes arrived datagrams and hands the messages to the listeners of their
// symbol, runs the time-outs, and turns the queue into datagrams (at most 90 send steps a second). Connection
// events are messages posted to the broadcaster's own listeners. Owned and driven by one thread.
class CBroadcaster
{
public:
    // Bits of the state word.
    static constexpr u32 kStatistics = 1u << 10;
    static constexpr u32 kLogging = 1u << 11;
    static constexpr u32 kHoldDelivery = 1u << 12;
    static constexpr u32 kDispatching = 1u << 13;
    // Time-outs in microseconds.
    static constexpr u64 kCommunicationTimeout = 15000000;
    static constexpr u64 kConnectTimeout = 15000000;
    static constexpr u64 kDisconnectLinger = 1000000;
    static constexpr u64 kMaxPendingRequests = 64;

    // Makes a broadcaster and registers its internal listeners; null when memory runs out.
    static CBroadcaster* Create();
    // Disconnects every peer, sends one last step so the disconnect messages leave, removes the peers and frees
    // the broadcaster; nulls the caller's pointer.
    static void Destroy(CBroadcaster** broadcaster);

    // A closed broadcaster without listeners (Create registers the internal ones).
    CBroadcaster();
    // Completes the pending raw pings as cancelled and frees the peers.
    ~CBroadcaster();
    CBroadcaster(const CBroadcaster&) = delete;
    CBroadcaster& operator=(const CBroadcaster&) = delete;

    // ---- Configuration and the update cycle ----

    // Reads the keys of a section (cached JSON database) and opens the broadcaster with them.
    bool Configure(const CJson& database, CSymbol64 section);
    // Opens the socket (port 0: any; 0xFFFF refused) and sets the name, flags and codec history growth steps
    // (0 keeps 1,024); false changes nothing.
    bool Open(const char* name, u16 port, const u64* flags, u64 retries, i64 sendBufferSize, i64 receiveBufferSize,
              u64 reliableOutgoing, u64 reliableIncoming, u64 mailboxOutgoing, u64 mailboxIncoming);
    // True when the own address is an IPv4 address.
    bool IsOpen() const { return m_ownAddress.IsIpv4(); }
    // Log lines on or off (default off).
    void SetLogging(bool on) { SetStateBit(kLogging, on); }
    // While held, received messages stay buffered until the first receive step after release.
    void SetHoldDelivery(bool on) { SetStateBit(kHoldDelivery, on); }
    // Statistics counting on or off (default on; accepted datagrams are always counted).
    void SetStatistics(bool on) { SetStateBit(kStatistics, on); }
    // The per-frame entry: statistics window, socket pump, receive step, send step, queue compaction.
    void Update();
    // Runs the receive step when 1 ms has passed since the last one.
    void ReceiveStep(bool runJobs);
    // Runs the send step when 1/90 s has passed since the last one.
    void SendStep(bool runJobs);
    // Send steps run so far, modulo 1,023.
    u32 GetSendStepCounter() const { return m_state & 0x3FF; }
    // The clock of the broadcaster and its endpoint (microseconds); time starts again at 0.
    void SetClock(const SMicrosecondClock& clock);
    // The broadcaster's time in microseconds since creation (or since SetClock).
    u64 Now() const { return m_clock.Now() - m_clockStart; }
    // Installs the log callback; lines are built only while logging is on.
    void SetLogCallback(const SBroadcastCallback& callback) { m_log = callback; }
    // The UDP endpoint (network simulation settings).
    CUdpEndpoint& GetEndpoint() { return m_endpoint; }
    // The name that starts every log line.
    const char* GetName() const { return m_name; }
    // This machine's address with the bound port (all zero before Open).
    const SNetAddress& GetOwnAddress() const { return m_ownAddress; }

    // ---- Peers ----

    // Starts a connection to address with optional key sets per direction; the peer id, kPeerIdSelf for the own
    // address, kPeerIdInvalid when the address is unusable or a key set is refused (nothing changes then).
    u64 Connect(const SNetAddress& address, const SChannelKeys* outgoing, const SChannelKeys* incoming);
    // The first peer with the address, kPeerIdSelf for the own address, else kPeerIdInvalid.
    u64 FindPeerByAddress(const SNetAddress& address);
    // True for self, all peers, everyone and connected peers.
    bool IsPeerConnected(u64 id);
    // Ends a connection in order (a connecting peer is aborted).
    void Disconnect(u64 id);
    // Disconnect for every peer whose group word shares a bit with mask (all peers for 0).
    void DisconnectGroup(u32 mask);
    // Marks a peer for destruction by the next time-out pass.
    void AbortPeer(u64 id);
    // The address of a peer or self; all zero for anything else.
    SNetAddress GetPeerAddress(u64 id);
    // A printable name for any id.
    const char* GetPeerName(u64 id);
    // Keeps the pair's messages out of the reference history of the peers that id names (everyone or all peers:
    // every peer; another negative id other than self and invalid: the peers of its groups; else that peer): the
    // reliable encoder's for key -1, else the mailbox encoder's.
    void AddPeerExclusion(u64 id, u64 message, u64 key);
    // Undoes AddPeerExclusion for the same peers and pair.
    void RemovePeerExclusion(u64 id, u64 message, u64 key);
    // Drops every exclusion of both encoders of the peers that id names.
    void ResetPeerExclusions(u64 id);
    // Starts the mailbox streams with the peers that id names (as for AddPeerExclusion) afresh both ways: the
    // pairs this side sends are coded again without references, and each peer is asked to do the same for what it
    // sends here (its answer moves this side's decoder past the forgotten references).
    void ResetMailboxHistory(u64 id);
    // The writable group word of a peer or of self; a scratch word for anything else.
    u32& GetPeerGroups(u64 id);
    // Smoothed ping in milliseconds; 0 for an unknown id.
    f32 GetPeerPing(u64 id);
    // Milliseconds since the peer was last heard; 0 for self, +infinity for an unknown id.
    f32 GetTimeSinceHeard(u64 id);
    // Iteration: kPeerIdInvalid gives self, self (or any unknown id) the newest peer, a peer the next older one,
    // the oldest kPeerIdInvalid.
    u64 NextPeer(u64 id);
    // 1 - failures / (failures + decoded keyed messages) of a peer or the broadcaster's blocks.
    f32 GetPeerDeliveryRatio(u64 id);
    // The peer record of an id, or null.
    SBroadcasterPeer* FindPeer(u64 id);
    // Peers in the table.
    u32 PeerCount() const { return m_peers.Count(); }
    // Appends a record (symbol, u32 length, fixed part, tail) to the batch.
    void AddToBatch(u64 message, const void* fixed, u64 fixedLength, const void* tail, u64 tailLength);
    // Sends the batch as one SBroadcasterBatchEvent to id and empties it; nothing when it is empty.
    void SendBatch(u64 id, f32 weight, u64 extra);

    // ---- Sending, listeners and dispatch ----

    // Queues a message (fixed part and tail) for a peer, self, everyone, all peers or a group; key -1 sends it
    // reliably, any other key on the mailbox channel.
    void Send(u64 message, u32 priorityClass, const void* fixed, u64 fixedLength, const void* tail, u64 tailLength,
              u64 target, u64 key, f32 weight, u64 extra);
    // Subscribes a callback to a message symbol (at the front of its chain when atFront); the listener index,
    // 0xFFFF when 65,535 records are in use.
    u16 AddListener(u64 message, i16 registration, const SBroadcastCallback& callback, i32 atFront);
    // Unsubscribes one listener (deferred while a dispatch runs).
    void RemoveListener(u16 index);
    // Removes the listeners of an owner; null removes every listener not owned by the broadcaster.
    void RemoveListenersOf(const void* owner);
    // Delivers a message to the own listeners at once, from kPeerIdSelf with key -1.
    void PostLocalEvent(u64 message, const char* name, const void* payload, u64 length);
    // PostLocalEvent with the registered name of the message.
    void PostLocalEventBySymbol(u64 message, const void* payload, u64 length);
    // Records in the outgoing queue (cancelled ones included).
    u64 QueuedBytes() const { return m_queue.size(); }

    // ---- Ping ----

    // Sends a 16-byte raw ping to an address; completion gets an SRawPingResult. Time-out -1 means 5,000 ms.
    u64 SendRawPing(const SNetAddress& address, const SBroadcastCallback& completion, u32 timeoutMilliseconds);
    // Completes the pending raw ping with that key as cancelled; false when there is none.
    bool CancelPendingRequest(u64 key);

    // ---- Statistics ----

    // Zeroes every counter and starts a new window.
    void ResetStats();
    // A counter or rate: section 0-2, unit 0-10, channel 0 reliable / 1 mailbox / 2 total; 2^64-1 for an id
    // without a block.
    u64 GetStat(u32 section, u32 unit, u32 channel, u64 id);
    // Microseconds spent in listeners in the current window.
    u64 GetListenerTime() const { return m_times[kListenerTime]; }
    // Microseconds of receive steps, send steps, listeners and Send in the current window.
    u64 GetTotalTime() const;

    // Compaction jobs spawned so far (each compacts codecs until the step's list is used up).
    u64 GetCompactionJobCount() const { return m_compaction.jobsSpawned; }

private:
    // The codecs one step's compaction jobs share: they take list positions with an atomic counter, each codec
    // exactly once; the step waits on the done counter ("Defragment Sync") before it uses them again.
    struct SCodecCompaction
    {
        std::atomic<u64> done{0};
        std::atomic<u32> next{0};
        std::vector<CMessageEncoder*> encoders;
        std::vector<CMessageDecoder*> decoders;
        bool active = false;
        u64 jobsSpawned = 0;

        // Compacts list positions until none is left.
        void RunItems();
    };

    // Spawns compaction jobs over every peer's encoders (or decoders) on the process's task kernel; nothing
    // without a kernel, workers or peers.
    void StartCodecCompaction(bool encoders, const char* label);
    // Waits until the step's compaction jobs have finished, compacting what no job took.
    void SyncCodecCompaction();
    static void CodecCompactionJob(CTaskKernel* kernel, STaskDesc* task);
    struct SListener
    {
        u16 next;
        i16 registration;
        i16 removed;
        u64 message;
        SBroadcastCallback callback;
    };
    struct SPendingRequest
    {
        SBroadcastCallback completion;
        SNetAddress address;
        u64 key;
        u64 start;
        u64 timeout;
    };
    enum ETime : u32
    {
        kSendTime,
        kListenerTime,
        kSendStepTime,
        kReceiveStepTime,
        kEncodeTime,
        kDecodeTime,
        kTimeCount
    };

    void SetStateBit(u32 bit, bool on) { m_state = on ? (m_state | bit) : (m_state & ~bit); }
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool Logging() const { return (m_state & kLogging) != 0; }
    bool Counting() const { return (m_state & kStatistics) != 0; }
    void FormatAddress(const SNetAddress& address, char (&out)[128]);

    // Peers and lifecycle.
    u64 CreatePeer(const SNetAddress& address);
    bool InstallKeys(SBroadcasterPeer* peer, const SChannelKeys* outgoing, const SChannelKeys* incoming);
    void QueueConnect(SBroadcasterPeer* peer);
    void RemovePeer(u64 id);
    void DestroyPeer(SBroadcasterPeer* peer, const char* reason);
    void UpdatePeerTimeouts();
    void ExpirePendingRequests();
    void CompleteRequest(const SPendingRequest& request, u32 result);
    void RegisterInternalListeners();
    void PostPeerEvent(u64 message, u64 peerId);
    static void OnConnect(void* owner, const SBroadcastEnvelope& envelope);
    static void OnDisconnect(void* owner, const SBroadcastEnvelope& envelope);
    static void OnPingUpdate(void* owner, const SBroadcastEnvelope& envelope);
    static void OnBatch(void* owner, const SBroadcastEnvelope& envelope);
    static void OnIgnored(void* owner, const SBroadcastEnvelope& envelope);
    static void OnIntroduceRequest(void* owner, const SBroadcastEnvelope& envelope);
    static void OnIntroduceFinal(void* owner, const SBroadcastEnvelope& envelope);
    static void OnIntroduceFail(void* owner, const SBroadcastEnvelope& envelope);
    static void OnEncodingSupport0(void* owner, const SBroadcastEnvelope& envelope);
    static void OnEncodingSupport1(void* owner, const SBroadcastEnvelope& envelope);
    static void OnEncodingFail(void* owner, const SBroadcastEnvelope& envelope);
    static void OnRequestEncodingReset(void* owner, const SBroadcastEnvelope& envelope);
    static void OnResetEncoding(void* owner, const SBroadcastEnvelope& envelope);
    // Queues the peer's mailbox decoding failures back to it (a report, or a reset request or a disconnect when
    // the decoder is unhealthy) and empties the failed-index set.
    void ReportDecodeFailures(SBroadcasterPeer* peer, std::vector<u64>* disconnects);
    // Calls fn(peer) for every peer that id names as the exclusion calls read it.
    template <class TFn> void ForPeersOf(u64 id, TFn&& fn);

    // Sending side.
    void QueueRecord(u64 message, u32 priorityClass, const void* fixed, u64 fixedLength, const void* tail,
                     u64 tailLength, u64 target, u64 key, f32 weight, u64 extra);
    void PrepareOutgoing();
    void SendToPeers();
    void CompactQueue();
    u16 FillReliablePacket(SBroadcasterPeer* peer, bool* connect, bool* disconnect, u64* messageBytes);
    u16 FillMailboxPacket(SBroadcasterPeer* peer, u64* messageBytes);
    void BuildReliablePacket(SBroadcasterPeer* peer);
    bool SendReliableHistory(SBroadcasterPeer* peer);
    // Sends the due history records from byte offset begin; false when a record's 15 s limit ended the peer.
    bool SendHistoryFrom(SBroadcasterPeer* peer, u64 begin, u64 elapsed, bool* sent);
    void TrimAcknowledged(SBroadcasterPeer* peer);
    bool SendMailboxPacket(SBroadcasterPeer* peer);
    bool SendDatagram(SBroadcasterPeer* peer, const u8* bytes, u64 length);
    u64 PacketLimit(const SBroadcasterPeer* peer) const;

    // Receiving side.
    void ReceiveLoop();
    bool AnswerRawPing(const SNetAddress& source, const u8* data, u64 length);
    bool ReceiveDatagram(SBroadcasterPeer* peer, const u8* data, u64 length);
    bool ProcessPacket(SBroadcasterPeer* peer, const u8* data, u64 length);
    void ProcessFollowUps(SBroadcasterPeer* peer, bool reliable);
    bool StoreDatagram(SBroadcasterPeer* peer, const u8* data, u64 length);
    void CompactFragments(SBroadcasterPeer* peer);
    void DeliverPeerMessages(SBroadcasterPeer* peer);
    void DeliverSelf();
    void Dispatch(u64 message, u64 key, u64 sender, const void* payload, u64 length);
    // Calls the listeners of a chain from head, skipping those removed meanwhile.
    void CallListeners(u16 head, const void* payload, u64 length, u64 key, u64 sender);
    void PurgeRemovedListeners();

    // Statistics.
    SBroadcastStats* FindStats(u64 id);
    void Count(u64 id, u32 section, u32 triple, u32 channel, u64 value);
    void CountDecodeFailure(u64 id);
    template <class TAdd> void RollUp(u64 id, TAdd add);

    SMicrosecondClock m_clock;
    u64 m_clockStart = 0;
    CSymbolHashTable<SBroadcasterPeer> m_peers;
    u64 m_nextPeerId = 0;
    SNetAddress m_ownAddress;
    char m_ownAddressText[128];
    char m_name[128];
    u32 m_groups = 0;
    u32 m_scratchGroups = 0;
    u64 m_historyGrowth[4] = {1024, 1024, 1024, 1024};
    u64 m_config = 0;
    u64 m_receiveTime = 0;
    std::vector<u8> m_batch;
    i32 m_batchCount = 0;
    u32 m_state = kStatistics;
    f32 m_sendInterval = 1.0f / 90.0f;
    f32 m_receiveInterval = 1.0f / 1000.0f;
    f32 m_pingSmoothing = 0.3f;
    u64 m_lastSendStep = 0;
    // The scheduled time of the last send step (one per send interval).
    u64 m_sendPace = 0;
    u64 m_lastReceiveStep = 0;
    u64 m_sendStepGap = 0;
    SBroadcastCallback m_log;
    CUdpEndpoint m_endpoint;
    std::vector<u8> m_queue;
    CSymbolHashTable<u32> m_selfKeys;
    std::vector<SListener> m_listeners;
    CSymbolHashTable<u16> m_listenerIndex;
    std::vector<SPendingRequest> m_pending;
    u64 m_requestKey = 0;
    SBroadcastStats m_statsSelf;
    SBroadcastStats m_statsAllPeers;
    SBroadcastStats m_statsEveryone;
    SCodecCompaction m_compaction;
    u64 m_times[kTimeCount] = {};
    u64 m_statsStart = 0;
    u64 m_lastWindow = 0;
    u64 m_lastSender = kPeerIdEveryone;
    // Datagrams sent to the peer of the current send step.
    u32 m_stepDatagrams = 0;
    // Batches being unpacked inside one another.
    u32 m_batchDepth = 0;
};
} // namespace NZyrEngine
