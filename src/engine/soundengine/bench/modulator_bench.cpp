// 1,000 modulators per frame of 1,024 samples: the envelope and LFO generators in value and buffer mode against a
// plain loop of sinf (the LFO's peer) and of linear ramps (the envelope's peer) doing the same amount of output.
#include "bench_engine.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/hierarchy/modulator_generators.h"
#include "engine/soundengine/hierarchy/modulator_instance.h"
#include "engine/soundengine/hierarchy/modulator_subscriptions.h"
#include "engine/soundengine/testing/modulator_users.h"
#include "tools/bank_writer/fx_writer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kInstances = 1000;
constexpr u32 kFrame = 1024;

std::vector<AuLfoEntry> Lfos(bool buffered)
{
    std::vector<AuLfoEntry> entries(kInstances);
    for (u32 i = 0; i < kInstances; ++i)
    {
        AuLfoEntry& e = entries[i];
        e = {};
        e.waveform = kAuLfoSine;
        e.frequency = 0.5f + static_cast<f32>(i % 17);
        e.depth = 1.0f;
        e.bufferSize = buffered ? kFrame : 0;
        CAuModulatorGenerators::SetUpOscillator(e.oscillator, 48000.0f, {e.waveform, e.frequency, 0.0f}, true,
                                                static_cast<f32>(i));
    }
    return entries;
}

std::vector<AuEnvelopeEntry> Envelopes(bool buffered)
{
    std::vector<AuEnvelopeEntry> entries(kInstances);
    for (u32 i = 0; i < kInstances; ++i)
    {
        AuEnvelopeEntry& e = entries[i];
        e = {};
        e.attackSamples = 48000;
        e.attackCurve = 0.5f;
        e.sustainLevel = 0.5f;
        e.decaySamples = 48000;
        e.releaseSamples = 48000;
        e.releaseStart = 0x7FFFFFFF;
        e.bufferSize = buffered ? kFrame : 0;
    }
    return entries;
}

void RunLfos(benchmark::State& state, bool buffered)
{
    std::vector<AuLfoEntry> entries = Lfos(buffered);
    std::vector<f32> samples(buffered ? kFrame : 1);
    AuModulatorOutput output{};
    for (auto _ : state)
    {
        for (AuLfoEntry& e : entries)
        {
            e.elapsed += kFrame;
            CAuModulatorGenerators::RenderLfo(e, kFrame, output, buffered ? samples.data() : nullptr);
            e.oscillator = output.oscillator;
        }
        benchmark::DoNotOptimize(samples.data());
        benchmark::DoNotOptimize(output.value);
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * kInstances));
}

void RunEnvelopes(benchmark::State& state, bool buffered)
{
    std::vector<AuEnvelopeEntry> entries = Envelopes(buffered);
    std::vector<f32> samples(buffered ? kFrame : 1);
    AuModulatorOutput output{};
    for (auto _ : state)
    {
        for (AuEnvelopeEntry& e : entries)
        {
            // Cycles through the attack and decay so that every segment is exercised.
            e.elapsed = e.elapsed >= 96000 ? kFrame : e.elapsed + kFrame;
            CAuModulatorGenerators::RenderEnvelope(e, kFrame, output, buffered ? samples.data() : nullptr);
            e.value = output.value;
        }
        benchmark::DoNotOptimize(samples.data());
        benchmark::DoNotOptimize(output.value);
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * kInstances));
}

void BM_Lfo_Value(benchmark::State& state) { RunLfos(state, false); }
BENCHMARK(BM_Lfo_Value);
void BM_Lfo_Buffer(benchmark::State& state) { RunLfos(state, true); }
BENCHMARK(BM_Lfo_Buffer);
void BM_Envelope_Value(benchmark::State& state) { RunEnvelopes(state, false); }
BENCHMARK(BM_Envelope_Value);
void BM_Envelope_Buffer(benchmark::State& state) { RunEnvelopes(state, true); }
BENCHMARK(BM_Envelope_Buffer);

// The peers: one sinf per instance (value) or per sample (buffer), and a linear ramp per instance or sample.
// Each instance's value or buffer is handed on before the next is made, as the generators hand theirs to the
// voices: without it the compiler keeps only the last instance's (a value-mode ramp then costs nothing).
void Deliver(std::vector<f32>& samples)
{
    benchmark::DoNotOptimize(samples.data());
    benchmark::ClobberMemory();
}

