/*
 * Exercises the replay viewer, its transport, its overlays and its playback maths against small
 * replays with known answers. A typical test builds a file frame by frame with a JSON trailer,
 * writes it to the fixture's temporary path, opens a viewer on that path and steps updates until
 * the load is done. It then sets a time, runs an update and compares entities, effects, camera,
 * meshes or clock with values worked out from the written frames. The file must be written before
 * the viewer is built, and the viewer must be ready before its contents are read. Two tests use a
 * real recorder instead, one saving to a file and one feeding the viewer live. The plain TEST
 * cases call free functions and small types, with no file at all.
 */
#include "containers/testing/test_support.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/replay/replay_overlays.h"
#include "game/qorvale/replay/replay_viewer_transport.h"
#include "game/qorvale/replay/tests/replay_fixture_source.h"
#include "game/qorvale/replay/tests/replay_test_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

namespace
{
using namespace NZyrEngine;
using namespace NZyrQorReplayTest;

// The fixture scene's body shapes, by archive and body index.
class CFixtureShapes : public IQorViewerShapes
{
public:
    // Copies the shapes out of the source, so later steps of the source do not change them. Only
    // particle bodies get an entry; the lookup below then returns false for bodies of other kinds.
    explicit CFixtureShapes(const CFixtureSource& source)
    {
        for (const auto& entity : source.entities)
            for (u64 b = 0; b < entity.bodies.size(); ++b)
                if (entity.bodies[b].kind == EQorReplayBodyKind::kParticles)
                    shapes[{entity.snapshot.archive, entity.bodies[b].index}] = entity.reference[b];
    }
    // On a miss the output vector is left as it was, so a caller has to go by the return value and
    // not by the vector's size.
    bool GetBodyShape(u64 archive, u64 index, std::vector<CVector3>* reference) override
    {
        auto found = shapes.find({archive, index});
        if (found == shapes.end())
            return false;
        *reference = found->second;
        return true;
    }
    std::map<std::pair<u64, u64>, std::vector<CVector3>> shapes;
};

// Owns one temporary replay path per test. A test may write that path several times, each write
// replacing the one before, and may open several viewers on it.
class CReplayViewerTest : public CErrorDbTest
{
protected:
    void TearDown() override
    {
        // The result is not checked, since a test that wrote no file has nothing to remove.
        std::remove(path.c_str());
        CErrorDbTest::TearDown();
    }

    // Runs updates until the viewer is ready (false after many); the clock is left paused.
    static bool WaitReady(CQorViewer* viewer)
    {
        // Cleared before the first update, because 2000 updates of 1/60 s would otherwise carry a
        // playing clock up to 33 s into the clip. A test that wants playback sets the flag again
        // afterwards.
        viewer->viewerFlags &= ~CQorViewer::kPlaying;
        for (u32 i = 0; i < 2000; ++i)
        {
            viewer->Update(1.0f / 60.0f);
            // Being ready is not enough after a clip switch: the viewer may still be ready with
            // the old clip. The wait ends once the current clip is the requested one, and -1
            // stands for no clip selected yet.
            if (viewer->IsReady() && viewer->currentClip == viewer->requestedClip && viewer->currentClip != -1)
                return true;
            // The state stays kReplayReady while a load is under way and changes only on a failure
            // or an exit, so another value here means that more updates will not help.
            if (viewer->loadState != CQorViewer::kReplayReady)
                return false;
        }
        return false;
    }

    // Runs updates until the load settles into a state other than ready, or many updates pass.
    static i32 LoadState(CQorViewer* viewer)
    {
        // A result of kReplayReady means only that no failure showed up within 200 updates, not
        // that the clip has finished loading. Use WaitReady to know that.
        for (u32 i = 0; i < 200 && viewer->loadState == CQorViewer::kReplayReady; ++i)
            viewer->Update(1.0f / 60.0f);
        return viewer->loadState;
    }

    // Shows time t (held for one update, clock paused).
    static void ShowAt(CQorViewer* viewer, f32 t)
    {
        // The update is what places the entities. Because the set time is held for that update,
        // its 1/60 s does not add to t and the pose belongs to exactly t.
        viewer->SetTime(t);
        viewer->Update(1.0f / 60.0f);
    }

    // A file of one clip whose frames lie at times, one entity (id 5, archive 6) at x = 10 x time; entity 9 lives
    // only in frames before dropAt; frames at teleports carry the teleport mark.
    void WriteTimedFile(const std::vector<f32>& times, const std::string& extraTrailer = "", f32 dropAt = 1e9f,
                        const std::vector<u64>& teleports = {}, f32 spanStart = -1.0f, f32 spanEnd = -1.0f)
    {
        // The list of times must not be empty, since its first and last entries serve as the
        // default span. Frame i gets number i even when times repeat or go back, which lets tests
        // write damaged clips.
        CReplayBytes file;
        for (u64 i = 0; i < times.size(); ++i)
        {
            file.BeginFrame(static_cast<u32>(i), times[i]);
            const f32 position[3] = {10.0f * times[i], 0.0f, 0.0f};
            const f32 zero[3] = {0.0f, 0.0f, 0.0f};
            bool teleported = false;
            // The teleport list holds frame numbers, not times: {3} marks the fourth frame.
            for (u64 k : teleports)
                teleported = teleported || k == i;
            file.AddEntity(5, 6, position, zero, teleported ? kReplayEntityTeleported : 0, {});
            file.AddEntity(3, 4, zero, zero, kReplayEntityLevel, {});
            // The test is strict, so a frame at exactly dropAt no longer names entity 9. With
            // times 0, 0.5, 1.0 and dropAt 1.0, only frames 0 and 1 carry it. The default of 1e9
            // keeps it in every frame.
            if (times[i] < dropAt)
                file.AddEntity(9, 6, zero, zero, 0, {});
            // Each frame names one effect, 77, which is why tests on these files expect an effect
            // count of one.
            file.EndFrame({77});
        }
        // A negative spanStart or spanEnd means not given and falls back to the first or last
        // frame time. A start of 0 can thus be asked for explicitly, but a negative time can't be
        // written through this helper. The 16 is the byte offset of the first frame.
        file.Finish(TrailerText({{times.size(), 16, spanStart >= 0.0f ? spanStart : times.front(),
                                  spanEnd >= 0.0f ? spanEnd : times.back()}},
                                251660291, extraTrailer));
        // A failed ASSERT returns from this helper only; the calling test goes on and then fails
        // at its own checks of the viewer.
        ASSERT_TRUE(WriteBytes(path, file.bytes));
    }

    // Returns -1 for a missing entity. In the files of WriteTimedFile x is 10 times a time of 0 or
    // more, so -1 can't be mistaken for a position there.
    f32 EntityX(const CQorViewer& viewer, u64 id = 5) const
    {
        const SQorViewerEntity* entity = viewer.FindEntity(id);
        return entity != nullptr ? entity->position.x : -1.0f;
    }

