/*
 * Tests the installation and removal of the two UI resource types. Installing files a factory per
 * class in the registry and a primary asset type in the asset database, where it shows as folder
 * aliases and a link back to the class. The fixture has already installed both types when a test
 * body starts and removes them afterwards, so tests that need a bare state uninstall first.
 * Repeated calls must be harmless in either direction.
 */
#include "font/font2_resource.h"
#include "font/tests/font_test_support.h"
#include "font/ui_canvas_resource.h"
#include "font/ui_resource_types.h"
#include "memory/allocator_set.h"
#include "resource/resource_instance.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

namespace
{
constexpr CSymbol64 kResourceCategory = ZYR_SYM("CResource");
// Runs parallel to kVersions: the same index must name the same type in both arrays.
const CSymbol64 kClasses[] = {ZYR_SYM("CUICanvasResource"), ZYR_SYM("CFont2Resource")};
const u64 kVersions[] = {4418786127ull, 1473801413ull};

using UIResourceTypes = CUIResourceTest;

TEST_F(UIResourceTypes, InstallationFilesBothFactoriesAndOnePrimaryAssetTypeEach)
{
    for (u32 i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        const CFactoryList* list = registry->FindList(kResourceCategory, kClasses[i]);
        ASSERT_NE(list, nullptr);
        // A count of 1 means the list holds the sole reference, so removing the factory from it
        // also frees it.
        EXPECT_EQ(list->GetHead()->GetReferenceCount(), 1u);
        const CSymbol64 primary = MakeAssetTypeSymbol(kClasses[i], kAssetVariantPrimary);
        const SPathAlias* alias = db.FindAlias(primary);
        ASSERT_NE(alias, nullptr);
        EXPECT_EQ(alias->value, kVersions[i]);
        EXPECT_NE(std::string(alias->path).find("primary\\" + Hex16(primary) + "\\v" + std::to_string(kVersions[i])),
                  std::string::npos)
            << alias->path;
        EXPECT_NE(db.FindAlias(MakeAssetTypeCacheSymbol(primary)), nullptr);
        // Neither type has a GPU file, so no alias may exist for that variant.
        EXPECT_EQ(db.FindAlias(MakeAssetTypeSymbol(kClasses[i], kAssetVariantGpu)), nullptr);
        u64 linked = 0;
        // The link leads from the asset type back to its class symbol.
        EXPECT_TRUE(db.FindLink(primary, &linked));
        EXPECT_EQ(linked, kClasses[i].Value());
    }
    CPresence* canvas = registry->Create(kResourceCategory, kClasses[0]);
    ASSERT_NE(canvas, nullptr);
    EXPECT_TRUE(canvas->IsKindOf(kResourceCategory, ZYR_SYM("CUICanvasResource")));
    DestroyPresence(canvas);
    CPresence* font = registry->Create(kResourceCategory, kClasses[1]);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->GetClass(), ZYR_SYM("CFont2Resource"));
    DestroyPresence(font);
}

TEST_F(UIResourceTypes, RemovalTakesAwayFactoriesAndFolderAliasesAndCanBeUndone)
{
    const u64 aliasesInstalled = db.aliases.Count();
    UninstallUIResourceTypes();
    for (const CSymbol64 cls : kClasses)
    {
        EXPECT_EQ(registry->FindList(kResourceCategory, cls), nullptr);
        EXPECT_EQ(db.FindAlias(MakeAssetTypeSymbol(cls, kAssetVariantPrimary)), nullptr);
    }
    // Each class has two aliases, the primary folder and its cache counterpart, so two classes
    // account for 4.
    EXPECT_EQ(db.aliases.Count(), aliasesInstalled - 4);
    // A second removal finds nothing to remove; if it took anything more, the alias total after
    // reinstalling would not match.
    UninstallUIResourceTypes();

    InstallUIResourceTypes();
    // Installing again must not raise the reference counts either, or the single removal in the
    // fixture's teardown would leave entries behind.
    InstallUIResourceTypes();
    EXPECT_EQ(db.aliases.Count(), aliasesInstalled);
    for (const CSymbol64 cls : kClasses)
    {
        const CFactoryList* list = registry->FindList(kResourceCategory, cls);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->GetHead()->GetReferenceCount(), 1u) << "a second installation adds nothing";
        EXPECT_EQ(db.FindAlias(MakeAssetTypeSymbol(cls, kAssetVariantPrimary))->references, 1u);
    }
}

TEST_F(UIResourceTypes, AnInstallerThatCannotBeAllocatedLeavesItsTypeWithoutAFactory)
{
    UninstallUIResourceTypes();
    {
        // The failing allocator is current only inside this block. The file write and the load
        // below need a working one again.
        CTestAllocator failing;
        failing.failAllocate = true;
        CAllocatorScope scope(&failing);
        InstallUIResourceTypes();
    }
    for (const CSymbol64 cls : kClasses)
        EXPECT_EQ(registry->FindList(kResourceCategory, cls), nullptr);
    // The asset types are registered all the same; the loader reports the missing factory.
    EXPECT_NE(db.FindAlias(MakeAssetTypeSymbol(kClasses[0], kAssetVariantPrimary)), nullptr);
    const CSymbol64 asset = ZYR_SYM("menu");
    WritePrimary<CUICanvasResource>(asset, NFontImages::CanvasFile({}));
    CResourceInstanceT<CUICanvasResource> instance;
    // The file on disk is a valid empty canvas, so the error comes from the absent factory and not
    // from the data.
    EXPECT_TRUE(IsError(instance.Load(asset, 0), kCodeError, "Unable to create resource"));
}
} // namespace
