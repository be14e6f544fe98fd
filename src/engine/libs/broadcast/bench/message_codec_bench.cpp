// The message codec against zlib (the io library's block codec) on three seeded streams: keyed 84-byte body
// updates with small changes, lobby-like messages and 1 KB states. zlib compresses each batch's raw bytes on
// its own, as a datagram would be. Reported per stream: coded bytes per message for both and their ratio
// (ours / zlib, below 1 means smaller), and encode and decode messages per second with the ratios
// (ours / zlib, above 1 means faster).
#include "broadcast/message_codec.h"
#include "io/block_codec.h"

#include "../tests/codec_streams.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

using namespace NZyrEngine;

namespace
{
using TClock = std::chrono::steady_clock;

f64 Seconds(TClock::time_point from) { return std::chrono::duration<f64>(TClock::now() - from).count(); }

void RunStream(benchmark::State& state, const std::vector<NCodecStreams::TBatch>& batches)
{
    u64 messages = 0;
    for (const auto& batch : batches)
        messages += batch.size();
    // The raw batches zlib works on.
    std::vector<std::vector<u8>> raw;
    {
        CMessageEncoder encoder;
        for (const auto& batch : batches)
            raw.push_back(NCodecStreams::EncodeBatch(encoder, batch));
    }
    CBlockCodec* zlib = GetBlockCodec();
    f64 oursEncode = 0, oursDecode = 0, zlibEncode = 0, zlibDecode = 0;
    u64 oursBytes = 0, zlibBytes = 0, rounds = 0;
    for (auto _ : state)
    {
        CMessageEncoder encoder;
        encoder.flags |= CMessageEncoder::kCompressionEnabled;
        CMessageDecoder decoder;
        decoder.flags |= CMessageDecoder::kCompressionEnabled;
        std::vector<std::vector<u8>> coded;
        coded.reserve(batches.size());
        TClock::time_point start = TClock::now();
        for (const auto& batch : batches)
            coded.push_back(NCodecStreams::EncodeBatch(encoder, batch));
        oursEncode += Seconds(start);
        start = TClock::now();
        u64 sink = 0;
        for (const auto& bytes : coded)
        {
            decoder.Reset();
            decoder.AppendBytes(bytes.data(), bytes.size());
            SEncodedMessage m;
            while (decoder.NextMessage(false, &m) > 0)
                sink += m.length;
        }
        oursDecode += Seconds(start);
        for (const auto& bytes : coded)
            oursBytes += bytes.size();

        std::vector<std::vector<u8>> packed(raw.size());
        start = TClock::now();
        for (size_t i = 0; i < raw.size(); ++i)
        {
            packed[i].resize(zlib->GetCompressBound(raw[i].size()));
            packed[i].resize(zlib->Compress(raw[i].data(), raw[i].size(), packed[i].data(), packed[i].size()));
        }
        zlibEncode += Seconds(start);
        std::vector<u8> out;
        start = TClock::now();
        for (size_t i = 0; i < raw.size(); ++i)
        {
            out.resize(zlib->GetDecodeBufferSize(raw[i].size(), true));
            sink += zlib->Decompress(packed[i].data(), packed[i].size(), out.data(), out.size(), raw[i].size());
        }
        zlibDecode += Seconds(start);
        for (const auto& bytes : packed)
            zlibBytes += bytes.size();
        benchmark::DoNotOptimize(sink);
        ++rounds;
    }
    const f64 total = static_cast<f64>(messages * rounds);
    state.counters["ours_bytes_per_msg"] = static_cast<f64>(oursBytes) / total;
    state.counters["zlib_bytes_per_msg"] = static_cast<f64>(zlibBytes) / total;
    state.counters["bytes_ratio"] = static_cast<f64>(oursBytes) / static_cast<f64>(zlibBytes);
    state.counters["ours_encode_msg_s"] = total / oursEncode;
    state.counters["zlib_encode_msg_s"] = total / zlibEncode;
    state.counters["encode_speed_ratio"] = zlibEncode / oursEncode;
    state.counters["ours_decode_msg_s"] = total / oursDecode;
    state.counters["zlib_decode_msg_s"] = total / zlibDecode;
    state.counters["decode_speed_ratio"] = zlibDecode / oursDecode;
}

void BodyUpdates(benchmark::State& state) { RunStream(state, NCodecStreams::BodyUpdates(11, 200)); }
void Lobby(benchmark::State& state) { RunStream(state, NCodecStreams::Lobby(12, 200)); }
void States(benchmark::State& state) { RunStream(state, NCodecStreams::States(13, 200)); }
} // namespace

BENCHMARK(BodyUpdates)->Unit(benchmark::kMillisecond);
BENCHMARK(Lobby)->Unit(benchmark::kMillisecond);
BENCHMARK(States)->Unit(benchmark::kMillisecond);
