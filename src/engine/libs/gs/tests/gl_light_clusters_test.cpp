// The cluster pass on the offscreen OpenGL device: lights registered with the lighting manager are drawn into the
// 16 × 16-pixel tiles of a viewport, and the tile words read back are checked against rays through the tile
// centres computed here on the CPU.
#include "gl_engine_assets_fixture.h"

#include "gs/clustered_lights.h"
#include "gs/half_vectors.h"
#include "gs/light_volume_meshes.h"
#include "gs/lighting_manager.h"
#include "lighting_test_lights.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Both sizes are multiples of 16, so the viewport splits into 16 × 8 = 128 whole tiles. With 32
// words a tile the cluster buffer holds 4096 words.
constexpr u32 kWidth = 256;
constexpr u32 kHeight = 128;
constexpr f32 kNear = 1.0f;
constexpr f32 kFar = 101.0f;
// Half-width and half-height of the view at depth 1 (90° vertically, 2:1).
constexpr f32 kHalfX = 2.0f;
constexpr f32 kHalfY = 1.0f;

// The factor by which the sphere mesh is enlarged, as BuildSphereMesh reports it; the vertices and
// indices are thrown away. The tests use radius × k as the outer bound of what a light may touch,
// so the argument 8 has to give the same mesh as the pass draws. The local arrays must be large
// enough for that mesh.
f32 SphereScale()
{
    SGLightVolumeVertex v[64];
    u16 i[256];
    u16 vc = 0;
    u16 ic = 0;
    f32 k = 1.0f;
    BuildSphereMesh(vc, ic, v, i, &k, 8);
    return k;
}

// A camera at the origin looking along +z: view = identity, projection to depth 0 at near and 1 at far.
SGLightingView ClusterView()
{
    SGLightingView view = TestView(kNear, kFar);
    view.width = kWidth;
    view.height = kHeight;
    CMatrix44 p{};
    // Row-vector layout: m[11] copies z into w and m[14] is the depth offset. With near 1 and far
    // 101, m[10] is 1.01 and m[14] is -1.01, so z = 1 gives depth 0 and z = 101 gives (102.01 -
    // 1.01) / 101 = 1.
    p.m[0] = 1.0f / kHalfX;
    p.m[5] = 1.0f / kHalfY;
    p.m[10] = kFar / (kFar - kNear);
    p.m[11] = 1.0f;
    p.m[14] = -kNear * kFar / (kFar - kNear);
    // Both eyes get the same matrix, which is what lets the stereo test expect the mono result
    // word for word.
    view.viewProjection[0] = p;
    view.viewProjection[1] = p;
    CMatrix44::Inverse(p, &view.inverseProjection);
    return view;
}

// The view ray through a tile's centre (tiles counted from the top left), z = 1.
CVector3 TileRay(u32 tx, u32 ty)
{
    // Tile 0 of 16 has its centre at NDC -0.9375, which is x = -1.875 at depth 1.
    const f32 ndcX = (static_cast<f32>(tx) + 0.5f) / static_cast<f32>(kWidth / 16) * 2.0f - 1.0f;
    // Rows count downwards while NDC y points up, hence the flip: row 0 of 8 lands at 0.875 and
    // row 7 at -0.875.
    const f32 ndcY = 1.0f - (static_cast<f32>(ty) + 0.5f) / static_cast<f32>(kHeight / 16) * 2.0f;
    return {ndcX * kHalfX, ndcY * kHalfY, 1.0f};
}

// Distance from a point to the ray from the origin along d.
f32 RayDistance(const CVector3& d, const CVector3& c)
{
    // Projects c onto d to find the nearest point. t is not clamped, so this is really the
    // distance to the whole line; the two agree for the lights tested here, which lie in front of
    // the camera.
    const f32 t = Dot(c, d) / Dot(d, d);
    const CVector3 p{d.x * t, d.y * t, d.z * t};
    return Length(c - p);
}

