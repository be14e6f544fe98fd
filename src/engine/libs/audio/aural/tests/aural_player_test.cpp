// The Aural back-end: result texts, the host's start and tear-down, and the player over a running sound engine,
// with a bank's tone posted on the global object heard in the output capture.
#include "audio/aural/aural_audio_input.h"
#include "audio/aural/aural_engine.h"
#include "audio/aural/aural_result.h"
#include "audio/aural/aural_sound.h"
#include "audio/aural/aural_sound_emitter.h"
#include "audio/aural/aural_sound_listener.h"
#include "audio/aural/aural_sound_player.h"
#include "containers/named_event.h"
#include "containers/presence_tagged.h"
#include "containers/testing/test_support.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/lowerengine/output_device.h"
#include "nodes/scene_container.h"
#include "resource/factory_registry.h"
#include "tools/bank_writer/bank_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace NZyrEngine
{
namespace
{
namespace BW = BankWriter;

class AuralResultTest : public CErrorDbTest
{
};

// Result 1 is the success code and makes no error. Result 0 is an error of its own, not success,
// and codes without a text share the unknown one.
TEST_F(AuralResultTest, ResultsBecomeAuralErrorsWithTheirTexts)
{
    EXPECT_EQ(ZYR_AURAL_RESULT("AU::SoundEngine::RenderAudio()", 1), kOk);
    EXPECT_EQ(Record(1), nullptr); // success records nothing
    struct Case
    {
        u32 result;
        const char* text;
    } cases[] = {{24, "Unknown Aural error."},
                 {70, "Unknown Aural error."},
                 {83, "Unknown Aural error."},
                 {0xFFFFFFFFu, "Unknown Aural error."},
                 {0, "This feature is not implemented."},
                 {74, "The memory manager should have been initialized at this point."},
                 {75, "The stream manager should have been initialized at this point."},
                 {82, "A play request was rejected due to the MIDI filter parameters."}};
    for (const Case& c : cases)
    {
        const ErrCode code = ZYR_AURAL_RESULT("call", c.result);
        EXPECT_TRUE(IsError(code, kAuralApiCategory, c.text)) << c.result;
        EXPECT_STREQ(AuralResultText(c.result), c.text);
        // ReleaseError takes a pointer to a code it may change, so a copy of the constant is
        // handed over.
        ErrCode release = code;
        ReleaseError(&release);
    }
}

// A world with the Aural back-end installed: error database, tag table, factory registry, scene container.
class AuralPlayerTest : public CErrorDbTest
{
protected:
    // The order matters: the registry and the scene container have to be in place before the
    // back-end is installed, and MakePlayer relies on that back-end to get the Aural class from a
    // generic request.
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_NE(AttachPresenceReg(), nullptr);
        SetFactoryRegistry(&m_registry);
        ASSERT_EQ(m_container.Init(), kOk);
        SetSceneContainer(&m_container);
        InstallAuralBackEnd();
        // The process id in the name keeps test processes that run at the same time from writing
        // to one capture file.
        m_capture = (std::filesystem::temp_directory_path() /
                     ("zyr_aural_" + std::to_string(static_cast<unsigned long>(::getpid())) + ".wav"))
                        .string();
    }
    void TearDown() override
    {
        // The player is shut down and destroyed first, while the registry, container and back-end
        // it was made with are still there. A test may have shut it down already, since a second
        // Shutdown returns kOk. Tests that never made a player skip this step.
        if (m_player)
        {
            EXPECT_EQ(m_player->Shutdown(), kOk);
            DestroyPresence(m_player);
        }
        // These two checks run after each test of the fixture, so a host or a memory manager left
        // behind is reported by the test that left it.
        EXPECT_EQ(GetAuralEngine(), nullptr);
        EXPECT_FALSE(AU::MemoryMgr::IsInitialized());
        UninstallAuralBackEnd();
        SetSceneContainer(nullptr);
        m_container.Shutdown();
        SetFactoryRegistry(nullptr);
        DetachPresenceReg();
        std::filesystem::remove(m_capture);
        CErrorDbTest::TearDown();
    }
    // The request names the generic player class, and the installed back-end makes it an Aural
    // one. The fixture keeps the pointer and destroys the player in TearDown, so a test must not
    // destroy it and should call this once.
    CAuralSoundPlayer* MakePlayer()
    {
        CPresence* made = m_registry.Create(CSoundPlayer::kTypeSymbol, CSoundPlayer::kTypeSymbol);
        EXPECT_NE(made, nullptr);
        EXPECT_TRUE(made->IsKindOf(CAuralSoundPlayer::kTypeCategory, CAuralSoundPlayer::kTypeSymbol));
        m_player = static_cast<CAuralSoundPlayer*>(made);
        return m_player;
    }
    // The global value of a game parameter once the audio thread has applied the queued commands.
    f32 GlobalParameter(const char* name, f32 expected)
    {
        f32 value = -1.0f;
        // Commands are queued, so the value is polled with a render on each try. After 2,000
        // tries, at least two seconds, the last value read is returned, and the mismatch then
        // shows in the caller's own comparison.
        for (u32 tries = 0; tries < 2000; ++tries)
        {
            EXPECT_EQ(m_player->Render(), kOk);
            // Passed by address, so it is set anew on each try in case the call writes to it.
            u32 kind = 1; // the global scope
            AU::SoundEngine::GetGameParamValue(AU::SoundEngine::GetIDFromString(name), kAuGlobalGameObject, &value,
                                               &kind);
            if (std::fabs(value - expected) < 1e-6f)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return value;
    }

    CFactoryRegistry m_registry;
    CSceneContainer m_container;
    // Set by MakePlayer. Null means that TearDown has no player to take down.
    CAuralSoundPlayer* m_player = nullptr;
    std::string m_capture;
    // Banks outlive the sound engine, which may hold them until it stops.
    std::vector<std::unique_ptr<BW::CAlignedBank>> m_banks;
};

// Follows one start and one stop through the three levels: the host, the memory manager and the
// sound engine. Registering a plug-in again is used as the probe for its presence, as a free id
// would be accepted.
TEST_F(AuralPlayerTest, InitStartsTheSoundEngineWithEveryPlugInAndShutdownTakesItDown)
{
    CAuralSoundPlayer* player = MakePlayer();
    ASSERT_EQ(player->Init(SSoundPlayerSettings{0x3}), kOk);
    ASSERT_NE(GetAuralEngine(), nullptr);
    EXPECT_TRUE(GetAuralEngine()->HasHeap());
    EXPECT_TRUE(AU::MemoryMgr::IsInitialized());
    EXPECT_TRUE(AU::SoundEngine::IsInitialized());
    EXPECT_EQ(player->GlobalObject(), 1u); // the first object id the host hands out
    // The codec and the thirteen plug-ins are registered: registering any of them again is refused.
    const AuPluginCreate make = [](void*) -> void* { return nullptr; };
    // Nine ids of kind 3 here and four of kind 2 below make up the thirteen plug-ins. The creator
    // is never meant to run, so a lambda that returns null is enough.
    for (u32 id : {108u, 129u, 105u, 110u, 118u, 131u, 125u, 126u, 138u})
        EXPECT_EQ(AuPluginRegistry::RegisterPlugin(3, 0, id, make, make), kAuFail) << id;
    for (u32 id : {101u, 100u, 102u, 200u})
        EXPECT_EQ(AuPluginRegistry::RegisterPlugin(2, 0, id, make, make), kAuFail) << id;
    EXPECT_EQ(AuPluginRegistry::RegisterCodec(0, 4, make, make), kAuFail);
    EXPECT_EQ(player->PostGlobalEvent(0, 0), 0); // event 0 posts nothing
    EXPECT_EQ(player->Shutdown(), kOk);
    EXPECT_EQ(GetAuralEngine(), nullptr);
    EXPECT_FALSE(AU::SoundEngine::IsInitialized());
    EXPECT_EQ(player->Shutdown(), kOk); // nothing left to take down
}

// Bit 0 gives 0x3 and wins over bit 1, so 0x3 and 0x1 have the same mask. Bit 1 alone gives 0x60F.
// With neither bit the mask is 0, and the higher bits in 0xC change nothing.
TEST_F(AuralPlayerTest, SettingsBitsPickTheOutputSpeakers)
{
    struct Case
    {
        u32 word, mask;
    } cases[] = {{0x3, 0x3}, {0x1, 0x3}, {0x2, 0x60F}, {0x0, 0x0}, {0xC, 0x0}};
    for (const Case& c : cases)
        EXPECT_EQ(CAuralSoundPlayer::OutputMaskFor(c.word), c.mask) << c.word;
}

// The scale is multiplied in when a volume is set. SetVolumeScale itself sends only the master
// volume again, 0.9 * 0.5 = 0.45, while music stays at 0.8 until it is set once more and becomes
// 0.8 * 0.5 = 0.4.
TEST_F(AuralPlayerTest, TheVolumeScaleReachesOnlyTheMasterVolumeUntilTheOthersAreSetAgain)
{
    CAuralSoundPlayer* player = MakePlayer();
    ASSERT_EQ(player->Init(SSoundPlayerSettings{0x1}), kOk);
    player->SetMasterVolume(0.9f);
    player->SetMusicVolume(0.8f);
    player->SetVolumeScale(0.5f);
    EXPECT_FLOAT_EQ(GlobalParameter("MasterVolume", 0.45f), 0.45f);
    EXPECT_FLOAT_EQ(GlobalParameter("Settings_Music_Volume", 0.8f), 0.8f);
    player->SetMusicVolume(0.8f);
    EXPECT_FLOAT_EQ(GlobalParameter("Settings_Music_Volume", 0.4f), 0.4f);
    // The getter gives back the volume as it was set, without the scale.
    EXPECT_FLOAT_EQ(player->GetMusicVolume(), 0.8f);
}

// Goes through a whole life of a bank: a load with the wrong id, a refused load, a post that has
// to wait for loading, a post of an unknown event, and last the sound itself, measured in the
// captured file.
TEST_F(AuralPlayerTest, BanksAndPostsThroughTheHost)
{
    CAuralSoundPlayer* player = MakePlayer();
    ASSERT_EQ(player->Init(SSoundPlayerSettings{0x1}), kOk);
    CAuralEngine& host = *GetAuralEngine();
    const u32 event = BW::NameId("Play_Tone");
    // The bank is kept in the fixture and not in the test, so its memory lasts until TearDown has
    // stopped the sound engine. Its media size follows from the tone: 200 ms at 96 bytes per ms is
    // 19,200, and 44 bytes of header make 19,244.
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(
        BW::CBankBuilder()
            .Header(0x4242, BW::kBankVersion, 0)
            .Media({{0x7777, BW::ToneWave(440.0f, 200)}})
            .Hierarchy({{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {}})},
                        {BW::kItemSound,
                         BW::SoundPayload(
                             {.id = 50, .sourceId = 0x7777, .mediaSize = 19244, .outputBus = 10, .properties = {}})},
                        {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x4242)})},
                        {BW::kItemEvent, BW::EventPayload(event, {60})}})
            .Aligned()));
    const BW::CAlignedBank& bank = *m_banks.back();
    // A header that claims another bank is an error; the sound engine still has the bank queued.
    const ErrCode mismatch = host.LoadBank(bank.Data(), bank.Size(), 0x1111);
    // The bank's header says 0x4242 and the caller 0x1111. The error reports the mismatch but does
    // not undo the load, which is why the posts below can still find the event.
    EXPECT_TRUE(IsError(mismatch, kDataError, "Aural sound bank ID mismatch, something went wrong"));
    // A bank the sound engine refuses gives its count back at once, so posts do not wait for it.
    const u8 junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const ErrCode refused = host.LoadBank(junk, sizeof(junk), 0);
    EXPECT_NE(refused, kOk);
    // The post waits for the bank still loading and is heard.
    CAuOutputDevice::StartCapture(m_capture.c_str());
    // PostGlobalEvent returns 0 when something started and 1 when nothing did, the reverse of a
    // truth value.
    EXPECT_EQ(player->PostGlobalEvent(event, 0), 0); // started
    u32 playing = 0;
    // The host's own post returns an error code and hands the playing id back separately, so both
    // have to be looked at: an unknown event gives kOk together with the id 0xFFFFFFFF.
    ASSERT_EQ(host.PostEvent(event, player->GlobalObject(), 0, nullptr, nullptr, 0, &playing), kOk);
    EXPECT_NE(playing, 0xFFFFFFFFu);
    // The count is back at 0 after the post, which covers the mismatched load as well as the
    // refused one. A count left over would keep later posts waiting.
    EXPECT_EQ(host.PendingLoads(), 0);
    // An event no bank holds gives -1.
    EXPECT_EQ(player->PostGlobalEvent(BW::NameId("Nothing_Here"), 0), 1); // nothing started
    ASSERT_EQ(host.PostEvent(BW::NameId("Nothing_Here"), player->GlobalObject(), 0, nullptr, nullptr, 0, &playing),
              kOk);
    EXPECT_EQ(playing, 0xFFFFFFFFu);
    // 400 rounds with 2 ms of sleep last at least 800 ms, well beyond the 200 ms of the tone.
    for (u32 frame = 0; frame < 400; ++frame)
    {
        EXPECT_EQ(player->Update(1.0f / 60.0f), kOk);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    CAuOutputDevice::StopCapture();
    std::ifstream in(m_capture, std::ios::binary);
    const std::vector<u8> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(file.size(), 46u);
    i32 peak = 0;
    // Samples start after 46 bytes of header and are put together low byte first: 0x34, 0x12 gives
    // 0x1234. The cast to i16 restores the sign before the absolute value is taken, and at + 1
    // keeps an odd last byte from being read as half a sample.
    for (size_t at = 46; at + 1 < file.size(); at += 2)
        peak = std::max(peak, std::abs(static_cast<i32>(static_cast<i16>(file[at] | (file[at + 1] << 8)))));
    // The tone is at half scale: a 2-D sound on listener 7, heard without spatialization.
    EXPECT_GT(peak, 8000);
    // The loop variable is a copy, so the two constant codes can be released through it.
    for (ErrCode release : {mismatch, refused})
        ReleaseError(&release);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
TEST(AuralEmitterPosition, XIsNegatedOnTheWayToTheSoundEngine)
{
    // Facing engine +z at (1, 2, 3); a z axis of length 2 is normalised for a single position.
    CMatrix34 world{{1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3}};
    // The flag asks for unit axes. The z axis (0, 0, 2) comes out with a front z of 1, and without
    // the flag, as in the last check, it keeps its length of 2.
    const AuEmitterPosition p = AuralPositionFromMatrix(world, true);
    EXPECT_EQ(p.position.x, -1.0f);
    EXPECT_EQ(p.position.y, 2.0f);
    EXPECT_EQ(p.position.z, 3.0f);
    EXPECT_EQ(p.front.x, 0.0f);
    // Negating 0 gives -0, which compares equal to 0. The sign bit is therefore the only thing
    // here that shows the x of the axis was negated too.
    EXPECT_TRUE(std::signbit(p.front.x)); // -0
    EXPECT_EQ(p.front.z, 1.0f);
    EXPECT_EQ(AuralPositionFromMatrix(world, false).front.z, 2.0f);
}

// Covers what an emitter does by itself: the ids it takes from the host, the switch states it
// remembers, and how its calls answer once it has no sound-engine object.
TEST_F(AuralPlayerTest, EmittersAreAuralObjectsWithIdsSwitchesAndOneShots)
{
    CAuralSoundPlayer* player = MakePlayer();
    ASSERT_EQ(player->Init(SSoundPlayerSettings{0x1}), kOk);
    // Asks for the generic emitter class and checks that the back-end supplied the Aural one. The
    // caller owns the result and has to deactivate and destroy it.
    auto make = [&]()
    {
        CPresence* made = m_registry.Create(CNode3D::kTypeSymbol, CSoundEmitter::kTypeSymbol);
        EXPECT_NE(made, nullptr);
        EXPECT_TRUE(made->IsKindOf(CNode3D::kTypeSymbol, CAuralSoundEmitter::kTypeSymbol));
        return static_cast<CAuralSoundEmitter*>(made);
    };
    CAuralSoundEmitter* a = make();
    CAuralSoundEmitter* b = make();
    a->Setup(nullptr, 0, 1);
    b->Setup(nullptr, 0, 1);
    // The player's global object took id 1.
    EXPECT_EQ(a->GetEngineObjectId(), 2u);
    EXPECT_EQ(b->GetEngineObjectId(), 3u);
    // Switches: a repeated state makes no call, state 0 resets, an unknown group reads 0.
    EXPECT_TRUE(a->SetSwitch(40, 7));
    EXPECT_TRUE(a->SetSwitch(40, 7));
    EXPECT_TRUE(a->SetSwitch(20, 5));
    // Three SetSwitch calls were made but just two reached the sound engine, because the emitter
    // compares each state with the one it remembers for the group.
    EXPECT_EQ(a->SwitchCallCount(), 2u);
    u32 state = 99;
    a->GetSwitch(&state, 20);
    EXPECT_EQ(state, 5u);
    // state still holds 5 from the read before, so the 0 checked next must have been written for
    // the unknown group.
    a->GetSwitch(&state, 30);
    EXPECT_EQ(state, 0u);
    EXPECT_TRUE(a->SetSwitch(40, 0));
    a->GetSwitch(&state, 40);
    EXPECT_EQ(state, 0u);
    EXPECT_TRUE(a->ResetSwitch(40)); // already 0: no call
    // Setting group 40 to 0 was the third call. The reset after it found the state at 0 already
    // and returned true without a fourth.
    EXPECT_EQ(a->SwitchCallCount(), 3u);
    EXPECT_FALSE(a->SetParameter(0, 1.0f, 0.0f)); // parameter 0 is nothing
    // A one-shot of an event no bank holds starts nothing.
    EXPECT_TRUE(a->PostOneShot(AU::SoundEngine::GetIDFromString("Nothing_Here"), 0));
    a->Deactivate();
    EXPECT_EQ(a->GetEngineObjectId(), CSoundEmitter::kNoEngineObject);
    // Without a sound-engine object these calls still return true: having nothing to act on is not
    // an error for the caller.
    EXPECT_TRUE(a->SetActiveListeners(1));
    EXPECT_TRUE(a->PostOneShot(AU::SoundEngine::GetIDFromString("Nothing_Here"), 0));
    b->Deactivate();
    DestroyPresence(a);
    DestroyPresence(b);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// The step is the closed form of a critically damped spring, starting at rest at 0. omega is 2 /
// 0.1 = 20, and omega times the step of 1/30 s is 2/3, so the position is 1 - (5/3) * 0.5134 =
// 0.1443.
TEST(AuralListenerSmoothing, TheDampedStepIsExact)
{
    SDampedVec3 spring;
    spring.target = CVector3{1.0f, 1.0f, 1.0f};
    spring.smoothTime = 0.1f;
    spring.Step(1.0f / 30.0f);
    // omega = 20, e = exp(-2/3): 1 - (1 + 2/3) e.
    EXPECT_NEAR(spring.current.x, 1.0 - (5.0 / 3.0) * std::exp(-2.0 / 3.0), 1e-6);
    EXPECT_NEAR(spring.current.x, 0.1443048f, 1e-6f);
    // Here smoothTime keeps its default of 0. The velocity is set to 5 on purpose, to show that
    // the step clears it and no old motion carries over when the target is reached at once.
    SDampedVec3 instant;
    instant.target = CVector3{2.0f, 3.0f, 4.0f};
    instant.velocity = CVector3{5.0f, 5.0f, 5.0f};
    instant.Step(1.0f / 30.0f);
    EXPECT_EQ(instant.current.z, 4.0f); // smooth time 0 lands on the target
    EXPECT_EQ(instant.velocity.z, 0.0f);
}

TEST(AuralListenerSmoothing, AListenerAtOneTwoThreeReachesTheSoundEngineMirrored)
{
    const CMatrix34 world{{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3}};
    // The position is a separate argument and the matrix supplies the axes, which lets a listener
    // pass a smoothed position with its current orientation.
    const AuListenerPosition p = AuralListenerFromMatrix(world, CVector3{1.0f, 2.0f, 3.0f});
    EXPECT_EQ(p.position.x, -1.0f);
    EXPECT_EQ(p.position.z, 3.0f);
    EXPECT_TRUE(std::signbit(p.front.x));
    EXPECT_EQ(p.front.z, 1.0f);
    EXPECT_TRUE(std::signbit(p.top.x));
    EXPECT_EQ(p.top.y, 1.0f);
}

// Indices 0 to 6 are shared and handed out in order as listeners are activated. The eighth gets
// -1, which is a valid state and not a failure, and index 7 is kept for listeners that ask for it.
TEST_F(AuralPlayerTest, ListenersShareSevenIndicesAndTheEighthHasNone)
{
    CAuralSoundPlayer* player = MakePlayer();
    ASSERT_EQ(player->Init(SSoundPlayerSettings{0x1}), kOk);
    std::vector<CAuralSoundListener*> listeners;
    for (u32 i = 0; i < 8; ++i)
    {
        CPresence* made = m_registry.Create(CNode3D::kTypeSymbol, CSoundListener::kTypeSymbol);
        ASSERT_NE(made, nullptr);
        ASSERT_TRUE(made->IsKindOf(CNode3D::kTypeSymbol, CAuralSoundListener::kTypeSymbol));
        listeners.push_back(static_cast<CAuralSoundListener*>(made));
        listeners.back()->Activate();
        EXPECT_EQ(listeners.back()->GetListenerIndex(), i < 7 ? static_cast<i32>(i) : -1);
    }
    // One without an index is updated without reaching the sound engine.
    listeners[7]->UpdateListener(1.0f / 30.0f);
    // This frees index 2. The eighth listener gets it when it is activated again, as an index is
    // taken in Activate and a listener without one does not pick up a free index by itself.
    listeners[2]->Deactivate();
    listeners[7]->Deactivate();
    listeners[7]->Activate();
    EXPECT_EQ(listeners[7]->GetListenerIndex(), 2);
    // The fixed index 7 is outside the shared set.
    CAuralSoundListener* own =
        static_cast<CAuralSoundListener*>(m_registry.Create(CNode3D::kTypeSymbol, CSoundListener::kTypeSymbol));
    // Takes the place of Activate for this listener, which is never activated.
    own->UseFixedIndex();
    EXPECT_EQ(own->GetListenerIndex(), 7);
    EXPECT_EQ(own->DisableSpatialization(), kAuSuccess);
    // Holds the shared indices in use. It must be the same after the listener with index 7 goes,
    // because that index was never part of the mask.
    const u32 mask = GetAuralEngine()->ListenerMask();
    own->Deactivate();
    EXPECT_EQ(GetAuralEngine()->ListenerMask(), mask);
    DestroyPresence(own);
    for (CAuralSoundListener* listener : listeners)
    {
        listener->Deactivate();
        DestroyPresence(listener);
    }
    EXPECT_EQ(GetAuralEngine()->ListenerMask(), 0u);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// A handle is a slot plus a serial. The slot finds the record, and the serial tells whether the
// record is still the one the handle was made for. The test fills the table, empties and reuses a
// slot, and then reads a live value.
TEST_F(AuralPlayerTest, WatchesFollowGameParametersThroughHandles)
{
    CAuralSoundPlayer* player = MakePlayer();
    ASSERT_EQ(player->Init(SSoundPlayerSettings{0x1}), kOk);
    // 32 distinct watches, then the invalid handle; the same pair gives the same handle.
    std::vector<SParameterWatch> watches;
    for (u32 i = 0; i < 32; ++i)
    {
        SParameterWatch w;
        player->WatchParameter(&w, 1000 + i, 0xFFFFFFFFu);
        ASSERT_TRUE(player->IsParameterWatchValid(w)) << i;
        watches.push_back(w);
    }
    SParameterWatch again;
    // Watch 5 was made for parameter 1005, so the same pair finds that record and hands out its
    // handle again without using up another place.
    player->WatchParameter(&again, 1005, 0xFFFFFFFFu);
    EXPECT_EQ(again.slot, watches[5].slot);
    EXPECT_EQ(again.serial, watches[5].serial);
    SParameterWatch extra;
    player->WatchParameter(&extra, 5000, 0xFFFFFFFFu);
    // With all 32 records taken the handle is set to slot ~0 and serial 0. The calls below answer
    // false for it, so a caller may pass it on without a check of its own.
    EXPECT_EQ(extra.slot, ~0u);
    EXPECT_EQ(extra.serial, 0u);
    f32 value = 0.0f;
    EXPECT_FALSE(player->IsParameterWatchValid(extra));
    EXPECT_FALSE(player->GetWatchedParameter(extra, &value));
    // Unwatching a middle record keeps the others; the old handle stays invalid after its slot is reused.
    player->UnwatchParameter(watches[5]);
    EXPECT_FALSE(player->IsParameterWatchValid(watches[5]));
    EXPECT_TRUE(player->IsParameterWatchValid(watches[31]));
    SParameterWatch reused;
    player->WatchParameter(&reused, 7777, 0xFFFFFFFFu);
    // The slot is the same but the serial has moved on, which is why the old handle of watch 5
    // stays invalid although its slot holds a live record.
    EXPECT_EQ(reused.slot, watches[5].slot);
    EXPECT_FALSE(player->IsParameterWatchValid(watches[5]));
    // A value set on the sound engine is polled on the audio thread and read back.
    const u32 parameter = AU::SoundEngine::GetIDFromString("Watched_Value");
    // The table is full again after the reuse, so one record has to go before the next watch can
    // be made.
    player->UnwatchParameter(watches[0]);
    SParameterWatch watched;
    player->WatchParameter(&watched, parameter, 0xFFFFFFFFu);
    // A watch can be valid and still have no value: false here means that no poll has delivered
    // one yet.
    EXPECT_FALSE(player->GetWatchedParameter(watched, &value)); // nothing polled yet
    EXPECT_TRUE(player->SetGlobalParameter(parameter, 0.75f, 0.0f));
    bool seen = false;
    for (u32 tries = 0; tries < 2000 && !seen; ++tries)
    {
        EXPECT_EQ(player->Render(), kOk);
        // The value is compared only after the read has succeeded. 0.75 has an exact float form,
        // so the plain comparison holds.
        seen = player->GetWatchedParameter(watched, &value) && value == 0.75f;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(seen);
    // Watches on unrelated handles still read their own records.
    EXPECT_TRUE(player->IsParameterWatchValid(watches[31]));
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// Kinds 1 to 4 map to one less, 5 and 8 to themselves, and 0 as well as the out-of-range -1 and 9
// fall back to curve 4. Times become whole milliseconds, cut toward zero: 0.0019 s is 1.9 ms and
// gives 1, -0.0019 s gives -1.
TEST(AuralSoundCurves, CurveKindsAndTimesMapToTheSoundEngines)
{
    struct Case
    {
        i32 kind;
        u32 curve;
    } cases[] = {{0, 4}, {9, 4}, {-1, 4}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 5}, {8, 8}};
    for (const Case& c : cases)
        EXPECT_EQ(AuralCurve(c.kind), c.curve) << c.kind;
    EXPECT_EQ(AuralTimeMs(0.25f), 250);
    EXPECT_EQ(AuralTimeMs(0.0019f), 1);
    EXPECT_EQ(AuralTimeMs(-0.0019f), -1);
}

// The fields are plain and unguarded, which works as long as the callback runs on the thread that
// reads them. The stored thread id lets the test check just that.
struct SEndCount
{
    int calls = 0;
    std::thread::id thread;
};
// The context is the address of an SEndCount passed as an integer, so that object has to live
// until the last end callback has run.
void CountEnd(CSound*, u64 context)
{
    auto* count = reinterpret_cast<SEndCount*>(context);
    ++count->calls;
    count->thread = std::this_thread::get_id();
}

// Plays one sound three times: twice to its own end and once to a stop. The callbacks must run
// once for each playback, on this thread, although the sound engine finishes the playback on its
// audio thread.
TEST_F(AuralPlayerTest, SoundsEndOnTheMainThreadAndPlayAgainAfterEndingByThemselves)
{
    CAuralSoundPlayer* player = MakePlayer();
    ASSERT_EQ(player->Init(SSoundPlayerSettings{0x1}), kOk);
    const u32 event = BW::NameId("Play_Blip");
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(
        BW::CBankBuilder()
            .Header(0x4343, BW::kBankVersion, 0)
            .Media({{0x7878, BW::ToneWave(880.0f, 20)}})
            .Hierarchy({{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {}})},
                        {BW::kItemSound,
                         BW::SoundPayload(
                             {.id = 50, .sourceId = 0x7878, .mediaSize = 1964, .outputBus = 10, .properties = {}})},
                        {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x4343)})},
                        {BW::kItemEvent, BW::EventPayload(event, {60})}})
            .Aligned()));
    ASSERT_EQ(GetAuralEngine()->LoadBank(m_banks.back()->Data(), m_banks.back()->Size(), 0x4343), kOk);
    SEmitterEntry* emitterEntry = player->AcquireEmitter();
    ASSERT_NE(emitterEntry, nullptr);
    auto* emitter = static_cast<CAuralSoundEmitter*>(emitterEntry->object);
    ASSERT_TRUE(emitter->IsKindOf(CNode3D::kTypeSymbol, CAuralSoundEmitter::kTypeSymbol));
    // Without a sound-engine object nothing plays.
    SSoundEntry* silent = emitter->CreateSound(event, 0);
    ASSERT_NE(silent, nullptr);
    ASSERT_TRUE(silent->object->IsKindOf(CAuralSound::kTypeCategory, CAuralSound::kTypeSymbol));
    // Play returns kOk here although nothing is posted. The playing id is what tells the two cases
    // apart.
    EXPECT_EQ(silent->object->Play(0.0f, 0, 0), kOk);
    EXPECT_EQ(silent->object->GetPlayingId(), CAuralSound::kNoPlayback);
    emitter->ReleaseSound(silent);

    emitter->Setup(nullptr, 0, 1);
    SSoundEntry* entry = emitter->CreateSound(event, 0);
    ASSERT_NE(entry, nullptr);
    auto* sound = static_cast<CAuralSound*>(entry->object);
    SEndCount ends;
    // The callback can be added after Start without missing a quick end, since the sound is
    // finished in Tick, which this thread calls below. It is added for each playback: the counts
    // of 1 and then 2 show that an end uses up its callbacks.
    const auto playToTheEnd = [&]()
    {
        EXPECT_EQ(sound->Start(0.0f, 0, 0, 0), 1);
        sound->AddEndCallback({&CountEnd, reinterpret_cast<u64>(&ends)});
        // The id is taken while the sound still plays, because it is compared after the sound has
        // ended.
        const u32 playing = sound->GetPlayingId();
        EXPECT_NE(playing, CAuralSound::kNoPlayback);
        for (u32 tries = 0; tries < 2000 && sound->GetState() != CSound::kStateStopped; ++tries)
        {
            EXPECT_EQ(player->Render(), kOk);
            // Render lets the sound engine move on, and Tick brings the finished playback to the
            // sound. Without Tick the state would not become stopped and the loop would use up its
            // tries.
            emitter->Tick(1.0f / 60.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return playing;
    };
    const u32 first = playToTheEnd();
    EXPECT_EQ(sound->GetState(), CSound::kStateStopped);
    EXPECT_EQ(ends.calls, 1);
    EXPECT_EQ(ends.thread, std::this_thread::get_id()); // finished at the emitter's Tick, not on the audio thread
    // No duration was reported (the sound engine does not send duration reports yet).
    i32 durationMs = -1;
    EXPECT_FALSE(sound->GetDurationMs(&durationMs));
    // Still the starting value: when no duration is known the call leaves the caller's variable
    // alone.
    EXPECT_EQ(durationMs, -1);
    // The ended playback's id is stale: playing again posts anew.
    const u32 second = playToTheEnd();
    EXPECT_NE(second, first);
    EXPECT_EQ(ends.calls, 2);
    // A stop runs the end callbacks once, however the sound engine ends it.
    EXPECT_EQ(sound->Start(0.0f, 0, 0, 0), 1);
    sound->AddEndCallback({&CountEnd, reinterpret_cast<u64>(&ends)});
    sound->StopPlaying(0.0f, 0);
    // The playback may be ended by the stop and then reported by the sound engine as well. 50
    // rounds leave time for such a late report, and the count of 3 shows that it does not run the
    // callback again.
    for (u32 i = 0; i < 50; ++i)
    {
        EXPECT_EQ(player->Render(), kOk);
        emitter->Tick(1.0f / 60.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ends.calls, 3);
    // The sound goes back to its emitter before the emitter's own entry goes back to the player.
    emitter->ReleaseSound(entry);
    player->ReleaseEmitterEntry(emitterEntry);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// Both callbacks just claim a number of frames and write no samples, as the test looks at the
// counts and states and not at the sound.
u32 WriteNothing(SAudioInputCallback*, void*, u32)
{
    return 0;
}
// The number to claim is read from the registration's userData, so one function serves several
// ids.
u32 WriteFrames(SAudioInputCallback* record, void*, u32)
{
    return static_cast<u32>(record->userData[0]);
}

TEST_F(AuralPlayerTest, AudioInputsAnswerTheSourceFromTheirRegistrations)
{
    CAuralSoundPlayer* player = MakePlayer();
    ASSERT_EQ(player->Init(SSoundPlayerSettings{0x1}), kOk);
    CAuralAudioInputCallbackRegistry* registry = GetAuralAudioInputRegistry();
    ASSERT_NE(registry, nullptr);
    // Both sides are cast to the common base, since pointers of the two declared types may not
    // compare directly.
    EXPECT_EQ(static_cast<CPresence*>(GetAuralEngine()->AudioInputs()), static_cast<CPresence*>(registry));
    SAudioInputFormat format{};
    const u32 rate = 16000, bits = 16, type = 0;
    // The format is a block of bytes with the rate at 0, the bits at 4 and the sample type at 8.
    // memcpy fills it without any demand on its alignment.
    std::memcpy(format.bytes, &rate, 4);
    std::memcpy(format.bytes + 4, &bits, 4);
    std::memcpy(format.bytes + 8, &type, 4);
    struct Case
    {
        u32 id;
        // 480 frames fit and pass unchanged. 70,000 must come down to the buffer's 1,024, and
        // before it is narrowed, as 70,000 cut to 16 bits would be 4,464. With 0 frames the state
        // is that no data is ready.
        u64 written;
        u16 frames;
        AuResult state;
    } cases[] = {{10, 480, 480, kAuDataReady}, {11, 70000, 1024, kAuDataReady}, {12, 0, 0, kAuNoDataReady}};
    for (const Case& c : cases)
    {
        SAudioInputCallback callback;
        callback.userData[0] = c.written;
        callback.function = c.written ? &WriteFrames : &WriteNothing;
        registry->Register(c.id, callback, format);
    }
    std::vector<f32> samples(1024);
    for (const Case& c : cases)
    {
        // The buffer starts with 7 valid frames and a state that none of the cases expects, so a
        // field that Execute failed to write would show.
        AuPluginBuffer buffer{samples.data(), AuStandardLayout(kAuSpeakerCentre), kAuNeedsMore, 1024, 7};
        CAuralAudioInputCallbackRegistry::Execute(c.id, &buffer);
        EXPECT_EQ(buffer.validFrames, c.frames) << c.id; // never more than the buffer holds
        EXPECT_EQ(buffer.state, c.state) << c.id;
    }
    AuPluginBuffer unknown{samples.data(), AuStandardLayout(kAuSpeakerCentre), kAuNeedsMore, 1024, 7};
    // An id without a registration has to end the source: 0 frames and a failure, not the state
    // for no data yet.
    CAuralAudioInputCallbackRegistry::Execute(99, &unknown);
    EXPECT_EQ(unknown.validFrames, 0);
    EXPECT_EQ(unknown.state, kAuFail);
    // The format: one centre channel, 16 bits, block align 2, integer samples; bits above 18 kept.
    AuPcmFormat pcm{48000, 0, 0xFFF80000u};
    // sampleBits packs three fields: the sample size in the low 6 bits, the block align in the
    // next 10, and the type in 2 bits from bit 16. Here 16 + (2 << 6) = 0x90, and with the kept
    // upper bits the word is 0xFFF80090.
    CAuralAudioInputCallbackRegistry::GetFormat(10, &pcm);
    EXPECT_EQ(pcm.sampleRate, 16000u);
    EXPECT_EQ(pcm.layout, 0x4101u);
    EXPECT_EQ(pcm.sampleBits & 0x3F, 16u);
    EXPECT_EQ((pcm.sampleBits >> 6) & 0x3FF, 2u);
    EXPECT_EQ((pcm.sampleBits >> 16) & 3, 0u);
    EXPECT_EQ(pcm.sampleBits & 0xFFF80000u, 0xFFF80000u);
    AuPcmFormat untouched{44100, 0x1234, 5};
    // For an unknown id the caller's format is left as it was, so a caller has to fill in its own
    // defaults first.
    CAuralAudioInputCallbackRegistry::GetFormat(99, &untouched);
    EXPECT_EQ(untouched.sampleRate, 44100u);
    EXPECT_EQ(untouched.layout, 0x1234u);
    for (const Case& c : cases)
        registry->Unregister(c.id);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// Whether the sound engine holds an object once its audio thread has applied the queued commands.
bool Registered(CAuralSoundPlayer* player, u64 object, bool expected)
{
    // Starting with the opposite of what is expected makes the loop run at least once. If the
    // tries run out, that opposite is returned and fails the caller's check.
    bool found = !expected;
    for (u32 tries = 0; tries < 2000 && found != expected; ++tries)
    {
        EXPECT_EQ(player->Render(), kOk);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The registry is read under the sound engine's global lock. The lock is taken after the
        // sleep and let go at the end of each round, so the audio thread can get on with the
        // queued commands in between.
        CCriticalSectionScope hold(AuGlobalLock());
        // A found object comes back with a reference added, which must be released or the object
        // could never go away. After that the pointer is only compared with null.
        CAuGameObject* object_ = g_auGameObjectRegistry->GetObjectAndAddRef(object);
        if (object_)
            object_->Release();
        found = object_ != nullptr;
    }
    return found;
}

// Each Setup gives the emitter a new sound-engine object. What happens to the old one depends on
// its sounds: with none it goes at once, otherwise it becomes the retired object until the last of
// them is released.
TEST_F(AuralPlayerTest, ASecondSetupLetsTheOldObjectGoOnceItsSoundsAreReleased)
{
    CAuralSoundPlayer* player = MakePlayer();
    ASSERT_EQ(player->Init(SSoundPlayerSettings{0x1}), kOk);
    SEmitterEntry* entry = player->AcquireEmitter();
    auto* emitter = static_cast<CAuralSoundEmitter*>(entry->object);
    emitter->Setup(nullptr, 0, 1);
    const u32 first = emitter->GetEngineObjectId();
    EXPECT_TRUE(Registered(player, first, true));
    // Without sounds the old object goes at once.
    emitter->Setup(nullptr, 0, 1);
    const u32 second = emitter->GetEngineObjectId();
    EXPECT_NE(second, first);
    EXPECT_EQ(emitter->RetiredObject(), CSoundEmitter::kNoEngineObject);
    EXPECT_FALSE(Registered(player, first, false));
    EXPECT_TRUE(Registered(player, second, true));
    // With a sound made on it, the object stays until that sound is released.
    SSoundEntry* sound = emitter->CreateSound(BW::NameId("Anything"), 0);
    ASSERT_NE(sound, nullptr);
    emitter->Setup(nullptr, 0, 1);
    // The sound was made on the second object, so that object is now the retired one and is still
    // registered, although the emitter itself has moved on to a third.
    EXPECT_EQ(emitter->RetiredObject(), second);
    EXPECT_TRUE(Registered(player, second, true));
    emitter->ReleaseSound(sound);
    EXPECT_EQ(emitter->RetiredObject(), CSoundEmitter::kNoEngineObject);
    EXPECT_FALSE(Registered(player, second, false));
    player->ReleaseEmitterEntry(entry);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
TEST_F(AuralPlayerTest, ACameraCutRestartsTheListenersSmoothing)
{
    CAuralSoundPlayer* player = MakePlayer();
    ASSERT_EQ(player->Init(SSoundPlayerSettings{0x1}), kOk);
    CEventTable events;
    // The table has to be current before the listener is activated, so that the listener can
    // follow the event from there on.
    SetEventTable(&events);
    SetCurrentSoundPlayer(player);
    auto* listener =
        static_cast<CAuralSoundListener*>(m_registry.Create(CNode3D::kTypeSymbol, CSoundListener::kTypeSymbol));
    listener->Activate();
    // The counter has three kinds of value: above 0 or at 0 it still waits for updates to pass,
    // and -1 means that the restart is over. The first update takes it from 0 to -1.
    EXPECT_EQ(listener->SmoothingFramesLeft(), 0); // the first update is smoothed
    listener->UpdateListener(1.0f / 30.0f);
    EXPECT_EQ(listener->SmoothingFramesLeft(), -1);
    SEventMessage message;
    events.Fire(ZYR_SYM("camera_cut"), &message);
    EXPECT_EQ(listener->SmoothingFramesLeft(), static_cast<i32>(player->GetCameraCutFrames()));
    // A deactivated listener no longer follows the event.
    listener->UpdateListener(1.0f / 30.0f);
    // The counter is at -1 before the listener goes. Had it still followed the event, the second
    // firing would have set the counter to the player's number of frames again.
    listener->Deactivate();
    events.Fire(ZYR_SYM("camera_cut"), &message);
    EXPECT_EQ(listener->SmoothingFramesLeft(), -1);
    DestroyPresence(listener);
    // Both globals point at objects that end before the fixture does or with it; the event table
    // is a local of this test, so it must not stay current after the return.
    SetCurrentSoundPlayer(nullptr);
    SetEventTable(nullptr);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// Sounds without a place in the world share one emitter that the player owns. Its listener mask is
// 128, which is 1 << 7, so listener 7 hears it and the shared listeners 0 to 6 do not.
TEST_F(AuralPlayerTest, GlobalSoundsPlayOnTheGlobalEmitterHeardByListenerSeven)
{
    CAuralSoundPlayer* player = MakePlayer();
    ASSERT_EQ(player->Init(SSoundPlayerSettings{0x1}), kOk);
    ASSERT_NE(player->OwnListener(), nullptr);
    EXPECT_EQ(player->OwnListener()->GetListenerIndex(), 7);
    EXPECT_EQ(GetAuralEngine()->ListenerMask(), 0u); // index 7 is outside the shared set
    ASSERT_NE(player->GlobalEmitter(), nullptr);
    EXPECT_EQ(player->GlobalEmitter()->GetListenerMask(), 128);
    const u32 event = BW::NameId("Play_Short");
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(
        BW::CBankBuilder()
            .Header(0x4646, BW::kBankVersion, 0)
            .Media({{0x7a7a, BW::ToneWave(660.0f, 20)}})
            .Hierarchy({{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {}})},
                        {BW::kItemSound,
                         BW::SoundPayload(
                             {.id = 50, .sourceId = 0x7a7a, .mediaSize = 1964, .outputBus = 10, .properties = {}})},
                        {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x4646)})},
                        {BW::kItemEvent, BW::EventPayload(event, {60})}})
            .Aligned()));
    ASSERT_EQ(GetAuralEngine()->LoadBank(m_banks.back()->Data(), m_banks.back()->Size(), 0x4646), kOk);
    // Event 0 gives no entry at all, so the result has to be checked for null before it is used.
    EXPECT_EQ(player->PlayGlobal(0, 0.0f, 0, 0, 0), nullptr);
    SSoundEntry* entry = player->PlayGlobal(event, 0.0f, 0, 0, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->object->GetPlayingId(), CAuralSound::kNoPlayback);
    EXPECT_EQ(player->GetGlobalSoundCount(), 1u);
    // The sound ends by itself and, released automatically, leaves the global emitter.
    for (u32 tries = 0; tries < 2000 && player->GetGlobalSoundCount() != 0; ++tries)
    {
        // Update is used here and not Render, as the sound must also be finished and released on
        // this thread. The entry made above may be gone after any of these calls and is not used
        // again.
        EXPECT_EQ(player->Update(1.0f / 60.0f), kOk);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(player->GetGlobalSoundCount(), 0u);
    // The switch is set and read back through the player, which passes both calls on behalf of the
    // global emitter.
    EXPECT_TRUE(player->SetGlobalSwitch(30, 4));
    u32 state = 0;
    player->GetGlobalSwitch(&state, 30);
    EXPECT_EQ(state, 4u);
    EXPECT_TRUE(player->TryPostEvent(event));
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// Two unrelated rules of the back-end: it replaces the emitter and listener classes but leaves the
// locator class as it is, and a post with a start offset sends its seek even if nothing began to
// play.
TEST_F(AuralPlayerTest, LocatorsStayGenericAndAStartOffsetStillSeeksAfterAFailedPost)
{
    CAuralSoundPlayer* player = MakePlayer();
    ASSERT_EQ(player->Init(SSoundPlayerSettings{0x1}), kOk);
    CPresence* locator = m_registry.Create(CNode3D::kTypeSymbol, CSoundListenerLocator::kTypeSymbol);
    ASSERT_NE(locator, nullptr);
    EXPECT_TRUE(locator->IsKindOf(CNode3D::kTypeSymbol, CSoundListenerLocator::kTypeSymbol));
    EXPECT_EQ(locator->GetClass(), CSoundListenerLocator::kTypeSymbol);
    DestroyPresence(locator);
    // The seek goes out although nothing was posted: the sound engine refuses it for the unknown event.
    u32 playing = 0;
    // The offset of 100 is what turns this into an error. The same unknown event posted with an
    // offset of 0 returns kOk in the bank test above, so the failure comes from the seek.
    const ErrCode code = GetAuralEngine()->PostEvent(BW::NameId("Nothing_Here"), player->GlobalObject(), 0, nullptr,
                                                     nullptr, 100, &playing);
    // playing started at 0, so the id for nothing playing was written even though the call
    // returned an error.
    EXPECT_EQ(playing, 0xFFFFFFFFu);
    EXPECT_TRUE(IsError(code, kAuralApiCategory, "The operation failed."));
    ErrCode release = code;
    ReleaseError(&release);
}
} // namespace
} // namespace NZyrEngine
