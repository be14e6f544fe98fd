/*
 * Checks the text formatters and the script expressions that turn input pins into text or into a
 * mask of viewports. The formatters are called directly with a filled output buffer. The
 * expressions are looked up by name and run with the Read and Write callbacks below, which take
 * inputs from and leave outputs in global maps. The viewport expressions also ask the client view
 * that the fixture installs, a fake with three local players. A test sets g_inputs first, then
 * runs an expression through Mask or Text and compares the result.
 */
#include "game/qorvale/script_expressions.h"
#include "game/qorvale/script_formatting.h"
#include "game/qorvale/script_nodes.h"
#include "script/tests/script_test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

using namespace NZyrEngine;

namespace
{
std::string SecondsText(f32 seconds, bool m, bool s, bool t, bool h)
{
    char out[64];
    // The buffer is filled with a pattern first, so the loop below can prove that the formatter
    // clears everything behind its text and not just one byte.
    std::memset(out, 0x55, sizeof(out));
    FormatSecondsToTime({seconds, u8(m), u8(s), u8(t), u8(h)}, out);
    const std::string text = out;
    for (u64 i = text.size(); i < sizeof(out); ++i)
        if (out[i] != '\0')
            return "<byte " + std::to_string(i) + " not cleared>";
    return text;
}

std::string IntText(i32 value, i32 zeros)
{
    char out[64];
    FormatIntToString({value, zeros}, out);
    return out;
}

// A client with local players and entities named "mine" (slot 1) and "theirs" (slot 6, not local).
class CFakeClient : public IQorScriptClientView
{
public:
    bool GetLocalPlayers(const SScriptContext*, const SQorLocalPlayerView** out, u32* count) override
    {
        // False means that there is no client at all, which is not the same as a client with a
        // count of 0: the first gives a mask of -1, the second 0.
        if (!hasClient)
            return false;
        *out = players;
        *count = playerCount;
        return true;
    }
    bool FindEntityPlayerSlot(const SScriptContext*, u64 actor, i32* slot) override
    {
        // Slot 6 belongs to no local player, and "nobody" is not found at all. Other actors, the
        // expression's owner among them, answer slot 1.
        if (actor == Sym("theirs"))
            *slot = 6;
        else if (actor == Sym("nobody"))
            return false;
        else
            *slot = 1;
        return true;
    }

    // The last two players share the first value, 1, which alliance id 2 selects. The second value
    // is the slot and the third the viewport; the last player has no view record and shows up as
    // bit 31.
    SQorLocalPlayerView players[3] = {{0, 0, 0}, {1, 1, 1}, {1, 2, kQorNoViewRecord}};
    u32 playerCount = 3;
    bool hasClient = true;
};

std::map<u64, std::string> g_text;
std::map<u64, i32> g_masks;
// An input is its kind and its raw bits. As the tests use them, kind 0 is an integer, 1 a real, 2
// a 64-bit symbol and 4 a flag.
std::map<u64, std::pair<u32, u64>> g_inputs;

void Read(u64, u64 pin, u32 kind, void* value)
{
    // When the pin is missing or asked for as another kind, value is not written, so the
    // expression keeps its own default. Otherwise the low 8, 1 or 4 bytes are copied, which relies
    // on a little-endian machine.
    auto found = g_inputs.find(pin);
    if (found != g_inputs.end() && found->second.first == kind)
        std::memcpy(value, &found->second.second, kind == 2 ? 8 : kind == 4 ? 1 : 4);
}

void Write(u64, u64 pin, u32 kind, const void* value)
{
    // Kind 6 is text and is copied into a string; other kinds are taken as 4 bytes, enough for a
    // mask.
    if (kind == 6)
        g_text[pin] = static_cast<const char*>(value);
    else
        std::memcpy(&g_masks[pin], value, 4);
}

class QorScriptExpressionsTest : public CScriptTest
{
protected:
    void SetUp() override
    {
        CScriptTest::SetUp();
        ASSERT_TRUE(RegisterQorScriptNodes());
        SetQorScriptClientView(&client);
        // The maps are global and would carry pins and results from one test into the next.
        g_inputs.clear();
        g_text.clear();
        g_masks.clear();
    }
    void TearDown() override
    {
        SetQorScriptClientView(nullptr);
        CScriptTest::TearDown();
    }
    i32 Mask(const char* expression)
    {
        void* record[2] = {nullptr, nullptr};
        FindScriptExpression(Sym(expression))(record, 1, &Write, &Read);
        // at() throws if no expression has written the output pin, so a missing result cannot pass
        // for a mask of 0.
        return g_masks.at(Sym("output"));
    }
    std::string Text(const char* expression)
    {
        FindScriptExpression(Sym(expression))(nullptr, 1, &Write, &Read);
        return g_text.at(Sym("value_out"));
    }

