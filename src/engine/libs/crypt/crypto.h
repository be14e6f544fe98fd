#pragma once

#include "base/types.h"
#include "memory/allocator.h"

namespace NZyrEngine
{
// Category of the failures of the hash, cipher, random and Base64 functions.
inline constexpr const char* kCryptographyError = "Cryptography Error";

// Scratch bytes from the calling thread's current allocator, freed through that allocator when destroyed.
class CByteBuffer
{
public:
    u8* data = nullptr;
    u64 size = 0;

    CByteBuffer() = default;
    // A buffer of n bytes (empty when they cannot be had).
    explicit CByteBuffer(u64 n) { Resize(n); }
    ~CByteBuffer();
    CByteBuffer(const CByteBuffer&) = delete;
    CByteBuffer& operator=(const CByteBuffer&) = delete;

    // Frees the old storage and takes n bytes without copying; false (and empty) when they cannot be had.
    bool Resize(u64 n);

private:
    CAllocator* m_allocator = nullptr;
};

// The status code of the crypto library's earliest queued error (the queue is emptied); fallback when none.
u32 TakeCryptoStatus(u32 fallback);
// The status code reported when an argument is refused before the crypto library is called.
u32 InvalidArgumentStatus();
// The memory context's default allocator (slot 0), or the current one when there is no context.
CAllocator* DefaultCryptoAllocator();
} // namespace NZyrEngine