    // The process id keeps test processes that run side by side from writing over each other's
    // file.
    std::string path = ::testing::TempDir() + "viewer_test_" + std::to_string(getpid()) + ".qrpl";
};

// Every case has the same single frame and differs only in its trailer. The first two fix the
// order of the checks: a missing clip is reported before a wrong version, so format 5 with no
// clips gives kReplayClipNotFound, while a clip without a version gives kReplayVersionUnsupported.
// Three frames claimed where one was written count as an empty clip.
TEST_F(CReplayViewerTest, LoadStates)
{
    const struct
    {
        const char* what;
        std::string trailer;
        i32 state;
    } cases[] = {
        {"no clips, wrong version", "{\"version\": {\"format\": 5}, \"clips\": []}", CQorViewer::kReplayClipNotFound},
        {"no version", "{\"clips\": [{\"frames\": 1, \"frames_offset\": 16}]}", CQorViewer::kReplayVersionUnsupported},
        {"no frames", TrailerText({{0, 16, 0.0f, 0.0f}}), CQorViewer::kReplayClipEmpty},
        {"frames past the file", TrailerText({{3, 16, 0.0f, 0.0f}}), CQorViewer::kReplayClipEmpty},
        {"a clip longer than the index covers", TrailerText({{1, 16, 0.0f, 1.0e9f}}), CQorViewer::kReplayReady},
        {"unreadable trailer", "{", CQorViewer::kReplayInvalidFile},
    };
    for (const auto& c : cases)
    {
        CReplayBytes file;
        file.BeginFrame(0, 0.0f);
        file.EndFrame();
        file.Finish(c.trailer);
        ASSERT_TRUE(WriteBytes(path, file.bytes));
        CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
        if (c.state == CQorViewer::kReplayReady)
        {
            // The span ends at the clip's last frame: one frame at 0 gives a one-entry index.
            EXPECT_TRUE(WaitReady(&viewer)) << c.what;
            EXPECT_EQ(viewer.GetTimeIndex().size(), 1u) << c.what;
        }
        else
            EXPECT_EQ(LoadState(&viewer), c.state) << c.what;
        // For the failing cases the viewer must also not report ready; for the ready case the
        // condition is false from the start and checks nothing.
        EXPECT_FALSE(c.state != CQorViewer::kReplayReady && viewer.IsReady()) << c.what;
    }
    // A file that can't be opened ends in the same state as one whose trailer can't be read.
    CQorViewer missing((path + ".none").c_str(), 0, 0.0f, 1.0f, 1.0f);
    EXPECT_EQ(LoadState(&missing), CQorViewer::kReplayInvalidFile);
}

// Reads facts of a clip from its trailer. The name list has three slots: asking about 3 of them
// finds 2 named players, while asking about 8 gives -1 instead of a partial count. A slot past the
// list, such as 8, holds no player.
TEST_F(CReplayViewerTest, ClipInformation)
{
    WriteTimedFile({0.5f, 1.0f},
                   ", \"player_name\": [\"Ann\", \"\", \"Cy\"], \"player\": [5, 0, 9]");
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    EXPECT_EQ(viewer.CountNamedPlayers(0, 3), 2);
    EXPECT_EQ(viewer.CountNamedPlayers(0, 8), -1);
    EXPECT_TRUE(viewer.IsPlayerPresent(0, 2));
    EXPECT_FALSE(viewer.IsPlayerPresent(0, 1));
    EXPECT_FALSE(viewer.IsPlayerPresent(0, 8));
    EXPECT_EQ(viewer.ReadPlayer(0, 2), 9);

    // A negative start reads as 0.
    WriteTimedFile({0.0f, 1.0f}, "", 1e9f, {}, -1.0f, 1.0f);
    // Built by hand because WriteTimedFile takes a negative start to mean not given, so it can't
    // produce a time span of -1 to -2.
    CReplayBytes file;
    file.BeginFrame(0, 0.0f);
    file.EndFrame();
    file.Finish("{\"version\": {\"format\": 251660291}, \"clips\": [{\"frames\": 1, \"frames_offset\": 16, "
                "\"time_span\": [-1, -2]}]}");
    ASSERT_TRUE(WriteBytes(path, file.bytes));
    CQorViewer negative(path.c_str(), 0, 0.0f, 1.0f, 1.0f);
    ASSERT_TRUE(WaitReady(&negative));
    EXPECT_EQ(negative.ReadClipStart(0), 0.0f);
    // The end of -2 reads as 0 as well, so the clip gets a span of no length and not one that runs
    // backwards.
    EXPECT_EQ(negative.ReadClipEnd(0), 0.0f);
}

// The index has 480 entries per second plus one for the end: a clip of 10 s gives 480 x 10 + 1 =
// 4801, and entry i stands for the time i / 480.
TEST_F(CReplayViewerTest, TimeIndexCoversTheClip)
{
    std::vector<f32> times;
    for (u32 i = 0; i <= 100; ++i)
        times.push_back(0.1f * static_cast<f32>(i));
    // Pins the last frame to exactly 10, the span's end, whatever the rounding of 0.1 x 100.
    times.back() = 10.0f;
    WriteTimedFile(times, "", 1e9f, {}, 0.0f, 10.0f);
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    ASSERT_EQ(viewer.GetTimeIndex().size(), 4801u);
    // Every entry names the latest frame whose successor is not earlier than its time: the previous frame of the
    // linear search.
    const std::vector<u64>& frames = viewer.GetClipFrames();
    EXPECT_EQ(viewer.GetTimeIndex().front(), frames[0]);
    // At 10 s the last frame, number 100, is the first one not earlier than the time, so the entry
    // names its predecessor, frame 99.
    EXPECT_EQ(viewer.GetTimeIndex().back(), frames[99]);
    // (Near the end the linear search never makes the last frame current, so the two part there.)
    for (u32 i = 0; i < 4700; i += 37)
    {
        // The loop stops at entry 4700, which is 9.79 s, and so keeps clear of the end where the
        // two searches differ. A stride of 37 samples 128 entries across the rest.
        const f32 t = static_cast<f32>(i) / 480.0f;
        EXPECT_EQ(static_cast<i64>(viewer.GetTimeIndex()[i]), viewer.FindFrame(t, true, false)) << i;
    }
}

// The frame search started from the time index gives the answers of the walk from the first frame, for every kind
// of answer, on a regular clip and on one whose times stall and go back (a damaged file).
TEST_F(CReplayViewerTest, IndexedFrameSearchAgreesWithTheLinearWalk)
{
    // The second clip repeats 0.1, 0.6 and 1.0 and steps back from 0.35 to 0.2 and from 0.6 to
    // 0.55. The third goes back right at its start, from 0.5 to 0.25, and its first frame lies
    // after the span's start of 0.
    const std::vector<std::vector<f32>> clips = {
        {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f},
        {0.0f, 0.1f, 0.1f, 0.1f, 0.35f, 0.2f, 0.6f, 0.6f, 0.55f, 0.9f, 1.0f, 1.0f},
        {0.5f, 0.25f, 0.75f, 1.0f},
    };
    for (const std::vector<f32>& times : clips)
    {
        WriteTimedFile(times, "", 1e9f, {}, 0.0f, 1.0f);
        CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
        ASSERT_TRUE(WaitReady(&viewer));
        for (u32 i = 0; i <= 1200; ++i)
        {
            // Runs from -0.05 to 1.03, so times before and after the clip are asked for too. The
            // step of 0.0009 s is under half an index entry (1/480 is 0.00208 s), so every entry
            // within the span is queried more than once.
            const f32 t = -0.05f + static_cast<f32>(i) * 0.0009f;
            // Covers the plain search, the previous frame and the next frame. The two flags are
            // never set together.
            for (const auto& [previous, next] : {std::pair{false, false}, {true, false}, {false, true}})
                ASSERT_EQ(viewer.FindFrame(t, previous, next), viewer.FindFrameLinear(t, previous, next))
                    << times.size() << " " << t << " " << previous << next;
        }
    }
}

// One frame at 2.0 with a span of 2 to 2 gives 480 x 0 + 1 = 1 index entry. Playing must clear its
// own flag without moving the clock, and the frame must show unblended at x = 10 x 2 = 20,
// although there is no second frame to blend with.
TEST_F(CReplayViewerTest, AClipOfNoDurationStopsAtOnce)
{
    WriteTimedFile({2.0f}, "", 1e9f, {}, 2.0f, 2.0f);
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    EXPECT_EQ(viewer.GetTimeIndex().size(), 1u);
    viewer.viewerFlags |= CQorViewer::kPlaying;
    viewer.Update(0.1f);
    EXPECT_EQ(viewer.viewerFlags & CQorViewer::kPlaying, 0u);
    EXPECT_EQ(viewer.currentTime, 2.0f);
    EXPECT_EQ(EntityX(viewer), 20.0f);
}

// Frames lie 1/6 s apart from 0 to 10 s. The steps on the second viewer build on each other: each
// starts from the time, speed and flags the step before left, so moving or removing one changes
// the numbers after it.
TEST_F(CReplayViewerTest, PlaybackClock)
{
    std::vector<f32> times;
    for (u32 i = 0; i <= 60; ++i)
        times.push_back(static_cast<f32>(i) / 6.0f);
    WriteTimedFile(times);
    {
        // Forward play wraps at the loop end to exactly its begin.
        CQorViewer viewer(path.c_str(), 0, 1.0f, 5.0f, 1.0f);
        ASSERT_TRUE(WaitReady(&viewer));
        viewer.SetTime(4.9f);
        viewer.viewerFlags |= CQorViewer::kPlaying;
        viewer.Update(0.05f);
        // The first update only used up the hold of SetTime and left 4.9. This one moves to 4.95,
        // and the next reaches the loop end at 5 and starts again at 1, where frame 6 puts the
        // entity at x = 10.
        viewer.Update(0.05f);
        EXPECT_NEAR(viewer.currentTime, 4.95f, 1e-5f);
        viewer.Update(0.05f);
        EXPECT_EQ(viewer.currentTime, 1.0f);
        EXPECT_NE(viewer.viewerFlags & CQorViewer::kPlaying, 0u);
        EXPECT_NEAR(EntityX(viewer), 10.0f, 1e-4f);
    }
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    // Backwards from the start stops at once.
    viewer.SetTime(0.0f);
    // Uses up the hold that SetTime left. Without it the reverse update below would be the held
    // one, and the stop at the start would not be tested.
    viewer.Update(0.0f);
    viewer.viewerFlags |= CQorViewer::kPlaying | CQorViewer::kReverse;
    viewer.Update(0.1f);
    EXPECT_EQ(viewer.viewerFlags & CQorViewer::kPlaying, 0u);
    EXPECT_EQ(viewer.currentTime, 0.0f);
    // A time set from outside holds a playing clock for one update only.
    viewer.viewerFlags = (viewer.viewerFlags & ~CQorViewer::kReverse) | CQorViewer::kPlaying;
    viewer.SetTime(3.0f);
    viewer.Update(0.1f);
    EXPECT_EQ(viewer.currentTime, 3.0f);
    EXPECT_NE(viewer.viewerFlags & CQorViewer::kPlaying, 0u);
    viewer.Update(0.1f);
    EXPECT_NEAR(viewer.currentTime, 3.1f, 1e-5f);
    // Speed scales the clock.
    viewer.playSpeed = 2.0f;
    // From 3.1, an update of 0.1 s at double speed adds 0.2 and gives 3.3.
    viewer.Update(0.1f);
    EXPECT_NEAR(viewer.currentTime, 3.3f, 1e-5f);
    // Raw frames land on recorded times, one frame per update, both ways: from 3.3 (frame 20 at 3.33 is the first
    // not earlier) the next is frame 21.
    viewer.viewerFlags |= CQorViewer::kRawFrames;
    // The speed is still 2 here, yet the update moves by one frame and not by 0.2 s, which would
    // miss the recorded times 1/6 s apart.
    viewer.Update(0.1f);
    EXPECT_EQ(viewer.currentTime, times[21]);
    viewer.Update(0.1f);
    EXPECT_EQ(viewer.currentTime, times[22]);
    EXPECT_EQ(EntityX(viewer), 10.0f * times[22]);
    viewer.viewerFlags |= CQorViewer::kReverse;
    viewer.Update(0.1f);
    EXPECT_EQ(viewer.currentTime, times[21]);
    // At the end the second-to-last frame shows, blended fully towards the last one.
    viewer.viewerFlags &= ~(CQorViewer::kRawFrames | CQorViewer::kReverse);
    viewer.playSpeed = 1.0f;
    viewer.SetTime(100.0f);
    // The time of 100 is cut to the clip's end at 10. The update of no length takes up the hold,
    // so that the one below really tries to play on.
    viewer.Update(0.0f);
    EXPECT_EQ(viewer.currentTime, 10.0f);
    EXPECT_EQ(EntityX(viewer), 100.0f);
    viewer.Update(0.1f);
    // This viewer was opened with an infinite loop end, and play stops at the clip's end, whereas
    // the loop from 1 to 5 above started over and kept playing.
    EXPECT_EQ(viewer.viewerFlags & CQorViewer::kPlaying, 0u);
}

// The clip's statistics: maxima of every figure, totals of the traffic and kilobit rates over the clip's duration.
TEST_F(CReplayViewerTest, ClipStatistics)
{
    CReplayBytes file;
    const f32 zero[3] = {0.0f, 0.0f, 0.0f};
    for (u32 i = 0; i < 3; ++i)
    {
        file.BeginFrame(i, 0.5f * static_cast<f32>(i));
        // The figures are placed by byte offset, in the form they have in the file: a 2-byte local
        // figure at 0, the first timing at 6 and eight 2-byte traffic figures from 24 to 39.
        u8 stats[40] = {};
        const u16 local = static_cast<u16>(10 * (i + 1)), traffic = static_cast<u16>(1000 * (i + 1));
        std::memcpy(stats, &local, 2);
        // This timing falls while the local figure and the traffic rise, so the maximum of 30
        // comes from the first frame here and from the last frame there. Keeping just the latest
        // frame would fail one of the two.
        stats[6] = static_cast<u8>(30 - 10 * i); // CPU: 30, 20, 10
        for (u32 t = 0; t < 8; ++t)
            std::memcpy(stats + 24 + 2 * t, &traffic, 2);
        file.SetStats(stats);
        file.AddEntity(5, 6, zero, zero, 0, {});
        file.EndFrame();
    }
    file.Finish(TrailerText({{3, 16, 0.0f, 1.0f}}));
    ASSERT_TRUE(WriteBytes(path, file.bytes));
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    EXPECT_EQ(viewer.frameStats.local, 30);
    EXPECT_EQ(viewer.frameStats.timings[0], 30);
    EXPECT_EQ(viewer.frameStats.traffic[5], 3000);
    // 1000 + 2000 + 3000 bytes over the three frames.
    EXPECT_EQ(viewer.clipTotals[2], 6000u);
    // 6,000 bytes over 1 s: 48 kbit/s.
    EXPECT_EQ(viewer.clipRates[0], 48u);
    EXPECT_EQ(viewer.clipRates[7], 48u);
    EXPECT_EQ(viewer.plotRange, 30.0f);
    viewer.ResetStatistics();
    SQorFrameStats one = {};
    one.traffic[4] = 500;
    CQorViewer::AccumulateStatistics(&viewer, one, 0.5f);
    // 500 bytes over 0.5 s are 4000 bits in half a second, which is 8 kbit/s. The local figure of
    // 0 shows that the reset dropped the old maximum of 30, since accumulating a 0 alone could not
    // lower it.
    EXPECT_EQ(viewer.clipRates[4], 8u);
    EXPECT_EQ(viewer.frameStats.local, 0);
}

// Frames 1 and 2 share the time 0.5, so a blend weight taken as elapsed time over frame distance
// would be 0 / 0. The viewer has to count it as fully blended and give a finite x of 5. Showing
// the raw frame first puts the viewer at that spot before blending is switched on.
TEST_F(CReplayViewerTest, EqualFrameTimesBlendFully)
{
    WriteTimedFile({0.0f, 0.5f, 0.5f, 1.0f});
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    viewer.viewerFlags |= CQorViewer::kRawFrames;
    ShowAt(&viewer, 0.5f);
    viewer.viewerFlags &= ~CQorViewer::kRawFrames;
    ShowAt(&viewer, 0.5f);
    EXPECT_TRUE(std::isfinite(EntityX(viewer)));
    EXPECT_EQ(EntityX(viewer), 5.0f);
}

TEST_F(CReplayViewerTest, FramesCreateAndRemoveEntities)
{
    // With dropAt 1.0 and a teleport at frame 3, frames 0 and 1 name entity 9, and frame 3 at 1.5
    // s is the one nothing may blend into.
    std::vector<f32> times = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f};
    WriteTimedFile(times, "", 1.0f, {3});
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    ShowAt(&viewer, 0.25f);
    EXPECT_NE(viewer.FindEntity(9), nullptr);
    // Halfway between frame 0 at x = 0 and frame 1 at x = 5.
    EXPECT_NEAR(EntityX(viewer), 2.5f, 1e-5f);
    ASSERT_EQ(viewer.GetEffectCount(), 1u);
    // At 1.0 frame 1 still shows (blended fully to frame 2), and it names entity 9.
    ShowAt(&viewer, 1.0f);
    EXPECT_NE(viewer.FindEntity(9), nullptr);
    EXPECT_EQ(EntityX(viewer), 10.0f);
    // Frame 2 no longer names entity 9: it goes; the level stays.
    ShowAt(&viewer, 1.25f);
    EXPECT_EQ(viewer.FindEntity(9), nullptr);
    EXPECT_NE(viewer.FindEntity(3), nullptr);
    // Frame 3 is a teleport: at 1.25 the entity stays on frame 2's pose instead of blending into it.
    ShowAt(&viewer, 1.25f);
    EXPECT_EQ(EntityX(viewer), 10.0f);
    ShowAt(&viewer, 1.75f);
    // Leaving a teleport blends as usual: halfway from frame 3 at 15 to frame 4 at 20 is 17.5. The
    // mark concerns only the way into its frame.
    EXPECT_NEAR(EntityX(viewer), 17.5f, 1e-5f);
    // Without effects on, the effects go at the next update.
    viewer.viewerFlags &= ~CQorViewer::kFX;
    ShowAt(&viewer, 1.75f);
    EXPECT_EQ(viewer.GetEffectCount(), 0u);
    // Going back creates entity 9 again, through the creation queue.
    ShowAt(&viewer, 0.0f);
    // The time is shown three times because a queued entity need not exist after the first update;
    // the check needs only that it is there by the third.
    ShowAt(&viewer, 0.0f);
    ShowAt(&viewer, 0.0f);
    EXPECT_NE(viewer.FindEntity(9), nullptr);
}

