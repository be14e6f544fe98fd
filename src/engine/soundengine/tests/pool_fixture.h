#pragma once

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/memory_hooks.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
// A memory manager with a 1 MiB default pool and 48 kHz frames of 1,024 samples; on tear-down the pool must be
// empty and no hook block may be left.
class AuPoolFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        m_liveBefore = AuStandInHookLiveBlocks();
        AuMemSettings settings{20};
        ASSERT_EQ(AU::MemoryMgr::Init(&settings), kAuSuccess);
        AuEngine().defaultPool = AU::MemoryMgr::CreatePool(nullptr, 1 << 20, 64, kAuPoolMemoryFromAlloc, 0);
        ASSERT_NE(AuEngine().defaultPool, kAuNoPool);
        AuSetOutputTiming(48000, 1024);
        AuEngine().frameCount = 0;
    }
    void TearDown() override
    {
        AuPoolStats stats{};
        AU::MemoryMgr::GetPoolStats(AuEngine().defaultPool, &stats);
        EXPECT_EQ(stats.usedBytes, 0u) << "blocks left in the default pool";
        AU::MemoryMgr::Term();
        AuEngine().defaultPool = kAuNoPool;
        EXPECT_EQ(AuStandInHookLiveBlocks(), m_liveBefore);
    }
    i64 m_liveBefore = 0;
};
} // namespace NZyrEngine
