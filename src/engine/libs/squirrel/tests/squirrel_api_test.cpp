// The host's view of the VM through the stack API: compile, bind, call, values, containers, the
// hooks and the memory balance.
#include "squirrel/sq_vm.h"
#include "squirrel/sqstdlib.h"
#include "squirrel/tests/test_hooks.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using namespace NZyrEngine::NSqTest;

int g_compileCalls = 0;
std::string g_compileSource;
SQInteger g_compileLine = 0;
SQInteger g_compileColumn = 0;

void CompileHook(HSQUIRRELVM, const SQChar*, const SQChar* source, SQInteger line, SQInteger column)
{
    ++g_compileCalls;
    g_compileSource = source;
    g_compileLine = line;
    g_compileColumn = column;
}

class SquirrelApi : public testing::Test
{
  protected:
    void SetUp() override
    {
        g_printed.clear();
        g_errorPrinted.clear();
        g_compileCalls = 0;
        m_vm = sq_open(2048);
        ASSERT_NE(m_vm, nullptr);
        sq_setprintfunc(m_vm, CapturePrint, CaptureErrorPrint);
        sq_setcompilererrorhandler(m_vm, CompileHook);
    }
    void TearDown() override
    {
        if (m_vm)
            sq_close(m_vm);
    }
    SQRESULT Compile(const char* source, const char* name = "s")
    {
        return sq_compilebuffer(m_vm, source, static_cast<SQInteger>(std::string(source).size()), name, SQTrue);
    }
    // Looks up a member of the root table and pushes it.
    SQRESULT PushRootMember(const char* name)
    {
        sq_pushroottable(m_vm);
        sq_pushstring(m_vm, name, -1);
        SQRESULT r = sq_get(m_vm, -2);
        sq_remove(m_vm, r == SQ_OK ? -2 : -1);
        return r;
    }

    HSQUIRRELVM m_vm = nullptr;
};

TEST_F(SquirrelApi, BoundMainFunctionCreatesSlotsInItsEnvironment)
{
    ASSERT_EQ(Compile("x <- 1"), SQ_OK);
    sq_newtable(m_vm); // the environment, kept at index 2
    sq_push(m_vm, -1);
    ASSERT_EQ(sq_bindenv(m_vm, 1), SQ_OK); // pops the copy, pushes the bound closure
    ASSERT_EQ(sq_gettop(m_vm), 3);
    ASSERT_EQ(sq_gettype(m_vm, 3), OT_CLOSURE);
    sq_push(m_vm, 2); // `this`
    ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
    EXPECT_EQ(sq_gettop(m_vm), 3); // the callee stays

    sq_pushstring(m_vm, "x", -1);
    ASSERT_EQ(sq_get(m_vm, 2), SQ_OK);
    SQInteger x = 0;
    ASSERT_EQ(sq_getinteger(m_vm, -1, &x), SQ_OK);
    EXPECT_EQ(x, 1);
    sq_poptop(m_vm);
    EXPECT_EQ(PushRootMember("x"), SQ_ERROR); // not in the root

    // Bound: even a call with the root as `this` writes into the environment.
    sq_push(m_vm, 3);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
    EXPECT_EQ(PushRootMember("x"), SQ_ERROR);
    EXPECT_EQ(sq_bindenv(m_vm, 1), SQ_ERROR); // an integer is no environment
}

TEST_F(SquirrelApi, SyntaxErrorCallsTheCompilerHookOnceWithItsPosition)
{
    SQInteger top = sq_gettop(m_vm);
    EXPECT_EQ(Compile("local a = ;"), SQ_ERROR);
    EXPECT_EQ(g_compileCalls, 1);
    EXPECT_EQ(g_compileSource, "s");
    EXPECT_EQ(g_compileLine, 1);
    EXPECT_EQ(g_compileColumn, 11);
    EXPECT_EQ(sq_gettop(m_vm), top);
}

TEST_F(SquirrelApi, RuntimeErrorReachesTheRootErrorHandlerOnce)
{
    ASSERT_EQ(PushRootMember("error"), SQ_OK);
    sq_seterrorhandler(m_vm);
    ASSERT_EQ(sq_gettop(m_vm), 0);
    ASSERT_EQ(Compile("function inner() { return 1 / 0 }\nfunction outer() { return [1].map(@(x) inner()) }\n"
                      "outer()"),
              SQ_OK);
    sq_pushroottable(m_vm);
    EXPECT_EQ(sq_call(m_vm, 1, SQTrue, SQTrue), SQ_ERROR);
    EXPECT_EQ(g_errorPrinted, "division by zero");
    EXPECT_EQ(sq_gettop(m_vm), 1);
    EXPECT_EQ(sq_gettype(m_vm, 1), OT_CLOSURE);

    // Without raising the handler stays silent but the error is kept.
    g_errorPrinted.clear();
    sq_pushroottable(m_vm);
    EXPECT_EQ(sq_call(m_vm, 1, SQFalse, SQFalse), SQ_ERROR);
    EXPECT_EQ(g_errorPrinted, "");
    sq_getlasterror(m_vm);
    const SQChar* text = nullptr;
    ASSERT_EQ(sq_getstring(m_vm, -1, &text), SQ_OK);
    EXPECT_STREQ(text, "division by zero");
}

TEST_F(SquirrelApi, NumbersReadBackWithTheirConversions)
{
    struct SCase
    {
        SQFloat m_value;
        SQInteger m_expected;
    };
    for (SCase c : {SCase{1.5f, 1}, SCase{-2.9f, -2}, SCase{1e30f, INT64_MAX}, SCase{-1e30f, INT64_MIN}})
    {
        sq_pushfloat(m_vm, c.m_value);
        SQInteger i = 0;
        EXPECT_EQ(sq_getinteger(m_vm, -1, &i), SQ_OK);
        EXPECT_EQ(i, c.m_expected) << c.m_value;
        sq_poptop(m_vm);
    }
    sq_pushstring(m_vm, "2", -1);
    SQInteger i = 7;
    EXPECT_EQ(sq_getinteger(m_vm, -1, &i), SQ_ERROR);
    EXPECT_EQ(i, 7);
    SQFloat f = 0;
    EXPECT_EQ(sq_getfloat(m_vm, -1, &f), SQ_ERROR);
    sq_pushinteger(m_vm, 3);
    ASSERT_EQ(sq_getfloat(m_vm, -1, &f), SQ_OK);
    EXPECT_EQ(f, 3.0f);
    sq_pushfloat(m_vm, 0.1f);
    ASSERT_EQ(sq_getfloat(m_vm, -1, &f), SQ_OK);
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", static_cast<double>(f));
    EXPECT_STREQ(text, "0.100000001490116");
    SQBool b = SQFalse;
    EXPECT_EQ(sq_getbool(m_vm, -1, &b), SQ_ERROR);
    sq_pushbool(m_vm, SQTrue);
    ASSERT_EQ(sq_getbool(m_vm, -1, &b), SQ_OK);
    EXPECT_EQ(b, SQTrue);
    int target = 0;
    sq_pushuserpointer(m_vm, &target);
    SQUserPointer p = nullptr;
    ASSERT_EQ(sq_getuserpointer(m_vm, -1, &p), SQ_OK);
    EXPECT_EQ(p, &target);
    sq_pushstring(m_vm, "abcdef", 3);
    const SQChar* s = nullptr;
    ASSERT_EQ(sq_getstring(m_vm, -1, &s), SQ_OK);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(sq_getsize(m_vm, -1), 3);
    EXPECT_EQ(sq_gettype(m_vm, -2), OT_USERPOINTER);
    EXPECT_EQ(sq_gettype(m_vm, 1), OT_STRING);
}

