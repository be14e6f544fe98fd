// Light shafts and air lights over effect materials written by our tools, on the null device: permutation keys,
// the missing-permutation errors, and which binding each viewport's draw uses in which bucket.
#include "gs_asset_test_support.h"

#include "gs/light_effects.h"
#include "gs/light_instance.h"
#include "gs/material.h"
#include "gs/render_work_records.h"
#include "gs/stored_fields.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
using namespace NLightEffectField;

// Fixture for the light effect tests. It keeps one shaft material and one air light material
// loaded, publishes them through a shared resource table, and prepares three viewports. Tests swap
// single entries of that table to provoke errors, and VolumetricLightTest derives from it to add a
// volume material.
class LightEffectTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        // Every permutation that Load writes refers to this one shader set, so the tests exercise
        // which keys exist and which get picked, not shader contents. It has to be in the table
        // before the first Load.
        const SGfxShaderSet set = TexturedMeshShaderSet(200);
        CGfxBytes primary, gpu;
        WriteShaderSet(set, &primary, &gpu);
        m_table.Add(CGShaderSetResource::kTypeSymbol, AssetSym("sets/any"), primary, gpu);
        std::vector<u32> shaftKeys;
        // Writes all 16 combinations of four tiers and four extras over the base bit 0x8, for
        // example 0x8 | 0x1000 | 0x10 = 0x1018. Bit 0x20 is left out on purpose of no test here: a
        // shaft with a gobo needs a material of its own.
        for (u32 tier : {0u, 0x1000u, 0x2000u, 0x8000u})
            for (u32 extra : {0u, 0x10u, 0x100000u, 0x100010u})
                shaftKeys.push_back(0x8 | tier | extra);
        ASSERT_EQ(Load(&m_shaft, "lightshaft", shaftKeys), kOk);
        // Point lights look up 0x18 and directional lights 0x28; the other two keys are the same
        // pair with the VR bit 0x100000.
        ASSERT_EQ(Load(&m_air, "airlight", {0x18, 0x28, 0x100018, 0x100028}), kOk);
        m_resources.lightShaft = &m_shaft;
        m_resources.airLight = &m_air;
        for (SGLightEffectMesh* mesh : {&m_resources.shaftMesh, &m_resources.pointMesh,
                                        &m_resources.directionalMesh, &m_resources.volumeMesh})
            mesh->input.counts[0] = 3;
        m_resources.shaftScale = 1.0f;
        // The table is registered by address. Tests later set m_resources.vr or replace a material
        // pointer and expect the next Create to see it without registering again.
        SetLightEffectResources(&m_resources);
        // Viewport 0 sits at the light, 1 and 2 far away; every near plane has radius 1.3.
        m_views.count = 3;
        for (u32 v = 0; v < 3; ++v)
        {
            // With these entries the clip corner (1, 1, 0) maps to (0.3, 0.4, -1.2), and sqrt(0.09
            // + 0.16 + 1.44) = 1.3.
            m_views.inverseProjection[v] = IdentityMatrix44();
            m_views.inverseProjection[v].m[0] = 0.3f;
            m_views.inverseProjection[v].m[5] = 0.4f;
            m_views.inverseProjection[v].m[14] = -1.2f;
        }
        // Light() gives a range and shaft length of 10, so the camera 2 units away counts as
        // inside and the two at 100 units as outside. In view masks that splits 0x7 into 0x1 and
        // 0x6.
        m_views.camera[0] = {0, 0, 2};
        m_views.camera[1] = {100, 0, 0};
        m_views.camera[2] = {0, -100, 0};
    }
    void TearDown() override
    {
        // The registered pointer goes first, because it refers to a fixture member and to the two
        // materials unloaded next. The base class comes last, since the materials were loaded
        // through its table.
        SetLightEffectResources(nullptr);
        EXPECT_EQ(m_shaft.DeactivateAndUnload(), kOk);
        EXPECT_EQ(m_air.DeactivateAndUnload(), kOk);
        CGraphicsAssetTest::TearDown();
    }
    // Writes a material holding exactly the given permutation keys, adds it to the asset table as
    // materials/<name> and activates it. Leaving a key out of the list is how tests produce a
    // missing permutation. The caller must unload the material before the fixture is torn down.
    ErrCode Load(CGMaterial* material, const char* name, std::vector<u32> keys)
    {
        SGfxMaterial m;
        m.type = 6;
        m.blendMode = 0;
        for (u32 key : keys)
            m.permutations.push_back({key, CSymbol64::HashString("sets/any")});
        CGfxBytes primary;
        WriteMaterial(m, &primary);
        const CSymbol64 symbol = AssetSym((std::string("materials/") + name).c_str());
        m_table.Add(CGMaterialResource::kTypeSymbol, symbol, primary);
        return material->LoadAndActivate(symbol);
    }
    // Builds a light record from the defaults and then overrides what the effects depend on. The
    // overrides must follow the two default calls, which write some of the same fields; the flags
    // passed in replace the default flags completely instead of adding to them.
    static std::vector<u8> Light(u32 type, u32 flags)
    {
        std::vector<u8> r(kLightRecordCopyBytes);
        InitDefaultLightRecord(r.data());
        ApplyLightRecordDefaults(r.data());
        StoreStored<u32>(r.data(), kLightFlags, flags);
        StoreStored<u32>(r.data(), kLightType, type);
        StoreStored<f32>(r.data(), kLightRange, 10.0f);
        // A cosine of 0.5 is a cone half-angle of 60 degrees.
        StoreStored<f32>(r.data(), kConeCos, 0.5f);
        StoreStored<f32>(r.data(), kShaftLength, 10.0f);
        return r;
    }
    // Returns the text of a recorded error, or an empty string when the code has no record, so a
    // Create that unexpectedly succeeds fails the text comparison instead of crashing. Call it
    // before ReleaseError, which gives up the code.
    std::string Message(ErrCode code)
    {
        return code > 0 && Record(code) != nullptr ? std::string(Record(code)->GetMessage()) : std::string();
    }
    // The queued draws as (bucket, binding index, view mask).
    template <class T> static std::vector<std::vector<u32>> Queued(const CGDrawCollector& c, const T& effect, u32 n)
    {
        std::vector<std::vector<u32>> out;
        for (u64 i = 0; i < c.entries.Count(); ++i)
        {
            // Stays 99 when the queued item is none of the effect's first n bindings, so a foreign
            // draw shows up as a mismatch in the caller's comparison.
            u32 index = 99;
            for (u32 b = 0; b < n; ++b)
                if (c.entries[i].item == &effect.GetBinding(b))
                    index = b;
            out.push_back({c.entries[i].bucket, index, c.entries[i].viewMask});
            // Checked here for every entry, so each test that lists its draws also covers priority
            // and sort value. Only the low 32 bits of the sort value are compared.
            EXPECT_EQ(c.entries[i].priority, 0);
            EXPECT_EQ(static_cast<u32>(c.entries[i].sortValue), 0xFFFFFFFFu);
        }
        return out;
    }

    CGMaterial m_shaft;
    CGMaterial m_air;
    // Registered by address in SetUp, so it has to stay alive until TearDown clears the
    // registration.
    SGLightEffectResources m_resources;
    SGEffectViews m_views;
};

