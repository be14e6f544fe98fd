#include "containers/memory_system.h"

#include "containers/shared_registry.h"
#include "containers/symbol64.h"
#include "memory/allocator_set.h"
#include "memory/heap_mgr_allocator.h"
#include "memory/shared_allocator.h"

#include <new>

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kAllocatorSymbol = ZYR_SYM("CAllocator");
CSharedRegistry g_hostRegistry;
bool g_memoryUp = false;
u32 g_backEnd = kMemoryBackEndHeaps;

constexpr const char* kEngineHeapNames[kEngineHeapCount] = {"System", "GPU", "Texture", "Shared", "External"};
// Which engine heap fills each slot of the allocator set.
constexpr u32 kSlotHeaps[kStandardAllocatorCount] = {
    kEngineHeapSystem, kEngineHeapGpu, kEngineHeapTexture, kEngineHeapShared, kEngineHeapExternal,
    kEngineHeapSystem, kEngineHeapGpu, kEngineHeapSystem,  kEngineHeapGpu,    kEngineHeapGpu};

alignas(CHeapMgrAllocator) unsigned char g_heapStorage[kEngineHeapCount][sizeof(CHeapMgrAllocator)];
CHeapMgrAllocator* g_engineHeaps[kEngineHeapCount] = {};
// Each heap's lock word on a cache line of its own, so that threads using different heaps do not slow each other.
struct alignas(64) SHeapLockWord
{
    std::atomic<u32> word{0};
};
SHeapLockWord g_engineHeapLocks[kEngineHeapCount];
// A small block the GPU heap keeps from start-up to teardown.
void* g_gpuKeptBlock = nullptr;

// Brackets the whole process: constructed before every other static object
// of the engine and destroyed after them.
struct SMemorySystemLifetime
{
    SMemorySystemLifetime() { InitMemorySystem(); }
    ~SMemorySystemLifetime() { ShutdownMemorySystem(); }
};
__attribute__((init_priority(101))) SMemorySystemLifetime g_memoryLifetime;
} // namespace

// The program's configuration: heap-manager heaps at their full sizes. Test
// binaries link a strong definition of their own.
__attribute__((weak)) const SMemoryConfig& GetLinkedMemoryConfig()
{
    static constexpr SMemoryConfig kProgramConfig = {kMemoryBackEndHeaps,
                                                     {0x40000000, 0x2000000, 0x80000000, 0x2000000, 0x1000000}};
    return kProgramConfig;
}

bool CreateEngineHeaps(const u64 (&sizes)[kEngineHeapCount])
{
    if (!InitHeapManager(true))
        return false;
    InitAllocatorSet(nullptr);
    bool created = true;
    for (u32 i = 0; i < kEngineHeapCount; ++i)
    {
        g_engineHeapLocks[i].word.store(0);
        g_engineHeaps[i] = new (g_heapStorage[i]) CHeapMgrAllocator(&g_engineHeapLocks[i].word);
        created = g_engineHeaps[i]->Init(nullptr, nullptr, sizes[i], kEngineHeapNames[i], nullptr) && created;
    }
    CAllocator* slots[kStandardAllocatorCount];
    for (u32 slot = 0; slot < kStandardAllocatorCount; ++slot)
        slots[slot] = g_engineHeaps[kSlotHeaps[slot]];
    InstallAllocatorSet(slots);
    g_gpuKeptBlock = slots[1]->Allocate(16);
    return created;
}

void DestroyEngineHeaps()
{
    if (g_gpuKeptBlock != nullptr)
    {
        GetStandardAllocator(1)->Free(g_gpuKeptBlock);
        g_gpuKeptBlock = nullptr;
    }
    for (u32 i = kEngineHeapCount; i-- > 0;)
        if (g_engineHeaps[i] != nullptr)
        {
            g_engineHeaps[i]->~CHeapMgrAllocator();
            g_engineHeaps[i] = nullptr;
        }
    ClearAllocatorSet();
    ShutdownHeapManager();
}

void InitMemorySystem()
{
    if (g_memoryUp)
        return;
    CSymbol64::BuildProcessTable();
    CSharedRegistry* existing = GetSharedRegistry();
    const auto* published =
        existing != nullptr ? static_cast<const SSharedTlsSlot*>(existing->FindPointer(kAllocatorSymbol, 0)) : nullptr;
    PublishAllocatorTlsSlot(published, nullptr);
    const SMemoryConfig& config = GetLinkedMemoryConfig();
    g_backEnd = config.backEnd;
    if (g_backEnd == kMemoryBackEndHeaps && !CreateEngineHeaps(config.heapSizes))
    {
        // Without its heaps the process could not allocate at all: run on the C runtime heap instead.
        DestroyEngineHeaps();
        GetHeapReportFunction()("Memory: the engine heaps could not be created; using the C runtime heap");
        g_backEnd = kMemoryBackEndRuntime;
    }
    if (g_backEnd != kMemoryBackEndHeaps)
        CreateRuntimeAllocators();
    if (existing == nullptr && g_hostRegistry.Create())
        SetSharedRegistry(&g_hostRegistry);
    if (CSharedRegistry* registry = GetSharedRegistry(); registry != nullptr && published == nullptr)
        registry->SetPointer(kAllocatorSymbol, 0, GetAllocatorTlsSlotRecord());
    g_memoryUp = true;
}

void ShutdownMemorySystem()
{
    if (!g_memoryUp)
        return;
    if (GetSharedRegistry() == &g_hostRegistry)
    {
        g_hostRegistry.Destroy();
        SetSharedRegistry(nullptr);
    }
    if (g_backEnd == kMemoryBackEndHeaps)
        DestroyEngineHeaps();
    else
        DestroyRuntimeAllocators();
    const SSharedTlsSlot* slot = GetAllocatorTlsSlotRecord();
    if (slot->valid && slot->useCount > 0)
        SetCurrentAllocator(nullptr);
    g_memoryUp = false;
}

bool IsMemorySystemUp()
{
    return g_memoryUp;
}

u32 GetMemoryBackEnd()
{
    return g_backEnd;
}
} // namespace NZyrEngine
