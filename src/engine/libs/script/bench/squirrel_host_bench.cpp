// Script host costs against Lua 5.4's C API: a script-to-native round trip (two arguments, one result), a frame of
// 2,000 native calls and the same loop without them (the interpreter alone), one argument path read, a scheduler
// pass of 50 scripts, and VM churn on the fast heap against the C runtime heap.
#include "containers/symbol64.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <benchmark/benchmark.h>
#include <lua5.4/lauxlib.h>
#include <lua5.4/lua.h>
#include <lua5.4/lualib.h>

#include <cstdio>
#include <cstring>

using namespace NZyrEngine;

namespace
{
// Takes the same two integers and gives back the same sum as AddLua, but through the script
// wrapper's argument and result calls instead of the raw stack API, so the wrapper's cost is part
// of the round trip.
SQInteger AddNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script->ReturnInteger(script->GetArgInteger(1, 0) + script->GetArgInteger(2, 0));
}

// luaL_checkinteger raises a Lua error for a non-integer argument; the returned 1 tells Lua how
// many values on top of the stack are results.
int AddLua(lua_State* state)
{
    lua_pushinteger(state, luaL_checkinteger(state, 1) + luaL_checkinteger(state, 2));
    return 1;
}

// Owns the heap and a host with one loaded script, for the lifetime of one benchmark. The script
// must have run once before Call, because its function statements create the slots that Call looks
// up.
struct SHostFixture
{
    explicit SHostFixture(const char* text)
    {
        // The heap is set up before the host and shut down after it, so that it outlives whatever
        // the host takes from it.
        InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts);
        host = new CSquirrelHost("", 0);
        (void)host->GetGlobalScript()->SetNativeFunction("global|add", &AddNative);
        host->LoadScriptFromBuffer("bench", text, std::strlen(text), 1);
        script = host->FindScript(CSymbol64(CSymbol64::HashString("bench")), true);
        // Queues the script and runs one pass over it, here rather than in the timed loop.
        host->QueueScript(script->GetNameSymbol());
        host->Update(0.016f);
    }
    ~SHostFixture()
    {
        delete host;
        ShutdownSquirrelFastHeap();
    }
    // Calls the script function name of self with no arguments.
    void Call(const char* name)
    {
        // The saved top is restored at the end, which drops the function and its result; otherwise
        // the stack would grow with each iteration.
        HSQUIRRELVM vm = script->GetVm();
        const SQInteger top = sq_gettop(vm);
        script->PushSelf();
        sq_pushstring(vm, name, -1);
        (void)sq_get(vm, -2);
        // Pushed a second time as the call's "this", which Squirrel counts as a parameter: hence
        // the 1 in sq_call for a function without arguments.
        script->PushSelf();
        (void)sq_call(vm, 1, SQTrue, SQTrue);
        sq_settop(vm, top);
    }
    CSquirrelHost* host = nullptr;
    // Found through the host and not deleted here; valid only as long as host is.
    CSquirrelScript* script = nullptr;
};

// frame and plain both return 1 + 2 + ... + 2000 = 2,001,000, so they differ only in who does the
// addition.
constexpr const char* kSquirrelFrame =
    "function once() { return add(1, 2); }\n"
    "function frame() { local s = 0; for (local i = 0; i < 2000; i += 1) s += add(i, 1); return s; }\n"
    "function plain() { local s = 0; for (local i = 0; i < 2000; i += 1) s += i + 1; return s; }";
// Lua's for includes its upper bound, so 0 to 1999 makes the same 2,000 rounds as i < 2000 above.
constexpr const char* kLuaFrame =
    "function once() return add(1, 2) end\n"
    "function frame() local s = 0 for i = 0, 1999 do s = s + add(i, 1) end return s end\n"
    "function plain() local s = 0 for i = 0, 1999 do s = s + (i + 1) end return s end";

void BM_RoundTrip_Squirrel(benchmark::State& state)
{
    SHostFixture fixture(kSquirrelFrame);
    for (auto _ : state)
        fixture.Call("once");
}
BENCHMARK(BM_RoundTrip_Squirrel);

void BM_RoundTrip_Lua(benchmark::State& state)
{
    lua_State* lua = luaL_newstate();
    luaL_openlibs(lua);
    lua_register(lua, "add", &AddLua);
    (void)luaL_dostring(lua, kLuaFrame);
    for (auto _ : state)
    {
        // The function is looked up by name in every iteration, as Call does. lua_call is
        // unprotected and replaces the function with its one result; the pop then leaves the stack
        // level.
        lua_getglobal(lua, "once");
        lua_call(lua, 0, 1);
        lua_pop(lua, 1);
    }
    lua_close(lua);
}
BENCHMARK(BM_RoundTrip_Lua);

void BM_Frame2000Natives_Squirrel(benchmark::State& state)
{
    SHostFixture fixture(kSquirrelFrame);
    for (auto _ : state)
        fixture.Call("frame");
}
BENCHMARK(BM_Frame2000Natives_Squirrel);

