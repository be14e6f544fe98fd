// The three process-wide script registries (node executors, node
// inspectors, expressions) and their lookups, which compiled modules reach
// through their bindings table.
//
// A registry is a flat array of (key, function) entries. Registering appends
// and marks the array unsorted; the first lookup after that sorts it by key
// as a signed 64-bit integer and every lookup is a binary search, so the sort
// is paid once after the registrations. The sort also builds a bucket index:
// for each value of the key's top bits (sign bit flipped, so that they follow
// the signed order) the first entry that has them. Keys are symbol hashes,
// spread evenly, so a lookup reads the two bounds of its bucket and searches
// the one or two entries between them instead of the whole array. The array grows by max(32, capacity)
// entries. A key registered twice keeps both entries and a lookup finds one
// of them. Registrations run on one thread with no lookup under way; lookups
// may come from any thread (modules look nodes up while their archives load),
// and the sort that the first of them makes is taken by one thread under a
// lock while the others wait for it.
#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "script/script_context.h"

#include <atomic>

namespace NZyrEngine
{
class CAllocator;

// One registry entry: 16 bytes.
template <class TFn> struct SScriptRegistryEntry
{
    i64 key;
    TFn value;
};

// A lazily sorted array of (symbol, function) entries; storage comes from the allocator it was made with.
template <class TFn> class CScriptRegistry
{
public:
    static constexpr u64 kGrowStep = 32;
    static constexpr u32 kMaxBucketBits = 16;

    explicit CScriptRegistry(CAllocator* allocator) : m_allocator(allocator) {}
    ~CScriptRegistry() { Free(); }
    CScriptRegistry(const CScriptRegistry&) = delete;
    CScriptRegistry& operator=(const CScriptRegistry&) = delete;

    // Appends (key, value); false (nothing added) when memory runs out.
    bool Add(u64 key, TFn value);
    // The function of key, or null when the registry has no entry for it (sorts first when needed).
    TFn Find(u64 key);
    // Frees the storage; the registry is empty afterwards.
    void Free();
    // Sorts the entries by key as signed 64-bit integers and clears the needs-sorting flag; a sort already made by
    // another thread while this one waited for the lock is not made again.
    void Sort();

    u64 Count() const { return m_count; }
    u64 Capacity() const { return m_capacity; }
    bool NeedsSorting() const { return m_needsSorting.load(std::memory_order_acquire); }

private:
    // The bucket of a key: its top bits after flipping the sign bit.
    u64 BucketOf(i64 key) const { return (static_cast<u64>(key) ^ (1ull << 63)) >> m_bucketShift; }

    CAllocator* m_allocator;
    SScriptRegistryEntry<TFn>* m_entries = nullptr;
    // Index of the first entry of every bucket, and the count after the last; null when it could not be made.
    u32* m_bucketStarts = nullptr;
    u32 m_bucketShift = 63;
    u64 m_capacity = 0;
    u64 m_count = 0;
    // Set by Add; cleared (release) only once the sorted array and its index are complete.
    std::atomic<bool> m_needsSorting{false};
    // Held while sorting, so that lookups from several threads sort once.
    CCriticalSection m_sortLock;
};

// Branch-free binary search for the last entry whose key is at most the wanted one: the halving step is a
// conditional move, so every lookup costs the same few loads whatever the key.
template <class TFn> inline TFn CScriptRegistry<TFn>::Find(u64 key)
{
    if (m_count == 0)
        return nullptr;
    if (m_needsSorting.load(std::memory_order_acquire)) [[unlikely]]
        Sort();
    const i64 wanted = static_cast<i64>(key);
    const SScriptRegistryEntry<TFn>* base = m_entries;
    u64 remaining = m_count;
    if (m_bucketStarts != nullptr)
    {
        const u64 bucket = BucketOf(wanted);
        base += m_bucketStarts[bucket];
        remaining = m_bucketStarts[bucket + 1] - m_bucketStarts[bucket];
        if (remaining == 0)
            return nullptr;
    }
    while (remaining > 1)
    {
        const u64 half = remaining / 2;
        base = base[half].key <= wanted ? base + half : base;
        remaining -= half;
    }
    return base->key == wanted ? base->value : nullptr;
}

using CScriptExecutorRegistry = CScriptRegistry<ScriptNodeExecuteFn>;
using CScriptInspectorRegistry = CScriptRegistry<ScriptNodeInspectFn>;
using CScriptExpressionRegistry = CScriptRegistry<ScriptExpressionFn>;

// Creates the three registries from the calling thread's current allocator; false (none made) when memory runs
// out. Registries that exist already are kept.
bool CreateScriptRegistries();
// Frees the three registries and their storage; the lookups then give their defaults.
void DestroyScriptRegistries();

// The registries, null before CreateScriptRegistries and after DestroyScriptRegistries.
CScriptExecutorRegistry* GetScriptExecutorRegistry();
CScriptInspectorRegistry* GetScriptInspectorRegistry();
CScriptExpressionRegistry* GetScriptExpressionRegistry();

// Files a node's executor and inspector under symbol; false when the registries do not exist or memory runs out.
bool RegisterScriptNode(u64 symbol, ScriptNodeExecuteFn executor, ScriptNodeInspectFn inspector);
// Files an expression under symbol; false when the registries do not exist or memory runs out.
bool RegisterScriptExpression(u64 symbol, ScriptExpressionFn expression);

// The executor of a node symbol, or ScriptNodeReturnZero for an unknown one.
ScriptNodeExecuteFn FindScriptNodeExecutor(u64 symbol);
// The expression of a symbol, or ScriptEmptyExpression for an unknown one.
ScriptExpressionFn FindScriptExpression(u64 symbol);
// Stores offset 0 and the empty setter, then lets the node's inspector (when the node is known) bind path.
void InspectScriptNodePin(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);

// The executor of unknown nodes: finishes at once in every state.
i64 ScriptNodeReturnZero(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
// The expression of unknown symbols: writes nothing.
void ScriptEmptyExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
} // namespace NZyrEngine
