/*
 * Turns each audio buffer into a smoothed dB level and publishes the levels of all meters once per
 * audio frame. Process measures the buffer, runs the ballistics and copies out what the registry
 * needs; the registry's Pass, driven by the engine's global callback, then walks the linked
 * meters, merges their levels and calls the writer. Init links a meter into the shared registry,
 * creating it if needed. From then on only Pass may unlink and delete the meter, so Term merely
 * flags it. The registry destroys itself in the pass that removes the last meter.
 */
#include "engine/soundengine/plugins/meter.h"

#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/plugins/dsp_blocks.h"

#include <cmath>
#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
// Set only once the frame callback is registered, and null again after the pass that empties the
// list, so a later Init builds a new registry.
CAuMeterRegistry* g_registry = nullptr;
AuMeterValueWriter g_writer = nullptr;

// Entries the registry's pass merges on the stack; meters beyond them write without merging.
constexpr u32 kPassEntries = 256;

// Copies byte by byte because the source may be unaligned, as the game parameter at offset 21 of
// the bank block is.
u32 ReadU32(const void* p)
{
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
} // namespace

void CAuMeterFXParams::SetDefaults() { *this = CAuMeterFXParams(); }

// Any value needs at least 4 bytes, including the mode, which is a u32 here but a single byte in
// the bank block. The bits are first read as a float; the two integer ids read them again as u32.
// An unknown id changes nothing.
AuResult CAuMeterFXParams::SetParameter(u16 id, const void* value, u32 size)
{
    if (!value || size < 4)
        return kAuInvalidParameter;
    const f32 v = AuReadBlockF32(static_cast<const u8*>(value));
    switch (id)
    {
    case 0: attack = v; break;
    case 1: release = v; break;
    case 2: mode = ReadU32(value); break;
    case 4: minimum = v; break;
    case 5: maximum = v; break;
    case 6: hold = v; break;
    case 0x7fff: gameParameter = ReadU32(value); break;
    default: return kAuInvalidParameter;
    }
    return kAuSuccess;
}

// The fields are packed without padding: five floats at offsets 0 to 16, the mode byte at 20 and
// the id at 21 to 24. Their order differs from the parameter ids, with hold after maximum. A short
// block is refused before any field changes.
AuResult CAuMeterFXParams::SetParameterBlock(const void* block, u32 size)
{
    if (!block || size < kAuMeterBlockBytes)
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(block);
    attack = AuReadBlockF32(p);
    release = AuReadBlockF32(p + 4);
    minimum = AuReadBlockF32(p + 8);
    maximum = AuReadBlockF32(p + 12);
    hold = AuReadBlockF32(p + 16);
    mode = p[20];
    gameParameter = ReadU32(p + 21);
    return kAuSuccess;
}

// Without a registry Init fails with m_registry still null, which lets Term delete the meter at
// once. A missing format or a zero rate falls back to 48000, so Process never divides by zero.
AuResult CAuMeterFX::Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                          AuPcmFormat* format)
{
    m_allocator = &allocator;
    m_context = context;
    m_params = static_cast<CAuMeterFXParams*>(params);
    m_sampleRate = format && format->sampleRate ? format->sampleRate : 48000;
    CAuMeterRegistry* registry = CAuMeterRegistry::Obtain(allocator);
    if (!registry)
        return kAuFail;
    registry->Append(this);
    m_registry = registry;
    Refresh();
    Reset();
    return kAuSuccess;
}

// Copies what Pass reads, so that Pass never touches m_params or the context, even for a
// terminated meter. It runs in Init and at the end of each Process, so a changed game parameter or
// minimum reaches the pass only after the next buffer. Without a voice the meter counts as global.
void CAuMeterFX::Refresh()
{
    m_removalValue = m_params->minimum;
    m_gameParameter = m_params->gameParameter;
    CAuVoiceInfo* voice = m_context ? m_context->GetVoiceInfo() : nullptr;
    m_gameObject = voice ? voice->GetGameObjectId() : kAuMeterGlobalObject;
}

