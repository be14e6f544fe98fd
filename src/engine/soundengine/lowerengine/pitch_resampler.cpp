/*
 * Resamples a voice's 16-bit or float frames to planar float by linear interpolation, at a step
 * set by pitch and rate ratio. Init fixes the format and clears the history, SetPitch then chooses
 * step and mode, and Execute runs kernel passes until the input is used up or the output is full.
 * Between calls the state is the fractional position, the last consumed input frame and the
 * offsets into both buffers, which lets a sound continue across buffer borders without a break. A
 * pitch ramp may also span several calls, with its progress kept in m_rampCounter.
 */
#include "engine/soundengine/lowerengine/pitch_resampler.h"

#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kPositionUnit = 65536;
// A power of two, matched by the shift by 10 in the ramp kernel: change both together.
constexpr u32 kRampEnd = 1024;
constexpr u32 kMaxChannels = 255;

// The kernel column of a depth and channel count: 0-3 for 16-bit, 4-7 for float (mono, stereo, 3-4, more); 255
// for other depths.
u8 ColumnFor(u32 bits, u32 channels)
{
    const u8 shape = channels == 1 ? 0 : channels == 2 ? 1 : channels <= 4 ? 2 : 3;
    if (bits == 16)
        return shape;
    if (bits == 32)
        return static_cast<u8>(4 + shape);
    return 255;
}

// Interpolation between an earlier sample a and a later one b at fraction f (16 bits).
inline f32 Interpolate(i16 a, i16 b, u32 f)
{
    // a x 65536 + (b - a) x f wraps in 32 bits exactly as the exact value fits.
    const u32 wrapped = static_cast<u32>(static_cast<i32>(a)) * 65536u + static_cast<u32>(static_cast<i32>(b) - a) * f;
    // The factor is 2^-31: 2^16 from the fraction times 2^15 for full scale. With a = 0, b = 16384
    // and f = 32768 the product is 536870912, which gives 0.25.
    return static_cast<f32>(static_cast<i32>(wrapped)) * 4.656613e-10f;
}
inline f32 Interpolate(f32 a, f32 b, u32 f) { return (b - a) * (static_cast<f32>(f) * (1.0f / 65536.0f)) + a; }
// Divides by 32768, the same scale as Interpolate, so the level doesn't change between copying and
// interpolating.
inline f32 Copy(i16 a) { return static_cast<f32>(a) * 3.0517578e-05f; }
inline f32 Copy(f32 a) { return a; }

// Unconsumed input frames of one format: frame -1 is the carried frame.
template <typename Sample> struct InputFrames;

template <> struct InputFrames<i16>
{
    // Interleaved samples: skipping offset frames means skipping offset x channels samples.
    InputFrames(const AuPluginBuffer& in, u32 offset, u32 channels, const void* carried)
        : data(reinterpret_cast<const i16*>(in.data) + u64{offset} * channels), n(channels),
          last(static_cast<const i16*>(carried))
    {
    }
    i16 At(u32 c, i64 k) const { return k < 0 ? last[c] : data[static_cast<u64>(k) * n + c]; }
    // Channel c's frames from frame 0 on, Step() apart.
    const i16* Channel(u32 c) const { return data + c; }
    u64 Step() const { return n; }
    const i16* data;
    u32 n;
    const i16* last;
};

template <> struct InputFrames<f32>
{
    // Planes lie maxFrames apart, so the offset is added once and the stride stays that of the
    // whole buffer.
    InputFrames(const AuPluginBuffer& in, u32 offset, u32 /*channels*/, const void* carried)
        : data(in.data + offset), stride(in.maxFrames), last(static_cast<const f32*>(carried))
    {
    }
    f32 At(u32 c, i64 k) const { return k < 0 ? last[c] : data[u64{c} * stride + static_cast<u64>(k)]; }
    const f32* Channel(u32 c) const { return data + u64{c} * stride; }
    u64 Step() const { return 1; }
    const f32* data;
    u32 stride;
    const f32* last;
};
} // namespace

u32 AuPlanarChannel(AuChannelLayout layout, u32 i)
{
    const u32 mask = AuLayoutMask(layout);
    if (!(mask & kAuSpeakerLfe))
        return i;
    // Counts the speakers ahead of the LFE. For mask 0x3F this is 3, so interleaved channels 0 to
    // 5 go to planes 0, 1, 2, 5, 3, 4.
    const u32 lfeIndex = static_cast<u32>(__builtin_popcount(mask & 0x7));
    if (i == lfeIndex)
        return AuLayoutChannels(layout) - 1;
    return i > lfeIndex ? i - 1 : i;
}

