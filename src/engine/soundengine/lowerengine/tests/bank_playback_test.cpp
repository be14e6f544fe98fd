// A bank event heard: the engine started over the lower engine with its voice command sink, a bank with a tone
// loaded, an event posted, and the frames captured to a file and read back.
#include "engine/soundengine/banks/bank_api.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/memory_hooks.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/path_manager.h"
#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"
#include "engine/soundengine/hierarchy/fx_object.h"
#include "engine/soundengine/lowerengine/mix_bus.h"
#include "engine/soundengine/lowerengine/plugin_interface.h"
#include "engine/soundengine/lowerengine/sound_voices.h"
#include "engine/soundengine/lowerengine/tests/lower_engine_fixture.h"
#include "tools/bank_writer/bank_writer.h"
#include "tools/bank_writer/container_writer.h"
#include "tools/bank_writer/fx_writer.h"
#include "tools/bank_writer/settings_writer.h"
#if ZYR_HAVE_VORBIS
#include "engine/soundengine/lowerengine/vorbis_codebook_library.h"
#include "engine/soundengine/lowerengine/vorbis_source.h"
#include "tools/bank_writer/vorbis_writer.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace NBankPlaybackTest
{
namespace BW = BankWriter;
using NLowerEngineTest::MakeRecordingSink;
using NLowerEngineTest::SinkControl;

constexpr u64 kObject = 100;
constexpr u32 kTone = 0x7777;

AuResult g_bankResult = 0;
void BankDone(u32, const void*, AuResult result, AuPoolId, void*) { g_bankResult = result; }
u32 g_ends = 0;
void CountEnd(u32, AuCallbackInfo*) { ++g_ends; }

class BankPlaybackTest : public testing::Test
{
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        m_liveBefore = AuStandInHookLiveBlocks();
        AuMemSettings memory{20};
        ASSERT_EQ(AU::MemoryMgr::Init(&memory), kAuSuccess);
        ASSERT_NE(CAuStreamMgr::Create(), nullptr);
        AuInstallLowerEngine(AuLowerEnginePipeline());
        m_control.freeBuffers = 1;
        CAuLowerEngine::SetMainSinkFactory(&MakeRecordingSink, &m_control);
        AuEngineInitSettings settings{};
        AuEnginePlatformSettings platform{};
        AU::SoundEngine::GetDefaultInitSettings(&settings);
        AU::SoundEngine::GetDefaultPlatformInitSettings(&platform);
        settings.bankThread = 0;
        settings.audioThread = 0;
        settings.mainOutputKind = kAuOutputCoreAudio;
        settings.defaultPoolSize = 4 << 20;
        platform.lowerEnginePoolSize = 4 << 20;
        ASSERT_EQ(AU::SoundEngine::Init(&settings, &platform), kAuSuccess);
        AuSetVoiceCommandSink(&m_voices);
        m_path = (std::filesystem::temp_directory_path() /
                  ("zyr_bank_capture_" + std::to_string(static_cast<unsigned long>(::getpid())) + ".wav"))
                     .string();
    }
    void TearDown() override
    {
        AU::SoundEngine::Term();
        AuSetVoiceCommandSink(nullptr);
        CAuLowerEngine::SetMainSinkFactory(nullptr, nullptr);
        CAuStreamMgr::Instance()->Destroy();
        AU::MemoryMgr::Term();
        AuInstallLowerEngine(nullptr);
        EXPECT_EQ(AuStandInHookLiveBlocks(), m_liveBefore);
        std::filesystem::remove(m_path);
    }
    // Loads bank (its id into *bankId), waits for the load's callback and registers kObject: the first failure,
    // else 1.
    static AuResult LoadAndRegister(const BW::CAlignedBank& bank, u32* bankId)
    {
        g_bankResult = 0;
        const AuResult queued = AU::SoundEngine::LoadBank(bank.Data(), bank.Size(), &BankDone, nullptr, bankId);
        if (queued != kAuSuccess)
            return queued;
        for (u32 i = 0; i < 10 && g_bankResult == 0; ++i)
            AU::SoundEngine::RenderAudio();
        if (g_bankResult != kAuSuccess)
            return g_bankResult == 0 ? kAuFail : g_bankResult;
        return AU::SoundEngine::RegisterGameObj(kObject);
    }
    // A bank of the master bus 10, sounds 51 and 52 (tones of 440 and 880 Hz, toneMs each, on the bus), sequence
    // (of the two) and event playing it; bankKey is the bank's id.
    static BW::CAlignedBank TwoToneSequenceBank(u32 bankKey, const BW::SRandomSequence& sequence, u32 event,
                                                u32 toneMs)
    {
        const u32 mediaSize = 44 + 96 * toneMs; // 16-bit mono at 48 kHz after the header
        const std::vector<u8> action = BW::ActionPayload({60, 0x0403, sequence.id, 0, {}, {}, BW::PlayPart(bankKey)});
        return BW::CBankBuilder()
            .Header(bankKey, BW::kBankVersion, 0)
            .Media({{kTone, BW::ToneWave(440.0f, toneMs)}, {kTone + 1, BW::ToneWave(880.0f, toneMs)}})
            .Hierarchy({{BW::kItemBus, BW::BusPayload({.id = 10})},
                        {BW::kItemSound, BW::SoundPayload({.id = 51, .sourceId = kTone, .mediaSize = mediaSize})},
                        {BW::kItemSound, BW::SoundPayload({.id = 52, .sourceId = kTone + 1, .mediaSize = mediaSize})},
                        {BW::kItemRandomSequence, BW::RandomSequencePayload(sequence)},
                        {BW::kItemAction, action},
                        {BW::kItemEvent, BW::EventPayload(event, {60})}})
            .Aligned();
    }
    // Posts event on kObject with an end-of-event callback, then renders buffers until the post ends (maxBuffers
    // at the most); the post's playing id (0: refused). The ends seen are in g_ends.
    static u32 PostUntilEnd(u32 event, u32 maxBuffers)
    {
        g_ends = 0;
        const u32 playing = AU::SoundEngine::PostEvent(event, kObject, AuCallbackKind_EndOfEvent, &CountEnd, nullptr);
        for (u32 i = 0; playing != 0 && i < maxBuffers && g_ends == 0; ++i)
            AU::SoundEngine::RenderAudio();
        return playing;
    }
    // The capture file's frames as channels of samples (16-bit stereo after a 46-byte header).
    std::vector<std::vector<f64>> ReadCapture() const
    {
        std::ifstream in(m_path, std::ios::binary);
        const std::vector<u8> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<std::vector<f64>> channels(2);
        for (size_t at = 46; at + 3 < file.size(); at += 4)
            for (u32 c = 0; c < 2; ++c)
                channels[c].push_back(static_cast<i16>(file[at + 2 * c] | (file[at + 2 * c + 1] << 8)) / 32768.0);
        return channels;
    }
    SinkControl m_control;
    // Banks live until the engine has stopped (it may still hold them at its tear-down).
    std::vector<std::unique_ptr<BW::CAlignedBank>> m_banks;
    CAuSoundVoices m_voices;
    std::string m_path;
    i64 m_liveBefore = 0;
};

