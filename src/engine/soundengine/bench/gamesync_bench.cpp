// One global game-parameter change reaching 1,000 node subscribers through their curves, and one state change
// cross-fading 500 bound nodes, against as many direct calls of the same subscriber operations.
#include "bench_engine.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/transition.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kSubscribers = 1000;
constexpr u32 kBoundNodes = 500;
constexpr u32 kParam = 0xBE7C4;
constexpr u32 kGroup = 0xBE7C5;
// A line from 0 at 0 to 12 at 100, so a parameter step of 1 moves the output by 0.12.
constexpr AuCurvePoint kCurve[] = {{0, 0, kAuCurveLinear}, {100, 12, kAuCurveLinear}};

struct SNode : IAuGameParamSubscriber
{
    void ValueChanged(u32, const AuGameParamKey&, f32 output, f32 delta, const AuOverrideCheck*) override
    {
        // Adds up the changes, while last keeps the newest output as it came.
        value += delta;
        last = output;
    }
    f32 value = 0;
    f32 last = 0;
};

struct SBound : CAuStateBinding
{
    // Only property 2 has a value, the low byte of the state id, so states 1 and 2 give 1 and 2.
    // Other properties write 0 and return false.
    bool StateValue(u32 state, u32 property, f32* value) const override
    {
        *value = property == 2 ? static_cast<f32>(state & 0xFF) : 0.0f;
        return property == 2;
    }
    // As a node's binding: the state's object looked up once for all properties.
    u32 StateValues(u32 state, f32* values) const final
    {
        // Every slot is written because the caller's array may hold old values; the returned mask,
        // 1 << 2 = 4, marks property 2 as the only one set.
        for (u32 p = 0; p < kAuStateProperties; ++p)
            values[p] = 0;
        values[2] = static_cast<f32>(state & 0xFF);
        return 1u << 2;
    }
    bool IncrementActivity() final { return true; }
    void DecrementActivity() override {}
    void NotifyParamsChanged() override { ++changes; }
    // As a node's binding: the arrived changes in one call (no activity to give back, the node told).
    void ChangesArrived(u32) override { ++changes; }
    // As a node's binding: a change of no time taken over its own (final) calls.
    u32 TakeState(u32 state, f32* targets) override { return TakeStateAs(*this, state, targets); }
    u32 changes = 0;
};

void BM_GameParamChange_Subscribers(benchmark::State& state)
{
    StartBenchEngineOnce();
    std::vector<std::unique_ptr<SNode>> nodes;
    for (u32 i = 0; i < kSubscribers; ++i)
    {
        // Nodes are allocated one by one because the manager is given their raw pointers; storing
        // them by value would move them as the vector grows.
        nodes.push_back(std::make_unique<SNode>());
        g_auGameParameterManager->Subscribe(nodes.back().get(), kParam, 0, EAuCombineMode::Additive, 2, 0, 0, kCurve, 2,
                                            AuGameParamKey{}, EAuSubscriberType::Node, true);
    }
    f32 value = 0;
    for (auto _ : state)
    {
        // Steps 1, 2, up to 100, then back to 0, so no iteration repeats the previous value and
        // each is a real change. The wrap is the one large step, an output change of -12.
        value = value >= 100.0f ? 0.0f : value + 1.0f;
        g_auGameParameterManager->SetValueNow(kParam, value, AuGameParamKey{});
    }
    // The nodes die with the vector at the end of this function, so they must leave the manager
    // first; 2 is the property they subscribed with.
    for (auto& node : nodes)
        g_auGameParameterManager->Unsubscribe(node.get(), 2);
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kSubscribers);
}
BENCHMARK(BM_GameParamChange_Subscribers);

void BM_GameParamChange_DirectCalls(benchmark::State& state)
{
    StartBenchEngineOnce();
    CAuCurve curve;
    curve.SetPoints(kCurve, 2, 0);
    std::vector<std::unique_ptr<SNode>> nodes;
    for (u32 i = 0; i < kSubscribers; ++i)
        nodes.push_back(std::make_unique<SNode>());
    f32 value = 0;
    f32 old = 0;
    u32 segment = 0;
    for (auto _ : state)
    {
        value = value >= 100.0f ? 0.0f : value + 1.0f;
        for (auto& node : nodes)
        {
            const f32 output = curve.Evaluate(value, 0, &segment);
            // Evaluates the curve twice per node, at the new and the old value, to form the delta:
            // going from 1 to 2 gives 0.24 - 0.12 = 0.12.
            node->ValueChanged(2, AuGameParamKey{}, output, output - curve.Evaluate(old, 0, &segment), nullptr);
        }
        // Updated after the inner loop so that all nodes in a pass see the same old value.
        old = value;
        // Makes the compiler treat the nodes' fields as read, so their writes stay in the loop.
        benchmark::ClobberMemory();
    }
    curve.Term();
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kSubscribers);
}
BENCHMARK(BM_GameParamChange_DirectCalls);

void BM_StateChange_BoundNodes(benchmark::State& state)
{
    StartBenchEngineOnce();
    g_auStateManager->AddStateGroup(kGroup);
    g_auStateManager->SetDefaultTransitionTime(kGroup, 0);
    std::vector<std::unique_ptr<SBound>> nodes;
    for (u32 i = 0; i < kBoundNodes; ++i)
    {
        nodes.push_back(std::make_unique<SBound>());
        g_auStateManager->RegisterStateNode(kGroup, nodes.back().get());
    }
    u32 next = 1;
    // Counting goes on from the engine's own frame number, and the increment before each Update
    // gives every pass a new, higher one.
    u32 frame = AuEngine().frameCount;
    for (auto _ : state)
    {
        // Starts at 1, so the first state set is 2 and then they alternate; setting the same state
        // twice would leave nothing to change.
        next = next == 1 ? 2 : 1;
        g_auStateManager->SetState(kGroup, next, false, false);
        // The fades of 0 ms end at the next update.
        g_auTransitionList->Update(++frame);
    }
    // Taken out of the group before the vector destroys them, as the manager was handed their raw
    // pointers.
    for (auto& node : nodes)
        g_auStateManager->UnregisterStateNode(kGroup, node.get());
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kBoundNodes);
}
BENCHMARK(BM_StateChange_BoundNodes);

void BM_StateChange_DirectCalls(benchmark::State& state)
{
    StartBenchEngineOnce();
    std::vector<std::unique_ptr<SBound>> nodes;
    for (u32 i = 0; i < kBoundNodes; ++i)
        nodes.push_back(std::make_unique<SBound>());
    u32 next = 1;
    for (auto _ : state)
    {
        next = next == 1 ? 2 : 1;
        for (auto& node : nodes)
        {
            f32 value = 0;
            // Asks each node for property 2 and hands the answer straight back to it, with no
            // state manager or transition list between.
            node->StateValue(next, 2, &value);
            node->ReceiveValue(2, value, true);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kBoundNodes);
}
BENCHMARK(BM_StateChange_DirectCalls);
} // namespace
} // namespace NZyrEngine
