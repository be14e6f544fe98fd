/*
 * Checks the bounded text and number appenders, the timed layer sequence and the message list that
 * stacks such sequences. A test builds a sequence in code or loads it from JSON, moves it on with
 * fixed time steps and compares its fields or the lines the recording canvas took. Time advances
 * through Advance, Update or a direct write to elapsed, so the results do not hang on a real
 * clock.
 */
#include "game/qorvale/client/hud_sequence.h"
#include "game/qorvale/client/tests/hud_recording_canvas.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstring>

namespace NZyrEngine
{
namespace
{
// A parsed database that passes for a const CJson&.
struct SParsed
{
    // The conversion below hands out a reference into this object, so the SParsed must outlive its
    // use; the tests keep it in a named local.
    std::unique_ptr<CJson> json = std::make_unique<CJson>();
    operator const CJson&() const { return *json; }
};

SParsed Parse(const char* text)
{
    SParsed parsed;
    // A failed expectation does not stop the test, so after a parse error the caller still gets a
    // database and goes on with it.
    EXPECT_EQ(parsed.json->ParseText(text, std::strlen(text)), kOk);
    return parsed;
}

// Sets just what the frame arithmetic and drawing need; the other fields keep their defaults,
// among them frames one cell wide.
SQorHudLayer SheetLayer(i32 fromColumn, i32 fromRow, u32 frames, f32 columns)
{
    SQorHudLayer layer;
    layer.sheet.texture = CSymbol64(CSymbol64::HashString("sheet"));
    layer.sheet.columns = columns;
    layer.from[0] = fromColumn;
    layer.from[1] = fromRow;
    layer.frames = frames;
    return layer;
}

// The size includes the terminator: 4 bytes leave room for 3 characters, so "a" and 98765 give
// "a98", with the leading digits kept. minDigits pads with zeros but never shortens, so 1234 with
// a minimum of 2 stays whole. The returned length is that of the text as cut.
TEST(CHudSequenceTest, NumbersAndTextsAppendPaddedAndCutToTheBuffer)
{
    // "a", then the number, in a buffer of size bytes.
    const struct
    {
        u64 size;
        u64 n;
        u32 minDigits;
        const char* expected;
    } cases[] = {
        {16, 0, 1, "a0"},
        {16, 7, 2, "a07"},
        {16, 1234, 2, "a1234"},
        {16, 5, 3, "a005"},
        {4, 98765, 1, "a98"},
        {1, 5, 1, ""},
        {32, ~0ull, 1, "a18446744073709551615"},
    };
    for (const auto& c : cases)
    {
        char out[32];
        // With the buffer filled, a missing terminator would leave '#' behind the text and fail
        // the string comparison.
        std::memset(out, '#', sizeof(out));
        u64 length = HudAppendText(out, c.size, 0, "a");
        length = HudAppendUnsigned(out, c.size, length, c.n, c.minDigits);
        EXPECT_STREQ(out, c.expected) << c.n;
        EXPECT_EQ(length, std::strlen(c.expected)) << c.n;
    }
    char none[1] = {'#'};
    EXPECT_EQ(HudAppendUnsigned(none, 0, 0, 5), 0u);
    EXPECT_EQ(none[0], '#') << "a size of 0 writes nothing";
}

TEST(CHudSequenceTest, LoadsLayersWithDefaultsAndNamesByIndex)
{
    const SParsed json = Parse(R"({"w": {"duration": 3.0, "fades": [0.5, 1.0], "alpha": 0.5,
        "layers": [{"name": "Icon", "sheet": "ui", "from": [2, 3], "frames": 1, "tint": [1, 2, 3, 4]},
                   {"text": "hello", "talign": [0.0, 1.0], "textshadow": true, "disabled": true}]}})");
    CRecordingHudCanvas canvas;
    SQorHudSequence sequence;
    // Set beforehand to show that Load clears the finished state.
    sequence.flags = SQorHudSequence::kFinished;
    sequence.Load(json, "w", &canvas);
    EXPECT_FALSE(sequence.IsFinished());
    EXPECT_FLOAT_EQ(sequence.duration, 3.0f);
    EXPECT_FLOAT_EQ(sequence.fadeIn, 0.5f);
    EXPECT_FLOAT_EQ(sequence.fadeOut, 1.0f);
    EXPECT_FLOAT_EQ(sequence.smoothing, 0.0f);
    ASSERT_EQ(sequence.layers.size(), 2u);
    // The layer is called "Icon" in the JSON, so the lookup does not depend on case. The second
    // layer has no name and is found by its index, "1".
    EXPECT_EQ(sequence.FindLayer(CSymbol64(CSymbol64::HashString("icon"))), 0);
    EXPECT_EQ(sequence.FindLayer(CSymbol64(CSymbol64::HashString("1"))), 1);
    EXPECT_EQ(sequence.FindLayer(CSymbol64(CSymbol64::HashString("absent"))), -1);
    const SQorHudLayer& icon = sequence.layers[0];
    EXPECT_TRUE(icon.sheet.HasTexture());
    EXPECT_EQ(icon.tint, (SQorRgba8{1, 2, 3, 4}));
    EXPECT_EQ(icon.frameCells[0], 1);
    EXPECT_EQ(icon.shadowColour, (SQorRgba8{0, 0, 0, 255}));
    const SQorHudLayer& text = sequence.layers[1];
    EXPECT_STREQ(text.text, "hello");
    EXPECT_EQ(text.flags, SQorHudLayer::kTextShadow | SQorHudLayer::kDisabled);
    EXPECT_FLOAT_EQ(text.textAlign[1], 1.0f);
    // Loading again replaces the layers instead of adding to them.
    sequence.Load(json, "w", &canvas);
    EXPECT_EQ(sequence.layers.size(), 2u);
}

