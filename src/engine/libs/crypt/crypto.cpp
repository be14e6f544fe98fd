/*
 * Ties scratch memory to the allocator that supplied it, and turns OpenSSL's error queue into
 * 32-bit statuses for error messages.
 */
#include "crypt/crypto.h"

#include "memory/allocator_set.h"

#include <openssl/err.h>

namespace NZyrEngine
{
CByteBuffer::~CByteBuffer()
{
    Resize(0);
}

bool CByteBuffer::Resize(u64 n)
{
    // Uses the remembered allocator, since the thread's current one may have changed since the
    // allocation.
    if (size != 0 && m_allocator != nullptr)
        m_allocator->Free(data);
    data = nullptr;
    size = 0;
    m_allocator = nullptr;
    if (n == 0)
        return true;
    CAllocator* allocator = GetCurrentAllocator();
    void* storage = allocator != nullptr ? allocator->Allocate(n) : nullptr;
    if (storage == nullptr)
        return false;
    data = static_cast<u8*>(storage);
    size = n;
    m_allocator = allocator;
    return true;
}

u32 TakeCryptoStatus(u32 fallback)
{
    const unsigned long first = ERR_get_error();
    // Drops the later errors too, so that they are not reported for an unrelated call.
    ERR_clear_error();
    return first != 0 ? static_cast<u32>(first) : fallback;
}

u32 InvalidArgumentStatus()
{
    return static_cast<u32>(ERR_PACK(ERR_LIB_EVP, 0, ERR_R_PASSED_INVALID_ARGUMENT));
}

CAllocator* DefaultCryptoAllocator()
{
    SAllocatorSet* set = GetAllocatorSet();
    CAllocator* allocator = set != nullptr ? set->allocators[0] : nullptr;
    return allocator != nullptr ? allocator : GetCurrentAllocator();
}
} // namespace NZyrEngine