// Sets up a lighting manager with clustered lighting and puts the test camera in slot 1. A test
// registers its lights with mask 2 (bit 1, slot 1), calls RunPass(1) and then checks the returned
// words and the draw counts of that last pass.
class GlLightClustersTest : public CGlEngineAssetsTest
{
protected:
    void SetUp() override
    {
        CGlEngineAssetsTest::SetUp();
        // A skip in the base set-up returns only from that function, so it has to be tested again
        // here before the device is used.
        if (IsSkipped())
            return;
        m_raw = GetDefaultRawInterface();
        m_manager.SetClusteredLighting(true);
        ASSERT_EQ(m_manager.CreateResources(2, kWidth, kHeight), kOk);
        m_manager.SetView(1, ClusterView());
        // The view is set before this reset and not set again by the tests, so they count on it
        // outlasting ResetFrame, unlike the registered lights.
        m_manager.ResetFrame();
    }
    void TearDown() override
    {
        // Without a started engine SetUp created nothing, so there is nothing to release. The
        // manager's resources go before the base tear-down, in the reverse order of SetUp.
        if (m_started)
        {
            EXPECT_EQ(m_manager.ReleaseResources(), kOk);
        }
        CGlEngineAssetsTest::TearDown();
    }
    // Uploads what has been registered, runs the cluster pass for the slot and copies the result
    // through a staging buffer to the CPU. It may be called several times in a test; lights stay
    // registered between calls until ResetFrame.
    std::vector<u32> RunPass(u32 slot)
    {
        m_manager.UploadFrameData(m_raw);
        EXPECT_EQ(m_manager.GenerateLightClusters(m_raw, slot), kOk);
        const CGBuffer& clusters = m_manager.GetLightClusterBuffer();
        // The filler value keeps a failed copy-back from looking like a cleared buffer, since it
        // is what the caller gets if the staging buffer or the map fails.
        std::vector<u32> words(clusters.count, 0xDEADBEEFu);
        IGsResource* staging = nullptr;
        CreateStagingBuffer(&staging, clusters.count * 4);
        if (staging == nullptr)
        {
            // ADD_FAILURE rather than ASSERT, because the fatal assertions can only be used in
            // functions that return void.
            ADD_FAILURE() << "no staging buffer";
            return words;
        }
        m_raw->context->CopyResource(staging, clusters.buffer);
        SGsMapped mapped{};
        if (!GsFailed(m_raw->context->Map(staging, 0, kGsMapRead, &mapped)))
        {
            std::memcpy(words.data(), mapped.data, words.size() * 4);
            m_raw->context->Unmap(staging, 0);
        }
        staging->Release();
        return words;
    }

    // Borrowed from the engine; the fixture does not release it.
    CGRawInterface* m_raw = nullptr;
    CGLightingManager m_manager;
};