u32 CAuPitchResampler::StepFor(f32 cents, f32 rateRatio)
{
    // The constant is 1/1200, so 1200 cents double the step: at rate ratio 1 that gives 131072.
    // Adding 0.5 rounds to nearest.
    const f32 exact = std::pow(2.0f, cents * 0.00083333335f) * rateRatio * 65536.0f + 0.5f;
    u32 step = 0;
    if (exact >= 4294967296.0f)
        step = 0xFFFFFFFFu;
    else if (exact >= 1.0f)
        step = static_cast<u32>(static_cast<u64>(exact));
    // A step of 0 would never advance and would divide by zero in the fixed-step kernel.
    if (step == 0)
        step = cents > 0.0f ? 0xFFFFFFFFu : 1u;
    return step;
}

AuResult CAuPitchResampler::Init(const AuSourceFormat& format, u32 outputRate)
{
    // Releases the block of an earlier Init, so an instance can be prepared again.
    Term();
    const u32 channels = AuLayoutChannels(format.layout);
    const u32 bits = format.formatBits & 63;
    const u8 column = ColumnFor(bits, channels);
    if (channels == 0 || column == 255)
        return 7;
    if (outputRate == 0)
        return kAuInvalidParameter;
    // The inline store is 32 bytes: 8 channels of 4-byte samples.
    if (channels > 8)
    {
        m_lastFrame = AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, u64{channels} * (bits / 8), 16);
        if (!m_lastFrame)
        {
            // Back to the inline store, so the pointer is never left null.
            m_lastFrame = m_lastInline;
            return kAuFail;
        }
        m_lastAllocated = true;
    }
    std::memset(m_lastFrame, 0, u64{channels} * (bits / 8));
    m_inputOffset = 0;
    m_outputOffset = 0;
    // One whole unit past the zeroed carried frame, so the first output is exactly input frame 0.
    m_position = kPositionUnit;
    m_currentStep = 0;
    m_targetStep = 0;
    m_rampCounter = 0;
    // Keeps the ramp's length in time about the same at lower rates: 48000 Hz counts by 1 over
    // 1024 frames, 24000 Hz by 2 over 512.
    m_rampIncrement = 48000 / outputRate;
    m_mode = EAuResamplerMode::Bypass;
    m_lastPitch = 0.0f;
    // Makes the first SetPitch take its step at once, since there is no earlier pitch to glide
    // from.
    m_recompute = true;
    m_rateRatio = static_cast<f32>(format.sampleRate) / static_cast<f32>(outputRate);
    m_channels = static_cast<u8>(channels > kMaxChannels ? kMaxChannels : channels);
    m_column = column;
    m_layout = format.layout;
    return kAuSuccess;
}

void CAuPitchResampler::Term()
{
    if (m_lastAllocated && m_lastFrame)
        AU::MemoryMgr::Free(g_auLowerEnginePool, m_lastFrame);
    // Leaves the instance as if nothing had been allocated, so a second Term, such as the
    // destructor's, frees nothing.
    m_lastFrame = m_lastInline;
    m_lastAllocated = false;
}

void CAuPitchResampler::SetMode()
{
    if (m_currentStep != m_targetStep)
        m_mode = EAuResamplerMode::Ramp;
    else
        m_mode = m_currentStep != kPositionUnit ? EAuResamplerMode::Fixed : EAuResamplerMode::Bypass;
}

void CAuPitchResampler::SetPitch(f32 cents, bool ramp)
{
    if (m_recompute)
    {
        m_currentStep = m_targetStep = StepFor(cents, m_rateRatio);
        m_lastPitch = cents;
        m_rampCounter = kRampEnd;
        m_recompute = false;
    }
    if (cents > m_lastPitch || cents < m_lastPitch)
    {
        // A new pitch during a ramp starts from the step reached, so this must come before the
        // counter and target are overwritten. Halfway from 65536 to 131072 (counter 512) the step
        // becomes 98304.
        if (m_mode == EAuResamplerMode::Ramp)
        {
            // The step reached so far.
            const i64 reached = (static_cast<i64>(m_targetStep) - m_currentStep) * m_rampCounter / kRampEnd;
            m_currentStep = static_cast<u32>(static_cast<i64>(m_currentStep) + reached);
        }
        m_rampCounter = 0;
        m_targetStep = StepFor(cents, m_rateRatio);
        m_lastPitch = cents;
        if (!ramp)
            m_currentStep = m_targetStep;
    }
    // Runs even when the pitch is unchanged, which also brings the mode in line after
    // SetPitchForSkip or a finished ramp.
    SetMode();
}