TEST_F(SquirrelApi, ContainersRefuseMissingSlotsAndResizeWithNulls)
{
    sq_newtable(m_vm);
    sq_pushstring(m_vm, "missing", -1);
    sq_pushinteger(m_vm, 1);
    EXPECT_EQ(sq_set(m_vm, 1), SQ_ERROR);
    EXPECT_EQ(sq_gettop(m_vm), 1);
    sq_pushstring(m_vm, "k", -1);
    sq_pushinteger(m_vm, 5);
    ASSERT_EQ(sq_newslot(m_vm, 1, SQFalse), SQ_OK);
    sq_pushstring(m_vm, "k", -1);
    sq_pushinteger(m_vm, 6);
    EXPECT_EQ(sq_set(m_vm, 1), SQ_OK);
    EXPECT_EQ(sq_getsize(m_vm, 1), 1);
    sq_pushstring(m_vm, "absent", -1);
    EXPECT_EQ(sq_deleteslot(m_vm, 1, SQTrue), SQ_ERROR);
    sq_pushstring(m_vm, "k", -1);
    ASSERT_EQ(sq_deleteslot(m_vm, 1, SQTrue), SQ_OK);
    SQInteger removed = 0;
    ASSERT_EQ(sq_getinteger(m_vm, -1, &removed), SQ_OK);
    EXPECT_EQ(removed, 6);
    sq_settop(m_vm, 0);

    sq_newarray(m_vm, 0);
    for (SQInteger i = 10; i < 13; ++i)
    {
        sq_pushinteger(m_vm, i);
        ASSERT_EQ(sq_arrayappend(m_vm, 1), SQ_OK);
    }
    sq_pushinteger(m_vm, 5);
    EXPECT_EQ(sq_get(m_vm, 1), SQ_ERROR);
    EXPECT_EQ(sq_gettop(m_vm), 1);
    sq_pushinteger(m_vm, 2);
    ASSERT_EQ(sq_get(m_vm, 1), SQ_OK);
    SQInteger v = 0;
    ASSERT_EQ(sq_getinteger(m_vm, -1, &v), SQ_OK);
    EXPECT_EQ(v, 12);
    sq_poptop(m_vm);
    ASSERT_EQ(sq_arrayresize(m_vm, 1, 6), SQ_OK);
    EXPECT_EQ(sq_getsize(m_vm, 1), 6);
    for (SQInteger i = 3; i < 6; ++i)
    {
        sq_pushinteger(m_vm, i);
        ASSERT_EQ(sq_get(m_vm, 1), SQ_OK);
        EXPECT_EQ(sq_gettype(m_vm, -1), OT_NULL);
        sq_poptop(m_vm);
    }
    EXPECT_EQ(sq_arrayresize(m_vm, 1, -1), SQ_ERROR);
    EXPECT_EQ(sq_arrayresize(m_vm, 1, SQInteger(1) << 40), SQ_ERROR);
    EXPECT_EQ(sq_getsize(m_vm, 1), 6);

    // sq_next walks the array, then a table, pushing key and value.
    sq_pushnull(m_vm);
    SQInteger sum = 0;
    int steps = 0;
    while (SQ_SUCCEEDED(sq_next(m_vm, 1)))
    {
        SQInteger key = -1, value = 0;
        ASSERT_EQ(sq_getinteger(m_vm, -2, &key), SQ_OK);
        EXPECT_EQ(key, steps);
        if (SQ_SUCCEEDED(sq_getinteger(m_vm, -1, &value)))
            sum += value;
        sq_pop(m_vm, 2);
        ++steps;
    }
    EXPECT_EQ(steps, 6);
    EXPECT_EQ(sum, 33);
    ASSERT_EQ(sq_clear(m_vm, 1), SQ_OK);
    EXPECT_EQ(sq_getsize(m_vm, 1), 0);
}

// Adds a native closure to the root table of vm.
void RegisterNative(HSQUIRRELVM vm, const char* name, SQFUNCTION function)
{
    sq_pushroottable(vm);
    sq_pushstring(vm, name, -1);
    sq_newclosure(vm, function, 0);
    ASSERT_EQ(sq_newslot(vm, -3, SQFalse), SQ_OK);
    sq_poptop(vm);
}

SQInteger NativeAdd(HSQUIRRELVM v)
{
    SQInteger a = 0, b = 0;
    if (sq_gettop(v) != 3 || SQ_FAILED(sq_getinteger(v, 2, &a)) || SQ_FAILED(sq_getinteger(v, 3, &b)))
        return sq_throwerror(v, "add needs two integers");
    sq_pushinteger(v, a + b);
    return 1;
}

SQInteger NativeNothing(HSQUIRRELVM) { return 0; }

// Calls the script closure given as its argument with 20 and 22, returning what it returns.
SQInteger NativeCallBack(HSQUIRRELVM v)
{
    sq_push(v, 2);
    sq_pushroottable(v);
    sq_pushinteger(v, 20);
    sq_pushinteger(v, 22);
    if (SQ_FAILED(sq_call(v, 3, SQTrue, SQFalse)))
        return SQ_ERROR;
    return 1;
}

// What sq_getargobj gives a native for indexes 0 to 4, as "type:payload" or "-" where it fails.
std::string g_argViews;

SQInteger NativeArgViews(HSQUIRRELVM v)
{
    g_argViews.clear();
    for (SQInteger idx = 0; idx <= 4; ++idx)
    {
        HSQOBJECT arg;
        arg._type = OT_BOOL;
        if (SQ_FAILED(sq_getargobj(v, idx, &arg)))
            g_argViews += arg._type == OT_NULL ? "- " : "?? ";
        else if (arg._type == OT_INTEGER)
        {
            SQInteger n = 0;
            std::memcpy(&n, &arg._bits, sizeof(n));
            g_argViews += "i:" + std::to_string(n) + " ";
        }
        else
            g_argViews += std::string(arg._type == OT_TABLE ? "t" : arg._type == OT_NULL ? "n" : "o") + " ";
    }
    return 0;
}

// A native sees only its own call's values through sq_getargobj: `this` at 1, then the arguments, and a failed read
// (null) for index 0 and past the last argument, however much the caller holds below or the native pushes above.
TEST_F(SquirrelApi, ArgumentReadsSeeOnlyTheCallsOwnValues)
{
    RegisterNative(m_vm, "views", NativeArgViews);
    const struct
    {
        const char* m_call;
        const char* m_views;
    } cases[] = {
        {"local a = 1, b = 2, c = 3; views(7, null)", "- t i:7 n - "},
        {"views()", "- t - - - "},
        {"views(1, 2, 3)", "- t i:1 i:2 i:3 "},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(Compile(c.m_call), SQ_OK) << c.m_call;
        sq_pushroottable(m_vm);
        ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK) << c.m_call;
        EXPECT_EQ(g_argViews, c.m_views) << c.m_call;
        sq_settop(m_vm, 0);
    }
}

TEST_F(SquirrelApi, ScriptAndNativeClosuresCallEachOther)
{
    ASSERT_EQ(PushRootMember("error"), SQ_OK);
    sq_seterrorhandler(m_vm);
    const struct
    {
        const char* m_name;
        SQFUNCTION m_function;
    } natives[] = {{"add", NativeAdd}, {"nothing", NativeNothing}, {"callback", NativeCallBack}};
    for (const auto& n : natives)
        RegisterNative(m_vm, n.m_name, n.m_function);
    ASSERT_EQ(Compile("print(add(40, 2) + \" \" + nothing() + \" \" + callback(@(a, b) a + b))\n"
                      "function twice(x) { return x * 2 }"),
              SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
    EXPECT_EQ(g_printed, "42 null 42");
    sq_settop(m_vm, 0);

    // The host calls a script function it finds in the root.
    ASSERT_EQ(PushRootMember("twice"), SQ_OK);
    sq_pushroottable(m_vm);
    sq_pushinteger(m_vm, 21);
    ASSERT_EQ(sq_call(m_vm, 2, SQTrue, SQTrue), SQ_OK);
    SQInteger r = 0;
    ASSERT_EQ(sq_getinteger(m_vm, -1, &r), SQ_OK);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(sq_gettop(m_vm), 2);
    sq_settop(m_vm, 0);

    // A native's error becomes the script's runtime error.
    ASSERT_EQ(Compile("add(1, \"x\")"), SQ_OK);
    sq_pushroottable(m_vm);
    EXPECT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_ERROR);
    EXPECT_EQ(g_errorPrinted, "add needs two integers");
}

// Pushes n strings (growing the stack well past its first size), then returns n, or raises an
// error with its values still pushed when n is negative.
SQInteger NativeGrow(HSQUIRRELVM v)
{
    SQInteger n = 0;
    if (SQ_FAILED(sq_getinteger(v, 2, &n)))
        return sq_throwerror(v, "grow needs an integer");
    for (SQInteger i = 0; i < (n < 0 ? 3000 : n); ++i)
        sq_pushstring(v, "filler", -1);
    if (n < 0)
        return sq_throwerror(v, "grown and failed");
    sq_pushinteger(v, n);
    return 1;
}

TEST_F(SquirrelApi, NativesThatMoveTheStackLeaveTheRunningScriptIntact)
{
    // The loop keeps its view of the stack in locals: after each native call that reallocates the
    // stack, or calls back into script that recurses deeply, its locals and partial results must
    // read from the new stack, and a caught error must leave the top where the try block began.
    HSQUIRRELVM small = sq_open(64);
    ASSERT_NE(small, nullptr);
    const struct
    {
        const char* m_name;
        SQFUNCTION m_function;
    } natives[] = {{"grow", NativeGrow}, {"callback", NativeCallBack}};
    for (const auto& n : natives)
        RegisterNative(small, n.m_name, n.m_function);
    const char* script = "function deep(n) { return n == 0 ? 0 : 1 + deep(n - 1) }\n"
                         "local text = \"abc\", list = [1, 2], total = 0\n"
                         "for (local i = 0; i < 4; i++) {\n"
                         "    total += 1 + grow(2000 * (i + 1)) + callback(@(a, b) deep(300 * (i + 1)) + a + b)\n"
                         "    try { total += grow(-1) } catch (e) { total += e.len() }\n"
                         "}\n"
                         "return total + text.len() + list.len() + callback(@(a, b) a * b)";
    ASSERT_EQ(sq_compilebuffer(small, script, static_cast<SQInteger>(std::strlen(script)), "grow", SQTrue), SQ_OK);
    sq_pushroottable(small);
    ASSERT_EQ(sq_call(small, 1, SQTrue, SQTrue), SQ_OK);
    SQInteger total = 0;
    ASSERT_EQ(sq_getinteger(small, -1, &total), SQ_OK);
    // Per pass: 1 + 2000(i+1) + 300(i+1) + 42 + 16 ("grown and failed"); then 3 + 2 + 440.
    const SQInteger expected = 4 * (1 + 42 + 16) + 2300 * (1 + 2 + 3 + 4) + 3 + 2 + 440;
    EXPECT_EQ(total, expected);
    EXPECT_EQ(sq_gettop(small), 2); // the main closure and its result
    sq_close(small);
}

