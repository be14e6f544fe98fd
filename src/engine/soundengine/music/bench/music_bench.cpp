// The audio frame with music playing: 8 segments of 12 tracks each, every track a clip playing the whole
// segment, against the same 96 clips started as plain sounds through the event path (8 events of 12 play
// actions). Both run on the null voices without a log, so the difference is the music's own work per frame.
// The voices keep playing after a case: run each case in a process of its own (--benchmark_filter).

#include "engine/soundengine/banks/bank_api.h"
#include "engine/soundengine/bench/bench_engine.h"
#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/music/music_engine.h"
#include "engine/soundengine/testing/null_voices.h"
#include "tools/bank_writer/bank_writer.h"
#include "tools/bank_writer/music_writer.h"

#include <benchmark/benchmark.h>

#include <string>

namespace NZyrEngine
{
namespace
{
namespace BW = BankWriter;

constexpr u32 kBankId = 0x61A7;
constexpr u32 kTone = 0x61A8;
constexpr u32 kSegments = 8;
constexpr u32 kTracks = 12;
constexpr u32 kMusicEvent = 0x61000;
constexpr u32 kSoundEvent = 0x62000;

// Segment s: node 0x63000 + s with tracks 0x64000 + s * 100 + t; sound s, t: node 0x65000 + s * 100 + t.
const BW::CAlignedBank& MusicBank()
{
    static const BW::CAlignedBank bank = [] {
        const std::vector<u8> tone = BW::ToneWave(440.0f, 20);
        std::vector<BW::SItem> items;
        for (u32 s = 0; s < kSegments; ++s)
        {
            // The plain sounds sit under an actor-mixer as the clips' tracks sit under their segment: both
            // gather their parameters over two levels.
            items.push_back({BW::kItemActorMixer, BW::ActorMixerPayload({0x67000 + s, {}, {}})});
            BW::SMusicNode segment;
            segment.id = 0x63000 + s;
            segment.meter.overrides = 1;
            std::vector<u32> soundActions;
            for (u32 t = 0; t < kTracks; ++t)
            {
                const u32 trackId = 0x64000 + s * 100 + t;
                BW::SMusicTrack track;
                track.id = trackId;
                track.sources = {{0x00010001, 0, kTone, static_cast<u32>(tone.size()), 0}};
                // A clip as long as the segment (the null voices play it for as long as they are told).
                track.clips = {{0, kTone, 0, 0, 0, 1000000.0}};
                items.push_back({BW::kItemMusicTrack, BW::MusicTrackPayload(track)});
                segment.children.push_back(trackId);
                const u32 soundId = 0x65000 + s * 100 + t;
                items.push_back({BW::kItemSound, BW::SoundPayload({.id = soundId, .sourceId = kTone,
                                                                    .mediaSize = static_cast<u32>(tone.size()),
                                                                    .parent = 0x67000 + s})});
                items.push_back(
                    {BW::kItemAction, BW::ActionPayload({soundId + 0x10000, 0x0403, soundId, 0, {}, {},
                                                         BW::PlayPart(kBankId)})});
                soundActions.push_back(soundId + 0x10000);
            }
            items.push_back({BW::kItemMusicSegment,
                             BW::MusicSegmentPayload(segment, 1000000.0, {{1, 0, ""}, {2, 1000000.0, ""}})});
            items.push_back({BW::kItemAction, BW::ActionPayload({0x66000 + s, 0x0403, segment.id, 0, {}, {},
                                                                 BW::PlayPart(kBankId)})});
            items.push_back({BW::kItemEvent, BW::EventPayload(kMusicEvent + s, {0x66000 + s})});
            items.push_back({BW::kItemEvent, BW::EventPayload(kSoundEvent + s, soundActions)});
        }
        return BW::CBankBuilder().Header(kBankId).Media({{kTone, tone}}).Hierarchy(items).Aligned();
    }();
    return bank;
}

AuResult g_loadResult = kAuFail;
void Loaded(u32, const void*, AuResult result, AuPoolId, void*) { g_loadResult = result; }

CAuNullVoices* MusicEngine()
{
    StartBenchEngineOnce();
    static CAuNullVoices voices;
    static const bool ready = [] {
        AuNullPipelineSetSingleStep(true, false);
        AuNullPipelineSetTimerMode(true);
        if (AU::MusicEngine::Init(nullptr) != kAuSuccess)
            return false;
        u32 id = 0;
        AU::SoundEngine::LoadBank(MusicBank().Data(), MusicBank().Size(), &Loaded, nullptr, &id);
        voices.SetLogging(false);
        voices.SetDefaultLength(0xFFFF0000u);
        AuSetVoiceCommandSink(&voices);
        AuNullPipelineSetVoices(&voices);
        AU::SoundEngine::SetMaxVoices(4096, 0);
        return g_loadResult == kAuSuccess;
    }();
    return ready ? &voices : nullptr;
}

// Renders frames with the 8 events of base playing: the frame's cost.
void RunFrames(benchmark::State& state, u32 base)
{
    CAuNullVoices* voices = MusicEngine();
    if (!voices)
    {
        state.SkipWithError("the bank did not load");
        return;
    }
    constexpr u64 kObject = 0x61E0;
    AU::SoundEngine::RegisterGameObj(kObject);
    const u32 before = voices->VoiceCount();
    for (u32 s = 0; s < kSegments; ++s)
        AU::SoundEngine::PostEvent(base + s, kObject);
    AU::SoundEngine::RenderAudio();
    const u32 playing = voices->VoiceCount() - before;
    if (playing != kSegments * kTracks)
        state.SkipWithError(("not every clip plays: " + std::to_string(playing)).c_str());
    for (auto _ : state)
        AU::SoundEngine::RenderAudio();
    state.counters["voices"] = static_cast<double>(playing);
}

void BM_Frame_NinetySixPlainSounds(benchmark::State& state) { RunFrames(state, kSoundEvent); }
BENCHMARK(BM_Frame_NinetySixPlainSounds);

void BM_Frame_EightSegmentsOfTwelveTracks(benchmark::State& state) { RunFrames(state, kMusicEvent); }
BENCHMARK(BM_Frame_EightSegmentsOfTwelveTracks);
} // namespace
} // namespace NZyrEngine
