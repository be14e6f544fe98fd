#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "memory/allocator.h"
#include "resource/resource_table.h"

#include <atomic>

namespace NZyrEngine
{
// Alignments in bytes of loose asset data: primary data, sound-bank data and GPU data.
constexpr u64 kPrimaryAssetAlignment = 16;
constexpr u64 kSoundBankAssetAlignment = 256;
constexpr u64 kGpuAssetAlignment = 32768;
// Bytes at the start of a GPU asset file that the reader skips.
constexpr u64 kGpuAssetPrefixSize = 4;

// What the file resource table keeps of one resource: the resource and the
// block of its primary data, which the resource reads in place for its whole
// life. The GPU block exists only while the resource loads.
struct SFileResourceRecord
{
    CResource* resource = nullptr;
    CAlignedMemBlock primary;
    CAlignedMemBlock gpu;
    CAllocator* allocator = nullptr;
};

// The resource table that makes resources from loose asset files, one file
// per asset and variant under the folder aliases of the class's asset types
// (optionally in the "COMPRESS" container). It keeps each resource, with its
// primary data, until its last reference is given back. Creation and release
// run under the table's spin lock, file reads and Load included, so loads
// through one table are serialised; a resource's Load therefore must not
// acquire resources through the same table.
class CFileResourceTable : public CResourceTable
{
public:
    static constexpr u64 kEntryGrowStep = 32;

    // An empty table whose records, data and resources come from allocator and whose GPU data comes from
    // gpuAllocator; null stands for the engine's "System" and "GPU" heaps.
    explicit CFileResourceTable(CAllocator* allocator = nullptr, CAllocator* gpuAllocator = nullptr);
    // Frees the entries' storage; resources still held are not destroyed (they are all released first).
    ~CFileResourceTable() override;

    // True when a resource is held under key {class symbol, asset symbol}.
    bool Contains(const SResourceKey& key) override;
    // The held resource of key, or a new one read from the loose files of types (a type left empty is skipped)
    // and loaded; one reference is taken for the caller inside the lock. Errors of the path, of the files and
    // "Unable to create resource %s with type %s" leave the table as it was and *out null.
    ErrCode CreateResource(const SResourceKey& key, const SAssetTypes& types, const CPresenceInit* init,
                           CResource** out) override;
    // Drops a reference inside the lock; with the last one the resource leaves the table and is destroyed with its
    // data (outside the lock).
    void ReleaseResource(CResource* resource) override;

    // Resources held now.
    u64 GetResourceCount();
    // The allocator of records, primary data and resources.
    CAllocator* GetAllocator() const { return m_allocator; }

private:
    struct SEntry
    {
        CSymbol64 cls;
        CSymbol64 asset;
        SFileResourceRecord* record;
    };

    // Binary search of the sorted entries: true with the index of key, else false with its insertion position.
    bool Search(CSymbol64 cls, CSymbol64 asset, u64* index) const;
    // Reads the files of types into a new record; 0 or the first error (no record then).
    ErrCode ReadAssetFiles(const SResourceKey& key, const SAssetTypes& types, SFileResourceRecord** out);

    CAllocator* m_allocator;
    CAllocator* m_gpuAllocator;
    CArray<SEntry> m_entries;
    std::atomic<u32> m_lock{0};
};

// Reads the primary file at path, expanded, into out: 16-byte aligned from out's allocator (allocator when
// out has none), or for the class CAuralSoundBankResource 256-byte aligned from the thread's current allocator.
ErrCode LoadPrimaryAssetFile(const char* path, CAlignedMemBlock* out, const SResourceKey& key, CAllocator* allocator);
// Reads the GPU file at path, expanded, through a temporary block of allocator and keeps the bytes after its 4-byte
// prefix in out, 32768-byte aligned from gpuAllocator; a file of exactly 4 bytes leaves out empty, a shorter one is
// bad data.
ErrCode LoadGpuAssetFile(const char* path, CAlignedMemBlock* out, CAllocator* allocator, CAllocator* gpuAllocator);
// Frees a record's resource (with its own allocator current), its blocks and the record itself; null is ignored.
void DestroyFileResourceRecord(SFileResourceRecord* record);
} // namespace NZyrEngine
