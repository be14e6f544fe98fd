/*
 * Checks the engine's data resource classes as a group: their symbols and versions, their
 * ancestry, and what installing and uninstalling them changes in the factory registry and the path
 * database. One table describes the installed classes, and the tests walk it by index, so its
 * order matters. The installation tests start from the plain resource fixture and call install and
 * uninstall themselves, in order to compare the state before, between and after. The last test
 * takes each class from a loose file to an activated instance and back.
 */
#include "memory/testing/test_allocator.h"
#include "resource/attributes_resource.h"
#include "resource/engine_resource_types.h"
#include "resource/passthrough_resource.h"
#include "resource/quantizer_resource.h"
#include "resource/tests/engine_resource_test_support.h"
#include "resource/vo_resource.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

using namespace NZyrEngine;

namespace
{
// What a class says about itself, gathered in one value so that loops can treat unrelated classes
// alike.
struct SEngineClass
{
    const char* name;
    CSymbol64 cls;
    CSymbol64 primary;
    CSymbol64 gpu;
    u64 version;
};

// Asks the static members of T, so no resource has to be constructed to fill the table. The name
// is passed as text because the tests hash it again and compare the result with the class symbol.
template <class T> SEngineClass ClassOf(const char* name)
{
    return {name, T::kTypeSymbol, T::GetFileTypeOf(kAssetVariantPrimary), T::GetFileTypeOf(kAssetVariantGpu),
            T::GetVersionOf()};
}

// The installed classes, in installation order, with the versions their assets are built with.
const SEngineClass kInstalled[] = {
    ClassOf<CQuantizerResource>("CQuantizerResource"),     ClassOf<CLensResource>("CLensResource"),
    ClassOf<CLensConfigResource>("CLensConfigResource"),   ClassOf<CHitFXResource>("CHitFXResource"),
    ClassOf<CPOIConfigResource>("CPOIConfigResource"),     ClassOf<CVOResource>("CVOResource"),
    ClassOf<CPassthroughResource>("CPassthroughResource"),
};

// The versions are written out a second time here, so changing one in a class fails this test
// until the table is changed too. A version is part of the asset folder's name, so files built
// under another version are not found.
TEST(EngineResourceClasses, VersionsAndAssetTypes)
{
    const struct
    {
        SEngineClass c;
        u64 version;
    } cases[] = {
        {ClassOf<CAttributesResource>("CAttributesResource"), 1416450647},
        {kInstalled[0], 1351633666},
        {kInstalled[1], 2840317841},
        {kInstalled[2], 2840305369},
        {kInstalled[3], 1416450647},
        {kInstalled[4], 2806086448},
        {kInstalled[5], 1404927247},
        {kInstalled[6], 1413314638},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.c.name);
        // The class symbol must be the hash of the class name, and the primary type the hash of
        // that name with Win7 appended, for example CLensResourceWin7.
        EXPECT_EQ(c.c.cls, CSymbol64(CSymbol64::HashString(c.c.name)));
        EXPECT_EQ(c.c.version, c.version);
        EXPECT_EQ(c.c.primary, CSymbol64(CSymbol64::HashString((std::string(c.c.name) + "Win7").c_str())));
        EXPECT_TRUE(c.c.gpu.IsEmpty());
    }
    // The virtual forms answer the same.
    const CHitFXResource hitFx;
    // Calls through the base reference go through the virtual functions, as they do for code that
    // knows only CResource.
    const CResource& resource = hitFx;
    EXPECT_EQ(resource.GetVersion(), 1416450647u);
    EXPECT_EQ(resource.GetFileType(kAssetVariantPrimary), kInstalled[3].primary);
    EXPECT_TRUE(resource.GetFileType(kAssetVariantGpu).IsEmpty());
}

