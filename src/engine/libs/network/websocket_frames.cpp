/*
 * Sends masked client frames and parses received ones one at a time. Parsing is a cycle of framer
 * steps: the 2-byte header picks the opcode and length code, the extended step settles the payload
 * length, and the payload step delivers or answers the bytes and then asks for the next header.
 * The steps share opcode, lengthCode, remaining and frameFlags, so each relies on the one before
 * it having run for the same frame. Replies to ping and close leave through SendFrame from inside
 * the payload step.
 */
#include "network/websocket_codec.h"

#include "containers/error.h"
#include "crypt/crypto_random.h"
#include "memory/allocator_set.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Bytes of the masking key, and the largest header: 2, an 8-byte length and the key.
constexpr u64 kMaskKeyBytes = 4;
// 14 bytes, reached only with the 64-bit length; SendFrame's stack header is sized by it.
constexpr u64 kMaxHeaderBytes = 2 + 8 + kMaskKeyBytes;
// Payload sizes that still fit the direct and the 16-bit length code.
constexpr u64 kDirectLengthLimit = 126;
constexpr u64 kLength16Limit = 65536;
// The top bit of a 64-bit length must be 0 in the protocol. The limit also keeps headerLength +
// size from wrapping in SendFrame.
constexpr u64 kSendLimit = 1ull << 63;

// Takes 8 to 15 as control, so the unassigned 11 to 15 get the control length check as well and
// are refused in OnFramePayload.
bool IsControl(u8 opcode)
{
    return opcode >= kWsOpFirstControl;
}

// Copies size bytes from src to dst, each XOR the key byte at (its index mod 4).
void MaskCopy(u8* dst, const u8* src, u64 size, const u8 (&key)[kMaskKeyBytes])
{
    u32 key32;
    std::memcpy(&key32, key, sizeof(key32));
    // The key repeats every 4 bytes, so the doubled key fits each 8-byte word. Both halves are
    // equal, which makes the result independent of byte order.
    const u64 key64 = (static_cast<u64>(key32) << 32) | key32;
    u64 i = 0;
    for (; i + 8 <= size; i += 8)
    {
        u64 word;
        // memcpy because neither pointer need be aligned: the payload starts 6, 8 or 14 bytes into
        // the frame.
        std::memcpy(&word, src + i, sizeof(word));
        word ^= key64;
        std::memcpy(dst + i, &word, sizeof(word));
    }
    // i is a multiple of 8 here, so the key starts over at byte 0. With size 11, one word covers
    // bytes 0 to 7 and bytes 8, 9 and 10 take key bytes 0, 1 and 2.
    for (; i < size; ++i)
        dst[i] = src[i] ^ key[i % kMaskKeyBytes];
}
} // namespace

ErrCode CWebSocketCodec::Send(SByteView bytes)
{
    switch (state)
    {
    case kStateNone:
        return output(bytes);
    case kStateInitialized:
        return ZYR_RAISE(kCodeError, "codec not started");
    case kStateHandshakeSent:
        return ZYR_RAISE(kWebSocketError, "codec handshake not complete");
    default:
        return bytes.size == 0 ? kOk : SendFrame(bytes.data, bytes.size, kWsOpBinary);
    }
}

ErrCode CWebSocketCodec::SendFrame(const u8* bytes, u64 size, u8 frameOpcode)
{
    if (size >= kSendLimit)
        return ZYR_RAISE(kWebSocketError, "websocket send overflow with length %llu",
                         static_cast<unsigned long long>(size));
    // Every frame gets a new random key; if none can be had, nothing is sent.
    u8 mask[kMaskKeyBytes];
    if (ErrCode err = GenerateRandomBytes(mask, sizeof(mask)))
        return err;

    u8 header[kMaxHeaderBytes];
    u64 headerLength = 2;
    header[0] = static_cast<u8>(kWsFinBit | (frameOpcode & kWsOpcodeMask));
    // The shortest length form is chosen: 125 goes directly into the second byte, 126 becomes code
    // 126 with bytes 00 7E, and 65536 is the first size to use code 127. Extended lengths are
    // written high byte first.
    if (size < kDirectLengthLimit)
    {
        header[1] = static_cast<u8>(kWsMaskBit | size);
    }
    else if (size < kLength16Limit)
    {
        header[1] = kWsMaskBit | kWsLength16;
        header[2] = static_cast<u8>(size >> 8);
        header[3] = static_cast<u8>(size);
        headerLength = 4;
    }
    else
    {
        header[1] = kWsMaskBit | kWsLength64;
        for (int i = 0; i < 8; ++i)
            header[2 + i] = static_cast<u8>(size >> (56 - 8 * i));
        headerLength = 10;
    }
    std::memcpy(header + headerLength, mask, kMaskKeyBytes);
    headerLength += kMaskKeyBytes;

    CAllocator* allocator = GetCurrentAllocator();
    // Header and masked payload share one block, so the sink gets the frame in one call and the
    // caller's bytes stay unmasked. The block is freed right after, so the view holds only during
    // that call.
    u8* frame = static_cast<u8*>(allocator->Allocate(headerLength + size));
    if (frame == nullptr)
        return ZYR_RAISE("allocation failure", "failed to allocate %llu bytes for a websocket frame",
                         static_cast<unsigned long long>(headerLength + size));
    std::memcpy(frame, header, headerLength);
    if (size != 0)
        MaskCopy(frame + headerLength, bytes, size, mask);
    const ErrCode result = output(SByteView{frame, headerLength + size});
    allocator->Free(frame);
    return result;
}

