#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
constexpr AuResult kAuInvalidFile = 7;
constexpr AuResult kAuBankReadError = 56;
constexpr AuResult kAuWrongBankVersion = 64;

// The sequential reader every byte of a bank goes through. A bank in memory is read in place: in-place reads hand
// out pointers into the caller's bytes and never copy. Reads never pass the end of the bytes given to SetMemory;
// a short read reports how much it got and the caller decides which result that is.
class CAuBankReader
{
public:
    // 2 when already initialised, else 1.
    AuResult Init();
    void Term();
    // Forgets the previous bank (called before each bank).
    void Reset();
    // Reads the size bytes at memory from now on.
    void SetMemory(const void* memory, u32 size);
    // Copies up to size bytes; *read says how many. 1.
    AuResult Read(void* destination, u32 size, u32* read);
    // Copies exactly size bytes: 1, or 56 when fewer are left (nothing is consumed then).
    AuResult ReadExact(void* destination, u32 size);
    // The next size bytes in place, consumed; null when fewer are left (nothing is consumed then).
    const u8* ReadInPlace(u32 size);
    // Consumes up to size bytes; returns how many.
    u32 Skip(u32 size);
    // Ends the bank: nothing is left to read.
    void Close();
    // Bytes of the bank not read yet.
    u32 Remaining() const { return m_remaining; }

private:
    const u8* m_cursor = nullptr;
    u32 m_remaining = 0;
    bool m_initialised = false;
};

// A bounded cursor over one record (a hierarchy item's payload): every read checks the bytes left, and the first
// read past the end makes the cursor fail for good (Failed, result 7) and yields zeros. Counts read from the record
// are checked with Fits before anything is allocated for them.
class CAuItemCursor
{
public:
    CAuItemCursor(const u8* data, u32 size) : m_data(data), m_size(size) {}
    u8 U8();
    u16 U16();
    u32 U32();
    i32 I32() { return static_cast<i32>(U32()); }
    f32 F32();
    // Skips size bytes.
    void Skip(u64 size);
    // The next size bytes in place, or null (and failed).
    const u8* Bytes(u64 size);
    // Whether count records of recordSize bytes fit in the bytes left; a count that does not fit fails the cursor.
    bool Fits(u64 count, u64 recordSize);
    bool Failed() const { return m_failed; }
    // 1, or 7 once a read went past the end.
    AuResult Result() const { return m_failed ? kAuInvalidFile : kAuSuccess; }
    u32 Offset() const { return m_offset; }
    u32 Left() const { return m_size - m_offset; }

private:
    bool Take(u64 size);
    const u8* m_data;
    u32 m_size;
    u32 m_offset = 0;
    bool m_failed = false;
};
} // namespace NZyrEngine
