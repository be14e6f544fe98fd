// Playing sounds end to end on the null voices: posted events that play, render and end with 256 in flight (the
// peer is BM_PostEvent, posting alone), and the audio frame's cost with many playing instances whose parent
// changes its volume every frame (against the 21.33 ms a frame of 1,024 samples at 48 kHz lasts).

#include "bench_engine.h"
#include "engine/soundengine/banks/bank_api.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/testing/null_voices.h"
#include "tools/bank_writer/bank_writer.h"
#include "tools/bank_writer/container_writer.h"
#include "tools/bank_writer/settings_writer.h"

#include <benchmark/benchmark.h>

#include <string>

namespace NZyrEngine
{
namespace
{
namespace BW = BankWriter;

constexpr u32 kBankId = 0x51A7;
constexpr u32 kTone = 0x51A8;
constexpr u32 kMixer = 0x51B0;
constexpr u32 kMaster = 0x51B1;
const u32 kShortEvent = BW::NameId("Bench_Short");
const u32 kLongEvent = BW::NameId("Bench_Long");
const u32 kVolumeParam = BW::NameId("bench_volume");

// Two sounds under an actor-mixer on a master bus, the mixer's volume following a game parameter; one event plays
// each.
const BW::CAlignedBank& PlayBank()
{
    static const BW::CAlignedBank bank = [] {
        const std::vector<u8> curves =
            BW::NodeCurvesBlock({{kVolumeParam, 0, 1, 0, 1, 0, {BW::ValuePoint(0, 0), BW::ValuePoint(100, -20)}}});
        std::vector<BW::SItem> items = {
            {BW::kItemBus, BW::BusPayload({.id = kMaster})},
            {BW::kItemActorMixer, BW::ActorMixerPayload({kMixer, {.outputBus = kMaster, .statesAndCurves = curves}, {}})},
            {BW::kItemSound, BW::SoundPayload({.id = 0x51C1, .sourceId = kTone, .mediaSize = 1000, .parent = kMixer})},
            {BW::kItemSound, BW::SoundPayload({.id = 0x51C2, .sourceId = kTone, .mediaSize = 1000, .parent = kMixer})},
            {BW::kItemAction, BW::ActionPayload({0x51D1, 0x0403, 0x51C1, 0, {}, {}, BW::PlayPart(kBankId)})},
            {BW::kItemAction, BW::ActionPayload({0x51D2, 0x0403, 0x51C2, 0, {}, {}, BW::PlayPart(kBankId)})},
            {BW::kItemEvent, BW::EventPayload(kShortEvent, {0x51D1})},
            {BW::kItemEvent, BW::EventPayload(kLongEvent, {0x51D2})}};
        return BW::CBankBuilder()
            .Header(kBankId)
            .Media({{kTone, BW::ToneWave(440.0f, 20)}})
            .Hierarchy(items)
            .Aligned();
    }();
    return bank;
}

AuResult g_loadResult = kAuFail;
void Loaded(u32, const void*, AuResult result, AuPoolId, void*) { g_loadResult = result; }

// The engine with the play bank and null voices that keep no log; false when the bank did not load.
CAuNullVoices* PlayEngine()
{
    StartBenchEngineOnce();
    static CAuNullVoices voices;
    static const bool ready = [] {
        // One RenderAudio renders one frame.
        AuNullPipelineSetSingleStep(true, false);
        AuNullPipelineSetTimerMode(true);
        u32 id = 0;
        AU::SoundEngine::LoadBank(PlayBank().Data(), PlayBank().Size(), &Loaded, nullptr, &id);
        voices.SetLogging(false);
        // The short sound ends within its second frame.
        voices.SetDefaultLength(1500);
        AuSetVoiceCommandSink(&voices);
        AuNullPipelineSetVoices(&voices);
        AU::SoundEngine::SetMaxVoices(4096, 0);
        return g_loadResult == kAuSuccess;
    }();
    return ready ? &voices : nullptr;
}

u32 g_inFlight = 0;
u64 g_ended = 0;
void Ended(u32, AuCallbackInfo*)
{
    --g_inFlight;
    ++g_ended;
}

void BM_PostPlayEnd_256InFlight(benchmark::State& state)
{
    if (!PlayEngine())
    {
        state.SkipWithError("the bank did not load");
        return;
    }
    constexpr u64 kObject = 0x51E0;
    AU::SoundEngine::RegisterGameObj(kObject);
    g_ended = 0;
    for (auto _ : state)
    {
        while (g_inFlight < 256)
        {
            if (AU::SoundEngine::PostEvent(kShortEvent, kObject, AuCallbackKind_EndOfEvent, Ended) == 0)
                break;
            ++g_inFlight;
        }
        AU::SoundEngine::RenderAudio();
    }
    // Let the posts in flight end before the next benchmark.
    for (int i = 0; i < 8 && g_inFlight > 0; ++i)
        AU::SoundEngine::RenderAudio();
    state.SetItemsProcessed(static_cast<i64>(g_ended));
    state.counters["frames"] = static_cast<double>(state.iterations());
}
BENCHMARK(BM_PostPlayEnd_256InFlight)->UseRealTime();

void BM_Perform_PlayingInstances(benchmark::State& state)
{
    CAuNullVoices* voices = PlayEngine();
    if (!voices)
    {
        state.SkipWithError("the bank did not load");
        return;
    }
    constexpr u64 kObject = 0x51E1;
    AU::SoundEngine::RegisterGameObj(kObject);
    voices->SetDefaultLength(0xFFFF0000u); // longer than any run
    const u32 count = static_cast<u32>(state.range(0));
    for (u32 i = 0; i < count; ++i)
        AU::SoundEngine::PostEvent(kLongEvent, kObject);
    AU::SoundEngine::RenderAudio();
    const u32 playing = voices->VoiceCount();
    if (playing != count)
        state.SkipWithError(("not every instance plays: " + std::to_string(playing)).c_str());
    f32 volume = 0.0f;
    for (auto _ : state)
    {
        // The parent's volume moves every frame.
        volume = volume >= 100.0f ? 0.0f : volume + 1.0f;
        AU::SoundEngine::SetGameParamValue(kVolumeParam, volume);
        AU::SoundEngine::RenderAudio();
    }
    state.counters["after"] = static_cast<double>(voices->VoiceCount());
    AU::SoundEngine::StopAll();
    for (int i = 0; i < 4; ++i)
        AU::SoundEngine::RenderAudio();
    voices->SetDefaultLength(1500);
    state.counters["voices"] = static_cast<double>(count);
}
BENCHMARK(BM_Perform_PlayingInstances)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
} // namespace
} // namespace NZyrEngine