// Judges each tile by the ray through its centre. Tiles well inside a light must name it, tiles
// outside its enlarged mesh must not, and the band between is left unjudged because it depends on
// the mesh's facets.
TEST_F(GlLightClustersTest, TilesInsideALightVolumeNameItAndTilesOutsideDoNot)
{
    // Two point lights and a spot, in slot 1 (records 64 on).
    auto left = MakeTestLight(0x20, kLightPoint, {-20.0f, 5.0f, 40.0f}, 12.0f);
    auto right = MakeTestLight(0x20, kLightPoint, {30.0f, -8.0f, 60.0f}, 9.0f);
    // 0.8 is the cosine of the cone's half-angle, whose tangent is 0.75, so at the range of 10 the
    // base disc has radius 7.5.
    auto spot = MakeTestLight(0x20, kLightSpot, {5.0f, 0.0f, 20.0f}, 10.0f, {0.0f, 0.0f, 1.0f}, 0.8f);
    m_manager.AddLight(&left->instance, 2);
    m_manager.AddLight(&right->instance, 2);
    m_manager.AddLight(&spot->instance, 2);
    const std::vector<u32> words = RunPass(1);
    // Fatal, because the loops below index the vector without further checks.
    ASSERT_EQ(words.size(), (kWidth / 16) * (kHeight / 16) * 32u);

    const f32 k = SphereScale();
    struct SPoint
    {
        // These entries repeat the lights registered above. The bit follows the order of
        // registration among point lights: left is bit 0, right is bit 1.
        CVector3 centre;
        f32 radius;
        u32 bit;
    } points[] = {{{-20.0f, 5.0f, 40.0f}, 12.0f, 1u << 0}, {{30.0f, -8.0f, 60.0f}, 9.0f, 1u << 1}};
    u32 named = 0;
    for (u32 ty = 0; ty < kHeight / 16; ++ty)
        for (u32 tx = 0; tx < kWidth / 16; ++tx)
        {
            // Tiles are stored row by row, 32 words each: for slice z, word 2z holds the point
            // lights and word 2z + 1 the spots. Tile (3, 2) starts at (2 × 16 + 3) × 32 = 1120.
            const u32* tile = &words[(ty * (kWidth / 16) + tx) * 32];
            const CVector3 ray = TileRay(tx, ty);
            for (const SPoint& p : points)
            {
                const f32 d = RayDistance(ray, p.centre);
                // The slice range comes from the enlarged mesh, not from the exact sphere, and
                // both ends are inclusive.
                const u32 first = ClusterSlice(p.centre.z - p.radius * k, kNear, kFar);
                const u32 last = ClusterSlice(p.centre.z + p.radius * k, kNear, kFar);
                for (u32 z = 0; z < 16; ++z)
                {
                    const bool set = (tile[2 * z] & p.bit) != 0;
                    // A touched tile is expected to name the light over its whole slice range,
                    // even near the rim, where the ray's own stretch inside the sphere is much
                    // shorter.
                    if (d < p.radius && z >= first && z <= last)
                    {
                        EXPECT_TRUE(set) << "tile " << tx << "," << ty << " slice " << z << " light " << p.bit;
                    }
                    if (d > p.radius * k || z < first || z > last)
                    {
                        EXPECT_FALSE(set) << "tile " << tx << "," << ty << " slice " << z << " light " << p.bit;
                    }
                    named += set ? 1 : 0;
                }
            }
            // The spot: apex 20 ahead at x 5, opening along +z to a disc of radius 7.5 at depth 30.
            const CVector3 atBase{ray.x * 30.0f, ray.y * 30.0f, 30.0f};
            // 7.0 rather than the full 7.5 leaves a margin for the flat sides of the cone mesh.
            const bool throughBase = std::hypot(atBase.x - 5.0f, atBase.y) < 7.0f;
            bool nearCone = false;
            // Samples the ray from just before the apex to beyond the base and compares it with a
            // generously widened cone: at depth 30 the limit is 10 × 0.75 × 1.2 + 1.5 = 10.5
            // instead of 7.5. The clamp keeps the limit at 1.5 in front of the apex.
            for (f32 z = 19.0f; z <= 33.0f; z += 0.25f)
                nearCone = nearCone ||
                           std::hypot(ray.x * z - 5.0f, ray.y * z) < std::max(0.0f, (z - 20.0f)) * 0.75f * 1.2f + 1.5f;
            const u32 middle = ClusterSlice(25.0f, kNear, kFar);
            // Spots are numbered apart from point lights, so this one is bit 0 although it was
            // registered third. Depth 25 is halfway between apex and base.
            const bool spotSet = (tile[2 * middle + 1] & 1u) != 0;
            if (throughBase)
            {
                EXPECT_TRUE(spotSet) << "spot, tile " << tx << "," << ty;
            }
            if (!nearCone)
                for (u32 z = 0; z < 16; ++z)
                {
                    EXPECT_EQ(tile[2 * z + 1], 0u) << "spot, tile " << tx << "," << ty;
                }
            for (u32 z = 0; z < 16; ++z)
            {
                // Also catches the spot turning up as bit 2 of the point-light word.
                EXPECT_EQ(tile[2 * z] & ~3u, 0u) << "only the two point lights";
            }
        }
    // Guards against the loops passing without having seen a useful number of set bits.
    EXPECT_GT(named, 20u);
    const CGLightingManager::SClusterDrawCounts& draws = m_manager.GetLastClusterDraws();
    // Index 0 stands for point lights and 1 for spots, and these fields count instances. The two
    // point lights share their draws, so the total is 4: one back and one front draw for each of
    // the two types.
    EXPECT_EQ(draws.back[0], 2u);
    EXPECT_EQ(draws.front[1], 1u);
    EXPECT_EQ(draws.intersect[0], 0u);
    EXPECT_EQ(draws.draws, 4u);
}

