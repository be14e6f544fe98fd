// A peer's script message into the scripts' queue (CQorScriptMessageListener::Append: the payload's checks, the
// element, its members and the 200-byte JSON text parsed into script values) against jansson's json_loads of the
// same text alone.
#include "game/qorvale/script_messages.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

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

CSquirrelHost* Host()
{
    static CSquirrelHost* host = [] {
        InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts);
        return new CSquirrelHost("", 0);
    }();
    return host;
}

// The payload as a peer sends it: the 8-byte key symbol, then the text with its NUL.
std::vector<u8> Payload()
{
    std::vector<u8> payload(kScriptMessageFixedBytes + kMessage.size() + 1, 0);
    const u64 key = 0x1234;
    std::memcpy(payload.data(), &key, sizeof(key));
    std::memcpy(payload.data() + kScriptMessageFixedBytes, kMessage.c_str(), kMessage.size() + 1);
    return payload;
}

void QueueScriptMessage(benchmark::State& state)
{
    CSquirrelScript* global = Host()->GetGlobalScript();
    CQorScriptMessageListener listener(global);
    const std::vector<u8> payload = Payload();
    u64 queued = 0;
    for (auto _ : state)
    {
        if (!listener.Append(kSqCommandMessage, 7, payload.data(), payload.size()))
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
