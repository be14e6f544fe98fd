/*
 * Checks the plug-in registry and the notices for audio output devices. The registry tests store
 * creator functions under a three-part key, then ask for an object by the packed key and compare
 * both the result code and the pointer. The device tests push SDL events by hand and follow them
 * to a running change count, the null pipeline's statistics and the event that wakes the audio
 * thread.
 */
#include "engine/soundengine/core/device_notify.h"
#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/core/sound_engine_state.h"
#include "engine_fixture.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace NZyrEngine
{
namespace
{
// Only the address matters: a result equal to &g_object proves that MakeObject ran.
int g_object = 0;
void* MakeObject(void*) { return &g_object; }
void* MakeNothing(void*) { return nullptr; }

using PluginRegistry = AuEngineFixture;

TEST_F(PluginRegistry, KeysCombineIdCompanyAndType)
{
    EXPECT_EQ(AuPluginKey(2, 0, 1), (1u << 16) + 2u);
    // The first number fills the low bits, the second starts at bit 4 and the third at bit 16:
    // 458752 + 80 + 3 = 458835.
    EXPECT_EQ(AuPluginKey(3, 5, 7), (7u << 16) + (5u << 4) + 3u);
    EXPECT_NE(AuPluginKey(3, 5, 7), AuPluginKey(3, 6, 7));
}

TEST_F(PluginRegistry, RegistrationAndCreation)
{
    EXPECT_EQ(AU::SoundEngine::RegisterPlugin(3, 0, 100, &MakeObject, nullptr), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::RegisterPlugin(3, 0, 100, &MakeObject, nullptr), kAuFail);
    // The first creator is required, while the second may be null, as the first registration
    // shows.
    EXPECT_EQ(AU::SoundEngine::RegisterPlugin(3, 0, 101, nullptr, &MakeObject), kAuInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::RegisterPlugin(3, 1, 100, &MakeNothing, &MakeObject), kAuSuccess);
    void* out = &out;
    EXPECT_EQ(AuPluginRegistry::CreatePluginInstance(nullptr, AuPluginKey(3, 0, 100), &out), kAuSuccess);
    EXPECT_EQ(out, &g_object);
    EXPECT_EQ(AuPluginRegistry::CreatePluginParams(nullptr, AuPluginKey(3, 0, 100), &out), kAuSuccess);
    // out still held &g_object from the call before, so null here was written by this call.
    EXPECT_EQ(out, nullptr) << "no parameter creator: success without an object";
    EXPECT_EQ(AuPluginRegistry::CreatePluginInstance(nullptr, AuPluginKey(3, 1, 100), &out), kAuFail);
    EXPECT_EQ(AuPluginRegistry::CreatePluginParams(nullptr, AuPluginKey(3, 1, 100), &out), kAuSuccess);
    EXPECT_EQ(out, &g_object);
    // This key was never registered. The failed call must also clear out, which held &g_object.
    EXPECT_EQ(AuPluginRegistry::CreatePluginInstance(nullptr, AuPluginKey(3, 2, 100), &out), kAuFail);
    EXPECT_EQ(out, nullptr);
    // Unlike a plug-in, a codec needs both creators. Its key has 1 as the first number.
    EXPECT_EQ(AU::SoundEngine::RegisterCodec(0, 2, &MakeObject, nullptr), kAuInvalidParameter);
    EXPECT_EQ(AU::SoundEngine::RegisterCodec(0, 2, &MakeObject, &MakeNothing), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::RegisterCodec(0, 2, &MakeObject, &MakeNothing), kAuFail);
    EXPECT_EQ(AuPluginRegistry::CreateCodecSource(nullptr, 1, AuPluginKey(1, 0, 2)), &g_object);
    EXPECT_EQ(AuPluginRegistry::CreateCodecSource(nullptr, 3, AuPluginKey(1, 0, 2)), nullptr);
    EXPECT_EQ(AuPluginRegistry::CreateCodecSource(nullptr, 1, AuPluginKey(1, 0, 3)), nullptr);
}

class DeviceNotices : public AuEngineFixture
{
protected:
    void SetUp() override
    {
        // Set before the engine starts, so that SDL's event side can come up without a display.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        AuEngineFixture::SetUp();
    }
    static void Push(u32 type, u8 capture)
    {
        SDL_Event event{};
        event.type = type;
        event.adevice.type = type;
        event.adevice.which = 0;
        event.adevice.iscapture = capture;
        // SDL calls event watchers during the push, so the notice has been taken before the flush
        // empties the queue.
        SDL_PushEvent(&event);
        SDL_FlushEvent(type);
    }
};

TEST_F(DeviceNotices, OutputDeviceEventsWakeTheAudioThreadAndCaptureEventsDoNot)
{
    const u64 before = AuDeviceChangeCount();
    // A timeout of 0 only polls: no wake-up may be pending before the first event.
    EXPECT_EQ(CSysEvent::Wait(&AuWakeEvent(), 0), kWaitTimeout);
    Push(SDL_AUDIODEVICEADDED, 1);
    Push(SDL_AUDIODEVICEREMOVED, 1);
    EXPECT_EQ(AuDeviceChangeCount(), before);
    EXPECT_EQ(CSysEvent::Wait(&AuWakeEvent(), 0), kWaitTimeout);
    Push(SDL_AUDIODEVICEADDED, 0);
    EXPECT_EQ(AuDeviceChangeCount(), before + 1);
    EXPECT_EQ(AuNullPipelineStats().deviceChanges, 1u);
    EXPECT_EQ(CSysEvent::Wait(&AuWakeEvent(), 0), kWaitSignalled);
    Push(SDL_AUDIODEVICEREMOVED, 0);
    EXPECT_EQ(AuDeviceChangeCount(), before + 2);
}

TEST_F(DeviceNotices, NoticesStopAtTerm)
{
    AU::SoundEngine::Term();
    const u64 before = AuDeviceChangeCount();
    SDL_InitSubSystem(SDL_INIT_EVENTS);
    Push(SDL_AUDIODEVICEADDED, 0);
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    EXPECT_EQ(AuDeviceChangeCount(), before);
}

TEST_F(DeviceNotices, DeviceIdsAreTheLowerCasedNameHashes)
{
    EXPECT_EQ(AuDeviceIdFromDeviceName("Speakers"), AU::SoundEngine::GetIDFromString("speakers"));
    EXPECT_EQ(AU::GetDeviceIdFromName("no such device at all"), ~0u);
    EXPECT_EQ(AU::GetDeviceIdFromName(nullptr), ~0u);
    // The dummy driver names its one output device; a part of the name finds it.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
    const int count = SDL_GetNumAudioDevices(0);
    // The name is copied before the audio subsystem closes, because SDL owns the returned text.
    const std::string name = count > 0 && SDL_GetAudioDeviceName(0, 0) ? SDL_GetAudioDeviceName(0, 0) : "";
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (name.size() < 4)
        GTEST_SKIP() << "the dummy audio driver lists no named output device";
    EXPECT_EQ(AU::GetDeviceIdFromName(name.substr(1, 3).c_str()), AuDeviceIdFromDeviceName(name.c_str()));
}
} // namespace
} // namespace NZyrEngine
