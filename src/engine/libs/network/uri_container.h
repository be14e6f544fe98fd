#pragma once

#include "base/types.h"
#include "containers/text_string.h"

namespace NZyrEngine
{
// Category of the URI parser's errors.
inline constexpr const char* kUriError = "uri";

// Scheme kinds of a URI.
enum EUriKind : u16
{
    kUriKindNone = 0,
    kUriKindTcp = 1,
    kUriKindTls = 2,
    kUriKindWs = 3,
    kUriKindWss = 4,
    kUriKindHttp = 5,
    kUriKindHttps = 6,
};

// A network address parsed from URI text (RFC 3986): the scheme kind, the authority (user information, host,
// port), the path, the query and the fragment. The texts are kept exactly as written (no percent-decoding, no case
// change, no path normalisation) and without their delimiters ("//", "@", ":", "?", "#"); the scheme is kept only as
// its kind. Nothing is defaulted: a URI without a port has port 0. The strings use the allocator that was current
// when the container was built.
class CURIContainer
{
public:
    u16 kind = kUriKindNone;
    // 0 means no port.
    u16 port = 0;
    // 1 when the text had an authority part.
    u8 hasAuthority = 0;
    CString userInfo;
    // Host name, dotted IPv4 address or bracketed IP literal (brackets kept).
    CString host;
    // With its leading "/" when it has one.
    CString path;
    CString query;
    CString fragment;

    CURIContainer() = default;
    CURIContainer(const CURIContainer& other);
    CURIContainer& operator=(const CURIContainer& other);

    // Sets the numbers to 0 and empties the strings, releasing their storage.
    void Reset();
    // Parses a NUL-terminated text into the emptied container (the strings keep their storage for the new texts);
    // on failure ("uri" errors: the index of the first character the grammar did not
    // take, or an unknown scheme) the container stays reset.
    ErrCode Parse(const char* text);
    // The URI text of the container: scheme and ":" (kind 1-6), "//" authority when it has one (port only when not
    // 0), path, "?" query and "#" fragment when they are not empty.
    CString Format() const;
};

// Writes ":port" (the port in decimal) and a NUL; used wherever a host text is followed by a port.
void FormatPortSuffix(char (&out)[8], u16 port);
// The scheme name of a kind ("tcp" .. "https"), or null for kind 0 and unknown kinds.
const char* UriSchemeName(u16 kind);
// Default port of the online services by scheme kind: tcp 8280, ws 34712, http 80, tls, wss and https 443; 0 for
// none.
u16 ServiceDefaultPort(u16 kind);
// Completes a service address: an authority without a scheme is taken as tcp, and a URI without a port gets its
// scheme's default port.
void CompleteServiceUri(CURIContainer* uri);
} // namespace NZyrEngine
