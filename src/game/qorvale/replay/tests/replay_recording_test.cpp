/*
 * Tests the replay reader against files built byte by byte with a separate writer, so that a
 * mistake shared with the recorder can't hide. A test builds an image, may patch some offsets,
 * appends a trailer and hands the bytes to the reader, then walks from clip to frame to entity and
 * effect. Offsets are absolute file positions, so the tests work out expected values from the
 * fixed sizes: a 16-byte file header, 336 bytes per frame before its records, 64 per entity record
 * and 112 per effect.
 */
#include "containers/testing/test_support.h"
#include "game/qorvale/replay/replay_recording.h"
#include "game/qorvale/replay/tests/replay_test_writer.h"
#include "io/mem_stream.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using namespace NZyrEngine;
using namespace NZyrQorReplayTest;

// One recording serves a whole test, so tests that read several images call Reset between them.
class CReplayReaderTest : public CErrorDbTest
{
protected:
    // Moves the bytes into the fixture before binding the stream, so they stay in place after this
    // call returns. The two flags select which parts of the file are read.
    ErrCode ReadBytes(std::vector<u8> bytes, bool trailer = true, bool frames = true)
    {
        image = std::move(bytes);
        CMemStream stream;
        stream.Bind(image.data(), image.size(), true);
        return recording.Read(&stream, trailer, frames, false);
    }

    // A file of two frames: frame 0 with one entity and one effect, frame 1 empty.
    static CReplayBytes TwoFrames(u64* second)
    {
        // The layout that later tests rely on: frame 0 at 16, its entity record at 352, that
        // record's 24-byte payload from 416 to 440, the effect from 440 to 552, then frame 1 from
        // 552 to 888.
        CReplayBytes file;
        const f32 zero[3] = {0.0f, 0.0f, 0.0f};
        file.BeginFrame(0, 0.0f);
        // The empty particle list makes this a pose-only body, which adds 24 bytes of centre and
        // rotation.
        file.AddEntity(7, 9, zero, zero, 0, {{0, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f}, {}}});
        file.EndFrame({55});
        *second = file.BeginFrame(1, 0.5f);
        file.EndFrame();
        return file;
    }

    std::vector<u8> image;
    CQorRecording recording;
};

// The header is refused if the file is shorter than 16 bytes or if the trailer offset lies inside
// the header or at the end of the file. The case with a wrong signature has a valid offset, 16 of
// 18 bytes, so only the signature can cause its error.
TEST_F(CReplayReaderTest, HeaderChecks)
{
    const struct
    {
        const char* what;
        std::vector<u8> bytes;
        const char* message;
    } cases[] = {
        {"shorter than a header", {'v', 'r', 'o', 'Q'}, "Invalid recording file"},
        {"trailer offset 0", {'v', 'r', 'o', 'Q', '_', 'e', 'l', 'a', 0, 0, 0, 0, 0, 0, 0, 0}, "Invalid recording file"},
        {"trailer offset 16 of 16", {'v', 'r', 'o', 'Q', '_', 'e', 'l', 'a', 16, 0, 0, 0, 0, 0, 0, 0},
         "Invalid recording file"},
        {"trailer offset 15", {'v', 'r', 'o', 'Q', '_', 'e', 'l', 'a', 15, 0, 0, 0, 0, 0, 0, 0, '{', '}'},
         "Invalid recording file"},
        {"other signature", {'v', 'r', 'o', 'Q', '_', 'e', 'l', 'b', 16, 0, 0, 0, 0, 0, 0, 0, '{', '}'},
         "Invalid recording signature"},
    };
    for (const auto& c : cases)
    {
        recording.Reset();
        const ErrCode code = ReadBytes(c.bytes);
        EXPECT_TRUE(IsError(code, kRecorderError, c.message)) << c.what;
        m_db->Release(code);
    }
}

// The frame bytes include the 16-byte file header, so an offset from the file can be used as an
// index without any adjustment.
TEST_F(CReplayReaderTest, ReadsFramesAndTrailer)
{
    CReplayBytes file;
    file.BeginFrame(0, 0.0f);
    file.EndFrame();
    file.Finish(TrailerText({{1, 16, 0.0f, 0.0f}}));
    ASSERT_EQ(ReadBytes(file.bytes), kOk);
    EXPECT_EQ(recording.GetFrameBytes().size(), 16u + 336u);
    EXPECT_EQ(recording.GetInfo().GetInt("version|format", 0), 251660291);
    EXPECT_EQ(recording.GetInfo().GetInt("clips[0]|frames_offset", 0), 16);
}

