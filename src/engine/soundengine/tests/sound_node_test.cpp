/*
 * Follows a sound from its bank record to a voice. The tests write banks holding sounds, buses,
 * states, actions and events, load them, post an event and render frames by hand; the null voices
 * log one entry per rendered frame, from which volume, timing and stream progress are read.
 * Further tests check the loaded node directly: its parents, positioning, effect slots, instance
 * limit, and the records it must refuse. Null voices are attached both as command sink and to the
 * null pipeline, and are detached from both before they go out of scope.
 */
#include "bank_fixture.h"
#include "stream_test_io.h"
#include "tools/bank_writer/settings_writer.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/bank_action.h"
#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/hierarchy/sound_node.h"
#include "engine/soundengine/testing/null_lower_engine.h"
#include "engine/soundengine/testing/null_voices.h"
#include "engine/soundengine/streaming/stream_mgr.h"

#include <gtest/gtest.h>

#include <deque>
#include <tuple>

namespace NZyrEngine
{
namespace
{
constexpr u64 kObject = 100;
constexpr u32 kTone = 0x7777;

class SoundItems : public AuBankFixture
{
protected:
    // Puts the same tone in every bank, so a sound with source kTone finds its media there. The
    // returned reference stays valid while more banks are added. A feedback of 1 makes the loader
    // expect a motion bus field in each sound record.
    BW::CAlignedBank& Bank(u32 bankId, const std::vector<BW::SItem>& items, u16 feedback = 0)
    {
        m_banks.push_back(BW::CBankBuilder()
                              .Header(bankId, BW::kBankVersion, feedback)
                              .Media({{kTone, BW::ToneWave(440.0f, 20)}})
                              .Hierarchy(items)
                              .Aligned());
        return m_banks.back();
    }
    static BW::SItem Sound(const BW::SSound& sound) { return {BW::kItemSound, BW::SoundPayload(sound)}; }
    // Borrows the sound: its reference is given back before the return, so the pointer is good
    // only while a loaded bank holds the node. The cast is unchecked, so the id must belong to a
    // sound.
    static CAuSound* FindSound(u32 id)
    {
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(id, false);
        if (found)
            found->Release();
        return static_cast<CAuSound*>(found);
    }
    static u32 Count(EAuIndexKind kind) { return g_auObjectIndex->Table(kind).Count(); }
    std::deque<BW::CAlignedBank> m_banks;
};

TEST_F(SoundItems, TheMinimalBankOfASoundAPlayActionAndAnEvent)
{
    // The id comes from the name, which is why the event can later be posted by the string itself.
    const u32 event = BW::NameId("Play_Tone");
    // The chain runs from the event through action 60 to sound 50, and from there by kTone to the
    // media.
    BW::CAlignedBank& bank = Bank(0x1111, {Sound({.id = 50, .sourceId = kTone, .mediaSize = 1000}),
                                           {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x1111)})},
                                           {BW::kItemEvent, BW::EventPayload(event, {60})}});
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), kAuSuccess);
    // Reads the default pool's used bytes, to compare the state after one full load and unload
    // with the state after the next.
    auto poolUsed = [] {
        AuPoolStats stats{};
        AU::MemoryMgr::GetPoolStats(AuDefaultPool(), &stats);
        return stats.usedBytes;
    };
    u32 afterFirst = 0;
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        // Without this, WaitFor(1) in the second round would be satisfied by the first round's
        // callback.
        CBankCalls::Instance().Clear();
        u32 id = 0;
        // This overload reports through a callback, so the bank may be relied on only after
        // WaitFor has returned.
        ASSERT_EQ(AU::SoundEngine::LoadBank(bank.Data(), bank.Size(), &CBankCalls::Callback, nullptr, &id), kAuSuccess);
        EXPECT_EQ(id, 0x1111u);
        EXPECT_EQ(CBankCalls::Instance().WaitFor(1)[0].result, kAuSuccess);
        ASSERT_NE(FindSound(50), nullptr);
        EXPECT_EQ(FindSound(50)->Source().sourceId, kTone);
        EXPECT_EQ(FindSound(50)->Source().StreamType(), 3u) << "a codec's media in the bank's data";
        EXPECT_EQ(Count(EAuIndexKind::Event), 1u);
        EXPECT_EQ(Count(EAuIndexKind::Action), 1u);
        const u8* data = nullptr;
        u32 size = 0;
        CAuLoadedBank* holder = nullptr;
        {
            // The media lookup is done under the bank table's lock, held only for this block.
            CCriticalSectionScope hold(AuBankTableLock());
            ASSERT_TRUE(Manager().Media().GetMedia(FindSound(50)->Source().sourceId, &data, &size, &holder));
        }
        // The media pointer lies inside the bank's own memory: nothing is copied, so that memory
        // must outlive the loaded bank.
        EXPECT_GE(data, bank.Data());
        EXPECT_LE(data + size, bank.Data() + bank.Size());
        // The lookup took hold of both the media and its bank. Both are given back here, before
        // the unload and the counts that follow it.
        Manager().Media().ReleaseMedia(kTone);
        holder->Release(true);

        // The play finds its sound; without a voice pipeline it cannot play.
        ASSERT_NE(AU::SoundEngine::PostEvent("Play_Tone", kObject), 0u);
        Render();
        auto* play = static_cast<CAuBankAction*>(g_auObjectIndex->Table(EAuIndexKind::Action).GetAndAddRef(60));
        ASSERT_NE(play, nullptr);
        EXPECT_EQ(play->LastResult(), kAuFail);
        // The action must be released before the unload, or it would outlive its bank and the
        // action count below would not be 0.
        play->Release();

        EXPECT_EQ(Unload(0x1111, bank.Data()), kAuSuccess);
        EXPECT_EQ(Count(EAuIndexKind::Node), 0u);
        EXPECT_EQ(Count(EAuIndexKind::Event), 0u);
        EXPECT_EQ(Count(EAuIndexKind::Action), 0u);
        EXPECT_EQ(Manager().Media().Count(), 0u);
        // The first round grows what lives on (arrays that never shrink); the second gives back all it takes.
        if (round == 0)
        {
            afterFirst = poolUsed();
        }
        else
        {
            EXPECT_EQ(poolUsed(), afterFirst);
        }
    }
}

