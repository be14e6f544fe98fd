/*
 * Builds curve images in memory and reads them as CQuantizer, either straight from a memory stream
 * or as a loose asset loaded through CResourceInstanceT. Reading is where a curve is accepted or
 * refused, so the tests check both the error and the state the curve is left in. Accepted curves
 * are then evaluated around and between their keys. The asset tests also watch the fixture's table
 * and allocator for anything left behind.
 */
#include "io/mem_stream.h"
#include "resource/quantizer_resource.h"
#include "resource/tests/engine_resource_test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The image of a curve: count, keys, firstx, lastx, word, flags.
CByteImage CurveImage(const std::vector<SQuantizerKey>& keys, f32 firstx, f32 lastx, u32 word, u32 flags)
{
    // Each key takes 8 bytes after the 4-byte count, and four 4-byte fields follow, so three keys
    // make 4 + 24 + 16 = 44 bytes. Nothing is validated, so refusable images can be built too.
    CByteImage image;
    image.U32(static_cast<u32>(keys.size()));
    for (const SQuantizerKey& key : keys)
        image.F32(key.x).F32(key.y);
    return image.F32(firstx).F32(lastx).U32(word).U32(flags);
}

// A well-formed curve over keys with the given flags.
CByteImage CurveImage(const std::vector<SQuantizerKey>& keys, u32 flags)
{
    // front() and back() need at least one key, so the image without keys is built with the longer
    // overload.
    return CurveImage(keys, keys.front().x, keys.back().x, 77, flags);
}

const std::vector<SQuantizerKey> kThreeKeys = {{0.0f, 10.0f}, {1.0f, 20.0f}, {3.0f, 0.0f}};

using QuantizerResource = CEngineResourceTest;

TEST_F(QuantizerResource, AnAssetLoadsItsKeysInPlace)
{
    const CSymbol64 asset = ZYR_SYM("fade");
    WriteAssetOf<CQuantizerResource>(asset, CurveImage(kThreeKeys, kQuantizerLinear).bytes);
    CResourceInstanceT<CQuantizerResource> instance;
    ASSERT_EQ(instance.Load(asset, 0), kOk);
    const CQuantizer& curve = *instance.Get()->GetQuantizer();
    ASSERT_EQ(curve.GetKeyCount(), 3u);
    // A capacity equal to the count, with the external view flag set, shows that the array points
    // at the loaded keys instead of owning a copy.
    EXPECT_EQ(curve.GetKeys().Capacity(), 3u);
    EXPECT_NE(curve.GetKeys().flags & kArrayExternalView, 0u);
    for (u64 i = 0; i < 3; ++i)
    {
        EXPECT_EQ(curve.GetKey(i).x, kThreeKeys[i].x);
        EXPECT_EQ(curve.GetKey(i).y, kThreeKeys[i].y);
    }
    EXPECT_EQ(curve.GetFirstX(), 0.0f);
    EXPECT_EQ(curve.GetLastX(), 3.0f);
    EXPECT_EQ(curve.GetWord(), 77u);
    EXPECT_EQ(curve.GetFlags(), kQuantizerLinear);
    // Unload keeps the curve.
    instance.Get()->Unload();
    EXPECT_EQ(curve.GetKeyCount(), 3u);
    // Halfway from x 1 to x 3 the linear curve lies halfway from 20 to 0, which is 10.
    EXPECT_EQ(curve.Evaluate(2.0f), 10.0f);
    EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
    // The table keeps only the storage of its entry list.
    EXPECT_EQ(allocator.live, 1);
}

