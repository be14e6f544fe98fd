/*
 * Loads and unloads hand-built banks through the engine calls and checks result codes, record
 * counts and which copy of a medium is handed out. Lookups go to the manager's media table under
 * AuBankTableLock, and what a lookup takes is given back before the bank can finish unloading.
 * Later tests repeat the work for the four mixes of bank and audio thread, where results come only
 * through recorded callbacks. The last one stops the engine while requests are still queued. Bank
 * bytes belong to the test and stay alive until the unload or Term is done.
 */
#include "bank_fixture.h"
#include "bounded_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

namespace NZyrEngine
{
namespace
{
class BankManager : public AuBankFixture
{
};

TEST_F(BankManager, TheSameMemoryTwiceIsAlreadyLoaded)
{
    // The refused second load leaves one record and one media source, and it needs no unload of
    // its own: the first unload removes the bank and the next one gets 54.
    BW::CAlignedBank bank = MinimalBank(21).Aligned();
    EXPECT_EQ(Load(bank), kAuSuccess);
    EXPECT_EQ(Load(bank), 69u);
    EXPECT_EQ(Manager().BankCount(), 1u);
    EXPECT_EQ(Manager().Media().SourceCount(0x1234), 1u);
    EXPECT_EQ(Unload(21, bank.Data()), kAuSuccess);
    EXPECT_EQ(Unload(21, bank.Data()), 54u);
}

TEST_F(BankManager, OneIdFromTwoBlocksMakesTwoRecords)
{
    // A record is told apart by bank id and memory address together, so equal contents under id 22
    // in two blocks count as two banks, each with its own source for medium 0x1234.
    BW::CAlignedBank first = MinimalBank(22).Aligned();
    BW::CAlignedBank second = MinimalBank(22).Aligned();
    EXPECT_EQ(Load(first), kAuSuccess);
    EXPECT_EQ(Load(second), kAuSuccess);
    EXPECT_EQ(Manager().BankCount(), 2u);
    EXPECT_EQ(Manager().Media().SourceCount(0x1234), 2u);
    EXPECT_EQ(Unload(22, first.Data()), kAuSuccess);
    // The media stay available from the other block.
    const u8* data = nullptr;
    u32 size = 0;
    CAuLoadedBank* holder = nullptr;
    {
        CCriticalSectionScope hold(AuBankTableLock());
        ASSERT_TRUE(Manager().Media().GetMedia(0x1234, &data, &size, &holder));
    }
    // The address range shows which block served the lookup: with the first block unloaded, the
    // bytes must lie inside the second.
    EXPECT_GT(data, second.Data());
    EXPECT_LT(data, second.Data() + second.Size());
    // Both the medium and its holder are given back before the unload below, which would otherwise
    // wait for this source.
    Manager().Media().ReleaseMedia(0x1234);
    holder->Release(true);
    EXPECT_EQ(Unload(22, second.Data()), kAuSuccess);
    EXPECT_EQ(Manager().BankCount(), 0u);
}

TEST_F(BankManager, UnloadWithAWrongPointerOrIdChangesNothing)
{
    BW::CAlignedBank bank = MinimalBank(23).Aligned();
    EXPECT_EQ(Load(bank), kAuSuccess);
    // Id and address must both match. The three tries are a right id with a wrong address, an id
    // that was not loaded with the right address, and a null address, which does not stand for any
    // block.
    EXPECT_EQ(Unload(23, bank.Data() + 16), 54u);
    EXPECT_EQ(Unload(24, bank.Data()), 54u);
    EXPECT_EQ(Unload(23, nullptr), 54u);
    EXPECT_EQ(Manager().BankCount(), 1u);
    EXPECT_EQ(Unload(23, bank.Data()), kAuSuccess);
}

TEST_F(BankManager, RequestsWithoutACallbackStillRun)
{
    BW::CAlignedBank bank = MinimalBank(25).Aligned();
    u32 id = 0;
    // With no callback there is nothing to wait for, so the test relies on the request being
    // finished when the call returns and reads the count straight away.
    EXPECT_EQ(AU::SoundEngine::LoadBank(bank.Data(), bank.Size(), nullptr, nullptr, &id), kAuSuccess);
    EXPECT_EQ(Manager().BankCount(), 1u);
    EXPECT_EQ(AU::SoundEngine::UnloadBank(25, bank.Data(), nullptr, nullptr), kAuSuccess);
    EXPECT_EQ(Manager().BankCount(), 0u);
    EXPECT_TRUE(CBankCalls::Instance().Calls().empty());
}

TEST_F(BankManager, MediaComeFromTheLargestCopyOrTheLatestBank)
{
    // The fill bytes 1, 2 and 3 tell the copies apart, since two of them have the same size.
    BW::CAlignedBank small = BW::CBankBuilder().Header(31).Media({{7, std::vector<u8>(10000, 1)}}).Aligned();
    BW::CAlignedBank large = BW::CBankBuilder().Header(32).Media({{7, std::vector<u8>(200000, 2)}}).Aligned();
    BW::CAlignedBank later = BW::CBankBuilder().Header(33).Media({{7, std::vector<u8>(200000, 3)}}).Aligned();
    auto lookUp = [&](u8* firstByte) {
        const u8* data = nullptr;
        u32 size = 0;
        CAuLoadedBank* holder = nullptr;
        {
            // The lock covers only the lookup. The first byte is read after it, while the medium
            // and its holder are still taken, so the bank cannot go away in between.
            CCriticalSectionScope hold(AuBankTableLock());
            if (!Manager().Media().GetMedia(7, &data, &size, &holder))
                return 0u;
        }
        *firstByte = data[0];
        Manager().Media().ReleaseMedia(7);
        holder->Release(true);
        return size;
    };
    u8 first = 0;
    // The small bank comes second and still loses, so size goes before load order: 200000 bytes of
    // 2 beat 10000 bytes of 1. The later bank ties on size and wins by being newer.
    EXPECT_EQ(Load(large), kAuSuccess);
    EXPECT_EQ(Load(small), kAuSuccess);
    EXPECT_EQ(lookUp(&first), 200000u);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(Load(later), kAuSuccess);
    EXPECT_EQ(lookUp(&first), 200000u);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(Unload(33, later.Data()), kAuSuccess);
    EXPECT_EQ(Unload(32, large.Data()), kAuSuccess);
    // With both large copies gone the lookup falls back to the small one, which stayed registered
    // all along.
    EXPECT_EQ(lookUp(&first), 10000u);
    EXPECT_EQ(Unload(31, small.Data()), kAuSuccess);
    // No copy is left, so GetMedia fails and lookUp returns 0 without touching first.
    EXPECT_EQ(lookUp(&first), 0u);
    EXPECT_EQ(Manager().Media().Count(), 0u);
}

// The engine with the bank thread, the audio thread, or both.
class BankThreads : public AuBankFixture, public testing::WithParamInterface<std::pair<u8, u8>>
{
protected:
    // The parameter pair is {bank thread, audio thread}; the second half goes in through this
    // override, the first through Configure.
    u8 AudioThread() const override { return GetParam().second; }
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings&) override
    {
        settings.bankThread = GetParam().first;
    }
};

TEST_P(BankThreads, MinimalBankLoadsAndUnloadsOnTheirThreads)
{
    const u32 before = PoolUsed();
    BW::CAlignedBank bank = MinimalBank(41).Aligned();
    EXPECT_EQ(Load(bank), kAuSuccess);
    EXPECT_EQ(Manager().BankCount(), 1u);
    EXPECT_EQ(Manager().Media().Count(), 1u);
    EXPECT_EQ(Unload(41, bank.Data()), kAuSuccess);
    EXPECT_EQ(Manager().BankCount(), 0u);
    EXPECT_EQ(Manager().Media().Count(), 0u);
    // The first round may leave lasting memory behind, so the second round is compared with this
    // value and not with the one from before.
    const u32 afterFirst = PoolUsed();
    EXPECT_EQ(Load(bank), kAuSuccess);
    EXPECT_EQ(Unload(41, bank.Data()), kAuSuccess);
    EXPECT_EQ(PoolUsed(), afterFirst);
    EXPECT_GE(afterFirst, before);
    // Two loads and two unloads give one callback each.
    EXPECT_EQ(CBankCalls::Instance().Calls().size(), 4u);
}

TEST_P(BankThreads, OneCookieOnTwoRequestsGetsTwoCallbacks)
{
    BW::CAlignedBank first = MinimalBank(42).Aligned();
    BW::CAlignedBank second = MinimalBank(43).Aligned();
    u32 id = 0;
    int cookie = 0;
    // The second request is queued without waiting for the first. Requests sharing a cookie must
    // not be merged, and their callbacks come in request order, 42 before 43.
    ASSERT_EQ(AU::SoundEngine::LoadBank(first.Data(), first.Size(), &CBankCalls::Callback, &cookie, &id), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::LoadBank(second.Data(), second.Size(), &CBankCalls::Callback, &cookie, &id), kAuSuccess);
    const std::vector<SBankCall> calls = CBankCalls::Instance().WaitFor(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bankId, 42u);
    EXPECT_EQ(calls[1].bankId, 43u);
    for (const SBankCall& call : calls)
    {
        EXPECT_EQ(call.cookie, &cookie);
        EXPECT_EQ(call.result, kAuSuccess);
    }
    EXPECT_EQ(Unload(42, first.Data()), kAuSuccess);
    EXPECT_EQ(Unload(43, second.Data()), kAuSuccess);
}

TEST_P(BankThreads, AnUnloadWaitsForTheLastSourceOfItsMedia)
{
    // This thread gives the source back only after UnloadBank has returned, so a call that itself
    // waited for the source would never end.
    if (!GetParam().first)
        GTEST_SKIP() << "without the bank thread the unload itself waits for the source";
    BW::CAlignedBank bank = MinimalBank(44).Aligned();
    EXPECT_EQ(Load(bank), kAuSuccess);
    const u8* data = nullptr;
    u32 size = 0;
    CAuLoadedBank* holder = nullptr;
    {
        CCriticalSectionScope hold(AuBankTableLock());
        ASSERT_TRUE(Manager().Media().GetMedia(0x1234, &data, &size, &holder));
    }
    ASSERT_EQ(AU::SoundEngine::UnloadBank(44, bank.Data(), &CBankCalls::Callback, nullptr), kAuSuccess);
    // Once the bank is handed to the audio thread its media are no longer handed out.
    for (;;)
    {
        // Rendering is done before the lock is taken, and the lock is dropped at the end of each
        // pass, so that the engine's threads can get it to set the flag.
        Render();
        CCriticalSectionScope hold(AuBankTableLock());
        if (holder->stateFlags & kAuBankUnloading)
            break;
    }
    const u8* again = nullptr;
    CAuLoadedBank* other = nullptr;
    {
        // New lookups fail from here on, although the pointer taken earlier stays readable until
        // its holder is released.
        CCriticalSectionScope hold(AuBankTableLock());
        EXPECT_FALSE(Manager().Media().GetMedia(0x1234, &again, &size, &other));
    }
    // The source still reads its bytes; the callback waits for it.
    EXPECT_EQ(std::memcmp(data, "RIFF", 4), 0);
    // Three more renders give the unload a chance to finish too early. The count must stay at 1,
    // the callback of the load.
    Render(3);
    EXPECT_TRUE(CBankCalls::Instance().Calls().size() == 1u);
    Manager().Media().ReleaseMedia(0x1234);
    holder->Release(false);
    // The bank thread may post the unload to the audio queue only after the flag was seen above: without an
    // audio thread the test keeps rendering until the unload has been handled.
    ASSERT_TRUE(AuWaitUntil([] { return CBankCalls::Instance().Calls().size() >= 2; }, [] { Render(); }));
    // The load's callback was recorded first, so index 1 is the unload.
    const std::vector<SBankCall> calls = CBankCalls::Instance().WaitFor(2);
    EXPECT_EQ(calls[1].result, kAuSuccess);
    EXPECT_EQ(calls[1].bankId, 44u);
    EXPECT_EQ(Manager().Media().Count(), 0u);
}

// Loads the bank in s_next from inside a bank callback, then records the call.
const BW::CAlignedBank* s_next = nullptr;
// The pointer is emptied as it is read, so a further callback would load nothing. The own call is
// recorded after the nested LoadBank, which means the nested result may already be in the list
// before it.
void LoadNextFromCallback(u32 bankId, const void* memory, AuResult result, AuPoolId pool, void* cookie)
{
    if (const BW::CAlignedBank* next = std::exchange(s_next, nullptr))
    {
        u32 id = 0;
        EXPECT_EQ(AU::SoundEngine::LoadBank(next->Data(), next->Size(), &CBankCalls::Callback, nullptr, &id), kAuSuccess);
    }
    CBankCalls::Callback(bankId, memory, result, pool, cookie);
}

TEST_P(BankThreads, ACallbackMayQueueTheNextRequest)
{
    BW::CAlignedBank first = MinimalBank(45).Aligned();
    BW::CAlignedBank second = MinimalBank(46).Aligned();
    u32 id = 0;
    ASSERT_EQ(Load(first), kAuSuccess);
    // The second load of the same memory fails with 69 and its callback loads another bank.
    s_next = &second;
    // s_next is set before this request is queued, because the callback may run on another thread
    // at once.
    ASSERT_EQ(AU::SoundEngine::LoadBank(first.Data(), first.Size(), &LoadNextFromCallback, nullptr, &id), kAuSuccess);
    const std::vector<SBankCall> calls = CBankCalls::Instance().WaitFor(3);
    std::vector<std::pair<u32, AuResult>> got;
    for (const SBankCall& call : calls)
        got.push_back({call.bankId, call.result});
    // The results are searched for and not indexed: whether 46 is recorded before or after the 69
    // of bank 45 depends on which thread does the loading.
    EXPECT_NE(std::find(got.begin(), got.end(), std::pair<u32, AuResult>{45, 69}), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), std::pair<u32, AuResult>{46, kAuSuccess}), got.end());
    EXPECT_EQ(Unload(45, first.Data()), kAuSuccess);
    EXPECT_EQ(Unload(46, second.Data()), kAuSuccess);
}