TEST_F(BankPlaybackTest, APostedToneIsHeardInTheCaptureFileAtItsVolume)
{
    const u32 event = BW::NameId("Play_Tone");
    const u32 minus6 = BW::FloatBits(-6.0f);
    // 100 ms of 440 Hz at half scale on a bus at -6 dB, the sound at -6 dB: -12 dB in all.
    BW::CAlignedBank bank =
        BW::CBankBuilder()
            .Header(0x2222, BW::kBankVersion, 0)
            .Media({{kTone, BW::ToneWave(440.0f, 100)}})
            .Hierarchy({{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {{0, minus6}}})},
                        {BW::kItemSound, BW::SoundPayload({.id = 50, .sourceId = kTone, .mediaSize = 9644,
                                                           .outputBus = 10, .properties = {{0, minus6}}})},
                        {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x2222)})},
                        {BW::kItemEvent, BW::EventPayload(event, {60})}})
            .Aligned();
    u32 bankId = 0;
    ASSERT_EQ(LoadAndRegister(bank, &bankId), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    CAuOutputDevice::StartCapture(m_path.c_str());
    ASSERT_NE(PostUntilEnd(event, 20), 0u);
    EXPECT_EQ(g_ends, 1u);
    EXPECT_EQ(CAuLowerEngine::VoiceCount(), 0u);
    EXPECT_EQ(m_voices.RecordCount(), 0u);
    CAuOutputDevice::StopCapture();

    std::vector<f64> left = ReadCapture()[0];
    ASSERT_GT(left.size(), 4800u);
    // The tone's 4,800 frames, and silence around them.
    size_t first = 0;
    while (first < left.size() && left[first] == 0.0)
        ++first;
    size_t last = left.size();
    while (last > first && left[last - 1] == 0.0)
        --last;
    EXPECT_NEAR(static_cast<f64>(last - first), 4800.0, 20.0);
    f64 sum = 0.0;
    for (size_t i = first + 480; i < first + 4320; ++i)
        sum += left[i] * left[i];
    const f64 rms = std::sqrt(sum / 3840.0);
    // Half scale, -12 dB, centred on two speakers (-3 dB).
    EXPECT_NEAR(20.0 * std::log10(rms / (0.5 / std::sqrt(2.0))), -12.0 - 3.01, 0.2);
    EXPECT_EQ(AU::SoundEngine::UnloadBank(bankId, bank.Data(), &BankDone, nullptr), kAuSuccess);
    for (u32 i = 0; i < 5; ++i)
        AU::SoundEngine::RenderAudio();
}
TEST_F(BankPlaybackTest, ASoundStillPlayingWhenTheEngineStopsGivesItsBankBack)
{
    const u32 event = BW::NameId("Play_Long");
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(
        BW::CBankBuilder()
            .Header(0x3333, BW::kBankVersion, 0)
            .Media({{kTone, BW::ToneWave(440.0f, 1000)}})
            .Hierarchy({{BW::kItemSound, BW::SoundPayload({.id = 51, .sourceId = kTone, .mediaSize = 96044})},
                        {BW::kItemAction, BW::ActionPayload({61, 0x0403, 51, 0, {}, {}, BW::PlayPart(0x3333)})},
                        {BW::kItemEvent, BW::EventPayload(event, {61})}})
            .Aligned()));
    const BW::CAlignedBank& bank = *m_banks.back();
    u32 bankId = 0;
    ASSERT_EQ(LoadAndRegister(bank, &bankId), kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(event, kObject), 0u);
    AU::SoundEngine::RenderAudio();
    AU::SoundEngine::RenderAudio();
    EXPECT_EQ(CAuLowerEngine::VoiceCount(), 1u);
    // The tear-down stops the engine with the voice playing: nothing may be left or used after it is freed.
}
TEST_F(BankPlaybackTest, AThreeDSoundIsPannedAndAttenuatedFromItsGameObjectsPosition)
{
    const u32 event = BW::NameId("Play_Positioned");
    constexpr u32 kAttenuation = 0xA77;
    // Dry level: 0 dB at the listener, -12 dB at 20 units, in dB between.
    BW::SAttenuation attenuation{};
    attenuation.id = kAttenuation;
    attenuation.curveOf[0] = 0;
    attenuation.curves = {{0, {BW::ValuePoint(0.0f, 0.0f), BW::ValuePoint(20.0f, -12.0f)}}};
    // Own positioning, 3-D, from the game object's position, with the attenuation.
    const std::vector<u8> positioning = {0x09, 0x01, kAttenuation & 0xFF, kAttenuation >> 8, 0, 0};
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(
        BW::CBankBuilder()
            .Header(0x4444, BW::kBankVersion, 0)
            .Media({{kTone, BW::ToneWave(440.0f, 1000)}})
            .Hierarchy({{BW::kItemAttenuation, BW::AttenuationPayload(attenuation)},
                        {BW::kItemSound, BW::SoundPayload({.id = 52, .sourceId = kTone, .mediaSize = 96044,
                                                           .positioning = positioning})},
                        {BW::kItemAction, BW::ActionPayload({62, 0x0403, 52, 0, {}, {}, BW::PlayPart(0x4444)})},
                        {BW::kItemEvent, BW::EventPayload(event, {62})}})
            .Aligned()));
    const BW::CAlignedBank& bank = *m_banks.back();
    u32 bankId = 0;
    ASSERT_EQ(LoadAndRegister(bank, &bankId), kAuSuccess);
    // 10 units to the listener's +x side (its side axis, top x front), facing it: heard on the right at -6 dB.
    ASSERT_EQ(AU::SoundEngine::SetPosition(kObject, {{10, 0, 0}, {-1, 0, 0}}), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    ASSERT_NE(AU::SoundEngine::PostEvent(event, kObject), 0u);
    const size_t first = m_control.submitted.size();
    for (u32 i = 0; i < 6; ++i)
        AU::SoundEngine::RenderAudio();
    ASSERT_GE(m_control.submitted.size(), first + 6);
    const auto rms = [&](u32 channel) {
        f64 sum = 0.0;
        u32 n = 0;
        for (size_t f = first + 2; f < first + 6; ++f)
            for (size_t k = channel; k < m_control.submitted[f].size(); k += 2, ++n)
                sum += static_cast<f64>(m_control.submitted[f][k]) * m_control.submitted[f][k];
        return std::sqrt(sum / n);
    };
    // The tone is at half scale: RMS 0.5 / sqrt(2); -6 dB of distance, the sound and master at 0 dB.
    const f64 right = rms(1);
    ASSERT_GT(right, 0.0);
    EXPECT_NEAR(20.0 * std::log10(right / (0.5 / std::sqrt(2.0))), -6.0, 0.1);
    EXPECT_LT(rms(0), right * 1e-3) << "nothing on the far side";
    // Moved straight ahead at the same distance: centred, -3 dB a side.
    ASSERT_EQ(AU::SoundEngine::SetPosition(kObject, {{0, 0, 10}, {0, 0, -1}}), kAuSuccess);
    const size_t moved = m_control.submitted.size();
    for (u32 i = 0; i < 3; ++i)
        AU::SoundEngine::RenderAudio();
    f64 sum[2] = {0, 0};
    u32 n = 0;
    for (size_t k = 0; k + 1 < m_control.submitted[moved + 2].size(); k += 2, ++n)
        for (u32 c = 0; c < 2; ++c)
            sum[c] += static_cast<f64>(m_control.submitted[moved + 2][k + c]) * m_control.submitted[moved + 2][k + c];
    for (u32 c = 0; c < 2; ++c)
        EXPECT_NEAR(20.0 * std::log10(std::sqrt(sum[c] / n) / (0.5 / std::sqrt(2.0))), -6.0 - 3.01, 0.1) << c;
}
#if ZYR_HAVE_VORBIS
TEST_F(BankPlaybackTest, ABankEventOfVorbisMediaIsHeardThroughItsCodec)
{
    ASSERT_EQ(AuPluginRegistry::RegisterCodec(0, 4, &AuCreateVorbisFileSource, &AuCreateVorbisBankSource), kAuSuccess);
    std::vector<VorbisWriter::PackedBook> library;
    for (u32 id = 0; id < AuVorbisLibraryCount(); ++id)
    {
        u32 size = 0;
        const u8* book = AuVorbisLibraryBook(id, &size);
        library.emplace_back(book, book + size);
    }
    // 0.2 s of a 440 Hz sine at half scale, mono 48 kHz.
    std::vector<f32> samples(9600);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * static_cast<f32>(std::sin(2.0 * 3.14159265358979 * 440.0 * i / 48000.0));
    VorbisWriter::SEncodeSettings settings;
    settings.channels = 1;
    VorbisWriter::SVorbisMedia media;
    std::string error;
    ASSERT_TRUE(VorbisWriter::EncodeVorbis(samples, settings, library, &media, &error)) << error;
    const u32 event = BW::NameId("Play_Vorbis");
    constexpr u32 kVorbisMedia = 0x7778;
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(
        BW::CBankBuilder()
            .Header(0x5555, BW::kBankVersion, 0)
            .Media({{kVorbisMedia, media.file}})
            .Hierarchy({{BW::kItemSound, BW::SoundPayload({.id = 53, .sourceId = kVorbisMedia,
                                                           .mediaSize = static_cast<u32>(media.file.size()),
                                                           .pluginId = 0x00040001})},
                        {BW::kItemAction, BW::ActionPayload({63, 0x0403, 53, 0, {}, {}, BW::PlayPart(0x5555)})},
                        {BW::kItemEvent, BW::EventPayload(event, {63})}})
            .Aligned()));
    const BW::CAlignedBank& bank = *m_banks.back();
    u32 bankId = 0;
    ASSERT_EQ(LoadAndRegister(bank, &bankId), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    const size_t first = m_control.submitted.size();
    ASSERT_NE(PostUntilEnd(event, 20), 0u);
    EXPECT_EQ(g_ends, 1u) << "the sound played to its end";
    // The heard frames: 9,600, at half scale centred (-3 dB a side), the sound and master at 0 dB.
    std::vector<f32> left;
    for (size_t f = first; f < m_control.submitted.size(); ++f)
        for (size_t k = 0; k < m_control.submitted[f].size(); k += 2)
            left.push_back(m_control.submitted[f][k]);
    size_t begin = 0, end = left.size();
    while (begin < end && left[begin] == 0.0f)
        ++begin;
    while (end > begin && left[end - 1] == 0.0f)
        --end;
    EXPECT_NEAR(static_cast<f64>(end - begin), 9600.0, 2.0);
    f64 sum = 0.0;
    for (size_t i = begin + 960; i < begin + 8640; ++i)
        sum += static_cast<f64>(left[i]) * left[i];
    const f64 rms = std::sqrt(sum / 7680.0);
    EXPECT_NEAR(20.0 * std::log10(rms / (0.5 / std::sqrt(2.0))), -3.01, 0.2);
}
#endif
// A parameter object that keeps the bank block it was given.
class CBlockParams : public CAuPluginParamsOf<CBlockParams>
{
public:
    void SetDefaults() { block.clear(); }
    AuResult SetParameterBlock(const void* data, u32 size) override
    {
        block.assign(static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
        return kAuSuccess;
    }
    AuResult SetParameter(u16, const void*, u32) override { return kAuInvalidParameter; }
    void MarkChanged() {}
    std::vector<u8> block;
};
// No instance is made in these tests (the registry wants a maker for each plug-in).
void* MakeNoInstance(void*)
{
    return nullptr;
}
void* MakeBlockParams(void* allocator)
{
    return AuPluginNew<CBlockParams>(*static_cast<CAuPluginAllocator*>(allocator));
}

TEST_F(BankPlaybackTest, AnEffectShareSetGetsItsParameterObjectFromItsBankBlock)
{
    ASSERT_EQ(AuPluginRegistry::RegisterPlugin(3, 0, 0x7A, &MakeNoInstance, &MakeBlockParams), kAuSuccess);
    BW::SFx fx;
    fx.id = 0x42;
    fx.pluginId = AuPluginKey(3, 0, 0x7A);
    fx.block = {9, 8, 7};
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(BW::CBankBuilder()
                                                             .Header(0x4444, BW::kBankVersion, 0)
                                                             .Hierarchy({{BW::kItemFxShareSet, BW::FxPayload(fx)}})
                                                             .Aligned()));
    u32 bankId = 0;
    g_bankResult = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank(m_banks.back()->Data(), m_banks.back()->Size(), &BankDone, nullptr, &bankId),
              kAuSuccess);
    for (u32 i = 0; i < 10 && g_bankResult == 0; ++i)
        AU::SoundEngine::RenderAudio();
    ASSERT_EQ(g_bankResult, kAuSuccess);
    CAuIndexable* found = g_auObjectIndex->Table(EAuIndexKind::FxShareSet).GetAndAddRef(0x42);
    ASSERT_NE(found, nullptr);
    const auto* params = static_cast<CBlockParams*>(static_cast<CAuFxBase*>(found)->ParameterObject());
    ASSERT_NE(params, nullptr) << "the lower engine lets the hierarchy make and read parameter objects";
    EXPECT_EQ(params->block, (std::vector<u8>{9, 8, 7}));
    found->Release();
}

