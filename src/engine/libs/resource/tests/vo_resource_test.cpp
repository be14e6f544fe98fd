#include "io/mem_stream.h"
#include "memory/testing/test_allocator.h"
#include "resource/tests/engine_resource_test_support.h"
#include "resource/vo_resource.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NZyrEngine;

namespace
{
// Symbols of a record with tag t: t * 100 + field number.
CSymbol64 Tag(u32 tag, u32 field)
{
    return CSymbol64(static_cast<u64>(tag) * 100 + field);
}

// An entry's 64 fixed bytes, with every field derived from tag.
CByteImage& EntryFields(CByteImage& image, u32 tag)
{
    image.U32(tag).U32(tag + 1).Sym(Tag(tag, 1)).Sym(Tag(tag, 2)).U32(tag + 2).F32(static_cast<f32>(tag) + 0.5f);
    for (u32 k = 0; k < 4; ++k)
        image.Sym(Tag(tag, 10 + k));
    return image;
}

// An item's 56 bytes in stream order: key0, word0, key1, keys, word1.
CByteImage& Item(CByteImage& image, u32 tag)
{
    image.Sym(Tag(tag, 1)).U32(tag).Sym(Tag(tag, 2));
    for (u32 k = 0; k < 4; ++k)
        image.Sym(Tag(tag, 10 + k));
    return image.U32(tag + 1);
}

void ExpectEntry(const SVOEntry& entry, u32 tag)
{
    EXPECT_EQ(entry.word0, tag);
    EXPECT_EQ(entry.word1, tag + 1);
    EXPECT_EQ(entry.key0, Tag(tag, 1));
    EXPECT_EQ(entry.key1, Tag(tag, 2));
    EXPECT_EQ(entry.word2, tag + 2);
    EXPECT_EQ(entry.real0, static_cast<f32>(tag) + 0.5f);
    for (u32 k = 0; k < 4; ++k)
        EXPECT_EQ(entry.keys[k], Tag(tag, 10 + k));
}

void ExpectItem(const SVOItem& item, u32 tag)
{
    EXPECT_EQ(item.key0, Tag(tag, 1));
    EXPECT_EQ(item.word0, tag);
    EXPECT_EQ(item.key1, Tag(tag, 2));
    for (u32 k = 0; k < 4; ++k)
        EXPECT_EQ(item.keys[k], Tag(tag, 10 + k));
    EXPECT_EQ(item.word1, tag + 1);
}

// Two entries: entry 1 without groups; entry 2 with one group (key 5) of two sets, set 6 with items 10 and 11
// and set 7 without items. itemsOffset receives where item 10 starts.
CByteImage TwoEntries(u64* itemsOffset = nullptr)
{
    CByteImage image;
    image.U32(2);
    EntryFields(image, 1).U32(0);
    EntryFields(image, 2).U32(1);
    image.Sym(Tag(5, 0)).U32(2);
    image.Sym(Tag(6, 0)).U32(2);
    if (itemsOffset != nullptr)
        *itemsOffset = image.bytes.size();
    Item(image, 10);
    Item(image, 11);
    image.Sym(Tag(7, 0)).U32(0);
    return image;
}

// Loads bytes into resource straight from a memory stream; the load's code.
ErrCode LoadFrom(CVOResource& resource, std::string& bytes)
{
    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(bytes.data(), bytes.size(), true);
    return resource.Load(streams);
}

using VOResource = CEngineResourceTest;

TEST_F(VOResource, ATableLoadsDepthFirstIntoListsOfItsOwn)
{
    const CSymbol64 asset = ZYR_SYM("barks");
    WriteAssetOf<CVOResource>(asset, TwoEntries().bytes);
    CResourceInstanceT<CVOResource> instance;
    ASSERT_EQ(instance.Load(asset, 0), kOk);
    const CArray<SVOEntry>& entries = instance.Get()->entries;
    ASSERT_EQ(entries.Count(), 2u);
    // The second entry starts right after the first one's 64 bytes and its group count.
    ExpectEntry(entries[0], 1);
    ExpectEntry(entries[1], 2);
    EXPECT_EQ(entries[0].groups.Count(), 0u);
    ASSERT_EQ(entries[1].groups.Count(), 1u);
    const SVOGroup& group = entries[1].groups[0];
    EXPECT_EQ(group.key, Tag(5, 0));
    ASSERT_EQ(group.sets.Count(), 2u);
    EXPECT_EQ(group.sets[0].key, Tag(6, 0));
    EXPECT_EQ(group.sets[1].key, Tag(7, 0));
    ASSERT_EQ(group.sets[0].items.Count(), 2u);
    ExpectItem(group.sets[0].items[0], 10);
    ExpectItem(group.sets[0].items[1], 11);
    EXPECT_EQ(group.sets[1].items.Count(), 0u);

    // Every list is exactly as large as its records, and took the table's allocator.
    EXPECT_EQ(entries.Capacity(), 2u);
    EXPECT_EQ(entries[1].groups.Capacity(), 1u);
    EXPECT_EQ(group.sets.Capacity(), 2u);
    EXPECT_EQ(group.sets[0].items.Capacity(), 2u);
    EXPECT_EQ(entries.GetAllocator(), &allocator);
    EXPECT_EQ(entries[1].groups.GetAllocator(), &allocator);
    EXPECT_EQ(group.sets.GetAllocator(), &allocator);
    EXPECT_EQ(group.sets[0].items.GetAllocator(), &allocator);
    EXPECT_EQ(group.sets[0].items.expand, kVOListGrowStep);

    instance.Get()->Unload();
    EXPECT_EQ(entries.Count(), 2u);
    EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
    // Every list went back; the table keeps only the storage of its entry list.
    EXPECT_EQ(allocator.live, 1);
}

TEST_F(VOResource, ACountOfZeroLoadsAnEmptyTable)
{
    std::string bytes = CByteImage().U32(0).bytes;
    CVOResource resource;
    EXPECT_EQ(LoadFrom(resource, bytes), kOk);
    EXPECT_EQ(resource.entries.Count(), 0u);
    EXPECT_EQ(resource.entries.Capacity(), 0u);
}

TEST_F(VOResource, ATableCutShortKeepsTheRecordsReadBeforeTheCut)
{
    // Entry 1 holds group 5 of sets 6 (items 10 and 11) and 7; entry 2 follows without groups.
    CByteImage image;
    image.U32(2);
    EntryFields(image, 1).U32(1);
    image.Sym(Tag(5, 0)).U32(2);
    image.Sym(Tag(6, 0)).U32(2);
    const u64 itemsOffset = image.bytes.size();
    Item(image, 10);
    Item(image, 11);
    image.Sym(Tag(7, 0)).U32(0);
    const u64 secondEntry = image.bytes.size();
    EntryFields(image, 2).U32(0);

    CTestAllocator local;
    CAllocatorScope scope(&local);
    {
        // Cut inside entry 2's fields, after its two words: the stream ends under the read.
        std::string bytes = image.Cut(secondEntry + 8 + 4);
        CVOResource resource;
        EXPECT_TRUE(IsError(LoadFrom(resource, bytes), kCodeError, "Offset is past the end of the stream"));
        ASSERT_EQ(resource.entries.Count(), 2u);
        ExpectEntry(resource.entries[0], 1);
        const SVOGroup& group = resource.entries[0].groups[0];
        ASSERT_EQ(group.sets.Count(), 2u);
        ExpectItem(group.sets[0].items[0], 10);
        ExpectItem(group.sets[0].items[1], 11);
        EXPECT_EQ(group.sets[1].key, Tag(7, 0));
        const SVOEntry& cut = resource.entries[1];
        EXPECT_EQ(cut.word0, 2u);
        EXPECT_EQ(cut.word1, 3u);
        EXPECT_TRUE(cut.key0.IsEmpty());
        EXPECT_EQ(cut.word2, 0u);
        EXPECT_EQ(cut.real0, -1.0f);
        EXPECT_TRUE(cut.keys[3].IsEmpty());
    }
    {
        // Cut inside item 11: the item list no longer fits in what is left and is refused before it grows.
        std::string bytes = image.Cut(itemsOffset + 56 + 12);
        CVOResource resource;
        EXPECT_TRUE(IsError(LoadFrom(resource, bytes), kDataError, "2 items"));
        ASSERT_EQ(resource.entries.Count(), 2u);
        ExpectEntry(resource.entries[0], 1);
        const SVOGroup& group = resource.entries[0].groups[0];
        EXPECT_EQ(group.key, Tag(5, 0));
        ASSERT_EQ(group.sets.Count(), 2u);
        EXPECT_EQ(group.sets[0].key, Tag(6, 0));
        EXPECT_EQ(group.sets[0].items.Count(), 0u);
        // Records added but not reached keep their defaults.
        EXPECT_TRUE(group.sets[1].key.IsEmpty());
        EXPECT_EQ(resource.entries[1].word0, 0u);
        EXPECT_EQ(resource.entries[1].real0, -1.0f);
    }
    EXPECT_EQ(local.live, 0);
}

TEST_F(VOResource, CountsTheRestOfTheAssetCannotHoldAreRefusedBeforeAnythingGrows)
{
    u64 itemsOffset = 0;
    const std::string whole = TwoEntries(&itemsOffset).bytes;
    // The offsets of the counts in the two-entry image.
    const u64 entriesCount = 0;
    const u64 firstGroups = 4 + 64;
    const u64 secondGroups = firstGroups + 4 + 64;
    const u64 setsCount = secondGroups + 4 + 8;
    const u64 itemsCount = itemsOffset - 4;
    const struct
    {
        const char* name;
        u64 offset;
        u32 count;
        const char* what;
    } cases[] = {
        {"every entry", entriesCount, 0xFFFFFFFFu, "entries"},
        {"more entries than bytes", entriesCount, 5, "entries"},
        {"groups after the last entry", secondGroups, 40, "groups"},
        {"groups of an empty entry", firstGroups, 0x10000000u, "groups"},
        {"sets", setsCount, 1000, "sets"},
        {"one item too many", itemsCount, 3, "items"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string bytes = whole;
        MemCopy(bytes.data() + c.offset, &c.count, sizeof(c.count));
        CTestAllocator local;
        {
            CAllocatorScope scope(&local);
            CVOResource resource;
            const ErrCode code = LoadFrom(resource, bytes);
            EXPECT_TRUE(IsError(code, kDataError, c.what, "bytes are left"));
            m_db->Release(code);
        }
        // Nothing was sized by the refused count: every list made holds at most the image's own records.
        EXPECT_LE(local.allocations + local.reallocations, 8u);
        EXPECT_EQ(local.live, 0);
    }

    // A count that exactly fits is fine.
    std::string bytes = whole;
    CVOResource resource;
    EXPECT_EQ(LoadFrom(resource, bytes), kOk);
}
} // namespace
