// Writes the seed inputs of the font loaders' fuzz target with the test-side file writers. Run it by hand after the
// formats change: ZYR_FONT_CORPUS_DIR=<font/fuzz/corpus/font_loaders> font_tests
// --gtest_also_run_disabled_tests --gtest_filter='FontCorpus.*'
#include "containers/testing/test_support.h"
#include "font/tests/font_images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace NZyrEngine
{
namespace
{
using namespace NFontImages;

// Writes a seed: the loader's selector byte (0 font, 1 second-generation font, 2 canvas), then the file.
void WriteSeed(const std::string& folder, const char* name, u8 loader, const std::vector<u8>& file)
{
    std::vector<u8> bytes = {loader};
    bytes.insert(bytes.end(), file.begin(), file.end());
    WriteCorpusSeed(folder, name, bytes);
}

TEST(FontCorpus, DISABLED_WriteSeeds)
{
    const char* folder = std::getenv("ZYR_FONT_CORPUS_DIR");
    // The assertion leaves the test here, before WriteSeed would build a std::string from a null
    // pointer.
    ASSERT_NE(folder, nullptr) << "set ZYR_FONT_CORPUS_DIR to the corpus folder";

    SFontImage debug;
    debug.glyphs = DebugFontGlyphs();
    WriteSeed(folder, "font_debug", 0, FontFile(debug));
    WriteSeed(folder, "font_empty", 0, FontFile(SFontImage{}));
    SFontImage kerned;
    // The codes descend on purpose: Read keeps a file's order, so this seed gives the loader an
    // unsorted table. The kerning amount is the bit pattern of -1.0f.
    kerned.glyphs = {{66, 0, 0, 1, 1, 7}, {65, 0, 0, 1, 1, 5}};
    kerned.kerning = {{65, 86, 0xBF800000u}};
    WriteSeed(folder, "font_kerned", 0, FontFile(kerned));
    SFontImage lying;
    // 1000 glyphs would need 32,000 bytes, but 28 follow the count, so ReadTable refuses it before
    // asking for storage.
    lying.glyphCount = 1000;
    WriteSeed(folder, "font_lying_count", 0, FontFile(lying));

    SFont2Image font2;
    font2.codes = {66, 65, 67, 0x80000000u};
    WriteSeed(folder, "font2_plain", 1, Font2File(font2));
    SFont2Image extras = font2;
    extras.extras = std::vector<u8>(48, 3);
    // The page count in the header has to follow the two names set below.
    extras.header[8] = 2;
    extras.pages = {"a.tga", "b.tga"};
    extras.headerTail = 4;
    WriteSeed(folder, "font2_extras", 1, Font2File(extras));
    std::vector<u8> cut = Font2File(font2);
    // Removes the last 20-byte record and half of the one before, so the loader fails after two
    // whole glyphs.
    cut.resize(cut.size() - 30);
    WriteSeed(folder, "font2_cut", 1, cut);

    WriteSeed(folder, "canvas_empty", 2, CanvasFile(SCanvasImage{}));
    SCanvasImage canvas;
    canvas.types = {1, 2, 3, 4, 5, 6};
    canvas.indices = {0, 4, 7};
    // The explicit length keeps the characters behind the embedded NULs; without it the string
    // would end after "abc".
    canvas.chars = std::string("abc\0efg\0hi", 10);
    WriteSeed(folder, "canvas_full", 2, CanvasFile(canvas));
    SCanvasImage bad = canvas;
    bad.types[2] = 7;
    WriteSeed(folder, "canvas_bad_type", 2, CanvasFile(bad));
    SCanvasImage wrapping;
    // With 80-byte primitives, 2^60 of them make 5 * 2^64 bytes, which wraps to 0 in 64 bits, so a
    // check on the bare product would see no bytes needed.
    wrapping.primitiveCount = 1ull << 60;
    WriteSeed(folder, "canvas_wrapping_count", 2, CanvasFile(wrapping));
}
} // namespace
} // namespace NZyrEngine