ErrCode CWebSocketCodec::SendPing()
{
    // A frame without payload still carries the mask bit and a key, which makes 6 bytes and needs
    // no allocation.
    u8 frame[2 + kMaskKeyBytes] = {static_cast<u8>(kWsFinBit | kWsOpPing), kWsMaskBit};
    if (ErrCode err = GenerateRandomBytes(frame + 2, kMaskKeyBytes))
        return err;
    return output(SByteView{frame, sizeof(frame)});
}

ErrCode CWebSocketCodec::OnFrameHeader(const u8* bytes, u64*)
{
    // Read before frameFlags is overwritten below. A text frame without FIN clears the flag, a
    // ping after it leaves it cleared, and the continuation that follows is therefore accepted.
    const bool previousFin = (frameFlags & kWsFlagFin) != 0;
    opcode = bytes[0] & kWsOpcodeMask;
    lengthCode = bytes[1] & kWsLengthMask;
    // Control frames may stand between the fragments of a message (RFC 6455 section 5.4): only data frames
    // decide whether a continuation may follow.
    u8 flags = IsControl(opcode) ? (frameFlags & kWsFlagFin) : ((bytes[0] & kWsFinBit) != 0 ? kWsFlagFin : 0);
    if ((bytes[1] & kWsMaskBit) != 0)
        flags |= kWsFlagMask;
    frameFlags = flags;
    if (previousFin && opcode == kWsOpContinuation)
        return ZYR_RAISE(kWebSocketError, "received websocket header with continuation after a frame with fin");
    if (IsControl(opcode) && lengthCode > kWsMaxDirectLength)
        return ZYR_RAISE(kWebSocketError, "received websocket header with control opcode and extended length");
    if ((frameFlags & kWsFlagMask) != 0)
        return ZYR_RAISE(kWebSocketError, "received websocket header with masking while in client mode");
    // Final for codes up to 125; for 126 and 127 the next step replaces it. Direct lengths pass
    // through that step too, with a count of 0, and it then reads no bytes.
    remaining = lengthCode;
    const i64 extended = lengthCode == kWsLength64 ? 8 : lengthCode == kWsLength16 ? 2 : 0;
    framer.SetStep(SNetStreamStep::Of<&CWebSocketCodec::OnFrameExtendedHeader>(this), extended);
    return kOk;
}

ErrCode CWebSocketCodec::OnFrameExtendedHeader(const u8* bytes, u64*)
{
    if (lengthCode == kWsLength64)
    {
        remaining = 0;
        for (int i = 0; i < 8; ++i)
            remaining = (remaining << 8) | bytes[i];
    }
    else if (lengthCode == kWsLength16)
    {
        remaining = (static_cast<u64>(bytes[0]) << 8) | bytes[1];
    }
    if (IsControl(opcode))
    {
        // Asks for the whole payload at once, since a ping or close is answered by a single frame.
        // The header step has limited lengthCode to 125, so it equals remaining here.
        framer.SetStep(SNetStreamStep::Of<&CWebSocketCodec::OnFramePayload>(this), lengthCode);
        return kOk;
    }
    if (remaining == 0)
    {
        // An empty data frame is finished here: waiting for payload bytes would hold up the frames behind it.
        framer.SetStep(SNetStreamStep::Of<&CWebSocketCodec::OnFrameHeader>(this), 2);
        return input(SByteView{});
    }
    framer.SetStep(SNetStreamStep::Of<&CWebSocketCodec::OnFramePayload>(this), kNetStreamAnyBytes);
    return kOk;
}

ErrCode CWebSocketCodec::OnFramePayload(const u8* bytes, u64* inOutCount)
{
    // Takes no more than this frame still owes and reports that count back, as bytes after it
    // belong to the next header. With 3000 remaining and 2048 offered, it takes 2048 and asks
    // again for the last 952.
    const u64 take = remaining < *inOutCount ? remaining : *inOutCount;
    *inOutCount = take;
    const SByteView payload{bytes, take};
    if (opcode == kWsOpClose)
    {
        // The peer's status code and reason go back to it unchanged.
        if (ErrCode err = SendFrame(bytes, take, kWsOpClose))
            return err;
        // An error even after a successful reply, because that is how the owner learns to drop the
        // connection.
        return ZYR_RAISE(kWebSocketError, "websocket received close");
    }
    if (opcode == kWsOpPing)
    {
        if (ErrCode err = SendFrame(bytes, take, kWsOpPong))
            return err;
        if (state == kStateOpen)
            if (ErrCode err = Signal())
                return err;
    }
    else if (opcode == kWsOpPong)
    {
        if (state == kStateOpen)
            if (ErrCode err = Signal())
                return err;
    }
    else if (IsControl(opcode))
    {
        return ZYR_RAISE(kWebSocketError, "websocket received unknown message");
    }
    else if (ErrCode err = input(payload))
    {
        return err;
    }
    remaining -= take;
    if (remaining == 0)
        framer.SetStep(SNetStreamStep::Of<&CWebSocketCodec::OnFrameHeader>(this), 2);
    else
        framer.SetStep(SNetStreamStep::Of<&CWebSocketCodec::OnFramePayload>(this), kNetStreamAnyBytes);
    return kOk;
}
} // namespace NZyrEngine
