// A 200-widget menu frame (66 buttons, 66 sliders over in/out arrays, 67 texts and a 512-item combo) drawn by a
// script through the gui natives, against the same frame in C++ on the GUI layer and against Lua 5.4 driving the
// layer through equivalent C bindings (values and item texts read from the script's tables in every frame, as the
// natives do); and the cost of one widget native while the GUI is hidden.
#include "game/qorvale/script_natives.h"
#include "gui/gui.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"
#include "gui/testing/gui_test_graphics.h"
#include "memory/testing/test_allocator.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"
#include "script/squirrel_stack_scope.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The row and item counts are repeated as literals in both menu scripts (66 and 512) and must
// change together with them, or the three menus no longer draw the same frame.
constexpr int kRows = 66;
constexpr int kItems = 512;
// Three widgets in each row plus the combo and the closing "end" text: 3 * 66 + 2 = 200. The
// window's begin and end are not counted.
constexpr int kWidgets = 3 * kRows + 2;
// Must equal the loop count in the script's hidden(), since the reported rate is computed from it.
constexpr int kHiddenCalls = 1000;

// The arrays are built once when the script runs, so a frame costs only the call of menu(). Slider
// values and the selection sit in one-element arrays, which lets a native write the new value back
// to the caller.
const char* const kMenuSetup = R"(
items <- []; for (local i = 0; i < 512; i += 1) items.append(["item " + i]);
values <- []; for (local i = 0; i < 66; i += 1) values.append([0.5]);
buttons <- []; sliders <- []; texts <- [];
for (local i = 0; i < 66; i += 1) { buttons.append("b" + i); sliders.append("s" + i); texts.append("t" + i); }
sel <- [3];
function menu() {
    gui.begin("menu");
    gui.combo("combo", sel, items);
    for (local i = 0; i < 66; i += 1) {
        gui.button(buttons[i]);
        gui.sliderreal(sliders[i], values[i], 0.0, 1.0);
        gui.text(texts[i]);
    }
    gui.text("end");
    gui.end();
}
function hidden() {
    for (local i = 0; i < 1000; i += 1) gui.button("b");
}
)";

struct SBench
{
    // The GUI layer is started here as well, which is why the C++ and Lua menus also call Bench()
    // although they use no script. The script pointer is null when the lookup finds nothing.
    SBench()
    {
        (void)NZyrGui::Init(&allocator, nullptr, &graphics, "gui_natives_bench", nullptr, nullptr);
        InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts);
        host = new CSquirrelHost("", 0);
        RegisterGuiNatives(host);
        host->LoadScriptFromBuffer("menu", kMenuSetup, std::strlen(kMenuSetup), 1);
        const CSymbol64 symbol(CSymbol64::HashString("menu"));
        host->RunScriptNow(symbol);
        script = host->FindScript(symbol, false);
    }
    // The destructor body runs before the members are destroyed, so the allocator and graphics
    // given to Init still exist during the shutdown.
    ~SBench() { NZyrGui::Shutdown(); }
    // Calls function on the script's self; false when it is missing or fails.
    bool Call(const char* function)
    {
        HSQUIRRELVM vm = script->GetVm();
        SSquirrelAllocatorScope scope;
        // The old stack height is restored at the end whichever step failed, so repeated calls
        // leave nothing behind on the VM's stack.
        const SQInteger top = sq_gettop(vm);
        script->PushSelf();
        sq_pushstring(vm, function, -1);
        bool ok = SQ_SUCCEEDED(sq_get(vm, -2));
        if (ok)
        {
            // The first self is the table the function is looked up in. This second one is the
            // call's "this", the single argument that sq_call counts.
            script->PushSelf();
            ok = SQ_SUCCEEDED(sq_call(vm, 1, SQFalse, SQFalse));
        }
        sq_settop(vm, top);
        return ok;
    }
    CTestAllocator allocator;
    NZyrGui::CTestGuiGraphics graphics;
    CSquirrelHost* host = nullptr;
    CSquirrelScript* script = nullptr;
};

SBench& Bench()
{
    static SBench bench;
    return bench;
}

