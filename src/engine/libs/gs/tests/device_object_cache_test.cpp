/*
 * Tests the cache that shares shaders, samplers, rasterizer states and input layouts by key, and
 * the descriptions those keys are computed from. The description tests need no device. The others
 * start the null graphics system and judge sharing by the Create calls it recorded and the objects
 * still alive. For that the fixture first empties the cache of what start-up left there, makes the
 * shadow sampler again and clears the call record, in that order.
 */
#include "gs/device_object_cache.h"
#include "gs/gpu_memory_pool.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs/platform/testing/test_shaders.h"
#include "gs/tests/gs_test_support.h"

#include <set>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
class DeviceObjectCacheTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        m_cache = gContext.objectcache;
        ASSERT_NE(m_cache, nullptr);
        // Start-up's predefined states and samplers live in the cache too: these tests begin from a cache that
        // holds only its shadow sampler, with no calls recorded.
        ASSERT_EQ(CGRawInterface::ReleaseStandardSamplers(), kOk);
        // This drops the shadow sampler along with everything else, so it has to be made again
        // right after.
        m_cache->ReleaseAll();
        ASSERT_FALSE(GsFailed(m_cache->CreateShadowSampler()));
        // Cleared last: otherwise the creation of the shadow sampler would be counted, and a test
        // that expects exactly one CreateSamplerState call would fail.
        m_null.ClearCalls();
    }

    // Returns the description behind a sampler state. When there is none, it reports a failure and
    // refers to a static zeroed description, so the caller can read fields without a null check.
    const SGsSamplerDesc& SamplerOf(IGsState* state)
    {
        static const SGsSamplerDesc kNone{};
        const void* desc = CGsNullPlatform::StateDesc(state, EGsStateKind::Sampler);
        EXPECT_NE(desc, nullptr);
        return desc != nullptr ? *static_cast<const SGsSamplerDesc*>(desc) : kNone;
    }

    CGDeviceObjectCache* m_cache = nullptr;
};

TEST(SamplerDescTest, FiltersAndAddressModesOfTheEngineCodes)
{
    struct SCase
    {
        u8 minLinear, magLinear, mipLinear, anisotropy;
        u32 filter;
    };
    // Each linear flag adds its own bit: 0x10 for minification, 0x04 for magnification and 0x01
    // for mips, so all three give 0x15. An anisotropy above 1 overrides them and gives 0x55
    // whatever the flags are, as the rows with 2 and 8 show.
    const SCase filters[] = {
        {0, 0, 0, 1, 0x00}, {1, 0, 0, 1, 0x10}, {0, 1, 0, 1, 0x04}, {0, 0, 1, 1, 0x01},
        {1, 1, 1, 1, 0x15}, {1, 0, 0, 8, 0x55}, {0, 0, 0, 8, 0x55}, {1, 1, 1, 2, 0x55},
    };
    for (const SCase& c : filters)
    {
        SGSamplerDesc desc;
        desc.minLinear = c.minLinear;
        desc.magLinear = c.magLinear;
        desc.mipLinear = c.mipLinear;
        desc.maxAnisotropy = c.anisotropy;
        EXPECT_EQ(desc.ToDevice().filter, c.filter) << int(c.minLinear) << int(c.magLinear) << int(c.mipLinear)
                                                    << " anisotropy " << int(c.anisotropy);
    }
    // The mapping is not one to one: codes 2 and 3 both clamp, and codes 5 to 7 all mirror once.
    const u32 modes[8] = {kGsAddressWrap,   kGsAddressBorder,     kGsAddressClamp,      kGsAddressClamp,
                          kGsAddressMirror, kGsAddressMirrorOnce, kGsAddressMirrorOnce, kGsAddressMirrorOnce};
    for (u32 code = 0; code < 8; ++code)
        EXPECT_EQ(GetDeviceAddressMode(code), modes[code]) << code;
    // A fresh description: wrap, LOD 0-12, linear minification and magnification, comparison always.
    const SGsSamplerDesc fresh = SGSamplerDesc().ToDevice();
    // 0x10 plus 0x04: linear minification and magnification, with point sampling between mips.
    EXPECT_EQ(fresh.filter, 0x14u);
    EXPECT_EQ(fresh.addressU, kGsAddressWrap);
    EXPECT_EQ(fresh.maxLod, 12.0f);
    EXPECT_EQ(fresh.comparison, kGsComparisonAlways);
}

