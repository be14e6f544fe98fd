#pragma once

// The graphics device interface that the graphics layer talks to: reference-counted objects shaped like a
// Direct3D 11 / DXGI device (factory, adapters, outputs, device, immediate context, swap chain, resources, views,
// shaders and queries), with the result codes of that family. Two devices implement it: a recording null device
// for tests and tools, and OpenGL 4.5 over EGL.

#include "base/types.h"

namespace NZyrEngine
{
// Result of a device call: 0 or a positive code on success, negative on failure.
using GsResult = i32;

constexpr GsResult kGsOk = 0;
constexpr GsResult kGsFalse = 1;
constexpr GsResult kGsErrNotImplemented = static_cast<i32>(0x80004001u);
constexpr GsResult kGsErrNoInterface = static_cast<i32>(0x80004002u);
constexpr GsResult kGsErrFail = static_cast<i32>(0x80004005u);
constexpr GsResult kGsErrOutOfMemory = static_cast<i32>(0x8007000Eu);
constexpr GsResult kGsErrInvalidArg = static_cast<i32>(0x80070057u);
constexpr GsResult kGsErrInvalidCall = static_cast<i32>(0x887A0001u);
constexpr GsResult kGsErrNotFound = static_cast<i32>(0x887A0002u);
constexpr GsResult kGsErrMoreData = static_cast<i32>(0x887A0003u);
constexpr GsResult kGsErrUnsupported = static_cast<i32>(0x887A0004u);
constexpr GsResult kGsErrDeviceRemoved = static_cast<i32>(0x887A0005u);
constexpr GsResult kGsErrWasStillDrawing = static_cast<i32>(0x887A000Au);
constexpr GsResult kGsErrNotCurrentlyAvailable = static_cast<i32>(0x887A0022u);

// True for a failed call.
constexpr bool GsFailed(GsResult result)
{
    return result < 0;
}

// Feature levels as the device reports them.
constexpr u32 kGsFeatureLevel9_1 = 0x9100;
constexpr u32 kGsFeatureLevel9_2 = 0x9200;
constexpr u32 kGsFeatureLevel9_3 = 0x9300;
constexpr u32 kGsFeatureLevel10_0 = 0xA000;
constexpr u32 kGsFeatureLevel10_1 = 0xA100;
constexpr u32 kGsFeatureLevel11_0 = 0xB000;

// Format support bit of CheckFormatSupport: 2-D textures can be made in the format.
constexpr u32 kGsFormatSupportTexture2D = 0x20;

// Driver kinds for device creation: the given adapter, or the software rasterizer.
constexpr u32 kGsDriverAdapter = 0;
constexpr u32 kGsDriverSoftware = 5;

// Element formats used by the device layer (the values of the DXGI format list).
constexpr u32 kGsFormatUnknown = 0;
constexpr u32 kGsFormatR32G32B32A32Float = 2;
constexpr u32 kGsFormatR16G16B16A16Float = 10;
constexpr u32 kGsFormatR8G8B8A8Unorm = 28;
constexpr u32 kGsFormatR32Uint = 42;
constexpr u32 kGsFormatR16Uint = 57;

// Bytes of one element of a format; 0 for formats the device layer does not know.
u32 GsFormatBytes(u32 format);

// Display-mode list flags and the mode ordering fields.
constexpr u32 kGsEnumModesInterlaced = 1;
constexpr u32 kGsEnumModesScaling = 2;

// Shader stages, in this order everywhere.
enum class EGsStage : u32
{
    Vertex = 0,
    Hull = 1,
    Domain = 2,
    Geometry = 3,
    Pixel = 4,
    Compute = 5,
};
constexpr u32 kGsStageCount = 6;

// Primitive topologies as the context takes them (the Direct3D values: 1 point list, 2 line list, 3 line strip,
// 4 triangle list, 5 triangle strip, 33 + n − 1 a patch list of n control points; 0 undefined).
constexpr u32 kGsTopologyUndefined = 0;
constexpr u32 kGsTopologyTriangleList = 4;
constexpr u32 kGsTopologyFirstPatchList = 33;

// Query kinds.
constexpr u32 kGsQueryTimestampDisjoint = 1;
constexpr u32 kGsQueryTimestamp = 2;

// Resource usage, bindings, CPU access and the other flags of a buffer.
constexpr u32 kGsUsageDefault = 0;
constexpr u32 kGsUsageImmutable = 1;
constexpr u32 kGsUsageDynamic = 2;
constexpr u32 kGsUsageStaging = 3;
constexpr u32 kGsBindVertexBuffer = 0x1;
constexpr u32 kGsBindIndexBuffer = 0x2;
constexpr u32 kGsBindConstantBuffer = 0x4;
constexpr u32 kGsBindShaderResource = 0x8;
constexpr u32 kGsBindRenderTarget = 0x20;
constexpr u32 kGsBindDepthStencil = 0x40;
constexpr u32 kGsBindUnorderedAccess = 0x80;
constexpr u32 kGsCpuAccessWrite = 0x10000;
constexpr u32 kGsCpuAccessRead = 0x20000;
constexpr u32 kGsMiscGenerateMips = 0x1;
constexpr u32 kGsMiscTextureCube = 0x4;
constexpr u32 kGsMiscDrawIndirectArgs = 0x10;
constexpr u32 kGsMiscAllowRawViews = 0x20;
constexpr u32 kGsMiscBufferStructured = 0x40;

// Depth-stencil formats of the device layer.
constexpr u32 kGsFormatD24UnormS8Uint = 45;
constexpr u32 kGsFormatD32Float = 40;

// Depth-stencil view flags (read-only depth, read-only stencil) and the parts a depth-stencil clear writes.
constexpr u32 kGsDepthViewReadOnlyDepth = 0x1;
constexpr u32 kGsDepthViewReadOnlyStencil = 0x2;
constexpr u32 kGsClearDepth = 0x1;
constexpr u32 kGsClearStencil = 0x2;

// Map kinds.
constexpr u32 kGsMapRead = 1;
constexpr u32 kGsMapWrite = 2;
constexpr u32 kGsMapWriteDiscard = 4;

// Buffer view flags: raw (byte-address) views, and for unordered access the append and counter forms.
constexpr u32 kGsBufferViewRaw = 0x1;
constexpr u32 kGsBufferViewAppend = 0x2;
constexpr u32 kGsBufferViewCounter = 0x4;

// Swap-chain flag: the swap chain may change the display mode.
constexpr u32 kGsSwapChainAllowModeSwitch = 2;
// Window-association flag: the system's Alt+Enter switching is off.
constexpr u32 kGsWindowAssociationNoAltEnter = 2;

// One display mode of an output, with its refresh rate as a fraction.
struct SGsModeDesc
{
    u32 width;
    u32 height;
    u32 refreshNumerator;
    u32 refreshDenominator;
    u32 format;
    u32 scanlineOrder;
    u32 scaling;
};

struct SGsAdapterDesc
{
    char16_t description[128];
    u32 vendorId;
    u32 deviceId;
    u64 dedicatedVideoMemory;
};

struct SGsOutputDesc
{
    // The output's device name, used to ask for its monitor's name.
    char deviceName[32];
    // The monitor's display name.
    char monitorName[128];
    // Left, top, right, bottom of the output on the desktop, in pixels.
    i32 desktopRect[4];
    // Identity of the monitor, as the window host's nearest-monitor query answers it.
    u64 monitor;
};

struct SGsTexture2DDesc
{
    u32 width;
    u32 height;
    u32 mipLevels;
    u32 arraySize;
    u32 format;
    u32 sampleCount;
    u32 usage;
    u32 bindFlags;
};

// A texture of any shape: two-dimensional (arrays, cubes as six slices each, multisampled) or three-dimensional.
struct SGsTextureDesc
{
    // 2 or 3.
    u32 dimensions;
    u32 width;
    u32 height;
    // Depth of a 3-D texture (1 otherwise).
    u32 depth;
    u32 mipLevels;
    u32 arraySize;
    u32 format;
    u32 sampleCount;
    u32 usage;
    u32 bindFlags;
    u32 cpuAccess;
    u32 miscFlags;
};

// How a view sees a texture.
enum class EGsViewDimension : u32
{
    Texture2D = 0,
    Texture2DArray = 1,
    Texture2DMultisample = 2,
    Texture2DMultisampleArray = 3,
    TextureCube = 4,
    TextureCubeArray = 5,
    Texture3D = 6,
};

// Kinds of texture view.
enum class EGsViewKind : u32
{
    ShaderResource = 0,
    RenderTarget = 1,
    DepthStencil = 2,
    UnorderedAccess = 3,
};

// A view of mips [firstMip, firstMip + mipCount) and slices (or cubes, for cube arrays) [firstSlice, …) of a
// texture in a format, with the depth-stencil read-only flags.
struct SGsTextureViewDesc
{
    u32 format;
    EGsViewDimension dimension;
    u32 firstMip;
    u32 mipCount;
    u32 firstSlice;
    u32 sliceCount;
    u32 flags;
};

// Initial data of a texture: the bytes of mip 0 and the bytes between rows.
struct SGsSubresourceData
{
    const void* data;
    u32 rowPitch;
};

struct SGsBufferDesc
{
    u64 byteWidth;
    u32 usage;
    u32 bindFlags;
    u32 cpuAccess;
    u32 miscFlags;
    // Bytes of one element of a structured buffer.
    u32 structureStride;
};

// A view over elements [firstElement, firstElement + elementCount) of a buffer, in a format (Unknown for
// structured buffers), with the buffer view flags.
struct SGsBufferViewDesc
{
    u32 format;
    u32 firstElement;
    u32 elementCount;
    u32 flags;
};

// What a map gives: the bytes and the distance between rows and between slices.
struct SGsMapped
{
    void* data;
    u32 rowPitch;
    u32 depthPitch;
};

struct SGsBox
{
    u32 left, top, front, right, bottom, back;
};

struct SGsViewport
{
    f32 x, y, width, height, minDepth, maxDepth;
};

// A rectangle: left, top, right, bottom.
struct SGsRect
{
    i32 left, top, right, bottom;
};

struct SGsSwapChainDesc
{
    SGsModeDesc mode;
    u32 sampleCount;
    u32 bufferCount;
    // The output window (the window host's handle).
    void* window;
    u32 windowed;
    u32 flags;
};

// The timestamp-disjoint query's data.
struct SGsTimestampDisjoint
{
    u64 frequency;
    u32 disjoint;
};

// One element written by a stream-output stage: the stream, the output named by semantic and index, its first and
// count of components, and the target slot it goes to.
struct SGsStreamOutputEntry
{
    u32 stream;
    const char* semanticName;
    u32 semanticIndex;
    u8 startComponent;
    u8 componentCount;
    u8 outputSlot;
};
// The rasterized-stream value of a stream-output stage that rasterizes nothing.
constexpr u32 kGsNoRasterizedStream = 0xFFFFFFFFu;
constexpr u32 kGsMaxStreamOutputTargets = 4;

// One element of an input layout: where a vertex shader input of a semantic reads its data.
struct SGsInputElementDesc
{
    const char* semanticName;
    u32 semanticIndex;
    u32 format;
    // The vertex stream (input slot).
    u32 inputSlot;
    u32 alignedByteOffset;
    // 1: advances per instance, every instanceStepRate instances.
    u32 perInstance;
    u32 instanceStepRate;
};

// Sampler filters: the all-point filter 0 plus the linear bits; anisotropic; the comparison bit.
constexpr u32 kGsFilterMipLinear = 0x1;
constexpr u32 kGsFilterMagLinear = 0x4;
constexpr u32 kGsFilterMinLinear = 0x10;
constexpr u32 kGsFilterAnisotropic = 0x55;
constexpr u32 kGsFilterComparison = 0x80;

// Texture address modes.
constexpr u32 kGsAddressWrap = 1;
constexpr u32 kGsAddressMirror = 2;
constexpr u32 kGsAddressClamp = 3;
constexpr u32 kGsAddressBorder = 4;
constexpr u32 kGsAddressMirrorOnce = 5;

// Comparison functions.
constexpr u32 kGsComparisonNever = 1;
constexpr u32 kGsComparisonLess = 2;
constexpr u32 kGsComparisonEqual = 3;
constexpr u32 kGsComparisonLessEqual = 4;
constexpr u32 kGsComparisonGreater = 5;
constexpr u32 kGsComparisonNotEqual = 6;
constexpr u32 kGsComparisonGreaterEqual = 7;
constexpr u32 kGsComparisonAlways = 8;

struct SGsSamplerDesc
{
    u32 filter;
    u32 addressU;
    u32 addressV;
    u32 addressW;
    f32 mipLodBias;
    u32 maxAnisotropy;
    u32 comparison;
    f32 borderColour[4];
    f32 minLod;
    f32 maxLod;
};

// Fill and cull modes.
constexpr u32 kGsFillWireframe = 2;
constexpr u32 kGsFillSolid = 3;
constexpr u32 kGsCullNone = 1;
constexpr u32 kGsCullFront = 2;
constexpr u32 kGsCullBack = 3;

struct SGsRasterizerDesc
{
    u32 fillMode;
    u32 cullMode;
    u32 frontCounterClockwise;
    i32 depthBias;
    f32 depthBiasClamp;
    f32 slopeScaledDepthBias;
    u32 depthClip;
    u32 scissor;
    u32 multisample;
    u32 antialiasedLine;
};

// Blend factors.
constexpr u32 kGsBlendZero = 1;
constexpr u32 kGsBlendOne = 2;
constexpr u32 kGsBlendSrcColour = 3;
constexpr u32 kGsBlendInvSrcColour = 4;
constexpr u32 kGsBlendSrcAlpha = 5;
constexpr u32 kGsBlendInvSrcAlpha = 6;
constexpr u32 kGsBlendDestAlpha = 7;
constexpr u32 kGsBlendInvDestAlpha = 8;
constexpr u32 kGsBlendDestColour = 9;
constexpr u32 kGsBlendInvDestColour = 10;
constexpr u32 kGsBlendSrcAlphaSaturate = 11;
constexpr u32 kGsBlendFactor = 14;
constexpr u32 kGsBlendInvFactor = 15;
constexpr u32 kGsBlendSrc1Colour = 16;
constexpr u32 kGsBlendInvSrc1Colour = 17;
constexpr u32 kGsBlendSrc1Alpha = 18;
constexpr u32 kGsBlendInvSrc1Alpha = 19;

// Blend operations.
constexpr u32 kGsBlendOpAdd = 1;
constexpr u32 kGsBlendOpSubtract = 2;
constexpr u32 kGsBlendOpRevSubtract = 3;
constexpr u32 kGsBlendOpMin = 4;
constexpr u32 kGsBlendOpMax = 5;

constexpr u32 kGsMaxRenderTargets = 8;

struct SGsTargetBlendDesc
{
    u32 enable;
    u32 srcBlend;
    u32 destBlend;
    u32 blendOp;
    u32 srcBlendAlpha;
    u32 destBlendAlpha;
    u32 blendOpAlpha;
    // Bits 0-3: red, green, blue, alpha written.
    u32 writeMask;
};

struct SGsBlendDesc
{
    u32 alphaToCoverage;
    u32 independentBlend;
    SGsTargetBlendDesc targets[kGsMaxRenderTargets];
};

// Stencil operations.
constexpr u32 kGsStencilKeep = 1;
constexpr u32 kGsStencilZero = 2;
constexpr u32 kGsStencilReplace = 3;
constexpr u32 kGsStencilIncrementSaturate = 4;
constexpr u32 kGsStencilDecrementSaturate = 5;
constexpr u32 kGsStencilInvert = 6;
constexpr u32 kGsStencilIncrement = 7;
constexpr u32 kGsStencilDecrement = 8;

struct SGsStencilFaceDesc
{
    u32 failOp;
    u32 depthFailOp;
    u32 passOp;
    u32 comparison;
};

struct SGsDepthStencilDesc
{
    u32 depthEnable;
    // 1: depth writes on.
    u32 depthWrite;
    u32 depthComparison;
    u32 stencilEnable;
    u32 stencilReadMask;
    u32 stencilWriteMask;
    SGsStencilFaceDesc front;
    SGsStencilFaceDesc back;
};

// Every device object: counted references; the last Release destroys it.
class IGsObject
{
public:
    // Adds a reference; the new count.
    virtual u32 AddRef() = 0;
    // Drops a reference; the new count (0: the object is gone).
    virtual u32 Release() = 0;

protected:
    virtual ~IGsObject() = default;
};

enum class EGsResourceKind : u32
{
    Buffer = 0,
    Texture2D = 1,
};

// A buffer or a texture.
class IGsResource : public IGsObject
{
public:
    virtual EGsResourceKind GetKind() const = 0;
    // The texture's description (zeros for a buffer).
    virtual void GetTexture2DDesc(SGsTexture2DDesc* out) const = 0;
    // The buffer's description (zeros for a texture).
    virtual void GetBufferDesc(SGsBufferDesc* out) const = 0;
    // The description of a texture made by CreateTexture (zeros otherwise).
    virtual void GetTextureDesc(SGsTextureDesc* out) const = 0;
    // Names the object for debugging tools.
    virtual void SetDebugName(const char* name) = 0;
};

// A render-target, shader-resource or unordered-access view.
class IGsView : public IGsObject
{
public:
    // The viewed resource, with a reference for the caller.
    virtual void GetResource(IGsResource** out) = 0;
    virtual void SetDebugName(const char* name) = 0;
    // What a texture view sees (format, shape, mips, slices, depth flags); false, nothing written, for a view of a
    // buffer.
    virtual bool GetTextureViewDesc(SGsTextureViewDesc* out) = 0;
};

class IGsShader : public IGsObject
{
public:
    virtual EGsStage GetStage() const = 0;
    // The name the shader's code gives itself.
    virtual const char* GetName() const = 0;
};

class IGsQuery : public IGsObject
{
public:
    virtual u32 GetQueryKind() const = 0;
};

enum class EGsStateKind : u32
{
    InputLayout = 0,
    Sampler = 1,
    Rasterizer = 2,
    Blend = 3,
    DepthStencil = 4,
};

// A pipeline state object (rasterizer, blend, depth-stencil, sampler, input layout).
class IGsState : public IGsObject
{
public:
    virtual EGsStateKind GetStateKind() const = 0;
};

class IGsOutput : public IGsObject
{
public:
    virtual GsResult GetDesc(SGsOutputDesc* out) = 0;
    // With modes null: the number of modes into count. Otherwise writes at most *count modes;
    // kGsErrMoreData when there are more.
    virtual GsResult GetDisplayModeList(u32 format, u32 flags, u32* count, SGsModeDesc* modes) = 0;
    // The listed mode closest to the wanted one: same size when listed, refresh rate nearest.
    virtual GsResult FindClosestMatchingMode(const SGsModeDesc& wanted, SGsModeDesc* out) = 0;
};

class IGsAdapter : public IGsObject
{
public:
    virtual GsResult GetDesc(SGsAdapterDesc* out) = 0;
    // Output index → output with a reference for the caller; kGsErrNotFound past the last.
    virtual GsResult EnumOutputs(u32 index, IGsOutput** out) = 0;
};

class IGsContext;

class IGsDevice : public IGsObject
{
public:
    // Makes a shader of a stage from its blob; kGsErrInvalidArg for a malformed blob.
    virtual GsResult CreateShader(EGsStage stage, const void* blob, u64 size, IGsShader** out) = 0;
    virtual GsResult CreateTexture2D(const SGsTexture2DDesc& desc, const SGsSubresourceData* initial,
                                     IGsResource** out) = 0;
    // A render-target view of the whole of mip 0.
    virtual GsResult CreateRenderTargetView(IGsResource* resource, IGsView** out) = 0;
    // A texture of the description with one initial-data entry per subresource (each slice's mips in order) or
    // none; kGsErrInvalidArg for a size 0, an unknown format, an immutable texture without data or a staging one
    // bound to the pipeline.
    virtual GsResult CreateTexture(const SGsTextureDesc& desc, const SGsSubresourceData* initial,
                                   IGsResource** out) = 0;
    // A view of a texture made by CreateTexture; kGsErrInvalidArg past its mips or slices or for a use it is not
    // bound for.
    virtual GsResult CreateTextureView(IGsResource* texture, EGsViewKind kind, const SGsTextureViewDesc& desc,
                                       IGsView** out) = 0;
    // A depth-stencil view of mip 0 of a texture in a depth format, with the read-only flags.
    virtual GsResult CreateDepthStencilView(IGsResource* resource, u32 flags, IGsView** out) = 0;
    // A buffer of the description with optional initial bytes (byteWidth of them); kGsErrInvalidArg for size 0,
    // an immutable buffer without data or a structured buffer without stride.
    virtual GsResult CreateBuffer(const SGsBufferDesc& desc, const void* initial, IGsResource** out) = 0;
    // Shader-resource and unordered-access views of part of a buffer; kGsErrInvalidArg past its end, for a buffer
    // not bound for that use, or for an unknown format outside a structured or raw view.
    virtual GsResult CreateBufferShaderResourceView(IGsResource* buffer, const SGsBufferViewDesc& desc,
                                                    IGsView** out) = 0;
    virtual GsResult CreateBufferUnorderedAccessView(IGsResource* buffer, const SGsBufferViewDesc& desc,
                                                     IGsView** out) = 0;
    virtual GsResult CreateQuery(u32 kind, IGsQuery** out) = 0;
    // An input layout of the elements for the vertex shader whose blob is given; kGsErrInvalidArg for a malformed
    // blob or for a shader input that no element feeds (elements the shader does not read are allowed).
    // A geometry stage that passes the vertices of a vertex shader's code through and writes the entries to the
    // stream-output targets (strides in bytes per target slot); rasterizedStream kGsNoRasterizedStream draws
    // nothing.
    virtual GsResult CreateStreamOutputShader(const void* vertexBlob, u64 size, const SGsStreamOutputEntry* entries,
                                              u32 entryCount, const u32* strides, u32 strideCount,
                                              u32 rasterizedStream, IGsShader** out) = 0;
    virtual GsResult CreateInputLayout(const SGsInputElementDesc* elements, u32 count, const void* blob, u64 size,
                                       IGsState** out) = 0;
    virtual GsResult CreateSamplerState(const SGsSamplerDesc& desc, IGsState** out) = 0;
    virtual GsResult CreateRasterizerState(const SGsRasterizerDesc& desc, IGsState** out) = 0;
    virtual GsResult CreateBlendState(const SGsBlendDesc& desc, IGsState** out) = 0;
    virtual GsResult CreateDepthStencilState(const SGsDepthStencilDesc& desc, IGsState** out) = 0;
    virtual GsResult SetMaximumFrameLatency(u32 frames) = 0;
    // The immediate context, with a reference for the caller.
    virtual void GetImmediateContext(IGsContext** out) = 0;
    // The feature level the device was made at.
    virtual u32 GetFeatureLevel() { return kGsFeatureLevel11_0; }
    // The kGsFormatSupport bits of a format into *support; kGsErrInvalidArg for format 0.
    virtual GsResult CheckFormatSupport(u32 format, u32* support)
    {
        *support = format != kGsFormatUnknown ? kGsFormatSupportTexture2D : 0u;
        return format != kGsFormatUnknown ? kGsOk : kGsErrInvalidArg;
    }
};

// The immediate context: state, draws, clears, copies and queries.
class IGsContext : public IGsObject
{
public:
    virtual void ClearState() = 0;
    virtual void IASetPrimitiveTopology(u32 topology) = 0;
    virtual void IASetInputLayout(IGsState* layout) = 0;
    virtual void IASetIndexBuffer(IGsResource* buffer, u32 format, u32 offset) = 0;
    virtual void IASetVertexBuffers(u32 start, u32 count, IGsResource* const* buffers, const u32* strides,
                                    const u32* offsets) = 0;
    virtual void SetShader(EGsStage stage, IGsShader* shader) = 0;
    virtual void SetShaderResources(EGsStage stage, u32 start, u32 count, IGsView* const* views) = 0;
    virtual void SetSamplers(EGsStage stage, u32 start, u32 count, IGsState* const* samplers) = 0;
    virtual void SetConstantBuffers(EGsStage stage, u32 start, u32 count, IGsResource* const* buffers) = 0;
    // Compute-stage unordered-access views; counts null leaves the hidden counters alone.
    virtual void SetUnorderedAccessViews(u32 start, u32 count, IGsView* const* views, const u32* counts) = 0;
    virtual void OMSetRenderTargets(u32 count, IGsView* const* views, IGsView* depth) = 0;
    virtual void RSSetState(IGsState* state) = 0;
    // Blend state (null: blending off, all channels written) with the blend factor and the sample mask.
    virtual void OMSetBlendState(IGsState* state, const f32 factor[4], u32 sampleMask) = 0;
    // Depth-stencil state (null: depth test less with writes, no stencil) with the stencil reference.
    virtual void OMSetDepthStencilState(IGsState* state, u32 stencilReference) = 0;
    virtual void RSSetViewports(u32 count, const SGsViewport* viewports) = 0;
    virtual void RSSetScissorRects(u32 count, const SGsRect* rects) = 0;
    virtual void Draw(u32 vertexCount, u32 startVertex) = 0;
    virtual void DrawIndexed(u32 indexCount, u32 startIndex, i32 baseVertex) = 0;
    virtual void DrawIndexedInstanced(u32 indexCount, u32 instanceCount, u32 startIndex, i32 baseVertex,
                                      u32 startInstance) = 0;
    virtual void DrawInstanced(u32 vertexCount, u32 instanceCount, u32 startVertex, u32 startInstance) = 0;
    // The stream-output targets: count buffers (at most 4, the rest unbound) written from the byte offsets.
    virtual void SOSetTargets(u32 count, IGsResource* const* buffers, const u32* offsets) = 0;
    virtual void DrawIndexedInstancedIndirect(IGsResource* arguments, u32 offset) = 0;
    virtual void DrawInstancedIndirect(IGsResource* arguments, u32 offset) = 0;
    virtual void Dispatch(u32 x, u32 y, u32 z) = 0;
    virtual void DispatchIndirect(IGsResource* arguments, u32 offset) = 0;
    virtual void ClearRenderTargetView(IGsView* view, const f32 colour[4]) = 0;
    // Clears the depth and/or stencil (kGsClearDepth, kGsClearStencil) of a depth-stencil view.
    virtual void ClearDepthStencilView(IGsView* view, u32 clearFlags, f32 depth, u8 stencil) = 0;
    virtual void ClearUnorderedAccessViewUint(IGsView* view, const u32 values[4]) = 0;
    // Fills every mip below the first of the texture a shader-resource view sees, each from the one above it.
    virtual void GenerateMips(IGsView* view) = 0;
    virtual void CopyResource(IGsResource* destination, IGsResource* source) = 0;
    virtual void CopySubresourceRegion(IGsResource* destination, u32 destinationSubresource, u32 x, u32 y, u32 z,
                                       IGsResource* source, u32 sourceSubresource, const SGsBox* box) = 0;
    virtual void ResolveSubresource(IGsResource* destination, u32 destinationSubresource, IGsResource* source,
                                    u32 sourceSubresource, u32 format) = 0;
    virtual void CopyStructureCount(IGsResource* destination, u32 offset, IGsView* source) = 0;
    // Maps a subresource for the CPU (a dynamic buffer with write-discard, a staging one to read or write).
    virtual GsResult Map(IGsResource* resource, u32 subresource, u32 mapKind, SGsMapped* out) = 0;
    virtual void Unmap(IGsResource* resource, u32 subresource) = 0;
    virtual void Begin(IGsQuery* query) = 0;
    virtual void End(IGsQuery* query) = 0;
    // kGsOk with the data, kGsFalse while it is not ready yet.
    virtual GsResult GetData(IGsQuery* query, void* data, u32 size, u32 flags) = 0;
};

class IGsSwapChain : public IGsObject
{
public:
    virtual GsResult Present(u32 syncInterval, u32 flags) = 0;
    // Back buffer index as a texture, with a reference for the caller.
    virtual GsResult GetBuffer(u32 index, IGsResource** out) = 0;
    virtual GsResult ResizeBuffers(u32 count, u32 width, u32 height, u32 format, u32 flags) = 0;
    virtual GsResult ResizeTarget(const SGsModeDesc& mode) = 0;
    // Enters exclusive full screen on the output (null: the window's), or leaves it.
    virtual GsResult SetFullscreenState(bool fullscreen, IGsOutput* output) = 0;
    virtual GsResult GetFullscreenState(bool* fullscreen) = 0;
    virtual GsResult GetDesc(SGsSwapChainDesc* out) = 0;
};

class IGsFactory : public IGsObject
{
public:
    // Adapter index → adapter with a reference for the caller; kGsErrNotFound past the last.
    virtual GsResult EnumAdapters(u32 index, IGsAdapter** out) = 0;
    virtual GsResult CreateSwapChain(IGsDevice* device, const SGsSwapChainDesc& desc, IGsSwapChain** out) = 0;
    virtual GsResult MakeWindowAssociation(void* window, u32 flags) = 0;
};

// The window functions the display needs: placement, borders and the monitor under a rectangle.
class IGsWindowHost
{
public:
    virtual ~IGsWindowHost() = default;
    // The window's frame: left, top, right, bottom in desktop pixels; false for an unknown window.
    virtual bool GetWindowRect(void* window, i32 out[4]) = 0;
    virtual bool IsBorderless(void* window) = 0;
    // Borderless (popup) or with its normal frame; a borderless window is shown.
    virtual void SetBorderless(void* window, bool borderless) = 0;
    // Places the frame's top-left corner at (left, top) with a client area of width × height.
    virtual void PlaceWindow(void* window, i32 left, i32 top, u32 width, u32 height) = 0;
    // Resizes the client area keeping the window's position.
    virtual void SetClientSize(void* window, u32 width, u32 height) = 0;
    // The monitor nearest to a rectangle (left, top, right, bottom), as output descriptions name monitors.
    virtual u64 MonitorFromRect(const i32 rect[4]) = 0;
};

// What the graphics layer is started on: the factory, device creation and the window host.
class IGsPlatform
{
public:
    virtual ~IGsPlatform() = default;
    virtual GsResult CreateFactory(IGsFactory** out) = 0;
    // A device on the adapter (kGsDriverAdapter) or on the software rasterizer (kGsDriverSoftware, no adapter),
    // its feature level and its immediate context.
    virtual GsResult CreateDevice(IGsAdapter* adapter, u32 driver, IGsDevice** device, u32* featureLevel,
                                  IGsContext** context) = 0;
    virtual IGsWindowHost* GetWindowHost() = 0;
    // Asks that the next factory's adapters run on the software rasterizer (the device's software flag); called
    // before CreateFactory.
    virtual void PreferSoftwareRasterizer(bool) {}
    // Called when graphics shuts down: lets go of the window system the outputs were listed from. The next
    // CreateFactory takes it again.
    virtual void ReleaseWindowSystem() {}
};

// Releases an object when the pointer holds one and clears the pointer.
template <typename T>
inline void SafeRelease(T** object)
{
    if (object != nullptr && *object != nullptr)
    {
        (*object)->Release();
        *object = nullptr;
    }
}
} // namespace NZyrEngine