struct SEnd
{
    u32 kind;
    u32 playingId;
    void* cookie;
};
// Global, because the callback is a plain function; a test that uses it clears it first.
std::vector<SEnd> g_ends;
// Copies the fields it needs and does not keep the info pointer.
void RecordEnd(u32 kind, AuCallbackInfo* info)
{
    g_ends.push_back({kind, info->playingId, info->cookie});
}

TEST_F(SoundItems, AGameParameterCurveMovesTheVoiceVolumeOfItsObjectOnly)
{
    const u32 event = BW::NameId("Play_Tone");
    const u32 distance = BW::NameId("distance");
    constexpr u64 kOther = kObject + 1;
    // A straight line from 0 dB at value 0 to -20 dB at value 100, so a value of 50 gives -10 dB.
    const std::vector<u8> curves = BW::NodeCurvesBlock(
        {{distance, 0, 1, 0, 1, 0, {BW::ValuePoint(0, 0), BW::ValuePoint(100, -20)}}});
    BW::CAlignedBank& bank =
        Bank(0x1112, {{BW::kItemBus, BW::BusPayload({.id = 10})},
                      Sound({.id = 50, .sourceId = kTone, .mediaSize = 1000, .outputBus = 10, .statesAndCurves = curves}),
                      {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x1112)})},
                      {BW::kItemEvent, BW::EventPayload(event, {60})}});
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kOther), kAuSuccess);
    ASSERT_EQ(Load(bank), kAuSuccess);
    // The curve acts on property 0, which sets bit 0 of the mask.
    ASSERT_EQ(FindSound(50)->CurveMask(), 1u);
    EXPECT_EQ(g_auGameParameterManager->ActiveSubscriptionCount(distance), 0u) << "an idle node hears no change";
    // The voices are a local that the engine points to, so both registrations are undone at the
    // end of the test.
    CAuNullVoices voices;
    AuSetVoiceCommandSink(&voices);
    AuNullPipelineSetVoices(&voices);
    ASSERT_NE(AU::SoundEngine::PostEvent(event, kObject), 0u);
    Render();
    EXPECT_EQ(g_auGameParameterManager->ActiveSubscriptionCount(distance), 1u) << "a playing node does";
    // Values are set per game object. This one belongs to the playing object; the next is for
    // kOther and must leave the voice alone.
    ASSERT_EQ(AU::SoundEngine::SetGameParamValue(distance, 50.0f, kObject), kAuSuccess);
    Render();
    ASSERT_EQ(AU::SoundEngine::SetGameParamValue(distance, 100.0f, kOther), kAuSuccess);
    Render();
    // One voice over three rendered frames gives three entries: before the change, after it, and
    // after the other object's change.
    ASSERT_EQ(voices.Log().size(), 3u);
    EXPECT_FLOAT_EQ(voices.Log()[1].volumeDb, voices.Log()[0].volumeDb - 10.0f);
    EXPECT_FLOAT_EQ(voices.Log()[2].volumeDb, voices.Log()[1].volumeDb) << "another object's value";
    AU::SoundEngine::StopAll(kObject);
    // The loop waits for the stop to finish, but at most 16 frames, so a voice that never ends
    // fails the check below instead of hanging the test.
    for (u32 frame = 0; frame < 16 && FindSound(50)->PlayingCount() != 0; ++frame)
        Render();
    EXPECT_EQ(FindSound(50)->PlayingCount(), 0);
    EXPECT_EQ(g_auGameParameterManager->ActiveSubscriptionCount(distance), 0u) << "nor does a node that stopped";
    Render(4);
    AuNullPipelineSetVoices(nullptr);
    AuSetVoiceCommandSink(nullptr);
}

