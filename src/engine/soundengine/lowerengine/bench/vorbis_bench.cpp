// Vorbis decoding from memory, in times real time: 60 s of stereo 48 kHz at quality 0.4, decoded by the engine's
// decoder (packets of the engine's form) and by libvorbisfile's ov_read_float (the same encode as Ogg).
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/vorbis_codebook_library.h"
#include "engine/soundengine/lowerengine/vorbis_decoder.h"
#include "tools/bank_writer/vorbis_writer.h"

#include <benchmark/benchmark.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kRate = 48000;
constexpr u32 kSeconds = 60;

// Holds one encode in two forms, so both decoders work on the same audio: media.ogg for
// libvorbisfile and stream for the engine.
struct SMedia
{
    VorbisWriter::SVorbisMedia media;
    std::vector<u8> stream; // the engine's packets, each behind its length
};

const SMedia& Media()
{
    // The static runs this once, on the first call, so both benchmarks share the encode and
    // neither times it if Media() is called before the loop. It also starts the memory manager and
    // creates the lower engine pool, which are then in place before a decoder is set up.
    static SMedia m = [] {
        SMedia out;
        AuMemSettings memory{4};
        if (AU::MemoryMgr::Init(&memory) != kAuSuccess)
            std::abort();
        g_auLowerEnginePool = AU::MemoryMgr::CreatePool(nullptr, 8 << 20, 64, kAuPoolMemoryFromAlloc, 16);
        // Copies of the engine's codebooks, handed to the encoder as its library.
        std::vector<VorbisWriter::PackedBook> library;
        for (u32 id = 0; id < AuVorbisLibraryCount(); ++id)
        {
            u32 size = 0;
            const u8* book = AuVorbisLibraryBook(id, &size);
            library.emplace_back(book, book + size);
        }
        std::vector<f32> samples(u64{kRate} * kSeconds * 2);
        // A fixed seed makes the noise, and so the encoder's input, the same on each run.
        u32 noise = 1;
        for (size_t i = 0; i < samples.size() / 2; ++i)
            for (u32 c = 0; c < 2; ++c)
            {
                noise = noise * 1664525u + 1013904223u;
                const f64 t = static_cast<f64>(i) / kRate;
                // A steady tone of 220 Hz on the left and 440 Hz on the right, a warbling tone,
                // and noise. (noise >> 8) / 2^24 lies in 0 to 1, so the noise stays within +-0.025
                // and the sum within +-0.525, below full scale.
                samples[2 * i + c] = static_cast<f32>(0.3 * std::sin(2 * 3.14159265 * (220.0 * (c + 1)) * t) +
                                                      0.2 * std::sin(2 * 3.14159265 * (500.0 + 200.0 * std::sin(t)) * t) +
                                                      0.05 * ((noise >> 8) / 16777216.0 - 0.5));
            }
        VorbisWriter::SEncodeSettings settings;
        settings.rate = kRate;
        settings.channels = 2;
        settings.quality = 0.4f;
        std::string error;
        if (!VorbisWriter::EncodeVorbis(samples, settings, library, &out.media, &error))
            std::abort();
        for (const std::vector<u8>& packet : out.media.packets)
        {
            // The length goes low byte first: a packet of 300 bytes starts with 44, 1. Only 16
            // bits are kept, so a packet has to be shorter than 65536 bytes.
            out.stream.push_back(static_cast<u8>(packet.size()));
            out.stream.push_back(static_cast<u8>(packet.size() >> 8));
            out.stream.insert(out.stream.end(), packet.begin(), packet.end());
        }
        return out;
    }();
    return m;
}

void Report(benchmark::State& state, u64 frames)
{
    state.SetItemsProcessed(static_cast<i64>(frames));
    // Frames / kRate is seconds of audio, and kIsRate divides that by elapsed seconds: ten passes
    // over 60 s in 2 s give 300.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<f64>(frames) / kRate, benchmark::Counter::kIsRate);
}

