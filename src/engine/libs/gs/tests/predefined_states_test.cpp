/*
 * Checks how engine blend and depth-stencil descriptions turn into device descriptions, how the
 * predefined states bind through the raw interface, and how start-up uses the allocators it is
 * given. On the null device a setter leaves a call record; LastState takes the state handle out of
 * that record and DescOf reads back the description the state was made from. PredefinedStatesTest
 * releases what start-up made, so a test that needs the states or samplers calls
 * CreateStandardSamplers first. GraphicsServicesStartupTest leaves graphics unstarted, because
 * SetGraphicsMemory has to come before start-up.
 */
#include "gs/device_object_cache.h"
#include "gs/gpu_memory_pool.h"
#include "gs/predefined_states.h"
#include "gs/tests/gs_test_support.h"
#include "memory/testing/test_allocator.h"

using namespace NZyrEngine;

namespace
{
// The cast is unchecked, so TDesc has to be the description struct that belongs to kind. Callers
// test the result for null before reading a member.
template <typename TDesc>
const TDesc* DescOf(IGsState* state, EGsStateKind kind)
{
    return static_cast<const TDesc*>(CGsNullPlatform::StateDesc(state, kind));
}

// Started graphics with the predefined states and standard samplers made.
class PredefinedStatesTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        m_raw = GetDefaultRawInterface();
        // Start-up made the states and samplers; each test makes them itself.
        ASSERT_EQ(CGRawInterface::ReleaseStandardSamplers(), kOk);
    }
    void TearDown() override
    {
        // Release runs while the device still exists, before the base class takes graphics down.
        // In a test that never created the samplers this is the second release in a row, and it
        // must still return kOk.
        EXPECT_EQ(CGRawInterface::ReleaseStandardSamplers(), kOk);
        CNullGraphicsTest::TearDown();
    }

    // The state of the last call of a name (its first argument).
    IGsState* LastState(const char* call)
    {
        // Handles are recorded as integers, hence the cast back to a pointer. Null comes back both
        // when the call was never recorded and when a null state was bound.
        const SGsCall* record = m_null.LastCall(call);
        return record != nullptr ? reinterpret_cast<IGsState*>(static_cast<uintptr_t>(record->args[0])) : nullptr;
    }

    CGRawInterface* m_raw = nullptr;
};

TEST(BlendDescTest, FactorAndOperationCodesConvert)
{
    // The position in the array is the engine's code. Two pairs share a device value: codes 11 and
    // 13 both give the blend factor, 12 and 14 both its inverse.
    const u32 factors[19] = {kGsBlendZero,         kGsBlendOne,          kGsBlendSrcColour,  kGsBlendInvSrcColour,
                             kGsBlendSrcAlpha,     kGsBlendInvSrcAlpha,  kGsBlendDestAlpha,  kGsBlendInvDestAlpha,
                             kGsBlendDestColour,   kGsBlendInvDestColour, kGsBlendSrcAlphaSaturate, kGsBlendFactor,
                             kGsBlendInvFactor,    kGsBlendFactor,       kGsBlendInvFactor,  kGsBlendSrc1Colour,
                             kGsBlendInvSrc1Colour, kGsBlendSrc1Alpha,   kGsBlendInvSrc1Alpha};
    for (u32 code = 0; code < 19; ++code)
        EXPECT_EQ(GetDeviceBlendFactor(code), factors[code]) << code;
    const u32 ops[5] = {kGsBlendOpAdd, kGsBlendOpMin, kGsBlendOpMax, kGsBlendOpSubtract, kGsBlendOpRevSubtract};
    for (u32 code = 0; code < 5; ++code)
        EXPECT_EQ(GetDeviceBlendOp(code), ops[code]) << code;
}

