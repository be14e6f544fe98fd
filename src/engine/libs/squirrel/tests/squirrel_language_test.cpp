// Language behaviour seen from scripts: runtime errors where C++ would be undefined, limits that
// end in errors rather than crashes, and compile errors with their positions.
#include "squirrel/tests/test_hooks.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

namespace
{
using namespace NZyrEngine::NSqTest;

std::string g_runtimeError;
int g_runtimeErrors = 0;
int g_compileErrors = 0;
std::string g_compileMessage;
SQInteger g_line = 0;
SQInteger g_column = 0;

void CompileHook(HSQUIRRELVM, const SQChar* desc, const SQChar*, SQInteger line, SQInteger column)
{
    ++g_compileErrors;
    g_compileMessage = desc;
    g_line = line;
    g_column = column;
}

SQInteger RecordError(HSQUIRRELVM v)
{
    const SQChar* text = "";
    ++g_runtimeErrors;
    g_runtimeError = SQ_SUCCEEDED(sq_getstring(v, 2, &text)) ? text : "(not a string)";
    return 0;
}

class SquirrelLanguage : public testing::Test
{
  protected:
    void SetUp() override
    {
        m_vm = sq_open(1024);
        sq_setprintfunc(m_vm, CapturePrint, CapturePrint);
        sq_setcompilererrorhandler(m_vm, CompileHook);
        sq_newclosure(m_vm, RecordError, 0);
        sq_seterrorhandler(m_vm);
        g_printed.clear();
        g_runtimeError.clear();
        g_runtimeErrors = 0;
        g_compileErrors = 0;
    }
    void TearDown() override { sq_close(m_vm); }

    // Compiles and runs source with the root as `this`; true when both succeed.
    bool Run(const std::string& source)
    {
        SQInteger top = sq_gettop(m_vm);
        bool ok = SQ_SUCCEEDED(sq_compilebuffer(m_vm, source.data(), static_cast<SQInteger>(source.size()), "test",
                                                SQTrue));
        if (ok)
        {
            sq_pushroottable(m_vm);
            ok = SQ_SUCCEEDED(sq_call(m_vm, 1, SQFalse, SQTrue));
        }
        sq_settop(m_vm, top);
        return ok;
    }

