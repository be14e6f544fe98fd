/*
 * Exercises the replay recorder end to end: a fixture source supplies game state, the recorder
 * turns each capture into a frame block, and the reader opens the saved file to compare it with
 * what went in. The calls follow one order throughout: begin recording, write a clip header,
 * capture frames, end the clip, stop, then save. Further tests cover the edges of that path, such
 * as a full ring, a held writer thread, the offset limit and rewriting the trailer. The last part
 * plays a large scene back through the viewer and compares runs with different worker counts.
 */
#include "containers/testing/test_support.h"
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/replay/replay_recording.h"
#include "game/qorvale/replay/tests/replay_fixture_source.h"
#include "io/file_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
using namespace NZyrEngine;
using namespace NZyrQorReplayTest;

// Reads in binary mode so that byte offsets in the string match offsets in the file. A file that
// cannot be opened gives an empty string, which is why callers check the size before they index
// into it or compare non-trivial content.
std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets its own source and recorder but the same target path. Tests in one process run
// one after another, so TearDown has to remove the file before the next test starts.
class CReplayRecorderTest : public CErrorDbTest
{
protected:
    // The result of remove is ignored because several tests never save to the target. The base
    // TearDown runs last, after this class has finished its own cleanup.
    void TearDown() override
    {
        std::remove(target.c_str());
        CErrorDbTest::TearDown();
    }

    // Records rounds of the given capture counts at t = k/60 (k from 0 in each round).
    void Record(CQorRecorder* recorder, const std::vector<u64>& rounds)
    {
        // One recording spans all rounds, so they end up as consecutive clips of a single file.
        recorder->BeginRecording();
        for (u64 round = 0; round < rounds.size(); ++round)
        {
            // The source goes back to step 0 before the header and player info are written, so
            // both describe the start of the round and not the last step of the previous one.
            source.Step(0);
            recorder->WriteClipHeader("ROUND", static_cast<i64>(round));
            recorder->WritePlayerInfo();
            for (u64 k = 0; k < rounds[round]; ++k)
            {
                source.Step(k);
                // Times start again at 0 in each round. That is accepted because the rule against
                // going back in time holds within a clip; EndClip and the next header start a new
                // one.
                EXPECT_TRUE(recorder->CaptureFrame(Stats(k), static_cast<f32>(k) / 60.0f)) << k;
            }
            recorder->EndClip();
        }
        // Saving is refused while a recording is open, so callers can only save after this.
        recorder->StopRecording();
    }

    // Builds stats that identify their frame: local holds k, so frame 5 must read back 5. Two
    // fields are deliberately filled with values that must not reach the file, which shows that
    // the recorder clears them and does not copy the struct blindly.
    static SQorFrameStats Stats(u64 k)
    {
        SQorFrameStats stats = {};
        stats.local = static_cast<u16>(k);
        stats.timings[0] = 16;
        stats.timings[8] = 99; // reserved: written as 0
        stats.zero[2] = 5;     // written as 0
        stats.traffic[7] = 300;
        return stats;
    }

    // Recorders hold a pointer to this source, so it lives in the fixture and outlasts the
    // recorder that each test creates on its stack.
    CFixtureSource source;
    // The process id keeps test processes that run at the same time from writing to the same file.
    std::string target = ::testing::TempDir() + "recorder_test_" + std::to_string(getpid()) + ".qrpl";
};

