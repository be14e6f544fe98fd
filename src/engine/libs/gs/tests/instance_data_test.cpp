/*
 * Checks how per-instance data is packed into 32-bit words and how bone ranges are taken from
 * three buffer pools. The packing tests fill a source, pack it and read single fields back by byte
 * offset, so they fix both the offsets and the encodings. The bone tests share a fixture whose
 * pools must be mapped before an upload or a read-back. An upload puts the caller's rows into the
 * current range and the rows held until then into the previous one.
 */
#include "gs/bone_slots.h"
#include "gs/dynamic_instance_data.h"
#include "gs/half_vectors.h"
#include "gs/tests/gs_test_support.h"

#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Component i sits at byte 12 + 2 * i, right behind the three position floats, so component 3 is
// at byte 18. Copying the bytes avoids reading u32 storage through an i16 pointer.
i16 StoredQuaternion(const u32* words, u32 i)
{
    i16 q = 0;
    std::memcpy(&q, reinterpret_cast<const u8*>(words) + 12 + 2 * i, 2);
    return q;
}
u16 StoredU16(const u32* words, u32 byte)
{
    u16 v = 0;
    std::memcpy(&v, reinterpret_cast<const u8*>(words) + byte, 2);
    return v;
}

TEST(DynInstancePackTest, QuaternionComponentsClampAndTruncate)
{
    // Inputs are held to [-1, 1], scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and is
    // stored as 16383, where rounding could give 16384. The lowest result is -32767, not -32768,
    // and NaN becomes 0.
    const struct
    {
        f32 in;
        i16 out;
    } cases[] = {{1.0f, 32767}, {-1.0f, -32767}, {1.5f, 32767}, {-7.0f, -32767}, {-0.5f, -16383},
                 {0.5f, 16383}, {0.0f, 0},       {NAN, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(PackQuaternionComponent(c.in), c.out) << c.in;
}

TEST(DynInstancePackTest, InstanceRecordLayout)
{
    const SGDynInstanceSource source{
        {0.0f, 1.0f, -1.0f, 1.5f}, {1.5f, -2.0f, 3.25f}, {70000.0f, 1.0f, 0.5f}, {7, 7}, {0.25f, 0.5f, 1.0f, 2.0f}};
    SGDynInstanceData out;
    // The fill makes a field that the packer leaves unwritten fail its check, above all those
    // expected to be 0.
    std::memset(&out, 0xCD, sizeof out);
    PackDynInstanceData(&out, source, 0x1A2, 0xFFFF, 0, -1, nullptr, 0xFFFFFFFFu);
    f32 position[3];
    std::memcpy(position, out.words, 12);
    EXPECT_EQ(position[0], 1.5f);
    EXPECT_EQ(position[2], 3.25f);
    EXPECT_EQ(StoredQuaternion(out.words, 0), 0);
    EXPECT_EQ(StoredQuaternion(out.words, 1), 32767);
    EXPECT_EQ(StoredQuaternion(out.words, 2), -32767);
    EXPECT_EQ(StoredQuaternion(out.words, 3), 32767);
    EXPECT_EQ(StoredU16(out.words, 20), 0x7BFF) << "a scale of 70000 packs to 65504";
    // As half floats 0x3C00 is 1.0 and 0x3800 is 0.5; in the tint below, 0x3400 is 0.25 and 0x4000
    // is 2.0.
    EXPECT_EQ(StoredU16(out.words, 22), 0x3C00);
    EXPECT_EQ(StoredU16(out.words, 24), 0x3800);
    EXPECT_EQ(StoredU16(out.words, 26), 0) << "extra index -1 stores 0";
    // Word 7 joins three arguments: the draw byte in bits 0 to 7, another byte in bits 8 to 15 and
    // a 16-bit value on top. 0x1A2 is cut to 0xA2 and must not spill into the zero byte above it.
    EXPECT_EQ(out.words[7], 0xFFFF00A2u) << "the draw byte is one byte";
    EXPECT_EQ(StoredU16(out.words, 32), 0x3400);
    EXPECT_EQ(StoredU16(out.words, 38), 0x4000);
    EXPECT_EQ(out.words[10], 0xFFFFFFFFu);

    PackDynInstanceData(&out, source, 5, 0x1234, 0x56, 9, nullptr, 3);
    EXPECT_EQ(out.words[7], 0x12345605u);
    EXPECT_EQ(StoredU16(out.words, 26), 9);
    EXPECT_EQ(DynInstanceDataWords(0), 11u);
    // A count of 2 adds four words to the bare record: 11 + 2 * 2 = 15.
    EXPECT_EQ(DynInstanceDataWords(2), 15u);
}

TEST(DynInstancePackTest, PreviousTransformSharesTheTransformAndEndsInZero)
{
    const SGDynInstanceSource source{{0, 0, 0, 1}, {4, 5, 6}, {2, 2, 2}, {}, {1, 1, 1, 1}};
    SGDynInstancePrevTransform prev;
    std::memset(&prev, 0xCD, sizeof prev);
    PackDynInstancePrevTransform(&prev, source);
    SGDynInstanceData full;
    PackDynInstanceData(&full, source, 0, 0xFFFF, 0, -1, nullptr, ~0u);
    // 26 bytes cover the position (12), the quaternion (8) and the three scale halves (6). The
    // next two bytes hold the extra index in the full record and zero in this one.
    EXPECT_EQ(std::memcmp(prev.words, full.words, 26), 0);
    EXPECT_EQ(StoredU16(prev.words, 26), 0);
    // Both at once: the same two records.
    SGDynInstanceData both;
    SGDynInstancePrevTransform bothPrev;
    // Same fill as prev, so bytes that neither call writes still compare equal. The full records
    // get no fill, so comparing them whole needs the packer to write each of their bytes.
    std::memset(&bothPrev, 0xCD, sizeof bothPrev);
    PackDynInstanceRecords(&both, &bothPrev, source, 0, 0xFFFF, 0, -1, nullptr, ~0u);
    EXPECT_EQ(std::memcmp(&both, &full, sizeof full), 0);
    EXPECT_EQ(std::memcmp(&bothPrev, &prev, sizeof prev), 0);
}

// The packed halves and quaternion words equal the scalar conversions for values across every range they treat
// apart (zero, below 2^-15, normal, 65504, from 65536 up, infinities, NaN, both signs).
TEST(DynInstancePackTest, PackedFieldsEqualTheScalarConversions)
{
    std::vector<f32> values = {0.0f, -0.0f, 1e-6f, 0x1p-15f, 0x1.fffffep-16f, 0.333f, 1.0f, 1.5f, 65504.0f,
                               65519.0f, 65536.0f, 1e9f, INFINITY, NAN, 0.999999f, 0.5f, 2.0f, 123.456f};
    // The count is taken before the loop because the loop appends to the same vector: 18 values
    // become 36.
    const u64 n = values.size();
    for (u64 i = 0; i < n; ++i)
        values.push_back(-values[i]);
    for (u64 i = 0; i + 3 < values.size(); ++i)
    {
        // A window of four slides over the values, and the tint takes it backwards, so a value is
        // tried in several positions of each field and not just in one.
        SGDynInstanceSource source{{values[i], values[i + 1], values[i + 2], values[i + 3]},
                                   {0, 0, 0},
                                   {values[i], values[i + 1], values[i + 2]},
                                   {},
                                   {values[i + 3], values[i + 2], values[i + 1], values[i]}};
        SGDynInstanceData out;
        PackDynInstanceData(&out, source, 0, 0, 0, -1, nullptr, 0);
        for (u32 k = 0; k < 4; ++k)
            EXPECT_EQ(StoredQuaternion(out.words, k), PackQuaternionComponent(source.rotation[k])) << values[i + k];
        for (u32 k = 0; k < 3; ++k)
            EXPECT_EQ(StoredU16(out.words, 20 + 2 * k), FloatToHalf(source.scale[k])) << source.scale[k];
        for (u32 k = 0; k < 4; ++k)
            EXPECT_EQ(StoredU16(out.words, 32 + 2 * k), FloatToHalf(source.tint[k])) << source.tint[k];
    }
}

// Holds one pool each for current matrices, previous matrices and bone vectors, each with room for
// 64 bones. A matrix slot has 48 bytes, three rows of four floats.
class BoneSlotsTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        ASSERT_TRUE(m_current.Init(48, 64, "Current"));
        ASSERT_TRUE(m_previous.Init(48, 64, "Previous"));
        ASSERT_TRUE(m_vector.Init(36, 64, "Vector"));
        m_caches = {&m_current, &m_previous, &m_vector};
    }
    void TearDown() override
    {
        // The pools go before the base class ends the graphics set-up they were created under.
        m_current.Release();
        m_previous.Release();
        m_vector.Release();
        CNullGraphicsTest::TearDown();
    }
    void MapAll()
    {
        ASSERT_TRUE(m_current.Map());
        ASSERT_TRUE(m_previous.Map());
        ASSERT_TRUE(m_vector.Map());
    }
    void UnmapAll()
    {
        m_current.Unmap();
        m_previous.Unmap();
        m_vector.Unmap();
    }
    // Copies count floats from the start of the range; the pool must be mapped. range->first
    // counts slots, so it is multiplied by the stride to get bytes.
    static std::vector<f32> Floats(const CGBufferPool& pool, const SGBufferPoolAllocation* range, u64 count)
    {
        std::vector<f32> out(count);
        std::memcpy(out.data(), pool.GetMapped() + range->first * pool.GetStride(), count * sizeof(f32));
        return out;
    }

    CGBufferPool m_current;
    CGBufferPool m_previous;
    CGBufferPool m_vector;
    SGBoneCaches m_caches;
};