TEST_F(CReplayReaderTest, FramesWithoutTrailerLeaveTheTrailerAlone)
{
    CReplayBytes file;
    file.BeginFrame(0, 0.0f);
    file.EndFrame();
    file.Finish("{\"x\": 1}");
    // Set before the read to show that a trailer which isn't asked for is neither cleared nor
    // replaced.
    ASSERT_EQ(recording.trailer.SetInt("kept", 4), kOk);
    ASSERT_EQ(ReadBytes(file.bytes, false, true), kOk);
    EXPECT_EQ(recording.trailer.GetInt("kept", 0), 4);
    EXPECT_EQ(recording.trailer.HasPath("x"), 0);
    ASSERT_EQ(recording.GetFrameBytes().size(), 352u);
    // The bytes kept are the file from its start up to the trailer offset, 352 here.
    EXPECT_EQ(std::vector<u8>(recording.GetFrameBytes().begin(), recording.GetFrameBytes().end()),
              std::vector<u8>(file.bytes.begin(), file.bytes.begin() + 352));
}

// The trailer must be a single JSON value that reaches to the end of the file. Spaces and line
// breaks may follow it, but the extra x is an error.
TEST_F(CReplayReaderTest, AnythingAfterTheTrailerIsAJsonError)
{
    CReplayBytes file;
    file.Finish("{\"clips\": []} x");
    const ErrCode code = ReadBytes(file.bytes);
    EXPECT_TRUE(IsError(code, kJsonFormatError));
    m_db->Release(code);
    file = CReplayBytes();
    file.Finish("{\"clips\": []}  \n");
    EXPECT_EQ(ReadBytes(file.bytes), kOk);
}

TEST_F(CReplayReaderTest, ReadFileAndReadStreamKeepTheHandlePosition)
{
    u64 second = 0;
    CReplayBytes file = TwoFrames(&second);
    file.Finish(TrailerText({{2, 16, 0.0f, 0.5f}}));
    const std::string path = ::testing::TempDir() + "reader_" + std::to_string(getpid()) + ".qrpl";
    ASSERT_TRUE(WriteBytes(path, file.bytes));
    ASSERT_EQ(recording.ReadFile(path.c_str(), true, true), kOk);
    EXPECT_EQ(recording.GetInfo().GetInt("clips[0]|frames", 0), 2);

    FileHandle handle = kInvalidFileHandle;
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenRead, &handle), kOk);
    // An arbitrary position away from the start. ReadStream has to read the whole file and still
    // put the shared handle back at 40 for its owner.
    ASSERT_EQ(CSysFile::Seek(handle, 40, 0), kOk);
    CQorRecording other;
    ASSERT_EQ(other.ReadStream(handle, path.c_str(), true, true, false), kOk);
    u64 position = 0;
    ASSERT_EQ(CSysFile::Tell(handle, &position), kOk);
    EXPECT_EQ(position, 40u);
    EXPECT_EQ(other.GetFrameBytes(), recording.GetFrameBytes());
    EXPECT_EQ(CSysFile::Close(handle), kOk);
    std::remove(path.c_str());

    // The file has just been removed, so opening it must fail. Errors are positive codes, and this
    // one is released once checked.
    const ErrCode missing = recording.ReadFile(path.c_str(), true, true);
    EXPECT_GT(missing, 0);
    m_db->Release(missing);
}

TEST_F(CReplayReaderTest, WalksAClipAndItsRecords)
{
    u64 second = 0;
    CReplayBytes file = TwoFrames(&second);
    file.Finish(TrailerText({{2, 16, 0.0f, 0.5f}}));
    ASSERT_EQ(ReadBytes(file.bytes), kOk);
    std::vector<u64> offsets;
    ASSERT_TRUE(recording.WalkClip(16, 2, &offsets));
    EXPECT_EQ(offsets, (std::vector<u64>{16, second}));
    SQorReplayFrameView frame;
    ASSERT_TRUE(recording.ReadFrame(16, &frame));
    SQorReplayEntityView entity;
    ASSERT_TRUE(recording.ReadEntity(frame, 16 + 336, &entity));
    EXPECT_EQ(entity.record.id, 7u);
    // The only entity ends where the effects begin, and reading at that point returns false. Loops
    // over entities rely on this to stop.
    EXPECT_EQ(entity.end, frame.header.effectOffset);
    EXPECT_FALSE(recording.ReadEntity(frame, entity.end, &entity));
    SQorReplayEffectRecord effect;
    ASSERT_TRUE(recording.ReadEffect(frame, frame.header.effectOffset, &effect));
    EXPECT_EQ(effect.id, 55u);
    // One 112-byte effect fills the section, so the position after it is the end of the block.
    EXPECT_FALSE(recording.ReadEffect(frame, frame.header.effectOffset + 112, &effect));
}

