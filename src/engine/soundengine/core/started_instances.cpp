/*
 * Keeps the instances that have started, decides whether a new one may play, and delivers events
 * to them. Started instances form a linked list in start order, which the voice and memory checks
 * use to find one that must give way. Events wait in a first-in, first-out queue until
 * ProcessInstanceEvents hands them over; a destroy event also unlinks and destroys its instance.
 * Limiters in use hang on two further lists, which EnforceLimits walks before the global limiter.
 * Init must run before the preallocated event nodes exist, and Term empties everything.
 */
#include "engine/soundengine/core/started_instances.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/sound_engine.h"

namespace NZyrEngine
{
CAuStartedInstances* g_auStartedInstances = nullptr;

// The 256 is only a starting maximum: EnforceLimits sets it anew from GetMaxVoices on each run.
CAuStartedInstances::CAuStartedInstances() : m_global(AuLimiterKind_Global, 256, true, true) {}

CAuStartedInstances::~CAuStartedInstances()
{
    Term();
}

// Calling it again while the block exists changes nothing and succeeds. The nodes are chained in
// array order, and the last one ends the free list.
AuResult CAuStartedInstances::Init()
{
    if (m_block)
        return kAuSuccess;
    m_block =
        static_cast<SEventNode*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{kPreallocatedEvents} * sizeof(SEventNode)));
    if (!m_block)
        return kAuInsufficientMemory;
    for (u32 i = 0; i < kPreallocatedEvents; ++i)
        m_block[i].next = i + 1 < kPreallocatedEvents ? &m_block[i + 1] : nullptr;
    m_free = m_block;
    return kAuSuccess;
}

void CAuStartedInstances::Term()
{
    while (CAuLimitedInstance* instance = m_startedHead)
    {
        RemoveStarted(instance);
        instance->DestroyStarted();
    }
    // Events still queued are dropped without being handled. This has to come before the block is
    // freed, because FreeNode writes into block nodes and needs m_block to tell them from nodes
    // allocated singly.
    while (m_head)
    {
        SEventNode* node = m_head;
        m_head = node->next;
        FreeNode(node);
    }
    m_tail = nullptr;
    m_queued = 0;
    if (m_block)
        AU::MemoryMgr::Free(AuDefaultPool(), m_block);
    m_block = nullptr;
    m_free = nullptr;
    m_global.Clear();
    m_nodeLimiters = nullptr;
    m_busLimiters = nullptr;
    m_virtualCount = 0;
}

// The instance must not be in the list yet: clearing its next link would cut off those behind it.
void CAuStartedInstances::AppendStarted(CAuLimitedInstance* instance)
{
    instance->m_nextStarted = nullptr;
    if (m_startedTail)
        m_startedTail->m_nextStarted = instance;
    else
        m_startedHead = instance;
    m_startedTail = instance;
    ++m_startedCount;
}

void CAuStartedInstances::RemoveStarted(CAuLimitedInstance* instance)
{
    CAuLimitedInstance* previous = nullptr;
    for (CAuLimitedInstance* at = m_startedHead; at; previous = at, at = at->m_nextStarted)
    {
        if (at != instance)
            continue;
        (previous ? previous->m_nextStarted : m_startedHead) = at->m_nextStarted;
        if (m_startedTail == at)
            m_startedTail = previous;
        at->m_nextStarted = nullptr;
        --m_startedCount;
        return;
    }
}

// Counts the instances that take a voice and picks the last one at or below priority that may give
// way. Those set to continue are not picked but set tolerated if they lie within the first
// maximum. With maximum 2, priority 50 and instances 80, 50 (kill), 40 (continue), counted is 3,
// the 50 is chosen and tolerated stays false.
CAuStartedInstances::SVoiceScan CAuStartedInstances::ScanVoiceLimit(f32 priority, u32 maximum)
{
    SVoiceScan scan{0, false, nullptr};
    for (u32 i = 0; i < m_global.Count(); ++i)
    {
        CAuLimitedInstance* instance = m_global.At(i);
        if (!instance->Counts())
            continue;
        ++scan.counted;
        if (instance->Priority() > priority)
            continue;
        if (instance->Behaviour() != AuBelowThreshold_Continue)
            scan.chosen = instance;
        else if (scan.counted <= maximum)
            scan.tolerated = true;
    }
    return scan;
}

