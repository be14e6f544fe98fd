/*
 * Runs the client side of the WebSocket opening handshake as a chain of framer steps. Init arms
 * OnStart, which sends the request and hands over to OnResponseStatusLine; that step hands over to
 * OnHeaderLine, which repeats until the blank line. OnHeadersEnd then checks the collected fields,
 * opens the connection and arms OnFrameHeader. Each parsing step receives the number of bytes on
 * offer in *inOutCount and writes back how many it consumed, where 0 means it needs more. The raw
 * key stays in the codec between request and response, because the expected accept value is
 * computed from it.
 */
#include "network/websocket_codec.h"

#include "containers/error.h"
#include "containers/text.h"
#include "crypt/crypto_hmac.h"
#include "crypt/crypto_random.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// The GUID that RFC 6455 appends to the key before hashing it into the accept value.
constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char kStatusPrefix[] = "HTTP/1.1 ";
// sizeof counts the terminating NUL, so one is taken off to leave the 9 visible characters.
constexpr u64 kStatusPrefixLength = sizeof(kStatusPrefix) - 1;
constexpr char kSwitchingProtocols[] = "101";
constexpr u64 kStatusCodeLength = 3;
// Header entries per page of the header map.
constexpr u32 kHeaderNodesPerPage = 256;

// Index of the first CR LF in bytes[0, size), or -1.
i64 FindLineEnd(const u8* bytes, u64 size)
{
    for (u64 i = 0; i + 1 < size; ++i)
    {
        // The search leaves out the last byte, so bytes[i + 1] below stays in range. For
        // "a\rb\r\n" it first finds the CR at 1, sees "b" after it, resumes at 2 and returns 3.
        const void* cr = std::memchr(bytes + i, '\r', size - 1 - i);
        if (cr == nullptr)
            return -1;
        i = static_cast<u64>(static_cast<const u8*>(cr) - bytes);
        if (bytes[i + 1] == '\n')
            return static_cast<i64>(i);
    }
    return -1;
}

// The symbol of a header field name (letter case ignored, not recorded as a name).
CSymbol64 FieldSymbol(const char* name, u64 length)
{
    return CSymbol64(CSymbol64::HashString(name, CSymbol64::kEmpty, 0, length));
}
} // namespace

CWebSocketCodec::CWebSocketCodec(SByteSink outputSink, SByteSink inputSink)
    : headers(SSymbolHashTableSettings{0, kHeaderNodesPerPage}), output(outputSink), input(inputSink)
{
}

ErrCode CWebSocketCodec::Init(const CURIContainer& target)
{
    if (state != kStateNone)
        return ZYR_RAISE(kWebSocketError, "codec already initialized");
    uri = target;
    if (ErrCode err = framer.buffer.Init(kWebSocketRingBytes))
        return err;
    state = kStateInitialized;
    role = kRoleClient;
    // A minimum of 0 bytes lets this step run on an empty feed, before the server has sent
    // anything.
    framer.SetStep(SNetStreamStep::Of<&CWebSocketCodec::OnStart>(this), 0);
    return kOk;
}

ErrCode CWebSocketCodec::Start()
{
    if (state == kStateNone)
        return ZYR_RAISE(kCodeError, "codec not initialized");
    if (state == kStateHandshakeSent || state == kStateOpen)
        return ZYR_RAISE(kWebSocketError, "codec already started");
    return framer.Feed(nullptr, 0);
}

ErrCode CWebSocketCodec::OnStart(const u8*, u64*)
{
    // Set before sending, so a second Start is refused even if the request could not be sent.
    state = kStateHandshakeSent;
    if (ErrCode err = SendHandshakeRequest())
        return err;
    framer.SetStep(SNetStreamStep::Of<&CWebSocketCodec::OnResponseStatusLine>(this), kNetStreamAnyBytes);
    return kOk;
}

void CWebSocketCodec::KeyText(char (&out)[kWebSocketKeyTextLength + 1]) const
{
    // Derived from the raw key on each call, so the request and CheckResponse work with the same
    // text.
    Base64Encode(out, sizeof(out), key, sizeof(key), kBase64Standard, '=');
    out[kWebSocketKeyTextLength] = '\0';
}