// In the pair {1, 0} nobody renders on its own, so Unload in the fixture renders until the
// callback comes.
INSTANTIATE_TEST_SUITE_P(Threads, BankThreads,
                         testing::Values(std::pair<u8, u8>{1, 1}, std::pair<u8, u8>{1, 0}, std::pair<u8, u8>{0, 1},
                                         std::pair<u8, u8>{0, 0}));

// The bank thread, held in a callback until Term asks it to stop.
class BankThreadTerm : public AuBankFixture
{
protected:
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings&) override { settings.bankThread = 1; }
    // Serves as a load callback that keeps the bank thread busy. It reports through s_held first
    // and returns once the manager has been asked to stop, which Term brings about.
    static void HoldUntilStop(u32, const void*, AuResult, AuPoolId, void*)
    {
        s_held.store(true);
        auto* manager = static_cast<CAuBankManagerThreaded*>(g_auBankManager);
        EXPECT_TRUE(AuWaitUntil([&] { return manager->StopRequested(); }));
    }
    static inline std::atomic<bool> s_held{false};
};

TEST_F(BankThreadTerm, TermDropsQueuedRequestsSilently)
{
    // The flag is static and outlives a test run, so it is reset before the first request.
    s_held.store(false);
    BW::CAlignedBank banks[4] = {MinimalBank(51).Aligned(), MinimalBank(52).Aligned(), MinimalBank(53).Aligned(),
                                 MinimalBank(54).Aligned()};
    u32 id = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(banks[0].Data(), banks[0].Size(), &HoldUntilStop, nullptr, &id), kAuSuccess);
    // Waiting here makes sure bank 51 has left the queue and its thread is stuck. Otherwise the
    // thread could take some of the next three requests and the count of 3 would not hold.
    ASSERT_TRUE(AuWaitUntil([] { return s_held.load(); }));
    for (int i = 1; i < 4; ++i)
        ASSERT_EQ(AU::SoundEngine::LoadBank(banks[i].Data(), banks[i].Size(), &CBankCalls::Callback, nullptr, &id),
                  kAuSuccess);
    EXPECT_EQ(static_cast<CAuBankManagerThreaded*>(g_auBankManager)->QueuedCount(), 3u);
    AU::SoundEngine::Term();
    // HoldUntilStop does not record its call, so an entry here could come only from one of the
    // three dropped requests.
    EXPECT_TRUE(CBankCalls::Instance().Calls().empty());
}
} // namespace
} // namespace NZyrEngine
