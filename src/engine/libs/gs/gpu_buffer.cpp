/*
 * Creates, binds, maps and releases GPU buffers. Each creator of CGBuffer builds a descriptor with
 * BufferDesc and UsableWithoutData and hands it to Make, which creates the buffer and its views on
 * gContext's device. The fields for layout, kind and slot are written only after Make succeeds, so
 * a failed creation leaves the released state behind. BindConstantBuffer and CreateRangeView later
 * read those fields to choose the slot and the view format. The free functions at the end work
 * without a CGBuffer and hand a bare resource or view to the caller.
 */
#include "gs/gpu_buffer.h"

#include "gs/engine_formats.h"

#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Picks the usage by a fixed precedence: a GPU write beats the dynamic request. A buffer asked to
// be both gets default usage and no CPU access, although the creators still record the request in
// the dynamic field. Misc flags and structure stride stay zero here for the creators that need
// them.
SGsBufferDesc BufferDesc(u64 bytes, u32 bindFlags, bool gpuWrites, bool isDynamic)
{
    SGsBufferDesc desc{};
    desc.byteWidth = bytes;
    desc.bindFlags = bindFlags;
    if (gpuWrites)
        desc.usage = kGsUsageDefault;
    else if (isDynamic)
    {
        desc.usage = kGsUsageDynamic;
        desc.cpuAccess = kGsCpuAccessWrite;
    }
    else
        desc.usage = kGsUsageImmutable;
    return desc;
}

// Null objects and null or empty names are skipped, so callers can pass on an optional name or a
// view that was never made without testing first.
void NameObject(IGsResource* resource, const char* name)
{
    if (resource != nullptr && name != nullptr && name[0] != '\0')
        resource->SetDebugName(name);
}

void NameView(IGsView* view, const char* name)
{
    if (view != nullptr && name != nullptr && name[0] != '\0')
        view->SetDebugName(name);
}

// A usage the device allows for a buffer it cannot fill otherwise: immutable without data becomes default, so
// that an empty buffer the CPU never writes still exists.
void UsableWithoutData(SGsBufferDesc* desc, const void* initial)
{
    if (desc->usage == kGsUsageImmutable && initial == nullptr)
        desc->usage = kGsUsageDefault;
}
} // namespace

// Replaces whatever the record held. The old buffer goes first, even before the device is checked,
// so a failed call never leaves the previous buffer in place. A null view descriptor means that
// view is not wanted.
bool CGBuffer::Make(const SGsBufferDesc& desc, const void* initial, const SGsBufferViewDesc* srvDesc,
                    const SGsBufferViewDesc* uavDesc, const char* debugName)
{
    Release();
    IGsDevice* device = gContext.device;
    if (device == nullptr)
        return false;
    // The new objects stay in locals until everything has succeeded; the members therefore hold
    // either a complete set or nothing.
    IGsResource* made = nullptr;
    if (GsFailed(device->CreateBuffer(desc, initial, &made)))
        return false;
    IGsView* shaderView = nullptr;
    IGsView* unorderedView = nullptr;
    // The tests short-circuit: when the shader view is refused, the unordered view is not
    // attempted and its pointer stays null. When only the second is refused, the first already
    // exists and has to be released below along with the buffer.
    if ((srvDesc != nullptr && GsFailed(device->CreateBufferShaderResourceView(made, *srvDesc, &shaderView))) ||
        (uavDesc != nullptr && GsFailed(device->CreateBufferUnorderedAccessView(made, *uavDesc, &unorderedView))))
    {
        SafeRelease(&shaderView);
        SafeRelease(&unorderedView);
        made->Release();
        return false;
    }
    NameObject(made, debugName);
    NameView(shaderView, debugName);
    NameView(unorderedView, debugName);
    buffer = made;
    srv = shaderView;
    uav = unorderedView;
    return true;
}