// Two records of one entity in a frame (a damaged file): the first one counts, and only one job touches the entity.
TEST_F(CReplayViewerTest, ASecondRecordOfAnEntityInAFrameIsLeftOut)
{
    CReplayBytes file;
    const f32 zero[3] = {0.0f, 0.0f, 0.0f};
    for (u32 i = 0; i < 2; ++i)
    {
        file.BeginFrame(i, static_cast<f32>(i));
        // The first record moves from 1 to 2 while the second stays at 50, so the blend at 0.5 s
        // is 1.5 only if the first record counts in both frames.
        const f32 first[3] = {1.0f + static_cast<f32>(i), 0.0f, 0.0f}, second[3] = {50.0f, 0.0f, 0.0f};
        file.AddEntity(5, 6, first, zero, 0, {});
        file.AddEntity(5, 6, second, zero, 0, {});
        file.EndFrame();
    }
    file.Finish(TrailerText({{2, 16, 0.0f, 1.0f}}));
    ASSERT_TRUE(WriteBytes(path, file.bytes));
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    ShowAt(&viewer, 0.5f);
    EXPECT_EQ(viewer.GetEntityCount(), 1u);
    EXPECT_NEAR(EntityX(viewer), 1.5f, 1e-5f);
}

// Both clips name level entity 3, while entity and effect ids differ by clip: 10 and 70 in the
// first, 11 and 71 in the second. That shows what outlives a switch and what is dropped.
TEST_F(CReplayViewerTest, SwitchingClipsKeepsLevels)
{
    CReplayBytes file;
    const f32 zero[3] = {0.0f, 0.0f, 0.0f};
    for (u32 clip = 0; clip < 2; ++clip)
        for (u32 i = 0; i < 2; ++i)
        {
            file.BeginFrame(i, static_cast<f32>(i));
            file.AddEntity(3, 4, zero, zero, kReplayEntityLevel, {});
            file.AddEntity(10 + clip, 6, zero, zero, 0, {});
            file.EndFrame({70 + clip});
        }
    // A frame as written above takes 336 + 64 + 64 + 112 = 576 bytes, so the second clip starts at
    // 16 + 1152 = 1168. If the loop puts anything more or less into a frame, this sum has to
    // follow, or the trailer points into the middle of a frame.
    const u64 second = 16 + 2 * (336 + 64 + 64 + 112);
    file.Finish(TrailerText({{2, 16, 0.0f, 1.0f}, {2, second, 0.0f, 1.0f}}));
    ASSERT_TRUE(WriteBytes(path, file.bytes));
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    ShowAt(&viewer, 0.5f);
    const SQorViewerEntity* level = viewer.FindEntity(3);
    ASSERT_NE(level, nullptr);
    ASSERT_NE(viewer.FindEffect(70), nullptr);
    // Only the request is set; the switch itself happens in the updates that WaitReady runs.
    viewer.requestedClip = 1;
    ASSERT_TRUE(WaitReady(&viewer));
    EXPECT_EQ(viewer.currentClip, 1);
    // Compares pointers on purpose: the level must be the very same object and not a new one with
    // the same id.
    EXPECT_EQ(viewer.FindEntity(3), level);
    EXPECT_EQ(viewer.FindEntity(10), nullptr);
    EXPECT_EQ(viewer.FindEffect(70), nullptr);
    ShowAt(&viewer, 0.5f);
    EXPECT_NE(viewer.FindEntity(11), nullptr);
    EXPECT_NE(viewer.FindEffect(71), nullptr);
    viewer.requestedClip = 5;
    // A single update is enough to turn a request for a clip that does not exist into an error,
    // with no wait for a load.
    viewer.Update(0.0f);
    EXPECT_EQ(viewer.loadState, CQorViewer::kReplayClipNotFound);
}

