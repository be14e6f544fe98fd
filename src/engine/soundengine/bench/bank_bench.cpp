// Loading and unloading a bank of 10,000 hierarchy items from memory (items and bytes per second) against a plain
// walk of the same bank's chunk and item headers; and PostEvent calls per second from 1 and 4 threads, to be read
// against the raw message rate of api_queue_bench.
#include "bench_engine.h"
#include "engine/soundengine/banks/bank_api.h"
#include "engine/soundengine/core/sound_engine.h"
#include "tools/bank_writer/bank_writer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <vector>

namespace NZyrEngine
{
namespace
{
namespace BW = BankWriter;
constexpr u32 kItems = 10000;

// count / 2 set-state actions and as many events naming one each, with one media item; kept per count.
const BW::CAlignedBank& LargeBank(u32 count = kItems)
{
    static std::map<u32, BW::CAlignedBank> banks;
    auto found = banks.find(count);
    if (found != banks.end())
        return found->second;
    std::vector<BW::SItem> items;
    for (u32 i = 1; i <= count / 2; ++i)
        items.push_back({BW::kItemAction, BW::ActionPayload({i, 0x1202, 0, 0, {{14, i % 50}}, {}, BW::StatePart(1, i)})});
    for (u32 i = 1; i <= count / 2; ++i)
        items.push_back({BW::kItemEvent, BW::EventPayload(0x100000 + i, {i})});
    return banks.emplace(count, BW::CBankBuilder().Header(77).Media({{5, BW::SilenceWave(10)}}).Hierarchy(items).Aligned())
        .first->second;
}

AuResult g_result = 0;
void Record(u32, const void*, AuResult result, AuPoolId, void*) { g_result = result; }

// The per-item cost grows with the bank: every lookup walks a bucket of its kind's index table (193 buckets).
void BM_BankLoadUnload(benchmark::State& state)
{
    StartBenchEngineOnce();
    const u32 count = static_cast<u32>(state.range(0));
    const BW::CAlignedBank& bank = LargeBank(count);
    u32 id = 0;
    for (auto _ : state)
    {
        AU::SoundEngine::LoadBank(bank.Data(), bank.Size(), &Record, nullptr, &id);
        if (g_result != kAuSuccess)
            state.SkipWithError("the bank did not load");
        AU::SoundEngine::UnloadBank(id, bank.Data(), &Record, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * bank.Size());
}
BENCHMARK(BM_BankLoadUnload)->Arg(1000)->Arg(kItems)->Unit(benchmark::kMillisecond);

u32 Load32(const u8* p)
{
    u32 value = 0;
    std::memcpy(&value, p, 4);
    return value;
}

// The peer: every chunk header and every hierarchy item header visited, nothing built.
void BM_BankHeaderWalk(benchmark::State& state)
{
    const u32 count = static_cast<u32>(state.range(0));
    const BW::CAlignedBank& bank = LargeBank(count);
    for (auto _ : state)
    {
        u64 sum = 0;
        const u8* at = bank.Data();
        const u8* end = at + bank.Size();
        while (end - at >= 8)
        {
            const u32 tag = Load32(at);
            const u32 size = Load32(at + 4);
            if (tag == BW::kTagHierarchy)
            {
                const u8* item = at + 12;
                for (u32 i = Load32(at + 8); i > 0; --i)
                {
                    sum += item[0] + Load32(item + 5);
                    item += 5 + Load32(item + 1);
                }
            }
            at += 8 + size;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * bank.Size());
}
BENCHMARK(BM_BankHeaderWalk)->Arg(1000)->Arg(kItems)->Unit(benchmark::kMillisecond);

void BM_PostEvent(benchmark::State& state)
{
    StartBenchEngineOnce();
    static const bool loaded = [] {
        u32 id = 0;
        const BW::CAlignedBank& bank = LargeBank();
        AU::SoundEngine::LoadBank(bank.Data(), bank.Size(), &Record, nullptr, &id);
        return g_result == kAuSuccess;
    }();
    if (!loaded)
        state.SkipWithError("the bank did not load");
    const u64 object = 2000 + static_cast<u64>(state.thread_index());
    AU::SoundEngine::RegisterGameObj(object);
    u32 event = 0x100001 + static_cast<u32>(state.thread_index());
    for (auto _ : state)
        benchmark::DoNotOptimize(AU::SoundEngine::PostEvent(event, object));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostEvent)->Threads(1)->Threads(4)->UseRealTime();
} // namespace
} // namespace NZyrEngine
