/*
 * Checks how asset type symbols are formed from class names and how they become folders in the
 * path database. The first test needs no database and works on symbols alone. The fixture tests
 * read the aliases and links of the registered test classes, then resolve asset paths through
 * them, and compare both with paths put together by hand. The last test removes the process's
 * database for its duration and restores it.
 */
#include "resource/asset_types.h"
#include "resource/resource_loader.h"
#include "resource/tests/resource_test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace NZyrEngine;

namespace
{
// A type symbol equals the hash of the whole joined name, so the results can be compared with
// symbols of literals such as CArchiveResourceWin7GPU.
TEST(AssetTypes, TypeSymbolsContinueTheClassNameWithThePlatformAndVariant)
{
    const CSymbol64 archive = ZYR_SYM("CArchiveResource");
    EXPECT_EQ(MakeAssetTypeSymbol(archive, kAssetVariantPrimary), ZYR_SYM("CArchiveResourceWin7"));
    EXPECT_EQ(MakeAssetTypeSymbol(archive, kAssetVariantGpu), ZYR_SYM("CArchiveResourceWin7GPU"));
    // Index 2 lies past the primary and GPU variants and gives the empty symbol.
    EXPECT_TRUE(MakeAssetTypeSymbol(archive, 2).IsEmpty());
    EXPECT_EQ(MakeAssetTypeCacheSymbol(ZYR_SYM("CArchiveResourceWin7")), ZYR_SYM("CArchiveResourceWin7_cache"));

    const SAssetTypes primaryOnly = MakeAssetTypes(archive, kAssetMaskPrimary);
    EXPECT_EQ(primaryOnly.types[kAssetVariantPrimary], ZYR_SYM("CArchiveResourceWin7"));
    EXPECT_TRUE(primaryOnly.types[kAssetVariantGpu].IsEmpty());
    EXPECT_EQ(CTestResource::GetFileTypeOf(kAssetVariantGpu), ZYR_SYM("CTestResourceWin7GPU"));
    EXPECT_TRUE(CPrimaryOnlyResource::GetFileTypeOf(kAssetVariantGpu).IsEmpty());
    EXPECT_TRUE(CNoAssetResource::GetFileTypeOf(kAssetVariantPrimary).IsEmpty());
    const CTestResourceU resource;
    EXPECT_EQ(resource.GetFileType(kAssetVariantPrimary), ZYR_SYM("CTestResourceWin7"));
    EXPECT_EQ(resource.GetVersion(), CTestResource::kVersion);
    // The qualified call bypasses virtual dispatch and reaches the base class's own answer, which
    // names no type.
    EXPECT_TRUE(resource.CResource::GetFileType(kAssetVariantPrimary).IsEmpty());
}

using AssetTypePaths = CResourceTest;

// Each alias must be root, folder, type hash and version in that order: the primary type of
// CTestResource ends in /win7/primary/, its 16 hex digits and /v7/.
TEST_F(AssetTypePaths, EachTypeGetsAFolderAliasAndACacheTwinLinkedToItsClass)
{
    const struct
    {
        CSymbol64 type;
        const char* root;
        const char* folder;
        u64 version;
    } cases[] = {
        {CTestResource::GetFileTypeOf(kAssetVariantPrimary), "/win7", "primary", 7},
        {CTestResource::GetFileTypeOf(kAssetVariantGpu), "/win7", "gpu", 7},
        {MakeAssetTypeCacheSymbol(CTestResource::GetFileTypeOf(kAssetVariantPrimary)), "/netcache/win7", "primary", 7},
        {CPrimaryOnlyResource::GetFileTypeOf(kAssetVariantPrimary), "/win7", "primary", 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.folder);
        const SPathAlias* alias = db.FindAlias(c.type);
        ASSERT_NE(alias, nullptr);
        EXPECT_EQ(alias->value, c.version);
        u64 linked = 0;
        EXPECT_TRUE(db.FindLink(c.type, &linked));
        std::string expected = scratch.Path() + c.root + "/" + c.folder + "/";
        // The cache twin differs from its type in the root alone; its folder carries the hash of
        // the type it mirrors. The lookup goes by position, so cases[2] has to stay the twin of
        // cases[0].
        const CSymbol64 folderType = c.type == cases[2].type ? cases[0].type : c.type;
        expected += Hex16(folderType) + "/v" + std::to_string(c.version) + "/";
        // The expected path is built with forward slashes, while the database stores backslashes;
        // the scratch directory's part is converted along with the rest.
        for (char& ch : expected)
            if (ch == '/')
                ch = '\\';
        EXPECT_EQ(std::string(alias->path), expected);
    }
    u64 linked = 0;
    ASSERT_TRUE(db.FindLink(CTestResource::GetFileTypeOf(kAssetVariantGpu), &linked));
    // The link of an asset type holds the symbol of the resource class, which leads from a file
    // type back to its class.
    EXPECT_EQ(linked, CTestResource::kTypeSymbol.Value());
    // Two types of CTestResource and one of CPrimaryOnlyResource, each with its cache twin.
    EXPECT_EQ(db.aliases.Count(), 6u);
    // A class registers only the variants it declares, so this well-formed GPU symbol has no
    // alias.
    EXPECT_EQ(db.FindAlias(MakeAssetTypeSymbol(CPrimaryOnlyResource::kTypeSymbol, kAssetVariantGpu)), nullptr);
}

TEST_F(AssetTypePaths, AssetPathsNameTheFileByItsSymbolInTheTypesFolder)
{
    const CSymbol64 asset = ZYR_SYM("level_one");
    char path[kPathCapacity];
    ASSERT_EQ(CResourceLoader::ResolveAssetPath(CTestResource::GetFileTypeOf(kAssetVariantGpu), asset, path), kOk);
    // The 7 is the version CTestResource is registered with; it selects the v7 folder and has to
    // follow the class's version.
    std::string expected = AssetPath(kAssetVariantGpu, CTestResource::GetFileTypeOf(kAssetVariantGpu), 7, asset);
    for (char& ch : expected)
        if (ch == '/')
            ch = '\\';
    EXPECT_EQ(std::string(path), expected);
}

TEST_F(AssetTypePaths, AnUnregisteredTypeHasNoPath)
{
    // The expected message spells out the type's name, so the name is made known for this test.
    CSymbolNames names({"CMysteryWin7"});
    char path[kPathCapacity];
    const ErrCode code = CResourceLoader::ResolveAssetPath(ZYR_SYM("CMysteryWin7"), ZYR_SYM("a"), path);
    EXPECT_TRUE(IsError(code, kCodeError, "Asset type CMysteryWin7 wasn't registered with CFileTypes"));
    // The buffer starts uninitialised, so this shows that a failed call leaves an empty string in
    // it.
    EXPECT_EQ(path[0], '\0');
}

// Two registrations add just two aliases, one type and its cache twin. The first removal only
// lowers the counts, so the alias is still found; the second takes both away.
TEST_F(AssetTypePaths, RegistrationsAreCountedAndUnregisteringGivesBackExactlyWhatWasRegistered)
{
    const u64 before = db.aliases.Count();
    RegisterResourceAssetTypes<CSoundBankTestResource>();
    RegisterResourceAssetTypes<CSoundBankTestResource>();
    EXPECT_EQ(db.aliases.Count(), before + 2);
    UnregisterResourceAssetTypes<CSoundBankTestResource>();
    EXPECT_NE(db.FindAlias(CSoundBankTestResource::GetFileTypeOf(kAssetVariantPrimary)), nullptr);
    UnregisterResourceAssetTypes<CSoundBankTestResource>();
    EXPECT_EQ(db.aliases.Count(), before);
    // The class symbol itself names no alias, and the test classes' types are untouched.
    EXPECT_EQ(db.FindAlias(CSoundBankTestResource::kTypeSymbol), nullptr);
    EXPECT_NE(db.FindAlias(CTestResource::GetFileTypeOf(kAssetVariantPrimary)), nullptr);

    // This lower-level pair adds and releases the folder aliases alone: the version is stored, but
    // no link to a class is made, as the failing FindLink below shows.
    EXPECT_TRUE(AddAssetTypePaths(CSoundBankTestResource::kTypeSymbol, kAssetVariantGpu, 9));
    u64 value = 0;
    EXPECT_TRUE(db.GetAliasValue(MakeAssetTypeSymbol(CSoundBankTestResource::kTypeSymbol, kAssetVariantGpu), &value));
    EXPECT_EQ(value, 9u);
    EXPECT_FALSE(db.FindLink(MakeAssetTypeSymbol(CSoundBankTestResource::kTypeSymbol, kAssetVariantGpu), &value));
    ReleaseAssetTypePaths(CSoundBankTestResource::kTypeSymbol, kAssetVariantGpu);
    EXPECT_EQ(db.aliases.Count(), before);
}

TEST(AssetTypesWithoutDatabase, RegistrationReportsThatNothingWasRegistered)
{
    // The database pointer is shared by the whole process, so the previous one is kept and put
    // back for the tests that follow.
    CPathDb* previous = GetPathDb();
    SetPathDb(nullptr);
    EXPECT_FALSE(RegisterAssetTypePaths(CTestResource::kTypeSymbol, ZYR_SYM("T"), 1, kAssetVariantPrimary));
    EXPECT_FALSE(AddAssetTypePaths(CTestResource::kTypeSymbol, kAssetVariantPrimary, 1));
    // It returns nothing to check; the test only needs the call to come back without a database.
    UnregisterAssetTypePaths(ZYR_SYM("T"));
    SetPathDb(previous);
}
} // namespace