TEST_F(QuantizerResource, EvaluationClampsBlendsOrSteps)
{
    // Close to an end the end key's y is returned: 0.00005 gives 10, not the blended 10.0005, and
    // 2.99995 gives 0 even in step mode, where the key to the left would give 20. Elsewhere step
    // mode holds the left key's y, so x 2 gives 20.
    const struct
    {
        f32 x;
        f32 linear;
        f32 step;
    } cases[] = {
        {-5.0f, 10.0f, 10.0f},
        {0.0f, 10.0f, 10.0f},
        {0.00005f, 10.0f, 10.0f},
        {0.5f, 15.0f, 10.0f},
        {1.0f, 20.0f, 20.0f},
        {2.0f, 10.0f, 20.0f},
        {2.99995f, 0.0f, 0.0f},
        {3.0f, 0.0f, 0.0f},
        {100.0f, 0.0f, 0.0f},
        {-std::numeric_limits<f32>::infinity(), 10.0f, 10.0f},
        {std::numeric_limits<f32>::infinity(), 0.0f, 0.0f},
    };
    for (const u32 flags : {kQuantizerLinear, 0u})
    {
        std::string bytes = CurveImage(kThreeKeys, flags).bytes;
        CMemStream stream;
        stream.Bind(bytes.data(), bytes.size(), true);
        CQuantizer curve;
        ASSERT_EQ(curve.Read(&stream), kOk);
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "x " << c.x << " flags " << flags);
            EXPECT_FLOAT_EQ(curve.Evaluate(c.x), flags != 0 ? c.linear : c.step);
        }
    }
}

TEST_F(QuantizerResource, ACurveThatWouldBeReadPastItsKeysIsRefused)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // Keys are counted from zero: in 0, 2, 1 the third x is the offender, hence key 2. Both order
    // cases use ends that match the outer keys, so the range check cannot be what refuses them. In
    // the reversed case both ends lie within 0 to 3, so the ends must also be compared with each
    // other.
    const struct
    {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"no keys", CurveImage({}, 0.0f, 1.0f, 0, 1).bytes, "has no keys"},
        {"one key, wider ends", CurveImage({{2.0f, 5.0f}}, 0.0f, 4.0f, 0, 1).bytes, "not inside its keys' range"},
        {"first end below the keys", CurveImage(kThreeKeys, -1.0f, 3.0f, 0, 1).bytes, "not inside its keys' range"},
        {"last end past the keys", CurveImage(kThreeKeys, 0.0f, 3.5f, 0, 1).bytes, "not inside its keys' range"},
        {"ends reversed", CurveImage(kThreeKeys, 2.0f, 1.0f, 0, 1).bytes, "not inside its keys' range"},
        {"NaN end", CurveImage(kThreeKeys, 0.0f, nan, 0, 1).bytes, "not inside its keys' range"},
        {"keys out of order", CurveImage({{0.0f, 1.0f}, {2.0f, 1.0f}, {1.0f, 1.0f}}, 0.0f, 1.0f, 0, 1).bytes,
         "key 2 is not in ascending order"},
        {"NaN key", CurveImage({{0.0f, 1.0f}, {nan, 1.0f}, {1.0f, 1.0f}}, 0.0f, 1.0f, 0, 1).bytes,
         "key 1 is not in ascending order"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string bytes = c.bytes;
        CMemStream stream;
        stream.Bind(bytes.data(), bytes.size(), true);
        CQuantizer curve;
        const ErrCode code = curve.Read(&stream);
        EXPECT_TRUE(IsError(code, kDataError, c.message));
        // A refused curve is the empty curve again.
        EXPECT_EQ(curve.GetKeyCount(), 0u);
        EXPECT_EQ(curve.GetFlags(), kQuantizerLinear);
        EXPECT_EQ(curve.Evaluate(1.5f), 0.0f);
        m_db->Release(code);
    }

    // Through the loader the asset is not made, and nothing of the attempt stays.
    const CSymbol64 asset = ZYR_SYM("hollow");
    // The first case is the image without keys. The loader answers with its own kCodeError rather
    // than the curve's kDataError, and zero live blocks means that not even an entry list is held.
    WriteAssetOf<CQuantizerResource>(asset, cases[0].bytes);
    CResourceInstanceT<CQuantizerResource> instance;
    EXPECT_TRUE(IsError(instance.Load(asset, 0), kCodeError, "Unable to create resource"));
    EXPECT_EQ(table->GetResourceCount(), 0u);
    EXPECT_EQ(allocator.live, 0);
}

