/*
 * Checks the identity of the graphics resource classes and their installation into the factory
 * registry and path database. AllClasses gathers what the classes declare about themselves, and
 * the tests compare it with names, masks and versions written out by hand. The installation tests
 * run against a registry and database that the fixture publishes globally and withdraws
 * afterwards. Installing adds a factory reference for a class and aliases for its file types, and
 * uninstalling must take both away again. The fixture confirms this after each test, so a test has
 * to remove what it adds on its own.
 */
#include "containers/presence.h"
#include "containers/testing/test_support.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_resources.h"
#include "gs/particle_system_resource.h"
#include "io/mem_stream.h"
#include "memory/testing/test_allocator.h"
#include "os/path_db.h"
#include "resource/asset_types.h"
#include "resource/factory_installer.h"
#include "resource/factory_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Hashes the text at run time, giving an expected value that doesn't depend on the symbols the
// classes define.
CSymbol64 Sym(const std::string& text)
{
    return CSymbol64(CSymbol64::HashString(text.c_str()));
}

struct SGraphicsClass
{
    const char* name;
    CSymbol64 cls;
    CSymbol64 primary;
    CSymbol64 gpu;
    u64 version;
    // Bit 0 stands for a primary file and bit 1 for a GPU file, so 1 means primary alone and 3
    // means both.
    u32 mask;
};

// Name and mask come from the caller as expectations, while the other fields are read from the
// class itself. That is what makes comparing the two meaningful.
template <class T> SGraphicsClass ClassOf(const char* name, u32 mask)
{
    return {name,
            T::kTypeSymbol,
            T::GetFileTypeOf(kAssetVariantPrimary),
            T::GetFileTypeOf(kAssetVariantGpu),
            T::GetVersionOf(),
            mask};
}

// Every class with its expected variant mask; versions are checked against the table below.
std::vector<SGraphicsClass> AllClasses()
{
    // The order matters: the version table in the first test is matched to this list by position,
    // so a class added here needs its version at the same place there.
    return {
        ClassOf<CGTextureResource>("CGTextureResource", 3),
        ClassOf<CGMaterialResource>("CGMaterialResource", 1),
        ClassOf<CGMaterialFXResource>("CGMaterialFXResource", 1),
        ClassOf<CGShaderSetResource>("CGShaderSetResource", 3),
        ClassOf<CGStandaloneShaderResource>("CGStandaloneShaderResource", 3),
        ClassOf<CGTextureStreamingResource>("CGTextureStreamingResource", 1),
        ClassOf<CGMeshListResource>("CGMeshListResource", 3),
        ClassOf<CGStaticInstanceResource>("CGStaticInstanceResource", 3),
        ClassOf<CGDynamicInstanceResource>("CGDynamicInstanceResource", 3),
        ClassOf<CGReflectionProbeResource>("CGReflectionProbeResource", 3),
        ClassOf<CGLightMapResource>("CGLightMapResource", 1),
        ClassOf<CGLensFlareResource>("CGLensFlareResource", 3),
        ClassOf<CGPUParticleEffectResource>("CGPUParticleEffectResource", 1),
        ClassOf<CGParticleGraphResource>("CGParticleGraphResource", 3),
        ClassOf<CGVisibilityResource>("CGVisibilityResource", 1),
        ClassOf<CGFSEffectsResource>("CGFSEffectsResource", 1),
        ClassOf<CGSceneResource>("CGSceneResource", 1),
        ClassOf<CParticleSystemResource>("CParticleSystemResource", 1),
    };
}

TEST(GraphicsResourceClasses, SymbolsVariantsAndVersions)
{
    const std::vector<SGraphicsClass> classes = AllClasses();
    // Has to hold before the loop, which uses the list's index to read the 18 versions.
    ASSERT_EQ(classes.size(), 18u);
    // Several versions don't fit in 32 bits, such as 4440421228, so they must be carried as u64.
    // Versions need not be unique: CGMeshListResource and CGStaticInstanceResource share
    // 1475884277.
    const u64 versions[18] = {4440421228ull, 4421411735ull, 1458690891,    5865511717ull, 4447512878ull,  1386209474,
                              1475884277,    1475884277,    1470071846,    5912319788ull, 1455149371,     1399672754,
                              1472166083,    4405002897ull, 2949617421ull, 1474498975,    13054950459ull, 0x546BE81D};
    for (u64 i = 0; i < classes.size(); ++i)
    {
        const SGraphicsClass& c = classes[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cls, Sym(c.name));
        EXPECT_EQ(c.version, versions[i]);
        // File types are built from the class name: CGTextureResource gives CGTextureResourceWin7
        // and CGTextureResourceWin7GPU. A class without a GPU file must return an empty symbol,
        // not a made-up name.
        EXPECT_EQ(c.primary, Sym(std::string(c.name) + "Win7"));
        if (c.mask & 2)
            EXPECT_EQ(c.gpu, Sym(std::string(c.name) + "Win7GPU"));
        else
            EXPECT_TRUE(c.gpu.IsEmpty());
    }
}