TEST_F(BankPlaybackTest, AContinuousSequencePlaysItsTwoTonesOneAfterTheOtherIntoTheCapture)
{
    const u32 event = BW::NameId("Play_Sequence");
    // A sequence of two 50 ms tones on a master bus, continuous without transition: the post plays both in turn.
    BW::SRandomSequence sequence{.id = 70, .node = {.outputBus = 10}, .playMode = 1, .flags = 0x08,
                                 .children = {51, 52}, .playlist = {{51, 50}, {52, 50}}};
    const BW::CAlignedBank bank = TwoToneSequenceBank(0x2223, sequence, event, 50);
    u32 bankId = 0;
    ASSERT_EQ(LoadAndRegister(bank, &bankId), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    CAuOutputDevice::StartCapture(m_path.c_str());
    ASSERT_NE(PostUntilEnd(event, 60), 0u);
    EXPECT_EQ(g_ends, 1u) << "the post ends after its second item";
    CAuOutputDevice::StopCapture();

    std::vector<f64> left = ReadCapture()[0];
    // Runs of sound (no more than 64 silent frames inside a run: a sine passes zero now and then).
    struct SRun
    {
        size_t first;
        size_t last;
        u32 crossings;
    };
    std::vector<SRun> runs;
    for (size_t i = 0; i < left.size(); ++i)
    {
        if (left[i] == 0.0)
            continue;
        if (runs.empty() || i - runs.back().last > 64)
            runs.push_back({i, i, 0});
        if (i > 0 && (left[i - 1] < 0.0) != (left[i] < 0.0))
            ++runs.back().crossings;
        runs.back().last = i;
    }
    ASSERT_EQ(runs.size(), 2u) << "two items, one after the other";
    for (const SRun& run : runs)
        EXPECT_NEAR(static_cast<f64>(run.last - run.first), 2400.0, 20.0) << "50 ms each";
    // 440 Hz and then 880 Hz: twice the zero crossings in the second item.
    EXPECT_NEAR(static_cast<f64>(runs[1].crossings) / runs[0].crossings, 2.0, 0.1);
    EXPECT_GT(runs[1].first, runs[0].last);
    EXPECT_EQ(AU::SoundEngine::UnloadBank(bankId, bank.Data(), &BankDone, nullptr), kAuSuccess);
    for (u32 i = 0; i < 5; ++i)
        AU::SoundEngine::RenderAudio();
}
TEST_F(BankPlaybackTest, ACrossFadingSequenceStartsItsNextToneBeforeTheFirstEnds)
{
    // Two 200 ms tones in a continuous sequence with a 50 ms linear cross-fade: the voices report their lengths, so
    // the second tone is queued to start 50 ms before the first ends and the two are heard as one run of about
    // 350 ms (not two runs with the chain's margin between them).
    const u32 event = BW::NameId("Play_CrossFaded");
    BW::SRandomSequence sequence{.id = 71, .node = {.outputBus = 10}, .transitionMs = 50.0f, .transitionMode = 1,
                                 .playMode = 1, .flags = 0x08, .children = {51, 52}, .playlist = {{51, 50}, {52, 50}}};
    const BW::CAlignedBank bank = TwoToneSequenceBank(0x2224, sequence, event, 200);
    u32 bankId = 0;
    ASSERT_EQ(LoadAndRegister(bank, &bankId), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    CAuOutputDevice::StartCapture(m_path.c_str());
    ASSERT_NE(PostUntilEnd(event, 60), 0u);
    EXPECT_EQ(g_ends, 1u);
    CAuOutputDevice::StopCapture();
    std::vector<f64> left = ReadCapture()[0];
    size_t first = 0;
    while (first < left.size() && left[first] == 0.0)
        ++first;
    size_t last = left.size();
    while (last > first && left[last - 1] == 0.0)
        --last;
    ASSERT_GT(last, first);
    size_t longestSilence = 0;
    for (size_t i = first, run = 0; i < last; ++i)
    {
        run = left[i] == 0.0 ? run + 1 : 0;
        longestSilence = std::max(longestSilence, run);
    }
    EXPECT_LT(longestSilence, 64u) << "one run of sound";
    // 350 ms, give or take the frame in which the length is heard of.
    EXPECT_NEAR(static_cast<f64>(last - first), 16800.0, 1100.0);
    EXPECT_EQ(AU::SoundEngine::UnloadBank(bankId, bank.Data(), &BankDone, nullptr), kAuSuccess);
    for (u32 i = 0; i < 5; ++i)
        AU::SoundEngine::RenderAudio();
}
} // namespace NBankPlaybackTest
} // namespace NZyrEngine
namespace NZyrEngine::NBankPlaybackTest
{
// A sound whose volume follows a modulator through a curve from -96 dB at 0 to 0 dB at 1, with the modulator in
// the same bank: plays a second of the tone and gives the left channel of the capture, from the first sound.
std::vector<u8> FollowModulatorCurves(u32 modulator)
{
    std::vector<u8> out = {0, 0, 0, 0, 1, 0};
    auto put = [&](u32 v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<u8>(v >> (8 * i)));
    };
    put(modulator, 4);
    put(2, 1); // source kind: a modulator
    put(0, 1);
    put(0, 1); // volume
    put(1, 4);
    put(0, 1);
    put(2, 2);
    for (const auto& [x, y] : {std::pair{0.0f, -96.0f}, std::pair{1.0f, 0.0f}})
    {
        put(BW::FloatBits(x), 4);
        put(BW::FloatBits(y), 4);
        put(4, 4);
    }
    return out;
}

