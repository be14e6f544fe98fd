#pragma once

#include "base/types.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

namespace NZyrEngine
{
// Writers of server-side WebSocket bytes for tests, built on OpenSSL and plain string work rather than on the codec.

// The Sec-WebSocket-Accept value of a key text (RFC 6455 section 4.2.2).
inline std::string ExpectedAccept(const std::string& keyText)
{
    const std::string joined = keyText + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char text[64] = {};
    const int length = EVP_EncodeBlock(text, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

// Base64 of bytes.
inline std::string Base64Of(const u8* bytes, u64 size)
{
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
    text.resize(static_cast<size_t>(length));
    return text;
}

// A 101 response accepting keyText.
inline std::string SwitchingResponse(const std::string& keyText)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           ExpectedAccept(keyText) + "\r\n\r\n";
}

// One server frame: FIN and opcode, the shortest length form, and, when masked, the key 1 2 3 4.
inline std::string ServerFrame(u8 opcode, const std::string& payload, bool fin = true, bool masked = false)
{
    std::string frame;
    frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const u64 size = payload.size();
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    if (size < 126)
    {
        frame.push_back(static_cast<char>(maskBit | static_cast<char>(size)));
    }
    else if (size < 65536)
    {
        frame.push_back(static_cast<char>(maskBit | 126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size));
    }
    else
    {
        frame.push_back(static_cast<char>(maskBit | 127));
        for (int i = 7; i >= 0; --i)
            frame.push_back(static_cast<char>(size >> (8 * i)));
    }
    const char key[4] = {1, 2, 3, 4};
    if (masked)
        frame.append(key, 4);
    for (u64 i = 0; i < size; ++i)
        frame.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    return frame;
}

// A client frame taken apart: its header length, opcode, FIN and the unmasked payload; false when it is not one
// whole masked frame.
struct SClientFrame
{
    u64 headerLength = 0;
    u8 opcode = 0;
    bool fin = false;
    std::string payload;
};

inline bool ParseClientFrame(const std::string& bytes, SClientFrame* out)
{
    if (bytes.size() < 2 || (static_cast<u8>(bytes[1]) & 0x80) == 0)
        return false;
    out->fin = (static_cast<u8>(bytes[0]) & 0x80) != 0;
    out->opcode = static_cast<u8>(bytes[0]) & 0x0F;
    u64 length = static_cast<u8>(bytes[1]) & 0x7F;
    u64 at = 2;
    const u64 extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra != 0)
    {
        if (bytes.size() < at + extra)
            return false;
        length = 0;
        for (u64 i = 0; i < extra; ++i)
            length = (length << 8) | static_cast<u8>(bytes[at + i]);
        at += extra;
    }
    if (bytes.size() != at + 4 + length)
        return false;
    const std::string key = bytes.substr(at, 4);
    at += 4;
    out->headerLength = at;
    out->payload.resize(length);
    for (u64 i = 0; i < length; ++i)
        out->payload[i] = static_cast<char>(bytes[at + i] ^ key[i % 4]);
    return true;
}
} // namespace NZyrEngine
