/*
 * Loads resources from asset files on request and shares each one, by reference count, among those
 * who ask for the same class and asset. Creation searches the sorted entries; on a miss it reads
 * the primary and GPU files into a record, builds the resource from them and files the record at
 * the position the search gave. Release runs the other way: the last reference takes the entry
 * out, and then the record is destroyed. One spin lock guards the entries; it is held through a
 * whole creation but let go before a destruction.
 */
#include "resource/file_resource_table.h"

#include "base/spin_word.h"
#include "containers/error.h"
#include "containers/memory_config.h"
#include "containers/text.h"
#include "io/compression.h"
#include "memory/allocator_set.h"
#include "os/path_db.h"
#include "resource/resource.h"
#include "resource/resource_loader.h"

#include <new>

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kSoundBankClass = ZYR_SYM("CAuralSoundBankResource");

// The engine heap of a slot, or the current allocator when no allocator set is installed.
CAllocator* EngineHeap(u32 heap)
{
    if (GetAllocatorSet() != nullptr)
        if (CAllocator* allocator = GetStandardAllocator(heap); allocator != nullptr)
            return allocator;
    // Also reached when a set is installed but has no allocator in this slot.
    return GetCurrentAllocator();
}

// Frees a block through its allocator's aligned free and leaves it empty.
void FreeBlock(CAlignedMemBlock* block)
{
    if (block->data != nullptr && block->allocator != nullptr)
        block->allocator->FreeAligned(block->data);
    // Clearing the pointer makes a second call harmless: CreateResource empties the GPU block
    // early, and DestroyFileResourceRecord passes over the same block later. The allocator stays,
    // so the block can be filled again.
    block->data = nullptr;
    block->size = 0;
}

// Orders symbols by their signed values, so -1 comes before 1. Insertion and lookup both rely on
// this one order through Search; changing it for one of them would make filed entries unfindable.
i64 Compare(CSymbol64 a, CSymbol64 b)
{
    return a.Signed() < b.Signed() ? -1 : (a.Signed() > b.Signed() ? 1 : 0);
}
} // namespace

ErrCode LoadPrimaryAssetFile(const char* path, CAlignedMemBlock* out, const SResourceKey& key, CAllocator* allocator)
{
    // A block that brings its own allocator keeps it; the argument is just the fallback.
    if (out->allocator == nullptr)
        out->allocator = allocator;
    if (key.first != kSoundBankClass)
        return LoadCompressedFile(out, path);
    // Sound banks need a stricter alignment than the reader gives: copy them into a block of their own.
    CAlignedMemBlock loaded(allocator, kPrimaryAssetAlignment, 0);
    const ErrCode code = LoadCompressedFile(&loaded, path);
    if (code != kOk)
        return code;
    // The copy comes from the thread's current allocator, not from the argument. Within
    // CreateResource the two are the same, because the scope there makes the table's allocator
    // current.
    CAllocator* current = GetCurrentAllocator();
    void* data = current != nullptr ? current->AllocateAligned(kSoundBankAssetAlignment, loaded.size) : nullptr;
    if (data == nullptr)
        return ZYR_RAISE(kCodeError, "Out of memory for %llu bytes of the sound bank '%s'",
                         static_cast<unsigned long long>(loaded.size), path);
    MemCopy(data, loaded.data, loaded.size);
    // Old contents must go back through the old allocator, so this comes before the allocator
    // field is overwritten.
    FreeBlock(out);
    out->data = data;
    out->size = loaded.size;
    out->allocator = current;
    return kOk;
}