    HSQUIRRELVM m_vm = nullptr;
};

struct SRuntimeCase
{
    const char* m_source;
    const char* m_error;
};

TEST_F(SquirrelLanguage, RuntimeFaultsEndInScriptErrors)
{
    const SRuntimeCase cases[] = {
        {"local a = 1 / 0", "division by zero"},
        {"local a = 5 % 0", "division by zero"},
        {"local a = 5; a /= 0", "division by zero"},
        {"function f(n) { return f(n + 1) + 1 } f(0)", "stack overflow"},
        {"function f(n) { return [n].map(@(x) f(x + 1)) } f(0)", "native stack overflow"},
        {"function f(n) { return ::newthread(f).call(n + 1) } f(0)", "native stack overflow"},
        {"local t; function f(n) { t = ::newthread(@() f(n + 1)); return t.call() } f(0)", "native stack overflow"},
        {"array(1 << 40)", "array too big"},
        {"array(-1)", "negative size"},
        {"local a = [1]; a.resize(1 << 40)", "array too big"},
        {"local t = {}; t.x = 1", "the index 'x' does not exist"},
        {"local t = {}; print(t.x)", "the index 'x' does not exist"},
        {"local a = [1, 2]; a[2] = 0", "the index '2' does not exist"},
        {"print(undefinedName)", "the index 'undefinedName' does not exist"},
        {"undefinedName = 1", "the index 'undefinedName' does not exist"},
        {"local a = null; a()", "attempt to call 'null'"},
        {"throw \"boom\"", "boom"},
        {"assert(false)", "assertion failed"},
        {"assert(1 == 2, \"custom\")", "custom"},
        {"local f = @(a, b) a; f(1)", "wrong number of parameters"},
        {"local f = @(a) a; f(1, 2)", "wrong number of parameters"},
        {"local x = 1 < \"a\"", "comparison between 'integer' and 'string'"},
        {"local x = {} + 1", "arith op + on between 'table' and 'integer'"},
        {"local x = 1.5 | 1", "bitwise op between 'float' and 'integer'"},
        {"foreach (x in 5) {}", "cannot iterate integer"},
        {"[].pop()", "pop on an empty array"},
        {"[1, 2].sort(@(a, b) \"x\")", "numeric value expected as return value of the compare function"},
        {"local t = {}; t[null] <- 1", "null cannot be used as index"},
        {"local t = {}; delete t.nothing", "the index 'nothing' does not exist"},
        {"compilestring(\"local = 1\")", "expected identifier (line 1, column 7)"},
        {"\"abc\".slice(2, 1)", "slice out of range"},
        {"\"x\".tointeger()", "cannot convert the string"},
        {"\"abc\".slice.call([1, 2], 0, 1)", "parameter 0 has an invalid type 'array' ; expected: 'string'"},
        {"[].append.call(\"xyz\", 1)", "parameter 0 has an invalid type 'string' ; expected: 'array'"},
        {"[].pop.bindenv({})()", "parameter 0 has an invalid type 'table' ; expected: 'array'"},
        {"local t = {}; t.rawget.call(1, 0)", "parameter 0 has an invalid type 'integer' ; expected: 'table'"},
        {"newthread(print).call.call(null)", "parameter 0 has an invalid type 'null' ; expected: 'thread'"},
    };
    for (const SRuntimeCase& c : cases)
    {
        SCOPED_TRACE(c.m_source);
        g_runtimeError.clear();
        g_runtimeErrors = 0;
        g_compileErrors = 0;
        EXPECT_FALSE(Run(c.m_source));
        EXPECT_EQ(g_runtimeError, c.m_error);
        EXPECT_EQ(g_compileErrors, 0);
        EXPECT_EQ(sq_gettop(m_vm), 0);
    }
    // The VM stays usable after every one of them.
    EXPECT_TRUE(Run("print(1 + 1)"));
    EXPECT_EQ(g_printed, "2");
}

// A name instruction remembers where it last found its name; every table still gives its own slot,
// whichever table the instruction saw before, after keys go, come back elsewhere or the table grows.
TEST_F(SquirrelLanguage, NameLookupsFindEachTablesOwnSlot)
{
    ASSERT_TRUE(Run("::nm <- \"root\"\n"
                    "function who() { return nm }\n"
                    "function callf(t) { return t.f() }\n"
                    "local out = \"\"\n"
                    "local a = {nm = \"a\"}\n"
                    "local b = {}\n"
                    "local c = {x = 1, y = 2, z = 3, w = 4, nm = \"c\"}\n"
                    "out += who.call(a) + who.call(b) + who.call(c) + who.call(a) + who() + \",\"\n"
                    "delete a.nm\n"
                    "out += who.call(a)\n"
                    "a.nm <- \"A\"\n"
                    "out += who.call(a)\n"
                    "for (local i = 0; i < 100; ++i) c[\"k\" + i] <- i\n"
                    "out += who.call(c) + \",\"\n"
                    "local t1 = {f = @() 1}\n"
                    "local t2 = {p = 0, q = 0, r = 0, f = @() 2}\n"
                    "out += callf(t1) + \"\" + callf(t2) + callf(t1)\n"
                    "for (local i = 0; i < 100; ++i) t1[\"k\" + i] <- i\n"
                    "out += callf(t1)\n"
                    "delete t2.f\n"
                    "t2.g <- 0\n"
                    "t2.f <- @() 3\n"
                    "out += callf(t2)\n"
                    "::lastCall <- callf\n"
                    "print(out)"))
        << g_runtimeError;
    EXPECT_EQ(g_printed, "arootcaroot,rootAc,12113");
    // A name gone from the table it was last found in is missing, not found at its old slot.
    EXPECT_FALSE(Run("local t = {f = @() 1}; lastCall(t); delete t.f; lastCall(t)"));
    EXPECT_EQ(g_runtimeError, "the index 'f' does not exist");
    EXPECT_FALSE(Run("delete ::nm; who()"));
    EXPECT_EQ(g_runtimeError, "the index 'nm' does not exist");
}

// name.method(...) with a name looks both up by instructions that remember where each was found: every call follows
// the name to what it holds now (a table moved by a rehash, replaced, its key deleted and added again, an instance,
// a string, a `this` holding the name), and whatever the table lacks comes from its default delegate.
TEST_F(SquirrelLanguage, NameMethodCallsFollowTheNameAndItsTable)
{
    ASSERT_TRUE(Run("::g <- {f = @() \"a\"}\n"
                    "function callg() { return g.f() }\n"
                    "function glen() { return g.len() }\n"
                    "class C { function f() { return \"i\" } }\n"
                    "local out = callg()\n"
                    "for (local i = 0; i < 100; ++i) g[\"k\" + i] <- i\n"
                    "out += callg()\n"
                    "g.f = @() \"b\"\n"
                    "out += callg() + glen() + \",\"\n"
                    "for (local i = 0; i < 4; ++i) { out += g.f(); if (i == 1) ::g <- {p = 0, q = 0, f = @() \"c\"} }\n"
                    "delete g.f; g.r <- 1; g.f <- @() \"d\"\n"
                    "out += callg() + glen() + \",\"\n"
                    "out += callg.call({g = {f = @() \"t\"}})\n"
                    "::g <- C()\n"
                    "out += callg()\n"
                    "::g <- \"xyz\"\n"
                    "out += glen()\n"
                    "print(out)"))
        << g_runtimeError;
    EXPECT_EQ(g_printed, "aab101,bbccd4,ti3");
    // A new table of other keys under the name at every pass: the slot the method was found at last holds another
    // key (or none) in the next one.
    g_printed.clear();
    ASSERT_TRUE(Run("local found = 0\n"
                    "for (local t = 0; t < 60; ++t) {\n"
                    "    ::g <- {v = t}\n"
                    "    for (local i = 0; i < t; ++i) g[\"k\" + t + \"_\" + i] <- i\n"
                    "    g.f <- function() { return v }\n"
                    "    if (callg() == t) ++found\n"
                    "}\n"
                    "print(found)"))
        << g_runtimeError;
    EXPECT_EQ(g_printed, "60");
    // A method gone from the table it was last found in is missing, not found at its old slot; so is the name.
    EXPECT_FALSE(Run("::g <- {f = @() 1, h = 2}; callg(); delete g.f; callg()"));
    EXPECT_EQ(g_runtimeError, "the index 'f' does not exist");
    EXPECT_FALSE(Run("delete ::g; callg()"));
    EXPECT_EQ(g_runtimeError, "the index 'g' does not exist");
}

TEST_F(SquirrelLanguage, IntegerEdgesAreDefined)
{
    ASSERT_TRUE(Run("local min = -9223372036854775807 - 1\n"
                    "print((min / -1 == min) + \" \" + (min % -1) + \" \" + (min - 1) + \" \" + (-min == min))\n"
                    "print(\" \" + (1 << 64) + \" \" + (1 << 65) + \" \" + (-1 >> 70) + \" \" + (-1 >>> 127))\n"
                    "print(\" \" + (0.0/0.0).tointeger() + \" \" + (1e300 * 1e300).tointeger() + \" \" + "
                    "(-1e30).tointeger())"));
    EXPECT_EQ(g_printed, "true 0 9223372036854775807 true 1 2 -1 1 0 9223372036854775807 -9223372036854775808");
}

// Integer literals take all 64 bits (leading zeros aside) and read as the two's complement value.
TEST_F(SquirrelLanguage, IntegerLiteralsFillSixtyFourBits)
{
    ASSERT_TRUE(Run("print(0xffffffffffffffff + \" \" + 0x000000000000000000001 + \" \" + 0x8000000000000000 + \" \" + "
                    "01777777777777777777777 + \" \" + 0000000000000000000000000017 + \" \" + "
                    "18446744073709551615)"));
    EXPECT_EQ(g_printed, "-1 1 -9223372036854775808 -1 15 -1");
}

// An empty literal read by a fresh compiler has no text storage at all; it must still find the empty string the
// VM already holds (the sanitizers flag a comparison through the missing storage).
TEST_F(SquirrelLanguage, EmptyLiteralsFromAFreshCompilerAreTheOneEmptyString)
{
    // The script's first token is the literal, so the compiler has read no text before it.
    ASSERT_TRUE(Run("\"\" + \"\"; print(0 + \"\" + (\"\" == \"\") + \"\".len())"));
    EXPECT_EQ(g_printed, "0true0");
}

TEST_F(SquirrelLanguage, SortSurvivesAComparatorThatLies)
{
    ASSERT_TRUE(Run("local n = 0\n"
                    "local a = []\n"
                    "for (local i = 0; i < 200; i++) a.append((i * 7919) % 101)\n"
                    "a.sort(function(x, y) { n++; if (n % 3 == 0) a.clear(); return (n % 5) - 2 })\n"
                    "print(a.len())"));
    EXPECT_EQ(g_printed, "200");
}

TEST_F(SquirrelLanguage, DeepRecursionWithinTheLimitRuns)
{
    ASSERT_TRUE(Run("function depth(n) { return n == 0 ? 0 : 1 + depth(n - 1) } print(depth(5000))"));
    EXPECT_EQ(g_printed, "5000");
}

TEST_F(SquirrelLanguage, LongChainsOfContainersFreeWithoutDeepRecursion)
{
    // Each value holds the one before it: dropping the last frees the whole chain at once.
    ASSERT_TRUE(Run("class Node { next = null; constructor(n) { next = n } }\n"
                    "local a = null, t = null, n = null, f = null\n"
                    "for (local i = 0; i < 200000; i++) {\n"
                    "  a = [a]; t = {next = t}; n = Node(n)\n"
                    "  local g = f; f = @() g\n"
                    "}\n"
                    "a = null; t = null; n = null; f = null\n"
                    "print(\"freed\")"));
    EXPECT_EQ(g_printed, "freed");
}

struct SOutputCase
{
    const char* m_source;
    const char* m_output;
};

TEST_F(SquirrelLanguage, LoopsRunTheirConditionStepAndJumpsInOrder)
{
    // Condition and step are moved behind the body; every shape of condition must still decide.
    const SOutputCase cases[] = {
        {"for (local i = 0; i < 3; i++) print(i)", "012"},
        {"for (local i = 3; i > 0; i -= 1) print(i)", "321"},
        {"for (local i = 0, j = 5; i < 3 && j > 3; i++, j--) print(i + \"\" + j)", "0514"},
        {"local k = 0; for (local i = 0; i < 2 || k < 4; i++) k++; print(k)", "4"},
        {"for (local i = 0; ; i++) { if (i == 2) break; print(i) }", "01"},
        {"for (local i = 0; i < 5; i++) { if (i % 2) continue; print(i) }", "024"},
        {"for (local i = 0; i < 0; i++) print(\"never\")", ""},
        {"local nan = 0.0 / 0.0; for (local x = nan; x < 1; ) print(\"nan\"); print(\"done\")", "done"},
        {"for (local s = \"a\"; s < \"aaa\"; s += \"a\") print(s + \" \")", "a aa "},
        {"local f = []; for (local i = 0; i < 3; f.append(@() i), i++); print(f.len() + \" \" + f[0]())", "3 3"},
        {"for (local i = 0; i < 2; i++) for (local j = 0; j < 2; j++) print(i + j)", "0112"},
        {"local i = 0; for (; i != 3;) i++; print(i)", "3"},
        {"for (local i = 0; i < 2; i++) switch (i) { case 0: print(\"z\"); continue; default: print(\"d\") }",
         "zd"},
        {"local i = 0; while (i < 3) print(i++)", "012"},
        {"local i = 0; while (i++ < 5) { if (i == 2) continue; if (i == 4) break; print(i) }", "13"},
        {"local i = 0, ok = true; while (ok && i < 9) { i++; ok = i != 3 } print(i)", "3"},
        {"local n = 0; while (null) n++; while (0.0) n++; print(n)", "0"},
    };
    for (const SOutputCase& c : cases)
    {
        SCOPED_TRACE(c.m_source);
        g_printed.clear();
        EXPECT_TRUE(Run(c.m_source)) << g_runtimeError;
        EXPECT_EQ(g_printed, c.m_output);
    }
}

TEST_F(SquirrelLanguage, IntegerComparisonsDecideEveryBranchShape)
{
    // Each comparison of integers, falling through when it holds (if) and jumping back while it holds
    // (while), for a below, equal to and above b; floats take the general path for the same answers.
    const char* script = R"(
        local out = ""
        foreach (p in [[1, 2], [2, 2], [3, 2], [1.0, 2], [2, 2.0], [3.0, 2.0]]) {
            local a = p[0], b = p[1]
            if (a < b) out += "<"; if (a <= b) out += "l"; if (a > b) out += ">"
            if (a >= b) out += "g"; if (a == b) out += "="; if (a != b) out += "!"
            local n = 0; while (a < b && n < 1) n++; out += n
            n = 0; while (a >= b && n < 1) n++; out += n
            n = 0; while (a != b && n < 1) n++; out += n
            if (a < 2) out += "c"; if (a >= 2) out += "C"; if (a == 2) out += "e"; if (true && a > 2) out += "t"
            out += " "
        }
        print(out))";
    ASSERT_TRUE(Run(script)) << g_runtimeError;
    EXPECT_EQ(g_printed, "<l!101c lg=010Ce >g!011Ct <l!101c lg=010Ce >g!011Ct ");
    // A local that is not a number still compares through the general path, and fails the same way.
    g_printed.clear();
    ASSERT_TRUE(Run("local s = \"b\", t = \"c\"; if (s < t) print(\"lt\"); if (s == \"b\") print(\"eq\")"));
    EXPECT_EQ(g_printed, "lteq");
    g_runtimeError.clear();
    EXPECT_FALSE(Run("local s = \"b\"; if (s < 2) print(\"never\")"));
    EXPECT_FALSE(g_runtimeError.empty());
}

