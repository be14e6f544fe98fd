/*
 * Drives position paths frame by frame and compares the coordinates their users receive. A path is
 * created by the manager, given a playlist, joined by users and then started; from there each
 * Update moves it by one frame. The play state lives outside the path and remembers which playlist
 * entry comes next, so it links separate plays. A path goes away with its last user unless it is
 * held.
 */
#include "engine/soundengine/core/path_manager.h"
#include "engine/soundengine/core/transition.h"
#include "pool_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Starts at -1 on each axis, so a user that was never given a position cannot be mistaken for one
// at the origin, where the test paths begin.
struct SUser : IAuPathUser
{
    void SetPathPosition(f32 x, f32 y, f32 z) override { at = {x, y, z}; }
    std::array<f32, 3> at{-1, -1, -1};
};

using Point = std::array<f32, 3>;

class Paths : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        ASSERT_EQ(m_paths.Init(0), kAuSuccess);
    }
    // The play state and the manager give back what they hold before the base class tears the pool
    // down.
    void TearDown() override
    {
        AuReleasePlayState(&m_state);
        m_paths.Term();
        AuPoolFixture::TearDown();
    }
    // Runs the frames up to and including frame.
    void RunTo(u32 frame)
    {
        // The counter is raised before each Update, so the manager sees frame numbers one at a
        // time without gaps. A target that is not ahead of the current frame runs nothing.
        while (AuEngine().frameCount < frame)
            m_paths.Update(++AuEngine().frameCount);
    }
    // The user is added before Start so that it receives the first position at once; the tests
    // read it before any frame has run. Each call passes the same m_state, which is how one play
    // can continue where the last one stopped.
    CAuPositionPath* Play(const AuPathRecord* playlist, u16 count, u8 flags, SUser* user, u8 loop = 0)
    {
        CAuPositionPath* path = m_paths.CreatePath();
        EXPECT_NE(path, nullptr);
        EXPECT_EQ(m_paths.SetPlayList(path, playlist, count, flags, loop, &m_state), kAuSuccess);
        EXPECT_EQ(m_paths.AddUser(path, user), kAuSuccess);
        EXPECT_EQ(m_paths.Start(path, &m_state), kAuSuccess);
        return path;
    }
    CAuPathManager m_paths;
    AuPathPlayState m_state;
};

// Each vertex is x, y, z and then the milliseconds it lasts before the next one is reached.
constexpr AuPathVertex kQuick[] = {{0, 0, 0, 0}, {10, 0, 0, 0}, {10, 10, 0, 100}};
constexpr AuPathVertex kSlow[] = {{0, 0, 0, 100}, {50, 0, 0, 100}, {50, 0, 50, 100}};

TEST_F(Paths, AZeroMillisecondVertexLastsOneFrame)
{
    const AuPathRecord path{kQuick, 3, 0, 0, 0};
    SUser user;
    Play(&path, 1, 0, &user);
    EXPECT_EQ(user.at, (Point{0, 0, 0}));
    // The 0 ms of the first vertex still takes one frame, as does that of the second, so the third
    // is reached at frame 2.
    RunTo(1);
    EXPECT_EQ(user.at, (Point{10, 0, 0}));
    RunTo(2);
    EXPECT_EQ(user.at, (Point{10, 10, 0}));
}