// Needs no element format: the views use the unknown format and the device takes the element size
// from structureStride.
void CGBuffer::CreateStructuredBuffer(u16 elementStride, u32 elementCount, u8 isDynamic, u32 unorderedAccess,
                                      u32 append, u32 counter, u32 gpuWritable, const void* initial,
                                      const char* debugName)
{
    const bool gpuWrites = unorderedAccess != 0 || gpuWritable != 0;
    // The count is widened before multiplying, since the product can exceed 32 bits: 67108864
    // elements of 64 bytes make 4294967296 bytes, which would wrap to 0 in a u32.
    SGsBufferDesc desc = BufferDesc(static_cast<u64>(elementCount) * elementStride,
                                    kGsBindShaderResource | (unorderedAccess != 0 ? kGsBindUnorderedAccess : 0u),
                                    gpuWrites, isDynamic != 0);
    desc.miscFlags = kGsMiscBufferStructured;
    desc.structureStride = elementStride;
    UsableWithoutData(&desc, initial);
    const SGsBufferViewDesc srvDesc{GsFormat::Unknown, 0, elementCount, 0};
    // Counter takes precedence when both flags are set. The flags matter only with unordered
    // access, because otherwise no unordered descriptor is passed to Make.
    const u32 uavFlags = counter != 0 ? kGsBufferViewCounter : (append != 0 ? kGsBufferViewAppend : 0u);
    const SGsBufferViewDesc uavDesc{GsFormat::Unknown, 0, elementCount, uavFlags};
    if (!Make(desc, initial, &srvDesc, unorderedAccess != 0 ? &uavDesc : nullptr, debugName))
        return;
    stride = elementStride;
    count = elementCount;
    format = kEngineFormatNone;
    kind = kBufferStructured;
    slot = kNoConstantSlot;
    dynamic = isDynamic;
    gpuwritable = gpuWrites ? 1 : 0;
}

// Derives the element size and the device format from the engine format code. One view descriptor
// serves both the shader-resource and the unordered-access view, since both cover the same
// elements in the same format.
void CGBuffer::CreateTypedBuffer(u32 elementCount, u32 formatCode, u8 isDynamic, u32 unorderedAccess,
                                 u32 gpuWritable, const void* initial, const char* debugName)
{
    const u32 bytes = GetEngineFormatBytes(formatCode);
    const u32 deviceFormat = GetEngineFormatDevice(formatCode);
    // Refuses codes with no byte size, block-compressed formats and codes from the first depth
    // format upward. Make is not reached on this path, so the old buffer is released here to give
    // the same result as a refused creation.
    if (bytes == 0 || IsEngineFormatBlockCompressed(formatCode) || formatCode >= kEngineFormatFirstDepth)
    {
        Release();
        return;
    }
    const bool gpuWrites = unorderedAccess != 0 || gpuWritable != 0;
    SGsBufferDesc desc = BufferDesc(static_cast<u64>(elementCount) * bytes,
                                    kGsBindShaderResource | (unorderedAccess != 0 ? kGsBindUnorderedAccess : 0u),
                                    gpuWrites, isDynamic != 0);
    UsableWithoutData(&desc, initial);
    const SGsBufferViewDesc viewDesc{deviceFormat, 0, elementCount, 0};
    if (!Make(desc, initial, &viewDesc, unorderedAccess != 0 ? &viewDesc : nullptr, debugName))
        return;
    stride = static_cast<u16>(bytes);
    count = elementCount;
    format = static_cast<u16>(formatCode);
    kind = kBufferTyped;
    slot = kNoConstantSlot;
    dynamic = isDynamic;
    gpuwritable = gpuWrites ? 1 : 0;
}

// Counts in 32-bit words, not bytes: a wordCount of 256 makes a 1024-byte buffer with a stride of
// 4.
void CGBuffer::CreateByteAddressBuffer(u32 wordCount, u8 isDynamic, u32 unorderedAccess, u32 gpuWritable,
                                       const void* initial, const char* debugName)
{
    const bool gpuWrites = unorderedAccess != 0 || gpuWritable != 0;
    SGsBufferDesc desc = BufferDesc(static_cast<u64>(wordCount) * 4,
                                    kGsBindShaderResource | (unorderedAccess != 0 ? kGsBindUnorderedAccess : 0u),
                                    gpuWrites, isDynamic != 0);
    // Raw views have to be allowed when the buffer is created; the raw flag in the view descriptor
    // below depends on it.
    desc.miscFlags = kGsMiscAllowRawViews;
    UsableWithoutData(&desc, initial);
    const SGsBufferViewDesc viewDesc{GsFormat::R32Typeless, 0, wordCount, kGsBufferViewRaw};
    if (!Make(desc, initial, &viewDesc, unorderedAccess != 0 ? &viewDesc : nullptr, debugName))
        return;
    stride = 4;
    count = wordCount;
    format = kEngineFormatNone;
    kind = kBufferByteAddress;
    slot = kNoConstantSlot;
    dynamic = isDynamic;
    gpuwritable = gpuWrites ? 1 : 0;
}