void CAuPitchResampler::SetPitchForSkip(f32 cents)
{
    // An unchanged pitch leaves a running ramp as it is; a new one ends it at the new step.
    if (m_recompute || cents > m_lastPitch || cents < m_lastPitch)
    {
        m_currentStep = m_targetStep = StepFor(cents, m_rateRatio);
        m_lastPitch = cents;
        m_rampCounter = kRampEnd;
        m_recompute = false;
    }
}

f32 CAuPitchResampler::GetPitchRatio() const
{
    // During a ramp m_currentStep still holds the step the ramp began with, so the ratio doesn't
    // follow the glide frame by frame.
    return static_cast<f32>(m_currentStep) * (1.0f / 65536.0f) / m_rateRatio;
}

template <typename Sample> AuResult CAuPitchResampler::RunKernel(AuPluginBuffer& input, AuPluginBuffer& output)
{
    // m_outputOffset counts frames that earlier passes already wrote to this output buffer.
    const u32 wanted = output.maxFrames > m_outputOffset ? output.maxFrames - m_outputOffset : 0;
    const u32 valid = input.validFrames;
    const u32 n = m_channels;
    const InputFrames<Sample> in(input, m_inputOffset, n, m_lastFrame);
    // 16-bit input is interleaved: its LFE moves to the last plane. Float input is planar already.
    u32 planes[kMaxChannels];
    for (u32 c = 0; c < n; ++c)
        planes[c] = sizeof(Sample) == 2 ? AuPlanarChannel(m_layout, c) : c;
    const auto out = [&](u32 c, u32 frame) -> f32& { return output.Plane(planes[c])[m_outputOffset + frame]; };

    u32 produced = 0;
    u64 used = 0;
    u64 p = m_position;
    if (m_mode == EAuResamplerMode::Bypass)
    {
        // Frame for frame, a channel at a time.
        produced = wanted < valid ? wanted : valid;
        const u64 step = in.Step();
        for (u32 c = 0; c < n; ++c)
        {
            const Sample* src = in.Channel(c);
            f32* dst = &out(c, 0);
            for (u32 k = 0; k < produced; ++k)
                dst[k] = Copy(src[k * step]);
        }
        used = produced;
        // Copying drops any fraction left by interpolation; the next output falls on the next
        // input frame.
        p = kPositionUnit;
    }
    else
    {
        const u64 s = m_currentStep;
        // An output at p reads frame p >> 16, so p must stay below this end.
        const u64 end = u64{valid} * kPositionUnit;
        const auto emit = [&](u64 position) {
            const i64 k = static_cast<i64>(position >> 16);
            const u32 f = static_cast<u32>(position & 0xFFFF);
            for (u32 c = 0; c < n; ++c)
                out(c, produced) = Interpolate(in.At(c, k - 1), in.At(c, k), f);
            ++produced;
        };
        if (m_mode == EAuResamplerMode::Fixed)
        {
            // Between the carried frame and frame 0, then between input frames, all in 64 bits.
            u64 first = p < kPositionUnit ? (kPositionUnit - p + s - 1) / s : 0;
            // Rounding up counts the outputs that need the carried frame: p = 0 with s = 40000
            // gives 2, at 0 and 40000, and p moves on to 80000.
            first = first < wanted ? first : wanted;
            for (u64 k = 0; k < first; ++k, p += s)
                emit(p);
            // The test guards the unsigned subtraction, as a large step may already have passed
            // the end. Continuing with 4 valid frames, (262144 - 80000) / 40000 rounds up to 5
            // outputs.
            u64 second = end > p ? (end - p + s - 1) / s : 0;
            second = second < wanted - first ? second : wanted - first;
            // Inside the buffer every output reads frames k - 1 and k: a channel at a time, no carried frame.
            const u64 step = in.Step();
            for (u32 c = 0; c < n; ++c)
            {
                const Sample* src = in.Channel(c);
                f32* dst = &out(c, produced);
                u64 q = p;
                for (u64 j = 0; j < second; ++j, q += s)
                {
                    const u64 k = q >> 16;
                    dst[j] = Interpolate(src[(k - 1) * step], src[k * step], static_cast<u32>(q & 0xFFFF));
                }
            }
            // Updated after the channel loop, because each channel starts from the same output
            // frame and position.
            produced += static_cast<u32>(second);
            p += second * s;
        }
        else
        {
            const i64 delta = static_cast<i64>(m_targetStep) - static_cast<i64>(s);
            const u32 d = m_rampIncrement;
            u32 counter = m_rampCounter;
            // The step is start + delta x counter / 1024, with the counter already moved on. From
            // 65536 to 131072 with an increment of 1, the first advance is 65600.
            const auto advance = [&] {
                const i64 a = static_cast<i64>(s) * kRampEnd + delta * (counter + d);
                p += static_cast<u64>(a) >> 10;
                counter += d;
            };
            // Whole increments left before the ramp's end; a remainder smaller than one is settled
            // in Execute.
            const auto rampLeft = [&] { return counter < kRampEnd ? (kRampEnd - counter) / d : 0u; };
            u32 limit = rampLeft() < wanted ? rampLeft() : wanted;
            u32 count = 0;
            // These outputs read the carried frame and frame 0; Execute's check for empty input
            // guarantees that frame 0 exists.
            for (; p < kPositionUnit && count < limit; ++count)
            {
                emit(p);
                advance();
            }
            const u32 left = wanted - count;
            limit = rampLeft() < left ? rampLeft() : left;
            for (u32 more = 0; (p >> 16) + 1 <= valid && more < limit; ++more)
            {
                emit(p);
                advance();
            }
            // Only the counter is saved. m_currentStep must stay the ramp's start, or the next
            // pass would bend the line.
            m_rampCounter = counter;
        }
        // Consumed frames are taken off the position: p = 280000 with 4 valid frames uses 4 and
        // leaves 17856, between the new carried frame and the next buffer's first. If a large step
        // overshoots, the excess stays in p and skips frames of the next input.
        used = (p >> 16) < valid ? (p >> 16) : valid;
        p -= used * kPositionUnit;
    }
    // With nothing consumed, the carried frame still borders the position and must be kept.
    if (used > 0)
    {
        for (u32 c = 0; c < n; ++c)
            static_cast<Sample*>(m_lastFrame)[c] = in.At(c, static_cast<i64>(used) - 1);
    }
    m_position = p;
    input.validFrames = static_cast<u16>(valid - used);
    output.validFrames = static_cast<u16>(m_outputOffset + produced);
    m_inputOffset = used == valid ? 0 : m_inputOffset + static_cast<u32>(used);
    // A full output leaves m_outputOffset as it was; apart from Init, only SetOutputOffset moves
    // it back for a new buffer.
    if (produced == wanted)
        return kAuDataReady;
    m_outputOffset += produced;
    return kAuNeedsMore;
}

