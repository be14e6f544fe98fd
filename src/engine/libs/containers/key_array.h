#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence.h"

namespace NZyrEngine
{
class CKeyArray;

template <class TKey> class CKeyT;

// A presence that carries a symbol key and knows the sorted array that owns
// it. Destroying it takes it out of that array.
template <> class CKeyT<CSymbol64> : public CPresence
{
public:
    static constexpr CSymbol64 kTypeSymbol = ZYR_SYM("CKeyT<T>");

    // Builds the presence with the empty key and no owner.
    explicit CKeyT(const CPresenceInit& init = GetInit());
    // Removes the object's entry from its owner array (without deleting it again).
    ~CKeyT() override;

    // True for (CKeyT<T>, CKeyT<T>), else as CPresence answers.
    bool IsKindOf(CSymbol64 category, CSymbol64 cls) const override;
    // Depth 0 gives (CPresence, CPresence); deeper levels ask CPresence.
    void GetBaseType(CSymbol64* category, CSymbol64* cls, u64 depth) const override;

    // The type record of CKeyT<CSymbol64>, made on first use.
    static const CPresenceInit& GetInit();
    // The class's own IsKindOf test, without an object.
    static bool IsKindOfType(CSymbol64 category, CSymbol64 cls);
    // The class's own GetBaseType, without an object.
    static void GetBaseTypeOf(CSymbol64* category, CSymbol64* cls, u64 depth);

    // The key, the empty symbol until the owner array sets it.
    CSymbol64 GetKey() const { return m_key; }
    // The array that holds the object, null when none.
    CKeyArray* GetOwner() const { return m_owner; }

private:
    friend class CKeyArray;

    CSymbol64 m_key;
    CKeyArray* m_owner = nullptr;
};

// An array of keyed presences kept ascending by key (compared as signed
// 64-bit values) that owns its entries. The kArrayNeedsSort flag of the array
// makes the next search sort it first.
class CKeyArray
{
public:
    using Element = CKeyT<CSymbol64>;

    CArray<Element*> entries;

    // An empty array growing by growStep entries, with storage from the current allocator.
    explicit CKeyArray(u64 growStep = kDefaultArrayGrowStep) : entries(growStep) {}
    // Deletes every owned entry.
    ~CKeyArray() { DeleteAll(); }
    CKeyArray(const CKeyArray&) = delete;
    CKeyArray& operator=(const CKeyArray&) = delete;

    // Binary search without sorting: true with the match's index, else false with the insertion position.
    bool Search(CSymbol64 key, u64* index) const;
    // Sorts the array when it is flagged as unsorted, then searches as Search does.
    bool LowerBound(CSymbol64 key, u64* index);
    // The index of key (sorting first when flagged), -1 when absent.
    i64 Find(CSymbol64 key);
    // Sorts the entries by key when flagged and clears the flag.
    void SortIfNeeded();
    // Removes entry index and deletes it when it still has an owner; an index past the end changes nothing.
    void RemoveAt(u64 index);
    // Deletes every owned entry, empties the array and clears its unsorted flag.
    void DeleteAll();
    // The entry of key, made with the current allocator from args and inserted in order when absent; null when
    // it cannot be made or inserted.
    template <class T, class... TArgs> T* GetOrCreate(CSymbol64 key, TArgs&&... args);

    // Entries in the array.
    u64 Count() const { return entries.Count(); }
    // Entry index.
    Element* operator[](u64 index) const { return entries[index]; }

private:
    friend class CKeyT<CSymbol64>;

    // Drops element's pointer from the array without deleting the element.
    void Forget(Element* element);
};

// The index of key in array (sorting first when flagged), -1 when absent.
inline i64 KeyedArrayFind(CKeyArray& array, CSymbol64 key)
{
    return array.Find(key);
}
// Binary search of array: true with the match's index, else false with the insertion position.
inline bool KeyedArraySearch(const CKeyArray& array, CSymbol64 key, u64* index)
{
    return array.Search(key, index);
}
// Sorts count keyed presence pointers ascending by their keys (signed).
void KeyedArraySort(CKeyT<CSymbol64>** pointers, u64 count);
// Removes entry index of array, deleting it when it still has an owner; an index past the end changes nothing.
inline void KeyedArrayRemoveAt(CKeyArray& array, u64 index)
{
    array.RemoveAt(index);
}

template <class T, class... TArgs> T* CKeyArray::GetOrCreate(CSymbol64 key, TArgs&&... args)
{
    u64 index = 0;
    if (LowerBound(key, &index))
        return static_cast<T*>(entries[index]);
    T* element = NewPresence<T>(std::forward<TArgs>(args)...);
    if (element == nullptr)
        return nullptr;
    Element* keyed = element;
    keyed->m_key = key;
    keyed->m_owner = this;
    if (!entries.InsertAt(index, keyed))
    {
        keyed->m_owner = nullptr;
        DestroyPresence(element);
        return nullptr;
    }
    return element;
}
} // namespace NZyrEngine
