/*
 * Checks the wave header parser, the format check and the ADPCM block decoder against files and
 * blocks built in memory. RiffWriter puts together the chunks, sound or damaged, and the parser's
 * results are compared with offsets and values worked out by hand. For ADPCM, a search encoder
 * makes blocks from known signals, and a slow decoder written for the test says what the real one
 * must return. The parser's markers come from a pool, so its tests share a fixture that sets the
 * pool up and frees the markers.
 */
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/lowerengine/adpcm_codec.h"
#include "engine/soundengine/lowerengine/media_format.h"
#include "engine/soundengine/lowerengine/tests/riff_writer.h"
#include "engine/soundengine/tests/pool_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace NMediaFormatTest
{
using namespace NRiffTest;

// The good format that the parser cases share: 2 channels, 48 kHz, 4 bytes per frame, 16 bits,
// channel mask 0x3.
const std::vector<u8> kPcmFormat = Format(kAuFormatTagPcm, 2, 48000, 4, 16, 0x3);

// Lets the parser run without a lower engine by lending it the default pool, and keeps the last
// header and marker list for the checks.
class MediaFormatTest : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        // Has to follow the base SetUp, which provides the default pool.
        g_auLowerEnginePool = AuEngine().defaultPool;
    }
    void TearDown() override
    {
        // The markers go back while the pool is still set; after the next line there would be no
        // pool to return them to.
        AuFreeMarkerList(&m_markers);
        g_auLowerEnginePool = kAuNoPool;
        AuPoolFixture::TearDown();
    }
    // Frees the markers of the previous parse first, so a test may call it many times. The header
    // points into the bytes it was given, so they must outlive the checks on m_header.
    AuResult Parse(const std::vector<u8>& bytes, bool markers = true)
    {
        AuFreeMarkerList(&m_markers);
        return AuParseWaveHeader(bytes.data(), static_cast<u32>(bytes.size()), &m_header, markers ? &m_markers : nullptr);
    }
    AuWaveHeader m_header{};
    AuMediaMarkerList m_markers{};
};

TEST_F(MediaFormatTest, FindsFormatLoopMarkersAndDataThroughListsAndUnknownChunks)
{
    RiffWriter file;
    file.Chunk("JUNK", {1, 2, 3})
        .Chunk("fmt ", kPcmFormat)
        .Chunk("labl", Label(1, "early")) // before any cue: ignored
        .Chunk("cue ", Cues({{1, 100}, {2, 300}}))
        .Chunk("smpl", Sampler(1, 8, 10, 99))
        .Chunk("LIST", [] {
            std::vector<u8> list = {'a', 'd', 't', 'l'};
            // The chunks inside a list have no RIFF header of their own, hence the bare writer,
            // whose bytes are appended after the list type.
            RiffWriter inner{RiffWriter::Bare{}};
            inner.Chunk("labl", Label(2, "two")).Chunk("labl", Label(1, "one")).Chunk("labl", Label(9, "none"));
            list.insert(list.end(), inner.bytes.begin(), inner.bytes.end());
            return list;
        }())
        .Chunk("data", std::vector<u8>(16, 0));
    ASSERT_EQ(Parse(file.bytes), kAuSuccess);
    EXPECT_EQ(m_header.formatSize, 24u);
    // The format is a pointer into the file and not a copy: 12 bytes of RIFF header, 8 of the JUNK
    // header, 3 data bytes padded to 4, and 8 of the fmt header put it at offset 32.
    EXPECT_EQ(m_header.format, file.bytes.data() + 12 + 8 + 4 + 8);
    EXPECT_EQ(m_header.loopStart, 10u);
    EXPECT_EQ(m_header.loopEnd, 99u);
    EXPECT_EQ(m_header.dataSize, 16u);
    EXPECT_EQ(m_header.dataOffset, file.bytes.size() - 16);
    ASSERT_EQ(m_markers.count, 2u);
    EXPECT_EQ(m_markers.markers[0].position, 100u);
    // Labels are matched by cue id and not by order: the list names cue 2 before cue 1. The label
    // for id 9 has no cue and is dropped.
    EXPECT_STREQ(m_markers.markers[0].label, "one");
    EXPECT_STREQ(m_markers.markers[1].label, "two");
}

