/*
 * Checks the engine's event interface, from pauses, settings and records to captures and timed
 * runs, through the state it leaves in a test engine with a fake renderer. Start initialises the
 * engine, links its parts and fetches the events object; tests then call that object and read back
 * flags, sounds, records or files. A capture goes through the renderer's queue and gets its bytes
 * when the next frame resets the frame counter. Some tests use events objects bound to no engine,
 * to check what works or is refused without one.
 */
#include "audio/sound_symbols/sound_id.h"
#include "containers/testing/test_support.h"
#include "containers/text.h"
#include "engine/engine.h"
#include "engine/engine_events.h"
#include "engine/record_list.h"
#include "engine/tests/engine_test_support.h"
#include "io/stream.h"
#include "os/frame_clock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngineTest;

namespace
{
// A renderer that keeps the capture requests and writes a marker into each captured stream when a frame renders.
class CFakeRenderer : public CEngineRenderer
{
public:
    // Keeps the stream pointer without looking at it, so a null stream can be queued, but a real
    // one has to stay valid until ResetFrameCounter writes to it.
    ErrCode QueueCapture(CStream* stream, u64 context, const void* target) override
    {
        if (requests.size() >= 16)
            return ZYR_RAISE(kCodeError, "Too many capture requests");
        requests.push_back({stream, context, target});
        return kOk;
    }
    void AppendTargetFormatSuffix(char* path, u64 capacity, const void* target) override
    {
        if (target == &knownTarget)
        {
            // The old path is copied into a string first because the result is written back over
            // it. The 4x2 in the suffix agrees with the size QueryTarget reports.
            const std::string full = std::string(path) + ".char.8.4x2.abgr.rgba";
            StrCopyN(path, full.c_str(), capacity);
        }
    }
    // For other targets the outputs stay untouched, which the QueryEngine test relies on.
    bool QueryTarget(const void* target, u32* width, u32* height, u32* bytesPerPixel, u32* format) override
    {
        if (target != &knownTarget)
            return false;
        *width = 4;
        *height = 2;
        *bytesPerPixel = 4;
        *format = 28;
        return true;
    }
    // Serves as the sign that a frame ran: it counts the frame, writes four bytes to the queued
    // streams and empties the queue. A null stream must be removed before this runs.
    void ResetFrameCounter() override
    {
        ++frames;
        for (const SRequest& request : requests)
            EXPECT_EQ(request.stream->Write(4, "RAW!"), kOk);
        requests.clear();
    }