    CFakeClient client;
};
} // namespace

TEST(QorScriptFormatting, IntegersTakeTheirMinimumDigitCount)
{
    EXPECT_EQ(IntText(7, 3), "007");
    // The width includes the sign: -42 at width 5 gets two zeros. A width of 0 or less adds
    // nothing.
    EXPECT_EQ(IntText(-42, 5), "-0042");
    EXPECT_EQ(IntText(12345, 3), "12345");
    EXPECT_EQ(IntText(7, 0), "7");
    EXPECT_EQ(IntText(-7, -4), "-7");
    EXPECT_EQ(IntText(1, 200).size(), 63u) << "cut to the output";
    // Any width beyond the output prints the sign and zeros only, and a huge one does not stall the formatter.
    EXPECT_EQ(IntText(-5, 100), "-" + std::string(62, '0'));
    EXPECT_EQ(IntText(-5, 2147483647), "-" + std::string(62, '0'));
    // At width 65 the text would be 62 zeros and 123. The buffer holds 63 characters and the
    // terminator, so the 1 is the last that fits.
    EXPECT_EQ(IntText(123, 65), std::string(62, '0') + "1");
}

TEST(QorScriptFormatting, RealsHaveSixDecimals)
{
    char out[64];
    const f32 values[] = {0.0f, -2.25f, 1.5f};
    const char* texts[] = {"0.000000", "-2.250000", "1.500000"};
    for (int i = 0; i < 3; ++i)
    {
        FormatRealToString(&values[i], out);
        EXPECT_STREQ(out, texts[i]);
    }
}

TEST(QorScriptFormatting, SecondsBecomeClockTextByTheFlags)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // Infinity saturates to 18446744073709551615, and its minutes piece is cut to the 15
    // characters that fit in 16 bytes.
    const f32 inf = std::numeric_limits<f32>::infinity();
    // The flags choose minutes, seconds, tenths and hundredths. Digits are cut, not rounded, so
    // 59.99 gives "59.9". In these cases the dot comes with seconds and tenths together: 75.55
    // with seconds and hundredths alone is "155".
    const struct
    {
        f32 seconds;
        bool m, s, t, h;
        const char* text;
    } cases[] = {
        {75.25f, true, true, true, true, "01:15.25"},
        {75.25f, true, true, false, false, "01:15"},
        {75.25f, false, true, true, false, "15.2"},
        {59.99f, true, true, true, false, "00:59.9"},
        {75.55f, false, true, false, true, "155"},
        {3600.0f, true, true, false, false, "60:00"},
        {90.5f, true, true, true, true, "01:30.50"},
        {0.0f, true, true, true, true, "00:00.00"},
        {0.0f, false, false, false, false, ""},
        {5.0f, true, false, true, false, "000"},
        // Not a number and negative seconds show as zero; infinity saturates every piece.
        {nan, true, true, true, true, "00:00.00"},
        {-12.5f, true, true, true, true, "00:00.00"},
        {inf, true, false, false, false, "184467440737095"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SecondsText(c.seconds, c.m, c.s, c.t, c.h), c.text) << c.seconds << c.m << c.s << c.t << c.h;
}

TEST(QorScriptFormatting, TruncationToSixtyFourBitsIsDefinedEverywhere)
{
    EXPECT_EQ(TruncateToU64(3.9f), 3u);
    EXPECT_EQ(TruncateToU64(-3.9f), 0u);
    EXPECT_EQ(TruncateToU64(std::numeric_limits<f32>::quiet_NaN()), 0u);
    EXPECT_EQ(TruncateToU64(1e30f), ~0ull);
    // This is the largest f32 below 2^64, namely 2^64 - 2^40, and it must convert exactly instead
    // of saturating.
    EXPECT_EQ(TruncateToU64(1.8446743e19f), 18446742974197923840ull);
    char piece[16];
    EXPECT_EQ(FormatString16(piece, "%s", "abc"), 3);
    // A cut text is reported as -1, yet the first 15 characters and a terminator are still
    // written.
    EXPECT_EQ(FormatString16(piece, "%s", "0123456789abcdefgh"), -1);
    EXPECT_STREQ(piece, "0123456789abcde");
}

