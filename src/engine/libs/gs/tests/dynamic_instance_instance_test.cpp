/*
 * Loads dynamic instance assets from a test asset table and checks which resources stay held after
 * each step. A test adds its materials first, then the instance asset that lists them by hash, and
 * drives one instance through loading, activation and unloading. The table's held count ties the
 * tests together: it has to be back at zero after a normal unload and after a failed load alike.
 */
#include "gs/dynamic_instance_instance.h"
#include "gs_asset_test_support.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

namespace
{
const CSymbol64 kBox = AssetSym("dyn/box");

class DynamicInstanceInstanceTest : public CGraphicsAssetTest
{
protected:
    void AddInstance(const std::vector<u64>& materials)
    {
        SGfxMeshData meshes;
        // No sub-meshes are written, so the assets of these tests differ in their material lists
        // alone.
        meshes.subMeshes = 0;
        CGfxBytes primary, gpu;
        WriteDynamicInstance(meshes, materials, {}, &primary, &gpu);
        m_table.Add(CGDynamicInstanceResource::kTypeSymbol, kBox, primary, gpu);
    }
    void AddMaterial(CSymbol64 asset)
    {
        CGfxBytes primary;
        WriteMaterial(SGfxMaterial{}, &primary);
        m_table.Add(CGMaterialResource::kTypeSymbol, asset, primary);
    }
};

TEST_F(DynamicInstanceInstanceTest, AnAssetWithoutMaterialsLoadsWithEmptyLists)
{
    AddInstance({});
    CGDynamicInstanceInstance instance;
    ASSERT_EQ(instance.LoadAndActivate(kBox), kOk);
    EXPECT_EQ(instance.GetMaterialCount(), 0u);
    EXPECT_EQ(instance.GetShaderSetCount(), 0u);
    ASSERT_EQ(instance.DeactivateAndUnload(), kOk);
    EXPECT_EQ(instance.Unload(1), kOk) << "a second unload finds nothing to do";
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

TEST_F(DynamicInstanceInstanceTest, MaterialsLoadInOrderAndActivateWithTheInstance)
{
    AddMaterial(AssetSym("m/one"));
    AddMaterial(AssetSym("m/two"));
    AddInstance({AssetSym("m/one").Value(), AssetSym("m/two").Value()});
    CGDynamicInstanceInstance instance;
    ASSERT_EQ(instance.LoadAndActivate(kBox), kOk);
    ASSERT_EQ(instance.GetMaterialCount(), 2u);
    // Comparing with the table's held resource for the second name proves that the list keeps the
    // order of the asset.
    EXPECT_EQ(instance.GetMaterial(1).GetResource(), m_table.Held(CGMaterialResource::kTypeSymbol, AssetSym("m/two")));
    EXPECT_TRUE(instance.GetMaterial(0).IsActivated());
    ASSERT_EQ(instance.DeactivateAndUnload(), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

TEST_F(DynamicInstanceInstanceTest, AMissingMaterialFailsTheLoadAndKeepsNothing)
{
    AddMaterial(AssetSym("m/one"));
    // The good material stands first so that the load already holds something it must give back
    // when the second one fails.
    AddInstance({AssetSym("m/one").Value(), AssetSym("m/missing").Value()});
    CGDynamicInstanceInstance instance;
    ErrCode code = instance.Load(kBox, 1);
    EXPECT_TRUE(IsError(code, kDataError, "no test asset"));
    ReleaseError(&code);
    EXPECT_FALSE(instance.IsLoaded());
    EXPECT_EQ(instance.GetMaterialCount(), 0u);
    EXPECT_EQ(m_table.HeldCount(), 0u) << "the first material and the resource were given back";
}
} // namespace