AuResult CAuStartedInstances::CheckVoiceLimit(f32 priority)
{
    const u32 maximum = AU::SoundEngine::GetMaxVoices();
    // A cheap test that spares the scan: with a maximum of 256, 260 started and 5 virtual
    // instances give 260 - 5 + 1 = 256, which still fits.
    if (m_startedCount - m_virtualCount + 1 <= maximum)
        return kAuSuccess;
    const SVoiceScan scan = ScanVoiceLimit(priority, maximum);
    if (scan.counted + 1 <= maximum)
        return kAuSuccess;
    // An equal priority does not displace a playing instance. When the chosen one is not of the
    // kill kind, the new one is admitted without a stop here.
    if (scan.chosen && priority > scan.chosen->Priority())
    {
        if (scan.chosen->Behaviour() == AuBelowThreshold_Kill)
            scan.chosen->StopForLimit(AuLimitStop_VoiceLimit);
        return kAuSuccess;
    }
    return scan.tolerated ? kAuSuccess : kAuNotAllowedToPlay;
}

namespace
{
// Whether a pool is used above threshold (thresholds of 1 or more, and pools without reserve, never are).
bool OverThreshold(AuPoolId pool, f32 threshold)
{
    if (!(threshold < 1.0f) || pool == kAuNoPool)
        return false;
    AuPoolStats stats{};
    AU::MemoryMgr::GetPoolStats(pool, &stats);
    return stats.reservedBytes != 0 &&
           static_cast<f32>(stats.usedBytes) / static_cast<f32>(stats.reservedBytes) > threshold;
}
} // namespace

bool CAuStartedInstances::CheckMemory(f32 priority)
{
    const AuEngineState& engine = AuEngine();
    if (!OverThreshold(engine.defaultPool, engine.settings.memoryThreshold) &&
        !OverThreshold(g_auLowerEnginePool, engine.platform.lowerEngineMemoryThreshold))
        return true;
    // The <= makes the latest started win among equal priorities. The newcomer must be strictly
    // above it; the pools are not measured again after the stop.
    CAuLimitedInstance* lowest = nullptr;
    for (CAuLimitedInstance* at = m_startedHead; at; at = at->m_nextStarted)
        if (at->Counts() && (!lowest || at->Priority() <= lowest->Priority()))
            lowest = at;
    if (!lowest || !(priority > lowest->Priority()))
        return false;
    lowest->StopForLimit(AuLimitStop_Memory);
    return true;
}

void CAuStartedInstances::LeaveVirtual(bool allowLimit)
{
    // Taken before the decrement, so the + 1 below stands for the instance leaving: 300 started
    // with 44 virtual before gives 300 - 44 + 1 = 257, over a maximum of 256.
    const u32 virtualBefore = m_virtualCount;
    if (m_virtualCount > 0)
        --m_virtualCount;
    if (!allowLimit)
        return;
    const u32 maximum = AU::SoundEngine::GetMaxVoices();
    if (m_startedCount - virtualBefore + 1 <= maximum)
        return;
    // Above every priority: any instance that may give way is a candidate.
    const SVoiceScan scan = ScanVoiceLimit(101.0f, maximum);
    if (scan.counted + 1 <= maximum || !scan.chosen)
        return;
    if (scan.chosen->Behaviour() == AuBelowThreshold_Kill)
        scan.chosen->StopForLimit(AuLimitStop_VoiceLimit);
}

