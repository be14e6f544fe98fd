#pragma once

#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
// The engine's own descriptions of samplers, rasterizer, depth-stencil and blend states, in engine codes, with the
// keys that share their device objects and the conversions to the device's descriptions.

// Engine address codes: 0 wrap, 1 border, 2 and 3 clamp, 4 mirror, 5-7 mirror once.
constexpr u32 kSamplerAddressWrap = 0;
constexpr u32 kSamplerAddressBorder = 1;
constexpr u32 kSamplerAddressClamp = 2;
constexpr u32 kSamplerAddressMirror = 4;
constexpr u32 kSamplerAddressMirrorOnce = 5;

// A sampler as shader sets describe it (32 bytes).
struct SGSamplerDesc
{
    // The sampler's name symbol; with engineSampler set, the engine sampler of that name.
    u64 name = 0;
    u32 addressU = kSamplerAddressWrap;
    u32 addressV = kSamplerAddressWrap;
    u32 addressW = kSamplerAddressWrap;
    u8 minLod = 0;
    u8 maxLod = 12;
    // 2 or more selects anisotropic filtering.
    u8 maxAnisotropy = 1;
    u8 engineSampler = 0;
    f32 mipBias = 0.0f;
    u8 minLinear = 1;
    u8 magLinear = 1;
    u8 mipLinear = 0;
    u8 slot = 0xFF;

    // Bits 0-2, 3-5, 6-8 the address codes; 9-14 and 15-20 the LOD bytes (low 6 bits); 21-23 (anisotropy − 1)
    // modulo 8; bits 27, 28, 29 the minification, magnification and mip flags; 32-63 the mip bias's bits.
    u64 GetKey() const;
    // The device description: anisotropic above anisotropy 1, else the filter of the three flags; comparison
    // always, border (0, 0, 0, 0), the LOD bytes as floats.
    SGsSamplerDesc ToDevice() const;
};
static_assert(sizeof(SGSamplerDesc) == 32);

// The device address mode of an engine address code.
u32 GetDeviceAddressMode(u32 code);

// Engine cull codes.
constexpr u32 kCullBack = 0;
constexpr u32 kCullFront = 1;
constexpr u32 kCullNone = 2;
constexpr u32 kSamplePositionCount = 16;

struct SGRasterizerDesc
{
    u32 cull = kCullBack;
    u32 wireframe = 0;
    i32 depthBias = 0;
    u32 depthClip = 0;
    u32 programmableSamplePositions = 0;
    u32 interleavedSampling = 0;
    u32 sampleCount = 1;
    // Sample positions in pixels, x then y.
    f32 samplePositions[kSamplePositionCount][2];

    SGRasterizerDesc();
    // Bits 0-1 cull, bit 2 wireframe, bits 3-34 the depth bias as u32, bit 36 depth clip; the sample settings
    // take no part.
    u64 GetKey() const;
    // The device description: counter-clockwise fronts, no bias clamp or slope, scissor and multisample on.
    SGsRasterizerDesc ToDevice() const;
};

// What a driver with programmable sample positions takes for a rasterizer: the device description, the sample
// settings and each sample position in sixteenths of a pixel, floor(v × 16 + 0.5) clamped to a byte (NaN: 0).
// This platform's devices take no such state; the description is built for drivers that do.
struct SGSamplePositionRasterizerDesc
{
    SGsRasterizerDesc device;
    u32 programmableSamplePositions;
    u32 interleavedSampling;
    u32 forcedSampleCount;
    u8 sampleCount;
    u8 positionX[kSamplePositionCount];
    u8 positionY[kSamplePositionCount];
};
SGSamplePositionRasterizerDesc MakeSamplePositionRasterizerDesc(const SGRasterizerDesc& desc);

// Engine comparison codes 0 never … 7 always and stencil operations 0 keep … 7 invert (in the order keep, zero,
// replace, increment saturated, decrement saturated, increment, decrement, invert).
constexpr u32 kCompareNever = 0, kCompareLess = 1, kCompareEqual = 2, kCompareLessEqual = 3, kCompareGreater = 4,
              kCompareNotEqual = 5, kCompareGreaterEqual = 6, kCompareAlways = 7;
constexpr u32 kStencilOpKeep = 0, kStencilOpZero = 1, kStencilOpReplace = 2;
// Stencil modes: off, on with both faces as the front, on with separate faces.
constexpr u32 kStencilOff = 0, kStencilSameFaces = 1, kStencilSeparateFaces = 2;

struct SGStencilFace
{
    u32 failOp = kStencilOpKeep;
    u32 depthFailOp = kStencilOpKeep;
    u32 passOp = kStencilOpReplace;
    u32 comparison = kCompareAlways;
};

struct SGDepthStencilDesc
{
    u32 depthTest = 1;
    u32 depthWrite = 1;
    u32 depthComparison = kCompareLess;
    u32 stencilMode = kStencilOff;
    SGStencilFace front;
    SGStencilFace back;
    u8 readMask = 0xFF;
    u8 writeMask = 0xFF;
    u8 stencilReference = 0;

    // Every member packed: bits 0 test, 1 write, 2-4 comparison, 5-6 stencil mode, 7-14 read mask, 15-22 write
    // mask, 23-30 reference, 31-42 the front face and 43-54 the back face (3 bits per code: fail, depth fail, pass,
    // function).
    u64 GetKey() const;
    // The device description: depth on for test or write, writes by the write flag, the comparison when testing
    // else always; stencil on for modes 1 and 2, mode 1 using the front face for both.
    SGsDepthStencilDesc ToDevice() const;
};

// The device comparison function and stencil operation of engine codes.
u32 GetDeviceComparison(u32 code);
u32 GetDeviceStencilOp(u32 code);

// Engine blend factor codes 0-18 and operation codes 0-4.
constexpr u32 kBlendZero = 0, kBlendOne = 1, kBlendSrcColour = 2, kBlendInvSrcColour = 3, kBlendSrcAlpha = 4,
              kBlendInvSrcAlpha = 5, kBlendDestAlpha = 6, kBlendInvDestAlpha = 7, kBlendDestColour = 8,
              kBlendInvDestColour = 9, kBlendSrcAlphaSat = 10, kBlendFactorCode = 11, kBlendInvFactorCode = 12,
              kBlendSrc1Colour = 15, kBlendInvSrc1Colour = 16, kBlendSrc1Alpha = 17, kBlendInvSrc1Alpha = 18;
constexpr u32 kBlendOpAdd = 0, kBlendOpMin = 1, kBlendOpMax = 2, kBlendOpSubtract = 3, kBlendOpRevSubtract = 4;
constexpr u32 kBlendModeCount = 18;

struct SGBlendTarget
{
    u32 enable;
    u32 colourOp;
    u32 alphaOp;
    u32 srcColour;
    u32 destColour;
    u32 srcAlpha;
    u32 destAlpha;
    // Bits 0-3: red, green, blue, alpha written.
    u32 writeMask;
};

struct SGBlendDesc
{
    u32 alphaToCoverage;
    u32 independentBlend;
    SGBlendTarget targets[kGsMaxRenderTargets];

    // The device description: each target's enable and mask copied, its codes converted.
    SGsBlendDesc ToDevice() const;
};

// The device blend factor and operation of engine codes.
u32 GetDeviceBlendFactor(u32 code);
u32 GetDeviceBlendOp(u32 code);

// The description of an engine blend mode (0-17; others keep the defaults) with a write mask on all eight
// targets: every target starts with blending off, add, one and zero; the mode sets the first target.
SGBlendDesc MakeBlendDescription(u32 mode, u32 writeMask);
} // namespace NZyrEngine
