// Vorbis decoding from memory in times real time, beside the packaged decoders that can't share a process with
// libvorbis: stb_vorbis (floats) and Tremor (the integer decoder, 16-bit output). The media (60 s of stereo 48 kHz
// at quality 0.4, as the engine's file and as Ogg) is written by zyr_vorbis_books --bench at build time.
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/media_format.h"
#include "engine/soundengine/lowerengine/vorbis_decoder.h"
#include "engine/soundengine/lowerengine/vorbis_source.h"

#include <benchmark/benchmark.h>

#if ZYR_HAVE_STB_VORBIS
#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>
#endif
#if ZYR_HAVE_TREMOR
#include <tremor/ivorbisfile.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr f64 kRate = 48000.0;

// A file that can't be opened gives an empty vector and no error, because the stream iterator then
// starts at its end; the caller has to test for it. Binary mode keeps the bytes unchanged.
std::vector<u8> ReadFile(const char* name)
{
    std::ifstream in(std::string(ZYR_VORBIS_BENCH_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::vector<u8>& EngineFile()
{
    // Read on the first call and kept, so repeated runs of a benchmark don't go back to the disk.
    static const std::vector<u8> file = ReadFile("bench_60s.wav");
    return file;
}

const std::vector<u8>& OggFile()
{
    static const std::vector<u8> file = ReadFile("bench_60s.ogg");
    return file;
}

void Report(benchmark::State& state, u64 frames)
{
    state.SetItemsProcessed(static_cast<i64>(frames));
    state.counters["x_realtime"] = benchmark::Counter(static_cast<f64>(frames) / kRate, benchmark::Counter::kIsRate);
}

void BM_VorbisEngine(benchmark::State& state)
{
    // The benchmark library may call this function several times, and the flag keeps the manager
    // and the pool from being created again; both stay up until the process ends.
    static bool started = false;
    if (!started)
    {
        AuMemSettings memory{4};
        if (AU::MemoryMgr::Init(&memory) != kAuSuccess)
            std::abort();
        g_auLowerEnginePool = AU::MemoryMgr::CreatePool(nullptr, 8 << 20, 64, kAuPoolMemoryFromAlloc, 16);
        started = true;
    }
    const std::vector<u8>& file = EngineFile();
    AuWaveHeader header{};
    // The empty test comes first, so a missing file skips the benchmark before its bytes are
    // parsed.
    if (file.empty() || AuParseWaveHeader(file.data(), static_cast<u32>(file.size()), &header, nullptr) != kAuSuccess)
    {
        state.SkipWithError("no media");
        return;
    }
    // The data chunk holds the seek table, a two-byte length, the set-up packet and then, from
    // firstAudioOffset, the audio packets. The offsets used below count from the start of that
    // chunk.
    const AuVorbisExtension e = AuReadVorbisExtension(header.format);
    const u8* data = file.data() + header.dataOffset;
    // Low byte first: the bytes 0x34, 0x12 mean 0x1234 = 4660.
    const u32 setupBytes = data[e.seekTableSize] | (data[e.seekTableSize + 1] << 8);
    // The file itself states how much arena the decoded set-up needs. The block has to stay alive
    // while the decoder uses the set-up.
    std::vector<u8> arenaBlock(e.setupSize);
    AuVorbisArena arena{arenaBlock.data(), e.setupSize, 0};
    const AuVorbisSetup* setup =
        AuDecodeVorbisSetup(data + e.seekTableSize + 2, setupBytes, 2, e.shortLog2, e.longLog2, arena);
    CAuVorbisDecoder decoder;
    if (!setup || decoder.Init(setup, 0) != kAuSuccess)
    {
        state.SkipWithError("set-up");
        return;
    }
    const u8* packets = data + e.firstAudioOffset;
    // What remains of the data chunk once the seek table and the set-up are passed, so that at
    // counts from the first audio packet.
    const u32 size = header.dataSize - e.firstAudioOffset;
    u64 frames = 0;
    f32 sink = 0.0f;
    for (auto _ : state)
    {
        // Each pass starts at the first packet with a reset decoder and the end trim that the file
        // gives.
        decoder.Reset(0, e.fileEndTrim);
        for (u32 at = 0;;)
        {
            decoder.Decode(e.maxPacket, packets + at, size - at, true);
            // Consumed() moves past the bytes the call took, so the next call starts where this
            // one stopped.
            at += decoder.Consumed();
            frames += decoder.Frames();
            // Without this test a call that yields no frames would index the plane at 0 - 1, which
            // wraps round.
            if (decoder.Frames())
                sink += decoder.Plane(1)[decoder.Frames() - 1];
            // The pass goes on only while data is reported ready; the end of the stream and a
            // failure both leave the loop.
            if (decoder.Status() != kAuDataReady)
                break;
        }
    }
    benchmark::DoNotOptimize(sink);
    Report(state, frames);
}
BENCHMARK(BM_VorbisEngine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

#if ZYR_HAVE_STB_VORBIS
void BM_VorbisStb(benchmark::State& state)
{
    const std::vector<u8>& ogg = OggFile();
    u64 frames = 0;
    f32 sink = 0.0f;
    // One plane per channel, each as long as the 4096 frames requested per call below.
    std::vector<f32> left(4096), right(4096);
    f32* planes[2] = {left.data(), right.data()};
    for (auto _ : state)
    {
        int error = 0;
        // Opened and closed in each pass, so parsing the headers is part of the measured time,
        // unlike the engine's set-up above.
        stb_vorbis* v = stb_vorbis_open_memory(ogg.data(), static_cast<int>(ogg.size()), &error, nullptr);
        if (!v)
        {
            state.SkipWithError("stb_vorbis_open_memory");
            return;
        }
        for (;;)
        {
            // Returns the frames written to each plane, and 0 once the stream is used up.
            const int n = stb_vorbis_get_samples_float(v, 2, planes, 4096);
            if (n <= 0)
                break;
            frames += static_cast<u64>(n);
            // n is at least 1 here, so the index is valid; the sum keeps the decoded output in
            // use.
            sink += right[static_cast<size_t>(n) - 1];
        }
        stb_vorbis_close(v);
    }
    benchmark::DoNotOptimize(sink);
    Report(state, frames);
}
BENCHMARK(BM_VorbisStb)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

#if ZYR_HAVE_TREMOR
void BM_VorbisTremor(benchmark::State& state)
{
    const std::vector<u8>& ogg = OggFile();
    // The read position over the file in memory. The callback can't capture anything, as it is
    // passed as a plain function pointer, so it gets this through its source argument.
    struct SMemory
    {
        const std::vector<u8>* bytes;
        size_t at;
    };
    ov_callbacks callbacks{};
    callbacks.read_func = [](void* p, size_t size, size_t n, void* source) -> size_t {
        auto* m = static_cast<SMemory*>(source);
        // The copy is limited to what is left, so a read at the end returns 0 items, which the
        // library takes as the end of the file.
        const size_t left = m->bytes->size() - m->at;
        const size_t take = size * n < left ? size * n : left;
        std::memcpy(p, m->bytes->data() + m->at, take);
        m->at += take;
        return size ? take / size : 0;
    };
    u64 frames = 0;
    i64 sink = 0;
    // Room for 4096 frames, at 2 channels x 2 bytes each.
    std::vector<char> pcm(16384);
    for (auto _ : state)
    {
        SMemory memory{&ogg, 0};
        OggVorbis_File file;
        if (ov_open_callbacks(&memory, &file, nullptr, 0, callbacks) != 0)
        {
            state.SkipWithError("ov_open_callbacks");
            return;
        }
        int section = 0;
        for (;;)
        {
            // Tremor's ov_read returns bytes, not frames, and always writes 16-bit samples; 0 is
            // the end and a negative value an error.
            const long bytes = ov_read(&file, pcm.data(), static_cast<int>(pcm.size()), &section);
            if (bytes <= 0)
                break;
            // A stereo 16-bit frame is 4 bytes, so a full buffer of 16384 bytes counts as 4096
            // frames.
            frames += static_cast<u64>(bytes) / 4;
            sink += pcm[static_cast<size_t>(bytes) - 1];
        }
        ov_clear(&file);
    }
    benchmark::DoNotOptimize(sink);
    Report(state, frames);
}
BENCHMARK(BM_VorbisTremor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif
} // namespace
} // namespace NZyrEngine
