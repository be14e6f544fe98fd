/*
 * Puts an allocator into the calling thread's slot, with the shared registry deciding which
 * module's slot record is used.
 */
#include "containers/thread_stack_allocator.h"

#include "containers/shared_registry.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kStackAllocatorSymbol = ZYR_SYM("CStackAllocator");
}

bool PublishThreadStackAllocator(CStackAllocator* allocator)
{
    CSharedRegistry* registry = GetSharedRegistry();
    if (registry == nullptr || !registry->HasState())
        return PublishStackAllocatorTlsSlot(nullptr, allocator);
    // Held to the end, so two modules cannot both find no record and each publish its own.
    CCriticalSectionScope lock = registry->LockPointerMap();
    const auto* published = static_cast<const SSharedTlsSlot*>(registry->FindPointerUnlocked(kStackAllocatorSymbol, 0));
    if (!PublishStackAllocatorTlsSlot(published, allocator))
        return false;
    // Only the first module to arrive publishes its record.
    if (published == nullptr)
        registry->SetPointerUnlocked(kStackAllocatorSymbol, 0, GetStackAllocatorTlsSlotRecord());
    return true;
}
} // namespace NZyrEngine