void BM_Frame2000Natives_Lua(benchmark::State& state)
{
    lua_State* lua = luaL_newstate();
    luaL_openlibs(lua);
    lua_register(lua, "add", &AddLua);
    (void)luaL_dostring(lua, kLuaFrame);
    for (auto _ : state)
    {
        lua_getglobal(lua, "frame");
        lua_call(lua, 0, 1);
        lua_pop(lua, 1);
    }
    lua_close(lua);
}
BENCHMARK(BM_Frame2000Natives_Lua);

// The same loops without the native call: what the interpreters cost on their own.
void BM_Frame2000Additions_Squirrel(benchmark::State& state)
{
    SHostFixture fixture(kSquirrelFrame);
    for (auto _ : state)
        fixture.Call("plain");
}
BENCHMARK(BM_Frame2000Additions_Squirrel);

void BM_Frame2000Additions_Lua(benchmark::State& state)
{
    lua_State* lua = luaL_newstate();
    luaL_openlibs(lua);
    lua_register(lua, "add", &AddLua);
    (void)luaL_dostring(lua, kLuaFrame);
    for (auto _ : state)
    {
        lua_getglobal(lua, "plain");
        lua_call(lua, 0, 1);
        lua_pop(lua, 1);
    }
    lua_close(lua);
}
BENCHMARK(BM_Frame2000Additions_Lua);

// Hands the benchmark state to PathReadNative, whose signature has room for the VM only; it must
// be set before measure is called.
benchmark::State* g_pathState = nullptr;

// Runs the benchmark loop inside a native call, so that "$1" names a real argument.
SQInteger PathReadNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    // The path goes from argument 1 to its key a, then b, then index 3; for the table that measure
    // passes, that element is 3. One script call covers all iterations, so the call itself is
    // hardly measured.
    for (auto _ : *g_pathState)
        benchmark::DoNotOptimize(script->GetInteger("$1|a|b[3]", 0, false));
    return 0;
}

// probe can be registered after the script body has run, since Squirrel resolves the name only
// when measure executes.
void BM_GetIntegerArgumentPath(benchmark::State& state)
{
    SHostFixture fixture("function measure() { probe({ a = { b = [0, 1, 2, 3] } }); }");
    (void)fixture.host->GetGlobalScript()->SetNativeFunction("global|probe", &PathReadNative);
    g_pathState = &state;
    fixture.Call("measure");
}
BENCHMARK(BM_GetIntegerArgumentPath);

void BM_PassOf50Scripts(benchmark::State& state)
{
    InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts);
    auto* host = new CSquirrelHost("", 0);
    CSymbol64 symbols[50];
    for (int i = 0; i < 50; ++i)
    {
        char name[16];
        std::snprintf(name, sizeof(name), "s%d", i);
        // Scripts 0 to 4 loop forever and suspend once per round; the other 45 run to their end.
        const char* text = i < 5 ? "while (true) { local x = 0; for (local k = 0; k < 10; k += 1) x += k; suspend(); }"
                                 : "local x = 0; for (local k = 0; k < 10; k += 1) x += k;";
        host->LoadScriptFromBuffer(name, text, std::strlen(text), 1);
        symbols[i] = CSymbol64(CSymbol64::HashString(name));
        host->QueueScript(symbols[i]);
    }
    // The first run of all 50 scripts happens outside the timing.
    host->Update(0.016f);
    for (auto _ : state)
    {
        // Only the 45 scripts that ended are queued again; the five suspended ones are left to the
        // host.
        for (int i = 5; i < 50; ++i)
            host->QueueScript(symbols[i]);
        host->Update(0.016f);
    }
    delete host;
    ShutdownSquirrelFastHeap();
}
BENCHMARK(BM_PassOf50Scripts);

// Opens a VM, builds and drops tables, arrays and strings, closes it.
void VmChurn()
{
    HSQUIRRELVM vm = sq_open(1024);
    for (int i = 0; i < 200; ++i)
    {
        sq_newtable(vm);
        for (int k = 0; k < 8; ++k)
        {
            // With key and value pushed, the table is at -3; sq_newslot pops both, so it is on top
            // again for the next round. The arrays grow from 0 to 7 elements, which varies the
            // block sizes.
            sq_pushinteger(vm, k);
            sq_newarray(vm, k);
            (void)sq_newslot(vm, -3, SQFalse);
        }
        sq_pushstring(vm, "key", -1);
        sq_pushstring(vm, "a value long enough to be its own block", -1);
        (void)sq_newslot(vm, -3, SQFalse);
        // Drops the last reference to the table; Squirrel counts references, so its contents are
        // freed here and not only at sq_close.
        sq_poptop(vm);
    }
    sq_close(vm);
}

void BM_VmChurn_FastHeap(benchmark::State& state)
{
    InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts);
    for (auto _ : state)
        VmChurn();
    ShutdownSquirrelFastHeap();
}
BENCHMARK(BM_VmChurn_FastHeap);

void BM_VmChurn_Glibc(benchmark::State& state)
{
    // Same churn without the fast heap; only the source of the memory differs.
    sq_setmemoryhooks(nullptr, nullptr);
    for (auto _ : state)
        VmChurn();
}
BENCHMARK(BM_VmChurn_Glibc);
} // namespace
