/*
 * Writes record blocks, locator lists and graph sections as bytes, reads them back through a
 * memory stream and checks values, stream positions and storage. Some arrays are attached, so they
 * point into the stream's bytes, while others are copied; the tests tell them apart by address or
 * by kArrayExternalView. Reads go through Bind, which keeps the bytes in the fixture, because an
 * attached array is good only as long as they are. The failing reads use bytes cut short, an
 * inflated count or a stream that is not persistent.
 */
#include "containers/testing/test_support.h"
#include "gs/scene_graph_section.h"
#include "gs/scene_locators.h"
#include "gs/scene_record_block.h"
#include "io/mem_stream.h"
#include "tools/gfx_writer/scene_data_writer.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

namespace
{
class SceneSectionsTest : public CErrorDbTest
{
protected:
    // Binds the stream to a copy of bytes (kept until the test ends).
    CMemStream& Bind(const CGfxBytes& bytes, bool persistent = true)
    {
        // Callers often pass a temporary, so the bytes are copied before the stream takes their
        // address. The next Bind overwrites this storage, so arrays attached by an earlier read
        // must not be followed after it until they are read again.
        m_bytes = bytes;
        m_stream.Bind(m_bytes.data(), m_bytes.size(), persistent);
        return m_stream;
    }

    // Declared before the stream so that it is destroyed after it. Sections local to a test body
    // are gone before either.
    CGfxBytes m_bytes;
    CMemStream m_stream;
};

TEST_F(SceneSectionsTest, RecordBlockOfZeroCountsIs36BytesAndAttached)
{
    SGSceneRecordBlock block;
    // Taken before the read, so the later comparison holds whatever address the constructor left
    // there.
    void* const emptyAddress = block.blocks[1].mem;
    ASSERT_EQ(SGSceneRecordBlock::Read(block, Bind(WriteRecordBlock({}))), kOk);
    EXPECT_EQ(m_stream.Tell(), 36u);
    EXPECT_EQ(block.attached, 1u) << "the stored u64 is replaced by 1";
    EXPECT_EQ(block.blocks[1].mem, emptyAddress) << "a size of 0 leaves the address";
    EXPECT_EQ(block.blocks[1].size, 0u);
}

TEST_F(SceneSectionsTest, RecordBlockAttachesInPlaceAndForgetsWithoutFreeing)
{
    SGfxRecordBlock stored;
    stored.records = 2;
    // Only the second list is filled, which shows that lists[0] and lists[1] come back as list1
    // and list2 and are not swapped.
    stored.lists[1] = {7, 8, 9};
    stored.blocks[2] = {1, 2, 3, 4, 5};
    SGSceneRecordBlock block;
    ASSERT_EQ(SGSceneRecordBlock::Read(block, Bind(WriteRecordBlock(stored))), kOk);
    ASSERT_EQ(block.records.Count(), 2u);
    EXPECT_EQ(block.records[1].bytes[111], 2);
    // The first 4 bytes hold the record count, so the records start at byte 4 of the fixture's own
    // copy.
    EXPECT_EQ(reinterpret_cast<const u8*>(block.records.Data()), m_bytes.data() + 4) << "borrowed, not copied";
    EXPECT_EQ(block.list1.Count(), 0u);
    ASSERT_EQ(block.list2.Count(), 3u);
    EXPECT_EQ(block.list2[2].U64(0), 9u);
    ASSERT_EQ(block.blocks[2].size, 5u);
    EXPECT_EQ(static_cast<u8*>(block.blocks[2].mem)[4], 5);
    SGSceneRecordBlock::Forget(block);
    EXPECT_EQ(block.attached, 0u);
    EXPECT_EQ(block.records.Count() + block.list2.Count(), 0u);
    EXPECT_EQ(block.records.Data(), nullptr);
    EXPECT_EQ(block.blocks[2].mem, nullptr);
    // Forgetting twice must do no harm: the second call finds null addresses and zero counts and
    // leaves them so.
    SGSceneRecordBlock::Forget(block);
    EXPECT_EQ(block.blocks[2].size, 0u);
    // Destroyed here: nothing borrowed may be freed (the sanitizer watches).
}

TEST_F(SceneSectionsTest, RecordBlockCutShortFailsWithoutTheFlag)
{
    SGfxRecordBlock stored;
    stored.records = 1;
    stored.blocks[0] = {1, 2, 3};
    const CGfxBytes whole = WriteRecordBlock(stored);
    // A cut at 2 falls inside the leading 4-byte count and one at 50 inside the record that starts
    // at byte 4. The last cut drops a single byte, so the flag may be set only after everything
    // else has been read.
    for (u64 cut : {u64{2}, u64{50}, u64{130}, whole.size() - 1})
    {
        SGSceneRecordBlock block;
        ErrCode code = SGSceneRecordBlock::Read(block, Bind(CGfxBytes(whole.begin(), whole.begin() + long(cut))));
        EXPECT_GT(code, 0) << cut;
        EXPECT_EQ(block.attached, 0u) << cut;
        ReleaseError(&code);
    }
}

TEST_F(SceneSectionsTest, EmptyLocatorSectionIs100Bytes)
{
    SGfxLocatorList lists[5];
    SGSceneLocators section;
    ASSERT_EQ(SGSceneLocators::Read(section, Bind(WriteLocatorSection(lists))), kOk);
    // Five empty lists of 20 bytes each: two lookup tables of 8 bytes and a 4-byte element count.
    EXPECT_EQ(m_stream.Tell(), 100u);
    EXPECT_EQ(section.boxlist.list.Count(), 0u);
}

TEST_F(SceneSectionsTest, LocatorListsKeepTheirValuesAndTablesBorrow)
{
    SGfxLocatorList lists[5];
    // Ten floats a box: centre, orientation, half extents. The second orientation has unit length,
    // as 0.6 squared plus 0.8 squared is 1.
    lists[3].elements = {{1, 2, 3, 0, 0, 0, 1, 4, 5, 6}, {7, 8, 9, 0, 0.6f, 0, 0.8f, 1, 1, 1}};
    lists[1].nodeIds.entries = {{11, 12}, {13, 14}, {15, 16}};
    lists[1].nodeIds.status = 0x55;
    lists[1].elements = {{0, 0, 0, 1, 10, 20, 30, 2}};
    lists[4].splines = {{3, 9}};
    lists[0].names.entries = {{99, 100}};
    // Alone, a box list of 2 boxes with empty tables takes 8 + 8 + 4 + 80 bytes; a 3-entry table 4 + 48 + 4.
    SGfxLocatorList boxesOnly[5];
    boxesOnly[3].elements = lists[3].elements;
    EXPECT_EQ(WriteLocatorSection(boxesOnly).size(), 100u + 80u);
    const CGfxBytes stored = WriteLocatorSection(lists);
    // On top of the 100 empty bytes come two boxes of 40, three table entries of 16, one transform
    // of eight floats, one spline image of 232 and one name entry of 16, which makes 508.
    EXPECT_EQ(stored.size(), 100u + 80u + 48u + 32u + 232u + 16u);
    SGSceneLocators section;
    for (int pass = 0; pass < 2; ++pass)
    {
        // A second read replaces everything with the same.
        ASSERT_EQ(SGSceneLocators::Read(section, Bind(stored)), kOk) << pass;
        ASSERT_EQ(section.boxlist.list.Count(), 2u);
        EXPECT_EQ(section.boxlist.list[1].centre.z, 9.0f);
        EXPECT_EQ(section.boxlist.list[1].orientation.y, 0.6f);
        EXPECT_EQ(section.boxlist.list[0].halfExtents.z, 6.0f);
        ASSERT_EQ(section.transformlist.list.Count(), 1u);
        EXPECT_EQ(section.transformlist.list[0].translation.y, 20.0f);
        EXPECT_EQ(section.transformlist.list[0].scale, 2.0f);
        const auto& table = section.transformlist.nodeidlookup;
        ASSERT_EQ(table.Count(), 3u);
        EXPECT_EQ(table[2].Identifier(), 15u);
        EXPECT_EQ(table[2].Value(), 16u);
        EXPECT_EQ(table.status, 0x55u);
        EXPECT_NE(table.table.flags & kArrayExternalView, 0u) << "not owned";
        // Entries are found where they lie, by bisection over the identifiers.
        ASSERT_NE(table.Find(13), nullptr);
        EXPECT_EQ(table.Find(13)->Value(), 14u);
        // 12 lies between the identifiers 11 and 13 and is also the value of the first entry, so a
        // search that settled for a neighbour or looked at values would wrongly find something.
        EXPECT_EQ(table.Find(12), nullptr);
        ASSERT_EQ(section.splinelist.list.Count(), 1u);
        EXPECT_EQ(section.splinelist.list[0].degree, 3u);
        EXPECT_EQ(section.splinelist.list[0].form, 9u);
        EXPECT_EQ(section.splinelist.list[0].knots.Count(), 0u) << "the image's array headers are not followed";
        EXPECT_EQ(section.pointlist.namelookup.table[0].Identifier(), 99u);
        EXPECT_EQ(m_stream.Tell(), stored.size());
    }
}

TEST_F(SceneSectionsTest, LocatorCountPastTheStreamFailsWithoutAllocating)
{
    SGfxLocatorList lists[5];
    CGfxBytes stored = WriteLocatorSection(lists);
    // The sphere list's count says four billion spheres.
    stored[8 + 8 + 4 + 8 + 8 + 4 + 8 + 8] = 0xFF;
    // Offset 56 skips two empty lists of 20 bytes and the third list's two empty tables of 8. With
    // the lowest and highest bytes of the count set, it reads 0xFF0000FF in little-endian order,
    // or 4278190335.
    stored[8 + 8 + 4 + 8 + 8 + 4 + 8 + 8 + 3] = 0xFF;
    SGSceneLocators section;
    ErrCode code = SGSceneLocators::Read(section, Bind(stored));
    EXPECT_GT(code, 0);
    ReleaseError(&code);
    // The same section is read again after the failure, now from a stream that is not persistent.
    // Elements are copied and empty tables have nothing to attach, so this passes; the single
    // table entry added next is enough to make the read fail.
    ErrCode notLent = SGSceneLocators::Read(section, Bind(WriteLocatorSection(lists), false));
    lists[0].nodeIds.entries = {{1, 2}};
    ErrCode copyOnly = SGSceneLocators::Read(section, Bind(WriteLocatorSection(lists), false));
    EXPECT_EQ(notLent, kOk) << "no table to attach";
    EXPECT_TRUE(IsError(copyOnly, "IO: Stream is not persistent - can't attach"));
    ReleaseError(&copyOnly);
}

TEST_F(SceneSectionsTest, GraphSectionSizesAndOwnership)
{
    SSceneGraphSection fresh;
    EXPECT_EQ(fresh.graph.unusedsedgeidx, 0xFFFFFFFFu);
    EXPECT_EQ(fresh.graph.unusedtedgeidx, 0xFFFFFFFFu);
    ASSERT_EQ(SSceneGraphSection::Read(fresh, Bind(WriteGraphSection({}))), kOk);
    EXPECT_EQ(m_stream.Tell(), 72u);

    SGfxGraphSection stored;
    stored.verts = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    stored.sedges = {{0, 1}, {2, 0xFFFFFFFFu}};
    stored.tedges = {{1, 2}, {0, 1}};
    // 3 vertices and 2 + 2 edges: (4 + 48) + (4 + 16) + (4 + 16) + the 60 bytes left of an empty section.
    EXPECT_EQ(WriteGraphSection(stored).size(), 152u);
    stored.roots = {4, 5};
    stored.names = {0x1122334455667788ull};
    // Comes back as sedgecount. It differs on purpose from the two edges stored, which shows that
    // the word is kept as read and not worked out from the array.
    stored.words[2] = 17;
    stored.sourceLeafs = {{3, 4}};
    stored.sourceLeafStatus = 6;
    SSceneGraphSection section;
    ASSERT_EQ(SSceneGraphSection::Read(section, Bind(WriteGraphSection(stored))), kOk);
    ASSERT_EQ(section.graph.verts.Count(), 3u);
    EXPECT_EQ(section.graph.verts[2].id, 11u);
    EXPECT_EQ(section.graph.verts[2].flags, 12u);
    EXPECT_EQ(section.graph.sedges[1].nextedge, 0xFFFFFFFFu);
    EXPECT_EQ(section.graph.tedges[0].vhandle, 1u);
    EXPECT_EQ(section.graph.sedgecount, 17u);
    EXPECT_EQ(section.graph.sourceleafs.status, 6u);
    EXPECT_EQ(section.graph.sourceleafs.table[0].Value(), 4u);
    ASSERT_EQ(section.roots.Count(), 2u);
    EXPECT_EQ(section.roots[1].U32(0), 5u);
    EXPECT_EQ(section.names[0].U64(0), 0x1122334455667788ull);
    EXPECT_NE(section.names.flags & kArrayExternalView, 0u);
    EXPECT_NE(section.roots.flags & kArrayExternalView, 0u);
    EXPECT_EQ(section.graph.verts.flags & kArrayExternalView, 0u) << "vertices are copied";
    // Emptying a borrowed array forgets its storage (the sanitizer would catch a free of the stream's bytes).
    section.names.Free();
    EXPECT_EQ(section.names.Data(), nullptr);
    // A second read of an empty section replaces every array.
    ASSERT_EQ(SSceneGraphSection::Read(section, Bind(WriteGraphSection({}))), kOk);
    EXPECT_EQ(section.graph.verts.Count() + section.roots.Count() + section.graph.sourceleafs.Count(), 0u);
}
} // namespace
