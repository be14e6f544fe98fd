#include "engine/soundengine/hierarchy/modulator_subscriptions.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/modulator_instance.h"
#include "engine/soundengine/hierarchy/sound_instance.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace NZyrEngine
{
// One running instance: the lower engine's instance the voices hold, the modulator's settings for its key, the
// generator's entry and output, the samples it renders at audio rate and the key. What a frame reads and writes
// comes first (the record starts on a cache line: a frame touches its three lines and the instance's first line).
//
// The instance's lane (see AuModulatorLanes, one slot per record in m_lanes at the record's index) holds the frame's
// step:
// the value last delivered, and for a settled envelope that steps, its slope and samples left in its kept segment.
// While it steps they hold its state (the output's value is the level, the entry's elapsed samples the segment's
// end less what is left), and its frames touch the lane alone; whoever reads or changes the entry or output first
// puts them back (ResumeWalk). The lane's settled tag is the record's modulator.
struct alignas(64) CAuModulatorSubscriptions::SRunning
{
    CAuModulatorInstance* shared = nullptr; // holds the creation reference
    CAuModulator* modulator = nullptr;      // holds a reference
    u8 scope = 0;                           // the modulator's, read once
    bool isEnvelope = false;
    u32 capacity = 0; // of samples
    AuModulatorOutput output{};
    // The generator's entry of the modulator's kind (isEnvelope tells which).
    union
    {
        AuLfoEntry lfo{};
        AuEnvelopeEntry envelope;
    };
    f32* samples = nullptr;
    AuGameParamKey key;
};

namespace
{
f32 FramesToSeconds(u32 frames)
{
    const u32 rate = AuEngine().sampleRate ? AuEngine().sampleRate : 48000;
    return static_cast<f32>(frames) / static_cast<f32>(rate);
}

bool IsGain(u32 property) { return property == 0 || property == 36; }
} // namespace

void CAuModulatorSubscriptions::Free(SRunning* running)
{
    static_assert(sizeof(SRunning) == 3 * 64, "a record fills three lines");
    static_assert(offsetof(SRunning, envelope) + sizeof(AuEnvelopeEntry) <= 3 * 64 &&
                      offsetof(SRunning, lfo) + sizeof(AuLfoEntry) <= 3 * 64 &&
                      offsetof(SRunning, output) + sizeof(AuModulatorOutput) <= 3 * 64,
                  "a frame reads the record's first three lines");
    if (running->shared)
    {
        // The voices keep the last value; the samples go with the record.
        CAuModulatorInstance& shared = *running->shared;
        // The instance leaves its lane with what the lane handed it and what its users latched there.
        shared.Signal().CloseLatch();
        shared.Signal().Sync();
        shared.Signal().lanes = nullptr;
        shared.Signal().handoff = nullptr;
        shared.Signal().StopStepping();
        if (shared.Pending())
            shared.SetCurrentValue(shared.NextValue());
        shared.SetPending(false);
        shared.SetPendingBlock(nullptr);
        shared.Terminate();
        if (--running->shared->references == 0)
            AuDelete(running->shared);
    }
    if (running->samples)
        AU::MemoryMgr::Free(AuDefaultPool(), running->samples);
    if (running->modulator)
        running->modulator->Release();
    running->~SRunning();
    AU::MemoryMgr::Free(AuDefaultPool(), running);
}

void CAuModulatorSubscriptions::Term()
{
    ++m_linksGeneration;
    for (SRunning* running : m_running)
        if (running)
            Free(running);
    m_holes = 0;
    m_firstHole = ~0u;
    m_running.Term();
    m_signals.Term();
    if (m_lanes.settled)
        AU::MemoryMgr::Free(AuDefaultPool(), m_lanes.settled);
    m_lanes = {};
    m_laneCapacity = 0;
    AuModulatorLanesMoved();
    if (m_index)
        AU::MemoryMgr::Free(AuDefaultPool(), m_index);
    m_index = nullptr;
    m_indexCapacity = 0;
    // An entry leaves the table before its links let go: a modulator ending here drops its own entry and the
    // links that follow it.
    while (const u32 count = m_subscribers.Count())
    {
        CAuArray<SLink>* links = m_subscribers[count - 1].links;
        m_subscribers.RemoveAt(count - 1);
        for (SLink& link : *links)
            if (link.holds)
                link.modulator->Release();
        links->Term();
        AuDelete(links);
    }
    m_subscribers.Term();
}

CAuModulatorSubscriptions::SSubscriber* CAuModulatorSubscriptions::Find(
    const IAuGameParamSubscriber* subscriber) const
{
    for (SSubscriber& entry : const_cast<CAuArray<SSubscriber>&>(m_subscribers))
        if (entry.subscriber == subscriber)
            return &entry;
    return nullptr;
}

u32 CAuModulatorSubscriptions::ModulatorCount(const IAuGameParamSubscriber* subscriber) const
{
    const SSubscriber* entry = Find(subscriber);
    return entry ? entry->links->Count() : 0;
}

AuResult CAuModulatorSubscriptions::Subscribe(u32 modulatorId, const IAuGameParamSubscriber* subscriber,
                                              u32 property, EAuSubscriberType type)
{
    ++m_linksGeneration;
    if (!g_auObjectIndex)
        return kAuFail;
    auto* modulator =
        static_cast<CAuModulator*>(g_auObjectIndex->Table(EAuIndexKind::Modulator).GetAndAddRef(modulatorId));
    if (!modulator)
        return kAuFail;
    // A modulator's settings may follow another modulator, through a link that holds no reference (links between
    // modulators could form rings that keep each other alive; the driver's end drops the links, see Forget). One
    // following itself takes no link: it reads its own value by id when an instance starts.
    const bool weak = type == EAuSubscriberType::Modulator;
    if (weak && static_cast<const IAuGameParamSubscriber*>(modulator) == subscriber)
    {
        modulator->Release();
        return kAuFail;
    }
    SSubscriber* entry = Find(subscriber);
    if (!entry)
    {
        auto* links = AuNew<CAuArray<SLink>>(2u);
        entry = links ? m_subscribers.AddLast() : nullptr;
        if (!entry)
        {
            AuDelete(links);
            modulator->Release();
            return kAuFail;
        }
        *entry = {subscriber, type, links};
    }
    SLink* link = nullptr;
    for (SLink& candidate : *entry->links)
        if (candidate.modulatorId == modulatorId)
            link = &candidate;
    if (link || weak)
        modulator->Release(); // the link already holds one, or holds none
    if (!link)
    {
        link = entry->links->AddLast();
        if (!link)
        {
            if (!weak)
                modulator->Release();
            return kAuFail;
        }
        *link = {modulatorId, modulator, 0, 0, !weak};
    }
    ++link->curves;
    if (property < 64)
        link->properties |= u64{1} << property;
    if (type != EAuSubscriberType::EffectParam && IsGain(property))
        link->modulator->SetAudioRateAllowed();
    return kAuSuccess;
}

void CAuModulatorSubscriptions::Unsubscribe(u32 modulatorId, const IAuGameParamSubscriber* subscriber)
{
    ++m_linksGeneration;
    SSubscriber* entry = Find(subscriber);
    if (!entry)
        return;
    for (u32 i = 0; i < entry->links->Count(); ++i)
    {
        SLink& link = (*entry->links)[i];
        if (link.modulatorId != modulatorId || --link.curves != 0)
            continue;
        CAuModulator* modulator = link.modulator;
        const bool holds = link.holds;
        entry->links->RemoveAt(i);
        if (entry->links->Count() == 0)
        {
            entry->links->Term();
            AuDelete(entry->links);
            m_subscribers.RemoveAt(static_cast<u32>(entry - &m_subscribers[0]));
        }
        // Nothing follows the modulator any more (its users' banks went): its instances end with it.
        if (!holds)
            modulator->AddRef(); // kept while its instances go
        if (!Follows(modulator))
            PurgeModulator(modulator);
        modulator->Release();
        return;
    }
}

bool CAuModulatorSubscriptions::Follows(const CAuModulator* modulator) const
{
    for (const SSubscriber& entry : m_subscribers)
        for (const SLink& link : *entry.links)
            if (link.modulator == modulator)
                return true;
    return false;
}

void CAuModulatorSubscriptions::PurgeModulator(const CAuModulator* modulator)
{
    BeginPass();
    for (u32 i = 0; i < m_running.Count(); ++i)
        if (m_running[i] && m_running[i]->modulator == modulator)
            RemoveRunning(i);
    EndPass();
}

u64 CAuModulatorSubscriptions::IndexHash(const CAuModulator* modulator, const AuGameParamKey& key)
{
    u64 hash = reinterpret_cast<uintptr_t>(modulator);
    for (u32 level = 0; level < AuGameParamKey::kLevels; ++level)
    {
        hash = (hash ^ key.Field(level)) * 0x9E3779B97F4A7C15ull;
        hash ^= hash >> 29;
    }
    return hash;
}

bool CAuModulatorSubscriptions::IndexRebuild(u32 capacity)
{
    auto* slots = static_cast<SRunning**>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{capacity} * sizeof(SRunning*)));
    if (m_index)
        AU::MemoryMgr::Free(AuDefaultPool(), m_index);
    m_index = slots;
    m_indexCapacity = slots ? capacity : 0;
    if (!slots)
        return false;
    std::memset(static_cast<void*>(slots), 0, u64{capacity} * sizeof(SRunning*));
    const u32 mask = capacity - 1;
    for (SRunning* running : m_running)
    {
        if (!running)
            continue;
        u32 slot = static_cast<u32>(IndexHash(running->modulator, running->key)) & mask;
        while (slots[slot])
            slot = (slot + 1) & mask;
        slots[slot] = running;
    }
    return true;
}

