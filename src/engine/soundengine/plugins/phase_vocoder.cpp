/*
 * Shifts pitch by a ratio while keeping the duration. Input is resampled by the ratio into a ring,
 * cut into overlapping windows and turned into polar spectra; synthesis frames are blended between
 * two neighbouring spectra and overlap-added to the output. Resampling changes pitch and length
 * together, and stepping through the spectra by 1 / ratio restores the length. Each channel has
 * its own rings and phases, but the position, the owed input and the first-frame flag are shared.
 * Process must therefore run for every channel of a block with the same frames and ratio, the last
 * channel at the end.
 */
#include "engine/soundengine/plugins/phase_vocoder.h"

#include "engine/soundengine/plugins/dsp_blocks.h"

#include <emmintrin.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace NZyrEngine
{
namespace
{
constexpr f32 kVocoderPi = 3.14159265f;

// FastSin on four lanes: the same corrected parabola.
inline __m128 FastSin4(__m128 x)
{
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 y =
        _mm_mul_ps(x, _mm_sub_ps(_mm_set1_ps(1.2732395f), _mm_mul_ps(_mm_set1_ps(0.4052847f), _mm_and_ps(x, absMask))));
    return _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(0.225f), _mm_sub_ps(_mm_mul_ps(y, _mm_and_ps(y, absMask)), y)));
}

// Splits four (a, b) pairs into a four and b four, and joins them back.
inline void Deinterleave(const f32* pairs, __m128* a, __m128* b)
{
    const __m128 lo = _mm_loadu_ps(pairs), hi = _mm_loadu_ps(pairs + 4);
    *a = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    *b = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}
inline void Interleave(f32* pairs, __m128 a, __m128 b)
{
    _mm_storeu_ps(pairs, _mm_unpacklo_ps(a, b));
    _mm_storeu_ps(pairs + 4, _mm_unpackhi_ps(a, b));
}
// Bounds the passes of one Process call, so an extreme ratio cannot keep it looping.
constexpr u32 kMostHops = 100;

// A real FFT configuration built in memory from the plug-in allocator.
void* MakeRealFft(CAuPluginAllocator& allocator, u32 n, bool inverse)
{
    // The first call, without memory, only reports the size needed; the second builds the
    // configuration inside the given block. The block therefore goes back through the allocator's
    // Free.
    size_t bytes = 0;
    kiss_fftr_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, &bytes);
    void* memory = allocator.Malloc(bytes);
    if (!memory)
        return nullptr;
    return kiss_fftr_alloc(static_cast<int>(n), inverse ? 1 : 0, memory, &bytes);
}
} // namespace

AuResult CAuSampleFifo::Init(CAuPluginAllocator& allocator, u32 samples)
{
    capacity = samples;
    ring = static_cast<f32*>(allocator.Malloc(sizeof(f32) * samples));
    if (!ring)
        return kAuInsufficientMemory;
    Reset();
    return kAuSuccess;
}

void CAuSampleFifo::Term(CAuPluginAllocator& allocator)
{
    allocator.Free(ring);
    ring = nullptr;
}

void CAuSampleFifo::Reset()
{
    // Clearing the samples matters for the overlap-add ring, which adds onto what its slots hold.
    if (ring)
        std::memset(ring, 0, sizeof(f32) * capacity);
    write = read = count = 0;
}

// Copies without consuming. Normally n samples must be there; with flush any rest above zero will
// do and is padded with zeros. An empty ring gives false either way.
bool CAuSampleFifo::Peek(f32* out, u32 n, bool flush) const
{
    if (flush ? count == 0 : count < n)
        return false;
    const u32 take = count < n ? count : n;
    for (u32 i = 0, at = read; i < take; ++i, at = at + 1 == capacity ? 0 : at + 1)
        out[i] = ring[at];
    std::memset(out + take, 0, sizeof(f32) * (n - take));
    return true;
}

// Returns how many samples were really dropped, so the caller can remember the shortfall.
u32 CAuSampleFifo::Skip(u32 n)
{
    const u32 dropped = n < count ? n : count;
    read = (read + dropped) % capacity;
    count -= dropped;
    return dropped;
}