void CGBuffer::CreateConstantBuffer(u64 size, u8 isDynamic, u8 gpuWritable, u8 constantSlot, const void* initial,
                                    const char* debugName)
{
    // Rounds up to whole 16-byte units by adding 15 and clearing the low four bits: 20 becomes 35,
    // then 32, giving a count of 2, while 32 stays 32. The unit count has to fit the u32 count
    // field, so larger sizes are refused together with zero.
    const u64 rounded = (size + 15) & ~15ull;
    if (size == 0 || rounded / 16 > 0xFFFFFFFFull)
    {
        Release();
        return;
    }
    SGsBufferDesc desc = BufferDesc(rounded, kGsBindConstantBuffer, gpuWritable != 0, isDynamic != 0);
    UsableWithoutData(&desc, initial);
    // Initial bytes cover only the given size: the rounded tail starts as zeros.
    std::vector<u8> padded;
    // The device reads the full rounded width from the initial data, so a shorter source needs a
    // padded copy. For 20 bytes, 32 are allocated and the last 12 stay zero. A size that is
    // already a multiple of 16 is passed on without copying.
    if (initial != nullptr && rounded != size)
    {
        padded.assign(rounded, 0);
        std::memcpy(padded.data(), initial, size);
        // The vector is declared outside this block so that the pointer stays valid until Make has
        // returned.
        initial = padded.data();
    }
    if (!Make(desc, initial, nullptr, nullptr, debugName))
        return;
    stride = 16;
    count = static_cast<u32>(rounded / 16);
    format = kEngineFormatNone;
    kind = kBufferConstant;
    slot = constantSlot;
    dynamic = isDynamic;
    gpuwritable = gpuWritable != 0 ? 1 : 0;
}

// Size is in bytes and no vertex stride is known here, so stride is 1 and count equals the byte
// size.
void CGBuffer::CreateVertexBuffer(u32 size, u8 isDynamic, u8 gpuWritable, const void* initial,
                                  const char* debugName)
{
    SGsBufferDesc desc = BufferDesc(size, kGsBindVertexBuffer, gpuWritable != 0, isDynamic != 0);
    UsableWithoutData(&desc, initial);
    if (!Make(desc, initial, nullptr, nullptr, debugName))
        return;
    stride = 1;
    count = size;
    format = kEngineFormatNone;
    kind = kBufferVertex;
    slot = kNoConstantSlot;
    dynamic = isDynamic;
    gpuwritable = gpuWritable != 0 ? 1 : 0;
}

void CGBuffer::CreateIndexBuffer(u32 indexCount, u32 indexFormat, u8 isDynamic, u8 gpuWritable, const void* initial,
                                 const char* debugName)
{
    // Any code other than kIndexFormat16 is taken as 32-bit. With 36 indices the buffer is 72
    // bytes in the first case and 144 in the second.
    const u32 indexBytes = indexFormat == kIndexFormat16 ? 2 : 4;
    SGsBufferDesc desc =
        BufferDesc(static_cast<u64>(indexCount) * indexBytes, kGsBindIndexBuffer, gpuWritable != 0, isDynamic != 0);
    UsableWithoutData(&desc, initial);
    if (!Make(desc, initial, nullptr, nullptr, debugName))
        return;
    stride = static_cast<u16>(indexBytes);
    count = indexCount;
    format = kEngineFormatNone;
    kind = kBufferIndex;
    slot = kNoConstantSlot;
    dynamic = isDynamic;
    gpuwritable = gpuWritable != 0 ? 1 : 0;
}

void CGBuffer::BindConstantBuffer(CGRawInterface* raw, u32 stageMask) const
{
    if (buffer == nullptr || raw == nullptr || raw->context == nullptr)
        return;
    IGsResource* const buffers[1] = {buffer};
    // Slots beyond the cache arrays are bound without being remembered. This flag is tested before
    // each array access, which keeps the index in range.
    const bool cached = slot < CGRawInterface::kConstantSlots;
    if ((stageMask & kStageBitVertex) != 0 && !(cached && raw->vertexConstantBuffers[slot] == buffer))
    {
        raw->context->SetConstantBuffers(EGsStage::Vertex, slot, 1, buffers);
        if (cached)
            raw->vertexConstantBuffers[slot] = buffer;
    }
    // No cache is consulted for these stages, so each requested one is set on every call. A mask
    // of 0x11 (vertex and pixel) skips this loop's calls and, once both caches hold the buffer,
    // makes no device call at all.
    constexpr struct
    {
        u32 bit;
        EGsStage stage;
    } kUncached[] = {{kStageBitHull, EGsStage::Hull},
                     {kStageBitDomain, EGsStage::Domain},
                     {kStageBitGeometry, EGsStage::Geometry}};
    for (const auto& entry : kUncached)
        if ((stageMask & entry.bit) != 0)
            raw->context->SetConstantBuffers(entry.stage, slot, 1, buffers);
    if ((stageMask & kStageBitPixel) != 0 && !(cached && raw->pixelConstantBuffers[slot] == buffer))
    {
        raw->context->SetConstantBuffers(EGsStage::Pixel, slot, 1, buffers);
        if (cached)
            raw->pixelConstantBuffers[slot] = buffer;
    }
    if ((stageMask & kStageBitCompute) != 0)
        raw->context->SetConstantBuffers(EGsStage::Compute, slot, 1, buffers);
}

