/*
 * Translates the engine's sampler, rasterizer, depth-stencil and blend descriptions into device
 * descriptions, and packs the first three into 64-bit keys. The ToDevice methods pass their codes
 * through the small GetDevice functions, which map out-of-range codes to a defined device value
 * instead of failing. Blend descriptions usually start as a mode number that MakeBlendDescription
 * expands into factors and operations, still in engine codes. The functions share no mutable
 * state, so they can be called in any order.
 */
#include "gs/state_descs.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
u32 FloatBits(f32 value)
{
    u32 bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}
} // namespace

u32 GetDeviceAddressMode(u32 code)
{
    switch (code)
    {
    case kSamplerAddressWrap:
        return kGsAddressWrap;
    case kSamplerAddressBorder:
        return kGsAddressBorder;
    case kSamplerAddressMirror:
        return kGsAddressMirror;
    // Both codes clamp, so samplers that differ only in 2 against 3 have different keys but equal
    // device descriptions.
    case 2:
    case 3:
        return kGsAddressClamp;
    default:
        return kGsAddressMirrorOnce;
    }
}

u64 SGSamplerDesc::GetKey() const
{
    // Bits 0-8 hold the three address codes, 9-14 and 15-20 the LOD limits, 21-23 the anisotropy,
    // 27-29 the filter flags and 32-63 the bias; the bits between stay 0.
    u64 key = static_cast<u64>(addressU & 7) | (static_cast<u64>(addressV & 7) << 3) |
              (static_cast<u64>(addressW & 7) << 6);
    key |= static_cast<u64>(minLod & 0x3F) << 9;
    key |= static_cast<u64>(maxLod & 0x3F) << 15;
    // Stored less one, so that 1 to 8 fit three bits as 0 to 7.
    key |= static_cast<u64>((maxAnisotropy - 1u) & 7u) << 21;
    key |= static_cast<u64>(minLinear != 0) << 27;
    key |= static_cast<u64>(magLinear != 0) << 28;
    key |= static_cast<u64>(mipLinear != 0) << 29;
    key |= static_cast<u64>(FloatBits(mipBias)) << 32;
    return key;
}

SGsSamplerDesc SGSamplerDesc::ToDevice() const
{
    SGsSamplerDesc desc{};
    // Above 1 the anisotropic filter replaces the three linear flags, which are then not read here
    // but still count in the key.
    if (maxAnisotropy > 1)
        desc.filter = kGsFilterAnisotropic;
    else
        desc.filter = (minLinear != 0 ? kGsFilterMinLinear : 0u) | (magLinear != 0 ? kGsFilterMagLinear : 0u) |
                      (mipLinear != 0 ? kGsFilterMipLinear : 0u);
    desc.addressU = GetDeviceAddressMode(addressU);
    desc.addressV = GetDeviceAddressMode(addressV);
    desc.addressW = GetDeviceAddressMode(addressW);
    desc.mipLodBias = mipBias;
    desc.maxAnisotropy = maxAnisotropy;
    desc.comparison = kGsComparisonAlways;
    desc.minLod = static_cast<f32>(minLod);
    desc.maxLod = static_cast<f32>(maxLod);
    return desc;
}

SGRasterizerDesc::SGRasterizerDesc()
{
    // The default is the middle of the pixel, which MakeSamplePositionRasterizerDesc turns into 8
    // sixteenths.
    for (auto& position : samplePositions)
    {
        position[0] = 0.5f;
        position[1] = 0.5f;
    }
}

u64 SGRasterizerDesc::GetKey() const
{
    // The bias goes through u32 first: widening a negative one directly would set the bits above
    // it as well. It fills bits 3-34, so -1 leaves bit 35 at 0 and the clip flag at 36 intact. The
    // sample fields are left out, and ToDevice doesn't read them either.
    return static_cast<u64>(cull & 3) | (static_cast<u64>(wireframe != 0) << 2) |
           (static_cast<u64>(static_cast<u32>(depthBias)) << 3) | (static_cast<u64>(depthClip != 0) << 36);
}