void RunSinf(benchmark::State& state, u32 perInstance)
{
    std::vector<f32> phases(kInstances);
    std::vector<f32> samples(perInstance);
    for (u32 i = 0; i < kInstances; ++i)
        phases[i] = static_cast<f32>(i) * 0.001f;
    for (auto _ : state)
    {
        for (u32 i = 0; i < kInstances; ++i)
        {
            const f32 increment = (0.5f + static_cast<f32>(i % 17)) * 6.2831853f / 48000.0f;
            f32 phase = phases[i];
            for (u32 j = 0; j < perInstance; ++j, phase += increment)
                samples[j] = 0.5f + 0.5f * std::sin(phase);
            phases[i] = std::fmod(phase + increment * static_cast<f32>(kFrame - perInstance), 6.2831853f);
            Deliver(samples);
        }
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * kInstances));
}

void RunRamps(benchmark::State& state, u32 perInstance)
{
    std::vector<f32> levels(kInstances, 0.0f);
    std::vector<f32> samples(perInstance);
    for (auto _ : state)
    {
        for (u32 i = 0; i < kInstances; ++i)
        {
            const f32 slope = 1.0f / 48000.0f;
            f32 level = levels[i];
            for (u32 j = 0; j < perInstance; ++j)
                samples[j] = level + slope * static_cast<f32>(j);
            level += slope * static_cast<f32>(kFrame);
            levels[i] = level > 1.0f ? 0.0f : level;
            Deliver(samples);
        }
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * kInstances));
}

// A peer with the envelope's segments, for scale: each instance's level at its frame's end in closed form from
// the segment its time lies in (attack halves through 0.5, decay to 0.5, sustain; no release comes), over the
// same cycle of times as the generator's.
void BM_Peer_Segments_Value(benchmark::State& state)
{
    std::vector<u32> elapsed(kInstances, 0);
    std::vector<f32> samples(1);
    for (auto _ : state)
    {
        for (u32 i = 0; i < kInstances; ++i)
        {
            const u32 t = elapsed[i] >= 96000 ? kFrame : elapsed[i] + kFrame;
            elapsed[i] = t;
            const f32 x = static_cast<f32>(t);
            f32 level = 0.5f;
            if (t < 24000)
                level = x * (0.5f / 24000.0f);
            else if (t < 48000)
                level = 0.5f + (x - 24000.0f) * (0.5f / 24000.0f);
            else if (t < 96000)
                level = 1.0f - (x - 48000.0f) * (0.5f / 48000.0f);
            samples[0] = level;
            Deliver(samples);
        }
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * kInstances));
}
BENCHMARK(BM_Peer_Segments_Value);

void BM_Peer_Sinf_Value(benchmark::State& state) { RunSinf(state, 1); }
BENCHMARK(BM_Peer_Sinf_Value);
void BM_Peer_Sinf_Buffer(benchmark::State& state) { RunSinf(state, kFrame); }
BENCHMARK(BM_Peer_Sinf_Buffer);
void BM_Peer_Ramp_Value(benchmark::State& state) { RunRamps(state, 1); }
BENCHMARK(BM_Peer_Ramp_Value);
void BM_Peer_Ramp_Buffer(benchmark::State& state) { RunRamps(state, kFrame); }
BENCHMARK(BM_Peer_Ramp_Buffer);

// The whole frame of the engine's modulators: 1,000 instances of one modulator (one per play) attached to plays
// and run by the subscriptions manager's Update, which renders each and hands its value (and at audio rate its
// samples) on. A modulator drives the volume for buffer mode (audio rate), the pitch for value mode.
// The plays' side: a subscriber that holds the instances as the voices would.
class CHolder : public IAuGameParamSubscriber, public CAuModulatorUsers
{
};

u32 FloatWord(f32 value)
{
    u32 bits = 0;
    std::memcpy(&bits, &value, 4);
    return bits;
}

