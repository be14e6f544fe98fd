#pragma once

#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/testing/test_support.h"
#include "io/tests/io_test_support.h"
#include "memory/testing/test_allocator.h"
#include "os/path_db.h"
#include "resource/factory_installer.h"
#include "resource/file_resource_table.h"
#include "resource/resource.h"
#include "resource/resource_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace NZyrEngine
{
// A resource for tests: maps its primary data in place, copies its GPU data,
// and fails to load when the primary data starts with "fail". It counts the
// objects made and destroyed.
class CTestResource : public CResource
{
    ZYR_PRESENCE_TYPE(CTestResource, CResource, false, "CTestResource")
    ZYR_RESOURCE_ASSET_TYPES(7, kAssetMaskPrimary | kAssetMaskGpu)

public:
    static constexpr u64 kVersion = 7;

    explicit CTestResource(const CPresenceInit& init = GetInit());
    ~CTestResource() override;

    void Unload() override;
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
    void PostLoad() override { ++postLoads; }

    // The primary bytes as text.
    std::string Primary() const { return std::string(static_cast<const char*>(mapped), mappedSize); }

    const void* mapped = nullptr;
    u64 mappedSize = 0;
    std::string gpu;
    const void* gpuAddress = nullptr;
    int postLoads = 0;

    static std::atomic<int> made;
    static std::atomic<int> destroyed;
};

// A class installed over CTestResource.
class CTestResourceU : public CTestResource
{
    ZYR_PRESENCE_TYPE(CTestResourceU, CTestResource, false, "CTestResourceU")

public:
    explicit CTestResourceU(const CPresenceInit& init = GetInit()) : CTestResource(init) {}
};

// Another class installed over CTestResource, unrelated to CTestResourceU.
class CTestResourceV : public CTestResource
{
    ZYR_PRESENCE_TYPE(CTestResourceV, CTestResource, false, "CTestResourceV")

public:
    explicit CTestResourceV(const CPresenceInit& init = GetInit()) : CTestResource(init) {}
};

// A class with a primary asset type only.
class CPrimaryOnlyResource : public CTestResource
{
    ZYR_PRESENCE_TYPE(CPrimaryOnlyResource, CResource, false, "CPrimaryOnlyResource")
    ZYR_RESOURCE_ASSET_TYPES(3, kAssetMaskPrimary)

public:
    explicit CPrimaryOnlyResource(const CPresenceInit& init = GetInit()) : CTestResource(init) {}
};

// A class without asset types.
class CNoAssetResource : public CTestResource
{
    ZYR_PRESENCE_TYPE(CNoAssetResource, CResource, false, "CNoAssetResource")
    ZYR_RESOURCE_ASSET_TYPES(1, 0)

public:
    explicit CNoAssetResource(const CPresenceInit& init = GetInit()) : CTestResource(init) {}
};

// A class whose data gets the sound banks' alignment.
class CSoundBankTestResource : public CTestResource
{
    ZYR_PRESENCE_TYPE(CSoundBankTestResource, CResource, false, "CAuralSoundBankResource")
    ZYR_RESOURCE_ASSET_TYPES(2, kAssetMaskPrimary)

public:
    explicit CSoundBankTestResource(const CPresenceInit& init = GetInit()) : CTestResource(init) {}
};

// The text of a symbol's 16 lowercase hexadecimal digits.
std::string Hex16(CSymbol64 symbol);

// Everything a resource test needs: an error database, a scratch data root with a path database over it, a
// published factory registry with the test classes installed, and a file resource table selected on the thread.
// allocator counts the table's allocations.
class CResourceTest : public CErrorDbTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes bytes as the loose file of asset under the type of a variant with plain file writes; the folders are
    // made as needed. An empty type gives nothing.
    void WriteAsset(u32 variant, CSymbol64 type, u64 version, CSymbol64 asset, const std::string& bytes);
    // Writes the primary and GPU files of a CTestResource asset (the GPU file gets a 4-byte prefix).
    void WriteTestAsset(CSymbol64 asset, const std::string& primary, const std::string& gpu);
    // Removes the loose file of asset under the type of a variant.
    void RemoveAsset(u32 variant, CSymbol64 type, u64 version, CSymbol64 asset);
    // The path where the loose file of asset lies under the type of a variant.
    std::string AssetPath(u32 variant, CSymbol64 type, u64 version, CSymbol64 asset) const;

    CScratchFolder scratch;
    CPathDb db;
    CPathDb* previousDb = nullptr;
    CTestAllocator allocator;
    std::unique_ptr<CFactoryRegistry> registry;
    std::unique_ptr<CFileResourceTable> table;
    std::unique_ptr<CFactoryInstaller<CTestResource>> testInstaller;
    std::unique_ptr<CFactoryInstaller<CPrimaryOnlyResource>> primaryOnlyInstaller;
    int madeBefore = 0;
    int destroyedBefore = 0;
};
} // namespace NZyrEngine
