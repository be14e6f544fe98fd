#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "containers/symbol_hash_table.h"
#include "containers/text_string.h"
#include "network/byte_view.h"
#include "network/net_stream_buffer.h"
#include "network/uri_container.h"

namespace NZyrEngine
{
// Category of the WebSocket codec's errors (calls in the wrong state use kCodeError).
inline constexpr const char* kWebSocketError = "WebSocket Error";

// Bytes of the codec's receive ring.
constexpr u64 kWebSocketRingBytes = 2048;
// Longest header field value of a handshake response, in characters.
constexpr u64 kWebSocketMaxFieldValue = 16384;
// Characters of the Base64 handshake key and of the expected accept value.
constexpr u64 kWebSocketKeyTextLength = 24;
constexpr u64 kWebSocketAcceptLength = 28;

// Frame opcodes (RFC 6455 section 5.2).
enum EWebSocketOpcode : u8
{
    kWsOpContinuation = 0,
    kWsOpText = 1,
    kWsOpBinary = 2,
    kWsOpClose = 8,
    kWsOpPing = 9,
    kWsOpPong = 10,
    // Opcodes from here on are control frames.
    kWsOpFirstControl = 8,
};

// Bits of the first two header bytes.
constexpr u8 kWsFinBit = 0x80;
constexpr u8 kWsMaskBit = 0x80;
constexpr u8 kWsOpcodeMask = 0x0F;
constexpr u8 kWsLengthMask = 0x7F;
// Length codes that announce a 16-bit and a 64-bit extended length; the largest direct length.
constexpr u8 kWsLength16 = 126;
constexpr u8 kWsLength64 = 127;
constexpr u8 kWsMaxDirectLength = 125;

// Bits of the codec's frame flags.
constexpr u8 kWsFlagFin = 1u << 0;
constexpr u8 kWsFlagMask = 1u << 1;

// A WebSocket connection (RFC 6455, version 13) in the client role, as a codec that never touches a socket: its
// owner feeds received bytes into its framer; it hands every byte it sends to the output sink and received payload
// to the input sink. An empty view on the input sink is a signal: once when the handshake has opened the
// connection, and once for each ping or pong received. Payload is passed on as a byte stream, without message
// boundaries; every message sent leaves as one masked frame with FIN set.
//
// States: 0 not initialized, 1 initialized (Init), 2 handshake request sent (OnStart), 3 open (a valid response).
// An error ends the handshake or the connection: the state stays, and the owner drops the connection.
class CWebSocketCodec
{
public:
    enum EState : u64
    {
        kStateNone = 0,
        kStateInitialized = 1,
        kStateHandshakeSent = 2,
        kStateOpen = 3,
    };
    static constexpr u64 kRoleClient = 1;

    u64 state = kStateNone;
    u64 role = 0;
    // The random nonce of the handshake request.
    u8 key[16] = {};
    CURIContainer uri;
    // Header fields of the handshake response by the symbol of their name (letter case ignored).
    CSymbolHashTable<CString> headers;
    // The field whose value is being read, or the empty symbol between fields.
    CSymbol64 currentField;
    // kWsFlagFin: FIN of the last data frame header read (set at construction); kWsFlagMask: MASK of this frame.
    u8 frameFlags = kWsFlagFin;
    u8 lengthCode = 0;
    u8 opcode = 0;
    // Position in the masking key of the next payload byte (masked frames are refused in the client role).
    u8 maskIndex = 0;
    u8 maskKey[4] = {};
    // Payload bytes of the current frame not yet handled.
    u64 remaining = 0;
    CNetStreamFramer framer;
    SByteSink output;
    SByteSink input;

    // A codec that sends through output and delivers payload and signals to input.
    CWebSocketCodec(SByteSink outputSink, SByteSink inputSink);
    CWebSocketCodec(const CWebSocketCodec&) = delete;
    CWebSocketCodec& operator=(const CWebSocketCodec&) = delete;

    // Prepares a client handshake to uri: copies it, takes the 2,048-byte ring; the first step (OnStart) runs at the
    // next Feed or Commit. Fails with "codec already initialized" unless in state 0.
    ErrCode Init(const CURIContainer& target);
    // Runs OnStart now, sending the handshake request. "codec not initialized" in state 0, "codec already started"
    // in states 2 and 3.
    ErrCode Start();
    // Sends application bytes: state 0 passes them to the output unframed, state 3 as one binary frame (an empty
    // view sends nothing); "codec not started" in state 1 and "codec handshake not complete" in state 2.
    ErrCode Send(SByteView bytes);
    // Sends one masked frame with FIN set carrying size bytes.
    ErrCode SendFrame(const u8* bytes, u64 size, u8 frameOpcode);
    // Sends an empty masked ping (the keepalive); does not look at the state.
    ErrCode SendPing();
    // The handshake request text for the current uri and key text (24 characters), as sent.
    CString FormatHandshakeRequest(const char* keyText) const;
    // The expected Sec-WebSocket-Accept value of a 24-character key text into 29 characters (28 and a NUL).
    static ErrCode ComputeAccept(const char* keyText, char (&out)[kWebSocketAcceptLength + 1]);
    // The Base64 text of the current key (24 characters and a NUL).
    void KeyText(char (&out)[kWebSocketKeyTextLength + 1]) const;

    // Framer steps of the handshake.
    ErrCode OnStart(const u8* bytes, u64* inOutCount);
    ErrCode OnResponseStatusLine(const u8* bytes, u64* inOutCount);
    ErrCode OnHeaderLine(const u8* bytes, u64* inOutCount);
    // Framer steps of the frames.
    ErrCode OnFrameHeader(const u8* bytes, u64* inOutCount);
    ErrCode OnFrameExtendedHeader(const u8* bytes, u64* inOutCount);
    ErrCode OnFramePayload(const u8* bytes, u64* inOutCount);

private:
    ErrCode SendHandshakeRequest();
    ErrCode CheckResponse();
    ErrCode OnHeadersEnd();
    ErrCode AppendFieldValue(const char* value, u64 length);
    ErrCode Signal();
    ErrCode FinishFrame();
};
} // namespace NZyrEngine
