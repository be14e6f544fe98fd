#pragma once

#include "gs/draw_records.h"
#include "gs/gpu_buffer.h"

#include <memory>

namespace NZyrEngine
{
// The size of the renderer's ring.
constexpr u64 kFrameVertexRingBytes = 0x800000;

// Fills a vertex input from a layout and one buffer (stream 0) at a byte offset: vertex count, start vertex 0,
// the other streams empty.
void InitVertexInput(CGVertexInput* input, const SGVertexLayout& layout, IGsResource* buffer, u32 byteOffset,
                     u32 vertexCount);

// The frame's area for vertices the CPU builds (sprites, procedural particles): four dynamic vertex buffers of a
// quarter of the total each, with a CPU staging block of the total size. During a frame Allocate hands out bump
// offsets front to back, moving to the next buffer when a request does not fit the rest of the current one; after
// the fourth buffer nothing more is handed out until the next BeginFrame. Upload copies each used buffer's filled
// bytes to the GPU with one discarding map. A request above a quarter of the total, stride 0 or count 0 gets null.
// Renderer thread only.
class CGProceduralVertexRing
{
public:
    static constexpr u32 kBufferCount = 4;

    CGBuffer buffers[kBufferCount];
    // The requested size rounded up to 128 bytes.
    u64 totalSize = 0;
    // Bytes used in the current buffer.
    u64 fillOffset = 0;
    // The start of each buffer's quarter of the staging block; null outside a frame.
    u8* staging[kBufferCount] = {};
    // The buffer handed out from; 4: full for this frame.
    u64 current = 0;

    CGProceduralVertexRing() = default;
    ~CGProceduralVertexRing() { Release(); }
    CGProceduralVertexRing(const CGProceduralVertexRing&) = delete;
    CGProceduralVertexRing& operator=(const CGProceduralVertexRing&) = delete;

    // Makes the four buffers of total / 4 bytes (total = size rounded up to 128) and the staging block; the
    // block, or null when a buffer is refused (nothing kept).
    void* Create(u64 size);
    // Starts a frame: every staging pointer set, buffer 0 from offset 0.
    void BeginFrame();
    // Room for count vertices of the layout's stream-0 stride at an offset that is a multiple of the smallest
    // multiple of alignment (0 read as 1) divisible by the stride; the vertex input describes them. The CPU bytes
    // to write, valid until Upload; null when the frame's buffers are used up or the request cannot fit.
    void* Allocate(const SGVertexLayout& layout, u32 count, CGVertexInput* out, u32 alignment);
    // Allocate for vertices of a stride, giving only the buffer and the byte offset they are at (both untouched
    // on failure).
    void* Allocate(u64 stride, u32 count, u32 alignment, IGsResource** buffer, u32* byteOffset);
    // Copies buffers 0 to the current one (the current one up to its fill offset) to the GPU; ends the frame.
    void Upload();
    // Releases the buffers and the staging block; every field zero.
    void Release();
    const u8* Block() const { return m_block.get(); }

private:
    std::unique_ptr<u8[]> m_block;
};
} // namespace NZyrEngine
