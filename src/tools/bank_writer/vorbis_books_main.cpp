// Writes the engine's Vorbis codebook library: every distinct codebook of the set-ups libvorbisenc makes for mono
// and stereo at 44.1 and 48 kHz and qualities 0, 0.4 and 0.8, as a C++ source. With --seeds it writes fuzz seeds
// instead: a mono stream of set-up and packets, and a stereo media file, both made with that library; with --bench
// a minute of stereo 48 kHz at quality 0.4 as the engine's media file and as Ogg, for the decoding benchmarks.
// Usage: zyr_vorbis_books OUT.cpp | zyr_vorbis_books --seeds DIR | zyr_vorbis_books --bench DIR
#include "tools/bank_writer/vorbis_writer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace NZyrEngine;

namespace
{
// Gathers the books of 2 * 2 * 3 = 12 set-ups. A book's index in the library becomes the id that
// media stores, and books are appended as first met, so changing the order of these loops or
// values renumbers them and media made earlier no longer matches. Stops at the first set-up that
// fails.
bool BuildLibrary(std::vector<VorbisWriter::PackedBook>* library)
{
    for (u32 channels : {1u, 2u})
        for (u32 rate : {44100u, 48000u})
            for (f32 quality : {0.0f, 0.4f, 0.8f})
            {
                std::vector<VorbisWriter::PackedBook> books;
                std::string error;
                if (!VorbisWriter::CollectBooks(rate, channels, quality, &books, &error))
                {
                    std::fprintf(stderr, "%u Hz, %u channels, quality %.1f: %s\n", rate, channels, quality,
                                 error.c_str());
                    return false;
                }
                for (VorbisWriter::PackedBook& book : books)
                {
                    bool known = false;
                    // The search covers books just added from the same set-up too, so duplicates
                    // within one set-up are also dropped.
                    for (const VorbisWriter::PackedBook& have : *library)
                        known = known || have == book;
                    if (!known)
                        library->push_back(std::move(book));
                }
            }
    return true;
}

// A failed open leaves the stream in its error state, the write then does nothing and the result
// is false. Directories aren't created, so the target one must exist.
bool WriteFile(const std::string& path, const std::vector<u8>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Writes a packet stream and a media file for mono and again for stereo, four files in all.
bool WriteSeeds(const std::string& dir, const std::vector<VorbisWriter::PackedBook>& library)
{
    for (u32 channels : {1u, 2u})
    {
        std::vector<f32> samples(4000 * channels);
        // The sine runs over the interleaved index, so in stereo the right channel is 0.03 radians
        // ahead of the left and both advance 0.06 per frame.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.4f * static_cast<f32>(std::sin(0.03 * static_cast<f64>(i)));
        VorbisWriter::SEncodeSettings settings;
        settings.channels = channels;
        settings.quality = 0.0f;
        settings.seekEveryFrames = 1024;
        VorbisWriter::SVorbisMedia media;
        std::string error;
        if (!VorbisWriter::EncodeVorbis(samples, settings, library, &media, &error))
        {
            std::fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
        // The stream starts with a stereo flag and the set-up size, low byte first: a mono set-up
        // of 300 bytes gives 0, 44, 1. Each packet below has the same kind of two-byte size in
        // front.
        std::vector<u8> stream = {static_cast<u8>(channels == 2 ? 1 : 0), static_cast<u8>(media.setup.size()),
                                  static_cast<u8>(media.setup.size() >> 8)};
        stream.insert(stream.end(), media.setup.begin(), media.setup.end());
        for (const std::vector<u8>& packet : media.packets)
        {
            stream.push_back(static_cast<u8>(packet.size()));
            stream.push_back(static_cast<u8>(packet.size() >> 8));
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
        const std::string tag = channels == 2 ? "stereo" : "mono";
        if (!WriteFile(dir + "/packets_" + tag, stream) || !WriteFile(dir + "/file_" + tag, media.file))
            return false;
    }
    return true;
}
bool WriteBenchMedia(const std::string& dir, const std::vector<VorbisWriter::PackedBook>& library)
{
    // Two tones per channel, one gliding, and a little noise: 60 s of stereo at 48 kHz.
    const u32 rate = 48000;
    std::vector<f32> samples(u64{rate} * 60 * 2);
    // The fixed start value makes the noise, and so the samples, repeat from run to run.
    u32 noise = 1;
    for (size_t i = 0; i < samples.size() / 2; ++i)
        for (u32 c = 0; c < 2; ++c)
        {
            noise = noise * 1664525u + 1013904223u;
            const f64 t = static_cast<f64>(i) / rate;
            // The amplitudes add up to at most 0.3 + 0.2 + 0.025 = 0.525, so nothing clips. The
            // first tone is 220 Hz on the left and 440 Hz on the right. The second multiplies its
            // changing frequency by t, so its swing widens as time passes.
            samples[2 * i + c] = static_cast<f32>(0.3 * std::sin(2 * 3.14159265 * (220.0 * (c + 1)) * t) +
                                                  0.2 * std::sin(2 * 3.14159265 * (500.0 + 200.0 * std::sin(t)) * t) +
                                                  0.05 * ((noise >> 8) / 16777216.0 - 0.5));
        }
    VorbisWriter::SEncodeSettings settings;
    settings.rate = rate;
    settings.channels = 2;
    // Rate, channels and quality must be a combination BuildLibrary collected; otherwise the
    // set-up may use a book the library lacks and EncodeVorbis fails.
    settings.quality = 0.4f;
    VorbisWriter::SVorbisMedia media;
    std::string error;
    if (!VorbisWriter::EncodeVorbis(samples, settings, library, &media, &error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    // Both files come from one encoding, so the two decoders get the same audio.
    return WriteFile(dir + "/bench_60s.wav", media.file) && WriteFile(dir + "/bench_60s.ogg", media.ogg);
}
} // namespace

int main(int argc, char** argv)
{
    // The argc test comes first so that argv[1] is read only when it exists. Three arguments with
    // an unknown option fall through to the usage text and exit code 2; later failures return 1.
    const bool seeds = argc == 3 && std::strcmp(argv[1], "--seeds") == 0;
    const bool bench = argc == 3 && std::strcmp(argv[1], "--bench") == 0;
    if (argc != 2 && !seeds && !bench)
    {
        std::fprintf(stderr, "usage: %s OUT.cpp | %s --seeds DIR | %s --bench DIR\n", argv[0], argv[0], argv[0]);
        return 2;
    }
    std::vector<VorbisWriter::PackedBook> library;
    // Built for all three modes, since the seeds and the benchmark media name their books by
    // library index.
    if (!BuildLibrary(&library))
        return 1;
    // ReadSetup refuses ids from 598 up, so 598 books, with ids 0 to 597, still fit.
    if (library.size() > 598)
    {
        std::fprintf(stderr, "%zu codebooks: more than the library holds\n", library.size());
        return 1;
    }
    if (seeds)
        return WriteSeeds(argv[2], library) ? 0 : 1;
    if (bench)
        return WriteBenchMedia(argv[2], library) ? 0 : 1;
    std::ofstream out(argv[1]);
    out << VorbisWriter::LibrarySource(library);
    std::printf("%zu codebooks\n", library.size());
    // The stream's state covers both a failed open and a failed write seen so far.
    return out ? 0 : 1;
}