// Reference values worked by hand from the keys; the last case's stored last x (1.5) lies below its last key's x,
// so the curve holds the last key's y from 1.5 - 0.0001 on.
TEST_F(QuantizerResource, CurvesWithEndsInsideTheirKeys)
{
    const std::vector<SQuantizerKey> two = {{0.0f, 0.0f}, {1.0f, 10.0f}};
    const std::vector<SQuantizerKey> three = {{0.0f, 0.0f}, {0.5f, 4.0f}, {1.0f, 10.0f}};
    const std::vector<SQuantizerKey> wide = {{0.0f, 0.0f}, {1.0f, 10.0f}, {2.0f, 30.0f}};
    // On three, 0.75 is halfway from 0.5 to 1, so 4 and 10 give 7. On wide, 1.25 gives 10 + 0.25 *
    // 20 = 15, while 1.8 gives 30 where plain blending between the keys would give 26.
    const struct
    {
        const std::vector<SQuantizerKey>* keys;
        f32 lastx;
        u32 flags;
        f32 x;
        f32 expected;
    } cases[] = {
        {&two, 1.0f, kQuantizerLinear, 0.5f, 5.0f},
        {&two, 1.0f, kQuantizerLinear, -3.0f, 0.0f},
        {&two, 1.0f, kQuantizerLinear, 0.99995f, 10.0f},
        {&two, 1.0f, kQuantizerLinear, 0.00005f, 0.0f},
        {&two, 1.0f, 0u, 0.5f, 0.0f},
        {&three, 1.0f, kQuantizerLinear, 0.5f, 4.0f},
        {&three, 1.0f, kQuantizerLinear, 0.75f, 7.0f},
        {&wide, 1.5f, kQuantizerLinear, 1.25f, 15.0f},
        {&wide, 1.5f, kQuantizerLinear, 1.49995f, 30.0f},
        {&wide, 1.5f, kQuantizerLinear, 1.8f, 30.0f},
    };
    for (const auto& c : cases)
    {
        std::string bytes = CurveImage(*c.keys, 0.0f, c.lastx, 0, c.flags).bytes;
        CMemStream stream;
        stream.Bind(bytes.data(), bytes.size(), true);
        CQuantizer curve;
        ASSERT_EQ(curve.Read(&stream), kOk);
        EXPECT_FLOAT_EQ(curve.Evaluate(c.x), c.expected) << "x " << c.x << " last x " << c.lastx;
    }
}

TEST_F(QuantizerResource, AOneKeyCurveGivesItsValueEverywhere)
{
    std::string bytes = CurveImage({{2.0f, 7.5f}}, kQuantizerLinear).bytes;
    CMemStream stream;
    stream.Bind(bytes.data(), bytes.size(), true);
    CQuantizer curve;
    ASSERT_EQ(curve.Read(&stream), kOk);
    // Both ends are 2, so the range has no width and there is no second key to blend towards. NaN
    // fails every ordered comparison, yet it must still end at the one key.
    for (const f32 x : {-1.0f, 2.0f, 2.00001f, 5.0f, std::numeric_limits<f32>::quiet_NaN()})
        EXPECT_EQ(curve.Evaluate(x), 7.5f) << x;
}

TEST_F(QuantizerResource, ATruncatedAssetFailsWithTheStreamsError)
{
    const std::string whole = CurveImage(kThreeKeys, 0).bytes;
    // Cut inside the keys: none of the four trailing fields is read.
    {
        // That is 23 bytes: the count, two whole keys and 3 bytes of the third, though three keys
        // reach to byte 28. The position stays at 4, so no part of the keys was consumed.
        std::string bytes = whole.substr(0, 4 + 8 * 2 + 3);
        CMemStream stream;
        stream.Bind(bytes.data(), bytes.size(), true);
        CQuantizer curve;
        EXPECT_TRUE(IsError(curve.Read(&stream), kCodeError, "Offset is past the end of the stream"));
        EXPECT_EQ(curve.GetFlags(), kQuantizerLinear);
        EXPECT_EQ(curve.GetLastX(), 0.0f);
        EXPECT_EQ(stream.position, 4u);
    }
    // Cut anywhere: a clean error and no resource.
    for (u64 size = 0; size < whole.size(); ++size)
    {
        SCOPED_TRACE(size);
        // Adding the size gives each length its own asset, so no load meets a file written for
        // another length.
        const CSymbol64 asset(CSymbol64::HashString("cut") + size);
        WriteAssetOf<CQuantizerResource>(asset, whole.substr(0, size));
        CResourceInstanceT<CQuantizerResource> instance;
        ErrCode code = instance.Load(asset, 0);
        EXPECT_GT(code, 0);
        ReleaseError(&code);
        EXPECT_EQ(table->GetResourceCount(), 0u);
    }
    EXPECT_EQ(allocator.live, 0);
}
} // namespace