    struct SRequest
    {
        CStream* stream;
        u64 context;
        const void* target;
    };
    std::vector<SRequest> requests;
    // Its address is what identifies the target; the value is not read.
    int knownTarget = 0;
    int frames = 0;
};

class CRendererEngine : public CTestEngine
{
public:
    CFakeRenderer renderer;
    // Points the engine at its own member, so the renderer lives as long as the engine does. Both
    // users call this after Init and LinkAll.
    void LinkRenderer() { m_renderer = &renderer; }
};

class EngineEventsTest : public CErrorDbTest
{
protected:
    void Start(bool graphics)
    {
        const SEngineSettings settings = TestSettings(0, 0, graphics);
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        engine.LinkAll(true);
        engine.LinkRenderer();
        events = engine.GetEvents();
        ASSERT_NE(events, nullptr);
        ASSERT_EQ(events->GetEngine(), &engine);
    }
    void TearDown() override
    {
        // Some tests never call Start, so Shutdown has to return 0 for an engine that was not
        // initialised too.
        EXPECT_EQ(engine.Shutdown(), 0);
        CErrorDbTest::TearDown();
    }
    static std::string ReadFile(const std::string& path)
    {
        // A missing file reads as an empty string, so a comparison with expected bytes fails
        // instead of throwing.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    CRendererEngine engine;
    // Stays null until Start has run.
    CEngineEvents* events = nullptr;
};

TEST(EngineEvents, AStepRequestIsConsumedExactlyOnce)
{
    CEngineEvents events;
    EXPECT_EQ(events.GetStepRequest(), kStepIdle);
    EXPECT_EQ(events.ConsumeStepRequest(), 0);
    events.RequestStep();
    events.RequestStep();
    events.RequestStep();
    // The three requests collapse into one: the first consume returns 1 and the second finds
    // nothing left.
    EXPECT_EQ(events.ConsumeStepRequest(), 1);
    EXPECT_EQ(events.ConsumeStepRequest(), 0);
    EXPECT_EQ(events.GetDefaultRate(), 30);
    EXPECT_STREQ(events.GetResultPath(), "");
}

TEST_F(EngineEventsTest, PauseOperationsDriveTheEnginesPauseKindsWithTheirSoundEvents)
{
    Start(true);
    events->SetSimulationPause(1, 0, 0);
    events->SetPauseKind2(0, 0, 0);
    EXPECT_EQ(engine.IsPaused(kPauseSimulation), 1);
    EXPECT_EQ(engine.IsPaused(kPauseSecond), 0);
    // Clearing the second pause kind gives the resume event although the simulation pause still
    // holds: the sound follows the value passed, not the combined state.
    const std::vector<std::string> expected = {"pause:" + std::to_string(SoundIdFromName("master_pause")),
                                               "resume:" + std::to_string(SoundIdFromName("master_resume"))};
    EXPECT_EQ(engine.sound.events, expected);
    events->SetPauseKind2(1, 0, 0);
    EXPECT_EQ(engine.IsPaused(kPauseBoth), 1);
    events->SetSimulationPause(0, 0, 0);
    EXPECT_EQ(engine.GetStateFlags(), kEngineStateSecondPause);
}

TEST_F(EngineEventsTest, SuspensionAndTheEventFlagChangeOnlyTheirBits)
{
    Start(true);
    events->SetSuspended(1);
    events->SetEngineFlag10(1);
    EXPECT_EQ(engine.GetStateFlags(), kEngineStateSuspended | kEngineStateEventFlag);
    // Unlike the pause operations, these two raise no sound event.
    EXPECT_TRUE(engine.sound.events.empty());
    events->SetSuspended(0);
    events->SetEngineFlag10(0);
    EXPECT_EQ(engine.GetStateFlags(), 0u);
}

TEST_F(EngineEventsTest, SettingsValuesReachTheEngineAndTheClock)
{
    Start(true);
    events->SetEngineFloat(0.5f);
    EXPECT_FLOAT_EQ(engine.GetFrameTimeSetting(), 0.5f);
    events->SetClockValue(0.25f);
    EXPECT_FLOAT_EQ(GetProcessClock()->timeScale, 0.25f);
    EXPECT_EQ(events->SetEngineInt(0), 0);
    EXPECT_EQ(engine.GetWindowTracking(), 0u);
    // With tracking off the window check does not resize; turned on again it does.
    engine.window.client[2] = 640.0f;
    // The check returns 0 with tracking on or off, so the recorded canvas call is what tells the
    // two cases apart.
    EXPECT_EQ(engine.CheckWindowSize(), 0);
    EXPECT_FALSE(engine.Has("canvas.SetOutputSize"));
    events->SetEngineInt(1);
    EXPECT_EQ(engine.CheckWindowSize(), 0);
    EXPECT_TRUE(engine.Has("canvas.SetOutputSize"));
    EXPECT_EQ(events->ResizeKeepMode(320, 200, 0), 0);
    EXPECT_EQ(engine.canvas.outputWidth, 320u);
}

TEST_F(EngineEventsTest, RunFramesRunsFramesOnlyOnARunningEngine)
{
    CEngineEvents detached;
    // With no engine bound this has to return without doing anything.
    detached.RunFrames(2);
    Start(true);
    events->RunFrames(2);
    EXPECT_EQ(engine.GetFrameCount(), 2u);
    EXPECT_EQ(engine.renderer.frames, 2);
}

TEST_F(EngineEventsTest, RecordsStoreTheirVectorsFirstThirdSecondFourthAndACutText)
{
    Start(true);
    const std::string longText(200, 'x');
    const SEngineRecordValue a = {{1, 2, 3, 4}};
    const SEngineRecordValue b = {{5, 6, 7, 8}};
    // The second and third vectors trade places when stored: the arguments 1, 2, 3, 4 come back as
    // 1, 3, 2, 4. Of the 200 characters of text, 127 remain.
    ASSERT_EQ(events->AddRecord(7, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, a, b, longText.c_str()), 0);
    CEngineRecordList* list = engine.GetRecordList();
    ASSERT_EQ(list->GetCount(), 1u);
    const SEngineRecord& record = list->GetRecord(0);
    EXPECT_EQ(record.kind, 7u);
    EXPECT_EQ(record.vectors[0].x, 1.0f);
    EXPECT_EQ(record.vectors[1].x, 3.0f);
    EXPECT_EQ(record.vectors[2].x, 2.0f);
    EXPECT_EQ(record.vectors[3].x, 4.0f);
    EXPECT_EQ(record.values[1].words[3], 8u);
    EXPECT_EQ(std::string(record.text), std::string(127, 'x'));
    events->ClearEngineObject();
    EXPECT_EQ(list->GetCount(), 0u);
}

TEST_F(EngineEventsTest, WithoutGraphicsThereIsNoRecordListAndAddingARecordFails)
{
    Start(false);
    const SEngineRecordValue zero = {};
    EXPECT_TRUE(IsError(events->AddRecord(1, {}, {}, {}, {}, zero, zero, "text"), kCodeError, "no record list"));
    // Clearing has to cope with the absent list as well.
    events->ClearEngineObject();
}

TEST_F(EngineEventsTest, CaptureRunsOneFrameAndARequestTheQueueCannotTakeIsRefused)
{
    Start(true);
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string base = folder / "shots/frame";
    ASSERT_EQ(events->CaptureRenderTargetToFile(base.c_str(), 9, &engine.renderer.knownTarget), 0);
    // The capture itself ran this frame, which is why the file already holds the marker on the
    // next line.
    EXPECT_EQ(engine.GetFrameCount(), 1u);
    EXPECT_EQ(ReadFile(base + ".char.8.4x2.abgr.rgba"), "RAW!");

    // A full queue refuses the seventeenth request with its own error and runs no frame.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(engine.renderer.QueueCapture(nullptr, 0, nullptr), 0);
    // The queue is full from the loop above, so the error comes from the renderer, and the frame
    // count stays at the 1 left by the first capture.
    const ErrCode refused = events->CaptureRenderTargetToFile(base.c_str(), 9, nullptr);
    EXPECT_TRUE(IsError(refused, kCodeError, "Too many capture requests"));
    EXPECT_EQ(engine.GetFrameCount(), 1u);
    // The queued streams are null, so they are dropped before any frame could write through them.
    engine.renderer.requests.clear();
}

TEST_F(EngineEventsTest, CapturesAreRefusedWhileNoFrameWouldRenderThem)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string path = folder / "never";
    struct SCase
    {
        bool init;
        bool graphics;
        bool suspended;
    };
    // The cases are an events object without an engine, an engine without graphics, and a
    // suspended engine.
    for (const SCase c : {SCase{false, true, false}, SCase{true, false, false}, SCase{true, true, true}})
    {
        CRendererEngine local;
        const SEngineSettings settings = TestSettings(0, 0, c.graphics);
        CEngineEvents unbound;
        CEngineEvents* target = &unbound;
        if (c.init)
        {
            ASSERT_EQ(local.Init(&settings, 0), 0);
            local.LinkAll(true);
            local.LinkRenderer();
            local.SetStateFlags(kEngineStateSuspended, c.suspended);
            target = local.GetEvents();
        }
        EXPECT_TRUE(IsError(target->CaptureRenderTargetToFile(path.c_str(), 0, nullptr), kCodeError, "refused"));
        // The function passed is null, so the refusal has to come before any attempt to call it.
        EXPECT_TRUE(IsError(target->CallAndRunFrame(nullptr, 0, nullptr), kCodeError, "refused"));
        EXPECT_TRUE(local.renderer.requests.empty());
        // A refused capture must not leave even an empty file behind.
        std::ifstream probe(path);
        EXPECT_FALSE(probe.good());
        EXPECT_EQ(local.Shutdown(), 0);
    }
}

TEST_F(EngineEventsTest, QueryEngineFillsTheOutputsOnlyForAKnownTarget)
{
    Start(true);
    u32 values[4] = {1, 1, 1, 1};
    // An unknown target also returns 0, so the return value does not show whether the outputs were
    // filled; the starting ones reveal it.
    EXPECT_EQ(events->QueryEngine(nullptr, &values[0], &values[1], &values[2], &values[3]), 0);
    EXPECT_EQ(values[0], 1u);
    EXPECT_EQ(events->QueryEngine(&engine.renderer.knownTarget, &values[0], &values[1], &values[2], &values[3]), 0);
    EXPECT_EQ(values[0], 4u);
    EXPECT_EQ(values[1], 2u);
    EXPECT_EQ(values[2], 4u);
    EXPECT_EQ(values[3], 28u);
}

TEST_F(EngineEventsTest, ATimedRunWritesItsVerdictLimitAndElapsedTime)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string path = folder / "timing/result.bin";
    CEngineEvents timer;
    ASSERT_EQ(timer.BeginTimedRun(path.c_str()), 0);
    EXPECT_EQ(timer.GetResultPath(), path);
    // Decodes the file as three words, lowest byte first: the bytes 88 13 00 00 in hexadecimal
    // give 0x1388, which is 5000. The size check also shows that a repeated write replaces the
    // result rather than appending to it.
    auto readWords = [&](u32(&words)[3])
    {
        const std::string bytes = ReadFile(path);
        ASSERT_EQ(bytes.size(), 12u);
        for (int w = 0; w < 3; ++w)
        {
            words[w] = 0;
            for (int i = 0; i < 4; ++i)
                words[w] |= static_cast<u32>(static_cast<u8>(bytes[w * 4 + i])) << (8 * i);
        }
    };
    for (const u32 limit : {0xFFFFFFFFu, 0u, 5000u})
    {
        ASSERT_EQ(timer.WriteTimedRunResult(limit), 0);
        u32 words[3];
        readWords(words);
        EXPECT_EQ(words[1], limit);
        // Elapsed time varies between runs, so the verdict is checked against the elapsed word in
        // the same file. The largest limit passes for any time, while limit 0 passes just when the
        // elapsed word is 0.
        EXPECT_EQ(words[0], words[2] <= limit ? 0xFFFFFFFFu : 0u) << limit;
    }
}

TEST_F(EngineEventsTest, ATimedRunRefusesAPathThatDoesNotFitAndThenHasNoFileToWrite)
{
    CEngineEvents timer;
    const std::string tooLong(600, 'a');
    EXPECT_TRUE(IsError(timer.BeginTimedRun(tooLong.c_str()), kDataError, "longer than 511"));
    EXPECT_STREQ(timer.GetResultPath(), "");
    // The refused path left no result file to write, so this fails too.
    EXPECT_NE(timer.WriteTimedRunResult(10), 0);
    EXPECT_TRUE(IsError(timer.BeginTimedRun(nullptr), kDataError, "missing"));
    // One character over the limit of 511, the shortest length that has to be refused.
    const std::string tooLongCapture(512, 'b');
    // Without a running engine the capture would be refused for that reason, and the length check
    // would not be what is tested.
    Start(true);
    EXPECT_TRUE(
        IsError(events->CaptureRenderTargetToFile(tooLongCapture.c_str(), 0, nullptr), kDataError, "longer than 511"));
}
} // namespace
