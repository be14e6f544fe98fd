// The script VM against Lua 5.4 embedded the same way: each benchmark compiles a twin program once
// and times calls of its main function (recursive fib, a counting loop, table inserts, string
// building, method calls on an instance, generator resumes, thread suspend/wake-up round trips, calls of host
// functions through a global table as game scripts make them).
// A failed compile or call ends the benchmark with an error.
#include "squirrel/squirrel.h"

#include <benchmark/benchmark.h>

// The Lua headers carry no C++ linkage guard of their own, so without this block their functions
// would be looked up under mangled names and not link to a Lua built as C.
extern "C"
{
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <cstring>

namespace
{
// Both sources must do the same work and return the same integer, since the runners read the
// result as one.
struct STwin
{
    const char* m_squirrel;
    const char* m_lua;
};

// Both return 6765.
const STwin kFib = {"local function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) }\nreturn fib(20)",
                    "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
                    "return fib(20)"};
// Lua's upper limit is inclusive, hence 100000 - 1 against the other's i < 100000. Both add 0 to
// 99999 and return 4999950000, which does not fit in 32 bits.
const STwin kLoop = {"local sum = 0\nfor (local i = 0; i < 100000; i++) sum += i\nreturn sum",
                     "local sum = 0\nfor i = 0, 100000 - 1 do sum = sum + i end\nreturn sum"};
// The Lua side counts its inserts in n because the # operator ignores key 0 and would give 9999,
// while t.len() counts all 10000 slots.
const STwin kTable = {"local t = {}\nfor (local i = 0; i < 10000; i++) t[i] <- i\nreturn t.len()",
                      "local t = {}\nlocal n = 0\nfor i = 0, 10000 - 1 do t[i] = i; n = n + 1 end\nreturn n"};
// Numbers 0 to 1999 are appended as text, so both return 10 + 180 + 2700 + 4400 = 7290 characters.
const STwin kStrings = {"local s = \"\"\nfor (local i = 0; i < 2000; i++) s += i\nreturn s.len()",
                        "local s = \"\"\nfor i = 0, 2000 - 1 do s = s .. tostring(i) end\nreturn #s"};

const STwin kMethods = {
    "class Counter { n = 0; function add(k) { n += k; return n } }\n"
    "local c = Counter()\nfor (local i = 0; i < 20000; i++) c.add(1)\nreturn c.n",
    "local Counter = {}\nCounter.__index = Counter\n"
    "function Counter.add(self, k) self.n = self.n + k return self.n end\n"
    "local c = setmetatable({n = 0}, Counter)\nfor i = 1, 20000 do c:add(1) end\nreturn c.n"};
// Calling count() only makes the generator; its body starts at the first resume, which yields 0.
// The 10000 resumes add 0 to 9999, giving 49995000.
const STwin kGenerators = {
    "function count() { local i = 0; while (true) yield i++ }\n"
    "local g = count(); local sum = 0\nfor (local i = 0; i < 10000; i++) sum += resume g\nreturn sum",
    "local g = coroutine.wrap(function() local i = 0 while true do coroutine.yield(i) i = i + 1 end end)\n"
    "local sum = 0\nfor i = 1, 10000 do sum = sum + g() end\nreturn sum"};
// The first call or resume only runs the body to its first suspension, which hands out 0. Each
// later wake-up passes in 1, which is added to n before the next suspension hands n back, so last
// ends at 10000.
const STwin kSuspend = {
    "local t = newthread(function() { local n = 0; while (true) n += suspend(n) })\n"
    "t.call()\nlocal last = 0\nfor (local i = 0; i < 10000; i++) last = t.wakeup(1)\nreturn last",
    "local co = coroutine.create(function() local n = 0 while true do n = n + coroutine.yield(n) end end)\n"
    "coroutine.resume(co)\nlocal last = 0\nfor i = 1, 10000 do local _, v = coroutine.resume(co, 1) last = v end\n"
    "return last"};

// Each pass presses with (slot, seconds) and asks ready(slot): two host calls, each found by name in the global
// table "host", the first with two arguments read as numbers and no result, the second returning a bool.
const STwin kNativeCalls = {
    "local n = 0\nfor (local i = 0; i < 10000; i++) { host.press(i, 0.5); if (host.ready(i)) n++ }\nreturn n",
    "local n = 0\nfor i = 0, 10000 - 1 do host.press(i, 0.5); if host.ready(i) then n = n + 1 end end\nreturn n"};

// Stack index 1 holds the call's this, here the host table, so the script's arguments start at 2.
SQInteger SquirrelPress(HSQUIRRELVM v)
{
    // A failed read leaves its output untouched, so these zeros stand for an argument of the wrong
    // type.
    SQInteger slot = 0;
    SQFloat seconds = 0;
    sq_getinteger(v, 2, &slot);
    sq_getfloat(v, 3, &seconds);
    benchmark::DoNotOptimize(slot);
    benchmark::DoNotOptimize(seconds);
    return 0;
}

SQInteger SquirrelReady(HSQUIRRELVM v)
{
    SQInteger slot = 0;
    sq_getinteger(v, 2, &slot);
    // The loop passes slots 0 to 9999, so the answer is true each time and n ends at 10000.
    sq_pushbool(v, slot >= 0 ? SQTrue : SQFalse);
    return 1;
}

// Lua passes no hidden this for host.press(...), so arguments start at 1, one lower than in
// SquirrelPress.
int LuaPress(lua_State* L)
{
    lua_Integer slot = lua_tointeger(L, 1);
    lua_Number seconds = lua_tonumber(L, 2);
    benchmark::DoNotOptimize(slot);
    benchmark::DoNotOptimize(seconds);
    return 0;
}

int LuaReady(lua_State* L)
{
    lua_pushboolean(L, lua_tointeger(L, 1) >= 0);
    return 1;
}

// The root table's "host" table of press and ready.
void AddSquirrelHost(HSQUIRRELVM v)
{
    sq_pushroottable(v);
    sq_pushstring(v, "host", -1);
    sq_newtable(v);
    sq_pushstring(v, "press", -1);
    sq_newclosure(v, &SquirrelPress, 0);
    // With the table, key and closure on the stack, -3 is the table; the call pops key and
    // closure, leaving the table on top for the next slot.
    sq_newslot(v, -3, SQFalse);
    sq_pushstring(v, "ready", -1);
    sq_newclosure(v, &SquirrelReady, 0);
    sq_newslot(v, -3, SQFalse);
    // Now the stack is root, "host", table, so the same -3 means the root table.
    sq_newslot(v, -3, SQFalse);
    // The stack must be left empty, because RunSquirrel expects the compiled closure at index 1.
    sq_pop(v, 1);
}

void AddLuaHost(lua_State* L)
{
    lua_newtable(L);
    lua_pushcfunction(L, &LuaPress);
    lua_setfield(L, -2, "press");
    lua_pushcfunction(L, &LuaReady);
    lua_setfield(L, -2, "ready");
    lua_setglobal(L, "host");
}

void RunSquirrel(benchmark::State& state, const char* source, void (*prepare)(HSQUIRRELVM) = nullptr)
{
    HSQUIRRELVM v = sq_open(1024);
    // Runs before compiling so that the closure lands at index 1, and outside the timed loop.
    if (prepare != nullptr)
        prepare(v);
    if (SQ_FAILED(sq_compilebuffer(v, source, static_cast<SQInteger>(std::strlen(source)), "bench", SQFalse)))
    {
        state.SkipWithError("compile failed");
        sq_close(v);
        return;
    }
    for (auto _ : state)
    {
        // The closure at index 1 is kept for all passes; each one calls a copy, with the root
        // table as this and the only parameter.
        sq_push(v, 1);
        sq_pushroottable(v);
        if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse)))
        {
            state.SkipWithError("call failed");
            // SkipWithError does not leave a range-for loop by itself.
            break;
        }
        SQInteger result = 0;
        sq_getinteger(v, -1, &result);
        benchmark::DoNotOptimize(result);
        // Drops whatever the pass left above the closure, so the stack does not grow from pass to
        // pass.
        sq_settop(v, 1);
    }
    sq_close(v);
}