ErrCode LoadGpuAssetFile(const char* path, CAlignedMemBlock* out, CAllocator* allocator, CAllocator* gpuAllocator)
{
    CAlignedMemBlock loaded(allocator, kPrimaryAssetAlignment, 0);
    const ErrCode code = LoadCompressedFile(&loaded, path);
    if (code != kOk)
        return code;
    // Checked before the subtraction below, which would otherwise wrap round to a huge unsigned
    // size for a short file.
    if (loaded.size < kGpuAssetPrefixSize)
        return ZYR_RAISE(kDataError, "GPU asset file '%s' holds %llu bytes, fewer than its %llu-byte prefix", path,
                         static_cast<unsigned long long>(loaded.size),
                         static_cast<unsigned long long>(kGpuAssetPrefixSize));
    FreeBlock(out);
    const u64 size = loaded.size - kGpuAssetPrefixSize;
    // A file that holds just the prefix is valid and leaves the block empty, without asking the
    // GPU allocator for zero bytes.
    if (size == 0)
        return kOk;
    void* data = gpuAllocator != nullptr ? gpuAllocator->AllocateAligned(kGpuAssetAlignment, size) : nullptr;
    if (data == nullptr)
        return ZYR_RAISE(kCodeError, "Out of memory for %llu bytes of the GPU asset '%s'",
                         static_cast<unsigned long long>(size), path);
    // The prefix is left out of the copy, so the block starts with the data behind it. A file of
    // prefix size plus 100 bytes gives a block of 100.
    MemCopy(data, static_cast<const u8*>(loaded.data) + kGpuAssetPrefixSize, size);
    out->data = data;
    out->size = size;
    out->allocator = gpuAllocator;
    return kOk;
}

void DestroyFileResourceRecord(SFileResourceRecord* record)
{
    if (record == nullptr)
        return;
    // The resource goes before the primary block, because it was built from that data and may
    // still refer to it while it is being destroyed.
    DestroyResource(record->resource);
    record->resource = nullptr;
    FreeBlock(&record->primary);
    FreeBlock(&record->gpu);
    // Copied out first, since the record's own memory is freed through it after the destructor has
    // ended the field.
    CAllocator* allocator = record->allocator;
    record->~SFileResourceRecord();
    if (allocator != nullptr)
        allocator->Free(record);
}

// A null allocator falls back to the matching engine heap. The entries are built from m_allocator,
// so that member has to be declared ahead of m_entries.
CFileResourceTable::CFileResourceTable(CAllocator* allocator, CAllocator* gpuAllocator)
    : m_allocator(allocator != nullptr ? allocator : EngineHeap(kEngineHeapSystem)),
      m_gpuAllocator(gpuAllocator != nullptr ? gpuAllocator : EngineHeap(kEngineHeapGpu)),
      m_entries(SArrayParams{0, kEntryGrowStep, m_allocator})
{
}

CFileResourceTable::~CFileResourceTable() = default;

