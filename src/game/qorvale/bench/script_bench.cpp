// Script graphs against plain peers in one run: finding a node's executor
// among the 31 registered nodes (the registry's sorted array against
// std::unordered_map and absl::flat_hash_map over the same symbols), and one
// update of 1,000 instances with 20 running DelayNodes each, calling every
// node through its executor against calling the delay's update step
// directly.

#include "game/qorvale/script_nodes.h"
#include "os/frame_clock.h"
#include "script/builtin_nodes.h"
#include "script/debug_nodes.h"
#include "script/script_context.h"
#include "script/script_node.h"
#include "script/script_registry.h"

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <unordered_map>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kInstances = 1000;
constexpr u32 kNodesPerInstance = 20;

struct SRegistries
{
    // The order matters: the registries must exist before nodes are registered, and the executors
    // are read back only after both sets of nodes are in.
    SRegistries()
    {
        CreateScriptRegistries();
        RegisterBuiltInScriptNodes();
        RegisterQorScriptNodes();
        for (const char* name : kBuiltInScriptNodeNames)
            symbols.push_back(NSymbolDetail::HashConst(name, CSymbol64::kEmpty));
        for (const SQorScriptNodeEntry& entry : kQorScriptNodes)
            symbols.push_back(NSymbolDetail::HashConst(entry.name, CSymbol64::kEmpty));
        // Both maps are filled from the registry's own answers, so all three lookups return the
        // same function for the same symbol.
        for (u64 symbol : symbols)
        {
            ScriptNodeExecuteFn executor = FindScriptNodeExecutor(symbol);
            stdMap.emplace(symbol, executor);
            abslMap.emplace(symbol, executor);
        }
    }
    std::vector<u64> symbols;
    std::unordered_map<u64, ScriptNodeExecuteFn> stdMap;
    absl::flat_hash_map<u64, ScriptNodeExecuteFn> abslMap;
};

SRegistries& Registries()
{
    // The static makes registration happen once per process, however many benchmarks ask for the
    // registries.
    static SRegistries registries;
    return registries;
}

void BM_ExecutorLookup_Registry(benchmark::State& state)
{
    const std::vector<u64>& symbols = Registries().symbols;
    u64 i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(FindScriptNodeExecutor(symbols[i]));
        // Steps through the symbols in registration order and wraps by comparison, so no division
        // is added to the timed lookup.
        i = i + 1 == symbols.size() ? 0 : i + 1;
    }
}

void BM_ExecutorLookup_StdUnorderedMap(benchmark::State& state)
{
    SRegistries& registries = Registries();
    u64 i = 0;
    for (auto _ : state)
    {
        // The result of find is used without a test for end(): every symbol in the list was
        // inserted by the constructor.
        benchmark::DoNotOptimize(registries.stdMap.find(registries.symbols[i])->second);
        i = i + 1 == registries.symbols.size() ? 0 : i + 1;
    }
}

void BM_ExecutorLookup_AbslFlatHashMap(benchmark::State& state)
{
    SRegistries& registries = Registries();
    u64 i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(registries.abslMap.find(registries.symbols[i])->second);
        i = i + 1 == registries.symbols.size() ? 0 : i + 1;
    }
}

// 1,000 contexts and 20,000 started DelayNodes of 1e9 s, so that every call keeps running.
struct SDelayGraphs
{
    // Members are initialised in declaration order, and the size of blocks is taken from states,
    // so states must stay declared before blocks. 20,000 nodes at 32 bytes each need 640,000
    // bytes.
    SDelayGraphs() : contexts(kInstances), states(kInstances * kNodesPerInstance), blocks(states.size() * 32)
    {
        // Forces the registration first; the executor lookup on the next line depends on it.
        Registries();
        ScriptNodeExecuteFn delay = FindScriptNodeExecutor(ZYR_SYM("DelayNode").Value());
        for (u32 i = 0; i < kInstances; ++i)
            InitScriptContext(&contexts[i]);
        for (u64 n = 0; n < states.size(); ++n)
        {
            SScriptNodeState& node = states[n];
            std::memset(&node, 0, sizeof(node));
            // Twenty consecutive nodes share a context: nodes 0 to 19 use context 0, node 20
            // starts context 1, and node 19,999 uses context 999.
            node.context = &contexts[n / kNodesPerInstance];
            // The nodes keep raw pointers into contexts and blocks, so neither vector may be
            // resized after this loop.
            node.data = &blocks[n * 32];
            // The first call runs on a zeroed node and data block. The long time is then copied
            // over the block's first four bytes, and the second call runs with it in place.
            delay(&node, nullptr, nullptr, 0);
            const f32 longTime = 1e9f;
            std::memcpy(node.data, &longTime, sizeof(longTime));
            delay(&node, nullptr, nullptr, 0);
        }
    }
    std::vector<SScriptContext> contexts;
    std::vector<SScriptNodeState> states;
    std::vector<u8> blocks;
};

SDelayGraphs& Graphs()
{
    static SDelayGraphs graphs;
    return graphs;
}

void BM_DelayUpdate_Executor(benchmark::State& state)
{
    SDelayGraphs& graphs = Graphs();
    // Looked up once before the loop, so the timing covers the calls through the pointer and not
    // the registry search.
    ScriptNodeExecuteFn delay = FindScriptNodeExecutor(ZYR_SYM("DelayNode").Value());
    for (auto _ : state)
        for (SScriptNodeState& node : graphs.states)
            benchmark::DoNotOptimize(delay(&node, nullptr, nullptr, 0));
    state.SetItemsProcessed(state.iterations() * graphs.states.size());
}

// The same step called directly on each node's data block.
void BM_DelayUpdate_DirectStep(benchmark::State& state)
{
    SDelayGraphs& graphs = Graphs();
    for (auto _ : state)
        for (SScriptNodeState& node : graphs.states)
            benchmark::DoNotOptimize(UpdateDelayNode(static_cast<const u8*>(node.data)));
    state.SetItemsProcessed(state.iterations() * graphs.states.size());
}
} // namespace

BENCHMARK(BM_ExecutorLookup_Registry);
BENCHMARK(BM_ExecutorLookup_StdUnorderedMap);
BENCHMARK(BM_ExecutorLookup_AbslFlatHashMap);
BENCHMARK(BM_DelayUpdate_Executor);
BENCHMARK(BM_DelayUpdate_DirectStep);