// Returns how many values the call gave it, `this` included.
SQInteger NativeCount(HSQUIRRELVM v)
{
    sq_pushinteger(v, sq_gettop(v));
    return 1;
}

// Script calls natives with values of the caller still on the stack below them: each native sees exactly its own
// call's values, and the caller's locals and partial results hold after natives that move the stack (directly or by
// calling back into deep script), that raise errors after pushing values, or that are given too few arguments.
TEST_F(SquirrelApi, NativeCallsAmidPartialResultsSeeTheirOwnValuesAndKeepTheCallers)
{
    HSQUIRRELVM small = sq_open(64);
    ASSERT_NE(small, nullptr);
    sq_setprintfunc(small, CapturePrint, CaptureErrorPrint);
    const struct
    {
        const char* m_name;
        SQFUNCTION m_function;
    } natives[] = {{"count", NativeCount}, {"grow", NativeGrow}, {"callback", NativeCallBack}, {"add", NativeAdd}};
    for (const auto& n : natives)
        RegisterNative(small, n.m_name, n.m_function);
    const struct
    {
        const char* m_script;
        const char* m_result;
    } cases[] = {
        {"return \"\" + (count() + count(1) * 10 + count(1, 2) * 100 + count(1, 2, 3, 4, 5) * 1000)", "6321"},
        {"local t = [1, 2]; local r = 5 + count(t, t, t); return \"\" + (r + t.len())", "11"},
        // The stack moves under the partial sum 7 and the local s; the next call starts from the new stack.
        {"local s = \"abc\"; return \"\" + (7 + grow(3000) + count(1, 2) + s.len())", "3013"},
        {"local s = \"ab\"; return \"\" + (1 + callback(@(a, b) grow(2500) + count(a, b) + a + b) + s.len())",
         "2548"},
        // A native call nested in a native's call back into script, then the outer call's values.
        {"return \"\" + (count(callback(@(a, b) count(a, b, add(a, b))), 9) * 100 + count())", "301"},
        {"local x = 3; try { grow(-1) } catch (e) { return \"\" + (x + count(x) + e.len()) }", "21"},
        {"local x = \"k\"; try { return add(1) } catch (e) { return x + e + count(1, 2) }", "kadd needs two integers3"},
        {"local x = \"k\"; try { return add() } catch (e) { return x + e }", "kadd needs two integers"},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(sq_compilebuffer(small, c.m_script, static_cast<SQInteger>(std::strlen(c.m_script)), "c", SQTrue),
                  SQ_OK)
            << c.m_script;
        sq_pushroottable(small);
        ASSERT_EQ(sq_call(small, 1, SQTrue, SQTrue), SQ_OK) << c.m_script;
        const SQChar* text = nullptr;
        ASSERT_EQ(sq_getstring(small, -1, &text), SQ_OK) << c.m_script;
        EXPECT_STREQ(text, c.m_result) << c.m_script;
        EXPECT_EQ(sq_gettop(small), 2) << c.m_script; // the main closure and its result
        sq_settop(small, 0);
    }
    sq_close(small);
}

// Returns the member "name" of the call's `this`.
SQInteger NativeThisName(HSQUIRRELVM v)
{
    sq_pushstring(v, "name", -1);
    if (SQ_FAILED(sq_get(v, 1)))
        return sq_throwerror(v, "this has no name");
    return 1;
}

TEST_F(SquirrelApi, NativeBoundToAnEnvironmentSeesItAsThisWhenScriptCallsIt)
{
    RegisterNative(m_vm, "thisname", NativeThisName);
    ASSERT_EQ(Compile("::name <- \"root\"\n"
                      "local f = thisname.bindenv({ name = \"env\" })\n"
                      "local s = \"\"\n"
                      "for (local i = 0; i < 3; i++) s += f() + thisname()\n"
                      "return s"),
              SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQTrue, SQTrue), SQ_OK);
    const SQChar* text = nullptr;
    ASSERT_EQ(sq_getstring(m_vm, -1, &text), SQ_OK);
    EXPECT_STREQ(text, "envrootenvrootenvroot");
}

TEST_F(SquirrelApi, StackOperationsKeepOrder)
{
    for (SQInteger i = 1; i <= 5; ++i)
        sq_pushinteger(m_vm, i);
    sq_remove(m_vm, 2);  // 1 3 4 5
    sq_remove(m_vm, -1); // 1 3 4
    sq_push(m_vm, 1);    // 1 3 4 1
    ASSERT_EQ(sq_gettop(m_vm), 4);
    SQInteger expected[] = {1, 3, 4, 1};
    for (SQInteger i = 0; i < 4; ++i)
    {
        SQInteger value = 0;
        ASSERT_EQ(sq_getinteger(m_vm, i + 1, &value), SQ_OK);
        EXPECT_EQ(value, expected[i]);
    }
    sq_settop(m_vm, 6);
    EXPECT_EQ(sq_gettype(m_vm, 6), OT_NULL);
    sq_pop(m_vm, 4);
    EXPECT_EQ(sq_gettop(m_vm), 2);
    EXPECT_EQ(sq_gettype(m_vm, 9), OT_NULL); // outside the stack reads as null
    SQInteger value = 0;
    EXPECT_EQ(sq_getinteger(m_vm, 9, &value), SQ_ERROR);
    sq_poptop(m_vm);
    EXPECT_EQ(sq_gettop(m_vm), 1);
    EXPECT_EQ(sq_call(m_vm, 1, SQFalse, SQFalse), SQ_ERROR); // nothing to call

    // Thousands of host pushes grow the stack.
    for (int i = 0; i < 10000; ++i)
        sq_pushinteger(m_vm, i);
    EXPECT_EQ(sq_gettop(m_vm), 10001);
    ASSERT_EQ(sq_getinteger(m_vm, -1, &value), SQ_OK);
    EXPECT_EQ(value, 9999);
}

TEST_F(SquirrelApi, PushingAStackSlotOntoAFullStackPushesItsValue)
{
    // The VM's own pushes take values straight from its slots; growing the stack moves them.
    NZyrEngine::CSqVm* vm = m_vm;
    for (int copy = 0; copy < 2; ++copy)
    {
        sq_settop(m_vm, 0);
        sq_pushstring(m_vm, "kept", -1);
        while (vm->m_top < static_cast<SQInteger>(vm->m_stack.size()))
            sq_pushinteger(m_vm, 7);
        const SQInteger top = sq_gettop(m_vm);
        NZyrEngine::SSqValue& first = vm->At(1);
        if (copy == 0)
            vm->Push(first);
        else
            vm->Push(static_cast<NZyrEngine::SSqValue&&>(first)); // leaves its slot null
        ASSERT_EQ(sq_gettop(m_vm), top + 1);
        const SQChar* text = nullptr;
        ASSERT_EQ(sq_getstring(m_vm, -1, &text), SQ_OK);
        EXPECT_STREQ(text, "kept");
        EXPECT_EQ(sq_gettype(m_vm, 1), copy == 0 ? OT_STRING : OT_NULL);
    }
}

TEST_F(SquirrelApi, PopCountsOutOfRangeStopAtTheEndsOfTheStack)
{
    struct SCase
    {
        SQInteger pop;
        SQInteger topAfter;
    };
    // From three values: a count of none or below it drops nothing, one past the values drops them all.
    const SCase cases[] = {{0, 3}, {-1, 3}, {-1000, 3}, {2, 1}, {3, 0}, {7, 0}};
    for (const SCase& c : cases)
    {
        sq_settop(m_vm, 0);
        sq_newtable(m_vm);
        sq_pushinteger(m_vm, 2);
        sq_pushstring(m_vm, "three", -1);
        sq_pop(m_vm, c.pop);
        EXPECT_EQ(sq_gettop(m_vm), c.topAfter) << c.pop;
        // The slots above the top are empty: a value pushed next is the only one there.
        sq_pushinteger(m_vm, 9);
        EXPECT_EQ(sq_gettop(m_vm), c.topAfter + 1) << c.pop;
    }
}

