// Irradiance volume sets over volume sections from the scene data writer: the section's checks, the volume for a
// point, the lighting record's slot rules and texture loading on the null device.
#include "gs/irradiance_volume_set.h"
#include "gs_asset_test_support.h"
#include "io/mem_stream.h"
#include "tools/gfx_writer/scene_data_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Seven GPU lights whose byte i of slot s is 16 s + i % 16 + 1 (each slot distinct).
std::vector<u8> DistinctLights()
{
    std::vector<u8> lights(kLightSlotCount * kGpuLightRecordBytes);
    for (u64 i = 0; i < lights.size(); ++i)
        lights[i] = static_cast<u8>(16 * (i / kGpuLightRecordBytes) + i % 16 + 1);
    return lights;
}

class IrradianceVolumeSetTest : public CGraphicsAssetTest
{
protected:
    // Reads a written section in place (the bytes stay with the test).
    const SGSceneRecordBlock& Read(const SGfxRecordBlock& section)
    {
        m_bytes = WriteRecordBlock(section);
        m_stream.Bind(m_bytes.data(), m_bytes.size(), true);
        SGSceneRecordBlock::Forget(m_block);
        EXPECT_EQ(SGSceneRecordBlock::Read(m_block, m_stream), kOk);
        return m_block;
    }
    void AddTexture(u64 symbol)
    {
        std::vector<u8> rgba(4 * 4 * 4, 90);
        CGfxBytes primary, gpu, packfile;
        WriteTexture(MakeRgba8Texture(rgba.data(), 4, 4, 1, 1), &primary, &gpu, &packfile);
        m_table.Add(CGTextureResource::kTypeSymbol, CSymbol64(symbol), primary, gpu);
    }

    CGfxBytes m_bytes;
    CMemStream m_stream;
    SGSceneRecordBlock m_block;
};

TEST_F(IrradianceVolumeSetTest, SectionsThatBreakTheLayoutAreRefusedAndNothingIsKept)
{
    struct SCase
    {
        const char* name;
        u32 type;
        u64 first;
        int seconds; // change to the second-texture list's length
        int thirds;
        const char* message;
        f32 half = 1.0f;
    };
    const SCase cases[] = {
        {"a type past 6", 7, 0, 0, 0, "type 7"},
        {"textures past the list", 0, 2, 0, 0, "pass the 5 references"},
        {"a missing second texture", 0, 0, -1, 0, "but 1 second and 2 third"},
        {"an extra third texture", 0, 0, 0, 1, "but 2 second and 3 third"},
        {"a flat box", 0, 0, 0, 0, "Irradiance volume 1 is no box", 0.0f},
        {"a box of NaN extents", 0, 0, 0, 0, "Irradiance volume 1 is no box", std::nanf("")},
    };
    for (const SCase& c : cases)
    {
        SGfxRecordBlock section =
            IrradianceVolumeSection({VolumeBox(0, 1, 0, 0), VolumeBox(5, c.half, c.type, c.first)}, {1, 2, 3, 4, 5});
        if (c.seconds < 0)
            section.lists[1].pop_back();
        section.lists[2].resize(section.lists[2].size() + c.thirds, ~0ull);
        CGIrradianceVolumeSet set;
        ASSERT_EQ(set.Attach(Read(IrradianceVolumeSection({VolumeBox(0, 1, 0, 0)}, {1, 2, 3, 4}))), kOk);
        ErrCode code = set.Attach(Read(section));
        EXPECT_TRUE(IsError(code, kDataError, c.message)) << c.name;
        ReleaseError(&code);
        EXPECT_EQ(set.GetVolumeCount(), 0u) << c.name;
    }
    // No volumes at all is a sound level.
    CGIrradianceVolumeSet set;
    ASSERT_EQ(set.Attach(Read(IrradianceVolumeSection({}, {9}))), kOk);
    f32 distance = 0.0f, weight = 1.0f;
    i32 index = 5;
    set.Find({0, 0, 0}, &distance, &weight, &index);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(distance, std::numeric_limits<f32>::max());
    EXPECT_EQ(weight, 0.0f);
}

TEST_F(IrradianceVolumeSetTest, FindTakesTheNearestBoxThenTheSmallerOneHoldingThePoint)
{
    // A large box (half 10) around a small one (half 1) at x = 4, and a far box at x = 100.
    CGIrradianceVolumeSet set;
    ASSERT_EQ(set.Attach(Read(IrradianceVolumeSection(
                  {VolumeBox(0, 10, 0, 0), VolumeBox(4, 1, 0, 0), VolumeBox(100, 1, 0, 0)}, {1, 2, 3, 4}))),
              kOk);
    struct SCase
    {
        CVector3 point;
        i32 index;
        f32 distance;
    };
    const SCase cases[] = {
        {{4.5f, 0, 0}, 1, 0.0f},  // inside both: the smaller
        {{-5, 0, 0}, 0, 0.0f},    // inside the large one only
        {{103, 0, 0}, 2, 4.0f},   // 2 units past the far box
        {{60, 0, 0}, 2, 1521.0f}, // 39 from the far box, 50 from the large one
    };
    for (const SCase& c : cases)
    {
        f32 distance = 0.0f, weight = 0.0f;
        i32 index = -1;
        set.Find(c.point, &distance, &weight, &index);
        EXPECT_EQ(index, c.index) << c.point.x;
        EXPECT_NEAR(distance, c.distance, 1e-3f) << c.point.x;
    }
    // Moving the level by +50 on x moves the volumes with it.
    CMatrix44 world{};
    world.m[0] = world.m[5] = world.m[10] = world.m[15] = 1.0f;
    world.m[12] = 50.0f;
    CMatrix44 inverse;
    CMatrix44::Inverse(world, &inverse);
    set.Update(inverse);
    f32 distance = 1.0f, weight = 0.0f;
    i32 index = -1;
    set.Find({54.5f, 0, 0}, &distance, &weight, &index);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(distance, 0.0f);
    EXPECT_NEAR(weight, 1.0f / 8.0f, 1e-6f) << "one over the size 2 × 2 × 2";
}