bool CAuModulatorSubscriptions::IndexAdd(SRunning* running)
{
    // The instance is already in m_running: a table at most half full after it, or a new one holding all.
    if (!m_index || 2 * m_running.Count() > m_indexCapacity)
    {
        u32 capacity = m_indexCapacity ? m_indexCapacity : 16;
        while (2 * m_running.Count() > capacity)
            capacity *= 2;
        return IndexRebuild(capacity);
    }
    const u32 mask = m_indexCapacity - 1;
    u32 slot = static_cast<u32>(IndexHash(running->modulator, running->key)) & mask;
    while (m_index[slot])
        slot = (slot + 1) & mask;
    m_index[slot] = running;
    return true;
}

void CAuModulatorSubscriptions::IndexRemove(const SRunning* running)
{
    if (!m_index)
        return;
    const u32 mask = m_indexCapacity - 1;
    u32 hole = static_cast<u32>(IndexHash(running->modulator, running->key)) & mask;
    while (m_index[hole] && m_index[hole] != running)
        hole = (hole + 1) & mask;
    if (!m_index[hole])
        return;
    // Later entries of the run move back into the hole unless their home slot lies cyclically after the hole (up
    // to where they are): every entry stays reachable from its home without a marker for removed ones.
    for (u32 next = (hole + 1) & mask; m_index[next]; next = (next + 1) & mask)
    {
        const u32 home = static_cast<u32>(IndexHash(m_index[next]->modulator, m_index[next]->key)) & mask;
        if (((next - home) & mask) >= ((next - hole) & mask))
        {
            m_index[hole] = m_index[next];
            hole = next;
        }
    }
    m_index[hole] = nullptr;
}

void CAuModulatorSubscriptions::RemoveRunning(u32 i)
{
    SRunning* running = m_running[i];
    IndexRemove(running);
    // The slot empties before the record goes: whatever its freeing calls finds no instance there.
    m_running[i] = nullptr;
    m_signals[i] = nullptr;
    m_lanes.settled[i] = nullptr;
    m_lanes.left[i] = 0;
    ++m_holes;
    if (i < m_firstHole)
        m_firstHole = i;
    Free(running);
}

void CAuModulatorSubscriptions::EndPass()
{
    if (--m_passes != 0 || m_holes == 0)
        return;
    // One stable sweep from the first hole: each later instance moves down over the holes before it, keeping the
    // running order, and learns its new slot once.
    u32 kept = m_firstHole;
    const u32 count = m_running.Count();
    for (u32 from = kept + 1; from < count; ++from)
    {
        SRunning* const running = m_running[from];
        if (!running)
            continue;
        m_running[kept] = running;
        m_signals[kept] = m_signals[from];
        m_lanes.settled[kept] = m_lanes.settled[from];
        m_lanes.handoff[kept] = m_lanes.handoff[from];
        m_lanes.slope[kept] = m_lanes.slope[from];
        m_lanes.left[kept] = m_lanes.left[from];
        m_lanes.latch[kept] = m_lanes.latch[from];
        m_signals[kept]->handoff = &m_lanes.handoff[kept];
        ++kept;
    }
    // The users' places kept in the lanes are stale from here. Until now an emptied slot kept its place, with the
    // latch its instance closed as it left (its users step on the instance).
    AuModulatorLanesMoved();
    while (m_running.Count() > kept)
    {
        m_running.RemoveAt(m_running.Count() - 1);
        m_signals.RemoveAt(m_signals.Count() - 1);
    }
    m_holes = 0;
    m_firstHole = ~0u;
}