// The camera is 1 unit from the centre of a light of radius 3, so the light surrounds it and a
// single intersect draw replaces the back and front pair.
TEST_F(GlLightClustersTest, ALightHoldingTheCameraNamesEveryTileOnceWithTheIntersectDraw)
{
    auto around = MakeTestLight(0x20, kLightPoint, {0.0f, 0.0f, 1.0f}, 3.0f);
    m_manager.AddLight(&around->instance, 2);
    const std::vector<u32> words = RunPass(1);
    // The sphere begins behind the camera, so the range starts at slice 0 and only its far end,
    // depth 1 + 3k, has to be worked out.
    const u32 last = ClusterSlice(1.0f + 3.0f * SphereScale(), kNear, kFar);
    for (u32 t = 0; t < (kWidth / 16) * (kHeight / 16); ++t)
        for (u32 z = 0; z < 16; ++z)
        {
            // Compares the whole word, so any stray bit fails as well as a missing one.
            EXPECT_EQ(words[t * 32 + 2 * z], z <= last ? 1u : 0u) << "tile " << t << " slice " << z;
        }
    EXPECT_EQ(m_manager.GetLastClusterDraws().intersect[0], 1u);
    EXPECT_EQ(m_manager.GetLastClusterDraws().draws, 1u);
}

TEST_F(GlLightClustersTest, WithoutLightsTheBufferIsClearedAndNothingDrawn)
{
    auto light = MakeTestLight(0x20, kLightPoint, {0.0f, 0.0f, 30.0f}, 10.0f);
    m_manager.AddLight(&light->instance, 2);
    std::vector<u32> words = RunPass(1);
    // The first pass must leave some word non-zero; otherwise the zeros checked after the reset
    // would not show that the second pass clears old contents.
    ASSERT_NE(std::count(words.begin(), words.end(), 0u), static_cast<std::ptrdiff_t>(words.size()));
    m_manager.ResetFrame();
    words = RunPass(1);
    EXPECT_EQ(std::count(words.begin(), words.end(), 0u), static_cast<std::ptrdiff_t>(words.size()));
    EXPECT_EQ(m_manager.GetLastClusterDraws().draws, 0u);
}

// One light lies ahead of the camera and one surrounds it, so both ways of drawing are covered.
// The lights are not registered again between the passes; the second run differs only in the
// stereo switch.
TEST_F(GlLightClustersTest, StereoDoublesEveryInstanceCountAndNamesTheSameTiles)
{
    auto light = MakeTestLight(0x20, kLightPoint, {0.0f, 0.0f, 30.0f}, 10.0f);
    auto around = MakeTestLight(0x20, kLightPoint, {0.0f, 0.0f, 1.0f}, 3.0f);
    m_manager.AddLight(&light->instance, 2);
    m_manager.AddLight(&around->instance, 2);
    const std::vector<u32> mono = RunPass(1);
    m_manager.SetStereo(true);
    const std::vector<u32> stereo = RunPass(1);
    EXPECT_EQ(m_manager.GetLastClusterDraws().intersect[0], 2u);
    EXPECT_EQ(m_manager.GetLastClusterDraws().back[0], 2u);
    EXPECT_EQ(m_manager.GetLastClusterDraws().front[0], 2u);
    EXPECT_EQ(mono, stereo) << "both eyes share one projection here";
}

