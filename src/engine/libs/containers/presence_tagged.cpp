/*
 * Gives presences a tag and a serial, and turns such a pair back into a pointer only while the
 * same object is still registered. The constructor enters the object in a shared table and the
 * destructor takes it out; Resolve looks the tag up and compares serials. Freed entries are
 * chained for reuse, and one spin lock guards the entries, the chain and the live count.
 * AttachPresenceReg has to come before the first object that needs a tag, since an object built
 * while there is no table is not registered.
 */
#include "containers/presence_tagged.h"

#include "base/spin_word.h"
#include "containers/shared_singleton.h"

namespace NZyrEngine
{
namespace
{
constinit CSharedThreadSingleton<CPresenceReg> g_presenceRegSingleton(ZYR_SYM("CPresenceReg"));

// The allocator that builds the tag table: the current one, else the default one.
CAllocator* TableAllocator()
{
    if (CAllocator* current = GetCurrentAllocator(); current != nullptr)
        return current;
    // Without an allocator set the result is null, and NewPresenceReg then makes no table.
    return GetAllocatorSet() != nullptr ? GetStandardAllocator(0) : nullptr;
}

// The table remembers the allocator that made it in the bytes in front of it.
struct alignas(16) STableBlock
{
    // The alignment rounds the struct up to 16 bytes, so the table behind it keeps the block's
    // 16-byte alignment.
    CAllocator* allocator;
};

CPresenceReg* NewPresenceReg()
{
    CAllocator* allocator = TableAllocator();
    if (allocator == nullptr)
        return nullptr;
    void* memory = allocator->Allocate(sizeof(STableBlock) + sizeof(CPresenceReg));
    if (memory == nullptr)
        return nullptr;
    static_cast<STableBlock*>(memory)->allocator = allocator;
    CAllocatorScope scope(allocator);
    return new (static_cast<u8*>(memory) + sizeof(STableBlock)) CPresenceReg();
}

void DeletePresenceReg(CPresenceReg* table)
{
    if (table == nullptr)
        return;
    // Steps back from the table to the start of the block, which is the address that has to be
    // freed.
    void* memory = reinterpret_cast<u8*>(table) - sizeof(STableBlock);
    CAllocator* allocator = static_cast<STableBlock*>(memory)->allocator;
    CAllocatorScope scope(allocator);
    table->~CPresenceReg();
    allocator->Free(memory);
}
} // namespace

CPresenceTagged::CPresenceTagged(const CPresenceInit& init) : CPresence(init)
{
    if (CPresenceReg* table = GetPresenceReg(); table != nullptr)
        table->Add(this);
}

CPresenceTagged::~CPresenceTagged()
{
    // An object that Add turned away has no entry to give back.
    if (m_tag != kNoTag)
    {
        if (CPresenceReg* table = GetPresenceReg(); table != nullptr)
            table->Remove(m_tag);
    }
    m_tag = kNoTag;
    m_serial = kNoTag;
}

bool CPresenceTagged::IsKindOf(CSymbol64 category, CSymbol64 cls) const
{
    return IsKindOfType(category, cls);
}

void CPresenceTagged::GetBaseType(CSymbol64* category, CSymbol64* cls, u64 depth) const
{
    GetBaseTypeOf(category, cls, depth);
}

const CPresenceTaggedInit& CPresenceTagged::GetInit()
{
    static const CPresenceTaggedInit init(kTypeSymbol, kTypeSymbol);
    return init;
}

bool CPresenceTagged::IsKindOfType(CSymbol64 category, CSymbol64 cls)
{
    return (category == kTypeSymbol && cls == kTypeSymbol) || CPresence::IsKindOfType(category, cls);
}

void CPresenceTagged::GetBaseTypeOf(CSymbol64* category, CSymbol64* cls, u64 depth)
{
    // Depth 0 is the direct parent, CPresence; depth 1 goes on to CPresence with 0, which writes
    // the empty pair.
    if (depth == 0)
    {
        *category = CPresence::kTypeSymbol;
        *cls = CPresence::kTypeSymbol;
        return;
    }
    CPresence::GetBaseTypeOf(category, cls, depth - 1);
}

CPresenceReg::CPresenceReg() : m_entries(kGrowStep) {}

void CPresenceReg::Add(CPresenceTagged* presence)
{
    CSpinWordGuard guard(m_lock);
    u32 index = m_freeHead;
    if (index == kNoTag)
    {
        // The last index must stay below kNoTag - 1 so that index + 1 is never the no-tag value.
        if (m_entries.Count() >= kNoTag - 1)
            return;
        const SEntry entry = {presence, kNoTag};
        // On failure the presence keeps the tag and serial it had, and the live count does not
        // change.
        if (m_entries.Add(entry) == nullptr)
            return;
        index = static_cast<u32>(m_entries.Count() - 1);
    }
    else
    {
        SEntry& entry = m_entries[index];
        m_freeHead = entry.nextFree;
        entry.nextFree = kNoTag;
        entry.presence = presence;
    }
    ++m_liveCount;
    // Tags are the index plus one, so 0 is never handed out: the entry at index 2 gets tag 3.
    presence->m_tag = index + 1;
    // Each registration takes a new serial, which tells apart objects that use the same entry in
    // turn.
    presence->m_serial = m_serial.fetch_add(1, std::memory_order_relaxed);
}

void CPresenceReg::Remove(u32 tag)
{
    CSpinWordGuard guard(m_lock);
    const u64 index = static_cast<u64>(tag) - 1;
    // The null test rejects a second removal, which would otherwise chain the entry twice and
    // lower the live count again.
    if (tag == 0 || index >= m_entries.Count() || m_entries[index].presence == nullptr)
        return;
    SEntry& entry = m_entries[index];
    // The entry freed last is reused first: after freeing index 0 and then 1, the next two adds
    // take 1 and then 0.
    entry.nextFree = m_freeHead;
    entry.presence = nullptr;
    m_freeHead = static_cast<u32>(index);
    --m_liveCount;
}

CPresenceTagged* CPresenceReg::Resolve(SPresenceHandle handle)
{
    if (handle.tag == kNoTag || handle.tag == 0)
        return nullptr;
    // The serial is compared under the lock: a presence being destroyed on another thread releases its entry
    // under the same lock before its memory goes, so a presence read here is still alive while it is checked.
    CSpinWordGuard guard(m_lock);
    const u64 index = static_cast<u64>(handle.tag) - 1;
    if (index >= m_entries.Count())
        return nullptr;
    CPresenceTagged* presence = m_entries[index].presence;
    // If tag 3 was issued with serial 7 and its entry now holds serial 9, the old handle gives
    // null. The lock ends on return, so the caller must keep the presence from being destroyed
    // while it uses the pointer.
    return presence != nullptr && presence->GetSerial() == handle.serial ? presence : nullptr;
}

u32 CPresenceReg::GetLiveCount()
{
    CSpinWordGuard guard(m_lock);
    return m_liveCount;
}

u64 CPresenceReg::GetEntryCount()
{
    CSpinWordGuard guard(m_lock);
    // Freed entries count too, because Remove keeps them for reuse.
    return m_entries.Count();
}

CPresenceReg* GetPresenceReg()
{
    return g_presenceRegSingleton.Get();
}

CPresenceReg* AttachPresenceReg()
{
    return g_presenceRegSingleton.Attach(CSharedThreadSingleton<CPresenceReg>::kAttachShared, &NewPresenceReg);
}

void DetachPresenceReg()
{
    // The deleter has to match NewPresenceReg: the table lies inside a larger block, so a plain
    // delete would free the wrong address.
    g_presenceRegSingleton.Detach(&DeletePresenceReg);
}
} // namespace NZyrEngine
