/*
 * Designs second-order filters and runs them in place over float samples, four at a time. A design
 * turns kind, frequency, gain and q into five coefficients, and SetCoefficients derives from them
 * the tables with which Run computes four outputs directly from four inputs and the state before
 * them. Run uses the plain recursion for the samples before the first 16-byte boundary and after
 * the last full block, so coefficients and tables have to change together. Each channel keeps its
 * last two inputs and outputs between calls, in states that must be allocated before
 * ProcessChannel has an effect.
 */
#include "engine/soundengine/lowerengine/biquad_filter.h"

#include "engine/soundengine/core/curve.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace NZyrEngine
{
namespace
{
// Four outputs of the plain recursion from four inputs and a state; the block form is read off it.
void RecurseFour(const f32* coef, const f32* in, AuBiquadState s, f32* out)
{
    // s is a by-value copy, so the caller's state doesn't change. The feedback coefficients arrive
    // already negated, which is why all five terms are added.
    for (u32 i = 0; i < 4; ++i)
    {
        const f32 y = coef[0] * in[i] + coef[1] * s.x1 + coef[2] * s.x2 + coef[3] * s.y1 + coef[4] * s.y2;
        s = {in[i], s.x1, y, s.y1};
        out[i] = y;
    }
}

// The largest shelf or peak gain designed: beyond it the squared amplitude leaves single precision.
constexpr f32 kMaxDesignGainDb = 120.0f;
} // namespace

void CAuBiquadFilter::ComputeCoefficients(u32 kind, f32 sampleRate, f32 frequency, f32 gainDb, f32 q)
{
    // Only NaN differs from itself. It would pass through the clamp below, whose comparisons are
    // both false for it, so it becomes 0 dB here.
    if (!(gainDb == gainDb))
        gainDb = 0.0f;
    gainDb = gainDb < -kMaxDesignGainDb ? -kMaxDesignGainDb : (gainDb > kMaxDesignGainDb ? kMaxDesignGainDb : gainDb);
    // 0.025 is 1/40, so this is the square root of the linear gain: 120 dB gives 10^3, and the
    // peak of the filter is its square, 10^6.
    ComputeCoefficientsWithAmplitude(kind, sampleRate, frequency, AuFastPow10(gainDb * 0.025f), q);
}

void CAuBiquadFilter::ComputeCoefficientsWithAmplitude(u32 kind, f32 sampleRate, f32 frequency, f32 a, f32 q)
{
    // An unknown kind, or a sample rate that is zero, negative or NaN, gives a filter that passes
    // its input through unchanged.
    if (kind > kAuBiquadNotch || !(sampleRate > 0.0f))
    {
        SetCoefficients(1.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        return;
    }
    // Holds the frequency at 0.45 of the sample rate, 21600 Hz at 48 kHz. At half the rate the
    // tangent in the low-pass and high-pass designs would run off to infinity.
    if (frequency > 0.5f * 0.9f * sampleRate)
        frequency = 0.45f * sampleRate;
    // Written as a negated comparison so that NaN is caught too, here and for q below.
    if (!(frequency >= 1.0f))
        frequency = 1.0f;
    // alpha divides by q, so q mustn't reach zero.
    if (!(q >= 0.01f))
        q = 0.01f;
    // Amplitudes are held within +-120 dB (10^(120/40)): a peak of 10^6 at most, so three bands in series stay far
    // from the end of single precision.
    if (!(a >= 1e-3f))
        a = a == a ? 1e-3f : 1.0f;
    if (a > 1e3f)
        a = 1e3f;

    const f32 w0 = 2.0f * std::numbers::pi_v<f32> * frequency / sampleRate;
    const f32 cs = std::cos(w0);
    const f32 sn = std::sin(w0);
    const f32 alpha = sn / (2.0f * q);
    // Equals 2 x sqrt(a) x alpha for a q of 1 / sqrt(2), so the shelves have a fixed slope and
    // ignore the q argument.
    const f32 shelf = 2.0f * std::sqrt(a) * (sn / 2.0f) * std::sqrt(2.0f);
    // The cases set only what differs from these values: low-pass, high-pass and notch keep b0 =
    // 1, and band-pass keeps b1 = 0.
    f32 b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a0 = 1.0f, a1 = 0.0f, a2 = 0.0f;
    switch (kind)
    {
    case kAuBiquadLowShelf:
        b0 = a * ((a + 1.0f) - (a - 1.0f) * cs + shelf);
        b1 = 2.0f * a * ((a - 1.0f) - (a + 1.0f) * cs);
        b2 = a * ((a + 1.0f) - (a - 1.0f) * cs - shelf);
        a0 = (a + 1.0f) + (a - 1.0f) * cs + shelf;
        a1 = -2.0f * ((a - 1.0f) + (a + 1.0f) * cs);
        a2 = (a + 1.0f) + (a - 1.0f) * cs - shelf;
        break;
    // With a = 1 the numerator and denominator are equal and the filter does nothing; at the
    // centre frequency the gain is (alpha x a) / (alpha / a) = a^2.
    case kAuBiquadPeaking:
        b0 = 1.0f + alpha * a;
        b1 = -2.0f * cs;
        b2 = 1.0f - alpha * a;
        a0 = 1.0f + alpha / a;
        a1 = -2.0f * cs;
        a2 = 1.0f - alpha / a;
        break;
    case kAuBiquadHighShelf:
        b0 = a * ((a + 1.0f) + (a - 1.0f) * cs + shelf);
        b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * cs);
        b2 = a * ((a + 1.0f) + (a - 1.0f) * cs - shelf);
        a0 = (a + 1.0f) - (a - 1.0f) * cs + shelf;
        a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * cs);
        a2 = (a + 1.0f) - (a - 1.0f) * cs - shelf;
        break;
    case kAuBiquadLowPass:
    {
        // A Butterworth design from the cotangent of half the angular frequency; q and a play no
        // part. At 0 Hz both coefficient sums are 4, so the gain there is 1.
        const f32 k = 1.0f / std::tan(std::numbers::pi_v<f32> * frequency / sampleRate);
        b1 = 2.0f;
        b2 = 1.0f;
        a0 = 1.0f + std::sqrt(2.0f) * k + k * k;
        a1 = 2.0f * (1.0f - k * k);
        a2 = 1.0f - std::sqrt(2.0f) * k + k * k;
        break;
    }
    case kAuBiquadHighPass:
    {
        // The mirror image, from the tangent: the numerator sums to 0 at 0 Hz, and at half the
        // sample rate the gain is 4 / 4 = 1.
        const f32 c = std::tan(std::numbers::pi_v<f32> * frequency / sampleRate);
        b1 = -2.0f;
        b2 = 1.0f;
        a0 = 1.0f + std::sqrt(2.0f) * c + c * c;
        a1 = 2.0f * (c * c - 1.0f);
        a2 = 1.0f - std::sqrt(2.0f) * c + c * c;
        break;
    }
    case kAuBiquadBandPass:
        b0 = alpha;
        b2 = -alpha;
        a0 = 1.0f + alpha;
        a1 = -2.0f * cs;
        a2 = 1.0f - alpha;
        break;
    default: // notch
        b1 = -2.0f * cs;
        b2 = 1.0f;
        a0 = 1.0f + alpha;
        a1 = -2.0f * cs;
        a2 = 1.0f - alpha;
        break;
    }
    // The recursion takes the coefficient of the current output as 1, so everything is divided by
    // a0.
    SetCoefficients(b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0);
}