TEST_F(GlLightClustersTest, AOnePixelOutputHasOneTileOfThirtyTwoWords)
{
    // Replaces the 256 × 128 resources from SetUp. The tile count has to round up, since 1 / 16
    // would otherwise give no tile at all.
    ASSERT_EQ(m_manager.CreateSizeDependentResources(1, 1, 1), kOk);
    EXPECT_EQ(m_manager.GetTilesX(), 1u);
    EXPECT_EQ(m_manager.GetTilesY(), 1u);
    EXPECT_EQ(m_manager.GetLightClusterBuffer().count, 32u);
}
// Sprites of one system facing the camera (down +z) take, in slot 1: the ambient light of the pass inputs, slot 1's
// particle lights (not slot 0's), the primary light by the wrapped cosine and its range, and the light of the volume
// that holds them; sprites past their system's count and sprites naming no system are left alone.
TEST_F(GlLightClustersTest, PointSpritesTakeTheirViewportsLightsThePrimaryLightAndTheirVolumesLight)
{
    // Three particle lights in slot 1 and one in slot 0, which must not reach slot 1's sprites.
    auto red = MakeTestLight(0x80, kLightPoint, {0.0f, 0.0f, 10.0f}, 4.0f);
    // Of spot type, yet the expected values below weigh it by distance alone, with no cone.
    auto blue = MakeTestLight(0x80, kLightSpot, {2.0f, 0.0f, 10.0f}, 8.0f);
    auto far = MakeTestLight(0x80, kLightDirectional, {0.0f, 50.0f, 10.0f}, 2.0f);
    // Its range of 100 reaches the entire row of sprites, so a leak from slot 0 would show in
    // their colours.
    auto other = MakeTestLight(0x80, kLightPoint, {0.0f, 0.0f, 10.0f}, 100.0f);
    // Colour channels are 4 bytes apart. Red keeps only its first channel, while blue becomes (0,
    // 0.5, 1), so its light shows in the green channel at half strength.
    WriteAt<f32>(red->record.data(), kLightColour + 4, 0.0f);
    WriteAt<f32>(red->record.data(), kLightColour + 8, 0.0f);
    WriteAt<f32>(blue->record.data(), kLightColour, 0.0f);
    WriteAt<f32>(blue->record.data(), kLightColour + 4, 0.5f);
    for (STestLight* light : {red.get(), blue.get(), far.get()})
        m_manager.AddLight(&light->instance, 2);
    // Mask 1 is bit 0, slot 0.
    m_manager.AddLight(&other->instance, 1);
    // The primary light: a grey clustered point light 3 in front of the sprites' line, 2 to the right.
    auto primary = MakeTestLight(0x20, kLightPoint, {2.0f, 0.0f, 7.0f}, 6.0f);
    for (u32 c = 0; c < 3; ++c)
        WriteAt<f32>(primary->record.data(), kLightColour + 4 * c, 0.5f);
    // Offered only as a candidate and not added with AddLight, so it is not counted among the
    // particle lights checked below.
    m_manager.AddPrimaryLightCandidate(&primary->instance);
    ASSERT_EQ(m_manager.SelectPrimaryLight(), &primary->instance);
    // A green volume light over x in [-3, -1] (a 2-unit cube round (-2, 0, 10)) shining towards -z, flag A set.
    SGVolumeDirLight volume;
    volume.flagA = 1;
    volume.transform.m[0] = volume.transform.m[5] = volume.transform.m[10] = volume.transform.m[15] = 1.0f;
    // The transform takes world positions into the box, so it holds the negated centre: x = -3
    // becomes -1 and x = -1 becomes 1, the limits set by the extent.
    volume.transform.m[12] = 2.0f;
    volume.transform.m[14] = -10.0f;
    volume.extent[0] = volume.extent[1] = volume.extent[2] = 1.0f;
    const u16 green[4] = {FloatToHalf(0.0f), FloatToHalf(0.25f), FloatToHalf(0.0f), 0};
    const u16 toward[4] = {FloatToHalf(0.0f), FloatToHalf(0.0f), FloatToHalf(-1.0f), 0};
    std::memcpy(reinterpret_cast<u8*>(volume.parameters) + 16, green, sizeof green);
    std::memcpy(reinterpret_cast<u8*>(volume.parameters) + 32, toward, sizeof toward);
    m_manager.AddVolumeDirLight(volume);
    m_manager.UploadFrameData(m_raw);

    std::vector<u8> constants(kLightingConstantBytes);
    m_manager.FillLightingConstants(1, {0.25f, 0.5f, 1.0f}, constants.data());
    // One light per list: slot 0's extra point light would make the point-light count 2. The lists
    // are stored in the order 0, 2, 1.
    EXPECT_EQ(ReadAt<u32>(constants.data(), kLightingParticleCounts), 1u) << "list 0";
    EXPECT_EQ(ReadAt<u32>(constants.data(), kLightingParticleCounts + 4), 1u) << "list 2";
    EXPECT_EQ(ReadAt<u32>(constants.data(), kLightingParticleCounts + 8), 1u) << "list 1";
    EXPECT_EQ(ReadAt<u32>(constants.data(), kLightingVolumeCount), 1u);
    EXPECT_EQ(ReadAt<u32>(constants.data(), kLightingFlagAMask), 1u);
    EXPECT_EQ(ReadAt<u32>(constants.data(), kLightingFlagBMask), 0u);
    EXPECT_EQ(ReadAt<f32>(constants.data(), kLightingSceneColour + 8), 1.0f);

    // System 3 holds sprites 0-99 of 128 (4 blocks of 32); sprites 100-126 are stale ones of system 3 and sprite 127
    // names system 999.
    constexpr u32 kSprites = 128, kLive = 100, kSystem = 3, kSlots = 8;
    // Each system takes 304 words; the upper half of word 4 carries its block count.
    std::vector<u32> systems(kSlots * 304, 0);
    systems[kSystem * 304 + 4] = 4u << 16;
    systems[kSystem * 304 + 11] = 0;
    std::vector<u32> counts(kSlots, 0);
    counts[kSystem] = kLive;
    std::vector<u32> sprites(kSprites * 9, 0);
    std::vector<f32> xs(kSprites);
    for (u32 i = 0; i < kSprites; ++i)
    {
        // The live sprites run from x = -5 to 4.9 in steps of 0.1, crossing the volume and both
        // edges of the red light's range.
        xs[i] = -5.0f + 0.1f * static_cast<f32>(i);
        const f32 p[3] = {xs[i], 0.0f, 10.0f};
        std::memcpy(&sprites[i * 9], p, 12);
        // A sprite is 9 words: its position in words 0 to 2 and its system in word 7. 999 lies
        // beyond the 8 system slots.
        sprites[i * 9 + 7] = i == kSprites - 1 ? 999u : kSystem;
    }
    const f32 ambient = 0.1f;
    u32 inputs[12] = {};
    // Ambient colour first, then in words 4 to 6 the direction the sprites face, (0, 0, -1). Word
    // 8 gives the number of system slots.
    const f32 floats[8] = {ambient, ambient, ambient, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f};
    std::memcpy(inputs, floats, sizeof floats);
    inputs[8] = kSlots;
    CGBuffer systemBuffer, spriteBuffer, countBuffer, inputBuffer, output;
    systemBuffer.CreateStructuredBuffer(4, static_cast<u32>(systems.size()), 0, 0, 0, 0, 0, systems.data(),
                                        "test systems");
    spriteBuffer.CreateStructuredBuffer(36, kSprites, 0, 0, 0, 0, 0, sprites.data(), "test sprites");
    countBuffer.CreateStructuredBuffer(4, kSlots, 0, 0, 0, 0, 0, counts.data(), "test counts");
    inputBuffer.CreateStructuredBuffer(48, 1, 0, 0, 0, 0, 0, inputs, "test pass inputs");
    // Filled with ones so that a sprite the pass skips can be told from one lit with black.
    const std::vector<u32> untouched(kSprites * 2, 0xFFFFFFFFu);
    output.CreateStructuredBuffer(8, kSprites, 0, 1, 0, 0, 0, untouched.data(), "test sprite light");
    // 64 sprites a group, so 128 sprites take two groups.
    const u32 groups[3] = {kSprites / 64, 1, 1};
    IGsResource* arguments = nullptr;
    CreateIndirectArgsBuffer(&arguments, sizeof groups, 0, 0, groups, "test arguments");
    ASSERT_NE(arguments, nullptr);
    SGPointSpriteInputs pass;
    pass.particles[0] = systemBuffer.srv;
    pass.particles[1] = spriteBuffer.srv;
    pass.particles[2] = countBuffer.srv;
    pass.extra = inputBuffer.srv;
    pass.output = output.uav;
    pass.arguments = arguments;
    EXPECT_TRUE(m_manager.RenderPointSpriteLighting(m_raw, 1, pass, {0.0f, 0.0f, 0.0f}));

    std::vector<u32> lit(kSprites * 2, 0);
    IGsResource* staging = nullptr;
    CreateStagingBuffer(&staging, kSprites * 8);
    ASSERT_NE(staging, nullptr);
    m_raw->context->CopyResource(staging, output.buffer);
    SGsMapped mapped{};
    ASSERT_FALSE(GsFailed(m_raw->context->Map(staging, 0, kGsMapRead, &mapped)));
    std::memcpy(lit.data(), mapped.data, lit.size() * 4);
    m_raw->context->Unmap(staging, 0);
    staging->Release();
    arguments->Release();
    // Squared linear falloff, clamped so that distances past the range give 0 and not a positive
    // square: at distance 2 with range 4 it is 0.25.
    const auto falloff = [](f32 d, f32 range) { return std::pow(std::clamp(1.0f - d / range, 0.0f, 1.0f), 2.0f); };
    for (u32 i = 0; i < kLive; ++i)
    {
        const f32 x = xs[i];
        // The far light lies 50 above with range 2: it reaches nobody.
        const f32 r = falloff(std::fabs(x), 4.0f);
        const f32 b = falloff(std::fabs(x - 2.0f), 8.0f);
        const CVector3 toPrimary = {2.0f - x, 0.0f, -3.0f};
        const f32 d = std::sqrt(LengthSquared(toPrimary));
        // The facing direction makes the cosine 3 / d, and wrapping maps it from [-1, 1] to [0,
        // 1]. At x = 2, d is 3, the wrapped cosine is 1 and the falloff is 0.25, so p = 0.125.
        const f32 p = 0.5f * (0.5f + 0.5f * (3.0f / d)) * falloff(d, 6.0f);
        const f32 g = x >= -3.0f && x <= -1.0f ? 0.25f : 0.0f;
        // Each sprite's result is four half floats in two words: red and green, then blue and a
        // constant 1. At x = 2 the sums are 0.1 + 0.25 + 0.125 = 0.475 for red, 0.1 + 0.5 + 0.125
        // = 0.725 for green and 0.1 + 1 + 0.125 = 1.225 for blue.
        EXPECT_NEAR(HalfValue(static_cast<u16>(lit[i * 2])), ambient + r + p, 2e-3f) << i;
        EXPECT_NEAR(HalfValue(static_cast<u16>(lit[i * 2] >> 16)), ambient + 0.5f * b + p + g, 2e-3f) << i;
        EXPECT_NEAR(HalfValue(static_cast<u16>(lit[i * 2 + 1])), ambient + b + p, 2e-3f) << i;
        EXPECT_EQ(HalfValue(static_cast<u16>(lit[i * 2 + 1] >> 16)), 1.0f) << i;
    }
    // Covers both kinds of skipped sprite: 100 to 126, past the live count, and 127 with its
    // unknown system.
    for (u32 i = kLive; i < kSprites; ++i)
        EXPECT_EQ(lit[i * 2], 0xFFFFFFFFu) << "sprite " << i << " is not a live one";
}
} // namespace
} // namespace NZyrEngine
