/*
 * Checks that a station without peers queues no compaction jobs, and that with more codecs than
 * workers each hub codec is compacted exactly once per step. The fixture installs one scheduler
 * for the process before the body runs, and the tests compare job and compaction counters around a
 * step. Stations are locals of a test body, so they are destroyed before TearDown takes the
 * scheduler away.
 */
#include "broadcast/broadcaster.h"
#include "broadcast/tests/broadcast_test_support.h"
#include "os/task_kernel.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kKeyed = ZYR_SYM("STestCompactedValue").Value();

// Stations stepped with a two-worker task kernel as the process's scheduler.
class BroadcasterCompactionTest : public CStationFixture
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(scheduler.Init(1024, 256, 1024, 64, 2, true), kOk);
        SetTaskScheduler(&scheduler);
    }
    void TearDown() override
    {
        // The pointer is cleared before the shutdown so that nothing can reach a scheduler that
        // has stopped.
        SetTaskScheduler(nullptr);
        scheduler.Shutdown();
    }

    CTaskScheduler scheduler;
};

TEST_F(BroadcasterCompactionTest, NoJobsWithoutPeers)
{
    CTestStation a("A", &clock, false);
    for (int i = 0; i < 10; ++i)
        Step({&a});
    EXPECT_EQ(a.broadcaster->GetCompactionJobCount(), 0u);
}

TEST_F(BroadcasterCompactionTest, EveryCodecIsCompactedOncePerStepWithMoreCodecsThanWorkers)
{
    CTestStation hub("Hub", &clock, true);
    std::vector<std::unique_ptr<CTestStation>> peers;
    std::vector<u64> ids;
    std::vector<CTestStation*> all{&hub};
    for (int i = 0; i < 8; ++i)
    {
        peers.push_back(std::make_unique<CTestStation>(("P" + std::to_string(i)).c_str(), &clock, false));
        peers.back()->Listen(kMsgConnect);
        ids.push_back(peers.back()->broadcaster->Connect(hub.Address(), nullptr, nullptr));
        all.push_back(peers.back().get());
    }
    for (int i = 0; i < 40; ++i)
    {
        clock.now += kStep;
        for (CTestStation* s : all)
            s->broadcaster->Update();
        // Keyed traffic keeps the histories busy.
        for (size_t p = 0; p < peers.size(); ++p)
        {
            // The factor 31 exceeds the peer count, so no two sends share a value: round 2, peer 3
            // sends 65. Keys run from 7 to 9.
            const u32 value = static_cast<u32>(i * 31 + p);
            peers[p]->broadcaster->Send(kKeyed, 0, &value, sizeof(value), nullptr, 0, ids[p], 7 + p % 3, 1.0f,
                                        kNoSymbol);
        }
    }
    for (const auto& p : peers)
        ASSERT_EQ(p->Seen(kMsgConnect).size(), 1u);

    // The ids returned by Connect belong to the peers' side, so the hub's own records are found by
    // probing low ids.
    std::vector<SBroadcasterPeer*> hubPeers;
    for (u64 id = 0; id < 64 && hubPeers.size() < 8; ++id)
        if (SBroadcasterPeer* peer = hub.broadcaster->FindPeer(id))
            hubPeers.push_back(peer);
    ASSERT_EQ(hubPeers.size(), 8u);
    // Counters are stored flat, four per peer, so the mailbox decoder of peer 2 sits at index 11.
    // The loop after the step must list them in this same order.
    std::vector<u64> before;
    for (SBroadcasterPeer* peer : hubPeers)
        for (u64 n : {peer->reliableEncoder->CompactionCount(), peer->mailboxEncoder->CompactionCount(),
                      peer->reliableDecoder->CompactionCount(), peer->mailboxDecoder->CompactionCount()})
            before.push_back(n);
    const u64 jobs = hub.broadcaster->GetCompactionJobCount();
    Step({&hub});
    size_t k = 0;
    for (SBroadcasterPeer* peer : hubPeers)
        for (u64 n : {peer->reliableEncoder->CompactionCount(), peer->mailboxEncoder->CompactionCount(),
                      peer->reliableDecoder->CompactionCount(), peer->mailboxDecoder->CompactionCount()})
            EXPECT_EQ(n, before[k++] + 1);
    // 16 codecs a step, two workers: two jobs for each of the two steps.
    EXPECT_EQ(hub.broadcaster->GetCompactionJobCount(), jobs + 4);
}
} // namespace
