// API messages per second from 1, 2 and 4 threads through the engine's lock-free queue (writers that find it full
// drain half of it themselves, as the engine does without an audio thread) against a mutex-and-std::deque queue
// drained the same way.
#include "bench_engine.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace NZyrEngine
{
namespace
{
void BM_ApiMessages_LockFreeQueue(benchmark::State& state)
{
    StartBenchEngineOnce();
    const u64 object = 1000 + static_cast<u64>(state.thread_index());
    for (auto _ : state)
        AU::SoundEngine::SetObstructionOcclusion(object, 0, 0.5f, 0.25f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApiMessages_LockFreeQueue)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

struct SMessage
{
    u64 gameObject;
    u32 listener;
    f32 obstruction;
    f32 occlusion;
};

// The peer: one mutex around a deque; a writer that finds it holding a full queue's worth of messages processes
// half of them (a hash lookup each, as the engine's registry does) before adding its own.
struct SMutexQueue
{
    std::mutex lock;
    std::deque<SMessage> messages;
    std::unordered_map<u64, SMessage> objects;
    static constexpr size_t kCapacity = 262144 / 32;
};

SMutexQueue g_mutexQueue;

void BM_ApiMessages_MutexDeque(benchmark::State& state)
{
    const u64 object = 1000 + static_cast<u64>(state.thread_index());
    for (auto _ : state)
    {
        std::lock_guard<std::mutex> hold(g_mutexQueue.lock);
        if (g_mutexQueue.messages.size() >= SMutexQueue::kCapacity)
        {
            for (size_t i = 0; i < SMutexQueue::kCapacity / 2; ++i)
            {
                const SMessage& message = g_mutexQueue.messages.front();
                auto found = g_mutexQueue.objects.find(message.gameObject);
                if (found != g_mutexQueue.objects.end())
                    found->second = message;
                g_mutexQueue.messages.pop_front();
            }
        }
        g_mutexQueue.messages.push_back({object, 0, 0.5f, 0.25f});
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApiMessages_MutexDeque)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
} // namespace
} // namespace NZyrEngine
