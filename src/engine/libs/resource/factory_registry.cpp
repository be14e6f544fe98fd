/*
 * Keeps factories in a two-level sorted map, category symbol then class symbol, and makes objects
 * through the head factory of the list found there. Installing goes through Find, which makes
 * missing levels, and Insert, which files derived products ahead of their ancestors, so the head
 * decides what a request creates. Releasing counts down first; the caller that drops the last
 * reference then calls Uninstall, which destroys the factory and prunes levels left empty.
 * Positions handed from Find to Insert or DropIfEmpty are plain indices, good only until the
 * arrays change.
 */
#include "resource/factory_registry.h"

namespace NZyrEngine
{
namespace
{
CFactoryRegistry* g_factoryRegistry = nullptr;
} // namespace

CFactoryList::CFactoryList() : CKeyT<CSymbol64>(CKeyT<CSymbol64>::GetInit()) {}

CFactoryList::~CFactoryList()
{
    // Factories still filed here outlive the list: leave them unlinked rather than pointing at freed memory.
    while (CFactoryBase* factory = m_factories.GetHead())
        factory->Unlink();
}

ZYR_PRESENCE_TYPE_DEFINE(CFactoryCategory)

CFactoryCategory::CFactoryCategory(const CPresenceInit& init) : CKeyT<CSymbol64>(init), m_lists(kListGrowStep) {}

CFactoryCategory::~CFactoryCategory() = default;

CFactoryRegistry::CFactoryRegistry() : m_categories(kCategoryGrowStep) {}

CFactoryRegistry::~CFactoryRegistry()
{
    Clear();
}

CFactoryList* CFactoryRegistry::FindList(CSymbol64 categoryKey, CSymbol64 classKey) const
{
    // The arrays are always kept in order, so the searches never need to sort and only read.
    u64 categoryIndex = 0;
    if (!m_categories.Search(categoryKey, &categoryIndex))
        return nullptr;
    auto* category = static_cast<CFactoryCategory*>(m_categories[categoryIndex]);
    u64 listIndex = 0;
    if (!category->GetLists().Search(classKey, &listIndex))
        return nullptr;
    return static_cast<CFactoryList*>(category->GetLists()[listIndex]);
}

CPresence* CFactoryRegistry::Create(CSymbol64 categoryKey, CSymbol64 classKey, const CPresenceInit* init) const
{
    CFactoryList* list = FindList(categoryKey, classKey);
    // A list can exist without a factory, because Find makes it before the caller has one to file,
    // so the head is tested as well as the list.
    CFactoryBase* factory = list != nullptr ? list->GetHead() : nullptr;
    return factory != nullptr ? factory->Create(init) : nullptr;
}

CFactoryBase* CFactoryRegistry::Find(CSymbol64 productCategory, CSymbol64 productClass, CSymbol64 categoryKey,
                                     CSymbol64 classKey, u64* categoryIndex, u64* listIndex)
{
    *categoryIndex = ~0ull;
    *listIndex = ~0ull;
    auto* category = m_categories.GetOrCreate<CFactoryCategory>(categoryKey);
    if (category == nullptr)
        return nullptr;
    // The position is looked up after GetOrCreate, because a newly made category takes its sorted
    // place and shifts those behind it.
    u64 foundCategory = 0;
    m_categories.LowerBound(categoryKey, &foundCategory);
    auto* list = category->GetLists().GetOrCreate<CFactoryList>(classKey);
    if (list == nullptr)
    {
        // The category may have been made just above and hold nothing. The list index ~0 is beyond
        // the count, so no list is touched, and a category that already holds other lists stays.
        DropIfEmpty(foundCategory, ~0ull);
        return nullptr;
    }
    u64 foundList = 0;
    category->GetLists().LowerBound(classKey, &foundList);
    *categoryIndex = foundCategory;
    *listIndex = foundList;
    for (CFactoryBase* factory = list->GetHead(); factory != nullptr; factory = factory->GetNext())
        if (factory->m_productCategory == productCategory && factory->m_productClass == productClass)
            return factory;
    return nullptr;
}

CFactoryList* CFactoryRegistry::ListAt(u64 categoryIndex, u64 listIndex) const
{
    if (categoryIndex >= m_categories.Count())
        return nullptr;
    auto* category = static_cast<CFactoryCategory*>(m_categories[categoryIndex]);
    if (listIndex >= category->GetLists().Count())
        return nullptr;
    return static_cast<CFactoryList*>(category->GetLists()[listIndex]);
}

bool CFactoryRegistry::Insert(CFactoryBase* factory, u64 categoryIndex, u64 listIndex)
{
    CFactoryList* list = ListAt(categoryIndex, listIndex);
    if (list == nullptr || factory == nullptr)
        return false;
    CLinkedList<CFactoryBase>& factories = list->GetFactories();
    // Stops at the first product the new one derives from. With C derived from B and B from A,
    // inserting B into [C, A] passes C, since B is no C, and lands before A, giving [C, B, A]. A
    // product related to none of them goes to the tail.
    for (CFactoryBase* other = factories.GetHead(); other != nullptr; other = other->GetNext())
    {
        if (other != factory && factory->ProductIsKindOf(other->m_productCategory, other->m_productClass))
        {
            factories.InsertBefore(factory, other);
            return true;
        }
    }
    factories.PushBack(factory);
    return true;
}

void CFactoryRegistry::DropIfEmpty(u64 categoryIndex, u64 listIndex)
{
    if (categoryIndex >= m_categories.Count())
        return;
    auto* category = static_cast<CFactoryCategory*>(m_categories[categoryIndex]);
    CKeyArray& lists = category->GetLists();
    // The list goes first, because the count tested below must already reflect its removal. Later
    // elements move down, so indices taken earlier no longer fit.
    if (listIndex < lists.Count() && static_cast<CFactoryList*>(lists[listIndex])->GetHead() == nullptr)
        lists.RemoveAt(listIndex);
    if (lists.Count() == 0)
        m_categories.RemoveAt(categoryIndex);
}

bool CFactoryRegistry::ReleaseReference(CFactoryBase* factory)
{
    // A count of zero gives false instead of wrapping round to the largest u64, so a surplus
    // release does not report a last reference again.
    if (factory == nullptr || factory->m_references == 0)
        return false;
    return --factory->m_references == 0;
}

void CFactoryRegistry::DestroyFactory(CFactoryBase* factory)
{
    // The allocator is read before the destructor runs, since the field ends with the object. The
    // destructor also takes the factory out of its list.
    CAllocator* allocator = factory->m_allocator != nullptr ? factory->m_allocator : GetCurrentAllocator();
    factory->~CFactoryBase();
    if (allocator != nullptr)
        allocator->Free(factory);
}

void CFactoryRegistry::Uninstall(CFactoryBase* factory, CSymbol64 categoryKey, CSymbol64 classKey)
{
    if (factory == nullptr)
        return;
    u64 categoryIndex = 0;
    if (!m_categories.LowerBound(categoryKey, &categoryIndex))
        return;
    auto* category = static_cast<CFactoryCategory*>(m_categories[categoryIndex]);
    u64 listIndex = 0;
    if (!category->GetLists().LowerBound(classKey, &listIndex))
        return;
    auto* list = static_cast<CFactoryList*>(category->GetLists()[listIndex]);
    // The keys may name a list other than the one the factory sits in; comparing the list
    // addresses keeps it from being destroyed under the wrong pair.
    if (factory->GetList() != &list->GetFactories())
        return;
    DestroyFactory(factory);
    DropIfEmpty(categoryIndex, listIndex);
}

void CFactoryRegistry::Clear()
{
    for (u64 c = 0; c < m_categories.Count(); ++c)
    {
        CKeyArray& lists = static_cast<CFactoryCategory*>(m_categories[c])->GetLists();
        for (u64 l = 0; l < lists.Count(); ++l)
        {
            CLinkedList<CFactoryBase>& factories = static_cast<CFactoryList*>(lists[l])->GetFactories();
            // The loop ends because destroying the head unlinks it and brings up the next factory.
            // It must run before DeleteAll: a list's destructor merely unlinks its factories, and
            // their memory would stay allocated.
            while (CFactoryBase* factory = factories.GetHead())
                DestroyFactory(factory);
        }
        lists.DeleteAll();
    }
    m_categories.DeleteAll();
}

CFactoryRegistry* GetFactoryRegistry()
{
    return g_factoryRegistry;
}

void SetFactoryRegistry(CFactoryRegistry* registry)
{
    // Only the pointer changes hands: replacing or withdrawing a registry destroys nothing, so its
    // lifetime stays with whoever made it.
    g_factoryRegistry = registry;
}
} // namespace NZyrEngine