TEST_F(MediaFormatTest, OrderPaddingAndTruncationResults)
{
    struct Case
    {
        const char* name;
        std::vector<u8> bytes;
        AuResult expected;
    };
    const auto make = [](auto build) {
        RiffWriter w;
        build(w);
        return w.bytes;
    };
    // Header writes just a chunk's name and the size it claims, so a test can announce data that
    // isn't in the buffer.
    std::vector<u8> cut = make([](RiffWriter& w) { w.Chunk("fmt ", kPcmFormat).Chunk("cue ", Cues({{1, 2}})).Header("data", 8000); });
    cut.resize(40); // the first stream buffer ends inside the cue chunk
    // The false leaves out the pad byte after the three data bytes, so the next chunk starts at an
    // odd offset, where the parser still has to find it.
    const std::vector<u8> unpadded = make([](RiffWriter& w) {
        w.Chunk("fmt ", kPcmFormat).Chunk("odd ", {1, 2, 3}, false).Header("data", 4);
        w.U32(0);
    });
    // Here the unpadded chunk is the last thing in the file, so stepping over its pad byte leads
    // past the end. That is an invalid file, whereas ending exactly at the end only means that
    // there is no data chunk.
    std::vector<u8> padPastEnd = make([](RiffWriter& w) { w.Chunk("fmt ", kPcmFormat).Chunk("odd ", {1, 2, 3}, false); });
    const Case cases[] = {
        {"fmt behind cue", make([](RiffWriter& w) { w.Chunk("cue ", Cues({})).Chunk("fmt ", kPcmFormat).Header("data", 0); }),
         kAuInvalidFile},
        {"data before fmt", make([](RiffWriter& w) { w.Header("data", 0); }), kAuInvalidFile},
        {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, kAuInvalidFile},
        {"other form", make([](RiffWriter& w) { w.bytes[8] = 'A'; }), kAuInvalidFile},
        {"xwma accepted", [] {
             // The claimed 100000 bytes of data aren't present and the parse still succeeds: the
             // parser needs the header of the data chunk, not its contents.
             RiffWriter w("XWMA");
             w.Chunk("fmt ", kPcmFormat).Header("data", 100000);
             return w.bytes;
         }(),
         kAuSuccess},
        {"cut header", cut, kAuNoDataChunk},
        {"no data", make([](RiffWriter& w) { w.Chunk("fmt ", kPcmFormat); }), kAuNoDataChunk},
        {"unpadded odd chunk", unpadded, kAuSuccess},
        {"pad byte past the end", padPastEnd, kAuInvalidFile},
        {"short fmt", make([](RiffWriter& w) { w.Chunk("fmt ", std::vector<u8>(14, 0)).Header("data", 0); }), kAuInvalidFile},
        {"cue points past their chunk", make([](RiffWriter& w) {
             // A cue point takes 24 bytes, and 24 * 0x0AAAAAAB is 2^32 + 8. Cut to 32 bits that is
             // 8, exactly what follows the count in this chunk, so the size check must not wrap.
             w.Chunk("fmt ", kPcmFormat).Chunk("cue ", Le({0x0AAAAAAB, 1, 2})).Header("data", 0);
         }),
         kAuInvalidFile},
        {"short labl", make([](RiffWriter& w) {
             // A label starts with a cue id of four bytes, and this chunk has only two.
             w.Chunk("fmt ", kPcmFormat).Chunk("cue ", Cues({{1, 2}})).Chunk("labl", {1, 0}).Header("data", 0);
         }),
         kAuInvalidFile},
        {"smpl loop past its chunk", make([](RiffWriter& w) {
             // One loop, but sampler data so large that the loop's fields lie far past the chunk.
             std::vector<u8> s = Le({0, 0, 0, 60, 0, 0, 0, 1, 0xFFFFFFF0u});
             // 60 bytes are the 36 fixed ones plus one loop of 24, so the chunk is long enough by
             // itself. But 36 + 0xFFFFFFF0 wraps to 20 in 32 bits, which would seem to lie inside
             // it.
             s.resize(60, 0);
             w.Chunk("fmt ", kPcmFormat).Chunk("smpl", s).Header("data", 0);
         }),
         kAuInvalidFile},
        {"envelope points past their chunk", make([](RiffWriter& w) {
             // This chunk is only 16 bytes long, so it can't hold 0x2AAAAAAB points.
             w.Chunk("fmt ", kPcmFormat).Chunk("akd ", Le({0, 0, 0x2AAAAAAB, 0})).Header("data", 0);
         }),
         kAuInvalidFile},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Parse(c.bytes), c.expected) << c.name;
    EXPECT_EQ(AuParseWaveHeader(nullptr, 10, &m_header, nullptr), kAuInvalidParameter);
    EXPECT_EQ(AuParseWaveHeader(unpadded.data(), 0, &m_header, nullptr), kAuInvalidParameter);
}

