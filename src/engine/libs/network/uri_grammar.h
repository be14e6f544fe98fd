#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Parts of a URI that the grammar records, in slot order.
enum EUriCapture : u32
{
    kUriCaptureScheme = 0,
    kUriCaptureAuthority = 1,
    kUriCaptureUserInfo = 2,
    kUriCaptureHost = 3,
    kUriCapturePort = 4,
    kUriCapturePath = 5,
    kUriCaptureQuery = 6,
    kUriCaptureFragment = 7,
    kUriCaptureCount = 8,
};

// The range [begin, end) of one captured part, as character indexes; begin is kUriNotCaptured when the part did not
// take part in the match.
struct SUriCapture
{
    u64 begin;
    u64 end;
};
constexpr u64 kUriNotCaptured = ~0ull;

// The outcome of matching a URI text.
struct SUriMatch
{
    SUriCapture captures[kUriCaptureCount];
    // Index just past the match: the text's length when it matched whole, else the first character not taken.
    u64 end;
    // True when the whole text matched.
    bool matched;

    // True when the part of the slot was captured.
    bool Has(u32 slot) const { return captures[slot].begin != kUriNotCaptured; }
};

// Matches text[0, length) against the RFC 3986 grammar as a recursive-descent matcher with ordered choice and
// greedy repetitions that never give back. A text that starts with a scheme and its ":" is read as an absolute URI
// (scheme ":" hier-part [ "?" query ] [ "#" fragment ]); any other text is read again from the start as a bare
// authority ([ userinfo "@" ] host [ ":" port ]). Captures of alternatives that were abandoned are discarded.
// Allocates nothing; characters past length are never read.
void MatchUri(const char* text, u64 length, SUriMatch* out);
} // namespace NZyrEngine
