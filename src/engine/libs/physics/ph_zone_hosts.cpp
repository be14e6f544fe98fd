// The host-attachment phase: bodies pulled toward the attachment frames of their hosts, in waves by host depth.
//
// A body's pull reads its hosts' particles, and a host that is itself host-attached has its particles moved by its
// own pull in the same phase. The listed bodies are therefore run in waves: the first wave holds the bodies none
// of whose hosts is listed, and each further wave the bodies whose listed hosts all ran in earlier waves. Within a
// wave no body is another's host, so its bodies run in parallel; a wave's loop ends (all its writes done) before
// the next starts. Bodies left over when no wave can be formed host one another in a cycle; they run one after the
// other on the calling thread, in list order.
#include "memory/allocator_set.h"
#include "physics/ph_zone_jobs.h"

namespace NZyrEngine
{
namespace
{
constexpr u32 kUnplaced = 0xFFFFFFFFu;
} // namespace

void CPhZone::PullHostAttachedBodies(f32 fraction)
{
    const u32 n = static_cast<u32>(hostAttachedBodies.Count());
    if (n == 0)
    {
        PhForEachListed(this, hostAttachedBodies, "ph|zone|host_attachments", [](CPhBody*) {});
        return;
    }
    CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
    // Position in the list of every body slot (kUnplaced: not listed), and each listed body's wave.
    CArray<u32> position{64};
    CArray<u32> wave{64};
    CArray<u32> members{64};
    if (!position.Reset(bodies.GetUsedCount()) || !wave.Reset(n) || !members.Reserve(n))
    {
        // Without scratch memory the pulls still run, one at a time.
        for (u32 index : hostAttachedBodies)
            bodies.At(index)->PullToHostAttachments(fraction);
        return;
    }
    for (u32& p : position)
        p = kUnplaced;
    for (u32 i = 0; i < n; ++i)
    {
        if (hostAttachedBodies[i] < position.Count())
            position[hostAttachedBodies[i]] = i;
        wave[i] = kUnplaced;
    }
    u32 placed = 0;
    for (u32 w = 0; placed < n; ++w)
    {
        members.Clear();
        for (u32 i = 0; i < n; ++i)
        {
            if (wave[i] != kUnplaced)
                continue;
            const CPhBody* body = bodies.At(hostAttachedBodies[i]);
            bool ready = true;
            for (const SPhAttachment& a : body->attachments)
            {
                const CPhBody* host = bodies.Resolve(a.host);
                if (host == nullptr || host == body || host->self.index >= position.Count())
                    continue;
                const u32 at = position[host->self.index];
                ready = ready && (at == kUnplaced || wave[at] < w);
            }
            if (ready)
                members.Add(i);
        }
        if (members.Count() == 0)
            break;
        for (u32 i : members)
            wave[i] = w;
        placed += static_cast<u32>(members.Count());
        ParallelFor(
            GetTaskScheduler(),
            [this, &members, fraction](u32 k) { bodies.At(hostAttachedBodies[members[k]])->PullToHostAttachments(fraction); },
            static_cast<u32>(members.Count()), 1, "ph|zone|host_attachments");
    }
    for (u32 i = 0; i < n; ++i)
        if (wave[i] == kUnplaced)
            bodies.At(hostAttachedBodies[i])->PullToHostAttachments(fraction);
}
} // namespace NZyrEngine
