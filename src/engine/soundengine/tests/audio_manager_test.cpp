/*
 * Exercises the message queue between game calls and the audio step, and the delayed actions that
 * posts leave behind. A call writes a message; Render closes the waiting messages with a marker
 * and handles them up to it, so a test makes its calls, renders and then reads the managers. The
 * derived fixtures change settings in Configure to reach limits such as a full queue. Delays are
 * in samples, 1,024 to a frame, and m_launches holds the launches with their frame, sample offset
 * and playing id.
 */
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/sound_engine_state.h"
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u16 kOnObject = kAuActionPlay;   // bit 0 set: needs a game object
constexpr u16 kObjectless = 0x0102;        // bit 0 clear
constexpr u32 kFrame = 1024;

using AudioManager = AuEngineFixture;

TEST_F(AudioManager, RenderOnAnEmptyQueueQueuesNoMarkerAndWakesNothing)
{
    Render();
    EXPECT_TRUE(g_auAudioManager->QueueEmpty());
    EXPECT_EQ(g_auAudioManager->ProcessedMessages(), 0u);
    EXPECT_EQ(g_auAudioManager->RenderRequests(), 0u);
    // A wait of 0 only polls, so the timeout means that the event was not set.
    EXPECT_EQ(CSysEvent::Wait(&AuWakeEvent(), 0), kWaitTimeout);
    // Each call still renders one frame in single step.
    EXPECT_EQ(AuEngine().frameCount, 1u);
    EXPECT_EQ(AuNullPipelineStats().framesRendered, 1u);
}

class IdleOutput : public AuEngineFixture
{
protected:
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings&) override { settings.keepAliveTime = 0; }
};

TEST_F(IdleOutput, AStepWithoutFramesStillProcessesMessagesAndStartsTheKeepAlive)
{
    // With the timer mode off a step gets no frame to render. The messages must still be handled,
    // which the second object in the registry shows.
    AuNullPipelineSetTimerMode(false);
    AU::SoundEngine::RegisterGameObj(41);
    Render();
    EXPECT_EQ(g_auGameObjectRegistry->Count(), 2u);
    EXPECT_EQ(AuEngine().frameCount, 0u);
    EXPECT_EQ(AuNullPipelineStats().framesRendered, 0u);
    // With a keep-alive time of 0 the first idle step asks for the keep-alive output.
    EXPECT_EQ(AuNullPipelineStats().keepAliveStarts, 1u);
    AuNullPipelineSetTimerMode(true);
    Render();
    EXPECT_EQ(AuEngine().frameCount, 1u);
}

TEST_F(AudioManager, MessagesWaitForTheRenderMarker)
{
    EXPECT_EQ(AU::SoundEngine::RegisterGameObj(40), kAuSuccess);
    EXPECT_FALSE(g_auAudioManager->QueueEmpty());
    EXPECT_FALSE(g_auAudioManager->ProcessMsgQueue(false)) << "no marker yet";
    EXPECT_EQ(g_auGameObjectRegistry->Count(), 1u);
    Render();
    EXPECT_EQ(g_auGameObjectRegistry->Count(), 2u);
    EXPECT_TRUE(g_auAudioManager->QueueEmpty());
    EXPECT_EQ(g_auAudioManager->ProcessedMessages(), 2u) << "the message and the marker";
}

class SmallQueue : public AuEngineFixture
{
protected:
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings&) override
    {
        settings.messageQueueSize = 1024;
    }
};

TEST_F(SmallQueue, AMessageThatNoLongerFitsGoesToTheStartAfterAWrapMessage)
{
    // Move the read position away from the start.
    for (u64 id = 1; id <= 10; ++id)
        AU::SoundEngine::RegisterGameObj(id);
    Render();
    const u32 size = sizeof(AuMsgGameObject);
    u64 id = 100;
    // Fills the queue until the rest is too short for one more message with 4 bytes to spare. The
    // check below makes sure that the 8 bytes of a wrap header still fit.
    while (g_auAudioManager->QueueEnd() - g_auAudioManager->WritePosition() > static_cast<i64>(size + 4))
        AU::SoundEngine::RegisterGameObj(++id);
    u8* wrapAt = g_auAudioManager->WritePosition();
    ASSERT_GE(g_auAudioManager->QueueEnd() - wrapAt, 8);
    AU::SoundEngine::RegisterGameObj(++id);
    // Nothing has been rendered since, so the raw bytes can be read in place: the wrap message
    // stands where the last registration did not fit, and that registration went to the start.
    const auto* wrap = reinterpret_cast<const AuMsgHeader*>(wrapAt);
    EXPECT_EQ(wrap->size, 8u);
    EXPECT_EQ(wrap->type, kAuMsgWrap);
    const auto* moved = reinterpret_cast<const AuMsgGameObject*>(g_auAudioManager->QueueStart());
    EXPECT_EQ(moved->header.type, kAuMsgRegisterGameObj);
    EXPECT_EQ(moved->gameObject, id);
    Render();
    EXPECT_EQ(g_auGameObjectRegistry->Count(), 1u + 10u + (id - 100));
}

