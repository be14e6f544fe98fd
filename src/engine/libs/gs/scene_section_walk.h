#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/error.h"
#include "containers/sorted_table.h"
#include "gs/stored_fields.h"
#include "io/serializer.h"

#include <cstring>
#include <type_traits>

// The containers of the scene's attach-mode sections (locators, graph) and their reading. Every container starts
// with a u32 count; nothing is padded or aligned. Tables and plain arrays borrow the stream's memory; element
// lists are copied into arrays of their own, each element decoded from its stored bytes.
namespace NZyrEngine
{
// A lookup entry: identifier (a symbol) and value, u64 each, stored at any byte position.
struct SSceneLookupEntry : SStoredRecord<16>
{
    u64 Identifier() const { return U64(0); }
    u64 Value() const { return U64(8); }
};

// Reads a lookup table (u32 count n, n entries attached in place, u32 status): its entries borrow the stream
// (n = 0 empties it), then its status. 0 or the stream's error.
template <class TEntry> ErrCode ReadSceneTable(CStreamSerializer& walk, CSortedTable<TEntry>& table);
// Reads an attached array: u32 count n, then n elements borrowed in place (n = 0 empties it).
template <class TElement> ErrCode ReadSceneAttachedArray(CStreamSerializer& walk, CArray<TElement>& array);
// Reads an element list: u32 count n, then n stored elements of storedBytes each, decoded by decode(bytes, element)
// into an array that owns them (n = 0 empties it). The stored bytes are mapped before anything is allocated, so a
// count past the stream fails without allocating.
template <class TElement, class TDecode>
ErrCode ReadSceneElementList(CStreamSerializer& walk, CArray<TElement>& array, u64 storedBytes, TDecode decode);

template <class TElement> ErrCode ReadSceneAttachedArray(CStreamSerializer& walk, CArray<TElement>& array)
{
    static_assert(alignof(TElement) == 1, "attached elements may lie at any byte position");
    u32 count = 0;
    if (const ErrCode code = walk.SerializeCount(&count); code != kOk)
        return code;
    if (count == 0)
    {
        array.Free();
        return kOk;
    }
    void* mem = nullptr;
    if (const ErrCode code = walk.SerializePointer(static_cast<u64>(count) * sizeof(TElement), &mem); code != kOk)
        return code;
    array.AttachExternal(static_cast<TElement*>(mem), count);
    return kOk;
}

template <class TEntry> ErrCode ReadSceneTable(CStreamSerializer& walk, CSortedTable<TEntry>& table)
{
    if (const ErrCode code = ReadSceneAttachedArray(walk, table.table); code != kOk)
        return code;
    return walk.SerializeUInt32(&table.status);
}

template <class TElement, class TDecode>
ErrCode ReadSceneElementList(CStreamSerializer& walk, CArray<TElement>& array, u64 storedBytes, TDecode decode)
{
    u32 count = 0;
    if (const ErrCode code = walk.SerializeCount(&count); code != kOk)
        return code;
    array.Free();
    if (count == 0)
        return kOk;
    void* mem = nullptr;
    if (const ErrCode code = walk.SerializePointer(static_cast<u64>(count) * storedBytes, &mem); code != kOk)
        return code;
    if (!array.Reset(count))
        return ZYR_RAISE(kDataError, "No memory for %u scene section elements", count);
    const auto* bytes = static_cast<const u8*>(mem);
    for (u32 i = 0; i < count; ++i)
        decode(bytes + i * storedBytes, array[i]);
    return kOk;
}

// Decodes a stored run of f32 into an element made of f32 fields only (vectors, transforms, spheres, boxes).
template <class TElement> void DecodeSceneFloats(const u8* bytes, TElement& element)
{
    static_assert(std::is_trivially_copyable_v<TElement> && sizeof(TElement) % sizeof(f32) == 0);
    std::memcpy(static_cast<void*>(&element), bytes, sizeof(TElement));
}
} // namespace NZyrEngine
