#include "engine/soundengine/hierarchy/modulator_generators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr i32 kNever = std::numeric_limits<i32>::max();

AuEnvelopeEntry Envelope(u32 attack, f32 curve, f32 sustain, u32 decay, u32 release, i32 releaseStart)
{
    AuEnvelopeEntry entry{};
    entry.attackSamples = attack;
    entry.attackCurve = curve;
    entry.sustainLevel = sustain;
    entry.decaySamples = decay;
    entry.releaseSamples = release;
    entry.releaseStart = releaseStart;
    return entry;
}

// Runs an envelope frame by frame as its instance would, returning the value after each frame.
struct SEnvelopeRun
{
    explicit SEnvelopeRun(const AuEnvelopeEntry& first) : entry(first) {}
    AuEnvelopeEntry entry;
    AuModulatorOutput output{};
    std::vector<f32> samples;

    f32 Frame(u32 n)
    {
        entry.elapsed += n;
        if (entry.bufferSize != 0)
            entry.bufferSize = n;
        samples.assign(entry.bufferSize, -7.0f);
        CAuModulatorGenerators::RenderEnvelope(entry, n, output, entry.bufferSize ? samples.data() : nullptr);
        entry.value = output.value;
        return output.value;
    }
};

TEST(ModulatorEnvelope, WalksAttackDecaySustainReleaseAndFinishes)
{
    // Attack 1,000 samples through 0.5 at its half, decay to 0.5 over 1,000, 500 samples of sustain, release 1,000.
    SEnvelopeRun run{Envelope(1000, 0.5f, 0.5f, 1000, 1000, 2500)};
    struct SPoint
    {
        u32 time;
        f32 level;
    };
    const SPoint expected[] = {{250, 0.25f}, {500, 0.5f},  {750, 0.75f},  {1000, 1.0f}, {1500, 0.75f},
                               {2000, 0.5f}, {2500, 0.5f}, {3000, 0.25f}, {3500, 0.0f}};
    u32 time = 0;
    for (const SPoint& point : expected)
    {
        while (time < point.time)
        {
            run.Frame(50);
            time += 50;
        }
        EXPECT_NEAR(run.output.value, point.level, 1e-4f) << "at " << point.time;
        EXPECT_EQ(run.output.state, kAuModulatorRunning) << "at " << point.time;
    }
    EXPECT_EQ(run.Frame(50), 0.0f);
    EXPECT_EQ(run.output.state, kAuModulatorFinished);

    // Without a release start it holds the sustain level for good.
    SEnvelopeRun held{Envelope(1000, 0.5f, 0.5f, 1000, 1000, kNever)};
    for (int i = 0; i < 2000; ++i)
        held.Frame(1024);
    EXPECT_NEAR(held.output.value, 0.5f, 1e-4f);
    EXPECT_EQ(held.output.state, kAuModulatorRunning);
}

TEST(ModulatorEnvelope, RetriggerStartsWhereTheAttackReachedTheStartLevel)
{
    // From 0.6 with the attack's half at 0.5, the walk starts H + trunc(0.2 H) = 600 samples in.
    SEnvelopeRun run{Envelope(1000, 0.5f, 0.5f, 1000, 1000, kNever)};
    run.entry.startLevel = 0.6f;
    run.entry.value = 0.6f;
    EXPECT_NEAR(run.Frame(100), 0.7f, 1e-4f);
    EXPECT_NEAR(run.Frame(300), 1.0f, 1e-4f) << "the attack ends 400 samples after the start";

    // An attack curve of 1 (full level at the half) retriggered from full level: no 0/0, the shift is H.
    SEnvelopeRun full{Envelope(1000, 1.0f, 0.5f, 1000, 1000, kNever)};
    full.entry.startLevel = 1.0f;
    full.entry.value = 1.0f;
    EXPECT_EQ(full.Frame(100), 1.0f);
    EXPECT_NEAR(full.Frame(900), 0.75f, 1e-4f) << "the decay follows the attack's end";
}

