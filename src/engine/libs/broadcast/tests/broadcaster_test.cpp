/*
 * Tests the broadcaster from connecting to disconnecting: delivery order, packet splitting,
 * timeouts, listeners, batches, raw pings, configuration and the send schedule. Stations talk over
 * loopback, or face a silent socket whose drained datagrams show exactly what was sent. Time moves
 * only when a test advances the manual clock, so limits of several seconds can be checked to
 * within one step. Messages are queued by Send and reach listeners in a later update, which is why
 * the tests step the stations before looking at what was seen. Messages without a key must all
 * arrive in order, while of several with the same key the newest counts.
 */
#include "broadcast/broadcast_messages.h"
#include "broadcast/broadcaster.h"
#include "broadcast/tests/broadcast_test_support.h"
#include "containers/message_names.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace NZyrEngine;

namespace
{
constexpr u64 kChat = ZYR_SYM("STestChatMessage").Value();

class BroadcasterTest : public CStationFixture
{
};

// Looks each transport message up by the hash of its name and expects the same text back. Starting
// from null lets a failed lookup show up as a string mismatch too.
TEST_F(BroadcasterTest, TransportNamesAreRegisteredOnce)
{
    const char* const names[] = {"SBroadcasterConnectEvent", "SBroadcasterPingUpdate", "SBroadcasterBatchEvent",
                                 "SBroadcasterResetEncodingEvent"};
    for (const char* name : names)
    {
        const char* found = nullptr;
        EXPECT_TRUE(GetMessageName(CSymbol64::HashString(name), &found)) << name;
        EXPECT_STREQ(found, name);
    }
}

// Takes a pair through the whole normal course: connect, five ordered messages, then idle traffic.
// Only B accepts incoming connections; A starts the connection itself.
TEST_F(BroadcasterTest, ConnectsAndDeliversUnkeyedMessagesInOrder)
{
    CTestStation a("A", &clock, false);
    CTestStation b("B", &clock, true);
    ASSERT_TRUE(a.opened && b.opened);
    for (CTestStation* s : {&a, &b})
    {
        s->Listen(kMsgConnect);
        s->Listen(kChat);
    }
    const u64 toB = a.broadcaster->Connect(b.Address(), nullptr, nullptr);
    // Ids are handed out from 0, so the first peer has id 0 and a zero id must not be read as "no
    // peer".
    ASSERT_EQ(toB, 0u);
    ASSERT_TRUE(ConnectPair(a, b));
    EXPECT_TRUE(a.broadcaster->IsPeerConnected(toB));
    // B did not call Connect, so it learns its id for A from the sender of the connect message.
    const u64 toA = b.Seen(kMsgConnect)[0].sender;
    EXPECT_TRUE(b.broadcaster->IsPeerConnected(toA));
    // This is B's own address as A sees it. With no translation on loopback, the port has to be
    // the one B is bound to.
    EXPECT_EQ(b.broadcaster->FindPeer(toA)->observedAddress.GetPort(), b.Address().GetPort());
    EXPECT_EQ(a.LinesWith("Connect received from"), 1u);

    // All five are queued before the first step, so their order has to survive being packed
    // together.
    for (u32 i = 0; i < 5; ++i)
        a.broadcaster->Send(kChat, 0, &i, sizeof(i), nullptr, 0, toB, kNoSymbol, 1.0f, kNoSymbol);
    for (int i = 0; i < 5; ++i)
        Step({&a, &b});
    const std::vector<SSeenMessage> chat = b.Seen(kChat);
    ASSERT_EQ(chat.size(), 5u);
    for (u32 i = 0; i < 5; ++i)
    {
        EXPECT_EQ(LoadU32(chat[i].payload.data()), i);
        EXPECT_EQ(chat[i].sender, toA);
        EXPECT_EQ(chat[i].key, kNoSymbol);
    }
    EXPECT_GE(b.broadcaster->GetStat(2, 9, 0, kPeerIdEveryone), 5u);
    // Idle connected peers keep exchanging ping updates in mailbox datagrams, compressed after the negotiation
    // below the 32 bytes of a raw one (8 of header, 24 of record).
    for (int i = 0; i < 100; ++i)
        Step({&a, &b});
    // Total bytes are compared with the datagram count, which bounds the average size: for 10
    // datagrams the total must lie between 81 and 319 bytes.
    const u64 mailboxDatagrams = a.broadcaster->GetStat(1, 8, 1, toB);
    EXPECT_GT(mailboxDatagrams, 0u);
    EXPECT_LT(a.broadcaster->GetStat(1, 1, 1, toB), 32 * mailboxDatagrams);
    EXPECT_GT(a.broadcaster->GetStat(1, 1, 1, toB), 8 * mailboxDatagrams);
}

// Both sides call Connect before either is stepped, so the two connect messages cross. Each must
// serve as the answer to the other. Neither station accepts incoming connections, so each must
// match the message to the peer it already has.
TEST_F(BroadcasterTest, SimultaneousConnectsNeedNoThirdConnect)
{
    CTestStation a("A", &clock, false);
    CTestStation b("B", &clock, false);
    a.Listen(kMsgConnect);
    b.Listen(kMsgConnect);
    a.broadcaster->Connect(b.Address(), nullptr, nullptr);
    b.broadcaster->Connect(a.Address(), nullptr, nullptr);
    ASSERT_TRUE(ConnectPair(a, b));
    // Extra steps after the connection stands, so that an unneeded further connect message would
    // have time to be sent and counted.
    for (int i = 0; i < 10; ++i)
        Step({&a, &b});
    EXPECT_EQ(a.Seen(kMsgConnect).size(), 1u);
    EXPECT_EQ(b.Seen(kMsgConnect).size(), 1u);
    EXPECT_EQ(a.LinesWith("Send SBroadcasterConnectEvent"), 1u);
    EXPECT_EQ(b.LinesWith("Send SBroadcasterConnectEvent"), 1u);
}

// A target that receives but never answers must be given up after 15 s with a connect-failed
// event, and not with a disconnect event, as the connection never stood.
TEST_F(BroadcasterTest, ASilentTargetEndsAfterFifteenSecondsWithConnectFailed)
{
    CTestStation a("A", &clock, false);
    a.Listen(kMsgConnectFailed);
    a.Listen(kMsgDisconnect);
    CSilentSocket silent;
    const u64 id = a.broadcaster->Connect(silent.Address(), nullptr, nullptr);
    const u64 start = clock.now;
    std::vector<u64> sizes;
    // The 20 s bound ends the loop if the event never comes; the checks below then fail instead of
    // the test hanging.
    while (a.Seen(kMsgConnectFailed).empty() && clock.now - start < 20000000)
    {
        Step({&a});
        for (const std::vector<u8>& datagram : silent.Drain())
            sizes.push_back(datagram.size());
    }
    ASSERT_EQ(a.Seen(kMsgConnectFailed).size(), 1u);
    EXPECT_EQ(a.Seen(kMsgConnectFailed)[0].sender, id);
    EXPECT_TRUE(a.Seen(kMsgDisconnect).empty());
    EXPECT_GE(clock.now - start, 15000000u);
    // The end must come in the first step at or past 15 s, hence a tolerance of one step.
    EXPECT_LT(clock.now - start, 15000000u + kStep);
    const std::string name = a.broadcaster->GetPeerName(kPeerIdSelf);
    EXPECT_EQ(a.LinesWith("A: Destroy Peer 0 [127.0.0.1:" + std::to_string(silent.port) + "] (connect timeout)"), 1u);
    EXPECT_EQ(a.broadcaster->PeerCount(), 0u);
    // The id of a removed peer still gives a printable name, not null.
    EXPECT_STREQ(a.broadcaster->GetPeerName(id), "[DISCONNECTED ID]");
    // The connect message (16 bytes, unkeyed) travels in a 40-byte datagram, resent once it is 10 ms old.
    ASSERT_GT(sizes.size(), 600u);
    // 40 bytes are 8 of datagram header, 16 of record header and the 16-byte message. Comparing
    // the count with the total checks that no datagram had another size.
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 40u), static_cast<std::ptrdiff_t>(sizes.size()));
}