TEST(BlendDescTest, BlendModesSetTheFirstTargetAndTheMaskGoesToAll)
{
    // Mode 16 overrides the mask argument: 15 goes in, yet each target ends with write mask 0 and
    // blending off.
    const SGBlendDesc off = MakeBlendDescription(16, 15);
    EXPECT_EQ(off.alphaToCoverage, 0u);
    for (const SGBlendTarget& target : off.targets)
    {
        EXPECT_EQ(target.enable, 0u);
        EXPECT_EQ(target.writeMask, 0u);
    }
    // Mode 7 weights the source colour by its alpha and the destination by one minus that alpha,
    // while the alpha channel uses One and One.
    const SGBlendDesc alpha = MakeBlendDescription(7, 15);
    EXPECT_EQ(alpha.targets[0].enable, 1u);
    EXPECT_EQ(alpha.targets[0].srcColour, kBlendSrcAlpha);
    EXPECT_EQ(alpha.targets[0].destColour, kBlendInvSrcAlpha);
    EXPECT_EQ(alpha.targets[0].srcAlpha, kBlendOne);
    EXPECT_EQ(alpha.targets[0].destAlpha, kBlendOne);
    // The other targets keep the unblended defaults, source One and destination Zero. The mask is
    // the only thing they take from the arguments.
    for (u32 i = 1; i < kGsMaxRenderTargets; ++i)
    {
        EXPECT_EQ(alpha.targets[i].enable, 0u) << i;
        EXPECT_EQ(alpha.targets[i].srcColour, kBlendOne) << i;
        EXPECT_EQ(alpha.targets[i].destColour, kBlendZero) << i;
        EXPECT_EQ(alpha.targets[i].writeMask, 15u) << i;
    }
    // Mode 10 clears the bit of value 8, which is alpha in a Direct3D write mask: 15 becomes 7, so
    // only red, green and blue are written.
    EXPECT_EQ(MakeBlendDescription(10, 15).targets[0].writeMask, 7u);
    EXPECT_EQ(MakeBlendDescription(15, 15).alphaToCoverage, 1u);
    EXPECT_EQ(MakeBlendDescription(13, 15).targets[0].colourOp, kBlendOpMin);
    EXPECT_EQ(MakeBlendDescription(17, 15).targets[0].alphaOp, kBlendOpRevSubtract);
    // A mode past the table keeps the defaults.
    EXPECT_EQ(MakeBlendDescription(40, 3).targets[0].enable, 0u);
    // The mask is applied even for an unknown mode: 3 goes in and 3 comes out, so such a mode
    // draws unblended rather than not at all.
    EXPECT_EQ(MakeBlendDescription(40, 3).targets[0].writeMask, 3u);
}

TEST(DepthStencilDescTest, ConversionFollowsTestWriteAndStencilMode)
{
    SGDepthStencilDesc desc;
    desc.depthTest = 0;
    desc.depthWrite = 1;
    desc.depthComparison = kCompareGreater;
    desc.stencilMode = kStencilSameFaces;
    // The two faces differ in fail operation and comparison, so the checks below can tell which of
    // them ended up as the device's back face.
    desc.front = SGStencilFace{kStencilOpZero, kStencilOpKeep, kStencilOpReplace, kCompareEqual};
    desc.back = SGStencilFace{kStencilOpKeep, kStencilOpKeep, kStencilOpKeep, kCompareNever};
    const SGsDepthStencilDesc device = desc.ToDevice();
    // Direct3D writes depth only while the depth test is enabled. To write without testing, the
    // conversion therefore enables the test and replaces the comparison with Always, ignoring
    // kCompareGreater until depthTest is set further down.
    EXPECT_EQ(device.depthEnable, 1u);
    EXPECT_EQ(device.depthWrite, 1u);
    EXPECT_EQ(device.depthComparison, kGsComparisonAlways) << "writing without testing";
    EXPECT_EQ(device.stencilEnable, 1u);
    EXPECT_EQ(device.back.failOp, kGsStencilZero) << "mode 1 copies the front face";
    EXPECT_EQ(device.back.comparison, kGsComparisonEqual);
    desc.stencilMode = kStencilSeparateFaces;
    EXPECT_EQ(desc.ToDevice().back.comparison, kGsComparisonNever);
    desc.depthTest = 1;
    EXPECT_EQ(desc.ToDevice().depthComparison, kGsComparisonGreater);
    const u32 ops[8] = {kGsStencilKeep,      kGsStencilZero,      kGsStencilReplace, kGsStencilIncrementSaturate,
                        kGsStencilDecrementSaturate, kGsStencilIncrement, kGsStencilDecrement, kGsStencilInvert};
    for (u32 code = 0; code < 8; ++code)
        EXPECT_EQ(GetDeviceStencilOp(code), ops[code]) << code;
    // The key tells descriptions apart by any member.
    SGDepthStencilDesc other = desc;
    // In Direct3D the stencil reference is an argument of the bind call and not part of the state
    // object, but the key has to cover it too, or two entries differing only in it would look the
    // same.
    other.stencilReference = 1;
    EXPECT_NE(other.GetKey(), desc.GetKey());
}