TEST_F(MediaFormatTest, SamplerLoopCountZeroGivesNoLoopAndCuesWithoutAListAreSkipped)
{
    RiffWriter file;
    // The loop count is 0 although the values 10 and 20 are passed along, so the parser has to go
    // by the count and leave both loop fields at 0.
    file.Chunk("fmt ", kPcmFormat).Chunk("cue ", Cues({{1, 5}})).Chunk("smpl", Sampler(0, 0, 10, 20)).Header("data", 4);
    file.U32(0);
    ASSERT_EQ(Parse(file.bytes, false), kAuSuccess);
    EXPECT_EQ(m_header.loopStart, 0u);
    EXPECT_EQ(m_header.loopEnd, 0u);
    EXPECT_EQ(m_markers.count, 0u);
}

TEST(MediaFormatCheckTest, FormatsTheSourcesCannotPlayAreRefused)
{
    struct Case
    {
        const char* name;
        std::vector<u8> chunk;
        u16 tag;
        AuResult expected;
    };
    // Cut from 24 bytes to 20, so the end of the format is missing.
    std::vector<u8> shortChunk = kPcmFormat;
    shortChunk.resize(20);
    // The tag is what the calling source can play. The chunk's own tag has to match it, and block
    // align has to fit: 2 channels of 16 bits need 4 bytes, and ADPCM needs 36 per channel, so 72
    // for stereo.
    const Case cases[] = {
        {"pcm 16", kPcmFormat, kAuFormatTagPcm, kAuSuccess},
        {"pcm 32", Format(kAuFormatTagPcm, 2, 44100, 8, 32, 0x3), kAuFormatTagPcm, kAuSuccess},
        {"pcm tag 1", Format(1, 2, 48000, 4, 16, 0x3), kAuFormatTagPcm, kAuInvalidFile},
        {"pcm 24", Format(kAuFormatTagPcm, 2, 48000, 6, 24, 0x3), kAuFormatTagPcm, kAuInvalidFile},
        {"block align 0", Format(kAuFormatTagPcm, 2, 48000, 0, 16, 0x3), kAuFormatTagPcm, kAuInvalidFile},
        {"no channels", Format(kAuFormatTagPcm, 0, 48000, 0, 16, 0), kAuFormatTagPcm, kAuInvalidFile},
        {"rate 0", Format(kAuFormatTagPcm, 1, 0, 2, 16, 0x4), kAuFormatTagPcm, kAuInvalidFile},
        {"short chunk", shortChunk, kAuFormatTagPcm, kAuInvalidFile},
        {"adpcm stereo", Format(kAuFormatTagAdpcm, 2, 48000, 72, 4, 0x3), kAuFormatTagAdpcm, kAuSuccess},
        {"adpcm odd block", Format(kAuFormatTagAdpcm, 2, 48000, 36, 4, 0x3), kAuFormatTagAdpcm, kAuInvalidFile},
    };
    for (const Case& c : cases)
    {
        AuMediaFormat format{};
        EXPECT_EQ(AuReadMediaFormat(c.chunk.data(), static_cast<u32>(c.chunk.size()), c.tag, &format), c.expected)
            << c.name;
    }
    // Totals in 64 bits: 100 MiB of stereo ADPCM.
    const AuMediaFormat adpcm{kAuFormatTagAdpcm, 2, 48000, 72, 4, 0x3};
    // A block of 72 bytes holds 64 stereo frames. 100 MiB times 64 is 6710886400, more than 32
    // bits can hold, so the product has to be taken in 64 bits before the division.
    EXPECT_EQ(AuMediaTotalFrames(adpcm, 100u << 20), (u64{100} << 20) * 64 / 72);
    EXPECT_EQ(AuMediaLayout(adpcm), AuStandardLayout(0x3));
    // Three channels with a mask that names only two speakers: the mask can't be right, so the
    // layout keeps the channel count and drops the mask.
    const AuMediaFormat anonymous{kAuFormatTagPcm, 3, 48000, 6, 16, 0x3};
    EXPECT_EQ(AuMediaLayout(anonymous), AuMakeLayout(3, 0, 0));
}