TEST(CHudSequenceTest, FrameIndexFollowsElapsedOverTheLayerDuration)
{
    SQorHudSequence sequence;
    SQorHudLayer layer = SheetLayer(0, 0, 10, 16.0f);
    layer.frameDuration = 1.0f;
    sequence.layers.push_back(layer);
    // Two full passes of 1 second leave 0.35 of the third; times 10 frames that is 3.5, so frame 3
    // is drawn.
    sequence.elapsed = 2.35f;
    CRecordingHudCanvas canvas;
    sequence.Draw(canvas, {0.0f, 0.0f});
    ASSERT_EQ(canvas.Find("cell").size(), 1u);
    EXPECT_EQ(canvas.Find("cell")[0].rfind("cell 3 0 ", 0), 0u) << canvas.Find("cell")[0];
}

TEST(CHudSequenceTest, FramesWrapToColumnZeroOfTheNextRow)
{
    const SQorHudLayer layer = SheetLayer(5, 2, 6, 8.0f);
    // Starting at column 5 of 8, three frames fit in row 2. The fourth goes to column 0 of row 3,
    // not back to the starting column.
    const i32 expected[][2] = {{5, 2}, {6, 2}, {7, 2}, {0, 3}, {1, 3}};
    for (u32 g = 0; g < 5; ++g)
    {
        i32 cell[2];
        layer.FrameCell(g, cell);
        EXPECT_EQ(cell[0], expected[g][0]) << g;
        EXPECT_EQ(cell[1], expected[g][1]) << g;
    }
    // Two-cell-wide frames: (8 - 4) / 2 = 2 fit in the first row, then 4 per row.
    SQorHudLayer wide = SheetLayer(4, 1, 6, 8.0f);
    wide.frameCells[0] = 2;
    wide.frameCells[1] = 2;
    i32 cell[2];
    // Frame 2 is the first one past the two in the first row, and frame 6 comes one full row of
    // four later. The expected rows, 2 and 4, lie two apart because a frame is two cells high.
    wide.FrameCell(2, cell);
    EXPECT_EQ(cell[0], 0);
    EXPECT_EQ(cell[1], 2);
    wide.FrameCell(6, cell);
    EXPECT_EQ(cell[0], 0);
    EXPECT_EQ(cell[1], 4);
}