TEST_F(SmallQueue, BlockedWritersDrainHalfTheQueueThemselves)
{
    // Nobody renders while 4 threads register 300 objects each through a 1 KiB queue: writers that find it full
    // drain it under the global lock.
    std::vector<std::thread> threads;
    for (u64 t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // The thread number keeps the ids apart, thread 1 using 1001 to 1300, so each lost
            // registration would lower the final count.
            for (u64 i = 0; i < 300; ++i)
                AU::SoundEngine::RegisterGameObj(1 + t * 1000 + i);
        });
    for (std::thread& thread : threads)
        thread.join();
    Render();
    EXPECT_EQ(g_auGameObjectRegistry->Count(), 1u + 1200u);
}

TEST_F(SmallQueue, MultiplePositionsBeyondAQuarterOfTheQueueAreRefused)
{
    AU::SoundEngine::RegisterGameObj(9);
    std::vector<AuEmitterPosition> positions(100, AuEmitterPosition{{1, 2, 3}, {0, 0, 1}});
    EXPECT_EQ(AU::SoundEngine::SetMultiplePositions(9, positions.data(), 3, 3), kAuInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::SetMultiplePositions(9, nullptr, 3, 0), kAuInvalidParameter);
    // 1,024 / 4 = 256 bytes: 9 positions (236 bytes, 240 rounded, + 4) pass, 10 (264 + 4) don't.
    EXPECT_EQ(AuMultiplePositionsSize(9), 236u);
    EXPECT_EQ(AU::SoundEngine::SetMultiplePositions(9, positions.data(), 10, 1), kAuInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::SetMultiplePositions(9, positions.data(), 9, 1), kAuSuccess);
    Render();
    CAuGameObject* object = g_auGameObjectRegistry->GetObjectAndAddRef(9);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->PositionCount(), 9u);
    EXPECT_EQ(object->Positions()[8].position.z, 3.0f);
    object->Release();
}

TEST_F(SmallQueue, ACallbackThatFillsTheQueueDrainsItFromInsideTheDrain)
{
    // The event's end callback runs while its post is processed, and registers far more objects than the 1 KiB
    // queue holds: its writes drain the queue from inside the drain that runs the callback.
    static u32 registered = 0;
    // The lambda captures nothing, so that it can be passed as a plain function, and counts in a
    // static instead. That has to be cleared here because it keeps its value if the test runs
    // again.
    registered = 0;
    MakeEvent(30, {{kObjectless, 0}});
    auto flood = [](u32, AuCallbackInfo*) {
        for (u64 id = 1; id <= 200; ++id)
            if (AU::SoundEngine::RegisterGameObj(5000 + id) == kAuSuccess)
                ++registered;
    };
    for (u64 id = 1; id <= 20; ++id)
        AU::SoundEngine::RegisterGameObj(id);
    AU::SoundEngine::PostEvent(30, kAuGlobalGameObject, 1, flood);
    // These messages lie behind the post when its callback starts the inner drain. None may be
    // lost, and the post must not be handled a second time, which the counts below check.
    for (u64 id = 21; id <= 30; ++id)
        AU::SoundEngine::RegisterGameObj(id);
    Render(3);
    EXPECT_EQ(registered, 200u);
    EXPECT_EQ(g_auGameObjectRegistry->Count(), 1u + 30u + 200u);
    ASSERT_EQ(m_launches.size(), 1u);
}

class LargeQueue : public AuEngineFixture
{
protected:
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings&) override
    {
        // A quarter of 1 MiB is 262,144 bytes, more than the 65,535 a 16-bit size can hold, so in
        // this fixture the size field is the limit that is met first.
        settings.messageQueueSize = 1 << 20;
        settings.defaultPoolSize = 4 << 20;
    }
};

TEST_F(LargeQueue, MultiplePositionsOverTheSizeFieldAreRefused)
{
    std::vector<AuEmitterPosition> positions(3000);
    // 2,729 positions still fit the 16-bit size field; 2,730 would wrap it.
    EXPECT_LE(AuMultiplePositionsSize(2729), 65535u);
    EXPECT_GT(AuMultiplePositionsSize(2730), 65535u);
    EXPECT_EQ(AU::SoundEngine::SetMultiplePositions(9, positions.data(), 2730, 1), kAuInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::SetMultiplePositions(9, positions.data(), 2729, 1), kAuSuccess);
    Render();
}

