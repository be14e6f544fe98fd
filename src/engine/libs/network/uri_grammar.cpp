#include "network/uri_grammar.h"

#include <array>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Character classes of the grammar, as flags of a 256-entry table. NUL and every byte above 0x7F are in none.
constexpr u8 kClassAlpha = 1u << 0;
constexpr u8 kClassDigit = 1u << 1;
constexpr u8 kClassHex = 1u << 2;
// ALPHA / DIGIT / "-" / "." / "_" / "~"
constexpr u8 kClassUnreserved = 1u << 3;
// "!" / "$" / "&" / "'" / "(" / ")" / "*" / "+" / "," / ";" / "="
constexpr u8 kClassSubDelim = 1u << 4;
// Characters after a scheme's first letter: ALPHA / DIGIT / "+" / "-" / "."
constexpr u8 kClassScheme = 1u << 5;
// pchar without pct-encoded: unreserved / sub-delims / ":" / "@"
constexpr u8 kClassPchar = 1u << 6;
// Characters of an IPv6 address run: HEXDIG / ":" / "."
constexpr u8 kClassIpv6 = 1u << 7;

constexpr std::array<u8, 256> BuildClasses()
{
    std::array<u8, 256> table = {};
    for (int c = 'a'; c <= 'z'; ++c)
    {
        table[c] |= kClassAlpha | kClassUnreserved | kClassScheme;
        table[c - 'a' + 'A'] |= kClassAlpha | kClassUnreserved | kClassScheme;
    }
    for (int c = '0'; c <= '9'; ++c)
        table[c] |= kClassDigit | kClassHex | kClassUnreserved | kClassScheme | kClassIpv6;
    for (int c = 0; c < 6; ++c)
    {
        table['a' + c] |= kClassHex | kClassIpv6;
        table['A' + c] |= kClassHex | kClassIpv6;
    }
    for (char c : {'-', '.', '_', '~'})
        table[static_cast<u8>(c)] |= kClassUnreserved;
    for (char c : {'!', '$', '&', '\'', '(', ')', '*', '+', ',', ';', '='})
        table[static_cast<u8>(c)] |= kClassSubDelim;
    for (char c : {'+', '-', '.'})
        table[static_cast<u8>(c)] |= kClassScheme;
    for (int c = 0; c < 256; ++c)
        if ((table[c] & (kClassUnreserved | kClassSubDelim)) != 0)
            table[c] |= kClassPchar;
    table[':'] |= kClassPchar | kClassIpv6;
    table['@'] |= kClassPchar;
    table['.'] |= kClassIpv6;
    return table;
}
constexpr std::array<u8, 256> kClasses = BuildClasses();

// The matcher's state: the text, the cursor and the capture slots. Every production returns true when it matched
// and leaves the cursor after its match; a production that fails restores the cursor (and the captures, where it
// could have recorded some) to where it began.
class CUriMatcher
{
public:
    CUriMatcher(const char* text, u64 length, SUriMatch* out)
        : m_text(text), m_length(length), m_captures(out->captures)
    {
        ClearCaptures();
    }

    // Runs the top level; returns the final cursor.
    u64 Run()
    {
        if (Scheme() && Peek() == ':')
        {
            ++m_pos;
            HierPart();
            if (Peek() == '?')
            {
                ++m_pos;
                Capture(kUriCaptureQuery, &CUriMatcher::QueryChars);
            }
            if (Peek() == '#')
            {
                ++m_pos;
                Capture(kUriCaptureFragment, &CUriMatcher::QueryChars);
            }
            return m_pos;
        }
        ClearCaptures();
        m_pos = 0;
        Capture(kUriCaptureAuthority, &CUriMatcher::Authority);
        return m_pos;
    }

private:
    using Production = bool (CUriMatcher::*)();

    u8 Peek() const { return m_pos < m_length ? static_cast<u8>(m_text[m_pos]) : 0; }
    u8 PeekAt(u64 offset) const { return m_pos + offset < m_length ? static_cast<u8>(m_text[m_pos + offset]) : 0; }
    static bool Is(u8 ch, u8 cls) { return (kClasses[ch] & cls) != 0; }