// Records a clip of 120 frames and one of 60, then checks three layers in turn: the trailer's clip
// entries, the chain of block offsets, and the contents of single frames.
TEST_F(CReplayRecorderTest, RoundsBecomeClipsOfASavedReplay)
{
    CQorRecorder recorder(&source);
    // Step 60 exists only in the first clip, because the second one stops at step 59.
    source.teleportFrame = 60;
    Record(&recorder, {120, 60});
    ASSERT_EQ(recorder.SaveAs(target.c_str(), "Game #1"), kOk);

    CQorRecording recording;
    ASSERT_EQ(recording.ReadFile(target.c_str(), true, true), kOk);
    // In these paths '|' steps into an object and [i] into an array, so clips[0]|frames is the
    // frame count of the first clip.
    const CJson& info = recording.GetInfo();
    EXPECT_EQ(info.GetCount("clips"), 2u);
    EXPECT_STREQ(info.GetString("name", ""), "Game #1");
    EXPECT_STREQ(info.GetString("version|recorded_by", ""), "Tester");
    EXPECT_EQ(info.GetInt("clips[0]|frames", 0), 120);
    EXPECT_EQ(info.GetInt("clips[1]|frames", 0), 60);
    // The first block comes right after the 16-byte file header, which holds the signature and the
    // trailer offset.
    EXPECT_EQ(info.GetInt("clips[0]|frames_offset", 0), 16);
    // The span ends at the time of the last capture, k = 119, and not at the 120/60 where a next
    // frame would be.
    EXPECT_FLOAT_EQ(info.GetFloat("clips[0]|time_span[1]", 0.0f), 119.0f / 60.0f);
    EXPECT_EQ(info.GetInt("clips[0]|player[0]", 0), static_cast<i64>(kPlayerId));
    // Only one player takes part. Unused slots hold -1 as the id and alliance and 255 as the
    // portrait, so they can't be mistaken for a player with value 0.
    EXPECT_EQ(info.GetInt("clips[0]|player[1]", 0), -1);
    EXPECT_EQ(info.GetInt("clips[0]|players_count", 0), 1);
    EXPECT_STREQ(info.GetString("clips[1]|player_name[0]", ""), "Runner");
    EXPECT_EQ(info.GetInt("clips[1]|player_portrait[0]", 0), 35);
    EXPECT_EQ(info.GetInt("clips[1]|player_portrait[5]", 0), 255);
    EXPECT_EQ(info.GetInt("clips[1]|player_alliance[5]", 0), -1);
    EXPECT_FLOAT_EQ(info.GetFloat("clips[0]|autocam_radius", 0.0f), 12.0f);
    // A symbol with its top bit set reads back as the same 64 bits.
    EXPECT_EQ(static_cast<u64>(info.GetInt("clips[0]|platform_asset", 0)), kPlayerArchive);

    std::vector<u64> offsets;
    // Asserted and not just expected, because the checks below index into offsets up to entry 61.
    ASSERT_TRUE(recording.WalkClip(16, 120, &offsets));
    std::vector<u64> second;
    ASSERT_TRUE(recording.WalkClip(static_cast<u64>(info.GetInt("clips[1]|frames_offset", 0)), 60, &second));
    // The second clip's blocks follow the first clip's directly, and the last ends at the trailer.
    SQorReplayFrameView last;
    ASSERT_TRUE(recording.ReadFrame(offsets.back(), &last));
    EXPECT_EQ(last.header.nextOffset, second.front());
    ASSERT_TRUE(recording.ReadFrame(second.back(), &last));
    EXPECT_EQ(last.header.nextOffset, recording.GetTrailerOffset());

    // Frame 5 of the first clip, record by record.
    SQorReplayFrameView frame;
    ASSERT_TRUE(recording.ReadFrame(offsets[5], &frame));
    EXPECT_EQ(frame.header.frameIndex, 5u);
    EXPECT_FLOAT_EQ(frame.header.time, 5.0f / 60.0f);
    EXPECT_EQ(frame.header.stats.local, 5);
    EXPECT_EQ(frame.header.stats.timings[8], 0);
    EXPECT_EQ(frame.header.stats.zero[2], 0);
    EXPECT_EQ(frame.header.stats.traffic[7], 300);
    // Slot 0 is the only player in use; a slot without a player, such as 3, must be zero in all
    // its bytes.
    EXPECT_EQ(frame.players[0].bits, kReplayPlayerActive | 0x5);
    const SQorReplayPlayerRecord empty = {};
    EXPECT_EQ(std::memcmp(&frame.players[3], &empty, sizeof(empty)), 0);
    std::vector<u64> ids;
    // Entity records start after the frame's fixed part, the header and the eight player slots.
    // Each record gives its own end, which is where the next begins, and ReadEntity returns false
    // at the end of the section, so the loop needs no count.
    u64 cursor = offsets[5] + kQorReplayFrameFixedBytes;
    SQorReplayEntityView entity;
    while (recording.ReadEntity(frame, cursor, &entity))
    {
        ids.push_back(entity.record.id);
        // The payload size follows from the mask and flag bits of the record: 24 bytes for each
        // pose, plus the particle bodies, the mesh mask and the material parameters that are
        // present.
        const u64 bytes = entity.end - entity.payload;
        switch (entity.record.id)
        {
        // The level still gets a record so that a viewer knows it is there, but both masks are 0
        // and nothing follows the record.
        case kLevelId: // fixed bodies have no record
            EXPECT_EQ(bytes, 0u);
            EXPECT_EQ(entity.record.flags, kReplayEntityLevel);
            EXPECT_EQ(entity.record.particleMask | entity.record.poseMask, 0u);
            break;
        case kPlayerId: // a 14-particle body (24 + 80) and a pose (24)
            // The masks select bodies by bit: particleMask 1 is body 0 with particles, poseMask 2
            // is body 1 with a pose only. The sizes add up to 104 + 24 = 128.
            EXPECT_EQ(bytes, 128u);
            EXPECT_EQ(entity.record.particleMask, 1u);
            EXPECT_EQ(entity.record.poseMask, 2u);
            EXPECT_EQ((entity.record.flags & kReplayEntityShadeMask) >> kReplayEntityShadeShift, 130u);
            EXPECT_EQ(entity.record.archive, kPlayerArchive);
            break;
        case kPropId: // the mesh-set mask, 2 material parameters and a pose
            // The mesh mask takes 32 bytes, each of the two parameters 24, and the pose 24, which
            // makes 104. The parameter count sits in the flags above the mesh-mask bit.
            EXPECT_EQ(bytes, 32u + 48u + 24u);
            EXPECT_EQ(entity.record.flags, kReplayEntityMeshMask | (2u << kReplayEntityMaterialShift));
            break;
        case kFarBodyId: // the body at index 64 ends the list
            // The masks have 64 bits, for body indices 0 to 63, so index 64 has no bit to go in.
            // Only the pose of body 3 is written.
            EXPECT_EQ(bytes, 24u);
            EXPECT_EQ(entity.record.poseMask, 1ull << 3);
            EXPECT_EQ(entity.record.particleMask, 0u);
            break;
        default:
            ADD_FAILURE() << "unexpected entity " << entity.record.id;
        }
        cursor = entity.end;
    }
    // The records must fill the section exactly: a gap or overlap would leave the cursor somewhere
    // other than the start of the effects.
    EXPECT_EQ(cursor, frame.header.effectOffset);
    EXPECT_EQ(ids, (std::vector<u64>{kLevelId, kPlayerId, kPropId, kFarBodyId}));
    SQorReplayEffectRecord effect;
    ASSERT_TRUE(recording.ReadEffect(frame, frame.header.effectOffset, &effect));
    EXPECT_EQ(effect.id, 700u);
    EXPECT_EQ(effect.words[0], 5u);

    // The teleport mark is written once, on the frame it was set, then cleared.
    for (u64 k : {59, 60, 61})
    {
        ASSERT_TRUE(recording.ReadFrame(offsets[k], &frame));
        // The teleport flag belongs to the player, the second record, so the first is read only to
        // find where it ends.
        ASSERT_TRUE(recording.ReadEntity(frame, offsets[k] + kQorReplayFrameFixedBytes, &entity));
        ASSERT_TRUE(recording.ReadEntity(frame, entity.end, &entity));
        EXPECT_EQ((entity.record.flags & kReplayEntityTeleported) != 0, k == 60) << k;
    }
}