TEST_F(AudioManager, ActionsUnderOneFrameRunWhileThePostIsProcessed)
{
    MakeEvent(1, {{kObjectless, 100}});
    const u32 playingId = AU::SoundEngine::PostEvent(1, kAuGlobalGameObject);
    EXPECT_NE(playingId, 0u);
    Render();
    ASSERT_EQ(m_launches.size(), 1u);
    EXPECT_EQ(m_launches[0].frame, 0u);
    EXPECT_EQ(m_launches[0].sampleOffset, 100u);
    EXPECT_EQ(m_launches[0].playingId, playingId);
    EXPECT_EQ(g_auAudioManager->PendingCount(), 0u);
    EXPECT_EQ(g_auPlayingManager->ActiveCount(), 0u) << "the playing id ended with its last action";
}

TEST_F(AudioManager, EqualDelaysLaunchInListOrderAtTheirFrame)
{
    // 2 * 1,024 + 5 falls due in frame 2 at sample 5, and 1,024 in frame 1, so the last action in
    // the list launches first.
    MakeEvent(2, {{kObjectless, 2 * kFrame + 5}, {kObjectless, 2 * kFrame + 5}, {kObjectless, kFrame}});
    AU::SoundEngine::PostEvent(2, kAuGlobalGameObject);
    // A render step launches what falls due in the frame after the one it rendered before it ends.
    Render();
    ASSERT_EQ(m_launches.size(), 1u);
    // Action ids are the event id times 100 plus the place in the list, so 203 is the third action
    // of event 2.
    EXPECT_EQ(m_launches[0].actionId, 203u);
    EXPECT_EQ(m_launches[0].frame, 1u);
    Render();
    ASSERT_EQ(m_launches.size(), 3u);
    EXPECT_EQ(m_launches[1].actionId, 201u);
    EXPECT_EQ(m_launches[2].actionId, 202u);
    EXPECT_EQ(m_launches[1].frame, 2u);
    EXPECT_EQ(m_launches[1].sampleOffset, 5u);
}

TEST_F(AudioManager, PostsForUnregisteredObjectsRunOnlyObjectlessActions)
{
    MakeEvent(3, {{kOnObject, 0}, {kObjectless, 0}});
    // Object 77 is not registered, so only the second action runs, and its launch records an
    // object id with all bits set. The post for 78 runs both actions, which makes 3 launches.
    AU::SoundEngine::PostEvent(3, 77);
    AU::SoundEngine::RegisterGameObj(78);
    AU::SoundEngine::PostEvent(3, 78);
    Render();
    ASSERT_EQ(m_launches.size(), 3u);
    EXPECT_EQ(m_launches[0].actionId, 302u);
    EXPECT_EQ(m_launches[0].gameObject, ~0ull);
    EXPECT_EQ(m_launches[1].actionId, 301u);
    EXPECT_EQ(m_launches[1].gameObject, 78u);
}

TEST_F(AudioManager, TwoPausesNeedTwoResumesAndTheDelayLeftIsKept)
{
    AU::SoundEngine::RegisterGameObj(10);
    MakeEvent(4, {{kOnObject, 10 * kFrame}});
    AU::SoundEngine::PostEvent(4, 10);
    Render(3); // frames 0-2; the action is due at frame 10
    AU::SoundEngine::ExecuteActionOnEvent(4, AuActionOnEventType_Pause);
    AU::SoundEngine::ExecuteActionOnEvent(4, AuActionOnEventType_Pause);
    Render(); // paused at frame 3, 7 frames left
    EXPECT_EQ(g_auAudioManager->PausedCount(), 1u);
    AU::SoundEngine::ExecuteActionOnEvent(4, AuActionOnEventType_Resume);
    Render(6); // frames 4-9
    EXPECT_TRUE(m_launches.empty());
    EXPECT_EQ(g_auAudioManager->PausedCount(), 1u);
    AU::SoundEngine::ExecuteActionOnEvent(4, AuActionOnEventType_Resume);
    Render(6); // resumed at frame 10: due at 17
    EXPECT_TRUE(m_launches.empty());
    // The six steps before rendered frames 10 to 15 and launched up to what is due in 16. This one
    // renders 16 and launches what is due in 17: frame 10, where the action resumed, plus the 7
    // frames it had left.
    Render();
    ASSERT_EQ(m_launches.size(), 1u);
    EXPECT_EQ(m_launches[0].frame, 17u);
}

