// The game's fonts: their table order and sizes, the retry of a failing font, and the 25 fonts reaching a real
// debug GUI from font files in a scratch source tree.
#include "containers/symbol64.h"
#include "game/qorvale/game_fonts.h"
#include "game/qorvale/tests/qorvale_test_support.h"
#include "gui/gui.h"
#include "gui/gui_fonts.h"
#include "gui/testing/gui_test_graphics.h"
#include "memory/testing/test_allocator.h"

#include <algorithm>
#include <filesystem>

namespace NZyrQorTest
{
namespace
{
namespace fs = std::filesystem;

// One call of the adder; the path is copied into a string, so the record doesn't depend on the
// caller's buffer.
struct SAddCall
{
    u64 symbol;
    std::string path;
    f32 size;
};
// Global because the adder is a plain function without a context argument; SetUp clears it,
// together with the failing name, so that calls don't carry over between tests.
std::vector<SAddCall> g_calls;
// Fonts whose file name holds this text fail.
std::string g_failing;

i32 RecordingAdder(u64 symbol, const char* path, f32 size)
{
    // The call is recorded before the failure is decided, so failed attempts and retries show up
    // in the list too.
    g_calls.push_back({symbol, path, size});
    if (!g_failing.empty() && std::string(path).find(g_failing) != std::string::npos)
        return ZYR_RAISE(kDataError, "font file '%s' does not exist", path);
    return kOk;
}

class GameFonts : public CQorvaleTest
{
protected:
    void SetUp() override
    {
        CQorvaleTest::SetUp();
        g_calls.clear();
        g_failing.clear();
        // The source root decides the start of every font path. The recording adder opens no file,
        // so the scratch folder can stay empty for the tests that use it.
        CopyString512(m_pathDb->roots[kRootSourceDb], m_scratch.Path().c_str());
    }
};

TEST_F(GameFonts, TheTwentyFiveFontsAreAddedInTableOrderWithTheirSizesAndFiles)
{
    // The result counts the fonts that were added, not the attempts.
    EXPECT_EQ(AddGameFontsWith(&RecordingAdder), 25u);
    ASSERT_EQ(g_calls.size(), 25u);
    // Independent expectations: names, files and sizes as the game's font table lists them.
    const struct
    {
        const char* name;
        const char* file;
        f32 size;
    } expected[] = {
        {"fixedb14", "fixedb.ttf", 14},       {"sansbold10", "sansbold.ttf", 10},   {"sansbold12", "sansbold.ttf", 12},
        {"sansbold14", "sansbold.ttf", 14},   {"sansbold16", "sansbold.ttf", 16},   {"sansbold20", "sansbold.ttf", 20},
        {"sansbold24", "sansbold.ttf", 24},   {"sansbold28", "sansbold.ttf", 28},   {"sansbold32", "sansbold.ttf", 32},
        {"sansbold36", "sansbold.ttf", 36},   {"sansbold48", "sansbold.ttf", 48},   {"sansbold60", "sansbold.ttf", 60},
        {"sansbold80", "sansbold.ttf", 80},   {"sanslight12", "sanslight.ttf", 12}, {"sanslight16", "sanslight.ttf", 16},
        {"sanslight20", "sanslight.ttf", 20}, {"sanslight24", "sanslight.ttf", 24}, {"sanslight28", "sanslight.ttf", 28},
        {"sanslight32", "sanslight.ttf", 32}, {"sanslight36", "sanslight.ttf", 36}, {"zentaurix24", "zentaurix.ttf", 24},
        {"zentaurix36", "zentaurix.ttf", 36}, {"zentaurix48", "zentaurix.ttf", 48}, {"zentaurix60", "zentaurix.ttf", 60},
        {"password24", "password.ttf", 24},
    };
    for (u64 i = 0; i < 25; ++i)
    {
        // Fonts are registered under the hash of their name, so the expected names are hashed in
        // the same way before comparing.
        EXPECT_EQ(g_calls[i].symbol, CSymbol64::HashString(expected[i].name)) << expected[i].name;
        // Engine paths separate with backslashes; the file layer turns them into the system's.
        std::string path = g_calls[i].path;
        std::replace(path.begin(), path.end(), '\\', '/');
        EXPECT_EQ(path, m_scratch.Path() + "/game/gui_fonts/qorvale/" + expected[i].file);
        EXPECT_EQ(g_calls[i].size, expected[i].size) << expected[i].name;
    }
}

TEST_F(GameFonts, AFailingFontIsTriedTwiceAndReportedOnceThenTheOthersGoOn)
{
    g_failing = "sanslight.ttf";
    // Seven of the 25 fonts use the failing file, which leaves 18 added; each of the seven is
    // tried twice, which makes 25 + 7 = 32 calls.
    EXPECT_EQ(AddGameFontsWith(&RecordingAdder), 18u);
    EXPECT_EQ(g_calls.size(), 25u + 7u) << "each of the seven light fonts twice";
    // One fixed and twelve bold fonts fill calls 0 to 12, so call 13 is the first light font and
    // call 14 its retry.
    EXPECT_EQ(g_calls[13].symbol, g_calls[14].symbol) << "the retry follows the failure at once";
    EXPECT_EQ(CLogCapture::Count(kLogError, "sanslight.ttf"), 7u) << CLogCapture::All(kLogError);
    // The last table entry is still reached, so failures don't end the loop.
    EXPECT_EQ(g_calls.back().symbol, CSymbol64::HashString("password24"));
}

TEST_F(GameFonts, WithoutThePasswordFileTheOtherFontsReachTheDebugGui)
{
    const fs::path folder = m_scratch.Path() + "/game/gui_fonts/qorvale";
    fs::create_directories(folder);
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
    // Needs the DejaVu fonts installed in that system folder: copy_file throws when a source is
    // missing, which fails the test. The password file is left out on purpose.
    fs::copy_file(dejavu / "DejaVuSansMono.ttf", folder / "fixedb.ttf");
    fs::copy_file(dejavu / "DejaVuSans-Bold.ttf", folder / "sansbold.ttf");
    fs::copy_file(dejavu / "DejaVuSans.ttf", folder / "sanslight.ttf");
    fs::copy_file(dejavu / "DejaVuSerif-Bold.ttf", folder / "zentaurix.ttf");

    // The GUI is given pointers to both objects, so they are declared before Init and are still
    // alive at Shutdown.
    NZyrEngine::CTestAllocator allocator;
    NZyrGui::CTestGuiGraphics graphics;
    // AddGameFonts is handed over as a callback, and Init succeeds although one font can't be
    // loaded.
    ASSERT_TRUE(NZyrGui::Init(&allocator, nullptr, &graphics, "qorvale_fonts_test", &AddGameFonts, nullptr));
    // HasFont must be true for each table entry except password24, and it is asked before
    // Shutdown.
    for (const SQorGameFont& font : kQorGameFonts)
        EXPECT_EQ(NZyrGui::HasFont(CSymbol64::HashString(font.name)), std::string(font.name) != "password24")
            << font.name;
    NZyrGui::Shutdown();
    // Two attempts at the missing file still make a single error.
    EXPECT_EQ(CLogCapture::Count(kLogError, "password.ttf"), 1u) << CLogCapture::All(kLogError);
}
} // namespace
} // namespace NZyrQorTest