TEST_F(CReplayViewerTest, DestroyingWhileLoadingRunsTheReadToItsEnd)
{
    WriteTimedFile({0.0f, 1.0f});
    CQorViewer viewer(path.c_str(), 0, 0.0f, 1.0f, 1.0f);
    EXPECT_FALSE(viewer.IsReady());
    // The abort does not finish at once: it returns false while the read is still going, so it is
    // called until it returns true.
    while (!viewer.StepAbortLoad())
    {
    }
    // The abort kept clip 0 from being selected.
    EXPECT_EQ(viewer.currentClip, -1);
}

TEST_F(CReplayViewerTest, Cameras)
{
    WriteTimedFile({0.0f, 1.0f});
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    viewer.SetLevelDistance(120.0f);
    viewer.UpdateCamera();
    // The starting camera gives 300 although the level distance is 120. The recorded, free and
    // follow cameras below all give the level distance itself: 120, 450 and 100.
    EXPECT_EQ(viewer.GetDrawDistance(), 300.0f); // Epic from the start
    viewer.SetRecordedCamera();
    viewer.UpdateCamera();
    EXPECT_EQ(viewer.GetDrawDistance(), 120.0f);
    viewer.SetLevelDistance(450.0f);
    viewer.SetFreeCamera(0, false, true);
    viewer.UpdateCamera();
    EXPECT_EQ(viewer.GetDrawDistance(), 450.0f);
    viewer.SetFollowCamera(true);
    viewer.SetLevelDistance(100.0f);
    viewer.UpdateCamera();
    EXPECT_EQ(viewer.GetDrawDistance(), 100.0f);

    // The first Free seeds all four free cameras; free camera 2 keeps where it was moved.
    CQorViewer fresh(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&fresh));
    fresh.camera.pose.position = {0.0f, 5.0f, -10.0f};
    // The camera sits 10 behind its orbit centre at the same height, and this distance is what the
    // seeded poses carry as their scale of 10.
    fresh.camera.orbitCentre = {0.0f, 5.0f, 0.0f};
    fresh.SetFreeCamera(0, false, true);
    for (const SQorViewerPose& pose : fresh.freeCameras)
    {
        EXPECT_EQ(pose.scale, 10.0f);
        EXPECT_EQ(pose.position.y, 5.0f);
    }
    fresh.SetFreeCamera(2, false, true);
    fresh.camera.pose.position = {7.0f, 8.0f, 9.0f};
    fresh.Update(0.0f);
    // Camera 1 still has its seed with x = 0, although camera 2 was moved to 7, 8, 9 just before.
    // Going back to camera 2 brings that pose back, so each free camera keeps its own.
    fresh.SetFreeCamera(1, false, true);
    EXPECT_EQ(fresh.camera.pose.position.x, 0.0f);
    fresh.SetFreeCamera(2, false, true);
    EXPECT_EQ(fresh.camera.pose.position.x, 7.0f);
    EXPECT_EQ(fresh.camera.pose.position.z, 9.0f);
    EXPECT_NE(fresh.camera.mode & SQorViewerCamera::kFreePose, 0u);
}

