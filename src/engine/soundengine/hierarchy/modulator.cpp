/*
 * Holds the authored side of modulators: loads an LFO's or envelope's properties and curves from a
 * bank record and turns them into the per-instance entries that CAuModulatorGenerators renders.
 * ReadBankRecord fills the fixed and ranged bundles and marks each accepted game-parameter
 * subscription in m_subscribed. Value consults that mask before asking the manager for a driven
 * value, and the destructor uses it to unsubscribe. ReduceKey maps a play's key to the key its
 * instance lives under, and parameter changes pass through the same reduction to find the
 * instances they affect.
 */
#include "engine/soundengine/hierarchy/modulator.h"
#include "engine/soundengine/hierarchy/modulator_subscriptions.h"

#include "engine/soundengine/banks/curve_points.h"
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/hierarchy/parameter_block.h"

#include <algorithm>
#include <limits>
#include <new>

namespace NZyrEngine
{
namespace
{
// Property ids of the bank bundle.
constexpr u8 kScope = 0;
constexpr u8 kStopAtEnd = 1;
constexpr u8 kDepth = 2;
constexpr u8 kDepthAttack = 3;
constexpr u8 kFrequency = 4;
constexpr u8 kWaveform = 5;
constexpr u8 kSmoothing = 6;
constexpr u8 kPulseWidth = 7;
constexpr u8 kInitialPhase = 8;
constexpr u8 kAttack = 9;
constexpr u8 kAttackCurve = 10;
constexpr u8 kDecay = 11;
constexpr u8 kSustainLevel = 12;
constexpr u8 kSustainTime = 13;
constexpr u8 kRelease = 14;
constexpr u8 kTrigger = 15;
// The first game-parameter property that drives a modulator property (depth).
constexpr u32 kFirstDriven = 42;

// These are stored as integers; the bits of the others are floats. Value picks the conversion by
// this test, so a new integer property must be added here.
bool IsIntProperty(u8 id) { return id == kScope || id == kStopAtEnd || id == kWaveform || id == kTrigger; }

// The game-parameter property that drives a bank property: depth..initial phase are 42..48, attack..release
// 50..55; 0 for the others.
u32 DrivingProperty(u8 id)
{
    if (id >= kDepth && id <= kInitialPhase)
        return id + 40u;
    if (id >= kAttack && id <= kRelease)
        return id + 41u;
    return 0;
}
} // namespace

CAuModulator* CAuModulator::Create(u32 id, u32 kind)
{
    if (kind != kKindLfo && kind != kKindEnvelope)
        return nullptr;
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuModulator));
    if (!memory)
        return nullptr;
    auto* modulator = new (memory) CAuModulator(id, kind);
    // Registered only once constructed, so a lookup by id can't meet a half-built object.
    modulator->AddToIndex();
    return modulator;
}

CAuModulator::~CAuModulator()
{
    for (u32 bit = 0; bit < 64; ++bit)
        if ((m_subscribed >> bit) & 1 && g_auGameParameterManager)
            g_auGameParameterManager->Unsubscribe(this, kFirstDriven + bit);
    // Modulators whose settings followed this one lose their links to it.
    if (g_auModulatorSubscriptions)
        g_auModulatorSubscriptions->Forget(this);
    m_properties.Free();
    m_ranged.Free();
}

AuResult CAuModulator::ReadBankRecord(const u8* payload, u32 size)
{
    CAuItemCursor cursor(payload, size);
    // Steps over the record's id, which the object already got from Create.
    cursor.U32();
    AuResult result = m_properties.Read(cursor, false);
    if (result != kAuSuccess)
        return result;
    result = m_ranged.Read(cursor, true);
    if (result != kAuSuccess)
        return result;
    const u16 curves = cursor.U16();
    if (!cursor.Fits(curves, 18))
        return kAuInvalidFile;
    for (u32 i = 0; i < curves; ++i)
    {
        const u32 gameParam = cursor.U32();
        const u8 sourceKind = cursor.U8();
        const u8 combine = cursor.U8();
        const u8 property = cursor.U8();
        const u32 curveId = cursor.U32();
        const u8 scaling = cursor.U8();
        const u16 count = cursor.U16();
        if (cursor.Failed())
            return kAuInvalidFile;
        // A curve with no points is accepted and passed on as null; null with a nonzero count is a
        // failure, and result holds its code.
        AuCurvePoint* points = count ? AuReadCurvePoints<AuCurvePoint>(cursor, count, &result) : nullptr;
        if (count && !points)
            return result;
        // The range test keeps the shift below 64: property 43 sets bit 1. The bit is set only
        // after Subscribe succeeds, so a refused curve leaves Value on the bank's value or the
        // default. If a later curve fails to read, the bits already set still let the destructor
        // undo their subscriptions.
        if (g_auGameParameterManager && property >= kFirstDriven && property < kFirstDriven + 64 &&
            g_auGameParameterManager->Subscribe(this, gameParam, sourceKind, static_cast<EAuCombineMode>(combine),
                                                property, curveId, scaling, points, count, AuGameParamKey{},
                                                EAuSubscriberType::Modulator, true) == kAuSuccess)
            m_subscribed |= u64{1} << (property - kFirstDriven);
        if (points)
            AU::MemoryMgr::Free(AuDefaultPool(), points);
    }
    return cursor.Result();
}