TEST_F(PredefinedStatesTest, BeforeCreationEveryPredefinedStateBindsNone)
{
    // SetUp released the states, so the setters find empty entries and must cope with that.
    // Binding a null state object in Direct3D selects the default state.
    m_raw->SetRasterizerState(0, 0);
    EXPECT_EQ(LastState("RSSetState"), nullptr);
    m_raw->SetDepthStencilState(2);
    EXPECT_EQ(LastState("OMSetDepthStencilState"), nullptr);
}

TEST_F(PredefinedStatesTest, StatesBindByIndex)
{
    ASSERT_EQ(CGRawInterface::CreateStandardSamplers(), kOk);
    // The first index picks the fill and cull variant, the second turns the scissor test on or
    // off. Variant 2 is wireframe without culling; variant 3, used next, is solid with depth
    // clipping off.
    m_raw->SetRasterizerState(2, 1);
    const auto* raster = DescOf<SGsRasterizerDesc>(LastState("RSSetState"), EGsStateKind::Rasterizer);
    ASSERT_NE(raster, nullptr);
    EXPECT_EQ(raster->fillMode, kGsFillWireframe);
    EXPECT_EQ(raster->cullMode, kGsCullNone);
    EXPECT_EQ(raster->scissor, 1u);
    m_raw->SetRasterizerState(3, 0);
    raster = DescOf<SGsRasterizerDesc>(LastState("RSSetState"), EGsStateKind::Rasterizer);
    ASSERT_NE(raster, nullptr);
    EXPECT_EQ(raster->fillMode, kGsFillSolid);
    EXPECT_EQ(raster->depthClip, 0u);

    m_raw->SetDepthStencilState(9);
    const SGsCall* bind = m_null.LastCall("OMSetDepthStencilState");
    ASSERT_NE(bind, nullptr);
    EXPECT_EQ(bind->args[1], 1u) << "stencil reference";
    const auto* stencil = DescOf<SGsDepthStencilDesc>(LastState("OMSetDepthStencilState"), EGsStateKind::DepthStencil);
    ASSERT_NE(stencil, nullptr);
    EXPECT_EQ(stencil->depthEnable, 0u);
    EXPECT_EQ(stencil->stencilEnable, 1u);
    // With read mask 1, reference 1 and comparison Equal, a pixel passes when the lowest stencil
    // bit is set: a stored 3 passes (3 & 1 = 1), a stored 2 fails (2 & 1 = 0).
    EXPECT_EQ(stencil->stencilReadMask, 1u);
    EXPECT_EQ(stencil->front.comparison, kGsComparisonEqual);
    EXPECT_EQ(stencil->back.comparison, kGsComparisonEqual);
    // Entry 6 is the device form of writing depth without testing, the same combination the
    // conversion test above gets from depthTest 0 and depthWrite 1.
    m_raw->SetDepthStencilState(6);
    stencil = DescOf<SGsDepthStencilDesc>(LastState("OMSetDepthStencilState"), EGsStateKind::DepthStencil);
    ASSERT_NE(stencil, nullptr);
    EXPECT_EQ(stencil->depthEnable, 1u);
    EXPECT_EQ(stencil->depthWrite, 1u);
    EXPECT_EQ(stencil->depthComparison, kGsComparisonAlways);

    m_raw->SetBlendState(7);
    bind = m_null.LastCall("OMSetBlendState");
    ASSERT_NE(bind, nullptr);
    // The record holds integers, so the factor 1.0 appears as 1000, in thousandths.
    EXPECT_EQ(bind->args[1], 1000u) << "blend factor 1";
    // This is the sample mask; all 32 bits set means no sample is masked out.
    EXPECT_EQ(bind->args[3], 0xFFFFFFFFu);
    const auto* blend = DescOf<SGsBlendDesc>(LastState("OMSetBlendState"), EGsStateKind::Blend);
    ASSERT_NE(blend, nullptr);
    EXPECT_EQ(blend->targets[0].srcBlend, kGsBlendSrcAlpha);
    EXPECT_EQ(blend->targets[0].destBlend, kGsBlendInvSrcAlpha);

    const auto* point = DescOf<SGsSamplerDesc>(gSamplerPointClamp, EGsStateKind::Sampler);
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->filter, 0u);
    EXPECT_EQ(point->addressU, kGsAddressClamp);
    const auto* shadow = DescOf<SGsSamplerDesc>(gSamplerShadow, EGsStateKind::Sampler);
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->filter, kGsFilterComparison);
    // A comparison sampler passes where the reference is less than or equal to the stored depth:
    // reference 0.4 against a stored 0.5 counts as 1, and 0.6 against 0.5 as 0.
    EXPECT_EQ(shadow->comparison, kGsComparisonLessEqual);
    EXPECT_NE(DescOf<SGsSamplerDesc>(gSamplerLinearBorder, EGsStateKind::Sampler), nullptr);
}