void CAuModulatorSubscriptions::Relink()
{
    for (u32 j = 0; j < m_signals.Count(); ++j)
        if (m_signals[j])
            m_signals[j]->handoff = &m_lanes.handoff[j];
}

bool CAuModulatorSubscriptions::ReserveLanes(u32 count)
{
    if (count <= m_laneCapacity)
        return true;
    u32 capacity = m_laneCapacity ? 2 * m_laneCapacity : 64;
    while (capacity < count)
        capacity *= 2;
    // One block: the tags, the hand-offs, the two arrays of 4-byte fields, then the latches.
    static_assert(sizeof(AuModulatorLatch) == 12 && alignof(AuModulatorLatch) == 4, "a latch takes 12 bytes");
    auto* block = static_cast<char*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{capacity} * 36u));
    if (!block)
        return false;
    AuModulatorLanes lanes;
    lanes.settled = reinterpret_cast<const void**>(block);
    lanes.handoff = reinterpret_cast<AuModulatorHandoff*>(block + u64{capacity} * 8u);
    lanes.slope = reinterpret_cast<f32*>(block + u64{capacity} * 16u);
    lanes.left = reinterpret_cast<u32*>(block + u64{capacity} * 20u);
    lanes.latch = reinterpret_cast<AuModulatorLatch*>(block + u64{capacity} * 24u);
    const u32 used = m_signals.Count();
    if (m_lanes.settled)
    {
        std::memcpy(static_cast<void*>(lanes.settled), m_lanes.settled, used * sizeof(void*));
        std::memcpy(static_cast<void*>(lanes.handoff), m_lanes.handoff, used * sizeof(AuModulatorHandoff));
        std::memcpy(lanes.slope, m_lanes.slope, used * 4u);
        std::memcpy(lanes.left, m_lanes.left, used * 4u);
        std::memcpy(static_cast<void*>(lanes.latch), m_lanes.latch, used * sizeof(AuModulatorLatch));
        AU::MemoryMgr::Free(AuDefaultPool(), m_lanes.settled);
    }
    m_lanes = lanes;
    m_laneCapacity = capacity;
    // The instances' hand-offs moved, and the users' places with them.
    Relink();
    AuModulatorLanesMoved();
    return true;
}

CAuModulatorSubscriptions::SRunning* CAuModulatorSubscriptions::FindInstance(const CAuModulator* modulator,
                                                                             const AuGameParamKey& key) const
{
    if (!m_index)
    {
        for (SRunning* running : m_running)
            if (running && running->modulator == modulator && (++m_keyComparisons, running->key == key))
                return running;
        return nullptr;
    }
    const u32 mask = m_indexCapacity - 1;
    for (u32 slot = static_cast<u32>(IndexHash(modulator, key)) & mask; m_index[slot]; slot = (slot + 1) & mask)
    {
        SRunning* running = m_index[slot];
        if (running->modulator == modulator && (++m_keyComparisons, running->key == key))
            return running;
    }
    return nullptr;
}

AuResult CAuModulatorSubscriptions::Attach(CAuModulator& modulator, const AuModulatorContext& context,
                                           SRunning** out)
{
    *out = nullptr;
    if (!modulator.IsTriggeredBy(context.trigger))
        return kAuSuccess;
    const AuGameParamKey key = modulator.ReduceKey(context.key);
    const bool envelope = modulator.ModulatorKind() == CAuModulator::kKindEnvelope;
    SRunning* running = FindInstance(&modulator, key);
    const bool restart = running && modulator.RetriggersExisting() &&
                         (context.trigger.attachCode == 1 || context.trigger.attachCode == 3);
    if (running && !restart)
    {
        *out = running;
        return kAuSuccess;
    }
    if (!running)
    {
        // Wider scopes are only started by a play that may start them; others join what exists.
        if (modulator.GetScope() != CAuModulator::kScopeInstance && context.trigger.attachCode == 0)
            return kAuSuccess;
        // On a cache line of its own (see SRunning).
        void* memory = AU::MemoryMgr::MallocAligned(AuDefaultPool(), sizeof(SRunning), alignof(SRunning));
        if (!memory)
            return kAuFail;
        running = new (memory) SRunning();
        if (envelope)
            running->shared = AuNew<CAuEnvelopeInstance>(modulator.AudioRateAllowed());
        else
            running->shared = AuNew<CAuLfoInstance>(modulator.AudioRateAllowed());
        // The lists of lanes, signals and records always grow together.
        const bool lane = running->shared && ReserveLanes(m_signals.Count() + 1);
        AuModulatorSignal** signalSlot = lane ? m_signals.AddLast() : nullptr;
        SRunning** slot = signalSlot ? m_running.AddLast() : nullptr;
        if (!slot)
        {
            if (signalSlot)
                m_signals.RemoveAt(m_signals.Count() - 1);
            Free(running);
            return kAuFail;
        }
        *slot = running;
        *signalSlot = &running->shared->Signal();
        const u32 at = m_signals.Count() - 1;
        m_lanes.settled[at] = nullptr;
        m_lanes.handoff[at] = AuModulatorHandoff{};
        m_lanes.slope[at] = 0.0f;
        m_lanes.left[at] = 0;
        m_lanes.latch[at] = AuModulatorLatch{};
        AuModulatorSignal& joined = running->shared->Signal();
        joined.lanes = &m_lanes;
        joined.handoff = &m_lanes.handoff[at];
        joined.seen = 0;
        modulator.AddRef();
        running->modulator = &modulator;
        running->key = key;
        running->scope = static_cast<u8>(modulator.GetScope());
        running->isEnvelope = envelope;
        // Without memory for the index, lookups walk the list until an add can make it again.
        IndexAdd(running);
        if (envelope)
            running->envelope = AuEnvelopeEntry{};
    }
    ResumeWalk(*running);
    CAuModulatorInstance& shared = *running->shared;
    if (envelope)
    {
        AuEnvelopeEntry& e = running->envelope;
        modulator.ComputeEnvelopeParams(e, restart ? shared.CurrentValue() : 0.0f, key);
        e.state = kAuModulatorActive;
        e.startOffset = context.frameOffset;
        e.elapsed = 0;
        e.value = e.startLevel;
        // The record's samples change only when they are made anew (see Render).
        e.keepsBuffer = true;
        shared.SetModulatorParameter(50, FramesToSeconds(e.attackSamples));
        shared.SetModulatorParameter(52, FramesToSeconds(e.decaySamples));
        shared.UpdateRate();
        // A retriggered envelope starts from its level; a fresh one from 0 (1 or the sustain level without an
        // attack).
        shared.SetCurrentValue(e.attackSamples == 0 ? (e.decaySamples == 0 ? e.sustainLevel : 1.0f) : e.startLevel);
    }
    else
    {
        AuLfoEntry& e = running->lfo;
        modulator.ComputeLfoParams(e, key);
        e.state = kAuModulatorActive;
        e.startOffset = context.frameOffset;
        e.elapsed = 0;
        shared.SetModulatorParameter(44, e.frequency);
        shared.UpdateRate();
        // The level the first frame starts from: the oscillator at its phase with no depth yet faded in (or the
        // whole depth without a fade-in).
        AuLfoOscillator oscillator = e.oscillator;
        f32 first = 0.0f;
        const f32 depth = e.depthAttackSamples ? 0.0f : e.depth;
        CAuModulatorGenerators::RenderOscillator(oscillator, &first, 1, depth, depth, e.pulseWidth);
        shared.SetCurrentValue(first);
    }
    running->output = {};
    AuModulatorSignal& signal = shared.Signal();
    signal.Sync();
    m_lanes.settled[signal.Slot()] = nullptr;
    signal.handoff->level = shared.CurrentValue();
    if (context.inFrame)
        Render(*running, AuEngine().samplesPerFrame ? AuEngine().samplesPerFrame : 1024, signal.Slot());
    *out = running;
    return kAuSuccess;
}

