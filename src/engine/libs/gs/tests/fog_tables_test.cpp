/*
 * Checks the fog lookup tables first as plain numbers and then as textures on the null device. The
 * numeric tests compare the integral, the tables filled from it and the two-slice ramp with known
 * values. The device tests create a CGFogTables, which registers its texture slots in the current
 * render target pool, and then rebuild, refuse or reset the ramp. Errors are caught by a log sink
 * in a global list, and the number of CreateTexture calls shows whether a ramp was really rebuilt.
 */
#include "gs/fog_tables.h"

#include "containers/logging.h"
#include "gs/canvas.h"
#include "gs/render_target_pool.h"
#include "io/render_params.h"
#include "gs_test_support.h"
#include "io/mem_stream.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr f64 kHalfPi = 1.57079632679489661923;

std::mutex g_logMutex;
// The sink is a plain function and cannot carry the fixture with it, so the lines live in a global
// that SetUp empties for each device test.
std::vector<std::string> g_logLines;

void CaptureLog(u32 level, u64, const char* text)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    // Lower levels are ignored, so an empty list means that no error was logged, not that nothing
    // was.
    if (level == kLogError)
        g_logLines.emplace_back(text);
}

// The image of a quantizer curve: key count, keys (x, y), first and last x, a word and the flags (1: linear).
std::vector<u8> CurveImage(const std::vector<std::pair<f32, f32>>& keys)
{
    std::vector<u8> bytes;
    // Appends raw bytes without padding, in the order in which CQuantizer::Read takes them. Two
    // keys give 4 + 2 × 8 + 8 + 8 = 36 bytes.
    const auto put = [&bytes](const void* p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n);
    };
    const u32 count = static_cast<u32>(keys.size());
    put(&count, 4);
    for (const auto& [x, y] : keys)
    {
        put(&x, 4);
        put(&y, 4);
    }
    // The range comes from the first and last keys, so the list must not be empty and its x values
    // must ascend.
    put(&keys.front().first, 4);
    put(&keys.back().first, 4);
    const u32 word = 0;
    const u32 flags = 1;
    put(&word, 4);
    put(&flags, 4);
    return bytes;
}

TEST(FogTables, AirlightIntegralMatchesKnownValues)
{
    // Without a medium the result is the angle itself, which is why this one can be compared
    // exactly.
    EXPECT_EQ(FogAirlightIntegral(0.0, 1.25), 1.25);
    EXPECT_NEAR(FogAirlightIntegral(2.0, kHalfPi), 0.39902, 5e-6);
    // These arguments are the grid point of row 100 and column 300: a row r stands for a thickness
    // of 2r / 511 and a column c for an angle of (π / 2) × c / 511. The next test reads the same
    // value from the table.
    EXPECT_NEAR(FogAirlightIntegral(2.0 * 100 / 511, kHalfPi * 300 / 511), 0.751993, 1e-6);
    // A thicker medium lets less through.
    EXPECT_LT(FogAirlightIntegral(1.0, 1.0), FogAirlightIntegral(0.5, 1.0));
}

TEST(FogTables, FTableRowsAndKnownTexels)
{
    // The table is stored row by row. Row 0 has no thickness and so holds the plain angles, from 0
    // up to π / 2 at column 511.
    const f32* table = GetFogFTable();
    for (u32 c : {0u, 1u, 255u, 511u})
        EXPECT_NEAR(table[c], kHalfPi * c / 511.0, 1e-6) << c;
    EXPECT_NEAR(table[511 * kFogFTableSize + 511], 0.39902f, 5e-6f);
    EXPECT_NEAR(table[100 * kFogFTableSize + 300], 0.751993f, 1e-6f);
    // The first row after the plain one, at its last column, where tan grows without bound.
    EXPECT_NEAR(table[1 * kFogFTableSize + 511], FogAirlightIntegral(2.0 / 511, kHalfPi), 1e-6);
}

TEST(FogTables, SurfaceTablesAreFiniteAndNonNegative)
{
    for (u32 lobe : {0u, 1u})
    {
        const f32* table = GetFogGTable(lobe);
        // ASSERT ends the test at the first bad texel, so a broken table gives one message and not
        // thousands.
        for (u32 i = 0; i < kFogGTableSize * kFogGTableSize; ++i)
            ASSERT_TRUE(std::isfinite(table[i]) && table[i] >= 0.0f) << lobe << " " << i;
        // No medium between source and surface: nothing is gathered; some medium: something is.
        EXPECT_GT(table[8 * kFogGTableSize], 0.0f) << lobe;
    }
}

