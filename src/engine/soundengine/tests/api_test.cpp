/*
 * Checks the engine's public calls group by group: argument checks and return codes, then the
 * effect seen in the managers. Calls such as RegisterGameObj and SetState only queue a message, so
 * the tests call Render before they read the result. The name and random tests use plain TEST,
 * while the others run on the engine that AuEngineFixture provides. An object fetched with
 * GetObjectAndAddRef is released at the end of its test.
 */
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace NZyrEngine
{
namespace
{
// 32-bit FNV-1 of the bytes as given, written apart from the engine's hashing.
u32 ReferenceFnv1(const std::string& bytes)
{
    // FNV-1 multiplies before the xor; the other order would be FNV-1a and give other ids. The
    // bytes are read as unsigned, since a negative char would flip the upper bits of the hash too.
    u32 hash = 2166136261u;
    for (unsigned char c : bytes)
        hash = (hash * 16777619u) ^ c;
    return hash;
}

TEST(NameIds, HashTheLowerCasedNameWithFnv1)
{
    EXPECT_EQ(AU::SoundEngine::GetIDFromString("none"), 0x2CA33BDBu);
    EXPECT_EQ(AU::SoundEngine::GetIDFromString("NONE"), 0x2CA33BDBu);
    // A null name gives id 0. The casts pick the overload, which a bare nullptr would leave
    // ambiguous.
    EXPECT_EQ(AU::SoundEngine::GetIDFromString(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(AU::SoundEngine::GetIDFromString(static_cast<const char16_t*>(nullptr)), 0u);
    EXPECT_EQ(AU::SoundEngine::GetIDFromString("Play_Footstep"), ReferenceFnv1("play_footstep"));
    EXPECT_EQ(AU::SoundEngine::GetIDFromString(u"Play_Footstep"), ReferenceFnv1("play_footstep"));
    // Names count up to 259 characters: 300 letters hash like the first 259, so longer names that
    // differ only after that share an id.
    const std::string longName(300, 'Q');
    EXPECT_EQ(AU::SoundEngine::GetIDFromString(longName.c_str()), ReferenceFnv1(std::string(259, 'q')));
    // Wide names become UTF-8: e-acute is two bytes.
    EXPECT_EQ(AU::SoundEngine::GetIDFromString(u"Caf\u00e9"), ReferenceFnv1("caf\xc3\xa9"));
}

TEST(RandomSource, SeedsRepeatAndValuesStayInRange)
{
    AU::SoundEngine::SeedRandom(42);
    std::vector<i32> first;
    for (int i = 0; i < 1000; ++i)
        first.push_back(AuRand());
    AU::SoundEngine::SeedRandom(42);
    bool different = false;
    for (int i = 0; i < 1000; ++i)
    {
        EXPECT_EQ(AuRand(), first[i]);
        EXPECT_GE(first[i], 0);
        EXPECT_LE(first[i], kAuRandMax);
        // Guards against a generator that repeats one value, which would pass the checks above.
        different = different || first[i] != first[0];
    }
    EXPECT_TRUE(different);
    // Another thread has a state of its own: seeding it leaves this thread's sequence alone.
    AU::SoundEngine::SeedRandom(42);
    // This draw is first[0]. If seeding in the other thread reached this one, the next draw would
    // start the sequence of seed 7 instead of giving first[1]; join makes sure the seeding has
    // happened by then.
    AuRand();
    std::thread([] { AU::SoundEngine::SeedRandom(7); }).join();
    EXPECT_EQ(AuRand(), first[1]);
}

using Api = AuEngineFixture;

TEST_F(Api, TheStateNoneIsStoredAsZero)
{
    // The group a first bank's settings would declare; states of undeclared groups are not kept.
    ASSERT_EQ(g_auStateManager->AddStateGroup(AU::SoundEngine::GetIDFromString("weather")), kAuSuccess);
    AU::SoundEngine::SetState("Other", "Rain");
    AU::SoundEngine::SetState("Weather", "Rain");
    Render();
    u32 state = 1;
    EXPECT_EQ(AU::SoundEngine::GetState(AU::SoundEngine::GetIDFromString("weather"), &state), kAuSuccess);
    EXPECT_EQ(state, AU::SoundEngine::GetIDFromString("rain"));
    // The hash of this name is 0x2CA33BDB, yet the manager keeps 0, so setting NONE reads the same
    // as a group that is not known.
    AU::SoundEngine::SetState("Weather", "NONE");
    Render();
    AU::SoundEngine::GetState(AU::SoundEngine::GetIDFromString("weather"), &state);
    EXPECT_EQ(state, 0u);
    AU::SoundEngine::GetState(12345, &state);
    EXPECT_EQ(state, 0u);
    AU::SoundEngine::GetState(AU::SoundEngine::GetIDFromString("other"), &state);
    EXPECT_EQ(state, 0u);
}

TEST_F(Api, GameObjectArgumentsAreChecked)
{
    EXPECT_EQ(AU::SoundEngine::RegisterGameObj(0), kAuInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::RegisterGameObj(kAuGlobalGameObject), kAuInvalidParameter);
    // The listener mask has eight bits: 255 names all eight and passes below, 256 would be a
    // ninth.
    EXPECT_EQ(AU::SoundEngine::RegisterGameObj(5, 256), kAuInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::UnregisterGameObj(0), kAuFail);
    EXPECT_EQ(AU::SoundEngine::SetPosition(0, AuEmitterPosition{}), kAuFail);
    EXPECT_EQ(AU::SoundEngine::SetActiveListeners(5, 256), kAuInvalidParameter);
    // The calls refused above must leave no message behind.
    EXPECT_TRUE(g_auAudioManager->QueueEmpty());
    EXPECT_EQ(AU::SoundEngine::RegisterGameObj(5, 255), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::RegisterGameObj(6, 1), kAuSuccess);
    Render();
    EXPECT_EQ(g_auGameObjectRegistry->Count(), 3u);
    EXPECT_EQ(AU::SoundEngine::UnregisterGameObj(kAuGlobalGameObject), kAuSuccess);
    Render();
    EXPECT_EQ(g_auGameObjectRegistry->Count(), 0u) << "every object, the engine's own included";
}

TEST_F(Api, AuxSendsAreLimitedToFourInOneMessage)
{
    AU::SoundEngine::RegisterGameObj(5);
    Render();
    const AuAuxSend sends[5] = {{11, 0.1f}, {12, 0.2f}, {13, 0.3f}, {14, 0.4f}, {15, 0.5f}};
    EXPECT_EQ(AU::SoundEngine::SetAuxSends(5, sends, 5), kAuInvalidParameter);
    // Read after the refused call, so a message queued by that call would raise the difference
    // below to 3.
    const u64 before = g_auAudioManager->ProcessedMessages();
    EXPECT_EQ(AU::SoundEngine::SetAuxSends(5, sends, 4), kAuSuccess);
    Render();
    EXPECT_EQ(g_auAudioManager->ProcessedMessages() - before, 2u) << "one message and the marker";
    CAuGameObject* object = g_auGameObjectRegistry->GetObjectAndAddRef(5);
    ASSERT_NE(object, nullptr);
    for (u32 i = 0; i < 4; ++i)
    {
        EXPECT_EQ(object->AuxSend(i).busId, 11 + i);
        EXPECT_EQ(object->AuxSend(i).level, sends[i].level);
    }
    object->Release();
}

// A smaller number outranks a larger one, and an outranked call still returns success but changes
// nothing. Here 3 sets -96.3, 2 sets -40, the next 3 is ignored and 1 sets -30.
TEST_F(Api, VolumeThresholdKeepsTheLowestPriorityNumber)
{
    EXPECT_EQ(AU::SoundEngine::SetVolumeThreshold(-100.0f, 2), kAuInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::SetVolumeThreshold(1.0f, 2), kAuInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::SetVolumeThreshold(std::numeric_limits<f32>::quiet_NaN(), 2), kAuInvalidParameter);
    // Init resets the precedence to 3: a setting of precedence 3 holds.
    EXPECT_EQ(AU::SoundEngine::SetVolumeThreshold(-96.3f, 3), kAuSuccess);
    EXPECT_FLOAT_EQ(AU::SoundEngine::GetVolumeThresholdDb(), -96.3f);
    EXPECT_EQ(AU::SoundEngine::SetVolumeThreshold(-40.0f, 2), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::SetVolumeThreshold(-20.0f, 3), kAuSuccess);
    EXPECT_FLOAT_EQ(AU::SoundEngine::GetVolumeThresholdDb(), -40.0f);
    EXPECT_NEAR(AU::SoundEngine::GetVolumeThresholdLinear(), 0.01f, 1e-4f);
    EXPECT_EQ(AU::SoundEngine::SetVolumeThreshold(-30.0f, 1), kAuSuccess);
    EXPECT_FLOAT_EQ(AU::SoundEngine::GetVolumeThresholdDb(), -30.0f);
    EXPECT_EQ(AU::SoundEngine::SetMaxVoices(0, 1), kAuInvalidParameter);
    // The voice limit has a precedence of its own: the threshold stands at 1 by now, yet 2 still
    // takes effect. The refused 0 above left no trace, although it came with precedence 1.
    EXPECT_EQ(AU::SoundEngine::SetMaxVoices(64, 2), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::SetMaxVoices(32, 3), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::GetMaxVoices(), 64u);
}

TEST_F(Api, PlayPositionsNeedAnOutputAndAKnownPost)
{
    EXPECT_EQ(AU::SoundEngine::GetSourcePlayPosition(1, nullptr), kAuInvalidParameter);
    u32 ms = 5;
    EXPECT_EQ(AU::SoundEngine::GetSourcePlayPosition(12345, &ms), kAuFail);
    EXPECT_EQ(ms, 0u);
}

TEST_F(Api, ANewRunStartsFromTheDefaultThresholdAndVoiceLimit)
{
    ASSERT_EQ(AU::SoundEngine::SetMaxVoices(12, 1), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetVolumeThreshold(-30.0f, 1), kAuSuccess);
    AU::SoundEngine::Term();
    ASSERT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::GetMaxVoices(), 256u);
    EXPECT_FLOAT_EQ(AU::SoundEngine::GetVolumeThresholdDb(), -96.3f);
    // This is exactly 2^-16 and not the conversion of -96.3 dB, which is about 0.00001531 and
    // would fail the exact comparison.
    EXPECT_EQ(AU::SoundEngine::GetVolumeThresholdLinear(), 0.0000152587890625f);
}

TEST_F(Api, PlatformNameIsKeptFromTheFirstCall)
{
    EXPECT_EQ(AU::SoundEngine::CheckPlatformName("Linux"), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::CheckPlatformName("Linux"), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::CheckPlatformName("Windows"), kAuPlatformMismatch);
}

TEST_F(Api, UnknownGameParametersGiveKindThree)
{
    f32 value = 5;
    // The kind goes in as the scope asked for and comes back as the scope the value was found in;
    // 3 means that no value was found.
    u32 kind = 0;
    EXPECT_EQ(AU::SoundEngine::GetGameParamValue(99, 1, &value, &kind), kAuSuccess);
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(kind, 3u);
    kind = 2;
    EXPECT_EQ(AU::SoundEngine::GetGameParamValue(99, 1, &value, &kind), kAuSuccess);
    EXPECT_EQ(kind, 3u);
    EXPECT_EQ(AU::SoundEngine::SetGameParamValue(99, 1.0f, 1, 100), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::ResetGameParamValue(99), kAuSuccess);
    Render();
}

TEST_F(Api, GameParameterValuesComeFromTheNarrowestScope)
{
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(1), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(2), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetGameParamValue(40, 3.0f, 1), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetGameParamValue(40, 1.0f), kAuSuccess);
    // An object that isn't registered keeps nothing.
    ASSERT_EQ(AU::SoundEngine::SetGameParamValue(40, 9.0f, 3), kAuSuccess);
    Render();
    // Kind 2 is the object's value, 1 the global one and 0 a value that this test did not set.
    // Parameter 40 gives 3.0 for object 1, falls back to the global 1.0 for object 2, and skips
    // the object's value when asked with kind 1. Parameter 131 gives 64 as kind 0 even when kind 2
    // is asked, while 41 has nothing.
    const struct
    {
        u32 id;
        u64 object;
        u32 askedKind;
        f32 value;
        u32 kind;
    } cases[] = {
        {40, 1, 2, 3.0f, 2}, {40, 2, 2, 1.0f, 1}, {40, 1, 1, 1.0f, 1}, {40, 3, 2, 1.0f, 1},
        {131, 1, 0, 64.0f, 0}, {131, 1, 2, 64.0f, 0}, {41, 1, 2, 0.0f, 3},
    };
    for (const auto& c : cases)
    {
        f32 value = -1;
        u32 kind = c.askedKind;
        EXPECT_EQ(AU::SoundEngine::GetGameParamValue(c.id, c.object, &value, &kind), kAuSuccess);
        EXPECT_EQ(value, c.value) << c.id << " on " << c.object << " kind " << c.askedKind;
        EXPECT_EQ(kind, c.kind) << c.id << " on " << c.object << " kind " << c.askedKind;
    }
    // Unregistering the object purges its values.
    ASSERT_EQ(AU::SoundEngine::UnregisterGameObj(1), kAuSuccess);
    // Both messages are handled in order within one frame. The new object 1 must not inherit the
    // 3.0 of the old one, so the global 1.0 is read.
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(1), kAuSuccess);
    Render();
    f32 value = 0;
    u32 kind = 2;
    AU::SoundEngine::GetGameParamValue(40, 1, &value, &kind);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(value, 1.0f);
}

TEST_F(Api, SwitchesAndTriggersReachTheirManagers)
{
    struct STrigger : IAuTriggerListener
    {
        void Triggered(u32 id) override { got.push_back(id); }
        std::vector<u32> got;
    } listener;
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(1), kAuSuccess);
    // The object must exist before it can be fetched below, and registering only queues it.
    Render();
    CAuGameObject* object = g_auGameObjectRegistry->GetObjectAndAddRef(1);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(g_auStateManager->AddTriggerListener(&listener, object), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetSwitch(5, 0x55, 1), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::PostTrigger(6, 1), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::PostTrigger(7, 2), kAuSuccess); // no such object: nobody
    Render();
    EXPECT_EQ(g_auSwitchManager->GetSwitch(5, AuGameParamKey::ForObject(object)), 0x55u);
    EXPECT_EQ(g_auSwitchManager->GetSwitch(5, AuGameParamKey{}), 0u);
    EXPECT_EQ(listener.got, (std::vector<u32>{6}));
    // The listener lives on this test's stack, so it must be taken out before the test returns.
    g_auStateManager->RemoveTriggerListener(&listener);
    object->Release();
}

