/*
 * Writes animation sets to bytes, loads them through the fixture and checks the resulting pointers
 * or the error. A load walks the image from the root onwards and makes array and block pointers
 * refer into it, so the fixture's image string has to outlive the resource. The walk must end
 * exactly at the last byte: too few bytes, too many, or a count that runs past the end all fail.
 * Damaged contents are refused as well, and after a refused load the tree section is null.
 */
#include "animation/anim_set_format.h"
#include "animation/tests/anim_test_support.h"
#include "containers/error.h"
#include "tools/anim_writer/anim_fixtures.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;
using namespace NZyrEngine::NAnimWriter;

namespace
{
using AnimSetResource = CAnimLoaderTest;

TEST_F(AnimSetResource, AnEmptySetIsTheRootAloneAndLoads)
{
    const std::string bytes = WriteAnimSet(SAnimSet());
    ASSERT_EQ(bytes.size(), 424u);
    CAnimSetResource set;
    ASSERT_EQ(LoadSet(&set, bytes), kOk);
    ASSERT_NE(set.GetRoot(), nullptr);
    EXPECT_EQ(set.GetTreeSection(), set.GetRoot() + 64);
    EXPECT_EQ(set.GetClipCount(), 0u);
    // An array without elements gets a null pointer and no borrowed flag, instead of pointing at
    // the place in the image where its data would have been.
    for (u64 offset : {kSetAnimLookup, kSetTreeList, kSetTreeSizes, kSetTreeOffsets, kSetTreeMem, kSetAnimData,
                       kSetDebugAnimData})
    {
        EXPECT_EQ(ArrayCount(set.GetRoot() + offset), 0u) << offset;
        EXPECT_EQ(ArrayData(set.GetRoot() + offset), nullptr) << offset;
        EXPECT_EQ(LoadAt<u32>(set.GetRoot() + offset + kArrayFlags), 0u) << offset;
        EXPECT_EQ(LoadAt<u64>(set.GetRoot() + offset + kArrayExpand), 32u) << offset;
    }
    EXPECT_EQ(BlockData(set.GetRoot() + kSetTriggers), nullptr);
}

TEST_F(AnimSetResource, BytesLeftOverAreRefusedWithPositionAndSize)
{
    CAnimSetResource set;
    // The root uses 424 bytes and the appended character makes the stream 425, so the walk
    // succeeds but stops one byte early.
    const ErrCode code = LoadSet(&set, WriteAnimSet(SAnimSet()) + "x");
    EXPECT_TRUE(IsError(code, kCodeError, "Attach size (424) doesn't match stream size (425)"));
    EXPECT_EQ(set.GetTreeSection(), nullptr);
}

TEST_F(AnimSetResource, AttachedArraysPointIntoTheImageInWalkOrder)
{
    const SAnimSet source = MakeRawSet();
    CAnimSetResource set;
    ASSERT_EQ(LoadSet(&set, WriteAnimSet(source)), kOk);
    const u8* root = set.GetRoot();
    const u8* base = reinterpret_cast<const u8*>(image.data());
    // The lookup entries follow the root directly, then the trees, tree sizes, offsets, tree bytes and triggers.
    EXPECT_EQ(ArrayData(root + kSetAnimLookup), base + 424);
    EXPECT_EQ(LoadAt<u32>(root + kSetAnimLookup + kArrayFlags), kArrayBorrowed);
    EXPECT_EQ(LoadAt<u64>(root + kSetAnimLookup + kArraySize), 16u);
    EXPECT_EQ(LoadAt<u64>(root + kSetAnimLookup + kArrayAllocated), 1u);
    // Each array starts where the one before it ends: the 16 lookup bytes take 424 to 440, then
    // the gaps are 8, 132, 4 and 4 bytes up to the triggers at 588. Their 4 bytes end at 592,
    // where the clip record begins.
    EXPECT_EQ(ArrayData(root + kSetTreeList), base + 440);
    EXPECT_EQ(ArrayData(root + kSetTreeSizes), base + 448);
    EXPECT_EQ(ArrayData(root + kSetTreeOffsets), base + 580);
    EXPECT_EQ(ArrayData(root + kSetTreeMem), base + 584);
    EXPECT_EQ(BlockData(root + kSetTriggers), base + 588);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(BlockData(root + kSetTriggers)), 4), "trig");
    const u8* clip = set.GetClip(0);
    EXPECT_EQ(clip, base + 592);
    // A raw clip has no curve tables: its data bytes come first after the clip record, then the real channels.
    const u8* data = BlockData(clip + kClipData);
    EXPECT_EQ(data, base + 592 + kClipBytes);
    EXPECT_EQ(ArrayData(clip + kClipRealChannels), data + source.clips[0].data.size());
    EXPECT_EQ(ArrayData(clip + kClipVReals), nullptr);
    EXPECT_EQ(LoadAt<u32>(clip + kClipVReals + kArrayFlags), 0u);
    // A known name gives the clip's index and an unknown one gives -1, so 0 is a valid result and
    // not a failure.
    EXPECT_EQ(set.FindClip(CSymbol64(source.clips[0].name)), 0);
    EXPECT_EQ(set.FindClip(CSymbol64(0x1234)), -1);
    // The whole image is consumed: the rigs end it.
    EXPECT_EQ(ArrayData(clip + kClipRigs) + 2 * kRigBytes, base + image.size());
}