// Quality is cut down to a whole tier: 1.5 selects 0x1000, 2.5 selects 0x2000 and 3.5 selects
// 0x8000. Below 1 and from 4 upwards no tier bit is added, so 4.0 and 7.0 give the same key as
// 0.5.
TEST_F(LightEffectTest, ShaftQualityPicksTheTierBit)
{
    const struct
    {
        f32 quality;
        u32 key;
    } cases[] = {{0.5f, 0x8}, {1.5f, 0x1008}, {2.5f, 0x2008}, {3.5f, 0x8008}, {4.0f, 0x8}, {7.0f, 0x8}};
    for (const auto& c : cases)
    {
        std::vector<u8> light = Light(kLightSpot, kLightFlagShaft);
        StoreStored<f32>(light.data(), kShaftQuality, c.quality);
        CGLightShaft shaft;
        ASSERT_EQ(shaft.Create(light.data()), kOk) << c.quality;
        EXPECT_EQ(shaft.GetBaseKey(), c.key) << c.quality;
        // Bindings 2 and 3 are the shadowed pair and add 0x10 to the base key. For quality 1.5
        // that means looking up 0x1018.
        EXPECT_EQ(shaft.GetBinding(2).GetShaderSet(), m_shaft.FindPermutation(c.key | 0x10));
        EXPECT_EQ(shaft.GetBuiltCount(), 4u);
    }
    // Setting the flag after the loop affects only the shaft created below. The record keeps its
    // default quality, which lands in tier 0x1000, so the key is 0x100000 | 0x1000 | 0x8 =
    // 0x101008.
    m_resources.vr = true;
    std::vector<u8> light = Light(kLightSpot, kLightFlagShaft);
    CGLightShaft shaft;
    ASSERT_EQ(shaft.Create(light.data()), kOk);
    EXPECT_EQ(shaft.GetBaseKey(), 0x101008u);
}

