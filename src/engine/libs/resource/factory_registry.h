#pragma once

#include "base/types.h"
#include "containers/key_array.h"
#include "containers/linked_list.h"
#include "containers/presence.h"
#include "containers/presence_type.h"
#include "containers/symbol64.h"
#include "memory/allocator_set.h"

#include <new>
#include <type_traits>

namespace NZyrEngine
{
// A maker of one product class, filed in the factory list of a type pair. It
// counts the installer registrations that hold it and remembers the allocator
// that made it, through which it is freed.
class CFactoryBase : public CLinkedNode<CFactoryBase>
{
public:
    CFactoryBase() = default;
    // Unlinks the factory from its list.
    ~CFactoryBase() override = default;

    // Builds the product in memory from init, or from the product's own type record when init is null; null
    // when memory is null.
    virtual CPresence* Construct(void* memory, const CPresenceInit* init) = 0;
    // Builds a product in InstanceSize bytes from the thread's current allocator, which the product captures;
    // null when there is no allocator or the allocation fails.
    virtual CPresence* Create(const CPresenceInit* init) = 0;
    // The product's object size in bytes.
    virtual u64 InstanceSize() const = 0;
    // The product class's static IsKindOf test.
    virtual bool ProductIsKindOf(CSymbol64 category, CSymbol64 cls) const = 0;

    // The product's category symbol; the empty symbol until the registry sets the pair.
    CSymbol64 GetProductCategory() const { return m_productCategory; }
    // The product's class symbol; the empty symbol until the registry sets the pair.
    CSymbol64 GetProductClass() const { return m_productClass; }
    // Installer registrations that hold the factory.
    u64 GetReferenceCount() const { return m_references; }
    // The allocator the factory's memory came from.
    CAllocator* GetAllocator() const { return m_allocator; }

private:
    friend class CFactoryRegistry;

    u64 m_references = 0;
    CSymbol64 m_productCategory;
    CSymbol64 m_productClass;
    CAllocator* m_allocator = nullptr;
};

// The factory of product class T. T is a presence class with the static
// GetInit, IsKindOfType, kTypeSymbol and (for classes outside their own
// category) kTypeCategory that ZYR_PRESENCE_TYPE declares.
template <class T> class CFactory : public CFactoryBase
{
public:
    static_assert(std::is_base_of_v<CPresence, T>, "factories make presences");
    static_assert(alignof(T) <= 16, "products are allocated with the allocators' plain alignment");

    CPresence* Construct(void* memory, const CPresenceInit* init) override
    {
        return memory != nullptr ? new (memory) T(RecordFor(init)) : nullptr;
    }
    CPresence* Create(const CPresenceInit* init) override { return NewPresence<T>(RecordFor(init)); }
    u64 InstanceSize() const override { return sizeof(T); }
    bool ProductIsKindOf(CSymbol64 category, CSymbol64 cls) const override { return T::IsKindOfType(category, cls); }

private:
    // The record T is built from: init, or T's own record when null. A class that takes a record class of its own
    // is given init as one of that class, which the caller must have passed.
    static const auto& RecordFor(const CPresenceInit* init)
    {
        using TInit = std::remove_cvref_t<decltype(T::GetInit())>;
        if constexpr (std::is_constructible_v<T, const CPresenceInit&>)
            return init != nullptr ? *init : static_cast<const CPresenceInit&>(T::GetInit());
        else
            return init != nullptr ? static_cast<const TInit&>(*init) : T::GetInit();
    }
};

// The factories filed under one class symbol of a category, most derived
// product first. Destroying the list unlinks the factories it still holds
// (they stay alive).
class CFactoryList : public CKeyT<CSymbol64>
{
public:
    // A list without factories, typed as CKeyT<T>.
    CFactoryList();
    ~CFactoryList() override;

    // The factories, head first.
    CLinkedList<CFactoryBase>& GetFactories() { return m_factories; }
    // The head factory, null when the list is empty.
    CFactoryBase* GetHead() const { return m_factories.GetHead(); }

private:
    CLinkedList<CFactoryBase> m_factories;
};

// The factory lists of one category symbol, keyed by class symbol.
class CFactoryCategory : public CKeyT<CSymbol64>
{
    ZYR_PRESENCE_TYPE(CFactoryCategory, CKeyT<CSymbol64>, true, "CFactoryCategory")

public:
    static constexpr u64 kListGrowStep = 64;

    // A category without lists; its array storage comes from the current allocator.
    explicit CFactoryCategory(const CPresenceInit& init = GetInit());
    // Deletes the lists it still holds, then leaves the array that owns it.
    ~CFactoryCategory() override;