// A registered meter is still linked in the list, so deleting it here would leave a dangling
// pointer. Pass unlinks and deletes it through m_allocator, which must therefore stay valid until
// then.
AuResult CAuMeterFX::Term(CAuPluginAllocator& allocator)
{
    if (m_registry)
    {
        m_terminated = true;
        return kAuSuccess;
    }
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

// Starts from the floor, so the first louder buffer counts as a rise. The hold slots need the
// minimum too, since it marks a slot as empty.
AuResult CAuMeterFX::Reset()
{
    const f32 minimum = m_params ? m_params->minimum : -48.0f;
    m_holdTimer = 0.0f;
    m_holdPeak = minimum;
    m_output = minimum;
    for (f32& slot : m_holdSlots)
        slot = minimum;
    return kAuSuccess;
}

AuResult CAuMeterFX::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeEffect, 1, 0};
    return kAuSuccess;
}

f32 CAuMeterFX::MeasureLevel(const AuPluginBuffer& buffer, const CAuMeterFXParams& params)
{
    const u32 frames = buffer.validFrames;
    if (frames == 0 || !buffer.data)
        return params.minimum;
    f32 linear = 0.0f;
    if (params.mode == 0)
    {
        // Both extremes are tracked, so the peak is the larger magnitude: samples from -0.8 to 0.5
        // give 0.8, about -1.9 dB.
        f32 largest = buffer.data[0];
        f32 smallest = buffer.data[0];
        for (u32 c = 0; c < buffer.Channels(); ++c)
        {
            const f32* plane = buffer.Plane(c);
            for (u32 i = 0; i < frames; ++i)
            {
                largest = plane[i] > largest ? plane[i] : largest;
                smallest = plane[i] < smallest ? plane[i] : smallest;
            }
        }
        linear = -smallest > largest ? -smallest : largest;
    }
    else
    {
        // RMS is taken per channel and the loudest channel wins; channels are not averaged
        // together. The root is left until the end because comparing mean squares gives the same
        // order.
        f32 loudest = 0.0f;
        for (u32 c = 0; c < buffer.Channels(); ++c)
        {
            const f32* plane = buffer.Plane(c);
            f32 sum = 0.0f;
            for (u32 i = 0; i < frames; ++i)
                sum += plane[i] * plane[i];
            const f32 mean = sum / static_cast<f32>(frames);
            loudest = mean > loudest ? mean : loudest;
        }
        linear = std::sqrt(loudest);
    }
    // Silence gives log10(0), which is minus infinity, and the negated comparison below catches
    // both that and NaN.
    f32 level = 20.0f * std::log10(linear);
    // Not below the minimum first (silence and NaN land there), then not above the maximum.
    if (!(level >= params.minimum))
        level = params.minimum;
    if (level > params.maximum)
        level = params.maximum;
    return level;
}