// A gobo texture in the record adds bit 0x20 to the key. The fixture's shaft material has no such
// keys, so this test loads one with just the plain and the shadowed variant: 0x8 | 0x20 | 0x1000 =
// 0x1028, and 0x1038 with 0x10 added.
TEST_F(LightEffectTest, AGoboAddsItsBitAndAMissingOneFailsCreation)
{
    std::vector<u8> rgba(4 * 4 * 4, 200);
    CGfxBytes primary, gpu, packfile;
    WriteTexture(MakeRgba8Texture(rgba.data(), 4, 4, 1, 1), &primary, &gpu, &packfile);
    m_table.Add(CGTextureResource::kTypeSymbol, AssetSym("gobo"), primary, gpu);
    CGMaterial goboShaft;
    ASSERT_EQ(Load(&goboShaft, "gobo-shaft", {0x1028, 0x1038}), kOk);
    m_resources.lightShaft = &goboShaft;
    std::vector<u8> light = Light(kLightSpot, kLightFlagShaft);
    StoreStored<u64>(light.data(), kGoboTexture, AssetSym("gobo").Value());
    {
        // This shaft is released and destroyed before the record is changed to name another
        // texture.
        CGLightShaft shaft;
        ASSERT_EQ(shaft.Create(light.data()), kOk);
        EXPECT_EQ(shaft.GetBaseKey(), 0x1028u);
        EXPECT_EQ(shaft.GetBuiltCount(), 4u);
        EXPECT_EQ(shaft.Release(), kOk);
    }
    // Nothing in the table has this name. Create must fail on the texture before it builds a
    // binding, which is why the built count is expected to be 0 and not 2 as with a missing
    // permutation.
    StoreStored<u64>(light.data(), kGoboTexture, AssetSym("no-such-gobo").Value());
    CGLightShaft missing;
    ErrCode code = missing.Create(light.data());
    EXPECT_NE(code, kOk);
    ReleaseError(&code);
    EXPECT_EQ(missing.GetBuiltCount(), 0u);
    EXPECT_EQ(missing.Release(), kOk);
    // Both shafts are released by now, so nothing still uses the material's shader sets.
    EXPECT_EQ(goboShaft.DeactivateAndUnload(), kOk);
}

// Quality 0.5 adds no tier bit, so the base key is 0x8, the only key this material has. Bindings 0
// and 1 are built from it; binding 2 needs 0x8 | 0x10 = 0x18 and fails, and the message gives that
// key as eight hex digits.
TEST_F(LightEffectTest, AMissingShaftPermutationNamesItsKey)
{
    CGMaterial bare;
    ASSERT_EQ(Load(&bare, "bare-shaft", {0x8}), kOk);
    m_resources.lightShaft = &bare;
    std::vector<u8> light = Light(kLightSpot, kLightFlagShaft);
    StoreStored<f32>(light.data(), kShaftQuality, 0.5f);
    CGLightShaft shaft;
    ErrCode code = shaft.Create(light.data());
    EXPECT_EQ(Message(code), "Light shaft material doesn't have permutation 00000018");
    ReleaseError(&code);
    EXPECT_EQ(shaft.GetBuiltCount(), 2u) << "the bindings made before stay for Release";
    EXPECT_EQ(shaft.Release(), kOk);
    EXPECT_EQ(bare.DeactivateAndUnload(), kOk);
}

