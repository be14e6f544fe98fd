/*
 * Owns the three script registries as globals and fills in the members of the registry template
 * that its header leaves out. CreateScriptRegistries must run before anything can be registered,
 * and the Register functions then append unsorted entries. The first lookup afterwards reaches
 * Sort, which orders the entries and builds the bucket index that Find reads. The free lookup
 * functions hide both a missing registry and an unknown symbol behind default functions, so their
 * callers get something to call in either case.
 */
#include "script/script_registry.h"

#include "memory/allocator.h"
#include "memory/allocator_set.h"
#include "script/script_pins.h"

#include <algorithm>
#include <new>

namespace NZyrEngine
{
namespace
{
CScriptExecutorRegistry* g_executors = nullptr;
CScriptInspectorRegistry* g_inspectors = nullptr;
CScriptExpressionRegistry* g_expressions = nullptr;
// Allocator of all three registry objects; it is also how DestroyScriptRegistries knows that there
// is something to tear down, even after a creation that stopped halfway.
CAllocator* g_registryAllocator = nullptr;

template <class T> T* MakeRegistry(CAllocator* allocator)
{
    void* memory = allocator->Allocate(sizeof(T));
    return memory != nullptr ? new (memory) T(allocator) : nullptr;
}

// Takes the global by reference so that it reads null afterwards; the destructor runs first
// because it frees the entry arrays.
template <class T> void DestroyRegistry(T*& registry)
{
    if (registry == nullptr)
        return;
    registry->~T();
    g_registryAllocator->Free(registry);
    registry = nullptr;
}
} // namespace

template <class TFn> bool CScriptRegistry<TFn>::Add(u64 key, TFn value)
{
    if (m_count == m_capacity)
    {
        // Capacity goes 0, 32, 64, 128: the fixed step counts only for the first growth, then it
        // doubles.
        const u64 capacity = m_capacity + std::max<u64>(kGrowStep, m_capacity);
        // A failed call leaves m_entries and m_capacity as they were, so the earlier entries stay
        // usable.
        void* grown = m_allocator->Reallocate(m_entries, capacity * sizeof(SScriptRegistryEntry<TFn>));
        if (grown == nullptr)
            return false;
        m_entries = static_cast<SScriptRegistryEntry<TFn>*>(grown);
        m_capacity = capacity;
    }
    m_entries[m_count++] = SScriptRegistryEntry<TFn>{static_cast<i64>(key), value};
    m_needsSorting.store(true, std::memory_order_release);
    return true;
}

template <class TFn> void CScriptRegistry<TFn>::Sort()
{
    CCriticalSectionScope lock(m_sortLock);
    // Checked again under the lock: a thread that waited here finds the flag cleared by the one
    // that sorted.
    if (!m_needsSorting.load(std::memory_order_acquire))
        return;
    // std::sort is not stable, so registration order does not decide which of two equal keys Find
    // returns.
    std::sort(m_entries, m_entries + m_count, [](const auto& a, const auto& b) { return a.key < b.key; });
    // About two buckets per entry, at most 2^16 of them.
    u32 bits = 1;
    // With 100 entries the loop stops at 8 bits, since 256 is the first power of two not below
    // 200.
    while ((1ull << bits) < 2 * m_count && bits < kMaxBucketBits)
        ++bits;
    const u64 buckets = 1ull << bits;
    // One slot more than there are buckets, because Find reads the start of the next bucket as its
    // end.
    void* starts = m_allocator->Reallocate(m_bucketStarts, (buckets + 1) * sizeof(u32));
    if (starts == nullptr)
    {
        // Without the index every lookup searches the whole array.
        if (m_bucketStarts != nullptr)
            m_allocator->Free(m_bucketStarts);
        m_bucketStarts = nullptr;
        m_needsSorting.store(false, std::memory_order_release);
        return;
    }
    m_bucketStarts = static_cast<u32*>(starts);
    // Must be set before the loop below, as BucketOf shifts by it; 8 bits give a shift of 56.
    m_bucketShift = 64 - bits;
    u64 entry = 0;
    for (u64 bucket = 0; bucket < buckets; ++bucket)
    {
        // The entry index only moves forward, so one walk fills all starts. Entries in buckets 0,
        // 0 and 3 of four give starts 0, 2, 2, 2 and the end 3; bucket 1 is then 2 - 2 = 0 entries
        // long.
        while (entry < m_count && BucketOf(m_entries[entry].key) < bucket)
            ++entry;
        m_bucketStarts[bucket] = static_cast<u32>(entry);
    }
    m_bucketStarts[buckets] = static_cast<u32>(m_count);
    // The release pairs with the acquire in Find: a thread that sees the flag clear also sees the
    // sorted array and its index.
    m_needsSorting.store(false, std::memory_order_release);
}

template <class TFn> void CScriptRegistry<TFn>::Free()
{
    if (m_entries != nullptr)
        m_allocator->Free(m_entries);
    if (m_bucketStarts != nullptr)
        m_allocator->Free(m_bucketStarts);
    m_entries = nullptr;
    m_bucketStarts = nullptr;
    m_capacity = 0;
    m_count = 0;
    m_needsSorting.store(false, std::memory_order_release);
}

// The members above are defined in this source file, so a registry of another function type needs
// its own line here.
template class CScriptRegistry<ScriptNodeExecuteFn>;
template class CScriptRegistry<ScriptNodeInspectFn>;
template class CScriptRegistry<ScriptExpressionFn>;

bool CreateScriptRegistries()
{
    // One pointer can stand for all three, because a partial creation is undone below.
    if (g_executors != nullptr)
        return true;
    CAllocator* allocator = GetCurrentAllocator();
    if (allocator == nullptr)
        return false;
    // Set before the registries are made, since the cleanup on failure returns early without it.
    g_registryAllocator = allocator;
    g_executors = MakeRegistry<CScriptExecutorRegistry>(allocator);
    g_inspectors = MakeRegistry<CScriptInspectorRegistry>(allocator);
    g_expressions = MakeRegistry<CScriptExpressionRegistry>(allocator);
    if (g_executors == nullptr || g_inspectors == nullptr || g_expressions == nullptr)
    {
        DestroyScriptRegistries();
        return false;
    }
    return true;
}

void DestroyScriptRegistries()
{
    if (g_registryAllocator == nullptr)
        return;
    DestroyRegistry(g_executors);
    DestroyRegistry(g_inspectors);
    DestroyRegistry(g_expressions);
    g_registryAllocator = nullptr;
}

CScriptExecutorRegistry* GetScriptExecutorRegistry()
{
    return g_executors;
}

CScriptInspectorRegistry* GetScriptInspectorRegistry()
{
    return g_inspectors;
}

CScriptExpressionRegistry* GetScriptExpressionRegistry()
{
    return g_expressions;
}

bool RegisterScriptNode(u64 symbol, ScriptNodeExecuteFn executor, ScriptNodeInspectFn inspector)
{
    if (g_executors == nullptr || g_inspectors == nullptr)
        return false;
    return g_executors->Add(symbol, executor) && g_inspectors->Add(symbol, inspector);
}

bool RegisterScriptExpression(u64 symbol, ScriptExpressionFn expression)
{
    return g_expressions != nullptr && g_expressions->Add(symbol, expression);
}

ScriptNodeExecuteFn FindScriptNodeExecutor(u64 symbol)
{
    // A null function stored under the symbol ends in the default as well.
    ScriptNodeExecuteFn found = g_executors != nullptr ? g_executors->Find(symbol) : nullptr;
    return found != nullptr ? found : &ScriptNodeReturnZero;
}

ScriptExpressionFn FindScriptExpression(u64 symbol)
{
    ScriptExpressionFn found = g_expressions != nullptr ? g_expressions->Find(symbol) : nullptr;
    return found != nullptr ? found : &ScriptEmptyExpression;
}

void InspectScriptNodePin(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter)
{
    *setter = &ScriptEmptySetter;
    *offset = 0;
    ScriptNodeInspectFn inspector = g_inspectors != nullptr ? g_inspectors->Find(node) : nullptr;
    if (inspector != nullptr)
        inspector(node, path, kind, offset, setter);
}

i64 ScriptNodeReturnZero(SScriptNodeState*, void*, void*, u64)
{
    return kScriptNodeFinished;
}

void ScriptEmptyExpression(void*, u64, ScriptValueWriteFn, ScriptValueReadFn) {}
} // namespace NZyrEngine