// The lens and hit-effect classes descend from CAttributesResource, while passthrough, quantizer
// and VO derive from CResource without it.
TEST(EngineResourceClasses, OnlyTheAttributeKindsAreAttributes)
{
    const CSymbol64 resourceCategory = CResource::kTypeSymbol;
    const CSymbol64 attributes = CAttributesResource::kTypeSymbol;
    const CLensResource lens;
    const CHitFXResource hitFx;
    const CPassthroughResource passthrough;
    const CQuantizerResource quantizer;
    const CVOResource vo;
    EXPECT_TRUE(lens.IsKindOf(resourceCategory, attributes));
    EXPECT_TRUE(hitFx.IsKindOf(resourceCategory, attributes));
    EXPECT_TRUE(lens.IsKindOf(resourceCategory, CLensResource::kTypeSymbol));
    EXPECT_TRUE(lens.IsKindOf(resourceCategory, resourceCategory));
    // Sharing a base does not make two classes kinds of each other.
    EXPECT_FALSE(lens.IsKindOf(resourceCategory, CHitFXResource::kTypeSymbol));
    EXPECT_FALSE(passthrough.IsKindOf(resourceCategory, attributes));
    EXPECT_FALSE(quantizer.IsKindOf(resourceCategory, attributes));
    EXPECT_FALSE(vo.IsKindOf(resourceCategory, attributes));
    EXPECT_EQ(lens.GetCategory(), resourceCategory);
    EXPECT_EQ(lens.GetClass(), CLensResource::kTypeSymbol);

    CSymbol64 category;
    CSymbol64 cls;
    // Index 0 names the direct base and higher indices go further up: for the lens, 0 is
    // CAttributesResource and 1 is CResource.
    lens.GetBaseType(&category, &cls, 0);
    EXPECT_EQ(category, resourceCategory);
    EXPECT_EQ(cls, attributes);
    lens.GetBaseType(&category, &cls, 1);
    EXPECT_EQ(cls, resourceCategory);
    // With no attribute class in between, CResource is already at index 0.
    passthrough.GetBaseType(&category, &cls, 0);
    EXPECT_EQ(cls, resourceCategory);
}

using EngineResourceTypes = CResourceTest;

TEST_F(EngineResourceTypes, InstallFilesAFactoryAndOnePrimaryTypePerClassAndUninstallTakesThemAllBack)
{
    // An alias that happens to be keyed by a class symbol belongs to someone else and must outlive the removal.
    db.AddAlias(CQuantizerResource::kTypeSymbol, db.GetDataWin7Root(), "other", 1, "");
    const u64 aliasesBefore = db.aliases.Count();

    InstallEngineResourceTypes();
    // Each of the seven classes adds its primary type and the cache twin, so the count grows by
    // 14.
    EXPECT_EQ(db.aliases.Count(), aliasesBefore + 2 * std::size(kInstalled));
    for (const SEngineClass& c : kInstalled)
    {
        SCOPED_TRACE(c.name);
        const CFactoryList* list = registry->FindList(CResource::kTypeSymbol, c.cls);
        ASSERT_NE(list, nullptr);
        ASSERT_NE(list->GetHead(), nullptr);
        EXPECT_EQ(list->GetHead()->GetProductClass(), c.cls);
        // The one reference is the one held by the class's installer.
        EXPECT_EQ(list->GetHead()->GetReferenceCount(), 1u);
        for (const CSymbol64 alias : {c.primary, MakeAssetTypeCacheSymbol(c.primary)})
        {
            const SPathAlias* record = db.FindAlias(alias);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->value, c.version);
            EXPECT_EQ(record->references, 1u);
            // Both aliases are expected under the hash of the primary type, because the cache twin
            // mirrors its type's folder. For the quantizer the name ends in v1351633666.
            const std::string name = "primary\\" + Hex16(c.primary) + "\\v" + std::to_string(c.version);
            EXPECT_STREQ(record->name, name.c_str());
            u64 linked = 0;
            EXPECT_TRUE(db.FindLink(alias, &linked));
            EXPECT_EQ(linked, c.cls.Value());
        }
    }
    // The never-installed base has no factory.
    EXPECT_EQ(registry->FindList(CResource::kTypeSymbol, CAttributesResource::kTypeSymbol), nullptr);

    // A second installation changes nothing.
    InstallEngineResourceTypes();
    EXPECT_EQ(db.aliases.Count(), aliasesBefore + 2 * std::size(kInstalled));
    // Still one reference: the second call has not added another installer for the class.
    EXPECT_EQ(registry->FindList(CResource::kTypeSymbol, CVOResource::kTypeSymbol)->GetHead()->GetReferenceCount(), 1u);

    UninstallEngineResourceTypes();
    for (const SEngineClass& c : kInstalled)
    {
        SCOPED_TRACE(c.name);
        // The list itself is gone from the registry, not merely empty, once its last factory is
        // removed.
        EXPECT_EQ(registry->FindList(CResource::kTypeSymbol, c.cls), nullptr);
        EXPECT_EQ(db.FindAlias(c.primary), nullptr);
        EXPECT_EQ(db.FindAlias(MakeAssetTypeCacheSymbol(c.primary)), nullptr);
    }
    EXPECT_EQ(db.aliases.Count(), aliasesBefore);
    // The foreign alias is keyed by the class symbol, while removal works on the asset types, so
    // it must still be there.
    ASSERT_NE(db.FindAlias(CQuantizerResource::kTypeSymbol), nullptr);
    db.ReleaseAlias(CQuantizerResource::kTypeSymbol);

    // A second removal finds nothing to do.
    UninstallEngineResourceTypes();
    // The count taken at the start included the foreign alias, which the test has just released
    // itself; hence one less.
    EXPECT_EQ(db.aliases.Count(), aliasesBefore - 1);
}