TEST_F(SoundItems, AStreamedSoundPlaysItsFile)
{
    // The file of media 0x4444 on a blocking device: 5,000 bytes, taken 1,024 a frame.
    CTestResolver resolver;
    CBlockingHook hook;
    // The media is not in the bank's tone chunk; its id leads through the resolver to this file.
    ASSERT_TRUE(resolver.AddFile(0x4444, 5000));
    AuIODeviceSettings settings{};
    AU::StreamMgr::GetDefaultDeviceSettings(&settings);
    settings.ioMemorySize = 64 * 1024;
    // With blocks of 4,096 bytes the file takes two reads, the second covering the remaining 904
    // bytes.
    settings.granularity = 4096;
    settings.poolAttributes = kAuPoolMemoryFromAlloc;
    const i32 device = AU::StreamMgr::CreateDevice(settings, &hook);
    ASSERT_GE(device, 0);
    // Files that the resolver finds are opened on the device just made, so its id has to be set
    // before the event is posted.
    resolver.deviceId = static_cast<u32>(device);
    AU::StreamMgr::SetFileLocationResolver(&resolver);
    const u32 event = BW::NameId("Play_Tone");
    // A bank stream type of 1 makes this a streamed sound; the other tests in this fixture leave
    // the field at its default.
    BW::CAlignedBank& bank =
        Bank(0x1115, {Sound({.id = 50, .sourceId = 0x4444, .mediaSize = 5000, .bankStreamType = 1}),
                      {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x1115)})},
                      {BW::kItemEvent, BW::EventPayload(event, {60})}});
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), kAuSuccess);
    ASSERT_EQ(Load(bank), kAuSuccess);
    {
        CAuNullVoices voices;
        AuSetVoiceCommandSink(&voices);
        AuNullPipelineSetVoices(&voices);
        ASSERT_NE(AU::SoundEngine::PostEvent(event, kObject), 0u);
        // Eight frames are more than needed: four take 1,024 bytes each, 4,096 in all, and the
        // fifth takes the last 904.
        Render(8);
        std::vector<u64> streamed;
        for (const SAuNullVoiceFrame& frame : voices.Log())
            streamed.push_back(frame.streamedBytes);
        EXPECT_EQ(streamed, (std::vector<u64>{1024, 2048, 3072, 4096, 5000})) << "the last frame takes the rest";
        EXPECT_EQ(voices.VoiceCount(), 0u) << "the voice ended when its stream had no more";
        AuNullPipelineSetVoices(nullptr);
        AuSetVoiceCommandSink(nullptr);
    }
    // Nothing but the file's bytes was read.
    std::lock_guard hold(hook.mutex);
    ASSERT_FALSE(hook.log.empty());
    // Each log entry is an offset and a size, so their sum is where the last read ended: exactly
    // the end of the file.
    EXPECT_EQ(hook.log.back().first + hook.log.back().second, 5000u);
    // The resolver is a local, so the engine has to let go of it before the test returns.
    AU::StreamMgr::SetFileLocationResolver(nullptr);
    EXPECT_EQ(AU::StreamMgr::DestroyDevice(static_cast<u32>(device)), kAuSuccess);
}

TEST_F(SoundItems, ACurveOnParameterNineMovesANonZeroInstanceLimit)
{
    constexpr u32 kLimitParam = 0x777;
    // The limit runs from 1 at value 0 to 5 at value 10. At 7.5 it is 1 + 4 * 0.75 = 4, and past
    // the last point it stays at 5.
    const std::vector<u8> curves =
        BW::NodeCurvesBlock({{kLimitParam, 0, 0, 9, 1, 0, {BW::ValuePoint(0, 1), BW::ValuePoint(10, 5)}}});
    // Both sounds have the same curve. They differ in the bank limit, 2 against none, which
    // decides whether the curve counts at all.
    BW::CAlignedBank& bank = Bank(0x1114, {Sound({.id = 50, .sourceId = kTone, .mediaSize = 1000, .advancedFlags = 8,
                                                  .instanceLimit = 2, .statesAndCurves = curves}),
                                           Sound({.id = 51, .sourceId = kTone, .mediaSize = 1000,
                                                  .statesAndCurves = curves})});
    ASSERT_EQ(Load(bank), kAuSuccess);
    const CAuSound* limited = FindSound(50);
    const CAuSound* unlimited = FindSound(51);
    EXPECT_EQ(limited->GetMaxInstances(), 1u) << "the parameter's default 0 maps to 1";
    // SetValueNow takes effect without a rendered frame, so the limit can be read straight away.
    g_auGameParameterManager->SetValueNow(kLimitParam, 7.5f, AuGameParamKey{});
    EXPECT_EQ(limited->GetMaxInstances(), 4u);
    g_auGameParameterManager->SetValueNow(kLimitParam, 100.0f, AuGameParamKey{});
    EXPECT_EQ(limited->GetMaxInstances(), 5u);
    EXPECT_EQ(unlimited->GetMaxInstances(), 0u) << "a bank limit of 0 never limits";
}

