/*
 * These tests check how a scene list chooses among several scenes when asked for irradiance,
 * reflection probes, volume values and resource lookups. A fake scene returns whatever its public
 * fields hold and notes the queries it receives, so a result can be traced back to the scene it
 * came from. The list refers to scenes by pointer: scenes must outlive it, and field changes made
 * after AddScene show in later queries. Volume values are the exception, since they come from
 * tables that BuildVolumeTables must fill first.
 */
#include "gs/scene_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <array>
#include <limits>
#include <vector>

namespace NZyrEngine
{
namespace
{
CMatrix44 Identity()
{
    CMatrix44 m{};
    // The diagonal of a 4x4 matrix lies at elements 0, 5, 10 and 15.
    for (u32 i = 0; i < 4; ++i)
        m.m[i * 5] = 1.0f;
    return m;
}

// A scene of fixed answers that records which queries reached it.
class CTestScene : public IGLightingScene
{
public:
    u32 layers = 1;
    CMatrix44 world = Identity();
    f32 probeDistance = -1.0f; // < 0: no probe
    i32 probeIndex = -1;
    // The largest distance together with sample -1 describes a scene that has no irradiance to
    // offer.
    f32 distance = std::numeric_limits<f32>::max();
    f32 weight = 0.0f;
    i32 sample = -1;
    u32 environment = 0xFFFFFFFFu;
    // Each entry is three rows of 16 bytes, handed out as an environment entry, so the irradiance
    // rows must come first in that type.
    std::vector<std::array<std::array<u8, 16>, 3>> table;
    std::vector<SGVolumeRecord> volumes;
    std::vector<u16> values;
    const CResource* resource = nullptr;
    u16 sceneValue = 0;
    // Mutable because the queries are const. It counts probe and irradiance queries, which lets a
    // test prove that a scene was skipped.
    mutable u32 asked = 0;
    mutable CVector3 lastLocal{};