// Each Render sorts the viewports of the mask into outside and inside groups and queues at most
// one draw per group, with the group's viewports in its view mask. Outside draws use the even
// binding in bucket 21, inside draws the odd binding after it in bucket 20.
TEST_F(LightEffectTest, ShaftViewportsSplitIntoInsideAndOutsideBindings)
{
    std::vector<u8> light = Light(kLightSpot, kLightFlagShaft | kLightFlagShaftShadow);
    CGLightShaft shaft;
    ASSERT_EQ(shaft.Create(light.data()), kOk);
    const CMatrix44 identity = IdentityMatrix44();
    // The shadowed pair (2, 3) is used only when the strength is above 0 and there is a shadow map
    // index. Strength 0 or map -1 falls back to the plain pair (0, 1), even though the record has
    // the shadow flag.
    struct
    {
        f32 strength;
        i32 map;
        u32 outsideBinding;
    } cases[] = {{1.0f, 2, 2}, {0.0f, 2, 0}, {1.0f, -1, 0}};
    for (const auto& c : cases)
    {
        CGDrawCollector collector;
        shaft.Render(collector, m_views, {}, {}, c.strength, c.map, identity, 0.5f, identity, 0x7);
        // Order matters in this comparison: the outside draw is queued before the inside one.
        const std::vector<std::vector<u32>> expected = {{21, c.outsideBinding, 0x6}, {20, c.outsideBinding + 1, 0x1}};
        EXPECT_EQ(Queued(collector, shaft, 4), expected) << c.strength << " " << c.map;
    }
    // Only viewports of the mask count; without the shaft flag nothing is queued.
    CGDrawCollector collector;
    // Mask 0x2 selects only the far viewport 1, so the inside group is empty and queues no entry.
    shaft.Render(collector, m_views, {}, {}, 0.0f, -1, identity, 0.5f, identity, 0x2);
    EXPECT_EQ(Queued(collector, shaft, 4), (std::vector<std::vector<u32>>{{21, 0, 0x2}}));
    // The flag is changed in the caller's bytes after Create and Render must notice it. The shaft
    // therefore reads the record while rendering, and the record has to outlive the shaft.
    StoreStored<u32>(light.data(), kLightFlags, kLightFlagShaftShadow);
    collector.Clear();
    shaft.Render(collector, m_views, {}, {}, 1.0f, 2, identity, 0.5f, identity, 0x7);
    EXPECT_EQ(collector.entries.Count(), 0u);
}