TEST_F(SoundItems, AStateChangeFadesTheVolumeOfBoundNodesFromTheirStateObjects)
{
    const u32 event = BW::NameId("Play_Tone");
    constexpr u32 kGroup = 0x900;
    constexpr u32 kQuiet = 0x902;
    BW::SSettings settings;
    // A node that names an unknown state group fails to load, so the settings chunk, placed before
    // the hierarchy, has to create the group. Its default transition time is 0.
    settings.groups = {{kGroup, 0, {}}};
    // Binds the node to the group and links state kQuiet to state object 0x72, which lowers the
    // volume by 12 dB.
    const std::vector<u8> states = BW::NodeCurvesBlock({}, {{kGroup, 1, {{kQuiet, 0x72}}}});
    m_banks.push_back(
        BW::CBankBuilder()
            .Header(0x1113)
            .Chunk(BW::kTagGlobals, BW::SettingsPayload(settings))
            .Media({{kTone, BW::ToneWave(440.0f, 20)}})
            .Hierarchy({{BW::kItemState, BW::StatePayload(0x72, {{0, BW::FloatBits(-12.0f)}})},
                        {BW::kItemBus, BW::BusPayload({.id = 10})},
                        Sound({.id = 50, .sourceId = kTone, .mediaSize = 1000, .outputBus = 10, .statesAndCurves = states}),
                        {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x1113)})},
                        {BW::kItemEvent, BW::EventPayload(event, {60})}})
            .Aligned());
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), kAuSuccess);
    ASSERT_EQ(Load(m_banks.back()), kAuSuccess);
    CAuNullVoices voices;
    AuSetVoiceCommandSink(&voices);
    AuNullPipelineSetVoices(&voices);
    ASSERT_NE(AU::SoundEngine::PostEvent(event, kObject), 0u);
    Render();
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kQuiet), kAuSuccess);
    // Two frames give the change time to arrive; the last of the three logged volumes is compared
    // with the one from before it.
    Render(2);
    ASSERT_EQ(voices.Log().size(), 3u);
    // The tolerance of 0.05 dB allows for a value that reached its target through a transition.
    EXPECT_NEAR(voices.Log()[2].volumeDb, voices.Log()[0].volumeDb - 12.0f, 0.05f);
    Render(4);
    AuNullPipelineSetVoices(nullptr);
    AuSetVoiceCommandSink(nullptr);
}

TEST_F(SoundItems, AChangeOfNoTimeGivesBackTheActivityOfEachPropertyOfAnIdleBoundNode)
{
    constexpr u32 kGroup = 0x910;
    constexpr u32 kLoud = 0x911;
    constexpr u32 kQuiet = 0x912;
    BW::SSettings settings;
    settings.groups = {{kGroup, 0, {}}};
    // Each state has its own object, so a change of state moves both properties at once.
    const std::vector<u8> states = BW::NodeCurvesBlock({}, {{kGroup, 1, {{kLoud, 0x81}, {kQuiet, 0x82}}}});
    // Volume (property 0) and pitch (property 2) in both states.
    const std::vector<u8> loud = BW::StatePayload(0x81, {{0, BW::FloatBits(3.0f)}, {2, BW::FloatBits(100.0f)}});
    const std::vector<u8> quiet = BW::StatePayload(0x82, {{0, BW::FloatBits(-12.0f)}, {2, BW::FloatBits(-300.0f)}});
    m_banks.push_back(BW::CBankBuilder()
                          .Header(0x1114)
                          .Chunk(BW::kTagGlobals, BW::SettingsPayload(settings))
                          .Media({{kTone, BW::ToneWave(440.0f, 20)}})
                          .Hierarchy({{BW::kItemState, loud},
                                      {BW::kItemState, quiet},
                                      {BW::kItemBus, BW::BusPayload({.id = 10})},
                                      Sound({.id = 50,
                                             .sourceId = kTone,
                                             .mediaSize = 1000,
                                             .outputBus = 10,
                                             .statesAndCurves = states})})
                          .Aligned());
    ASSERT_EQ(Load(m_banks.back()), kAuSuccess);
    // The sound is never played: changes must reach an idle node too, and must not leave it marked
    // as active.
    const CAuSound* sound = FindSound(50);
    ASSERT_NE(sound, nullptr);
    // Each change waits for the next update with an activity per property, which the update gives back: the
    // nodes below the bus and the bus are idle again once the values arrived.
    for (const auto& [state, volume, pitch] : {std::tuple{kLoud, 3.0f, 100.0f}, std::tuple{kQuiet, -12.0f, -300.0f},
                                               std::tuple{kLoud, 3.0f, 100.0f}})
    {
        // The third step goes back to kLoud, so that state is entered once from the initial state
        // and once from another bound one.
        ASSERT_EQ(AU::SoundEngine::SetState(kGroup, state), kAuSuccess);
        Render();
        // Exact comparison is right here: without a transition time the state object's value
        // arrives as it is.
        EXPECT_EQ(sound->StateValue(0), volume);
        EXPECT_EQ(sound->StateValue(2), pitch);
        // No activity record may remain. One that was not given back for either property would
        // show up here as a pointer.
        EXPECT_EQ(sound->Activity(), nullptr);
        // The second argument selects buses instead of sounds. The lookup adds a reference, which
        // the Release below returns.
        const CAuIndexable* bus = g_auObjectIndex->GetNodeAndAddRef(10, true);
        ASSERT_NE(bus, nullptr);
        EXPECT_EQ(static_cast<const CAuHierarchyNode*>(bus)->Activity(), nullptr);
        const_cast<CAuIndexable*>(bus)->Release();
    }
}