void RunFrames(benchmark::State& state, bool envelope, bool buffered)
{
    StartBenchEngineOnce();
    static u32 nextId = 0x4D000;
    const u32 id = ++nextId;
    CAuModulator* modulator = CAuModulator::Create(id, envelope ? CAuModulator::kKindEnvelope : CAuModulator::kKindLfo);
    // Envelopes attack and decay over 10 ms (audio rate when allowed) and hold; LFOs run at 20 Hz (audio rate when
    // allowed) or 5 Hz.
    const std::vector<u8> record =
        envelope ? BankWriter::ModulatorPayload(id, {{9, FloatWord(0.01f)}, {11, FloatWord(0.01f)}, {13, FloatWord(-1.0f)}})
                 : BankWriter::ModulatorPayload(id, {{2, FloatWord(100.0f)}, {3, FloatWord(0.0f)},
                                                     {4, FloatWord(buffered ? 20.0f : 5.0f)}});
    if (!modulator || modulator->ReadBankRecord(record.data(), static_cast<u32>(record.size())) != kAuSuccess)
    {
        state.SkipWithError("no modulator");
        return;
    }
    CHolder holder;
    g_auModulatorSubscriptions->Subscribe(id, &holder, buffered ? 0 : 2, EAuSubscriberType::Node);
    static char keys[kInstances];
    for (u32 i = 0; i < kInstances; ++i)
    {
        AuModulatorContext context;
        context.key.instance = reinterpret_cast<CAuSoundInstance*>(&keys[i]);
        context.trigger.attachCode = 2;
        g_auModulatorSubscriptions->ApplyModulators(&holder, context, &holder);
    }
    const u32 n = AuEngine().samplesPerFrame ? AuEngine().samplesPerFrame : kFrame;
    for (auto _ : state)
    {
        g_auModulatorSubscriptions->Update(n);
        // What the voices do after their frame (their modulator lists' AdvanceFrame): each user steps past it,
        // which latches the values of an instance with one user.
        holder.AdvanceFrame();
        benchmark::DoNotOptimize(holder.held.front()->CurrentValue());
    }
    state.counters["audio_rate"] = holder.held.front()->AudioRateFrames() == n ? 1 : 0;
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * kInstances));
    holder.LetGo();
    g_auModulatorSubscriptions->Update(n);
    g_auModulatorSubscriptions->Unsubscribe(id, &holder);
    modulator->Release();
}

// The frame in which all 1,000 envelopes end at once (every play let its instance go before it): one pass takes
// them all out of the running list.
void BM_Frame_Envelope_EndAll(benchmark::State& state)
{
    StartBenchEngineOnce();
    static u32 nextId = 0x4E000;
    const u32 id = ++nextId;
    CAuModulator* modulator = CAuModulator::Create(id, CAuModulator::kKindEnvelope);
    const std::vector<u8> record =
        BankWriter::ModulatorPayload(id, {{9, FloatWord(0.01f)}, {11, FloatWord(0.01f)}, {13, FloatWord(-1.0f)}});
    if (!modulator || modulator->ReadBankRecord(record.data(), static_cast<u32>(record.size())) != kAuSuccess)
    {
        state.SkipWithError("no modulator");
        return;
    }
    CHolder holder;
    g_auModulatorSubscriptions->Subscribe(id, &holder, 2, EAuSubscriberType::Node);
    static char keys[kInstances];
    const u32 n = AuEngine().samplesPerFrame ? AuEngine().samplesPerFrame : kFrame;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (u32 i = 0; i < kInstances; ++i)
        {
            AuModulatorContext context;
            context.key.instance = reinterpret_cast<CAuSoundInstance*>(&keys[i]);
            context.trigger.attachCode = 2;
            g_auModulatorSubscriptions->ApplyModulators(&holder, context, &holder);
        }
        g_auModulatorSubscriptions->Update(n);
        holder.LetGo();
        state.ResumeTiming();
        g_auModulatorSubscriptions->Update(n);
    }
    state.counters["left"] = g_auModulatorSubscriptions->InstanceCount();
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * kInstances));
    g_auModulatorSubscriptions->Unsubscribe(id, &holder);
    modulator->Release();
}
BENCHMARK(BM_Frame_Envelope_EndAll);

void BM_Frame_Lfo_Value(benchmark::State& state) { RunFrames(state, false, false); }
BENCHMARK(BM_Frame_Lfo_Value);
void BM_Frame_Lfo_Buffer(benchmark::State& state) { RunFrames(state, false, true); }
BENCHMARK(BM_Frame_Lfo_Buffer);
void BM_Frame_Envelope_Value(benchmark::State& state) { RunFrames(state, true, false); }
BENCHMARK(BM_Frame_Envelope_Value);
void BM_Frame_Envelope_Buffer(benchmark::State& state) { RunFrames(state, true, true); }
BENCHMARK(BM_Frame_Envelope_Buffer);
} // namespace
} // namespace NZyrEngine