// Covers the three light types with one collector. A spot is a successful Create with nothing
// built, a directional light has one draw for the whole mask, and a point light splits its
// viewports by distance as a shaft does, but in buckets 23 and 22.
TEST_F(LightEffectTest, AirLightBindingsFollowTheLightType)
{
    const CMatrix44 identity = IdentityMatrix44();
    // A spot light: created, no bindings, not ready and never queued.
    std::vector<u8> spot = Light(kLightSpot, kLightFlagAirLight);
    CGAirLight spotAir;
    ASSERT_EQ(spotAir.Create(spot.data()), kOk);
    EXPECT_FALSE(spotAir.IsReady());
    EXPECT_EQ(spotAir.GetBinding(0).GetShaderSet(), nullptr);
    CGDrawCollector collector;
    spotAir.Render(collector, m_views, identity, 0x7);
    EXPECT_EQ(collector.entries.Count(), 0u);

    // Directional: bucket 24 with the whole mask, however far the cameras.
    std::vector<u8> sun = Light(kLightDirectional, kLightFlagAirLight);
    CGAirLight sunAir;
    ASSERT_EQ(sunAir.Create(sun.data()), kOk);
    EXPECT_TRUE(sunAir.IsReady());
    EXPECT_EQ(sunAir.GetKey(), 0x28u);
    // The collector needs no clearing here, because the spot light before it queued nothing.
    sunAir.Render(collector, m_views, identity, 0x7);
    EXPECT_EQ(Queued(collector, sunAir, 2), (std::vector<std::vector<u32>>{{24, 0, 0x7}}));

    // Point: the viewport at the light draws binding 1 in bucket 22, the others binding 0 in 23.
    std::vector<u8> point = Light(kLightPoint, kLightFlagAirLight);
    CGAirLight pointAir;
    ASSERT_EQ(pointAir.Create(point.data()), kOk);
    EXPECT_EQ(pointAir.GetKey(), 0x18u);
    collector.Clear();
    pointAir.Render(collector, m_views, identity, 0x7);
    EXPECT_EQ(Queued(collector, pointAir, 2), (std::vector<std::vector<u32>>{{23, 0, 0x6}, {22, 1, 0x1}}));
    EXPECT_EQ(LoadStored<f32>(pointAir.GetConstants().bytes, 96), 1.0f);

    // No viewports: nothing.
    collector.Clear();
    SGEffectViews none;
    pointAir.Render(collector, none, identity, 0x7);
    EXPECT_EQ(collector.entries.Count(), 0u);

    // Create reads the flag, so the two new lights look up 0x18 and 0x28 with 0x100000 added.
    m_resources.vr = true;
    CGAirLight vrPoint, vrSun;
    ASSERT_EQ(vrPoint.Create(point.data()), kOk);
    ASSERT_EQ(vrSun.Create(sun.data()), kOk);
    EXPECT_EQ(vrPoint.GetKey(), 0x100018u);
    EXPECT_EQ(vrSun.GetKey(), 0x100028u);
}

// The material has only the directional key 0x28, so a point light, which needs 0x18, cannot be
// built. Unlike the spot light, which is not ready either, this one reports an error; Render and
// Release must still be callable on it.
TEST_F(LightEffectTest, AFailedAirLightIsNotReadyAndDrawsNothing)
{
    CGMaterial bare;
    ASSERT_EQ(Load(&bare, "bare-air", {0x28}), kOk);
    m_resources.airLight = &bare;
    std::vector<u8> point = Light(kLightPoint, kLightFlagAirLight);
    CGAirLight air;
    ErrCode code = air.Create(point.data());
    EXPECT_EQ(Message(code), "Air light material doesn't have permutation 00000018");
    ReleaseError(&code);
    EXPECT_FALSE(air.IsReady());
    CGDrawCollector collector;
    air.Render(collector, m_views, IdentityMatrix44(), 0x7);
    EXPECT_EQ(collector.entries.Count(), 0u);
    EXPECT_EQ(air.Release(), kOk);
    EXPECT_EQ(bare.DeactivateAndUnload(), kOk);
}
} // namespace
} // namespace NZyrEngine

#include "gs/light_volume_meshes.h"
#include "gs/volumetric_light.h"