TEST_F(SoundItems, APostedToneOnAMasterPlaysAtMinusTwelveAndEndsWithItsCallback)
{
    const u32 event = BW::NameId("Play_Tone");
    // The bus and the sound each lower the volume by 6 dB, and decibels add up along the path: -6
    // - 6 = -12.
    const u32 minus6 = BW::FloatBits(-6.0f);
    BW::CAlignedBank& bank =
        Bank(0x1111, {{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {{0, minus6}}})},
                      Sound({.id = 50, .sourceId = kTone, .mediaSize = 1000, .outputBus = 10, .properties = {{0, minus6}}}),
                      {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x1111)})},
                      {BW::kItemEvent, BW::EventPayload(event, {60})}});
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), kAuSuccess);
    ASSERT_EQ(Load(bank), kAuSuccess);
    CAuNullVoices voices; // 4,800 frames: 100 ms at 48 kHz
    AuSetVoiceCommandSink(&voices);
    AuNullPipelineSetVoices(&voices);
    g_ends.clear();
    // Only the variable's address matters: it must come back unchanged in the callback.
    int cookie = 0;
    const u32 playingId = AU::SoundEngine::PostEvent(event, kObject, AuCallbackKind_EndOfEvent, RecordEnd, &cookie);
    ASSERT_NE(playingId, 0u);
    Render(); // carries the post out and renders the voice's first frame
    EXPECT_EQ(voices.CommandCount(AuVoiceCommand_Play), 1u);
    EXPECT_EQ(voices.VoiceCount(), 1u);
    // The 4,800 samples fill four frames of 1,024 and 704 samples of a fifth, so five frames in
    // all are logged.
    Render(4);
    ASSERT_EQ(voices.Log().size(), 5u);
    EXPECT_FLOAT_EQ(voices.Log()[0].volumeDb, -12.0f);
    // An exact -12 dB would be 0.251189. The expected 0.250912 is what AuDbToLin itself returns,
    // so the check is tied to the engine's conversion.
    EXPECT_NEAR(AuDbToLin(voices.Log()[0].volumeDb), 0.250912f, 1e-5f);
    EXPECT_EQ(voices.Log()[0].gain, 1.0f);
    EXPECT_EQ(voices.Log()[0].playingId, playingId);
    // The fifth frame used the voice's last sample; the same render step destroyed the instance.
    EXPECT_EQ(voices.VoiceCount(), 0u);
    ASSERT_EQ(g_ends.size(), 1u);
    EXPECT_EQ(g_ends[0].kind, u32{AuCallbackKind_EndOfEvent});
    EXPECT_EQ(g_ends[0].playingId, playingId);
    EXPECT_EQ(g_ends[0].cookie, &cookie);
    // Two more frames show that the end is reported once and not again.
    Render(2);
    EXPECT_EQ(g_ends.size(), 1u);
    // The start offset is handed to the voice's first frame and used up there; later frames report
    // -1 for none.
    EXPECT_EQ(voices.Log()[0].startOffset, 0);
    EXPECT_EQ(voices.Log()[1].startOffset, -1);
    AuNullPipelineSetVoices(nullptr);
    AuSetVoiceCommandSink(nullptr);
    EXPECT_EQ(Unload(0x1111, bank.Data()), kAuSuccess);
}