AuResult CAuModulatorSubscriptions::ApplyModulators(const IAuGameParamSubscriber* subscriber,
                                                    const AuModulatorContext& context, IAuModulatorTarget* target)
{
    const CAuModulator* path[kMaxModulatorDepth];
    return ApplyModulators(subscriber, context, target, path, 0);
}

AuResult CAuModulatorSubscriptions::ApplyModulators(const IAuGameParamSubscriber* subscriber,
                                                    const AuModulatorContext& context, IAuModulatorTarget* target,
                                                    const CAuModulator** path, u32 depth)
{
    const SSubscriber* entry = Find(subscriber);
    if (!entry)
        return kAuSuccess;
    AuResult result = kAuSuccess;
    // The links may move while modulators are attached below (a new entry for a driven modulator): walk by index.
    for (u32 i = 0; i < entry->links->Count(); ++i)
    {
        const SLink link = (*entry->links)[i];
        SRunning* running = nullptr;
        if (Attach(*link.modulator, context, &running) != kAuSuccess)
            result = kAuFail;
        else if (running && target &&
                 target->AttachModulator(subscriber, link.modulatorId, running->shared) != kAuSuccess)
            result = kAuFail;
        // Then the modulators driving this one's settings, for the same play; a ring of them is walked once.
        bool onPath = false;
        for (u32 d = 0; d < depth; ++d)
            onPath = onPath || path[d] == link.modulator;
        if (onPath || depth + 1 >= kMaxModulatorDepth)
            continue;
        path[depth] = link.modulator;
        if (ApplyModulators(static_cast<const IAuGameParamSubscriber*>(link.modulator), context, target, path,
                            depth + 1) != kAuSuccess)
            result = kAuFail;
        entry = Find(subscriber);
        if (!entry)
            break;
    }
    return result;
}

void CAuModulatorSubscriptions::Forget(const CAuModulator* modulator)
{
    ++m_linksGeneration;
    for (u32 s = 0; s < m_subscribers.Count();)
    {
        SSubscriber& entry = m_subscribers[s];
        for (u32 i = 0; i < entry.links->Count();)
        {
            if ((*entry.links)[i].modulator == modulator)
                entry.links->RemoveAt(i);
            else
                ++i;
        }
        if (entry.links->Count() != 0)
        {
            ++s;
            continue;
        }
        entry.links->Term();
        AuDelete(entry.links);
        m_subscribers.RemoveAt(s);
    }
}

bool CAuModulatorSubscriptions::GetModulatorValue(u32 modulatorId, const AuGameParamKey& key, f32* value) const
{
    for (const SRunning* running : m_running)
    {
        if (!running || running->modulator->Id() != modulatorId ||
            !(running->key == running->modulator->ReduceKey(key)))
            continue;
        *value = running->shared->TargetValue();
        return true;
    }
    return false;
}

bool CAuModulatorSubscriptions::GetLinearMapping(const IAuGameParamSubscriber* subscriber, u32 property,
                                                 u32 modulatorId, AuModulatorMapping* mapping) const
{
    if (!g_auGameParameterManager || !IsGain(property))
        return false;
    const CAuCurve* curves[4] = {};
    EAuSubscriberType type = EAuSubscriberType::EffectParam;
    const u32 count = g_auGameParameterManager->SourceCurves(subscriber, property, modulatorId, curves, 4, &type);
    if (count == 0 || type == EAuSubscriberType::EffectParam)
        return false;
    bool written = false;
    for (u32 i = 0; i < count; ++i)
    {
        const CAuCurve& curve = *curves[i];
        if (curve.Count() == 0)
            continue;
        const AuCurvePoint& p0 = curve.Points()[0];
        const AuCurvePoint& p1 = curve.Points()[curve.Count() - 1];
        auto linear = [&](f32 y) {
            const f32 scaled = CAuCurve::Scale(y, curve.Scaling());
            return curve.Scaling() == kAuScaleDbToLin ? scaled : AuDbToLin(scaled);
        };
        const f32 lin0 = linear(p0.y);
        const f32 lin1 = linear(p1.y);
        // Two points at one x give a constant map, not a division by zero.
        if (!(p1.x != p0.x))
        {
            *mapping = {lin0, 0.0f};
            written = true;
            continue;
        }
        const f32 g = 1.0f / (p1.x - p0.x);
        const f32 offset = -(g * p0.x) * (lin1 - lin0) + lin0;
        const f32 scale = (1.0f - p0.x) * g * (lin1 - lin0) + lin0 - offset;
        *mapping = {offset, scale};
        written = true;
    }
    return written;
}

