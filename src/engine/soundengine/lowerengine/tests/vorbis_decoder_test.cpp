/*
 * Checks the Vorbis decoding path from the inverse transform, through the packet decoder, up to
 * whole sources played from memory or from a stream. Apart from the transform test, each test
 * encodes a generated signal with the writer and feeds the result to the engine. The expected
 * samples come from libvorbisfile decoding the Ogg form of the same encoding, or, for streams,
 * from a memory source over the same file. Sources are built in the lower engine's pool, so the
 * fixture has to initialise the engine before a test body runs. Everything but the transform test
 * needs ZYR_HAVE_VORBIS.
 */
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/tests/lower_engine_fixture.h"
#include "engine/soundengine/lowerengine/vorbis_codebook_library.h"
#include "engine/soundengine/lowerengine/vorbis_decoder.h"
#include "engine/soundengine/lowerengine/vorbis_mdct.h"
#include "engine/soundengine/lowerengine/vorbis_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#if ZYR_HAVE_VORBIS
#include "tools/bank_writer/vorbis_writer.h"

#include <vorbis/vorbisfile.h>
#endif

namespace NZyrEngine
{
namespace NVorbisDecoderTest
{
// Takes n/2 coefficients to n samples and compares them with the cosine sum worked out term by
// term, which is slow but has no fast-transform steps that could share an error with the code
// under test.
TEST(VorbisMdct, EqualsTheDirectSumOfTheDefinition)
{
    // A fixed seed gives the same spectra on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> value(-1.0f, 1.0f);
    for (u32 n : {16u, 64u, 256u, 2048u})
    {
        std::vector<f32> spectrum(n / 2), out(n), scratch(n);
        for (f32& x : spectrum)
            x = value(random);
        // The gain of 0.5 goes into the transform here and is applied to the direct sum below, so
        // the scaling is tested as well as the shape.
        AuVorbisInverseMdct(spectrum.data(), n, 0.5f, out.data(), scratch.data());
        f64 worst = 0.0;
        // The direct sum costs n/2 cosines per sample, so blocks over 256 are sampled at every
        // seventh output: 293 of the 2048 samples instead of all of them. Seven is odd, so the
        // samples fall on both even and odd positions.
        for (u32 i = 0; i < n; i += (n > 256 ? 7 : 1))
        {
            f64 sum = 0.0;
            for (u32 k = 0; k < n / 2; ++k)
                sum += spectrum[k] * std::cos(2.0 * 3.14159265358979323846 / n * (i + 0.5 + n / 4.0) * (k + 0.5));
            worst = std::fmax(worst, std::fabs(0.5 * sum - out[i]));
        }
        // The allowed error grows with the square root of the block length: 8e-4 for n = 16 and
        // about 9e-3 for n = 2048.
        EXPECT_LT(worst, 2e-4 * std::sqrt(static_cast<f64>(n))) << n;
    }
}

#if ZYR_HAVE_VORBIS
namespace VW = VorbisWriter;

// Copies the engine's codebooks in id order, so a book's index in the vector is its library id.
// The encoder is given this list, and the set-up it writes names books by that id, so the order
// must stay as it is.
std::vector<VW::PackedBook> EngineLibrary()
{
    std::vector<VW::PackedBook> books;
    for (u32 id = 0; id < AuVorbisLibraryCount(); ++id)
    {
        u32 size = 0;
        const u8* data = AuVorbisLibraryBook(id, &size);
        books.emplace_back(data, data + size);
    }
    return books;
}

// A test signal: two tones, a sweep and some noise, different on each channel.
std::vector<f32> Signal(u32 frames, u32 channels, u32 rate)
{
    // The count is widened before the multiplication, so frames times channels can't wrap in 32
    // bits.
    std::vector<f32> out(u64{frames} * channels);
    std::mt19937 random(11);
    std::uniform_real_distribution<f32> noise(-0.05f, 0.05f);
    for (u32 i = 0; i < frames; ++i)
        for (u32 c = 0; c < channels; ++c)
        {
            const f64 t = static_cast<f64>(i) / rate;
            // Channel 0 has a 220 Hz tone and channel 1 a 330 Hz one, so swapped channels show up.
            // The sweep's phase is (1000 + 3000t)t, so its momentary frequency is 1000 + 6000t:
            // 4000 Hz after half a second. The amplitudes add up to at most 0.55, well inside full
            // scale.
            out[u64{i} * channels + c] =
                static_cast<f32>(0.3 * std::sin(2 * 3.14159265 * (220.0 + 110.0 * c) * t) +
                                 0.2 * std::sin(2 * 3.14159265 * (1000.0 + 3000.0 * t) * t)) +
                noise(random);
        }
    return out;
}

// libvorbisfile's decoding of the Ogg stream, planar.
std::vector<std::vector<f32>> Reference(const std::vector<u8>& ogg, u32 channels)
{
    // The read position in the Ogg bytes, which the callback moves on; the bytes themselves stay
    // with the caller.
    struct SMemory
    {
        const std::vector<u8>* bytes;
        size_t at;
    } memory{&ogg, 0};
    // With no seek callback libvorbisfile treats the stream as unseekable and reads it once from
    // front to back, which is all this needs.
    ov_callbacks callbacks{};
    // Follows the fread contract: it copies what is left, up to the amount asked for, and returns
    // whole items. At the end it returns 0, which the library takes as the end of the file.
    callbacks.read_func = [](void* p, size_t size, size_t n, void* source) -> size_t {
        auto* m = static_cast<SMemory*>(source);
        const size_t want = size * n;
        const size_t left = m->bytes->size() - m->at;
        const size_t take = want < left ? want : left;
        std::memcpy(p, m->bytes->data() + m->at, take);
        m->at += take;
        return size ? take / size : 0;
    };
    OggVorbis_File file;
    std::vector<std::vector<f32>> planes(channels);
    // A stream that doesn't open gives empty planes, one per channel, so callers can still index
    // them and fail on the length.
    if (ov_open_callbacks(&memory, &file, nullptr, 0, callbacks) != 0)
        return planes;
    int section = 0;
    for (;;)
    {
        float** pcm = nullptr;
        // A positive result is the number of frames per channel; 0 is the end and a negative value
        // an error, and both end the loop. The samples belong to the library, so they are copied
        // out before the next read.
        const long n = ov_read_float(&file, &pcm, 4096, &section);
        if (n <= 0)
            break;
        for (u32 c = 0; c < channels; ++c)
            planes[c].insert(planes[c].end(), pcm[c], pcm[c] + n);
    }
    ov_clear(&file);
    return planes;
}

class VorbisDecoderTest : public NLowerEngineTest::LowerEngineTest
{
protected:
    // The base fixture comes first, as the engine is initialised on top of it. A fatal failure
    // here makes googletest skip the test body.
    void SetUp() override
    {
        LowerEngineTest::SetUp();
        ASSERT_EQ(CAuLowerEngine::Init(), kAuSuccess);
    }
    // Decodes every packet of media with a fresh set-up and decoder: planar output, and the frames of each call.
    std::vector<std::vector<f32>> Decode(const VW::SVorbisMedia& media, u32 channels, std::vector<u32>* perPacket)
    {
        // The set-up is built in this block. The block is declared before the decoder, so it is
        // destroyed after it.
        std::vector<u8> arenaBlock(1u << 20);
        AuVorbisArena arena{arenaBlock.data(), static_cast<u32>(arenaBlock.size()), 0};
        const AuVorbisSetup* setup = AuDecodeVorbisSetup(media.setup.data(), static_cast<u32>(media.setup.size()),
                                                         channels, media.shortLog2, media.longLog2, arena);
        std::vector<std::vector<f32>> planes(channels);
        // This function returns a value, so a fatal ASSERT can't be used in it; the failure is
        // recorded and the empty planes are returned instead.
        EXPECT_NE(setup, nullptr);
        if (!setup)
            return planes;
        CAuVorbisDecoder decoder;
        EXPECT_EQ(decoder.Init(setup, 0), kAuSuccess);
        decoder.Reset(0, media.endTrim);
        std::vector<u8> stream;
        for (const std::vector<u8>& packet : media.packets)
        {
            // Each packet is preceded by its size in 16 bits, low byte first: 300 bytes gives
            // 0x2C, 0x01.
            stream.push_back(static_cast<u8>(packet.size()));
            stream.push_back(static_cast<u8>(packet.size() >> 8));
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
        u32 at = 0;
        for (;;)
        {
            // Each call gets all the bytes that are left, and Consumed() tells how far to move on.
            // The frames are copied out before the next call.
            decoder.Decode(media.maxPacket, stream.data() + at, static_cast<u32>(stream.size() - at), true);
            at += decoder.Consumed();
            if (perPacket)
                perPacket->push_back(decoder.Frames());
            for (u32 c = 0; c < channels; ++c)
                planes[c].insert(planes[c].end(), decoder.Plane(c), decoder.Plane(c) + decoder.Frames());
            // Status 45 is the one that keeps the loop going. Any other ends it and must be 17,
            // the status expected once all packets have been used.
            if (decoder.Status() != 45)
            {
                EXPECT_EQ(decoder.Status(), 17u);
                break;
            }
        }
        return planes;
    }
};

// Runs twelve combinations and measures the difference from libvorbis as a signal-to-noise ratio
// for each channel, so the limit doesn't depend on how loud the signal is.
TEST_F(VorbisDecoderTest, MatchesLibvorbisOnEveryRateChannelCountAndQuality)
{
    const std::vector<VW::PackedBook> library = EngineLibrary();
    for (u32 channels : {1u, 2u})
        for (u32 rate : {44100u, 48000u})
            for (f32 quality : {0.0f, 0.4f, 0.8f})
            {
                // An odd length (24777 frames at 48000 Hz, 22827 at 44100 Hz) can't be a multiple
                // of a power-of-two block, so the trimming at the end is tested too.
                const u32 frames = rate / 2 + 777;
                VW::SEncodeSettings settings;
                settings.rate = rate;
                settings.channels = channels;
                settings.quality = quality;
                VW::SVorbisMedia media;
                std::string error;
                ASSERT_TRUE(VW::EncodeVorbis(Signal(frames, channels, rate), settings, library, &media, &error))
                    << error;
                const auto reference = Reference(media.ogg, channels);
                const auto ours = Decode(media, channels, nullptr);
                const std::string name = std::to_string(channels) + " ch " + std::to_string(rate) + " Hz q" +
                                         std::to_string(quality);
                // The reference length is checked before the engine's: if this fails, the encoding
                // or the reference is at fault and not the decoder.
                ASSERT_EQ(reference[0].size(), frames) << name;
                ASSERT_EQ(ours[0].size(), reference[0].size()) << name;
                for (u32 c = 0; c < channels; ++c)
                {
                    f64 signal = 0.0, error2 = 0.0;
                    for (size_t i = 0; i < ours[c].size(); ++i)
                    {
                        signal += static_cast<f64>(reference[c][i]) * reference[c][i];
                        const f64 d = static_cast<f64>(ours[c][i]) - reference[c][i];
                        error2 += d * d;
                    }
                    // 90 dB means an error power of at most a billionth of the signal's. An exact
                    // match has no error at all, and the 1e-30 keeps the division defined then.
                    const f64 snr = 10.0 * std::log10(signal / (error2 > 0 ? error2 : 1e-30));
                    EXPECT_GE(snr, 90.0) << name << " channel " << c;
                }
            }
}

// Neighbouring blocks overlap, so a packet gives frames only together with the one before it: a
// quarter of each block's length. Two blocks of 2048 give 1024 frames; one of 256 followed by one
// of 2048 gives 64 + 512 = 576.
TEST_F(VorbisDecoderTest, TheFirstPacketAfterAResetPrimesAndTheNextGivesAQuarterOfEachBlock)
{
    const std::vector<VW::PackedBook> library = EngineLibrary();
    VW::SEncodeSettings settings;
    settings.channels = 1;
    VW::SVorbisMedia media;
    std::string error;
    ASSERT_TRUE(VW::EncodeVorbis(Signal(48000, 1, 48000), settings, library, &media, &error)) << error;
    std::vector<u32> perPacket;
    Decode(media, 1, &perPacket);
    // Each call returns at the first packet with frames: the first call decodes two packets.
    ASSERT_GE(perPacket.size(), 3u);
    // Call 0 covers packets 0 and 1, and call 1 covers packets 1 and 2, because every later call
    // needs just one more packet.
    EXPECT_EQ(perPacket[0], media.packetBlocks[0] / 4 + media.packetBlocks[1] / 4);
    EXPECT_EQ(perPacket[1], media.packetBlocks[1] / 4 + media.packetBlocks[2] / 4);
}

TEST_F(VorbisDecoderTest, APacketOfTheMaximumSizeIsAcceptedAndOneByteMoreFails)
{
    const std::vector<VW::PackedBook> library = EngineLibrary();
    VW::SEncodeSettings settings;
    settings.channels = 1;
    VW::SVorbisMedia media;
    std::string error;
    ASSERT_TRUE(VW::EncodeVorbis(Signal(9000, 1, 48000), settings, library, &media, &error)) << error;
    std::vector<u8> arenaBlock(1u << 20);
    AuVorbisArena arena{arenaBlock.data(), static_cast<u32>(arenaBlock.size()), 0};
    const AuVorbisSetup* setup = AuDecodeVorbisSetup(media.setup.data(), static_cast<u32>(media.setup.size()), 1,
                                                     media.shortLog2, media.longLog2, arena);
    ASSERT_NE(setup, nullptr);
    CAuVorbisDecoder decoder;
    ASSERT_EQ(decoder.Init(setup, 0), kAuSuccess);
    // The stream holds a single packet, so the decoder has nothing to overlap it with and can't
    // give frames yet.
    const std::vector<u8>& first = media.packets[0];
    std::vector<u8> one = {static_cast<u8>(first.size()), static_cast<u8>(first.size() >> 8)};
    one.insert(one.end(), first.begin(), first.end());
    decoder.Reset(0, 0);
    decoder.Decode(static_cast<u32>(first.size()), one.data(), static_cast<u32>(one.size()), false);
    EXPECT_EQ(decoder.Status(), 46u) << "accepted: primes and asks for more";
    // The two size bytes count as consumed along with the packet.
    EXPECT_EQ(decoder.Consumed(), one.size());
    // The same bytes are decoded again after a reset, so the limit is the only thing that differs
    // between the two runs.
    decoder.Reset(0, 0);
    decoder.Decode(static_cast<u32>(first.size()) - 1, one.data(), static_cast<u32>(one.size()), false);
    EXPECT_EQ(decoder.Status(), 2u);
    EXPECT_EQ(decoder.Frames(), 0u);
}

// Starts from a set-up that decodes and spoils one thing at a time, so a null result can be put
// down to that change.
TEST_F(VorbisDecoderTest, SetUpsOutOfRangeAreRefused)
{
    const std::vector<VW::PackedBook> library = EngineLibrary();
    VW::SEncodeSettings settings;
    settings.channels = 2;
    VW::SVorbisMedia media;
    std::string error;
    ASSERT_TRUE(VW::EncodeVorbis(Signal(4096, 2, 48000), settings, library, &media, &error)) << error;
    std::vector<u8> block(1u << 20);
    // Every call starts its arena at offset 0 of the same block and so overwrites the set-up
    // before it. Only whether the result is null may be used.
    const auto decode = [&](const std::vector<u8>& setup, u32 channels, u32 shortLog2, u32 longLog2, u32 arenaSize) {
        AuVorbisArena arena{block.data(), arenaSize, 0};
        return AuDecodeVorbisSetup(setup.data(), static_cast<u32>(setup.size()), channels, shortLog2, longLog2, arena);
    };
    const u32 s = media.shortLog2, l = media.longLog2;
    ASSERT_NE(decode(media.setup, 2, s, l, 1u << 20), nullptr);
    // One codebook whose library id is 598, or past the library.
    for (u32 id : {598u, 1023u, AuVorbisLibraryCount()})
    {
        std::vector<u8> bad = media.setup;
        bad[0] = 0;                                   // one codebook
        bad[1] = static_cast<u8>(id);                 // its 10-bit id
        // The id's low eight bits fill byte 1 and its top two bits the low end of byte 2. 598 is
        // 0x256, so byte 1 becomes 0x56 and the two bits become 2; the other six bits of byte 2
        // belong to what follows and are kept.
        bad[2] = static_cast<u8>((bad[2] & ~3u) | (id >> 8));
        EXPECT_EQ(decode(bad, 2, s, l, 1u << 20), nullptr) << id;
    }
    struct SCase
    {
        const char* name;
        u32 channels, shortLog2, longLog2;
    };
    // Block lengths are given as powers of two: 6 stands for 64, 13 for 8192, and 11 with 8 puts a
    // long block of 256 below a short one of 2048.
    const SCase cases[] = {
        {"no channels", 0, s, l},       {"nine channels", 9, s, l},     {"short block of 64", 2, 6, l},
        {"short block of 128", 2, 7, l}, {"long block of 8192", 2, s, 13}, {"long below short", 2, 11, 8},
        {"a type 2 residue over three channels", 3, s, l},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(decode(media.setup, c.channels, c.shortLog2, c.longLog2, 1u << 20), nullptr) << c.name;
    // The arena it needs, and no byte less; the writer's declared size is enough.
    u32 needed = 0;
    {
        AuVorbisArena arena{block.data(), 1u << 20, 0};
        ASSERT_NE(AuDecodeVorbisSetup(media.setup.data(), static_cast<u32>(media.setup.size()), 2, s, l, arena),
                  nullptr);
        // The arena's fill level after a successful decode is the exact size the next two checks
        // are built on.
        needed = arena.used;
    }
    EXPECT_NE(decode(media.setup, 2, s, l, needed), nullptr);
    EXPECT_EQ(decode(media.setup, 2, s, l, needed - 4), nullptr);
    // A set-up cut short runs out of bits.
    std::vector<u8> cut(media.setup.begin(), media.setup.end() - 4);
    EXPECT_EQ(decode(cut, 2, s, l, 1u << 20), nullptr);
}

// A source over media, with its playback record.
struct SSourceRun
{
    // The playback record points into the file's bytes without copying them, so the vector must
    // outlive the run.
    explicit SSourceRun(const std::vector<u8>& file, u16 loops = 1)
    {
        playback.media = file.data();
        playback.mediaSize = static_cast<u32>(file.size());
        playback.loopCount = loops;
        // The source is built in place in the engine's pool, so the destructor below has to call
        // its destructor and free the block as two steps, in that order.
        void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuVorbisMemorySource));
        source = new (memory) CAuVorbisMemorySource(&playback);
    }
    ~SSourceRun()
    {
        source->~CAuMediaSource();
        AU::MemoryMgr::Free(g_auLowerEnginePool, source);
    }
    // Every delivery until the end: planar frames.
    std::vector<std::vector<f32>> Drain(u32 channels, u32 limit = 1000)
    {
        std::vector<std::vector<f32>> planes(channels);
        // The limit ends the test if a source never reports its end.
        for (u32 i = 0; i < limit; ++i)
        {
            AuSourceBuffer buffer{};
            source->FetchFrames(1024, buffer);
            EXPECT_NE(buffer.state, kAuFail);
            // Channels lie one after another, validFrames apart and not 1024 apart: with 500 valid
            // frames channel 1 starts at sample 500.
            const f32* data = static_cast<const f32*>(buffer.data);
            for (u32 c = 0; c < channels && buffer.validFrames; ++c)
                planes[c].insert(planes[c].end(), data + c * buffer.validFrames,
                                 data + (c + 1) * buffer.validFrames);
            // The frames are copied before the buffer goes back, and the state is looked at last,
            // because the final delivery can carry frames as well as the end mark.
            source->ReleaseBuffer(buffer);
            if (buffer.state != kAuDataReady)
                break;
        }
        return planes;
    }
    AuSourcePlayback playback{};
    CAuMediaSource* source;
};

TEST_F(VorbisDecoderTest, AMemorySourcePlaysTheFileAndSeeksThroughItsTable)
{
    const std::vector<VW::PackedBook> library = EngineLibrary();
    VW::SEncodeSettings settings;
    settings.channels = 2;
    VW::SVorbisMedia media;
    std::string error;
    ASSERT_TRUE(VW::EncodeVorbis(Signal(30000, 2, 48000), settings, library, &media, &error)) << error;
    const auto reference = Reference(media.ogg, 2);
    {
        SSourceRun run(media.file);
        // Prepare reads the header: the format in the playback record and the source's frame count
        // are checked only after it.
        ASSERT_EQ(run.source->Prepare(), kAuSuccess);
        EXPECT_EQ(run.playback.format.sampleRate, 48000u);
        EXPECT_EQ(run.source->TotalFrames(), 30000u);
        const auto played = run.Drain(2);
        ASSERT_EQ(played[1].size(), 30000u);
        f64 worst = 0.0;
        for (size_t i = 0; i < played[1].size(); ++i)
            worst = std::fmax(worst, std::fabs(static_cast<f64>(played[1][i]) - reference[1][i]));
        EXPECT_LT(worst, 1e-4);
    }
    // Seeks: frame 0 starts at the first packet; others at a table point before them, skipping the rest.
    for (u32 target : {0u, 100u, 9000u, 20001u})
    {
        // The seek is placed in the playback record before Prepare, which carries it out. For
        // target 20001 there are 9999 frames left, and played frame i is compared with reference
        // frame 20001 + i.
        SSourceRun run(media.file);
        run.playback.seekPending = true;
        run.playback.seekFrames = target;
        ASSERT_EQ(run.source->Prepare(), kAuSuccess) << target;
        const auto played = run.Drain(2);
        ASSERT_EQ(played[0].size(), 30000u - target) << target;
        f64 worst = 0.0;
        for (size_t i = 0; i < played[0].size(); ++i)
            worst = std::fmax(worst, std::fabs(static_cast<f64>(played[0][i]) - reference[0][target + i]));
        EXPECT_LT(worst, 1e-4) << target;
    }
    // Frames run from 0 to 29999, so 30000 is the first position past the end and Prepare must
    // refuse it.
    SSourceRun past(media.file);
    past.playback.seekPending = true;
    past.playback.seekFrames = 30000;
    EXPECT_EQ(past.source->Prepare(), kAuFail);
}

TEST_F(VorbisDecoderTest, AfterALoopTheFirstFrameIsTheLoopStart)
{
    const std::vector<VW::PackedBook> library = EngineLibrary();
    VW::SEncodeSettings settings;
    settings.channels = 1;
    struct SLoop
    {
        u32 start, end;
    };
    // The loops start at frame 0, lie in the middle, and stop one frame short of the last frame,
    // 19999.
    for (const SLoop loop : {SLoop{0, 11999}, SLoop{3333, 17777}, SLoop{100, 19998}})
    {
        settings.loopStart = loop.start;
        settings.loopEnd = loop.end;
        VW::SVorbisMedia media;
        std::string error;
        ASSERT_TRUE(VW::EncodeVorbis(Signal(20000, 1, 48000), settings, library, &media, &error)) << error;
        const auto reference = Reference(media.ogg, 1);
        SSourceRun run(media.file, 3);
        ASSERT_EQ(run.source->Prepare(), kAuSuccess);
        EXPECT_EQ(run.source->LoopStart(), loop.start);
        EXPECT_EQ(run.source->LoopEnd(), loop.end);
        const auto played = run.Drain(1);
        // Three passes: to the loop end, the loop again, then from the loop start to the end of the file.
        std::vector<f32> expected(reference[0].begin(), reference[0].begin() + loop.end + 1);
        // The loop end is inclusive, hence the + 1. For the loop 3333 to 17777 the passes have
        // 17778, 14445 and 16667 frames, 48890 in all.
        expected.insert(expected.end(), reference[0].begin() + loop.start, reference[0].begin() + loop.end + 1);
        expected.insert(expected.end(), reference[0].begin() + loop.start, reference[0].end());
        ASSERT_EQ(played[0].size(), expected.size()) << loop.start;
        f64 worst = 0.0;
        for (size_t i = 0; i < expected.size(); ++i)
            worst = std::fmax(worst, std::fabs(static_cast<f64>(played[0][i]) - expected[i]));
        EXPECT_LT(worst, 1e-4) << loop.start;
    }
}

// A file handed out in buffers of a fixed size, positioned at a granularity; nothing ready while not ready.
class ChunkStream : public CAuMediaStream
{
public:
    ChunkStream(const std::vector<u8>& file, u32 size, u32 granularity) : m_file(file), m_size(size), m_granularity(granularity) {}
    // The data is copied into m_buffer, which the next call overwrites, so a returned pointer
    // holds only until then.
    AuResult GetBuffer(const u8** data, u32* size) override
    {
        if (!ready)
            return kAuNoDataReady;
        if (m_at >= m_file.size())
            return kAuNoMoreData;
        const size_t n = std::min<size_t>(m_size, m_file.size() - m_at);
        m_buffer.assign(m_file.begin() + m_at, m_file.begin() + m_at + n);
        m_at += static_cast<u32>(n);
        ++held;
        *data = m_buffer.data();
        *size = static_cast<u32>(n);
        // The last piece comes with its data and kAuNoMoreData together, so a reader must use the
        // data before acting on the state. A further call gives kAuNoMoreData without a buffer and
        // doesn't raise held.
        return m_at >= m_file.size() ? kAuNoMoreData : kAuDataReady;
    }
    void ReleaseBuffer() override { --held; }
    u32 SetPosition(u32 offset) override
    {
        // Rounds down to the granularity and returns where it really went: asked for 700 at 256 it
        // goes to 512, and the reader has to skip the 188 bytes between.
        m_at = offset / m_granularity * m_granularity;
        return m_at;
    }
    bool ready = true;
    i32 held = 0;

private:
    const std::vector<u8>& m_file;
    u32 m_size;
    u32 m_granularity;
    u32 m_at = 0;
    std::vector<u8> m_buffer;
};

struct SStreamRun : SSourceRun
{
    SStreamRun(const std::vector<u8>& file, u32 size, u32 granularity, u16 loops)
        : SSourceRun(file, loops), stream(file, size, granularity)
    {
        // The base has already built a memory source. It is replaced because the factory needs
        // playback.stream set, and the base destructor later frees the replacement from the same
        // pool.
        source->~CAuMediaSource();
        AU::MemoryMgr::Free(g_auLowerEnginePool, source);
        playback.stream = &stream;
        source = static_cast<CAuMediaSource*>(AuCreateVorbisFileSource(&playback));
    }
    ChunkStream stream;
};

TEST_F(VorbisDecoderTest, AStreamedSourcePlaysTheSameFramesAsInMemory)
{
    const std::vector<VW::PackedBook> library = EngineLibrary();
    VW::SEncodeSettings settings;
    settings.channels = 2;
    settings.loopStart = 2000;
    settings.loopEnd = 15000;
    settings.seekEveryFrames = 2048;
    VW::SVorbisMedia media;
    std::string error;
    ASSERT_TRUE(VW::EncodeVorbis(Signal(20000, 2, 48000), settings, library, &media, &error)) << error;
    SSourceRun memory(media.file, 2);
    ASSERT_EQ(memory.source->Prepare(), kAuSuccess);
    const auto expected = memory.Drain(2);
    // Two passes: the whole file is 20000 frames, and the repeated loop from 2000 to 15000
    // inclusive adds 13001.
    ASSERT_EQ(expected[0].size(), 20000u + 13001u);
    // Buffers smaller than a packet and larger, positioned to 256 bytes.
    for (u32 size : {300u, 700u, 4096u})
    {
        SStreamRun run(media.file, size, 256, 2);
        ASSERT_EQ(run.source->Prepare(), kAuSuccess) << size;
        // The limit is far higher than for memory, since small stream buffers can lead to many
        // short deliveries.
        const auto played = run.Drain(2, 100000);
        ASSERT_EQ(played[1].size(), expected[1].size()) << size;
        f64 worst = 0.0;
        for (size_t i = 0; i < played[1].size(); ++i)
            worst = std::fmax(worst, std::fabs(static_cast<f64>(played[1][i]) - expected[1][i]));
        // Both sources decode the same packets and differ only in how the bytes arrive, so the
        // samples must be equal to the bit and not just close.
        EXPECT_EQ(worst, 0.0) << size;
    }
    // A seek through the table.
    SStreamRun seek(media.file, 700, 256, 1);
    seek.playback.seekPending = true;
    seek.playback.seekFrames = 17000;
    ASSERT_EQ(seek.source->Prepare(), kAuSuccess);
    const auto tail = seek.Drain(2, 100000);
    ASSERT_EQ(tail[0].size(), 3000u);
    // In the two passes played above, file frame 17000 comes after the first pass (15001 frames) and 15000 frames
    // of the second, which starts at the loop start.
    EXPECT_EQ(tail[0][0], expected[0][15001 + 17000 - 2000]);
}

TEST_F(VorbisDecoderTest, AStreamedHeaderMustLieInTheFirstBufferAndWaitsForData)
{
    const std::vector<VW::PackedBook> library = EngineLibrary();
    VW::SEncodeSettings settings;
    settings.channels = 1;
    VW::SVorbisMedia media;
    std::string error;
    ASSERT_TRUE(VW::EncodeVorbis(Signal(3000, 1, 48000), settings, library, &media, &error)) << error;
    SStreamRun cut(media.file, 60, 1, 1);
    EXPECT_EQ(cut.source->Prepare(), 8u) << "the first buffer ends inside the format chunk";
    SStreamRun waiting(media.file, 200, 1, 1);
    // While the stream has no data Prepare returns 63 and the source stays usable: the same object
    // is prepared again once data is there.
    waiting.stream.ready = false;
    EXPECT_EQ(waiting.source->Prepare(), 63u);
    waiting.stream.ready = true;
    EXPECT_EQ(waiting.source->Prepare(), kAuSuccess);
    EXPECT_EQ(waiting.Drain(1)[0].size(), 3000u);
}

TEST_F(VorbisDecoderTest, SourcesOfOneSetUpShareItUntilTheLastGoes)
{
    const std::vector<VW::PackedBook> library = EngineLibrary();
    VW::SEncodeSettings settings;
    settings.channels = 1;
    VW::SVorbisMedia media;
    std::string error;
    ASSERT_TRUE(VW::EncodeVorbis(Signal(5000, 1, 48000), settings, library, &media, &error)) << error;
    // The count is taken as a starting point, so set-ups that are already in the cache don't upset
    // the test.
    const u32 before = AuVorbisSetupCache::Count();
    {
        SSourceRun a(media.file);
        ASSERT_EQ(a.source->Prepare(), kAuSuccess);
        {
            // The second source lives in an inner scope and goes first, which shows that the
            // shared set-up outlasts one of its users.
            SSourceRun b(media.file);
            ASSERT_EQ(b.source->Prepare(), kAuSuccess);
            EXPECT_EQ(AuVorbisSetupCache::Count(), before + 1);
        }
        EXPECT_EQ(AuVorbisSetupCache::Count(), before + 1) << "still used by the first";
    }
    EXPECT_EQ(AuVorbisSetupCache::Count(), before);
}
#endif
} // namespace NVorbisDecoderTest
} // namespace NZyrEngine
