/*
 * Pins the bit layout of the 64-bit keys made from state descriptions, then checks how state
 * objects on a null graphics device use them. The key tests edit one field on a copy and compare
 * with literal bits, so a moved field shows up. The object tests check that equal settings resolve
 * to one cached object, and that a depth-stencil entry keeps its key apart from its adjusted
 * description.
 */
#include "gs/device_object_cache.h"
#include "gs/predefined_states.h"
#include "gs/state_descs.h"
#include "gs/tests/gs_test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace NZyrEngine
{
namespace
{
SGStencilFace Face(u32 fail, u32 depthFail, u32 pass, u32 function)
{
    return SGStencilFace{fail, depthFail, pass, function};
}

TEST(StateKeyTest, RasterizerKeys)
{
    SGRasterizerDesc desc;
    desc.cull = kCullNone;
    desc.depthBias = -1;
    desc.depthClip = 1;
    // A bias of -1 is 32 one bits, here in bits 3 to 34 (0x7FFFFFFF8); bits 1 and 36 make up the
    // rest. Without a cut to 32 bits the sign would spill into the fields above.
    EXPECT_EQ(desc.GetKey(), 0x17FFFFFFFAull);
    SGRasterizerDesc positive = desc;
    positive.depthBias = 1;
    EXPECT_NE(positive.GetKey(), desc.GetKey());
    // The sample settings take no part.
    SGRasterizerDesc sampled = desc;
    sampled.programmableSamplePositions = 1;
    sampled.sampleCount = 4;
    sampled.samplePositions[3][1] = 0.1f;
    EXPECT_EQ(sampled.GetKey(), desc.GetKey());
}

TEST(StateKeyTest, DepthStencilKeysFollowTheFieldOrder)
{
    SGDepthStencilDesc desc;
    desc.depthTest = 1;
    desc.depthWrite = 1;
    desc.depthComparison = kCompareLessEqual;
    desc.front = Face(0, 0, 0, 0);
    desc.back = Face(0, 0, 0, 0);
    desc.readMask = 0xFF;
    desc.writeMask = 0xFF;
    // The two 0xFF masks fill bits 7 to 22 and the depth fields give the low 0xF. The other fields
    // are 0, so each case below can OR its bits in.
    EXPECT_EQ(desc.GetKey(), 0x7FFF8Full);

    // A face takes 12 bits, three per field, with the front at 31 and the back at 43: back depth
    // fail lands at 43 + 3 = 46.
    struct SCase
    {
        const char* field;
        void (*edit)(SGDepthStencilDesc*);
        u64 bits;
    } cases[] = {
        {"stencil mode 2", [](SGDepthStencilDesc* d) { d->stencilMode = 2; }, 2ull << 5},
        {"reference 0x5A", [](SGDepthStencilDesc* d) { d->stencilReference = 0x5A; }, 0x5Aull << 23},
        {"front fail 7", [](SGDepthStencilDesc* d) { d->front.failOp = 7; }, 7ull << 31},
        {"front function 5", [](SGDepthStencilDesc* d) { d->front.comparison = 5; }, 5ull << 40},
        {"back depth fail 3", [](SGDepthStencilDesc* d) { d->back.depthFailOp = 3; }, 3ull << 46},
        {"back function 7", [](SGDepthStencilDesc* d) { d->back.comparison = 7; }, 7ull << 52},
    };
    for (const SCase& c : cases)
    {
        SGDepthStencilDesc edited = desc;
        c.edit(&edited);
        EXPECT_EQ(edited.GetKey(), 0x7FFF8Full | c.bits) << c.field;
    }
}

TEST(StateKeyTest, SamplerKeys)
{
    SGSamplerDesc desc;
    desc.addressU = desc.addressV = desc.addressW = kSamplerAddressBorder;
    desc.minLod = 0;
    desc.maxLod = 13;
    desc.maxAnisotropy = 8;
    desc.minLinear = desc.magLinear = desc.mipLinear = 1;
    desc.mipBias = 0.0f;
    // From the low end: three 3-bit address modes (0x49), min LOD at 9, max LOD 13 at 15
    // (0x68000), anisotropy less one at 21 (7 << 21) and the linear flags at 27 to 29.
    EXPECT_EQ(desc.GetKey(), 0x38E68049ull);
    SGSamplerDesc biased = desc;
    biased.mipBias = -1.0f;
    // The upper half is the raw float pattern of the bias, 0xBF800000 for -1.0f. This is why
    // -0.0f, though equal to 0.0f, gives another key.
    EXPECT_EQ(biased.GetKey(), 0xBF80000038E68049ull);
    SGSamplerDesc negativeZero = desc;
    negativeZero.mipBias = -0.0f;
    EXPECT_NE(negativeZero.GetKey(), desc.GetKey());
    // Anisotropy 0 wraps round to the bits of 8.
    SGSamplerDesc none = desc;
    none.maxAnisotropy = 0;
    EXPECT_EQ(none.GetKey() & (7ull << 21), desc.GetKey() & (7ull << 21));
    // A LOD byte above 63 loses its high bits.
    SGSamplerDesc high = desc;
    high.minLod = 64 + 2;
    EXPECT_EQ(high.GetKey(), desc.GetKey() | (2ull << 9));
}

TEST(StateKeyTest, SamplePositionsInSixteenths)
{
    SGRasterizerDesc desc;
    desc.wireframe = 1;
    desc.interleavedSampling = 1;
    desc.sampleCount = 4;
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // 0.55 * 16 is 8.8 and comes out as 9. Values are clamped to a byte, so -0.2 gives 0 and 40
    // (640) gives 255; NaN must give 0.
    const f32 xs[] = {0.55f, 0.5f, 1.0f, 0.0f, -0.2f, 40.0f, nan};
    const u8 expected[] = {9, 8, 16, 0, 0, 255, 0};
    for (u32 i = 0; i < 7; ++i)
        desc.samplePositions[i][0] = xs[i];
    const SGSamplePositionRasterizerDesc made = MakeSamplePositionRasterizerDesc(desc);
    for (u32 i = 0; i < 7; ++i)
        EXPECT_EQ(made.positionX[i], expected[i]) << xs[i];
    EXPECT_EQ(made.positionY[0], 8u);
    EXPECT_EQ(made.device.fillMode, kGsFillWireframe);
    EXPECT_EQ(made.device.frontCounterClockwise, 1u);
    EXPECT_EQ(made.programmableSamplePositions, 1u);
    EXPECT_EQ(made.interleavedSampling, 1u);
    EXPECT_EQ(made.sampleCount, 4u);
    EXPECT_EQ(made.forcedSampleCount, 0u);
}

class StateObjectTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        ASSERT_NE(gContext.objectcache, nullptr);
    }
};