inline void CAuModulatorSubscriptions::ResumeWalk(SRunning& running)
{
    const AuModulatorSignal& signal = running.shared->Signal();
    if (signal.stepping)
        ResumeWalk(running, *signal.lanes, signal.Slot());
}

inline void CAuModulatorSubscriptions::ResumeWalk(SRunning& running, const AuModulatorLanes& lanes, u32 slot)
{
    u32& left = lanes.left[slot];
    if (left == 0)
        return;
    AuEnvelopeEntry& e = running.envelope;
    running.output.value = lanes.handoff[slot].level;
    e.elapsed = e.segmentEnd - left;
    left = 0;
}

namespace
{
// One envelope frame of n samples into buffer (null in value mode), after the state and release the voices wrote.
[[gnu::always_inline]] inline void RenderEnvelopeFrame(AuEnvelopeEntry& e, const CAuModulatorInstance& shared,
                                                       u32 n, AuModulatorOutput& out, f32* buffer)
{
    if (out.state != kAuModulatorRunning && out.state != 0)
        e.state = static_cast<u32>(out.state);
    // A release the voices asked for (a note-off, a stop) counts from the instance's start.
    const i32 asked = shared.ReleasePosition();
    if (asked != kAuNoRelease)
    {
        const i64 at = i64{e.elapsed} + asked - static_cast<i64>(e.startOffset & ~3u);
        if (at < e.releaseStart)
        {
            e.releaseStart = at < 0 ? 0 : static_cast<i32>(at);
            e.ForgetSegment();
        }
    }
    e.value = out.value;
    e.elapsed += n;
    e.bufferSize = buffer ? n : 0;
    CAuModulatorGenerators::RenderEnvelope(e, n, out, buffer);
}

// A new frame for the voices: each of its users steps past it once more.
[[gnu::always_inline]] inline void HandOffFrame(AuModulatorSignal& shared, const AuModulatorOutput& out,
                                                const f32* buffer)
{
    shared.nextValue = out.value;
    shared.pendingBlock = buffer;
    shared.pending = true;
    shared.steps = 0;
}

// An envelope's frame for the voices: the frames its lane handed off are behind it (all of them taken in: what
// they set is written over here), and so is what its users latched in the lanes (an oscillator never latches
// there: it never steps on the lane).
[[gnu::always_inline]] inline void HandOffEnvelopeFrame(AuModulatorSignal& shared, const AuModulatorOutput& out,
                                                        const f32* buffer)
{
    shared.CloseLatch();
    HandOffFrame(shared, out, buffer);
    shared.StopStepping();
}
} // namespace

// Inlined where it is called: value mode does little work per instance, and a call would be a good part of it.
[[gnu::always_inline]] inline void CAuModulatorSubscriptions::Render(SRunning& running, u32 n, u32 slot)
{
    AuModulatorSignal& shared = running.shared->Signal();
    const bool envelope = running.isEnvelope;
    AuModulatorOutput& out = running.output;
    // A stepping envelope's state goes back to its entry and output first (an oscillator never steps).
    if (envelope && shared.stepping)
        ResumeWalk(running, m_lanes, slot);
    if (envelope && shared.audioRateFrames != n) [[likely]]
    {
        // An envelope's value-mode frame: with the buffer known to be null, the generator's step inside the kept
        // segment applies without the buffer's checks (the same operations as below).
        RenderEnvelopeFrame(running.envelope, *running.shared, n, out, nullptr);
        HandOffEnvelopeFrame(shared, out, nullptr);
        return;
    }
    const u32 bufferSize = shared.audioRateFrames == n ? n : 0;
    if (bufferSize > running.capacity)
    {
        if (envelope)
            running.envelope.ForgetBuffer();
        if (running.samples)
            AU::MemoryMgr::Free(AuDefaultPool(), running.samples);
        running.samples = static_cast<f32*>(AU::MemoryMgr::MallocAligned(AuDefaultPool(), bufferSize * 4u, 16));
        running.capacity = running.samples ? bufferSize : 0;
    }
    f32* buffer = bufferSize && running.samples ? running.samples : nullptr;
    if (envelope)
    {
        RenderEnvelopeFrame(running.envelope, *running.shared, n, out, buffer);
        HandOffEnvelopeFrame(shared, out, buffer);
        return;
    }
    AuLfoEntry& e = running.lfo;
    // The oscillator as the last frame left it (a set-up oscillator never has a gain of 0).
    if (out.oscillator.gain != 0.0f)
        e.oscillator = out.oscillator;
    e.elapsed += n;
    e.bufferSize = buffer ? n : 0;
    CAuModulatorGenerators::RenderLfo(e, n, out, buffer);
    HandOffFrame(shared, out, buffer);
}

namespace
{
// Whether an instance's key is reached by a change for key: every field of key that is not a wildcard is equal.
bool Reaches(const AuGameParamKey& key, const AuGameParamKey& instance)
{
    return (!key.gameObject || key.gameObject == instance.gameObject) &&
           (key.playingId == 0 || key.playingId == instance.playingId) &&
           (key.midiTarget == 0 || key.midiTarget == instance.midiTarget) &&
           (key.midiChannel == 255 || key.midiChannel == instance.midiChannel) &&
           (key.midiNote == 255 || key.midiNote == instance.midiNote) &&
           (!key.instance || key.instance == instance.instance);
}

u32 SecondsToSamples(f32 seconds)
{
    const i32 samples = AuModulatorSecondsToFrames(seconds);
    return samples > 0 ? static_cast<u32>(samples) : 0u;
}
} // namespace