TEST_F(SoundItems, ASoundNoSourceCanReadEndsAtOnce)
{
    const u32 event = BW::NameId("Play_Tone");
    // Codec id 1 is below the codec range: no source class reads it.
    BW::CAlignedBank& bank = Bank(0x1111, {Sound({.id = 50, .sourceId = kTone, .mediaSize = 1000, .pluginId = 1}),
                                           {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x1111)})},
                                           {BW::kItemEvent, BW::EventPayload(event, {60})}});
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), kAuSuccess);
    ASSERT_EQ(Load(bank), kAuSuccess);
    ASSERT_NE(FindSound(50), nullptr);
    CAuNullVoices voices;
    AuSetVoiceCommandSink(&voices);
    AuNullPipelineSetVoices(&voices);
    g_ends.clear();
    const u32 playingId = AU::SoundEngine::PostEvent(event, kObject, AuCallbackKind_EndOfEvent, RecordEnd, nullptr);
    Render();
    // The play command is sent, but no voice comes of it. The event must still end and report, or
    // a caller waiting for the callback would wait forever.
    EXPECT_EQ(voices.CommandCount(AuVoiceCommand_Play), 1u);
    EXPECT_EQ(voices.VoiceCount(), 0u);
    EXPECT_TRUE(voices.Log().empty());
    ASSERT_EQ(g_ends.size(), 1u);
    EXPECT_EQ(g_ends[0].playingId, playingId);
    AuNullPipelineSetVoices(nullptr);
    AuSetVoiceCommandSink(nullptr);
    EXPECT_EQ(Unload(0x1111, bank.Data()), kAuSuccess);
}

// A source plug-in with parameters (plug-in types 2 and 5) keeps its key, by which the voice makes the plug-in;
// its parameter block is passed over.
TEST_F(SoundItems, ASourcePlugInKeepsTheKeyItsVoiceIsMadeBy)
{
    struct SCase
    {
        u32 key;
        // Blocks of 4, 0 and 7 bytes show that the stated length is skipped, whatever its size or
        // alignment.
        std::vector<u8> params;
    } cases[] = {{(200u << 16) + 2u, {0, 0, 0, 0}}, {(101u << 16) + 5u, {}}, {(100u << 16) + 2u, {1, 2, 3, 4, 5, 6, 7}}};
    u32 bankId = 20;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.key);
        // Source 0x9001 has no media in the bank. A plug-in makes its own sound, so the load must
        // not depend on any.
        BW::CAlignedBank& bank =
            Bank(bankId, {Sound({.id = 50, .sourceId = 0x9001, .pluginId = c.key, .pluginParams = c.params})});
        ASSERT_EQ(Load(bank), kAuSuccess);
        const CAuSound* sound = FindSound(50);
        ASSERT_NE(sound, nullptr);
        EXPECT_EQ(sound->Source().pluginId, c.key);
        EXPECT_EQ(sound->Source().sourceId, 0x9001u);
        EXPECT_EQ(AuChooseSourceKind(sound->Source().StreamType(), sound->Source().pluginId), EAuSourceKind::Plugin);
        // Every case reuses sound id 50, so the bank goes before the next one loads; otherwise the
        // old node would still be there.
        EXPECT_EQ(Unload(bankId, bank.Data()), kAuSuccess);
        ++bankId;
    }
}

TEST_F(SoundItems, ADelayedPlayStartsInItsFrameAtItsOffset)
{
    const u32 event = BW::NameId("Play_Tone");
    // The delay belongs to the action, not to the event or the sound.
    BW::SAction play{60, 0x0403, 50, 0, {{kAuPropDelay, 500}}, {}, BW::PlayPart(0x1111)};
    BW::CAlignedBank& bank = Bank(0x1111, {Sound({.id = 50, .sourceId = kTone, .mediaSize = 1000}),
                                           {BW::kItemAction, BW::ActionPayload(play)},
                                           {BW::kItemEvent, BW::EventPayload(event, {60})}});
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), kAuSuccess);
    ASSERT_EQ(Load(bank), kAuSuccess);
    CAuNullVoices voices;
    AuSetVoiceCommandSink(&voices);
    AuNullPipelineSetVoices(&voices);
    // Frames are counted from here, so the expected numbers do not depend on how many ran during
    // set-up.
    const u32 start = AuEngine().frameCount;
    ASSERT_NE(AU::SoundEngine::PostEvent(event, kObject), 0u);
    // 500 ms is 24,000 samples: 23 whole frames of 1,024 and 448 samples into the next. The play launches at the
    // end of the 23rd step and its voice renders first in the 24th frame, 448 samples in.
    u32 steps = 0;
    // The limit of 40 steps ends the loop if the play never launches.
    while (voices.CommandCount(AuVoiceCommand_Play) == 0 && steps < 40)
    {
        Render();
        ++steps;
    }
    EXPECT_EQ(steps, 23u);
    // Launched at the end of a step, the voice has not rendered yet.
    EXPECT_TRUE(voices.Log().empty());
    Render();
    ASSERT_EQ(voices.Log().size(), 1u);
    EXPECT_EQ(voices.Log()[0].frame - start, 24u);
    EXPECT_EQ(voices.Log()[0].startOffset, 448);
    // The voice's 4,800 samples start 448 samples in: 5,248 samples end in its sixth frame.
    Render(4);
    // The first frame used 1,024 - 448 = 576 samples and the next four 4,096, which makes 4,672 of
    // 4,800. The remaining 128 keep the voice alive for one more frame.
    EXPECT_EQ(voices.VoiceCount(), 1u);
    Render();
    EXPECT_EQ(voices.VoiceCount(), 0u);
    AuNullPipelineSetVoices(nullptr);
    AuSetVoiceCommandSink(nullptr);
    EXPECT_EQ(Unload(0x1111, bank.Data()), kAuSuccess);
}