TEST(ModulatorEnvelope, EarlyReleasesEndAtZeroWhenTheReleaseEnds)
{
    // Released during the attack at 0.2, below the sustain level: straight from 0.2 to 0 over the release.
    SEnvelopeRun low{Envelope(1000, 0.5f, 0.8f, 1000, 400, 200)};
    EXPECT_NEAR(low.Frame(200), 0.2f, 1e-4f);
    EXPECT_NEAR(low.Frame(200), 0.1f, 1e-4f);
    EXPECT_NEAR(low.Frame(200), 0.0f, 1e-4f);
    EXPECT_EQ(low.output.state, kAuModulatorRunning);
    low.Frame(1);
    EXPECT_EQ(low.output.state, kAuModulatorFinished);

    // Released during the decay at 0.9, above the sustain level 0.5: a 200-sample transition to S - F = 0.25, then
    // the rest of the release brings it to 0 exactly when the release ends (at 800), never below.
    for (u32 buffer : {0u, 200u})
    {
        SEnvelopeRun high{Envelope(200, 0.5f, 0.5f, 1000, 400, 400)};
        high.entry.bufferSize = buffer;
        EXPECT_NEAR(high.Frame(200), 1.0f, 1e-4f) << buffer;
        EXPECT_NEAR(high.Frame(200), 0.9f, 1e-4f) << buffer;
        EXPECT_NEAR(high.Frame(200), 0.25f, 1e-4f) << buffer;
        f32 last = high.output.value;
        for (f32 sample : high.samples)
            EXPECT_LE(sample, 0.9f + 1e-4f);
        EXPECT_NEAR(high.Frame(100), 0.125f, 1e-4f) << buffer;
        EXPECT_NEAR(high.Frame(100), 0.0f, 1e-4f) << buffer;
        for (f32 sample : high.samples)
        {
            EXPECT_GE(sample, 0.0f) << buffer;
            EXPECT_LE(sample, last + 1e-6f) << buffer;
            last = sample;
        }
        high.Frame(100);
        EXPECT_EQ(high.output.state, kAuModulatorFinished) << buffer;
    }
}

TEST(ModulatorEnvelope, BufferModeIsSilentBeforeTheStartAndMatchesTheValue)
{
    SEnvelopeRun buffered{Envelope(1024, 0.25f, 0.5f, 512, 256, kNever)};
    buffered.entry.startOffset = 258; // taken down to 256
    buffered.entry.bufferSize = 512;
    SEnvelopeRun plain{buffered.entry};
    plain.entry.bufferSize = 0;
    buffered.Frame(512);
    for (u32 i = 0; i < 256; ++i)
        ASSERT_EQ(buffered.samples[i], 0.0f) << i;
    EXPECT_NEAR(buffered.samples[256 + 4], 0.25f * 4 / 512, 1e-5f) << "the attack's first half rises at k / H";
    plain.Frame(512);
    for (int frame = 0; frame < 5; ++frame)
    {
        EXPECT_NEAR(buffered.output.value, plain.output.value, 1e-4f) << frame;
        buffered.Frame(512);
        plain.Frame(512);
    }
    EXPECT_NEAR(buffered.output.value, 0.5f, 1e-4f);
}

TEST(ModulatorEnvelope, BufferedRampsFollowTheSegmentsSampleBySample)
{
    // Attack 2,000 (halves of 1,000 through 0.4), decay 1,000 to 0.6: every sample within rounding of the
    // piecewise line, for frames that are and are not multiples of the 16-sample blocks.
    const auto line = [](u32 t) {
        if (t < 1000)
            return 0.4 * t / 1000.0;
        if (t < 2000)
            return 0.4 + 0.6 * (t - 1000) / 1000.0;
        if (t < 3000)
            return 1.0 - 0.4 * (t - 2000) / 1000.0;
        return 0.6;
    };
    for (u32 frame : {1024u, 100u, 13u})
    {
        SEnvelopeRun run{Envelope(2000, 0.4f, 0.6f, 1000, 500, kNever)};
        run.entry.bufferSize = frame;
        for (u32 start = 0; start < 4000; start += frame)
        {
            run.Frame(frame);
            for (u32 j = 0; j < frame; ++j)
                ASSERT_NEAR(run.samples[j], line(start + j), 3e-5) << frame << " sample " << start + j;
        }
    }
}