TEST(FogTables, RampIsLinearWithoutCurvesAndClampsACurveInItsSliceOnly)
{
    // The two slices lie one behind the other, one for each curve. Without a curve texel i is i ×
    // 257, which reaches exactly 65535 at 255.
    u16 ramp[2 * kFogRampSize];
    ComputeFogRamp(nullptr, nullptr, ramp);
    for (u32 s = 0; s < 2; ++s)
    {
        EXPECT_EQ(ramp[s * kFogRampSize], 0);
        EXPECT_EQ(ramp[s * kFogRampSize + 1], 257);
        EXPECT_EQ(ramp[s * kFogRampSize + 2], 514);
        EXPECT_EQ(ramp[s * kFogRampSize + 255], 65535);
    }

    // From −1 at 0 to 2 at 1: below 0 and above 1 clamp.
    std::vector<u8> image = CurveImage({{0.0f, -1.0f}, {1.0f, 2.0f}});
    CMemStream stream;
    stream.Bind(image.data(), image.size(), true);
    CQuantizer curve;
    ASSERT_EQ(curve.Read(&stream), kOk);
    ComputeFogRamp(nullptr, &curve, ramp);
    EXPECT_EQ(ramp[128], 128 * 257);
    EXPECT_EQ(ramp[kFogRampSize + 0], 0);
    // The curve is y = 3x − 1, so texel 85 sits where it crosses zero and rounding decides the
    // result; the expected value is therefore taken from the curve itself. At texel 200 it is
    // about 1.35 and clamps to 65535.
    EXPECT_EQ(ramp[kFogRampSize + 85], static_cast<u16>(65535.0f * curve.Evaluate(85.0f / 255.0f)));
    EXPECT_EQ(ramp[kFogRampSize + 255], 65535);
    EXPECT_EQ(ramp[kFogRampSize + 200], 65535);
}

class FogTablesDeviceTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        m_logging = AttachLoggingData(1, &CreateLoggingData);
        ASSERT_NE(m_logging, nullptr);
        ASSERT_TRUE(m_logging->AddSink(&CaptureLog, kLogError));
        // Cleared after the device has started and the sink is attached, so errors from the start
        // do not count against the test.
        g_logLines.clear();
        SetCurrentRenderTargetPool(&m_pool);
    }
    void TearDown() override
    {
        // The pool is withdrawn before its targets are released, and both happen while the device
        // still exists. The sink likewise goes before the logging data.
        SetCurrentRenderTargetPool(nullptr);
        m_pool.ReleaseTargets();
        m_logging->RemoveSink(&CaptureLog);
        ReleaseLoggingData();
        CNullGraphicsTest::TearDown();
    }

    CLoggingData* m_logging = nullptr;
    CGRenderTargetPool m_pool;
};

TEST_F(FogTablesDeviceTest, CreateRegistersTheTablesAndTheRamp)
{
    CGFogTables fog;
    ASSERT_EQ(fog.Create(), kOk);
    // The pool keeps the address of the slot, not the view in it. That is why the ramp pointer
    // fetched once here stays good after a rebuild and reads null after Release.
    EXPECT_EQ(m_pool.FindTextureSlot(ZYR_SYM("k_fog_data")), fog.GetFTableSlot());
    EXPECT_EQ(m_pool.FindTextureSlot(ZYR_SYM("k_fog_g0_data")), fog.GetG0TableSlot());
    EXPECT_EQ(m_pool.FindTextureSlot(ZYR_SYM("k_fog_g20_data")), fog.GetG20TableSlot());
    IGsView* const* ramp = m_pool.FindTextureSlot(ZYR_SYM("k_fog_ramp"));
    ASSERT_EQ(ramp, fog.GetRampSlot());
    EXPECT_NE(*ramp, nullptr);
    // One table of 512 × 512 and two of 64 × 64 four-byte floats make 1,081,344 bytes. The ramp is
    // two slices of 256 two-byte texels, 1,024 bytes.
    EXPECT_EQ(fog.GetTableBytes(), (512u * 512 + 2 * 64 * 64) * 4);
    EXPECT_EQ(fog.GetRampBytes(), 2u * 256 * 2);
    // A rebuild makes a new texture under the same registered slot.
    const u32 made = m_null.CountCalls("CreateTexture");
    ASSERT_EQ(fog.BuildRamp(), kOk);
    EXPECT_NE(*ramp, nullptr);
    EXPECT_EQ(m_null.CountCalls("CreateTexture"), made + 1);
    EXPECT_TRUE(g_logLines.empty());
    EXPECT_EQ(fog.Release(), kOk);
    EXPECT_EQ(*ramp, nullptr);
    EXPECT_EQ(fog.GetTableBytes(), 0u);
}