// Moves m_output towards the measured level x over dt seconds. A rise is taken at once or limited
// by the attack, and it restarts the hold. Otherwise m_holdPeak is the target that the output
// falls to, and the slots remember later, quieter peaks that can take over when the hold runs out.
void CAuMeterFX::ApplyBallistics(f32 x, f32 dt)
{
    const CAuMeterFXParams& p = *m_params;
    if (x > m_output)
    {
        m_holdTimer = 0.0f;
        for (f32& slot : m_holdSlots)
            slot = p.minimum;
        // At most 10 dB per attack time.
        if (p.attack != 0.0f)
        {
            // With an attack of 0.1 s and a dt of 0.02 s the output may rise 2 dB, so from -20 it
            // reaches at most -18. The hold peak then takes this limited value, not the measured
            // one.
            const f32 limit = m_output + dt / p.attack * 10.0f;
            x = x < limit ? x : limit;
        }
        m_output = x;
        m_holdPeak = x;
        return;
    }
    m_holdTimer += dt;
    if (m_holdTimer < p.hold)
    {
        // The slot of this moment of the hold; a negative hold from a bank block has none.
        const f32 place = m_holdTimer / p.hold * 8.0f + 0.5f;
        // Rounds the elapsed part of the hold to one of 8 slots: halfway through, place is 4.5,
        // which selects slot 3. The first sixteenth of the hold falls below 1 and is not stored.
        if (place >= 1.0f && place < 9.0f)
        {
            const u32 slot = static_cast<u32>(place) - 1;
            if (x > m_holdSlots[slot])
                m_holdSlots[slot] = x;
        }
        // Possible while the output is still releasing towards a lower hold peak: x can lie
        // between the two and stops the fall earlier.
        if (x > m_holdPeak)
            m_holdPeak = x;
    }
    else
    {
        // The hold ends: the loudest of the slots and x (the latest wins ties) holds on from its place.
        u32 position = 7;
        // Scanning from the newest slot down with a strict comparison makes the newer of two equal
        // peaks win, which gives it the longer remaining hold.
        f32 best = m_holdSlots[7];
        for (i32 k = 6; k >= 0; --k)
        {
            if (m_holdSlots[k] > best)
            {
                best = m_holdSlots[k];
                position = static_cast<u32>(k);
            }
        }
        if (x >= best)
        {
            best = x;
            position = 8;
        }
        // The new peak is already some way into its own hold, counted in ninths. Slot 3 gives 5/9,
        // so a 0.9 s hold resumes at 0.5 s; position 8, the current level, starts at 0.
        m_holdTimer = static_cast<f32>(8 - position) * p.hold * 0.11111111f;
        u32 to = 0;
        // Only peaks newer than the chosen one still matter. After slot 3 wins, slots 4 to 7 move
        // to 0 to 3 and the rest are emptied.
        for (u32 from = position + 1; from < 8; ++from)
            m_holdSlots[to++] = m_holdSlots[from];
        for (; to < 8; ++to)
            m_holdSlots[to] = p.minimum;
        m_holdPeak = best;
    }
    // At most 10 dB per release time down.
    if (p.release != 0.0f)
    {
        // With a release of 0.1 s and a dt of 0.02 s the output drops 2 dB per buffer, stopping at
        // the hold peak.
        const f32 fallen = m_output - dt / p.release * 10.0f;
        m_output = m_holdPeak > fallen ? m_holdPeak : fallen;
    }
    else
        m_output = m_holdPeak;
}

void CAuMeterFX::Process(AuPluginBuffer& buffer)
{
    const f32 level = MeasureLevel(buffer, *m_params);
    // Time advances by the whole buffer length even when fewer frames are valid: 1024 frames at
    // 48000 Hz are about 21 ms.
    ApplyBallistics(level, static_cast<f32>(buffer.maxFrames) / static_cast<f32>(m_sampleRate));
    // Reporting data ready keeps the effect being processed. Once the output is at the minimum the
    // state is left alone and the end passes through.
    if (buffer.state == kAuNoMoreData && m_output > m_params->minimum)
    {
        // The input ended: pad with silence and keep going until the level has fallen to the floor.
        for (u32 c = 0; c < buffer.Channels(); ++c)
            std::memset(buffer.Plane(c) + buffer.validFrames, 0, (buffer.maxFrames - buffer.validFrames) * sizeof(f32));
        buffer.validFrames = buffer.maxFrames;
        buffer.state = kAuDataReady;
    }
    Refresh();
}

void AuSetMeterValueWriter(AuMeterValueWriter writer) { g_writer = writer; }