TEST_F(BoneSlotsTest, AllocateGivesIdentityRowsThatTheFirstUploadWritesToThePreviousRange)
{
    SGBoneSlots slots;
    ASSERT_TRUE(slots.Allocate(m_caches, 2));
    // Three rows a bone: rows 3 to 5 are the second bone's identity.
    ASSERT_EQ(slots.matrices.size(), 6u);
    EXPECT_EQ(slots.matrices[3].x, 1.0f);
    EXPECT_EQ(slots.matrices[4].y, 1.0f);
    EXPECT_EQ(slots.matrices[5].z, 1.0f);
    EXPECT_EQ(slots.matrices[5].w, 0.0f);

    MapAll();
    std::vector<CVector4> a(6, CVector4{7, 7, 7, 7});
    // Eight bytes more than two bones need, so a copy that runs too far would leave 0x5A behind
    // the range.
    std::vector<u8> vectors(2 * 36 + 8, 0x5A);
    std::memset(m_vector.GetMapped(), 0, 3 * 36);
    slots.Upload(a.data(), vectors.data());
    const std::vector<f32> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(Floats(m_previous, slots.previous, 24), identity);
    EXPECT_EQ(Floats(m_current, slots.current, 24), std::vector<f32>(24, 7.0f));
    // The vector pool takes 36 bytes a bone: nothing past the range's 72 bytes.
    const u8* v = m_vector.GetMapped() + slots.vector->first * 36;
    EXPECT_EQ(v[71], 0x5A);
    EXPECT_EQ(v[72], 0);
    UnmapAll();
}