// Resamples by linear interpolation until the input is used up or the ring is full, and returns
// the input samples consumed. The position is relative to x[0]; from -1 up to 0 it lies between
// the last sample of the previous call and x[0].
u32 CAuResamplingFifo::Write(const f32* x, u32 n, f32 step)
{
    if (n == 0)
        return 0;
    f32 p = position;
    for (;;)
    {
        const f32 whole = std::floor(p);
        // Interpolating here would need a sample after x[n - 1]. With n = 4 and a step of 1.5 the
        // points 0 and 1.5 are written and 3 is put off: x[3] is kept and the position becomes -1,
        // which yields exactly x[3] in the next call.
        if (whole >= static_cast<f32>(n) - 1.0f)
        {
            if (whole == static_cast<f32>(n) - 1.0f)
                lastSample = x[n - 1];
            position = p - static_cast<f32>(n);
            return n;
        }
        const bool before = p < 0.0f;
        const u32 i = before ? 0u : static_cast<u32>(whole);
        const f32 e = before ? lastSample : x[i];
        if (count == capacity)
        {
            lastSample = e;
            // With the ring full at p = 2.5, three samples count as consumed, x[2] is kept and the
            // position becomes -0.5, so the next call resumes at the same point.
            if (p > 0.0f)
            {
                const u32 consumed = i + 1;
                position = p - static_cast<f32>(consumed);
                return consumed;
            }
            position = p;
            return 0;
        }
        const f32 f = before ? x[0] : x[i + 1];
        const f32 fraction = before ? p + 1.0f : p - whole;
        Push(e + fraction * (f - e));
        p += step;
    }
}

// Adds a whole frame, but only its first hop samples become readable, since later frames still add
// to the rest. Fails without touching the ring when a frame does not fit beside the unread
// samples.
bool CAuOverlapAddFifo::AddFrame(const f32* frame, u32 hop)
{
    if (capacity - count < frameLength)
        return false;
    // Two stretches: to the ring's end, then from its start.
    const u32 first = std::min(frameLength, capacity - write);
    f32* r = ring + write;
    for (u32 i = 0; i < first; ++i)
        r[i] += frame[i];
    for (u32 i = first; i < frameLength; ++i)
        ring[i - first] += frame[i];
    count += hop;
    write = (write + hop) % capacity;
    return true;
}

u32 CAuOverlapAddFifo::Read(f32* out, u32 n, bool flush)
{
    u32 take = count < n ? count : n;
    // When flushing with no finished samples left, the partial sums still in the ring are handed
    // out, at most one lap per call.
    if (flush && count == 0)
        take = n < capacity ? n : capacity;
    for (u32 i = 0; i < take; ++i)
    {
        out[i] = ring[read];
        // A slot must be zero again before the writer comes round and adds to it.
        ring[read] = 0.0f;
        read = read + 1 == capacity ? 0 : read + 1;
    }
    // A flush reads beyond the finished samples while count is 0, and subtracting would wrap the
    // unsigned count.
    if (count)
        count -= take;
    return take;
}

// Only the first half is stored, because the window is symmetric and Apply mirrors it.
AuResult CAuVocoderWindow::Init(CAuPluginAllocator& allocator, u32 n, u32 kind, bool squareRoot, bool halfPeriod)
{
    size = n;
    values = static_cast<f32*>(allocator.Malloc(sizeof(f32) * (n / 2)));
    if (!values)
        return kAuInsufficientMemory;
    f64 sum = 0.0;
    for (u32 i = 0; i < n / 2; ++i)
    {
        const f64 x = 2.0 * M_PI * i / (n - 1) + (halfPeriod ? M_PI : 0.0);
        const f64 v = kind == 1   ? 0.54 - 0.46 * std::cos(x)
                      : kind == 2 ? 0.5 * (1.0 - std::cos(x))
                      : kind == 3 ? 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x)
                                  : 1.0;
        values[i] = static_cast<f32>(squareRoot ? std::sqrt(v) : v);
        // Both branches add the square of the stored value, as squaring a stored root gives v.
        // Doubled for the mirrored half, this is the window's energy: 511.5 for a square-root Hann
        // of 1024.
        sum += squareRoot ? v : v * v;
    }
    normalisation = static_cast<f32>(2.0 * sum);
    return kAuSuccess;
}