CString CWebSocketCodec::FormatHandshakeRequest(const char* keyText) const
{
    CString target;
    // An empty path becomes "/", and "?" is added only for a non-empty query: no path with query
    // "a=1" gives "/?a=1".
    target.Format("%s%s%s%s", uri.path.GetLength() == 0 ? "/" : "", uri.path.CStr(),
                  uri.query.GetLength() != 0 ? "?" : "", uri.query.CStr());
    // Zero-filled so that it prints as nothing in the Host field when the port is 0.
    char portText[8] = {};
    if (uri.port != 0)
        FormatPortSuffix(portText, uri.port);
    CString request;
    request.Format("GET %s HTTP/1.1\r\nHost: %s%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                   target.CStr(), uri.host.CStr(), portText, keyText);
    return request;
}

ErrCode CWebSocketCodec::SendHandshakeRequest()
{
    if (ErrCode err = GenerateRandomBytes(key, sizeof(key)))
        return err;
    char keyText[kWebSocketKeyTextLength + 1];
    KeyText(keyText);
    const CString request = FormatHandshakeRequest(keyText);
    // The view points into a local string, so the sink has to use or copy the bytes before it
    // returns.
    return output(SByteView{reinterpret_cast<const u8*>(request.CStr()), request.GetLength()});
}

ErrCode CWebSocketCodec::ComputeAccept(const char* keyText, char (&out)[kWebSocketAcceptLength + 1])
{
    // The GUID's sizeof includes its NUL, which leaves room for the terminator; the hash below
    // takes one byte less so that the NUL is not hashed.
    char joined[kWebSocketKeyTextLength + sizeof(kAcceptGuid)];
    std::memcpy(joined, keyText, kWebSocketKeyTextLength);
    std::memcpy(joined + kWebSocketKeyTextLength, kAcceptGuid, sizeof(kAcceptGuid));
    // A SHA-1 digest is 20 bytes, which Base64 turns into 28 characters including the padding.
    u8 digest[20];
    if (ErrCode err = HashSha1(joined, sizeof(joined) - 1, digest, sizeof(digest)))
        return err;
    Base64Encode(out, sizeof(out), digest, sizeof(digest), kBase64Standard, '=');
    out[kWebSocketAcceptLength] = '\0';
    return kOk;
}

ErrCode CWebSocketCodec::OnResponseStatusLine(const u8* bytes, u64* inOutCount)
{
    const u64 size = *inOutCount;
    const i64 end = FindLineEnd(bytes, size);
    if (end < 0)
    {
        // A line that fills the whole ring without an end cannot be finished, since there is no
        // room for more bytes; waiting would stall the handshake.
        if (size >= kWebSocketRingBytes)
            return ZYR_RAISE(kWebSocketError, "handshake response header field overflow");
        *inOutCount = 0;
        return kOk;
    }
    // The count includes the CR LF: "HTTP/1.1 101 Switching Protocols" has length 32 and consumes
    // 34, so the next step begins at the first header line.
    const u64 length = static_cast<u64>(end);
    *inOutCount = length + 2;
    const char* line = reinterpret_cast<const char*>(bytes);
    if (length == 0)
        return ZYR_RAISE(kWebSocketError, "response header was empty");
    if (length < kStatusPrefixLength || std::memcmp(line, kStatusPrefix, kStatusPrefixLength) != 0)
        return ZYR_RAISE(kWebSocketError, "handshake response contained invalid version");
    const char* status = line + kStatusPrefixLength;
    const u64 statusLength = length - kStatusPrefixLength;
    // The message quotes everything after the version, such as "404 Not Found". The line has no
    // terminator, so its length is passed along.
    if (statusLength < kStatusCodeLength || std::memcmp(status, kSwitchingProtocols, kStatusCodeLength) != 0)
        return ZYR_RAISE(kWebSocketError, "handshake response with status %.*s", static_cast<int>(statusLength),
                         status);
    framer.SetStep(SNetStreamStep::Of<&CWebSocketCodec::OnHeaderLine>(this), kNetStreamAnyBytes);
    return kOk;
}

// Takes a header line whole or in pieces. Once the name is known, value bytes are consumed as they
// arrive, and currentField remembers which field they belong to. "Upgrade: webso" followed by
// "cket\r\n" therefore stores "websocket" in two calls.
ErrCode CWebSocketCodec::OnHeaderLine(const u8* bytes, u64* inOutCount)
{
    const char* line = reinterpret_cast<const char*>(bytes);
    const u64 size = *inOutCount;
    const i64 end = FindLineEnd(bytes, size);
    const bool complete = end >= 0;
    u64 length = complete ? static_cast<u64>(end) : size;
    u64 consumed = complete ? length + 2 : size;
    if (!complete && length != 0 && line[length - 1] == '\r')
    {
        // The CR may be the first half of a line end whose LF has not arrived: keep it for the next bytes.
        --length;
        --consumed;
    }
    // An empty line ends the headers only when no field is open. With one open, it is just the
    // line end of a value whose bytes were all taken earlier.
    const bool fieldOpen = currentField.Value() != CSymbol64::kEmpty;
    if (complete && length == 0 && !fieldOpen)
    {
        *inOutCount = consumed;
        return OnHeadersEnd();
    }

    // For an open field, everything on offer is a continuation of its value, and a ":" in it has
    // no special meaning.
    const char* value = line;
    u64 valueLength = length;
    if (!fieldOpen)
    {
        const void* colon = std::memchr(line, ':', length);
        if (colon == nullptr)
        {
            // Incomplete, the line holds every byte on offer (a CR kept back included): once that is a whole
            // ring, no more bytes can arrive to finish it.
            if ((complete ? length + 2 : size) >= kWebSocketRingBytes)
                return ZYR_RAISE(kWebSocketError, "handshake header field name overflow");
            // A whole line without a field name can never become valid.
            if (complete)
                return ZYR_RAISE(kWebSocketError, "handshake response header line without \":\"");
            *inOutCount = 0;
            return kOk;
        }
        const u64 nameLength = static_cast<u64>(static_cast<const char*>(colon) - line);
        const CSymbol64 field = FieldSymbol(line, nameLength);
        // Checked only where a name is first read, so later pieces of the same value do not count
        // as duplicates. Letter case makes no difference: "upgrade" after "Upgrade" fails.
        if (headers.Find(field) != nullptr)
        {
            const CString name(line, line + nameLength);
            return ZYR_RAISE(kWebSocketError, "handshake request contained duplicate header field %s", name.CStr());
        }
        currentField = field;
        value = line + nameLength + 1;
        // For "Upgrade: websocket", length 18 and name length 7 leave 10 characters, the leading
        // space included; AppendFieldValue drops that space.
        valueLength = length - nameLength - 1;
    }
    if (ErrCode err = AppendFieldValue(value, valueLength))
        return err;
    if (complete)
        currentField = CSymbol64();
    *inOutCount = consumed;
    return kOk;
}

ErrCode CWebSocketCodec::AppendFieldValue(const char* value, u64 length)
{
    // The entry is created even for an empty value, so a repeat of that field is still caught as a
    // duplicate.
    CString* stored = headers.FindOrAdd(currentField);
    if (stored == nullptr)
        return ZYR_RAISE("allocation failure", "handshake header map is full");
    // Spaces are skipped for as long as nothing is stored, so the leading space is dropped even
    // when it arrives in a later piece than the colon.
    if (stored->GetLength() == 0)
    {
        while (length != 0 && *value == ' ')
        {
            ++value;
            --length;
        }
    }
    // Tested against the total before appending, so a value split over many pieces meets the same
    // limit as one that arrives whole; exactly the maximum is accepted.
    if (stored->GetLength() + length > kWebSocketMaxFieldValue)
        return ZYR_RAISE(kWebSocketError, "handshake header field value overflow");
    if (length != 0)
        stored->Append(value, length);
    return kOk;
}

ErrCode CWebSocketCodec::OnHeadersEnd()
{
    if (ErrCode err = CheckResponse())
        return err;
    // The state and the next step are set before Signal, so an owner reacting to the signal
    // already finds the connection open.
    state = kStateOpen;
    // Two bytes is the smallest WebSocket frame header, so the step waits for at least that many.
    framer.SetStep(SNetStreamStep::Of<&CWebSocketCodec::OnFrameHeader>(this), 2);
    return Signal();
}

ErrCode CWebSocketCodec::CheckResponse()
{
    const CString* upgrade = headers.Find(CSymbol64::Const("Upgrade"));
    if (upgrade == nullptr || upgrade->Compare("websocket", 0) != 0)
        return ZYR_RAISE(kWebSocketError, "handshake response missing or invalid upgrade field");
    const CString* connection = headers.Find(CSymbol64::Const("Connection"));
    if (connection == nullptr || connection->Compare("upgrade", 0) != 0)
        return ZYR_RAISE(kWebSocketError, "handshake response missing or invalid connection field");
    // The expected accept value is rebuilt from the stored key, which ties the response to the
    // request this codec sent.
    char keyText[kWebSocketKeyTextLength + 1];
    KeyText(keyText);
    char expected[kWebSocketAcceptLength + 1];
    if (ErrCode err = ComputeAccept(keyText, expected))
        return err;
    const CString* accept = headers.Find(CSymbol64::Const("Sec-WebSocket-Accept"));
    if (accept == nullptr || accept->GetLength() != kWebSocketAcceptLength)
        return ZYR_RAISE(kWebSocketError, "handshake response missing accept field");
    if (accept->Compare(expected, 1) != 0)
        return ZYR_RAISE(kWebSocketError, "handshake response has invalid accept field");
    return kOk;
}

ErrCode CWebSocketCodec::Signal()
{
    // The empty view tells the owner that the handshake is over; it carries no payload.
    return input(SByteView{});
}
} // namespace NZyrEngine