void CAuModulatorSubscriptions::SetParameter(CAuModulator& modulator, u32 property, f32 value,
                                             const AuGameParamKey& key)
{
    for (SRunning* running : m_running)
    {
        if (!running || running->modulator != &modulator || !Reaches(key, running->key))
            continue;
        if (modulator.ModulatorKind() == CAuModulator::kKindLfo)
        {
            AuLfoEntry& e = running->lfo;
            if (running->output.oscillator.gain != 0.0f)
                e.oscillator = running->output.oscillator;
            running->output.oscillator.gain = 0.0f;
            switch (property)
            {
            case 42: e.depth = value * 0.01f; break;
            case 43: e.depthAttackSamples = SecondsToSamples(value); break;
            case 44: e.frequency = value; break;
            case 45: e.waveform = value >= 0.0f && value < 16.0f ? static_cast<u32>(value) : 16u; break;
            case 46: e.smoothing = value * 0.01f; break;
            case 47: e.pulseWidth = value * 0.01f; break;
            default: continue;
            }
            if (property >= 44)
            {
                CAuModulatorGenerators::SetUpOscillator(e.oscillator, 48000.0f, {e.waveform, e.frequency, e.smoothing},
                                                        false, 0.0f);
                running->shared->SetModulatorParameter(44, e.frequency);
                running->shared->UpdateRate();
            }
            continue;
        }
        ResumeWalk(*running);
        AuEnvelopeEntry& e = running->envelope;
        switch (property)
        {
        case 50: e.attackSamples = SecondsToSamples(value); break;
        case 51: e.attackCurve = value * 0.01f; break;
        case 52: e.decaySamples = SecondsToSamples(value); break;
        case 53: e.sustainLevel = value * 0.01f; break;
        case 54: {
            const u64 at = u64{SecondsToSamples(value)} + e.attackSamples + e.decaySamples;
            e.releaseStart = value < 0.0f ? kAuNoRelease : static_cast<i32>(at < kAuNoRelease ? at : kAuNoRelease - 1);
            break;
        }
        case 55: e.releaseSamples = SecondsToSamples(value); break;
        default: break;
        }
        e.ForgetSegment();
        running->shared->Signal().Unsettle();
    }
}

void CAuModulatorSubscriptions::PurgeKey(const AuGameParamKey& key)
{
    BeginPass();
    for (u32 i = 0; i < m_running.Count(); ++i)
        if (m_running[i] && Reaches(key, m_running[i]->key))
            RemoveRunning(i);
    EndPass();
}

void CAuModulatorSubscriptions::CollectDeliveries(const CAuModulator* modulator)
{
    m_deliveries.modulator = modulator;
    m_deliveries.manager = g_auGameParameterManager;
    m_deliveries.generation = m_linksGeneration;
    m_deliveries.count = 0;
    m_deliveries.targetCount = 0;
    m_deliveries.complete = true;
    for (const SSubscriber& entry : m_subscribers)
        for (const SLink& link : *entry.links)
        {
            if (link.modulator != modulator)
                continue;
            u64 properties = link.properties;
            if (entry.type != EAuSubscriberType::EffectParam)
                properties &= ~((u64{1} << 0) | (u64{1} << 36));
            for (u32 property = 0; properties; ++property, properties >>= 1)
            {
                if (!(properties & 1))
                    continue;
                if (m_deliveries.count == kCachedDeliveries)
                {
                    m_deliveries.complete = false;
                    return;
                }
                m_deliveries.subscribers[m_deliveries.count] = entry.subscriber;
                m_deliveries.properties[m_deliveries.count] = static_cast<u8>(property);
                m_deliveries.targets[m_deliveries.count] =
                    g_auGameParameterManager->FindModulatorSubscription(entry.subscriber, property, modulator->Id());
                m_deliveries.targetCount += m_deliveries.targets[m_deliveries.count] ? 1 : 0;
                ++m_deliveries.count;
            }
        }
}

inline bool CAuModulatorSubscriptions::DeliversNothing(const SRunning& running) const
{
    return !g_auGameParameterManager ||
           (m_deliveries.modulator == running.modulator && m_deliveries.generation == m_linksGeneration &&
            m_deliveries.manager == g_auGameParameterManager && m_deliveries.complete && m_deliveries.targetCount == 0);
}

void CAuModulatorSubscriptions::Deliver(const SRunning& running, f32 previous)
{
    if (!g_auGameParameterManager)
        return;
    const u32 id = running.modulator->Id();
    if (m_deliveries.modulator != running.modulator || m_deliveries.generation != m_linksGeneration ||
        m_deliveries.manager != g_auGameParameterManager)
        CollectDeliveries(running.modulator);
    if (m_deliveries.complete)
    {
        // The subscriptions found for the modulator's first instance serve the rest; a notice that changes the
        // links (a subscription going) sends the remaining ones the long way, which finds them anew.
        const u64 generation = m_deliveries.generation;
        for (u32 i = 0; i < m_deliveries.count; ++i)
        {
            if (m_linksGeneration == generation)
            {
                if (CAuGameParameterManager::SSubscription* target = m_deliveries.targets[i])
                    g_auGameParameterManager->NotifyModulatorSubscription(*target, id, previous, running.output.value,
                                                                          running.key);
            }
            else
                g_auGameParameterManager->NotifyModulatorValue(m_deliveries.subscribers[i], m_deliveries.properties[i],
                                                               id, previous, running.output.value, running.key);
        }
        return;
    }
    for (const SSubscriber& entry : m_subscribers)
        for (const SLink& link : *entry.links)
        {
            if (link.modulator != running.modulator)
                continue;
            u64 properties = link.properties;
            if (entry.type != EAuSubscriberType::EffectParam)
                properties &= ~((u64{1} << 0) | (u64{1} << 36));
            for (u32 property = 0; properties; ++property, properties >>= 1)
                if (properties & 1)
                    g_auGameParameterManager->NotifyModulatorValue(entry.subscriber, property, id, previous,
                                                                   running.output.value, running.key);
        }
}

// Whether an envelope's next value-mode frame of n samples may skip its checks: one that runs on (used, not all
// paused unless global, not terminated, no release asked, not finished, not at audio rate for frames of n) and ended
// a value-mode frame inside the segment it keeps, with its start at or after the segment's (so that only the
// segment's end is left to check while frames keep n samples).
bool CAuModulatorSubscriptions::Settled(const SRunning& running, u32 n)
{
    const AuModulatorSignal& shared = running.shared->Signal();
    const AuEnvelopeEntry& e = running.envelope;
    // A buffer rendered, or no segment kept, fails first: audio-rate frames and walks pay least for the test.
    return e.bufferSize == 0 && e.elapsed < e.segmentEnd && e.elapsed >= e.segmentStart &&
           shared.audioRateFrames != n &&
           running.output.state == kAuModulatorRunning && running.shared->ReleasePosition() == kAuNoRelease &&
           shared.state != kAuModulatorTerminated &&
           (shared.users > 0 || running.scope >= CAuModulator::kScopeGameObject) &&
           (shared.idleUsers < shared.users || running.scope == CAuModulator::kScopeGlobal);
}

