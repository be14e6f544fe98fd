/*
 * Checks the WAVE files the capture writer produces by reading them back as raw bytes. Each test
 * creates a writer on a path in a temporary directory, passes it samples and markers, closes it,
 * and then examines the image at fixed offsets or hands the file to command-line tools. The header
 * takes 46 bytes, sample data follows, and markers add a cue chunk and a label list after the
 * data. The sizes in the header are final only after Close, so the images are read again after it.
 */
#include "engine/soundengine/lowerengine/capture_file.h"
#include "engine/soundengine/tests/pool_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Reads a little-endian field of a file image.
u32 U32At(const std::vector<u8>& f, u32 at) { return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | u32{f[at + 3]} << 24; }
// The image must hold at least four bytes from at on, so tests check the file size before relying
// on later offsets.
std::string TagAt(const std::vector<u8>& f, u32 at) { return std::string(f.begin() + at, f.begin() + at + 4); }

class CaptureFileTest : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        // The process id keeps test processes running at the same time out of each other's files.
        m_dir = std::filesystem::temp_directory_path() / ("capture_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(m_dir);
        AuPoolFixture::TearDown();
    }
    std::string Path(const char* name) const { return (m_dir / name).string(); }
    static std::vector<u8> Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened gives an empty vector, which the size checks then report.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Runs a command line and returns its output.
    static std::string Run(const std::string& command)
    {
        std::string out;
        // If the pipe cannot be opened the result is empty and the comparison in the caller fails.
        // Only standard output is collected; a command that wants its error text included must
        // redirect it.
        if (FILE* pipe = ::popen(command.c_str(), "r"))
        {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, pipe))
                out += buffer;
            ::pclose(pipe);
        }
        return out;
    }
    std::filesystem::path m_dir;
};

TEST_F(CaptureFileTest, WithoutMarkersTheFileEndsAfterItsData)
{
    const std::string path = Path("cap.wav");
    CAuCaptureFileWriter* writer = CAuCaptureFileWriter::Create(path.c_str(), 2, 48000, 16, 1);
    ASSERT_NE(writer, nullptr);
    // While recording the sizes hold all bits set.
    std::vector<u8> during = Read(path);
    // 12 bytes of RIFF header, 8 + 18 of format chunk and 8 of data chunk header make 46. They are
    // already readable on disk while the writer is still open.
    ASSERT_EQ(during.size(), 46u);
    EXPECT_EQ(U32At(during, 4), 0xFFFFFFFFu);
    EXPECT_EQ(U32At(during, 42), 0xFFFFFFFFu);

    const i16 samples[8] = {1, -1, 2, -2, 32767, -32768, 0, 5};
    // Write counts bytes, not samples: 16 bytes are four stereo frames here.
    EXPECT_EQ(writer->Write(samples, sizeof samples), kAuSuccess);
    EXPECT_EQ(writer->Close(), kAuSuccess);
    const std::vector<u8> f = Read(path);
    ASSERT_EQ(f.size(), 46u + 16u);
    EXPECT_EQ(TagAt(f, 0), "RIFF");
    // The RIFF size leaves out its own tag and size field: 46 - 8 = 38, plus 16 data bytes gives
    // 54.
    EXPECT_EQ(U32At(f, 4), 38u + 16u);
    EXPECT_EQ(TagAt(f, 8), "WAVE");
    EXPECT_EQ(TagAt(f, 12), "fmt ");
    EXPECT_EQ(U32At(f, 16), 18u);
    EXPECT_EQ(U32At(f, 20), 1u | 2u << 16);   // PCM, 2 channels
    EXPECT_EQ(U32At(f, 24), 48000u);
    // Bytes per second: 48000 frames of 4 bytes.
    EXPECT_EQ(U32At(f, 28), 192000u);
    EXPECT_EQ(U32At(f, 32), 4u | 16u << 16); // block align 4, 16 bits
    EXPECT_EQ(TagAt(f, 38), "data");
    EXPECT_EQ(U32At(f, 42), 16u);
    EXPECT_EQ(std::memcmp(f.data() + 46, samples, 16), 0);
}

