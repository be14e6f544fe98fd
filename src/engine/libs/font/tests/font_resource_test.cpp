/*
 * Checks the binary font format from both sides: the built-in font is written, compared with bytes
 * made by a separate writer in the test helpers, and read back through BuildDebugFont. Hand-made
 * images from FontFile then go through LoadFont, which covers empty files, stored order,
 * replacement by a second load, and refusal of damaged files. Refusals are recognised by error
 * category and message fragment, and counting or failing allocators show what storage was asked
 * for.
 */
#include "font/font_resource.h"
#include "font/tests/font_test_support.h"
#include "io/size_stream.h"
#include "memory/allocator_set.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;
using namespace NZyrEngine::NFontImages;

namespace
{
using FontResource = CErrorDbTest;

// Reads bytes into a fresh font; the font is kept for inspection.
ErrCode LoadFont(CFontResource& font, const std::vector<u8>& bytes)
{
    // The image, and with it the memory under the streams, dies when this function returns. The
    // tests inspect the font afterwards, so the glyph and kerning tables have to be the font's own
    // storage and not views into the file.
    CLoadImage image(bytes);
    return font.Load(image.streams);
}

TEST_F(FontResource, TheBuiltInFontIsWrittenInTheFileFormatAndReadsBack)
{
    // Two passes over the same writer: the first measures the output, the second fills a buffer of
    // exactly that size. A writer whose output depended on the stream type would fail the
    // comparison below.
    CComputeSizeStream sizer;
    ASSERT_EQ(WriteDebugFontFile(sizer), kOk);
    // An empty font file takes 40 bytes and a glyph record 32, so 96 glyphs give 40 + 96 * 32 =
    // 3112.
    EXPECT_EQ(sizer.GetSize(), 3112u);

    // The writer's bytes equal those of an independent writer of the same font.
    std::vector<u8> written(sizer.GetSize());
    CMemStream stream;
    stream.Bind(written.data(), written.size(), false);
    ASSERT_EQ(WriteDebugFontFile(stream), kOk);
    SFontImage expected;
    expected.glyphs = DebugFontGlyphs();
    EXPECT_EQ(written, FontFile(expected));

    CFontResource* font = nullptr;
    ASSERT_EQ(BuildDebugFont(&font), kOk);
    ASSERT_NE(font, nullptr);
    const CArray<SFontGlyph>& glyphs = font->GetGlyphs();
    ASSERT_EQ(glyphs.Count(), 96u);
    EXPECT_EQ(glyphs.Capacity(), 96u) << "the table is sized to exactly its records";
    for (u32 i = 0; i < 96; ++i)
        EXPECT_EQ(glyphs[i].code, 32 + i);
    // The table starts at code 32, so code 65 sits at index 33. The coordinates are fractions of a
    // 128-unit texture: 0.734375 * 128 = 94 and 0.78125 * 128 = 100 give a width of 6, equal to
    // the advance; 36 to 48 gives a height of 12.
    const SFontGlyph& a = glyphs[65 - 32];
    EXPECT_FLOAT_EQ(a.left, 0.734375f);
    EXPECT_FLOAT_EQ(a.top, 0.28125f);
    EXPECT_FLOAT_EQ(a.right, 0.78125f);
    EXPECT_FLOAT_EQ(a.bottom, 0.375f);
    EXPECT_FLOAT_EQ(a.advance, 6.0f);
    const SFontGlyph& last = glyphs[95];
    EXPECT_FLOAT_EQ(last.left, 114.0f / 128);
    EXPECT_FLOAT_EQ(last.top, 116.0f / 128);
    EXPECT_FLOAT_EQ(last.right, 120.0f / 128);
    EXPECT_FLOAT_EQ(last.bottom, 1.0f);
    EXPECT_EQ(font->GetKerning().Count(), 0u);
    EXPECT_EQ(font->GetMaterial(), ZYR_SYM("font_default"));
    EXPECT_FLOAT_EQ(font->GetSize(), 12.0f);
    EXPECT_EQ(font->GetValue(), 126u);
    // BuildDebugFont hands ownership to its caller, so the test has to destroy the font itself.
    DestroyPresence(font);
}

TEST_F(FontResource, AFileWithoutGlyphsOrKerningLoadsEmpty)
{
    const std::vector<u8> bytes = FontFile(SFontImage{});
    ASSERT_EQ(bytes.size(), 40u);
    CFontResource font;
    ASSERT_EQ(LoadFont(font, bytes), kOk);
    EXPECT_EQ(font.GetGlyphs().Count(), 0u);
    EXPECT_EQ(font.GetKerning().Count(), 0u);
    EXPECT_EQ(font.GetMaterial(), ZYR_SYM("font_default"));
}

TEST_F(FontResource, KerningPairsAndGlyphsAreTakenAsStored)
{
    SFontImage image;
    // Code 66 is stored before 65 on purpose: the loader must keep the file order and not sort by
    // code.
    image.glyphs = {{66, 0.5f, 0.5f, 1, 1, 7}, {65, 0, 0, 0.5f, 0.5f, 5}};
    // The amount is given as raw bits: 0xBF800000 is -1.0f in IEEE 754. The second pair has the
    // top bit of its first code set, which must survive as an unsigned value.
    image.kerning = {{65, 86, 0xBF800000u}, {0x80000000u, 1, 0}};
    image.material = ZYR_SYM("ui_font").Value();
    image.size = 20.0f;
    image.value = 3;
    CFontResource font;
    ASSERT_EQ(LoadFont(font, FontFile(image)), kOk);
    ASSERT_EQ(font.GetGlyphs().Count(), 2u);
    EXPECT_EQ(font.GetGlyphs()[0].code, 66u);
    EXPECT_FLOAT_EQ(font.GetGlyphs()[1].advance, 5.0f);
    ASSERT_EQ(font.GetKerning().Count(), 2u);
    EXPECT_EQ(font.GetKerning()[0].second, 86u);
    EXPECT_FLOAT_EQ(font.GetKerning()[0].amount, -1.0f);
    EXPECT_EQ(font.GetKerning()[1].first, 0x80000000u);
    EXPECT_EQ(font.GetMaterial(), ZYR_SYM("ui_font"));
    EXPECT_FLOAT_EQ(font.GetSize(), 20.0f);
    EXPECT_EQ(font.GetValue(), 3u);

    // A second load replaces the tables.
    ASSERT_EQ(LoadFont(font, FontFile(SFontImage{})), kOk);
    EXPECT_EQ(font.GetGlyphs().Count(), 0u);
    EXPECT_EQ(font.GetKerning().Count(), 0u);
}

TEST_F(FontResource, BadFilesAreRefusedWithTheirOwnError)
{
    const u64 wrong = ZYR_SYM("something else").Value();
    SFontImage badHeader;
    badHeader.header = wrong;
    SFontImage badBoth = badHeader;
    // With both words wrong the header error is expected, which pins the order of the checks:
    // header before footer.
    badBoth.footer = wrong;
    SFontImage badFooter;
    badFooter.footer = wrong;
    SFontImage lyingGlyphs;
    lyingGlyphs.glyphs = {{65, 0, 0, 1, 1, 6}};
    // One record is present but three are announced, so the loader needs 3 * 32 = 96 bytes and
    // must notice the shortfall before it reads.
    lyingGlyphs.glyphCount = 3;
    SFontImage hugeGlyphs;
    // 4294967295 * 32 does not fit in 32 bits, so a byte count kept in a u32 would wrap and be
    // compared wrongly with the stream size.
    hugeGlyphs.glyphCount = 0xFFFFFFFFu;
    SFontImage hugeKerning;
    hugeKerning.kerningCount = 0x20000000u;
    std::vector<u8> cutFooter = FontFile(SFontImage{});
    // Leaves 37 of 40 bytes, so the read of the closing footer word runs past the end.
    cutFooter.resize(cutFooter.size() - 3);

    const struct
    {
        const char* name;
        std::vector<u8> bytes;
        const char* category;
        const char* fragment;
    } cases[] = {
        {"wrong header", FontFile(badHeader), kFontInvalidHeader, nullptr},
        {"both framing words wrong", FontFile(badBoth), kFontInvalidHeader, nullptr},
        {"wrong footer", FontFile(badFooter), kFontInvalidFooter, nullptr},
        {"glyph count beyond the records", FontFile(lyingGlyphs), kDataError, "3 glyph records need 96 bytes"},
        {"glyph count beyond any stream", FontFile(hugeGlyphs), kDataError, "4294967295 glyph records"},
        {"kerning count beyond any stream", FontFile(hugeKerning), kDataError, "kerning records"},
        {"stream cut in the footer", cutFooter, kCodeError, "Offset is past the end of the stream"},
        {"empty stream", {}, kCodeError, "Stream is empty"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh allocator per case keeps the counts separate. It is declared before the scope
        // and the font, so it outlives both.
        CTestAllocator allocator;
        CAllocatorScope scope(&allocator);
        CFontResource font;
        EXPECT_TRUE(IsError(LoadFont(font, c.bytes), c.category, c.fragment));
        // A refused count asks for no storage.
        EXPECT_EQ(allocator.reallocations, 0u);
    }
}

TEST_F(FontResource, TheBuiltInFontNeedsMemory)
{
    CTestAllocator allocator;
    allocator.failAllocate = true;
    CAllocatorScope scope(&allocator);
    // Starts as a non-null dummy so that the null check below proves the failing call wrote the
    // output pointer.
    CFontResource* font = reinterpret_cast<CFontResource*>(0x1);
    EXPECT_TRUE(IsError(BuildDebugFont(&font), kCodeError, "out of memory for the built-in font"));
    EXPECT_EQ(font, nullptr);
}

TEST_F(FontResource, TheTypeIsAResourceWithoutAssetTypes)
{
    CFontResource font;
    EXPECT_TRUE(font.IsKindOf(ZYR_SYM("CResource"), ZYR_SYM("CFontResource")));
    EXPECT_TRUE(font.IsKindOf(ZYR_SYM("CResource"), ZYR_SYM("CResource")));
    CSymbol64 category;
    CSymbol64 cls;
    // Depth 0 yields the direct base, which here is the category's root class itself.
    font.GetBaseType(&category, &cls, 0);
    EXPECT_EQ(category, ZYR_SYM("CResource"));
    EXPECT_EQ(cls, ZYR_SYM("CResource"));
    EXPECT_TRUE(font.GetFileType(kAssetVariantPrimary).IsEmpty());
    EXPECT_EQ(font.GetVersion(), 0u);
    EXPECT_TRUE(font.GetMaterial().IsEmpty());
}
} // namespace
