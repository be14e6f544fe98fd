/*
 * Loads the effects resource from byte buffers bound to the primary asset stream and checks where
 * its parameter block ends up. An aligned asset is used in place, so its bytes must outlive the
 * resource; a misaligned one is copied, and one that is too short fails to load. After a failed
 * load or an Unload, GetParams returns null.
 */
#include "containers/testing/test_support.h"
#include "gs/graphics_resources.h"
#include "io/mem_stream.h"
#include "io/render_params.h"
#include "resource/asset_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
class FSEffectsResourceTest : public CErrorDbTest
{
};

TEST_F(FSEffectsResourceTest, MapsTheParameterBlockInPlace)
{
    alignas(16) u8 asset[1152] = {};
    const u32 op = 5;
    std::memcpy(asset + 128, &op, 4);
    const u64 curveA = 0x1234567890ABCDEFull;
    std::memcpy(asset + 296, &curveA, 8);
    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(asset, sizeof asset, true);

    CGFSEffectsResource effects;
    EXPECT_EQ(effects.GetVersion(), 1474498975ull);
    ASSERT_EQ(effects.Load(streams), kOk);
    ASSERT_EQ(static_cast<const void*>(effects.GetParams()), static_cast<const void*>(asset));
    // Byte 128 of the asset is the tone-mapping operator, so this also pins the block's layout.
    EXPECT_EQ(effects.GetParams()->toneMapping.op, 5);
    // Used in place: a change of the asset bytes is seen through the block.
    const u32 other = 6;
    std::memcpy(asset + 128, &other, 4);
    EXPECT_EQ(effects.GetParams()->toneMapping.op, 6);
    effects.Unload();
    EXPECT_EQ(effects.GetParams(), nullptr);
}

TEST_F(FSEffectsResourceTest, AShortAssetFailsAndKeepsNothing)
{
    alignas(16) u8 asset[1160] = {};
    CMemStream streams[kAssetVariantCount];
    // One byte short of the 1152 that the block needs. The array itself is larger, so the failure
    // comes from the bound length and not from the memory behind it.
    streams[kAssetVariantPrimary].Bind(asset, 1151, true);
    CGFSEffectsResource effects;
    ErrCode code = effects.Load(streams);
    EXPECT_TRUE(IsError(code, kCodeError, "Offset is past the end of the stream"));
    EXPECT_EQ(effects.GetParams(), nullptr);
    ReleaseError(&code);
}

TEST_F(FSEffectsResourceTest, AnAssetAtAnOddBytePositionLoadsFromACopy)
{
    alignas(16) u8 asset[1160] = {};
    const u32 op = 3;
    std::memcpy(asset + 5 + 128, &op, 4);
    CMemStream streams[kAssetVariantCount];
    // Five bytes past a 16-byte boundary cannot satisfy the alignment of SRenderParams, so the
    // pointer returned must differ from the asset's address.
    streams[kAssetVariantPrimary].Bind(asset + 5, 1152, true);
    CGFSEffectsResource effects;
    ASSERT_EQ(effects.Load(streams), kOk);
    ASSERT_NE(effects.GetParams(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(effects.GetParams()) % alignof(SRenderParams), 0u);
    EXPECT_EQ(effects.GetParams()->toneMapping.op, 3);
    effects.Unload();
    EXPECT_EQ(effects.GetParams(), nullptr);
}
} // namespace
} // namespace NZyrEngine