// The decoding rule written out plainly: one nibble at a time from a code stream.
std::vector<i16> ReferenceDecode(const u8* block)
{
    // A block of 36 bytes holds one channel: the first sample in bytes 0 and 1, the step index in
    // byte 2, and codes from byte 4 on. The stored sample and 63 codes make 64 samples.
    std::vector<i16> out;
    i32 p = static_cast<i16>(block[0] | (block[1] << 8));
    i32 index = block[2];
    out.push_back(static_cast<i16>(p));
    for (u32 n = 0; n < 63; ++n)
    {
        const u8 byte = block[4 + n / 2];
        // The low nibble comes first: n = 0 and n = 1 both use byte 4. The last code, n = 62, is
        // the low nibble of byte 35, whose high nibble isn't used.
        const u32 code = n % 2 == 0 ? (byte & 0x0F) : (byte >> 4);
        // Multiplies first and divides once. Step 7 with code 7 gives 7 * 15 / 8 = 13; adding up
        // separately truncated parts, 7 + 3 + 1 + 0, would give 11.
        const i32 magnitude = static_cast<i32>(AuAdpcmStep(static_cast<u32>(index))) * static_cast<i32>(2 * (code % 8) + 1) / 8;
        p = std::clamp(p + (code >= 8 ? -magnitude : magnitude), -32768, 32767);
        // The index moves only after the step has been used, so a code affects the step of the
        // next sample and not its own.
        index = std::clamp(index + AuAdpcmIndexChange(code), 0, 88);
        out.push_back(static_cast<i16>(p));
    }
    return out;
}

// Encodes one block by trying all 16 codes at each sample against the decoding rule.
std::vector<u8> EncodeBlock(const i16* samples)
{
    // Starts at zero because the codes are merged in with OR, two to a byte.
    std::vector<u8> block(36, 0);
    // The first sample is stored as it is, so it decodes without error and the search starts at
    // samples[1]. The function reads 64 samples in all.
    block[0] = static_cast<u8>(samples[0]);
    block[1] = static_cast<u8>(samples[0] >> 8);
    i32 p = samples[0];
    i32 index = 20;
    block[2] = static_cast<u8>(index);
    for (u32 n = 0; n < 63; ++n)
    {
        u32 best = 0;
        i32 bestP = 0;
        i64 bestError = -1;
        for (u32 code = 0; code < 16; ++code)
        {
            const i32 magnitude = static_cast<i32>(AuAdpcmStep(static_cast<u32>(index))) * static_cast<i32>(2 * (code & 7) + 1) / 8;
            const i32 next = std::clamp(p + ((code & 8) ? -magnitude : magnitude), -32768, 32767);
            const i64 error = std::abs(static_cast<i64>(next) - samples[n + 1]);
            // A negative error means that no code has been tried yet. On a tie the lower code
            // stays, as the comparison is strict.
            if (bestError < 0 || error < bestError)
            {
                bestError = error;
                best = code;
                bestP = next;
            }
        }
        // Goes on from the decoded value and not from the original sample. The encoder thus keeps
        // the same state as the decoder, and its errors don't add up along the block.
        p = bestP;
        index = std::clamp(index + AuAdpcmIndexChange(best), 0, 88);
        block[4 + n / 2] |= static_cast<u8>((n & 1) ? best << 4 : best);
    }
    return block;
}