TEST(GraphicsResourceClasses, AClassIsAKindOfItselfResourceAndPresenceOnly)
{
    const CSymbol64 resource = CResource::kTypeSymbol;
    const CSymbol64 presence = CPresence::kTypeSymbol;
    const CGTextureResource texture;
    EXPECT_TRUE(texture.IsKindOf(resource, CGTextureResource::kTypeSymbol));
    EXPECT_TRUE(texture.IsKindOf(resource, resource));
    EXPECT_TRUE(texture.IsKindOf(presence, presence));
    EXPECT_FALSE(texture.IsKindOf(resource, CGMaterialResource::kTypeSymbol));
    // The category is part of the question. The texture is known under the resource category, so
    // asking for the same class under the presence category fails.
    EXPECT_FALSE(texture.IsKindOf(presence, CGTextureResource::kTypeSymbol));
    // Repeats the queries through the base class, which is how code that knows just CResource gets
    // the version and file type of the actual class.
    const CResource& base = texture;
    EXPECT_EQ(base.GetVersion(), 4440421228ull);
    EXPECT_EQ(base.GetFileType(kAssetVariantGpu), Sym("CGTextureResourceWin7GPU"));
}

// A published registry and path database for installation tests.
class GraphicsResourceInstall : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        m_previousDb = GetPathDb();
        SetPathDb(&m_db);
        // The registry is a global pointer, and a leftover from elsewhere would be overwritten and
        // then cleared by this fixture.
        ASSERT_EQ(GetFactoryRegistry(), nullptr);
        m_registry = std::make_unique<CFactoryRegistry>();
        SetFactoryRegistry(m_registry.get());
    }
    void TearDown() override
    {
        // Runs first, while the registry and database are still published, because removal works
        // on both. It does no harm if the test has uninstalled already. The counts below then show
        // whether anything was left behind.
        UninstallGraphicsResourceClasses();
        EXPECT_EQ(m_registry->GetCategoryCount(), 0u);
        EXPECT_EQ(m_db.aliases.Count(), 0u);
        // The global pointer is cleared before the registry is destroyed, so it doesn't dangle in
        // between.
        SetFactoryRegistry(nullptr);
        m_registry.reset();
        SetPathDb(m_previousDb);
        CErrorDbTest::TearDown();
    }

    // Returns 0 both when the class has no list and when its list is empty, so a missing factory
    // fails a count check instead of crashing.
    u64 References(CSymbol64 cls) const
    {
        const CFactoryList* list = m_registry->FindList(CResource::kTypeSymbol, cls);
        return list != nullptr && list->GetHead() != nullptr ? list->GetHead()->GetReferenceCount() : 0;
    }

    CPathDb m_db;
    CPathDb* m_previousDb = nullptr;
    std::unique_ptr<CFactoryRegistry> m_registry;
};