TEST(ModulatorEnvelope, KeptSegmentsGiveWhatTheWalkGives)
{
    // Value-mode frames inside the segment the last frame ended in step the level; a run that forgets the segment
    // before every frame walks them all. Both must agree bit for bit, with frames that straddle every boundary,
    // retriggers, start offsets, early releases above and below the sustain level, a release asked for midway
    // and a frame of no samples.
    struct SCase
    {
        AuEnvelopeEntry entry;
        f32 startLevel;
        u32 startOffset;
        i32 releaseAt; // the frame count at which the release is moved to the current time (-1: never)
    };
    const SCase cases[] = {
        {Envelope(1000, 0.5f, 0.5f, 1000, 1000, 2500), 0.0f, 0, -1},
        {Envelope(1000, 0.5f, 0.5f, 1000, 1000, kNever), 0.0f, 0, 60},
        {Envelope(1000, 0.3f, 0.5f, 1000, 700, kNever), 0.6f, 0, -1},
        {Envelope(1000, 1.0f, 0.5f, 1000, 700, 1800), 1.0f, 0, -1},
        {Envelope(999, 0.5f, 0.8f, 1000, 400, 200), 0.0f, 130, -1},
        {Envelope(200, 0.5f, 0.5f, 1000, 400, 400), 0.0f, 0, -1},
        {Envelope(0, 0.5f, 0.7f, 0, 333, kNever), 0.0f, 0, 25},
        {Envelope(48000, 0.5f, 0.5f, 48000, 48000, kNever), 0.0f, 2000, -1},
    };
    for (u32 frame : {1u, 37u, 50u, 256u, 1024u})
        for (const SCase& c : cases)
        {
            AuEnvelopeEntry first = c.entry;
            first.startLevel = c.startLevel;
            first.value = c.startLevel;
            first.startOffset = c.startOffset;
            SEnvelopeRun kept{first};
            SEnvelopeRun walked{first};
            const u32 frames = 120000 / frame;
            for (u32 i = 0; i < frames && walked.output.state != kAuModulatorFinished; ++i)
            {
                if (static_cast<i32>(i) == c.releaseAt)
                    for (SEnvelopeRun* run : {&kept, &walked})
                    {
                        run->entry.releaseStart = static_cast<i32>(run->entry.elapsed);
                        run->entry.ForgetSegment();
                    }
                walked.entry.ForgetSegment();
                const u32 n = i % 7 == 3 ? 0 : frame;
                ASSERT_EQ(kept.Frame(n), walked.Frame(n)) << frame << " frame " << i;
                ASSERT_EQ(kept.output.peak, walked.output.peak) << frame << " frame " << i;
                ASSERT_EQ(kept.output.state, walked.output.state) << frame << " frame " << i;
            }
        }
}