// A settled instance's frame of n samples (as many as the frame that settled it) inside its kept segment: what
// RenderEnvelopeFrame and HandOffFrame do there, without the checks its settling made (the same operations on the
// level; the frame's peak, which nothing here reads, is not kept; the pending block, null since its last value-mode
// frame and kept null while it stays settled, is not written), on its lane alone (the hand-off the instance takes
// in when it is next read or written); false, with nothing changed, when the frame leaves the segment. limit is n,
// or for a frame of no samples the largest u32 (no segment has room above it: such a frame walks). nf is n as a
// float.
[[gnu::always_inline]] inline bool CAuModulatorSubscriptions::StepLane(const AuModulatorLanes& lanes, u32 i, u32 n,
                                                                       u32 limit, f32 nf)
{
    if (lanes.left[i] <= limit)
        return false;
    lanes.left[i] -= n;
    lanes.handoff[i].level = lanes.handoff[i].level + lanes.slope[i] * nf;
    ++lanes.handoff[i].count;
    return true;
}

// A settled envelope starts stepping after the frame that settled it (its output and entry as that frame left
// them; the level is stored at the frame's end).
inline void CAuModulatorSubscriptions::StartStepping(const SRunning& running, const AuModulatorLanes& lanes, u32 i)
{
    const AuEnvelopeEntry& e = running.envelope;
    lanes.slope[i] = e.segmentSlope;
    lanes.left[i] = e.segmentEnd - e.elapsed; // above 0: a settled envelope's frame ends inside its segment
    // The instance holds the frame just handed off: the lane's hand-offs from now on are new to it.
    running.shared->Signal().StartStepping(lanes.handoff[i].count);
}

// Steps the stepping lanes of the quiet modulator from the i-th on, while there are: the index of the first that
// is not one (or count). Blocks of lanes that all step go in vector operations (each lane's the same operations as
// StepLane's, in single precision without fusing); the block where the run ends goes lane by lane.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace
{
// StepRun's blocks of eight lanes where the processor has AVX2: the index of the first lane of the first block that
// does not step whole (or of the lane after the last whole block). The same tests and, per lane, the same
// single-precision multiply and add (never fused) as the four-lane blocks.
[[gnu::target("avx2")]] u32 StepBlocksOfEight(const AuModulatorLanes& lanes, u32 i, u32 count, const void* quiet,
                                              u32 n, u32 limit, f32 nf)
{
    const __m256i tag = _mm256_set1_epi64x(static_cast<long long>(reinterpret_cast<uintptr_t>(quiet)));
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i bound = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(limit)), sign);
    const __m256i samples = _mm256_set1_epi32(static_cast<int>(n));
    // Pairs of {level, hand-offs}: the level's half takes slope * n, the count's half 1 (blended by lane).
    const __m256i one = _mm256_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1);
    const __m256 frame = _mm256_set1_ps(nf);
    u32* const lefts = lanes.left;
    const f32* const slopes = lanes.slope;
    f32* const pairs = reinterpret_cast<f32*>(lanes.handoff);
    const void* const* settled = lanes.settled;
    for (; i + 8 <= count; i += 8)
    {
        const __m256i* tags = reinterpret_cast<const __m256i*>(settled + i);
        const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi64(_mm256_loadu_si256(tags), tag),
                                              _mm256_cmpeq_epi64(_mm256_loadu_si256(tags + 1), tag));
        u32* left = lefts + i;
        const __m256i remaining = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(left));
        const __m256i room = _mm256_cmpgt_epi32(_mm256_xor_si256(remaining, sign), bound);
        if (_mm256_movemask_epi8(same) != -1 || _mm256_movemask_epi8(room) != -1)
            break;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(left), _mm256_sub_epi32(remaining, samples));
        const __m256 slope = _mm256_loadu_ps(slopes + i);
        // Each slope beside its pair's level: lanes 0-3 for the first four pairs, 4-7 for the next four.
        const __m256 spread = _mm256_permutevar8x32_ps(slope, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
        const __m256 spreadHigh = _mm256_permutevar8x32_ps(slope, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
        f32* at = pairs + 2 * i;
        const __m256 low = _mm256_loadu_ps(at);
        const __m256 high = _mm256_loadu_ps(at + 8);
        const __m256 lowStepped = _mm256_add_ps(low, _mm256_mul_ps(spread, frame));
        const __m256 highStepped = _mm256_add_ps(high, _mm256_mul_ps(spreadHigh, frame));
        const __m256 lowCounted = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(low), one));
        const __m256 highCounted = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(high), one));
        _mm256_storeu_ps(at, _mm256_blend_ps(lowStepped, lowCounted, 0xAA));
        _mm256_storeu_ps(at + 8, _mm256_blend_ps(highStepped, highCounted, 0xAA));
    }
    return i;
}

// Asked once, after the processor's features are read (a static initialiser may run before the library reads them).
const bool g_auHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
} // namespace
#endif

u32 CAuModulatorSubscriptions::StepRun(const AuModulatorLanes& lanes, u32 i, u32 count, const CAuModulator* quiet,
                                       u32 n, u32 limit, f32 nf)
{
    const void* const* settled = lanes.settled;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (g_auHasAvx2)
        i = StepBlocksOfEight(lanes, i, count, quiet, n, limit, nf);
#endif
#if defined(__SSE2__)
    // Four lanes to a vector: a block goes when all four are the quiet modulator's (each 64-bit tag equal: both
    // 32-bit halves) and have more than limit samples left (unsigned, compared with the sign bit flipped).
    const __m128i tag = _mm_set1_epi64x(static_cast<long long>(reinterpret_cast<uintptr_t>(quiet)));
    const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i bound = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(limit)), sign);
    const __m128i samples = _mm_set1_epi32(static_cast<int>(n));
    const __m128i one = _mm_set1_epi32(1);
    const __m128 frame = _mm_set1_ps(nf);
    // The arrays held here: the vector stores could otherwise alias the lanes' pointers for the compiler.
    u32* const lefts = lanes.left;
    const f32* const slopes = lanes.slope;
    AuModulatorHandoff* const handoff = lanes.handoff;
    for (; i + 4 <= count; i += 4)
    {
        const __m128i* tags = reinterpret_cast<const __m128i*>(settled + i);
        const __m128i same = _mm_and_si128(_mm_cmpeq_epi32(_mm_loadu_si128(tags), tag),
                                           _mm_cmpeq_epi32(_mm_loadu_si128(tags + 1), tag));
        u32* left = lefts + i;
        const __m128i remaining = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left));
        const __m128i room = _mm_cmpgt_epi32(_mm_xor_si128(remaining, sign), bound);
        if (_mm_movemask_epi8(_mm_and_si128(same, _mm_shuffle_epi32(same, _MM_SHUFFLE(2, 3, 0, 1)))) != 0xFFFF ||
            _mm_movemask_epi8(room) != 0xFFFF)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(left), _mm_sub_epi32(remaining, samples));
        // The four pairs of level and count taken apart, stepped, and put together again.
        f32* pairs = reinterpret_cast<f32*>(handoff + i);
        const __m128 low = _mm_loadu_ps(pairs);
        const __m128 high = _mm_loadu_ps(pairs + 4);
        const __m128 level = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128i handoffs = _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128 stepped = _mm_add_ps(level, _mm_mul_ps(_mm_loadu_ps(slopes + i), frame));
        const __m128 counted = _mm_castsi128_ps(_mm_add_epi32(handoffs, one));
        _mm_storeu_ps(pairs, _mm_unpacklo_ps(stepped, counted));
        _mm_storeu_ps(pairs + 4, _mm_unpackhi_ps(stepped, counted));
    }