TEST_F(SquirrelLanguage, LocalUpdatesKeepTheirMeaningWhenFolded)
{
    const SOutputCase cases[] = {
        {"local x = 5, y = 3; x = x + y; print(x)", "8"},
        {"local x = 5, y = 3; x = y - x; print(x)", "-2"},
        {"local x = 5, y = 3; x -= y; print(x)", "2"},
        {"local x = 1.5, y = 2; x += y; print(x)", "3.5"},
        {"local s = \"ab\", n = 1; s += n; s = s + s; print(s)", "ab1ab1"},
        {"local m = 9223372036854775807, one = 1; m += one; print(m)", "-9223372036854775808"},
        {"local a = 4; print(a + 2 * 3 + (a < 5 ? 1 : 0))", "11"},
        {"local a = 4, b = 0; local c = a + b; print(c + \" \" + (a - b) + \" \" + a)", "4 4 4"},
        // Updates by an integer constant fold into one instruction with the same meaning.
        {"local x = 5; x += 3; x = x - 10; print(x)", "-2"},
        {"local x = 1; x -= -5; print(x)", "6"},
        {"local x = 1.5; x += 2; print(x)", "3.5"},
        {"local s = \"ab\"; s += 1; print(s)", "ab1"},
        {"local m = -9223372036854775807; m -= 2; print(m)", "9223372036854775807"},
        {"local n = 0; for (local i = 0; i < 10; i += 3) n += i; print(n)", "18"},
        {"local x = 2; local y = (x += 1); print(x + \" \" + y)", "3 3"},
        // A sum stored into a local as a statement also folds, whatever the slot held before.
        {"local x = \"str\", a = 2, b = 3; x = a + b; print(x)", "5"},
        {"local x = 0, a = \"p\", b = 3; x = a + b; print(x)", "p3"},
        {"local x = 10, a = 4; x = a - x * 2; print(x)", "-16"},
        {"local s = 0; s += 1.5 + 1; print(s)", "2.5"},
        {"local x = 1, t = []; try { x = t - 1 } catch (e) { print(e + \" \" + x) }",
         "arith op - on between 'array' and 'integer' 1"},
        // A constant added to or taken from a computed value is one instruction with the same meaning.
        {"local s = 0; for (local i = 0; i < 4; i += 1) s += i + 1; print(s)", "10"},
        {"local a = [7]; print((a[0] + 1) + \" \" + (a[0] - 9))", "8 -2"},
        {"local f = 0.5, t = {v = \"v\"}; print((f * 2 + 1) + \" \" + (t.v + 2))", "2 v2"},
        {"local a = [9223372036854775807]; print(a[0] + 1)", "-9223372036854775808"},
        {"local c = true; print((c ? 10 : 20) - 1)", "9"},
        {"local a = [1]; a[0] += 2; a[0] -= 5; print(a[0])", "-2"},
    };
    for (const SOutputCase& c : cases)
    {
        SCOPED_TRACE(c.m_source);
        g_printed.clear();
        EXPECT_TRUE(Run(c.m_source)) << g_runtimeError;
        EXPECT_EQ(g_printed, c.m_output);
    }
    g_runtimeError.clear();
    EXPECT_FALSE(Run("local t = {}, n = 1; t += n"));
    EXPECT_EQ(g_runtimeError, "arith op + on between 'table' and 'integer'");
    g_runtimeError.clear();
    EXPECT_FALSE(Run("local s = \"ab\"; s -= 1"));
    EXPECT_EQ(g_runtimeError, "arith op - on between 'string' and 'integer'");
    g_runtimeError.clear();
    EXPECT_FALSE(Run("local a = [null]; print(a[0] + 1)"));
    EXPECT_EQ(g_runtimeError, "arith op + on between 'null' and 'integer'");
}