TEST(ModulatorEnvelope, AKeptBufferHoldsWhatAFreshOneIsWrittenWithEveryFrame)
{
    // One run hands the same buffer every frame and leaves it as the frames leave it (keepsBuffer); the other fills
    // its buffer with -7 before every frame. Their samples must agree bit for bit through frames of changing size
    // (a short flat frame before a long one), a retrigger from the sustain back to it, a sustain level changed while
    // held, a release asked for, the release's end and the silence after it, and a buffer made anew.
    struct SCase
    {
        std::vector<u32> sizes; // the frame sizes, in turn
        u32 retriggerAt;        // the frame at which the envelope starts again from where it stands
        u32 sustainChangeAt;    // the frame at which the sustain level drops to 0.25
        u32 releaseAt;          // the frame at which the release is asked for
    };
    const SCase cases[] = {
        {{1024}, 8, 20, 28},
        {{1024, 300, 1024, 512}, 12, 9, 30},
        {{300, 300, 1024}, 15, 7, 25},
        {{256, 1024}, 10, 40, 30},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.sizes.size() << " sizes, retrigger at " << c.retriggerAt);
        AuEnvelopeEntry first = Envelope(2048, 0.5f, 0.5f, 2048, 2048, kNever);
        first.bufferSize = 1024;
        SEnvelopeRun fresh{first};
        AuEnvelopeEntry keptEntry = first;
        keptEntry.keepsBuffer = true;
        AuModulatorOutput keptOutput{};
        std::vector<f32> keptSamples(1024, -7.0f);
        for (u32 frame = 0; frame < 48; ++frame)
        {
            const u32 n = c.sizes[frame % c.sizes.size()];
            if (frame == c.retriggerAt)
            {
                for (AuEnvelopeEntry* entry : {&fresh.entry, &keptEntry})
                {
                    entry->startLevel = entry->value;
                    entry->elapsed = 0;
                    entry->ForgetSegment();
                }
            }
            if (frame == c.sustainChangeAt)
            {
                fresh.entry.sustainLevel = keptEntry.sustainLevel = 0.25f;
                fresh.entry.ForgetSegment();
                keptEntry.ForgetSegment();
            }
            if (frame == c.releaseAt)
            {
                fresh.entry.releaseStart = keptEntry.releaseStart = static_cast<i32>(fresh.entry.elapsed);
                fresh.entry.ForgetSegment();
                keptEntry.ForgetSegment();
            }
            if (frame == 33)
            {
                // Made anew: what it held is gone.
                keptSamples.assign(1024, -7.0f);
                keptEntry.ForgetBuffer();
            }
            fresh.Frame(n);
            keptEntry.elapsed += n;
            keptEntry.bufferSize = n;
            CAuModulatorGenerators::RenderEnvelope(keptEntry, n, keptOutput, keptSamples.data());
            keptEntry.value = keptOutput.value;
            ASSERT_EQ(keptOutput.value, fresh.output.value) << "frame " << frame;
            for (u32 j = 0; j < n; ++j)
            {
                u32 kept = 0;
                u32 written = 0;
                std::memcpy(&kept, &keptSamples[j], 4);
                std::memcpy(&written, &fresh.samples[j], 4);
                ASSERT_EQ(kept, written) << "frame " << frame << " sample " << j;
            }
        }
        EXPECT_EQ(fresh.output.state, kAuModulatorFinished) << "the run reaches the silence after the release";
    }
}

AuLfoEntry Lfo(u32 waveform, f32 frequency, f32 depth = 1.0f, f32 phase = 0.0f, f32 smoothing = 0.0f)
{
    AuLfoEntry entry{};
    entry.waveform = waveform;
    entry.frequency = frequency;
    entry.depth = depth;
    entry.initialPhase = phase;
    entry.smoothing = smoothing;
    CAuModulatorGenerators::SetUpOscillator(entry.oscillator, 48000.0f, {waveform, frequency, smoothing}, true,
                                            phase);
    return entry;
}

std::vector<f32> RenderLfoFrame(AuLfoEntry& entry, u32 n, AuModulatorOutput& output)
{
    std::vector<f32> samples(n, -7.0f);
    entry.elapsed += n;
    entry.bufferSize = n;
    CAuModulatorGenerators::RenderLfo(entry, n, output, samples.data());
    entry.oscillator = output.oscillator;
    return samples;
}

TEST(ModulatorLfo, SineStartsAtHalfRisingAndStaysInRange)
{
    AuLfoEntry entry = Lfo(kAuLfoSine, 10.0f);
    AuModulatorOutput output{};
    const std::vector<f32> samples = RenderLfoFrame(entry, 4800, output);
    EXPECT_NEAR(samples[0], 0.5f, 1e-3f);
    EXPECT_GT(samples[1], samples[0]);
    f32 low = 1.0f;
    f32 high = 0.0f;
    for (u32 i = 0; i < samples.size(); ++i)
    {
        low = std::min(low, samples[i]);
        high = std::max(high, samples[i]);
        // The polynomial follows the sine closely over the whole cycle.
        ASSERT_NEAR(samples[i], 0.5f + 0.5f * std::sin(2.0 * M_PI * i / 4800.0), 2e-4f) << i;
    }
    EXPECT_GE(low, 0.0f);
    EXPECT_LE(high, 1.0f);
    const f32 phase = output.oscillator.phase;
    EXPECT_LT(std::min(phase, static_cast<f32>(2 * M_PI) - phase), 1e-3f) << "one whole cycle";
    EXPECT_LT(phase, static_cast<f32>(2 * M_PI)) << "kept within the period";
}