TEST_F(Paths, APauseDelaysEveryLaterVertex)
{
    const AuPathRecord record{kSlow, 3, 0, 0, 0};
    // 100 ms at 21 ms per frame: 5 frames per vertex.
    ASSERT_EQ(AuMsToFrames(100), 5u);
    SUser user;
    CAuPositionPath* path = Play(&record, 1, 0, &user);
    // Two of the first vertex's five frames have passed, so the user is 2/5 of the way from 0 to
    // 50, at 20.
    RunTo(2);
    EXPECT_EQ(user.at, (Point{20, 0, 0}));
    EXPECT_EQ(m_paths.Resume(path), kAuPathNotPaused);
    ASSERT_EQ(m_paths.Pause(path), kAuSuccess);
    EXPECT_EQ(m_paths.Pause(path), kAuPathNotRunning);
    // Frames 3 to 12 pass while paused. These 10 frames are what each later vertex is moved back
    // by, from 5 to 15 and from 10 to 20.
    RunTo(12);
    EXPECT_EQ(user.at, (Point{20, 0, 0})) << "nothing moves while paused";
    ASSERT_EQ(m_paths.Resume(path), kAuSuccess);
    // Without the pause the first vertex came at frame 5 and the second at 10: now at 15 and 20.
    RunTo(14);
    EXPECT_LT(user.at[0], 50.0f);
    RunTo(15);
    EXPECT_EQ(user.at, (Point{50, 0, 0}));
    RunTo(20);
    EXPECT_EQ(user.at, (Point{50, 0, 50}));
    EXPECT_EQ(path->State(), CAuPositionPath::EState::Moving) << "the last vertex lasts its own time";
    RunTo(25);
    EXPECT_EQ(path->State(), CAuPositionPath::EState::Idle);
    EXPECT_EQ(user.at, (Point{50, 0, 50}));
}

TEST_F(Paths, SequentialPlaysTakeTheNextPathOnAnyObject)
{
    const AuPathVertex a[] = {{1, 0, 0, 0}};
    const AuPathVertex b[] = {{2, 0, 0, 0}};
    const AuPathVertex c[] = {{3, 0, 0, 0}};
    const AuPathRecord playlist[] = {{a, 1, 0, 0, 0}, {b, 1, 0, 0, 0}, {c, 1, 0, 0, 0}};
    SUser onX;
    SUser onY;
    std::vector<f32> played;
    // The path is destroyed at the end of each pass, so only m_state can carry the position in the
    // playlist. It moves on whichever user plays, and the fourth play wraps round to the first
    // entry.
    for (int i = 0; i < 4; ++i)
    {
        SUser& user = i % 2 ? onY : onX;
        CAuPositionPath* path = Play(playlist, 3, 0, &user);
        played.push_back(user.at[0]);
        EXPECT_EQ(m_paths.RemoveUser(path, &user), kAuSuccess);
        EXPECT_EQ(m_paths.PathCount(), 0u) << "the last user took the path with it";
    }
    EXPECT_EQ(played, (std::vector<f32>{1, 2, 3, 1}));
}

TEST_F(Paths, ContinuousPlaylistsStopAfterTheLastPathUnlessLooping)
{
    const AuPathVertex a[] = {{1, 0, 0, 0}};
    const AuPathVertex b[] = {{2, 0, 0, 0}};
    const AuPathRecord playlist[] = {{a, 1, 0, 0, 0}, {b, 1, 0, 0, 0}};
    for (const u8 loop : {0, 1})
    {
        // Both the clock and the play state are reset; otherwise the looping pass would start from
        // wherever the first pass left the playlist.
        AuEngine().frameCount = 0;
        AuReleasePlayState(&m_state);
        SUser user;
        CAuPositionPath* path = Play(playlist, 2, kAuPathContinuous, &user, loop);
        std::vector<f32> seen{user.at[0]};
        for (u32 frame = 1; frame <= 6; ++frame)
        {
            RunTo(frame);
            // Only changes are recorded, so a path that has stopped adds nothing however many
            // frames follow.
            if (seen.back() != user.at[0])
                seen.push_back(user.at[0]);
        }
        if (loop)
        {
            EXPECT_EQ(path->State(), CAuPositionPath::EState::Moving);
            EXPECT_GE(seen.size(), 4u);
            EXPECT_EQ((std::vector<f32>(seen.begin(), seen.begin() + 4)), (std::vector<f32>{1, 2, 1, 2}));
        }
        else
        {
            EXPECT_EQ(path->State(), CAuPositionPath::EState::Idle);
            EXPECT_EQ(seen, (std::vector<f32>{1, 2}));
        }
        m_paths.RemoveUser(path, &user);
    }
}