// o.name(...) reads the method by its constant name and calls it with o as `this`, whatever o is: a table's own
// slot or its delegate, an instance's or class's member, the delegate of a built-in type; a missing name raises.
// Loops over arrays walk their items in order while the body changes the loop's variables.
TEST_F(SquirrelLanguage, MethodCallsByNameAndArrayLoopsKeepTheirMeaning)
{
    const SOutputCase cases[] = {
        {"local t = {v = 2, f = function(x) { return this.v * x; }}; print(t.f(5))", "10"},
        {"local t = {a = 1, b = 2}; print(t.len())", "2"},
        {"local a = [1, 2, 3]; a.push(4); print(a.len() + \" \" + a.top())", "4 4"},
        {"print(\"abc\".len() + \" \" + (5).tostring() + \" \" + \"x\".toupper())", "3 5 X"},
        {"class C { v = 3; function m(k) { return v + k; } static function s() { return 9; } }"
         "local c = C(); print(c.m(1) + \" \" + C.s())",
         "4 9"},
        {"local t = {f = function() { return \"own\"; }}; t.len <- function() { return \"mine\"; }; print(t.f() + t.len())",
         "ownmine"},
        {"local n = {}; local t = {inner = n}; t.inner.x <- 7; print(n.x)", "7"},
        {"local t = {f = null}; try { t.g() } catch (e) { print(e) }", "the index 'g' does not exist"},
        {"local t = {f = 1}; try { t.f() } catch (e) { print(e) }", "attempt to call 'integer'"},
        {"local s = 0; foreach (i, v in [5, 6, 7]) s += i * 10 + v; print(s)", "48"},
        {"local out = \"\"; foreach (i, v in [\"a\", \"b\", \"c\"]) { out += i + v; i = \"x\"; v = null; } print(out)",
         "0a1b2c"},
        {"local a = [1, 2]; local n = 0; foreach (v in a) { if (n < 3) a.push(v); n += 1; } print(n + \" \" + a.len())",
         "5 5"},
        {"local n = 0; foreach (v in []) n += 1; foreach (k, v in {a = 1}) n += v; print(n)", "1"},
    };
    for (const SOutputCase& c : cases)
    {
        SCOPED_TRACE(c.m_source);
        g_printed.clear();
        EXPECT_TRUE(Run(c.m_source)) << g_runtimeError;
        EXPECT_EQ(g_printed, c.m_output);
    }
}

