#pragma once

#include "base/types.h"
#include "containers/array.h"

namespace NZyrEngine
{
// A small container of index-addressed texts: every text is kept with its NUL
// in one character buffer and found through its start offset. Texts are only
// ever added, so the index a text gets stays its index until Reset or Clear.
class CStringTable
{
public:
    static constexpr u64 kGrowStep = 32;

    u32 count = 0;
    u32 freeCount = 0;
    CArray<u32> offsets;
    CArray<char> text;

    // An empty table whose storage comes from the thread's current allocator.
    CStringTable();
    CStringTable(const CStringTable&) = delete;
    CStringTable& operator=(const CStringTable&) = delete;

    // Appends a copy of value (null reads as empty); its index, or -1 when the storage cannot grow.
    i64 Add(const char* value);
    // Appends at most maxLength characters of value and a NUL; its index, or -1 when the storage cannot grow.
    i64 Add(const char* value, u64 maxLength);
    // Appends the printf-style formatted text; its index, or -1 on a format error or when the storage cannot grow.
    i64 AddFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The text at index; "" for -1 and for any index outside the table. Valid until the next addition,
    // Reset or Clear.
    const char* Get(i64 index) const;
    // Number of texts in the table.
    u32 Count() const { return count; }
    // Forgets every text and keeps the storage for reuse.
    void Reset();
    // Forgets every text and gives the storage back (borrowed storage is only dropped).
    void Clear();

private:
    i64 Append(const char* value, u64 length);
};
} // namespace NZyrEngine