TEST(CHudSequenceTest, FadesInCutToDurationAndOut)
{
    SQorHudSequence sequence;
    sequence.duration = 2.0f;
    sequence.fadeIn = 4.0f;
    sequence.fadeOut = 0.5f;
    struct
    {
        f32 elapsed;
        f32 opacity;
    } const cases[] = {{0.0f, 0.0f}, {1.0f, 0.5f}, {1.75f, 0.5f}, {1.9f, 0.2f}};
    for (const auto& c : cases)
    {
        sequence.elapsed = c.elapsed;
        EXPECT_NEAR(sequence.Opacity(), c.opacity, 1e-5f) << c.elapsed;
    }
    // No fade-out: shown at full opacity until the duration runs out, then finished.
    SQorHudSequence abrupt;
    abrupt.duration = 1.0f;
    EXPECT_TRUE(abrupt.Advance(0.99f));
    EXPECT_FLOAT_EQ(abrupt.Opacity(), 1.0f);
    // Advance returns true while the sequence runs; 0.99 + 0.02 passes the duration of 1.
    EXPECT_FALSE(abrupt.Advance(0.02f));
    EXPECT_TRUE(abrupt.IsFinished());
    CRecordingHudCanvas canvas;
    abrupt.layers.push_back(SheetLayer(0, 0, 1, 8.0f));
    abrupt.Draw(canvas, {0.0f, 0.0f});
    // The layer has a texture, so it is the finished state that keeps the canvas empty.
    EXPECT_TRUE(canvas.calls.empty());
}

TEST(CHudSequenceTest, EndlessSequenceEndsOnlyAfterStartFadeOut)
{
    SQorHudSequence sequence;
    sequence.fadeOut = 0.5f;
    // Ten seconds pass without an end, as no duration was set.
    for (i32 i = 0; i < 100; ++i)
        ASSERT_TRUE(sequence.Advance(0.1f));
    EXPECT_FALSE(sequence.IsLeaving());
    sequence.StartFadeOut();
    // StartFadeOut turns the endless sequence into one that ends fadeOut seconds from now, at
    // about 10.5.
    EXPECT_NEAR(sequence.duration, sequence.elapsed + 0.5f, 1e-5f);
    EXPECT_TRUE(sequence.Advance(0.25f));
    // Already fading: a second call keeps the timing.
    const f32 end = sequence.duration;
    sequence.StartFadeOut();
    EXPECT_FLOAT_EQ(sequence.duration, end);
    // 0.25 + 0.3 = 0.55 seconds since the fade began, more than the 0.5 it lasts.
    EXPECT_FALSE(sequence.Advance(0.3f));
}

TEST(CHudSequenceTest, TextIsAlignedAndTakesTheOpacity)
{
    SQorHudSequence sequence;
    SQorHudLayer layer;
    layer.SetText("abcd");
    layer.offset[0] = 10.0f;
    layer.textOffset[1] = 4.0f;
    layer.textColour = SQorRgba8{255, 255, 255, 200};
    sequence.layers.push_back(layer);
    sequence.alpha = 0.5f;
    CRecordingHudCanvas canvas;
    sequence.Draw(canvas, {100.0f, 50.0f});
    // 40 x 16 box centred on (110, 54).
    EXPECT_TRUE(canvas.Has("cursor 90.000 46.000"));
    // The sequence's alpha scales only the text's own alpha, 200 * 0.5 = 100; the colour channels
    // stay.
    EXPECT_TRUE(canvas.Has("text abcd colour 255 255 255 100"));
    EXPECT_FALSE(canvas.Has("cell"));
}