void CAuVocoderWindow::Term(CAuPluginAllocator& allocator)
{
    allocator.Free(values);
    values = nullptr;
}

// n must be the even length given to Init, as values holds just n / 2 entries.
void CAuVocoderWindow::Apply(f32* samples, u32 n, f32 gain) const
{
    const u32 half = n / 2;
    if (gain == 1.0f)
    {
        for (u32 i = 0; i < half; ++i)
        {
            samples[i] *= values[i];
            samples[n - 1 - i] *= values[i];
        }
        return;
    }
    for (u32 i = 0; i < half; ++i)
    {
        samples[i] *= values[i] * gain;
        samples[n - 1 - i] *= values[i] * gain;
    }
}

AuResult AuSpectrumFrame::Init(CAuPluginAllocator& allocator, u32 n)
{
    size = n;
    // A real FFT of N samples has N / 2 + 1 complex bins: 513 pairs for N = 1024. The FFT reads
    // and writes them in place as its own complex type.
    bins = static_cast<f32*>(allocator.Malloc(sizeof(f32) * 2 * (n / 2 + 1)));
    valid = polar = 0;
    return bins ? kAuSuccess : kAuInsufficientMemory;
}

void AuSpectrumFrame::Term(CAuPluginAllocator& allocator)
{
    allocator.Free(bins);
    bins = nullptr;
}

void AuSpectrumFrame::ToPolar()
{
    // Bins 0 and N / 2 keep the angle's sign; the others store it negated (undone by ToCartesian).
    const u32 last = size / 2;
    const auto convert = [this](u32 k, f32 sign)
    {
        const f32 re = bins[2 * k], im = bins[2 * k + 1];
        bins[2 * k] = std::sqrt(re * re + im * im);
        bins[2 * k + 1] = sign * AuMath::FastAtan2(im, re);
    };
    convert(0, 1.0f);
    for (u32 k = 1; k < last; ++k)
        convert(k, -1.0f);
    convert(last, 1.0f);
    polar = 1;
}

void AuSpectrumFrame::ToCartesian()
{
    const u32 last = size / 2;
    const auto cartesian = [this](u32 k, f32 sign)
    {
        const f32 magnitude = bins[2 * k];
        const f32 a = sign * bins[2 * k + 1];
        // The cosine is taken as the sine of a + pi / 2, wrapped to stay within FastSin's range.
        // For a = 2 the sum would pass pi, so 2 - 4.712 = -2.712 is used, whose sine is cos 2,
        // about -0.416.
        const f32 shifted = a < kVocoderPi * 0.5f ? a + kVocoderPi * 0.5f : a - 1.5f * kVocoderPi;
        bins[2 * k] = magnitude * AuMath::FastSin(shifted);
        bins[2 * k + 1] = magnitude * AuMath::FastSin(a);
    };
    cartesian(0, 1.0f);
    // The middle bins four at a time (their stored angles are negated), the rest one by one.
    u32 k = 1;
    const __m128 halfPi = _mm_set1_ps(kVocoderPi * 0.5f), threeHalfPi = _mm_set1_ps(1.5f * kVocoderPi);
    // For N = 1024 the groups cover bins 1 to 508, leaving 509 to 511 to the scalar loop.
    for (; k + 4 <= last; k += 4)
    {
        __m128 magnitude, phase;
        Deinterleave(bins + 2 * k, &magnitude, &phase);
        const __m128 a = _mm_sub_ps(_mm_setzero_ps(), phase);
        const __m128 below = _mm_cmplt_ps(a, halfPi);
        const __m128 shifted =
            _mm_or_ps(_mm_and_ps(below, _mm_add_ps(a, halfPi)), _mm_andnot_ps(below, _mm_sub_ps(a, threeHalfPi)));
        Interleave(bins + 2 * k, _mm_mul_ps(magnitude, FastSin4(shifted)), _mm_mul_ps(magnitude, FastSin4(a)));
    }
    for (; k < last; ++k)
        cartesian(k, -1.0f);
    cartesian(last, 1.0f);
    polar = 0;
}