TEST_F(CReplayViewerTest, RibbonQuadsAndCapacity)
{
    WriteTimedFile({0.0f, 1.0f});
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    viewer.ribbonSettings.tessellation = 100.0f;
    viewer.ribbonSettings.threshold = 1.0f;
    std::vector<SQorPathKey> paths[8];
    paths[1] = {{0.0f, {0.0f, 0.0f, 0.0f}}, {1.0f, {1.0f, 0.0f, 0.0f}}};
    viewer.BuildPathRibbonMesh(paths, 0.0f, 1.0f, 0.5f);
    ASSERT_EQ(viewer.pathVertices.size(), 4u);
    // Two keys make one quad of 4 vertices and 12 indices. The last six name the same two
    // triangles in reversed order, so the ribbon shows from both sides.
    EXPECT_EQ(viewer.pathIndices, (std::vector<u16>{0, 1, 2, 1, 3, 2, 2, 1, 0, 2, 3, 1}));
    EXPECT_EQ(viewer.pathVertices[0].position[1], 0.1f);
    EXPECT_EQ(viewer.pathVertices[1].position[1], -0.1f);
    EXPECT_EQ(viewer.pathVertices[3].position[0], 1.0f);
    // In the world's placement: a quarter turn about z, then 10 along x; the half height turns with it.
    viewer.worldRotation = {0.0f, 0.0f, 0.70710677f, 0.70710677f};
    viewer.worldTranslation = {10.0f, 0.0f, 0.0f};
    viewer.BuildPathRibbonMesh(paths, 0.0f, 1.0f, 0.5f);
    ASSERT_EQ(viewer.pathVertices.size(), 4u);
    const f32 expected[4][2] = {{9.9f, 0.0f}, {10.1f, 0.0f}, {9.9f, 1.0f}, {10.1f, 1.0f}};
    for (u64 v = 0; v < 4; ++v)
    {
        EXPECT_NEAR(viewer.pathVertices[v].position[0], expected[v][0], 1e-5f) << v;
        EXPECT_NEAR(viewer.pathVertices[v].position[1], expected[v][1], 1e-5f) << v;
        EXPECT_NEAR(viewer.pathVertices[v].position[2], 0.0f, 1e-5f) << v;
    }
    viewer.worldRotation = kQuatIdentity;
    viewer.worldTranslation = {0.0f, 0.0f, 0.0f};

    // A gap key splits a path: no quad spans it.
    paths[1] = {{0.0f, {0.0f, 0.0f, 0.0f}},
                {0.5f, {1.0f, 0.0f, 0.0f}},
                {std::numeric_limits<f32>::infinity(), {0.0f, 0.0f, 0.0f}},
                {0.6f, {-40.0f, 0.0f, 0.0f}},
                {1.0f, {-39.0f, 0.0f, 0.0f}}};
    viewer.BuildPathRibbonMesh(paths, 0.0f, 1.0f, 0.5f);
    // Four real keys on two sides of the gap give two quads, from 0 to 1 and from -40 to -39. A
    // quad across the gap would be 41 long, which the length check below would catch.
    ASSERT_EQ(viewer.pathVertices.size(), 8u);
    for (u64 quad = 0; quad < 2; ++quad)
    {
        // Vertices 0 and 2 of a quad lie at its two ends, so their distance in x is the quad's
        // length.
        const f32 ax = viewer.pathVertices[4 * quad].position[0], bx = viewer.pathVertices[4 * quad + 2].position[0];
        EXPECT_LT(std::fabs(ax - bx), 2.0f) << quad;
    }

    // Eight long paths fill the mesh up to its capacity; the low slots keep theirs.
    for (u64 slot = 0; slot < 8; ++slot)
    {
        paths[slot].clear();
        for (u32 i = 0; i < 4000; ++i)
            paths[slot].push_back({static_cast<f32>(i) * 0.001f, {static_cast<f32>(i) * 0.001f, 0.0f, 0.0f}});
    }
    viewer.BuildPathRibbonMesh(paths, 0.0f, 4.0f, 2.0f);
    EXPECT_LE(viewer.pathVertices.size(), 26668u);
    EXPECT_LE(viewer.pathIndices.size(), 80000u);
    // Eight paths ask for 8 x 3999 = 31992 quads, but 80000 indices hold only 80000 / 12, that is
    // 6666 whole quads: 79992 indices and 26664 vertices. Slot 0 takes 3999 of them, which leaves
    // 2667 for the slots after it.
    EXPECT_EQ(viewer.pathIndices.size(), 79992u);
    EXPECT_EQ(viewer.pathVertices.size(), 26664u);
    // Slot 0's 3999 quads come first, in full.
    EXPECT_EQ(viewer.pathIndices[3999 * 12 - 1], 3998 * 4 + 1);
    // Paths off: the next update empties the mesh.
    viewer.viewerFlags &= ~CQorViewer::kPaths;
    viewer.Update(0.0f);
    EXPECT_TRUE(viewer.pathVertices.empty());
    EXPECT_TRUE(viewer.pathIndices.empty());
}