void CAuModulator::ModulatorParamChanged(u32 property, f32 output, const AuGameParamKey& key)
{
    if (g_auModulatorSubscriptions)
        g_auModulatorSubscriptions->SetParameter(*this, property, output, ReduceKey(key));
}

f32 CAuModulator::DefaultValue(u8 id)
{
    switch (id)
    {
    case kStopAtEnd:
    case kDepth:
    case kDepthAttack:
    case kFrequency:
    case kTrigger:
        return 1.0f;
    case kAttack:
        return 100.0f;
    case kAttackCurve:
        return 0.5f;
    case kDecay:
        return 200.0f;
    case kSustainLevel:
        return 0.3f;
    // Negative means the envelope holds its sustain level with no timed release; see
    // ComputeEnvelopeParams.
    case kSustainTime:
        return -1.0f;
    case kRelease:
        return 1000.0f;
    default:
        return 0.0f;
    }
}

f32 CAuModulator::Value(u8 id, const AuGameParamKey& key) const
{
    f32 value = DefaultValue(id);
    u32 bits = 0;
    if (m_properties.Find(id, &bits))
        value = IsIntProperty(id) ? static_cast<f32>(static_cast<i32>(bits)) : AuFloatFromBits(bits);
    const u32 driving = DrivingProperty(id);
    // The zero test must come first: subtracting kFirstDriven from 0 would wrap to a huge shift
    // count.
    if (driving != 0 && ((m_subscribed >> (driving - kFirstDriven)) & 1) && g_auGameParameterManager)
        value = g_auGameParameterManager->GetValueForSubscriber(this, driving, key);
    u32 low = 0;
    u32 high = 0;
    // The offset goes on top of whichever value was chosen above, a driven one included. It is
    // drawn anew on each call, so callers store the result per instance. With a range of -2 to 4,
    // a draw at half of kAuRandMax adds 1.
    if (m_ranged.FindRange(id, &low, &high))
    {
        const f32 min = AuFloatFromBits(low);
        const f32 max = AuFloatFromBits(high);
        value += min + static_cast<f32>(AuRand()) / static_cast<f32>(kAuRandMax) * (max - min);
    }
    return value;
}

u32 CAuModulator::Samples(f32 seconds)
{
    const f64 samples = static_cast<f64>(seconds) * AuEngine().sampleRate;
    // Negative and not-a-number times are none; huge ones are held below the "never" release start.
    if (!(samples > 0.0))
        return 0;
    // Rounded to the nearest sample: 0.01f s is 479.99998 samples at 48 kHz, and 480 is meant.
    return samples < 2.0e9 ? static_cast<u32>(samples + 0.5) : 2000000000u;
}

u32 CAuModulator::GetScope() const
{
    u32 bits = 0;
    // The bits are compared unsigned, so a negative or too large scope becomes global.
    return m_properties.Find(kScope, &bits) ? std::min<u32>(bits, kScopeGlobal) : kScopeInstance;
}

bool CAuModulator::StopsAtEnd() const
{
    if (m_kind != kKindEnvelope)
        return false;
    // Preset to the property's default, for a bundle that doesn't hold it.
    u32 bits = 1;
    m_properties.Find(kStopAtEnd, &bits);
    return bits != 0;
}