// Installers of one class share a factory and count their references on it, so the factory stays
// until the last installer goes.
TEST_F(EngineResourceTypes, AFactoryHeldByAnotherInstallerOutlivesTheRemoval)
{
    // Being local, it is destroyed at the end of the test body, before the fixture's TearDown.
    CFactoryInstaller<CLensResource> other;
    InstallEngineResourceTypes();
    // One reference belongs to this installer and one to the installation; the removal below takes
    // only its own.
    EXPECT_EQ(other.GetFactory()->GetReferenceCount(), 2u);
    UninstallEngineResourceTypes();
    const CFactoryList* list = registry->FindList(CResource::kTypeSymbol, CLensResource::kTypeSymbol);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetHead(), other.GetFactory());
    EXPECT_EQ(other.GetFactory()->GetReferenceCount(), 1u);

    // The class stays creatable; its asset type went with the removal.
    CPresence* lens = registry->Create(CResource::kTypeSymbol, CLensResource::kTypeSymbol);
    ASSERT_NE(lens, nullptr);
    EXPECT_EQ(lens->GetClass(), CLensResource::kTypeSymbol);
    DestroyPresence(lens);
    EXPECT_EQ(db.FindAlias(CLensResource::GetFileTypeOf(kAssetVariantPrimary)), nullptr);
}

// Factories and asset types are installed independently: when memory runs out, the class keeps its
// file paths but cannot be created.
TEST_F(EngineResourceTypes, AnInstallerThatCannotBeAllocatedLeavesItsClassWithoutAFactory)
{
    CTestAllocator failing;
    failing.failAllocate = true;
    {
        // The failing allocator is current during installation only; the load further down runs
        // with the fixture's allocator again.
        CAllocatorScope scope(&failing);
        InstallEngineResourceTypes();
    }
    for (const SEngineClass& c : kInstalled)
        EXPECT_EQ(registry->FindList(CResource::kTypeSymbol, c.cls), nullptr) << c.name;
    // The asset types are registered all the same, and a load reports the missing factory.
    EXPECT_NE(db.FindAlias(kInstalled[0].primary), nullptr);
    const CSymbol64 asset = ZYR_SYM("curve");
    // A well-formed file is put in place, so that the missing factory is what makes the load fail.
    WriteAsset(kAssetVariantPrimary, kInstalled[0].primary, kInstalled[0].version, asset,
               CByteImage().U32(1).F32(0.0f).F32(0.0f).F32(0.0f).F32(0.0f).U32(0).U32(1).bytes);
    CResourceInstanceT<CQuantizerResource> instance;
    EXPECT_TRUE(IsError(instance.Load(asset, 0), kCodeError, "Unable to create resource"));

    // Removal has to cope with classes that have no installer and still take back their asset
    // types.
    UninstallEngineResourceTypes();
    EXPECT_EQ(db.FindAlias(kInstalled[0].primary), nullptr);
    EXPECT_EQ(failing.live, 0);
}