// The fixture rounds recorded and read back by path: at k/60 the viewer shows frame k's poses and particles, at
// (k + 1/2)/60 the blend of k and k + 1 (not across the teleport at 60); the path shows the teleport as a gap.
TEST_F(CReplayViewerTest, RecordedRoundsPlayBack)
{
    CFixtureSource source;
    source.teleportFrame = 60;
    {
        CQorRecorder recorder(&source);
        recorder.BeginRecording();
        for (u64 round = 0; round < 2; ++round)
        {
            // Puts the source at the round's first frame before the header and player facts are
            // written. Those come before the frames, EndClip closes the round after them, and the
            // file is saved once recording has stopped.
            source.Step(0);
            recorder.WriteClipHeader("ROUND", static_cast<i64>(round));
            recorder.WritePlayerInfo();
            for (u64 k = 0; k < (round == 0 ? 120u : 60u); ++k)
            {
                source.Step(k);
                // Frame times begin at 0 again in each round, since each round is a clip of its
                // own.
                ASSERT_TRUE(recorder.CaptureFrame({}, static_cast<f32>(k) / 60.0f));
            }
            recorder.EndClip();
        }
        recorder.StopRecording();
        ASSERT_EQ(recorder.SaveAs(path.c_str(), nullptr), kOk);
    }
    // Declared before the viewer, which gets a pointer to it, so that it is destroyed after the
    // viewer.
    CFixtureShapes shapes(source);
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f, &shapes);
    ASSERT_TRUE(WaitReady(&viewer));
    // (At exactly the teleport's time the frame before it shows, since nothing blends into a teleport.)
    for (u64 k : {0, 1, 30, 59, 60, 61, 118})
    {
        ShowAt(&viewer, static_cast<f32>(k) / 60.0f);
        // Steps the source back to the frame being shown, so its entities hold the expected
        // values. For k = 60 that is frame 59, as the teleport is not shown yet at its exact time.
        // This relies on Step being able to go to an earlier frame too.
        source.Step(k == source.teleportFrame ? k - 1 : k);
        const SQorViewerEntity* player = viewer.FindEntity(kPlayerId);
        ASSERT_NE(player, nullptr) << k;
        const auto& captured = source.entities[1];
        EXPECT_NEAR(player->position.x, captured.snapshot.position.x, 1e-4f) << k;
        EXPECT_NEAR(player->position.y, captured.snapshot.position.y, 1e-4f) << k;
        ASSERT_EQ(player->bodies.size(), 2u);
        ASSERT_EQ(player->bodies[0].particles.size(), 14u);
        for (u64 i = 0; i < 14; ++i)
        {
            // Within 1.5 cells (a cell is about 2e-5 here).
            EXPECT_NEAR(player->bodies[0].particles[i].x, captured.positions[0][i].x, 4e-5f) << k << " " << i;
            EXPECT_NEAR(player->bodies[0].particles[i].y, captured.positions[0][i].y, 4e-5f) << k << " " << i;
            EXPECT_NEAR(player->bodies[0].particles[i].z, captured.positions[0][i].z, 4e-5f) << k << " " << i;
        }
        EXPECT_NEAR(player->bodies[1].centre.x, captured.bodies[1].centre.x, 1e-4f) << k;
        // The fixture's effect actor must not come back as an entity of the viewer.
        EXPECT_EQ(viewer.FindEntity(kEffectActorId), nullptr);
        EXPECT_EQ(viewer.playerViews[0].bits, kReplayPlayerActive | 0x5);
    }
    for (u64 k : {10, 58, 59, 60})
    {
        ShowAt(&viewer, (static_cast<f32>(k) + 0.5f) / 60.0f);
        source.Step(k);
        // Copied before the source steps on, because the next Step replaces the position. At k =
        // 59 the next frame is the teleport, so a alone is expected; at k = 60 the blend is the
        // usual mean again.
        const f32 a = source.entities[1].snapshot.position.x;
        source.Step(k + 1);
        const f32 b = source.entities[1].snapshot.position.x;
        const f32 expected = k + 1 == source.teleportFrame ? a : 0.5f * (a + b);
        EXPECT_NEAR(EntityX(viewer, kPlayerId), expected, 1e-4f) << k;
    }
    // The path around the teleport has a gap key before the jump.
    std::vector<SQorPathKey> paths[8];
    const u64 ids[8] = {kPlayerId, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    // The window from 0.9 to 1.1 contains the teleport at 60/60 = 1.0 s. Slots with the id ~0 have
    // no player to follow.
    viewer.CollectPlayerPaths(paths, ids, 0.9f, 1.1f);
    u64 gaps = 0;
    for (const SQorPathKey& key : paths[0])
        gaps += std::isinf(key.time) ? 1 : 0;
    EXPECT_EQ(gaps, 1u);
    EXPECT_TRUE(viewer.HasTeleport(kPlayerId, 0.9f, 1.1f));
    EXPECT_FALSE(viewer.HasTeleport(kPlayerId, 0.2f, 0.5f));
    viewer.SetTime(1.0f);
    viewer.UpdatePathRibbons();
    EXPECT_GT(viewer.pathVertices.size(), 0u);

    // The active player gets its smart tag from the clip's player facts; the other slots none.
    viewer.UpdateCamera();
    EXPECT_EQ(viewer.smartTags[0].entity, static_cast<i64>(kPlayerId));
    EXPECT_STREQ(viewer.smartTags[0].name, "Runner");
    EXPECT_EQ(viewer.smartTags[0].alliance, 1);
    EXPECT_EQ(viewer.smartTags[0].portrait, 35);
    EXPECT_EQ(viewer.smartTags[1].entity, -1);
    viewer.viewerFlags &= ~CQorViewer::kSmartTags;
    // Switching the flag off is not enough: the tag is cleared when the camera is next updated.
    viewer.UpdateCamera();
    EXPECT_EQ(viewer.smartTags[0].entity, -1);

    // Following the focused player: the camera looks anew only when the player jumped since the last update.
    // (A time set from outside forces the look, so the flag left by SetTime above goes first.)
    viewer.viewerFlags &= ~CQorViewer::kTimeSet;
    viewer.focusPlayer = 0;
    viewer.SetFollowCamera(true);
    EXPECT_EQ(viewer.camera.target, static_cast<i64>(kPlayerId));
    EXPECT_EQ(viewer.camera.mode, SQorViewerCamera::kInput);
    viewer.camera.pose.position = {123.0f, 0.0f, 0.0f};
    // No teleport lies between 0.2 and 0.5, so the camera position of 123 put in above must
    // survive.
    viewer.previousTime = 0.2f;
    viewer.currentTime = 0.5f;
    viewer.SetFollowCamera(true);
    EXPECT_EQ(viewer.camera.pose.position.x, 123.0f);
    // Here the clock went backwards over the teleport at 1.0, from 1.1 to 0.9. A jump counts in
    // either direction, so the camera has to be placed again.
    viewer.previousTime = 1.1f;
    viewer.currentTime = 0.9f;
    viewer.SetFollowCamera(true);
    EXPECT_NE(viewer.camera.pose.position.x, 123.0f);
}

TEST_F(CReplayViewerTest, ALiveRecorderFeedsTheViewer)
{
    CFixtureSource source;
    CQorRecorder recorder(&source);
    recorder.BeginRecording();
    recorder.WriteClipHeader("ROUND", 0);
    CFixtureShapes shapes(source);
    CQorViewer viewer(&recorder, 1, &shapes);
    // An update with no recorded frame to show must be harmless, as a viewer can be opened before
    // the first capture.
    viewer.Update(1.0f / 60.0f); // nothing held yet
    for (u64 k = 0; k < 30; ++k)
    {
        source.Step(k);
        ASSERT_TRUE(recorder.CaptureFrame({}, static_cast<f32>(k) / 60.0f));
        viewer.Update(1.0f / 60.0f);
    }
    // Sets the clock field directly instead of through SetTime; the updates of no length then show
    // that time without moving on from it.
    viewer.currentTime = 10.0f / 60.0f;
    viewer.Update(0.0f);
    viewer.Update(0.0f);
    const SQorViewerEntity* player = viewer.FindEntity(kPlayerId);
    ASSERT_NE(player, nullptr);
    // The source had gone on to frame 29, so it is put back to frame 10 to supply the expected
    // position.
    source.Step(10);
    EXPECT_NEAR(player->position.x, source.entities[1].snapshot.position.x, 1e-4f);
    EXPECT_EQ(viewer.currentFrame, 10u);
    recorder.StopRecording();
}

TEST(ReplayTransportTest, ClockTextSpeedStepsAndErrorTexts)
{
    // Seconds are rounded up before they are split: 59.5 becomes 60 and shows as 01:00, and 61.01
    // becomes 62. Negative times show as zero, and minutes run past 59 instead of turning into
    // hours.
    const std::pair<f32, const char*> clocks[] = {{2.1f, "00:03"}, {0.0f, "00:00"}, {59.5f, "01:00"},
                                                  {60.0f, "01:00"}, {61.01f, "01:02"}, {-3.0f, "00:00"},
                                                  {3599.2f, "60:00"}};
    for (const auto& [seconds, text] : clocks)
        EXPECT_EQ(FormatClock(seconds), text) << seconds;
    // The search takes the highest step that is not above the speed, so 7.9 gives 5 and not the
    // top step 6, and 0.3 gives the quarter step. Speeds beyond either end get the end step.
    const std::pair<f32, u64> steps[] = {{0.3f, 1}, {0.1f, 0}, {1.0f, 3}, {7.9f, 5}, {100.0f, 6}, {0.125f, 0}};
    for (const auto& [speed, step] : steps)
        EXPECT_EQ(FindSpeedStep(speed), step) << speed;
    EXPECT_STREQ(GetSpeedStep(FindSpeedStep(0.3f)).text, "1/4 ");
    const char* errors[] = {"ERROR: Invalid Replay File", "ERROR: Replay File Version Not Supported",
                            "ERROR: Clip Not Found", "ERROR: Clip Data Invalid Or Empty"};
    for (i32 state = 0; state < 4; ++state)
        EXPECT_STREQ(GetViewerErrorText(state), errors[state]);
    EXPECT_STREQ(GetViewerErrorText(9), errors[0]);
}

// Slides from 121 to -20 in 120 frames of 1/60 s, which is 2 s. The velocity is carried from call
// to call, so x and v have to stay together through the whole slide.
TEST(ReplayTransportTest, PanelSlideSettlesWithoutOvershoot)
{
    f32 x = 121.0f;
    f32 v = 0.0f;
    f32 previous = x;
    for (int frame = 0; frame < 120; ++frame)
    {
        SmoothCriticallyDamped(&x, &v, -20.0f, 1.0f / 60.0f, 0.2f);
        EXPECT_LE(x, previous) << frame;
        EXPECT_GE(x, -20.0f) << "a critically damped spring never passes its target";
        previous = x;
    }
    EXPECT_NEAR(x, -20.0f, 0.05f);
    const f32 before = x;
    // The target is now far away, so only the tiny time of 2^-22 s can be the reason that x does
    // not move.
    SmoothCriticallyDamped(&x, &v, 500.0f, 1.0f / 4194304.0f, 0.2f);
    EXPECT_EQ(x, before) << "no step for a vanishing time";
}

