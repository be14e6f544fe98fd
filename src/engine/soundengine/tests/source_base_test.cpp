/*
 * These tests check three separate pieces of the source code: the choice of a source kind from
 * stream type and codec, the playback duration after a pitch change, and the pipeline buffer's
 * storage. The first two call free functions. The buffer test runs on the engine fixture, because
 * its storage comes from the lower engine pool, and measures the pool's usage around the buffer's
 * life.
 */
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/hierarchy/source_base.h"
#include "engine/soundengine/tests/engine_fixture.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace
{
TEST(SourceChoice, StreamTypeAndCodecPickTheSource)
{
    struct SCase
    {
        u32 streamType;
        u32 codec;
        EAuSourceKind kind;
    };
    // Codec 0xFFFF gives a source only with stream type 2. For the other codecs the stream type
    // picks the variant: 0x20001 is StreamedAdpcm with type 1 but MemoryAdpcm with type 3.
    const SCase cases[] = {
        {1, 0x10002, EAuSourceKind::StreamedPcm},   {3, 0x10001, EAuSourceKind::MemoryPcm},
        {1, 0x20001, EAuSourceKind::StreamedAdpcm}, {3, 0x20001, EAuSourceKind::MemoryAdpcm},
        {4, 0x10001, EAuSourceKind::None},          {0, 0x10001, EAuSourceKind::None},
        {2, 0xFFFF, EAuSourceKind::Plugin},         {1, 0xFFFF, EAuSourceKind::None},
        {3, 0xFFFF, EAuSourceKind::None},           {1, 0x30005, EAuSourceKind::CodecFile},
        {3, 0x30005, EAuSourceKind::CodecBank},     {5, 0x40000, EAuSourceKind::CodecBank},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(AuChooseSourceKind(c.streamType, c.codec), c.kind) << c.streamType << " " << std::hex << c.codec;
}

TEST(SourceChoice, AnOctaveUpHalvesTheDuration)
{
    EXPECT_NEAR(AuEffectiveDuration(100.0f, 1200.0f), 50.0f, 1e-3f);
    // At -1200 the rate is 2^(-1) = 0.5, so 100 / 0.5 = 200.
    EXPECT_NEAR(AuEffectiveDuration(100.0f, -1200.0f), 200.0f, 1e-2f);
    EXPECT_EQ(AuEffectiveDuration(100.0f, 0.0f), 100.0f);
}

class PipelineBuffer : public AuEngineFixture
{
};

TEST_F(PipelineBuffer, StorageComesAlignedFromTheLowerEnginePool)
{
    AuPoolStats before{};
    AU::MemoryMgr::GetPoolStats(g_auLowerEnginePool, &before);
    {
        CAuPipelineBuffer buffer;
        ASSERT_EQ(buffer.AllocateData(1024, 0x3002), kAuSuccess);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.Data()) % 16, 0u);
        EXPECT_EQ(buffer.MaxFrames(), 1024u);
        EXPECT_EQ(buffer.ChannelConfig(), 0x3002u);
        AuPoolStats during{};
        AU::MemoryMgr::GetPoolStats(g_auLowerEnginePool, &during);
        // 1024 frames of 8 bytes make 8192 bytes, and the pool may add fewer than 64 for alignment
        // and bookkeeping.
        EXPECT_GE(during.usedBytes - before.usedBytes, 8192u);
        EXPECT_LT(during.usedBytes - before.usedBytes, 8192u + 64u);
        // Far more than the pool holds: refused, and the buffer keeps what it had.
        EXPECT_EQ(buffer.AllocateData(0xFFFF, 0xFF), kAuInsufficientMemory);
        EXPECT_EQ(buffer.MaxFrames(), 1024u);
        EXPECT_EQ(buffer.ChannelConfig(), 0x3002u);
        buffer.FreeData();
        EXPECT_EQ(buffer.Data(), nullptr);
        EXPECT_EQ(buffer.MaxFrames(), 0u);
    }
    AuPoolStats after{};
    AU::MemoryMgr::GetPoolStats(g_auLowerEnginePool, &after);
    EXPECT_EQ(after.usedBytes, before.usedBytes);
}
} // namespace
} // namespace NZyrEngine