    // The lists, sorted by class symbol.
    CKeyArray& GetLists() { return m_lists; }

private:
    CKeyArray m_lists;
};

// The process's registry of factories: categories keyed by category symbol,
// each holding factory lists keyed by class symbol. Objects are made by type
// pair through the head factory of the pair's list. The registry has no lock:
// installs, uninstalls and Clear run while no other thread uses it; Create may
// run on any thread between them.
class CFactoryRegistry
{
public:
    static constexpr u64 kCategoryGrowStep = 64;

    // An empty registry; its storage, categories and lists come from the current allocator.
    CFactoryRegistry();
    // Destroys every factory, list and category (Clear).
    ~CFactoryRegistry();
    CFactoryRegistry(const CFactoryRegistry&) = delete;
    CFactoryRegistry& operator=(const CFactoryRegistry&) = delete;

    // A new object made by the head factory of (categoryKey, classKey) from init (or its class's own record when
    // null), in memory from the thread's current allocator; null when no factory is filed there or it fails.
    CPresence* Create(CSymbol64 categoryKey, CSymbol64 classKey, const CPresenceInit* init = nullptr) const;
    // The factory of T filed under (categoryKey, classKey), made as a TFactory<T> and filed at its ordered place
    // from the current allocator when absent; one more reference either way. Null when memory for it runs out.
    template <class T, template <class> class TFactory = CFactory>
    TFactory<T>* InstallFactory(CSymbol64 categoryKey, CSymbol64 classKey);
    // Drops one installer reference of factory; true when it was the last, and the caller then uninstalls it.
    bool ReleaseReference(CFactoryBase* factory);
    // Locates the list of (categoryKey, classKey), making the category and the list when absent, and returns its
    // factory whose product pair is (productCategory, productClass), or null. *categoryIndex and *listIndex receive
    // the list's position, both ~0 when the category or the list could not be made.
    CFactoryBase* Find(CSymbol64 productCategory, CSymbol64 productClass, CSymbol64 categoryKey, CSymbol64 classKey,
                       u64* categoryIndex, u64* listIndex);
    // Links factory into the list at the given position in front of the first factory whose product it derives
    // from (or equals), else at the tail; false (nothing changed) for a position that names no list.
    bool Insert(CFactoryBase* factory, u64 categoryIndex, u64 listIndex);
    // Destroys factory when it is filed under (categoryKey, classKey) and drops the list and the category when
    // they become empty; keys that name no list leave the factory alone.
    void Uninstall(CFactoryBase* factory, CSymbol64 categoryKey, CSymbol64 classKey);
    // Destroys every factory, list and category, whatever the reference counts.
    void Clear();

    // The list of (categoryKey, classKey), null when none is filed.
    CFactoryList* FindList(CSymbol64 categoryKey, CSymbol64 classKey) const;
    // Categories held.
    u64 GetCategoryCount() const { return m_categories.Count(); }

private:
    // The list at a position, null when the position names none.
    CFactoryList* ListAt(u64 categoryIndex, u64 listIndex) const;
    // Removes the list at a position when it holds no factory, then its category when it holds no list.
    void DropIfEmpty(u64 categoryIndex, u64 listIndex);
    // Destroys a factory and frees it through the allocator that made it.
    static void DestroyFactory(CFactoryBase* factory);

    CKeyArray m_categories;
};

// The process-wide factory registry, null until one is published.
CFactoryRegistry* GetFactoryRegistry();
// Publishes registry as the process-wide one (null withdraws it); plug-in modules receive their host's.
void SetFactoryRegistry(CFactoryRegistry* registry);

template <class T, template <class> class TFactory>
TFactory<T>* CFactoryRegistry::InstallFactory(CSymbol64 categoryKey, CSymbol64 classKey)
{
    static_assert(std::is_base_of_v<CFactoryBase, TFactory<T>>, "factory templates derive from CFactoryBase");
    const CSymbol64 productCategory = PresenceCategoryOf<T>();
    const CSymbol64 productClass = T::kTypeSymbol;
    u64 categoryIndex = ~0ull;
    u64 listIndex = ~0ull;
    CFactoryBase* factory = Find(productCategory, productClass, categoryKey, classKey, &categoryIndex, &listIndex);
    if (factory == nullptr)
    {
        if (categoryIndex == ~0ull)
            return nullptr;
        CAllocator* allocator = GetCurrentAllocator();
        void* memory = allocator != nullptr ? allocator->Allocate(sizeof(TFactory<T>)) : nullptr;
        if (memory == nullptr)
        {
            DropIfEmpty(categoryIndex, listIndex);
            return nullptr;
        }
        factory = new (memory) TFactory<T>();
        factory->m_allocator = allocator;
        factory->m_productCategory = productCategory;
        factory->m_productClass = productClass;
        Insert(factory, categoryIndex, listIndex);
    }
    ++factory->m_references;
    return static_cast<TFactory<T>*>(factory);
}
} // namespace NZyrEngine