// A name read from a table keeps where it found it until the table's layout changes. Each case changes a table
// between two reads at the same instructions (a cleared table, a grown root, a key deleted while another takes its
// slot, a name added to `this` that the root held, a default method shadowed and unshadowed, several tables and
// sites sharing one name, a global's value replaced in its slot mid-loop): each read gives what the table holds now.
TEST_F(SquirrelLanguage, NameReadsFollowEveryChangeOfTheTable)
{
    const SOutputCase cases[] = {
        {"function c(t) { return t.f() }\n"
         "local t = {f = @() 1}; local out = c(t) + \",\"; t.clear()\n"
         "try { c(t) } catch (e) { out += e + \",\" }\n"
         "t.f <- @() 2; print(out + c(t))",
         "1,the index 'f' does not exist,2"},
        {"::v <- \"v\"; function r() { return v }\n"
         "local out = r(); for (local i = 0; i < 200; ++i) getroottable()[\"g\" + i] <- i\n"
         "::v = \"w\"; print(out + r() + g199)",
         "vw199"},
        {"function c(t) { return t.f() }\n"
         "local t = {f = @() \"f\"}; local out = c(t); delete t.f\n"
         "for (local i = 0; i < 3; ++i) t[\"k\" + i] <- @() \"k\"\n"
         "try { c(t) } catch (e) { out += \",\" + e } print(out)",
         "f,the index 'f' does not exist"},
        {"::nm <- \"root\"; function who() { return nm }\n"
         "local b = {x = 1}; local out = who.call(b); b.nm <- \"b\"; out += who.call(b) + who()\n"
         "delete b.nm; print(out + who.call(b))",
         "rootbrootroot"},
        {"function n(t) { return t.len() }\n"
         "local t = {a = 1, b = 2}; local out = n(t) + \",\"; t.len <- @() \"own\"; out += n(t) + \",\"\n"
         "delete t.len; print(out + n(t))",
         "2,own,2"},
        {"class C { function f() { return \"i\" } }\n"
         "function c(t) { return t.f() } function two(a, b) { return a.f() + b.f() }\n"
         "local a = {f = @() \"a\"}, b = {p = 0, q = 0, f = @() \"b\"}; local out = \"\"\n"
         "foreach (t in [a, b, a, C(), b, a]) out += c(t)\n"
         "print(out + two(a, b) + two(b, a) + two(a, a))",
         "abaiba" "abbaaa"},
        {"function f() { return \"a\" } local out = \"\"\n"
         "for (local i = 0; i < 4; ++i) { out += f(); if (i == 0) ::f = @() \"b\"; if (i == 1) { delete ::f; ::f <- @() \"c\" } "
         "if (i == 2) ::f <- @() \"d\" }\n"
         "print(out)",
         "abcd"},
    };
    for (const SOutputCase& c : cases)
    {
        SCOPED_TRACE(c.m_source);
        g_printed.clear();
        EXPECT_TRUE(Run(c.m_source)) << g_runtimeError;
        EXPECT_EQ(g_printed, c.m_output);
    }
}

