// Fuzz target for the archive reader. Bit 0 of the first byte says whether a
// GPU file is present; when it is, the next two bytes give its length (cut to
// what is left) and the GPU file follows; the rest is the primary file. Each
// file lies in a block of exactly its size, so that a read past it is caught.
// Whatever the table reader accepts must hold up when every view is walked:
// ranges inside their blobs, entries naming ranges and sorted, patches inside
// their blob. Accepted archives then go through the archive resource's Load,
// the relocation of their pointers and the building of their lookup tables,
// with the engine's resource classes installed, so that the assets of their
// types reach each class's own loader.
#include "archive/archive.h"
#include "archive/archive_contents.h"
#include "archive/archive_toc.h"
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "font/ui_resource_types.h"
#include "io/mem_stream.h"
#include "os/path_db.h"
#include "resource/engine_resource_types.h"
#include "resource/factory_registry.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The engine's resource classes with the path database and the factory registry they register in, installed
// for the fuzzer's life as the engine installs them at start-up.
struct SEngineResourceClasses
{
    CPathDb paths;
    CFactoryRegistry registry;

    SEngineResourceClasses()
    {
        SetPathDb(&paths);
        SetFactoryRegistry(&registry);
        InstallEngineResourceTypes();
        InstallArchiveResource();
        InstallUIResourceTypes();
    }
    ~SEngineResourceClasses()
    {
        UninstallUIResourceTypes();
        UninstallArchiveResource();
        UninstallEngineResourceTypes();
        SetFactoryRegistry(nullptr);
        SetPathDb(nullptr);
    }
};

// Keeps the walk's reads from being optimised away.
volatile u64 g_sink = 0;

// Reads every byte of every range and the 8 bytes of every patch, and checks the reader's promises.
void Walk(const SArchiveTables& tables)
{
    u64 sum = 0;
    for (u32 variant = 0; variant < kArchiveVariantCount; ++variant)
    {
        const SArchiveToc& toc = tables.tocs[variant];
        const u8* blob = tables.blobs[variant];
        for (u64 i = 0; i < toc.ranges.Count(); ++i)
        {
            const SArchiveDataRange range = toc.ranges[i];
            FuzzCheck(static_cast<u64>(range.offset) + range.size <= tables.blobSizes[variant]);
            if (blob != nullptr)
                for (u32 b = 0; b < range.size; ++b)
                    sum += blob[range.offset + b];
        }
        for (u64 i = 0; i < toc.entries.Count(); ++i)
        {
            FuzzCheck(toc.entries[i].index < toc.ranges.Count());
            if (i != 0)
            {
                const i64 ta = static_cast<i64>(toc.entries[i - 1].type);
                const i64 tb = static_cast<i64>(toc.entries[i].type);
                FuzzCheck(ta < tb || (ta == tb && static_cast<i64>(toc.entries[i - 1].symbol) <
                                                      static_cast<i64>(toc.entries[i].symbol)));
            }
        }
        for (u64 i = 0; i < toc.fixups.Count(); ++i)
        {
            const SArchiveFixup fixup = toc.fixups[i];
            FuzzCheck(fixup.targetVariant < kArchiveVariantCount);
            FuzzCheck(static_cast<u64>(fixup.patchOffset) + 8 <= tables.blobSizes[variant]);
            if (blob != nullptr)
                for (u32 b = 0; b < 8; ++b)
                    sum += blob[fixup.patchOffset + b];
        }
        for (u64 i = 0; i < toc.dependencies.Count(); ++i)
            sum += toc.dependencies[i].symbol;
        for (u64 i = 0; i < toc.versions.Count(); ++i)
            sum += toc.versions[i].version;
    }
    g_sink = sum;
}

// Loads the archive as the loader would (without a loader: no dependencies are requested) and completes it.
void LoadAndComplete(std::vector<u8>& primaryFile, std::vector<u8>& gpuFile)
{
    CArchiveResource archive;
    archive.SetAssetSymbol(CSymbol64(0xF022));
    CMemStream streams[kAssetVariantCount];
    streams[0].Bind(primaryFile.data(), primaryFile.size(), true);
    if (!gpuFile.empty())
        streams[1].Bind(gpuFile.data(), gpuFile.size(), true);
    ErrCode code = archive.Load(streams);
    if (code == kOk)
        code = CreateArchiveResources(&archive.archive);
    if (code == kOk)
        code = BuildArchiveLookupTables(&archive.archive);
    if (code == kOk)
    {
        const CArray<SArchiveAssetEntry>& entries = archive.archive.tables.tocs[0].entries;
        for (u64 i = 0; i < entries.Count(); ++i)
        {
            const SResourceKey key = {CSymbol64(entries[i].type), CSymbol64(entries[i].symbol)};
            FuzzCheck(archive.archive.Contains(key));
            // Assets of an installed class were loaded by it and are found under their own key.
            const CResource* found = archive.archive.Find(key);
            FuzzCheck(found == nullptr || found->GetAssetSymbol() == key.asset);
        }
    }
    ReleaseError(&code);
    code = ReleaseArchiveResources(&archive.archive);
    ReleaseError(&code);
    archive.Unload();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    static SEngineResourceClasses classes;
    if (size < 1)
        return 0;
    const bool withGpu = (data[0] & 1) != 0;
    std::size_t at = 1;
    std::vector<u8> gpuFile;
    if (withGpu && size >= 3)
    {
        std::size_t length = static_cast<std::size_t>(data[1]) | (static_cast<std::size_t>(data[2]) << 8);
        at = 3;
        if (length > size - at)
            length = size - at;
        gpuFile.assign(data + at, data + at + length);
        at += length;
    }
    std::vector<u8> primaryFile(data + at, data + size);

    CMemStream primary;
    primary.Bind(primaryFile.empty() ? nullptr : primaryFile.data(), primaryFile.size(), true);
    CMemStream gpu;
    if (!gpuFile.empty())
        gpu.Bind(gpuFile.data(), gpuFile.size(), true);
    SArchiveTables tables;
    ErrCode code = ReadArchiveTables(&primary, &gpu, CSymbol64(0xF022), &tables);
    if (code == kOk)
    {
        FuzzCheck(primary.position <= primary.size);
        Walk(tables);
        tables.Clear();
        LoadAndComplete(primaryFile, gpuFile);
    }
    else
    {
        FuzzCheck(tables.blobs[0] == nullptr && tables.tocs[0].entries.Count() == 0);
        FuzzCheck(primary.position == 0 && gpu.position == 0);
        ReleaseError(&code);
    }
    tables.Clear();
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
