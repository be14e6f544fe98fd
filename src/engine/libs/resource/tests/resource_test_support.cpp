/*
 * Implements the test resource that the other test classes derive from, and the fixture that
 * resource tests run in. SetUp publishes a path database, a factory registry and a current table,
 * and TearDown withdraws them in reverse, checking on the way that nothing is left over. The write
 * helpers place loose files under the scratch root that the path database points to.
 */
#include "resource/tests/resource_test_support.h"

#include "containers/text.h"
#include "io/mem_stream.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace NZyrEngine
{
// Neither counter is reset between tests, so SetUp notes their values as a baseline.
std::atomic<int> CTestResource::made{0};
std::atomic<int> CTestResource::destroyed{0};

ZYR_PRESENCE_TYPE_DEFINE(CTestResource)
ZYR_PRESENCE_TYPE_DEFINE(CTestResourceU)
ZYR_PRESENCE_TYPE_DEFINE(CTestResourceV)
ZYR_PRESENCE_TYPE_DEFINE(CPrimaryOnlyResource)
ZYR_PRESENCE_TYPE_DEFINE(CNoAssetResource)
ZYR_PRESENCE_TYPE_DEFINE(CSoundBankTestResource)

CTestResource::CTestResource(const CPresenceInit& init) : CResource(init)
{
    ++made;
}

CTestResource::~CTestResource()
{
    ++destroyed;
}

void CTestResource::Unload()
{
    mapped = nullptr;
    mappedSize = 0;
    gpu.clear();
}

ErrCode CTestResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    CMemStream& primary = streams[kAssetVariantPrimary];
    void* address = nullptr;
    const u64 size = primary.GetSize();
    // An empty primary stream is not mapped; Primary() then builds an empty text from a null
    // pointer and length 0.
    if (size != 0)
    {
        const ErrCode code = primary.Map(&address, size);
        if (code != kOk)
            return code;
    }
    mapped = address;
    mappedSize = size;
    // Primary() reads mapped and mappedSize, so both are set first. rfind from position 0 is a
    // prefix test: "failure" is refused, "a fail" is not.
    if (Primary().rfind("fail", 0) == 0)
        return ZYR_RAISE(kDataError, "Test resource told to fail");
    CMemStream& second = streams[kAssetVariantGpu];
    gpuAddress = second.data;
    gpu.assign(reinterpret_cast<const char*>(second.data), second.GetSize());
    return kOk;
}

std::string Hex16(CSymbol64 symbol)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(symbol.Value()));
    return text;
}

void CResourceTest::SetUp()
{
    CErrorDbTest::SetUp();
    ASSERT_TRUE(scratch.IsValid());
    CopyString512(db.roots[kRootDataWin7], (scratch.Path() + "/win7").c_str());
    CopyString512(db.roots[kRootNetCacheWin7], (scratch.Path() + "/netcache/win7").c_str());
    previousDb = GetPathDb();
    SetPathDb(&db);
    ASSERT_EQ(GetFactoryRegistry(), nullptr) << "an earlier test left a factory registry published";
    registry = std::make_unique<CFactoryRegistry>();
    SetFactoryRegistry(registry.get());
    // Installers add to the published registry and asset types add aliases to the published path
    // database, so both have to be in place first.
    testInstaller = std::make_unique<CFactoryInstaller<CTestResource>>();
    primaryOnlyInstaller = std::make_unique<CFactoryInstaller<CPrimaryOnlyResource>>();
    RegisterResourceAssetTypes<CTestResource>();
    RegisterResourceAssetTypes<CPrimaryOnlyResource>();
    table = std::make_unique<CFileResourceTable>(&allocator, &allocator);
    SetCurrentResourceTable(table.get());
    madeBefore = CTestResource::made.load();
    destroyedBefore = CTestResource::destroyed.load();
}

void CResourceTest::TearDown()
{
    SetCurrentResourceTable(nullptr);
    SetCurrentArchive(nullptr);
    EXPECT_EQ(table->GetResourceCount(), 0u) << "a test left resources in the table";
    // The table can hold storage for its entry list even when empty, so it has to go before the
    // allocator is checked for zero.
    table.reset();
    EXPECT_EQ(allocator.live, 0) << "the table's allocator still holds blocks";
    UnregisterResourceAssetTypes<CPrimaryOnlyResource>();
    UnregisterResourceAssetTypes<CTestResource>();
    EXPECT_EQ(db.aliases.Count(), 0u) << "asset type aliases outlived their registration";
    primaryOnlyInstaller.reset();
    testInstaller.reset();
    EXPECT_EQ(registry->GetCategoryCount(), 0u);
    SetFactoryRegistry(nullptr);
    registry.reset();
    SetPathDb(previousDb);
    CErrorDbTest::TearDown();
}

std::string CResourceTest::AssetPath(u32 variant, CSymbol64 type, u64 version, CSymbol64 asset) const
{
    // For the primary variant and version 7 this gives win7/primary/, the type's 16 digits, /v7/
    // and the asset's 16 digits. Any other variant goes under gpu.
    return scratch.Path() + "/win7/" + (variant == kAssetVariantPrimary ? "primary" : "gpu") + "/" + Hex16(type) +
           "/v" + std::to_string(version) + "/" + Hex16(asset);
}

void CResourceTest::WriteAsset(u32 variant, CSymbol64 type, u64 version, CSymbol64 asset, const std::string& bytes)
{
    // An empty type means the class has no such variant, so neither folder nor file is made.
    if (type.IsEmpty())
        return;
    const std::filesystem::path path = AssetPath(variant, type, version, asset);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
}

void CResourceTest::WriteTestAsset(CSymbol64 asset, const std::string& primary, const std::string& gpu)
{
    WriteAsset(kAssetVariantPrimary, CTestResource::GetFileTypeOf(kAssetVariantPrimary), CTestResource::kVersion, asset,
               primary);
    // A gpu text of "g" is stored as the five bytes PFX:g.
    WriteAsset(kAssetVariantGpu, CTestResource::GetFileTypeOf(kAssetVariantGpu), CTestResource::kVersion, asset,
               std::string("PFX:") + gpu);
}

void CResourceTest::RemoveAsset(u32 variant, CSymbol64 type, u64 version, CSymbol64 asset)
{
    std::filesystem::remove(AssetPath(variant, type, version, asset));
}
} // namespace NZyrEngine