#endif
    for (; i < count; ++i)
        if (settled[i] != quiet || !StepLane(lanes, i, n, limit, nf))
            return i;
    return i;
}

void CAuModulatorSubscriptions::Update(u32 n)
{
    // The modulator whose instances were last found to tell nobody. Only a call out of this pass (a delivery, a
    // play stopped, an instance freed) can change the subscriptions, the deliveries gathered or the list of
    // instances: each forgets it and reads the lists again.
    const CAuModulator* quiet = nullptr;
    // Settled instances step only in frames of as many samples as the frame that settled them (all of them were
    // settled in the last pass, or earlier with the same count); after a change every instance renders once.
    const bool mayStep = n == m_stepFrames;
    m_stepFrames = n;
    BeginPass();
    const u32 limit = n != 0 ? n : ~0u;
    const f32 nf = static_cast<f32>(n);
    SRunning* const* list = m_running.begin();
    u32 count = m_running.Count();
    for (u32 i = 0; i < count;)
    {
        const void* const settled = m_lanes.settled[i];
        if (mayStep && settled)
        {
            const f32 previous = m_lanes.handoff[i].level;
            if (StepLane(m_lanes, i, n, limit, nf))
            {
                // Most instances of a modulator that tells nobody step, each on its lane alone, with nothing to
                // deliver: those after a stepping one run in a tight loop over the lanes until one has something
                // else to do.
                if (settled == quiet)
                {
                    i = StepRun(m_lanes, i + 1, count, quiet, n, limit, nf);
                    continue;
                }
                SRunning& running = *list[i];
                if (DeliversNothing(running))
                    quiet = running.modulator;
                else
                {
                    // A delivery reads the output; what it calls may change the instance (its stepping state then
                    // back in its output), whose stored value is then its output's as the delivery left it, over
                    // the hand-off the instance keeps. Nothing moves during the pass: the record is still in slot i
                    // unless the delivery ended it.
                    running.output.value = m_lanes.handoff[i].level;
                    Deliver(running, previous);
                    quiet = nullptr;
                    list = m_running.begin();
                    count = m_running.Count();
                    if (list[i] && m_lanes.left[i] == 0)
                    {
                        AuModulatorSignal& signal = running.shared->Signal();
                        signal.Sync();
                        signal.handoff->level = running.output.value;
                    }
                }
                ++i;
                continue;
            }
        }
        // The records and instances are separate blocks: those of the next ones are asked for while this one
        // renders (value mode does little work per instance, so the walk is otherwise its misses in turn). The
        // three lines of a record and the instance's first line hold all a frame reads.
        if (i + 2 < count && list[i + 2])
        {
            const char* ahead = reinterpret_cast<const char*>(list[i + 2]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
            __builtin_prefetch(ahead + 128);
            __builtin_prefetch(m_signals[i + 2]);
        }
        // A slot emptied in this pass.
        if (!list[i]) [[unlikely]]
        {
            ++i;
            continue;
        }
        AuModulatorSignal& shared = *m_signals[i];
        SRunning& running = *list[i];
        // An instance nobody uses any more is done, unless it serves a whole game object or the world.
        // An envelope whose release ended last frame (its users have heard it out) is done too; one that stops
        // its play at its end stops it now (a play's own envelope: its play is alive while it uses it).
        const bool ended = running.output.state == kAuModulatorFinished;
        if (ended || shared.state == kAuModulatorTerminated ||
            (shared.users <= 0 && running.scope < CAuModulator::kScopeGameObject)) [[unlikely]]
        {
            if (ended && running.isEnvelope && running.key.instance && shared.users > 0 &&
                running.modulator->StopsAtEnd())
            {
                running.key.instance->StopWithFade(AuInstanceFade{0, kAuCurveLinear}, true);
                list = m_running.begin();
                count = m_running.Count();
            }
            // What the stop called may have ended it already.
            if (list[i])
                RemoveRunning(i);
            quiet = nullptr;
            list = m_running.begin();
            count = m_running.Count();
            ++i;
            continue;
        }
        // Instances whose every user is paused stand still; global ones run on.
        if (shared.idleUsers >= shared.users && running.scope != CAuModulator::kScopeGlobal)
        {
            ++i;
            continue;
        }
        Render(running, n, i);
        bool settles = false;
        if (running.isEnvelope)
        {
            settles = Settled(running, n);
            m_lanes.settled[i] = settles ? running.modulator : nullptr;
        }
        if (running.modulator != quiet)
        {
            if (DeliversNothing(running))
                quiet = running.modulator;
            else
            {
                Deliver(running, m_lanes.handoff[i].level);
                quiet = nullptr;
                list = m_running.begin();
                count = m_running.Count();
                // Nothing moves during the pass: the record is still in slot i unless the delivery ended it.
                if (!list[i])
                {
                    ++i;
                    continue;
                }
            }
        }
        m_lanes.handoff[i].level = running.output.value;
        // Settled, and still so after what a delivery called: it steps from the next frame on.
        if (settles && m_lanes.settled[i])
            StartStepping(running, m_lanes, i);
        ++i;
    }
    EndPass();
}
} // namespace NZyrEngine