namespace NZyrEngine
{
namespace
{
// A volumetric light over the unit box [-1, 1]³ (corners in the shared cube's order) with its own material.
class VolumetricLightTest : public LightEffectTest
{
protected:
    // The base SetUp runs first, because Load needs the asset table and the shader set it creates.
    void SetUp() override
    {
        LightEffectTest::SetUp();
        ASSERT_EQ(Load(&m_volume, "volumelight", {0x8, 0x18, 0x28, 0x100008, 0x100018, 0x100028}), kOk);
        m_resources.volumeLight = &m_volume;
        // Both cursors start at 0 so that the indices address the eight corners directly;
        // BuildBoxPlanes later uses them as subscripts into an array of eight.
        u16 indexCursor = 0, vertexCursor = 0;
        SGLightVolumeVertex cube[8];
        BuildUnitCubeMesh(indexCursor, vertexCursor, cube, m_boxIndices);
        m_resources.boxIndices = m_boxIndices;
        m_resources.boxIndexCount = 36;
        m_params = {};
        m_params.centre[3] = 1.0f;
        m_params.colour[0] = m_params.colour[1] = m_params.colour[2] = m_params.colour[3] = 1.0f;
        // The axes are full edge lengths, 2 for a box from -1 to 1. Half of axis0 is what the
        // distance fade works with.
        m_params.axis0[0] = 2.0f;
        m_params.axis1[1] = 2.0f;
        m_params.axis2[2] = 2.0f;
        for (u32 i = 0; i < 8; ++i)
        {
            // Cube coordinates run from 0 to 1, so 0 becomes -1 and 1 becomes 1.
            m_params.corners[i][0] = cube[i].x * 2.0f - 1.0f;
            m_params.corners[i][1] = cube[i].y * 2.0f - 1.0f;
            m_params.corners[i][2] = cube[i].z * 2.0f - 1.0f;
        }
        // The 50 and 60 bound the distance fade: full up to 50 units, half at 55, nothing from 60
        // on.
        m_params.fade = {0.0f, 0.0f, 1.0f, 50.0f, 60.0f, 0.0f};
    }
    void TearDown() override
    {
        // Unloaded before the base class takes down the table it was loaded through.
        EXPECT_EQ(m_volume.DeactivateAndUnload(), kOk);
        LightEffectTest::TearDown();
    }

