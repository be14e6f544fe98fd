/*
 * Checks how CResourceLoader chooses between the current archive and the current resource table,
 * how CResourceInstanceT keeps its flags and its single reference, and how the context classes
 * save and restore selections. The archive used here is a map that makes nothing and counts the
 * calls it gets, so a test can tell which source answered. The loader can search an archive only
 * through an installed lookup function. Tests on the CResourceTest fixture have their selections
 * cleared for them, while the plain context tests clear their own.
 */
#include "resource/resource_context.h"
#include "resource/resource_instance.h"
#include "resource/resource_loader.h"
#include "resource/tests/resource_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <utility>

// An archive stand-in for this test program, which links no archive library: it lists resources (or empty
// entries) by {primary type, asset} and keeps them.
namespace NZyrEngine
{
class CArchive : public CResourceLookupTable
{
public:
    // Counts an entry even when its pointer is null, whereas Find returns null both for such an
    // entry and for an unlisted one. Only the two together tell a listed but empty entry apart.
    bool Contains(const SResourceKey& key) override { return entries.count(Key(key)) != 0; }
    ErrCode CreateResource(const SResourceKey&, const SAssetTypes&, const CPresenceInit*, CResource**) override
    {
        ++creations;
        return ZYR_RAISE(kCodeError, "archives make nothing");
    }
    void ReleaseResource(CResource* resource) override
    {
        ++releases;
        resource->DropReference();
    }
    CResource* Find(const SResourceKey& key) override
    {
        const auto found = entries.find(Key(key));
        return found != entries.end() ? found->second : nullptr;
    }
    CSymbol64 GetTableSymbol() const override { return ZYR_SYM("fake_archive"); }

    static std::pair<u64, u64> Key(const SResourceKey& key) { return {key.first.Value(), key.asset.Value()}; }

    // The pointers are not owned: the tests list resources that live on their own stack.
    std::map<std::pair<u64, u64>, CResource*> entries;
    int creations = 0;
    int releases = 0;
};
} // namespace NZyrEngine

using namespace NZyrEngine;