    void ClearCaptures()
    {
        for (u32 slot = 0; slot < kUriCaptureCount; ++slot)
            m_captures[slot] = {kUriNotCaptured, kUriNotCaptured};
    }

    // Runs a production and records its range in a slot when it matched.
    bool Capture(u32 slot, Production production)
    {
        const u64 begin = m_pos;
        if (!(this->*production)())
            return false;
        m_captures[slot] = {begin, m_pos};
        return true;
    }

    // pct-encoded = "%" HEXDIG HEXDIG
    bool PctEncoded()
    {
        if (Peek() != '%' || !Is(PeekAt(1), kClassHex) || !Is(PeekAt(2), kClassHex))
            return false;
        m_pos += 3;
        return true;
    }

    // Takes characters of a class, and pct-encoded triplets when allowed, as long as they match; never fails.
    void Run(u8 cls, bool percent)
    {
        for (;;)
        {
            const u8 ch = Peek();
            if (Is(ch, cls))
                ++m_pos;
            else if (!(percent && ch == '%' && PctEncoded()))
                return;
        }
    }

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
    bool Scheme()
    {
        if (!Is(Peek(), kClassAlpha))
            return false;
        const u64 begin = m_pos++;
        Run(kClassScheme, false);
        m_captures[kUriCaptureScheme] = {begin, m_pos};
        return true;
    }

    // hier-part = "//" authority path-abempty / path-absolute / path-rootless / path-empty
    void HierPart()
    {
        if (Peek() == '/' && PeekAt(1) == '/')
        {
            m_pos += 2;
            Capture(kUriCaptureAuthority, &CUriMatcher::Authority);
            Capture(kUriCapturePath, &CUriMatcher::PathAbEmpty);
            return;
        }
        const u64 begin = m_pos;
        if (Peek() == '/')
        {
            // path-absolute = "/" [ segment-nz *( "/" segment ) ]
            ++m_pos;
            if (SegmentNz())
                PathAbEmpty();
        }
        else if (SegmentNz())
        {
            // path-rootless = segment-nz *( "/" segment )
            PathAbEmpty();
        }
        // Otherwise path-empty, an empty range at the cursor.
        m_captures[kUriCapturePath] = {begin, m_pos};
    }

    // authority = [ userinfo "@" ] host [ ":" port ]; always matches, possibly empty.
    bool Authority()
    {
        const u64 start = m_pos;
        Run(kClassUnreserved | kClassSubDelim, true);
        while (Peek() == ':')
        {
            ++m_pos;
            Run(kClassUnreserved | kClassSubDelim, true);
        }
        if (Peek() == '@')
        {
            m_captures[kUriCaptureUserInfo] = {start, m_pos};
            ++m_pos;
        }
        else
        {
            m_pos = start;
        }
        Capture(kUriCaptureHost, &CUriMatcher::Host);
        if (Peek() == ':')
        {
            ++m_pos;
            if (!Capture(kUriCapturePort, &CUriMatcher::Port))
                --m_pos;
        }
        return true;
    }

    // host = IP-literal / reg-name; reg-name = *( unreserved / pct-encoded / sub-delims ) matches empty.
    bool Host()
    {
        if (Peek() == '[' && IpLiteral())
            return true;
        Run(kClassUnreserved | kClassSubDelim, true);
        return true;
    }

    // IP-literal = "[" ( IPv6address / IPvFuture ) "]"
    bool IpLiteral()
    {
        const u64 begin = m_pos++;
        if ((Ipv6Address() || IpvFuture()) && Peek() == ']')
        {
            ++m_pos;
            return true;
        }
        m_pos = begin;
        return false;
    }

    // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    bool IpvFuture()
    {
        const u64 begin = m_pos;
        if ((Peek() | 0x20) != 'v' || !Is(PeekAt(1), kClassHex))
            return false;
        ++m_pos;
        while (Is(Peek(), kClassHex))
            ++m_pos;
        if (Peek() != '.' || !(Is(PeekAt(1), kClassUnreserved | kClassSubDelim) || PeekAt(1) == ':'))
        {
            m_pos = begin;
            return false;
        }
        ++m_pos;
        while (Is(Peek(), kClassUnreserved | kClassSubDelim) || Peek() == ':')
            ++m_pos;
        return true;
    }