// Three entries added at once to a list that shows one: the second shows up at the bottom while the first fades
// out, the stack scrolls for a second, then the first is freed.
TEST(CHudMessageListTest, OneAtATimeScrollsOverOneSecond)
{
    const SParsed json = Parse(R"({"q": {"max_display": 0, "item_spacing": 20.0, "disp_time": 1.0, "min_time": 1.0},
                                  "m": {"fades": [0, 0.5], "layers": [{"text": "x"}]}})");
    SQorHudMessageList list;
    list.Load(json, "q");
    // A max_display of 0 is raised to 1, so the list can still show something.
    EXPECT_EQ(list.maxDisplay, 1u);
    for (i32 i = 0; i < 3; ++i)
        ASSERT_NE(list.Add(json, "m", nullptr), nullptr);
    const f32 dt = 0.05f;
    list.Update(dt);
    EXPECT_EQ(list.shown, 1u);
    f32 t = dt;
    // The time limit ends the loop even if the second entry never appears.
    while (list.shown == 1 && t < 3.0f)
    {
        // While one entry is shown, the top may not be leaving with the scroll already past 0.2:
        // the next one has to appear as the top starts to go.
        ASSERT_FALSE(list.items[0]->IsLeaving() && list.scroll > 0.2f);
        list.Update(dt);
        t += dt;
    }
    EXPECT_EQ(list.shown, 2u);
    EXPECT_TRUE(list.items[0]->IsLeaving());
    EXPECT_GT(t, 1.0f);
    // Draw mid-scroll: entries move up by less than the spacing.
    CRecordingHudCanvas canvas;
    list.Draw(canvas, {0.0f, 100.0f});
    EXPECT_EQ(canvas.Find("text").size(), 2u);
    // The scroll has already begun at this point, so its progress is added to the time measured
    // below to make up the full second. Two steps, 0.1, are allowed for rounding to whole frames.
    const f32 scrollStart = list.scroll;
    f32 scrolled = 0.0f;
    while (list.items.size() == 3 && scrolled < 2.0f)
    {
        list.Update(dt);
        scrolled += dt;
    }
    EXPECT_EQ(list.items.size(), 2u);
    EXPECT_NEAR(scrolled + scrollStart, 1.0f, 2 * dt);
    EXPECT_EQ(list.shown, 1u);
    // The display time starts afresh for the entry that has become the top.
    EXPECT_FLOAT_EQ(list.topTime, 0.0f);
}

TEST(CHudMessageListTest, DelayPacesRevealsAndMinTimeShortensAFullList)
{
    const SParsed json = Parse(R"({"q": {"max_display": 2, "new_msg_delay": 0.3, "disp_time": 10.0, "min_time": 0.5,
                                        "item_spacing": -4.0, "smooth_s": -1.0},
                                  "m": {"fades": [0, 0.2]}})");
    SQorHudMessageList list;
    list.Load(json, "q");
    // Negative spacing and smoothing are raised to 0.
    EXPECT_FLOAT_EQ(list.itemSpacing, 0.0f);
    EXPECT_FLOAT_EQ(list.smoothS, 0.0f);
    for (i32 i = 0; i < 3; ++i)
        list.Add(json, "m", nullptr);
    // With steps of 0.2 against a delay of 0.3, every second step reveals an entry: the first at
    // 0.4, the second at 0.8.
    list.Update(0.2f);
    EXPECT_EQ(list.shown, 0u);
    list.Update(0.2f);
    EXPECT_EQ(list.shown, 1u);
    list.Update(0.2f);
    EXPECT_EQ(list.shown, 1u);
    list.Update(0.2f);
    EXPECT_EQ(list.shown, 2u);
    // Full with one waiting: the top leaves after min_time instead of disp_time.
    for (i32 i = 0; i < 5 && !list.items[0]->IsLeaving(); ++i)
        list.Update(0.1f);
    EXPECT_TRUE(list.items[0]->IsLeaving());
    // Far below the disp_time of 10, so it was min_time that ended the entry.
    EXPECT_LT(list.items[0]->elapsed, 1.0f);
}
} // namespace
} // namespace NZyrEngine
