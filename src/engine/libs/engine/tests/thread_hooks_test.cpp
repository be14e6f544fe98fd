#include "containers/error_db.h"
#include "containers/logging.h"
#include "containers/presence_tagged.h"
#include "containers/shared_registry.h"
#include "engine/engine.h"
#include "engine/simulation_data.h"
#include "engine/tests/engine_test_support.h"
#include "engine/thread_hooks.h"
#include "engine/thread_slots.h"
#include "memory/ring_buffer.h"
#include "memory/stack_allocator.h"
#include "numerics/random.h"
#include "os/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>

using namespace NZyrEngine;
using namespace NZyrEngineTest;

namespace
{
// A thread of the thread layer running a function as its body.
class CFunctionThread : public CThread
{
public:
    explicit CFunctionThread(std::function<void()> body) : m_body(std::move(body)) {}
    void Run() override { m_body(); }

private:
    std::function<void()> m_body;
};

// Runs body on a new thread of the thread layer and waits for its end (its end hook included).
void RunOnThread(const std::function<void()>& body)
{
    CFunctionThread thread(body);
    ASSERT_TRUE(thread.Start());
    thread.Stop(true);
}

// What a thread found of its per-thread resources.
struct SThreadView
{
    bool hooked = false;
    CStackAllocator* stack = nullptr;
    std::string stackName;
    u64 stackCapacity = 0;
    bool stackPushes = false;
    CRingBuffer* ring = nullptr;
    u64 ringSize = 0;
    CRandom* random = nullptr;
    CErrorDb* database = nullptr;
    CLoggingData* logging = nullptr;
    CPresenceReg* presenceReg = nullptr;
};

SThreadView LookAround()
{
    SThreadView view;
    view.hooked = IsThreadHooked();
    view.stack = GetThreadStackAllocator();
    if (view.stack != nullptr)
    {
        view.stackName = view.stack->GetName() != nullptr ? view.stack->GetName() : "";
        view.stackCapacity = view.stack->GetCapacity();
        void* block = view.stack->PushBlock(1024, 16);
        view.stackPushes = block != nullptr;
        view.stack->Free(block);
    }
    view.ring = GetThreadRingBuffer();
    view.ringSize = view.ring != nullptr ? view.ring->GetSize() : 0;
    view.random = GetThreadRandom();
    view.database = GetThreadErrorDb();
    view.logging = GetLoggingData();
    view.presenceReg = GetPresenceReg();
    return view;
}

bool RandomSlotRegistered()
{
    return GetSharedRegistry()->FindPointer(ZYR_SYM("CRandom"), 0) != nullptr;
}

// The main thread brings its own error database and the shared logging data, as the game's main function does.
class ThreadHooksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(GetThreadErrorDb(), nullptr);
        m_database = CreateThreadErrorDb();
        m_logging = AttachLoggingData(1, nullptr);
        ASSERT_NE(m_logging, nullptr);
        m_databaseUsers = GetErrorDbUserCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(m_engine.Shutdown(), 0);
        EXPECT_EQ(GetThreadStartHook(), nullptr);
        EXPECT_EQ(GetErrorDbUserCount(), m_databaseUsers);
        ReleaseLoggingData();
        ReleaseThreadErrorDb();
    }
    void StartEngine(bool hooks)
    {
        const SEngineSettings settings = TestSettings(hooks ? kEngineModeThreadHooks : 0u, 0, false);
        ASSERT_EQ(m_engine.Init(&settings, 0), 0);
        // The engine's own threads (task workers, streaming I/O) hold error databases of their own.
        m_engineUsers = GetErrorDbUserCount();
    }

    CEngine m_engine;
    CErrorDb* m_database = nullptr;
    CLoggingData* m_logging = nullptr;
    i64 m_databaseUsers = 0;
    i64 m_engineUsers = 0;
};

