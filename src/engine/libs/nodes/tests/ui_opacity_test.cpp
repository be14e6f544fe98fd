/*
 * Exercises the UI opacity stack through its four public functions: nesting, clamping, and refusal
 * at both ends. The stack is process-wide state that outlives each test, so a test has to pop as
 * often as it pushed. The fixture supplies the error database that the refused calls need and
 * checks the opacity on the way out.
 */
#include "containers/error.h"
#include "containers/error_db.h"
#include "nodes/ui_opacity.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

namespace
{
f32 Opacity()
{
    // Starts outside [0, 1], so a read that wrote nothing would show up.
    f32 out = -1.0f;
    GetOpacity(&out);
    return out;
}

// Gives the test's thread an error database for the stack's overflow and underflow records.
class OpacityTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_NE(CreateThreadErrorDb(), nullptr); }
    void TearDown() override
    {
        EXPECT_EQ(Opacity(), 1.0f) << "a test left the opacity stack pushed";
        ReleaseThreadErrorDb();
    }
};

TEST_F(OpacityTest, NestedLevelsMultiply)
{
    EXPECT_EQ(Opacity(), 1.0f);
    const f32 half = 0.5f;
    ASSERT_EQ(PushOpacity(), kOk);
    MultiplyOpacity(&half);
    ASSERT_EQ(PushOpacity(), kOk);
    MultiplyOpacity(&half);
    // 0.5 * 0.5 is exact in binary floating point, so plain equality is enough.
    EXPECT_EQ(Opacity(), 0.25f);
    ASSERT_EQ(PopOpacity(), kOk);
    EXPECT_EQ(Opacity(), 0.5f);
    ASSERT_EQ(PopOpacity(), kOk);
    EXPECT_EQ(Opacity(), 1.0f);
}

TEST_F(OpacityTest, FactorsAreClamped)
{
    ASSERT_EQ(PushOpacity(), kOk);
    const f32 three = 3.0f, negative = -0.5f;
    // 1 * 3 is cut to 1, and then 1 * -0.5 is raised to 0.
    MultiplyOpacity(&three);
    EXPECT_EQ(Opacity(), 1.0f);
    MultiplyOpacity(&negative);
    EXPECT_EQ(Opacity(), 0.0f);
    ASSERT_EQ(PopOpacity(), kOk);
}

TEST_F(OpacityTest, OverflowAndUnderflowAreRefused)
{
    const f32 factor = 0.9f;
    // 31 pushes fill slots 1 to 31; the deepest opacity is 0.9 to the 31st power, about 0.038.
    for (u32 i = 0; i < kOpacityStackSize - 1; ++i)
    {
        ASSERT_EQ(PushOpacity(), kOk) << i;
        MultiplyOpacity(&factor);
    }
    const f32 deepest = Opacity();
    ErrCode code = PushOpacity();
    EXPECT_GT(code, 0);
    // The code stands for a record in the thread's error database, which is given back here.
    ReleaseError(&code);
    EXPECT_EQ(Opacity(), deepest); // nothing was written past the end
    for (u32 i = 0; i < kOpacityStackSize - 1; ++i)
        ASSERT_EQ(PopOpacity(), kOk);
    EXPECT_EQ(Opacity(), 1.0f);
    code = PopOpacity();
    EXPECT_GT(code, 0);
    ReleaseError(&code);
    EXPECT_EQ(Opacity(), 1.0f);
    // The stack still works afterwards.
    ASSERT_EQ(PushOpacity(), kOk);
    // The first slot above the root last held 0.9; the push has to overwrite it with the root's 1.
    EXPECT_EQ(Opacity(), 1.0f);
    ASSERT_EQ(PopOpacity(), kOk);
}
} // namespace
