// The three process-wide script registries (node executors, node
// inspectors, expressions) and their lookups, which compiled modules reach
// through their bindings table.
//
// A registry is a flat array of (key, function) entries. Registering appends
// and marks the array unsorted; the first lookup after that sorts it by key
// as a signed 64-bit integer and every lookup is a binary search, so the sort
// is paid once after the registrations. The array grows by max(32, capacity)
// entries. A key registered twice keeps both entries and a lookup finds one
// of them. There is no lock: registrations and the first lookup after them
// run on one thread, before any other thread looks up.
#pragma once

#include "base/types.h"
#include "script/script_context.h"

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

    u64 Count() const { return m_count; }
    u64 Capacity() const { return m_capacity; }
    bool NeedsSorting() const { return m_needsSorting; }

private:
    CAllocator* m_allocator;
    SScriptRegistryEntry<TFn>* m_entries = nullptr;
    u64 m_capacity = 0;
    u64 m_count = 0;
    bool m_needsSorting = false;
};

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