    // IPv6address of RFC 3986 section 3.2.2: takes the run of hex digits, ":" and "." at the cursor and accepts it
    // when the run as a whole is an address (eight 16-bit pieces, the last two possibly a dotted IPv4 address, with
    // at most one "::" standing for one or more zero pieces).
    bool Ipv6Address()
    {
        const u64 begin = m_pos;
        u64 end = begin;
        while (end < m_length && Is(static_cast<u8>(m_text[end]), kClassIpv6))
            ++end;
        if (!IsIpv6(m_text + begin, end - begin))
            return false;
        m_pos = end;
        return true;
    }

    static bool IsIpv6(const char* s, u64 n)
    {
        u32 pieces = 0;
        bool elided = false;
        u64 i = 0;
        if (n >= 2 && s[0] == ':' && s[1] == ':')
        {
            elided = true;
            i = 2;
        }
        else if (n > 0 && s[0] == ':')
        {
            return false;
        }
        while (i < n)
        {
            // One piece: h16, or an IPv4 address that ends the text.
            u64 j = i;
            while (j < n && j - i < 5 && Is(static_cast<u8>(s[j]), kClassHex))
                ++j;
            if (j < n && s[j] == '.')
            {
                if (!IsIpv4(s + i, n - i))
                    return false;
                pieces += 2;
                i = n;
                break;
            }
            if (j == i || j - i > 4)
                return false;
            ++pieces;
            i = j;
            if (i == n)
                break;
            if (s[i] != ':')
                return false;
            ++i;
            if (i < n && s[i] == ':')
            {
                if (elided)
                    return false;
                elided = true;
                ++i;
            }
            else if (i == n)
            {
                // A single ":" cannot end the address.
                return false;
            }
        }
        return elided ? pieces <= 7 : pieces == 8;
    }

    // IPv4address = dec-octet "." dec-octet "." dec-octet "." dec-octet, each 0-255 without leading zeros.
    static bool IsIpv4(const char* s, u64 n)
    {
        u64 i = 0;
        for (int octet = 0; octet < 4; ++octet)
        {
            if (octet > 0)
            {
                if (i >= n || s[i] != '.')
                    return false;
                ++i;
            }
            const u64 start = i;
            u32 value = 0;
            while (i < n && s[i] >= '0' && s[i] <= '9' && i - start < 3)
                value = value * 10 + static_cast<u32>(s[i++] - '0');
            if (i == start || value > 255 || (i - start > 1 && s[start] == '0'))
                return false;
        }
        return i == n;
    }

    // port = "0" / a number from 1 to 65535 without a leading zero: the longest such number at the cursor.
    bool Port()
    {
        const u8 first = Peek();
        if (first == '0')
        {
            ++m_pos;
            return true;
        }
        if (first < '1' || first > '9')
            return false;
        u32 value = 0;
        while (Is(Peek(), kClassDigit))
        {
            const u32 next = value * 10 + (Peek() - '0');
            if (next > 65535)
                break;
            value = next;
            ++m_pos;
        }
        return true;
    }

    // path-abempty = *( "/" segment ); segment = *pchar
    bool PathAbEmpty()
    {
        while (Peek() == '/')
        {
            ++m_pos;
            Run(kClassPchar, true);
        }
        return true;
    }

    // segment-nz = 1*pchar
    bool SegmentNz()
    {
        const u64 begin = m_pos;
        Run(kClassPchar, true);
        return m_pos != begin;
    }

    // query = fragment = *( pchar / "/" / "?" )
    bool QueryChars()
    {
        for (;;)
        {
            Run(kClassPchar, true);
            if (Peek() != '/' && Peek() != '?')
                return true;
            ++m_pos;
        }
    }

    const char* m_text;
    u64 m_length;
    SUriCapture* m_captures;
    u64 m_pos = 0;
};
} // namespace

void MatchUri(const char* text, u64 length, SUriMatch* out)
{
    CUriMatcher matcher(text, length, out);
    out->end = matcher.Run();
    out->matched = out->end == length;
}
} // namespace NZyrEngine