// Offsets taken from the file are checked before use: each damage makes the walk fail instead of reading outside
// the frame bytes or looping.
TEST_F(CReplayReaderTest, DamagedOffsetsFailTheWalk)
{
    u64 second = 0;
    const CReplayBytes good = TwoFrames(&second);
    // Each case patches one offset in a copy of the good file or passes a bad first offset. An at
    // of 0 means that nothing is patched. Offset 20 is in range yet not aligned, and an effect
    // section at 360 leaves 192 bytes to the block's end, which is not a multiple of 112.
    const struct
    {
        const char* what;
        u64 at;
        u32 value;
        u64 first;
    } cases[] = {
        {"frames offset 0", 0, 0, 0},
        {"frames offset inside the header", 0, 0, 8},
        {"unaligned frames offset", 0, 0, 20},
        {"next block pointing back", 16 + 4, 16, 16},
        {"next block past the trailer", 16 + 4, 0x7FFFFFF8, 16},
        {"effect section before the records", 16 + 8, 16 + 8, 16},
        {"effect section after the block", 16 + 8, 0x7FFFFFF0, 16},
        {"effect section not a whole number of effects", 16 + 8, 16 + 336 + 8, 16},
    };
    for (const auto& c : cases)
    {
        CReplayBytes file = good;
        if (c.at != 0)
            file.PatchU32(c.at, c.value);
        file.Finish(TrailerText({{2, c.first, 0.0f, 0.5f}}));
        recording.Reset();
        // Reading succeeds even with the damage, because block offsets are only checked when a
        // clip is walked.
        ASSERT_EQ(ReadBytes(file.bytes), kOk) << c.what;
        std::vector<u64> offsets;
        EXPECT_FALSE(recording.WalkClip(c.first, 2, &offsets)) << c.what;
        // A failed walk must not hand back the offsets it found before the damage.
        EXPECT_TRUE(offsets.empty()) << c.what;
    }
    // A frame count far beyond what the bytes can hold is refused before any walk.
    CReplayBytes file = good;
    file.Finish(TrailerText({{1000000000000ull, 16, 0.0f, 0.5f}}));
    recording.Reset();
    ASSERT_EQ(ReadBytes(file.bytes), kOk);
    std::vector<u64> offsets;
    EXPECT_FALSE(recording.WalkClip(16, 1000000000000ull, &offsets));
}

// The undamaged record starts at 352, its payload at 416, and it ends at 440 together with the
// section. The cases move the end to 360, 448 and 420: before the payload, past the section, and
// inside it but not a multiple of 8.
TEST_F(CReplayReaderTest, DamagedRecordEndsAreRefused)
{
    const f32 zero[3] = {0.0f, 0.0f, 0.0f};
    const struct
    {
        const char* what;
        u32 end;
    } cases[] = {{"end before the payload", 16 + 336 + 8}, {"end past the section", 16 + 336 + 64 + 24 + 8},
                 {"unaligned end", 16 + 336 + 64 + 4}};
    for (const auto& c : cases)
    {
        CReplayBytes file;
        file.BeginFrame(0, 0.0f);
        const u64 record = file.AddEntity(1, 2, zero, zero, 0, {{0, {0, 0, 0}, {0, 0, 0}, {}}});
        file.EndFrame();
        // A record keeps its end offset at byte 40.
        file.PatchU32(record + 40, c.end);
        file.Finish(TrailerText({{1, 16, 0.0f, 0.0f}}));
        recording.Reset();
        ASSERT_EQ(ReadBytes(file.bytes), kOk);
        SQorReplayFrameView frame;
        // The frame header is intact, so the frame still reads; only the entity is refused.
        ASSERT_TRUE(recording.ReadFrame(16, &frame)) << c.what;
        SQorReplayEntityView entity;
        EXPECT_FALSE(recording.ReadEntity(frame, record, &entity)) << c.what;
    }
}

TEST_F(CReplayReaderTest, AHeldBlockResolvesItsOwnOffsets)
{
    u64 second = 0;
    const CReplayBytes file = TwoFrames(&second);
    // The second frame alone, as a recorder would hold it, at its file offset.
    const std::vector<u8> block(file.bytes.begin() + static_cast<long>(second), file.bytes.end());
    // The window maps file offsets 552 to 888 onto the block, so the block's own absolute offsets
    // work without the bytes before it.
    recording.SetFrameWindow(block.data(), second, block.size());
    SQorReplayFrameView frame;
    ASSERT_TRUE(recording.ReadFrame(second, &frame));
    EXPECT_EQ(frame.header.frameIndex, 1u);
    // Offset 16 is valid in the full file but lies before the window.
    EXPECT_FALSE(recording.ReadFrame(16, &frame));
    // Sixteen bytes from 880 would end at 896, past the window's end at 888. The whole range has
    // to fit, not just its start.
    EXPECT_EQ(recording.Resolve(second + block.size() - 8, 16), nullptr);
}
} // namespace
