/*
 * Calls built-in script expressions through pin callbacks and checks the values they write. Run
 * clears the recorded outputs, finds the expression by the symbol of its name and calls it with
 * the fixture's record, while ReadPin and WritePin serve it from the maps behind g_pins. Inputs
 * stay in place between runs until a test replaces them. Values travel as raw bits beside a kind
 * number, which is why RealBits and BitsReal convert at the edges.
 */
#include "script/builtin_expressions.h"
#include "script/tests/script_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

using namespace NZyrEngine;

namespace
{
// A module's side of one expression call: the inputs it supplies and the outputs it receives, by pin symbol.
struct SExpressionPins
{
    std::map<u64, std::pair<u32, u64>> inputs;
    std::map<u64, std::pair<u32, u64>> outputs;
};

SExpressionPins* g_pins = nullptr;

u32 KindSize(u32 kind)
{
    // Kind 2, used here for symbols, takes 8 bytes and kind 4 takes one; the rest, such as the
    // reals of kind 1, take 4.
    return kind == 2 ? 8 : kind == 4 ? 1 : 4;
}

void ReadPin(u64, u64 pin, u32 kind, void* value)
{
    // A pin that is missing or has another kind leaves the caller's buffer untouched, so the
    // expression keeps the default it put there.
    auto found = g_pins->inputs.find(pin);
    if (found != g_pins->inputs.end() && found->second.first == kind)
        std::memcpy(value, &found->second.second, KindSize(kind));
}

void WritePin(u64, u64 pin, u32 kind, const void* value)
{
    // Cleared first because a copy of 1 or 4 bytes leaves the rest of the u64 unwritten, and tests
    // compare it whole.
    u64 bits = 0;
    std::memcpy(&bits, value, KindSize(kind));
    g_pins->outputs[pin] = {kind, bits};
}

u64 RealBits(f32 value)
{
    u32 bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

f32 BitsReal(u64 bits)
{
    const u32 low = static_cast<u32>(bits);
    f32 value;
    std::memcpy(&value, &low, 4);
    return value;
}

// The expression record of a compiled module: the context pointer, then module words.
struct SRecord
{
    SScriptContext* context;
    // Behind an 8-byte pointer, word n starts at byte 8 + 4n: words[2] at 16 and words[8] at 40.
    u32 words[16];
};

u32 g_viewports = 1;
u32 ViewportCount()
{
    return g_viewports;
}

class BuiltInExpressionsTest : public CScriptTest
{
protected:
    void SetUp() override
    {
        CScriptTest::SetUp();
        g_pins = &pins;
        InitScriptContext(&context);
        record.context = &context;
    }
    void TearDown() override
    {
        g_pins = nullptr;
        // The query outlives the fixture, so it is reset here for the next test.
        SetScriptViewportCountQuery(nullptr);
        CScriptTest::TearDown();
    }
    void Run(const char* name)
    {
        pins.outputs.clear();
        FindScriptExpression(Sym(name))(&record, 9, &WritePin, &ReadPin);
    }
    f32 RealOut() { return BitsReal(pins.outputs.at(Sym("output")).second); }

    SExpressionPins pins;
    SScriptContext context;
    SRecord record{};
};
} // namespace

TEST_F(BuiltInExpressionsTest, EqualToleratesOneStepAtOneAndTreatsNaNAsEqual)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // One float step above 1 is about 1.19e-7 and counts as equal, while one step above 2 is about
    // 2.38e-7 and does not. The tolerance is thus absolute and lies between these two, not a count
    // of steps.
    const struct
    {
        f32 a;
        f32 b;
        f32 equal;
    } cases[] = {{1.0f, 1.0f, 1.0f},          {1.0f, 1.0f + 1.1920929e-7f, 1.0f}, {0.0f, 0.000001f, 0.0f},
                 {nan, 0.0f, 1.0f},           {2.0f, 2.0f + 2.3841858e-7f, 0.0f}, {-1.0f, 1.0f, 0.0f}};
    for (const auto& c : cases)
    {
        pins.inputs = {{Sym("inputA"), {1, RealBits(c.a)}}, {Sym("inputB"), {1, RealBits(c.b)}}};
        Run("EqualExpression");
        EXPECT_EQ(RealOut(), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(pins.outputs.at(Sym("output")).first, 1u);
    }
}

TEST_F(BuiltInExpressionsTest, SineAndCosineOfAnUnsuppliedInputAreZeroAndOne)
{
    Run("SinExpression");
    EXPECT_EQ(RealOut(), 0.0f);
    Run("CosExpression");
    EXPECT_EQ(RealOut(), 1.0f);
    pins.inputs = {{Sym("input"), {1, RealBits(1.5707964f)}}};
    Run("SinExpression");
    EXPECT_NEAR(RealOut(), 1.0f, 1e-6f);
}

TEST_F(BuiltInExpressionsTest, PrintRealPassesItsInputThroughAndLogsNothing)
{
    pins.inputs = {{Sym("input"), {1, RealBits(3.5f)}}, {Sym("message"), {2, Sym("hello")}}};
    Run("PrintRealExpression");
    EXPECT_EQ(RealOut(), 3.5f);
    EXPECT_TRUE(CapturedLines().empty());
}

TEST_F(BuiltInExpressionsTest, UniqueNamesHashThePrefixFollowedByEightHexDigits)
{
    // The seed is XORed with two words of the record, so the same context and record repeat a
    // name. The result is padded to eight digits, which keeps the leading zeros.
    context.seed = 0x12345678;
    record.words[2] = 0x0000000F;  // byte offset 16
    record.words[8] = 0x12000000;  // byte offset 40
    // 0x12345678 ^ 0x12000000 ^ 0xF = 0x00345677.
    Run("GenerateUniqueNameExpression");
    EXPECT_EQ(pins.outputs.at(Sym("output")).second, Sym("00345677"));
    pins.inputs = {{Sym("prefix"), {2, Sym("Spark_")}}};
    Run("GenerateUniqueNameExpression");
    EXPECT_EQ(pins.outputs.at(Sym("output")).second, Sym("spark_00345677"));
    Run("GenerateUniqueNameExpression");
    EXPECT_EQ(pins.outputs.at(Sym("output")).second, Sym("spark_00345677")) << "the same record gives the same name";
}

TEST_F(BuiltInExpressionsTest, TheViewportMaskHasOneBitPerViewport)
{
    Run("ActiveViewportMaskExpression");
    EXPECT_EQ(pins.outputs.at(Sym("output")).second, 1u) << "one viewport without a layout";
    SetScriptViewportCountQuery(&ViewportCount);
    for (u32 n : {1u, 2u, 3u, 4u})
    {
        // Three viewports, for example, give (1 << 3) - 1 = 7, the lowest three bits.
        g_viewports = n;
        Run("ActiveViewportMaskExpression");
        EXPECT_EQ(pins.outputs.at(Sym("output")), (std::pair<u32, u64>{0, (1u << n) - 1}));
    }
}