TEST_F(PredefinedStatesTest, AFailingFirstSamplerReturnsItsCodeAndKeepsThePredefinedStates)
{
    // Start-up has already created samplers on this device, so the 1 counts from here: the next
    // CreateSamplerState call fails.
    m_null.FailCall("CreateSamplerState", 1, kGsErrOutOfMemory);
    ErrCode code = CGRawInterface::CreateStandardSamplers();
    EXPECT_TRUE(IsError(code, "GS: System Error", "gContext.device->CreateSamplerState(&desc, &state)"));
    ReleaseError(&code);
    // A failure at the first sampler ends the sequence, so the later ones stay null as well.
    for (IGsState* sampler : {gSamplerLinearClamp, gSamplerPointClamp, gSamplerPointWrap, gSamplerLinearWrap,
                              gSamplerLinearBorder, gSamplerShadow})
        EXPECT_EQ(sampler, nullptr);
    // The states are made ahead of the samplers and are not rolled back when a sampler fails;
    // TearDown releases them.
    for (IGsState* blend : gBlendStates)
        EXPECT_NE(blend, nullptr);
    EXPECT_NE(gDepthStencilStates[12].state, nullptr);
}

TEST_F(PredefinedStatesTest, RasterizerEntriesShareTheCachesStateAndReleaseLeavesItToTheCache)
{
    ASSERT_EQ(CGRawInterface::CreateStandardSamplers(), kOk);
    EXPECT_EQ(gContext.objectcache->CountRasterizerStates(), 8u);
    SGRasterizerEntry entry;
    // An equal description gives the very same state object, because the entry gets it from the
    // cache instead of making a second one.
    CreateRasterizerEntry(&entry, gRasterizerStates[1][0].desc);
    EXPECT_EQ(entry.state, gRasterizerStates[1][0].state);
    // Releasing clears only this entry's pointer. The cache owns the state, so the table entry
    // that shares it must stay usable.
    ReleaseRasterizerEntry(&entry);
    EXPECT_EQ(entry.state, nullptr);
    EXPECT_NE(gRasterizerStates[1][0].state, nullptr);
    // Default entries: cull back, solid, one sample at the pixel centres; less, writes on, stencil off.
    const SGRasterizerEntry fresh;
    EXPECT_EQ(fresh.desc.sampleCount, 1u);
    // The positions are filled in past the sample count: index 15 is at the centre although the
    // count is 1.
    EXPECT_EQ(fresh.desc.samplePositions[15][1], 0.5f);
    const SGDepthStencilEntry depth;
    EXPECT_EQ(depth.desc.depthComparison, kCompareLess);
    EXPECT_EQ(depth.desc.front.passOp, kStencilOpReplace);
    EXPECT_EQ(depth.key, 0u);
}

