/*
 * Builds and binds the fixed sets of blend, rasterizer, depth-stencil and sampler states.
 * CreateStandardSamplers fills the predefined tables first and then the six samplers;
 * ReleaseStandardSamplers undoes both. The tables are globals shared by all raw interfaces, while
 * the Set methods bind on the calling interface's own context. Blend, depth-stencil and sampler
 * states are owned here, whereas rasterizer states belong to the object cache.
 */
#include "gs/predefined_states.h"

#include "gs/device_object_cache.h"
#include "gs/dx_result.h"

#include <cfloat>

namespace NZyrEngine
{
IGsState* gBlendStates[kBlendModeCount] = {};
SGRasterizerEntry gRasterizerStates[kPredefinedRasterizerPairs][2];
SGDepthStencilEntry gDepthStencilStates[kPredefinedDepthStencilStates];
IGsState* gSamplerLinearClamp = nullptr;
IGsState* gSamplerPointClamp = nullptr;
IGsState* gSamplerPointWrap = nullptr;
IGsState* gSamplerLinearWrap = nullptr;
IGsState* gSamplerLinearBorder = nullptr;
IGsState* gSamplerShadow = nullptr;

namespace
{
const f32 kWhiteBlendFactor[4] = {1.0f, 1.0f, 1.0f, 1.0f};
constexpr u32 kAllSamples = 0xFFFFFFFFu;

// The depth-stencil table: depth test, write, comparison; stencil off or {comparison, pass operation, reference}
// with masks 1 and both faces alike.
struct SDepthStencilRow
{
    u32 test;
    u32 write;
    u32 comparison;
    u32 stencil;
    u32 stencilComparison;
    u32 passOp;
    u8 reference;
};
// The row number is the index SetDepthStencilState takes, so rows must keep their place. Row 7
// sets the stencil bit wherever it draws, rows 8 and 9 pass only where the bit is 0 or 1, and row
// 12 clears it where the depth test passes.
constexpr SDepthStencilRow kDepthStencilRows[kPredefinedDepthStencilStates] = {
    {0, 0, kCompareAlways, 0, 0, 0, 0},
    {1, 0, kCompareLessEqual, 0, 0, 0, 0},
    {1, 1, kCompareLess, 0, 0, 0, 0},
    {1, 0, kCompareGreater, 0, 0, 0, 0},
    {1, 0, kCompareGreaterEqual, 0, 0, 0, 0},
    {1, 0, kCompareEqual, 0, 0, 0, 0},
    {0, 1, kCompareAlways, 0, 0, 0, 0},
    {0, 0, kCompareAlways, 1, kCompareAlways, kStencilOpReplace, 1},
    {0, 0, kCompareAlways, 1, kCompareEqual, kStencilOpKeep, 0},
    {0, 0, kCompareAlways, 1, kCompareEqual, kStencilOpKeep, 1},
    {1, 0, kCompareLessEqual, 1, kCompareEqual, kStencilOpKeep, 0},
    {1, 0, kCompareEqual, 1, kCompareEqual, kStencilOpKeep, 0},
    {1, 0, kCompareLessEqual, 1, kCompareAlways, kStencilOpZero, 1},
};

SGDepthStencilDesc DepthStencilOfRow(const SDepthStencilRow& row)
{
    SGDepthStencilDesc desc;
    desc.depthTest = row.test;
    desc.depthWrite = row.write;
    desc.depthComparison = row.comparison;
    if (row.stencil != 0)
    {
        desc.stencilMode = kStencilSameFaces;
        // Only the pass operation comes from the row; a pixel that fails the stencil or depth test
        // keeps its stored value.
        desc.front = SGStencilFace{kStencilOpKeep, kStencilOpKeep, row.passOp, row.stencilComparison};
        desc.back = desc.front;
        // Just the lowest bit is compared and written: a stored 3 equals reference 1, since 3 & 1
        // is 1.
        desc.readMask = 1;
        desc.writeMask = 1;
        desc.stencilReference = row.reference;
    }
    return desc;
}

// The standard samplers in making order, with filter and address mode.
struct SStandardSampler
{
    IGsState** slot;
    u32 filter;
    u32 address;
    u32 comparison;
};
} // namespace

void CGRasterizerState::Create(const SGRasterizerDesc& description)
{
    desc = description;
    // The old pointer is overwritten without a release because the reference is the cache's.
    state = gContext.objectcache != nullptr ? gContext.objectcache->GetRasterizerState(desc, nullptr) : nullptr;
}

void CGRasterizerState::Bind(CGRawInterface* raw) const
{
    raw->context->RSSetState(state);
}

void CGDepthStencilState::Create(const SGDepthStencilDesc& description)
{
    // This state is owned, so making it again must first drop the old one.
    SafeRelease(&state);
    desc = description;
    if (desc.stencilMode == kStencilSameFaces)
        desc.back = desc.front;
    // The key comes from the caller's description, in which the back face may still differ from
    // the front.
    key = description.GetKey();
    stencilReference = description.stencilReference;
    if (gContext.device == nullptr || GsFailed(gContext.device->CreateDepthStencilState(desc.ToDevice(), &state)))
        state = nullptr;
}

void CGDepthStencilState::Bind(CGRawInterface* raw) const
{
    raw->context->OMSetDepthStencilState(state, stencilReference);
}

// Can run again, since blend and depth-stencil entries release their old state first. A missing
// device or a failed call leaves a null entry and reports nothing, so one bad state does not stop
// the rest.
void CGRawInterface::CreatePredefinedStates()
{
    for (u32 mode = 0; mode < kBlendModeCount; ++mode)
    {
        SafeRelease(&gBlendStates[mode]);
        const SGsBlendDesc desc = MakeBlendDescription(mode, 0xF).ToDevice();
        if (gContext.device == nullptr || GsFailed(gContext.device->CreateBlendState(desc, &gBlendStates[mode])))
            gBlendStates[mode] = nullptr;
    }
    // Read the two arrays as columns: pair 3 repeats back-face culling, but with depth clipping
    // off.
    constexpr u32 kCulls[kPredefinedRasterizerPairs] = {kCullBack, kCullFront, kCullNone, kCullBack};
    constexpr u32 kDepthClips[kPredefinedRasterizerPairs] = {1, 1, 1, 0};
    for (u32 i = 0; i < kPredefinedRasterizerPairs; ++i)
    {
        SGRasterizerDesc desc;
        desc.cull = kCulls[i];
        desc.depthClip = kDepthClips[i];
        gRasterizerStates[i][0].Create(desc);
        desc.wireframe = 1;
        gRasterizerStates[i][1].Create(desc);
    }
    for (u32 i = 0; i < kPredefinedDepthStencilStates; ++i)
        gDepthStencilStates[i].Create(DepthStencilOfRow(kDepthStencilRows[i]));
}

void CGRawInterface::ReleasePredefinedStates()
{
    for (IGsState*& state : gBlendStates)
        SafeRelease(&state);
    for (auto& pair : gRasterizerStates)
        for (SGRasterizerEntry& entry : pair)
            entry.Release();
    for (SGDepthStencilEntry& entry : gDepthStencilStates)
        entry.Release();
}

ErrCode CGRawInterface::CreateStandardSamplers()
{
    // Runs before the device check, so without a device the blend and depth-stencil tables are
    // still reset to null before the error returns.
    CreatePredefinedStates();
    const SStandardSampler samplers[] = {
        {&gSamplerLinearClamp, kGsFilterMinLinear | kGsFilterMagLinear | kGsFilterMipLinear, kGsAddressClamp,
         kGsComparisonAlways},
        {&gSamplerPointClamp, 0, kGsAddressClamp, kGsComparisonAlways},
        {&gSamplerPointWrap, 0, kGsAddressWrap, kGsComparisonAlways},
        {&gSamplerLinearWrap, kGsFilterMinLinear | kGsFilterMagLinear | kGsFilterMipLinear, kGsAddressWrap,
         kGsComparisonAlways},
        {&gSamplerLinearBorder, kGsFilterMinLinear | kGsFilterMagLinear | kGsFilterMipLinear, kGsAddressBorder,
         kGsComparisonAlways},
        {&gSamplerShadow, kGsFilterComparison, kGsAddressClamp, kGsComparisonLessEqual},
    };
    if (gContext.device == nullptr)
        return ZYR_GS_REPORT("gContext.device->CreateSamplerState(&desc, &state)", kGsErrInvalidCall);
    for (const SStandardSampler& sampler : samplers)
    {
        SGsSamplerDesc desc{};
        desc.filter = sampler.filter;
        desc.addressU = sampler.address;
        desc.addressV = sampler.address;
        desc.addressW = sampler.address;
        desc.maxAnisotropy = 1;
        desc.comparison = sampler.comparison;
        desc.maxLod = FLT_MAX;
        // Made in a local first: on failure the slot keeps its old sampler, while those earlier in
        // the list are already replaced.
        IGsState* state = nullptr;
        const GsResult result = gContext.device->CreateSamplerState(desc, &state);
        if (GsFailed(result))
            return ZYR_GS_REPORT("gContext.device->CreateSamplerState(&desc, &state)", result);
        SafeRelease(sampler.slot);
        *sampler.slot = state;
    }
    return kOk;
}

ErrCode CGRawInterface::ReleaseStandardSamplers()
{
    ReleasePredefinedStates();
    for (IGsState** sampler : {&gSamplerLinearClamp, &gSamplerPointClamp, &gSamplerPointWrap, &gSamplerLinearWrap,
                               &gSamplerLinearBorder, &gSamplerShadow})
        SafeRelease(sampler);
    return kOk;
}

void CGRawInterface::SetBlendState(u32 index)
{
    // An index past the table binds null, which selects the default blend state; the rasterizer
    // and depth-stencil setters instead leave the bound state alone.
    SetBlendStateObject(index < kBlendModeCount ? gBlendStates[index] : nullptr);
}

void CGRawInterface::SetBlendStateObject(IGsState* state)
{
    context->OMSetBlendState(state, kWhiteBlendFactor, kAllSamples);
}

void CGRawInterface::SetRasterizerState(u32 index, u32 wireframe)
{
    // Any nonzero wireframe counts as 1, so a value of 4 still reads the second entry.
    if (index < kPredefinedRasterizerPairs)
        gRasterizerStates[index][wireframe != 0 ? 1 : 0].Bind(this);
}

void CGRawInterface::SetDepthStencilState(u32 index)
{
    if (index < kPredefinedDepthStencilStates)
        gDepthStencilStates[index].Bind(this);
}
} // namespace NZyrEngine