class ModulatedPlaybackTest : public BankPlaybackTest
{
protected:
    // Plays the modulated tone; with releaseAfter frames, a release-envelope action reaches the playing sound then;
    // with pauseAfter, the sound is paused then and resumed ten frames later.
    // With throughLayer the curve belongs to a layer of a layer container above the sound, which the event plays.
    // With throughBus it belongs to the output bus of the sound's parent.
    std::vector<f64> PlayModulated(u8 modulatorType, const std::vector<std::pair<u8, u32>>& modulatorProperties,
                                   u32 releaseAfter = 0, u32 pauseAfter = 0, bool throughLayer = false,
                                   bool throughBus = false)
    {
        const u32 event = BW::NameId("Play_Modulated");
        constexpr u32 kModulator = 0x3D0;
        constexpr u32 kLayers = 90;
        std::vector<BW::SItem> items = {{modulatorType, BW::ModulatorPayload(kModulator, modulatorProperties)}};
        if (throughBus)
        {
            // A bus record has its curves before its state groups.
            const std::vector<u8> curves = FollowModulatorCurves(kModulator);
            std::vector<u8> busCurves = {1, 0};
            busCurves.insert(busCurves.end(), curves.begin() + 6, curves.end());
            busCurves.insert(busCurves.end(), {0, 0, 0, 0});
            items.push_back({BW::kItemBus, BW::BusPayload({.id = 92, .curvesAndStates = busCurves})});
            items.push_back({BW::kItemSound,
                             BW::SoundPayload({.id = 53, .sourceId = kTone, .mediaSize = 96044, .outputBus = 92})});
            items.push_back({BW::kItemAction, BW::ActionPayload({63, 0x0403, 53, 0, {}, {}, BW::PlayPart(0x5555)})});
        }
        else if (!throughLayer)
        {
            items.push_back({BW::kItemSound, BW::SoundPayload({.id = 53, .sourceId = kTone, .mediaSize = 96044,
                                                               .statesAndCurves = FollowModulatorCurves(kModulator)})});
            items.push_back({BW::kItemAction, BW::ActionPayload({63, 0x0403, 53, 0, {}, {}, BW::PlayPart(0x5555)})});
        }
        else
        {
            // The layer's curve entry is the sound's without the state and curve counts before it.
            const std::vector<u8> curves = FollowModulatorCurves(kModulator);
            BW::SLayer layer{.id = 91, .curveCount = 1, .curves = {curves.begin() + 6, curves.end()},
                             .associations = {{53, {}}}};
            items.push_back({BW::kItemSound,
                             BW::SoundPayload({.id = 53, .sourceId = kTone, .mediaSize = 96044})});
            items.push_back({BW::kItemLayer, BW::LayerPayload({.id = kLayers, .children = {53}, .layers = {layer}})});
            items.push_back(
                {BW::kItemAction, BW::ActionPayload({63, 0x0403, kLayers, 0, {}, {}, BW::PlayPart(0x5555)})});
        }
        items.push_back({BW::kItemEvent, BW::EventPayload(event, {63})});
        m_banks.push_back(std::make_unique<BW::CAlignedBank>(BW::CBankBuilder()
                                                                 .Header(0x5555, BW::kBankVersion, 0)
                                                                 .Media({{kTone, BW::ToneWave(440.0f, 1000)}})
                                                                 .Hierarchy(items)
                                                                 .Aligned()));
        const BW::CAlignedBank& bank = *m_banks.back();
        u32 bankId = 0;
        EXPECT_EQ(LoadAndRegister(bank, &bankId), kAuSuccess);
        AU::SoundEngine::RenderAudio();
        CAuOutputDevice::StartCapture(m_path.c_str());
        g_ends = 0;
        EXPECT_NE(AU::SoundEngine::PostEvent(event, kObject, AuCallbackKind_EndOfEvent, &CountEnd, nullptr), 0u);
        for (u32 i = 0; i < 80 && g_ends == 0; ++i)
        {
            const auto act = [](u32 kind) {
                CAuIndexable* sound = g_auObjectIndex->GetNodeAndAddRef(53, false);
                EXPECT_NE(sound, nullptr);
                AuActionParams params;
                params.kind = kind;
                static_cast<CAuHierarchyNode*>(sound)->ExecuteAction(params);
                sound->Release();
            };
            if (releaseAfter && i == releaseAfter)
                act(AuNodeAction_ReleaseEnvelope);
            if (pauseAfter && i == pauseAfter)
                act(AuNodeAction_Pause);
            if (pauseAfter && i == pauseAfter + 10)
                act(AuNodeAction_Resume);
            AU::SoundEngine::RenderAudio();
        }
        EXPECT_EQ(g_ends, 1u);
        CAuOutputDevice::StopCapture();
        std::vector<f64> left = ReadCapture()[0];
        size_t first = 0;
        while (first < left.size() && left[first] == 0.0)
            ++first;
        left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(first));
        return left;
    }
    // The level of each 10 ms (480 samples) of the capture, in dB under the tone played alone, centred.
    static std::vector<f64> Levels(const std::vector<f64>& left, size_t windows)
    {
        std::vector<f64> levels;
        for (size_t w = 0; w < windows && (w + 1) * 480 <= left.size(); ++w)
        {
            f64 sum = 0.0;
            for (size_t i = w * 480; i < (w + 1) * 480; ++i)
                sum += left[i] * left[i];
            levels.push_back(20.0 * std::log10(std::sqrt(sum / 480.0) / (0.5 / 2.0) + 1e-9));
        }
        return levels;
    }
};

TEST_F(ModulatedPlaybackTest, AnLfoOnTheVolumeOfTheSoundItsLayerOrItsOutputBusIsHeardRisingAndFalling)
{
    // A 2 Hz sine at full depth: the gain goes 0.5, 1, 0.5, 0, 0.5 ... over each half second, whether the curve
    // belongs to the sound, to the layer that holds the sound, or to the output bus of the sound's parent.
    struct SCase
    {
        const char* what;
        bool throughLayer;
        bool throughBus;
    };
    const SCase cases[] = {{"the sound's volume", false, false},
                           {"a layer's volume", true, false},
                           {"the output bus's volume", false, true}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::vector<f64> levels = Levels(
            PlayModulated(BW::kItemLfo, {{2, BW::FloatBits(100.0f)}, {3, BW::FloatBits(0.0f)}, {4, BW::FloatBits(2.0f)}},
                          0, 0, c.throughLayer, c.throughBus),
            100);
        ASSERT_EQ(levels.size(), 100u);
        // Each 10 ms window against the sine's gain at its middle (the gain moves little within a window).
        for (size_t w = 0; w < levels.size(); ++w)
        {
            const f64 gain = 0.5 + 0.5 * std::sin(2.0 * 3.14159265358979 * 2.0 * (w * 480 + 240) / 48000.0);
            if (gain > 0.1)
                EXPECT_NEAR(levels[w], 20.0 * std::log10(gain), 1.5) << "window " << w;
            else
                EXPECT_LT(levels[w], -14.0) << "window " << w;
        }
        TearDown();
        SetUp();
    }
}