TEST_F(BroadcasterTest, AConnectFromAConnectFailedListenerStartsANewAttempt)
{
    // A listener that tries again when a connection fails gets a new peer, not the id of the one being removed.
    CTestStation a("A", &clock, false);
    CSilentSocket silent;
    struct SRetry
    {
        CBroadcaster* broadcaster;
        SNetAddress address;
        u64 retried = kPeerIdInvalid;
        u32 failures = 0;
        static void On(void* owner, const SBroadcastEnvelope&)
        {
            // The owner pointer given at registration comes back here, which lets a static
            // function reach its own state. Only the first failure connects again; otherwise each
            // failed attempt would start another and the test could not end with no peers.
            SRetry* r = static_cast<SRetry*>(owner);
            if (++r->failures == 1)
                r->retried = r->broadcaster->Connect(r->address, nullptr, nullptr);
        }
    } retry{a.broadcaster, silent.Address()};
    a.broadcaster->AddListener(kMsgConnectFailed, 1, MakeBroadcastCallback<0>(&retry, &SRetry::On), 0);
    const u64 first = a.broadcaster->Connect(silent.Address(), nullptr, nullptr);
    auto stepUntil = [&](u32 failures)
    {
        // The cap on steps stops a missing event from hanging the test, and draining keeps the
        // resends from filling the silent socket's buffer.
        for (int i = 0; i < 2000 && retry.failures < failures; ++i)
        {
            Step({&a});
            silent.Drain();
        }
    };
    stepUntil(1);
    ASSERT_EQ(retry.failures, 1u);
    // While the listener runs, the failed peer still holds its id and address. Connect must not
    // hand that peer back, as it would vanish right after the call.
    EXPECT_NE(retry.retried, first);
    EXPECT_NE(a.broadcaster->FindPeer(retry.retried), nullptr);
    // The old peer is gone and the new one is there. Removing the first must not take the second
    // with it, although both have the same address.
    EXPECT_EQ(a.broadcaster->PeerCount(), 1u);
    // The new attempt runs its own course.
    stepUntil(2);
    EXPECT_EQ(retry.failures, 2u);
    EXPECT_EQ(a.broadcaster->PeerCount(), 0u);
}

