#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence.h"

#include <atomic>

namespace NZyrEngine
{
// The tag value of a presence that holds no entry of the tag table.
constexpr u32 kNoTag = ~0u;

// A weak reference to a tagged presence: its 1-based table index and its serial.
struct SPresenceHandle
{
    u32 tag = kNoTag;
    u32 serial = kNoTag;
};

// The type record of a tagged presence class.
class CPresenceTaggedInit : public CPresenceInit
{
public:
    using CPresenceInit::CPresenceInit;
};

// A presence that holds, for its whole life, an entry of the process-wide tag
// table, so that others can keep its tag pair instead of a pointer and find
// out that it is gone.
class CPresenceTagged : public CPresence
{
public:
    static constexpr CSymbol64 kTypeSymbol = ZYR_SYM("CPresenceTagged");

    // Builds the presence and enters it in the calling thread's tag table (no tag when there is no table).
    explicit CPresenceTagged(const CPresenceInit& init = GetInit());
    // Releases the table entry when the presence holds one.
    ~CPresenceTagged() override;

    // True for (CPresenceTagged, CPresenceTagged), else as CPresence answers.
    bool IsKindOf(CSymbol64 category, CSymbol64 cls) const override;
    // Depth 0 gives (CPresence, CPresence); deeper levels ask CPresence.
    void GetBaseType(CSymbol64* category, CSymbol64* cls, u64 depth) const override;

    // The type record of CPresenceTagged, made on first use.
    static const CPresenceTaggedInit& GetInit();
    // The class's own IsKindOf test, without an object.
    static bool IsKindOfType(CSymbol64 category, CSymbol64 cls);
    // The class's own GetBaseType, without an object.
    static void GetBaseTypeOf(CSymbol64* category, CSymbol64* cls, u64 depth);

    // The 1-based table index, kNoTag when the presence holds no entry.
    u32 GetTag() const { return m_tag; }
    // The serial the table gave the presence, kNoTag when it holds no entry.
    u32 GetSerial() const { return m_serial; }
    // The tag pair as a handle.
    SPresenceHandle GetHandle() const { return {m_tag, m_serial}; }

private:
    friend class CPresenceReg;

    u32 m_tag = kNoTag;
    u32 m_serial = kNoTag;
};

// The process-wide tag table shared by every thread and plug-in module.
// Released entries are reused most-recently-freed first; serials are never
// reused (until the 32-bit counter wraps), so a reused entry does not
// validate an old tag.
class CPresenceReg
{
public:
    struct SEntry
    {
        CPresenceTagged* presence;
        u32 nextFree;
    };
    static constexpr u64 kGrowStep = 2048;

    // An empty table whose entries come from the current allocator.
    CPresenceReg();
    CPresenceReg(const CPresenceReg&) = delete;
    CPresenceReg& operator=(const CPresenceReg&) = delete;

    // Enters presence and sets its tag and serial; the tag stays kNoTag when the entries cannot grow.
    void Add(CPresenceTagged* presence);
    // Releases the entry of a 1-based tag; a tag past the table or of a free entry changes nothing.
    void Remove(u32 tag);
    // The live presence of a handle, null when its entry is empty, reused or past the table.
    CPresenceTagged* Resolve(SPresenceHandle handle);

    // Presences entered now.
    u32 GetLiveCount();
    // Entries of the table, free ones included.
    u64 GetEntryCount();
    // The serial the next entered presence gets.
    u32 GetNextSerial() const { return m_serial.load(std::memory_order_relaxed); }

private:
    CArray<SEntry> m_entries;
    u32 m_freeHead = kNoTag;
    u32 m_liveCount = 0;
    std::atomic<u32> m_serial{0};
    std::atomic<u32> m_lock{0};
};

// The tag table of the calling thread, falling back to the published shared one; null when none exists.
CPresenceReg* GetPresenceReg();
// Gives the calling thread the shared tag table, making and publishing it when none exists; null on failure.
CPresenceReg* AttachPresenceReg();
// Drops the calling thread's tag table, destroying the shared one when its last user leaves.
void DetachPresenceReg();
} // namespace NZyrEngine
