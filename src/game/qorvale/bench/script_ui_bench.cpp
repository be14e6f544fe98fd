// The script host's overhead on the UI natives, in one run: a frame of 1,000 general calls (symbol keys, random
// numbers, viewport fades, the voice mode) made by a script against the same work done in C++; and 1,000 game
// text lookups against plain path reads of the same entries.

#include "containers/symbol64.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/net_user_link.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_natives.h"
#include "game/qorvale/script_ui.h"
#include "game/qorvale/script_viewports.h"
#include "numerics/random.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"
#include "script/squirrel_stack_scope.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{
// Calls per frame. The script's frame() reaches it with 250 rounds of four natives, and the C++
// version with kCalls / 4 rounds, so the literal 250 must follow any change here.
constexpr u32 kCalls = 1000;

// Only the two lookups do real work, by forwarding to the host. The other overrides return fixed
// answers or do nothing.
class CBenchHostLink : public CQorScriptHostLink
{
public:
    explicit CBenchHostLink(CSquirrelHost* host) : m_host(host) {}
    u32 GetFlags() override { return 0; }
    CSquirrelScript* FindScript(const char* name) override
    {
        // The name is hashed the same way as in SUiHost::Run, so a script loaded there is found
        // here by its plain name.
        return m_host->FindScript(CSymbol64(CSymbol64::HashString(name)), false);
    }
    CSquirrelScript* FindScriptBySymbol(CSymbol64 symbol, const char*) override
    {
        return m_host->FindScript(symbol, false);
    }
    bool GetDebuggerSwitch() override { return false; }
    // Writes through showUi without a test, so the caller must pass a valid pointer.
    void Update(f32, bool* showUi) override { *showUi = false; }
    bool LoadScript(const char*, const char*, u32) override { return false; }
    void QueueScript(const char*) override {}
    void UnloadScript(const char*) override {}
    bool HasScript(const char*) override { return false; }
    void SetScriptString(const char*, const char*, const char*) override {}
    void ReleaseHold() override {}
    void Destroy() override {}

private:
    // Not deleted by the link; the host has to outlive it.
    CSquirrelHost* m_host;
};

// One host with the general natives, a "frame" function and a "text_data" of kCalls texts.
struct SUiHost
{
    SUiHost()
    {
        InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts);
        host = new CSquirrelHost("", 0);
        RegisterGeneralNatives(host);
        link = new CBenchHostLink(host);
        // Publishes the link globally before either script is loaded, so code that reaches the
        // scripts through the game's links finds this host.
        CQorvale::GetLinks().scriptHost = link;
        std::string texts = "game_text <- {";
        // Produces a Squirrel table with integer keys, such as [12] = "text 12". The comma after
        // the last entry is accepted by the language.
        for (u32 i = 0; i < kCalls; ++i)
            texts += "[" + std::to_string(i) + "] = \"text " + std::to_string(i) + "\",";
        texts += "};";
        Run("text_data", texts.c_str());
        frame = Run("frame", R"(
function frame() {
    local sum = 0;
    for (local i = 0; i < 250; ++i) {
        sum += general.symbolkey(i).len();
        sum += general.randomint(0, 100);
        general.setviewportfade(i & 3, 0.25);
        sum += general.voice_mode();
    }
    return sum;
}
)");
    }
    CSquirrelScript* Run(const char* name, const char* text)
    {
        // Loads the text under its name, runs it at once and looks it up again by the same hashed
        // symbol. The result is null when no such script is found, which the script benchmark
        // checks before use.
        host->LoadScriptFromBuffer(name, text, std::strlen(text), 1);
        const CSymbol64 symbol(CSymbol64::HashString(name));
        host->RunScriptNow(symbol);
        return host->FindScript(symbol, false);
    }
    CSquirrelHost* host = nullptr;
    CBenchHostLink* link = nullptr;
    CSquirrelScript* frame = nullptr;
};

SUiHost& Host()
{
    static SUiHost host;
    return host;
}

