/*
 * Turns URI text into a container of parts and back, and fills in defaults for service addresses.
 * Parse lets MatchUri check the whole text and report ranges, then copies those ranges into the
 * strings and maps the scheme to a number. Format joins the parts again and puts back the
 * delimiters that the strings leave out. Scheme numbers are positions in one name table, counted
 * from 1, which both directions share. CompleteServiceUri is a separate step to run after Parse,
 * which itself supplies no defaults.
 */
#include "network/uri_container.h"

#include "containers/error.h"
#include "containers/text.h"
#include "network/uri_grammar.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Scheme names by kind, kind 1 first.
constexpr const char* kSchemeNames[] = {"tcp", "tls", "ws", "wss", "http", "https"};
// Both lookups take their bound from the table, so its order must stay in step with EUriKind.
constexpr u16 kSchemeCount = sizeof(kSchemeNames) / sizeof(kSchemeNames[0]);

// The kind of a scheme of length characters (letter case ignored), or kUriKindNone when it names none.
u16 KindOfScheme(const char* scheme, u64 length)
{
    // The lengths are compared first, so a name that is only a prefix of another does not match:
    // "ws" is not taken for "wss".
    for (u16 i = 0; i < kSchemeCount; ++i)
        if (std::strlen(kSchemeNames[i]) == length && StrCompareN(scheme, kSchemeNames[i], 0, length) == 0)
            return static_cast<u16>(i + 1);
    return kUriKindNone;
}

// Empties a string but keeps the storage it owns, so that parsing into a container again need not allocate.
void EmptyKeepingStorage(CString* text)
{
    // A view owns no storage that could be reused, so it is dropped instead of cleared.
    if (text->IsView())
        text->Free();
    else
        text->Clear();
}

// Copies the captured range into an emptied string, when there is one (the range holds no NUL).
void CopyCapture(CString* out, const char* text, const SUriCapture& capture)
{
    if (capture.begin != kUriNotCaptured)
        out->Append(text + capture.begin, capture.end - capture.begin);
}
} // namespace

void FormatPortSuffix(char (&out)[8], u16 port)
{
    // The longest result, ":65535" with its NUL, takes 7 of the 8 bytes.
    FormatString(out, sizeof(out), ":%hu", port);
}

const char* UriSchemeName(u16 kind)
{
    return kind >= 1 && kind <= kSchemeCount ? kSchemeNames[kind - 1] : nullptr;
}

CURIContainer::CURIContainer(const CURIContainer& other)
    : kind(other.kind), port(other.port), hasAuthority(other.hasAuthority), userInfo(other.userInfo), host(other.host),
      path(other.path), query(other.query), fragment(other.fragment)
{
}

CURIContainer& CURIContainer::operator=(const CURIContainer& other)
{
    kind = other.kind;
    port = other.port;
    hasAuthority = other.hasAuthority;
    userInfo = other.userInfo;
    host = other.host;
    path = other.path;
    query = other.query;
    fragment = other.fragment;
    return *this;
}

void CURIContainer::Reset()
{
    kind = kUriKindNone;
    hasAuthority = 0;
    port = 0;
    userInfo.Free();
    host.Free();
    path.Free();
    query.Free();
    fragment.Free();
}

ErrCode CURIContainer::Parse(const char* text)
{
    // Everything is emptied before the text is read, so text must not point into this container's
    // own strings.
    kind = kUriKindNone;
    hasAuthority = 0;
    port = 0;
    for (CString* part : {&userInfo, &host, &path, &query, &fragment})
        EmptyKeepingStorage(part);
    if (text == nullptr)
        text = "";
    SUriMatch match;
    MatchUri(text, std::strlen(text), &match);
    if (!match.matched)
        return ZYR_RAISE(kUriError, "unexpected character at index %llu in uri \"%s\"",
                         static_cast<unsigned long long>(match.end), text);

    // The kind is held in a local until it is known to be valid, so an unknown scheme leaves the
    // container empty. Past that check nothing can return an error.
    u16 parsedKind = kUriKindNone;
    const SUriCapture& scheme = match.captures[kUriCaptureScheme];
    if (match.Has(kUriCaptureScheme) && scheme.end != scheme.begin)
    {
        const u64 length = scheme.end - scheme.begin;
        parsedKind = KindOfScheme(text + scheme.begin, length);
        if (parsedKind == kUriKindNone)
            return ZYR_RAISE(kUriError, "uri contains unknown protocol %.*s", static_cast<int>(length),
                             text + scheme.begin);
    }
    kind = parsedKind;
    CopyCapture(&userInfo, text, match.captures[kUriCaptureUserInfo]);
    hasAuthority = match.Has(kUriCaptureAuthority) ? 1 : 0;
    CopyCapture(&host, text, match.captures[kUriCaptureHost]);
    if (match.Has(kUriCapturePort))
    {
        // The grammar admits at most five digits of a value up to 65535.
        char digits[8] = {};
        const SUriCapture& range = match.captures[kUriCapturePort];
        // The array starts zeroed and the digits fill at most five of its eight bytes, so the copy
        // is NUL-terminated for StrToInt64.
        std::memcpy(digits, text + range.begin, range.end - range.begin);
        port = static_cast<u16>(StrToInt64(digits, 10));
    }
    CopyCapture(&path, text, match.captures[kUriCapturePath]);
    CopyCapture(&query, text, match.captures[kUriCaptureQuery]);
    CopyCapture(&fragment, text, match.captures[kUriCaptureFragment]);
    return kOk;
}

CString CURIContainer::Format() const
{
    CString out;
    // Scheme and "://", "@", ":" and five digits, "?" and "#".
    out.Reserve(16 + userInfo.GetLength() + host.GetLength() + path.GetLength() + query.GetLength() +
                fragment.GetLength() + 1);
    if (const char* scheme = UriSchemeName(kind))
    {
        out.Append(scheme);
        out.AppendChar(':');
    }
    // Tests the flag and not the host text, so an authority with an empty host keeps its "//".
    // Without an authority, user information, host and port are left out even when set.
    if (hasAuthority != 0)
    {
        out.Append("//");
        if (userInfo.GetLength() != 0)
        {
            out.Append(userInfo.CStr());
            out.AppendChar('@');
        }
        out.Append(host.CStr());
        if (port != 0)
        {
            char portText[8];
            FormatPortSuffix(portText, port);
            out.Append(portText);
        }
    }
    out.Append(path.CStr());
    // An empty query is not told apart from a missing one, so a bare "?" at the end of a parsed
    // text is not written back; the same holds for "#".
    if (query.GetLength() != 0)
    {
        out.AppendChar('?');
        out.Append(query.CStr());
    }
    if (fragment.GetLength() != 0)
    {
        out.AppendChar('#');
        out.Append(fragment.CStr());
    }
    return out;
}
u16 ServiceDefaultPort(u16 kind)
{
    switch (kind)
    {
    case kUriKindTcp:
        return 8280;
    case kUriKindWs:
        return 34712;
    case kUriKindHttp:
        return 80;
    case kUriKindTls:
    case kUriKindWss:
    case kUriKindHttps:
        return 443;
    default:
        return 0;
    }
}

void CompleteServiceUri(CURIContainer* uri)
{
    // The kind must be settled before the port is looked up: "//host" becomes tcp and then gets
    // 8280. With neither scheme nor authority the kind stays 0, and so does a missing port.
    if (uri->kind == kUriKindNone && uri->hasAuthority != 0)
        uri->kind = kUriKindTcp;
    if (uri->port == 0)
        uri->port = ServiceDefaultPort(uri->kind);
}
} // namespace NZyrEngine
