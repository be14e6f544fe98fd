// Runs every conformance script (a .nut with its expected .out) in one VM under counting memory
// hooks: each prints exactly its expected text, and closing the VM returns every byte.
#include "squirrel/sqstdlib.h"
#include "squirrel/tests/test_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using namespace NZyrEngine::NSqTest;

// Appends the message and position to g_errorPrinted, which the compile assertion below streams,
// so a script that does not compile says where it failed.
void CompileHook(HSQUIRRELVM, const SQChar* desc, const SQChar*, SQInteger line, SQInteger column)
{
    g_errorPrinted += std::string(desc) + " at " + std::to_string(line) + ":" + std::to_string(column) + "\n";
}

std::string ReadAll(const std::filesystem::path& path)
{
    // Binary mode keeps line endings as stored, so the comparison with the captured output is byte
    // for byte. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SquirrelConformance, EveryScriptPrintsItsExpectedOutputAndCloseFreesEverything)
{
    std::vector<std::filesystem::path> scripts;
    for (const auto& entry : std::filesystem::directory_iterator(SQ_CONFORMANCE_DIR))
        if (entry.path().extension() == ".nut")
            scripts.push_back(entry.path());
    // directory_iterator promises no order, and the scripts share one VM and root table, so
    // sorting makes each run execute them in the same sequence.
    std::sort(scripts.begin(), scripts.end());
    // Without a lower bound, a wrong or empty folder would pass by running nothing.
    ASSERT_GE(scripts.size(), 8u);
    {
        // Opened before sq_open and ended after the last check, so the VM's whole life falls
        // inside the counting.
        SCountingScope counting;
        HSQUIRRELVM v = sq_open(2048);
        ASSERT_NE(v, nullptr);
        sq_setprintfunc(v, CapturePrint, CaptureErrorPrint);
        sq_setcompilererrorhandler(v, CompileHook);
        // The root table stays on the stack while the libraries register into it. It then sits at
        // -2 below the pushed key for the "error" lookup, and is popped once sq_seterrorhandler
        // has taken the function off the top.
        sq_pushroottable(v);
        ASSERT_EQ(sqstd_register_mathlib(v), SQ_OK);
        ASSERT_EQ(sqstd_register_stringlib(v), SQ_OK);
        ASSERT_EQ(sqstd_register_bloblib(v), SQ_OK);
        ASSERT_EQ(sqstd_register_systemlib(v), SQ_OK);
        ASSERT_EQ(sqstd_register_iolib(v), SQ_OK);
        sq_pushstring(v, "error", -1);
        ASSERT_EQ(sq_get(v, -2), SQ_OK);
        sq_seterrorhandler(v);
        sq_poptop(v);
        for (const auto& script : scripts)
        {
            SCOPED_TRACE(script.filename().string());
            g_printed.clear();
            g_errorPrinted.clear();
            std::string source = ReadAll(script);
            SQInteger top = sq_gettop(v);
            ASSERT_EQ(sq_compilebuffer(v, source.data(), static_cast<SQInteger>(source.size()),
                                       script.filename().c_str(), SQTrue),
                      SQ_OK)
                << g_errorPrinted;
            sq_pushroottable(v);
            EXPECT_EQ(sq_call(v, 1, SQFalse, SQTrue), SQ_OK) << g_errorPrinted;
            // sq_call pops its argument but leaves the compiled closure, so restoring the saved
            // top drops it whether the call succeeded or failed.
            sq_settop(v, top);
            EXPECT_EQ(g_errorPrinted, "");
            std::filesystem::path expected = script;
            expected.replace_extension(".out");
            EXPECT_EQ(g_printed, ReadAll(expected));
        }
        // Shows that the hooks really counted something; otherwise the zero checks after sq_close
        // would prove nothing.
        EXPECT_GT(g_counts.m_blocks, 0);
        sq_close(v);
        EXPECT_EQ(g_counts.m_bytes, 0);
        EXPECT_EQ(g_counts.m_blocks, 0);
        EXPECT_EQ(g_counts.m_sizeMismatches, 0);
    }
}
} // namespace