SGsRasterizerDesc SGRasterizerDesc::ToDevice() const
{
    SGsRasterizerDesc desc{};
    desc.fillMode = wireframe != 0 ? kGsFillWireframe : kGsFillSolid;
    // A code that is neither front nor none culls back faces.
    desc.cullMode = cull == kCullFront ? kGsCullFront : (cull == kCullNone ? kGsCullNone : kGsCullBack);
    desc.frontCounterClockwise = 1;
    desc.depthBias = depthBias;
    desc.depthClip = depthClip != 0 ? 1u : 0u;
    desc.scissor = 1;
    desc.multisample = 1;
    return desc;
}

SGSamplePositionRasterizerDesc MakeSamplePositionRasterizerDesc(const SGRasterizerDesc& desc)
{
    SGSamplePositionRasterizerDesc out{};
    out.device = desc.ToDevice();
    out.programmableSamplePositions = 1;
    out.interleavedSampling = desc.interleavedSampling != 0 ? 1u : 0u;
    out.sampleCount = static_cast<u8>(desc.sampleCount);
    // Rounds to the nearest sixteenth: 0.3 becomes 4.8, then floor(5.3) = 5.
    auto sixteenths = [](f32 v) -> u8 {
        const f32 scaled = std::floor(v * 16.0f + 0.5f);
        // NaN fails both comparisons and takes 0; values past a byte clamp instead of wrapping.
        if (!(scaled > 0.0f))
            return 0;
        return scaled >= 255.0f ? 255 : static_cast<u8>(scaled);
    };
    for (u32 i = 0; i < kSamplePositionCount; ++i)
    {
        out.positionX[i] = sixteenths(desc.samplePositions[i][0]);
        out.positionY[i] = sixteenths(desc.samplePositions[i][1]);
    }
    return out;
}

u32 GetDeviceComparison(u32 code)
{
    // Relies on the device's comparisons being consecutive from "never" in the engine's order. The
    // mask drops higher bits, so 9 is read as 1.
    return (code & 7) + kGsComparisonNever;
}

u32 GetDeviceStencilOp(u32 code)
{
    // Engine order: keep, zero, replace, increment saturated, decrement saturated, increment, decrement, invert.
    constexpr u32 kOps[8] = {kGsStencilKeep,      kGsStencilZero,      kGsStencilReplace, kGsStencilIncrementSaturate,
                             kGsStencilDecrementSaturate, kGsStencilIncrement, kGsStencilDecrement, kGsStencilInvert};
    // The mask keeps the index inside the table: 8 reads entry 0, keep.
    return kOps[code & 7];
}

u64 SGDepthStencilDesc::GetKey() const
{
    // A face takes 12 bits, three for each field, so the front lies in bits 31-42 and the back in
    // 43-54. The masks and the reference go in unmasked and must fit their eight bits each.
    auto face = [](const SGStencilFace& f) {
        return static_cast<u64>(f.failOp & 7) | (static_cast<u64>(f.depthFailOp & 7) << 3) |
               (static_cast<u64>(f.passOp & 7) << 6) | (static_cast<u64>(f.comparison & 7) << 9);
    };
    // The key is taken from the description as given: with stencil mode 1 the back face still counts.
    return static_cast<u64>(depthTest != 0) | (static_cast<u64>(depthWrite != 0) << 1) |
           (static_cast<u64>(depthComparison & 7) << 2) | (static_cast<u64>(stencilMode & 3) << 5) |
           (static_cast<u64>(readMask) << 7) | (static_cast<u64>(writeMask) << 15) |
           (static_cast<u64>(stencilReference) << 23) | (face(front) << 31) | (face(back) << 43);
}

