/*
 * Finds device objects by key in sorted tables and creates them on a miss. A shader request
 * bisects its stage's table under the lock, then either raises the entry's use count or creates
 * the shader and inserts it where the search ended; ReleaseShader undoes one such request. Input
 * layouts take the same path without a count. Rasterizer and sampler states are first looked up in
 * a published snapshot without the lock, and a miss leads to a second look under the lock and a
 * grown copy. ReleaseAll has to run before destruction, which frees memory but releases no state.
 */
#include "gs/device_object_cache.h"

#include "memory/allocator_set.h"
#include "os/scoped_handles.h"

#include <cfloat>

namespace NZyrEngine
{
namespace
{
// Prefers the allocator given, then standard allocator 0, then the current allocator. The
// allocator set is tested first, so its standard allocator is not asked for before the set exists.
CAllocator* BookkeepingOr(CAllocator* given)
{
    if (given != nullptr)
        return given;
    return GetAllocatorSet() != nullptr ? GetStandardAllocator(0) : GetCurrentAllocator();
}

SArrayParams CacheTableParams(CAllocator* allocator)
{
    SArrayParams params;
    params.growStep = kDefaultArrayGrowStep;
    params.allocator = allocator;
    return params;
}

// Index of the first entry not below the key (entries sorted by less).
template <typename TEntry, typename TLess>
u64 LowerBound(const CArray<TEntry>& table, TLess less)
{
    // The answer stays within low to high. With keys 10, 20, 30 and a search for 25, middle 1 (20)
    // moves low to 2, middle 2 (30) moves high to 2, and 2 is returned: the place where 25
    // belongs. A result equal to Count() means that no entry reaches the key, so callers test the
    // index before they read.
    u64 low = 0;
    u64 high = table.Count();
    while (low < high)
    {
        const u64 middle = low + (high - low) / 2;
        if (less(table[middle]))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// A value of 5 or more falls to index 0, which keeps the result inside m_shaders. The public
// methods that take a stage deal with Compute before they get here, so it does not reach another
// stage's table.
u32 StageIndex(EGsStage stage)
{
    return static_cast<u32>(stage) < 5 ? static_cast<u32>(stage) : 0;
}
} // namespace

// BookkeepingOr is called again for each member because members are initialised in declaration
// order and m_allocator is declared after the tables; reading it in their initialisers would read
// an unset pointer.
CGDeviceObjectCache::CGDeviceObjectCache(CAllocator* bookkeeping)
    : m_inputLayouts(CacheTableParams(BookkeepingOr(bookkeeping))),
      m_shaders{CArray<SShaderEntry>(CacheTableParams(BookkeepingOr(bookkeeping))),
                CArray<SShaderEntry>(CacheTableParams(BookkeepingOr(bookkeeping))),
                CArray<SShaderEntry>(CacheTableParams(BookkeepingOr(bookkeeping))),
                CArray<SShaderEntry>(CacheTableParams(BookkeepingOr(bookkeeping))),
                CArray<SShaderEntry>(CacheTableParams(BookkeepingOr(bookkeeping)))},
      m_allocator(BookkeepingOr(bookkeeping)),
      m_lock(BookkeepingOr(bookkeeping))
{
    // The retired lists were default-constructed; m_allocator is set by now, so they can take
    // their real parameters.
    m_rasterizerStates.retired = CArray<const SStateSnapshot*>(CacheTableParams(m_allocator));
    m_samplerStates.retired = CArray<const SStateSnapshot*>(CacheTableParams(m_allocator));
}

CGDeviceObjectCache::~CGDeviceObjectCache()
{
    // The states are expected to be released already; only the snapshots' memory goes here.
    for (SStateTable* table : {&m_rasterizerStates, &m_samplerStates})
    {
        for (const SStateSnapshot* snapshot : table->retired)
            m_allocator->Free(const_cast<SStateSnapshot*>(snapshot));
        // The current snapshot joins the retired list only when a newer one replaces it, so it is
        // freed on its own.
        if (const SStateSnapshot* current = table->current.load(std::memory_order_relaxed))
            m_allocator->Free(const_cast<SStateSnapshot*>(current));
    }
}

GsResult CGDeviceObjectCache::CreateShadowSampler()
{
    if (gContext.device == nullptr)
        return kGsErrInvalidCall;
    SGsSamplerDesc desc{};
    desc.filter = kGsFilterComparison;
    desc.addressU = kGsAddressBorder;
    desc.addressV = kGsAddressBorder;
    desc.addressW = kGsAddressClamp;
    desc.maxAnisotropy = 1;
    desc.comparison = kGsComparisonLessEqual;
    // With less-equal, a border of 1 lets a reference depth up to 1 pass, so lookups outside the
    // map in U or V count as lit.
    for (f32& channel : desc.borderColour)
        channel = 1.0f;
    desc.maxLod = FLT_MAX;
    IGsState* sampler = nullptr;
    const GsResult result = gContext.device->CreateSamplerState(desc, &sampler);
    if (GsFailed(result))
        return result;
    // The old sampler goes only once the new one exists, so a failed call leaves the earlier
    // sampler in place.
    SafeRelease(&m_shadowSampler);
    m_shadowSampler = sampler;
    return kGsOk;
}

// The key alone decides a hit: bytecode and size are not compared, so a different code under a
// known key gets the first shader. On failure neither *out nor *created is written.
ErrCode CGDeviceObjectCache::FindOrCreateShader(EGsStage stage, const void* bytecode, u64 size, u32 key,
                                                SShaderEntry* out, u32* created)
{
    CArray<SShaderEntry>& table = m_shaders[StageIndex(stage)];
    const u64 index = LowerBound(table, [key](const SShaderEntry& entry) { return entry.key < key; });
    if (index < table.Count() && table[index].key == key)
    {
        // Sharing is counted in the table entry only; the interface's own reference count stays as
        // it is.
        ++table[index].refs;
        *out = table[index];
        *created = 0;
        return kOk;
    }
    // The count starts at 1 for the caller that caused the creation, so a single ReleaseShader
    // undoes it.
    SShaderEntry entry{key, SGVertexShaderObject{nullptr, nullptr, 0, key}, 1};
    ErrCode code = kOk;
    switch (stage)
    {
    case EGsStage::Vertex:
        code = CGRawInterface::CreateVertexShader(bytecode, size, &entry.shader);
        break;
    case EGsStage::Hull:
        code = CGRawInterface::CreateHullShader(bytecode, size, &entry.shader.data);
        break;
    case EGsStage::Domain:
        code = CGRawInterface::CreateDomainShader(bytecode, size, &entry.shader.data);
        break;
    case EGsStage::Geometry:
        code = CGRawInterface::CreateGeometryShader(bytecode, size, &entry.shader.data);
        break;
    // Pixel lands here; GetStageShader has already turned Compute away.
    default:
        code = CGRawInterface::CreatePixelShader(bytecode, size, &entry.shader.data);
        break;
    }
    if (code != kOk)
        return code;
    // CreateVertexShader was given the whole record, so the key is set again after it.
    entry.shader.key = key;
    // The lock has been held since the search, so index is still the right place and the table
    // stays sorted.
    if (!table.InsertAt(index, entry))
    {
        SafeRelease(&entry.shader.data);
        return ZYR_RAISE(kCodeError, "Out of memory for the shader table of the device object cache");
    }
    *out = entry;
    *created = 1;
    return kOk;
}

ErrCode CGDeviceObjectCache::GetVertexShader(const void* bytecode, u64 size, SGVertexShaderObject* shader, u32 key,
                                             u32* created)
{
    CSpinLockScope hold(m_lock);
    SShaderEntry entry{};
    const ErrCode code = FindOrCreateShader(EGsStage::Vertex, bytecode, size, key, &entry, created);
    // The copy shares the interface pointer and stays usable until the last ReleaseShader for the
    // key.
    if (code == kOk)
        *shader = entry.shader;
    return code;
}

ErrCode CGDeviceObjectCache::GetStageShader(EGsStage stage, const void* bytecode, u64 size, u32 key,
                                            IGsShader** shader, u32* created)
{
    // Vertex shaders go through GetVertexShader because this signature returns the interface alone
    // and would lose the rest of the record.
    if (stage == EGsStage::Vertex || stage == EGsStage::Compute)
        return ZYR_RAISE(kCodeError, "The device object cache shares hull, domain, geometry and pixel shaders here");
    CSpinLockScope hold(m_lock);
    SShaderEntry entry{};
    const ErrCode code = FindOrCreateShader(stage, bytecode, size, key, &entry, created);
    if (code == kOk)
        *shader = entry.shader.data;
    return code;
}

// The interface released is the one in *shader, not the table's copy, so the caller must pass the
// pointer it got for this key. Two requests for key 7 give a count of 2: the first release lowers
// it to 1 and leaves *shader alone, the second removes the entry and releases the interface.
void CGDeviceObjectCache::ReleaseShader(EGsStage stage, u32 key, IGsShader** shader)
{
    if (stage == EGsStage::Compute)
        return;
    bool last = false;
    {
        CSpinLockScope hold(m_lock);
        CArray<SShaderEntry>& table = m_shaders[StageIndex(stage)];
        const u64 index = LowerBound(table, [key](const SShaderEntry& entry) { return entry.key < key; });
        if (index >= table.Count() || table[index].key != key)
            return;
        if (--table[index].refs == 0)
        {
            table.RemoveAt(index);
            last = true;
        }
    }
    // Runs after the spin lock is dropped, which keeps the hold short. The entry is already gone,
    // so a thread asking for the key meanwhile creates a new shader instead of receiving this one.
    if (last)
        SafeRelease(shader);
}

IGsState* CGDeviceObjectCache::GetInputLayout(const SGVertexLayout& layout, const void* bytecode, u64 size,
                                              u32 shaderKey)
{
    const u64 layoutKey = layout.GetKey();
    CSpinLockScope hold(m_lock);
    // Orders by layout key, then shader key: (5, 2), (5, 9), (6, 1). The insertion below relies on
    // the same order.
    const u64 index = LowerBound(m_inputLayouts, [layoutKey, shaderKey](const SLayoutEntry& entry) {
        return entry.layoutKey < layoutKey || (entry.layoutKey == layoutKey && entry.shaderKey < shaderKey);
    });
    if (index < m_inputLayouts.Count() && m_inputLayouts[index].layoutKey == layoutKey &&
        m_inputLayouts[index].shaderKey == shaderKey)
        return m_inputLayouts[index].layout;
    IGsState* made = layout.CreateInputLayout(gContext.device, bytecode, size);
    // If the table cannot grow, nothing would own the layout, so it is released and the caller
    // gets null; the next request tries again.
    if (!m_inputLayouts.InsertAt(index, SLayoutEntry{layoutKey, shaderKey, made}))
        SafeRelease(&made);
    return made;
}

namespace
{
// Bisection in a snapshot: the index of key, or where it would go.
template <typename TSnapshot>
u64 SnapshotIndex(const TSnapshot* snapshot, u64 key, bool* found)
{
    // A null snapshot counts as an empty table: index 0, not found.
    u64 low = 0;
    u64 high = snapshot != nullptr ? snapshot->count : 0;
    while (low < high)
    {
        const u64 middle = low + (high - low) / 2;
        if (snapshot->entries[middle].key < key)
            low = middle + 1;
        else
            high = middle;
    }
    *found = snapshot != nullptr && low < snapshot->count && snapshot->entries[low].key == key;
    return low;
}
} // namespace

template <typename TMake>
IGsState* CGDeviceObjectCache::FindOrCreateState(SStateTable& table, u64 key, TMake make)
{
    // Acquire: the entries of a snapshot are visible once its pointer is.
    bool found = false;
    const SStateSnapshot* snapshot = table.current.load(std::memory_order_acquire);
    u64 index = SnapshotIndex(snapshot, key, &found);
    if (found)
        return snapshot->entries[index].state;

    CSpinLockScope hold(m_lock);
    // Another thread may have published the key before the lock was taken; without this second
    // look it could be entered twice. Relaxed is enough because current is stored only under this
    // lock.
    snapshot = table.current.load(std::memory_order_relaxed);
    index = SnapshotIndex(snapshot, key, &found);
    if (found)
        return snapshot->entries[index].state;
    IGsState* made = nullptr;
    // Without a device make is not called, since it would use the device; the key is then stored
    // with null, as after a failed creation.
    if (gContext.device != nullptr && GsFailed(make(&made)))
        made = nullptr;
    const u64 count = snapshot != nullptr ? snapshot->count : 0;
    // The struct already holds one entry, so count more give room for count + 1.
    auto* grown = static_cast<SStateSnapshot*>(
        m_allocator != nullptr ? m_allocator->Allocate(sizeof(SStateSnapshot) + count * sizeof(SStateEntry)) : nullptr);
    // The steps that can fail come before publication, so a failure leaves the table as it was.
    // The old snapshot must be on the retired list before it is replaced, or its memory would be
    // lost.
    if (grown == nullptr || (snapshot != nullptr && table.retired.Add(snapshot) == nullptr))
    {
        if (grown != nullptr)
            m_allocator->Free(grown);
        SafeRelease(&made);
        return nullptr;
    }
    grown->count = count + 1;
    // Copies around the gap: with 3 entries and index 1, old entry 0 stays, the new one takes 1,
    // and old 1 and 2 move to 2 and 3.
    for (u64 i = 0; i < index; ++i)
        grown->entries[i] = snapshot->entries[i];
    grown->entries[index] = SStateEntry{key, made};
    for (u64 i = index; i < count; ++i)
        grown->entries[i + 1] = snapshot->entries[i];
    // Release: readers that see the new pointer see its entries.
    table.current.store(grown, std::memory_order_release);
    return made;
}

IGsState* CGDeviceObjectCache::GetRasterizerState(const SGRasterizerDesc& desc, u64* key)
{
    const u64 stateKey = desc.GetKey();
    // Written before the lookup, so the caller has the key even when the state comes back null.
    if (key != nullptr)
        *key = stateKey;
    return FindOrCreateState(m_rasterizerStates, stateKey, [&desc](IGsState** out) {
        return gContext.device->CreateRasterizerState(desc.ToDevice(), out);
    });
}

IGsState* CGDeviceObjectCache::GetSamplerState(const SGSamplerDesc& desc, u64* key)
{
    const u64 stateKey = desc.GetKey();
    if (key != nullptr)
        *key = stateKey;
    return FindOrCreateState(m_samplerStates, stateKey, [&desc](IGsState** out) {
        return gContext.device->CreateSamplerState(desc.ToDevice(), out);
    });
}

void CGDeviceObjectCache::ReleaseStates(SStateTable& table)
{
    // A snapshot repeats the entries of the one it replaced, so the current one lists every state
    // once. Releasing through the retired ones as well would release states twice.
    const SStateSnapshot* current = table.current.load(std::memory_order_relaxed);
    if (current != nullptr)
        for (u64 i = 0; i < current->count; ++i)
            if (IGsState* state = current->entries[i].state)
                state->Release();
    for (const SStateSnapshot* snapshot : table.retired)
        m_allocator->Free(const_cast<SStateSnapshot*>(snapshot));
    table.retired.RemoveAt(0, table.retired.Count());
    if (current != nullptr)
        m_allocator->Free(const_cast<SStateSnapshot*>(current));
    // Cleared so that the next lookup starts from an empty table and the destructor does not free
    // the snapshot again.
    table.current.store(nullptr, std::memory_order_release);
}

u64 CGDeviceObjectCache::CountStates(const SStateTable& table)
{
    const SStateSnapshot* current = table.current.load(std::memory_order_acquire);
    // Entries whose creation failed are counted too.
    return current != nullptr ? current->count : 0;
}

void CGDeviceObjectCache::ReleaseAll()
{
    // The getters hand out layouts and states without a reference for the caller, so pointers
    // obtained earlier must not be used after this.
    CSpinLockScope hold(m_lock);
    for (SLayoutEntry& entry : m_inputLayouts)
        SafeRelease(&entry.layout);
    m_inputLayouts.RemoveAt(0, m_inputLayouts.Count());
    ReleaseStates(m_rasterizerStates);
    ReleaseStates(m_samplerStates);
    SafeRelease(&m_shadowSampler);
}

u64 CGDeviceObjectCache::CountShaders(EGsStage stage)
{
    CSpinLockScope hold(m_lock);
    // Counts distinct keys, not their uses.
    return stage == EGsStage::Compute ? 0 : m_shaders[StageIndex(stage)].Count();
}

u64 CGDeviceObjectCache::CountInputLayouts()
{
    CSpinLockScope hold(m_lock);
    return m_inputLayouts.Count();
}

u64 CGDeviceObjectCache::CountRasterizerStates()
{
    return CountStates(m_rasterizerStates);
}

u64 CGDeviceObjectCache::CountSamplerStates()
{
    return CountStates(m_samplerStates);
}
} // namespace NZyrEngine
