/*
 * Packs strings end to end, each with its terminator, into one character buffer and records where
 * each starts in a parallel offset array. Every add goes through Append, which returns the new
 * index or -1. After "ab" and "c" the offsets are 0 and 3 and the buffer holds 5 bytes.
 */
#include "containers/string_table.h"

#include "containers/text.h"

#include <cstdarg>

namespace NZyrEngine
{
namespace
{
// Offsets are 32-bit: the character buffer never grows past this many bytes.
constexpr u64 kMaxTextBytes = 0xFFFFFFFFull;
} // namespace

CStringTable::CStringTable() : offsets(kGrowStep), text(kGrowStep) {}

i64 CStringTable::Append(const char* value, u64 length)
{
    const u64 start = text.Count();
    // Subtracting from the limit cannot wrap, however large length is; >= keeps one byte for the
    // terminator.
    if (count == 0xFFFFFFFFu || length >= kMaxTextBytes - start)
        return -1;
    // Both arrays get their room before either changes, so a failure here adds no entry.
    if (!offsets.Reserve(1) || !text.Reserve(length + 1))
        return -1;
    text.AppendCopies(nullptr, length + 1);
    if (value != nullptr && length != 0)
        MemCopy(text.Data() + start, value, length);
    text[start + length] = '\0';
    offsets.Add(static_cast<u32>(start));
    return static_cast<i64>(count++);
}

i64 CStringTable::Add(const char* value)
{
    return Append(value, StrLengthN(value, kNoLength));
}

i64 CStringTable::Add(const char* value, u64 maxLength)
{
    return Append(value, StrLengthN(value, maxLength));
}

i64 CStringTable::AddFormat(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = FormattedLength(format, args);
    i64 index = -1;
    if (length >= 0)
    {
        const u64 start = text.Count();
        // Take the room first (a null source leaves it to be filled), then format straight into it.
        index = Append(nullptr, static_cast<u64>(length));
        // The address is computed after Append, which may have moved the buffer.
        if (index >= 0 && VFormatString(text.Data() + start, static_cast<u64>(length) + 1, format, args) != length)
        {
            // Undoes all three parts of the entry, keeping count and offsets in step.
            text.RemoveAt(start, static_cast<u64>(length) + 1);
            offsets.RemoveAt(offsets.Count() - 1);
            --count;
            index = -1;
        }
    }
    va_end(args);
    return index;
}

const char* CStringTable::Get(i64 index) const
{
    // The -1 of a failed add also reads as empty text.
    if (index < 0 || static_cast<u64>(index) >= count)
        return "";
    // Points into the shared buffer, so a later add that moves it invalidates the pointer.
    return text.Data() + offsets[static_cast<u64>(index)];
}

void CStringTable::Reset()
{
    count = 0;
    freeCount = 0;
    offsets.Clear();
    text.Clear();
}

void CStringTable::Clear()
{
    count = 0;
    freeCount = 0;
    offsets.Free();
    text.Free();
}
} // namespace NZyrEngine
