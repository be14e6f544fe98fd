/*
 * Implements the owned and view forms of the growable string on top of its array base. Text is
 * measured, room is reserved, and only then are characters copied and iused set to the length plus
 * the NUL, so Append and AppendChar return with iused unchanged when Reserve fails. Views are
 * handled apart: whole-text replacement drops them first, while truncation and case folding skip
 * them.
 */
#include "containers/text_string.h"

#include "containers/text.h"

#include <cstdint>

namespace NZyrEngine
{
CString::CString(const char* text, int attach, const SArrayParams& params) : CArray<char>(params)
{
    if (text == nullptr)
        return;
    const u64 length = StrLengthN(text, kNoLimit);
    if (attach)
        AttachView(text, length + 1);
    else
        Append(text, length);
}

CString::CString(const char* begin, const char* end, int attach, const SArrayParams& params) : CArray<char>(params)
{
    if (begin == nullptr || end == nullptr || end < begin)
        return;
    const u64 length = static_cast<u64>(end - begin);
    if (attach)
    {
        AttachView(begin, length + 1);
        return;
    }
    // The length comes from the pointers, so NULs inside the range are copied as ordinary
    // characters.
    if (!Reserve(length + 1))
        return;
    MemCopy(Data(), begin, length);
    Data()[length] = '\0';
    iused = length + 1;
}

void CString::AttachView(const char* text, u64 count)
{
    // Attaching takes the current allocator; keep the one the string was built with for when it owns storage again.
    CAllocator* owner = block.allocator;
    AttachExternal(const_cast<char*>(text), count);
    block.allocator = owner;
}

void CString::Assign(const char* text)
{
    if (IsView())
        Free();
    // Only the count is reset here, so for an owned string Append can still copy from text that
    // points into its storage.
    iused = 0;
    Append(text, kNoLimit);
}

void CString::Append(const char* text, u64 maxLength)
{
    const u64 n = StrLengthN(text, maxLength);
    if (n == 0)
        return;
    // Growing may move the storage that text points into.
    const auto address = reinterpret_cast<uintptr_t>(text);
    const auto base = reinterpret_cast<uintptr_t>(Data());
    // Testing address >= base first keeps the subtraction from wrapping. The offset is noted
    // before Reserve, because afterwards the old pointer may be stale.
    const bool inside = iallocated != 0 && address >= base && address - base < iallocated;
    const u64 offset = address - base;
    // An empty string has no NUL counted yet and needs one extra element. Otherwise the new text
    // starts over the old NUL: "ab" has iused 3, so appending "cd" writes at index 2 and iused
    // becomes 5.
    if (!Reserve(iused == 0 ? n + 1 : n))
        return;
    if (inside)
        text = Data() + offset;
    const u64 at = iused == 0 ? 0 : iused - 1;
    MemCopy(Data() + at, text, n);
    iused = at + n + 1;
    Data()[iused - 1] = '\0';
}

void CString::AppendChar(char ch)
{
    if (iused == 0)
    {
        if (!Reserve(ch != '\0' ? 2 : 1))
            return;
        Data()[0] = ch;
        iused = 1;
        if (ch != '\0')
        {
            Data()[1] = '\0';
            iused = 2;
        }
        return;
    }
    if (ch == '\0' || !Reserve(1))
        return;
    Data()[iused - 1] = ch;
    Data()[iused] = '\0';
    ++iused;
}

void CString::Concat(const CString& other)
{
    if (other.iused <= 1)
        return;
    Append(other.Data(), other.iused - 1);
}

int CString::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = FormatV(format, args);
    va_end(args);
    return result;
}

int CString::FormatV(const char* format, va_list args)
{
    if (IsView())
        Free();
    // Measuring and writing both run over the same args, which works because each helper consumes
    // only its own copy.
    const int n = FormattedLength(format, args);
    if (n < 0)
    {
        iused = 0;
        return -1;
    }
    const u64 need = static_cast<u64>(n) + 1;
    if (need > iused && !Reserve(need - iused))
    {
        iused = 0;
        return -1;
    }
    iused = need;
    Data()[n] = '\0';
    return VFormatString(Data(), need, format, args);
}

void CString::Truncate(i64 position)
{
    if (iused == 0 || IsView())
        return;
    // With "hello", -2 becomes 3 and leaves "hel". A position still negative after this, or at or
    // past the length, changes nothing.
    if (position < 0)
        position += static_cast<i64>(iused) - 1;
    if (position < 0 || static_cast<u64>(position) >= GetLength())
        return;
    iused = static_cast<u64>(position) + 1;
    Data()[position] = '\0';
}

void CString::ToUpper()
{
    if (iused == 0 || IsView())
        return;
    for (u64 i = 0; i + 1 < iused; ++i)
        Data()[i] = ToUpperChar(Data()[i]);
}

int CString::Compare(const char* text, int caseSensitive) const
{
    return StrCompareN(CStr(), text, caseSensitive, kNoLimit);
}

bool CString::EndsWith(const char* suffix, int caseSensitive) const
{
    return StrEndsWith(CStr(), suffix, caseSensitive);
}

i64 CString::ToInt64(int base) const
{
    return StrToInt64(CStr(), base);
}
} // namespace NZyrEngine