AuResult CAuPhaseVocoder::Init(CAuPluginAllocator& allocator, u32 channels, u32 sampleRate, u32 n)
{
    // A multiple of 4 keeps the hop of N / 4 whole and gives the real FFT the even length it
    // needs.
    if (n < 64 || n > 32768 || n % 4 != 0)
        return kAuFail;
    // Stays 0 until the channel objects are constructed, so Term after an early failure does not
    // walk raw memory.
    m_channelCount = 0;
    m_sampleRate = sampleRate;
    m_n = n;
    m_forward = MakeRealFft(allocator, n, false);
    m_inverse = MakeRealFft(allocator, n, true);
    // A square-root Hann, applied once before analysis and once after synthesis, which together
    // make one Hann window.
    if (!m_forward || !m_inverse || m_window.Init(allocator, n, 2, true, false) != kAuSuccess)
        return kAuInsufficientMemory;
    if (channels == 0)
        return kAuSuccess;
    m_channels = static_cast<Channel*>(allocator.Malloc(sizeof(Channel) * channels));
    m_inputs = static_cast<CAuResamplingFifo*>(allocator.Malloc(sizeof(CAuResamplingFifo) * channels));
    if (!m_channels || !m_inputs)
        return kAuInsufficientMemory;
    for (u32 c = 0; c < channels; ++c)
    {
        new (&m_channels[c]) Channel{};
        new (&m_inputs[c]) CAuResamplingFifo{};
    }
    m_channelCount = channels;
    for (u32 c = 0; c < channels; ++c)
    {
        Channel& ch = m_channels[c];
        for (AuSpectrumFrame& frame : ch.frames)
            if (frame.Init(allocator, n) != kAuSuccess)
                return kAuInsufficientMemory;
        ch.phases = static_cast<f32*>(allocator.Malloc(sizeof(f32) * (n / 2 + 1)));
        ch.overlap.frameLength = n;
        // The overlap ring holds exactly one frame, so a new one fits only when all finished
        // samples have been read. The input ring holds a window and one hop, 1280 samples for N =
        // 1024, enough for both analysis frames.
        if (!ch.phases || ch.overlap.Init(allocator, n) != kAuSuccess ||
            m_inputs[c].Init(allocator, n + n / 4) != kAuSuccess)
            return kAuInsufficientMemory;
    }
    return kAuSuccess;
}

void CAuPhaseVocoder::Term(CAuPluginAllocator& allocator)
{
    // The members go first, as they are reached through the channel arrays freed below.
    for (u32 c = 0; c < m_channelCount; ++c)
    {
        for (AuSpectrumFrame& frame : m_channels[c].frames)
            frame.Term(allocator);
        allocator.Free(m_channels[c].phases);
        m_channels[c].overlap.Term(allocator);
        m_inputs[c].Term(allocator);
    }
    allocator.Free(m_channels);
    allocator.Free(m_inputs);
    m_channels = nullptr;
    m_inputs = nullptr;
    m_channelCount = 0;
    allocator.Free(m_forward);
    allocator.Free(m_inverse);
    m_forward = m_inverse = nullptr;
    m_window.Term(allocator);
}

void CAuPhaseVocoder::Reset()
{
    for (u32 c = 0; c < m_channelCount; ++c)
    {
        Channel& ch = m_channels[c];
        // Clearing the flags is enough; the bins are rewritten before they are used again.
        for (AuSpectrumFrame& frame : ch.frames)
            frame.valid = 0;
        ch.overlap.Reset();
        std::memset(ch.phases, 0, sizeof(f32) * (m_n / 2 + 1));
        ch.counter = 0;
        ch.flushed = 0;
        m_inputs[c].ResetAll();
    }
    m_position = 0.0f;
    m_owed = 0;
    m_first = true;
}

void CAuPhaseVocoder::PrimeInput()
{
    for (u32 c = 0; c < m_channelCount; ++c)
    {
        m_inputs[c].ResetAll();
        // Declares the ring full without writing to it, so both analysis windows can be taken
        // before any input arrives.
        m_inputs[c].count = m_inputs[c].capacity;
    }
}