TEST_F(SoundItems, RecordsThatCannotBeBuiltLeaveNoSound)
{
    // One state group, 0x51, with no states and no curves. The bank has no settings chunk to
    // create that group.
    BW::CByteWriter state;
    state.U32(1);
    state.U32(0x51);
    state.U8(0);
    state.U16(0);
    state.U16(0);
    // No state groups, then 65,535 curves that the record has no room for.
    BW::CByteWriter hugeCurves;
    hugeCurves.U32(0);
    hugeCurves.U16(0xFFFF);
    struct SCase
    {
        const char* name;
        BW::SSound sound;
        u16 feedback;
        AuResult expected;
    };
    // References that cannot be resolved, such as an absent bus or state group, give kAuFail.
    // Records that contradict their own size or ranges give kAuInvalidFile: the path item needs
    // vertices 1 and 2 where only 0 and 1 exist, and effect slot 4 comes after the last slot, 3.
    std::vector<SCase> cases = {
        {"codec of bank stream type 3", {.id = 50, .sourceId = kTone, .bankStreamType = 3}, 0, kAuFail},
        {"unknown plug-in type", {.id = 50, .sourceId = kTone, .pluginId = 0x00010003}, 0, kAuFail},
        {"output bus", {.id = 50, .sourceId = kTone, .outputBus = 0xB05}, 0, kAuFail},
        {"state group", {.id = 50, .sourceId = kTone, .statesAndCurves = state.Data()}, 0, kAuFail},
        {"curve count past the item", {.id = 50, .sourceId = kTone, .statesAndCurves = hugeCurves.Data()}, 0, kAuInvalidFile},
        {"motion bus", {.id = 50, .sourceId = kTone, .motionBus = true, .motionBusId = 9}, 1, kAuFail},
        {"motion bus missing from the record", {.id = 50, .sourceId = kTone}, 1, kAuInvalidFile},
        {"effect slot 4", {.id = 50, .sourceId = kTone, .effects = {{4, 7, 0, 0}}}, 0, kAuInvalidFile},
        {"path item past its vertices",
         {.id = 50, .sourceId = kTone, .positioning = BW::PathPositioning(0x09, 2, 0, {{0, 0, 0}, {1, 0, 0}}, {{1, 2}})},
         0, kAuInvalidFile},
    };
    BW::SSound cut{.id = 50, .sourceId = kTone};
    std::vector<u8> cutPayload = BW::SoundPayload(cut);
    cutPayload.resize(cutPayload.size() - 3);
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Bank id 2 is used for every case, which works because a failed load leaves no bank
        // behind.
        BW::CAlignedBank& bank = Bank(2, {Sound(c.sound)}, c.feedback);
        EXPECT_EQ(Load(bank), c.expected);
        EXPECT_EQ(Count(EAuIndexKind::Node), 0u);
        EXPECT_EQ(Manager().BankCount(), 0u);
    }
    BW::CAlignedBank& bank = Bank(2, {{BW::kItemSound, cutPayload}});
    // The record lacks its last 3 bytes, so reading fails near the end, when most of the sound has
    // already been read.
    EXPECT_EQ(Load(bank), kAuInvalidFile);
    EXPECT_EQ(Count(EAuIndexKind::Node), 0u);
}

TEST_F(SoundItems, ParentsThatAreNotLoadedArePassedOver)
{
    // No node 0x9999 exists in this bank or in an earlier one of this test.
    BW::CAlignedBank& bank = Bank(3, {Sound({.id = 50, .sourceId = kTone, .parent = 0x9999})});
    EXPECT_EQ(Load(bank), kAuSuccess);
    // A loaded node that cannot take children refuses.
    BW::CAlignedBank& child = Bank(4, {Sound({.id = 51, .sourceId = kTone, .parent = 50})});
    EXPECT_EQ(Load(child), kAuFail);
    EXPECT_EQ(FindSound(51), nullptr);
    // Bank 4 failed to load, so bank 3 is the only one to unload.
    EXPECT_EQ(Unload(3, bank.Data()), kAuSuccess);
}