TEST_F(FogTablesDeviceTest, ARefusedTextureIsReportedAndLeftNull)
{
    // This depends on the order in which Create makes its textures: G0 has to stay the second.
    m_null.FailCall("CreateTexture", 2, kGsErrOutOfMemory); // the G0 table
    CGFogTables fog;
    // Create still succeeds and goes on with the remaining textures, so the null slot and the log
    // line are the signs of the failure.
    EXPECT_EQ(fog.Create(), kOk);
    EXPECT_NE(*fog.GetFTableSlot(), nullptr);
    EXPECT_EQ(*fog.GetG0TableSlot(), nullptr);
    EXPECT_NE(*fog.GetG20TableSlot(), nullptr);
    EXPECT_NE(*fog.GetRampSlot(), nullptr);
    bool named = false;
    for (const std::string& line : g_logLines)
        named |= line.find("Fog G0 Data") != std::string::npos;
    EXPECT_TRUE(named);
    EXPECT_EQ(fog.Release(), kOk);
}

TEST_F(FogTablesDeviceTest, AMissingCurveFailsWithoutRebuildingTheRamp)
{
    CGFogTables fog;
    ASSERT_EQ(fog.Create(), kOk);
    const IGsView* before = *fog.GetRampSlot();
    const u32 made = m_null.CountCalls("CreateTexture");
    // The curve is looked up before the old ramp is touched, so a failure leaves the same view in
    // the slot and makes no texture.
    ErrCode code = fog.SetRampCurves(ZYR_SYM("no_such_curve"), CSymbol64());
    EXPECT_NE(code, kOk);
    ReleaseError(&code);
    EXPECT_EQ(*fog.GetRampSlot(), before);
    EXPECT_EQ(m_null.CountCalls("CreateTexture"), made);
    EXPECT_EQ(fog.Release(), kOk);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
TEST_F(FogTablesDeviceTest, ApplyingLevelParamsCopiesOrResetsAndRebuildsTheRamp)
{
    // ApplyLevelRenderParams reaches its targets through two globals, the current parameters and
    // the current fog tables. Both are set here and cleared again before the objects behind them
    // go away.
    auto current = std::make_unique<SRenderParams>();
    SetCurrentRenderParams(current.get());
    CGFogTables fog;
    ASSERT_EQ(fog.Create(), kOk);
    SetCurrentFogTables(&fog);

    // An asset block differing from the defaults in a value and in nothing else: copied, the ramp rebuilt.
    auto asset = std::make_unique<SRenderParams>();
    asset->toneMapping.op = 6;
    u32 made = m_null.CountCalls("CreateTexture");
    ApplyLevelRenderParams(asset.get());
    EXPECT_EQ(current->toneMapping.op, 6);
    EXPECT_EQ(m_null.CountCalls("CreateTexture"), made + 1);
    EXPECT_TRUE(g_logLines.empty());

    // A curve that cannot be loaded: reported, the parameters still copied, the ramp kept.
    asset->fog.curveA = ZYR_SYM("missing_fog_curve");
    const IGsView* before = *fog.GetRampSlot();
    made = m_null.CountCalls("CreateTexture");
    // A bad curve does not stop the copy: the parameters name the missing curve while the ramp
    // still shows the previous state.
    ApplyLevelRenderParams(asset.get());
    EXPECT_EQ(current->fog.curveA, ZYR_SYM("missing_fog_curve"));
    EXPECT_EQ(*fog.GetRampSlot(), before);
    EXPECT_EQ(m_null.CountCalls("CreateTexture"), made);
    EXPECT_FALSE(g_logLines.empty());

    // No asset: the defaults (no curves), and a linear ramp again.
    g_logLines.clear();
    // Null also removes the missing curve left by the step before, so the rebuild succeeds and
    // logs nothing.
    ApplyLevelRenderParams(nullptr);
    EXPECT_EQ(current->toneMapping.op, 2);
    EXPECT_TRUE(current->fog.curveA.IsEmpty());
    EXPECT_NE(*fog.GetRampSlot(), nullptr);
    EXPECT_TRUE(g_logLines.empty());

    SetCurrentFogTables(nullptr);
    SetCurrentRenderParams(nullptr);
    EXPECT_EQ(fog.Release(), kOk);
}
} // namespace
} // namespace NZyrEngine