// Checks the exact size at which a packet stops fitting into one datagram and is cut into parts.
TEST_F(BroadcasterTest, BatchesSplitIntoPartsAtTheBudget)
{
    CTestStation a("A", &clock, false);
    CSilentSocket silent;
    const u64 id = a.broadcaster->Connect(silent.Address(), nullptr, nullptr);
    // Sends the connect message on its own, as packet 0, so that the packets under test hold one
    // message each and are numbered from 1.
    Step({&a});
    silent.Drain();
    // The next packet carries one message: a raw batch of 16 + body bytes.
    struct SCase
    {
        u64 body;
        std::vector<u64> datagrams;
    };
    // A body of 1240 makes a batch of 1256 bytes and, with the 8-byte header, one datagram of
    // 1264. A body of 1248 makes a batch of 1264, which would need 1272. It is split with 12-byte
    // headers: 1252 bytes of batch in a datagram of 1264, then the other 12 in one of 24.
    const SCase cases[] = {{1240, {1264}}, {1248, {1264, 24}}};
    u32 sequence = 1;
    for (const SCase& c : cases)
    {
        std::vector<u8> body(c.body, 0xAB);
        a.broadcaster->Send(kChat, 0, body.data(), body.size(), nullptr, 0, id, kNoSymbol, 1.0f, kNoSymbol);
        clock.now += 1000; // less than the resend interval: only the new packet leaves
        a.broadcaster->Update();
        clock.now += kStep;
        a.broadcaster->Update();
        std::vector<u64> sizes;
        // Nothing is acknowledged, so older packets are sent again in between. The sequence picks
        // out the packet of this case.
        for (const std::vector<u8>& d : silent.Drain())
            if (SDatagramHeader::IsReliable(d.data()) && SDatagramHeader::Sequence(d.data()) == sequence)
                sizes.push_back(d.size());
        ASSERT_GE(sizes.size(), c.datagrams.size());
        // Resends of this same packet may follow, so only the first sending is compared.
        sizes.resize(c.datagrams.size());
        EXPECT_EQ(sizes, c.datagrams) << c.body;
        ++sequence;
    }
}

// Sequence numbers have 10 bits, and with 512 or more packets outstanding old and new could no
// longer be told apart. A sender that gets no acknowledgement must therefore stop and keep further
// messages queued.
TEST_F(BroadcasterTest, WithoutAcknowledgementsThe512thPacketIsNotBuilt)
{
    CTestStation a("A", &clock, false);
    CSilentSocket silent;
    const u64 id = a.broadcaster->Connect(silent.Address(), nullptr, nullptr);
    // 520 messages, one a step, are a few more than the 511 packets that may be outstanding, so
    // some must be left over.
    for (u32 i = 0; i < 520; ++i)
    {
        a.broadcaster->Send(kChat, 0, &i, sizeof(i), nullptr, 0, id, kNoSymbol, 1.0f, kNoSymbol);
        Step({&a});
        silent.Drain();
    }
    SBroadcasterPeer* peer = a.broadcaster->FindPeer(id);
    ASSERT_NE(peer, nullptr);
    // The next sequence to send is 511, so packets 0 to 510 were built, 511 in all.
    EXPECT_EQ(peer->ReliableSend(), 511u);
    EXPECT_GT(a.broadcaster->QueuedBytes(), 0u);
}

TEST_F(BroadcasterTest, AnUnacknowledgedDisconnectEndsOneSecondAfterLastHeard)
{
    CTestStation a("A", &clock, false);
    CTestStation b("B", &clock, true);
    a.Listen(kMsgConnect);
    b.Listen(kMsgConnect);
    a.Listen(kMsgDisconnect);
    const u64 id = a.broadcaster->Connect(b.Address(), nullptr, nullptr);
    ASSERT_TRUE(ConnectPair(a, b));
    Step({&a, &b});
    a.broadcaster->Disconnect(id);
    // The second call must neither send another disconnect message nor restart the wait; the log
    // count below checks the message.
    a.broadcaster->Disconnect(id);
    u64 heard = 0;
    while (a.broadcaster->FindPeer(id) != nullptr && clock.now < 30000000)
    {
        // Read before each step, because the peer can no longer be looked up after the step that
        // removes it. The last value kept is the one from just before the end.
        heard = a.broadcaster->FindPeer(id)->lastReceiveTime;
        Step({&a}); // b is silent from here on
    }
    EXPECT_EQ(a.LinesWith("Send SBroadcasterDisconnectEvent"), 1u);
    EXPECT_EQ(a.LinesWith("(disconnect)"), 1u);
    const u64 now = a.broadcaster->Now();
    EXPECT_GE(now - heard, 1000000u);
    EXPECT_LT(now - heard, 1000000u + kStep);
    // The payload size tells the two kinds of disconnect apart: one byte for the event made
    // locally, none for the message from the remote side.
    ASSERT_EQ(a.Seen(kMsgDisconnect).size(), 1u); // generated locally, one byte
    EXPECT_EQ(a.Seen(kMsgDisconnect)[0].payload.size(), 1u);
}

// With both sides stepped, the disconnect message arrives and is acknowledged, so both peers go
// within 20 steps, and B's listener hears of it exactly once.
TEST_F(BroadcasterTest, RemoteDisconnectReachesTheOtherSideAndEndsBothPeers)
{
    CTestStation a("A", &clock, false);
    CTestStation b("B", &clock, true);
    a.Listen(kMsgConnect);
    b.Listen(kMsgConnect);
    b.Listen(kMsgDisconnect);
    const u64 id = a.broadcaster->Connect(b.Address(), nullptr, nullptr);
    ASSERT_TRUE(ConnectPair(a, b));
    a.broadcaster->Disconnect(id);
    for (int i = 0; i < 20; ++i)
        Step({&a, &b});
    EXPECT_EQ(a.broadcaster->PeerCount(), 0u);
    EXPECT_EQ(b.broadcaster->PeerCount(), 0u);
    ASSERT_EQ(b.Seen(kMsgDisconnect).size(), 1u);
    EXPECT_TRUE(b.Seen(kMsgDisconnect)[0].payload.empty()); // the remote message, not a local event
    EXPECT_EQ(b.LinesWith("(disconnect received)"), 1u);
}