void RunLua(benchmark::State& state, const char* source, void (*prepare)(lua_State*) = nullptr)
{
    lua_State* L = luaL_newstate();
    // The twins need the base and coroutine libraries for setmetatable, tostring and coroutine.
    luaL_openlibs(L);
    if (prepare != nullptr)
        prepare(L);
    if (luaL_loadstring(L, source) != LUA_OK)
    {
        state.SkipWithError("compile failed");
        lua_close(L);
        return;
    }
    for (auto _ : state)
    {
        // lua_pcall consumes the function it calls, so a copy goes on top and the chunk stays at
        // index 1.
        lua_pushvalue(L, 1);
        if (lua_pcall(L, 0, 1, 0) != LUA_OK)
        {
            state.SkipWithError("call failed");
            break;
        }
        lua_Integer result = lua_tointeger(L, -1);
        benchmark::DoNotOptimize(result);
        lua_settop(L, 1);
    }
    lua_close(L);
}

void BM_Fib_Squirrel(benchmark::State& state) { RunSquirrel(state, kFib.m_squirrel); }
void BM_Fib_Lua(benchmark::State& state) { RunLua(state, kFib.m_lua); }
void BM_Loop_Squirrel(benchmark::State& state) { RunSquirrel(state, kLoop.m_squirrel); }
void BM_Loop_Lua(benchmark::State& state) { RunLua(state, kLoop.m_lua); }
void BM_TableInsert_Squirrel(benchmark::State& state) { RunSquirrel(state, kTable.m_squirrel); }
void BM_TableInsert_Lua(benchmark::State& state) { RunLua(state, kTable.m_lua); }
void BM_StringBuild_Squirrel(benchmark::State& state) { RunSquirrel(state, kStrings.m_squirrel); }
void BM_StringBuild_Lua(benchmark::State& state) { RunLua(state, kStrings.m_lua); }
void BM_MethodCall_Squirrel(benchmark::State& state) { RunSquirrel(state, kMethods.m_squirrel); }
void BM_MethodCall_Lua(benchmark::State& state) { RunLua(state, kMethods.m_lua); }
void BM_Generator_Squirrel(benchmark::State& state) { RunSquirrel(state, kGenerators.m_squirrel); }
void BM_Generator_Lua(benchmark::State& state) { RunLua(state, kGenerators.m_lua); }
void BM_SuspendWakeup_Squirrel(benchmark::State& state) { RunSquirrel(state, kSuspend.m_squirrel); }
void BM_SuspendWakeup_Lua(benchmark::State& state) { RunLua(state, kSuspend.m_lua); }
void BM_NativeCall_Squirrel(benchmark::State& state) { RunSquirrel(state, kNativeCalls.m_squirrel, AddSquirrelHost); }
void BM_NativeCall_Lua(benchmark::State& state) { RunLua(state, kNativeCalls.m_lua, AddLuaHost); }
} // namespace

// The function's name becomes the benchmark's name in reports and filters.
BENCHMARK(BM_Fib_Squirrel);
BENCHMARK(BM_Fib_Lua);
BENCHMARK(BM_Loop_Squirrel);
BENCHMARK(BM_Loop_Lua);
BENCHMARK(BM_TableInsert_Squirrel);
BENCHMARK(BM_TableInsert_Lua);
BENCHMARK(BM_StringBuild_Squirrel);
BENCHMARK(BM_StringBuild_Lua);
BENCHMARK(BM_MethodCall_Squirrel);
BENCHMARK(BM_MethodCall_Lua);
BENCHMARK(BM_Generator_Squirrel);
BENCHMARK(BM_Generator_Lua);
BENCHMARK(BM_SuspendWakeup_Squirrel);
BENCHMARK(BM_SuspendWakeup_Lua);
BENCHMARK(BM_NativeCall_Squirrel);
BENCHMARK(BM_NativeCall_Lua);