TEST_F(Api, ListenerCallsReachTheListenerRecords)
{
    AU::SoundEngine::SetListenerPosition({{0, 2, 2}, {0, 3, 0}, {1, 2, 3}}, 2);
    const f32 offsets[2] = {-6.0f, 0.0f};
    EXPECT_EQ(AU::SoundEngine::SetListenerSpatialization(4, 0, 2, offsets), kAuSuccess);
    AU::SoundEngine::SetPanningRule(1);
    Render();
    // With top (0, 3, 0) normalised to (0, 1, 0), front (0, 2, 2) loses its part along top and
    // becomes (0, 0, 2), then (0, 0, 1). The cross product of the two gives side (1, 0, 0).
    const AuListenerRecord& moved = AuListeners()[2];
    // The front is made orthogonal to the top, then both are normalised.
    EXPECT_FLOAT_EQ(moved.front.z, 1.0f);
    EXPECT_FLOAT_EQ(moved.front.y, 0.0f);
    EXPECT_FLOAT_EQ(moved.top.y, 1.0f);
    EXPECT_FLOAT_EQ(moved.position.z, 3.0f);
    EXPECT_FLOAT_EQ(moved.side.x, 1.0f) << "side = top x front";
    const AuListenerRecord& spatial = AuListeners()[4];
    EXPECT_EQ(spatial.spatialized, 0u);
    ASSERT_NE(spatial.offsetBlock, nullptr);
    const f32* block = static_cast<const f32*>(spatial.offsetBlock);
    EXPECT_EQ(block[0], -6.0f);
    // The exact 10 ^ (-6 / 20) is about 0.501187, outside the tolerance, so this pins the engine's
    // own approximation of the gain.
    EXPECT_NEAR(block[4], 0.500668f, 1e-6f);
    EXPECT_EQ(AuNullPipelineStats().panningRule, 1u);
    EXPECT_EQ(AuNullPipelineStats().panningKey, kAuMainOutputKey);
}

TEST_F(Api, MonitorMessagesAreDropped)
{
    EXPECT_EQ(AU::SoundEngine::PostMonitorMessage("text"), 4u);
}
} // namespace
} // namespace NZyrEngine
