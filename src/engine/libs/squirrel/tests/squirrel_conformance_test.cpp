// Runs every conformance script (a .nut with its expected .out) in one VM under counting memory
// hooks: each prints exactly its expected text, and closing the VM returns every byte.
#include "squirrel/tests/counting_hooks.h"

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

std::string g_output;
std::string g_errors;

void Append(std::string& out, const char* format, va_list args)
{
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    out += buffer;
}
void PrintHook(HSQUIRRELVM, const SQChar* format, ...)
{
    va_list args;
    va_start(args, format);
    Append(g_output, format, args);
    va_end(args);
}
void ErrorHook(HSQUIRRELVM, const SQChar* format, ...)
{
    va_list args;
    va_start(args, format);
    Append(g_errors, format, args);
    va_end(args);
}
void CompileHook(HSQUIRRELVM, const SQChar* desc, const SQChar*, SQInteger line, SQInteger column)
{
    g_errors += std::string(desc) + " at " + std::to_string(line) + ":" + std::to_string(column) + "\n";
}

std::string ReadAll(const std::filesystem::path& path)
{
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
    std::sort(scripts.begin(), scripts.end());
    ASSERT_GE(scripts.size(), 8u);
    {
        SCountingScope counting;
        HSQUIRRELVM v = sq_open(2048);
        ASSERT_NE(v, nullptr);
        sq_setprintfunc(v, PrintHook, ErrorHook);
        sq_setcompilererrorhandler(v, CompileHook);
        sq_pushroottable(v);
        sq_pushstring(v, "error", -1);
        ASSERT_EQ(sq_get(v, -2), SQ_OK);
        sq_seterrorhandler(v);
        sq_poptop(v);
        for (const auto& script : scripts)
        {
            SCOPED_TRACE(script.filename().string());
            g_output.clear();
            g_errors.clear();
            std::string source = ReadAll(script);
            SQInteger top = sq_gettop(v);
            ASSERT_EQ(sq_compilebuffer(v, source.data(), static_cast<SQInteger>(source.size()),
                                       script.filename().c_str(), SQTrue),
                      SQ_OK)
                << g_errors;
            sq_pushroottable(v);
            EXPECT_EQ(sq_call(v, 1, SQFalse, SQTrue), SQ_OK) << g_errors;
            sq_settop(v, top);
            EXPECT_EQ(g_errors, "");
            std::filesystem::path expected = script;
            expected.replace_extension(".out");
            EXPECT_EQ(g_output, ReadAll(expected));
        }
        EXPECT_GT(g_counts.m_blocks, 0);
        sq_close(v);
        EXPECT_EQ(g_counts.m_bytes, 0);
        EXPECT_EQ(g_counts.m_blocks, 0);
        EXPECT_EQ(g_counts.m_sizeMismatches, 0);
    }
}
} // namespace