TEST_F(Paths, UsersAndErrors)
{
    const AuPathRecord record{kSlow, 3, 0, 0, 0};
    const AuPathRecord empty{nullptr, 0, 0, 0, 0};
    CAuPositionPath* path = m_paths.CreatePath();
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(m_paths.SetPlayList(path, nullptr, 1, 0, 0, nullptr), kAuInvalidParameter);
    // A record without vertices is accepted as a playlist; it is Start that refuses it.
    EXPECT_EQ(m_paths.SetPlayList(path, &empty, 1, 0, 0, nullptr), kAuSuccess);
    EXPECT_EQ(m_paths.Start(path, nullptr), kAuPathNoVertices);
    ASSERT_EQ(m_paths.SetPlayList(path, &record, 1, 0, 0, nullptr), kAuSuccess);
    SUser users[9];
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(m_paths.AddUser(path, &users[i]), kAuSuccess);
    EXPECT_EQ(m_paths.AddUser(path, &users[8]), kAuFail) << "a ninth user";
    EXPECT_EQ(m_paths.RemoveUser(path, &users[8]), kAuPathUserNotThere);
    // Makes room again, so that the next AddUser is refused because the user is already there and
    // not because the path is full.
    EXPECT_EQ(m_paths.RemoveUser(path, &users[7]), kAuSuccess);
    EXPECT_EQ(m_paths.AddUser(path, &users[0]), kAuPathUserAlreadyThere);
    EXPECT_EQ(m_paths.Start(path, nullptr), kAuSuccess);
    for (u32 i = 0; i < 7; ++i)
        EXPECT_EQ(users[i].at, (Point{0, 0, 0}));
    EXPECT_EQ(m_paths.Start(path, nullptr), kAuFail) << "already moving";
    // The hold keeps the path in the manager after its last user has left. Unhold then removes it
    // at once, after which RemovePath no longer finds it.
    m_paths.Hold(path);
    for (u32 i = 0; i < 7; ++i)
        m_paths.RemoveUser(path, &users[i]);
    EXPECT_EQ(m_paths.PathCount(), 1u) << "held";
    m_paths.Unhold(path);
    EXPECT_EQ(m_paths.PathCount(), 0u);
    EXPECT_EQ(m_paths.RemovePath(path), kAuPathNotFound);
}

TEST_F(Paths, JitterStaysWithinItsRange)
{
    const AuPathVertex one[] = {{5, 5, 5, 100}};
    // The first range bounds x and the second bounds z; the third is 0, so y stays exactly 5.
    const AuPathRecord record{one, 1, 2.0f, 3.0f, 0.0f};
    for (int i = 0; i < 50; ++i)
    {
        SUser user;
        CAuPositionPath* path = Play(&record, 1, 0, &user);
        EXPECT_LE(std::abs(user.at[0] - 5), 2.0f);
        EXPECT_LE(std::abs(user.at[2] - 5), 3.0f);
        EXPECT_EQ(user.at[1], 5.0f);
        const Point start = user.at;
        // Three frames stay within the five that 100 ms lasts. An equal position shows that the
        // random offset is not drawn again each frame.
        RunTo(AuEngine().frameCount + 3);
        EXPECT_EQ(user.at, start) << "a single vertex keeps the emitter there";
        m_paths.RemoveUser(path, &user);
    }
}

// With a maximum of 2 the third CreatePath returns null. The two paths are never removed one by
// one, so Term has to deal with them.
TEST_F(Paths, TheManagerHoldsAtMostItsMaximum)
{
    CAuPathManager small;
    ASSERT_EQ(small.Init(2), kAuSuccess);
    EXPECT_NE(small.CreatePath(), nullptr);
    EXPECT_NE(small.CreatePath(), nullptr);
    EXPECT_EQ(small.CreatePath(), nullptr);
    small.Term();
}
} // namespace
} // namespace NZyrEngine