TEST_F(StateObjectTest, SamplersDifferingOnlyInSlotOrNameShareOneState)
{
    SGSamplerDesc desc;
    desc.maxLod = 9;
    desc.slot = 1;
    desc.name = 11;
    SGSamplerDesc other = desc;
    other.slot = 6;
    other.name = 99;
    IGsState* first = gContext.objectcache->GetSamplerState(desc, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(gContext.objectcache->GetSamplerState(other, nullptr), first);
    other.maxLod = 10;
    EXPECT_NE(gContext.objectcache->GetSamplerState(other, nullptr), first);
}

TEST_F(StateObjectTest, DepthStencilStateKeepsTheKeyOfTheDescriptionAsGiven)
{
    SGDepthStencilDesc desc;
    desc.depthTest = 0;
    desc.depthWrite = 1;
    // This mode applies the front face to both sides. The back face differs from it in each field,
    // so the checks can tell which one a result came from.
    desc.stencilMode = kStencilSameFaces;
    desc.front = Face(1, 2, 3, kCompareEqual);
    desc.back = Face(4, 5, 6, kCompareNever);
    desc.stencilReference = 3;
    CGDepthStencilState state;
    CreateDepthStencilEntry(&state, desc);
    ASSERT_NE(state.state, nullptr);
    // The key is taken before the back face is replaced, so its bits still hold 4, 5, 6 and 0
    // while the stored description already has the front's 1.
    EXPECT_EQ(state.key, desc.GetKey());
    EXPECT_EQ((state.key >> 43) & 0xFFF, 4u | 5u << 3 | 6u << 6 | 0u << 9) << "the back face as passed in";
    EXPECT_EQ(state.desc.back.failOp, 1u);
    EXPECT_EQ(state.stencilReference, 3u);
    const auto* device =
        static_cast<const SGsDepthStencilDesc*>(CGsNullPlatform::StateDesc(state.state, EGsStateKind::DepthStencil));
    ASSERT_NE(device, nullptr);
    // The device writes depth only with the test enabled, so writing without testing becomes a
    // test that always passes.
    EXPECT_EQ(device->depthEnable, 1u);
    EXPECT_EQ(device->depthComparison, kGsComparisonAlways);
    EXPECT_EQ(device->back.comparison, kGsComparisonEqual);
    EXPECT_EQ(device->back.passOp, device->front.passOp);
    ReleaseDepthStencilEntry(&state);
    EXPECT_EQ(state.state, nullptr);
    ReleaseDepthStencilEntry(&state);
}
} // namespace
} // namespace NZyrEngine