TEST_F(SquirrelLanguage, TableKeysKeepTheirIdentityWhateverTheOrderOfInsertion)
{
    // Integer keys added in order, out of order, deleted and added again, beside float and
    // string keys of the same look: every key is found, counted and visited exactly once.
    ASSERT_TRUE(Run("local t = {}\n"
                    "t[2] <- \"two\"; t[0] <- \"zero\"; t[1] <- null; t[3] <- 3; t[-1] <- -1\n"
                    "t[1.0] <- \"float\"; t[\"1\"] <- \"string\"\n"
                    "delete t[0]; t[4] <- 4; delete t[3]; t[0] <- \"again\"; t[3] <- \"back\"\n"
                    "local seen = {}, n = 0\n"
                    "foreach (k, v in t) { assert(!(k in seen)); seen[k] <- v; n++ }\n"
                    "print(n + \" \" + t.len() + \" \" + (1 in t) + \" \" + t[1] + \" \" + t[1.0] + \" \" + t[\"1\"])\n"
                    "print(\" \" + t[0] + \" \" + t[2] + \" \" + t[3] + \" \" + t[4] + \" \" + t[-1] + \" \" + (5 in t))\n"
                    "local c = clone t; delete c[2]; c[2] <- 22\n"
                    "print(\" \" + c.len() + \" \" + t[2] + \" \" + c[2])"));
    EXPECT_EQ(g_printed, "8 8 true null float string again two back 4 -1 false 8 two 22");
}