TEST_F(SquirrelApi, OneNameReadFromManyTablesFindsEachTablesOwnSlot)
{
    // Tables of different sizes all hold "x" (and "y" in some), each at its own slot; reads alternate between the
    // tables, and a table changes under a name that was just found in it (removed, added back, grown past it).
    constexpr int kTables = 6;
    const int fillers[kTables] = {0, 1, 3, 6, 20, 100};
    for (int t = 0; t < kTables; ++t)
    {
        sq_newtable(m_vm);
        for (int i = 0; i < fillers[t]; ++i)
        {
            const std::string key = "k" + std::to_string(i);
            sq_pushstring(m_vm, key.c_str(), -1);
            sq_pushinteger(m_vm, -1);
            ASSERT_EQ(sq_newslot(m_vm, -3, SQFalse), SQ_OK);
        }
        sq_pushstring(m_vm, "x", -1);
        sq_pushinteger(m_vm, t);
        ASSERT_EQ(sq_newslot(m_vm, -3, SQFalse), SQ_OK);
        if (t % 2 == 0)
        {
            sq_pushstring(m_vm, "y", -1);
            sq_pushinteger(m_vm, 10 * t);
            ASSERT_EQ(sq_newslot(m_vm, -3, SQFalse), SQ_OK);
        }
    }
    // The value of name in the table at stack index t + 1, or -100 when the read fails.
    auto read = [this](int t, const char* name) {
        sq_pushstring(m_vm, name, -1);
        if (SQ_FAILED(sq_get(m_vm, t + 1)))
            return SQInteger(-100);
        SQInteger value = -200;
        (void)sq_getinteger(m_vm, -1, &value);
        sq_poptop(m_vm);
        return value;
    };
    for (int round = 0; round < 3; ++round)
        for (int t = 0; t < kTables; ++t)
        {
            EXPECT_EQ(read(t, "x"), t) << "table " << t;
            EXPECT_EQ(read(t, "y"), t % 2 == 0 ? 10 * t : -100) << "table " << t;
        }
    EXPECT_EQ(sq_gettop(m_vm), kTables);

    // Table 3: "x" goes, then comes back after the table has grown.
    sq_pushstring(m_vm, "x", -1);
    ASSERT_EQ(sq_deleteslot(m_vm, 4, SQFalse), SQ_OK);
    EXPECT_EQ(read(3, "x"), -100);
    EXPECT_EQ(read(4, "x"), 4);
    for (int i = 0; i < 40; ++i)
    {
        const std::string key = "g" + std::to_string(i);
        sq_pushstring(m_vm, key.c_str(), -1);
        sq_pushinteger(m_vm, i);
        ASSERT_EQ(sq_newslot(m_vm, 4, SQFalse), SQ_OK);
    }
    EXPECT_EQ(read(3, "x"), -100);
    sq_pushstring(m_vm, "x", -1);
    sq_pushinteger(m_vm, 33);
    ASSERT_EQ(sq_newslot(m_vm, 4, SQFalse), SQ_OK);
    for (int t = 0; t < kTables; ++t)
        EXPECT_EQ(read(t, "x"), t == 3 ? 33 : t) << "table " << t;
    EXPECT_EQ(read(3, "g39"), 39);

    // Scripts read names the same way: members of several tables and globals through a table `this`.
    ASSERT_EQ(Compile("local ts = [];"
                      "for (local n = 0; n < 5; n += 1) { local t = {}; for (local i = 0; i < n * 4; i += 1) t[\"f\" + i] <- i;"
                      "  t.x <- n; ts.append(t); }"
                      "local s = 0;"
                      "for (local r = 0; r < 3; r += 1) foreach (t in ts) s += t.x + (\"f2\" in t ? t.f2 : 0);"
                      "delete ts[4].x; s += (\"x\" in ts[4]) ? 1000 : 0;"
                      "local c = { a = 1, b = 2 }; c.clear(); s += (\"a\" in c) ? 1000 : 0;"
                      "c.b <- 5; s += c.b + ((\"a\" in c) ? 1000 : 0);"
                      "local copy = clone ts[3]; copy.x += 100; s += copy.x + copy.f7 - ts[3].x;"
                      "return s;"),
              SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQTrue, SQTrue), SQ_OK);
    SQInteger sum = 0;
    ASSERT_EQ(sq_getinteger(m_vm, -1, &sum), SQ_OK);
    // f2 is in the four tables with fillers; the cleared table has b alone; the copy has its own x and every f.
    EXPECT_EQ(sum, 3 * (0 + 1 + 2 + 3 + 4) + 3 * 4 * 2 + 5 + 100 + 7);
}