TEST_F(CaptureFileTest, MarkersAtOnePositionJoinAndLabelsArePadded)
{
    const std::string path = Path("marks.wav");
    CAuCaptureFileWriter* writer = CAuCaptureFileWriter::Create(path.c_str(), 2, 48000, 16, 1);
    ASSERT_NE(writer, nullptr);
    std::vector<i16> frames(2 * 100, 7);
    // 2 channels of 2 bytes for 10 frames is 40 bytes. Marker positions below are in frames, so
    // the next marker lands at 10, not 40.
    ASSERT_EQ(writer->Write(frames.data(), 2 * 2 * 10), kAuSuccess);
    EXPECT_EQ(writer->AddMarker("ab"), kAuSuccess);  // frame 10
    EXPECT_EQ(writer->AddMarker("c"), kAuSuccess);   // same frame: "abc"
    ASSERT_EQ(writer->Write(frames.data(), 2 * 2 * 90), kAuSuccess);
    EXPECT_EQ(writer->AddMarker("odd"), kAuSuccess); // frame 100, 4 label bytes
    EXPECT_EQ(writer->AddMarker(nullptr), kAuFail);
    EXPECT_EQ(writer->Close(), kAuSuccess);

    const std::vector<u8> f = Read(path);
    const u32 data = 400;
    // The cue chunk starts right behind the data, at 446.
    u32 at = 46 + data;
    ASSERT_GE(f.size(), at + 12u);
    EXPECT_EQ(TagAt(f, at), "cue ");
    // Each cue point takes 24 bytes and the count field 4, so two joined positions give 52. The
    // three successful AddMarker calls leave only two points.
    EXPECT_EQ(U32At(f, at + 4), 2u * 24u + 4u);
    EXPECT_EQ(U32At(f, at + 8), 2u);
    EXPECT_EQ(U32At(f, at + 12), 1u);       // id
    EXPECT_EQ(U32At(f, at + 16), 10u);      // position
    EXPECT_EQ(TagAt(f, at + 20), "data");
    EXPECT_EQ(U32At(f, at + 32), 10u);
    EXPECT_EQ(U32At(f, at + 36), 2u);       // the second marker's id
    EXPECT_EQ(U32At(f, at + 40), 100u);
    // Skips the cue chunk: 12 bytes of tag, size and count, then two points of 24.
    at += 12 + 48;
    EXPECT_EQ(TagAt(f, at), "LIST");
    // "abc" + zero = 4 bytes, "odd" + zero = 4 bytes: no pads.
    EXPECT_EQ(U32At(f, at + 4), 4u + (12u + 4u) + (12u + 4u));
    EXPECT_EQ(TagAt(f, at + 8), "adtl");
    EXPECT_EQ(TagAt(f, at + 12), "labl");
    // A labl size covers the 4-byte marker id and the text with its zero: 4 + 4. The text
    // therefore starts 24 bytes into the list, after 12 bytes of list header, 8 of labl header and
    // the id.
    EXPECT_EQ(U32At(f, at + 16), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + at + 24)), "abc");
    // The cue chunk takes 60 bytes and the label list 44, so the file is 46 + 400 + 104 = 550
    // bytes and its RIFF size 542.
    const u32 markerBytes = 12 + 48 + 12 + 32;
    EXPECT_EQ(f.size(), 46u + data + markerBytes);
    EXPECT_EQ(U32At(f, 4), 38u + data + markerBytes);

    // An odd-length label with its zero gets one pad byte the labl size leaves out.
    const std::string padded = Path("pad.wav");
    writer = CAuCaptureFileWriter::Create(padded.c_str(), 1, 48000, 16, 1);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->AddMarker("ab"), kAuSuccess);
    EXPECT_EQ(writer->Close(), kAuSuccess);
    const std::vector<u8> p = Read(padded);
    // No samples were written, so the cue chunk with its single point follows the header directly
    // and the list starts at 82.
    const u32 list = 46 + 12 + 24;
    // "ab" and its zero make 3 bytes, padded to 4. The list size counts the pad, giving 20, while
    // the labl size below stops at 7.
    EXPECT_EQ(U32At(p, list + 4), 4u + 12u + 4u);
    EXPECT_EQ(U32At(p, list + 16), 3u + 4u);
    EXPECT_EQ(p.size(), list + 12u + 12u + 4u);
    EXPECT_EQ(p.back(), 0);
}

