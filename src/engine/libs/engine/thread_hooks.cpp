// The engine's per-thread start and end hooks and their installation.
#include "engine/thread_hooks.h"

#include "base/spin_word.h"
#include "containers/error_db.h"
#include "containers/logging.h"
#include "containers/presence_tagged.h"
#include "engine/engine.h"
#include "engine/engine_memory.h"
#include "engine/thread_slots.h"
#include "memory/allocator_set.h"
#include "memory/ring_buffer.h"
#include "memory/stack_allocator.h"
#include "numerics/random.h"
#include "os/time_source.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
// Held for the whole of each hook, so that thread starts and ends are serialised.
std::atomic<u32> g_hookLock{0};
// The engine that installed the hooks: it keeps the main thread's state bits.
std::atomic<CEngine*> g_hookEngine{nullptr};
std::atomic<SoundIdFromNameFn> g_soundIdFunction{nullptr};

// What the start hook gave the calling thread.
thread_local bool t_hooked = false;
thread_local CStackAllocator* t_stack = nullptr;
thread_local CRingBuffer* t_ring = nullptr;

// A stack allocator over a new block of the default allocator; null when the object cannot be had. Without its
// block the allocator exists but hands out nothing.
CStackAllocator* CreateThreadStack(CAllocator* allocator)
{
    CStackAllocator* stack = NewWith<CStackAllocator>(allocator);
    t_stack = stack;
    PublishThreadStackAllocatorCounted(stack);
    if (stack == nullptr)
        return nullptr;
    void* block = allocator->Allocate(kThreadStackBytes);
    if (block != nullptr &&
        !stack->Init(block, allocator, allocator, kThreadStackBytes, kThreadStackName, kThreadStackRecords))
        allocator->Free(block);
    return stack;
}

void CreateThreadRing(CAllocator* allocator)
{
    CRingBuffer* ring = NewWith<CRingBuffer>(allocator);
    t_ring = ring;
    PublishThreadRingBuffer(ring);
    if (ring != nullptr)
        ring->Init(kThreadRingBytes, 0);
}

void CreateThreadRandom(CAllocator* allocator)
{
    CRandom* random = NewWith<CRandom>(allocator);
    if (random != nullptr)
        random->Seed(static_cast<u32>(GetTimeMicroseconds()));
    PublishThreadRandom(random);
}

void ReleaseThreadStack(CAllocator* allocator)
{
    if (t_stack != nullptr)
    {
        void* block = t_stack->GetBase();
        t_stack->Release();
        allocator->Free(block);
    }
    ReleaseThreadStackAllocator();
    t_stack = nullptr;
}
} // namespace

void SetEngineSoundIdFunction(SoundIdFromNameFn function)
{
    g_soundIdFunction.store(function, std::memory_order_release);
}

bool IsThreadHooked()
{
    return t_hooked;
}

int CEngine::ThreadStartHook(int isMain)
{
    CSpinWordGuard guard(g_hookLock);
    // A thread gets its resources once; a second start would lose the first set.
    if (t_hooked)
        return 1;
    CAllocator* defaultAllocator = GetStandardAllocator(0);
    if (GetCurrentAllocator() == nullptr)
        SetCurrentAllocator(defaultAllocator);
    CAllocatorScope allocatorScope(defaultAllocator);
    CEngine* engine = g_hookEngine.load(std::memory_order_acquire);

    CreateThreadStack(defaultAllocator);
    CreateThreadRing(defaultAllocator);
    CreateThreadRandom(defaultAllocator);

    bool createDatabase = isMain == 0;
    if (isMain != 0 && GetThreadErrorDb() == nullptr)
    {
        if (engine != nullptr)
            engine->m_stateFlags |= kEngineStateOwnErrorDb;
        createDatabase = true;
    }
    if (createDatabase)
        CreateThreadErrorDb();

    AttachPresenceReg();
    SSoundSymbolEnv* soundEnv = AttachSoundSymbolEnv();
    if (SoundIdFromNameFn convert = g_soundIdFunction.load(std::memory_order_acquire);
        soundEnv != nullptr && convert != nullptr)
        soundEnv->convert = convert;

    bool acquireLogging = isMain == 0;
    if (isMain != 0 && GetLoggingData() == nullptr)
    {
        if (engine != nullptr)
            engine->m_stateFlags |= kEngineStateOwnLoggingData;
        acquireLogging = true;
    }
    if (acquireLogging)
    {
        CLoggingData* logging = AttachLoggingData(1, nullptr);
        if (isMain != 0 && logging != nullptr)
            logging->AddSink(ConsoleLogSink, kThreadHookConsoleMask);
    }

    if (CErrorDb* database = GetThreadErrorDb(); database != nullptr)
        database->RegisterDeserializers();
    t_hooked = true;
    return 1;
}

int CEngine::ThreadEndHook(int isMain)
{
    CSpinWordGuard guard(g_hookLock);
    // Only what the start hook gave is given back.
    if (!t_hooked)
        return 1;
    CAllocator* defaultAllocator = GetStandardAllocator(0);
    CAllocatorScope allocatorScope(defaultAllocator);
    CEngine* engine = g_hookEngine.load(std::memory_order_acquire);

    if (CErrorDb* database = GetThreadErrorDb(); database != nullptr)
        database->UnregisterDeserializers();

    bool releaseDatabase = isMain == 0;
    if (isMain != 0 && engine != nullptr && (engine->m_stateFlags & kEngineStateOwnErrorDb) != 0)
    {
        engine->m_stateFlags &= ~kEngineStateOwnErrorDb;
        releaseDatabase = true;
    }
    if (releaseDatabase)
        ReleaseThreadErrorDb();

    bool releaseLogging = isMain == 0;
    if (isMain != 0 && engine != nullptr && (engine->m_stateFlags & kEngineStateOwnLoggingData) != 0)
    {
        engine->m_stateFlags &= ~kEngineStateOwnLoggingData;
        if (CLoggingData* logging = GetLoggingData(); logging != nullptr)
            logging->RemoveSink(ConsoleLogSink);
        releaseLogging = true;
    }
    if (releaseLogging)
        ReleaseLoggingData();

    DetachSoundSymbolEnv();
    DetachPresenceReg();
    ReleaseThreadRandom();
    if (t_ring != nullptr)
        t_ring->Release();
    t_ring = nullptr;
    ReleaseThreadRingBuffer();
    ReleaseThreadStack(defaultAllocator);
    t_hooked = false;
    return 1;
}

void CEngine::InstallThreadHooks()
{
    g_hookEngine.store(this, std::memory_order_release);
    SetThreadStartHook(&CEngine::ThreadStartHook);
    SetThreadEndHook(&CEngine::ThreadEndHook);
}

void CEngine::RemoveThreadHooks()
{
    CEngine* self = this;
    if (!g_hookEngine.compare_exchange_strong(self, nullptr))
        return;
    // Threads that started under the hooks may still be running: the end hook stays so that they give their
    // resources back; it does nothing on threads that the start hook did not serve.
    if (GetThreadStartHook() == &CEngine::ThreadStartHook)
        SetThreadStartHook(nullptr);
}
} // namespace NZyrEngine