TEST_F(BroadcasterTest, PeerIterationSpecialIdsAndStatistics)
{
    CTestStation a("A", &clock, false);
    CSilentSocket s0, s1, s2;
    for (CSilentSocket* s : {&s0, &s1, &s2})
        a.broadcaster->Connect(s->Address(), nullptr, nullptr);
    std::vector<u64> walk;
    u64 id = kPeerIdInvalid;
    do
    {
        // The walk starts from the invalid id and ends when that id comes back: first self, then
        // the peers from the newest to the oldest. The limit of 10 entries stops a walk that would
        // go round in circles.
        id = a.broadcaster->NextPeer(id);
        walk.push_back(id);
    } while (id != kPeerIdInvalid && walk.size() < 10);
    EXPECT_EQ(walk, (std::vector<u64>{kPeerIdSelf, 2, 1, 0, kPeerIdInvalid}));
    // An unknown peer id gives all ones, while a first index out of range gives 0 for a valid id.
    // Callers summing counters have to watch for the first.
    EXPECT_EQ(a.broadcaster->GetStat(1, 1, 2, 77), ~0ull);
    EXPECT_EQ(a.broadcaster->GetStat(3, 1, 2, kPeerIdSelf), 0u);
    for (u64 special : {kPeerIdSelf, kPeerIdAllPeers, kPeerIdEveryone})
        EXPECT_TRUE(a.broadcaster->IsPeerConnected(special));
    EXPECT_FALSE(a.broadcaster->IsPeerConnected(kPeerIdInvalid));
    // A large id that is neither a peer nor one of the special ids must not pass as connected.
    EXPECT_FALSE(a.broadcaster->IsPeerConnected(~0ull - 0x100000000ull));
    // Connecting to the station's own address gives the self id, and connecting again to a known
    // address gives the existing peer's id, so neither adds a peer.
    EXPECT_EQ(a.broadcaster->Connect(a.broadcaster->GetOwnAddress(), nullptr, nullptr), kPeerIdSelf);
    EXPECT_EQ(a.broadcaster->Connect(s1.Address(), nullptr, nullptr), 1u);
    EXPECT_EQ(a.broadcaster->GetPeerPing(1), 0.0f);
    EXPECT_STREQ(a.broadcaster->GetPeerName(kPeerIdAllPeers), "[ALL PEERS]");
    // The call returns a reference that can be written even for an unknown id. Such a write must
    // not show up in a real peer's groups.
    a.broadcaster->GetPeerGroups(123) = 7;
    EXPECT_EQ(a.broadcaster->GetPeerGroups(1), 0u);
    // A message to everyone counts once for self and once per peer.
    const u64 before = a.broadcaster->GetStat(0, 9, 2, kPeerIdEveryone);
    a.broadcaster->Send(kChat, 0, nullptr, 0, nullptr, 0, kPeerIdEveryone, kNoSymbol, 1.0f, kNoSymbol);
    EXPECT_EQ(a.broadcaster->GetStat(0, 9, 2, kPeerIdEveryone) - before, 4u);
    EXPECT_EQ(a.broadcaster->GetStat(0, 9, 2, kPeerIdSelf), 1u);
}

TEST_F(BroadcasterTest, ListenerRecordsRunOutAt65535AndAreReused)
{
    CTestStation a("A", &clock, false);
    auto noop = [](void*, const SBroadcastEnvelope&) {};
    // The plus sign turns the lambda, which captures nothing, into a plain function pointer.
    const SBroadcastCallback callback = MakeBroadcastCallback<0>(&a, +noop);
    u16 last = 0;
    u64 added = 0;
    for (;;)
    {
        const u16 index = a.broadcaster->AddListener(kChat, 1, callback, 1);
        // Indexes have 16 bits and 0xFFFF means that no record was free, which leaves 65534 as the
        // highest usable index.
        if (index == 0xFFFF)
            break;
        last = index;
        ++added;
    }
    EXPECT_EQ(last, 65534u);
    // A lower bound and not an exact count, so that records already in use do not break the test.
    EXPECT_GT(added, 65500u);
    a.broadcaster->RemoveListener(1000);
    // The freed index is the only one available, so it has to come back, and the next request
    // fails again.
    EXPECT_EQ(a.broadcaster->AddListener(kChat, 1, callback, 0), 1000u);
    EXPECT_EQ(a.broadcaster->AddListener(kChat, 1, callback, 0), 0xFFFFu);
}

TEST_F(BroadcasterTest, SelfDeliveryKeepsTheNewestKeyedMessageAndEveryUnkeyedOne)
{
    CTestStation a("A", &clock, false);
    a.Listen(kChat);
    // Queues keyed 1, unkeyed 1, keyed 2 and unkeyed 2 before any step. The second keyed value
    // replaces the first while it waits, and both unkeyed ones stay, in order.
    for (u32 value : {1u, 2u})
    {
        a.broadcaster->Send(kChat, 0, &value, 4, nullptr, 0, kPeerIdSelf, 0x55, 1.0f, kNoSymbol);
        a.broadcaster->Send(kChat, 0, &value, 4, nullptr, 0, kPeerIdSelf, kNoSymbol, 1.0f, kNoSymbol);
    }
    Step({&a});
    std::vector<u32> unkeyed, keyed;
    for (const SSeenMessage& m : a.Seen(kChat))
        (m.key == kNoSymbol ? unkeyed : keyed).push_back(LoadU32(m.payload.data()));
    EXPECT_EQ(unkeyed, (std::vector<u32>{1, 2}));
    EXPECT_EQ(keyed, (std::vector<u32>{2}));
}