TEST_F(ModulatedPlaybackTest, AnEnvelopeReleasesTheSoundAfterItsSustain)
{
    // 10 ms attack and decay to 50%, held 100 ms, released over 100 ms; the tone lasts a second. By default the
    // envelope's end stops the sound; told not to, the sound plays on silent to the end of its tone.
    for (const u32 stopAtEnd : {1u, 0u})
    {
        SCOPED_TRACE(testing::Message() << "stop at end " << stopAtEnd);
        const std::vector<f64> levels = Levels(PlayModulated(BW::kItemEnvelope, {{1, stopAtEnd},
                                                                                {9, BW::FloatBits(0.01f)},
                                                                                {10, BW::FloatBits(50.0f)},
                                                                                {11, BW::FloatBits(0.01f)},
                                                                                {12, BW::FloatBits(50.0f)},
                                                                                {13, BW::FloatBits(0.1f)},
                                                                                {14, BW::FloatBits(0.1f)}}),
                                               100);
        // Sustained at half the gain (-6 dB) from 20 ms to 120 ms; 55% through the release in the middle of the
        // window at 170 ms; silent after 220 ms.
        ASSERT_GE(levels.size(), 23u);
        for (size_t w = 3; w < 11; ++w)
            EXPECT_NEAR(levels[w], -6.02, 0.5) << "window " << w;
        EXPECT_NEAR(levels[17], 20.0 * std::log10(0.5 * 0.45), 0.5);
        for (size_t w = 23; w < levels.size(); ++w)
            EXPECT_LT(levels[w], -60.0) << "window " << w;
        // The capture runs until the sound's end.
        if (stopAtEnd)
        {
            EXPECT_LT(levels.size(), 30u);
        }
        else
        {
            EXPECT_GE(levels.size(), 99u);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(ModulatedPlaybackTest, AHeldEnvelopeIsReleasedByTheReleaseAction)
{
    // Held at 50% (sustain time -1) until the action, after 10 frames of 1,024 samples; released over 100 ms, and
    // the sound stops there.
    const std::vector<f64> levels = Levels(PlayModulated(BW::kItemEnvelope,
                                                         {{9, BW::FloatBits(0.01f)},
                                                          {10, BW::FloatBits(50.0f)},
                                                          {11, BW::FloatBits(0.01f)},
                                                          {12, BW::FloatBits(50.0f)},
                                                          {13, BW::FloatBits(-1.0f)},
                                                          {14, BW::FloatBits(0.1f)}},
                                                         10),
                                           100);
    ASSERT_GE(levels.size(), 31u);
    EXPECT_LT(levels.size(), 40u);
    for (size_t w = 3; w < 20; ++w)
        EXPECT_NEAR(levels[w], -6.02, 0.5) << "window " << w;
    // The release starts within a frame of the action (about 213 ms in) and is over 100 ms later.
    EXPECT_LT(levels[30], -7.0);
    for (size_t w = 33; w < levels.size(); ++w)
        EXPECT_LT(levels[w], -60.0) << "window " << w;
}

TEST_F(ModulatedPlaybackTest, APausedSoundsLfoGoesOnFromWhereItStood)
{
    // A 2 Hz sine: ten frames (213 ms) would take it 0.43 of a cycle further; paused, it does not move.
    const std::vector<f64> left = PlayModulated(
        BW::kItemLfo, {{2, BW::FloatBits(100.0f)}, {3, BW::FloatBits(0.0f)}, {4, BW::FloatBits(2.0f)}}, 0, 8);
    // The level of the 5 ms before and after the silence of the pause.
    const auto silentFrom = [&](size_t i) {
        for (size_t k = i; k < i + 100 && k < left.size(); ++k)
            if (left[k] != 0.0)
                return false;
        return true;
    };
    size_t gap = 48000 / 10;
    while (gap < left.size() && !silentFrom(gap))
        ++gap;
    size_t back = gap;
    while (back < left.size() && left[back] == 0.0)
        ++back;
    ASSERT_LT(back, left.size());
    ASSERT_GT(back - gap, 9000u) << "a pause of about ten frames";
    const auto level = [&](size_t from) {
        f64 sum = 0.0;
        for (size_t i = from; i < from + 240; ++i)
            sum += left[i] * left[i];
        return 20.0 * std::log10(std::sqrt(sum / 240.0) + 1e-9);
    };
    // 25 ms after the resume (past the frame over which the voice's gain comes back), against the sine at the
    // time it has run for: without the pause's frames (it stood still), and with them (had it run on).
    const auto sineDb = [](size_t sample) {
        const f64 gain = 0.5 + 0.5 * std::sin(2.0 * 3.14159265358979 * 2.0 * (sample + 120) / 48000.0);
        return 20.0 * std::log10(gain * 0.5 / std::sqrt(2.0) + 1e-9);
    };
    const f64 heard = level(back + 1200);
    const f64 stood = sineDb(back + 1200 - (back - gap));
    const f64 ranOn = sineDb(back + 1200);
    EXPECT_NEAR(heard, stood, 2.5);
    EXPECT_LT(std::fabs(heard - stood), std::fabs(heard - ranOn));
}

// A positioning block of own 3-D positioning (flags) on a list of paths: the vertices {x, y, z, ms to the next},
// then each path {first vertex, vertex count} with no jitter.
std::vector<u8> PathPositioning(u8 flags, const std::vector<std::array<f32, 3>>& points, const std::vector<u32>& ms,
                                const std::vector<std::pair<u32, u32>>& paths)
{
    std::vector<u8> positioning = {flags, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto put = [&](u32 v) {
        for (int i = 0; i < 4; ++i)
            positioning.push_back(static_cast<u8>(v >> (8 * i)));
    };
    put(static_cast<u32>(points.size()));
    for (size_t i = 0; i < points.size(); ++i)
    {
        for (const f32 coordinate : points[i])
            put(coordinate == 0.0f ? 0u : BW::FloatBits(coordinate));
        put(ms[i]);
    }
    put(static_cast<u32>(paths.size()));
    for (const auto& [firstVertex, count] : paths)
    {
        put(firstVertex);
        put(count);
    }
    for (size_t i = 0; i < 3 * paths.size(); ++i)
        put(0);
    return positioning;
}

TEST_F(BankPlaybackTest, ASoundOnAPathIsHeardMovingFromLeftToRight)
{
    const u32 event = BW::NameId("Play_OnPath");
    // Own 3-D positioning on a path 10 units ahead of the listener: from 10 to its left to 10 to its right in
    // 500 ms.
    const std::vector<u8> positioning = PathPositioning(0x09, {{-10, 0, 10}, {10, 0, 10}}, {500, 0}, {{0, 2}});
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(
        BW::CBankBuilder()
            .Header(0x6666, BW::kBankVersion, 0)
            .Media({{kTone, BW::ToneWave(440.0f, 1000)}})
            .Hierarchy({{BW::kItemSound, BW::SoundPayload({.id = 54, .sourceId = kTone, .mediaSize = 96044,
                                                           .positioning = positioning})},
                        {BW::kItemAction, BW::ActionPayload({64, 0x0403, 54, 0, {}, {}, BW::PlayPart(0x6666)})},
                        {BW::kItemEvent, BW::EventPayload(event, {64})}})
            .Aligned()));
    const BW::CAlignedBank& bank = *m_banks.back();
    u32 bankId = 0;
    ASSERT_EQ(LoadAndRegister(bank, &bankId), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    CAuOutputDevice::StartCapture(m_path.c_str());
    ASSERT_NE(AU::SoundEngine::PostEvent(event, kObject), 0u);
    for (u32 i = 0; i < 30; ++i)
        AU::SoundEngine::RenderAudio();
    CAuOutputDevice::StopCapture();
    const std::vector<std::vector<f64>> channel = ReadCapture();
    size_t first = 0;
    while (first < channel[0].size() && channel[0][first] == 0.0 && channel[1][first] == 0.0)
        ++first;
    ASSERT_GT(channel[0].size(), first + 24000);
    // Left over right (dB) in 20 ms from a time after the start.
    const auto balance = [&](size_t ms) {
        f64 sum[2] = {1e-12, 1e-12};
        for (size_t i = first + ms * 48; i < first + (ms + 20) * 48; ++i)
            for (u32 c = 0; c < 2; ++c)
                sum[c] += channel[c][i] * channel[c][i];
        return 10.0 * std::log10(sum[0] / sum[1]);
    };
    // The 500 ms segment takes 24 whole frames of 1,024 samples (512 ms); the point moves once a frame, and is
    // panned hard beyond the speakers at 30 degrees (x beyond 5.8 units).
    EXPECT_GT(balance(0), 20.0) << "starts on the left";
    f64 previous = balance(0);
    for (size_t ms = 130; ms <= 370; ms += 60)
    {
        const f64 now = balance(ms);
        EXPECT_LT(now, previous) << "moving right at " << ms << " ms";
        previous = now;
    }
    EXPECT_NEAR(balance(256), 0.0, 4.0) << "passes ahead half-way";
    EXPECT_LT(balance(520), -20.0) << "ends on the right";
}

TEST_F(BankPlaybackTest, TheNextItemOfAContinuousSequenceMovesOnAlongThePathOfTheItemBefore)
{
    // A continuous sequence of two 200 ms tones, positioned by one path of the sequence 10 units ahead of the
    // listener from 10 to its left to 10 to its right in 500 ms. The second tone goes on along the path from where
    // it has got to (the path moves on while the next item waits its turn), not from the path's start. The capture
    // holds the frames of sound only, so the second tone follows the first at once there.
    const u32 event = BW::NameId("Play_SequenceOnPath");
    const std::vector<u8> positioning = PathPositioning(0x09, {{-10, 0, 10}, {10, 0, 10}}, {500, 0}, {{0, 2}});
    BW::SRandomSequence sequence{.id = 73, .node = {.positioning = positioning}, .playMode = 1, .flags = 0x08,
                                 .children = {57, 58}, .playlist = {{57, 50}, {58, 50}}};
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(
        BW::CBankBuilder()
            .Header(0x6667, BW::kBankVersion, 0)
            .Media({{kTone, BW::ToneWave(440.0f, 200)}})
            .Hierarchy({{BW::kItemSound, BW::SoundPayload({.id = 57, .sourceId = kTone, .mediaSize = 19244})},
                        {BW::kItemSound, BW::SoundPayload({.id = 58, .sourceId = kTone, .mediaSize = 19244})},
                        {BW::kItemRandomSequence, BW::RandomSequencePayload(sequence)},
                        {BW::kItemAction, BW::ActionPayload({66, 0x0403, 73, 0, {}, {}, BW::PlayPart(0x6667)})},
                        {BW::kItemEvent, BW::EventPayload(event, {66})}})
            .Aligned()));
    const BW::CAlignedBank& bank = *m_banks.back();
    u32 bankId = 0;
    ASSERT_EQ(LoadAndRegister(bank, &bankId), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    const size_t first = m_control.submitted.size();
    ASSERT_NE(PostUntilEnd(event, 40), 0u);
    EXPECT_EQ(g_ends, 1u) << "the post ends after its second item";
    EXPECT_EQ(g_auPathManager->PathCount(), 0u) << "the path goes with the chain";
    std::vector<f32> channel[2];
    for (size_t f = first; f < m_control.submitted.size(); ++f)
        for (size_t k = 0; k + 1 < m_control.submitted[f].size(); k += 2)
            for (u32 c = 0; c < 2; ++c)
                channel[c].push_back(m_control.submitted[f][k + c]);
    size_t start = 0;
    while (start < channel[0].size() && channel[0][start] == 0.0f && channel[1][start] == 0.0f)
        ++start;
    ASSERT_GT(channel[0].size(), start + 18500);
    // Left over right (dB) over 20 ms from a time after the first tone's start.
    const auto balance = [&](size_t ms) {
        f64 sum[2] = {1e-12, 1e-12};
        for (size_t i = start + ms * 48; i < start + (ms + 20) * 48; ++i)
            for (u32 c = 0; c < 2; ++c)
                sum[c] += static_cast<f64>(channel[c][i]) * channel[c][i];
        return 10.0 * std::log10(sum[0] / sum[1]);
    };
    EXPECT_GT(balance(0), 20.0) << "the first tone starts on the left";
    const f64 endOfFirst = balance(170);
    EXPECT_LT(endOfFirst, 10.0) << "and has moved towards the centre";
    EXPECT_LT(balance(205), endOfFirst) << "the second tone does not start the path again";
    EXPECT_LT(balance(300), -20.0) << "and ends on the right";
}

TEST_F(BankPlaybackTest, PlaysOfASoundOnAPathListTakeItsPathsInTurnOnAnyObject)
{
    const u32 event = BW::NameId("Play_PathList");
    // Three one-vertex paths in sequence (path mode 0: in order, one path a play).
    const std::vector<u8> positioning = PathPositioning(0x09, {{-10, 0, 10}, {0, 0, 10}, {10, 0, 10}}, {100, 100, 100},
                                                        {{0, 1}, {1, 1}, {2, 1}});
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(
        BW::CBankBuilder()
            .Header(0x7777, BW::kBankVersion, 0)
            .Media({{kTone, BW::ToneWave(440.0f, 1000)}})
            .Hierarchy({{BW::kItemSound, BW::SoundPayload({.id = 55, .sourceId = kTone, .mediaSize = 96044,
                                                           .positioning = positioning})},
                        {BW::kItemAction, BW::ActionPayload({65, 0x0403, 55, 0, {}, {}, BW::PlayPart(0x7777)})},
                        {BW::kItemEvent, BW::EventPayload(event, {65})}})
            .Aligned()));
    const BW::CAlignedBank& bank = *m_banks.back();
    u32 bankId = 0;
    ASSERT_EQ(LoadAndRegister(bank, &bankId), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject + 1), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    CAuIndexable* sound = g_auObjectIndex->GetNodeAndAddRef(55, false);
    ASSERT_NE(sound, nullptr);
    const AuPathPlayState* state = static_cast<CAuHierarchyNode*>(sound)->PathPlayState();
    // Each play takes the next path, whichever object it plays on: 0, 1, 2, then 0 again.
    std::vector<u32> next;
    for (u32 play = 0; play < 4; ++play)
    {
        ASSERT_NE(AU::SoundEngine::PostEvent(event, kObject + play % 2), 0u);
        AU::SoundEngine::RenderAudio();
        AU::SoundEngine::RenderAudio();
        next.push_back(state->nextIndex);
    }
    sound->Release();
    EXPECT_EQ(next, (std::vector<u32>{1, 2, 0, 1}));
}

TEST_F(BankPlaybackTest, APathStaysPutInTheWorldWhenTheListenerTurnsUnlessItFollowsTheListener)
{
    // A one-vertex path ahead and to the left of the listener. A quarter of a second in, the listener turns round.
    // A path laid out in the axes the listener had at its start is then behind and to the right; one that follows
    // the listener's axes (positioning flag bit 7) stays on the left.
    struct SCase
    {
        u8 flags;
        bool endsLeft;
    };
    for (const SCase& c : {SCase{0x09, false}, SCase{0x89, true}})
    {
        const u32 event = BW::NameId("Play_Turn") + c.flags;
        const u32 sound = 56u + c.flags;
        const std::vector<u8> positioning = PathPositioning(c.flags, {{-10, 0, 10}}, {100}, {{0, 1}});
        m_banks.push_back(std::make_unique<BW::CAlignedBank>(
            BW::CBankBuilder()
                .Header(0x8800u + c.flags, BW::kBankVersion, 0)
                .Media({{kTone, BW::ToneWave(440.0f, 600)}})
                .Hierarchy({{BW::kItemSound, BW::SoundPayload({.id = sound, .sourceId = kTone, .mediaSize = 57644,
                                                               .positioning = positioning})},
                            {BW::kItemAction,
                             BW::ActionPayload({sound + 100, 0x0403, sound, 0, {}, {}, BW::PlayPart(0x8800u + c.flags)})},
                            {BW::kItemEvent, BW::EventPayload(event, {sound + 100})}})
                .Aligned()));
        const BW::CAlignedBank& bank = *m_banks.back();
        u32 bankId = 0;
        ASSERT_EQ(LoadAndRegister(bank, &bankId), kAuSuccess);
        ASSERT_EQ(AU::SoundEngine::SetListenerPosition({{0, 0, 1}, {0, 1, 0}, {0, 0, 0}}), kAuSuccess);
        AU::SoundEngine::RenderAudio();
        CAuOutputDevice::StartCapture(m_path.c_str());
        ASSERT_NE(AU::SoundEngine::PostEvent(event, kObject), 0u);
        for (u32 i = 0; i < 12; ++i)
            AU::SoundEngine::RenderAudio();
        ASSERT_EQ(AU::SoundEngine::SetListenerPosition({{0, 0, -1}, {0, 1, 0}, {0, 0, 0}}), kAuSuccess);
        for (u32 i = 0; i < 12; ++i)
            AU::SoundEngine::RenderAudio();
        CAuOutputDevice::StopCapture();
        // The 600 ms tone ends before the next case starts.
        for (u32 i = 0; i < 8; ++i)
            AU::SoundEngine::RenderAudio();
        const std::vector<std::vector<f64>> channel = ReadCapture();
        size_t first = 0;
        while (first < channel[0].size() && channel[0][first] == 0.0 && channel[1][first] == 0.0)
            ++first;
        ASSERT_GT(channel[0].size(), first + 20000) << "flags " << int{c.flags};
        // Left over right (dB) over 20 ms from a time after the start.
        const auto balance = [&](size_t ms) {
            f64 sum[2] = {1e-12, 1e-12};
            for (size_t i = first + ms * 48; i < first + (ms + 20) * 48; ++i)
                for (u32 ch = 0; ch < 2; ++ch)
                    sum[ch] += channel[ch][i] * channel[ch][i];
            return 10.0 * std::log10(sum[0] / sum[1]);
        };
        EXPECT_GT(balance(20), 20.0) << "starts on the left, flags " << int{c.flags};
        if (c.endsLeft)
            EXPECT_GT(balance(380), 20.0) << "follows the listener, flags " << int{c.flags};
        else
            EXPECT_LT(balance(380), -20.0) << "stays put in the world, flags " << int{c.flags};
        ASSERT_EQ(AU::SoundEngine::UnregisterGameObj(kObject), kAuSuccess);
        AU::SoundEngine::RenderAudio();
    }
}

// An in-place effect that halves what passes through it, with a parameter object that takes any block.
class CHalvingEffect final : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator&, CAuEffectPluginContext*, CAuPluginParams*, AuPcmFormat*) override
    {
        return kAuSuccess;
    }
    AuResult Term(CAuPluginAllocator& allocator) override
    {
        AuPluginDelete(allocator, this);
        return kAuSuccess;
    }
    AuResult Reset() override { return kAuSuccess; }
    AuResult QueryInfo(AuPluginInfoRecord* info) override
    {
        *info = {kAuPluginTypeEffect, 1, 0};
        return kAuSuccess;
    }
    void Process(AuPluginBuffer& buffer) override
    {
        for (u32 c = 0; c < buffer.Channels(); ++c)
            for (u32 i = 0; i < buffer.validFrames; ++i)
                buffer.Plane(c)[i] *= 0.5f;
    }
};
class CHalvingParams final : public CAuPluginParamsOf<CHalvingParams>
{
public:
    void SetDefaults() {}
    AuResult SetParameterBlock(const void*, u32) override { return kAuSuccess; }
    void MarkChanged() {}
    AuResult SetParameter(u16, const void*, u32) override { return kAuSuccess; }
};

// Registers an effect plug-in of these tests under an id: its instance and parameter object classes.
template <typename TEffect, typename TParams> AuResult RegisterTestEffect(u32 id)
{
    return AuPluginRegistry::RegisterPlugin(
        kAuPluginTypeEffect, 0, id,
        [](void* a) -> void* { return AuPluginNew<TEffect>(*static_cast<CAuPluginAllocator*>(a)); },
        [](void* a) -> void* { return AuPluginNew<TParams>(*static_cast<CAuPluginAllocator*>(a)); });
}

TEST_F(BankPlaybackTest, ASoundRunsTheEffectOfItsNodesSlotUnlessTheSlotIsBypassed)
{
    ASSERT_EQ((RegisterTestEffect<CHalvingEffect, CHalvingParams>(901)), kAuSuccess);
    constexpr u32 kShareSet = 90;
    constexpr u32 kActor = 40;
    struct SCase
    {
        const char* what;
        u32 sound;
        BW::SSound node;
        f32 ratio; // of the plain sound's peak
    };
    const std::vector<BW::SEffectEntry> halving = {{0, kShareSet, 1, 0}};
    const std::vector<SCase> cases = {
        {"no effect", 81, {}, 1.0f},
        {"its own slot", 82, {.effectsOverride = 1, .effects = halving}, 0.5f},
        {"its slot bypassed", 83, {.effectsOverride = 1, .effectBypass = 0x01, .effects = halving}, 1.0f},
        {"every slot bypassed", 84, {.effectsOverride = 1, .effectBypass = 0x10, .effects = halving}, 1.0f},
        {"its parent's slot", 85, {.parent = kActor}, 0.5f},
        {"its own empty slots over its parent's", 86, {.effectsOverride = 1, .parent = kActor}, 1.0f},
    };
    BW::SActorMixer actor{.id = kActor};
    actor.node.effectsOverride = 1;
    actor.node.effects = halving;
    std::vector<BW::SItem> items = {
        {BW::kItemFxShareSet, BW::FxPayload({.id = kShareSet, .pluginId = AuPluginKey(kAuPluginTypeEffect, 0, 901)})},
        {BW::kItemActorMixer, BW::ActorMixerPayload(actor)}};
    for (const SCase& c : cases)
    {
        BW::SSound sound = c.node;
        sound.id = c.sound;
        sound.sourceId = kTone;
        sound.mediaSize = 9644;
        items.push_back({BW::kItemSound, BW::SoundPayload(sound)});
        items.push_back(
            {BW::kItemAction, BW::ActionPayload({c.sound + 100, 0x0403, c.sound, 0, {}, {}, BW::PlayPart(0x6666)})});
        items.push_back({BW::kItemEvent, BW::EventPayload(c.sound + 200, {c.sound + 100})});
    }
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(BW::CBankBuilder()
                                                             .Header(0x6666, BW::kBankVersion, 0)
                                                             .Media({{kTone, BW::ToneWave(440.0f, 100)}})
                                                             .Hierarchy(items)
                                                             .Aligned()));
    u32 bankId = 0;
    ASSERT_EQ(LoadAndRegister(*m_banks.back(), &bankId), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    f32 plain = 0.0f;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        g_ends = 0;
        const size_t first = m_control.submitted.size();
        ASSERT_NE(AU::SoundEngine::PostEvent(c.sound + 200, kObject, AuCallbackKind_EndOfEvent, &CountEnd, nullptr),
                  0u);
        for (u32 i = 0; i < 20 && g_ends == 0; ++i)
            AU::SoundEngine::RenderAudio();
        ASSERT_EQ(g_ends, 1u);
        f32 peak = 0.0f;
        for (size_t f = first; f < m_control.submitted.size(); ++f)
            for (f32 sample : m_control.submitted[f])
                peak = std::fabs(sample) > peak ? std::fabs(sample) : peak;
        if (plain == 0.0f)
            plain = peak;
        ASSERT_GT(plain, 0.1f);
        EXPECT_NEAR(peak / plain, c.ratio, 1e-3f);
    }
    AuPluginRegistry::Term();
}

