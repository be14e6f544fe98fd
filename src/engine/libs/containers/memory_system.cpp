#include "containers/memory_system.h"

#include "containers/shared_registry.h"
#include "containers/symbol64.h"
#include "memory/allocator_set.h"
#include "memory/shared_allocator.h"

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kAllocatorSymbol = ZYR_SYM("CAllocator");
CSharedRegistry g_hostRegistry;
bool g_memoryUp = false;

// Brackets the whole process: constructed before every other static object
// of the engine and destroyed after them.
struct SMemorySystemLifetime
{
    SMemorySystemLifetime() { InitMemorySystem(); }
    ~SMemorySystemLifetime() { ShutdownMemorySystem(); }
};
__attribute__((init_priority(101))) SMemorySystemLifetime g_memoryLifetime;
} // namespace

void InitMemorySystem()
{
    if (g_memoryUp)
        return;
    CSymbol64::BuildProcessTable();
    CSharedRegistry* existing = GetSharedRegistry();
    const auto* published =
        existing != nullptr ? static_cast<const SSharedTlsSlot*>(existing->FindPointer(kAllocatorSymbol, 0)) : nullptr;
    PublishAllocatorTlsSlot(published, nullptr);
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
} // namespace NZyrEngine