// Checks the trailer as raw text, without the JSON reader, so that its layout, key order and
// number format are pinned as well as its values.
TEST_F(CReplayRecorderTest, TheTrailerIsSortedIndentedText)
{
    CQorRecorder recorder(&source);
    Record(&recorder, {3});
    ASSERT_EQ(recorder.SaveAs(target.c_str(), nullptr), kOk);
    const std::string file = ReadWholeFile(target);
    u64 trailerOffset = 0;
    ASSERT_GE(file.size(), 16u);
    // Bytes 8 to 15 of the header hold the trailer offset, and the trailer runs from there to the
    // end of the file.
    std::memcpy(&trailerOffset, file.data() + 8, 8);
    EXPECT_EQ(file.substr(0, 8), "vroQ_ela");
    const std::string text = file.substr(trailerOffset);
    // The text is not zero-terminated. The closing brace is the last byte of the file.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\n    \"clips\": ["), std::string::npos);
    EXPECT_LT(text.find("\"clips\""), text.find("\"version\""));
    EXPECT_NE(text.find("\"format\": 251660291"), std::string::npos);
    EXPECT_NE(text.find("\"version\": 1792"), std::string::npos);
    EXPECT_NE(text.find("\"version_id\": \"R "), std::string::npos);
    // Reals keep 8 significant digits: 2/60 is written as 0.033333335.
    EXPECT_NE(text.find("0.033333335"), std::string::npos);
    // A null name passed to SaveAs must not leave a game name in the trailer.
    EXPECT_EQ(text.find("\"name\": \"Game"), std::string::npos);
}

