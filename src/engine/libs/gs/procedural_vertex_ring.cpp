/*
 * Hands out vertex memory for one frame from a CPU staging block and copies it to four GPU buffers
 * at the end. Create makes the storage, BeginFrame opens the frame by setting the staging
 * pointers, Allocate moves a fill offset forward, and Upload copies and closes the frame by
 * clearing the pointers. Null staging pointers are therefore the mark for "no frame open", which
 * makes Allocate refuse and Upload do nothing.
 */
#include "gs/procedural_vertex_ring.h"

#include <cstring>
#include <new>
#include <numeric>

namespace NZyrEngine
{
void InitVertexInput(CGVertexInput* input, const SGVertexLayout& layout, IGsResource* buffer, u32 byteOffset,
                     u32 vertexCount)
{
    *input = CGVertexInput{};
    input->layout = layout;
    input->streams[0] = buffer;
    input->streamValues[0] = byteOffset;
    input->counts[0] = vertexCount;
    input->counts[1] = 0;
}

void* CGProceduralVertexRing::Create(u64 size)
{
    Release();
    // A size of 100 becomes 128, giving quarters of 32 bytes; 0 stays 0 and is refused. The
    // quarter must fit 32 bits because buffer sizes and byte offsets are passed as u32.
    const u64 total = (size + 127) / 128 * 128;
    if (total == 0 || total / kBufferCount > 0xFFFFFFFFull)
        return nullptr;
    for (CGBuffer& buffer : buffers)
    {
        buffer.CreateVertexBuffer(static_cast<u32>(total / kBufferCount), 1, 0, nullptr, "Procedural Vertex Ring");
        if (buffer.buffer == nullptr)
        {
            Release();
            return nullptr;
        }
    }
    m_block.reset(new (std::nothrow) u8[total]);
    if (m_block == nullptr)
    {
        Release();
        return nullptr;
    }
    // Set only on success; after a failure it is 0, so Allocate finds no room.
    totalSize = total;
    return m_block.get();
}

void CGProceduralVertexRing::BeginFrame()
{
    if (m_block == nullptr)
        return;
    for (u32 k = 0; k < kBufferCount; ++k)
        staging[k] = m_block.get() + k * (totalSize / kBufferCount);
    fillOffset = 0;
    current = 0;
}

void* CGProceduralVertexRing::Allocate(const SGVertexLayout& layout, u32 count, CGVertexInput* out, u32 alignment)
{
    IGsResource* buffer = nullptr;
    u32 offset = 0;
    void* bytes = Allocate(layout.GetStride(0), count, alignment, &buffer, &offset);
    if (bytes != nullptr)
        InitVertexInput(out, layout, buffer, offset, count);
    return bytes;
}

void* CGProceduralVertexRing::Allocate(u64 stride, u32 count, u32 alignment, IGsResource** buffer, u32* byteOffset)
{
    const u64 quarter = totalSize / kBufferCount;
    // Checked before the multiplication: with the stride at most a 32-bit quarter, stride times
    // count cannot overflow 64 bits.
    if (stride > quarter)
        return nullptr;
    const u64 bytes = stride * count;
    if (stride == 0 || count == 0 || bytes > quarter || current >= kBufferCount || staging[0] == nullptr)
        return nullptr;
    // The smallest multiple of the alignment that the stride divides (the stride itself for no alignment).
    const u64 step = alignment <= 1 ? stride : std::lcm(static_cast<u64>(alignment), stride);
    // Rounds up to the step: stride 60 with alignment 16 gives a step of 240, so a fill offset of
    // 100 moves to 240; with alignment 1 it moves to 120.
    u64 offset = fillOffset;
    if (const u64 rest = offset % step; rest != 0)
        offset += step - rest;
    // A request never spans two buffers; the rest of the current one stays unused. After the
    // fourth, current stays at 4, so even small later requests are refused this frame.
    if (offset + bytes > quarter)
    {
        offset = 0;
        ++current;
        if (current >= kBufferCount)
            return nullptr;
    }
    *buffer = buffers[current].buffer;
    *byteOffset = static_cast<u32>(offset);
    fillOffset = offset + bytes;
    return staging[current] + offset;
}

void CGProceduralVertexRing::Upload()
{
    if (staging[0] == nullptr)
        return;
    const u64 quarter = totalSize / kBufferCount;
    // A full frame stopped in buffer 3 with its fill offset kept.
    const u64 last = current < kBufferCount ? current : kBufferCount - 1;
    for (u64 k = 0; k <= last; ++k)
    {
        // Fill offsets of earlier buffers are not kept, so those are copied whole, unused tail
        // included.
        const u64 used = k == last ? fillOffset : quarter;
        if (used == 0)
            continue;
        if (void* target = buffers[k].MapDiscard(); target != nullptr)
        {
            std::memcpy(target, staging[k], used);
            buffers[k].Unmap();
        }
    }
    for (u8*& pointer : staging)
        pointer = nullptr;
    current = 0;
}

void CGProceduralVertexRing::Release()
{
    for (CGBuffer& buffer : buffers)
        buffer.Release();
    for (u8*& pointer : staging)
        pointer = nullptr;
    m_block.reset();
    totalSize = 0;
    fillOffset = 0;
    current = 0;
}
} // namespace NZyrEngine
