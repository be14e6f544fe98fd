/*
 * Checks the second-generation font loader against byte images that Font2File builds without the
 * loader's record types. One test goes through a written asset and a resource instance; the others
 * that load a font hand a stream straight to Load, and the sort is also called directly on vectors
 * of glyphs. Each glyph's data bytes are computed from its code, so a sort that moved codes
 * without their data would show.
 */
#include "font/font2_resource.h"
#include "font/tests/font_test_support.h"
#include "resource/resource_instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace NZyrEngine;
using namespace NZyrEngine::NFontImages;

namespace
{
using Font2Resource = CUIResourceTest;

// Keeps the table's own order, so comparing the result checks the sorting as well as the content.
std::vector<u32> Codes(const CFont2Resource& font)
{
    std::vector<u32> codes;
    for (const SFont2Glyph& glyph : font.GetGlyphs())
        codes.push_back(glyph.code);
    return codes;
}

// True when every glyph still carries the data bytes written for its code.
bool DataFollowsCodes(const CFont2Resource& font)
{
    for (const SFont2Glyph& glyph : font.GetGlyphs())
        if (std::memcmp(glyph.data, Font2GlyphData(glyph.code).data(), sizeof(glyph.data)) != 0)
            return false;
    return true;
}

TEST_F(Font2Resource, ALooseFontLoadsWithItsGlyphsSortedByCode)
{
    SFont2Image image;
    image.codes = {66, 65, 67};
    const CSymbol64 asset = ZYR_SYM("sans");
    WritePrimary<CFont2Resource>(asset, Font2File(image));
    CResourceInstanceT<CFont2Resource> instance;
    ASSERT_EQ(instance.Load(asset, 0), kOk);
    const CFont2Resource& font = *instance.Get();
    EXPECT_EQ(Codes(font), (std::vector<u32>{65, 66, 67}));
    EXPECT_TRUE(DataFollowsCodes(font));
    // The image's default header has 1 and 0 in bytes 8 and 9, which is the little-endian page
    // count of 1 expected below.
    EXPECT_EQ(std::vector<u8>(font.GetHeader(), font.GetHeader() + 16), image.header);
    EXPECT_EQ(font.GetPageCount(), 1u);
    EXPECT_EQ(font.GetExtras().Count(), 0u) << "the file ends right after the glyphs";
    EXPECT_EQ(font.GetAllocator(), &allocator) << "made from the table's allocator";
    EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
}

TEST_F(Font2Resource, TheTypeHasOnePrimaryAssetType)
{
    CFont2Resource font;
    EXPECT_EQ(font.GetVersion(), 1473801413u);
    EXPECT_EQ(font.GetFileType(kAssetVariantPrimary), MakeAssetTypeSymbol(ZYR_SYM("CFont2Resource"), 0));
    EXPECT_TRUE(font.GetFileType(kAssetVariantGpu).IsEmpty());
    EXPECT_EQ(font.GetHeader()[15], 0u);
    EXPECT_EQ(font.GetGlyphs().Count(), 0u);
}

TEST_F(Font2Resource, BlocksAreReadAsTheirSizesSay)
{
    // A final block of 48 bytes: two extras in file order.
    SFont2Image extras;
    extras.codes = {2, 1};
    extras.extras = std::vector<u8>(48);
    for (u32 i = 0; i < 48; ++i)
        (*extras.extras)[i] = static_cast<u8>(i);
    // A header block longer than 16 bytes and several pages.
    SFont2Image longHeader;
    // Byte 8 is the low byte of the page count and has to match the number of names written. The
    // empty third name is a lone NUL, which still counts as a page, and the 9 tail bytes make the
    // header block 25 bytes long.
    longHeader.header[8] = 3;
    longHeader.headerTail = 9;
    longHeader.pages = {"a.tga", "b.tga", ""};
    longHeader.codes = {9};
    // No pages at all.
    SFont2Image noPages;
    noPages.header[8] = 0;
    noPages.pages = {};
    noPages.codes = {5, 4};
    // A glyph block of 41 bytes: two records, and the byte left over starts the next block.
    SFont2Image odd;
    odd.codes = {8, 7};
    // 41 / 20 gives two whole records. The tail's 0x77 is then taken as the next block's leading
    // byte, followed by the size 24 and one record, so the expected single extra also shows that
    // this byte need not be 5.
    odd.glyphBlockSize = 41;
    CBytes tail;
    tail.U8(0x77).U32(24).Fill(24, 0x42);
    odd.glyphTail = tail.bytes;
    // A final block whose size is not a whole number of records.
    SFont2Image partial;
    partial.codes = {1};
    // 30 / 24 gives one record; the 6 bytes left over must not become a second one.
    partial.extras = std::vector<u8>(30, 0x11);

    const struct
    {
        const char* name;
        std::vector<u8> bytes;
        std::vector<u32> codes;
        u64 extras;
    } cases[] = {
        {"final block", Font2File(extras), {1, 2}, 2},
        {"long header and three pages", Font2File(longHeader), {9}, 0},
        {"no pages", Font2File(noPages), {4, 5}, 0},
        {"odd glyph block", Font2File(odd), {7, 8}, 1},
        {"partial final block", Font2File(partial), {1}, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CLoadImage image(c.bytes);
        CFont2Resource font;
        ASSERT_EQ(font.Load(image.streams), kOk);
        EXPECT_EQ(Codes(font), c.codes);
        EXPECT_TRUE(DataFollowsCodes(font));
        EXPECT_EQ(font.GetExtras().Count(), c.extras);
    }

    CLoadImage image(Font2File(extras));
    CFont2Resource font;
    ASSERT_EQ(font.Load(image.streams), kOk);
    // The block holds the bytes 0 to 47, so the second 24-byte record runs from 24 to 47. Checking
    // both ends catches a wrong record size or start.
    EXPECT_EQ(font.GetExtras()[1].data[0], 24u);
    EXPECT_EQ(font.GetExtras()[1].data[23], 47u);
}

TEST_F(Font2Resource, CodesCompareAsUnsignedNumbers)
{
    SFont2Image image;
    // A signed comparison would put 0x80000000 and 0xFFFFFFFF before 0. The repeated code checks
    // that duplicates are kept rather than merged.
    image.codes = {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0, 0x80000000u};
    CLoadImage load(Font2File(image));
    CFont2Resource font;
    ASSERT_EQ(font.Load(load.streams), kOk);
    EXPECT_EQ(Codes(font), (std::vector<u32>{0, 0x7FFFFFFFu, 0x80000000u, 0x80000000u, 0xFFFFFFFFu}));
}

TEST_F(Font2Resource, AShortStreamFailsAndKeepsTheGlyphsReadSoFar)
{
    SFont2Image image;
    image.codes = {3, 2, 1};
    const std::vector<u8> whole = Font2File(image);
    // The image has no final block, so the file ends with its three 20-byte glyph records.
    const u64 glyphStart = whole.size() - 60;
    SFont2Image lying = image;
    // The size claims over a hundred million records where three exist, so the loader appends
    // those three and fails on the next read.
    lying.glyphBlockSize = 0x7FFFFFFF;
    const struct
    {
        const char* name;
        std::vector<u8> bytes;
        std::vector<u32> codes;
    } cases[] = {
        {"cut before the name ends", std::vector<u8>(whole.begin(), whole.begin() + 27), {}},
        {"cut in the header", std::vector<u8>(whole.begin(), whole.begin() + 40), {}},
        {"cut in the glyphs", std::vector<u8>(whole.begin(), whole.begin() + glyphStart + 45), {3, 2}},
        {"glyph block larger than the stream", Font2File(lying), {3, 2, 1}},
        {"preamble only", std::vector<u8>(whole.begin(), whole.begin() + 8), {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CLoadImage load(c.bytes);
        CFont2Resource font;
        EXPECT_TRUE(IsError(font.Load(load.streams), kCodeError, "Offset is past the end of the stream"));
        // The failure comes before the sort, so the codes stay descending as written.
        EXPECT_EQ(Codes(font), c.codes) << "appended so far, in file order";
    }
}

TEST_F(Font2Resource, TheGlyphSortHandlesEveryOrder)
{
    constexpr u32 kCount = 3000;
    // The fixed seed gives the same random numbers on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::vector<u32>> orders;
    std::vector<u32> ascending(kCount);
    for (u32 i = 0; i < kCount; ++i)
        ascending[i] = i * 3;
    orders.push_back(ascending);
    orders.emplace_back(ascending.rbegin(), ascending.rend());
    orders.emplace_back(kCount, 42u);
    std::vector<u32> organ(kCount);
    // Rises to 1500 and falls back to 1, so nearly every code occurs twice, once in each half.
    for (u32 i = 0; i < kCount; ++i)
        organ[i] = i < kCount / 2 ? i : kCount - i;
    orders.push_back(organ);
    std::vector<u32> shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    orders.push_back(shuffled);
    std::vector<u32> few(kCount);
    // Draws from just 24 codes, 0 to 7 and the top 16 of the u32 range, to mix long runs of equal
    // codes with values that a signed comparison would misplace.
    for (u32& code : few)
        code = random() % 4 == 0 ? 0xFFFFFFF0u + random() % 16 : random() % 8;
    orders.push_back(few);

    for (const std::vector<u32>& order : orders)
    {
        std::vector<SFont2Glyph> glyphs(order.size());
        for (u64 i = 0; i < order.size(); ++i)
        {
            glyphs[i].code = order[i];
            std::memcpy(glyphs[i].data, Font2GlyphData(order[i]).data(), sizeof(glyphs[i].data));
        }
        SortFont2Glyphs(glyphs.data(), glyphs.size());
        std::vector<u32> expected = order;
        std::sort(expected.begin(), expected.end());
        for (u64 i = 0; i < glyphs.size(); ++i)
        {
            ASSERT_EQ(glyphs[i].code, expected[i]) << i;
            // Equal codes carry equal data, so this holds whichever way the sort orders
            // duplicates.
            ASSERT_EQ(std::memcmp(glyphs[i].data, Font2GlyphData(expected[i]).data(), 16), 0) << i;
        }
    }
}
} // namespace
