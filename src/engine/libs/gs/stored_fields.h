#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "io/stream.h"

#include <cstring>

namespace NZyrEngine
{
// Reading the fields of records that lie in place in an archive's memory. Records and blocks start at any byte
// position, so every field is copied out (little-endian, as stored) rather than read through a typed pointer.

// The value of type T stored at byte offset of record.
template <class T> T LoadStored(const void* record, u64 offset)
{
    T value;
    std::memcpy(&value, static_cast<const u8*>(record) + offset, sizeof value);
    return value;
}

// Stores value at byte offset of record.
template <class T> void StoreStored(void* record, u64 offset, T value)
{
    std::memcpy(static_cast<u8*>(record) + offset, &value, sizeof value);
}

// The elements of an attached array header (or of the array of a sorted table) at byte offset of a record: the
// address of the first element and the element count (null and 0 for an empty array).
struct SStoredArray
{
    const u8* data = nullptr;
    u64 count = 0;

    // Address of element i of elementBytes bytes.
    const u8* At(u64 i, u64 elementBytes) const { return data + i * elementBytes; }
};
SStoredArray LoadStoredArray(const void* record, u64 headerOffset);
// The address and size of an attached memory-block header at byte offset of a record.
struct SStoredBlock
{
    const u8* mem = nullptr;
    u64 size = 0;
};
SStoredBlock LoadStoredBlock(const void* record, u64 headerOffset);

// Reads a u32 count from the stream and attaches that many elements of the stream in place (a count of 0 leaves
// the array as it is): the array borrows the stream's memory. 0 or the stream's error.
template <class T> ErrCode AttachCountedArray(CStream& stream, CArray<T>& array)
{
    static_assert(alignof(T) == 1, "attached elements may lie at any byte position");
    u32 count = 0;
    if (const ErrCode code = stream.Read(sizeof count, &count); code != kOk)
        return code;
    if (count == 0)
        return kOk;
    void* mem = nullptr;
    if (const ErrCode code = stream.Map(&mem, static_cast<u64>(count) * sizeof(T)); code != kOk)
        return code;
    array.AttachExternal(static_cast<T*>(mem), count);
    return kOk;
}

// A stored record of N bytes kept as its bytes; fields are read by offset.
template <u64 N> struct SStoredRecord
{
    u8 bytes[N];

    u32 U32(u64 offset) const { return LoadStored<u32>(bytes, offset); }
    u64 U64(u64 offset) const { return LoadStored<u64>(bytes, offset); }
    f32 F32(u64 offset) const { return LoadStored<f32>(bytes, offset); }
};
} // namespace NZyrEngine