TEST_F(ThreadHooksTest, AThreadOfTheThreadLayerGetsItsOwnResourcesAndSharesTheLoggingData)
{
    StartEngine(true);
    const SThreadView main = LookAround();
    SThreadView worker;
    i64 usersDuringRun = 0;
    RunOnThread(
        [&]
        {
            worker = LookAround();
            usersDuringRun = GetErrorDbUserCount();
        });
    EXPECT_TRUE(worker.hooked);
    ASSERT_NE(worker.stack, nullptr);
    EXPECT_NE(worker.stack, main.stack);
    EXPECT_EQ(worker.stackName, kThreadStackName);
    EXPECT_EQ(worker.stackCapacity, kThreadStackBytes);
    EXPECT_TRUE(worker.stackPushes);
    ASSERT_NE(worker.ring, nullptr);
    EXPECT_NE(worker.ring, main.ring);
    EXPECT_EQ(worker.ringSize, kThreadRingBytes);
    EXPECT_NE(worker.random, nullptr);
    EXPECT_NE(worker.random, main.random);
    ASSERT_NE(worker.database, nullptr);
    EXPECT_NE(worker.database, m_database);
    EXPECT_EQ(usersDuringRun, m_engineUsers + 1);
    EXPECT_EQ(worker.logging, m_logging);
    EXPECT_NE(worker.presenceReg, nullptr);
    EXPECT_EQ(worker.presenceReg, main.presenceReg);
    // The worker gave its error database back; the shared logging data is still the main thread's.
    EXPECT_EQ(GetErrorDbUserCount(), m_engineUsers);
    EXPECT_EQ(GetLoggingData(), m_logging);
    EXPECT_EQ(m_logging->GetSinkCount(), 0u);
}

TEST_F(ThreadHooksTest, TheMainThreadKeepsTheErrorDatabaseAndLoggingItBroughtAlong)
{
    StartEngine(true);
    const SThreadView main = LookAround();
    EXPECT_TRUE(main.hooked);
    EXPECT_EQ(main.stackName, kThreadStackName);
    EXPECT_NE(main.ring, nullptr);
    EXPECT_NE(main.random, nullptr);
    EXPECT_EQ(main.database, m_database);
    EXPECT_EQ(main.logging, m_logging);
    EXPECT_EQ(m_engine.GetStateFlags() & (kEngineStateOwnErrorDb | kEngineStateOwnLoggingData), 0u);
    EXPECT_EQ(m_logging->GetSinkCount(), 0u);
    EXPECT_EQ(m_engine.Shutdown(), 0);
    EXPECT_FALSE(IsThreadHooked());
    EXPECT_EQ(GetThreadStackAllocator(), nullptr);
    EXPECT_EQ(GetThreadRingBuffer(), nullptr);
    EXPECT_EQ(GetThreadErrorDb(), m_database);
    EXPECT_EQ(GetLoggingData(), m_logging);
}

TEST_F(ThreadHooksTest, WithoutTheModeBitNoThreadGetsHookResources)
{
    StartEngine(false);
    EXPECT_EQ(GetThreadStartHook(), nullptr);
    EXPECT_FALSE(IsThreadHooked());
    EXPECT_EQ(GetThreadRingBuffer(), nullptr);
    SThreadView worker;
    RunOnThread([&] { worker = LookAround(); });
    EXPECT_FALSE(worker.hooked);
    EXPECT_EQ(worker.stack, nullptr);
    EXPECT_EQ(worker.ring, nullptr);
    EXPECT_EQ(worker.random, nullptr);
    EXPECT_EQ(worker.database, nullptr);
}

TEST_F(ThreadHooksTest, TheLastReleaseOfTheRandomSlotFreesItAndALaterPublicationMakesANewOne)
{
    StartEngine(true);
    ASSERT_TRUE(RandomSlotRegistered());
    CRandom* workerRandom = nullptr;
    RunOnThread([&] { workerRandom = GetThreadRandom(); });
    EXPECT_NE(workerRandom, nullptr);
    // The main thread is still a user.
    EXPECT_TRUE(RandomSlotRegistered());
    EXPECT_NE(GetThreadRandom(), nullptr);
    ASSERT_EQ(m_engine.Shutdown(), 0);
    EXPECT_FALSE(RandomSlotRegistered());
    EXPECT_EQ(GetThreadRandom(), nullptr);

    StartEngine(true);
    EXPECT_TRUE(RandomSlotRegistered());
    CRandom* random = GetThreadRandom();
    ASSERT_NE(random, nullptr);
    random->NextU32();
    CRandom* laterWorker = nullptr;
    RunOnThread([&] { laterWorker = GetThreadRandom(); });
    EXPECT_NE(laterWorker, nullptr);
    EXPECT_NE(laterWorker, random);
}

