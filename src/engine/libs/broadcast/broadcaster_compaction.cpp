// Codec compaction jobs: while the receive step decodes, task-kernel workers compact every peer's encoders; while
// the send step encodes, they compact the decoders. Each step's jobs (no more than there are workers) share one
// list and take positions from it with an atomic counter, so every codec is compacted exactly once per step and a
// slow codec does not hold the others back. The list's codecs are idle until "Defragment Sync" has returned: the
// step waits there, and a peer is never removed while jobs may still hold its codecs.
#include "broadcast/broadcaster.h"

#include "os/thread.h"
#include "os/task_kernel.h"

namespace NZyrEngine
{
namespace
{
constexpr u32 kNormalQueue = 1;
} // namespace

void CBroadcaster::SCodecCompaction::RunItems()
{
    const u32 count = static_cast<u32>(encoders.size() + decoders.size());
    for (;;)
    {
        const u32 i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count)
            return;
        if (!encoders.empty())
            encoders[i]->CompactHistory();
        else
            decoders[i]->CompactHistory();
    }
}

void CBroadcaster::CodecCompactionJob(CTaskKernel*, STaskDesc* task)
{
    static_cast<SCodecCompaction*>(task->data)->RunItems();
}

void CBroadcaster::StartCodecCompaction(bool encoders, const char* label)
{
    CTaskScheduler* scheduler = GetTaskScheduler();
    if (scheduler == nullptr || !scheduler->IsInitialised() || scheduler->GetWorkerCount() == 0 || m_peers.Count() == 0)
        return;
    SCodecCompaction& c = m_compaction;
    c.encoders.clear();
    c.decoders.clear();
    for (auto& node : m_peers)
    {
        SBroadcasterPeer* peer = node.Value();
        if (encoders)
        {
            c.encoders.push_back(peer->reliableEncoder.get());
            c.encoders.push_back(peer->mailboxEncoder.get());
        }
        else
        {
            c.decoders.push_back(peer->reliableDecoder.get());
            c.decoders.push_back(peer->mailboxDecoder.get());
        }
    }
    const u32 count = static_cast<u32>(c.encoders.size() + c.decoders.size());
    // The list is complete before any job can read it: the submission publishes it.
    c.next.store(0, std::memory_order_relaxed);
    c.active = true;
    const u32 jobs = count < scheduler->GetWorkerCount() ? count : scheduler->GetWorkerCount();
    for (u32 j = 0; j < jobs; ++j)
    {
        if (scheduler->Submit(&CodecCompactionJob, &c, 0, &c.done, nullptr, kTaskNoWorker, kTaskAnyWorker,
                              kNormalQueue, label, 0) == 0)
            break; // a full queue: what no job takes is compacted at the sync
        ++c.jobsSpawned;
    }
}

void CBroadcaster::SyncCodecCompaction()
{
    SCodecCompaction& c = m_compaction;
    if (!c.active)
        return;
    if (CTaskKernel* kernel = GetThreadTaskKernel())
        kernel->WaitForCounter(&c.done, "Defragment Sync");
    else
        while (c.done.load(std::memory_order_acquire) != 0)
            CSysThread::YieldSlice();
    c.RunItems();
    c.active = false;
    c.encoders.clear();
    c.decoders.clear();
}
} // namespace NZyrEngine
