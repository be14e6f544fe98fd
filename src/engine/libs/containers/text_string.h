#pragma once

#include "base/types.h"
#include "containers/array.h"

#include <cstdarg>

namespace NZyrEngine
{
// The engine's growable text: an array of characters that holds its text
// followed by a NUL. iused counts the characters plus the NUL (0 is empty
// text, read as ""). A string may instead be a read-only view of text it does
// not own (kArrayExternalView): a view is never written to, so operations
// that would change its text in place leave it unchanged, and those that
// replace the whole text (Assign, Format) drop the view first. Copying,
// moving, clearing and freeing are those of CArray.
class CString : public CArray<char>
{
public:
    // Maximum length that appends the whole text.
    static constexpr u64 kNoLimit = ~0ull;

    // An empty string with the default grow step, owned by the current allocator.
    CString() : CArray<char>(SArrayParams{}) {}
    // A copy of text (attach 0) or a view of it in place (attach 1); null text gives an empty string.
    explicit CString(const char* text, int attach = 0, const SArrayParams& params = SArrayParams{});
    // A copy of [begin, end) (attach 0) or a view of begin..end inclusive, where *end is the caller's NUL (attach 1).
    CString(const char* begin, const char* end, int attach = 0, const SArrayParams& params = SArrayParams{});

    // Replaces the text with a copy of text (null or "" leaves the string empty, iused 0).
    void Assign(const char* text);
    // Appends the whole of text.
    void Append(const char* text) { Append(text, kNoLimit); }
    // Appends at most maxLength characters of text; text may point into this string.
    void Append(const char* text, u64 maxLength);
    // Appends one character; appending NUL to an empty string gives an empty text that has its NUL (iused 1).
    void AppendChar(char ch);
    // Appends the text of other, which may be this string.
    void Concat(const CString& other);
    // Replaces the text with the formatted text; VFormatString's result (-1 leaves the string empty on error).
    // No argument may point into this string's own text.
    int Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Format over an argument list; the caller's list is left unconsumed.
    int FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // Cuts the text to position characters; a negative position counts back from the end. Never lengthens.
    void Truncate(i64 position);
    // Folds 'a'..'z' to upper case in place; a view is left unchanged.
    void ToUpper();

    // Length of the text in characters.
    u64 GetLength() const { return iused != 0 ? iused - 1 : 0; }
    // Address of the character at index (not checked).
    char* At(u64 index) { return Data() + index; }
    // Address of the character at index (not checked).
    const char* At(u64 index) const { return Data() + index; }
    // The text, "" when the string is empty.
    const char* CStr() const { return iused != 0 ? Data() : ""; }
    // -1, 0 or 1 comparing the whole text with text (a null text reads as "").
    int Compare(const char* text, int caseSensitive) const;
    // 1 when the text differs from text (case-sensitive), else 0.
    int NotEquals(const char* text) const { return Compare(text, 1) != 0 ? 1 : 0; }
    // True when the text ends with suffix.
    bool EndsWith(const char* suffix, int caseSensitive) const;
    // The text parsed by StrToInt64 in the given base.
    i64 ToInt64(int base) const;
    // True when the string is a view of text it does not own.
    bool IsView() const { return (flags & kArrayExternalView) != 0; }

private:
    void AttachView(const char* text, u64 count);
};
} // namespace NZyrEngine
