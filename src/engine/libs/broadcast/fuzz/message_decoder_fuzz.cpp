// Feeds compressed batches to a message decoder whose dictionary and history were warmed by a seeded stream.
// Input: [u8 channel: bit 0 set = mailbox][batch bytes]. Every message must come out within the batch's bounds
// and the batch must end.
#include "broadcast/broadcast_wire.h"
#include "broadcast/message_codec.h"

#include "../tests/codec_streams.h"

#include <cstdint>
#include <cstdlib>

using namespace NZyrEngine;

namespace
{
// A decoder that has taken the first batches of the body-update and lobby streams on one channel.
CMessageDecoder* Warmed(bool mailbox)
{
    CMessageEncoder encoder;
    encoder.flags |= CMessageEncoder::kCompressionEnabled;
    auto* decoder = new CMessageDecoder();
    decoder->flags |= CMessageDecoder::kCompressionEnabled;
    for (const auto& stream : {NCodecStreams::BodyUpdates(1, 3, mailbox), NCodecStreams::Lobby(2, 3, mailbox)})
        for (const NCodecStreams::TBatch& batch : stream)
        {
            const std::vector<u8> bytes = NCodecStreams::EncodeBatch(encoder, batch);
            decoder->Reset();
            decoder->AppendBytes(bytes.data(), bytes.size());
            SEncodedMessage message;
            while (decoder->NextMessage(!mailbox, &message) != 0)
            {
            }
        }
    return decoder;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool mailbox = (data[0] & 1) != 0;
    CMessageDecoder* decoder = Warmed(mailbox);
    decoder->Reset();
    decoder->AppendBytes(data + 1, size - 1);
    SEncodedMessage message;
    u64 bytes = 0;
    for (u32 calls = 0;; ++calls)
    {
        if (calls > SMessageCodecLimits::kMaxMessages)
            std::abort(); // a batch never yields more than its message count
        const int result = decoder->NextMessage(!mailbox, &message);
        if (result == 0)
            break;
        if (result < 0)
            continue;
        if (message.length > SMessageCodecLimits::kMaxLength || (!mailbox && message.key != kNoSymbol))
            std::abort();
        bytes += message.length;
        if (bytes > SMessageCodecLimits::kMaxBatchBodyBytes)
            std::abort();
        volatile u8 sink = 0;
        for (u64 i = 0; i < message.length; ++i)
            sink = sink ^ message.body[i];
    }
    decoder->CompactHistory();
    delete decoder;
    return 0;
}
