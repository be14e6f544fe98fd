/*
 * Checks how per-object constants reach device buffers: the setters change values held by the set
 * and mark them dirty, and Upload writes them out and clears the mark. The tests run on the null
 * device, whose stored bytes are read back and compared at fixed offsets. Buffers have to be
 * created before Upload, since lighting without a buffer stays dirty.
 */
#include "gs/object_constant_set.h"

#include "gs/half_vectors.h"
#include "gs/lighting_record.h"
#include "gs_test_support.h"

#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
class ObjectConstantSetTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
    }

    // The bytes the device holds for a buffer (empty when it has none).
    static std::vector<u8> DeviceBytes(const CGBuffer& buffer)
    {
        const std::vector<u8>* bytes = CGsNullPlatform::ResourceBytes(buffer.buffer);
        return bytes != nullptr ? *bytes : std::vector<u8>{};
    }

    static CMatrix44 Translation(f32 x)
    {
        CMatrix44 m{};
        // Stepping by 5 hits the diagonal elements 0, 5, 10 and 15. The translation goes into
        // element 12, so the upload test finds it at byte 12 * 4 = 48.
        for (u32 i = 0; i < 4; ++i)
            m.m[i * 5] = 1.0f;
        m.m[12] = x;
        return m;
    }
};

TEST(LightingRecord, InitGivesTheDefaultLighting)
{
    SGLightingRecord record;
    // The fill pattern makes a field that InitLightingRecord leaves unset show up as 0xAB bytes
    // instead of a lucky zero.
    std::memset(&record, 0xAB, sizeof record);
    InitLightingRecord(&record);
    EXPECT_EQ(record.matrix.m[0], 1.0f);
    EXPECT_EQ(record.matrix.m[1], 0.0f);
    EXPECT_EQ(record.matrix.m[15], 1.0f);
    u16 third[4];
    // The eight bytes are four half floats, in which 0x3C00 is 1.0.
    std::memcpy(third, record.irradiance[2], 8);
    EXPECT_EQ(third[0], 0);
    EXPECT_EQ(third[1], 0x3C00);
    u32 lastOfFirst = 1;
    std::memcpy(&lastOfFirst, record.irradiance[0] + 12, 4);
    EXPECT_EQ(lastOfFirst, 0u);
    EXPECT_EQ(record.a, 1u);
    EXPECT_EQ(record.b, 9u);
    EXPECT_EQ(record.lightMode, 0u);
    EXPECT_EQ(record.environmentIndex, 0xFFFF0000u);
    EXPECT_EQ(record.irradianceTexture, 0u);
}

TEST_F(ObjectConstantSetTest, OnlyTheFirstTransformsOfAFrameCount)
{
    CGObjectConstantSet set;
    set.CreateBuffers(true, true);
    set.Upload(nullptr);
    EXPECT_FALSE(set.IsObjectDirty());

    set.SetTransforms(Translation(1.0f), Translation(0.5f), 7);
    set.SetTransforms(Translation(9.0f), Translation(9.0f), 9); // same frame: ignored
    EXPECT_TRUE(set.IsObjectDirty());
    set.Upload(nullptr);
    const std::vector<u8> bytes = DeviceBytes(set.GetObjectBuffer());
    ASSERT_GE(bytes.size(), kObjectConstantBytes);
    f32 x = 0.0f;
    std::memcpy(&x, bytes.data() + 48, 4);
    EXPECT_EQ(x, 1.0f);
    i32 id = 0;
    // The id follows two 64-byte matrices, hence byte 128.
    std::memcpy(&id, bytes.data() + 128, 4);
    EXPECT_EQ(id, 7);

    // Next frame: the same values leave the set clean; new ones mark it.
    set.SetTransforms(Translation(1.0f), Translation(0.5f), 7);
    EXPECT_FALSE(set.IsObjectDirty());
    // The set is clean, yet Upload is still called: it is what separates the frames here, and
    // without it the next SetTransforms would be a second call in the same frame.
    set.Upload(nullptr);
    set.SetTransforms(Translation(2.0f), Translation(1.0f), 7);
    EXPECT_TRUE(set.IsObjectDirty());
}

TEST_F(ObjectConstantSetTest, ProbeConstantsMarkOnlyOnChange)
{
    CGObjectConstantSet set;
    const u32 defaults[4] = {0, 1, 0, 0xFFFFFFFFu};
    EXPECT_EQ(std::memcmp(set.GetProbeConstants(), defaults, 16), 0);
    // The second argument asks for the probe buffer; the first asks for the lighting buffer, as
    // the lighting test does with (true, false).
    set.CreateBuffers(false, true);
    set.Upload(nullptr);
    set.SetProbeConstants(defaults);
    EXPECT_FALSE(set.IsProbeDirty());
    const u32 next[4] = {3, 1, 0, 0xFFFFFFFFu};
    set.SetProbeConstants(next);
    EXPECT_TRUE(set.IsProbeDirty());
    set.Upload(nullptr);
    const std::vector<u8> bytes = DeviceBytes(set.GetProbeBuffer());
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(std::memcmp(bytes.data(), next, 16), 0);
}

TEST_F(ObjectConstantSetTest, LightingConvertsTheRecordAndNeedsItsBuffer)
{
    SGLightingRecord record;
    InitLightingRecord(&record);
    record.lightMode = 2;
    record.irradiance[0][0] = 0x5A;

    CGObjectConstantSet without;
    without.CreateBuffers(false, false);
    without.SetLighting(record);
    without.Upload(nullptr);
    EXPECT_EQ(without.GetLightingBuffer().buffer, nullptr);
    EXPECT_TRUE(without.IsLightingDirty()); // nothing to upload into

    CGObjectConstantSet set;
    set.CreateBuffers(true, false);
    set.SetLighting(record);
    set.Upload(nullptr);
    EXPECT_FALSE(set.IsLightingDirty());
    const std::vector<u8> bytes = DeviceBytes(set.GetLightingBuffer());
    ASSERT_GE(bytes.size(), kObjectLightingBytes);
    u32 mode = 0;
    u32 slot = 0;
    // The light mode follows the 64-byte matrix. The environment index comes next and still holds
    // its default from InitLightingRecord.
    std::memcpy(&mode, bytes.data() + 64, 4);
    std::memcpy(&slot, bytes.data() + 68, 4);
    EXPECT_EQ(mode, 2u);
    EXPECT_EQ(slot, 0xFFFF0000u);
    EXPECT_EQ(bytes[80], 0x5A);
}
} // namespace
} // namespace NZyrEngine