TEST_F(CReplayViewerTest, TransportStepsSpeedsAndPlayers)
{
    std::vector<f32> times;
    for (u32 i = 0; i <= 30; ++i)
        times.push_back(0.1f * static_cast<f32>(i));
    // Three named players but a count of five: the selector holds the three.
    WriteTimedFile(times, ", \"player_name\": [\"Ann\", \"\", \"Cy\", \"\", \"Dee\"], \"players_count\": 5");
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    // The list keeps only named slots, here 0, 2 and 4. A position in the list and a player slot
    // therefore differ: entry 2 is slot 4.
    const std::vector<SQorPlayerEntry> players = CQorViewerTransport::BuildPlayerList(viewer);
    ASSERT_EQ(players.size(), 3u);
    EXPECT_EQ(players[2].slot, 4u);

    SQorTransportInput input;
    input.pressed = 1u << kViewerFocusPlayerPrev;
    // This field is a position in the list, while focusPlayer is the slot it leads to. Going back
    // from entry 0 wraps to entry 2, which is slot 4.
    viewer.focusListIndex = 0;
    CQorViewerTransport::Step(&viewer, input);
    EXPECT_EQ(viewer.focusListIndex, 2) << "previous from the first wraps to the last named player";
    EXPECT_EQ(viewer.focusPlayer, 4);
    EXPECT_NE(viewer.viewerFlags & CQorViewer::kRecordedCamera, 0u);
    input.pressed = 1u << kViewerFocusPlayerNext;
    CQorViewerTransport::Step(&viewer, input);
    EXPECT_EQ(viewer.focusPlayer, 0) << "next from the last wraps to the first";
    // Asks for the seventh entry of a list of three.
    input.pressed = 1u << (kViewerFocusPlayer1 + 6);
    CQorViewerTransport::Step(&viewer, input);
    EXPECT_EQ(viewer.focusPlayer, -1) << "an entry past the list focuses nobody";

    // Stopped steps: 1/60 s at 1X, 1/30 s at 2X; a hold repeats every frame.
    viewer.viewerFlags &= ~CQorViewer::kPlaying;
    viewer.currentTime = 1.0f;
    viewer.playSpeed = 1.0f;
    input = {};
    input.pressed = 1u << kViewerFrameForward;
    CQorViewerTransport::Step(&viewer, input);
    EXPECT_NEAR(viewer.currentTime, 1.0f + 1.0f / 60.0f, 1e-6f);
    viewer.playSpeed = 2.0f;
    input.pressed = 0;
    input.held = 1u << kViewerFrameForward;
    // Each held frame steps by 1/30 s at double speed, so three add 0.1 s to the 1/60 s of the
    // press before.
    for (int frame = 0; frame < 3; ++frame)
        CQorViewerTransport::Step(&viewer, input);
    EXPECT_NEAR(viewer.currentTime, 1.0f + 1.0f / 60.0f + 3.0f / 30.0f, 1e-5f);
    input.held = 0;
    input.stepBackButton = true;
    input.pressed = 1u << kViewerFrameForward;
    const f32 still = viewer.currentTime;
    CQorViewerTransport::Step(&viewer, input);
    EXPECT_EQ(viewer.currentTime, still) << "a step each way adds up to none";
    input = {};
    input.held = 1u << kViewerFrameBackwards;
    viewer.playSpeed = 8.0f;
    // Forty steps even of the 2X length would come to 1.33 s, more than the 1.12 s that lie before
    // the clock, so it has to meet the start.
    for (int frame = 0; frame < 40; ++frame)
        CQorViewerTransport::Step(&viewer, input);
    EXPECT_EQ(viewer.currentTime, viewer.GetClipStart()) << "steps stop at the clip's start";

    // Raw frames land on recorded frame times.
    viewer.viewerFlags |= CQorViewer::kRawFrames;
    viewer.currentTime = 1.04f;
    input = {};
    input.pressed = 1u << kViewerFrameForward;
    CQorViewerTransport::Step(&viewer, input);
    // The time 1.04 lies between frame 10 at 1.0 and frame 11 at 1.1, and a step forward goes to
    // the recorded 1.1 instead of adding a fixed length.
    EXPECT_FLOAT_EQ(viewer.currentTime, 0.1f * 11.0f);
    viewer.currentTime = 3.0f;
    CQorViewerTransport::Step(&viewer, input);
    EXPECT_FLOAT_EQ(viewer.currentTime, 3.0f) << "the last frame is the end";
    viewer.viewerFlags &= ~CQorViewer::kRawFrames;

    // Speeds snap to their steps and stop at both ends.
    input = {};
    viewer.playSpeed = 0.3f;
    // No button is pressed: the step itself brings a speed that is not on the scale down to the
    // nearest lower one.
    CQorViewerTransport::Step(&viewer, input);
    EXPECT_EQ(viewer.playSpeed, 0.25f);
    viewer.playSpeed = 8.0f;
    input.pressed = 1u << kViewerSpeedUp;
    CQorViewerTransport::Step(&viewer, input);
    EXPECT_EQ(viewer.playSpeed, 8.0f);
    viewer.playSpeed = 0.125f;
    input.pressed = 1u << kViewerSpeedDown;
    CQorViewerTransport::Step(&viewer, input);
    EXPECT_EQ(viewer.playSpeed, 0.125f);
    input.pressed = 1u << kViewerSpeedUp;
    viewer.viewerFlags |= CQorViewer::kRawFrames;
    CQorViewerTransport::Step(&viewer, input);
    EXPECT_EQ(viewer.playSpeed, 0.125f) << "no speed change in raw frames";
    viewer.viewerFlags &= ~CQorViewer::kRawFrames;

    input = {};
    input.pressed = (1u << kViewerTogglePlay) | (1u << kViewerDirection) | (1u << kViewerPerformancePanel);
    const u64 flags = viewer.viewerFlags;
    CQorViewerTransport::Step(&viewer, input);
    // The XOR leaves exactly the bits that changed, so this also proves that three presses in one
    // step touch no other flag.
    EXPECT_EQ(viewer.viewerFlags ^ flags, CQorViewer::kPlaying | CQorViewer::kReverse | CQorViewer::kPerformance);
    input = {};
    input.exitButton = true;
    CQorViewerTransport::Step(&viewer, input);
    EXPECT_EQ(viewer.loadState, CQorViewer::kReplayExit);
}

// With no named player the list is empty and the wrap has no entry to land on, so the focus must
// be -1.
TEST_F(CReplayViewerTest, TransportWithoutNamedPlayersFocusesNobody)
{
    WriteTimedFile({0.0f, 0.5f, 1.0f});
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    SQorTransportInput input;
    input.pressed = 1u << kViewerFocusPlayerNext;
    CQorViewerTransport::Step(&viewer, input);
    EXPECT_EQ(viewer.focusPlayer, -1);
    EXPECT_TRUE(CQorViewerTransport::BuildPlayerList(viewer).empty());
}

TEST(ReplayOverlaysTest, LanesAndButtonIntervals)
{
    // The lanes lie 14 apart from 5 on, so lane i has its top at 5 + 14 x i.
    const f32 tops[] = {5.0f, 19.0f, 33.0f, 47.0f, 61.0f, 75.0f};
    const char* labels[] = {"charge", "shield", "shoot", "grab", "jump", "power"};
    for (u64 i = 0; i < kQorInputLaneCount; ++i)
    {
        EXPECT_EQ(GetInputLane(i).top, tops[i]);
        EXPECT_STREQ(GetInputLane(i).label, labels[i]);
    }
    auto frames = [](std::initializer_list<std::pair<f32, u16>> list)
    {
        std::vector<SQorOverlayFrame> out;
        for (const auto& [time, bits] : list)
            out.push_back({time, bits, {}, {}});
        return out;
    };
    using Intervals = std::vector<std::pair<f32, f32>>;
    // The mask is bit 1. The first press ends at 0.2, the first frame without the bit, and not at
    // 0.1, the last frame that has it.
    EXPECT_EQ(BuildButtonIntervals(frames({{0.0f, 1}, {0.1f, 1}, {0.2f, 0}, {0.3f, 1}, {0.4f, 1}}), 1),
              (Intervals{{0.0f, 0.2f}, {0.3f, 0.4f}}))
        << "a press held at the last frame is drawn to its time";
    EXPECT_EQ(BuildButtonIntervals(frames({{0.0f, 0}, {0.1f, 0}, {0.2f, 1}}), 1), Intervals{})
        << "a press that begins at the last frame is not drawn";
    // Bit 2 is held all along but does not count for mask 1, and bit 1 appears only in the last
    // frame, so nothing is drawn.
    EXPECT_EQ(BuildButtonIntervals(frames({{0.0f, 2}, {0.1f, 3}}), 1), Intervals{});
    EXPECT_EQ(BuildButtonIntervals({}, 1), Intervals{});
    // The current time maps to 540, midway between 4 and 1076. A time 1.5 s earlier lands on the
    // left edge at 4, so the lane reaches 1.5 s to each side.
    EXPECT_FLOAT_EQ(MapLaneX(10.0f, 10.0f, 1076.0f), 540.0f);
    EXPECT_FLOAT_EQ(MapLaneX(8.5f, 10.0f, 1076.0f), 4.0f);
    EXPECT_FLOAT_EQ(MapLaneX(20.0f, 10.0f, 1076.0f), 1076.0f) << "clipped to the window";
}

