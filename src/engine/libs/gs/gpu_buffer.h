#pragma once

#include "gs/raw_interface.h"

namespace NZyrEngine
{
// Buffer kinds of a CGBuffer.
enum EGBufferKind : u16
{
    kBufferStructured = 0,
    kBufferTyped = 1,
    kBufferByteAddress = 2,
    kBufferConstant = 3,
    kBufferVertex = 4,
    kBufferIndex = 5,
    kBufferNone = 6,
};

// Stage bits of BindConstantBuffer.
constexpr u32 kStageBitVertex = 0x01;
constexpr u32 kStageBitHull = 0x02;
constexpr u32 kStageBitDomain = 0x04;
constexpr u32 kStageBitGeometry = 0x08;
constexpr u32 kStageBitPixel = 0x10;
constexpr u32 kStageBitCompute = 0x20;
constexpr u8 kNoConstantSlot = 0xFF;

// One GPU buffer of any kind with its views, made on gContext's device. Usage: default when the GPU writes it
// (unordered access or the GPU-writable flag), else dynamic (CPU writes with discard) when asked, else immutable.
// Each creator first releases what the record holds; when the device refuses the buffer or a view, nothing is
// kept and the record stays released (kind none, format none). Creation may run on loading threads; binding and
// mapping run on the rendering thread.
class CGBuffer
{
public:
    IGsView* uav = nullptr;
    IGsResource* buffer = nullptr;
    IGsView* srv = nullptr;
    // Elements: 16-byte units for constant buffers, bytes for vertex buffers.
    u32 count = 0;
    // Bytes of one element.
    u16 stride = 0;
    u8 dynamic = 0;
    // Constant-buffer slot, kNoConstantSlot for the other kinds.
    u8 slot = 0;
    u8 gpuwritable = 0;
    // Engine format code (67: none).
    u16 format = 67;
    u16 kind = kBufferNone;

    CGBuffer() = default;
    ~CGBuffer() { Release(); }
    CGBuffer(const CGBuffer&) = delete;
    CGBuffer& operator=(const CGBuffer&) = delete;

    // count elements of stride bytes with a shader-resource view and, when asked, an unordered-access view (a
    // counter view when counter is set, else an append view when append is set).
    void CreateStructuredBuffer(u16 elementStride, u32 elementCount, u8 isDynamic, u32 unorderedAccess, u32 append,
                                u32 counter, u32 gpuWritable, const void* initial, const char* debugName);
    // count elements of an engine format read through views of that format.
    void CreateTypedBuffer(u32 elementCount, u32 formatCode, u8 isDynamic, u32 unorderedAccess, u32 gpuWritable,
                           const void* initial, const char* debugName);
    // count 32-bit words read through raw views.
    void CreateByteAddressBuffer(u32 wordCount, u8 isDynamic, u32 unorderedAccess, u32 gpuWritable,
                                 const void* initial, const char* debugName);
    // size bytes rounded up to 16 bound at a constant-buffer slot.
    void CreateConstantBuffer(u64 size, u8 isDynamic, u8 gpuWritable, u8 constantSlot, const void* initial,
                              const char* debugName);
    void CreateVertexBuffer(u32 size, u8 isDynamic, u8 gpuWritable, const void* initial, const char* debugName);
    // indexCount indices of 16 bits for index-format code 2, else of 32 bits.
    void CreateIndexBuffer(u32 indexCount, u32 indexFormat, u8 isDynamic, u8 gpuWritable, const void* initial,
                           const char* debugName);

    // Binds the buffer at its slot for each stage in the mask (kStageBit…); the vertex and pixel stages skip the
    // call when the raw interface's cache already holds this buffer there. Nothing for an uncreated buffer.
    void BindConstantBuffer(CGRawInterface* raw, u32 stageMask) const;
    // Binds at its slot for the compute stage, without the cache.
    void BindComputeConstantBuffer(CGRawInterface* raw) const;
    // The buffer's bytes for writing, its old contents discarded; null on failure. Unmap ends the write.
    void* MapDiscard() const;
    void Unmap() const;
    void GetBuffer(IGsResource** out) const { *out = buffer; }
    // A shader-resource view over elements [first, first + elementCount) (the caller releases it), or null.
    void CreateRangeView(IGsView** out, u32 first, u32 elementCount) const;
    // Releases the buffer and its views; count and stride 0, format and kind none. An uncreated record is left.
    void Release();

private:
    // Makes the buffer and the views; false (nothing kept) when the device refuses any.
    bool Make(const SGsBufferDesc& desc, const void* initial, const SGsBufferViewDesc* srvDesc,
              const SGsBufferViewDesc* uavDesc, const char* debugName);
};

// A buffer of draw or dispatch arguments (default usage) with the asked bindings, named "Indirect Args Buffer"
// when no name is given; null on failure.
void CreateIndirectArgsBuffer(IGsResource** out, u32 byteWidth, u32 shaderResource, u32 unorderedAccess,
                              const void* initial, const char* debugName);
// A staging buffer the CPU reads; null on failure.
void CreateStagingBuffer(IGsResource** out, u32 byteWidth);
// An R32_UINT unordered-access view over the whole of a buffer; null on failure.
void CreateRawBufferUAV(IGsView** out, IGsResource* buffer);
} // namespace NZyrEngine