// Within a clip a capture may repeat the previous time but not precede it, and once minFrameDelay
// is set it must also be far enough from the last accepted one. A refused capture changes nothing,
// so later checks still measure from the last frame that was taken.
TEST_F(CReplayRecorderTest, CaptureTimesMustNotGoBack)
{
    CQorRecorder recorder(&source);
    EXPECT_FALSE(recorder.CaptureFrame(Stats(0), 0.0f)); // not recording
    recorder.BeginRecording();
    recorder.WriteClipHeader("ROUND", 0);
    EXPECT_TRUE(recorder.CaptureFrame(Stats(0), 0.0f));
    EXPECT_TRUE(recorder.CaptureFrame(Stats(1), 0.5f));
    EXPECT_TRUE(recorder.CaptureFrame(Stats(2), 0.5f));
    EXPECT_FALSE(recorder.CaptureFrame(Stats(3), 0.25f));
    recorder.minFrameDelay = 0.1f;
    // The last accepted time is 0.5, so 0.55 is only 0.05 later and is refused, while 0.65 is 0.15
    // later and passes. Had the refused 0.25 counted as the last time, 0.55 would have passed too.
    EXPECT_FALSE(recorder.CaptureFrame(Stats(4), 0.55f));
    EXPECT_TRUE(recorder.CaptureFrame(Stats(5), 0.65f));
    // Captures 0, 1, 2 and 5 were accepted, which makes four frames from 0 to 0.65.
    EXPECT_EQ(recorder.GetTrailer().GetInt("clips[0]|frames", 0), 4);
    EXPECT_FLOAT_EQ(recorder.GetBufferedSpan(), 0.65f);
    recorder.StopRecording();
    EXPECT_FALSE(recorder.CaptureFrame(Stats(6), 1.0f));
}

// With the writer held, nothing leaves the ring, so captures succeed until the next block no
// longer fits and are then refused without waiting. Recording must carry on normally once the
// writer runs again.
TEST_F(CReplayRecorderTest, AStalledWriterWithAFullRingDropsFrames)
{
    // Room for a few blocks only.
    CQorRecorder recorder(&source, 4096);
    recorder.BeginRecording();
    recorder.WriteClipHeader("ROUND", 0);
    recorder.HoldWriter(true);
    u64 captured = 0;
    // The source is not stepped here, so the blocks stay the same size. Each has at least its 336
    // fixed bytes, so no more than 12 fit in 4096 and some of the 20 attempts must fail.
    for (u64 k = 0; k < 20; ++k)
        captured += recorder.CaptureFrame(Stats(k), static_cast<f32>(k) / 60.0f) ? 1 : 0;
    ASSERT_GT(captured, 0u);
    ASSERT_LT(captured, 20u);
    const CJson& trailer = recorder.GetTrailer();
    // The trailer counts only accepted frames, and its end time is that of the last one. Refusals
    // come after all the accepted frames, so that one is k = captured - 1.
    EXPECT_EQ(trailer.GetInt("clips[0]|frames", 0), static_cast<i64>(captured));
    EXPECT_FLOAT_EQ(trailer.GetFloat("clips[0]|time_span[1]", 0.0f), static_cast<f32>(captured - 1) / 60.0f);
    const u64 offset = recorder.GetWriteOffset();
    // A refused capture must not move the write offset, or the next block would leave a hole in
    // the file.
    EXPECT_FALSE(recorder.CaptureFrame(Stats(30), 1.0f));
    EXPECT_EQ(recorder.GetWriteOffset(), offset);
    // Once the writer runs, written blocks make room again.
    recorder.HoldWriter(false);
    // EndClip returns once the held blocks are written, and the frame counters start again at 0
    // for the next clip.
    recorder.EndClip();
    EXPECT_EQ(recorder.GetWrittenFrames(), 0u);
    recorder.WriteClipHeader("ROUND", 1);
    for (u64 k = 0; k < 40; ++k)
    {
        // Waiting until the writer has caught up leaves room for the next block, so no capture in
        // this clip may fail, although 40 blocks are far more than the ring holds at once.
        while (recorder.GetWrittenFrames() < recorder.GetSubmittedFrames())
            std::this_thread::yield();
        EXPECT_TRUE(recorder.CaptureFrame(Stats(k), static_cast<f32>(k) / 60.0f)) << k;
    }
    // The first blocks of the clip have been overwritten in the ring by now, so the oldest frame
    // still held is a later one.
    EXPECT_GT(recorder.GetOldestFrame(), 0u);
    recorder.StopRecording();
    ASSERT_EQ(recorder.SaveAs(target.c_str(), nullptr), kOk);
    CQorRecording recording;
    ASSERT_EQ(recording.ReadFile(target.c_str(), true, true), kOk);
    std::vector<u64> offsets;
    // Both clips must walk in full, which shows that reusing ring space did not damage blocks
    // already written.
    EXPECT_TRUE(recording.WalkClip(16, captured, &offsets));
    EXPECT_TRUE(recording.WalkClip(static_cast<u64>(recording.GetInfo().GetInt("clips[1]|frames_offset", 0)), 40,
                                   &offsets));
}