AuResult CAuPitchResampler::Execute(AuPluginBuffer& input, AuPluginBuffer& output)
{
    if (input.validFrames == 0)
        return kAuNoMoreData;
    if (m_column == 255)
        return kAuFail;
    AuResult result = kAuNeedsMore;
    // A ramp can end in the middle of a buffer, so another pass goes on at the fixed step with the
    // input and output that remain.
    do
    {
        result = m_column < 4 ? RunKernel<i16>(input, output) : RunKernel<f32>(input, output);
        // A ramp that is done, or that can't step on (an increment of 0 or one that doesn't divide what is
        // left), lands on its target.
        if (m_mode == EAuResamplerMode::Ramp &&
            (m_rampCounter >= kRampEnd || m_rampIncrement == 0 || kRampEnd - m_rampCounter < m_rampIncrement))
        {
            // At 16000 Hz the increment is 3: after 341 frames the counter is 1023 and the last 1
            // can't be stepped. The mode is Fixed even for a target of 65536, until SetPitch
            // chooses again.
            m_rampCounter = kRampEnd;
            m_currentStep = m_targetStep;
            m_mode = EAuResamplerMode::Fixed;
        }
    } while (input.validFrames > 0 && output.validFrames < output.maxFrames);
    return result;
}
} // namespace NZyrEngine
