/*
 * Checks CRamp, which maps an input to an output between 0 and 1, and a few string and conversion
 * helpers. The ramp tests set public fields, call Evaluate, then read the fields it leaves behind:
 * value is the position before wrapping, output the position after it.
 */
#include "containers/error.h"
#include "containers/error_db.h"
#include "numerics/numeric_helpers.h"
#include "numerics/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using namespace NZyrEngine;

namespace
{
struct SRampCase
{
    i32 mode;
    f32 input;
    f32 output;
};

TEST(Ramp, ModesWrapTheMappedInput)
{
    // Ping-pong folds 1.25 back to 2 − 1.25 = 0.75 and starts over at 2, so 2.25 gives 0.25; the
    // once form stays at 0 from there. Mode 42, which matches none of the named ones, passes 0.4
    // through.
    const SRampCase cases[] = {
        {CRamp::kRepeat, 0.25f, 0.25f},
        {CRamp::kRepeat, 1.25f, 0.25f},
        {CRamp::kRepeat, 2.0f, 0.0f},
        {CRamp::kPingPong, 0.25f, 0.25f},
        {CRamp::kPingPong, 1.25f, 0.75f},
        {CRamp::kPingPong, 2.25f, 0.25f},
        {CRamp::kPingPongOnce, 0.25f, 0.25f},
        {CRamp::kPingPongOnce, 1.25f, 0.75f},
        {CRamp::kPingPongOnce, 2.25f, 0.0f},
        {CRamp::kClamp, -3.0f, 0.0f},
        {CRamp::kClamp, 0.4f, 0.4f},
        {CRamp::kClamp, 7.0f, 1.0f},
        {42, 0.4f, 0.4f},
        {CRamp::kRepeat, -1.0f, 0.0f},
    };
    for (const SRampCase& c : cases)
    {
        CRamp ramp;
        ramp.mode = c.mode;
        EXPECT_EQ(ramp.Evaluate(c.input), c.output) << c.mode << " " << c.input;
        EXPECT_EQ(ramp.output, c.output);
    }
}

TEST(Ramp, InputRangeAndRate)
{
    CRamp ramp;
    ramp.mode = CRamp::kRepeat;
    ramp.inMin = 10.0f;
    ramp.inMax = 14.0f;
    ramp.rate = 2.0f;
    EXPECT_EQ(ramp.Evaluate(11.0f), 0.5f); // (11 − 10)·2/4
    EXPECT_EQ(ramp.value, 0.5f);
    EXPECT_EQ(ramp.Evaluate(13.0f), 0.5f); // value 1.5
    // A zero input range gives no non-finite output.
    ramp.inMax = ramp.inMin;
    EXPECT_EQ(ramp.Evaluate(12.0f), 0.0f);
    EXPECT_EQ(ramp.Evaluate(8.0f), 0.0f);
}

TEST(Ramp, AccumulatedValue)
{
    CRamp ramp;
    ramp.accumulate = 1;
    // A rate of −1 takes value down to −0.3 and then −0.6; a negative value gives output 0.
    ramp.rate = -1.0f;
    EXPECT_EQ(ramp.Evaluate(0.3f), 0.0f);
    EXPECT_EQ(ramp.value, -0.3f);
    EXPECT_EQ(ramp.Evaluate(0.3f), 0.0f);
    ramp.rate = 1.0f;
    ramp.mode = CRamp::kPingPong;
    ramp.value = 0.0f;
    // Each call adds input · rate to value. Five steps of 0.25 reach 1.25 without rounding, so
    // exact comparison works.
    for (int i = 0; i < 5; ++i)
        ramp.Evaluate(0.25f);
    EXPECT_EQ(ramp.value, 1.25f);
    EXPECT_EQ(ramp.output, 0.75f);
    // Beyond the 32-bit range the fraction is 0.
    ramp.value = 1e12f;
    EXPECT_EQ(ramp.Evaluate(0.0f), 0.0f);
}

TEST(Ramp, RandomStart)
{
    CRandom random(3);
    ASSERT_TRUE(SetThreadRandom(&random));
    CRamp ramp;
    ramp.startMin = 2.0f;
    ramp.startMax = 3.0f;
    for (int i = 0; i < 100; ++i)
    {
        const f32 v = ramp.RandomizeStart();
        EXPECT_EQ(v, ramp.value);
        EXPECT_GE(v, 2.0f);
        EXPECT_LT(v, 3.0f);
    }
    // The thread would otherwise keep a pointer to the local generator after its destruction.
    SetThreadRandom(nullptr);
}

TEST(Helpers, InitString256)
{
    char out[256];
    // Filling with 'x' first shows that every zero found later was written by the call.
    std::memset(out, 'x', sizeof(out));
    const std::string longText(300, 'a');
    InitString256(out, longText.c_str());
    EXPECT_EQ(std::string(out), std::string(255, 'a'));
    EXPECT_EQ(out[255], '\0');
    std::memset(out, 'x', sizeof(out));
    InitString256(out, "short");
    EXPECT_STREQ(out, "short");
    for (int i = 5; i < 256; ++i)
        ASSERT_EQ(out[i], '\0') << i;
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(InitString256(out, nullptr), out);
    for (char c : out)
        ASSERT_EQ(c, '\0');
}

TEST(Helpers, Float2ToInt2TruncatesAndSaturates)
{
    const f32 in[2] = {-1.7f, 2.9f};
    i32 out[2];
    Float2ToInt2(out, in);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], 2);
    // A plain C++ cast to i32 is undefined for both inputs, so the helper has to define them: too
    // large gives the i32 maximum, NaN gives 0.
    const f32 extreme[2] = {1e20f, std::numeric_limits<f32>::quiet_NaN()};
    Float2ToInt2(out, extreme);
    EXPECT_EQ(out[0], std::numeric_limits<i32>::max());
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(IdentityU32(0xDEADBEEFu), 0xDEADBEEFu);
    EXPECT_EQ(ReturnMinusOne(), -1);
}
} // namespace