TEST(SamplerDescTest, KeysPackTheFieldsTheStateDependsOn)
{
    SGSamplerDesc desc;
    desc.addressU = 2;
    desc.addressV = 5;
    desc.addressW = 7;
    desc.minLod = 0x41; // only the low six bits count
    desc.maxLod = 12;
    desc.maxAnisotropy = 8;
    desc.mipBias = 1.0f; // 0x3F800000
    desc.minLinear = 1;
    desc.magLinear = 0;
    desc.mipLinear = 1;
    // The three address codes take three bits each from bit 0. The lowest LOD starts at bit 9,
    // where 0x41 is cut to 1, and the highest at bit 15. Anisotropy is stored less one, so 8
    // becomes 7 at bit 21. The two linear flags that are set land on bits 27 and 29, and the raw
    // float bits of the mip bias fill the upper half.
    const u64 expected = 2ull | (5ull << 3) | (7ull << 6) | (1ull << 9) | (12ull << 15) | (7ull << 21) | (1ull << 27) |
                         (1ull << 29) | (0x3F800000ull << 32);
    EXPECT_EQ(desc.GetKey(), expected);
    // The name, slot and engine-sampler flag take no part.
    SGSamplerDesc named = desc;
    named.name = 77;
    named.slot = 3;
    named.engineSampler = 1;
    EXPECT_EQ(named.GetKey(), desc.GetKey());

    SGRasterizerDesc raster;
    raster.cull = kCullNone;
    raster.wireframe = 1;
    raster.depthBias = -1;
    raster.depthClip = 1;
    // The bias of −1 goes in as its 32 unsigned bits, from bit 3 to bit 34. Widened with its sign,
    // it would also set every bit above and swallow the depth-clip flag at bit 36.
    EXPECT_EQ(raster.GetKey(), 2ull | (1ull << 2) | (0xFFFFFFFFull << 3) | (1ull << 36));
}

TEST_F(DeviceObjectCacheTest, StartUpMadeTheShadowSampler)
{
    ASSERT_NE(gContext.memorypool, nullptr);
    EXPECT_TRUE(gContext.memorypool->IsReady());
    // The sampler compares with less-or-equal and has a border of 1.0, so a lookup past the edge
    // in U compares against 1.0 and passes for any reference depth up to that.
    const SGsSamplerDesc& shadow = SamplerOf(m_cache->GetShadowSampler());
    EXPECT_EQ(shadow.filter, kGsFilterComparison);
    EXPECT_EQ(shadow.comparison, kGsComparisonLessEqual);
    EXPECT_EQ(shadow.addressU, kGsAddressBorder);
    EXPECT_EQ(shadow.addressW, kGsAddressClamp);
    for (const f32 channel : shadow.borderColour)
        EXPECT_EQ(channel, 1.0f);
}

TEST_F(DeviceObjectCacheTest, PixelShadersOfOneKeyAreSharedUntilTheLastRelease)
{
    const std::vector<u8> blob = WriteTestBlob(4, "shared_ps", kRedPixel);
    IGsShader* first = nullptr;
    IGsShader* second = nullptr;
    // Starts at 9, a value the cache does not report here, so a call that left it untouched would
    // be noticed.
    u32 created = 9;
    ASSERT_EQ(m_cache->GetPixelShader(blob.data(), blob.size(), 0x1234, &first, &created), kOk);
    EXPECT_EQ(created, 1u);
    // The same key finds the shader already made: no second device call, but one more user to be
    // released.
    ASSERT_EQ(m_cache->GetPixelShader(blob.data(), blob.size(), 0x1234, &second, &created), kOk);
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(m_null.CountCalls("CreatePixelShader"), 1u);
    const i64 live = m_null.LiveObjects();
    // While another user remains, a release only gives up one use and leaves the caller's pointer
    // as it was. The last release sets the pointer to null and frees the shader.
    m_cache->ReleaseShader(EGsStage::Pixel, 0x1234, &first);
    EXPECT_EQ(m_null.LiveObjects(), live) << "the second user keeps it";
    EXPECT_EQ(first, second);
    m_cache->ReleaseShader(EGsStage::Pixel, 0x1234, &second);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(m_null.LiveObjects(), live - 1);
    EXPECT_EQ(m_cache->CountShaders(EGsStage::Pixel), 0u);
    // A key the stage does not hold changes nothing.
    IGsShader* none = nullptr;
    m_cache->ReleaseShader(EGsStage::Pixel, 0x1234, &none);
}

TEST_F(DeviceObjectCacheTest, AFailedShaderCreationIsReportedAndNotCached)
{
    const std::vector<u8> broken = {1, 2, 3};
    IGsShader* shader = nullptr;
    u32 created = 0;
    ErrCode code = m_cache->GetPixelShader(broken.data(), broken.size(), 7, &shader, &created);
    EXPECT_TRUE(IsError(code, "GS: System Error", "CreatePixelShader"));
    ReleaseError(&code);
    EXPECT_EQ(shader, nullptr);
    // A failed shader leaves no entry under its key, unlike a refused input layout, which is
    // remembered as null.
    EXPECT_EQ(m_cache->CountShaders(EGsStage::Pixel), 0u);
}

