/*
 * Keeps a two-way mapping between a message/key pair and its index. m_pairs finds an entry by the
 * pair's sum, m_indices leads from an index back to that sum, and both tables change together. The
 * entries also form a list, linked by sum in order of insertion, which Insert extends, Unlink
 * mends and the size limit consumes from its old end. An index that Remove or Clear takes out is
 * queued in removed for the owner.
 */
#include "broadcast/message_dictionary.h"

namespace NZyrEngine
{
namespace
{
constexpr SSymbolHashTableSettings kTableSettings{0, 256};
} // namespace

SMessageDictionary::SMessageDictionary() : m_pairs(kTableSettings), m_indices(kTableSettings) {}

u64 SMessageDictionary::FindOrAdd(u64 message, u64 key)
{
    // A hit leaves the list order alone, so repeated use does not protect a pair from eviction.
    if (const SEntry* entry = m_pairs.FindEntry(message + key))
        return entry->index;
    const u64 index = nextIndex++;
    return Insert(index, message, key);
}

u64 SMessageDictionary::Insert(u64 index, u64 message, u64 key)
{
    const u64 sum = message + key;
    SEntry* entry = m_pairs.FindEntry(sum);
    if (entry != nullptr && entry->index != index)
    {
        Remove(entry->index);
        entry = nullptr;
    }
    // An index held by another pair (only a peer's malformed stream does this) leaves that pair first.
    if (const u64* holder = m_indices.FindEntry(index); holder != nullptr && *holder != sum)
        Remove(index);
    // Placing a pair again under its own index unlinks it first, so that it is relinked below as
    // the newest.
    if (entry != nullptr)
        Unlink(entry);
    else
    {
        entry = m_pairs.FindOrAdd(sum);
        u64* mapped = m_indices.FindOrAdd(index);
        if (entry == nullptr || mapped == nullptr)
        {
            // No node left: the pair stays unknown, which the codecs treat as a missing reference.
            m_pairs.Remove(sum);
            m_indices.Remove(index);
            return index;
        }
        *mapped = sum;
    }
    *entry = SEntry{index, 0, m_newest, message, key, 0};
    if (m_linked != 0)
    {
        entry->links = SEntry::kHasOlder;
        SEntry* previous = m_pairs.FindEntry(m_newest);
        previous->newer = sum;
        previous->links |= SEntry::kHasNewer;
    }
    else
        m_oldest = sum;
    m_newest = sum;
    ++m_linked;
    // Inserting pair 1024 makes the count exceed 1023, so the oldest pair goes.
    while (m_pairs.Count() > kMaxPairs)
        Remove(m_pairs.FindEntry(m_oldest)->index);
    return index;
}

void SMessageDictionary::Unlink(SEntry* entry)
{
    const u8 links = entry->links;
    if (links & SEntry::kHasNewer)
    {
        SEntry* newer = m_pairs.FindEntry(entry->newer);
        newer->older = entry->older;
        newer->links = static_cast<u8>((newer->links & ~SEntry::kHasOlder) | (links & SEntry::kHasOlder));
    }
    else
        m_newest = entry->older;
    if (links & SEntry::kHasOlder)
    {
        SEntry* older = m_pairs.FindEntry(entry->older);
        older->newer = entry->newer;
        older->links = static_cast<u8>((older->links & ~SEntry::kHasNewer) | (links & SEntry::kHasNewer));
    }
    else
        m_oldest = entry->newer;
    entry->links = 0;
    --m_linked;
}

void SMessageDictionary::Remove(u64 index)
{
    const u64* sum = m_indices.FindEntry(index);
    if (sum == nullptr)
        return;
    const u64 pair = *sum;
    // Unlinking comes first because it reads the entry's neighbour links, which go with the entry.
    Unlink(m_pairs.FindEntry(pair));
    m_pairs.Remove(pair);
    m_indices.Remove(index);
    removed.push_back(index);
}

bool SMessageDictionary::Lookup(u64 index, u64* message, u64* key)
{
    *message = kNone;
    *key = kNone;
    const u64* sum = m_indices.FindEntry(index);
    if (sum == nullptr)
        return false;
    const SEntry* entry = m_pairs.FindEntry(*sum);
    *message = entry->message;
    *key = entry->key;
    return true;
}

void SMessageDictionary::Clear()
{
    m_indices.ForEach([this](u64 index, u64&) { removed.push_back(index); });
    m_pairs.Clear();
    m_indices.Clear();
    // With no linked pair, the next Insert ignores the stale m_newest and sets m_oldest afresh.
    m_linked = 0;
}
} // namespace NZyrEngine