TEST_F(GraphicsResourceInstall, InstallsEveryClassOnceAndRegistersItsTypes)
{
    InstallGraphicsResourceClasses();
    EXPECT_TRUE(AreGraphicsResourceClassesInstalled());
    // Remembered so that the second installation can be shown to add nothing; the factory
    // references are checked to be 1 further down.
    const u64 aliases = m_db.aliases.Count();
    InstallGraphicsResourceClasses();
    EXPECT_EQ(m_db.aliases.Count(), aliases) << "a second installation registers nothing";
    u64 expectedAliases = 2 * 2; // the two packfile types and their cache twins
    for (const SGraphicsClass& c : AllClasses())
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(References(c.cls), 1u);
        // Each file type brings two aliases, its own and a cache twin. A mask of 3 adds 4 and a
        // mask of 1 adds 2, so nine classes of each kind and the 4 packfile aliases make 58.
        expectedAliases += 2 * ((c.mask & 1) + ((c.mask >> 1) & 1));
        u64 linked = 0;
        ASSERT_NE(m_db.FindAlias(c.primary), nullptr);
        // The link leads from the primary file type to the class symbol, which is how a file's
        // type can be turned into the class to create.
        EXPECT_TRUE(m_db.FindLink(c.primary, &linked));
        EXPECT_EQ(linked, c.cls.Value());
        // For a class without a GPU file the symbol is empty, and looking it up must find nothing.
        EXPECT_EQ(m_db.FindAlias(c.gpu) != nullptr, (c.mask & 2) != 0);
    }
    EXPECT_EQ(m_db.aliases.Count(), expectedAliases);

    const CSymbol64 packfile = MakeAssetTypeSymbol(Sym("TexturePackfile"), kAssetVariantPrimary);
    u64 value = 0;
    ASSERT_TRUE(m_db.GetAliasValue(packfile, &value));
    // The same number as the version of CGTextureStreamingResource; the raw packfile below carries
    // that of CGTextureResource. A version change in either class has to be repeated here.
    EXPECT_EQ(value, 1386209474u);
    u64 linked = 0;
    EXPECT_FALSE(m_db.FindLink(packfile, &linked)) << "the packfile has no class";
    ASSERT_TRUE(m_db.GetAliasValue(MakeAssetTypeSymbol(Sym("RawTexturePackfile"), kAssetVariantPrimary), &value));
    EXPECT_EQ(value, 4440421228u);

    // Creates the object by category and class symbol alone, which proves that the installed
    // factory works. The caller owns the result and destroys it below.
    CPresence* flare = m_registry->Create(CResource::kTypeSymbol, CGLensFlareResource::kTypeSymbol);
    ASSERT_NE(flare, nullptr);
    EXPECT_TRUE(flare->IsKindOf(CResource::kTypeSymbol, CGLensFlareResource::kTypeSymbol));
    DestroyPresence(flare);

    UninstallGraphicsResourceClasses();
    EXPECT_FALSE(AreGraphicsResourceClassesInstalled());
    // With its factory gone, the same request gives null instead of an object.
    EXPECT_EQ(m_registry->Create(CResource::kTypeSymbol, CGLensFlareResource::kTypeSymbol), nullptr);
    EXPECT_EQ(m_db.aliases.Count(), 0u);
    // Installing again starts over.
    InstallGraphicsResourceClasses();
    EXPECT_EQ(References(CGSceneResource::kTypeSymbol), 1u);
}

TEST_F(GraphicsResourceInstall, AnotherInstallerSharesTheFactoryAndTheLastRemovalDropsIt)
{
    InstallGraphicsResourceClasses();
    {
        // A second installer for the same class adds a reference to the existing factory. Its
        // scope ends after the uninstall, so it is the one to drop the last reference.
        CFactoryInstaller<CGMaterialResource> second;
        EXPECT_EQ(References(CGMaterialResource::kTypeSymbol), 2u);
        UninstallGraphicsResourceClasses();
        EXPECT_EQ(References(CGMaterialResource::kTypeSymbol), 1u) << "the factory outlives the first installer";
    }
    // The list itself disappears with the last reference; an empty one left behind would still be
    // found here.
    EXPECT_EQ(m_registry->FindList(CResource::kTypeSymbol, CGMaterialResource::kTypeSymbol), nullptr);
}

TEST_F(GraphicsResourceInstall, UninstallingWithoutInstallingChangesNothing)
{
    // An alias that belongs to someone else. Uninstalling with nothing installed must not release
    // it or clear the database.
    m_db.AddAlias(Sym("Other"), m_db.GetDataWin7Root(), "other", 1, "");
    UninstallGraphicsResourceClasses();
    EXPECT_EQ(m_db.aliases.Count(), 1u);
    // Removed by hand because the fixture expects a database without aliases at the end.
    m_db.ReleaseAlias(Sym("Other"));
}

TEST_F(GraphicsResourceInstall, ConstructWithoutMemoryGivesNullAndAnEmptyStreamFailsTheLoad)
{
    InstallGraphicsResourceClasses();
    const CFactoryList* list = m_registry->FindList(CResource::kTypeSymbol, CGSceneResource::kTypeSymbol);
    ASSERT_NE(list, nullptr);
    // Null stands for a failed allocation here: the factory must hand it on and not construct an
    // object at that address.
    EXPECT_EQ(list->GetHead()->Construct(nullptr, nullptr), nullptr);
    CGSceneResource scene;
    // Default streams hold no data, so the load stops with an error instead of reading from them.
    // The test owns that error and releases it.
    CMemStream streams[kAssetVariantCount];
    ErrCode code = scene.Load(streams);
    EXPECT_TRUE(IsError(code, kCodeError, "Stream is empty"));
    ReleaseError(&code);
}
} // namespace