// EndClip has to block until the writer has emptied the queue. The writer is held first, so that
// an EndClip which returned early would leave the file too short.
TEST_F(CReplayRecorderTest, EndClipWaitsForEveryQueuedBlock)
{
    CQorRecorder recorder(&source);
    recorder.BeginRecording();
    recorder.WriteClipHeader("ROUND", 0);
    recorder.HoldWriter(true);
    for (u64 k = 0; k < 10; ++k)
        ASSERT_TRUE(recorder.CaptureFrame(Stats(k), static_cast<f32>(k) / 60.0f));
    const u64 end = recorder.GetWriteOffset();
    // EndClip blocks this thread, so another one must release the writer. The delay gives EndClip
    // time to start waiting on a queue that is still full.
    std::thread release([&recorder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        recorder.HoldWriter(false);
    });
    recorder.EndClip();
    release.join();
    EXPECT_EQ(recorder.GetClipIndex(), 1);
    // Every block is in the file by now.
    u64 size = 0;
    // The file is measured before any trailer is added, so its size must equal the write offset
    // taken after the last capture.
    FileHandle handle = kInvalidFileHandle;
    ASSERT_EQ(CSysFile::Open(recorder.GetCapturePath(), kOpenRead, &handle), kOk);
    ASSERT_EQ(CSysFile::GetSize(handle, &size), kOk);
    EXPECT_EQ(CSysFile::Close(handle), kOk);
    EXPECT_EQ(size, end);
}

// Both ways of saving fail with the same error during a recording and leave the handle and clip
// index unchanged; after StopRecording the save works.
TEST_F(CReplayRecorderTest, SavingWhileRecordingIsRefused)
{
    CQorRecorder recorder(&source);
    recorder.BeginRecording();
    FileHandle handle = kInvalidFileHandle;
    char path[kSysPathCapacity] = {};
    ErrCode code = recorder.SaveForViewing(&handle, path);
    EXPECT_TRUE(IsError(code, kRecorderError, "Cannot save while recording"));
    m_db->Release(code);
    code = recorder.SaveAs(target.c_str(), "x");
    EXPECT_TRUE(IsError(code, kRecorderError, "Cannot save while recording"));
    m_db->Release(code);
    EXPECT_EQ(handle, kInvalidFileHandle);
    EXPECT_EQ(recorder.GetClipIndex(), 0);
    recorder.StopRecording();
    ASSERT_EQ(recorder.SaveForViewing(&handle, path), kOk);
    // Viewing uses the capture file itself and makes no copy, so the path returned is the
    // recorder's own.
    EXPECT_STREQ(path, recorder.GetCapturePath());
    CQorRecording recording;
    ASSERT_EQ(recording.ReadStream(handle, path, true, true, false), kOk);
}