TEST_F(AudioManager, StopOnAnEventDropsItsPendingActions)
{
    MakeEvent(5, {{kObjectless, 4 * kFrame}});
    const u32 first = AU::SoundEngine::PostEvent(5, kAuGlobalGameObject);
    const u32 second = AU::SoundEngine::PostEvent(5, kAuGlobalGameObject);
    EXPECT_EQ(second, first + 1);
    Render();
    EXPECT_EQ(g_auAudioManager->PendingCount(), 2u);
    // The last argument limits the stop to the first post, so the second one's action still
    // launches.
    AU::SoundEngine::ExecuteActionOnEvent(5, AuActionOnEventType_Stop, kAuGlobalGameObject, 0, 4, first);
    Render(5);
    ASSERT_EQ(m_launches.size(), 1u);
    EXPECT_EQ(m_launches[0].playingId, second);
}

// Records the file name of the first external source its launches see.
class CSourceAction : public CAuAction
{
public:
    CSourceAction(u32 id, u32 delay, std::vector<std::u16string>* seen) : CAuAction(id, 0x0102, delay, 1), m_seen(seen) {}
    void Execute(AuPendingAction& record) override
    {
        // Reads the second entry, the one to which the test gives a file name. A missing or
        // shorter array records an empty string, which makes the comparison fail.
        const AuPostSourceArray* sources = record.custom.sources;
        m_seen->push_back(sources && sources->count > 1 ? sources->entries[1].fileName : u"");
    }

private:
    std::vector<std::u16string>* m_seen;
};

TEST_F(AudioManager, ExternalSourcesAreCopiedAndSharedByThePostsActions)
{
    std::vector<std::u16string> seen;
    CAuEvent* event = AuNew<CAuEvent>(20u);
    event->AddToIndex();
    for (u32 i = 0; i < 2; ++i)
    {
        // The first action has no delay and the second waits 3 frames, so the copied sources must
        // outlive the first launch.
        auto* action = AuNew<CSourceAction>(2001 + i, i * 3 * kFrame, &seen);
        action->AddToIndex();
        event->AddAction(action);
        // The event holds the action from here on, so the reference from its creation is given
        // back.
        action->Release();
    }
    m_objects.push_back(event);
    std::u16string name = u"voice_line_07.wem";
    const AuExternalSource sources[2] = {{1, 2, nullptr, nullptr, 0}, {3, 4, name.c_str(), nullptr, 0}};
    EXPECT_NE(AU::SoundEngine::PostEvent(20, kAuGlobalGameObject, 0, nullptr, nullptr, 2, sources), 0u);
    EXPECT_EQ(AU::SoundEngine::PostEvent(20, kAuGlobalGameObject, 0, nullptr, nullptr, 2, nullptr), 0u);
    // Changed before any frame is rendered: a stored pointer to the game's string would now show
    // this text.
    name = u"overwritten by the game";
    Render(4);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], u"voice_line_07.wem");
    EXPECT_EQ(seen[1], u"voice_line_07.wem");
}

TEST_F(AudioManager, UnknownEventsQueueNothing)
{
    EXPECT_EQ(AU::SoundEngine::PostEvent(12345, kAuGlobalGameObject), 0u);
    EXPECT_EQ(AU::SoundEngine::ExecuteActionOnEvent(12345, AuActionOnEventType_Stop), kAuFail);
    EXPECT_EQ(AU::SoundEngine::SeekOnEvent(12345, 1, 100), kAuFail);
    EXPECT_TRUE(g_auAudioManager->QueueEmpty());
}

TEST_F(AudioManager, TermReleasesQueuedAndPendingWork)
{
    // The fixture's tear-down checks that nothing is left: a post still queued, a pending action, a paused one.
    MakeEvent(6, {{kObjectless, 8 * kFrame}, {kObjectless, 9 * kFrame}});
    AU::SoundEngine::PostEvent(6, kAuGlobalGameObject);
    Render();
    AU::SoundEngine::ExecuteActionOnEvent(6, AuActionOnEventType_Pause);
    Render();
    // This post, the seek and the position stay queued, as no frame is rendered after them.
    AU::SoundEngine::PostEvent(6, kAuGlobalGameObject);
    AuEmitterPosition position{};
    AU::SoundEngine::SeekOnEvent(6, 1, 0.5f);
    AU::SoundEngine::SetPosition(3, position);
    EXPECT_EQ(g_auAudioManager->PausedCount(), 2u);
}
} // namespace
} // namespace NZyrEngine
