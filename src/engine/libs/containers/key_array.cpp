#include "containers/key_array.h"

#include "containers/sort.h"

namespace NZyrEngine
{
CKeyT<CSymbol64>::CKeyT(const CPresenceInit& init) : CPresence(init) {}

CKeyT<CSymbol64>::~CKeyT()
{
    if (m_owner != nullptr)
    {
        CKeyArray* owner = m_owner;
        m_owner = nullptr;
        owner->Forget(this);
    }
}

bool CKeyT<CSymbol64>::IsKindOf(CSymbol64 category, CSymbol64 cls) const
{
    return IsKindOfType(category, cls);
}

void CKeyT<CSymbol64>::GetBaseType(CSymbol64* category, CSymbol64* cls, u64 depth) const
{
    GetBaseTypeOf(category, cls, depth);
}

const CPresenceInit& CKeyT<CSymbol64>::GetInit()
{
    static const CPresenceInit init(kTypeSymbol, kTypeSymbol);
    return init;
}

bool CKeyT<CSymbol64>::IsKindOfType(CSymbol64 category, CSymbol64 cls)
{
    return (category == kTypeSymbol && cls == kTypeSymbol) || CPresence::IsKindOfType(category, cls);
}

void CKeyT<CSymbol64>::GetBaseTypeOf(CSymbol64* category, CSymbol64* cls, u64 depth)
{
    if (depth == 0)
    {
        *category = CPresence::kTypeSymbol;
        *cls = CPresence::kTypeSymbol;
        return;
    }
    CPresence::GetBaseTypeOf(category, cls, depth - 1);
}

void KeyedArraySort(CKeyT<CSymbol64>** pointers, u64 count)
{
    SortRecordsByKey(pointers, count, [](const CKeyT<CSymbol64>* element) { return element->GetKey().Signed(); });
}

bool CKeyArray::Search(CSymbol64 key, u64* index) const
{
    u64 lo = 0;
    u64 hi = entries.Count();
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        const i64 probe = entries[mid]->GetKey().Signed();
        if (probe < key.Signed())
            lo = mid + 1;
        else if (probe > key.Signed())
            hi = mid;
        else
        {
            *index = mid;
            return true;
        }
    }
    *index = lo;
    return false;
}

void CKeyArray::SortIfNeeded()
{
    if ((entries.flags & kArrayNeedsSort) == 0)
        return;
    KeyedArraySort(entries.Data(), entries.Count());
    entries.flags &= ~kArrayNeedsSort;
}

bool CKeyArray::LowerBound(CSymbol64 key, u64* index)
{
    SortIfNeeded();
    return Search(key, index);
}

i64 CKeyArray::Find(CSymbol64 key)
{
    u64 index = 0;
    return LowerBound(key, &index) ? static_cast<i64>(index) : -1;
}

void CKeyArray::RemoveAt(u64 index)
{
    if (index >= entries.Count())
        return;
    Element* element = entries[index];
    // The pointer leaves the array before the element's destructor runs, which may change the array itself.
    entries.RemoveAt(index);
    if (element != nullptr && element->m_owner != nullptr)
    {
        element->m_owner = nullptr;
        DestroyPresence(element);
    }
}

void CKeyArray::DeleteAll()
{
    while (entries.Count() != 0)
        RemoveAt(entries.Count() - 1);
    entries.flags &= ~kArrayNeedsSort;
}

void CKeyArray::Forget(Element* element)
{
    const i64 found = Find(element->GetKey());
    if (found >= 0 && entries[static_cast<u64>(found)] == element)
    {
        entries.RemoveAt(static_cast<u64>(found));
        return;
    }
    // Another entry shares the key: look for this very element.
    for (u64 i = 0; i < entries.Count(); ++i)
    {
        if (entries[i] == element)
        {
            entries.RemoveAt(i);
            return;
        }
    }
}
} // namespace NZyrEngine