void CAuBiquadFilter::SetCoefficients(f32 b0, f32 b1, f32 b2, f32 a1, f32 a2)
{
    m_coef[0] = b0;
    m_coef[1] = b1;
    m_coef[2] = b2;
    // Stored negated, so the recursion and the block form only ever add.
    m_coef[3] = -a1;
    m_coef[4] = -a2;
    // The system is linear: feed one unit term at a time through four steps of the recursion.
    const f32 zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const f32 impulse[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    f32 h[4];
    RecurseFour(m_coef, impulse, {}, h);
    // h[lag] is the output lag samples after a unit input. Lanes before lag get 0, because an
    // output can't depend on an input that comes later in the block.
    for (u32 lag = 0; lag < 4; ++lag)
        for (u32 i = 0; i < 4; ++i)
            m_lag[lag][i] = i >= lag ? h[lag] : 0.0f;
    // With no input, each run gives the four outputs caused by one remembered value alone; Run
    // scales these by the real state and adds them up.
    RecurseFour(m_coef, zero, {1.0f, 0.0f, 0.0f, 0.0f}, m_fromX1);
    RecurseFour(m_coef, zero, {0.0f, 1.0f, 0.0f, 0.0f}, m_fromX2);
    RecurseFour(m_coef, zero, {0.0f, 0.0f, 1.0f, 0.0f}, m_fromY1);
    RecurseFour(m_coef, zero, {0.0f, 0.0f, 0.0f, 1.0f}, m_fromY2);
}

AuResult CAuBiquadFilter::AllocChannelStates(CAuPluginAllocator& allocator, u32 channels)
{
    // Freeing first means that a failed allocation, or a request for zero channels, leaves the
    // filter with no states instead of the old ones. The new ones start zeroed, as silence.
    FreeChannelStates(allocator);
    const u64 bytes = u64{channels} * sizeof(AuBiquadState);
    if (channels == 0)
        return kAuSuccess;
    auto* states = static_cast<AuBiquadState*>(allocator.Malloc(bytes));
    if (!states)
        return kAuInsufficientMemory;
    std::memset(states, 0, bytes);
    m_states = states;
    m_stateBytes = static_cast<u32>(bytes);
    return kAuSuccess;
}

void CAuBiquadFilter::FreeChannelStates(CAuPluginAllocator& allocator)
{
    // Also runs when nothing was allocated, so the allocator's Free has to accept null; it has to
    // be the allocator that the states came from.
    allocator.Free(m_states);
    m_states = nullptr;
    m_stateBytes = 0;
}

void CAuBiquadFilter::ResetStates()
{
    if (m_states)
        std::memset(m_states, 0, m_stateBytes);
    m_mono = {};
}

void CAuBiquadFilter::ProcessChannel(f32* samples, u32 frames, u32 channel)
{
    // A channel without a state is left as it is, unfiltered.
    if (channel < ChannelStateCount())
        Run(samples, frames, m_states[channel]);
}

void CAuBiquadFilter::Run(f32* samples, u32 frames, AuBiquadState& state) const
{
    // A working copy, written back at the end so that the next call carries on from this one's
    // history.
    AuBiquadState s = state;
    const f32* c = m_coef;
    auto scalar = [&](u32 from, u32 to) {
        for (u32 i = from; i < to; ++i)
        {
            const f32 x = samples[i];
            const f32 y = c[0] * x + c[1] * s.x1 + c[2] * s.x2 + c[3] * s.y1 + c[4] * s.y2;
            s = {x, s.x1, y, s.y1};
            samples[i] = y;
        }
    };
    // Counts the samples before the next 16-byte boundary: an address 4 bytes past one gives (16 -
    // 4) / 4 = 3. The count is cut to frames for a short buffer.
    const u32 misalign = static_cast<u32>(reinterpret_cast<std::uintptr_t>(samples) & 15u);
    u32 head = misalign ? (16u - misalign) / 4u : 0u;
    if (head > frames)
        head = frames;
    scalar(0, head);
    u32 i = head;
    for (; i + 4 <= frames; i += 4)
    {
        f32* x = samples + i;
        // The results go to a separate array because later lanes still read the original inputs
        // x[lane - lag].
        alignas(16) f32 y[4];
        for (u32 lane = 0; lane < 4; ++lane)
            y[lane] = m_fromX1[lane] * s.x1 + m_fromX2[lane] * s.x2 + m_fromY1[lane] * s.y1 + m_fromY2[lane] * s.y2 +
                      m_lag[0][lane] * x[lane];
        // Adds the earlier inputs of the block; lane 3 ends with h0 x x[3] + h1 x x[2] + h2 x x[1]
        // + h3 x x[0] besides the state's share.
        for (u32 lag = 1; lag < 4; ++lag)
            for (u32 lane = lag; lane < 4; ++lane)
                y[lane] += m_lag[lag][lane] * x[lane - lag];
        // Has to come before the copy below, which overwrites the inputs that the state must
        // remember.
        s = {x[3], x[2], y[3], y[2]};
        for (u32 lane = 0; lane < 4; ++lane)
            x[lane] = y[lane];
    }
    // The zero to three samples that don't fill a block, continuing from the state the last block
    // left.
    scalar(i, frames);
    state = s;
}

} // namespace NZyrEngine