void CGBuffer::BindComputeConstantBuffer(CGRawInterface* raw) const
{
    BindConstantBuffer(raw, kStageBitCompute);
}

// Maps through the default raw interface's context, the same one Unmap uses, so the two calls pair
// up. CPU write access is granted only in the dynamic branch of BufferDesc.
void* CGBuffer::MapDiscard() const
{
    CGRawInterface* raw = GetDefaultRawInterface();
    if (buffer == nullptr || raw->context == nullptr)
        return nullptr;
    SGsMapped mapped{};
    if (GsFailed(raw->context->Map(buffer, 0, kGsMapWriteDiscard, &mapped)))
        return nullptr;
    return mapped.data;
}

void CGBuffer::Unmap() const
{
    CGRawInterface* raw = GetDefaultRawInterface();
    if (buffer != nullptr && raw->context != nullptr)
        raw->context->Unmap(buffer, 0);
}

// The view format follows the kind recorded at creation. The range counts elements of that kind,
// so for a byte-address buffer first = 100 starts at byte 400. Structured buffers keep the unknown
// format.
void CGBuffer::CreateRangeView(IGsView** out, u32 first, u32 elementCount) const
{
    *out = nullptr;
    if (buffer == nullptr || gContext.device == nullptr)
        return;
    SGsBufferViewDesc desc{GsFormat::Unknown, first, elementCount, 0};
    if (kind == kBufferTyped)
        desc.format = GetEngineFormatDevice(format);
    else if (kind == kBufferByteAddress)
    {
        desc.format = GsFormat::R32Typeless;
        desc.flags = kGsBufferViewRaw;
    }
    if (GsFailed(gContext.device->CreateBufferShaderResourceView(buffer, desc, out)))
        *out = nullptr;
}

void CGBuffer::Release()
{
    // Testing the buffer alone is enough, because Make stores views only together with a buffer.
    if (buffer == nullptr)
        return;
    SafeRelease(&buffer);
    SafeRelease(&uav);
    SafeRelease(&srv);
    count = 0;
    stride = 0;
    format = kEngineFormatNone;
    kind = kBufferNone;
}

// Makes only the resource; the binding flags permit views, which the caller creates separately.
void CreateIndirectArgsBuffer(IGsResource** out, u32 byteWidth, u32 shaderResource, u32 unorderedAccess,
                              const void* initial, const char* debugName)
{
    *out = nullptr;
    if (gContext.device == nullptr)
        return;
    SGsBufferDesc desc{};
    desc.byteWidth = byteWidth;
    desc.usage = kGsUsageDefault;
    desc.bindFlags = (shaderResource != 0 ? kGsBindShaderResource : 0u) |
                     (unorderedAccess != 0 ? kGsBindUnorderedAccess : 0u);
    desc.miscFlags = kGsMiscDrawIndirectArgs;
    if (GsFailed(gContext.device->CreateBuffer(desc, initial, out)))
    {
        *out = nullptr;
        return;
    }
    NameObject(*out, debugName != nullptr && debugName[0] != '\0' ? debugName : "Indirect Args Buffer");
}

void CreateStagingBuffer(IGsResource** out, u32 byteWidth)
{
    *out = nullptr;
    if (gContext.device == nullptr)
        return;
    SGsBufferDesc desc{};
    desc.byteWidth = byteWidth;
    desc.usage = kGsUsageStaging;
    desc.cpuAccess = kGsCpuAccessRead;
    if (GsFailed(gContext.device->CreateBuffer(desc, nullptr, out)))
        *out = nullptr;
}

void CreateRawBufferUAV(IGsView** out, IGsResource* buffer)
{
    *out = nullptr;
    if (gContext.device == nullptr || buffer == nullptr)
        return;
    SGsBufferDesc bufferDesc{};
    buffer->GetBufferDesc(&bufferDesc);
    // The view is typed, with no raw flag, and counts 4-byte elements: a 64-byte buffer gives 16.
    const SGsBufferViewDesc desc{GsFormat::R32Uint, 0, static_cast<u32>(bufferDesc.byteWidth / 4), 0};
    if (GsFailed(gContext.device->CreateBufferUnorderedAccessView(buffer, desc, out)))
        *out = nullptr;
}
} // namespace NZyrEngine