TEST_F(SoundItems, PositioningBlocks)
{
    // A position source of 1 ends the block after the attenuation id; what follows is read in its place.
    BW::CAlignedBank& first = Bank(5, {Sound({.id = 50, .sourceId = kTone,
                                              .positioning = BW::PathPositioning(0x09, 1, 0xA77, {}, {}),
                                              .instanceLimit = 7})});
    EXPECT_EQ(Load(first), kAuSuccess);
    // The instance limit comes after the positioning block in the record, so its correct value
    // shows that the block was read at its exact length. The next two banks use the same check
    // with other limits.
    EXPECT_EQ(FindSound(50)->PositioningKind(), 1u);
    EXPECT_EQ(FindSound(50)->AttenuationId(), 0xA77u);
    EXPECT_EQ(FindSound(50)->InstanceLimit(), 7u);
    // Playlist items without vertices copy no path but their jitter records are consumed.
    BW::CAlignedBank& second = Bank(6, {Sound({.id = 51, .sourceId = kTone,
                                               .positioning = BW::PathPositioning(0x09, 2, 0, {}, {{0, 0}, {0, 0}}),
                                               .instanceLimit = 9})});
    EXPECT_EQ(Load(second), kAuSuccess);
    EXPECT_EQ(FindSound(51)->PathItemCount(), 0u);
    EXPECT_EQ(FindSound(51)->InstanceLimit(), 9u);
    // A path: vertices and items copied, each item with its jitter.
    BW::CAlignedBank& third = Bank(7, {Sound({.id = 52, .sourceId = kTone,
                                              .positioning = BW::PathPositioning(0x09, 2, 0, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}},
                                                                                 {{0, 2}, {2, 1}}),
                                              .instanceLimit = 11})});
    EXPECT_EQ(Load(third), kAuSuccess);
    const CAuSound* path = FindSound(52);
    // The second item starts at vertex 2 and takes 1, so it ends exactly at the vertex count of 3,
    // the furthest a valid item can reach.
    ASSERT_EQ(path->PathItemCount(), 2u);
    EXPECT_EQ(path->PathVertexCount(), 3u);
    EXPECT_EQ(path->PathItems()[1].firstVertex, 2u);
    EXPECT_EQ(path->PathItems()[1].jitter[0], 2.0f);
    EXPECT_EQ(path->InstanceLimit(), 11u);
    // A sound without positioning keeps kind 0 and source 1.
    BW::CAlignedBank& fourth = Bank(8, {Sound({.id = 53, .sourceId = kTone})});
    EXPECT_EQ(Load(fourth), kAuSuccess);
    EXPECT_EQ(FindSound(53)->PositioningKind(), 0u);
    EXPECT_EQ(FindSound(53)->PositionSource(), 1u);
    // Banks 5 to 8 were added in this order, so bank id minus 5 is the index in m_banks.
    for (u32 id = 5; id <= 8; ++id)
        EXPECT_EQ(Unload(id, m_banks[id - 5].Data()), kAuSuccess);
}

TEST_F(SoundItems, EffectSlots)
{
    // An effect is given as slot, effect id, share set flag and rendered flag. Slot 0 refers to a
    // share set; slot 1 is marked as rendered.
    BW::CAlignedBank& bank =
        Bank(9, {Sound({.id = 50, .sourceId = kTone, .pluginId = 0, .effects = {{0, 0xE0, 1, 0}, {1, 0xE1, 0, 1}}})});
    EXPECT_EQ(Load(bank), kAuSuccess);
    CAuSound* sound = FindSound(50);
    EXPECT_EQ(sound->EffectSlot(0).effectId, 0xE0u);
    EXPECT_EQ(sound->EffectSlot(0).isShareSet, 1u);
    // A rendered effect is already part of the audio, so its id 0xE1 is dropped and just the flag
    // remains.
    EXPECT_EQ(sound->EffectSlot(1).effectId, 0u);
    EXPECT_EQ(sound->EffectSlot(1).rendered, 1u);
    // A priority-2 effect survives a bank's priority 0; rendering empties the slot whatever held it.
    sound->SetEffect(2, 0xE2, 0, 0, 2);
    // The last argument is the priority: 0 is below the 2 that set the slot, so 0xE3 is ignored.
    sound->SetEffect(2, 0xE3, 0, 0, 0);
    EXPECT_EQ(sound->EffectSlot(2).effectId, 0xE2u);
    // A second bank reads a plain sound again, applying only rendered flags.
    BW::CAlignedBank& again = Bank(10, {Sound({.id = 50, .sourceId = 1, .pluginId = 0, .effects = {{2, 0, 0, 1}, {3, 0xE9, 0, 0}}})});
    EXPECT_EQ(Load(again), kAuSuccess);
    // Slot 2 is emptied by its rendered flag in spite of priority 2, while the unrendered 0xE9 for
    // slot 3 is not applied to a sound that already exists.
    EXPECT_EQ(sound->EffectSlot(2).effectId, 0u);
    EXPECT_EQ(sound->EffectSlot(3).effectId, 0u);
    EXPECT_EQ(sound->Source().sourceId, 1u) << "the source block is read again too";
    // Both banks hold the sound, so it outlives the first unload and goes with the second.
    EXPECT_EQ(Unload(9, bank.Data()), kAuSuccess);
    EXPECT_NE(FindSound(50), nullptr);
    EXPECT_EQ(Unload(10, again.Data()), kAuSuccess);
    EXPECT_EQ(FindSound(50), nullptr);
}
} // namespace
} // namespace NZyrEngine