TEST(ModulatorLfo, DepthFadesInLinearlyOverItsAttack)
{
    // A square of pulse width 1 is its amplitude: the depth grows from 0 to 1 over 48,000 samples.
    AuLfoEntry entry = Lfo(kAuLfoSquare, 5.0f);
    entry.pulseWidth = 1.0f;
    entry.depthAttackSamples = 48000;
    AuModulatorOutput output{};
    for (u32 frame = 0; frame < 60; ++frame)
    {
        const std::vector<f32> samples = RenderLfoFrame(entry, 1000, output);
        for (u32 j = 0; j < samples.size(); j += 111)
        {
            const f32 expected = std::min(1.0f, static_cast<f32>(frame * 1000 + j) / 48000.0f);
            ASSERT_NEAR(samples[j], expected, 1e-4f) << frame << " " << j;
        }
        EXPECT_NEAR(output.peak, std::min(1.0f, (frame + 1) * 1000 / 48000.0f), 1e-5f);
    }
}

TEST(ModulatorLfo, SquareIsFullForItsPulseWidth)
{
    AuLfoEntry entry = Lfo(kAuLfoSquare, 93.75f); // 512 samples a cycle
    entry.pulseWidth = 0.25f;
    AuModulatorOutput output{};
    const std::vector<f32> samples = RenderLfoFrame(entry, 1024, output);
    for (u32 i = 0; i < 1024; ++i)
        ASSERT_EQ(samples[i], (i % 512) < 128 ? 1.0f : 0.0f) << i;
}

TEST(ModulatorLfo, ValueModeGivesTheFramesLastSample)
{
    for (u32 waveform : {kAuLfoSine, kAuLfoTriangle, kAuLfoSquare, kAuLfoSawUp, kAuLfoSawDown})
    {
        AuLfoEntry buffered = Lfo(waveform, 3.3f, 0.8f, 30.0f);
        buffered.pulseWidth = 0.5f;
        AuLfoEntry plain = buffered;
        AuModulatorOutput a{};
        AuModulatorOutput b{};
        for (int frame = 0; frame < 20; ++frame)
        {
            const std::vector<f32> samples = RenderLfoFrame(buffered, 1024, a);
            plain.elapsed += 1024;
            CAuModulatorGenerators::RenderLfo(plain, 1024, b, nullptr);
            plain.oscillator = b.oscillator;
            EXPECT_EQ(b.buffer, nullptr);
            ASSERT_NEAR(b.value, samples.back(), 2e-3f) << waveform << " frame " << frame;
            EXPECT_EQ(b.peak, b.value);
        }
    }
}

TEST(ModulatorLfo, OneSampleMatchesARunOfOneSampleExactly)
{
    // Value mode takes one sample a frame without setting a run up: sample and state must be what a run of one
    // sample gives, bit for bit, for every waveform (6 is unknown), smoothed or not, from phases in and out of range.
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    for (u32 waveform : {kAuLfoSine, kAuLfoTriangle, kAuLfoSquare, kAuLfoSawUp, kAuLfoSawDown, 6u})
        for (f32 smoothing : {0.0f, 0.6f})
            for (f32 phase : {0.0f, 0.49999f, 0.5f, 0.99f, 1.5707f, 3.1416f, 6.2831f, -0.25f, 7.0f, nan})
                for (f32 frequency : {0.0f, 7.5f, 40000.0f})
                {
                    AuLfoOscillator run{};
                    CAuModulatorGenerators::SetUpOscillator(run, 48000.0f, {waveform, frequency, smoothing}, false, 0.0f);
                    run.phase = phase;
                    run.previous = 0.3f;
                    AuLfoOscillator one = run;
                    for (int step = 0; step < 40; ++step)
                    {
                        f32 sample = -1.0f;
                        CAuModulatorGenerators::RenderOscillator(run, &sample, 1, 0.7f, 0.7f, 0.3f);
                        const f32 single = CAuModulatorGenerators::SampleOscillator(one, 0.7f, 0.3f);
                        const auto same = [](f32 a, f32 b) { return a == b || (std::isnan(a) && std::isnan(b)); };
                        ASSERT_TRUE(same(single, sample))
                            << waveform << " smoothing " << smoothing << " phase " << phase << " step " << step;
                        ASSERT_TRUE(same(one.phase, run.phase)) << waveform << " phase " << phase << " step " << step;
                        ASSERT_TRUE(same(one.previous, run.previous)) << waveform << " step " << step;
                    }
                }
}

