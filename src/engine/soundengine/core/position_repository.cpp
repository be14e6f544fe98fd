/*
 * Keeps the last reported position of each playing id and its buffering state, and turns the
 * position into ms on request. StampFrame sets the time of the audio frame, UpdatePosition and
 * SetRate copy that time into the entry, and GetPosition adds the time passed since then. The
 * public methods that touch the arrays enter m_lock; Find does not, so its callers must hold the
 * lock already.
 */
#include "engine/soundengine/core/position_repository.h"

#include "engine/soundengine/core/engine_settings.h"

namespace NZyrEngine
{
CAuPositionRepository* g_auPositionRepository = nullptr;

void CAuPositionRepository::Term()
{
    CCriticalSectionScope hold(m_lock);
    m_positions.Term();
    m_buffering.Term();
}

CAuPositionRepository::SPosition* CAuPositionRepository::Find(u32 playingId)
{
    for (SPosition& entry : m_positions)
        if (entry.playingId == playingId)
            return &entry;
    return nullptr;
}

void CAuPositionRepository::AddEntry(u32 playingId, const CAuSoundInstance* instance)
{
    CCriticalSectionScope hold(m_lock);
    if (Find(playingId))
        return;
    // Sample rate 1 marks the entry as not reported yet, so GetPosition fails until UpdatePosition
    // stores a real rate.
    if (SPosition* entry = m_positions.AddLast())
        *entry = SPosition{playingId, m_frameStamp, instance, AuSourcePosition{0, 1.0f, 0xFFFFFFFFu, 1}};
}

void CAuPositionRepository::UpdatePosition(u32 playingId, const AuSourcePosition& position,
                                           const CAuSoundInstance* instance)
{
    CCriticalSectionScope hold(m_lock);
    SPosition* entry = Find(playingId);
    if (!entry)
    {
        entry = m_positions.AddLast();
        if (!entry)
            return;
        // StampFrame skips the clock while there are no entries, so m_frameStamp may be old here;
        // a fresh one keeps the first extrapolation from jumping ahead.
        m_frameStamp = AuPerformanceCounter();
        entry->playingId = playingId;
        entry->instance = instance;
    }
    else if (entry->instance != instance)
    {
        return;
    }
    entry->position = position;
    entry->stamp = m_frameStamp;
}

void CAuPositionRepository::SetRate(u32 playingId, f32 rate)
{
    CCriticalSectionScope hold(m_lock);
    if (SPosition* entry = Find(playingId))
    {
        // The stamp moves with the rate, or the new rate would also be applied to the time that
        // passed under the old one.
        entry->stamp = m_frameStamp;
        entry->position.rate = rate;
    }
}

void CAuPositionRepository::RemoveInstance(u32 playingId, const CAuSoundInstance* instance)
{
    CCriticalSectionScope hold(m_lock);
    for (u32 i = 0; i < m_positions.Count(); ++i)
    {
        if (m_positions[i].playingId == playingId && m_positions[i].instance == instance)
        {
            m_positions.RemoveSwap(i);
            return;
        }
    }
}

void CAuPositionRepository::RemovePlayingId(u32 playingId)
{
    CCriticalSectionScope hold(m_lock);
    for (u32 i = 0; i < m_positions.Count(); ++i)
    {
        if (m_positions[i].playingId == playingId)
        {
            m_positions.RemoveSwap(i);
            break;
        }
    }
    // Buffering entries have no owning instance, so they go only here, when the post ends, and not
    // in RemoveInstance.
    for (u32 i = 0; i < m_buffering.Count(); ++i)
    {
        if (m_buffering[i].playingId == playingId)
        {
            m_buffering.RemoveSwap(i);
            break;
        }
    }
}

AuResult CAuPositionRepository::GetPosition(u32 playingId, u32* positionMs, bool extrapolate)
{
    *positionMs = 0;
    CCriticalSectionScope hold(m_lock);
    const SPosition* entry = Find(playingId);
    // A source that has not told its rate yet (or told 0) has no position in ms.
    if (!entry || entry->position.sampleRate <= 1)
        return kAuFail;
    const u64 rate = entry->position.sampleRate;
    // The product needs 64 bits: above 4,294,967 samples, about 89 s at 48,000 Hz, it would wrap
    // in 32.
    f64 position = static_cast<f64>(u64{entry->position.positionSamples} * 1000 / rate);
    const u64 length = u64{entry->position.lengthSamples} * 1000 / rate;
    if (extrapolate)
    {
        const f64 ticksPerMs = static_cast<f64>(AuPerformanceFrequency()) / 1000.0;
        // With 24,000 samples at 48,000 Hz the base is 500 ms; 10 ms after the stamp, rate 1.0
        // gives 510 and rate 0 stays at 500.
        const f64 elapsedMs = static_cast<f64>(AuPerformanceCounter() - entry->stamp) / ticksPerMs;
        if (elapsedMs > 0)
            position += elapsedMs * static_cast<f64>(entry->position.rate);
    }
    const u64 whole = position > 0 ? static_cast<u64>(position) : 0;
    // Extrapolation can run past the end between reports, so the length caps it.
    const u64 clamped = whole < length ? whole : length;
    *positionMs = clamped > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(clamped);
    return kAuSuccess;
}

void CAuPositionRepository::UpdateBuffering(u32 playingId, u32 amount, u32 status)
{
    CCriticalSectionScope hold(m_lock);
    SBuffering* entry = nullptr;
    for (SBuffering& candidate : m_buffering)
        if (candidate.playingId == playingId)
            entry = &candidate;
    if (!entry)
    {
        entry = m_buffering.AddLast();
        if (!entry)
            return;
        *entry = SBuffering{playingId, m_frame, amount, status};
        return;
    }
    // The first report of a new frame replaces the old record, so an earlier low amount does not
    // linger.
    if (entry->frame != m_frame)
    {
        *entry = SBuffering{playingId, m_frame, amount, status};
        return;
    }
    // Within a frame, status 2 changes nothing. Otherwise the lower amount stays (80 then 50 gives
    // 50), and a stored status 1 is kept until the next frame.
    if (status != 2)
    {
        if (amount < entry->amount)
            entry->amount = amount;
        if (entry->status != 1)
            entry->status = status;
    }
}

void CAuPositionRepository::StampFrame(u32 frame)
{
    CCriticalSectionScope hold(m_lock);
    m_frame = frame;
    if (m_positions.Count() != 0)
        m_frameStamp = AuPerformanceCounter();
}

u32 CAuPositionRepository::PositionCount()
{
    CCriticalSectionScope hold(m_lock);
    return m_positions.Count();
}
} // namespace NZyrEngine