    CGMaterial m_volume;
    u16 m_boxIndices[36] = {};
    SGVolumetricLightParams m_params{};
};

// The 36 indices are six per face. The box is aligned to the axes, so each normal has a single
// component of 1 or -1, and each face lies 1 unit from the centre.
TEST_F(VolumetricLightTest, PlanesFaceOutwards)
{
    CVector3 corners[8];
    for (u32 i = 0; i < 8; ++i)
        corners[i] = {m_params.corners[i][0], m_params.corners[i][1], m_params.corners[i][2]};
    CVector4 planes[6];
    BuildBoxPlanes(corners, m_boxIndices, 36, planes);
    for (const CVector4& p : planes)
    {
        EXPECT_NEAR(std::fabs(p.x) + std::fabs(p.y) + std::fabs(p.z), 1.0f, 1e-6f);
        EXPECT_NEAR(p.w, 1.0f, 1e-6f) << "the centre lies behind every face";
    }
    // A degenerate face keeps the default plane.
    const u16 flat[6] = {0, 0, 0, 0, 0, 0};
    BuildBoxPlanes(corners, flat, 6, planes);
    // The array still holds the box planes, whose w is 1. Reading w = 0 shows that the call wrote
    // the default (0, 0, 1, 0) over the old value.
    EXPECT_EQ(planes[0].z, 1.0f);
    EXPECT_EQ(planes[0].w, 0.0f);
}

TEST_F(VolumetricLightTest, ViewportsPickTheirVariantByPlaneDistanceAndFade)
{
    CGVolumetricLight light;
    ASSERT_EQ(light.Create(m_params), kOk);
    ASSERT_EQ(light.GetBuiltCount(), 3u);
    EXPECT_EQ(light.GetBinding(0).GetShaderSet(), m_volume.FindPermutation(0x8));
    EXPECT_EQ(light.GetBinding(1).GetShaderSet(), m_volume.FindPermutation(0x18));
    EXPECT_EQ(light.GetBinding(2).GetShaderSet(), m_volume.FindPermutation(0x28));
    light.UpdateTransform(IdentityMatrix44());
    // Near-plane radius 1.3: inside, on a face (P = 0), 1 unit out (P = 0.77), 4 units out, far past the fade.
    const struct
    {
        CVector3 camera;
        u32 bucket;
        // 99 marks a camera for which nothing may be queued.
        u32 binding;
    } cases[] = {{{0, 0, 0}, 20, 1},
                 {{1, 0, 0}, 20, 2},
                 {{0, 2, 0}, 20, 2},
                 {{0, 0, -5}, 21, 0},
                 {{100, 0, 0}, 0, 99}};
    for (const auto& c : cases)
    {
        m_views.count = 1;
        m_views.camera[0] = c.camera;
        CGDrawCollector collector;
        // Starts with bits that no result contains, so the 0 expected for the faded light proves
        // that Render writes the mask even when it draws nothing.
        u32 drawn = 0xFF;
        light.Render(collector, m_views, 0x1, drawn);
        const auto queued = Queued(collector, light, 3);
        if (c.binding == 99)
        {
            EXPECT_TRUE(queued.empty());
            EXPECT_EQ(drawn, 0u);
            continue;
        }
        EXPECT_EQ(queued, (std::vector<std::vector<u32>>{{c.bucket, c.binding, 1}})) << c.camera.x << c.camera.y;
        EXPECT_EQ(drawn, 1u);
    }
}

TEST_F(VolumetricLightTest, ShapeOneFadesByTheCentreAlone)
{
    // The fade segment runs half of axis0 (5 units along x) unless shape is 1; fade 0.5 at 55 units.
    m_params.axis0[0] = 10.0f;
    for (i32 shape : {0, 1})
    {
        m_params.shape = shape;
        CGVolumetricLight light;
        ASSERT_EQ(light.Create(m_params), kOk);
        light.UpdateTransform(IdentityMatrix44());
        m_views.count = 1;
        // From the segment's end at x = 5 the camera is 55 units away, where the fade is still
        // 0.5. From the centre it is 60 units away, where the fade has reached 0 and the draw is
        // dropped.
        m_views.camera[0] = {60, 0, 0};
        CGDrawCollector collector;
        u32 drawn = 0;
        light.Render(collector, m_views, 0x1, drawn);
        EXPECT_EQ(drawn, shape == 0 ? 1u : 0u) << shape;
        const f32* end = reinterpret_cast<const f32*>(light.GetConstants().bytes + 288);
        EXPECT_FLOAT_EQ(end[0], shape == 0 ? 5.0f : 0.0f);
        // For shape 1 the segment shrinks to 0.0001 along y, close to a point but not of zero
        // length.
        EXPECT_FLOAT_EQ(end[1], shape == 0 ? 0.0f : 0.0001f);
    }
}

// The radius in centre[3] is 7 and axis0[3] is 2, so axis0[3] is raised to 7 in the light's own
// parameters as well as in the constant block. The world matrix moves the box 10 units along x.
TEST_F(VolumetricLightTest, BlockHoldsTheWorldBoxAndTheRadiusRaisesAxisZeroForGood)
{
    m_params.centre[3] = 7.0f;
    m_params.axis0[3] = 2.0f;
    m_params.paramA = 0.25f;
    m_params.colour[1] = 0.5f;
    CGVolumetricLight light;
    ASSERT_EQ(light.Create(m_params), kOk);
    CMatrix44 world = IdentityMatrix44();
    world.m[12] = 10.0f;
    light.UpdateTransform(world);
    m_views.count = 1;
    m_views.camera[0] = {10, 0, 0};
    CGDrawCollector collector;
    u32 drawn = 0;
    light.Render(collector, m_views, 0x1, drawn);
    const u8* b = light.GetConstants().bytes;
    // The centre starts at byte 144 and axis0 at 160, four floats each, so their fourth elements
    // are at 156 and 172.
    EXPECT_FLOAT_EQ(LoadStored<f32>(b, 144), 10.0f);
    EXPECT_FLOAT_EQ(LoadStored<f32>(b, 156), 7.0f);
    EXPECT_FLOAT_EQ(LoadStored<f32>(b, 160), 2.0f);
    EXPECT_FLOAT_EQ(LoadStored<f32>(b, 172), 7.0f);
    EXPECT_FLOAT_EQ(LoadStored<f32>(b, 228), 0.25f);
    EXPECT_FLOAT_EQ(LoadStored<f32>(b, 548), 0.5f);
    EXPECT_FLOAT_EQ(LoadStored<f32>(b, 416 + 12), 1.0f);
    EXPECT_EQ(light.GetParams().axis0[3], 7.0f);
    // GetParams gives write access to the light's parameters. With the radius back at 1 the raised
    // 7 stays, because the value only ever goes up.
    light.GetParams().centre[3] = 1.0f;
    light.Render(collector, m_views, 0x1, drawn);
    EXPECT_EQ(light.GetParams().axis0[3], 7.0f) << "a smaller radius later leaves the raised value";
    CAabb bounds;
    light.GetWorldBounds(bounds);
    // The box from -1 to 1, moved by 10.
    EXPECT_FLOAT_EQ(bounds.min.x, 9.0f);
    EXPECT_FLOAT_EQ(bounds.max.x, 11.0f);
}

// Bindings are built in the order 0x8, 0x18, 0x28, so the missing third key leaves two of them for
// Release.
TEST_F(VolumetricLightTest, MissingPermutationStopsAtItsBinding)
{
    CGMaterial bare;
    ASSERT_EQ(Load(&bare, "bare-volume", {0x8, 0x18}), kOk);
    m_resources.volumeLight = &bare;
    CGVolumetricLight light;
    ErrCode code = light.Create(m_params);
    EXPECT_EQ(Message(code), "Light shaft material doesn't have permutation 00000028");
    ReleaseError(&code);
    EXPECT_EQ(light.GetBuiltCount(), 2u);
    u32 drawn = 0xFF;
    CGDrawCollector collector;
    // Two bindings exist, yet a partly built light must queue nothing and still set the drawn mask
    // to 0.
    light.Render(collector, m_views, 0x7, drawn);
    EXPECT_EQ(drawn, 0u);
    EXPECT_EQ(collector.entries.Count(), 0u);
    EXPECT_EQ(light.Release(), kOk);
    EXPECT_EQ(bare.DeactivateAndUnload(), kOk);
}
} // namespace
} // namespace NZyrEngine