TEST(ModulatorLfo, UnknownWaveformAndStillOscillator)
{
    AuLfoEntry unknown = Lfo(5, 2.0f);
    AuModulatorOutput output{};
    unknown.elapsed = 1024;
    output.value = 3.0f;
    CAuModulatorGenerators::RenderLfo(unknown, 1024, output, nullptr);
    EXPECT_EQ(output.value, 0.0f);
    const std::vector<f32> samples = RenderLfoFrame(unknown, 64, output);
    for (f32 sample : samples)
        ASSERT_EQ(sample, 0.0f) << "an unknown waveform writes silence, not stale memory";

    AuLfoEntry still = Lfo(kAuLfoTriangle, 0.0f, 1.0f, 90.0f);
    const f32 phase = still.oscillator.phase;
    for (int frame = 0; frame < 3; ++frame)
    {
        still.elapsed += 1024;
        CAuModulatorGenerators::RenderLfo(still, 1024, output, nullptr);
        still.oscillator = output.oscillator;
    }
    EXPECT_EQ(still.oscillator.phase, phase);
}

TEST(ModulatorLfo, BadSettingsRenderWithinRange)
{
    // Frequencies no LFO is meant for, and phases that are not numbers, still give levels within the depth.
    for (f32 frequency : {1e30f, std::numeric_limits<f32>::infinity(), std::numeric_limits<f32>::quiet_NaN()})
    {
        for (u32 waveform : {kAuLfoSine, kAuLfoTriangle, kAuLfoSquare, kAuLfoSawUp, kAuLfoSawDown})
        {
            AuLfoEntry entry = Lfo(waveform, frequency);
            entry.oscillator.phase = std::numeric_limits<f32>::quiet_NaN();
            AuModulatorOutput output{};
            const std::vector<f32> samples = RenderLfoFrame(entry, 256, output);
            for (f32 sample : samples)
            {
                ASSERT_GE(sample, 0.0f) << frequency << " " << waveform;
                ASSERT_LE(sample, 1.0f) << frequency << " " << waveform;
            }
        }
    }
}

TEST(ModulatorLfo, OscillatorSetUp)
{
    struct SCase
    {
        u32 waveform;
        f32 degrees;
        f32 phase;
    };
    const SCase cases[] = {{kAuLfoSine, 90.0f, static_cast<f32>(M_PI / 2)},
                           {kAuLfoSine, -90.0f, static_cast<f32>(3 * M_PI / 2)},
                           {kAuLfoSine, 450.0f, static_cast<f32>(M_PI / 2)},
                           {kAuLfoTriangle, 0.0f, 0.25f},
                           {kAuLfoSawUp, 0.0f, 0.5f},
                           {kAuLfoSawUp, 270.0f, 0.25f},
                           {kAuLfoSquare, 180.0f, 0.5f}};
    for (const SCase& c : cases)
    {
        AuLfoOscillator oscillator{};
        CAuModulatorGenerators::SetUpOscillator(oscillator, 48000.0f, {c.waveform, 2.0f, 0.0f}, true, c.degrees);
        EXPECT_NEAR(oscillator.phase, c.phase, 1e-5f) << c.waveform << " " << c.degrees;
        EXPECT_EQ(oscillator.gain, 1.0f);
        EXPECT_EQ(oscillator.feedback, 0.0f);
    }
    AuLfoOscillator oscillator{};
    CAuModulatorGenerators::SetUpOscillator(oscillator, 48000.0f, {kAuLfoSine, 4800.0f, 1.0f}, true, 180.0f);
    EXPECT_NEAR(oscillator.increment, 2 * M_PI / 10, 1e-6f);
    EXPECT_LT(oscillator.feedback, 0.0f);
    EXPECT_GT(oscillator.feedback, -1.0f);
    EXPECT_NEAR(oscillator.gain - oscillator.feedback, 1.0f, 1e-6f) << "unity gain at rest";
    // Leaving the sine keeps the position in the cycle.
    CAuModulatorGenerators::SetUpOscillator(oscillator, 48000.0f, {kAuLfoSawDown, 4800.0f, 1.0f}, false, 0.0f);
    EXPECT_NEAR(oscillator.phase, 0.5f, 1e-5f);
    EXPECT_NEAR(oscillator.increment, 0.1f, 1e-6f);
}
} // namespace
} // namespace NZyrEngine