// The stick between two frames is mixed by time; frames closer than 2^-23 s give the later one; outside the frames
// the nearest end holds.
TEST(ReplayOverlaysTest, StickValuesBetweenFrames)
{
    const auto frame = [](f32 time, i8 vertical, i8 horizontal)
    {
        // The vertical value is stored first, but InterpolateStick gives the horizontal one first.
        // The cases use opposite signs so that a swap of the two would show.
        SQorOverlayFrame f{time, 0, {}, {}};
        f.stick[0] = vertical;
        f.stick[1] = horizontal;
        return f;
    };
    // A stick value of 127 is full deflection and reads as 1, so halfway from 0 to 127 gives 0.5.
    // The close frames are 2^-25 s apart and asked for at their middle; they sit near 0.001
    // because floats there are fine enough to hold such a gap, whereas near 1 it would round away.
    const struct
    {
        const char* what;
        std::vector<SQorOverlayFrame> frames;
        f32 time;
        f32 horizontal;
        f32 vertical;
    } cases[] = {
        {"halfway", {frame(1.0f, 0, 0), frame(2.0f, 127, -127)}, 1.5f, -0.5f, 0.5f},
        {"at the later frame", {frame(1.0f, 0, 0), frame(2.0f, 127, -127)}, 2.0f, -1.0f, 1.0f},
        {"before the first", {frame(1.0f, 127, 0), frame(2.0f, 0, 0)}, 0.5f, 0.0f, 1.0f},
        {"after the last", {frame(1.0f, 0, 0), frame(2.0f, -127, 127)}, 3.0f, 1.0f, -1.0f},
        {"frames too close", {frame(0.001f, 0, 0), frame(0.001f + 1.0f / 33554432.0f, 127, 127)},
         0.001f + 1.0f / 67108864.0f, 1.0f, 1.0f},
        {"no frames", {}, 1.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases)
    {
        // Starts from a value no stick can give, so the case without frames proves that zeros are
        // written and the outputs not left alone.
        f32 h = -9.0f;
        f32 v = -9.0f;
        InterpolateStick(c.frames, c.time, &h, &v);
        EXPECT_NEAR(h, c.horizontal, 1e-5f) << c.what;
        EXPECT_NEAR(v, c.vertical, 1e-5f) << c.what;
    }
}

TEST(ReplayOverlaysTest, AxisBoundsAndToggles)
{
    EXPECT_EQ(ClampPlotRange(0.0f), 1.0f);
    EXPECT_EQ(ClampPlotRange(150.0f), 99.0f);
    // The range is limited to 1 to 99 and made whole, while the window below is limited to 0.1 to
    // 6 and keeps its fraction.
    EXPECT_EQ(ClampPlotRange(42.4f), 42.0f);
    EXPECT_EQ(ClampPlotWindow(0.0f), 0.1f);
    EXPECT_EQ(ClampPlotWindow(9.0f), 6.0f);
    EXPECT_EQ(ClampPlotWindow(2.5f), 2.5f);

    const u64 t = SQorPlotToggles::kTimings;
    SQorPlotToggles toggles;
    // The arguments are the plot's first box, its number of boxes, the clicked box, then control
    // and shift. Boxes start switched on, so after the solo those outside t to t + 11 are still
    // on.
    toggles.Click(t, 12, t + 3, false, true);
    for (u64 i = 0; i < SQorPlotToggles::kTotal; ++i)
        EXPECT_EQ(toggles.on[i], i == t + 3 || i < t || i >= t + 12) << "shift-click on Game solos it: " << i;
    SQorPlotToggles all;
    all.Click(t, 12, t + 5, true, false);
    for (u64 i = t; i < t + 12; ++i)
        EXPECT_FALSE(all.on[i]) << "control-click gives every timing the clicked box's new state, hidden ones too";
    EXPECT_TRUE(all.on[0]);
    all.Click(t, 12, t + 5, false, false);
    // After the control-click every timing is off, and a plain click switches only its own box
    // back on.
    EXPECT_TRUE(all.on[t + 5]);
    EXPECT_FALSE(all.on[t + 4]);
    all.Click(t, 12, 0, false, false);
    EXPECT_TRUE(all.on[0]) << "a click outside the plot's categories does nothing";
}

TEST_F(CReplayViewerTest, OverlayCollectionAndRates)
{
    CReplayBytes file;
    for (u32 i = 0; i <= 60; ++i)
    {
        file.BeginFrame(i, 0.1f * static_cast<f32>(i));
        u8 stats[40] = {};
        // The timing equals the frame number, so the peak of a window tells which frame it ended
        // on: a last frame at 2.1 s must give 21.
        stats[6] = static_cast<u8>(i);
        // The traffic rises tenfold at frame 30, which is 3 s. One window used below ends before
        // that and the other starts after it, so their rates have to differ.
        const u16 sent = static_cast<u16>(i < 30 ? 100 : 1000);
        std::memcpy(stats + 24 + 2 * 2, &sent, 2);
        file.SetStats(stats);
        const f32 zero[3] = {0.0f, 0.0f, 0.0f};
        file.SetPlayer(1, zero, zero, static_cast<u16>(i % 10 < 5 ? 0x04 : 0));
        file.EndFrame({});
    }
    file.Finish(TrailerText({{61, 16, 0.0f, 6.0f}}, 251660291, ", \"player_name\": [\"A\", \"B\"]"));
    ASSERT_TRUE(WriteBytes(path, file.bytes));
    CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f);
    ASSERT_TRUE(WaitReady(&viewer));
    // The focus is set before collecting because the collected button bits are those of the
    // focused player, and slot 1 is the one written with presses.
    viewer.SetFocusPlayer(1);
    std::vector<SQorOverlayFrame> frames;
    // The window from 1.05 to 2.05 takes in one frame beyond each edge, that is frames 10 at 1.0 s
    // to 21 at 2.1 s, so lines drawn from them reach both borders.
    const u64 added = CollectOverlayFrames(viewer, 1.05f, 2.05f, &frames);
    ASSERT_EQ(added, frames.size());
    ASSERT_GE(frames.size(), 3u);
    EXPECT_LE(frames.front().time, 1.05f) << "from the frame before the window";
    EXPECT_GT(frames.back().time, 2.05f) << "to the frame after it";
    EXPECT_LT(frames.back().time, 2.15f);
    EXPECT_EQ(FoldPeaks(frames).timings[0], static_cast<u8>(std::lround(frames.back().time * 10.0f)));
    EXPECT_FALSE(BuildButtonIntervals(frames, 0x04).empty()) << "the focused player's shoot presses";

    u64 clipRates[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    u64 early[8];
    u64 late[8];
    SelectRates(false, clipRates, frames, early);
    std::vector<SQorOverlayFrame> later;
    (void)CollectOverlayFrames(viewer, 4.05f, 5.05f, &later);
    SelectRates(false, clipRates, later, late);
    EXPECT_NE(early[2], late[2]) << "the window's rates follow the scrubbed time";
    SelectRates(true, clipRates, frames, early);
    SelectRates(true, clipRates, later, late);
    for (u64 i = 0; i < 8; ++i)
        EXPECT_EQ(early[i], late[i]) << "Full Round rates stay while scrubbing";
    std::vector<SQorOverlayFrame> one(frames.begin(), frames.begin() + 1);
    // A single frame covers no time, so the rate must be 0 and not a division by a zero span.
    ComputeWindowRates(one, early);
    EXPECT_EQ(early[2], 0u) << "no span, no rate";
}
} // namespace