TEST_F(BankPlaybackTest, AVoiceOnABusWithEffectsMixesThroughThatBussContextChain)
{
    ASSERT_EQ((RegisterTestEffect<CHalvingEffect, CHalvingParams>(901)), kAuSuccess);
    // Bus 21 (a halving effect in slot 1) under bus 20 (bus volume -6 dB, an effect of its own so that it mixes
    // its own buffer); sound 91 routes into bus 21, sound 90 into no bus at all.
    constexpr u32 kShareSet = 92;
    const u32 minus6 = BW::FloatBits(-6.0f);
    const std::vector<BW::SEffectEntry> halving = {{1, kShareSet, 1, 0}};
    const std::vector<BW::SItem> items = {
        {BW::kItemFxShareSet, BW::FxPayload({.id = kShareSet, .pluginId = AuPluginKey(kAuPluginTypeEffect, 0, 901)})},
        {BW::kItemBus, BW::BusPayload({.id = 20, .properties = {{5, minus6}}})},
        {BW::kItemBus, BW::BusPayload({.id = 21, .parent = 20, .effects = halving})},
        {BW::kItemSound, BW::SoundPayload({.id = 90, .sourceId = kTone, .mediaSize = 9644})},
        {BW::kItemSound, BW::SoundPayload({.id = 91, .sourceId = kTone, .mediaSize = 9644, .outputBus = 21})},
        {BW::kItemAction, BW::ActionPayload({190, 0x0403, 90, 0, {}, {}, BW::PlayPart(0x7777)})},
        {BW::kItemEvent, BW::EventPayload(290, {190})},
        {BW::kItemAction, BW::ActionPayload({191, 0x0403, 91, 0, {}, {}, BW::PlayPart(0x7777)})},
        {BW::kItemEvent, BW::EventPayload(291, {191})}};
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(BW::CBankBuilder()
                                                             .Header(0x7777, BW::kBankVersion, 0)
                                                             .Media({{kTone, BW::ToneWave(440.0f, 100)}})
                                                             .Hierarchy(items)
                                                             .Aligned()));
    u32 bankId = 0;
    ASSERT_EQ(LoadAndRegister(*m_banks.back(), &bankId), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    f32 peaks[2] = {};
    for (u32 event : {290u, 291u})
    {
        g_ends = 0;
        const size_t first = m_control.submitted.size();
        ASSERT_NE(AU::SoundEngine::PostEvent(event, kObject, AuCallbackKind_EndOfEvent, &CountEnd, nullptr), 0u);
        AU::SoundEngine::RenderAudio();
        if (event == 291)
        {
            CAuMixBus* child = CAuMixBus::Find(21, kAuMainOutputKey);
            CAuMixBus* parent = CAuMixBus::Find(20, kAuMainOutputKey);
            ASSERT_NE(child, nullptr);
            ASSERT_NE(parent, nullptr);
            EXPECT_EQ(child->Parent(), parent);
            EXPECT_EQ(parent->Parent(), CAuMixBus::Find(0xFFFFFFFFu, kAuMainOutputKey));
            EXPECT_TRUE(child->Effect(1).Active());
        }
        for (u32 i = 0; i < 20 && g_ends == 0; ++i)
            AU::SoundEngine::RenderAudio();
        ASSERT_EQ(g_ends, 1u);
        f32& peak = peaks[event - 290];
        for (size_t f = first; f < m_control.submitted.size(); ++f)
            for (f32 sample : m_control.submitted[f])
                peak = std::fabs(sample) > peak ? std::fabs(sample) : peak;
    }
    ASSERT_GT(peaks[0], 0.1f);
    // The effect halves; bus 20 adds -6 dB and both contexts their own 0 dB step of the fast power.
    EXPECT_NEAR(peaks[1] / peaks[0], 0.5f * AuFastPow10(-0.3f) * AuFastPow10(0.0f), 1e-3f);
    for (u32 i = 0; i < 3; ++i)
        AU::SoundEngine::RenderAudio();
    EXPECT_EQ(CAuMixBus::Find(21, kAuMainOutputKey), nullptr) << "idle contexts go";
    AuPluginRegistry::Term();
}

