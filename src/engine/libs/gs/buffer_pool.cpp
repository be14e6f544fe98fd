/*
 * Hands out element ranges of one structured buffer and tracks them in two lists, the live
 * allocations and the free spans. Allocate cuts from the first span that fits, after packing or
 * growing the buffer where needed, and Free puts the span back. Init has to succeed before
 * Allocate gives anything, and writes belong between Map and Unmap. The used count and the free
 * spans together add up to the capacity, which the tests in Allocate rely on.
 */
#include "gs/buffer_pool.h"

#include "memory/object_new.h"

#include <cstring>
#include <utility>

namespace NZyrEngine
{
namespace
{
constexpr u64 kAllocationGrowStep = 32;

// After the exchange in Grow the local record holds the old GPU objects, so releasing it frees
// those and not the new ones.
void SwapBufferRecords(CGBuffer& a, CGBuffer& b)
{
    std::swap(a.uav, b.uav);
    std::swap(a.buffer, b.buffer);
    std::swap(a.srv, b.srv);
    std::swap(a.count, b.count);
    std::swap(a.stride, b.stride);
    std::swap(a.dynamic, b.dynamic);
    std::swap(a.slot, b.slot);
    std::swap(a.gpuwritable, b.gpuwritable);
    std::swap(a.format, b.format);
    std::swap(a.kind, b.kind);
}
} // namespace

void SGBufferPoolAllocation::Write(const void* data, u64 bytes) const
{
    if (pool == nullptr || pool->GetMapped() == nullptr || data == nullptr)
        return;
    // Bytes beyond the range are dropped, so a long write cannot run into the next allocation's
    // elements.
    const u64 room = count * pool->GetStride();
    std::memcpy(pool->GetMapped() + first * pool->GetStride(), data, bytes < room ? bytes : room);
}

CGBufferPool::CGBufferPool(CAllocator* recordAllocator)
    : m_allocations(kAllocationGrowStep),
      m_recordAllocator(recordAllocator != nullptr ? recordAllocator : GetCurrentAllocator())
{
}

bool CGBufferPool::MakeBuffer(CGBuffer& target, u64 elementCapacity, const char* debugName) const
{
    // The casts below narrow the stride to 16 bits and the capacity to 32, so larger values are
    // refused: a stride of 65536 would otherwise become 0.
    if (m_stride == 0 || m_stride > 0xFFFF || elementCapacity == 0 || elementCapacity > 0xFFFFFFFFull)
        return false;
    target.CreateStructuredBuffer(static_cast<u16>(m_stride), static_cast<u32>(elementCapacity), 1, 0, 0, 0, 0,
                                  nullptr, debugName);
    return target.buffer != nullptr;
}

bool CGBufferPool::Init(u64 elementStride, u64 elementCapacity, const char* debugName)
{
    // Makes a repeated Init start empty. Allocation records from before are deleted, so pointers
    // to them must not be used afterwards.
    Release();
    m_stride = elementStride;
    m_capacity = elementCapacity;
    m_used = 0;
    m_free.Add(SGBufferPoolRange{0, elementCapacity});
    return MakeBuffer(m_buffer, elementCapacity, debugName);
}

u64 CGBufferPool::FindFit(u64 n) const
{
    for (u64 i = 0; i < m_free.Count(); ++i)
        if (m_free[i].count >= n)
            return i;
    return m_free.Count();
}

u64 CGBufferPool::Pack()
{
    u64 sum = 0;
    for (SGBufferPoolAllocation* allocation : m_allocations)
    {
        // Each allocation moves to the running sum: counts 4, 2 and 3 land at 0, 4 and 6, and the
        // sum is 9. Its first element and view may both change, so callers must read them from the
        // record again.
        SafeRelease(&allocation->srv);
        allocation->first = sum;
        m_buffer.CreateRangeView(&allocation->srv, static_cast<u32>(sum), static_cast<u32>(allocation->count));
        sum += allocation->count;
    }
    // The free list is left empty; the caller has to add the tail behind the packed ranges.
    m_free.Clear();
    return sum;
}

bool CGBufferPool::Grow(u64 n)
{
    CGBuffer grown;
    // Made in a local record first, so a refusal leaves the old buffer and its views in place.
    if (!MakeBuffer(grown, m_used + n, "Pool mem"))
        return false;
    SwapBufferRecords(m_buffer, grown);
    grown.Release();
    m_capacity = m_used + n;
    // Has to follow the swap, because the new views are created on m_buffer.
    const u64 sum = Pack();
    m_free.Add(SGBufferPoolRange{sum, n});
    m_used = sum;
    return true;
}

SGBufferPoolAllocation* CGBufferPool::Allocate(u64 n)
{
    if (n == 0 || m_buffer.buffer == nullptr || m_recordAllocator == nullptr)
        return nullptr;
    // With capacity 10 and 8 used, asking for 5 finds only 2 free and grows the buffer to 13,
    // leaving elements 8 to 12 as the one free span.
    if (m_capacity - m_used < n)
    {
        if (!Grow(n))
            return nullptr;
    }
    else if (FindFit(n) == m_free.Count())
    {
        // The free total holds n but no single range does: pack everything to the front.
        const u64 sum = Pack();
        m_free.Add(SGBufferPoolRange{sum, m_capacity - sum});
        m_used = sum;
    }
    // Searched again because growing or packing rebuilt the free list with a single tail span.
    const u64 index = FindFit(n);
    if (index == m_free.Count())
        return nullptr;
    const u64 first = m_free[index].offset;
    IGsView* view = nullptr;
    m_buffer.CreateRangeView(&view, static_cast<u32>(first), static_cast<u32>(n));
    SGBufferPoolAllocation* allocation = view != nullptr ? NewWith<SGBufferPoolAllocation>(m_recordAllocator) : nullptr;
    if (allocation == nullptr || m_allocations.Add(allocation) == nullptr)
    {
        // The free span is cut only after the record has been listed, so undoing the attempt here
        // leaves the free list alone.
        DeleteWith(m_recordAllocator, allocation);
        SafeRelease(&view);
        return nullptr;
    }
    allocation->pool = this;
    allocation->first = first;
    allocation->count = n;
    allocation->srv = view;
    m_free[index].offset += n;
    m_free[index].count -= n;
    if (m_free[index].count == 0)
        m_free.RemoveAt(index);
    m_used += n;
    return allocation;
}

void CGBufferPool::Free(SGBufferPoolAllocation* allocation)
{
    if (allocation == nullptr || allocation->pool != this)
        return;
    u64 index = 0;
    while (index < m_allocations.Count() && m_allocations[index] != allocation)
        ++index;
    if (index == m_allocations.Count())
        return;
    // Insert the range in offset order, then merge it with the neighbours it touches.
    u64 at = 0;
    while (at < m_free.Count() && m_free[at].offset < allocation->first)
        ++at;
    if (!m_free.InsertAt(at, SGBufferPoolRange{allocation->first, allocation->count}))
        return; // no memory for the range: keep the allocation rather than lose its elements
    // The right neighbour is merged first so that the index still names the new range for the left
    // test. With {0,4} and {6,2} free, returning {4,2} gives {4,4} and then {0,8}.
    if (at + 1 < m_free.Count() && m_free[at].offset + m_free[at].count == m_free[at + 1].offset)
    {
        m_free[at].count += m_free[at + 1].count;
        m_free.RemoveAt(at + 1);
    }
    if (at > 0 && m_free[at - 1].offset + m_free[at - 1].count == m_free[at].offset)
    {
        m_free[at - 1].count += m_free[at].count;
        m_free.RemoveAt(at);
    }
    m_allocations.RemoveAt(index);
    m_used -= allocation->count;
    SafeRelease(&allocation->srv);
    DeleteWith(m_recordAllocator, allocation);
}

bool CGBufferPool::Map()
{
    // Discarding gives up the buffer's old contents, so ranges that are still needed have to be
    // written again before Unmap.
    m_mapped = static_cast<u8*>(m_buffer.MapDiscard());
    return m_mapped != nullptr;
}

void CGBufferPool::Unmap()
{
    // Lets Release call this whether or not the pool is mapped.
    if (m_mapped == nullptr)
        return;
    m_mapped = nullptr;
    m_buffer.Unmap();
}

void CGBufferPool::Release()
{
    Unmap();
    m_buffer.Release();
    for (SGBufferPoolAllocation* allocation : m_allocations)
    {
        SafeRelease(&allocation->srv);
        DeleteWith(m_recordAllocator, allocation);
    }
    m_allocations.Free();
    m_free.Free();
    m_capacity = 0;
    m_used = 0;
}

void InitVertexBuffer(CGBuffer* buffer, u32 size, u8 isDynamic, const char* debugName, const void* initial,
                      u8 gpuWritable)
{
    buffer->CreateVertexBuffer(size, isDynamic, gpuWritable, initial, debugName);
}

void InitIndexBuffer(CGBuffer* buffer, u32 indexFormat, u32 indexCount, u8 isDynamic, const char* debugName,
                     const void* initial, u8 gpuWritable)
{
    buffer->CreateIndexBuffer(indexCount, indexFormat, isDynamic, gpuWritable, initial, debugName);
}

void ReleaseIfCreated(CGBuffer* buffer)
{
    if (buffer->count != 0)
        buffer->Release();
}

void* MapAt(CGBuffer* buffer, u64 byteOffset)
{
    u8* data = static_cast<u8*>(buffer->MapDiscard());
    return data != nullptr ? data + byteOffset : nullptr;
}

void* MapElement(CGBuffer* buffer, u64 index)
{
    // Index 3 in a buffer with a stride of 32 gives byte offset 96.
    return MapAt(buffer, index * buffer->stride);
}

void UnmapBuffer(CGBuffer* buffer)
{
    buffer->Unmap();
}
} // namespace NZyrEngine