TEST_F(BroadcasterTest, BatchRecordsArriveSeparatelyAndABadLengthEndsTheBatch)
{
    CTestStation a("A", &clock, false);
    a.Listen(kChat);
    const u32 one = 1, two = 2;
    a.broadcaster->AddToBatch(kChat, &one, 4, nullptr, 0);
    a.broadcaster->AddToBatch(kChat, &two, 4, "xy", 2);
    a.broadcaster->SendBatch(kPeerIdSelf, 1.0f, kNoSymbol);
    // SendBatch empties the batch it sends, so this second call has no records and must not
    // produce a message.
    a.broadcaster->SendBatch(kPeerIdSelf, 1.0f, kNoSymbol); // empty: nothing
    // A hand-made batch claiming three records whose second length runs past the tail.
    std::vector<u8> tail(12 + 4 + 12);
    StoreU64(tail.data(), kChat);
    StoreU32(tail.data() + 8, 4);
    StoreU32(tail.data() + 12, 3);
    StoreU64(tail.data() + 16, kChat);
    StoreU32(tail.data() + 24, 1000);
    const u32 three = 3;
    a.broadcaster->Send(kMsgBatch, 0, &three, 4, tail.data(), tail.size(), kPeerIdSelf, kNoSymbol, 1.0f, kNoSymbol);
    Step({&a});
    const std::vector<SSeenMessage> seen = a.Seen(kChat);
    // Two records from the good batch and the first of the bad one. The second has 4 + 2 = 6
    // bytes, its fixed part followed by its tail.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(LoadU32(seen[0].payload.data()), 1u);
    EXPECT_EQ(seen[1].payload.size(), 6u);
    EXPECT_EQ(LoadU32(seen[2].payload.data()), 3u);
}

TEST_F(BroadcasterTest, NestedBatchesAreUnpackedOnlyAFewLevelsDeep)
{
    // A batch whose only record is a batch, and so on, with one chat record innermost.
    auto nested = [](u32 levels, u32 value)
    {
        // The innermost batch is a count of 4 bytes, a record header of 12 and a value of 4, so 20
        // bytes. Each level around it adds 16: three levels make 52 bytes.
        std::vector<u8> body(4 + 12 + 4);
        StoreU32(body.data(), 1);
        StoreU64(body.data() + 4, kChat);
        StoreU32(body.data() + 12, 4);
        StoreU32(body.data() + 16, value);
        for (u32 i = 1; i < levels; ++i)
        {
            std::vector<u8> outer(4 + 12 + body.size());
            StoreU32(outer.data(), 1);
            StoreU64(outer.data() + 4, kMsgBatch);
            StoreU32(outer.data() + 12, static_cast<u32>(body.size()));
            std::memcpy(outer.data() + 16, body.data(), body.size());
            body.swap(outer);
        }
        return body;
    };
    CTestStation a("A", &clock, false);
    a.Listen(kChat);
    a.Listen(kMsgBatch);
    const std::vector<u8> shallow = nested(3, 1);
    // The first 4 bytes, the record count, go as the fixed part of the message and the rest as its
    // tail, as in the hand-made batch of the previous test.
    a.broadcaster->Send(kMsgBatch, 0, shallow.data(), 4, shallow.data() + 4, shallow.size() - 4, kPeerIdSelf,
                        kNoSymbol, 1.0f, kNoSymbol);
    Step({&a});
    ASSERT_EQ(a.Seen(kChat).size(), 1u);
    // The listener sees each of the three batches, the outer one and the two inside it.
    EXPECT_EQ(a.Seen(kMsgBatch).size(), 3u);

    // Thousands of levels in one message: every level would hold a copy of what it carries while the next runs.
    const std::vector<u8> deep = nested(3000, 2);
    a.broadcaster->Send(kMsgBatch, 0, deep.data(), 4, deep.data() + 4, deep.size() - 4, kPeerIdSelf, kNoSymbol,
                        1.0f, kNoSymbol);
    Step({&a});
    // Still the one from the shallow case: the innermost record lies far below the level where
    // unpacking stops.
    EXPECT_EQ(a.Seen(kChat).size(), 1u);
    // Eight levels are unpacked; the ninth still reaches the listeners but is not opened.
    EXPECT_EQ(a.Seen(kMsgBatch).size(), 3u + 9u);
    EXPECT_EQ(a.LinesWith("nested more than"), 1u);
}