// Builds the synthesis frame at position t between the older frame a and the newer b. The output
// takes the phase accumulated so far, which then moves on by the difference b - a. That difference
// needs no scaling because analysis and synthesis use the same hop.
void CAuPhaseVocoder::Interpolate(Channel& ch, f32 t, bool first)
{
    const f32* a = ch.frames[ch.counter & 1].bins;
    const f32* b = ch.frames[(ch.counter + 1) & 1].bins;
    AuSpectrumFrame& synthesis = ch.frames[2];
    f32* s = synthesis.bins;
    f32* phases = ch.phases;
    const u32 bins = m_n / 2 + 1;
    // The first frame has no accumulated phase yet and starts from that of the older spectrum.
    if (first)
        for (u32 k = 0; k < bins; ++k)
            phases[k] = a[2 * k + 1];
    const f32 u = 1.0f - t;
    // Four bins at a time: magnitudes blended, phases accumulated and wrapped into [-pi, pi).
    u32 k = 0;
    const __m128 uu = _mm_set1_ps(u), tt = _mm_set1_ps(t), pi = _mm_set1_ps(kVocoderPi),
                 minusPi = _mm_set1_ps(-kVocoderPi), twoPi = _mm_set1_ps(2.0f * kVocoderPi);
    for (; k + 4 <= bins; k += 4)
    {
        __m128 magA, phaseA, magB, phaseB;
        Deinterleave(a + 2 * k, &magA, &phaseA);
        Deinterleave(b + 2 * k, &magB, &phaseB);
        const __m128 accumulated = _mm_loadu_ps(phases + k);
        Interleave(s + 2 * k, _mm_add_ps(_mm_mul_ps(uu, magA), _mm_mul_ps(tt, magB)), accumulated);
        __m128 p = _mm_add_ps(accumulated, _mm_sub_ps(phaseB, phaseA));
        // One correction each way is enough, as the sum stays within three pi of zero. An
        // accumulated 3.0 plus a difference of 1.0 gives 4.0, wrapped to about -2.28.
        p = _mm_sub_ps(p, _mm_and_ps(_mm_cmpge_ps(p, pi), twoPi));
        p = _mm_add_ps(p, _mm_and_ps(_mm_cmplt_ps(p, minusPi), twoPi));
        _mm_storeu_ps(phases + k, p);
    }
    for (; k < bins; ++k)
    {
        s[2 * k] = u * a[2 * k] + t * b[2 * k];
        s[2 * k + 1] = phases[k];
        f32 p = phases[k] + b[2 * k + 1] - a[2 * k + 1];
        p = p >= kVocoderPi ? p - 2.0f * kVocoderPi : p;
        p = p < -kVocoderPi ? p + 2.0f * kVocoderPi : p;
        phases[k] = p;
    }
    synthesis.valid = 1;
    synthesis.polar = 1;
}

void CAuPhaseVocoder::Synthesise(AuSpectrumFrame& frame, f32* out)
{
    if (frame.polar)
        frame.ToCartesian();
    kiss_fftri(static_cast<kiss_fftr_cfg>(m_inverse), reinterpret_cast<const kiss_fft_cpx*>(frame.bins), out);
    // The inverse FFT does not normalise, so a round trip comes out N times too large.
    AuDsp::ApplyGain(out, 1.0f / static_cast<f32>(m_n), m_n);
}