// An in-place effect that scales what passes through it by its parameter 0 (a linear gain).
class CScalingParams final : public CAuPluginParamsOf<CScalingParams>
{
public:
    void SetDefaults() { gain = 1.0f; }
    AuResult SetParameterBlock(const void*, u32) override { return kAuSuccess; }
    void MarkChanged() {}
    AuResult SetParameter(u16 id, const void* value, u32 size) override
    {
        if (id != 0 || !value || size != 4)
            return kAuInvalidParameter;
        std::memcpy(&gain, value, 4);
        return kAuSuccess;
    }
    f32 gain = 1.0f;
};
class CScalingEffect final : public CAuEffectPlugin
{
public:
    AuResult Init(CAuPluginAllocator&, CAuEffectPluginContext*, CAuPluginParams* params, AuPcmFormat*) override
    {
        m_params = static_cast<CScalingParams*>(params);
        return kAuSuccess;
    }
    AuResult Term(CAuPluginAllocator& allocator) override
    {
        AuPluginDelete(allocator, this);
        return kAuSuccess;
    }
    AuResult Reset() override { return kAuSuccess; }
    AuResult QueryInfo(AuPluginInfoRecord* info) override
    {
        *info = {kAuPluginTypeEffect, 1, 0};
        return kAuSuccess;
    }
    void Process(AuPluginBuffer& buffer) override
    {
        const f32 gain = m_params ? m_params->gain : 1.0f;
        for (u32 c = 0; c < buffer.Channels(); ++c)
            for (u32 i = 0; i < buffer.validFrames; ++i)
                buffer.Plane(c)[i] *= gain;
    }

private:
    CScalingParams* m_params = nullptr;
};