#include "gs/renderer.h"

namespace NZyrEngine
{
namespace
{
// Follows the views from a real renderer into an effect, where the other tests fill SGEffectViews
// by hand. With no rotation, the camera position is the negated translation of the view matrix.
TEST_F(LightEffectTest, ViewsComeFromTheRenderersCentreEye)
{
    CGRenderer renderer;
    ASSERT_EQ(renderer.Create(false), kOk);
    CMatrix44 view = IdentityMatrix44();
    view.m[12] = -1.0f;
    view.m[13] = -2.0f;
    view.m[14] = -3.0f; // a camera at (1, 2, 3)
    CMatrix44 projection;
    MakePerspectiveFov(&projection, 1.0f, 1.0f, 0.5f, 100.0f);
    renderer.SetMonoView(0, view, projection, 0.5f, 100.0f);
    SGEffectViews views;
    GetEffectViews(renderer, &views);
    ASSERT_EQ(views.count, 1u);
    EXPECT_NEAR(views.camera[0].x, 1.0f, 1e-5f);
    EXPECT_NEAR(views.camera[0].y, 2.0f, 1e-5f);
    EXPECT_NEAR(views.camera[0].z, 3.0f, 1e-5f);
    // Compared exactly, since the matrix is expected to be passed on unchanged from eye index 2.
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(views.inverseProjection[0].m[i], renderer.GetInverseProjectionMatrix(0, 2)->m[i]);
    // The near-plane radius is at least the near distance.
    EXPECT_GE(ClipCornerRadius(views.inverseProjection[0], -1.0f), 0.5f - 1e-4f);

    // A point air light drawn through the renderer: the camera 2 units from the light is inside.
    std::vector<u8> point = Light(kLightPoint, kLightFlagAirLight);
    // The light is at (1, 2, 5) and the camera at (1, 2, 3), well within the range of 10, so the
    // draw is the inside binding 1 in bucket 22.
    StoreStored<f32>(point.data(), kLightPosition, 1.0f);
    StoreStored<f32>(point.data(), kLightPosition + 4, 2.0f);
    StoreStored<f32>(point.data(), kLightPosition + 8, 5.0f);
    CGAirLight air;
    ASSERT_EQ(air.Create(point.data()), kOk);
    CGDrawCollector collector;
    air.Render(renderer, collector, IdentityMatrix44(), 0x1);
    EXPECT_EQ(Queued(collector, air, 2), (std::vector<std::vector<u32>>{{22, 1, 0x1}}));
}
} // namespace
} // namespace NZyrEngine
