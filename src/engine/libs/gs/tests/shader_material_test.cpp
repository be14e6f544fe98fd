/*
 * Builds shader sets, standalone shaders, materials, material effects and lens flares with the
 * writers, then loads them and checks the result. Some tests load a resource straight from its
 * bytes through SLoadedAsset; others add records to the fixture's asset table and load instances
 * by symbol, so the table's request and held counts show what was asked for and whether unloading
 * gave it back. Shaders go through the shared object cache, whose counts show when one is made,
 * shared and released. Instances are loaded before they are activated, and deactivated before they
 * are unloaded. Several tests overwrite single fields of a finished record to reach the failure
 * paths.
 */
#include "gs_asset_test_support.h"

#include "gs/device_object_cache.h"
#include "gs/material.h"
#include "gs/material_fx.h"
#include "gs/shader_set.h"
#include "gs/shader_set_instance.h"

#include <cstring>

using namespace NZyrEngine;

namespace
{
const CSymbol64 kShaderSetClass = CGShaderSetResource::kTypeSymbol;
const CSymbol64 kTextureClass = CGTextureResource::kTypeSymbol;
const CSymbol64 kMaterialClass = CGMaterialResource::kTypeSymbol;
const CSymbol64 kMaterialFxClass = CGMaterialFXResource::kTypeSymbol;

// A shader set of our textured-mesh stages: vertex key 100, pixel key pixelKey, the given pixel inputs.
SGfxShaderSet MeshShaderSet(u32 pixelKey, std::vector<SGfxShaderInput> inputs = {}, u32 permutation = 0)
{
    SGfxShaderSet set = TexturedMeshShaderSet(pixelKey);
    // Index 4 is the pixel stage, the same index the tests pass to GetStage and GetBindings.
    set.inputs[4] = std::move(inputs);
    set.permutationKey = permutation;
    return set;
}

CGfxBytes TextureBytes(CGfxBytes* gpu)
{
    // Sixteen pixels of 4 bytes, all 200; the tests look at which texture is bound and never at
    // its contents.
    std::vector<u8> rgba(4 * 4 * 4, 200);
    CGfxBytes primary, packfile;
    WriteTexture(MakeRgba8Texture(rgba.data(), 4, 4, 3, 3), &primary, gpu, &packfile);
    return primary;
}

class ShaderSetTest : public CGraphicsAssetTest
{
protected:
    void AddShaderSet(CSymbol64 asset, const SGfxShaderSet& set)
    {
        CGfxBytes primary, gpu;
        WriteShaderSet(set, &primary, &gpu);
        m_table.Add(kShaderSetClass, asset, primary, gpu);
    }
    void AddTexture(CSymbol64 asset, CTestAssetTable& table)
    {
        CGfxBytes gpu;
        CGfxBytes primary = TextureBytes(&gpu);
        table.Add(kTextureClass, asset, primary, gpu);
    }
};

TEST_F(ShaderSetTest, StagesAreMadeThroughTheCacheAndASharedPixelKeySharesItsShader)
{
    SLoadedAsset<CGShaderSetResource> first, second;
    // Both sets carry pixel key 7, so the second load should find the shader that the first one
    // put into the cache.
    WriteShaderSet(MeshShaderSet(7), &first.primary, &first.gpu);
    WriteShaderSet(MeshShaderSet(7), &second.primary, &second.gpu);
    ASSERT_EQ(first.Load(), kOk);
    ASSERT_EQ(second.Load(), kOk);
    const SGShaderSetStage& a = first.resource.GetData().GetStage(4);
    const SGShaderSetStage& b = second.resource.GetData().GetStage(4);
    EXPECT_EQ(a.kind, 4u);
    EXPECT_EQ(a.created, 1u);
    EXPECT_EQ(a.hash, 7u);
    // The stage size tells the two cases apart: the load that makes the shader records the blob's
    // size, while the load that finds it in the cache leaves 0.
    EXPECT_EQ(a.stageSize, WriteTexturedMeshPixelBlob().size()) << "made anew";
    EXPECT_EQ(b.stageSize, 0u) << "shared";
    EXPECT_EQ(a.shader, b.shader);
    EXPECT_NE(first.resource.GetData().GetStage(0).vertex.data, nullptr);
    for (u32 k : {1u, 2u, 3u})
        EXPECT_EQ(first.resource.GetData().GetStage(k).kind, kShaderStageNone);
    EXPECT_EQ(gContext.objectcache->CountShaders(EGsStage::Pixel), 1u);
    // The set that made the shader goes first. The shader must outlive it, as the cache counts
    // holders and does not tie a shader to its maker.
    first.resource.Unload();
    EXPECT_EQ(first.resource.GetData().GetStage(4).kind, kShaderStageNone);
    EXPECT_EQ(gContext.objectcache->CountShaders(EGsStage::Pixel), 1u) << "the second set still holds it";
    second.resource.Unload();
    EXPECT_EQ(gContext.objectcache->CountShaders(EGsStage::Pixel), 0u);
}

TEST_F(ShaderSetTest, AStageWithBytecodeSize0IsNotMadeWhateverItsHeaderHolds)
{
    SGfxShaderSet set = MeshShaderSet(8);
    // The geometry stage gets a complete blob, so that the zeroed size below is the only reason
    // for it to be skipped.
    set.stages[3] = WriteShaderBlob(EGfxStage::Geometry, "geometry", "#version 450\nvoid main() {}\n", {}, {});
    SLoadedAsset<CGShaderSetResource> asset;
    WriteShaderSet(set, &asset.primary, &asset.gpu);
    const u32 zero = 0;
    // Sizes are 4 bytes a stage, so byte 12 is the entry of stage 3, the geometry stage.
    std::memcpy(asset.primary.data() + NShaderSetRecord::kBytecodeSizes + 12, &zero, 4);
    ASSERT_EQ(asset.Load(), kOk);
    EXPECT_EQ(asset.resource.GetData().GetStage(3).kind, kShaderStageNone);
    EXPECT_EQ(asset.resource.GetData().GetStage(3).created, 0u);
    EXPECT_EQ(gContext.objectcache->CountShaders(EGsStage::Geometry), 0u);
    asset.resource.Unload();
}

TEST_F(ShaderSetTest, AStageRangePastTheGpuBlockFailsNamingTheStage)
{
    SLoadedAsset<CGShaderSetResource> asset;
    WriteShaderSet(MeshShaderSet(9), &asset.primary, &asset.gpu);
    const u32 offset = 1000000;
    // Entry 4 of the 4-byte offsets, at byte 16, is the pixel stage. An offset of 1000000 lies far
    // beyond the small GPU block written here, while the vertex stage stays intact and is made
    // first.
    std::memcpy(asset.primary.data() + NShaderSetRecord::kBytecodeOffsets + 16, &offset, 4);
    EXPECT_TRUE(IsError(asset.Load(), kDataError, "pixel stage", "past its GPU block"));
    EXPECT_EQ(gContext.objectcache->CountShaders(EGsStage::Vertex), 0u)
        << "the vertex stage made first is released by the failing load";
    EXPECT_EQ(asset.resource.GetData().GetStage(0).kind, kShaderStageNone);
    // A failed load leaves the resource as if never loaded, so the Unload that follows finds
    // nothing to release.
    EXPECT_EQ(asset.resource.GetData().GetRecord(), nullptr);
    asset.resource.Unload();
}

TEST_F(ShaderSetTest, TexturesComeFromTheSetsTableWhateverTheCallerSelected)
{
    SGfxShaderInput input;
    input.textureAsset = AssetSym("textures/albedo").Value();
    AddShaderSet(AssetSym("sets/lit"), MeshShaderSet(11, {input}));
    AddTexture(AssetSym("textures/albedo"), m_table);
    CGShaderSetInstance instance;
    // Loading happens while m_table is selected, and the set is bound to that table. Textures are
    // fetched only on activation, by which time the caller has selected another table.
    ASSERT_EQ(instance.Load(AssetSym("sets/lit"), 0), kOk);
    CTestAssetTable other;
    SetCurrentResourceTable(&other);
    ASSERT_EQ(instance.Activate(), kOk);
    EXPECT_EQ(GetCurrentResourceTable(), &other) << "the caller's selection is back";
    ASSERT_EQ(instance.GetBindings(4).size(), 1u);
    EXPECT_NE(instance.GetBindings(4)[0]->texture.GetView(), nullptr);
    // The other table is empty and counts requests, so a lookup that followed the caller's
    // selection would show up here even if it failed.
    EXPECT_EQ(other.requests, 0u);
    EXPECT_NE(m_table.Held(kTextureClass, AssetSym("textures/albedo")), nullptr);
    ASSERT_EQ(instance.DeactivateAndUnload(), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    // The local table is destroyed when the test body ends, so the selection must be moved off it
    // first or it would be left pointing at a dead object.
    SetCurrentResourceTable(&m_table);
}

TEST_F(ShaderSetTest, AnInstanceWithoutInputsLoadsNoTexture)
{
    AddShaderSet(AssetSym("sets/plain"), MeshShaderSet(12));
    CGShaderSetInstance instance;
    ASSERT_EQ(instance.LoadAndActivate(AssetSym("sets/plain")), kOk);
    // The one request is for the shader set itself.
    EXPECT_EQ(m_table.requests, 1u);
    EXPECT_EQ(m_table.HeldCount(), 1u);
    ASSERT_EQ(instance.DeactivateAndUnload(), kOk);
}

TEST_F(ShaderSetTest, AStandaloneShaderWithBytecodeSize0MapsNothing)
{
    SLoadedAsset<CGStandaloneShaderResource> asset;
    // The false argument leaves the GPU stream empty, so the shader made below can only come from
    // the primary bytes.
    WriteStandaloneShader(WriteTexturedMeshPixelBlob(), 4, false, &asset.primary, &asset.gpu);
    ASSERT_TRUE(asset.gpu.empty());
    ASSERT_EQ(asset.Load(), kOk) << "an empty GPU stream is never mapped";
    // With nothing mapped the block address is all ones and not null, so a null test does not
    // detect this case.
    EXPECT_EQ(asset.resource.GetGpuBlock(), reinterpret_cast<const u8*>(~0ull));
    IGsShader* shader = nullptr;
    ASSERT_EQ(CreateStandalonePixelShader(asset.resource, "flare_ps", &shader), kOk);
    EXPECT_NE(shader, nullptr);
    // Takes the address of the pointer so that it can set it to null, which leaves the caller no
    // stale shader.
    ReleaseShaderObject(&shader);
    EXPECT_EQ(shader, nullptr);

    SLoadedAsset<CGStandaloneShaderResource> withBlock;
    WriteStandaloneShader(WriteTexturedMeshPixelBlob(), 4, true, &withBlock.primary, &withBlock.gpu);
    ASSERT_EQ(withBlock.Load(), kOk);
    EXPECT_EQ(withBlock.resource.GetGpuBlock(), withBlock.gpu.data());
    withBlock.resource.Unload();
    // The word at byte 8 lies in the caller's primary bytes, so this also shows that the record is
    // changed in place and not in a private copy.
    EXPECT_EQ(LoadStored<u64>(withBlock.primary.data(), 8), 0u) << "the code block's size word is cleared";
}

// Derives from the error database fixture and not from the graphics one, so no device is set up
// and gContext.device stays null.
class ShaderSetWithoutDeviceTest : public CErrorDbTest
{
};

TEST_F(ShaderSetWithoutDeviceTest, StagesStayAsConstructedAndTheLoadSucceeds)
{
    ASSERT_EQ(gContext.device, nullptr);
    SLoadedAsset<CGShaderSetResource> asset;
    WriteShaderSet(MeshShaderSet(13), &asset.primary, &asset.gpu);
    ASSERT_EQ(asset.Load(), kOk);
    // The record does hold vertex and pixel stages, yet without a device even those keep the
    // constructed values: no kind, not created, and all-ones keys instead of the stored 100 and
    // 13.
    for (u32 k = 0; k < kShaderSetStageCount; ++k)
    {
        const SGShaderSetStage& stage = asset.resource.GetData().GetStage(k);
        EXPECT_EQ(stage.kind, kShaderStageNone);
        EXPECT_EQ(stage.created, 0u);
        EXPECT_EQ(stage.hash, ~0u);
        EXPECT_EQ(stage.permutationKey, ~0u);
    }
}

// Builds on the shader set fixture because a material's permutations name shader sets, which must
// be in the same table.
class MaterialTest : public ShaderSetTest
{
protected:
    void AddMaterial(CSymbol64 asset, const SGfxMaterial& material)
    {
        CGfxBytes primary;
        WriteMaterial(material, &primary);
        m_table.Add(kMaterialClass, asset, primary);
    }
};

TEST_F(MaterialTest, PermutationsAreFoundByKeyAtTheirTablePosition)
{
    SGfxMaterial material;
    // Added out of order on purpose. Sorted they are 5, 10, 20, 30, which puts key 20 at element
    // 2.
    for (const u32 key : {30u, 10u, 20u, 5u})
    {
        const CSymbol64 set = CSymbol64(0x5E7000 + key);
        // The pixel key differs for each set (50, 30, 40, 25), so no two permutations share a
        // pixel shader through the cache.
        AddShaderSet(set, MeshShaderSet(20 + key, {}, key));
        material.permutations.emplace_back(key, set.Value());
    }
    AddMaterial(AssetSym("materials/rock"), material);
    CGMaterial instance;
    ASSERT_EQ(instance.Load(AssetSym("materials/rock"), 1), kOk);
    ASSERT_EQ(instance.GetPermutationCount(), 4u);
    CGShaderSetInstance* third = instance.FindPermutation(20);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third, instance.GetPermutation(2)) << "the third-smallest key is element 2";
    EXPECT_EQ(third->GetData()->GetPermutationKey(), 20u);
    EXPECT_EQ(instance.FindPermutation(5)->GetData()->GetPermutationKey(), 5u);
    // 21 falls between the keys 20 and 30, and the search must return null and not the nearest
    // permutation.
    EXPECT_EQ(instance.FindPermutation(21), nullptr);
    ASSERT_EQ(instance.Unload(1), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);

    AddMaterial(AssetSym("materials/empty"), SGfxMaterial{});
    CGMaterial empty;
    ASSERT_EQ(empty.Load(AssetSym("materials/empty"), 1), kOk);
    EXPECT_EQ(empty.FindPermutation(0), nullptr);
    ASSERT_EQ(empty.Unload(1), kOk);
}

TEST_F(MaterialTest, ParametersAreSetByNamePerInstanceAndActivateRestoresThem)
{
    // Names compared as signed values: the top-bit name sorts first.
    const CSymbol64 high(0x8000000000000001ull);
    const CSymbol64 low(0x0000000000000002ull);
    SGfxMaterial material;
    // Given low name first, while the record's name table puts the high one first. The values keep
    // the order given here, 1.5 and then 2.5, so a parameter's place in the block comes from its
    // stored offset and not from its position in the name table.
    material.parameters = {{low.Value(), 1.5f}, {high.Value(), 2.5f}};
    AddMaterial(AssetSym("materials/params"), material);
    CGMaterial a, b;
    // Two instances of one material record, to show that SetParameter writes to the instance's own
    // block and not to the shared record.
    ASSERT_EQ(a.LoadAndActivate(AssetSym("materials/params")), kOk);
    ASSERT_EQ(b.LoadAndActivate(AssetSym("materials/params")), kOk);
    const SStoredArray offsets = a.GetParameterOffsets();
    ASSERT_EQ(offsets.count, 2u);
    EXPECT_EQ(LoadStored<u64>(offsets.data, 0), high.Value()) << "stored sorted signed";
    ASSERT_TRUE(a.SetParameter(high, 9.0f));
    EXPECT_FALSE(a.SetParameter(CSymbol64(3), 1.0f)) << "a name not listed";
    u64 size = 0;
    const u32* block = a.GetParameterData(&size);
    ASSERT_EQ(size, 8u);
    f32 values[2];
    // The block is handed out as u32 words, so the floats are copied out bytewise instead of being
    // read through a cast pointer. Two parameters of 4 bytes make the 8.
    std::memcpy(values, block, 8);
    EXPECT_EQ(values[0], 1.5f);
    EXPECT_EQ(values[1], 9.0f);
    std::memcpy(values, b.GetParameterData(&size), 8);
    EXPECT_EQ(values[1], 2.5f) << "the other instance keeps its block";
    ASSERT_EQ(a.Deactivate(), kOk);
    ASSERT_EQ(a.Activate(), kOk);
    std::memcpy(values, a.GetParameterData(&size), 8);
    EXPECT_EQ(values[1], 2.5f) << "activating copies the record's values again";
    ASSERT_EQ(a.DeactivateAndUnload(), kOk);
    ASSERT_EQ(b.DeactivateAndUnload(), kOk);
}

TEST_F(MaterialTest, TypesAreCheckedForMeshesAndShadows)
{
    // Types 0 to 16 are the defined ones; 17 is the first value past them.
    for (u32 type = 0; type <= 17; ++type)
    {
        SCOPED_TRACE(type);
        SGfxMaterial material;
        material.type = static_cast<u16>(type);
        // Set for every type, so that a false CastsShadows below can only be due to the type.
        material.flags = kMaterialFlagCastsShadows;
        const CSymbol64 asset(0xA7000 + type);
        AddMaterial(asset, material);
        CGMaterial instance;
        // Loading accepts all 18 values, even 17. The type is judged only when
        // CheckMeshMaterialType is called.
        ASSERT_EQ(instance.Load(asset, 0), kOk);
        // Refuses 5 to 8 and 17. The message quotes the type's name where there is one, as "2D"
        // for 7, and otherwise the number, as for 17.
        const bool mesh = type <= 4 || (type >= 9 && type <= 16);
        const ErrCode code = CheckMeshMaterialType(instance);
        if (mesh)
            EXPECT_EQ(code, kOk);
        else if (type == 7)
            EXPECT_TRUE(IsError(code, kCodeError, "Material type \"2D\" is invalid"));
        else if (type == 17)
            EXPECT_TRUE(IsError(code, kCodeError, "Material type \"17\" is invalid"));
        else
            EXPECT_TRUE(IsError(code, kCodeError, "is invalid"));
        const bool shadows = type <= 4 || type == 9 || type == 12;
        EXPECT_EQ(instance.CastsShadows(), shadows);
        if (type == 17)
        {
            // A value outside the table must belong to no pass at all and must not be read past
            // the table's end.
            EXPECT_FALSE(IsMainPassMaterialType(type) || IsPrepassMaterialType(type) || IsShadowMaterialType(type) ||
                         IsTransparentMaterialType(type));
            EXPECT_EQ(GetMaterialTypeName(type), nullptr);
        }
        ASSERT_EQ(instance.Unload(0), kOk);
    }
}

TEST_F(MaterialTest, PredicatesFollowTheTypeTable)
{
    // Main, prepass, shadow, transparent, shadow kind for each type 0-16.
    const u8 table[17][5] = {{0, 1, 1, 0, 1}, {1, 1, 1, 0, 1}, {1, 0, 1, 1, 4}, {1, 0, 1, 1, 4}, {1, 1, 1, 1, 4},
                             {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, {1, 1, 1, 0, 2},
                             {1, 0, 0, 1, 4}, {1, 0, 0, 1, 4}, {1, 1, 1, 0, 1}, {1, 0, 0, 0, 1}, {1, 0, 0, 0, 1},
                             {1, 0, 0, 0, 1}, {1, 0, 0, 1, 4}};
    for (u32 type = 0; type < 17; ++type)
    {
        SCOPED_TRACE(type);
        EXPECT_EQ(IsMainPassMaterialType(type), table[type][0] != 0);
        EXPECT_EQ(IsPrepassMaterialType(type), table[type][1] != 0);
        EXPECT_EQ(IsShadowMaterialType(type), table[type][2] != 0);
        EXPECT_EQ(IsTransparentMaterialType(type), table[type][3] != 0);
        // The last column is compared as a number, not as a yes or no. Type 9 is the only row with
        // kind 2, and types without a shadow pass have a kind too: 13 gives 1 and 10 gives 4.
        EXPECT_EQ(ShadowKindOfMaterialType(type), table[type][4]);
    }
    EXPECT_STREQ(GetMaterialTypeName(16), "Transparent (Post AA)");
}

TEST(MaterialFxRecordTest, SizesAndBlockOrder)
{
    SLoadedAsset<CGMaterialFXResource> empty;
    WriteMaterialFx(SGfxMaterialFx{}, &empty.primary);
    EXPECT_EQ(empty.primary.size(), 584u);
    EXPECT_EQ(empty.Load(), kOk);

    SGfxMaterialFx fx;
    fx.sounds = 3;
    fx.damage = {{1, 2}, {3, 4}};
    SLoadedAsset<CGMaterialFXResource> full;
    WriteMaterialFx(fx, &full.primary);
    // 584 bytes of record, then three sounds of 24 bytes (72) and two damage entries of 32 (64),
    // which makes 720.
    ASSERT_EQ(full.primary.size(), 720u);
    ASSERT_EQ(full.Load(), kOk);
    EXPECT_EQ(full.resource.GetArray(NMaterialFXRecord::kSounds).data, full.primary.data() + 584);
    // The damage entries follow directly after the 72 bytes of sounds, and both arrays point into
    // the primary bytes.
    EXPECT_EQ(full.resource.GetArray(NMaterialFXRecord::kDamage).data, full.primary.data() + 584 + 72);
}

class MaterialFxTest : public ShaderSetTest
{
};

TEST_F(MaterialFxTest, ATrailingByteFailsTheSizeCheck)
{
    SLoadedAsset<CGMaterialFXResource> asset;
    WriteMaterialFx(SGfxMaterialFx{}, &asset.primary);
    // One byte more than the record accounts for gives 585 against 584. Material effects must use
    // up their stream exactly, unlike the lens flares in the next test.
    asset.primary.push_back(0);
    EXPECT_TRUE(IsError(asset.Load(), kCodeError, "Attach size (584) doesn't match stream size (585)"));
}

TEST_F(MaterialFxTest, LensFlaresMapTheirRecordAndIgnoreWhatFollows)
{
    // The surplus bytes of the larger size are ignored, but 2000 bytes are too few to hold the
    // record, so the last load below fails.
    for (const u64 size : {2776ull, 3000ull})
    {
        SLoadedAsset<CGLensFlareResource> flare;
        flare.primary = WriteLensFlare(size);
        EXPECT_EQ(flare.Load(), kOk) << size;
        EXPECT_EQ(flare.resource.GetRecord(), flare.primary.data());
    }
    SLoadedAsset<CGLensFlareResource> shortFlare;
    shortFlare.primary = WriteLensFlare(2000);
    EXPECT_TRUE(IsError(shortFlare.Load(), kCodeError, "Offset is past the end of the stream"));
}

TEST_F(MaterialFxTest, TheInstanceLoadsItsEightTexturesAndHandsOutTheirViews)
{
    SGfxMaterialFx fx;
    fx.damage = {{AssetSym("t/a").Value(), AssetSym("t/b").Value()}, {AssetSym("t/c").Value(), AssetSym("t/d").Value()}};
    fx.scorch = {AssetSym("t/e").Value(), AssetSym("t/f").Value()};
    // There are two damage and two scorch entries, so each of the eight indices may be only 0 or
    // 1. The first one is 1 and selects textures c and d for hit 0.
    const u32 indices[8] = {1, 0, 0, 0, 1, 0, 1, 0};
    std::memcpy(fx.effDamage, indices, sizeof indices);
    CGfxBytes primary;
    WriteMaterialFx(fx, &primary);
    m_table.Add(kMaterialFxClass, AssetSym("fx/stone"), primary);
    for (const char* name : {"t/a", "t/b", "t/c", "t/d", "t/e", "t/f"})
        AddTexture(AssetSym(name), m_table);
    CGMaterialFX instance;
    ASSERT_EQ(instance.LoadAndActivate(AssetSym("fx/stone")), kOk);
    // The getters return the address where a texture resource keeps its view pointer, not the view
    // itself, which is why the checks compare against GetViewPlace.
    IGsView** first = nullptr;
    IGsView** second = nullptr;
    instance.GetHitTextures(0, &first, &second);
    // Bullet hit is damage entry 1: textures c and d.
    EXPECT_EQ(first, static_cast<CGTextureResource*>(m_table.Held(kTextureClass, AssetSym("t/c")))->GetViewPlace());
    EXPECT_EQ(second, static_cast<CGTextureResource*>(m_table.Held(kTextureClass, AssetSym("t/d")))->GetViewPlace());
    // A made-up address that is never followed. It shows that an index out of range leaves both
    // outputs untouched, which a null start value could not tell from being set to null.
    IGsView** unchanged = reinterpret_cast<IGsView**>(0x10);
    IGsView** unchanged2 = unchanged;
    instance.GetHitTextures(2, &unchanged, &unchanged2);
    EXPECT_EQ(unchanged, reinterpret_cast<IGsView**>(0x10));
    EXPECT_EQ(instance.GetScorchTexture(0),
              static_cast<CGTextureResource*>(m_table.Held(kTextureClass, AssetSym("t/f")))->GetViewPlace());
    // Out of range, this getter returns null, whereas GetHitTextures leaves its outputs alone.
    EXPECT_EQ(instance.GetScorchTexture(4), nullptr);
    ASSERT_EQ(instance.DeactivateAndUnload(), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

TEST_F(MaterialFxTest, AnEffDamageIndexPastItsArrayFailsNamingTheField)
{
    SGfxMaterialFx fx;
    fx.damage = {{1, 2}};
    // With a single scorch entry only index 0 is valid, so the 1 set next is just past the end.
    fx.scorch = {3};
    fx.effDamage[6] = 1; // thermitecloudscorch past scorch's single entry
    CGfxBytes primary;
    WriteMaterialFx(fx, &primary);
    m_table.Add(kMaterialFxClass, AssetSym("fx/bad"), primary);
    CGMaterialFX instance;
    EXPECT_TRUE(IsError(instance.Load(AssetSym("fx/bad"), 1), kDataError, "effdamage.thermitecloudscorch (1)",
                        "past scorch"));
    // The one request is for the effect record. The indices are checked before any texture is
    // loaded, so nothing needs undoing on this failure.
    EXPECT_EQ(m_table.requests, 1u) << "no texture was asked for";
    // A failed load may still be followed by Unload, which has to report success.
    ASSERT_EQ(instance.Unload(1), kOk);
}
} // namespace