std::string Repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

TEST_F(SquirrelLanguage, DeepButOrdinaryNestingCompilesAndRuns)
{
    // 200 levels of each form of nesting, and 1,000 nested blocks.
    const int n = 200;
    const std::pair<std::string, const char*> cases[] = {
        {"print(" + Repeat("(", n) + "1" + Repeat(")", n) + ")", "1"},
        {"print(" + Repeat("(1 + ", n) + "1" + Repeat(")", n) + ")", "201"},
        {"print(" + Repeat("-(", n) + "1" + Repeat(")", n) + ")", "1"},
        {"local t = " + Repeat("{a = ", n) + "7" + Repeat("}", n) +
             "; for (local i = 0; i < 200; i++) t = t.a; print(t)",
         "7"},
        {"local a = " + Repeat("[", n) + "7" + Repeat("]", n) +
             "; for (local i = 0; i < 200; i++) a = a[0]; print(a)",
         "7"},
        {"function f(x) { return x + 1 } print(" + Repeat("f(", n) + "0" + Repeat(")", n) + ")", "200"},
        {"local x = 0; " + Repeat("{ x++; ", 1000) + Repeat("}", 1000) + " print(x)", "1000"},
        {"local x = 0; " + Repeat("if (x < 1) ", n) + "print(\"in\")", "in"},
        {"local x = 0; " + Repeat("for (local i = 0; i < 1; i++) ", n) + "x++; print(x)", "1"},
    };
    for (const auto& [source, output] : cases)
    {
        SCOPED_TRACE(source.substr(0, 40));
        g_printed.clear();
        EXPECT_TRUE(Run(source)) << g_runtimeError;
        EXPECT_EQ(g_printed, output);
        EXPECT_EQ(g_compileErrors, 0);
    }
}

struct SCompileCase
{
    std::string m_source;
    const char* m_message;
    SQInteger m_line;
    SQInteger m_column;
};