// The trailer comes after the last block, so a second Finalise writes it at the same offset. The
// first name is the longer one on purpose: the file has to shrink, because remains of the old text
// after the new closing brace would make the JSON unreadable.
TEST_F(CReplayRecorderTest, FinalisingAgainRewritesTheTrailerInPlace)
{
    CQorRecorder recorder(&source);
    Record(&recorder, {4});
    ASSERT_EQ(recorder.Finalise("A much longer name than the next one"), kOk);
    const std::string first = ReadWholeFile(recorder.GetCapturePath());
    ASSERT_EQ(recorder.Finalise("B"), kOk);
    const std::string second = ReadWholeFile(recorder.GetCapturePath());
    // The first 16 bytes are the signature and trailer offset, and neither may change.
    EXPECT_EQ(first.substr(0, 16), second.substr(0, 16));
    EXPECT_LT(second.size(), first.size());
    CQorRecording recording;
    ASSERT_EQ(recording.ReadFile(recorder.GetCapturePath(), true, true), kOk);
    EXPECT_STREQ(recording.GetInfo().GetString("name", ""), "B");
}

// Every write goes to its own offset: a viewer that moved the shared handle's position leaves the file intact
// when the trailer is written again.
TEST_F(CReplayRecorderTest, WritesDoNotDependOnTheHandlePosition)
{
    CQorRecorder recorder(&source);
    Record(&recorder, {6});
    FileHandle handle = kInvalidFileHandle;
    char path[kSysPathCapacity] = {};
    ASSERT_EQ(recorder.SaveForViewing(&handle, path), kOk);
    // Position 7 is inside the file header. A trailer written at the current position would
    // overwrite the signature and the blocks from there on.
    ASSERT_EQ(CSysFile::Seek(handle, 7, 0), kOk);
    ASSERT_EQ(recorder.Finalise("again"), kOk);
    CQorRecording recording;
    ASSERT_EQ(recording.ReadFile(path, true, true), kOk);
    EXPECT_STREQ(recording.GetInfo().GetString("name", ""), "again");
    std::vector<u64> offsets;
    EXPECT_TRUE(recording.WalkClip(16, 6, &offsets));
}

// Block offsets are 32-bit: a block that would end past the limit is not captured (and nothing wraps), while the
// clip keeps its frames so far.
TEST_F(CReplayRecorderTest, CapturingStopsBeforeOffsetsWouldWrap)
{
    CQorRecorder recorder(&source);
    recorder.BeginRecording();
    recorder.WriteClipHeader("ROUND", 0);
    ASSERT_TRUE(recorder.CaptureFrame(Stats(0), 0.0f));
    // The size of one block. The source is not stepped, so later blocks have the same size.
    const u64 block = recorder.GetWriteOffset() - 16;
    // Leaves room for exactly three blocks. With 1000-byte blocks the limit would be 3016: the
    // third ends right at it and is accepted, the fourth would end at 4016 and is refused.
    recorder.maxFileOffset = 16 + 3 * block;
    EXPECT_TRUE(recorder.CaptureFrame(Stats(1), 0.1f));
    EXPECT_TRUE(recorder.CaptureFrame(Stats(2), 0.2f));
    EXPECT_FALSE(recorder.CaptureFrame(Stats(3), 0.3f));
    EXPECT_FALSE(recorder.CaptureFrame(Stats(4), 0.4f));
    EXPECT_EQ(recorder.GetWriteOffset(), 16 + 3 * block);
    EXPECT_EQ(recorder.GetTrailer().GetInt("clips[0]|frames", 0), 3);
    EXPECT_FLOAT_EQ(recorder.GetTrailer().GetFloat("clips[0]|time_span[1]", 0.0f), 0.2f);
    recorder.StopRecording();
    ASSERT_EQ(recorder.SaveAs(target.c_str(), nullptr), kOk);
    CQorRecording recording;
    ASSERT_EQ(recording.ReadFile(target.c_str(), true, true), kOk);
    std::vector<u64> offsets;
    EXPECT_TRUE(recording.WalkClip(16, 3, &offsets));
}

// A scene of many copies of the fixture's player, so that captures and frame application split into several jobs.
class CCrowdSource : public CFixtureSource
{
public:
    explicit CCrowdSource(u64 count)
    {
        // Copied out first, because assign replaces the vector's contents and must not be given a
        // reference to one of its own elements.
        const SEntity player = entities[1];
        entities.assign(count, player);
        // The copies need ids of their own, 1000 upwards, because the test looks each one up by id
        // in the viewer.
        for (u64 i = 0; i < count; ++i)
            entities[i].snapshot.id = 1000 + i;
        Step(0);
    }
};

// Gives the viewer the same reference shape for every entity, whatever the first argument is. Only
// body 0 has one; for other indices it returns false and leaves out untouched.
class CCrowdShapes : public IQorViewerShapes
{
public:
    explicit CCrowdShapes(const std::vector<CVector3>& shape) : reference(shape) {}
    bool GetBodyShape(u64, u64 index, std::vector<CVector3>* out) override
    {
        if (index != 0)
            return false;
        *out = reference;
        return true;
    }
    std::vector<CVector3> reference;
};