void MenuFromScript(benchmark::State& state)
{
    SBench& bench = Bench();
    if (bench.script == nullptr)
    {
        state.SkipWithError("no menu script");
        return;
    }
    for (auto _ : state)
    {
        NZyrGui::BeginFrame();
        if (!bench.Call("menu"))
            state.SkipWithError("menu failed");
        NZyrGui::EndFrame();
    }
    // Counts widgets, not frames, so the reported rate can be compared between the three menus.
    state.SetItemsProcessed(state.iterations() * kWidgets);
}

void MenuFromCpp(benchmark::State& state)
{
    Bench();
    std::vector<std::string> itemTexts;
    for (int i = 0; i < kItems; ++i)
        itemTexts.push_back("item " + std::to_string(i));
    // The pointers are taken only after itemTexts is complete: a push_back that reallocates could
    // move the strings and leave earlier pointers dangling.
    std::vector<const char*> items;
    for (const std::string& text : itemTexts)
        items.push_back(text.c_str());
    // Labels are interleaved by row: button at 3 * i, slider at 3 * i + 1, text at 3 * i + 2. Row
    // 2, for example, uses entries 6, 7 and 8: "b2", "s2" and "t2".
    std::vector<std::string> labels;
    for (int i = 0; i < kRows; ++i)
        for (const char* prefix : {"b", "s", "t"})
            labels.push_back(prefix + std::to_string(i));
    // The values and the selection live outside the timed loop and carry over from frame to frame,
    // like the arrays of the scripts.
    f32 values[kRows];
    for (f32& v : values)
        v = 0.5f;
    i32 selected = 3;
    for (auto _ : state)
    {
        NZyrGui::BeginFrame();
        (void)NZyrGui::Begin("menu", nullptr, 0);
        (void)NZyrGui::Combo("combo", &selected, items.data(), kItems, -1);
        for (int i = 0; i < kRows; ++i)
        {
            benchmark::DoNotOptimize(NZyrGui::Button(labels[3 * i].c_str(), {0.0f, 0.0f}));
            (void)NZyrGui::SliderFloatN(labels[3 * i + 1].c_str(), &values[i], 1, 0.0f, 1.0f, "%.2f", 1.0f);
            NZyrGui::TextColored(0xFFFFFFFFu, labels[3 * i + 2].c_str());
        }
        NZyrGui::TextColored(0xFFFFFFFFu, "end");
        NZyrGui::End();
        NZyrGui::EndFrame();
    }
    state.SetItemsProcessed(state.iterations() * kWidgets);
}

// The Lua bindings: the same reads and write-backs as the natives, through the Lua stack.
int LuaBegin(lua_State* L)
{
    (void)NZyrGui::Begin(luaL_checkstring(L, 1), nullptr, 0);
    return 0;
}
int LuaEnd(lua_State*)
{
    NZyrGui::End();
    return 0;
}
int LuaButton(lua_State* L)
{
    // luaL_checkstring raises a Lua error on an argument that is neither string nor number. The
    // lua_pcall in MenuFromLua catches it.
    lua_pushboolean(L, NZyrGui::Button(luaL_checkstring(L, 1), {0.0f, 0.0f}));
    return 1;
}
int LuaText(lua_State* L)
{
    NZyrGui::TextColored(0xFFFFFFFFu, luaL_checkstring(L, 1));
    return 0;
}
int LuaSliderReal(lua_State* L)
{
    // Argument 2 is a one-element table used as an in/out value: element 1 is read here and
    // written back after the call, whether or not the slider changed it.
    lua_geti(L, 2, 1);
    f32 value = static_cast<f32>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    const bool changed = NZyrGui::SliderFloatN(luaL_checkstring(L, 1), &value, 1, static_cast<f32>(lua_tonumber(L, 3)),
                                               static_cast<f32>(lua_tonumber(L, 4)), "%.2f", 1.0f);
    lua_pushnumber(L, value);
    lua_seti(L, 2, 1);
    lua_pushboolean(L, changed);
    return 1;
}
int LuaCombo(lua_State* L)
{
    const char* items[kItems];
    // Capped at the size of the pointer array, so a longer table loses its tail instead of
    // overrunning the stack buffer.
    const lua_Integer count = std::min<lua_Integer>(luaL_len(L, 3), kItems);
    for (lua_Integer i = 0; i < count; ++i)
    {
        // Each item is itself a one-element table, so two values are pushed, the inner table and
        // its text, and both are popped before the next item. Lua counts from 1: items[0] comes
        // from entry 1.
        lua_geti(L, 3, i + 1);
        lua_geti(L, -1, 1);
        items[i] = lua_tostring(L, -1); // kept alive by the items table
        lua_pop(L, 2);
    }
    // The selection is passed on unshifted: the script's 3 reaches Combo as 3, just as in the C++
    // menu, although Lua's own tables start at 1.
    lua_geti(L, 2, 1);
    i32 selected = static_cast<i32>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    const bool changed = NZyrGui::Combo(luaL_checkstring(L, 1), &selected, items, static_cast<i32>(count), -1);
    lua_pushinteger(L, selected);
    lua_seti(L, 2, 1);
    lua_pushboolean(L, changed);
    return 1;
}

