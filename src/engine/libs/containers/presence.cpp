/*
 * Implements the root of the engine's typed objects: type queries, destruction through a captured
 * allocator, and queueing for deferred deletion. The constructor records the allocator current at
 * that moment, and both DeleteThis and DestroyPresence give the memory back to it. DeferDelete
 * moves an object onto one process-wide list under a spin lock, and the destructor takes the same
 * lock to leave that list.
 */
#include "containers/presence.h"

#include "base/spin_word.h"

namespace NZyrEngine
{
namespace
{
// The deferred-delete list lives in static storage that is never destroyed, so that presences destroyed late in
// the process's exit can still leave it.
alignas(CLinkedList<CPresence>) unsigned char g_deferredListStorage[sizeof(CLinkedList<CPresence>)];
constinit std::atomic<u32> g_deferredLock{0};
} // namespace

CLinkedList<CPresence>& GetDeferredDeleteList()
{
    static CLinkedList<CPresence>* const list = new (g_deferredListStorage) CLinkedList<CPresence>();
    return *list;
}

std::atomic<u32>& GetDeferredDeleteLock()
{
    return g_deferredLock;
}

CPresence::CPresence(const CPresenceInit& init)
    : m_category(init.category), m_class(init.cls), m_allocator(GetCurrentAllocator())
{
}

CPresence::~CPresence()
{
    // Leaving the deferred-delete list must not race with another thread's DeferDelete.
    if (GetList() != nullptr && GetList() == &GetDeferredDeleteList())
    {
        CSpinWordGuard guard(g_deferredLock);
        Unlink();
    }
}

void CPresence::DeleteThis(u32 flags)
{
    // Both values are read first because the destructor ends the object; the cast yields the start
    // of the most derived object, even when this base lies further in.
    CAllocator* allocator = m_allocator;
    void* memory = dynamic_cast<void*>(this);
    this->~CPresence();
    if ((flags & 1u) != 0 && allocator != nullptr)
        allocator->Free(memory);
}

bool CPresence::IsKindOf(CSymbol64 category, CSymbol64 cls) const
{
    return IsKindOfType(category, cls);
}

void CPresence::GetBaseType(CSymbol64* category, CSymbol64* cls, u64 depth) const
{
    GetBaseTypeOf(category, cls, depth);
}

void CPresence::DeferDelete()
{
    CLinkedList<CPresence>& list = GetDeferredDeleteList();
    CSpinWordGuard guard(g_deferredLock);
    // An object that is already queued leaves its old place here and moves to the end.
    Unlink();
    list.PushBack(this);
}

void CPresence::HandleMessage(CEvent*, const SEventMessage*, u64) {}

void CPresence::Reserved5() {}

const CPresenceInit& CPresence::GetInit()
{
    static const CPresenceInit init(kTypeSymbol, kTypeSymbol);
    return init;
}

bool CPresence::IsKindOfType(CSymbol64 category, CSymbol64 cls)
{
    return category == kTypeSymbol && cls == kTypeSymbol;
}

// The root has no ancestor, so depth is ignored and the result is the empty pair.
void CPresence::GetBaseTypeOf(CSymbol64* category, CSymbol64* cls, u64)
{
    *category = CSymbol64();
    *cls = CSymbol64();
}

void DestroyPresence(CPresence* presence)
{
    if (presence == nullptr)
        return;
    CAllocator* allocator = presence->GetAllocator();
    void* memory = dynamic_cast<void*>(presence);
    CAllocatorScope scope(allocator);
    // Bit 0 stays clear so that the memory is freed only once, below.
    presence->DeleteThis(0);
    if (allocator != nullptr)
        allocator->Free(memory);
}
} // namespace NZyrEngine