TEST_F(AnimSetResource, UnloadForgetsTheImageAndClearsTheTriggersBlock)
{
    CAnimSetResource set;
    ASSERT_EQ(LoadSet(&set, WriteAnimSet(MakeCurvesSet())), kOk);
    // Taken before Unload, because GetRoot is null afterwards. The bytes stay readable since the
    // fixture owns them, not the resource.
    u8* root = set.GetRoot();
    set.Unload();
    EXPECT_EQ(set.GetRoot(), nullptr);
    EXPECT_EQ(set.GetTreeSection(), nullptr);
    EXPECT_EQ(BlockData(root + kSetTriggers), nullptr);
    EXPECT_EQ(BlockSize(root + kSetTriggers), 0u);
}

TEST_F(AnimSetResource, TruncatedSetsFailInsideTheWalk)
{
    const std::string bytes = WriteAnimSet(MakeQuantSet());
    // The cuts fall before the root, inside it (1 and 423), exactly at its end (424), further into
    // the data, and one byte short of a complete set.
    for (u64 keep : {u64{0}, u64{1}, u64{423}, u64{424}, u64{1000}, static_cast<u64>(bytes.size() - 1)})
    {
        CAnimSetResource set;
        ErrCode code = LoadSet(&set, bytes.substr(0, keep));
        EXPECT_NE(code, kOk) << keep;
        if (keep > 0)
        {
            EXPECT_TRUE(IsError(code, kCodeError, "Offset is past the end of the stream")) << keep;
        }
        ReleaseError(&code);
    }
}

TEST_F(AnimSetResource, HugeCountsFailAsAnOverlongMap)
{
    SAnimSet source;
    source.trees = {1};
    std::string bytes = WriteAnimSet(source);
    // iused of the tree list: a count whose byte size overflows.
    const u64 huge = 0x2000000000000001ull;
    // Eight times this count is 2^64 + 8, which wraps to 8 in 64 bits. A plain multiplication
    // would therefore see one small entry and let the load go on.
    std::memcpy(bytes.data() + kSetTreeList + kArrayUsed, &huge, 8);
    CAnimSetResource set;
    EXPECT_TRUE(IsError(LoadSet(&set, bytes), kCodeError, "Offset is past the end of the stream"));
}

TEST_F(AnimSetResource, EveryDamagedSetIsRefused)
{
    for (const auto& [name, bytes] : DamagedSets())
    {
        CAnimSetResource set;
        const ErrCode code = LoadSet(&set, bytes);
        EXPECT_NE(code, kOk) << name;
        EXPECT_EQ(set.GetTreeSection(), nullptr) << name;
        CBaseErr* record = Record(code);
        // The two exempted sets may fail in the walk with a stream error, so for them only the
        // refusal itself is checked.
        if (record != nullptr && name != "truncated" && name != "one byte")
        {
            EXPECT_TRUE(IsError(code, kDataError, "Animation set ")) << name;
        }
    }
}

TEST_F(AnimSetResource, TheFixtureSetsLoad)
{
    for (const SAnimSet& source : {MakeCurvesSet(), MakeQuantSet(), MakeRawSet(), MakeBenchSet(8, 30, 4, 1),
                                   MakeBenchSet(8, 30, 8, 1), MakeBenchSet(8, 30, 0, 1)})
    {
        CAnimSetResource set;
        const ErrCode code = LoadSet(&set, WriteAnimSet(source));
        // The message is read only when the code is positive and has a record, since kOk has none
        // to print.
        EXPECT_EQ(code, kOk) << (code > 0 && Record(code) ? Record(code)->GetMessage() : "");
    }
}
} // namespace