TEST_F(ThreadHooksTest, AGeneratorSetAfterTheEngineReleasedTheSlotIsSeen)
{
    StartEngine(true);
    ASSERT_EQ(m_engine.Shutdown(), 0);
    ASSERT_FALSE(RandomSlotRegistered());
    // A thread that sets its own generator afterwards gets a fresh slot, not the deleted one.
    CAllocator* allocator = GetStandardAllocator(0);
    auto* random = new (allocator->Allocate(sizeof(CRandom))) CRandom();
    ASSERT_TRUE(SetThreadRandom(random));
    EXPECT_EQ(GetThreadRandom(), random);
    EXPECT_TRUE(RandomSlotRegistered());
    ReleaseThreadRandom();
    EXPECT_FALSE(RandomSlotRegistered());
}

TEST_F(ThreadHooksTest, ARingSlotAnotherModulePublishedCountsEveryUseAndNeverLendsItsSlotToTheStackAllocator)
{
    ASSERT_NE(GetSharedRegistry(), nullptr);
    // A harness publishes the ring slot first and keeps its record, as test and benchmark harnesses do.
    static SSharedTlsSlot harness = {0, 0, 0};
    ASSERT_TRUE(PublishSharedTlsSlot(ZYR_SYM("CRingBuffer"), &harness, nullptr));
    const u32 ringSlot = harness.slot;
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE(run);
        StartEngine(true);
        SThreadView worker;
        RunOnThread([&] { worker = LookAround(); });
        EXPECT_NE(worker.ring, nullptr);
        EXPECT_EQ(harness.slot, ringSlot) << "the engine adopts the harness's slot";
        EXPECT_NE(GetStackAllocatorTlsSlotRecord()->slot, ringSlot);
        const SThreadView main = LookAround();
        ASSERT_NE(main.stack, nullptr);
        EXPECT_EQ(main.stackName, "System.GlobalStack1");
        EXPECT_TRUE(main.stackPushes);
        EXPECT_NE(main.ring, nullptr);
        ASSERT_EQ(m_engine.Shutdown(), 0);
        // The engine's threads gave back their uses; the harness's use keeps the slot.
        EXPECT_EQ(harness.valid, 1u);
        EXPECT_EQ(harness.slot, ringSlot);
        EXPECT_EQ(harness.useCount, 1u);
    }
    // The harness's own use is the last: the slot goes and both records forget it.
    ReleaseThreadRingBuffer();
    EXPECT_EQ(harness.valid, 0u);
    EXPECT_EQ(GetSharedRegistry()->FindPointer(ZYR_SYM("CRingBuffer"), 0), nullptr);
    EXPECT_EQ(GetThreadRingBuffer(), nullptr);
}

TEST_F(ThreadHooksTest, AStackSlotAnotherModulePublishedCountsTheEnginesUsesInThatModulesRecord)
{
    CSharedRegistry* registry = GetSharedRegistry();
    ASSERT_NE(registry, nullptr);
    // This module starts without a slot of its own: a slot earlier tests left is set aside and put back at the end.
    SSharedTlsSlot* record = GetStackAllocatorTlsSlotRecord();
    const SSharedTlsSlot kept = *record;
    void* keptPublished = registry->FindPointer(ZYR_SYM("CStackAllocator"), 0);
    *record = {0, 0, 0};
    // Another module (a plug-in with its own copy of the memory library) made the slot first and uses it.
    static SSharedTlsSlot other = {0, 0, 0};
    pthread_key_t key;
    ASSERT_EQ(pthread_key_create(&key, nullptr), 0);
    other = {1, static_cast<u32>(key), 1};
    registry->SetPointer(ZYR_SYM("CStackAllocator"), 0, &other);

    StartEngine(true);
    EXPECT_EQ(record->slot, other.slot) << "the engine adopts the published slot";
    SThreadView worker;
    RunOnThread([&] { worker = LookAround(); });
    EXPECT_NE(worker.stack, nullptr);
    EXPECT_GT(other.useCount, 1u) << "the engine's uses are counted in the published record";
    ASSERT_EQ(m_engine.Shutdown(), 0);
    // The engine gave back its uses; the other module's use keeps the slot.
    EXPECT_EQ(other.valid, 1u);
    EXPECT_EQ(other.slot, static_cast<u32>(key));
    EXPECT_EQ(other.useCount, 1u);
    EXPECT_EQ(registry->FindPointer(ZYR_SYM("CStackAllocator"), 0), &other);

    // The other module's use is the last: the slot goes and both records forget it.
    ReleaseThreadStackAllocator();
    EXPECT_EQ(other.valid, 0u);
    EXPECT_EQ(record->valid, 0u);
    EXPECT_EQ(registry->FindPointer(ZYR_SYM("CStackAllocator"), 0), nullptr);
    *record = kept;
    registry->SetPointer(ZYR_SYM("CStackAllocator"), 0, keptPublished);
}