TEST_F(SquirrelLanguage, CompileErrorsReportMessageLineAndColumnOnce)
{
    const SCompileCase cases[] = {
        {"local a = ;", "expression expected", 1, 11},
        {"x <- 1 +", "expression expected", 1, 9},
        {"\n\n  local s = \"abc", "unfinished string", 3, 17},
        {"local s = \"a\nb\"", "newline in a constant", 1, 13},
        {"if (1) {\n  local x = 1\n", "expected '}'", 3, 1},
        {"break", "'break' has to be in a loop block", 1, 6},
        {"switch (1) { case 1: continue }", "'continue' has to be in a loop block", 1, 31},
        {"class A { 1 }", "expected a class member", 1, 11},
        {"class A { x }", "expected '='", 1, 13},
        {"try { } catch e { }", "expected '('", 1, 15},
        {"try { } x = 1", "expected 'catch'", 1, 9},
        {"local 5 = 1", "expected identifier", 1, 7},
        {"1 = 2", "can't assign expression", 1, 3},
        {"local a = 1; a <- 2", "can't 'create' a local slot", 1, 19},
        {"local a = 09", "invalid octal number", 1, 12},
        {"local a = 0x", "expected hex digits after '0x'", 1, 13},
        {"local a = 0x10000000000000000", "too many digits for an Hex number", 1, 29},
        {"local a = 02000000000000000000000", "octal number too large", 1, 33},
        {"local a = 18446744073709551616", "integer number too large", 1, 31},
        {"local a = 1e", "exponent expected", 1, 13},
        {"x <- 1 2", "end of statement expected (; or lf)", 1, 8},
        {"function f(a = 1, b) {}", "expected '='", 1, 20},
        {"local c = 'ab'", "invalid character literal", 1, 15},
        {"local s = \"\\q\"", "unrecognised escaper char", 1, 14},
        {"/* open", "missing \"*/\" in comment", 1, 8},
        {"local a = $", "unexpected character", 1, 11},
        {std::string(5000, '(') + "1" + std::string(5000, ')'), "nesting too deep", 1, 0},
        {std::string(5000, '-') + "1", "nesting too deep", 1, 0},
        {std::string(5000, '{'), "nesting too deep", 1, 0},
        {"local a = " + std::string(3000, '[') , "nesting too deep", 1, 0},
        {std::string(100000, '(') + "1" + std::string(100000, ')'), "nesting too deep", 1, 0},
        {"local t = " + Repeat("{a = ", 100000), "nesting too deep", 1, 0},
    };
    for (const SCompileCase& c : cases)
    {
        SCOPED_TRACE(c.m_source.substr(0, 40));
        g_compileErrors = 0;
        EXPECT_FALSE(Run(c.m_source));
        EXPECT_EQ(g_compileErrors, 1);
        EXPECT_EQ(g_compileMessage, c.m_message);
        if (c.m_line)
        {
            EXPECT_EQ(g_line, c.m_line);
        }
        if (c.m_column)
        {
            EXPECT_EQ(g_column, c.m_column);
        }
        EXPECT_EQ(g_runtimeError, "");
        EXPECT_EQ(sq_gettop(m_vm), 0);
    }
}

TEST_F(SquirrelLanguage, CompileWithoutRaiseStaysSilent)
{
    EXPECT_EQ(sq_compilebuffer(m_vm, "local a = ;", 11, "quiet", SQFalse), SQ_ERROR);
    EXPECT_EQ(g_compileErrors, 0);
    sq_getlasterror(m_vm);
    const SQChar* text = nullptr;
    ASSERT_EQ(sq_getstring(m_vm, -1, &text), SQ_OK);
    EXPECT_STREQ(text, "expression expected (line 1, column 11)");
    sq_poptop(m_vm);
}
} // namespace

TEST_F(SquirrelLanguage, OnlyUncaughtErrorsReachTheHandlerOnce)
{
    EXPECT_TRUE(Run("try { throw 1 } catch (e) {} try { local x = {}.missing } catch (e) {}"));
    EXPECT_EQ(g_runtimeErrors, 0);

    // Rethrown from a handler, through a native that called back into script.
    EXPECT_FALSE(Run("function g() { try { throw 1 } catch (e) { throw \"again\" } }\n"
                     "[2, 1].sort(function(a, b) { g() })"));
    EXPECT_EQ(g_runtimeErrors, 1);
    EXPECT_EQ(g_runtimeError, "again");

    // The traps of the failed run are gone: a later error is not caught by them.
    g_runtimeErrors = 0;
    EXPECT_FALSE(Run("function h() { throw \"later\" } h()"));
    EXPECT_EQ(g_runtimeErrors, 1);
    EXPECT_EQ(g_runtimeError, "later");
}

TEST_F(SquirrelLanguage, MalformedTryIsACompileError)
{
    for (const char* source : {"try {}", "try {} catch {}", "try {} catch (1) {}", "try {} catch (e"})
    {
        SCOPED_TRACE(source);
        g_compileErrors = 0;
        EXPECT_FALSE(Run(source));
        EXPECT_EQ(g_compileErrors, 1);
    }
}
