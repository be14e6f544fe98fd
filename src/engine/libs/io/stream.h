#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Root of the engine's small polymorphic objects: no data, destroyed through a base pointer.
class CEntity
{
public:
    CEntity() = default;
    CEntity(const CEntity&) = default;
    CEntity& operator=(const CEntity&) = default;
    virtual ~CEntity() = default;
};

// Seek origins of CStream::Seek.
constexpr u32 kStreamSeekBegin = 0;
constexpr u32 kStreamSeekEnd = 1;
constexpr u32 kStreamSeekCurrent = 2;

// Category of a Map or an attach over a stream that cannot lend its memory.
inline constexpr const char* kIoNotPersistent = "IO: Stream is not persistent - can't attach";

// Stream flag bit 0: the memory behind the stream outlives it, so pointers lent by Map stay valid.
constexpr u32 kStreamPersistent = 1u << 0;

// The engine's abstract byte stream. Positions, sizes and counts are bytes;
// operations that can fail return an error code whose record is already stored.
class CStream : public CEntity
{
public:
    // Flag bits; kStreamPersistent is the only one defined.
    u32 flags = 0;

    CStream() = default;
    CStream(const CStream&) = default;
    CStream& operator=(const CStream&) = default;
    ~CStream() override = default;

    // Releases what the stream holds; closing a closed stream succeeds.
    virtual ErrCode Close() = 0;
    // Pushes buffered writes to the device.
    virtual ErrCode Flush() = 0;
    // The current size in bytes (0 when it cannot be known).
    virtual u64 GetSize() = 0;
    // Truncates or extends to size bytes; the position is clamped to the new size.
    virtual ErrCode SetSize(u64 size) = 0;
    // The current position in bytes (0 when it cannot be known).
    virtual u64 Tell() = 0;
    // Moves the position: origin 0 to offset, 1 from the end, 2 from the current position (offset read as signed).
    virtual ErrCode Seek(u32 origin, u64 offset) = 0;
    // Reads size bytes at the position through ReadSome; a stream that accepts short reads accepts them here too.
    virtual ErrCode Read(u64 size, void* destination);
    // Reads up to *size bytes at the position and stores the count read in *size.
    virtual ErrCode ReadSome(u64* size, void* destination) = 0;
    // Writes size bytes at the position and advances.
    virtual ErrCode Write(u64 size, const void* source) = 0;
    // Lends the stream's own memory: *out := the next size bytes, and advances past them.
    // The base does nothing (returns 0 and leaves *out unchanged); only memory streams lend memory.
    virtual ErrCode Map(void** out, u64 size);
};
} // namespace NZyrEngine