// The callback is registered before g_registry is set, so a failure only has to free the memory.
// The allocator is stored from the first call; later calls return the existing registry and ignore
// theirs.
CAuMeterRegistry* CAuMeterRegistry::Obtain(CAuPluginAllocator& allocator)
{
    if (g_registry)
        return g_registry;
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuMeterRegistry));
    if (!memory)
        return nullptr;
    auto* registry = new (memory) CAuMeterRegistry();
    registry->m_allocator = &allocator;
    if (AU::SoundEngine::RegisterGlobalCallbackUnlocked(&OnAudioFrame) != kAuSuccess)
    {
        AU::MemoryMgr::Free(g_auLowerEnginePool, memory);
        return nullptr;
    }
    g_registry = registry;
    return registry;
}

bool CAuMeterRegistry::Exists() { return g_registry != nullptr; }

void CAuMeterRegistry::Append(CAuMeterFX* meter)
{
    meter->m_next = nullptr;
    if (m_tail)
        m_tail->m_next = meter;
    else
        m_head = meter;
    m_tail = meter;
    ++m_count;
}

void CAuMeterRegistry::OnAudioFrame(u32 /*flag*/)
{
    if (g_registry)
        g_registry->Pass();
}

// Walks the list once, unlinking and deleting terminated meters as it goes, and collects one entry
// per pair with the largest value. Two meters at -12 and -6 dB on one pair write -6. A terminated
// meter adds its minimum, so a pair it fed alone drops to the floor while one with a louder live
// meter is unaffected.
void CAuMeterRegistry::Pass()
{
    struct Entry
    {
        u32 gameParameter;
        u64 gameObject;
        f32 value;
    };
    Entry entries[kPassEntries];
    u32 used = 0;
    CAuMeterFX* previous = nullptr;
    for (CAuMeterFX* meter = m_head; meter;)
    {
        // The link and the contribution are copied first because the meter may be deleted below.
        CAuMeterFX* next = meter->m_next;
        const Entry contribution{meter->m_gameParameter, meter->m_gameObject,
                                 meter->m_terminated ? meter->m_removalValue : meter->m_output};
        // previous stays put when a meter is removed, so it is still the last surviving one when
        // its neighbour goes too.
        if (meter->m_terminated)
        {
            if (previous)
                previous->m_next = next;
            else
                m_head = next;
            if (m_tail == meter)
                m_tail = previous;
            --m_count;
            AuPluginDelete(*meter->m_allocator, meter);
        }
        else
            previous = meter;
        meter = next;
        // Checked after the removal, so meters without a game parameter are still freed.
        if (contribution.gameParameter == 0)
            continue;
        bool merged = false;
        for (u32 i = 0; i < used && !merged; ++i)
        {
            if (entries[i].gameParameter == contribution.gameParameter && entries[i].gameObject == contribution.gameObject)
            {
                entries[i].value = contribution.value > entries[i].value ? contribution.value : entries[i].value;
                merged = true;
            }
        }
        if (merged)
            continue;
        if (used < kPassEntries)
            entries[used++] = contribution;
        else if (g_writer)
            g_writer(contribution.gameParameter, contribution.gameObject, contribution.value);
    }
    if (g_writer)
    {
        for (u32 i = 0; i < used; ++i)
            g_writer(entries[i].gameParameter, entries[i].gameObject, entries[i].value);
    }
    // This object is gone after the block, so nothing may use it afterwards; OnAudioFrame returns
    // straight away. g_registry is cleared first so that the next Obtain starts afresh.
    if (m_count == 0)
    {
        AU::SoundEngine::UnregisterGlobalCallbackUnlocked(&OnAudioFrame);
        g_registry = nullptr;
        this->~CAuMeterRegistry();
        AU::MemoryMgr::Free(g_auLowerEnginePool, this);
    }
}

CAuEffectPlugin* CreateMeterFX(CAuPluginAllocator& allocator) { return AuPluginNew<CAuMeterFX>(allocator); }
CAuPluginParams* CreateMeterFXParams(CAuPluginAllocator& allocator) { return AuPluginNew<CAuMeterFXParams>(allocator); }
} // namespace NZyrEngine