    u32 GetLayerMask() const override { return layers; }
    const CMatrix44& GetWorldMatrix() const override { return world; }
    // On entry best holds the distance to beat, and it is lowered only when this probe is strictly
    // nearer. At an equal distance the earlier probe stays.
    i32 FindReflectionProbe(const CVector3& local, f32* best) const override
    {
        ++asked;
        lastLocal = local;
        if (probeDistance < 0.0f || probeDistance >= *best)
            return -1;
        *best = probeDistance;
        return probeIndex;
    }
    void QueryIrradiance(const CVector3&, f32* d, f32* w, i32* s) const override
    {
        ++asked;
        *d = distance;
        *w = weight;
        *s = sample;
    }
    // Adding 100 makes the chosen sample recognisable and keeps it apart from the default value of
    // 1.
    void FillLighting(i32 s, SGLightingRecord* record) const override { record->a = 100 + static_cast<u32>(s); }
    u32 GetEnvironmentIndex() const override { return environment; }
    const SGEnvironmentEntry* GetEnvironmentTable() const override
    {
        return table.empty() ? nullptr : reinterpret_cast<const SGEnvironmentEntry*>(table.data());
    }
    u32 GetVolumeRecordCount() const override { return static_cast<u32>(volumes.size()); }
    bool HasEnabledVolumeSet() const override { return !volumes.empty(); }
    // Records and values are parallel arrays. The count is cut to the room left, and the return
    // value tells how many of each were written.
    u32 AppendVolumes(SGVolumeRecord* records, u16* out, u32 room) const override
    {
        const u32 n = std::min<u32>(room, static_cast<u32>(volumes.size()));
        std::memcpy(records, volumes.data(), n * sizeof(SGVolumeRecord));
        std::memcpy(out, values.data(), n * sizeof(u16));
        return n;
    }
    const CResource* GetSceneResource() const override { return resource; }
    u16 GetSceneValue(CSymbol64) const override { return sceneValue; }
};

SGVolumeRecord Box(f32 x, f32 y, f32 z, f32 half)
{
    // A centre, an unrotated quaternion with w last, and equal half extents on the three axes.
    return SGVolumeRecord{{x, y, z}, {0, 0, 0, 1}, {half, half, half}};
}

// With no scene to ask, the probe, texture and irradiance given to SetDefaults come back, while
// the remaining fields take fixed values.
TEST(SceneList, NoSceneGivesTheDefaults)
{
    CGSceneList list;
    u8 irradiance[3][16] = {};
    irradiance[0][0] = 7;
    list.SetDefaults(3, 0xABCD, irradiance);
    SGLightingRecord record;
    list.SampleIrradiance({0, 0, 0}, &record, ~0u);
    EXPECT_EQ(record.a, 1u);
    EXPECT_EQ(record.b, 9u);
    EXPECT_EQ(record.lightMode, 1u);
    EXPECT_EQ(record.irradianceTexture, 0xABCDu);
    EXPECT_EQ(record.irradiance[0][0], 7);
    EXPECT_EQ(record.environmentIndex, 0xFFFF0000u);
    EXPECT_EQ(list.FindProbeForPoint({0, 0, 0}, ~0u), 3);
}

TEST(SceneList, IrradianceTieBreaksAndLayerMasks)
{
    struct SCase
    {
        f32 distances[2];
        f32 weights[2];
        u32 expectedA; // 100 + sample of the chosen scene
    };
    // Distance is compared first and weight only settles a tie, so in the last row the weight of 9
    // cannot help the scene at distance 5 against the one at 3.
    const SCase cases[] = {
        {{5, 3}, {1, 1}, 101},   // nearer wins
        {{3, 3}, {1, 2}, 101},   // equal distance: larger weight
        {{3, 3}, {2, 2}, 100},   // equal weights: earlier scene
        {{3, 5}, {0, 9}, 100},   //
    };
    for (const SCase& c : cases)
    {
        CTestScene scenes[2];
        CGSceneList list;
        for (i32 i = 0; i < 2; ++i)
        {
            scenes[i].distance = c.distances[i];
            scenes[i].weight = c.weights[i];
            scenes[i].sample = i;
            list.AddScene(&scenes[i]);
        }
        SGLightingRecord record;
        list.SampleIrradiance({0, 0, 0}, &record, 1);
        EXPECT_EQ(record.a, c.expectedA) << c.distances[0] << " " << c.weights[1];
    }

    // A masked-out scene is never asked, even alone.
    CTestScene alone;
    // Layer mask 2 shares no bit with the query mask of 1, so the scene is left out before any
    // query reaches it.
    alone.layers = 2;
    alone.sample = 0;
    alone.distance = 1.0f;
    CGSceneList list;
    list.AddScene(&alone);
    SGLightingRecord record;
    list.SampleIrradiance({0, 0, 0}, &record, 1);
    EXPECT_EQ(alone.asked, 0u);
    EXPECT_EQ(record.a, 1u);
    // SetDefaults was not called on this list, so the answer without a probe is -1.
    EXPECT_EQ(list.FindProbeForPoint({0, 0, 0}, 1), -1);
    EXPECT_EQ(alone.asked, 0u);
}

TEST(SceneList, FallbackTakesTheFirstScenesEnvironmentBelowSeven)
{
    CTestScene scene;
    // Eight entries make index 7 exist in the table, so its rejection below comes from the limit
    // of seven and not from the table's size.
    scene.table.resize(8);
    scene.table[6][2][0] = 42;
    scene.environment = 6;
    CGSceneList list;
    list.AddScene(&scene);
    SGLightingRecord record;
    list.SampleIrradiance({0, 0, 0}, &record, 1);
    EXPECT_EQ(record.irradiance[2][0], 42);
    EXPECT_EQ(record.environmentIndex, 6u);
    scene.environment = 7;
    list.SampleIrradiance({0, 0, 0}, &record, 1);
    // The record is reused and held 42 before, so a zero shows that the irradiance was written
    // again and not left over.
    EXPECT_EQ(record.irradiance[2][0], 0);
    EXPECT_EQ(record.environmentIndex, 0xFFFF0000u);
}

TEST(SceneList, ProbesAreSearchedInSceneSpaceNearestFirst)
{
    CTestScene near;
    CTestScene far;
    far.probeDistance = 4.0f;
    far.probeIndex = 1;
    near.probeDistance = 2.0f;
    near.probeIndex = 2;
    near.world.m[0] = near.world.m[5] = near.world.m[10] = 2.0f; // scale 2, moved by (10, 0, 0)
    near.world.m[12] = 10.0f;
    CGSceneList list;
    list.AddScene(&far);
    list.AddScene(&near);
    // The point is taken into the scene's own space by undoing the move and then the scale: ((14 -
    // 10)/2, 2/2, 0) = (2, 1, 0).
    EXPECT_EQ(list.FindProbeForPoint({14, 2, 0}, 1), 2);
    EXPECT_NEAR(near.lastLocal.x, 2.0f, 1e-6f);
    EXPECT_NEAR(near.lastLocal.y, 1.0f, 1e-6f);
    // Once a nearer probe is found a farther one does not replace it.
    CGSceneList reversed;
    reversed.AddScene(&near);
    reversed.AddScene(&far);
    // Swapping the order of the scenes must not change the answer.
    EXPECT_EQ(reversed.FindProbeForPoint({0, 0, 0}, 1), 2);
}

TEST(SceneList, VolumeValuesComeFromTheFirstFlaggedVolumeInWorldSpace)
{
    CTestScene a;
    a.volumes = {Box(0, 0, 0, 1), Box(0, 0, 0, 2), Box(5, 0, 0, 1)};
    // Values pair with volumes by index. The point at x = 0.5 lies in both boxes around the
    // origin, but the first has value 0 and is passed over, so the second gives 7.
    a.values = {0, 7, 8}; // the first has no value: no bounds entry
    CTestScene b;
    b.volumes = {Box(0, 0, 0, 1)};
    b.values = {9};
    b.world.m[12] = 100.0f; // moved to x = 100
    CGSceneList list;
    list.AddScene(&a);
    list.AddScene(&b);
    const CVector3 points[4] = {{0.5f, 0, 0}, {5, 0.5f, 0}, {100.5f, 0, 0}, {50, 0, 0}};
    u16 out[4] = {1, 1, 1, 1};
    list.AssignVolumeValues(points, out, 4); // no tables yet: untouched
    EXPECT_EQ(out[0], 1);
    list.BuildVolumeTables();
    // All four volumes are recorded, but only the three with a value other than zero get bounds.
    EXPECT_EQ(list.GetVolumeRecordCount(), 4u);
    EXPECT_EQ(list.GetVolumeBoundsCount(), 3u);
    list.AssignVolumeValues(points, out, 4);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
    EXPECT_EQ(out[2], 9);
    // Once the tables exist, a point outside all boxes is set to 0, replacing the 1 it held.
    EXPECT_EQ(out[3], 0);
    EXPECT_TRUE(list.HasVolumeSet());
    list.ReleaseVolumeTables();
    EXPECT_EQ(list.GetVolumeRecordCount(), 0u);
}

TEST(SceneList, MatrixToTransformTakesScaleRotationAndPosition)
{
    // A quarter turn about z (x axis to y), scale 3, at (1, 2, 3).
    CMatrix44 m{};
    // With row vectors the first row is the image of the x axis, here (0, 3, 0), and the row
    // length of 3 is the scale.
    m.m[1] = 3.0f;
    m.m[4] = -3.0f;
    m.m[10] = 3.0f;
    m.m[12] = 1.0f;
    m.m[13] = 2.0f;
    m.m[14] = 3.0f;
    m.m[15] = 1.0f;
    SGTransform t;
    MatrixToTransform(&t, m);
    EXPECT_FLOAT_EQ(t.scale, 3.0f);
    // A quarter turn has sin 45° and cos 45° as its z and w parts. Absolute values are compared
    // because a quaternion and its negative describe the same rotation.
    EXPECT_NEAR(std::fabs(t.rotation[2]), std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(std::fabs(t.rotation[3]), std::sqrt(0.5f), 1e-6f);
    EXPECT_EQ(t.position[1], 2.0f);
    // The box of a rotated scene follows the rotation: a box at scene (1, 0, 0) lands at world (1, 5, 3).
    CTestScene scene;
    scene.world = m;
    scene.volumes = {Box(1, 0, 0, 0.5f)};
    scene.values = {4};
    CGSceneList list;
    list.AddScene(&scene);
    list.BuildVolumeTables();
    // The box centre (1, 0, 0) turns and scales to (0, 3, 0), and the position (1, 2, 3) moves it
    // to (1, 5, 3).
    const CVector3 point{1.0f, 5.0f, 3.0f};
    u16 value = 0;
    list.AssignVolumeValues(&point, &value, 1);
    EXPECT_EQ(value, 4);
}

TEST(SceneList, LookupMatchesTheSceneOfAResource)
{
    CTestScene a;
    CTestScene b;
    // The address of b serves as a unique key to compare against; it does not point to a real
    // resource.
    const CResource* resource = reinterpret_cast<const CResource*>(&b);
    b.resource = resource;
    a.sceneValue = 1;
    b.sceneValue = 2;
    CGSceneList list;
    list.AddScene(&a);
    list.AddScene(&b);
    u16 out = 0;
    EXPECT_EQ(list.LookupSceneValue(ZYR_SYM("key"), resource, &out), 1u);
    EXPECT_EQ(out, 2);
    // A null resource selects the first scene in the list.
    EXPECT_EQ(list.LookupSceneValue(ZYR_SYM("key"), nullptr, &out), 1u);
    EXPECT_EQ(out, 1);
    CGSceneList empty;
    out = 5;
    EXPECT_EQ(empty.LookupSceneValue(ZYR_SYM("key"), nullptr, &out), 0u);
    // A failed lookup still writes the output, so the earlier 5 becomes 0.
    EXPECT_EQ(out, 0);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// References keep 4 bits of scene: a seventeenth scene's volumes stay out of the tables instead of aliasing the
// first scene's.
TEST(SceneList, ScenesPastSixteenAreLeftOutOfTheVolumeTables)
{
    // The vector gets its full size at once, because growing it later would move the scenes and
    // break the pointers given to the list.
    std::vector<CTestScene> scenes(17);
    CGSceneList list;
    for (u32 i = 0; i < scenes.size(); ++i)
    {
        scenes[i].volumes = {Box(10.0f * i, 0, 0, 1)};
        scenes[i].values = {static_cast<u16>(i + 1)};
        list.AddScene(&scenes[i]);
    }
    list.BuildVolumeTables();
    EXPECT_EQ(list.GetVolumeRecordCount(), 16u);
    // Scene i sits at x = 10 * i with value i + 1. The point at 150 finds scene 15 and its value
    // 16, while 160 belongs to scene 16, which four bits would wrap to scene 0, so it must find
    // nothing.
    const CVector3 points[2] = {{150, 0, 0}, {160, 0, 0}};
    u16 out[2] = {};
    list.AssignVolumeValues(points, out, 2);
    EXPECT_EQ(out[0], 16);
    EXPECT_EQ(out[1], 0);
}
} // namespace
} // namespace NZyrEngine
