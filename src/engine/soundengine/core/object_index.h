#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

#include <atomic>

namespace NZyrEngine
{
class CAuIndexTable;

// The kinds of indexed objects: the table each lives in.
enum class EAuIndexKind : u32
{
    Node = 0,
    Bus = 1,
    State = 2,
    Event = 3,
    Action = 4,
    Layer = 5,
    Attenuation = 6,
    Modulator = 7,
    DynamicSequence = 8,
    DialogueEvent = 9,
    FxShareSet = 10,
    CustomFx = 11,
};
constexpr u32 kAuIndexTableCount = 12;
constexpr u32 kAuIndexBucketCount = 193;
// Ids with this bit are made by the engine at run time.
constexpr u32 kAuEngineMadeIdBit = 0x80000000u;

// Base of every object kept by id in the object index. The reference count starts at 1 (the creator's) and moves
// atomically without a lock; the last release takes the table's lock to take the object out of its table, destroys
// it and returns its memory to the default pool. A lookup under the table's lock never revives an object whose
// count reached 0 (it is on its way out). An object joins its table with AddToIndex once constructed.
class CAuIndexable
{
public:
    CAuIndexable(u32 id, EAuIndexKind kind) : m_id(id), m_kind(kind) {}
    virtual ~CAuIndexable() = default;
    CAuIndexable(const CAuIndexable&) = delete;
    CAuIndexable& operator=(const CAuIndexable&) = delete;

    // Adds a reference; returns the new count.
    virtual u32 AddRef();
    // Drops a reference; at 0 the object leaves its table and is destroyed. Returns the new count.
    virtual u32 Release();
    // The table the object lives in.
    EAuIndexKind Kind() const { return m_kind; }
    u32 Id() const { return m_id; }
    u32 RefCount() const { return m_refCount.load(std::memory_order_relaxed); }
    // Puts the object into its table of the object index (which must exist).
    void AddToIndex();

private:
    friend class CAuIndexTable;
    CAuIndexable* m_next = nullptr;
    u32 m_id;
    std::atomic<u32> m_refCount{1};
    EAuIndexKind m_kind;
};

// One table: 193 buckets by id, each a list, under one lock.
class CAuIndexTable
{
public:
    // The item with id with one more reference, or null.
    CAuIndexable* GetAndAddRef(u32 id);
    // Pushes the item at the head of its bucket and counts it.
    void Add(CAuIndexable* item);
    // Unlinks the item and uncounts it (nothing when it is not listed).
    void Remove(CAuIndexable* item);
    u32 Count() const { return m_count; }
    CCriticalSection& Lock() { return m_lock; }
    // Calls visit(item) for every item of bucket (for walks under the lock).
    template <typename Visit> void ForEachIn(u32 bucket, Visit visit)
    {
        for (CAuIndexable* item = m_buckets[bucket]; item;)
        {
            CAuIndexable* next = item->m_next;
            visit(item);
            item = next;
        }
    }

private:
    CCriticalSection m_lock;
    CAuIndexable* m_buckets[kAuIndexBucketCount] = {};
    u32 m_count = 0;
};

// A node's key: its id and whether it is a bus.
struct AuNodeKey
{
    u32 id;
    u8 isBus;
};

// Every indexed object of the sound hierarchy, in twelve tables, one per kind.
class CAuObjectIndex
{
public:
    // Every bucket empty, every count 0.
    AuResult Init();
    CAuIndexTable& Table(EAuIndexKind kind) { return m_tables[static_cast<u32>(kind)]; }
    CAuIndexTable& GetNodeTable(bool isBus) { return Table(isBus ? EAuIndexKind::Bus : EAuIndexKind::Node); }
    CAuIndexable* GetNodeAndAddRef(u32 id, bool isBus) { return GetNodeTable(isBus).GetAndAddRef(id); }
    CAuIndexable* GetNodeAndAddRefByKey(const AuNodeKey& key) { return GetNodeAndAddRef(key.id, key.isBus != 0); }
    // Releases every node and bus whose id has the top bit set (objects the engine made itself).
    void ReleaseEngineObjects();
    // Releases every dynamic sequence still in the index.
    void ReleaseDynamicSequences();

private:
    CAuIndexTable m_tables[kAuIndexTableCount];
};

// The one object index; null while the engine is not initialised.
extern CAuObjectIndex* g_auObjectIndex;
} // namespace NZyrEngine