TEST_F(BoneSlotsTest, TwoUploadsLeaveTheFirstPreviousAndTheSecondCurrent)
{
    SGBoneSlots slots;
    ASSERT_TRUE(slots.Allocate(m_caches, 1));
    MapAll();
    std::vector<CVector4> a(3, CVector4{1, 2, 3, 4});
    std::vector<CVector4> b(3, CVector4{5, 6, 7, 8});
    slots.Upload(a.data(), nullptr);
    slots.Upload(b.data(), nullptr);
    // The second upload moves the rows of the first into the previous range before it replaces
    // them. Only the first row of the bone is compared.
    EXPECT_EQ(Floats(m_previous, slots.previous, 4), (std::vector<f32>{1, 2, 3, 4}));
    EXPECT_EQ(Floats(m_current, slots.current, 4), (std::vector<f32>{5, 6, 7, 8}));
    UnmapAll();
}

TEST_F(BoneSlotsTest, FreeingAdjacentRangesMergesThemAndARefusalKeepsNothing)
{
    SGBoneSlots first;
    SGBoneSlots second;
    ASSERT_TRUE(first.Allocate(m_caches, 4));
    ASSERT_TRUE(second.Allocate(m_caches, 4));
    EXPECT_EQ(m_current.GetUsed(), 8u);
    first.Free();
    second.Free();
    EXPECT_EQ(m_current.GetUsed(), 0u);
    // Without merging, the list would hold separate pieces of 4, 4 and 56 slots instead of one of
    // 64.
    ASSERT_EQ(m_current.GetFreeRanges().Count(), 1u);
    EXPECT_EQ(m_current.GetFreeRanges()[0].count, 64u);
    EXPECT_TRUE(first.matrices.empty());

    // A cache that refuses (0 bones) leaves the other two untouched.
    SGBoneSlots none;
    EXPECT_FALSE(none.Allocate(m_caches, 0));
    EXPECT_EQ(m_previous.GetUsed(), 0u);
    EXPECT_EQ(none.current, nullptr);
}
} // namespace