TEST_F(BroadcasterTest, RawPingsAreAnsweredAndExpire)
{
    // Declared first: the stations complete their pending requests as cancelled when they go.
    struct SResults
    {
        std::vector<SRawPingResult> results;
        static void On(void* owner, const void* payload, u64 length)
        {
            ASSERT_EQ(length, sizeof(SRawPingResult));
            SRawPingResult result;
            // The payload comes as a bare pointer, so it is copied out instead of being read
            // through a cast.
            std::memcpy(&result, payload, sizeof(result));
            static_cast<SResults*>(owner)->results.push_back(result);
        }
    } results;
    CTestStation a("A", &clock, false);
    CTestStation b("B", &clock, false);
    const SBroadcastCallback completion = MakeBroadcastPayloadCallback(&results, &SResults::On);
    const u64 key = a.broadcaster->SendRawPing(b.Address(), completion, 1000);
    // The request leaves within SendRawPing, so B can answer in its first step and A, stepped
    // after it, finds the answer waiting.
    Step({&b});
    Step({&a});
    ASSERT_EQ(results.results.size(), 1u);
    EXPECT_EQ(results.results[0].key, key);
    EXPECT_EQ(results.results[0].result, SRawPingResult::kAnswered);
    EXPECT_EQ(b.broadcaster->PeerCount(), 0u); // answered without a peer, allow_incoming off

    // An answer from another address with the right key does not complete the request.
    CSilentSocket silent;
    // Asks for the longest timeout that fits. The checks below show that it is cut to 5 s.
    const u64 other = a.broadcaster->SendRawPing(silent.Address(), completion, ~0u);
    u8 answer[16];
    StoreU64(answer, kRawPingAcknowledge);
    // The key is the right one, so the sender's address is all that sets this answer apart from a
    // real one.
    StoreU64(answer + 8, other);
    CSilentSocket forger;
    u32 length = 16, status = 0;
    ASSERT_EQ(CSysNet::SendTo(forger.socket, a.Address(), answer, &length, &status), 0);
    Step({&a});
    EXPECT_EQ(results.results.size(), 1u);
    while (results.results.size() == 1 && clock.now < 60000000)
        Step({&a}, 100000);
    ASSERT_EQ(results.results.size(), 2u);
    EXPECT_EQ(results.results[1].result, SRawPingResult::kTimedOut);
    EXPECT_GE(results.results[1].elapsedMilliseconds, 5000u);
    // The clock moves 100 ms a step here, so the timeout is noticed less than 100 ms after it
    // falls due.
    EXPECT_LT(results.results[1].elapsedMilliseconds, 5100u);

    // The 65th outstanding request drops the oldest.
    results.results.clear();
    u64 first = 0;
    for (int i = 0; i < 65; ++i)
    {
        const u64 k = a.broadcaster->SendRawPing(silent.Address(), completion, 60000);
        if (i == 0)
            first = k;
    }
    // No step has run, so the oldest request was completed inside the 65th SendRawPing call,
    // leaving 64 outstanding.
    ASSERT_EQ(results.results.size(), 1u);
    EXPECT_EQ(results.results[0].key, first);
    EXPECT_EQ(results.results[0].result, SRawPingResult::kDropped);
    // A dropped request has already been completed and cannot be cancelled as well. Keys are
    // consecutive, so first + 1 is the second request, which is still open and completes at once
    // as cancelled.
    EXPECT_FALSE(a.broadcaster->CancelPendingRequest(first));
    EXPECT_TRUE(a.broadcaster->CancelPendingRequest(first + 1));
    EXPECT_EQ(results.results.back().result, SRawPingResult::kCancelled);
}

TEST_F(BroadcasterTest, AnUnreachablePortDropsThePeer)
{
    CTestStation a("A", &clock, false);
    a.Listen(kMsgConnectFailed);
    u16 closedPort = 0;
    {
        // Binds a port and releases it at the end of the block, which gives a port number that
        // nobody listens on.
        CSilentSocket gone;
        closedPort = gone.port;
    }
    a.broadcaster->Connect(Loopback(closedPort), nullptr, nullptr);
    // The send to a closed port comes back as an error, so the peer must go within 20 steps
    // instead of lasting the 15 s of a silent target.
    for (int i = 0; i < 20 && a.broadcaster->PeerCount() != 0; ++i)
        Step({&a});
    EXPECT_EQ(a.broadcaster->PeerCount(), 0u);
    EXPECT_EQ(a.Seen(kMsgConnectFailed).size(), 1u);
}

TEST_F(BroadcasterTest, AnOverLongDatagramIsDroppedAndTheRestStillArrive)
{
    CTestStation b("B", &clock, false);
    CSilentSocket sender;
    // 2000 bytes is well above the 1264 of the largest datagram seen in the splitting test.
    std::vector<u8> big(2000, 1);
    u32 length = static_cast<u32>(big.size()), status = 0;
    ASSERT_EQ(CSysNet::SendTo(sender.socket, b.Address(), big.data(), &length, &status), 0);
    u8 ping[16];
    StoreU64(ping, kRawPingRequest);
    StoreU64(ping + 8, 99);
    length = 16;
    ASSERT_EQ(CSysNet::SendTo(sender.socket, b.Address(), ping, &length, &status), 0);
    // Both datagrams are waiting before this one step, so the receiving loop has to go on past the
    // bad one to reach the ping.
    Step({&b});
    const std::vector<std::vector<u8>> answers = sender.Drain();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(LoadU64(answers[0].data()), kRawPingAcknowledge);
    EXPECT_EQ(LoadU64(answers[0].data() + 8), 99u);
}
} // namespace

