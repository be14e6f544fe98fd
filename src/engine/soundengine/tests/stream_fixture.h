#pragma once

#include "engine/soundengine/core/memory_hooks.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/streaming/automatic_stream.h"
#include "engine/soundengine/streaming/io_device.h"
#include "engine/soundengine/streaming/standard_stream.h"
#include "engine/soundengine/streaming/stream_mgr.h"

#include "stream_test_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace NZyrEngine
{
// The memory manager and the stream manager with the test resolver installed; tests add their devices. Tear-down
// destroys the stream manager (and so every device) and checks that no hook block is left.
class AuStreamFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        m_liveBefore = AuStandInHookLiveBlocks();
        AuMemSettings memory{20};
        ASSERT_EQ(AU::MemoryMgr::Init(&memory), kAuSuccess);
        AuStreamManagerSettings settings{};
        AU::StreamMgr::GetDefaultSettings(&settings);
        settings.memorySize = m_poolSize;
        m_manager = AU::StreamMgr::Create(settings);
        ASSERT_NE(m_manager, nullptr);
        AU::StreamMgr::SetFileLocationResolver(&m_resolver);
    }
    void TearDown() override
    {
        if (CAuStreamManager* manager = CAuStreamManager::Instance())
            manager->Destroy();
        AU::MemoryMgr::Term();
        EXPECT_EQ(AuStandInHookLiveBlocks(), m_liveBefore);
    }
    static AuIODeviceSettings DeviceSettings(u32 scheduler, u32 granularity = 0x4000, u32 memory = 0x200000)
    {
        AuIODeviceSettings settings{};
        AU::StreamMgr::GetDefaultDeviceSettings(&settings);
        settings.schedulerType = scheduler;
        settings.granularity = granularity;
        settings.ioMemorySize = memory;
        settings.poolAttributes = kAuPoolMemoryFromAlloc;
        return settings;
    }
    // Drain's choice for a read that finds no I/O memory (52): fail, or try again shortly, as a client does whose
    // streams share the memory with others it reads at the same time.
    static constexpr bool kRetryWithoutMemory = true;
    // Reads a whole automatic stream through GetBuffer with waiting and checks every byte against the file.
    static u64 Drain(CAuAutomaticStream* stream, u32 fileId, u64 expectedSize, bool retryWithoutMemory = false)
    {
        u64 position = 0;
        for (;;)
        {
            void* data = nullptr;
            u32 size = 0;
            const AuResult result = stream->GetBuffer(&data, &size, true);
            if (result == kAuInsufficientMemory && retryWithoutMemory)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (result != kAuDataReady && result != kAuNoMoreData)
            {
                ADD_FAILURE() << "GetBuffer gave " << result << " at " << position;
                return position;
            }
            for (u32 i = 0; i < size; ++i)
            {
                if (static_cast<const u8*>(data)[i] != StreamByte(fileId, position + i))
                {
                    ADD_FAILURE() << "byte " << position + i << " differs";
                    return position;
                }
            }
            position += size;
            if (size)
            {
                EXPECT_EQ(stream->ReleaseBuffer(), kAuSuccess);
            }
            if (result == kAuNoMoreData)
                break;
        }
        EXPECT_EQ(position, expectedSize);
        return position;
    }
    static AuAutoStreamHeuristics Heuristics(f32 throughput = 100.0f, u8 priority = 50, u32 loopStart = 0,
                                             u32 loopEnd = 0)
    {
        return AuAutoStreamHeuristics{throughput, loopStart, loopEnd, 1, priority};
    }

    // Makes a device over one of the fixture's hooks (a deferred one reading with readers threads); the resolver
    // puts files on it.
    i32 MakeDevice(const AuIODeviceSettings& settings, u32 readers = 1)
    {
        if (readers > 1)
            m_parallel = std::make_unique<CDeferredHook>(readers);
        CDeferredHook& deferred = readers > 1 ? *m_parallel : m_deferred;
        AU::StreamMgr::IAuLowLevelIOHook* hook = settings.schedulerType == kAuSchedulerDeferred
                                                     ? static_cast<AU::StreamMgr::IAuLowLevelIOHook*>(&deferred)
                                                     : &m_blocking;
        const i32 id = AU::StreamMgr::CreateDevice(settings, hook);
        if (id >= 0)
            m_resolver.deviceId = static_cast<u32>(id);
        return id;
    }

    // The hooks outlive the stream manager, which tear-down destroys.
    CBlockingHook m_blocking;
    CDeferredHook m_deferred;
    std::unique_ptr<CDeferredHook> m_parallel;
    CTestResolver m_resolver;
    CAuStreamManager* m_manager = nullptr;
    i64 m_liveBefore = 0;
    // The stream manager's pool (a test may set it in its constructor).
    u32 m_poolSize = 1 << 20;
};
} // namespace NZyrEngine
