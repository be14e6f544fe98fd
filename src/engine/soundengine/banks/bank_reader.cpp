/*
 * Reads bank data from memory at two levels. CAuBankReader walks a buffer it does not own by a
 * cursor and a count of bytes left, copying bytes out or lending pointers into the buffer.
 * CAuItemCursor decodes little-endian fields; a read past the end marks it failed and later reads
 * then yield zero or null, so a caller can decode a run of fields and check once.
 */
#include "engine/soundengine/banks/bank_reader.h"

#include <cstring>

namespace NZyrEngine
{
AuResult CAuBankReader::Init()
{
    if (m_initialised)
        return kAuFail;
    Reset();
    m_initialised = true;
    return kAuSuccess;
}

void CAuBankReader::Term()
{
    Close();
    m_initialised = false;
}

void CAuBankReader::Reset()
{
    m_cursor = nullptr;
    m_remaining = 0;
}

void CAuBankReader::SetMemory(const void* memory, u32 size)
{
    m_cursor = static_cast<const u8*>(memory);
    m_remaining = memory ? size : 0;
}

// Clamps to what is left and succeeds even when short, so the caller must look at *read.
AuResult CAuBankReader::Read(void* destination, u32 size, u32* read)
{
    const u32 n = size < m_remaining ? size : m_remaining;
    if (n)
        std::memcpy(destination, m_cursor, n);
    m_cursor += n;
    m_remaining -= n;
    *read = n;
    return kAuSuccess;
}

AuResult CAuBankReader::ReadExact(void* destination, u32 size)
{
    // Refused before anything is copied, so the cursor stays where it was.
    if (size > m_remaining)
        return kAuBankReadError;
    u32 read = 0;
    return Read(destination, size, &read);
}

// The pointer stays valid only as long as the buffer given to SetMemory.
const u8* CAuBankReader::ReadInPlace(u32 size)
{
    if (size > m_remaining)
        return nullptr;
    const u8* at = m_cursor;
    m_cursor += size;
    m_remaining -= size;
    return at;
}

u32 CAuBankReader::Skip(u32 size)
{
    const u32 n = size < m_remaining ? size : m_remaining;
    m_cursor += n;
    m_remaining -= n;
    return n;
}

void CAuBankReader::Close() { Reset(); }

// Only checks the room; the caller advances m_offset.
bool CAuItemCursor::Take(u64 size)
{
    if (m_failed || size > Left())
    {
        m_failed = true;
        return false;
    }
    return true;
}

u8 CAuItemCursor::U8()
{
    if (!Take(1))
        return 0;
    return m_data[m_offset++];
}

u16 CAuItemCursor::U16()
{
    if (!Take(2))
        return 0;
    const u8* p = m_data + m_offset;
    m_offset += 2;
    // The bytes 0x34 0x12 give 0x1234.
    return static_cast<u16>(p[0] | (p[1] << 8));
}

u32 CAuItemCursor::U32()
{
    if (!Take(4))
        return 0;
    const u8* p = m_data + m_offset;
    m_offset += 4;
    return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}

f32 CAuItemCursor::F32()
{
    const u32 bits = U32();
    f32 value = 0;
    std::memcpy(&value, &bits, 4);
    return value;
}

void CAuItemCursor::Skip(u64 size)
{
    if (Take(size))
        m_offset += static_cast<u32>(size);
}

const u8* CAuItemCursor::Bytes(u64 size)
{
    if (!Take(size))
        return nullptr;
    const u8* at = m_data + m_offset;
    m_offset += static_cast<u32>(size);
    return at;
}

// Checks room for a table without moving the cursor: 3 records of 8 bytes need 24 bytes left.
bool CAuItemCursor::Fits(u64 count, u64 recordSize)
{
    // count and recordSize are at most 2^32 each: their product fits in 64 bits.
    return Take(count * recordSize);
}
} // namespace NZyrEngine