// Binary search by class, then by asset. On a miss, index receives the place where the key
// belongs: with three entries and a key between the second and third, mid 1 moves lo to 2, mid 2
// moves hi to 2, and the result is 2. It takes no lock itself; callers hold m_lock.
bool CFileResourceTable::Search(CSymbol64 cls, CSymbol64 asset, u64* index) const
{
    u64 lo = 0;
    u64 hi = m_entries.Count();
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        i64 order = Compare(m_entries[mid].cls, cls);
        if (order == 0)
            order = Compare(m_entries[mid].asset, asset);
        if (order < 0)
            lo = mid + 1;
        else if (order > 0)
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

bool CFileResourceTable::Contains(const SResourceKey& key)
{
    // The lock keeps the search off storage that a creation on another thread may be moving.
    CSpinWordGuard guard(m_lock);
    u64 index = 0;
    return Search(key.first, key.asset, &index);
}

u64 CFileResourceTable::GetResourceCount()
{
    CSpinWordGuard guard(m_lock);
    return m_entries.Count();
}

ErrCode CFileResourceTable::ReadAssetFiles(const SResourceKey& key, const SAssetTypes& types, SFileResourceRecord** out)
{
    *out = nullptr;
    void* memory = m_allocator != nullptr ? m_allocator->Allocate(sizeof(SFileResourceRecord)) : nullptr;
    if (memory == nullptr)
        return ZYR_RAISE(kCodeError, "Out of memory for the record of resource %s", CSymbol64::ToString(key.asset));
    auto* record = new (memory) SFileResourceRecord();
    record->allocator = m_allocator;
    record->primary.allocator = m_allocator;
    record->gpu.allocator = m_allocator;
    for (u32 variant = 0; variant < kAssetVariantCount; ++variant)
    {
        // An empty type means the resource has no file of this variant, and its block simply stays
        // empty.
        if (types.types[variant].IsEmpty())
            continue;
        char path[kPathCapacity];
        ErrCode code = CResourceLoader::ResolveAssetPath(types.types[variant], key.asset, path);
        if (code == kOk)
            code = variant == kAssetVariantPrimary ? LoadPrimaryAssetFile(path, &record->primary, key, m_allocator)
                                                   : LoadGpuAssetFile(path, &record->gpu, m_allocator, m_gpuAllocator);
        if (code != kOk)
        {
            // A failure in the second file also gives up what the first one loaded; the caller
            // sees a null record and the code.
            DestroyFileResourceRecord(record);
            return code;
        }
    }
    *out = record;
    return kOk;
}

ErrCode CFileResourceTable::CreateResource(const SResourceKey& key, const SAssetTypes& types, const CPresenceInit* init,
                                           CResource** out)
{
    *out = nullptr;
    // Held through reading and building, so two threads asking for the same key cannot both load
    // it, and the index found below is still right at InsertAt. The price is that other users of
    // the table wait for the file access.
    CSpinWordGuard guard(m_lock);
    u64 index = 0;
    // On a hit, types and init play no part: the caller shares the resource as it was first built.
    if (Search(key.first, key.asset, &index))
    {
        CResource* held = m_entries[index].record->resource;
        held->AddReference();
        *out = held;
        return kOk;
    }

    // The resource and its data come from the table's allocator.
    CAllocatorScope scope(m_allocator);
    SFileResourceRecord* record = nullptr;
    const ErrCode code = ReadAssetFiles(key, types, &record);
    if (code != kOk)
        return code;
    // These are views, not copies. The primary block stays with the record for as long as the
    // resource lives, whereas the GPU block is freed right after creation.
    const SAssetData primary = {record->primary.data, record->primary.size};
    const SAssetData gpu = {record->gpu.data, record->gpu.size};
    CResource* resource = CreateLoadedResource(key, primary, gpu, init, this);
    // The resource has taken what it needs of the GPU data during its Load.
    FreeBlock(&record->gpu);
    if (resource == nullptr)
    {
        DestroyFileResourceRecord(record);
        return ZYR_RAISE(kCodeError, "Unable to create resource %s with type %s", CSymbol64::ToString(key.asset),
                         CSymbol64::ToString(types.types[kAssetVariantPrimary]));
    }
    // Set before the insertion, so that the failure path below destroys the resource together with
    // its record.
    record->resource = resource;
    if (!m_entries.InsertAt(index, SEntry{key.first, key.asset, record}))
    {
        DestroyFileResourceRecord(record);
        return ZYR_RAISE(kCodeError, "Out of memory for the entry of resource %s", CSymbol64::ToString(key.asset));
    }
    // The caller's reference is taken under the lock, before another thread can find the new entry
    // and release it.
    resource->AddReference();
    *out = resource;
    return kOk;
}

void CFileResourceTable::ReleaseResource(CResource* resource)
{
    if (resource == nullptr)
        return;
    SFileResourceRecord* record = nullptr;
    {
        // CreateResource adds its references under this same lock, so a lookup cannot revive the
        // resource between the drop and the removal. A result of 2 leaves it filed; a result of 1
        // goes on to remove it.
        CSpinWordGuard guard(m_lock);
        // Another thread may have taken a reference since the caller decided to come here.
        if (resource->DropReference() > 1)
            return;
        u64 index = 0;
        // The failed search is tested first, because its index may equal the entry count and must
        // not be used to read an entry.
        if (!Search(resource->GetClass(), resource->GetAssetSymbol(), &index) ||
            m_entries[index].record->resource != resource)
        {
            // A class installed over the requested one is filed under the requested class's key: look for the
            // resource itself.
            index = m_entries.Count();
            for (u64 i = 0; i < m_entries.Count(); ++i)
                if (m_entries[i].record->resource == resource)
                    index = i;
            // An index still equal to the count means that no entry holds this resource, so the
            // table destroys nothing.
            if (index == m_entries.Count())
                return;
        }
        record = m_entries[index].record;
        m_entries.RemoveAt(index);
    }
    // Out of the table, nobody can reach the resource any more: destroy it without holding the lock, so that its
    // destructor may give back references of other resources of this table.
    DestroyFileResourceRecord(record);
}
} // namespace NZyrEngine