namespace
{
TEST_F(BroadcasterTest, ConfigureReadsTheSectionAndOpens)
{
    struct SCase
    {
        const char* json;
        bool opens;
        const char* name;
        u32 reliableOptions;
        u32 mailboxOptions;
    };
    // The compression switches become option bits in the encoder flags: xor and rel together give
    // 0x480 for the reliable stream, sub and mix give 0xA00 for the mailbox. Port 65535 is
    // refused, so that case must not open.
    const SCase cases[] = {
        {R"({"broadcaster_init": {}})", true, "", 0, 0},
        {R"({"broadcaster_init": {"name": "client", "allow_incoming": true,
             "compression": {"reliable": {"xor": true, "rel": true}, "mailbox": {"sub": true, "mix": true}},
             "history": {"reliable": {"outgoing": 64}}}})",
         true, "client", 0x480, 0xA00},
        {R"({"broadcaster_init": {"port": 65535}})", false, "", 0, 0},
    };
    for (const SCase& c : cases)
    {
        CJson database;
        ASSERT_EQ(database.ParseText(c.json, std::strlen(c.json)), kOk);
        ASSERT_EQ(database.BuildCache(), kOk);
        CBroadcaster* broadcaster = CBroadcaster::Create();
        // Set before Configure, so that the broadcaster is already on the manual clock when it
        // opens.
        broadcaster->SetClock(clock.Get());
        EXPECT_EQ(broadcaster->Configure(database, CJson::PathSymbol("broadcaster_init")), c.opens) << c.json;
        if (c.opens)
        {
            EXPECT_TRUE(broadcaster->IsOpen());
            EXPECT_NE(broadcaster->GetEndpoint().GetPort(), 0u);
            EXPECT_STREQ(broadcaster->GetName(), c.name);
            CSilentSocket remote;
            // The settings are read back from a new peer, because the encoders and decoders belong
            // to peers.
            SBroadcasterPeer* peer = broadcaster->FindPeer(broadcaster->Connect(remote.Address(), nullptr, nullptr));
            ASSERT_NE(peer, nullptr);
            EXPECT_EQ(peer->reliableEncoder->flags & 0xF80u, c.reliableOptions);
            EXPECT_EQ(peer->mailboxEncoder->flags & 0xF80u, c.mailboxOptions);
            // Only the middle case sets a history size, and it is also the only one with reliable
            // options, so those choose the expected value. The setting covers the outgoing
            // reliable stream alone, so the mailbox decoder keeps 1024.
            EXPECT_EQ(peer->reliableEncoder->HistoryGrowth(), c.reliableOptions != 0 ? 64u : 1024u);
            EXPECT_EQ(peer->mailboxDecoder->HistoryGrowth(), 1024u);
        }
        else
            EXPECT_FALSE(broadcaster->IsOpen());
        CBroadcaster::Destroy(&broadcaster);
    }
}
} // namespace

namespace
{
TEST_F(BroadcasterTest, SendStepsRunAtMost90TimesASecondOnASchedule)
{
    CTestStation a("A", &clock, false);
    struct SCase
    {
        u64 advance;
        u32 steps;
    };
    // From the open: 12.0 ms (a step), +5.0 ms (too soon), +6.2 ms (the schedule's second slot at 22.2 ms has
    // passed), +10.0 ms (33.2 ms: the third slot at 33.3 ms has not), +0.2 ms (it has).
    const SCase cases[] = {{12000, 1}, {5000, 1}, {6200, 2}, {10000, 2}, {200, 3}};
    // The advances add up to 12.0, 17.0, 23.2, 33.2 and 33.4 ms, set against slots about 11.1 ms
    // apart. Counting from the last step instead of the schedule would miss the second one, as
    // 23.2 is only 11.2 after 12.0 and the third slot would drift.
    for (const SCase& c : cases)
    {
        clock.now += c.advance;
        a.broadcaster->Update();
        EXPECT_EQ(a.broadcaster->GetSendStepCounter(), c.steps) << c.advance;
    }
    // After a long pause the schedule restarts from now instead of catching up.
    clock.now += 1000000;
    // This update takes the one step, from 3 to 4. The next, at the same time, and the one 5 ms
    // later must add none, although about 90 slots went by in the pause.
    a.broadcaster->Update();
    a.broadcaster->Update();
    clock.now += 5000;
    a.broadcaster->Update();
    EXPECT_EQ(a.broadcaster->GetSendStepCounter(), 4u);
}
} // namespace