TEST_F(IrradianceVolumeSetTest, TheRecordTakesTheVolumesSlotOfTheLightConstants)
{
    const std::vector<u8> lights = DistinctLights();
    auto volume = [](i32 mode, u32 value, u32 type) {
        SGfxIrradianceVolume v = VolumeBox(0, 1, type, 0);
        v.slotMode = mode;
        v.slotValue = value;
        return v;
    };
    struct SCase
    {
        SGfxIrradianceVolume volume;
        i32 lightSlot;
        u32 mode;
        u32 environment; // 0xFFFF0000: untouched
        i32 irradianceSlot; // -1: untouched
    };
    const SCase cases[] = {
        {volume(1, 0x24, 3), 2, 1, 2, 2},          // mask holds slot 2
        {volume(1, 0x24, 3), 3, 0, 0xFFFF0000u, -1}, // mask lacks slot 3
        {volume(2, 5, 0), 1, 2, 5, 5},             // a fixed slot, whatever the light slot
        {volume(2, 9, 0), 1, 2, 9, -1},            // a fixed slot past 6 takes no constants
        {volume(1, ~0u, 0), -1, 0, 0xFFFF0000u, -1}, // no light slot
        {volume(0, ~0u, 0), 2, 0, 0xFFFF0000u, -1},  // no rule
    };
    for (const SCase& c : cases)
    {
        CGIrradianceVolumeSet set;
        ASSERT_EQ(set.Attach(Read(IrradianceVolumeSection({c.volume}, std::vector<u64>(12, 7)))), kOk);
        SGLightingRecord record;
        InitLightingRecord(&record);
        const SGLightingRecord initial = record;
        set.GetRecord(0, lights.data(), c.lightSlot, &record);
        EXPECT_EQ(record.lightMode, c.mode) << c.volume.slotMode << " " << c.lightSlot;
        EXPECT_EQ(record.environmentIndex, c.environment) << c.volume.slotMode << " " << c.lightSlot;
        EXPECT_EQ(record.a, c.volume.type);
        EXPECT_EQ(record.b, c.volume.type == 3 ? 6u : 4u);
        EXPECT_EQ(record.irradianceTexture, reinterpret_cast<u64>(&set.GetVolumes().GetBinding(0)));
        const u8* expected = c.irradianceSlot >= 0 ? lights.data() + c.irradianceSlot * kGpuLightRecordBytes
                                                   : &initial.irradiance[0][0];
        EXPECT_EQ(std::memcmp(record.irradiance, expected, sizeof record.irradiance), 0) << c.irradianceSlot;
        // Outside the set nothing is written.
        SGLightingRecord untouched = initial;
        set.GetRecord(1, lights.data(), c.lightSlot, &untouched);
        set.GetRecord(-1, lights.data(), c.lightSlot, &untouched);
        EXPECT_EQ(std::memcmp(&untouched, &initial, sizeof initial), 0);
    }
    // Without constants the record reads the copy the last light write left.
    CGIrradianceVolumeSet set;
    ASSERT_EQ(set.Attach(Read(IrradianceVolumeSection({volume(1, 0x10, 0)}, {1, 2, 3, 4}))), kOk);
    set.CopyLightConstants(lights.data(), 4);
    EXPECT_EQ(set.GetCopiedLightSlot(), 4);
    SGLightingRecord record;
    InitLightingRecord(&record);
    set.GetRecord(0, nullptr, set.GetCopiedLightSlot(), &record);
    EXPECT_EQ(record.lightMode, 1u);
    EXPECT_EQ(std::memcmp(record.irradiance, lights.data() + 4 * kGpuLightRecordBytes, sizeof record.irradiance), 0);
}

TEST_F(IrradianceVolumeSetTest, BuildLoadsTheTexturesAndAFailedLoadKeepsNothing)
{
    SGfxIrradianceVolume third = VolumeBox(0, 1, 0, 0);
    third.secondTexture = 20;
    third.thirdTexture = 30;
    SGfxIrradianceVolume plain = VolumeBox(5, 1, 0, 1);
    plain.secondTexture = 21;
    for (u64 symbol : {1, 2, 3, 4, 5, 20, 21, 30})
        AddTexture(symbol);
    CGIrradianceVolumeSet set;
    ASSERT_EQ(set.Build(Read(IrradianceVolumeSection({third, plain}, {1, 2, 3, 4, 5}))), kOk);
    EXPECT_EQ(set.GetLoadedTextureCount(), 8u) << "four first textures each";
    EXPECT_NE(set.GetVolumes().GetBinding(0).third, nullptr);
    EXPECT_EQ(set.GetVolumes().GetBinding(1).third, nullptr);
    EXPECT_EQ(m_table.HeldCount(), 8u) << "every named texture, the third of one volume";
    ASSERT_EQ(set.Release(), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);

    // A texture the table lacks fails the build with the loader's error and gives every other texture back.
    plain.secondTexture = 99;
    ErrCode code = set.Build(Read(IrradianceVolumeSection({third, plain}, {1, 2, 3, 4, 5})));
    EXPECT_TRUE(IsError(code, kDataError, "no test asset"));
    ReleaseError(&code);
    EXPECT_EQ(set.GetVolumeCount(), 0u);
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

} // namespace