TEST_F(ThreadHooksTest, AThreadStillRunningAtShutdownGivesItsResourcesBackWhenItEnds)
{
    StartEngine(true);
    std::atomic<int> release{0};
    std::atomic<int> looked{0};
    SThreadView worker;
    CFunctionThread thread(
        [&]
        {
            worker = LookAround();
            looked.store(1);
            while (release.load() == 0)
                CThread::Sleep(1);
        });
    ASSERT_TRUE(thread.Start());
    while (looked.load() == 0)
        CThread::Sleep(1);
    EXPECT_EQ(GetErrorDbUserCount(), m_engineUsers + 1);
    ASSERT_EQ(m_engine.Shutdown(), 0);
    release.store(1);
    thread.Stop(true);
    EXPECT_TRUE(worker.hooked);
    EXPECT_EQ(GetErrorDbUserCount(), m_databaseUsers);
    // A thread started after shutdown gets nothing.
    SThreadView later;
    RunOnThread([&] { later = LookAround(); });
    EXPECT_FALSE(later.hooked);
    EXPECT_EQ(later.stack, nullptr);
}

TEST(ThreadHooksMain, AMainThreadWithoutDatabaseOrLoggingGetsBothAndTheConsoleSinkUntilShutdown)
{
    ASSERT_EQ(GetThreadErrorDb(), nullptr);
    ASSERT_EQ(GetLoggingData(), nullptr);
    CEngine engine;
    const SEngineSettings settings = TestSettings(kEngineModeThreadHooks, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    EXPECT_EQ(engine.GetStateFlags() & (kEngineStateOwnErrorDb | kEngineStateOwnLoggingData),
              kEngineStateOwnErrorDb | kEngineStateOwnLoggingData);
    EXPECT_NE(GetThreadErrorDb(), nullptr);
    CLoggingData* logging = GetLoggingData();
    ASSERT_NE(logging, nullptr);
    EXPECT_EQ(logging->GetSinkCount(), 1u);
    // A worker shares the logging data but registers no sink.
    CLoggingData* workerLogging = nullptr;
    RunOnThread([&] { workerLogging = GetLoggingData(); });
    EXPECT_EQ(workerLogging, logging);
    EXPECT_EQ(logging->GetSinkCount(), 1u);
    ASSERT_EQ(engine.Shutdown(), 0);
    EXPECT_EQ(engine.GetStateFlags(), 0u);
    EXPECT_EQ(GetThreadErrorDb(), nullptr);
    EXPECT_EQ(GetLoggingData(), nullptr);
}

TEST(SimulationData, ThreadsShareOneObjectUntilTheLastUserReleasesIt)
{
    SSimulationData* data = AcquireSimulationData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->reserved, nullptr);
    EXPECT_EQ(data->cyclePool, nullptr);
    SSimulationData* seen = nullptr;
    RunOnThread(
        [&]
        {
            seen = AcquireSimulationData();
            ReleaseSimulationData();
        });
    EXPECT_EQ(seen, data);
    EXPECT_EQ(GetSimulationData(), data);
    ReleaseSimulationData();
    EXPECT_EQ(GetSimulationData(), nullptr);
}
} // namespace