void CAuStartedInstances::EnforceLimits()
{
    for (CAuLimitedInstance* at = m_startedHead; at; at = at->m_nextStarted)
        at->RollLimitFlags();
    for (CAuInstanceLimiter* limiter = m_nodeLimiters; limiter; limiter = limiter->m_nextInUse)
        limiter->Enforce();
    for (CAuInstanceLimiter* limiter = m_busLimiters; limiter; limiter = limiter->m_nextInUse)
        limiter->Enforce();
    // Clamped because the limiter takes a signed 16-bit maximum: 40000 would otherwise turn into
    // -25536.
    m_global.SetMaximum(
        static_cast<i16>(AU::SoundEngine::GetMaxVoices() > 0x7FFF ? 0x7FFF : AU::SoundEngine::GetMaxVoices()));
    m_global.Enforce();
}

// A limiter may be added only once: adding the head again would make it point to itself, and walks
// over the list would not end.
void CAuStartedInstances::AddLimiterInUse(CAuInstanceLimiter* limiter)
{
    CAuInstanceLimiter*& head = limiter->Kind() == AuLimiterKind_Bus ? m_busLimiters : m_nodeLimiters;
    limiter->m_nextInUse = head;
    head = limiter;
}

void CAuStartedInstances::RemoveLimiterInUse(CAuInstanceLimiter* limiter)
{
    // link points at the pointer to change, so the head needs no special case. The kind must be
    // the same as when the limiter was added, or the wrong list is searched.
    CAuInstanceLimiter** link = limiter->Kind() == AuLimiterKind_Bus ? &m_busLimiters : &m_nodeLimiters;
    while (*link && *link != limiter)
        link = &(*link)->m_nextInUse;
    if (*link)
        *link = limiter->m_nextInUse;
    limiter->m_nextInUse = nullptr;
}

u32 CAuStartedInstances::LimitersInUse(AuLimiterKind kind) const
{
    u32 count = 0;
    for (const CAuInstanceLimiter* at = kind == AuLimiterKind_Bus ? m_busLimiters : m_nodeLimiters; at;
         at = at->m_nextInUse)
        ++count;
    return count;
}

CAuStartedInstances::SEventNode* CAuStartedInstances::TakeNode()
{
    if (SEventNode* node = m_free)
    {
        m_free = node->next;
        return node;
    }
    return static_cast<SEventNode*>(AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(SEventNode)));
}

void CAuStartedInstances::FreeNode(SEventNode* node)
{
    // The address range tells preallocated nodes, which return to the free list, from those
    // allocated singly by TakeNode.
    if (m_block && node >= m_block && node < m_block + kPreallocatedEvents)
    {
        node->next = m_free;
        m_free = node;
        return;
    }
    AU::MemoryMgr::Free(AuDefaultPool(), node);
}

AuResult CAuStartedInstances::QueueInstanceEvent(CAuLimitedInstance* instance, u32 kind, u32 value, f32 valueF)
{
    SEventNode* node = TakeNode();
    // When no node can be had, pending events are handled now to free some, so handlers may run
    // and instances be destroyed inside this call. m_draining stops a handler that queues an event
    // from starting a nested drain.
    if (!node && !m_draining)
    {
        ProcessInstanceEvents();
        node = TakeNode();
    }
    if (!node)
        return kAuInsufficientMemory;
    node->next = nullptr;
    node->event = AuInstanceEvent{instance, kind, value, valueF};
    (m_tail ? m_tail->next : m_head) = node;
    m_tail = node;
    ++m_queued;
    return kAuSuccess;
}

void CAuStartedInstances::ProcessInstanceEvents()
{
    m_draining = true;
    while (SEventNode* node = m_head)
    {
        // Copied out because the node is freed before the handler runs, and an event queued by the
        // handler may reuse it.
        const AuInstanceEvent event = node->event;
        // Pop first: the handler may queue further events.
        m_head = node->next;
        if (!m_head)
            m_tail = nullptr;
        --m_queued;
        FreeNode(node);
        event.instance->HandleInstanceEvent(event.kind, event.value, event.valueF);
        // Unlinked before DestroyStarted, as the list must not keep a destroyed instance. No event
        // for the same instance may follow this one, since the loop would still call into it.
        if (event.kind == kAuInstanceEventDestroy)
        {
            RemoveStarted(event.instance);
            event.instance->DestroyStarted();
        }
    }
    m_draining = false;
}
} // namespace NZyrEngine
