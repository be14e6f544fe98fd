/*
 * Takes a fixture physics asset from its writer to a loaded resource and checks that nothing is
 * lost on the way. The bytes go into a scratch file, the archive script registers them as a loose
 * asset in the test data tree, and a started engine supplies the factory through which the
 * resource loader reads them back. A direct read of the same bytes gives the values to compare
 * with. The order matters: the asset is written before the engine starts, and the resource is
 * released before shutdown.
 */
#include "containers/testing/test_support.h"
#include "engine/engine.h"
#include "engine/tests/engine_test_support.h"
#include "io/mem_stream.h"
#include "physics/physics_resource.h"
#include "resource/factory_installer.h"
#include "resource/factory_registry.h"
#include "resource/resource_loader.h"
#include "tools/archive_writer/archive_script.h"
#include "tools/physics_writer/physics_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

using namespace NZyrEngine;
using namespace NZyrEngineTest;
namespace W = NZyrEngine::NPhysicsWriter;

namespace
{
class EnginePhysicsResource : public CErrorDbTest
{
};

TEST_F(EnginePhysicsResource, TheTypeHasOnlyAPrimaryAssetTypeAtItsVersion)
{
    // The script in the loading test repeats this number in its class line, so the two change
    // together. It is above 4294967295 and needs a 64-bit literal.
    EXPECT_EQ(CPhysicsResource::GetVersionOf(), 4377702015ull);
    EXPECT_EQ(CPhysicsResource::kTypeSymbol, CSymbol64(CSymbol64::HashString("CPhysicsResource")));
    EXPECT_FALSE(CPhysicsResource::GetFileTypeOf(kAssetVariantPrimary).IsEmpty());
    EXPECT_TRUE(CPhysicsResource::GetFileTypeOf(kAssetVariantGpu).IsEmpty());
}

TEST_F(EnginePhysicsResource, TheEngineInstallsTheTypeAndALooseAssetLoadsThroughTheLoader)
{
    // The asset as our writer makes it, written by the archive tool's description runner as a loose asset of
    // the test data tree.
    const std::string bytes = W::WriteAsset(W::MakeFullAsset());
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.IsValid());
    {
        // The inner scope closes the stream, which flushes the file before the archive script
        // reads it.
        std::ofstream out(scratch / "crate.phys", std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string summary;
    ASSERT_EQ(
        RunArchiveScript("class CPhysicsResource 4377702015\nloose CPhysicsResource physics_test_crate crate.phys\n",
                         scratch.Path(), EngineTestData().root, &summary),
        0)
        << summary;

    // The same bytes read directly, for comparison.
    std::string image = bytes;
    // Binding uses a mutable copy because data() on the const string gives a pointer to const.
    CMemStream stream;
    stream.Bind(image.data(), image.size(), true);
    SPhResourceData expected;
    ASSERT_EQ(expected.Read(&stream), kOk);

    CEngine engine;
    const SEngineSettings settings = TestSettings(0, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    CFactoryRegistry* registry = GetFactoryRegistry();
    ASSERT_NE(registry, nullptr);
    const CFactoryList* list = registry->FindList(CPhysicsResource::kTypeCategory, CPhysicsResource::kTypeSymbol);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetHead(), GetPhysicsResourceFactory());
    {
        // A second installer shares the factory.
        CFactoryInstaller<CPhysicsResource> other;
        EXPECT_EQ(other.GetFactory(), GetPhysicsResourceFactory());
        // One reference belongs to the running engine and one to this installer; the count falls
        // back to 1 when the scope ends.
        EXPECT_EQ(other.GetFactory()->GetReferenceCount(), 2u);
    }
    EXPECT_EQ(GetPhysicsResourceFactory()->GetReferenceCount(), 1u);

    CResource* loaded = nullptr;
    // The key pairs the type symbol with the name given in the script's loose line; a change to
    // either one alone makes the lookup miss.
    ASSERT_EQ(CResourceLoader::Acquire(&loaded, {CPhysicsResource::kTypeSymbol, ZYR_SYM("physics_test_crate")},
                                       MakeAssetTypes(CPhysicsResource::kTypeSymbol, kAssetMaskPrimary), nullptr),
              0);
    ASSERT_NE(loaded, nullptr);
    ASSERT_TRUE(loaded->IsKindOf(CResource::kTypeSymbol, CPhysicsResource::kTypeSymbol));
    const SPhResourceData& got = static_cast<CPhysicsResource*>(loaded)->GetData();
    ASSERT_EQ(got.bodies.Count(), expected.bodies.Count());
    // The first 24 bytes of each 896-byte body are left out, so 872 are compared. The equal counts
    // asserted above keep the index valid in both arrays.
    for (u64 i = 0; i < got.bodies.Count(); ++i)
        EXPECT_EQ(std::memcmp(reinterpret_cast<const u8*>(&got.bodies[i]) + 24,
                              reinterpret_cast<const u8*>(&expected.bodies[i]) + 24, 896 - 24),
                  0)
            << "body " << i;
    // Two separate reads hold separate mesh descriptors, so the test follows the pointers and
    // compares what they lead to, not the addresses.
    const SPhMeshDesc* gotData = got.bodies[0].params.meshDescriptor;
    const SPhMeshDesc* expectedData = expected.bodies[0].params.meshDescriptor;
    ASSERT_NE(gotData, nullptr);
    ASSERT_EQ(gotData->restPositions.count, 1u);
    EXPECT_EQ(std::memcmp(gotData->restPositions.data, expectedData->restPositions.data, sizeof(CVector3)), 0);
    ASSERT_EQ(got.regions.Count(), 1u);
    EXPECT_EQ(std::memcmp(got.regions.Data(), expected.regions.Data(), sizeof(SPhRegionDesc)), 0);
    ASSERT_EQ(got.scripts.Count(), 1u);
    EXPECT_EQ(std::memcmp(got.scripts.Data(), expected.scripts.Data(), sizeof(SPhScriptDesc)), 0);
    ASSERT_EQ(got.compounds.Count(), 2u);
    EXPECT_EQ(got.compounds[0].rootBody, expected.compounds[0].rootBody);
    EXPECT_EQ(got.compounds[0].children[0], expected.compounds[0].children[0]);
    ASSERT_EQ(got.forceFields.Count(), 1u);
    EXPECT_EQ(std::memcmp(got.forceFields.Data(), expected.forceFields.Data(), sizeof(SPhForceFieldDesc)), 0);
    EXPECT_EQ(got.skeletons[0].joints.Count(), 2u);
    // The references and pointers taken above lead into this resource, so the comparisons have to
    // come before the release.
    EXPECT_EQ(CResourceLoader::Release(loaded), kOk);

    ASSERT_EQ(engine.Shutdown(), 0);
    EXPECT_EQ(GetPhysicsResourceFactory(), nullptr);
}
} // namespace