namespace
{
CResourceLookupTable* LookupOf(CArchive* archive)
{
    return archive;
}

constexpr CSymbol64 kTest = CTestResource::kTypeSymbol;
const SAssetTypes kTestTypes = {
    {CTestResource::GetFileTypeOf(kAssetVariantPrimary), CTestResource::GetFileTypeOf(kAssetVariantGpu)}};

// Installs the archive lookup for a test.
class CArchiveLookupScope
{
public:
    CArchiveLookupScope() { SetArchiveLookup(&LookupOf); }
    // Clears the lookup rather than restoring an earlier one, so these scopes must not be nested.
    ~CArchiveLookupScope() { SetArchiveLookup(nullptr); }
};

using ResourceLoader = CResourceTest;

TEST_F(ResourceLoader, WithoutATableNothingIsAcquiredEvenFromTheArchive)
{
    CArchiveLookupScope lookup;
    CTestResource held;
    CArchive archive;
    archive.entries[CArchive::Key({kTestTypes.types[0], ZYR_SYM("a")})] = &held;
    SetCurrentArchive(&archive);
    SetCurrentResourceTable(nullptr);
    // Starts non-null so that the check below proves that Acquire clears the output on failure.
    CResource* resource = &held;
    EXPECT_TRUE(IsError(CResourceLoader::Acquire(&resource, {kTest, ZYR_SYM("a")}, kTestTypes, nullptr), kResourceError,
                        "No resource table selected"));
    EXPECT_EQ(resource, nullptr);
    EXPECT_EQ(held.GetReferenceCount(), 0);
}

TEST_F(ResourceLoader, TheArchiveIsSearchedByPrimaryTypeAndKeepsItsResources)
{
    CArchiveLookupScope lookup;
    CTestResource held;
    // This 1 stands for the archive's own reference. Acquire raises it to 2 and Release brings it
    // back to 1, so the count never reaches zero and ReleaseResource is not called.
    held.SetReferenceCount(1);
    CArchive archive;
    held.SetTable(&archive);
    archive.entries[CArchive::Key({kTestTypes.types[0], ZYR_SYM("a")})] = &held;
    SetCurrentArchive(&archive);
    CResource* resource = nullptr;
    ASSERT_EQ(CResourceLoader::Acquire(&resource, {kTest, ZYR_SYM("a")}, kTestTypes, nullptr), kOk);
    EXPECT_EQ(resource, &held);
    EXPECT_EQ(held.GetReferenceCount(), 2);
    EXPECT_EQ(CResourceLoader::Release(resource), kOk);
    EXPECT_EQ(held.GetReferenceCount(), 1);
    EXPECT_EQ(archive.releases, 0);
    EXPECT_EQ(archive.creations, 0);
    EXPECT_EQ(table->GetResourceCount(), 0u);
}

TEST_F(ResourceLoader, AnAssetTheArchiveDoesNotListComesFromTheTable)
{
    CArchiveLookupScope lookup;
    CArchive archive;
    SetCurrentArchive(&archive);
    WriteTestAsset(ZYR_SYM("loose"), "p", "g");
    CResource* resource = nullptr;
    ASSERT_EQ(CResourceLoader::Acquire(&resource, {kTest, ZYR_SYM("loose")}, kTestTypes, nullptr), kOk);
    EXPECT_EQ(resource->GetTable(), table.get());
    EXPECT_EQ(resource->GetReferenceCount(), 1);
    EXPECT_EQ(CResourceLoader::Release(resource), kOk);
    EXPECT_EQ(table->GetResourceCount(), 0u);
}

TEST_F(ResourceLoader, AListedEntryThatWasNotPreloadedIsAnError)
{
    // Gives the symbols readable names, which the expected message spells out.
    CSymbolNames names({"CTestResource", "skipped", "fake_archive"});
    CArchiveLookupScope lookup;
    CArchive archive;
    archive.entries[CArchive::Key({kTestTypes.types[0], ZYR_SYM("skipped")})] = nullptr;
    SetCurrentArchive(&archive);
    CResource* resource = nullptr;
    EXPECT_TRUE(IsError(CResourceLoader::Acquire(&resource, {kTest, ZYR_SYM("skipped")}, kTestTypes, nullptr),
                        kCodeError, "Asset CTestResource/skipped being loaded from archive fake_archive wasn't"));
    EXPECT_EQ(resource, nullptr);
}

TEST_F(ResourceLoader, AnArchiveThatCannotBeSearchedIsAnError)
{
    CArchive archive;
    SetCurrentArchive(&archive);
    // The file is there for the table to load, so the error shows that a selected archive without
    // a lookup stops the search instead of letting it fall through to the table.
    WriteTestAsset(ZYR_SYM("loose"), "p", "g");
    CResource* resource = nullptr;
    EXPECT_TRUE(IsError(CResourceLoader::Acquire(&resource, {kTest, ZYR_SYM("loose")}, kTestTypes, nullptr), kCodeError,
                        "no archive lookup is installed"));
    EXPECT_EQ(resource, nullptr);
    EXPECT_EQ(table->GetResourceCount(), 0u);
}

TEST_F(ResourceLoader, AResourceWithoutATableIsOnlyCounted)
{
    CTestResource loose;
    loose.AddReference();
    loose.AddReference();
    EXPECT_EQ(CResourceLoader::Release(&loose), kOk);
    EXPECT_EQ(CResourceLoader::Release(&loose), kOk);
    // The object lives on the stack, so reaching zero must not delete it.
    EXPECT_EQ(loose.GetReferenceCount(), 0);
    EXPECT_EQ(CResourceLoader::Release(nullptr), kOk);
}

using ResourceInstance = CResourceTest;

TEST_F(ResourceInstance, AClassWithoutAPrimaryTypeCannotLoad)
{
    CSymbolNames names({"CNoAssetResource"});
    CResourceInstanceT<CNoAssetResource> instance;
    EXPECT_TRUE(IsError(instance.Load(ZYR_SYM("a"), 0), kCodeError,
                        "Invalid primary asset type for resource class CNoAssetResource"));
    EXPECT_EQ(instance.GetFlags(), 0u);
    EXPECT_EQ(instance.GetResource(), nullptr);
}

TEST_F(ResourceInstance, AFailedLoadLeavesTheInstanceUnloadedAndInactive)
{
    CResourceInstanceT<CTestResource> instance;
    EXPECT_GT(instance.LoadAndActivate(ZYR_SYM("absent")), 0);
    EXPECT_EQ(instance.GetFlags(), 0u);
    EXPECT_EQ(instance.GetResource(), nullptr);
}

TEST_F(ResourceInstance, UnloadingWithoutAResourceOnlyClearsTheLoadedBit)
{
    CResourceInstanceT<CTestResource> instance;
    EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
    EXPECT_EQ(instance.GetResource(), nullptr);
    // Activation sets its bit even with no resource, and Unload leaves that bit alone until
    // Deactivate clears it.
    EXPECT_EQ(instance.Activate(), kOk);
    EXPECT_EQ(instance.Unload(0), kOk);
    EXPECT_EQ(instance.GetFlags(), kInstanceActivated);
    EXPECT_EQ(instance.Deactivate(), kOk);
    EXPECT_EQ(instance.GetFlags(), 0u);
}

TEST_F(ResourceInstance, LoadingALoadedInstanceAgainKeepsOneReference)
{
    WriteTestAsset(ZYR_SYM("a"), "first", "g");
    WriteTestAsset(ZYR_SYM("b"), "second", "g");
    CResourceInstanceT<CTestResource> instance;
    ASSERT_EQ(instance.Load(ZYR_SYM("a"), 0), kOk);
    ASSERT_EQ(instance.Load(ZYR_SYM("a"), 0), kOk);
    EXPECT_EQ(instance.Get()->GetReferenceCount(), 1);
    // Loading b drops the only reference to a, which leaves the table with b alone. If the
    // repeated load of a had added a reference, a would still be in the table.
    ASSERT_EQ(instance.Load(ZYR_SYM("b"), 0), kOk);
    EXPECT_EQ(instance.Get()->Primary(), "second");
    EXPECT_EQ(table->GetResourceCount(), 1u);
    EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
}

TEST(ResourceContext, SelectionsNestAndRestoreInReverseOrder)
{
    CFileResourceTable first;
    CFileResourceTable fallback;
    CResourceTable* previousDefault = GetDefaultResourceTable();
    SetDefaultResourceTable(&fallback);
    SetCurrentResourceTable(&first);
    {
        CDefaultResourceTableSelect outer;
        EXPECT_EQ(GetCurrentResourceTable(), &fallback);
        {
            // inner remembers the table selected when it is made, fallback, and brings it back
            // when the block ends, undoing the null selection made inside.
            CResourceTableSelect inner;
            SetCurrentResourceTable(nullptr);
        }
        EXPECT_EQ(GetCurrentResourceTable(), &fallback);
    }
    EXPECT_EQ(GetCurrentResourceTable(), &first);
    // No fixture cleans up after this test and both tables are locals, so the selections must stop
    // pointing at them before they go out of scope.
    SetCurrentResourceTable(nullptr);
    SetDefaultResourceTable(previousDefault);
}

TEST(ResourceContext, ACapturedContextSelectsItsPairOnlyWhenBothAreSet)
{
    CFileResourceTable table;
    CArchive archive;
    SetCurrentResourceTable(&table);
    // A default constructed context captures the selections of that moment: this one has a table
    // but no archive, the next one has both.
    const CAssetContext withoutArchive;
    SetCurrentArchive(&archive);
    const CAssetContext complete;
    SetCurrentArchive(nullptr);
    SetCurrentResourceTable(nullptr);

    std::thread worker(
        [&]
        {
            EXPECT_EQ(GetCurrentResourceTable(), nullptr);
            {
                // Copying a capture is what selects it, for the life of the copy. With the archive
                // missing, not even the captured table is selected.
                CAssetContext scope(withoutArchive);
                EXPECT_EQ(GetCurrentResourceTable(), nullptr);
                EXPECT_EQ(GetCurrentArchive(), nullptr);
            }
            {
                CAssetContext scope(complete);
                EXPECT_EQ(GetCurrentResourceTable(), &table);
                EXPECT_EQ(GetCurrentArchive(), &archive);
            }
            EXPECT_EQ(GetCurrentResourceTable(), nullptr);
            EXPECT_EQ(GetCurrentArchive(), nullptr);
        });
    worker.join();
    // Destroying a captured context changes nothing.
    SetCurrentResourceTable(&table);
    // Made on the heap so that it can be destroyed after the selection is cleared. A destructor
    // that restored the captured table would leave that table selected instead of null.
    auto* captured = new CAssetContext();
    SetCurrentResourceTable(nullptr);
    delete captured;
    EXPECT_EQ(GetCurrentResourceTable(), nullptr);
}
} // namespace