SGsDepthStencilDesc SGDepthStencilDesc::ToDevice() const
{
    SGsDepthStencilDesc desc{};
    // Writing alone also enables depth. With the test off the comparison is "always", so the write
    // isn't held back by the stored depth.
    desc.depthEnable = depthTest != 0 || depthWrite != 0 ? 1u : 0u;
    desc.depthWrite = depthWrite != 0 ? 1u : 0u;
    desc.depthComparison = depthTest != 0 ? GetDeviceComparison(depthComparison) : kGsComparisonAlways;
    desc.stencilEnable = stencilMode == kStencilSameFaces || stencilMode == kStencilSeparateFaces ? 1u : 0u;
    desc.stencilReadMask = readMask;
    desc.stencilWriteMask = writeMask;
    // With one setting for both faces the front is used twice and the back values are ignored. The
    // stencil reference isn't copied to the device description, though the key includes it.
    const SGStencilFace& backFace = stencilMode == kStencilSameFaces ? front : back;
    const SGStencilFace* faces[2] = {&front, &backFace};
    SGsStencilFaceDesc* out[2] = {&desc.front, &desc.back};
    for (u32 i = 0; i < 2; ++i)
    {
        out[i]->failOp = GetDeviceStencilOp(faces[i]->failOp);
        out[i]->depthFailOp = GetDeviceStencilOp(faces[i]->depthFailOp);
        out[i]->passOp = GetDeviceStencilOp(faces[i]->passOp);
        out[i]->comparison = GetDeviceComparison(faces[i]->comparison);
    }
    return desc;
}

u32 GetDeviceBlendFactor(u32 code)
{
    // Codes 11 and 13 share one device factor, and 12 and 14 share its inverse.
    constexpr u32 kFactors[19] = {
        kGsBlendZero,       kGsBlendOne,          kGsBlendSrcColour,     kGsBlendInvSrcColour,     kGsBlendSrcAlpha,
        kGsBlendInvSrcAlpha, kGsBlendDestAlpha,   kGsBlendInvDestAlpha,  kGsBlendDestColour,       kGsBlendInvDestColour,
        kGsBlendSrcAlphaSaturate, kGsBlendFactor, kGsBlendInvFactor,     kGsBlendFactor,           kGsBlendInvFactor,
        kGsBlendSrc1Colour, kGsBlendInvSrc1Colour, kGsBlendSrc1Alpha,    kGsBlendInvSrc1Alpha};
    // The bound check protects the table read; an unknown code becomes the factor one.
    return code < 19 ? kFactors[code] : kGsBlendOne;
}

u32 GetDeviceBlendOp(u32 code)
{
    constexpr u32 kOps[5] = {kGsBlendOpAdd, kGsBlendOpMin, kGsBlendOpMax, kGsBlendOpSubtract, kGsBlendOpRevSubtract};
    return code < 5 ? kOps[code] : kGsBlendOpAdd;
}

SGsBlendDesc SGBlendDesc::ToDevice() const
{
    SGsBlendDesc desc{};
    desc.alphaToCoverage = alphaToCoverage;
    desc.independentBlend = independentBlend;
    // Disabled targets are translated too, so their write masks still reach the device.
    for (u32 i = 0; i < kGsMaxRenderTargets; ++i)
    {
        const SGBlendTarget& from = targets[i];
        SGsTargetBlendDesc& to = desc.targets[i];
        to.enable = from.enable;
        to.srcBlend = GetDeviceBlendFactor(from.srcColour);
        to.destBlend = GetDeviceBlendFactor(from.destColour);
        to.blendOp = GetDeviceBlendOp(from.colourOp);
        to.srcBlendAlpha = GetDeviceBlendFactor(from.srcAlpha);
        to.destBlendAlpha = GetDeviceBlendFactor(from.destAlpha);
        to.blendOpAlpha = GetDeviceBlendOp(from.alphaOp);
        to.writeMask = from.writeMask;
    }
    return desc;
}