TEST_F(DeviceObjectCacheTest, RasterizerDescriptionsDifferingInSamplePositionsShareOneState)
{
    SGRasterizerDesc a;
    SGRasterizerDesc b;
    // Sample positions and sample count are not part of the key, so b finds the state already made
    // for a.
    b.samplePositions[3][0] = 0.125f;
    b.sampleCount = 4;
    // The two keys start out different, so the comparison below cannot pass if neither was
    // written.
    u64 keyA = 0;
    u64 keyB = 1;
    IGsState* stateA = m_cache->GetRasterizerState(a, &keyA);
    IGsState* stateB = m_cache->GetRasterizerState(b, &keyB);
    ASSERT_NE(stateA, nullptr);
    EXPECT_EQ(stateA, stateB);
    EXPECT_EQ(keyA, keyB);
    SGRasterizerDesc biased;
    biased.depthBias = 4;
    // A depth bias is part of the key, so this asks for a second state. The key output may be null
    // when the caller has no use for it.
    EXPECT_NE(m_cache->GetRasterizerState(biased, nullptr), stateA);
    EXPECT_EQ(m_cache->CountRasterizerStates(), 2u);
    EXPECT_EQ(m_null.CountCalls("CreateRasterizerState"), 2u);
}

TEST_F(DeviceObjectCacheTest, OneLayoutWithTwoVertexShaderKeysGivesTwoInputLayouts)
{
    const std::vector<u8> blob =
        WriteTestBlob(0, "layout_vs", kFullscreenTriangleVertex, {{"POSITION", 0, 0}, {"TEXCOORD", 0, 1}});
    SGVertexLayout layout;
    layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    layout.AddElement(kVertexTexCoord, kVertexFormatHalf, 2, 0, 0, 0);
    // An input layout is cached under the vertex layout together with the vertex shader key: the
    // same pair is found again, while key 2 makes a separate layout even though the shader bytes
    // are the same.
    IGsState* first = m_cache->GetInputLayout(layout, blob.data(), blob.size(), 1);
    IGsState* again = m_cache->GetInputLayout(layout, blob.data(), blob.size(), 1);
    IGsState* other = m_cache->GetInputLayout(layout, blob.data(), blob.size(), 2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(m_cache->CountInputLayouts(), 2u);
    // A layout the shader cannot use is remembered as null for its keys.
    SGVertexLayout missing;
    // Leaves out the TEXCOORD element that the shader reads, so the device refuses the layout.
    missing.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    EXPECT_EQ(m_cache->GetInputLayout(missing, blob.data(), blob.size(), 1), nullptr);
    EXPECT_EQ(m_cache->GetInputLayout(missing, blob.data(), blob.size(), 1), nullptr);
    // Two calls for the good layout, under keys 1 and 2, and one for the refused layout. The
    // repeated request is answered by the remembered null.
    EXPECT_EQ(m_null.CountCalls("CreateInputLayout"), 3u);
}

TEST_F(DeviceObjectCacheTest, EightThreadsAskingOneSamplerGetOneState)
{
    SGSamplerDesc desc;
    desc.addressU = kSamplerAddressClamp;
    std::vector<IGsState*> got(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of the result vector, and the description is only
    // read, so the cache is the one thing the threads contend for. The results are read after all
    // threads have joined.
    for (u32 t = 0; t < 8; ++t)
        threads.emplace_back([this, t, &got, &desc] {
            for (u32 i = 0; i < 200; ++i)
                got[t] = m_cache->GetSamplerState(desc, nullptr);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::set<IGsState*>(got.begin(), got.end()).size(), 1u);
    EXPECT_NE(got[0], nullptr);
    // The shadow sampler made by the fixture is alive too, but this count does not include it.
    EXPECT_EQ(m_cache->CountSamplerStates(), 1u);
    EXPECT_EQ(m_null.CountCalls("CreateSamplerState"), 1u) << "this one only";
    const SGsSamplerDesc& made = SamplerOf(got[0]);
    EXPECT_EQ(made.addressU, kGsAddressClamp);
    IGsState* slot = nullptr;
    m_cache->GetSamplerForDesc(&slot, desc);
    EXPECT_EQ(slot, got[0]);
}

TEST_F(DeviceObjectCacheTest, ReleaseAllLetsTheStatesGoAndShutdownReleasesTheRest)
{
    SGSamplerDesc sampler;
    SGRasterizerDesc raster;
    ASSERT_NE(m_cache->GetSamplerState(sampler, nullptr), nullptr);
    ASSERT_NE(m_cache->GetRasterizerState(raster, nullptr), nullptr);
    const i64 live = m_null.LiveObjects();
    m_cache->ReleaseAll();
    EXPECT_EQ(m_null.LiveObjects(), live - 3) << "sampler, rasterizer state and shadow sampler";
    EXPECT_EQ(m_cache->GetShadowSampler(), nullptr);
    EXPECT_EQ(m_cache->CountSamplerStates(), 0u);
    // States asked for afterwards are made again; the fixture's shutdown must release them.
    EXPECT_NE(m_cache->GetSamplerState(sampler, nullptr), nullptr);
}
} // namespace