bool CAuModulator::IsTriggeredBy(const AuModulatorTrigger& trigger) const
{
    const bool noteOn = trigger.midiStatus == 0x90 && trigger.velocity != 0;
    // By MIDI convention a note-on with velocity 0 is a note-off.
    const bool noteOff = trigger.midiStatus == 0x80 || (trigger.midiStatus == 0x90 && trigger.velocity == 0);
    if (m_kind == kKindLfo)
        return trigger.midiStatus == 0 || noteOn;
    u32 mode = 1;
    m_properties.Find(kTrigger, &mode);
    if (trigger.midiStatus == 0)
        return mode == 1;
    // Here the attach code decides and not the status, so a note-off passes as well.
    if (mode == 1)
        return trigger.attachCode != 3;
    return mode == 2 && noteOff;
}

AuGameParamKey CAuModulator::ReduceKey(const AuGameParamKey& key) const
{
    const u32 scope = GetScope();
    AuGameParamKey reduced = key;
    // The scopes build on one another: each wider one clears further fields on top of the narrower
    // ones' wildcards.
    if (scope >= kScopeNote)
    {
        reduced.instance = nullptr;
        // With a note, plays of the same note on one target and channel share an instance. Without
        // one, the playing id stays and separates the plays.
        if (key.midiNote != 255)
            reduced.playingId = 0;
    }
    if (scope >= kScopeGameObject)
    {
        reduced.playingId = 0;
        reduced.midiTarget = 0;
        reduced.midiChannel = 255;
        reduced.midiNote = 255;
    }
    if (scope >= kScopeGlobal)
        reduced.gameObject = nullptr;
    return reduced;
}

void CAuModulator::ComputeEnvelopeParams(AuEnvelopeEntry& entry, f32 currentValue, const AuGameParamKey& key) const
{
    entry.attackSamples = Samples(Value(kAttack, key));
    entry.decaySamples = Samples(Value(kDecay, key));
    entry.releaseSamples = Samples(Value(kRelease, key));
    const f32 sustainTime = Value(kSustainTime, key);
    if (sustainTime >= 0.0f)
    {
        // Summed in 64 bits, as three times of up to 2,000,000,000 samples overflow 32. The cap
        // stays one below the i32 maximum, which means no release. At 48 kHz, attack 0.5 s, decay
        // 0.25 s and sustain 1 s give 24000 + 12000 + 48000 = 84000.
        const u64 start = u64{Samples(sustainTime)} + entry.attackSamples + entry.decaySamples;
        entry.releaseStart = static_cast<i32>(std::min<u64>(start, std::numeric_limits<i32>::max() - 1u));
    }
    else
    {
        entry.releaseStart = std::numeric_limits<i32>::max();
    }
    entry.sustainLevel = Value(kSustainLevel, key) * 0.01f;
    entry.attackCurve = Value(kAttackCurve, key) * 0.01f;
    entry.startLevel = std::clamp(currentValue, 0.0f, 1.0f);
    // The segment kept by WalkEnvelope carries a slope from the former settings; stepping on with
    // it would ignore the new ones.
    entry.ForgetSegment();
}

void CAuModulator::ComputeLfoParams(AuLfoEntry& entry, const AuGameParamKey& key) const
{
    entry.depth = Value(kDepth, key) * 0.01f;
    const f32 waveform = Value(kWaveform, key);
    // Converting a negative, huge or not-a-number float to u32 is undefined, so those become 0.
    // Fractions are cut: 2.7 gives 2.
    entry.waveform = waveform > 0.0f && waveform < 1e9f ? static_cast<u32>(waveform) : 0;
    entry.frequency = Value(kFrequency, key);
    entry.pulseWidth = Value(kPulseWidth, key) * 0.01f;
    entry.smoothing = Value(kSmoothing, key) * 0.01f;
    entry.depthAttackSamples = Samples(Value(kDepthAttack, key));
    entry.initialPhase = Value(kInitialPhase, key);
    // Comes last because it reads the waveform, frequency, smoothing and phase stored above.
    // Passing true sets the phase from the degrees: 90 on a triangle gives 0.25 plus its own 0.25
    // shift, so 0.5.
    CAuModulatorGenerators::SetUpOscillator(entry.oscillator, 48000.0f,
                                            {entry.waveform, entry.frequency, entry.smoothing}, true,
                                            entry.initialPhase);
}
} // namespace NZyrEngine
