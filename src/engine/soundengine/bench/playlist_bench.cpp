// Weighted random picks with avoid-repeat over 100 children of a loaded random container against
// std::discrete_distribution over the same weights (which does no avoid-repeat).
#include "bench_engine.h"
#include "engine/soundengine/banks/bank_api.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/random_sequence_container.h"
#include "tools/bank_writer/container_writer.h"

#include <benchmark/benchmark.h>

#include <random>

namespace NZyrEngine
{
namespace BW = BankWriter;
namespace
{
constexpr u32 kItems = 100;
constexpr u32 kContainerId = 0x7000;

// 37 shares no factor with 100, so the 100 items get the weights 1 to 100 once each, in scattered
// order: item 0 weighs 1, item 1 weighs 38, item 27 weighs 100 (999 % 100 + 1).
u32 Weight(u32 i) { return 1 + (i * 37) % 100; }

AuResult g_result = 0;
void Record(u32, const void*, AuResult result, AuPoolId, void*) { g_result = result; }

// Builds and loads the bank on the first call only; later calls return the same pointer, null if
// the container was not found. The engine must have been started before, as the lookup goes
// through its object index.
CAuRandomSequenceContainer* LoadContainer()
{
    static const BW::CAlignedBank bank = [] {
        BW::SRandomSequence random;
        random.id = kContainerId;
        random.avoidRepeat = 10;
        std::vector<BW::SItem> items;
        for (u32 i = 0; i < kItems; ++i)
        {
            // Children take the ids right after the container's, 0x7001 to 0x7064, so kItems can
            // grow without a clash.
            const u32 child = kContainerId + 1 + i;
            random.children.push_back(child);
            random.playlist.push_back({child, Weight(i)});
            items.push_back({BW::kItemActorMixer, BW::ActorMixerPayload({child})});
        }
        items.push_back({BW::kItemRandomSequence, BW::RandomSequencePayload(random)});
        return BW::CBankBuilder().Header(0x7000).Hierarchy(items).Aligned();
    }();
    static CAuRandomSequenceContainer* container = [] {
        u32 id = 0;
        AU::SoundEngine::LoadBank(bank.Data(), bank.Size(), &Record, nullptr, &id);
        // The reference taken here is held for the rest of the process, so the cached pointer
        // stays valid between runs.
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(kContainerId, false);
        return static_cast<CAuRandomSequenceContainer*>(found);
    }();
    return container;
}

void BM_Pick_ContainerAvoidRepeat(benchmark::State& state)
{
    StartBenchEngineOnce();
    CAuRandomSequenceContainer* container = LoadContainer();
    if (!container)
    {
        state.SkipWithError("the container did not load");
        return;
    }
    // Only an address to pass as the game object, the same in every run; the pick must not read
    // through it.
    static char object;
    auto* gameObject = reinterpret_cast<CAuGameObject*>(&object);
    u16 index = 0;
    for (auto _ : state)
    {
        CAuHierarchyNode* child = container->SelectChild(gameObject, &index);
        benchmark::DoNotOptimize(child);
        // Giving back the picked child's reference is part of the timed cost.
        if (child)
            child->Release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pick_ContainerAvoidRepeat);

void BM_Pick_StdDiscreteDistribution(benchmark::State& state)
{
    std::vector<f64> weights;
    for (u32 i = 0; i < kItems; ++i)
        weights.push_back(Weight(i));
    // The fixed seed repeats the same draws in every run, and building the table stays outside the
    // timing.
    std::mt19937 generator(1);
    std::discrete_distribution<u32> distribution(weights.begin(), weights.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(distribution(generator));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pick_StdDiscreteDistribution);
} // namespace
} // namespace NZyrEngine
