/*
 * Carries calls to the sound engine as messages in a ring buffer and renders the frames that are
 * due. Writers claim room with ReserveMessage, which moves the write position by compare-and-swap,
 * and end with FinishMessage; RenderAudio then queues a marker up to which the messages may be
 * handled. Perform holds the global lock while it drains the queue, runs pending actions and
 * instance events, and renders. A writer that finds the ring full drains part of it on its own
 * thread under the same lock. Equal read and write positions mean an empty ring.
 */
#include "engine/soundengine/core/audio_manager.h"

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/global_callbacks.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/started_instances.h"
#include "engine/soundengine/core/transition.h"
#include "engine/soundengine/hierarchy/modulator_subscriptions.h"
#include "os/thread.h"
#include "os/time_source.h"

#include <cstring>
#include <xmmintrin.h>

namespace NZyrEngine
{
CAuAudioManager* g_auAudioManager = nullptr;

namespace
{
// Bit 15 of the SSE control register: results too small for a normal float become zero, which
// avoids slow denormal arithmetic in fading signals.
constexpr u32 kFlushToZero = 0x8000;

// The mask works only while the alignment is a power of two; with 8, a size of 13 gives 20 & ~7 =
// 16.
u32 RoundSize(u32 size) { return (size + kAuMessageAlignment - 1) & ~(kAuMessageAlignment - 1); }

// Attempt n sleeps n / 128 ms: the first 128 looks only yield.
void BackOff(u32 attempt)
{
    // The division drops the fraction: attempt 300 sleeps 300 / 128 = 2 ms.
    if (attempt < 128)
        CSysThread::YieldSlice();
    else
        SleepMicroseconds(u64{attempt / 128} * 1000);
}
} // namespace

// Perform holds this lock while handlers run, and a handler that finds the queue full takes it
// again in ReserveMessage, so the same thread must be able to re-enter it.
CCriticalSection& AuGlobalLock()
{
    static CCriticalSection lock;
    return lock;
}

AuResult CAuAudioManager::Init()
{
    m_size = AuEngine().settings.messageQueueSize;
    m_start = static_cast<u8*>(AU::MemoryMgr::Malloc(AuDefaultPool(), m_size));
    if (!m_start)
        return kAuFail;
    m_end = m_start + m_size;
    m_read.store(m_start, std::memory_order_relaxed);
    m_readPosition = m_start;
    m_write.store(m_start, std::memory_order_relaxed);
    // When a list fails to start, the queue buffer stays allocated until Term frees it.
    if (m_pending.Init() != kAuSuccess || m_paused.Init() != kAuSuccess)
        return kAuInsufficientMemory;
    m_lastRenderTime = AuPerformanceCounter();
    return kAuSuccess;
}

// Returns once no reservation is open. A thread must close its own reservation first or it would
// wait for itself.
void CAuAudioManager::WaitForWriters() const
{
    for (u32 attempt = 0; m_writers.load(std::memory_order_acquire) != 0; ++attempt)
        BackOff(attempt);
}

void* CAuAudioManager::ReserveMessage(u16 type, u32 size)
{
    const u32 rounded = RoundSize(size);
    m_writers.fetch_add(1, std::memory_order_acq_rel);
    for (;;)
    {
        u8* r = m_read.load(std::memory_order_acquire);
        u8* w = m_write.load(std::memory_order_acquire);
        u8* taken = nullptr;
        u8* next = nullptr;
        bool wraps = false;
        if (w < r)
        {
            // The strict comparison keeps the write position from catching up with the read
            // position, which would make a full ring look empty. With a gap of 64 bytes, 56 fits
            // (60 < 64) but 64 doesn't.
            if (u64{rounded} + 4 < static_cast<u64>(r - w))
                taken = w;
        }
        else if (u64{rounded} + 4 < static_cast<u64>(m_end - w))
        {
            taken = w;
        }
        else if (u64{rounded} + 4 < static_cast<u64>(r - m_start))
        {
            // The message doesn't fit before the end of the buffer but does fit in front of the
            // read position, so the tail is given up.
            taken = m_start;
            wraps = true;
        }
        if (taken)
        {
            next = taken + rounded;
            // Another writer may have moved the write position since it was loaded; both positions
            // are then read afresh.
            if (!m_write.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            // Written only after the exchange, when the tail belongs to this writer. A tail under
            // 8 bytes can't hold a header, and the reader skips it without one.
            if (wraps && m_end - w >= 8)
                *reinterpret_cast<AuMsgHeader*>(w) = AuMsgHeader{8, kAuMsgWrap};
            auto* header = reinterpret_cast<AuMsgHeader*>(taken);
            header->size = static_cast<u16>(size);
            header->type = type;
            return taken;
        }
        // No room: drain half the queue on this thread, then try again.
        m_writers.fetch_sub(1, std::memory_order_acq_rel);
        // The writer count was dropped above because the partial drain waits for it to reach zero.
        // A message larger than the whole buffer gets null, with no reservation left open.
        if (rounded > m_size)
            return nullptr;
        {
            CCriticalSectionScope hold(AuGlobalLock());
            ProcessMsgQueue(true);
        }
        m_writers.fetch_add(1, std::memory_order_acq_rel);
    }
}

AuResult CAuAudioManager::RenderAudio(bool renderNow)
{
    const bool hadMessages = !QueueEmpty();
    if (hadMessages)
    {
        // The marker is closed before waiting, and the request is counted only when every earlier
        // message is complete. ProcessMsgQueue(false) relies on this, as it doesn't wait for
        // writers itself.
        ReserveMessage(kAuMsgRenderMarker, sizeof(AuMsgRenderMarker));
        FinishMessage();
        WaitForWriters();
        m_renderRequests.fetch_add(1, std::memory_order_acq_rel);
    }
    // Without an audio thread, Perform runs here even when nothing was queued, so sounds already
    // playing go on.
    if (!AuEngine().settings.audioThread && renderNow)
        Perform();
    else if (hadMessages)
        Wake();
    return kAuSuccess;
}

namespace
{
// Handlers that may run the game's code (actions, end callbacks, hooks), which may queue messages in turn.
bool MayRunGameCode(u16 type)
{
    // A type missing here is handled in place, with the read position still on it: a nested drain
    // would handle it again, and the outer AdvanceRead would then move the position back.
    return type == kAuMsgPostEvent || type == kAuMsgActionOnEvent || type == kAuMsgSeekOnEvent ||
           type == kAuMsgStopPlayingId || type == kAuMsgStopAll || type == kAuMsgSetState || type == kAuMsgUnloadBank;
}
static_assert(sizeof(AuMsgPostEvent) <= CAuAudioManager::kLocalMessageBytes &&
                  sizeof(AuMsgActionOnEvent) <= CAuAudioManager::kLocalMessageBytes &&
                  sizeof(AuMsgSeekOnEvent) <= CAuAudioManager::kLocalMessageBytes &&
                  sizeof(AuMsgU32) <= CAuAudioManager::kLocalMessageBytes &&
                  sizeof(AuMsgPointer) <= CAuAudioManager::kLocalMessageBytes &&
                  sizeof(AuMsgGameObject) <= CAuAudioManager::kLocalMessageBytes &&
                  sizeof(AuMsgSetState) <= CAuAudioManager::kLocalMessageBytes,
              "every message whose handler may run the game's code is copied out of the queue");
} // namespace

void CAuAudioManager::AdvanceRead(u8* from, u64 bytes)
{
    u8* next = from + bytes;
    if (next >= m_end)
        next = m_start;
    m_readPosition = next;
    // Skipped tails count too, so the total stays comparable with the budget in ProcessMsgQueue.
    m_consumed += bytes;
    // Writers see the room in batches: publishing after every message would move the read position's cache line
    // to the consumer and back for each one.
    if (++m_unpublished >= kPublishEvery)
        PublishRead();
}

void CAuAudioManager::PublishRead()
{
    // The release store pairs with the acquire load in ReserveMessage: a writer that sees the new
    // position may overwrite the bytes before it.
    m_read.store(m_readPosition, std::memory_order_release);
    m_unpublished = 0;
}

bool CAuAudioManager::ProcessMsgQueue(bool partial)
{
    const u8* firstRead = m_readPosition;
    const u8* write = m_write.load(std::memory_order_acquire);
    // For a wrapped queue, with a size of 4096, a read position of 4000 and a write position of
    // 96, this gives 4096 - 3904 = 192 bytes.
    const u64 available =
        firstRead <= write ? static_cast<u64>(write - firstRead) : m_size - static_cast<u64>(firstRead - write);
    if (available == 0)
        return false;
    // A partial drain acts only on a queue more than half full, a full one only when a render
    // request is counted.
    if (partial ? available <= m_size / 2 : m_renderRequests.load(std::memory_order_acquire) == 0)
        return false;
    // A partial drain has no marker to stop at: every writer that reserved before the write position was read
    // must have finished its message first.
    if (partial)
        WaitForWriters();
    // A handler may queue messages itself (an event's end callback posting another event) and, finding the queue
    // full, drain it from inside this loop. So the loop works from the shared read position and a budget of bytes
    // rather than local copies, and such messages are copied out before their handler runs, their room already
    // given back.
    const u64 target = m_consumed + available;
    u64 processed = 0;
    alignas(8) u8 copy[kLocalMessageBytes];
    while (m_consumed < target)
    {
        u8* read = m_readPosition;
        if (m_end - read < 8)
        {
            AdvanceRead(read, static_cast<u64>(m_end - read));
            continue;
        }
        const auto* header = reinterpret_cast<const AuMsgHeader*>(read);
        if (header->type == kAuMsgWrap)
        {
            AdvanceRead(read, static_cast<u64>(m_end - read));
            continue;
        }
        const u32 size = RoundSize(header->size);
        if (header->type == kAuMsgRenderMarker)
        {
            // This marker's RenderAudio is still waiting for writers, so the marker stays queued
            // for a later call.
            if (m_renderRequests.load(std::memory_order_acquire) == 0)
                break;
            AdvanceRead(read, size);
            PublishRead();
            ++m_processedMessages;
            // The old value 1 means this was the last request, and messages behind the marker wait
            // for the next one. With two requests, the loop goes on to the second marker.
            if (m_renderRequests.fetch_sub(1, std::memory_order_acq_rel) == 1)
                break;
            continue;
        }
        if (MayRunGameCode(header->type))
        {
            std::memcpy(copy, read, header->size);
            AdvanceRead(read, size);
            PublishRead();
            ProcessMessage(reinterpret_cast<const AuMsgHeader*>(copy));
        }
        else
        {
            // The handler reads straight from the ring, so the position moves only afterwards;
            // once it is published, a writer may reuse the room.
            ProcessMessage(header);
            AdvanceRead(read, size);
        }
        ++m_processedMessages;
        processed += size;
        // With 1000 bytes available, a partial drain stops once the messages handled reach 500
        // bytes; markers and skipped tails don't count.
        if (partial && processed * 2 >= available)
            break;
    }
    PublishRead();
    return true;
}

void CAuAudioManager::Perform()
{
    CCriticalSectionScope hold(AuGlobalLock());
    AuEngineState& engine = AuEngine();
    const SAuLowerEngineTable* lower = AuLowerEngine();
    const i64 now = AuPerformanceCounter();
    u32 frames = lower->buffersNeeded();
    const AuTimerMode timer = lower->timerMode();
    if (timer.timerMode)
    {
        if (timer.singleStep && !timer.cancelStep)
        {
            frames = 1;
            m_lastRenderTime = now;
        }
        else
        {
            // At 48,000 Hz and 1024 samples a frame lasts 21.33 ms, so 50 ms with no remainder
            // gives 2.34: two frames now, and 0.34 added to the next call's figure.
            const f32 frameMs = 1000.0f / (static_cast<f32>(engine.sampleRate) / static_cast<f32>(engine.samplesPerFrame));
            const f32 exact = static_cast<f32>(now - m_lastRenderTime) / engine.ticksPerMs / frameMs + m_frameRemainder;
            frames = static_cast<u32>(exact);
            m_frameRemainder = exact - static_cast<f32>(frames);
        }
    }
    else
    {
        m_frameRemainder = 0;
    }
    if (frames > 0)
    {
        m_lastRenderTime = now;
        m_idleCalls = 0;
    }
    else
    {
        ++m_idleCalls;
        const u32 keepAlive = engine.settings.keepAliveTime;
        const f32 sinceLast = static_cast<f32>(now - m_lastRenderTime) / engine.ticksPerMs;
        // Both limits must be passed: with a keep-alive time of 1000 ms and 20 ms frames, more
        // than 50 idle calls and more than 1000 ms. The first test guards the division.
        if (engine.msPerFrame && m_idleCalls > keepAlive / engine.msPerFrame && sinceLast > static_cast<f32>(keepAlive))
        {
            lower->startKeepAlive();
            m_lastRenderTime = now;
            m_idleCalls = 0;
        }
    }
    // Messages and pending actions are handled even when no frame is due. Two due frames make
    // three passes, the last of which leaves before rendering.
    for (;;)
    {
        const bool processed = ProcessMsgQueue(false);
        ProcessPendingList();
        g_auStartedInstances->ProcessInstanceEvents();
        if (processed)
        {
            lower->listenersChanged();
            g_auGameObjectRegistry->UpdatePositions();
        }
        if (lower->passHookArmed())
            lower->passHook();
        if (frames == 0)
            break;
        AuCallGlobalCallbacks(0);
        // The frame count rises only after rendering, so + 1 names the frame about to be rendered.
        g_auTransitionList->Update(engine.frameCount + 1);
        g_auPathManager->Update(engine.frameCount + 1);
        g_auModulatorSubscriptions->Update(engine.samplesPerFrame ? engine.samplesPerFrame : 1024);
        g_auPositionRepository->StampFrame(engine.frameCount + 1);
        g_auStartedInstances->EnforceLimits();
        lower->busStep();
        // The control register belongs to the thread, which may be the caller of RenderAudio, so
        // its setting is put back after rendering.
        const u32 saved = _mm_getcsr();
        _mm_setcsr(saved | kFlushToZero);
        lower->render();
        _mm_setcsr(saved);
        ++engine.frameCount;
        --frames;
    }
}

void CAuAudioManager::Term()
{
    // Must come first: the walk below takes no lock and doesn't wait for writers.
    Stop();
    if (m_start)
    {
        u8* read = m_readPosition;
        u8* write = m_write.load(std::memory_order_relaxed);
        while (read != write)
        {
            if (m_end - read < 8)
            {
                read = m_start;
                continue;
            }
            const auto* header = reinterpret_cast<const AuMsgHeader*>(read);
            if (header->type == kAuMsgWrap)
            {
                read = m_start;
                continue;
            }
            // Messages left in the queue are released without being carried out.
            ReleaseMessage(header);
            read += RoundSize(header->size);
            if (read >= m_end)
                read = m_start;
        }
        m_readPosition = read;
        PublishRead();
    }
    for (CAuPendingList* list : {&m_paused, &m_pending})
    {
        while (list->Head())
        {
            AuPendingAction* record = list->Unlink(nullptr, list->Head());
            DropRecord(record);
        }
        list->Term();
    }
    AU::MemoryMgr::Free(AuDefaultPool(), m_start);
    m_start = m_end = nullptr;
    m_read.store(nullptr);
    m_write.store(nullptr);
}
} // namespace NZyrEngine
