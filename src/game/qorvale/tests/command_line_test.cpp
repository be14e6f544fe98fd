/*
 * Checks that BuildCommandLine joins an argument array into one line, with quotes round arguments
 * that need them.
 */
#include "game/qorvale/qorclient_main.h"

#include <gtest/gtest.h>

#include <string>

using namespace NZyrEngine;

namespace
{
TEST(BuildCommandLine, QuotesArgumentsWithSpacesAndEmptyOnes)
{
    const char* argv[] = {"/opt/qor client/qorclient", "-logpath", "my logs", "", "-x"};
    char out[256];
    BuildCommandLine(5, argv, out, sizeof(out));
    EXPECT_STREQ(out, "\"/opt/qor client/qorclient\" -logpath \"my logs\" \"\" -x");
}

TEST(BuildCommandLine, CutsToTheCapacity)
{
    const char* argv[] = {"qorclient", "-synthetic_test"};
    // Twelve bytes hold eleven characters and the terminator: nine for the name, the space and the
    // first dash.
    char out[12];
    BuildCommandLine(2, argv, out, sizeof(out));
    EXPECT_STREQ(out, "qorclient -");
}
} // namespace