AuResult CAuPhaseVocoder::Process(const f32* input, u32 frames, bool endOfInput, u32 channel, f32* output, f32 ratio,
                                  f32* scratch)
{
    // Written so that a NaN ratio is refused too; the caller gets silence instead of stale output.
    if (channel >= m_channelCount || !(ratio > 0.0f))
    {
        std::memset(output, 0, sizeof(f32) * frames);
        return kAuDataReady;
    }
    Channel& ch = m_channels[channel];
    CAuResamplingFifo& in = m_inputs[channel];
    const u32 hop = m_n / 4;
    // Hann windows a quarter apart sum to about 2, and this undoes it: 1024 / (4 x 511.5) is about
    // 0.5.
    const f32 gain = static_cast<f32>(m_n) / (4.0f * m_window.normalisation);
    const f32 advance = 1.0f / ratio;
    // Work on copies, so that each channel of the block starts from the same shared state.
    f32 t = m_position;
    u32 owed = m_owed;
    bool first = m_first;
    u32 consumed = 0, written = 0;
    AuResult result = kAuDataReady;
    for (u32 pass = 0; pass < kMostHops && (consumed < frames || written < frames); ++pass)
    {
        // 1-2. Input still owed by a skip, then the resampler.
        const u32 drop = owed < frames - consumed ? owed : frames - consumed;
        consumed += drop;
        owed -= drop;
        if (consumed < frames)
            consumed += in.Write(input + consumed, frames - consumed, ratio);
        // 3. The older then the newer analysis frame, when missing and the input holds a window.
        for (u32 which : {ch.counter & 1u, (ch.counter + 1u) & 1u})
        {
            AuSpectrumFrame& frame = ch.frames[which];
            // The older slot must be filled first, as windows come off the input in time order. At
            // the end of input Peek pads the last windows with zeros.
            if (frame.valid || !in.Peek(scratch, m_n, endOfInput))
                continue;
            // Dropping only a quarter of the window makes consecutive windows overlap by three
            // quarters.
            in.Skip(hop);
            m_window.Apply(scratch, m_n, 1.0f);
            kiss_fftr(static_cast<kiss_fftr_cfg>(m_forward), scratch, reinterpret_cast<kiss_fft_cpx*>(frame.bins));
            frame.valid = 1;
            frame.polar = 0;
            frame.ToPolar();
        }
        // 4. The synthesis frame between them.
        AuSpectrumFrame& synthesis = ch.frames[2];
        // A frame that found no room in the overlap ring stays valid and must not be rebuilt, or
        // the phases would advance twice.
        if (ch.frames[0].valid && ch.frames[1].valid && !synthesis.valid)
        {
            Interpolate(ch, t, first);
            first = false;
        }
        // 5. Overlap-add it and move the position on.
        if (synthesis.valid && ch.overlap.capacity - ch.overlap.count >= m_n)
        {
            Synthesise(synthesis, scratch);
            m_window.Apply(scratch, m_n, gain);
            ch.overlap.AddFrame(scratch, hop);
            synthesis.valid = 0;
            t += advance;
            if (t >= 1.0f)
            {
                // Position 1 is the newer frame, so the older one is spent. Below 2 the counter
                // swaps the roles and only one new frame is needed.
                ch.frames[ch.counter & 1].valid = 0;
                const f32 whole = std::floor(t);
                if (whole < 2.0f)
                    ++ch.counter;
                else
                {
                    // At 2 or more both frames are spent. With a ratio of 0.4, t goes from 0 to
                    // 2.5: the next two windows form the new pair, nothing more is skipped and t
                    // becomes 0.5.
                    ch.frames[(ch.counter + 1) & 1].valid = 0;
                    const f32 skip = (whole - 2.0f) * static_cast<f32>(hop);
                    // The limit keeps the conversion from float within the range of u32.
                    const u32 wanted = skip < 1e9f ? static_cast<u32>(skip) : 1000000000u;
                    // What the ring could not drop is taken from the input of later passes or
                    // calls.
                    owed += wanted - in.Skip(wanted);
                }
                t -= whole;
            }
        }
        // 6-8. Output, flushing the last partial sums once everything else is spent.
        const bool draining = endOfInput && in.count == 0 && !synthesis.valid && ch.overlap.count == 0;
        const u32 read = ch.overlap.Read(output + written, frames - written, draining);
        written += read;
        // The last partial sums take one whole lap of the ring to come out.
        if (draining && (ch.flushed += read) >= ch.overlap.capacity && ch.overlap.IsDrained())
        {
            result = kAuNoMoreData;
            break;
        }
    }
    // Output the bound of hops could not reach is silence.
    if (written < frames)
        std::memset(output + written, 0, sizeof(f32) * (frames - written));
    // Only the last channel stores the shared state; doing so earlier would start the remaining
    // channels at the wrong position.
    if (channel + 1 == m_channelCount)
    {
        m_position = t;
        m_owed = owed;
        m_first = first;
    }
    return result;
}
} // namespace NZyrEngine