TEST_F(QorScriptExpressionsTest, TextExpressionsReadTheirPinsAndWriteText)
{
    g_inputs = {{Sym("value_in"), {0, 7}}, {Sym("numleadingzeros"), {0, 3}}};
    EXPECT_EQ(Text("IntToString"), "007");
    f32 seconds = 75.25f;
    u32 bits;
    // Inputs are held as integers, so the real goes in as its bit pattern and Read copies those
    // bits back out.
    std::memcpy(&bits, &seconds, 4);
    g_inputs = {{Sym("value_in"), {1, bits}}, {Sym("showminutes"), {4, 1}}, {Sym("showseconds"), {4, 1}}};
    EXPECT_EQ(Text("SecondsToTime"), "01:15") << "flags the module does not supply are not set";
    EXPECT_EQ(Text("RealToString"), "75.250000");
}

TEST_F(QorScriptExpressionsTest, ViewportMasksComeFromTheLocalPlayers)
{
    g_inputs = {{Sym("allianceid"), {0, 2}}};
    // Alliance id 2 matches players 1 and 2: viewport 1 gives bit 1 and the missing view record
    // bit 31, together 0x80000002. Id 0 means every viewport, and id 3, which no player has, means
    // none.
    EXPECT_EQ(Mask("QorAllianceViewportsExpression"), static_cast<i32>(0x80000002u)) << "bit 31 for no view record";
    g_inputs = {{Sym("allianceid"), {0, 0}}};
    EXPECT_EQ(Mask("QorAllianceViewportsExpression"), -1);
    g_inputs = {{Sym("allianceid"), {0, 3}}};
    EXPECT_EQ(Mask("QorAllianceViewportsExpression"), 0);

    g_inputs = {{Sym("actor"), {2, Sym("mine")}}};
    // Mine is slot 1, whose player has viewport 1, so the mask is 1 << 1 = 2.
    EXPECT_EQ(Mask("QorEntityViewportIDExpression"), 2);
    EXPECT_EQ(Mask("QorEntityAllianceViewportsExpression"), static_cast<i32>(0x80000002u));
    g_inputs = {{Sym("actor"), {2, Sym("theirs")}}};
    EXPECT_EQ(Mask("QorEntityViewportIDExpression"), -1) << "a remote player";
    EXPECT_EQ(Mask("QorEntityAllianceViewportsExpression"), -1);
    g_inputs = {{Sym("actor"), {2, Sym("nobody")}}};
    EXPECT_EQ(Mask("QorEntityViewportIDExpression"), -1);
    g_inputs.clear();
    EXPECT_EQ(Mask("QorEntityViewportIDExpression"), 2) << "the owning entity";

    // The three players give bits 0, 1 and 31. With no players the mask is 0, not -1, since the
    // client is still there.
    EXPECT_EQ(Mask("QorLocalPlayerViewportsExpression"), static_cast<i32>(0x80000003u));
    client.playerCount = 0;
    EXPECT_EQ(Mask("QorLocalPlayerViewportsExpression"), 0);
}

TEST_F(QorScriptExpressionsTest, WithoutAClientEnvironmentEveryMaskIsAllViewports)
{
    client.hasClient = false;
    // With a client these inputs would give narrower masks, so -1 can come only from its absence.
    // Removing the view itself must have the same effect.
    g_inputs = {{Sym("allianceid"), {0, 2}}, {Sym("actor"), {2, Sym("mine")}}};
    for (const char* name : {"QorAllianceViewportsExpression", "QorEntityViewportIDExpression",
                             "QorEntityAllianceViewportsExpression", "QorLocalPlayerViewportsExpression"})
        EXPECT_EQ(Mask(name), -1) << name;
    SetQorScriptClientView(nullptr);
    EXPECT_EQ(Mask("QorLocalPlayerViewportsExpression"), -1);
}