SGBlendDesc MakeBlendDescription(u32 mode, u32 writeMask)
{
    SGBlendDesc desc{};
    // Starts with blending off and the caller's mask on every target; modes that don't call blend
    // keep that. The values are positional and must follow the member order of SGBlendTarget.
    for (SGBlendTarget& target : desc.targets)
        target = SGBlendTarget{0, kBlendOpAdd, kBlendOpAdd, kBlendOne, kBlendZero, kBlendOne, kBlendZero, writeMask};
    SGBlendTarget& first = desc.targets[0];
    // Colour source, destination and operation, then the alpha ones, of the modes that blend.
    auto blend = [&first](u32 src, u32 dest, u32 op, u32 srcAlpha, u32 destAlpha, u32 alphaOp) {
        // Only target 0 is changed; the others stay disabled whatever the mode.
        first.enable = 1;
        first.srcColour = src;
        first.destColour = dest;
        first.colourOp = op;
        first.srcAlpha = srcAlpha;
        first.destAlpha = destAlpha;
        first.alphaOp = alphaOp;
    };
    switch (mode)
    {
    case 1:
        blend(kBlendOne, kBlendOne, kBlendOpAdd, kBlendOne, kBlendOne, kBlendOpAdd);
        break;
    case 2:
        blend(kBlendOne, kBlendOne, kBlendOpSubtract, kBlendOne, kBlendOne, kBlendOpSubtract);
        break;
    case 3:
        // The source is multiplied by the destination: 0.5 over 0.4 gives 0.2.
        blend(kBlendDestColour, kBlendZero, kBlendOpAdd, kBlendOne, kBlendOne, kBlendOpAdd);
        break;
    case 4:
    case 13:
        blend(kBlendOne, kBlendOne, kBlendOpMin, kBlendOne, kBlendOne, kBlendOpMin);
        break;
    case 5:
    case 14:
        blend(kBlendOne, kBlendOne, kBlendOpMax, kBlendOne, kBlendOne, kBlendOpMax);
        break;
    case 6:
        blend(kBlendOne, kBlendInvDestColour, kBlendOpAdd, kBlendOne, kBlendOne, kBlendOpAdd);
        break;
    case 7:
        // Mixes by source alpha: source 0.8 with alpha 0.25 over 0.4 gives 0.2 + 0.3 = 0.5.
        blend(kBlendSrcAlpha, kBlendInvSrcAlpha, kBlendOpAdd, kBlendOne, kBlendOne, kBlendOpAdd);
        break;
    case 8:
        blend(kBlendSrcAlpha, kBlendOne, kBlendOpAdd, kBlendOne, kBlendOne, kBlendOpAdd);
        break;
    case 9:
        blend(kBlendSrcAlpha, kBlendOne, kBlendOpSubtract, kBlendOne, kBlendOne, kBlendOpSubtract);
        break;
    case 10:
        blend(kBlendSrcAlpha, kBlendInvSrcAlpha, kBlendOpAdd, kBlendOne, kBlendOne, kBlendOpAdd);
        // Blends as mode 7 does, but target 0 gets this fixed mask in place of the caller's.
        first.writeMask = 7;
        break;
    case 11:
        // The source colour is added unscaled, which suits colours already multiplied by their
        // alpha. Alpha accumulates the same way: 0.25 over 0.5 gives 0.25 + 0.375 = 0.625.
        blend(kBlendOne, kBlendInvSrcAlpha, kBlendOpAdd, kBlendOne, kBlendInvSrcAlpha, kBlendOpAdd);
        break;
    case 12:
        // The destination is scaled by a second source colour, so the pixel shader has to output
        // one.
        blend(kBlendOne, kBlendSrc1Colour, kBlendOpAdd, kBlendOne, kBlendOne, kBlendOpAdd);
        break;
    case 15:
        // Blending stays off; alpha affects the sample coverage instead.
        desc.alphaToCoverage = 1;
        break;
    case 16:
        // Clears the mask on every target, so the writeMask argument has no effect in this mode.
        for (SGBlendTarget& target : desc.targets)
            target.writeMask = 0;
        break;
    case 17:
        blend(kBlendOne, kBlendOne, kBlendOpRevSubtract, kBlendOne, kBlendOne, kBlendOpRevSubtract);
        break;
    // Mode 0 and unknown modes keep the unblended start values.
    default:
        break;
    }
    return desc;
}
} // namespace NZyrEngine
