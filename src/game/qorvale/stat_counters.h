#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "containers/symbol_hash_table.h"

namespace NZyrEngine
{
class CAllocator;
class CJson;
class CQorStatSet;

// Kinds of a statistic counter's value.
constexpr u32 kStatKindInteger = 1;
constexpr u32 kStatKindFloat = 2;

// How a counter merges a value; any other mode only counts the merge.
enum EQorStatMode : u32
{
    kStatModeCount = 0,   // only the count grows
    kStatModeAdd = 1,     // value + v
    kStatModeReplace = 2, // v replaces the value ("_rep")
    kStatModeMin = 3,     // the smaller of the two ("_min")
    kStatModeMax = 4,     // the larger of the two ("_max")
    kStatModeAverage = 5, // running sum, count samples ("_avg", count under "_cnt")
};

// Bytes of one packed counter record: u64 symbol, i64 mantissa, i32 exponent, i32 count, little-endian.
constexpr u64 kStatRecordSize = 24;

// One named statistic, embedded in its set and registered by its constructor.
class CQorStatCounter
{
public:
    // A counter with value and count 0, linked at the end of set's list and entered in its index under the
    // symbols of name and of name followed by the mode's suffix; name must be static text.
    CQorStatCounter(CQorStatSet* set, const char* name, u32 kind, u32 mode);
    CQorStatCounter(const CQorStatCounter&) = delete;
    CQorStatCounter& operator=(const CQorStatCounter&) = delete;

    // The suffix of a mode in JSON keys and the index: "", "_rep", "_min", "_max" or "_avg".
    static const char* ModeSuffix(u32 mode);

    // The value of an integer counter.
    i64 GetInt() const { return static_cast<i64>(value); }
    // Sets an integer counter's value.
    void SetInt(i64 v) { value = static_cast<u64>(v); }
    // The value of a float counter (the first four bytes of the value).
    f32 GetFloat() const;
    // Sets a float counter's value (the first four bytes of the value).
    void SetFloat(f32 v);
    // Merges an integer by the counter's mode (sums saturate) and counts the merge.
    void MergeInt(i64 v);
    // Merges a float in single precision by the counter's mode and counts the merge.
    void MergeFloat(f32 v);

    CQorStatCounter* next = nullptr; // next counter of the set, in registration order
    const char* name;                // the counter's name
    CSymbol64 symbol;                // symbol of the name
    u32 kind;                        // kStatKindInteger or kStatKindFloat
    u32 mode;                        // EQorStatMode
    u64 value = 0;                   // i64 for integers; f32 in the first four bytes for floats
    u32 count = 0;                   // merges made; the samples of an average
};

// Base of every statistic counter set: the counters of a derived set are
// members that register themselves here, in order, when they are constructed.
// Lookups go through a symbol index; the list is walked to visit all counters.
class CQorStatSet
{
public:
    // An empty set with an empty name.
    CQorStatSet();
    // A set with an empty list and index of its own; a derived set copies its members itself. A set built by
    // InitMatchStats or InitProfileStats builds the same layout and takes the other's values and counts.
    CQorStatSet(const CQorStatSet& other);
    CQorStatSet& operator=(const CQorStatSet&) = delete;
    // Frees the counters that InitMatchStats or InitProfileStats made.
    ~CQorStatSet();

    // Appends the 57 match counters ("TeamRank" ... "Class") in their order, kinds and modes, owned by the set;
    // false (nothing added) when memory runs out or the set already holds counters of its own.
    bool InitMatchStats();
    // Appends the 81 profile counters ("PenaltyLevel" ... "PrestigeRank") the same way.
    bool InitProfileStats();

    // The counter entered under symbol (its name, or its name with its mode's suffix), or null.
    CQorStatCounter* Find(CSymbol64 symbol) const;
    // The first counter of the list, null for an empty set.
    CQorStatCounter* First() const { return m_first; }
    // Sets the value and the count of every counter to 0.
    void ResetValues();
    // Copies the values (not the counts) of other's counters into the counters of the same names.
    void Assign(const CQorStatSet& other);
    // Merges every counter of other into the counter of the same name, by this set's modes; a set may merge
    // itself.
    void Merge(const CQorStatSet& other);
    // Resets the set, then takes the members of the object at path whose keys name counters; an average
    // counter also takes its count from the sibling key "<name>_cnt".
    void ReadJson(const CJson* db, const char* path);
    // Writes every counter under path as "<name><suffix>" (and "<name>_cnt" for averages), creating keys; the
    // code of the first key that could not be stored (the others are still written), else 0.
    ErrCode WriteJson(CJson* db, const char* path) const;
    // WriteJson for the counters found by count symbols, in that order; symbols that find none are skipped.
    ErrCode WriteJsonSelected(CJson* db, const CSymbol64* symbols, u64 count, const char* path) const;
    // Appends a 24-byte record for each listed integer or float counter to out; *size is the buffer's bytes on
    // entry and the bytes written on return. 0 when a record did not fit (packing stops there), else 1.
    i32 Pack(const CSymbol64* symbols, u64 count, void* out, u64* size) const;
    // Resets the set, then takes value and count from each whole record of size bytes whose symbol finds a
    // counter; trailing bytes are ignored. Values beyond a counter's range are clamped to it.
    void Unpack(const void* data, u64 size);

private:
    friend class CQorStatCounter;

    // Writes one counter under path; the first failure is kept in *first.
    static void WriteCounter(CJson* db, const CQorStatCounter& counter, const char* path, ErrCode* first);

    // Builds count counters of a layout in one block of the current allocator.
    bool BuildLayout(u32 layout);

    CQorStatCounter* m_first = nullptr;
    // The counters of a built layout (0 none, 1 match, 2 profile), their block and its allocator.
    u32 m_layout = 0;
    CQorStatCounter* m_owned = nullptr;
    CAllocator* m_ownedAllocator = nullptr;
    CSymbol64 m_nameSymbol;
    CQorStatCounter** m_tail = &m_first;
    mutable CSymbolHashTable<CQorStatCounter*> m_index;
};
} // namespace NZyrEngine
