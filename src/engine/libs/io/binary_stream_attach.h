#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CStream;

// Attaching a stored record in place: the record and the element blocks of its containers lie one after another
// in a persistent stream, without padding, so any header or element may start at any byte position. The walk
// patches only the container headers (through byte copies, never assuming alignment) and maps each block where it
// lies; nothing is copied.
//
// Stored headers, as the engine's containers lay them out:
// - array (56 bytes): mem, size, allocator, expand, iallocated, iused (u64 each), flags, padding (u32 each). iused
//   elements follow; mem := their address, size := iused × element bytes, allocator := the current allocator,
//   iallocated := iused, flags := 2 (storage not owned). With iused 0 no bytes follow and mem, size and flags are 0.
//   expand and padding keep their stored values; the stored mem, size, allocator, iallocated and flags never count.
// - block (24 bytes): mem, size, allocator. size bytes follow (none for 0: mem null); allocator := current.
// - sorted table (64 bytes): an array, then status and padding (u32 each) kept as stored.
constexpr u64 kAttachArrayMem = 0;
constexpr u64 kAttachArraySize = 8;
constexpr u64 kAttachArrayAllocator = 16;
constexpr u64 kAttachArrayAllocated = 32;
constexpr u64 kAttachArrayUsed = 40;
constexpr u64 kAttachArrayFlags = 48;
constexpr u64 kAttachArrayHeaderBytes = 56;
constexpr u32 kAttachArrayNotOwned = 2;
constexpr u64 kAttachBlockMem = 0;
constexpr u64 kAttachBlockSize = 8;
constexpr u64 kAttachBlockAllocator = 16;
constexpr u64 kAttachBlockHeaderBytes = 24;
constexpr u64 kAttachSortedTableBytes = 64;

struct SAttachLayout;

// One container field of a stored structure at a byte offset: an array of elementBytes-byte elements (whose own
// containers, when element is given, follow the array's block element by element, depth first), or a memory block
// when elementBytes is 0. A sorted table is an array field at its offset.
struct SAttachField
{
    u64 offset;
    u64 elementBytes;
    const SAttachLayout* element;
};

// The container fields of a stored structure in stored order, and its size in bytes.
struct SAttachLayout
{
    u64 size;
    const SAttachField* fields;
    u64 fieldCount;
};

// Maps count elements of elementBytes bytes at the stream's position; a count past the end fails as the stream does
// ("Offset is past the end of the stream") without forming an overflowing byte count. Count 0 maps nothing (null).
ErrCode MapAttachElements(CStream* stream, u64 count, u64 elementBytes, u8** out);
// Attaches the array header at header (elements of elementBytes bytes).
ErrCode AttachArrayHeader(CStream* stream, u8* header, u64 elementBytes);
// Attaches the block header at header.
ErrCode AttachBlockHeader(CStream* stream, u8* header);
// Attaches every container of the structure at record by its layout, depth first; the first error ends the walk.
ErrCode AttachFields(CStream* stream, u8* record, const SAttachLayout& layout);
// Fails with "Attach size (position) doesn't match stream size (size)" unless the walk ended at the stream's end.
ErrCode CheckAttachSize(CStream* stream);
// Maps layout.size bytes at the stream's start as the root record (*record), attaches its containers and checks
// that the stream ends there. On failure *record may point at a partly attached record that must not be used.
ErrCode AttachRecordBytes(CStream* stream, const SAttachLayout& layout, u8** record);
} // namespace NZyrEngine
