/*
 * Checks the numbers behind the game's UI drawing: rectangles computed from JSON layout entries,
 * texture quads cut from sheets of cells, the shared table of loaded GUI textures, and sheet
 * descriptions read from a script. The rectangle and quad tests feed small inputs to pure
 * calculations and compare the edges with values worked out by hand. The texture test works on
 * global state, so it installs a class, loads, frees and then removes the class in that order. It
 * follows a generation number that moves when the table's content or class changes.
 */
#include "game/qorvale/tests/script_natives_test_support.h"
#include "game/qorvale/ui_rect.h"
#include "game/qorvale/ui_sheet.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
namespace
{
// A layout database holding one entry "hud|e" of the given members.
struct SLayoutFixture
{
    // ASSERT macros expand to a return statement and cannot be used in a constructor, so a text
    // that fails to parse is recorded as a failure and the test runs on.
    explicit SLayoutFixture(const std::string& members, bool cached)
    {
        const std::string text = "{\"hud\": {\"e\": {" + members + "}}}";
        EXPECT_EQ(json.ParseText(text.c_str(), text.size()), kOk) << text;
        if (cached)
        {
            EXPECT_EQ(json.BuildCache(), kOk);
        }
    }
    CJson json;
};

TEST(UiRect, EntriesPlaceTheirRectangleInTheRegion)
{
    struct SCase
    {
        const char* members;
        f32 x0, y0, x1, y1;
    };
    // Worked on a 1920 by 1080 region. Location 0.5, 0.5 is the point (960, 540), and paddings of
    // 40 and 10 spread it to 920..1000 by 530..550. Two paddings serve both sides: 50 around x =
    // 1920 gives 1870..1970, which is moved back inside as 1820..1920. Reversed edges 0.8 and 0.2
    // are 1536 and 384 and collapse to their middle, 960. A margin shrinks the rectangle from both
    // sides, an offset shifts it, and a point outside the region is pulled to its edge.
    const SCase cases[] = {
        {"\"location\": [0.5, 0.5], \"padding\": [40, 10, 40, 10]", 920, 530, 1000, 550},
        {"\"location\": [1, 0], \"padding\": [50, 0]", 1820, 0, 1920, 0},
        {"\"location\": [0.8, 0, 0.2, 1]", 960, 0, 960, 1080},
        {"\"location\": [0, 0, 1, 1], \"margin\": [10, 20]", 10, 20, 1910, 1060},
        {"\"location\": [0.5, 0.5], \"padding\": [40.0, 10.0, 40.0, 10.0], \"offset\": [5, -5]", 925, 525, 1005, 545},
        {"\"location\": [2, -1]", 1920, 0, 1920, 0},
        {"", 0, 0, 0, 0},
    };
    // Lookups take another route once the cache is built, so each case runs both ways and must
    // give the same rectangle.
    for (bool cached : {false, true})
        for (const SCase& c : cases)
        {
            SLayoutFixture layout(c.members, cached);
            const SUiRect rect = ComputeUiRect(layout.json, "hud|e", {0.0f, 0.0f}, {1920.0f, 1080.0f});
            EXPECT_FLOAT_EQ(rect.position.x, c.x0) << c.members;
            EXPECT_FLOAT_EQ(rect.position.y, c.y0) << c.members;
            EXPECT_FLOAT_EQ(rect.position.x + rect.size.x, c.x1) << c.members;
            EXPECT_FLOAT_EQ(rect.position.y + rect.size.y, c.y1) << c.members;
        }
}

TEST(UiRect, TheOriginLiesInThePaddedInteriorAndACollapseDropsThePaddings)
{
    SLayoutFixture layout("\"location\": [0.5, 0.5], \"padding\": [40, 10, 20, 30], \"originloc\": [0.5, 1]", false);
    // The anchor (960, 540) spreads to 920..980 by 530..570, hence 60 by 40. Taking the paddings
    // off again leaves an interior of zero size, so any "originloc" lands on the left and top
    // paddings, (40, 10). The region's own position moves the rectangle but not the origin, which
    // is relative to it.
    const SUiRect rect = ComputeUiRect(layout.json, "hud|e", {100.0f, 50.0f}, {1920.0f, 1080.0f});
    EXPECT_FLOAT_EQ(rect.position.x, 100.0f + 920.0f);
    EXPECT_FLOAT_EQ(rect.position.y, 50.0f + 530.0f);
    EXPECT_FLOAT_EQ(rect.size.x, 60.0f);
    EXPECT_FLOAT_EQ(rect.size.y, 40.0f);
    EXPECT_FLOAT_EQ(rect.origin.x, 40.0f);
    EXPECT_FLOAT_EQ(rect.origin.y, 10.0f);

    SLayoutFixture collapsed("\"location\": [0.8, 0, 0.2, 1], \"padding\": [30, 0, 30, 0], \"originloc\": [1, 0]",
                             true);
    // The edges are 800 and 200, too far reversed for two paddings of 30 to make up, so the width
    // is zero. Had the left padding been kept, the origin would be 30.
    const SUiRect c = ComputeUiRect(collapsed.json, "hud|e", {0.0f, 0.0f}, {1000.0f, 100.0f});
    EXPECT_FLOAT_EQ(c.size.x, 0.0f);
    EXPECT_FLOAT_EQ(c.origin.x, 0.0f) << "the paddings are gone with the width";
}

TEST(UiSheet, QuadsCutTheRunAtTheSheetAndTheWindowAtTheRun)
{
    const SUiSheet sheet{CSymbol64(1), 4.0f, 2.0f, 64.0f, 64.0f};
    const i32 cell[2] = {3, 1};
    const i32 span[2] = {2, 1};
    // Column 3 is the last of four, so a run of two columns is cut to one: 64 pixels wide, u from
    // 3/4 to 1. Row 1 of two gives v from 1/2 to 1. The zero window leaves the run whole.
    const SCellQuad q = ComputeSheetQuad(sheet, cell, span, {0.0f, 0.0f}, {0.0f, 0.0f}, {1.0f, 1.0f});
    EXPECT_FLOAT_EQ(q.width, 64.0f);
    EXPECT_FLOAT_EQ(q.height, 64.0f);
    EXPECT_FLOAT_EQ(q.u0, 0.75f);
    EXPECT_FLOAT_EQ(q.u1, 1.0f);
    EXPECT_FLOAT_EQ(q.v0, 0.5f);
    EXPECT_FLOAT_EQ(q.v1, 1.0f);

    const SUiSheet one{CSymbol64(1), 1.0f, 1.0f, 64.0f, 64.0f};
    const i32 first[2] = {0, 0};
    const i32 single[2] = {1, 1};
    // The window is 32 pixels wide and its centre is moved 40 from the run's centre: 32 + 40 = 72,
    // so it covers 56..88. The run ends at 64, which leaves 56..64. A window height of 0 does not
    // limit the height.
    const SCellQuad w = ComputeSheetQuad(one, first, single, {40.0f, 0.0f}, {32.0f, 0.0f}, {2.0f, 1.0f});
    EXPECT_FLOAT_EQ(w.u0 * 64.0f, 56.0f);
    EXPECT_FLOAT_EQ(w.u1 * 64.0f, 64.0f);
    EXPECT_FLOAT_EQ(w.width, 16.0f) << "8 pixels kept, scaled by 2";

    // Cells outside the grid clamp to it; a span below 1 is one cell.
    const i32 outside[2] = {-3, 9};
    const i32 none[2] = {0, -4};
    // Cell (-3, 9) becomes column 0, row 1 of the 4 by 2 grid, so u runs from 0 to 1/4 and v
    // starts at 1/2.
    const SCellQuad o = ComputeSheetQuad(sheet, outside, none, {0.0f, 0.0f}, {0.0f, 0.0f}, {1.0f, 1.0f});
    EXPECT_FLOAT_EQ(o.u0, 0.0f);
    EXPECT_FLOAT_EQ(o.u1, 0.25f);
    EXPECT_FLOAT_EQ(o.v0, 0.5f);

    // A single zero among columns, rows and cell width is enough for the sheet to count as having
    // no cells. The quad then has zero width and coordinates, where dividing by the zero would
    // give infinity or NaN.
    for (const SUiSheet& empty : {SUiSheet{CSymbol64(1), 0.0f, 2.0f, 64.0f, 64.0f},
                                  SUiSheet{CSymbol64(1), 4.0f, 0.0f, 64.0f, 64.0f},
                                  SUiSheet{CSymbol64(1), 4.0f, 2.0f, 0.0f, 64.0f}})
    {
        const SCellQuad e = ComputeSheetQuad(empty, cell, span, {0.0f, 0.0f}, {0.0f, 0.0f}, {1.0f, 1.0f});
        EXPECT_EQ(e.width, 0.0f);
        EXPECT_EQ(e.u1, 0.0f);
        EXPECT_FALSE(empty.HasCells());
    }
    const i32 icon[2] = {15, 0};
    // Column 15 starts at 15/16, so it is the last of sixteen columns.
    const SCellQuad iq = ComputeButtonIconQuad(icon, 0.5f, {0.0f, 0.0f}, {0.0f, 0.0f});
    EXPECT_FLOAT_EQ(iq.width, 64.0f);
    EXPECT_FLOAT_EQ(iq.u0, 15.0f / 16.0f);
}

TEST(GuiTextures, ATextureLoadsOnceAndAFailedLoadLeavesNoEntry)
{
    // Created first and released last, so that the failing load further down has an error database
    // on this thread to report to.
    ASSERT_NE(CreateThreadErrorDb(), nullptr);
    // These counters are static and keep their values between tests, so they are set before any
    // load. Symbol 77 is the one whose load will fail.
    CStandInTexture::made = 0;
    CStandInTexture::failing = 77;
    // Static, so that the lambda below can return its address without capturing anything.
    static int view = 0;
    u64 generation = GetGuiTextureGeneration();
    // Whether the table's generation moved since the last call.
    const auto changed = [&generation]
    {
        const u64 now = GetGuiTextureGeneration();
        const bool moved = now != generation;
        // Moving the baseline on each call ties every check to the step just before it; otherwise
        // one load would make all later checks true.
        generation = now;
        return moved;
    };
    SetGuiTextureClass({[]() -> std::unique_ptr<CResourceInstance> { return std::make_unique<CStandInTexture>(); },
                        [](CResourceInstance*) -> void* { return &view; }});
    EXPECT_TRUE(changed()) << "a new class";
    EXPECT_EQ(LoadGuiTexture(CSymbol64(5)), kOk);
    EXPECT_TRUE(changed());
    EXPECT_EQ(LoadGuiTexture(CSymbol64(3)), kOk);
    EXPECT_TRUE(changed());
    EXPECT_EQ(LoadGuiTexture(CSymbol64(5)), kOk);
    EXPECT_FALSE(changed()) << "loaded already";
    EXPECT_EQ(CStandInTexture::made, 2) << "one instance per symbol";
    EXPECT_NE(LoadGuiTexture(CSymbol64(77)), kOk);
    EXPECT_FALSE(changed()) << "a failed load leaves the table as it was";
    EXPECT_EQ(GetGuiTextureCount(), 2u);
    EXPECT_EQ(GetGuiTextureHandle(CSymbol64(3)), &view);
    EXPECT_EQ(GetGuiTextureHandle(CSymbol64(77)), nullptr);
    // Symbol 4 lies between the loaded 3 and 5, so a lookup that settled for the nearest entry
    // would be caught here.
    EXPECT_EQ(GetGuiTextureHandle(CSymbol64(4)), nullptr);
    // The global state is undone in reverse order: textures, then their class, then the error
    // database.
    FreeGuiTextures();
    EXPECT_TRUE(changed());
    EXPECT_EQ(GetGuiTextureCount(), 0u);
    EXPECT_EQ(GetGuiTextureHandle(CSymbol64(5)), nullptr);
    SetGuiTextureClass({});
    ReleaseThreadErrorDb();
}

// The "ui_data" script over the game's script host.
class UiDataScriptTest : public ScriptNativesTest
{
};

TEST_F(UiDataScriptTest, SheetsAreReadFromTheUiDataScript)
{
    (void)RunText("ui_data", "sheets <- {icons = [\"tex\", [4, 2], [64, 32]], bare = [], reals = [\"t\", [4.0, 2], [64, 32]]};");
    // A sheet is a list of texture name, [columns, rows] and [cell width, cell height]. The
    // integers are stored as floats, and the name is hashed to a symbol.
    const SUiSheet icons = GetUiSheet(m_host, "icons");
    EXPECT_EQ(icons.texture, Sym("tex"));
    EXPECT_EQ(icons.columns, 4.0f);
    EXPECT_EQ(icons.rows, 2.0f);
    EXPECT_EQ(icons.cellWidth, 64.0f);
    EXPECT_EQ(icons.cellHeight, 32.0f);
    // A list without its parts, an unknown name and a null host all yield the empty sheet, so
    // callers can test the result instead of handling an error.
    EXPECT_EQ(GetUiSheet(m_host, "bare").texture.Value(), CSymbol64::kEmpty);
    EXPECT_EQ(GetUiSheet(m_host, "bare").columns, 0.0f);
    EXPECT_EQ(GetUiSheet(m_host, "reals").columns, 0.0f) << "integers only";
    EXPECT_EQ(GetUiSheet(m_host, "missing").texture.Value(), CSymbol64::kEmpty);
    EXPECT_EQ(GetUiSheet(nullptr, "icons").texture.Value(), CSymbol64::kEmpty);
}
} // namespace
} // namespace NZyrEngine