void BM_VorbisEngineDecoder(benchmark::State& state)
{
    const SMedia& m = Media();
    // The set-up is decoded into this block, so the block has to live as long as the decoder that
    // uses the set-up.
    std::vector<u8> arenaBlock(1u << 20);
    AuVorbisArena arena{arenaBlock.data(), static_cast<u32>(arenaBlock.size()), 0};
    const AuVorbisSetup* setup = AuDecodeVorbisSetup(m.media.setup.data(), static_cast<u32>(m.media.setup.size()), 2,
                                                     m.media.shortLog2, m.media.longLog2, arena);
    CAuVorbisDecoder decoder;
    // The null test comes first, so Init is never called with a set-up that failed to decode.
    if (!setup || decoder.Init(setup, 0) != kAuSuccess)
    {
        state.SkipWithError("set-up");
        return;
    }
    u64 frames = 0;
    f32 sink = 0.0f;
    for (auto _ : state)
    {
        // Takes the decoder back to the start of the stream for each pass; the set-up decoded
        // above is used again.
        decoder.Reset(0, m.media.endTrim);
        u32 at = 0;
        const u32 size = static_cast<u32>(m.stream.size());
        for (;;)
        {
            // Each call is offered all the bytes that are left, and Consumed() tells how far to
            // move on.
            decoder.Decode(m.media.maxPacket, m.stream.data() + at, size - at, true);
            at += decoder.Consumed();
            frames += decoder.Frames();
            // A call may yield no frames, and the index Frames() - 1 would then wrap round. Adding
            // one decoded sample to sink makes the result count as used.
            if (decoder.Frames())
                sink += decoder.Plane(1)[decoder.Frames() - 1];
            // Any other status ends the pass, whatever its reason.
            if (decoder.Status() != 45)
                break;
        }
    }
    benchmark::DoNotOptimize(sink);
    Report(state, frames);
}
BENCHMARK(BM_VorbisEngineDecoder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_VorbisLibvorbisFile(benchmark::State& state)
{
    const SMedia& m = Media();
    struct SMemory
    {
        const std::vector<u8>* bytes;
        size_t at;
    };
    // Only reading is supplied. Without a seek function vorbisfile treats the source as a stream
    // and reads it front to back, and without a close function ov_clear leaves the memory alone.
    ov_callbacks callbacks{};
    // Follows fread: copies the smaller of the request and what is left, and returns the number of
    // items. With 100 bytes left and a request for 8500 single bytes it returns 100, then 0, which
    // means the end.
    callbacks.read_func = [](void* p, size_t size, size_t n, void* source) -> size_t {
        auto* mem = static_cast<SMemory*>(source);
        const size_t left = mem->bytes->size() - mem->at;
        const size_t take = size * n < left ? size * n : left;
        std::memcpy(p, mem->bytes->data() + mem->at, take);
        mem->at += take;
        return size ? take / size : 0;
    };
    u64 frames = 0;
    f32 sink = 0.0f;
    for (auto _ : state)
    {
        // Opened afresh for each pass, so reading the headers and building the codebooks falls
        // inside the measured time here, while the engine's benchmark decodes its set-up once
        // before the loop.
        SMemory memory{&m.media.ogg, 0};
        OggVorbis_File file;
        if (ov_open_callbacks(&memory, &file, nullptr, 0, callbacks) != 0)
        {
            state.SkipWithError("ov_open");
            return;
        }
        int section = 0;
        for (;;)
        {
            float** pcm = nullptr;
            // Returns frames per channel, at most 4096, with pcm pointing at the library's own
            // planes; 0 is the end and a negative value an error, and both stop the pass.
            const long n = ov_read_float(&file, &pcm, 4096, &section);
            if (n <= 0)
                break;
            frames += static_cast<u64>(n);
            sink += pcm[1][n - 1];
        }
        // Frees what the open call allocated, which would otherwise pile up with each pass.
        ov_clear(&file);
    }
    benchmark::DoNotOptimize(sink);
    Report(state, frames);
}
BENCHMARK(BM_VorbisLibvorbisFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
} // namespace
} // namespace NZyrEngine