void GeneralCallsFromScript(benchmark::State& state)
{
    CSquirrelScript* frame = Host().frame;
    if (frame == nullptr)
    {
        state.SkipWithError("no frame script");
        return;
    }
    HSQUIRRELVM vm = frame->GetVm();
    i64 sum = 0;
    for (auto _ : state)
    {
        // frame() called on the script's self, as the host calls script functions.
        SSquirrelAllocatorScope allocator;
        // Taken anew in each iteration and restored on success and on both failure paths, so the
        // VM's stack does not grow with the number of frames.
        const SQInteger top = sq_gettop(vm);
        frame->PushSelf();
        sq_pushstring(vm, "frame", -1);
        if (SQ_FAILED(sq_get(vm, -2)))
        {
            sq_settop(vm, top);
            state.SkipWithError("no frame function");
            return;
        }
        // The first self served the lookup of "frame"; this one is passed as "this" and is the one
        // argument counted by sq_call.
        frame->PushSelf();
        if (SQ_FAILED(sq_call(vm, 1, SQTrue, SQFalse)))
        {
            sq_settop(vm, top);
            state.SkipWithError("frame failed");
            return;
        }
        // The return value is on top of the stack and must be read before sq_settop drops it.
        // Starting from 0, a result that is not a number adds nothing.
        SQInteger result = 0;
        sq_getinteger(vm, -1, &result);
        sum += result;
        sq_settop(vm, top);
    }
    benchmark::DoNotOptimize(sum);
    // The lengths of the symbol keys go into every frame's sum, so a total of zero shows that the
    // calls returned nothing worth measuring.
    if (sum == 0)
        state.SkipWithError("the frame did no work");
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void GeneralWorkFromCpp(benchmark::State& state)
{
    // Called only for its side effect: the host and the game's links are set up before the timing
    // starts.
    Host();
    CRandom fallback;
    for (auto _ : state)
    {
        // Uses the thread's generator when there is one and otherwise a local one, so the
        // benchmark also runs on a thread without its own.
        CRandom* random = GetThreadRandom() != nullptr ? GetThreadRandom() : &fallback;
        i64 sum = 0;
        for (u32 i = 0; i < kCalls / 4; ++i)
        {
            char key[32];
            // snprintf returns the length without the NUL. A 64-bit value padded to 16 hexadecimal
            // digits always gives 16, so the keys add 250 * 16 = 4,000 to each frame's sum.
            sum += std::snprintf(key, sizeof(key), "%016llX", static_cast<unsigned long long>(CSymbol64(i).Value()));
            sum += random->NextU32() % 100;
            SetViewportFade(i & 3, 1.0f - 0.25f);
            i64 mode = 0;
            // Without an active user the mode stays 0 and only the check is timed.
            if (CQorNetUserLink* user = GetActiveNetUser())
                (void)user->GetProfileInteger("options|audio|voicemode", &mode);
            sum += mode;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void GameTextLookups(benchmark::State& state)
{
    Host();
    for (auto _ : state)
    {
        u64 length = 0;
        // Summing the lengths forces each text to be read. With all entries found, "text 0" to
        // "text 999" add up to 10 * 6 + 90 * 7 + 900 * 8 = 7,890 characters.
        for (u32 i = 0; i < kCalls; ++i)
            length += std::strlen(GetGameText(i));
        benchmark::DoNotOptimize(length);
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void PlainPathReads(benchmark::State& state)
{
    // The script is looked up once outside the loop, so each timed read consists of formatting the
    // path and resolving it.
    CSquirrelScript* texts = Host().link->FindScript("text_data");
    for (auto _ : state)
    {
        u64 length = 0;
        for (u32 i = 0; i < kCalls; ++i)
        {
            char path[64];
            // The number after "#" is the entry's integer key. The longest path, "game_text|#999",
            // has 14 characters and fits the buffer easily.
            std::snprintf(path, sizeof(path), "game_text|#%u", i);
            length += std::strlen(texts->GetString(path, "", false));
        }
        benchmark::DoNotOptimize(length);
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}
} // namespace

BENCHMARK(GeneralCallsFromScript);
BENCHMARK(GeneralWorkFromCpp);
BENCHMARK(GameTextLookups);
BENCHMARK(PlainPathReads);
BENCHMARK_MAIN();