namespace
{
TEST_F(BroadcasterTest, HeldDeliveryWaitsAndARemovedListenerIsSkippedAndFreed)
{
    CTestStation a("A", &clock, false);
    struct SRemover
    {
        CBroadcaster* broadcaster;
        u16 self = 0xFFFF;
        u16 other = 0xFFFF;
        u32 calls = 0;
        static void On(void* owner, const SBroadcastEnvelope&)
        {
            // Removes itself and a listener whose turn has not come, both from inside the
            // dispatch, so the records must stay valid until the pass is over.
            SRemover* r = static_cast<SRemover*>(owner);
            ++r->calls;
            r->broadcaster->RemoveListener(r->self);
            r->broadcaster->RemoveListener(r->other);
        }
    } remover{a.broadcaster};
    struct SCounter
    {
        u32 calls = 0;
        static void On(void* owner, const SBroadcastEnvelope&) { ++static_cast<SCounter*>(owner)->calls; }
    } counter;
    // The remover is registered first and is called first; the second listener is still to come
    // when it is removed.
    remover.self = a.broadcaster->AddListener(kChat, 1, MakeBroadcastCallback<0>(&remover, &SRemover::On), 0);
    remover.other = a.broadcaster->AddListener(kChat, 1, MakeBroadcastCallback<0>(&counter, &SCounter::On), 0);

    a.broadcaster->SetHoldDelivery(true);
    a.broadcaster->Send(kChat, 0, nullptr, 0, nullptr, 0, kPeerIdSelf, kNoSymbol, 1.0f, kNoSymbol);
    a.broadcaster->Send(kChat, 0, nullptr, 0, nullptr, 0, kPeerIdSelf, kNoSymbol, 1.0f, kNoSymbol);
    Step({&a});
    // Stepping does not deliver while delivery is held; both messages stay queued for the step
    // after the release.
    EXPECT_EQ(remover.calls, 0u);
    a.broadcaster->SetHoldDelivery(false);
    Step({&a});
    EXPECT_EQ(remover.calls, 1u) << "removed itself: not called for the second message";
    EXPECT_EQ(counter.calls, 0u) << "removed during the dispatch before its turn";
    // Both records were freed after the pass; the free list hands them out again.
    const u16 reused = a.broadcaster->AddListener(kChat, 1, MakeBroadcastCallback<0>(&counter, &SCounter::On), 0);
    EXPECT_TRUE(reused == remover.self || reused == remover.other);
}

// Of the values held for a key, the newest must win even when sequence numbers alone can no longer
// tell which is newer.
TEST_F(BroadcasterTest, HeldDeliveryKeepsTheNewestKeyedValueAcrossManyPackets)
{
    CTestStation a("A", &clock, false);
    CTestStation b("B", &clock, true);
    for (CTestStation* s : {&a, &b})
    {
        s->Listen(kMsgConnect);
        s->Listen(kChat);
    }
    const u64 toB = a.broadcaster->Connect(b.Address(), nullptr, nullptr);
    ASSERT_TRUE(ConnectPair(a, b));
    // While B holds delivery, a value for key 77 arrives, then more mailbox packets than half the sequence space
    // (one a step, carrying key 78), then a newer value for key 77: that one is due when B lets go.
    b.broadcaster->SetHoldDelivery(true);
    auto send = [&](u64 key, u32 value)
    {
        a.broadcaster->Send(kChat, 0, &value, sizeof(value), nullptr, 0, toB, key, 1.0f, kNoSymbol);
        Step({&a, &b});
    };
    send(77, 1);
    // The second value for key 77 comes 601 packets after the first. In a 10-bit sequence a
    // distance of 601 looks like 1024 - 601 = 423 backwards, so comparing sequences would keep the
    // old value.
    for (u32 i = 0; i < 600; ++i)
        send(78, i);
    send(77, 2);
    EXPECT_TRUE(b.Seen(kChat).empty());
    b.broadcaster->SetHoldDelivery(false);
    Step({&a, &b});
    std::vector<u32> values;
    // Key 78 is only filler to use up sequence numbers, so its values are left out of the check.
    for (const SSeenMessage& m : b.Seen(kChat))
        if (m.key == 77)
            values.push_back(LoadU32(m.payload.data()));
    EXPECT_EQ(values, std::vector<u32>{2});
}

TEST_F(BroadcasterTest, PingIsMeasuredAndStatisticsOffKeepsOnlyReceivedDatagrams)
{
    CTestStation a("A", &clock, false);
    CTestStation b("B", &clock, true);
    a.Listen(kMsgConnect);
    b.Listen(kMsgConnect);
    const u64 id = a.broadcaster->Connect(b.Address(), nullptr, nullptr);
    ASSERT_TRUE(ConnectPair(a, b));
    for (int i = 0; i < 20; ++i)
        Step({&a, &b});
    EXPECT_GT(a.broadcaster->GetPeerPing(id), 0.0f);
    EXPECT_LT(a.broadcaster->GetTimeSinceHeard(id), 100.0f);
    EXPECT_EQ(a.broadcaster->GetTimeSinceHeard(kPeerIdSelf), 0.0f);
    EXPECT_EQ(a.broadcaster->GetPeerDeliveryRatio(id), 1.0f);

    // Clearing first makes the checks below speak only of what happens after counting is switched
    // off.
    a.broadcaster->ResetStats();
    a.broadcaster->SetStatistics(false);
    a.broadcaster->Send(kChat, 0, nullptr, 0, nullptr, 0, id, kNoSymbol, 1.0f, kNoSymbol);
    for (int i = 0; i < 5; ++i)
        Step({&a, &b});
    EXPECT_EQ(a.broadcaster->GetStat(0, 9, 2, id), 0u);
    EXPECT_EQ(a.broadcaster->GetStat(1, 8, 2, id), 0u);
    EXPECT_EQ(a.broadcaster->GetStat(2, 9, 2, id), 0u);
    // These two counters go on with statistics off: datagrams received and their bytes. Ping
    // updates from B keep them moving.
    EXPECT_GT(a.broadcaster->GetStat(2, 8, 2, id), 0u);
    EXPECT_GT(a.broadcaster->GetStat(2, 1, 2, id), 0u);
}
} // namespace

namespace
{
TEST_F(BroadcasterTest, ABurstLargerThanASocketBufferIsDeliveredInOrder)
{
    // 20,000 messages queued at once make packets of the largest size, one a step; every step's datagrams must
    // fit the receiver's socket buffer, or the same parts of the expected packet are lost on every resend.
    CTestStation a("A", &clock, false);
    CTestStation b("B", &clock, true);
    a.Listen(kMsgConnect);
    b.Listen(kMsgConnect);
    b.Listen(kChat);
    // Logging is switched off for the burst, so that 20,000 messages do not each add to the log.
    a.broadcaster->SetLogging(false);
    b.broadcaster->SetLogging(false);
    const u64 id = a.broadcaster->Connect(b.Address(), nullptr, nullptr);
    ASSERT_TRUE(ConnectPair(a, b));
    constexpr u32 kBurst = 20000;
    for (u32 i = 0; i < kBurst; ++i)
    {
        u8 message[64] = {};
        // The index in the first 4 bytes is what the order check reads back at the end.
        std::memcpy(message, &i, sizeof(i));
        a.broadcaster->Send(kChat, 0, message, sizeof(message), nullptr, 0, id, kNoSymbol, 1.0f, kNoSymbol);
    }
    // 200 steps for 20,000 messages means that at least 100 must get through per step on average,
    // so a stream stuck on resends fails the size check below.
    for (int i = 0; i < 200 && b.Seen(kChat).size() < kBurst; ++i)
        Step({&a, &b});
    const std::vector<SSeenMessage> seen = b.Seen(kChat);
    ASSERT_EQ(seen.size(), kBurst);
    // An assertion and not an expectation, so one lost place does not report thousands of failures
    // after it.
    for (u32 i = 0; i < kBurst; ++i)
        ASSERT_EQ(LoadU32(seen[i].payload.data()), i);
}
} // namespace