// Records 130 entities over 20 captures and plays them back, on this thread alone and with three workers: the
// files are the same byte for byte, and so are the poses shown.
TEST_F(CReplayRecorderTest, WorkersWriteAndApplyWhatOneThreadDoes)
{
    std::string files[2];
    std::vector<CVector3> shown[2];
    for (u32 run = 0; run < 2; ++run)
    {
        // The first run has no workers and the second has three. Everything else is the same in
        // both runs, so a difference can only come from how the work was split.
        CBenchWorld world(run == 0 ? 0 : 3);
        CCrowdSource crowd(130);
        const std::string path = target + std::to_string(run);
        {
            // The recorder lives in an inner scope, so it is gone before the file is read and
            // opened by the viewer.
            CQorRecorder recorder(&crowd);
            recorder.BeginRecording();
            recorder.WriteClipHeader("ROUND", 0);
            for (u64 k = 0; k < 20; ++k)
            {
                crowd.Step(k);
                ASSERT_TRUE(recorder.CaptureFrame(Stats(k), static_cast<f32>(k) / 60.0f));
            }
            recorder.StopRecording();
            ASSERT_EQ(recorder.SaveAs(path.c_str(), nullptr), kOk);
        }
        files[run] = ReadWholeFile(path);
        CCrowdShapes shapes(crowd.entities[0].reference[0]);
        CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f, &shapes);
        // Playback is turned off so that the updates spent on loading don't advance the time.
        // Their number can differ between the runs, but the poses compared must belong to the same
        // moment.
        viewer.viewerFlags &= ~CQorViewer::kPlaying;
        // Loading goes on across updates. The limit turns a clip that never becomes ready into a
        // failed test instead of an endless loop.
        for (u32 i = 0; i < 5000 && !(viewer.IsReady() && viewer.currentClip == 0); ++i)
            viewer.Update(1.0f / 60.0f);
        ASSERT_TRUE(viewer.IsReady());
        // Halfway between captures 7 and 8, so the poses compared are for a time that has no frame
        // of its own.
        viewer.SetTime(7.5f / 60.0f);
        viewer.Update(0.0f);
        for (u64 i = 0; i < 130; ++i)
        {
            const SQorViewerEntity* entity = viewer.FindEntity(1000 + i);
            ASSERT_NE(entity, nullptr) << i;
            shown[run].push_back(entity->position);
            ASSERT_FALSE(entity->bodies.empty());
            shown[run].insert(shown[run].end(), entity->bodies[0].particles.begin(), entity->bodies[0].particles.end());
        }
        // TearDown removes only the plain target name, not these numbered paths.
        std::remove(path.c_str());
    }
    // Sizes are compared before contents. The plain == inside EXPECT_TRUE also keeps a failure
    // from printing two whole binary files.
    ASSERT_EQ(files[0].size(), files[1].size());
    EXPECT_TRUE(files[0] == files[1]);
    ASSERT_EQ(shown[0].size(), shown[1].size());
    for (u64 i = 0; i < shown[0].size(); ++i)
    {
        // Compared exactly, without a tolerance, because the split into jobs must not change the
        // arithmetic.
        EXPECT_EQ(shown[0][i].x, shown[1][i].x) << i;
        EXPECT_EQ(shown[0][i].z, shown[1][i].z) << i;
    }
}

TEST_F(CReplayRecorderTest, AClipWithoutFramesKeepsItsEntry)
{
    // A ring of 64 bytes can't hold even the 336 fixed bytes of a block, so the capture fails
    // although the ring is empty.
    CQorRecorder recorder(&source, 64);
    recorder.BeginRecording();
    recorder.WriteClipHeader("ROUND", 0);
    EXPECT_FALSE(recorder.CaptureFrame(Stats(0), 0.0f));
    recorder.StopRecording();
    // The default of -1 tells a missing key from a stored 0. The offset is where the first block
    // would have gone.
    EXPECT_EQ(recorder.GetTrailer().GetInt("clips[0]|frames", -1), 0);
    EXPECT_EQ(recorder.GetTrailer().GetInt("clips[0]|frames_offset", -1), 16);
}
} // namespace
