#pragma once

#include "base/types.h"
#include "containers/linked_list.h"
#include "containers/symbol64.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"

#include <atomic>
#include <new>
#include <utility>

namespace NZyrEngine
{
class CEvent;
struct SEventMessage;

// The static type record of a presence class: the symbol of the category the
// class is filed under and the symbol of the class itself.
class CPresenceInit
{
public:
    CPresenceInit(CSymbol64 categorySymbol, CSymbol64 classSymbol) : category(categorySymbol), cls(classSymbol) {}
    virtual ~CPresenceInit() = default;

    CSymbol64 category;
    CSymbol64 cls;
};

// The base of every engine object that is created by type: an intrusive list
// node that carries its type pair (category, class) and the allocator that was
// current when it was built, which later frees it. Destruction unlinks the
// object from its list.
class CPresence : public CLinkedNode<CPresence>
{
public:
    static constexpr CSymbol64 kTypeSymbol = ZYR_SYM("CPresence");

    // Copies the type pair from init and captures the thread's current allocator; the object is unlinked.
    explicit CPresence(const CPresenceInit& init = GetInit());
    ~CPresence() override;

    // Runs the destructor; with bit 0 of flags it also frees the memory through the captured allocator.
    void DeleteThis(u32 flags);
    // True when (category, class) names this class or one of its ancestors; pairs are compared whole.
    virtual bool IsKindOf(CSymbol64 category, CSymbol64 cls) const;
    // Writes the type pair of the ancestor depth + 1 levels up; the empty symbol twice above the root.
    virtual void GetBaseType(CSymbol64* category, CSymbol64* cls, u64 depth) const;
    // Takes the object out of its list and queues it on the process-wide deferred-delete list; any thread.
    virtual void DeferDelete();
    // Receives a named event that this object subscribed to with key; nothing in the base.
    virtual void HandleMessage(CEvent* event, const SEventMessage* message, u64 key);
    // Reserved operation; nothing in every class.
    virtual void Reserved5();

    // The type record of CPresence, made on first use.
    static const CPresenceInit& GetInit();
    // The class's own IsKindOf test, without an object.
    static bool IsKindOfType(CSymbol64 category, CSymbol64 cls);
    // The class's own GetBaseType, without an object.
    static void GetBaseTypeOf(CSymbol64* category, CSymbol64* cls, u64 depth);

    // The category symbol from the type record.
    CSymbol64 GetCategory() const { return m_category; }
    // The class symbol from the type record.
    CSymbol64 GetClass() const { return m_class; }
    // The allocator that owns the object's memory.
    CAllocator* GetAllocator() const { return m_allocator; }

private:
    CSymbol64 m_category;
    CSymbol64 m_class;
    CAllocator* m_allocator;
};

// Builds a T from the thread's current allocator, which the object captures; null when there is none or it fails.
template <class T, class... TArgs> T* NewPresence(TArgs&&... args)
{
    static_assert(alignof(T) <= 16, "presences are allocated with the allocators' plain alignment");
    return NewFromCurrent<T>(std::forward<TArgs>(args)...);
}

// Destroys a presence with its own allocator current and frees its memory through that allocator; null is ignored.
void DestroyPresence(CPresence* presence);

// The process-wide list of presences waiting for deferred deletion, in the order they were queued.
CLinkedList<CPresence>& GetDeferredDeleteList();
// The lock word (0 free, 1 held) that guards the deferred-delete list.
std::atomic<u32>& GetDeferredDeleteLock();
} // namespace NZyrEngine