TEST_F(SquirrelApi, FunctionCalledByTheHostRunsOnAfterDroppingItsOwnName)
{
    // The only reference left to the running function is the host's stack slot below its frame, while the call
    // grows the stack far past its first size.
    ASSERT_EQ(Compile("function f(n) { delete ::f; return deep(n) }"
                      "function deep(n) { local t = [n, n]; return n == 0 ? 0 : 1 + deep(n - 1) }"),
              SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
    sq_settop(m_vm, 0);
    for (SQInteger depth : {0, 3, 1500})
    {
        sq_pushroottable(m_vm);
        sq_pushstring(m_vm, "f", -1);
        ASSERT_EQ(sq_get(m_vm, -2), SQ_OK);
        sq_remove(m_vm, -2);
        sq_pushroottable(m_vm);
        sq_pushinteger(m_vm, depth);
        ASSERT_EQ(sq_call(m_vm, 2, SQTrue, SQTrue), SQ_OK) << depth;
        SQInteger result = -1;
        ASSERT_EQ(sq_getinteger(m_vm, -1, &result), SQ_OK);
        EXPECT_EQ(result, depth);
        EXPECT_EQ(sq_gettype(m_vm, -2), OT_CLOSURE); // the callee stays below its result
        EXPECT_EQ(PushRootMember("f"), SQ_ERROR);    // and the name is gone
        sq_settop(m_vm, 0);
        // Put it back for the next round.
        ASSERT_EQ(Compile("function f(n) { delete ::f; return deep(n) }"), SQ_OK);
        sq_pushroottable(m_vm);
        ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
        sq_settop(m_vm, 0);
    }
}

TEST_F(SquirrelApi, StringsPushedFromOneBufferFollowItsBytes)
{
    // Strings pushed from one address are remembered by it; a buffer that changes, dies or is cut must
    // still give its current bytes.
    char buffer[48];
    struct SStep
    {
        const char* m_text;
        SQInteger m_length; // -1: up to the NUL
        const char* m_expected;
    };
    // Texts of one length that differ in one byte, at the start, the middle or the end of names of 7, 10, 24,
    // 32 and 33 bytes, follow each other.
    const SStep steps[] = {
        {"alpha", -1, "alpha"},
        {"alpha", -1, "alpha"},
        {"alphb", -1, "alphb"},
        {"alpha", 3, "alp"},
        {"beta", -1, "beta"},
        {"", -1, ""},
        {"alpha", -1, "alpha"},
        {"abcdefg", -1, "abcdefg"},
        {"abcdexg", -1, "abcdexg"},
        {"xbcdexg", -1, "xbcdexg"},
        {"rotation.x", -1, "rotation.x"},
        {"rotation.y", -1, "rotation.y"},
        {"velocity_of_the_wheel_17", -1, "velocity_of_the_wheel_17"},
        {"velocity_of_thx_wheel_17", -1, "velocity_of_thx_wheel_17"},
        {"velocity_of_thx_wheel_18", -1, "velocity_of_thx_wheel_18"},
        {"velocity_of_thx_wheel_18", 23, "velocity_of_thx_wheel_1"},
        {"a_name_of_exactly_thirty_two_by_", -1, "a_name_of_exactly_thirty_two_by_"},
        {"a_name_of_exactly_thirty_two_by_", -1, "a_name_of_exactly_thirty_two_by_"},
        {"a_name_of_exactly_thirty_twx_by_", -1, "a_name_of_exactly_thirty_twx_by_"},
        {"a_name_of_thirty_three_bytes_abcd", -1, "a_name_of_thirty_three_bytes_abcd"},
        {"a_name_of_thirty_three_bytes_abce", -1, "a_name_of_thirty_three_bytes_abce"},
    };
    // First each string dies after its push (nothing else holds it), so the next push must not reach it; then
    // each stays on the stack, so the next push finds the live string of the old bytes at the same address.
    for (const bool keep : {false, true})
    {
        const SQInteger top = sq_gettop(m_vm);
        for (const SStep& step : steps)
        {
            std::strcpy(buffer, step.m_text);
            sq_pushstring(m_vm, buffer, step.m_length);
            const SQChar* text = nullptr;
            ASSERT_EQ(sq_getstring(m_vm, -1, &text), SQ_OK);
            EXPECT_STREQ(text, step.m_expected) << (keep ? "kept" : "dropped");
            if (!keep)
                sq_poptop(m_vm);
        }
        sq_settop(m_vm, top);
    }
    // Two addresses with equal bytes give one string, so it keys one table slot.
    char other[16];
    std::strcpy(buffer, "key");
    std::strcpy(other, "key");
    sq_newtable(m_vm);
    sq_pushstring(m_vm, buffer, -1);
    sq_pushinteger(m_vm, 1);
    ASSERT_EQ(sq_newslot(m_vm, -3, SQFalse), SQ_OK);
    sq_pushstring(m_vm, other, -1);
    ASSERT_EQ(sq_get(m_vm, -2), SQ_OK);
    SQInteger value = 0;
    ASSERT_EQ(sq_getinteger(m_vm, -1, &value), SQ_OK);
    EXPECT_EQ(value, 1);
}

TEST_F(SquirrelApi, ForeignPointersAndConstTable)
{
    int mine = 0, shared = 0;
    EXPECT_EQ(sq_getforeignptr(m_vm), nullptr);
    sq_setforeignptr(m_vm, &mine);
    sq_setsharedforeignptr(m_vm, &shared);
    EXPECT_EQ(sq_getforeignptr(m_vm), &mine);
    EXPECT_EQ(sq_getsharedforeignptr(m_vm), &shared);
    EXPECT_EQ(sq_getvmstate(m_vm), SQ_VMSTATE_IDLE);
    sq_pushconsttable(m_vm);
    EXPECT_EQ(sq_gettype(m_vm, -1), OT_TABLE);
    ASSERT_EQ(Compile("print(getconsttable() == getconsttable() && getroottable() != getconsttable())"), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
    EXPECT_EQ(g_printed, "true");
}

TEST_F(SquirrelApi, ConstantAddedByTheHostReachesOnlyLaterPrograms)
{
    const char* source = "result <- kpi";
    ASSERT_EQ(Compile(source), SQ_OK); // compiled before the constant exists: a name lookup

    sq_pushconsttable(m_vm);
    sq_pushstring(m_vm, "kpi", -1);
    sq_pushfloat(m_vm, 3.1415927f);
    ASSERT_EQ(sq_newslot(m_vm, -3, SQFalse), SQ_OK);
    sq_poptop(m_vm);

    sq_pushroottable(m_vm);
    EXPECT_TRUE(SQ_FAILED(sq_call(m_vm, 1, SQFalse, SQFalse)));
    sq_poptop(m_vm);

    ASSERT_EQ(Compile(source), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
    sq_poptop(m_vm);
    ASSERT_EQ(PushRootMember("result"), SQ_OK);
    ASSERT_EQ(sq_gettype(m_vm, -1), OT_FLOAT);
    SQFloat value = 0;
    ASSERT_EQ(sq_getfloat(m_vm, -1, &value), SQ_OK);
    EXPECT_EQ(value, 3.1415927f);
}

TEST_F(SquirrelApi, MalformedConstantsAreCompileErrors)
{
    for (const char* source : {"const = 1", "const A", "const A = x", "const A = -\"s\"", "enum E { 1 }",
                               "enum E { A", "enum E { A } local v = E.B", "enum E { A } local v = E"})
    {
        SCOPED_TRACE(source);
        g_compileCalls = 0;
        EXPECT_TRUE(SQ_FAILED(Compile(source)));
        EXPECT_EQ(g_compileCalls, 1);
    }
    EXPECT_EQ(sq_gettop(m_vm), 0);
}

TEST_F(SquirrelApi, CallingAClassMakesAnInstanceWithFixedMembers)
{
    ASSERT_EQ(Compile("class Box { size = 0; constructor(s) { size = s * 2 } } Plain <- class { v = 1 }"), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
    sq_settop(m_vm, 0);

    ASSERT_EQ(PushRootMember("Box"), SQ_OK);
    EXPECT_EQ(sq_getsize(m_vm, -1), 0);
    sq_pushroottable(m_vm); // `this` of the call: replaced by the new instance
    sq_pushinteger(m_vm, 21);
    ASSERT_EQ(sq_call(m_vm, 2, SQTrue, SQTrue), SQ_OK);
    ASSERT_EQ(sq_gettype(m_vm, -1), OT_INSTANCE);
    EXPECT_EQ(sq_getsize(m_vm, -1), 0);
    sq_pushstring(m_vm, "size", -1);
    ASSERT_EQ(sq_get(m_vm, -2), SQ_OK);
    SQInteger size = 0;
    ASSERT_EQ(sq_getinteger(m_vm, -1, &size), SQ_OK);
    EXPECT_EQ(size, 42);
    sq_poptop(m_vm);

    sq_pushstring(m_vm, "extra", -1);
    sq_pushinteger(m_vm, 1);
    EXPECT_TRUE(SQ_FAILED(sq_newslot(m_vm, -3, SQFalse)));
    sq_pushstring(m_vm, "size", -1);
    EXPECT_TRUE(SQ_FAILED(sq_deleteslot(m_vm, -2, SQFalse)));
    sq_pushstring(m_vm, "size", -1);
    sq_pushinteger(m_vm, 5);
    EXPECT_EQ(sq_set(m_vm, -3), SQ_OK);
    sq_pushstring(m_vm, "size", -1);
    ASSERT_EQ(sq_get(m_vm, -2), SQ_OK);
    ASSERT_EQ(sq_getinteger(m_vm, -1, &size), SQ_OK);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(sq_gettop(m_vm), 3); // class, instance, value

    // A class with an instance is closed to new members; a class without one takes them,
    // static ones included.
    sq_pushstring(m_vm, "later", -1);
    sq_pushinteger(m_vm, 1);
    EXPECT_TRUE(SQ_FAILED(sq_newslot(m_vm, 1, SQFalse)));
    sq_settop(m_vm, 0);
    ASSERT_EQ(PushRootMember("Plain"), SQ_OK);
    sq_pushstring(m_vm, "shared", -1);
    sq_pushinteger(m_vm, 9);
    EXPECT_EQ(sq_newslot(m_vm, 1, SQTrue), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQTrue, SQTrue), SQ_OK);
    sq_pushstring(m_vm, "shared", -1);
    ASSERT_EQ(sq_get(m_vm, -2), SQ_OK);
    ASSERT_EQ(sq_getinteger(m_vm, -1, &size), SQ_OK);
    EXPECT_EQ(size, 9);
    sq_poptop(m_vm);
    // Static members live in the class: the instance cannot set them.
    sq_pushstring(m_vm, "shared", -1);
    sq_pushinteger(m_vm, 10);
    EXPECT_TRUE(SQ_FAILED(sq_set(m_vm, -3)));
}

TEST_F(SquirrelApi, GeneratorOnTheStackResumesToEachYieldThenFails)
{
    ASSERT_EQ(Compile("function steps() { yield 10; yield 20 }"), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
    sq_settop(m_vm, 0);
    ASSERT_EQ(PushRootMember("steps"), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQTrue, SQTrue), SQ_OK);
    ASSERT_EQ(sq_gettype(m_vm, -1), OT_GENERATOR);
    sq_remove(m_vm, 1);

    for (SQInteger expected : {10, 20})
    {
        ASSERT_EQ(sq_resume(m_vm, SQTrue, SQTrue), SQ_OK);
        SQInteger value = 0;
        ASSERT_EQ(sq_getinteger(m_vm, -1, &value), SQ_OK);
        EXPECT_EQ(value, expected);
        sq_poptop(m_vm);
        EXPECT_EQ(sq_gettop(m_vm), 1);
    }
    ASSERT_EQ(sq_resume(m_vm, SQFalse, SQTrue), SQ_OK); // runs to the end
    EXPECT_TRUE(SQ_FAILED(sq_resume(m_vm, SQTrue, SQFalse)));
    EXPECT_EQ(sq_gettop(m_vm), 1);
    sq_pushinteger(m_vm, 3);
    EXPECT_TRUE(SQ_FAILED(sq_resume(m_vm, SQTrue, SQFalse)));
}

TEST_F(SquirrelApi, ResurrectedCycleLivesOnInTheArrayTheHostKeeps)
{
    ASSERT_EQ(Compile("local a = {}; a.me <- a; a = null"), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
    sq_settop(m_vm, 0);

    sq_pushroottable(m_vm);
    sq_pushstring(m_vm, "leaked", -1);
    ASSERT_EQ(sq_resurrectunreachable(m_vm), SQ_OK);
    ASSERT_EQ(sq_gettype(m_vm, -1), OT_ARRAY);
    ASSERT_EQ(sq_getsize(m_vm, -1), 1);
    sq_pushinteger(m_vm, 0);
    ASSERT_EQ(sq_get(m_vm, -2), SQ_OK);
    EXPECT_EQ(sq_gettype(m_vm, -1), OT_TABLE);
    sq_poptop(m_vm);
    ASSERT_EQ(sq_newslot(m_vm, 1, SQFalse), SQ_OK);

    ASSERT_EQ(sq_resurrectunreachable(m_vm), SQ_OK);
    EXPECT_EQ(sq_gettype(m_vm, -1), OT_NULL);
    EXPECT_EQ(sq_collectgarbage(m_vm), 0);

    // Values only the host's stack holds are alive too.
    ASSERT_EQ(Compile("local t = {}; t.me <- t; return t"), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQTrue, SQTrue), SQ_OK);
    EXPECT_EQ(sq_collectgarbage(m_vm), 0);
    sq_settop(m_vm, 1);
    EXPECT_EQ(sq_collectgarbage(m_vm), 1);
}

TEST_F(SquirrelApi, ReferencedHandleKeepsACycleAliveUntilReleased)
{
    // A self-referencing table held only by a handle: the collector must see the handle's reference.
    ASSERT_EQ(Compile("local t = { n = 7 }; t.me <- t; return t"), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQTrue, SQTrue), SQ_OK);
    HSQOBJECT handle;
    ASSERT_EQ(sq_getstackobj(m_vm, -1, &handle), SQ_OK);
    EXPECT_EQ(handle._type, OT_TABLE);
    sq_addref(m_vm, &handle);
    sq_settop(m_vm, 0);
    EXPECT_EQ(sq_collectgarbage(m_vm), 0);

    // Pushed back, it is the same table with its members.
    sq_pushobject(m_vm, handle);
    sq_pushstring(m_vm, "n", -1);
    ASSERT_EQ(sq_get(m_vm, -2), SQ_OK);
    SQInteger n = 0;
    ASSERT_EQ(sq_getinteger(m_vm, -1, &n), SQ_OK);
    EXPECT_EQ(n, 7);
    sq_pushstring(m_vm, "me", -1);
    ASSERT_EQ(sq_get(m_vm, -3), SQ_OK);
    EXPECT_EQ(sq_getidentity(m_vm, -1), sq_getidentity(m_vm, 1));
    sq_settop(m_vm, 0);

    // The cycle's own reference remains, so the release is not the last one; the collector frees it then.
    EXPECT_EQ(sq_release(m_vm, &handle), SQFalse);
    EXPECT_EQ(sq_collectgarbage(m_vm), 1);

    // Values without references: a handle to an integer pushes the integer; a reset handle pushes null.
    sq_pushinteger(m_vm, 42);
    HSQOBJECT number;
    ASSERT_EQ(sq_getstackobj(m_vm, -1, &number), SQ_OK);
    sq_addref(m_vm, &number);
    EXPECT_EQ(sq_release(m_vm, &number), SQFalse);
    sq_pushobject(m_vm, number);
    ASSERT_EQ(sq_getinteger(m_vm, -1, &n), SQ_OK);
    EXPECT_EQ(n, 42);
    sq_resetobject(&number);
    sq_pushobject(m_vm, number);
    EXPECT_EQ(sq_gettype(m_vm, -1), OT_NULL);

    // A plain table's last reference goes with the release.
    sq_newtable(m_vm);
    HSQOBJECT table;
    ASSERT_EQ(sq_getstackobj(m_vm, -1, &table), SQ_OK);
    sq_addref(m_vm, &table);
    sq_settop(m_vm, 0);
    EXPECT_EQ(sq_release(m_vm, &table), SQTrue);
}

TEST_F(SquirrelApi, BlobBytesReachTheHostInPlace)
{
    sq_pushroottable(m_vm);
    ASSERT_EQ(sqstd_register_bloblib(m_vm), SQ_OK);
    sq_poptop(m_vm);
    ASSERT_EQ(Compile("local b = blob(8); b.writen(1, 'i'); return b"), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQTrue, SQTrue), SQ_OK);
    EXPECT_EQ(sqstd_getblobsize(m_vm, -1), 8);
    SQUserPointer data = nullptr;
    ASSERT_EQ(sqstd_getblob(m_vm, -1, &data), SQ_OK);
    const unsigned char expected[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(data, expected, sizeof expected), 0);

    sq_pushinteger(m_vm, 3);
    EXPECT_TRUE(SQ_FAILED(sqstd_getblob(m_vm, -1, &data)));
    EXPECT_TRUE(SQ_FAILED(sqstd_getblobsize(m_vm, -1)));
}

TEST(SquirrelMemory, DroppingValuesFreesExactlyTheObjectsWhoseLastReferenceGoes)
{
    // Values mix plain ones, objects the root also holds and objects only the stack holds, in orders where an
    // object to free comes first, last or between shared ones.
    const char* orders[] = {"fsifs", "sfsif", "ssfff", "fffss", "isisi", "ffffi"};
    for (const char* order : orders)
    {
        SCountingScope counting;
        HSQUIRRELVM v = sq_open(64);
        ASSERT_NE(v, nullptr);
        sq_pushroottable(v);
        sq_pushstring(v, "kept", -1);
        sq_newarray(v, 4);
        ASSERT_EQ(sq_newslot(v, -3, SQFalse), SQ_OK);
        sq_pushstring(v, "kept", -1);
        ASSERT_EQ(sq_get(v, -2), SQ_OK);
        sq_remove(v, -2);
        const SQInteger base = sq_gettop(v); // the shared array
        const std::int64_t blocksBefore = g_counts.m_blocks;
        for (const char* c = order; *c; ++c)
            if (*c == 'f')
                sq_newtable(v);
            else if (*c == 's')
                sq_push(v, base);
            else
                sq_pushinteger(v, 7);
        sq_settop(v, base);
        EXPECT_EQ(g_counts.m_blocks, blocksBefore) << order;
        EXPECT_EQ(sq_gettop(v), base);

        // The shared array is whole and still the root's.
        sq_pushroottable(v);
        sq_pushstring(v, "kept", -1);
        ASSERT_EQ(sq_get(v, -2), SQ_OK) << order;
        EXPECT_EQ(sq_getidentity(v, -1), sq_getidentity(v, base)) << order;
        EXPECT_EQ(sq_getsize(v, -1), 4) << order;
        sq_settop(v, 0);
        sq_close(v);
        EXPECT_EQ(g_counts.m_blocks, 0) << order;
        EXPECT_EQ(g_counts.m_bytes, 0) << order;
    }
}

// A compile error at any point of nested functions, classes and tables leaves nothing behind: the
// memory in use afterwards is what it was before (the first round warms the VM's own caches).
TEST(SquirrelMemory, CompileErrorsKeepNoMemory)
{
    SCountingScope counting;
    HSQUIRRELVM v = sq_open(64);
    ASSERT_NE(v, nullptr);
    const std::string script = "local t = { a = class extends (class {}) { x = [1, 2.5, \"s\"]; function f(p = {q = 1}, ...) {"
                               " local g = function(n) { try { foreach (k, w in n) switch (k) { case 1: return @(z) z + n;"
                               " default: break } } catch (e) { return e + \"long text\" } } } } }";
    std::int64_t blocks = -1;
    std::size_t failures = 0;
    for (int round = 0; round < 2; ++round)
        for (std::size_t cut = 1; cut < script.size(); ++cut)
        {
            failures += SQ_FAILED(sq_compilebuffer(v, script.data(), static_cast<SQInteger>(cut), "cut", SQFalse));
            sq_settop(v, 0);
            sq_collectgarbage(v);
            if (round == 1)
            {
                EXPECT_EQ(g_counts.m_blocks, blocks) << cut;
            }
            blocks = g_counts.m_blocks;
        }
    EXPECT_GT(failures, script.size()); // most cuts end inside something
    EXPECT_GT(blocks, 0);
    sq_close(v);
    EXPECT_EQ(g_counts.m_blocks, 0);
}

// Runs the root function name with the integer n; its integer result, or -1 when the call fails.
SQInteger CallWithInteger(HSQUIRRELVM v, const char* name, SQInteger n)
{
    const SQInteger top = sq_gettop(v);
    SQInteger result = -1;
    sq_pushroottable(v);
    sq_pushstring(v, name, -1);
    if (SQ_SUCCEEDED(sq_get(v, -2)))
    {
        sq_pushroottable(v);
        sq_pushinteger(v, n);
        if (SQ_SUCCEEDED(sq_call(v, 2, SQTrue, SQFalse)))
            (void)sq_getinteger(v, -1, &result);
    }
    sq_settop(v, top);
    return result;
}

// Dropped arrays are kept for the next ones: making small arrays again takes no new block, a kept array lets go of
// its elements at once, comes back empty, and the kept ones are bounded and freed at close.
TEST(SquirrelMemory, DroppedArraysAreMadeAgainWithoutNewBlocks)
{
    SCountingScope counting;
    HSQUIRRELVM v = sq_open(64);
    ASSERT_NE(v, nullptr);
    const char* script = "::refs <- function(n) { local r = []; for (local i = 0; i < n; ++i) r.append([-1, i, 0]);"
                         " local sum = 0; foreach (a in r) sum += a[1]; return sum }\n"
                         "::holders <- function(n) { local r = []; for (local i = 0; i < n; ++i) r.append([{}, \"t\" + i]);"
                         " return r.len() }\n"
                         "::fresh <- function(n) { local a = [n, n]; a = null; local b = []; b.append(n);"
                         " local c = array(3, n); return b.len() * 10 + c.len() + (c[2] == n ? 100 : 0) }\n"
                         "::cycles <- function(n) { for (local i = 0; i < n; ++i) { local a = [i]; a.append(a) } return n }";
    ASSERT_EQ(sq_compilebuffer(v, script, static_cast<SQInteger>(std::strlen(script)), "pool", SQFalse), SQ_OK);
    sq_pushroottable(v);
    ASSERT_EQ(sq_call(v, 1, SQFalse, SQFalse), SQ_OK);
    sq_settop(v, 0);

    // The first round makes 50 small arrays (an object and element storage each); the second makes them again
    // from the kept ones, so its only new blocks are the outer array's growing storage.
    ASSERT_EQ(CallWithInteger(v, "refs", 50), 49 * 50 / 2);
    const std::int64_t firstRound = g_counts.m_allocations;
    ASSERT_EQ(CallWithInteger(v, "refs", 50), 49 * 50 / 2);
    const std::int64_t secondRound = g_counts.m_allocations - firstRound;
    EXPECT_LT(secondRound, 20) << "every inner array made again without an allocation";

    // A kept array holds nothing: the tables and texts in the dropped arrays are freed with the call (kept, they
    // would be 80 blocks more; the outer array may give up storage it had as a kept one).
    const std::int64_t blocksBefore = g_counts.m_blocks;
    ASSERT_EQ(CallWithInteger(v, "holders", 40), 40);
    EXPECT_LE(g_counts.m_blocks, blocksBefore);

    // A kept array comes back empty, whether made by the language, array() or growing past its kept storage.
    EXPECT_EQ(CallWithInteger(v, "fresh", 7), 113);
    sq_newarray(v, 2);
    EXPECT_EQ(sq_getsize(v, -1), 2);
    sq_pushinteger(v, 0);
    ASSERT_EQ(sq_get(v, -2), SQ_OK);
    EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
    sq_settop(v, 0);

    // Cycles freed by the collector are kept too, and a kept array is no longer an object the collector sees.
    ASSERT_EQ(CallWithInteger(v, "cycles", 30), 30);
    EXPECT_EQ(sq_collectgarbage(v), 30);
    EXPECT_EQ(sq_collectgarbage(v), 0);

    // At most a bounded number of arrays is kept: 2,000 dropped at once leave few blocks more than 50 did.
    const std::int64_t keptBefore = g_counts.m_blocks;
    ASSERT_EQ(CallWithInteger(v, "refs", 2000), 1999 * 2000 / 2);
    EXPECT_LE(g_counts.m_blocks - keptBefore, 2 * 256);
    sq_close(v);
    EXPECT_EQ(g_counts.m_blocks, 0);
    EXPECT_EQ(g_counts.m_bytes, 0);
    EXPECT_EQ(g_counts.m_sizeMismatches, 0);
}

#if defined(ZYR_ASAN)
// A kept array is poisoned until it is made again: a use of it through a stale pointer is reported.
TEST(SquirrelMemoryDeathTest, AKeptArrayUsedThroughAStalePointerIsReported)
{
    EXPECT_DEATH(
        {
            HSQUIRRELVM v = sq_open(64);
            sq_newarray(v, 2);
            auto* volatile stale = v->At(-1).m_array;
            sq_settop(v, 0);
            stale->m_refs = 1;
        },
        "use-after-poison");
}
#endif

TEST(SquirrelMemory, EveryBlockReturnsAtCloseEvenAfterErrors)
{
    SCountingScope counting;
    HSQUIRRELVM v = sq_open(16);
    ASSERT_NE(v, nullptr);
    const char* scripts[] = {
        "local a = {}; a.me <- a; local f = function() { return a }; a.f <- f; cycle <- a",
        "function r(n) { local t = { n = n }; t.self <- t; return r(n + 1) } r(0)",
        "local a = [1, 2, 3]; a.sort(@(x, y) x.nothing)",
        "local s = \"\"; for (local i = 0; i < 100; i++) s += i; ::text <- s",
        "local broken = ",
    };
    for (const char* s : scripts)
    {
        if (SQ_SUCCEEDED(sq_compilebuffer(v, s, static_cast<SQInteger>(std::string(s).size()), "m", SQFalse)))
        {
            sq_pushroottable(v);
            (void)sq_call(v, 1, SQFalse, SQFalse);
        }
        sq_settop(v, 0);
    }
    EXPECT_GT(g_counts.m_bytes, 0);
    sq_close(v);
    EXPECT_EQ(g_counts.m_bytes, 0);
    EXPECT_EQ(g_counts.m_blocks, 0);
    EXPECT_EQ(g_counts.m_sizeMismatches, 0);
}
struct SOutOfMemoryCase
{
    const char* m_script;
    SQInteger m_result;
};

class SquirrelOutOfMemory : public testing::TestWithParam<SOutOfMemoryCase>
{
};

TEST_P(SquirrelOutOfMemory, ExhaustedMemoryAtAnyAllocationIsAnErrorAndLosesNothing)
{
    // The run is repeated with memory failing from the k-th allocation after the call starts:
    // every outcome is a result or an "out of memory" error, and closing returns every block.
    const char* script = GetParam().m_script;
    int failures = 0, successes = 0;
    for (std::int64_t k = 0; successes < 3 && k < 5000; k += 7)
    {
        SCountingScope counting;
        HSQUIRRELVM v = sq_open(64);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(sq_compilebuffer(v, script, static_cast<SQInteger>(std::string(script).size()), "oom", SQFalse),
                  SQ_OK);
        sq_pushroottable(v);
        g_failFrom = g_counts.m_allocations + k;
        SQRESULT r = sq_call(v, 1, SQTrue, SQFalse);
        g_failFrom = -1;
        if (SQ_FAILED(r))
        {
            ++failures;
            sq_getlasterror(v);
            const SQChar* text = nullptr;
            ASSERT_EQ(sq_getstring(v, -1, &text), SQ_OK);
            EXPECT_STREQ(text, "out of memory") << k;
        }
        else
        {
            SQInteger n = 0;
            ASSERT_EQ(sq_getinteger(v, -1, &n), SQ_OK);
            EXPECT_EQ(n, GetParam().m_result) << k;
            ++successes;
        }
        sq_close(v);
        EXPECT_EQ(g_counts.m_bytes, 0) << k;
        EXPECT_EQ(g_counts.m_blocks, 0) << k;
    }
    EXPECT_GT(failures, 10);
    EXPECT_EQ(successes, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SquirrelOutOfMemory,
    testing::Values(
        // 40 results; "k0".."k9" and "k10".."k39".
        SOutOfMemoryCase{"local t = {}, a = []\n"
                         "for (local i = 0; i < 40; i++) { t[\"k\" + i] <- [i, {v = i}]; a.append(@() i) }\n"
                         "local s = \"\"; foreach (k, v in t) s += k\n"
                         "return a.map(@(f) f()).len() + s.len()",
                         40 + 10 * 2 + 30 * 3},
        // Instances made in a generator, summed through foreach, then a thread's suspend and wake-up.
        SOutOfMemoryCase{"class P { v = 0; constructor(x) { v = x } function get() { return v } }\n"
                         "function gen(n) { for (local i = 0; i < n; i++) yield P(i) }\n"
                         "local sum = 0\nforeach (p in gen(30)) sum += p.get()\n"
                         "local t = newthread(function(k) { local r = suspend(k); return r * 2 })\n"
                         "local first = t.call(5)\nreturn sum + first + t.wakeup(7)",
                         435 + 5 + 14}));

TEST(SquirrelMemory, OpenFailsCleanlyWhenMemoryIsShort)
{
    for (std::int64_t k = 0; k < 60; ++k)
    {
        SCountingScope counting;
        g_failFrom = k;
        HSQUIRRELVM v = sq_open(64);
        g_failFrom = -1;
        if (v)
            sq_close(v);
        EXPECT_EQ(g_counts.m_bytes, 0) << k;
        EXPECT_EQ(g_counts.m_blocks, 0) << k;
    }
}
} // namespace

namespace
{
struct SLocation
{
    SQRESULT result = SQ_ERROR;
    std::string source;
    std::string function;
    SQInteger line = 0;
} g_location;

SQInteger RecordLocation(HSQUIRRELVM v)
{
    const SQChar* source = nullptr;
    const SQChar* function = nullptr;
    g_location.result = sq_getscriptlocation(v, &source, &function, &g_location.line);
    if (SQ_SUCCEEDED(g_location.result))
    {
        g_location.source = source;
        g_location.function = function;
    }
    return 0;
}

TEST_F(SquirrelApi, ANativeFindsTheScriptLineThatCalledIt)
{
    const SQChar* source = nullptr;
    const SQChar* function = nullptr;
    SQInteger line = -7;
    EXPECT_EQ(sq_getscriptlocation(m_vm, &source, &function, &line), SQ_ERROR) << "no script runs";
    EXPECT_EQ(line, -7);

    sq_pushroottable(m_vm);
    sq_pushstring(m_vm, "where", -1);
    sq_newclosure(m_vm, RecordLocation, 0);
    ASSERT_EQ(sq_newslot(m_vm, -3, SQFalse), SQ_OK);
    sq_pop(m_vm, 1);
    g_location = SLocation();
    ASSERT_EQ(Compile("local a = 1;\nfunction draw() {\n  local b = 2;\n  where();\n}\ndraw();\n"), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
    EXPECT_EQ(g_location.result, SQ_OK);
    EXPECT_EQ(g_location.source, "s");
    EXPECT_EQ(g_location.function, "draw");
    EXPECT_EQ(g_location.line, 4);
}
} // namespace

namespace
{
TEST_F(SquirrelApi, ArrayStringsReadInPlaceOrFromInnerArrays)
{
    ASSERT_EQ(Compile("return [\"a\", 5, [\"b\", 1], [], [7, \"c\"], \"d\"];"), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQTrue, SQTrue), SQ_OK);
    const SQInteger array = sq_gettop(m_vm);
    const SQChar* texts[8] = {};
    ASSERT_EQ(sq_getarraystrings(m_vm, array, -1, texts, 8), 6);
    EXPECT_STREQ(texts[0], "a");
    EXPECT_EQ(texts[1], nullptr);
    EXPECT_EQ(texts[2], nullptr);
    EXPECT_STREQ(texts[5], "d");
    ASSERT_EQ(sq_getarraystrings(m_vm, array, 0, texts, 4), 4) << "at most count";
    EXPECT_EQ(texts[0], nullptr);
    EXPECT_STREQ(texts[2], "b");
    EXPECT_EQ(texts[3], nullptr) << "an empty inner array";
    ASSERT_EQ(sq_getarraystrings(m_vm, array, 1, texts, 8), 6);
    EXPECT_STREQ(texts[4], "c");
    EXPECT_EQ(sq_getarraystrings(m_vm, array, 0, texts, 0), 0);
    sq_pushinteger(m_vm, 3);
    EXPECT_EQ(sq_getarraystrings(m_vm, -1, -1, texts, 8), SQ_ERROR) << "not an array";
}

// What a native's reads of integer arrays by index give: {index, result, first element read}.
struct SArrayRead
{
    SQInteger index;
    SQInteger result;
    SQInteger first;
};
std::vector<SArrayRead> g_arrayReads;

// Reads three integers at each index from -7 to 5 (its own `this`, an array and an integer are at 1-3); the
// caller's frame below holds arrays too.
SQInteger ReadArraysEverywhere(HSQUIRRELVM v)
{
    for (SQInteger index = -7; index <= 5; ++index)
    {
        SQInteger values[3] = {-50, -50, -50};
        const SQInteger result = sq_getarrayintegers(v, index, values, 3, 0);
        g_arrayReads.push_back({index, result, values[0]});
    }
    return 0;
}

TEST_F(SquirrelApi, IntegerArrayReadsStayInsideTheNativesFrame)
{
    RegisterNative(m_vm, "probe", ReadArraysEverywhere);
    g_arrayReads.clear();
    ASSERT_EQ(Compile("local a = [5, 6, 7]; local b = [8, 9, 10]; probe(a, 1);"), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
    ASSERT_EQ(g_arrayReads.size(), 13u);
    for (const SArrayRead& read : g_arrayReads)
    {
        // The array argument, by position (2) and from the top (-2); every other index is not an array of the
        // native's: 0, its `this` and integer, below its frame (the caller's locals a and b) or past its top.
        const bool argument = read.index == 2 || read.index == -2;
        EXPECT_EQ(read.result, argument ? 3 : SQ_ERROR) << "index " << read.index;
        EXPECT_EQ(read.first, argument ? 5 : -50) << "index " << read.index << ": nothing written on an error";
    }
}

// Three elements, what an entity reference holds, read from arrays of each length and with a non-integer at each
// position: every such element, and every one the array lacks, gives the default.
TEST_F(SquirrelApi, ThreeIntegerReadsTakeTheDefaultElementByElement)
{
    const struct
    {
        const char* array;
        SQInteger result;
        SQInteger values[3];
    } cases[] = {
        {"[1, 2, 3]", 3, {1, 2, 3}},          {"[1.5, 2, 3]", 3, {-1, 2, 3}},   {"[1, \"2\", 3]", 3, {1, -1, 3}},
        {"[1, 2, null]", 3, {1, 2, -1}},      {"[1, 2, 3, 4]", 3, {1, 2, 3}},   {"[1, 2]", 2, {1, 2, -1}},
        {"[true, [], 7]", 3, {-1, -1, 7}},    {"[]", 0, {-1, -1, -1}},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(Compile((std::string("return ") + c.array + ";").c_str()), SQ_OK) << c.array;
        sq_pushroottable(m_vm);
        ASSERT_EQ(sq_call(m_vm, 1, SQTrue, SQTrue), SQ_OK) << c.array;
        SQInteger values[3] = {-50, -50, -50};
        EXPECT_EQ(sq_getarrayintegers(m_vm, -1, values, 3, -1), c.result) << c.array;
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_EQ(values[i], c.values[i]) << c.array << " element " << i;
        }
        sq_settop(m_vm, 0);
    }
}

TEST_F(SquirrelApi, IntegerArraysReadInPlaceAndMadeInOneStep)
{
    ASSERT_EQ(Compile("return [4, 2.5, \"7\", -9];"), SQ_OK);
    sq_pushroottable(m_vm);
    ASSERT_EQ(sq_call(m_vm, 1, SQTrue, SQTrue), SQ_OK);
    const SQInteger array = sq_gettop(m_vm);
    SQInteger values[6] = {};
    ASSERT_EQ(sq_getarrayintegers(m_vm, array, values, 6, -1), 4) << "the elements the array has";
    const SQInteger expected[6] = {4, -1, -1, -9, -1, -1};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(values[i], expected[i]) << "element " << i << ": a real, a text and a missing one give the default";
    ASSERT_EQ(sq_getarrayintegers(m_vm, array, values, 1, 0), 1) << "at most count";
    EXPECT_EQ(values[1], -1) << "nothing past count is written";
    sq_pushinteger(m_vm, 3);
    EXPECT_EQ(sq_getarrayintegers(m_vm, -1, values, 2, 0), SQ_ERROR) << "not an array";
    sq_pop(m_vm, 1);

    const SQInteger made[3] = {-1, 42, 7};
    sq_newintegerarray(m_vm, made, 3);
    ASSERT_EQ(sq_gettype(m_vm, -1), OT_ARRAY);
    ASSERT_EQ(sq_getsize(m_vm, -1), 3);
    ASSERT_EQ(sq_getarrayintegers(m_vm, -1, values, 3, 0), 3);
    EXPECT_EQ(values[0], -1);
    EXPECT_EQ(values[1], 42);
    EXPECT_EQ(values[2], 7);
    sq_newintegerarray(m_vm, made, -2);
    EXPECT_EQ(sq_getsize(m_vm, -1), 0) << "a negative count makes an empty array";
    ASSERT_EQ(sq_arrayappend(m_vm, -2), SQ_OK) << "the new array is an ordinary value";
    EXPECT_EQ(sq_getsize(m_vm, -1), 4);

    EXPECT_EQ(sq_arrayreserve(m_vm, -1, 100), SQ_OK);
    EXPECT_EQ(sq_getsize(m_vm, -1), 4) << "room made, no elements";
    EXPECT_EQ(sq_arrayreserve(m_vm, -1, -1), SQ_ERROR);
    sq_pushinteger(m_vm, 1);
    EXPECT_EQ(sq_arrayreserve(m_vm, -1, 4), SQ_ERROR) << "not an array";
    sq_pop(m_vm, 1);
    ASSERT_EQ(sq_getarrayintegers(m_vm, -1, values, 3, 0), 3);
    EXPECT_EQ(values[1], 42) << "the elements are kept";

    const SQInteger top = sq_gettop(m_vm);
    ASSERT_EQ(sq_arrayappendintegerarray(m_vm, -1, made, 3), SQ_OK);
    EXPECT_EQ(sq_gettop(m_vm), top) << "the stack stays";
    EXPECT_EQ(sq_getsize(m_vm, -1), 5);
    sq_pushinteger(m_vm, 4);
    ASSERT_EQ(sq_get(m_vm, -2), SQ_OK);
    ASSERT_EQ(sq_getarrayintegers(m_vm, -1, values, 4, 0), 3) << "the appended array holds the values";
    EXPECT_EQ(values[0], -1);
    EXPECT_EQ(values[1], 42);
    EXPECT_EQ(values[2], 7);
    sq_pop(m_vm, 1);
    ASSERT_EQ(sq_arrayappendintegerarray(m_vm, -1, made, -1), SQ_OK);
    sq_pushinteger(m_vm, 5);
    ASSERT_EQ(sq_get(m_vm, -2), SQ_OK);
    EXPECT_EQ(sq_gettype(m_vm, -1), OT_ARRAY);
    EXPECT_EQ(sq_getsize(m_vm, -1), 0) << "a negative count appends an empty array";
    sq_pop(m_vm, 1);
    sq_pushinteger(m_vm, 1);
    EXPECT_EQ(sq_arrayappendintegerarray(m_vm, -1, made, 3), SQ_ERROR) << "not an array";
    EXPECT_EQ(sq_gettop(m_vm), top + 1);
    sq_pop(m_vm, 1);
    EXPECT_EQ(sq_getsize(m_vm, -1), 6);
}
} // namespace