TEST_F(CaptureFileTest, OutsideReadersAcceptTheFile)
{
    if (std::system("command -v soxi >/dev/null 2>&1 && command -v sndfile-info >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "soxi or sndfile-info missing";
    const std::string path = Path("cap.wav");
    CAuCaptureFileWriter* writer = CAuCaptureFileWriter::Create(path.c_str(), 2, 48000, 16, 1);
    ASSERT_NE(writer, nullptr);
    // 4800 stereo frames; writing them twice must give the 9600 frames both tools report, with the
    // marker chunks not taken for audio.
    std::vector<i16> frames(2 * 4800, 100);
    ASSERT_EQ(writer->Write(frames.data(), static_cast<u32>(frames.size() * 2)), kAuSuccess);
    ASSERT_EQ(writer->AddMarker("start"), kAuSuccess);
    ASSERT_EQ(writer->Write(frames.data(), static_cast<u32>(frames.size() * 2)), kAuSuccess);
    ASSERT_EQ(writer->Close(), kAuSuccess);
    EXPECT_EQ(Run("soxi -s '" + path + "'"), "9600\n");
    EXPECT_EQ(Run("soxi -c '" + path + "'"), "2\n");
    // Error text is merged in so that the search for "Error" below sees it.
    const std::string info = Run("sndfile-info '" + path + "' 2>&1");
    EXPECT_NE(info.find("Sample Rate : 48000"), std::string::npos) << info;
    EXPECT_NE(info.find("Frames      : 9600"), std::string::npos) << info;
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
}

TEST_F(CaptureFileTest, WritesStopBeforeTheSizesWrapAndBadPathsMakeNothing)
{
    const std::string path = Path("limit.wav");
    CAuCaptureFileWriter* writer = CAuCaptureFileWriter::Create(path.c_str(), 1, 48000, 16, 1);
    ASSERT_NE(writer, nullptr);
    // A limit of 146 bytes leaves room for 100 data bytes, which brings the refusal within reach
    // of tiny writes.
    writer->SetFileLimit(46 + 100);
    std::vector<u8> bytes(64, 1);
    EXPECT_EQ(writer->Write(bytes.data(), 64), kAuSuccess);
    // 46 + 64 + 64 = 174 exceeds the limit, so the write is refused whole and the data count stays
    // at 64. The 36-byte write afterwards ends exactly on 146 and is accepted.
    EXPECT_EQ(writer->Write(bytes.data(), 64), kAuFail);
    EXPECT_EQ(writer->DataBytes(), 64u);
    EXPECT_EQ(writer->Write(bytes.data(), 36), kAuSuccess);
    EXPECT_EQ(writer->AddMarker("x"), kAuFail); // no room left for the marker chunks
    EXPECT_EQ(writer->Close(), kAuSuccess);
    const std::vector<u8> f = Read(path);
    EXPECT_EQ(f.size(), 146u);
    EXPECT_EQ(U32At(f, 4), 138u);
    EXPECT_EQ(U32At(f, 42), 100u);

    // A missing parent directory is not created; the caller gets null, as for a null path.
    EXPECT_EQ(CAuCaptureFileWriter::Create((m_dir / "no" / "such.wav").c_str(), 2, 48000, 16, 1), nullptr);
    EXPECT_EQ(CAuCaptureFileWriter::Create(nullptr, 2, 48000, 16, 1), nullptr);
}
} // namespace
} // namespace NZyrEngine