class GraphicsServicesStartupTest : public CNullGraphicsTest
{
protected:
    void TearDown() override
    {
        // The base class shuts graphics down first; only then can the live counts be expected to
        // reach 0. This also holds for the tests whose start-up failed halfway, so a failed start
        // must give back what it had allocated.
        CNullGraphicsTest::TearDown();
        EXPECT_EQ(m_objects.live, 0) << "start-up's objects outlived the shutdown";
        EXPECT_EQ(m_source.live, 0);
    }

    CTestAllocator m_objects;
    CTestAllocator m_source;
};

TEST_F(GraphicsServicesStartupTest, PoolAndCacheComeFromTheGivenAllocators)
{
    SetGraphicsMemory(kTestGpuMemoryPoolSize, &m_source, &m_objects);
    StartWithOneOutput();
    ASSERT_NE(gContext.memorypool, nullptr);
    ASSERT_NE(gContext.objectcache, nullptr);
    // The pool reserves its whole block from the source allocator in one aligned allocation.
    EXPECT_EQ(m_source.alignedAllocations, 1u);
    EXPECT_STREQ(gContext.memorypool->GetHeap().GetName(), "System.GpuMemoryPool");
    EXPECT_NE(gContext.objectcache->GetShadowSampler(), nullptr);
    // Shutting down here makes the cleared pointers visible to the test. TearDown then runs on a
    // system that is already down.
    EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
    EXPECT_EQ(gContext.memorypool, nullptr);
    EXPECT_EQ(gContext.objectcache, nullptr);
}

TEST_F(GraphicsServicesStartupTest, AFailedCacheAllocationFailsStartUp)
{
    // Two allocations succeed and the third, the cache, is refused. Another allocation made from
    // m_objects before the cache would shift the failure to a different object and change the
    // error text expected below.
    m_objects.failAfter = 2; // the pool and its lock word, then nothing
    SetGraphicsMemory(kTestGpuMemoryPoolSize, &m_source, &m_objects);
    m_null.AddAdapter("Test GPU", 0x10DE, 0x2000);
    AddModes(0, 0);
    ErrCode code = InitGraphicsSystem();
    EXPECT_TRUE(IsError(code, "GS: System Error", "CGDeviceObjectCache", "E_OUTOFMEMORY"));
    ReleaseError(&code);
    EXPECT_EQ(gContext.objectcache, nullptr);
    // Start-up stops at the failed cache and does not go on to create samplers.
    EXPECT_EQ(m_null.CountCalls("CreateSamplerState"), 0u);
}

TEST_F(GraphicsServicesStartupTest, APoolWhoseBlockCannotBeReservedFailsStartUp)
{
    // The first request to the source is refused, while the pool object itself still comes from
    // m_objects. The failure therefore shows up in the pool's Init, before the cache is made.
    m_source.failAfter = 0;
    SetGraphicsMemory(kTestGpuMemoryPoolSize, &m_source, &m_objects);
    m_null.AddAdapter("Test GPU", 0x10DE, 0x2000);
    AddModes(0, 0);
    ErrCode code = InitGraphicsSystem();
    EXPECT_TRUE(IsError(code, "GS: System Error", "memorypool->Init", "E_OUTOFMEMORY"));
    ReleaseError(&code);
    EXPECT_EQ(gContext.objectcache, nullptr);
}
} // namespace