TEST_F(BankPlaybackTest, AnEffectsParametersFollowItsGameParameterCurvesForThePlaysObject)
{
    ASSERT_EQ((RegisterTestEffect<CScalingEffect, CScalingParams>(902)), kAuSuccess);
    constexpr u32 kGain = 0x6A1;
    constexpr u32 kPlainFx = 93;
    constexpr u32 kAddedFx = 94;
    // Game parameter kGain onto the effect's gain through 0..1 -> 0..1: the output itself (mode 0), or added to
    // the effect's property value 0.25 (mode 1).
    const auto curve = [](u8 mode) {
        return BW::SFxCurve{kGain, 0, mode, 0, 1, 0, {{BW::FloatBits(0), BW::FloatBits(0), 4},
                                                      {BW::FloatBits(1), BW::FloatBits(1), 4}}};
    };
    const u32 plugin = AuPluginKey(kAuPluginTypeEffect, 0, 902);
    const std::vector<BW::SItem> items = {
        {BW::kItemFxShareSet, BW::FxPayload({.id = kPlainFx, .pluginId = plugin, .curves = {curve(0)}})},
        {BW::kItemFxShareSet,
         BW::FxPayload({.id = kAddedFx, .pluginId = plugin, .curves = {curve(1)}, .properties = {{0, 0.25f}}})},
        {BW::kItemSound, BW::SoundPayload({.id = 81, .sourceId = kTone, .mediaSize = 14444})},
        {BW::kItemSound, BW::SoundPayload({.id = 82, .sourceId = kTone, .mediaSize = 14444, .effectsOverride = 1,
                                           .effects = {{0, kPlainFx, 1, 0}}})},
        {BW::kItemSound, BW::SoundPayload({.id = 83, .sourceId = kTone, .mediaSize = 14444, .effectsOverride = 1,
                                           .effects = {{0, kAddedFx, 1, 0}}})},
        {BW::kItemAction, BW::ActionPayload({181, 0x0403, 81, 0, {}, {}, BW::PlayPart(0x7878)})},
        {BW::kItemAction, BW::ActionPayload({182, 0x0403, 82, 0, {}, {}, BW::PlayPart(0x7878)})},
        {BW::kItemAction, BW::ActionPayload({183, 0x0403, 83, 0, {}, {}, BW::PlayPart(0x7878)})},
        {BW::kItemEvent, BW::EventPayload(281, {181})},
        {BW::kItemEvent, BW::EventPayload(282, {182})},
        {BW::kItemEvent, BW::EventPayload(283, {183})}};
    m_banks.push_back(std::make_unique<BW::CAlignedBank>(BW::CBankBuilder()
                                                             .Header(0x7878, BW::kBankVersion, 0)
                                                             .Media({{kTone, BW::ToneWave(440.0f, 150)}})
                                                             .Hierarchy(items)
                                                             .Aligned()));
    u32 bankId = 0;
    ASSERT_EQ(LoadAndRegister(*m_banks.back(), &bankId), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject + 1), kAuSuccess);
    // 0.5 for every object, 0.25 for the first.
    ASSERT_EQ(AU::SoundEngine::SetGameParamValue(kGain, 0.5f), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetGameParamValue(kGain, 0.25f, kObject), kAuSuccess);
    AU::SoundEngine::RenderAudio();
    // The peak of each frame a play of 150 ms gives (seven frames), with a change of the global value after the
    // third when asked.
    const auto play = [&](u32 event, u64 object, f32 changeTo) {
        const size_t first = m_control.submitted.size();
        g_ends = 0;
        EXPECT_NE(AU::SoundEngine::PostEvent(event, object, AuCallbackKind_EndOfEvent, &CountEnd, nullptr), 0u);
        for (u32 i = 0; i < 6; ++i)
        {
            if (i == 3 && changeTo >= 0.0f)
            {
                EXPECT_EQ(AU::SoundEngine::SetGameParamValue(kGain, changeTo), kAuSuccess);
            }
            AU::SoundEngine::RenderAudio();
        }
        std::vector<f32> peaks;
        for (size_t f = first; f < m_control.submitted.size(); ++f)
        {
            f32 peak = 0.0f;
            for (f32 sample : m_control.submitted[f])
                peak = std::max(peak, std::fabs(sample));
            peaks.push_back(peak);
        }
        for (u32 i = 0; i < 10 && g_ends == 0; ++i)
            AU::SoundEngine::RenderAudio();
        EXPECT_EQ(g_ends, 1u);
        return peaks;
    };
    const std::vector<f32> plain = play(281, kObject, -1.0f);
    ASSERT_GE(plain.size(), 6u);
    ASSERT_GT(plain[2], 0.1f);
    struct SCase
    {
        const char* what;
        u32 event;
        u64 object;
        f32 changeTo;
        f32 before; // of the plain peak, in the frames before the change
        f32 after;
    };
    const SCase cases[] = {
        {"the object's own value", 282, kObject, -1.0f, 0.25f, 0.25f},
        {"the global value", 282, kObject + 1, -1.0f, 0.5f, 0.5f},
        {"added to the effect's property value", 283, kObject + 1, -1.0f, 0.75f, 0.75f},
        {"a global change while playing", 282, kObject + 1, 1.0f, 0.5f, 1.0f},
        {"a global change hidden by the object's own value", 282, kObject, 0.75f, 0.25f, 0.25f},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(AU::SoundEngine::SetGameParamValue(kGain, 0.5f), kAuSuccess);
        AU::SoundEngine::RenderAudio();
        const std::vector<f32> peaks = play(c.event, c.object, c.changeTo);
        ASSERT_GE(peaks.size(), 6u);
        EXPECT_NEAR(peaks[2] / plain[2], c.before, 2e-3f);
        EXPECT_NEAR(peaks[5] / plain[5], c.after, 2e-3f);
    }
    AuPluginRegistry::Term();
}
} // namespace NZyrEngine::NBankPlaybackTest