TEST_F(EngineResourceTypes, EveryInstalledClassLoadsThroughTheLooseFiles)
{
    InstallEngineResourceTypes();
    // A count of 2 followed by the two bytes "hi", the layout that the blob classes read.
    const std::string blob = CByteImage().U32(2).Text("hi").bytes;
    const CSymbol64 asset = ZYR_SYM("shared_name");
    // All seven files use the same asset symbol. They do not collide, because the folder depends
    // on the asset type and the table's key on the class.
    WriteAsset(kAssetVariantPrimary, kInstalled[0].primary, kInstalled[0].version, asset,
               CByteImage().U32(1).F32(0.0f).F32(4.0f).F32(0.0f).F32(0.0f).U32(0).U32(1).bytes);
    // Entries 1 to 4 of the table are the blob classes that share this image; 5 and 6 are written
    // separately because entry 5, CVOResource, takes another one.
    for (u64 i = 1; i < 5; ++i)
        WriteAsset(kAssetVariantPrimary, kInstalled[i].primary, kInstalled[i].version, asset, blob);
    WriteAsset(kAssetVariantPrimary, kInstalled[5].primary, kInstalled[5].version, asset, CByteImage().U32(0).bytes);
    WriteAsset(kAssetVariantPrimary, kInstalled[6].primary, kInstalled[6].version, asset, blob);

    CResourceInstanceT<CQuantizerResource> quantizer;
    CResourceInstanceT<CLensResource> lens;
    CResourceInstanceT<CLensConfigResource> lensConfig;
    CResourceInstanceT<CHitFXResource> hitFx;
    CResourceInstanceT<CPOIConfigResource> poi;
    CResourceInstanceT<CVOResource> vo;
    CResourceInstanceT<CPassthroughResource> passthrough;
    // The order must match kInstalled, since the loop compares each instance with the class at the
    // same index.
    CResourceInstance* instances[] = {&quantizer, &lens, &lensConfig, &hitFx, &poi, &vo, &passthrough};
    for (u64 i = 0; i < std::size(instances); ++i)
    {
        SCOPED_TRACE(kInstalled[i].name);
        ASSERT_EQ(instances[i]->LoadAndActivate(asset), kOk);
        EXPECT_EQ(instances[i]->GetResource()->GetClass(), kInstalled[i].cls);
    }
    // One asset name has produced seven separate resources, one per class.
    EXPECT_EQ(table->GetResourceCount(), std::size(instances));
    // The 4.0f is the only non-zero float in the quantizer's image, so this result must come from
    // the file's data.
    EXPECT_EQ(quantizer.Get()->GetQuantizer()->Evaluate(1.0f), 4.0f);
    EXPECT_EQ(std::string(static_cast<const char*>(lens.Get()->blob.data), lens.Get()->blob.size), "hi");
    EXPECT_EQ(std::string(static_cast<const char*>(passthrough.Get()->blob.data), passthrough.Get()->blob.size), "hi");
    // The instances release nothing when they are destroyed, so each gives its reference back
    // here, before the classes are uninstalled.
    for (CResourceInstance* instance : instances)
        EXPECT_EQ(instance->DeactivateAndUnload(), kOk);
    UninstallEngineResourceTypes();
}
} // namespace