// The same widgets, labels and starting values as the Squirrel menu, with table indices moved up
// by one. "end" is a reserved word in Lua, so that function has to be called as gui["end"]().
const char* const kLuaMenu = R"(
items = {} for i = 0, 511 do items[#items + 1] = {"item " .. i} end
values = {} for i = 1, 66 do values[i] = {0.5} end
buttons, sliders, texts = {}, {}, {}
for i = 0, 65 do buttons[i + 1] = "b" .. i; sliders[i + 1] = "s" .. i; texts[i + 1] = "t" .. i end
sel = {3}
function menu()
    gui.begin("menu")
    gui.combo("combo", sel, items)
    for i = 1, 66 do
        gui.button(buttons[i])
        gui.sliderreal(sliders[i], values[i], 0.0, 1.0)
        gui.text(texts[i])
    end
    gui.text("end")
    gui["end"]()
end
)";

void MenuFromLua(benchmark::State& state)
{
    Bench();
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    const luaL_Reg functions[] = {{"begin", LuaBegin},          {"end", LuaEnd},     {"button", LuaButton},
                                  {"sliderreal", LuaSliderReal}, {"text", LuaText},   {"combo", LuaCombo},
                                  {nullptr, nullptr}};
    luaL_newlib(L, functions);
    lua_setglobal(L, "gui");
    if (luaL_dostring(L, kLuaMenu) != LUA_OK)
    {
        // The message belongs to the Lua state, so it is handed over before lua_close frees it.
        state.SkipWithError(lua_tostring(L, -1));
        lua_close(L);
        return;
    }
    for (auto _ : state)
    {
        NZyrGui::BeginFrame();
        lua_getglobal(L, "menu");
        if (lua_pcall(L, 0, 0, 0) != LUA_OK)
        {
            state.SkipWithError(lua_tostring(L, -1));
            // A failed lua_pcall leaves one error message on the stack; popping it keeps the stack
            // level between frames.
            lua_pop(L, 1);
        }
        NZyrGui::EndFrame();
    }
    lua_close(L);
    state.SetItemsProcessed(state.iterations() * kWidgets);
}

void WidgetNativeWhileHidden(benchmark::State& state)
{
    SBench& bench = Bench();
    // Hidden once before the timed loop and shown again after it, because the GUI state is shared
    // by all benchmarks of this process and a later menu would otherwise be drawn hidden.
    NZyrGui::HideGui();
    for (auto _ : state)
    {
        NZyrGui::BeginFrame();
        if (!bench.Call("hidden"))
            state.SkipWithError("hidden failed");
        NZyrGui::EndFrame();
    }
    NZyrGui::ShowGui();
    // One iteration makes 1,000 button calls, so the rate is per native call, with the frame's
    // begin and end spread over them.
    state.SetItemsProcessed(state.iterations() * kHiddenCalls);
}
} // namespace

BENCHMARK(MenuFromScript);
BENCHMARK(MenuFromCpp);
BENCHMARK(MenuFromLua);
BENCHMARK(WidgetNativeWhileHidden);
BENCHMARK_MAIN();
