#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// Flag values of the record list's flag word.
constexpr u32 kRecordListCreated = 0x8;
constexpr u32 kRecordListFeatureFlag = 0x10;

// Longest record text, without its terminating zero.
constexpr u64 kEngineRecordTextLength = 127;

// A 16-byte value carried by a record.
struct SEngineRecordValue
{
    u32 words[4];
};

// One record of the engine's record list: a kind, four vectors, two 16-byte values and a text.
struct SEngineRecord
{
    u32 kind;
    CVector3 vectors[4];
    SEngineRecordValue values[2];
    char text[kEngineRecordTextLength + 1];
};

// The list of records that a host feeds through the events interface. Nothing
// in the engine reads the records. Made by Init with graphics output and
// closed and deleted by Shutdown.
class CEngineRecordList
{
public:
    static constexpr u32 kSlotCount = 64;

    // Flag word 0x8, an empty record array (grow step 32), zeroed slots, closing words {1, 0}.
    CEngineRecordList();

    // Appends a record; its vectors keep the order they are given in and the text is cut to 127 characters (null
    // gives an empty text). False when the array cannot grow.
    bool Add(u32 kind, const CVector3 (&vectors)[4], const SEngineRecordValue& first, const SEngineRecordValue& second,
             const char* text);
    // Empties the record array; its storage stays.
    void Clear() { m_records.Clear(); }
    // Marks the list closed (both closing words 1) and frees the record array.
    void Close();

    // Number of records.
    u64 GetCount() const { return m_records.Count(); }
    // The record at index (below GetCount()).
    const SEngineRecord& GetRecord(u64 index) const { return m_records[index]; }
    u32 GetFlags() const { return m_flags; }
    void SetFlags(u32 bits) { m_flags |= bits; }
    void ClearFlags(u32 bits) { m_flags &= ~bits; }
    // The two closing words.
    u32 GetClosingWord(u32 index) const { return m_closing[index & 1]; }
    // The slot arrays, for the host that fills them.
    u64* GetPointerSlots() { return m_pointerSlots; }
    u32* GetWordSlots() { return m_wordSlots; }

private:
    u32 m_flags = kRecordListCreated;
    CArray<SEngineRecord> m_records;
    u64 m_pointerSlots[kSlotCount] = {};
    u32 m_wordSlots[kSlotCount] = {};
    u32 m_closing[2] = {1, 0};
};
} // namespace NZyrEngine