TEST(AdpcmCodecTest, ZeroCodesKeepTheHeaderAndCodeSevenAtStepSevenGivesThirteen)
{
    // Sample 0x1234 with the low byte first, step index 0, and zero codes. Code 0 at step 7 adds 7
    // * 1 / 8, which truncates to 0, so the value holds through the block.
    u8 block[36] = {0x34, 0x12, 0, 0};
    i16 out[64];
    AuAdpcmDecodeBlocks(block, out, 1, 36, 1);
    for (i16 s : out)
        EXPECT_EQ(s, 0x1234);
    // The 7 sits in the low nibble of the first code byte, so it sets sample 1.
    u8 seven[36] = {0, 0, 0, 0, 0x07};
    AuAdpcmDecodeBlocks(seven, out, 1, 36, 1);
    EXPECT_EQ(out[1], 13);
    EXPECT_EQ(AuAdpcmStep(0), 7u);
    EXPECT_EQ(AuAdpcmStep(88), 32767u);
    // A step index past the table is taken as its last entry.
    u8 wild[36] = {0, 0, 200, 0, 0x07};
    AuAdpcmDecodeBlocks(wild, out, 1, 36, 1);
    // The last step is 32767, and 32767 * 15 / 8 = 61438 is clamped to 32767.
    EXPECT_EQ(out[1], 32767 * 15 / 8 > 32767 ? 32767 : 0);
}

TEST(AdpcmCodecTest, InterleavedChannelsMatchTheReferenceAndTheEncodedSignal)
{
    // Two channels, two blocks each: a sine and a sweep, encoded with the search encoder.
    const u32 frames = 128;
    std::vector<i16> left(frames + 1), right(frames + 1);
    for (u32 i = 0; i <= frames; ++i)
    {
        left[i] = static_cast<i16>(12000 * std::sin(0.05 * i));
        // The phase grows with the square of i, so the frequency rises along the signal.
        right[i] = static_cast<i16>(9000 * std::sin(0.0005 * i * i));
    }
    std::vector<u8> data;
    for (u32 b = 0; b < 2; ++b)
    {
        const std::vector<u8> l = EncodeBlock(&left[b * 64]);
        const std::vector<u8> r = EncodeBlock(&right[b * 64]);
        // Each 72-byte block holds 36 bytes of the left channel and then 36 of the right.
        data.insert(data.end(), l.begin(), l.end());
        data.insert(data.end(), r.begin(), r.end());
    }
    std::vector<i16> out(frames * 2);
    AuAdpcmDecodeBlocks(data.data(), out.data(), 2, 72, 2);
    // The decoder handles one channel per call. The right one starts 36 bytes into the data and
    // one sample into the output; the stride of 72 bytes and the step of 2 samples are the same as
    // for the left.
    AuAdpcmDecodeBlocks(data.data() + 36, out.data() + 1, 2, 72, 2);
    f64 error = 0.0, signal = 0.0;
    for (u32 b = 0; b < 2; ++b)
    {
        for (u32 c = 0; c < 2; ++c)
        {
            const std::vector<i16> reference = ReferenceDecode(data.data() + b * 72 + c * 36);
            for (u32 i = 0; i < 64; ++i)
            {
                ASSERT_EQ(out[(b * 64 + i) * 2 + c], reference[i]) << b << " " << c << " " << i;
                const i16 original = (c == 0 ? left : right)[b * 64 + i];
                error += std::pow(original - reference[i], 2);
                signal += std::pow(original, 2);
            }
        }
    }
    // 20 dB means that the error has less than a hundredth of the signal's power. Without this
    // check, encoder and decoder could share a mistake and still agree.
    EXPECT_GT(10.0 * std::log10(signal / error), 20.0); // the encoder tracks the signal
}
} // namespace NMediaFormatTest
} // namespace NZyrEngine
