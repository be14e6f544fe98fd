#pragma once

#include "base/types.h"
#include "io/stream.h"

namespace NZyrEngine
{
// A stream over a caller's buffer of fixed size. It never allocates, grows or
// frees the buffer, and it is the only stream that lends pointers into its
// memory (Map). Every failure leaves the position and the buffer unchanged.
class CMemStream : public CStream
{
public:
    // The buffer; null when unbound.
    u8* data = nullptr;
    // The buffer's size in bytes, fixed while bound.
    u64 size = 0;
    // Current byte position; may lie beyond the buffer after a seek, where every access fails.
    u64 position = 0;
    // 1 once bound by Bind or by code that stores the fields itself; the stream's operations never read it.
    u32 bound = 0;

    CMemStream() = default;

    // Binds the stream to bytes bytes at buffer from position 0; persistent sets flag bit 0
    // (the caller keeps the buffer alive for as long as pointers lent by Map are used).
    void Bind(void* buffer, u64 bytes, bool persistent)
    {
        data = static_cast<u8*>(buffer);
        size = bytes;
        position = 0;
        bound = 1;
        if (persistent)
            flags |= kStreamPersistent;
        else
            flags &= ~kStreamPersistent;
    }

    // Forgets the buffer (data null, size 0); the position stays.
    ErrCode Close() override;
    // No effect.
    ErrCode Flush() override { return kOk; }
    // The buffer's size in bytes.
    u64 GetSize() override { return size; }
    // Clamps the position to newSize; a size above the buffer's fails. The size itself never changes.
    ErrCode SetSize(u64 newSize) override;
    // The position in bytes.
    u64 Tell() override { return position; }
    // Origin 0: position := offset; 2: position += offset; 1 and others: position := size + offset. Never fails.
    ErrCode Seek(u32 origin, u64 offset) override;
    // Copies exactly size bytes from the position and advances; 0 bytes do nothing.
    ErrCode Read(u64 count, void* destination) override;
    // The same as Read with *count bytes: all of them or a failure, never fewer.
    ErrCode ReadSome(u64* count, void* destination) override;
    // Copies count bytes to the position and advances; 0 bytes do nothing.
    ErrCode Write(u64 count, const void* source) override;
    // *out := data + position and advances by count; needs the persistent bit.
    ErrCode Map(void** out, u64 count) override;
};
} // namespace NZyrEngine
