// A peer's script message into the scripts' queue (QueueScriptBroadcastMessage: the element, its members and the
// 200-byte JSON text parsed into script values) against jansson's json_loads of the same text alone.
#include "game/qorvale/game_state.h"
#include "game/qorvale/script_messages.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{
// 200 bytes of a typical message: a few members, a nested object and an array.
const std::string kMessage = [] {
    std::string text = R"({"event":"score","slot":3,"points":125,"team":{"name":"red","members":[1,2,3,4]},)"
                       R"("pos":[12.5,0.25,-3.75],"flags":{"bonus":true,"streak":4},"note":")";
    text += std::string(200 - text.size() - 2, 'x');
    text += "\"}";
    return text;
}();

class CBenchHostLink : public CQorScriptHostLink
{
public:
    explicit CBenchHostLink(CSquirrelHost* host) : m_host(host) {}
    u32 GetFlags() override { return 0; }
    CSquirrelScript* GetGlobalScript() override { return m_host->GetGlobalScript(); }
    bool GetDebuggerSwitch() override { return false; }
    void Update(f32, bool* showUi) override { *showUi = false; }
    bool LoadScript(const char*, const char*, u32) override { return false; }
    void QueueScript(const char*) override {}
    void UnloadScript(const char*) override {}
    bool HasScript(const char*) override { return false; }
    void SetScriptString(const char*, const char*, const char*) override {}
    void ReleaseHold() override {}
    void Destroy() override {}

private:
    CSquirrelHost* m_host;
};

CSquirrelHost* Host()
{
    static CSquirrelHost* host = [] {
        InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts);
        auto* made = new CSquirrelHost("", 0);
        GetQorGameState().links.scriptHost = new CBenchHostLink(made);
        return made;
    }();
    return host;
}

void QueueScriptMessage(benchmark::State& state)
{
    CSquirrelScript* global = Host()->GetGlobalScript();
    u64 queued = 0;
    for (auto _ : state)
    {
        if (!QueueScriptBroadcastMessage(0x1234, kMessage.c_str(), 7))
        {
            state.SkipWithError("the message was not queued");
            return;
        }
        // The scripts empty the queue; here every 512 messages, outside the timing.
        if (++queued % 512 == 0)
        {
            state.PauseTiming();
            global->SetNull("global|broadcaster|q_");
            state.ResumeTiming();
        }
    }
    state.SetLabel(std::to_string(kMessage.size()) + "-byte text");
}

void JanssonLoads(benchmark::State& state)
{
    for (auto _ : state)
    {
        json_error_t error;
        json_t* value = json_loads(kMessage.c_str(), 0, &error);
        benchmark::DoNotOptimize(value);
        json_decref(value);
    }
}
} // namespace

BENCHMARK(QueueScriptMessage);
BENCHMARK(JanssonLoads);
BENCHMARK_MAIN();
