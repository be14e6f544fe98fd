/*
 * Writes skeletons to bytes, loads them and checks the fields, the record arrays, the symbol
 * lookups and the refusal of damaged input. Loading happens in place: the arrays of the loaded
 * data point into the image string that the fixture keeps, so that string must stay unchanged
 * while the skeleton is in use. The tests with optional records also read arrays stored behind
 * them, because a wrong record size would shift what follows.
 */
#include "animation/tests/anim_test_support.h"
#include "containers/error.h"
#include "tools/anim_writer/anim_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace NZyrEngine;
using namespace NZyrEngine::NAnimWriter;

namespace
{
using SkeletonResource = CAnimLoaderTest;

TEST_F(SkeletonResource, Chain3LoadsInPlaceWithEveryField)
{
    const SSkeleton source = MakeChain3();
    CSkeletonResource skeleton;
    ASSERT_EQ(LoadSkeleton(&skeleton, WriteSkeleton(source)), kOk);
    const SSkeletonData& d = skeleton.GetData();
    // The bounds of the image serve to show that the joints point into it and are not a copy.
    const u8* begin = reinterpret_cast<const u8*>(image.data());
    const u8* end = begin + image.size();
    EXPECT_EQ(d.symbol.Value(), kChain3Symbol);
    ASSERT_EQ(d.GetJointCount(), 3u);
    EXPECT_TRUE(d.joints.mem >= begin && d.joints.mem < end);
    EXPECT_EQ(d.GetJoint(0).key, kTopBitSymbol);
    EXPECT_EQ(d.GetJoint(2).parent, 1);
    // The joints form the chain 0, 1, 2, linked in both directions by parent and first child.
    EXPECT_EQ(d.GetJoint(0).firstChild, 1);
    EXPECT_EQ(d.reference.reals.count, 2u);
    EXPECT_EQ(d.reference.transforms.count, 3u);
    EXPECT_EQ(d.reference.transformnus.count, 0u);
    // An array with no elements has a null pointer and not an address inside the image.
    EXPECT_EQ(d.reference.transformnus.mem, nullptr);
    EXPECT_EQ(d.reference.symbols.count, 1u);
    EXPECT_EQ(d.GetUsageOffset(kUsageMaterialReal), 1u);
    EXPECT_EQ(d.GetUsageCount(kUsageJoint), 3u);
    EXPECT_EQ(d.rootMotionJoint, 0);
    EXPECT_EQ(d.word, 5u);
    // This count is in bytes: 3 joints of 32 bytes each.
    EXPECT_EQ(d.bindTransforms.count, 96u);
    ASSERT_EQ(d.namedLists.Count(), 1u);
    EXPECT_EQ(d.namedLists[0].symbol.Value(), 0x700u);
    EXPECT_EQ(d.namedLists[0].indexes.count, 2u);
    EXPECT_EQ(d.opaqueArrays[4].count, 2u);
    EXPECT_EQ(d.GetMaterialPropertyCount(), 0u);
    ASSERT_EQ(d.curves.Count(), 1u);
    EXPECT_FLOAT_EQ(d.curves[0].Evaluate(0.5f), 45.0f);
    EXPECT_EQ(d.links.count, 2u);
    // The default pose views the reference pose.
    const CAnimPose& pose = skeleton.GetDefaultPose();
    EXPECT_EQ(pose.skeleton, &d);
    EXPECT_EQ(pose.channels.transforms.mem, d.reference.transforms.mem);
    // The memory belongs to the image, so the pose must not be marked as its owner.
    EXPECT_EQ(pose.channels.transforms.owned, 0u);
    EXPECT_FLOAT_EQ(pose.GetTransform(1).translation.x, 1.0f);
    EXPECT_FLOAT_EQ(pose.GetReal(1), 0.5f);
    EXPECT_EQ(pose.GetSymbol(0), 0x7777u);
}

TEST_F(SkeletonResource, MaterialPropertyRecordsAreReadInTheirStoredOrder)
{
    SSkeleton source = MakeChain3();
    // The fields of the first record differ from each other, so two that are read in the wrong
    // order show up. The top bit of the symbol must survive as well.
    source.materialProperties = {{0x8000000000000001ull, 2, 7}, {0x55, 0, 0}};
    CSkeletonResource skeleton;
    ASSERT_EQ(LoadSkeleton(&skeleton, WriteSkeleton(source)), kOk);
    const SSkeletonData& d = skeleton.GetData();
    ASSERT_EQ(d.GetMaterialPropertyCount(), 2u);
    const SSkeletonMaterialProperty first = d.GetMaterialProperty(0);
    EXPECT_EQ(first.property, 0x8000000000000001ull);
    EXPECT_EQ(first.materialSet, 2u);
    EXPECT_EQ(first.entry, 7u);
    EXPECT_EQ(d.GetMaterialProperty(1).property, 0x55u);
    // The arrays after it are read from the right place.
    EXPECT_EQ(d.opaqueArrays[4].count, 2u);
    EXPECT_EQ(d.links.count, 2u);
}

TEST_F(SkeletonResource, MaskTextureAndBindingRecordsAreReadInTheirStoredOrder)
{
    SSkeleton source = MakeChain3();
    source.maskTextures = {{0x9000000000000002ull, 3, 11, 12}, {0x44, 1, 0, 0}};
    // Three bindings, two textures and one material property: different counts make it visible
    // when the arrays are mixed up.
    source.maskBindings = {{0xA1, 1, 4, 1}, {0xA2, 0, 2, 0}, {0xA3, 5, 6, 1}};
    source.materialProperties = {{0x55, 0, 0}};
    CSkeletonResource skeleton;
    ASSERT_EQ(LoadSkeleton(&skeleton, WriteSkeleton(source)), kOk);
    const SSkeletonData& d = skeleton.GetData();
    ASSERT_EQ(d.GetMaskTextureCount(), 2u);
    const SSkeletonMaskTexture first = d.GetMaskTexture(0);
    EXPECT_EQ(first.asset, 0x9000000000000002ull);
    EXPECT_EQ(first.layers, 3u);
    EXPECT_EQ(first.parameterA, 11u);
    EXPECT_EQ(first.parameterB, 12u);
    EXPECT_EQ(d.GetMaskTexture(1).asset, 0x44u);
    ASSERT_EQ(d.GetMaskBindingCount(), 3u);
    // The last record is checked in full because a wrong record size has moved it furthest from
    // its place.
    const SSkeletonMaskBinding last = d.GetMaskBinding(2);
    EXPECT_EQ(last.parameter, 0xA3u);
    EXPECT_EQ(last.materialSet, 5u);
    EXPECT_EQ(last.entry, 6u);
    EXPECT_EQ(last.mask, 1u);
    EXPECT_EQ(d.GetMaskBinding(1).parameter, 0xA2u);
    // The arrays after them are read from the right place.
    ASSERT_EQ(d.GetMaterialPropertyCount(), 1u);
    EXPECT_EQ(d.GetMaterialProperty(0).property, 0x55u);
    EXPECT_EQ(d.opaqueArrays[4].count, 2u);
    EXPECT_EQ(d.links.count, 2u);
}

TEST_F(SkeletonResource, LookupsCompareSymbolsAsSigned)
{
    CSkeletonResource skeleton;
    ASSERT_EQ(LoadSkeleton(&skeleton, WriteSkeleton(MakeChain3())), kOk);
    // As a signed number a symbol with the top bit set is negative, so it comes before 0x1002. A
    // search that compared unsigned would take it for the largest and look at the wrong end of the
    // table.
    const SSkeletonData& d = skeleton.GetData();
    // The top-bit symbol sorts first and is still found.
    EXPECT_EQ(LoadAt<u64>(d.tables[kSkeletonJointTable].entries.mem), kTopBitSymbol);
    // Each row is a table, a symbol and the expected index, with -1 for a symbol that the table
    // does not hold.
    const struct
    {
        u32 table;
        u64 symbol;
        i32 index;
    } cases[] = {{kSkeletonJointTable, kTopBitSymbol, 0}, {kSkeletonJointTable, 0x1002, 2},
                 {kSkeletonJointTable, 0x1003, -1},        {kSkeletonRealTable, 0x501, 1},
                 {kSkeletonAliasTable, 0x600, 0},          {kSkeletonAliasTable, 0x601, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(d.Lookup(c.table, CSymbol64(c.symbol)), c.index) << c.symbol;
}

TEST_F(SkeletonResource, SkipsAndNonUniformJointsAreRead)
{
    SSkeleton source = MakeNu4();
    // The stored space has to reach both the reference data and the default pose that views it.
    source.space = 1;
    std::string bytes = WriteSkeleton(source);
    CSkeletonResource skeleton;
    ASSERT_EQ(LoadSkeleton(&skeleton, bytes), kOk);
    const SSkeletonData& d = skeleton.GetData();
    EXPECT_EQ(d.reference.space, 1u);
    EXPECT_EQ(d.nonUniformJoints, 1u);
    EXPECT_EQ(d.reference.transformnus.count, 4u);
    // Non-uniform bind transforms take 48 bytes a joint instead of the 32 of uniform ones.
    EXPECT_EQ(d.bindTransforms.count, 4u * 48u);
    EXPECT_FLOAT_EQ(skeleton.GetDefaultPose().GetTransformNU(1).scale.z, 3.0f);
    EXPECT_EQ(skeleton.GetDefaultPose().channels.space, 1u);
}

TEST_F(SkeletonResource, TruncatedSkeletonsReportTheStreamError)
{
    const std::string bytes = WriteSkeleton(MakeJ40());
    // The cuts range from a single byte to one byte short of the whole, so the stream runs out in
    // different parts of the image.
    for (u64 keep : {u64{1}, u64{8}, u64{100}, static_cast<u64>(bytes.size() / 2), static_cast<u64>(bytes.size() - 1)})
    {
        // A new resource for each length keeps the remains of one failed load out of the next.
        CSkeletonResource skeleton;
        EXPECT_TRUE(IsError(LoadSkeleton(&skeleton, bytes.substr(0, keep)), kCodeError,
                            "Offset is past the end of the stream"))
            << keep;
    }
}

TEST_F(SkeletonResource, EveryDamagedSkeletonIsRefused)
{
    for (const auto& [name, bytes] : DamagedSkeletons())
    {
        CSkeletonResource skeleton;
        const ErrCode code = LoadSkeleton(&skeleton, bytes);
        EXPECT_NE(code, kOk) << name;
        // These two images are cut short and run out of bytes, as in the test above, so they are
        // not held to the data error that the other damage must give.
        if (name != "truncated" && name != "one byte")
        {
            EXPECT_TRUE(IsError(code, kDataError, "Skeleton ")) << name;
        }
        // A refused load must not leave a default pose that refers to a skeleton.
        EXPECT_EQ(skeleton.GetDefaultPose().skeleton, nullptr) << name;
    }
}

TEST_F(SkeletonResource, AStoredListCountOfZeroKeepsTheLists)
{
    SSkeleton source = MakeChain3();
    CSkeletonResource skeleton;
    ASSERT_EQ(LoadSkeleton(&skeleton, WriteSkeleton(source)), kOk);
    std::string first = image;
    source.namedLists.clear();
    // A second load over the same resource (from other memory) keeps the lists of the first.
    std::string second = WriteSkeleton(source);
    // The stream is bound by hand because LoadSkeleton would replace the fixture's image, where
    // the first load still has its data.
    CMemStream other;
    other.Bind(second.data(), second.size(), true);
    ASSERT_EQ(skeleton.LoadImage(&other), kOk);
    // The second image stores no lists, so the one counted here is left from the first load.
    EXPECT_EQ(skeleton.GetData().namedLists.Count(), 1u);
}

TEST_F(SkeletonResource, TheFixtureSkeletonsLoad)
{
    for (const SSkeleton& source : {MakeChain3(), MakeJ40(), MakeJ29(), MakeNu4(), MakeSkeleton(60, 3, false)})
    {
        CSkeletonResource skeleton;
        const ErrCode code = LoadSkeleton(&skeleton, WriteSkeleton(source));
        // The message is fetched only for a positive code that has a record; for others the null
        // check avoids a call through a null pointer.
        EXPECT_EQ(code, kOk) << (code > 0 && Record(code) ? Record(code)->GetMessage() : "");
    }
}
} // namespace
