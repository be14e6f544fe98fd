// 32 automatic streams of 1 MB each read at 64 KiB granularity through a deferred device against a plain pread
// loop over the same files; bytes per second, and for the streams the number of times a client found no buffer
// ready ("starvations"). Both readers use what they read as a client would (a sum over every 64-bit word, about
// the cost of copying it out), so the streams' read-ahead can overlap the client's work as it does in play.
//
// Two devices: the audio layer's settings (4 MiB of I/O memory, two 64 KiB buffers a stream, 8 transfers in
// flight), where a client that works faster than a voice drains each stream's two buffers and then waits on the
// I/O thread every read; and a device with look-ahead for all of it (48 MiB, 32 transfers), which measures how
// fast the streaming thread itself delivers bytes when the client never holds it back. Each runs with a hook of 1,
// 2 or 4 reader threads: the device allows several transfers at once, and a hook that reads them at once lets the
// streams read ahead faster than one thread copying 64 KiB at a time. Then clients that play: each takes a buffer
// per period of playback, and a starvation is a gap in the sound. Last, the pread loop split between a reading
// and a consuming thread with nothing but a ring between them: what handing each buffer from one core to another
// costs by itself, the bound for any streaming design.
#include "../tests/stream_test_io.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/streaming/automatic_stream.h"
#include "engine/soundengine/streaming/io_device.h"
#include "engine/soundengine/streaming/io_memory.h"
#include "engine/soundengine/streaming/stream_mgr.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/mman.h>
#include <sys/resource.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kFiles = 32;
constexpr u32 kFileSize = 1 << 20;
constexpr u32 kGranularity = 64 * 1024;

// One deferred device over its own 32 files.
struct SStreamBench
{
    CTestResolver resolver;
    CDeferredHook hook;
    bool ready = false;

    // targetMs: the device's target buffer length (ms of each stream's declared rate; below 0 the audio layer's).
    SStreamBench(u32 ioMemory, u32 transfers, u32 readers, f32 targetMs = -1.0f) : hook(readers, true)
    {
        hook.trackIssues = true;
        AuMemSettings memory{20};
        if (!AU::MemoryMgr::IsInitialized())
            AU::MemoryMgr::Init(&memory);
        CAuStreamManager* manager = CAuStreamManager::Instance();
        if (!manager)
        {
            AuStreamManagerSettings settings{};
            AU::StreamMgr::GetDefaultSettings(&settings);
            settings.memorySize = 1 << 20;
            manager = AU::StreamMgr::Create(settings);
        }
        AuIODeviceSettings device{};
        AU::StreamMgr::GetDefaultDeviceSettings(&device);
        device.ioMemorySize = ioMemory;
        device.schedulerType = kAuSchedulerDeferred;
        device.granularity = kGranularity;
        device.maxConcurrentTransfers = transfers;
        device.poolAttributes = kAuPoolMemoryFromAlloc;
        if (targetMs >= 0.0f)
            device.targetBufferLengthMs = targetMs;
        const i32 id = manager ? manager->CreateDevice(device, &hook) : -1;
        resolver.deviceId = static_cast<u32>(id);
        ready = id >= 0;
        for (u32 i = 0; i < kFiles && ready; ++i)
            ready = resolver.AddFile(i + 1, kFileSize);
    }
};

// The times the process's threads have gone to sleep so far (voluntary context switches: waits for a lock, an event
// or a wake; preemptions by other work on the machine are not counted).
i64 Sleeps()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// The times the process's threads were taken off their core while they could run (involuntary context switches:
// a time slice given to another thread, of this process or not).
i64 Preemptions()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nivcsw;
}

// What a client does with a buffer: reads every word of it.
u64 Consume(const void* data, u32 size)
{
    const auto* words = static_cast<const u64*>(data);
    u64 sum = 0;
    for (u32 i = 0; i < size / 8; ++i)
        sum += words[i];
    return sum;
}

// The device of the audio layer's settings (lookAhead false) or the one with look-ahead for every byte, its hook
// reading with 1 to 8 threads (as many transfers at once as it has threads), made on first use and made the
// resolver's.
SStreamBench& Bench(bool lookAhead = false, u32 readers = 1)
{
    static std::unique_ptr<SStreamBench> benches[2][9];
    readers = std::clamp(readers, 1u, 8u);
    std::unique_ptr<SStreamBench>& bench = benches[lookAhead ? 1 : 0][readers];
    if (!bench)
        bench = lookAhead ? std::make_unique<SStreamBench>(48u << 20, 32u, readers)
                          : std::make_unique<SStreamBench>(0x400000u, 8u, readers);
    if (!bench->ready)
        std::abort();
    AU::StreamMgr::SetFileLocationResolver(&bench->resolver);
    return *bench;
}

// The device of the audio layer's settings but for its target buffer length (ms), its hook reading with the given
// threads, made on first use and made the resolver's.
SStreamBench& PlayingBench(u32 readers, f32 targetMs)
{
    static std::map<std::pair<u32, f32>, std::unique_ptr<SStreamBench>> benches;
    std::unique_ptr<SStreamBench>& bench = benches[{readers, targetMs}];
    if (!bench)
        bench = std::make_unique<SStreamBench>(0x400000u, 8u, readers, targetMs);
    if (!bench->ready)
        std::abort();
    AU::StreamMgr::SetFileLocationResolver(&bench->resolver);
    return *bench;
}

// Where the client's time goes (ns over a run): taking and giving back buffers, waiting for ones not ready,
// consuming them; and the time from a pass's start until its first round (a buffer of every stream) was taken.
struct SClientTimes
{
    u64 takeNs = 0;
    u64 waitNs = 0;
    u64 consumeNs = 0;
    u64 firstRoundNs = 0;
    u64 createNs = 0;
    u64 buffers = 0;
};

u64 NowNs()
{
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Tracing, for the playing clients (ZYR_STREAM_TRACE=1 in the environment; adding 2 prints each gap's trace, adding
// 4 counts the reader's preemptions, two system calls a read): the device tells each scheduling event
// (CAuIODevice::s_trace) and the hook notes when each read was taken, read and completed, and how often its reader
// lost its core meanwhile. At the end of a pass each gap the device or the reader caused is put down to what the
// trace shows (ETraceCause). Off, nothing of it runs.
struct STraceEvent
{
    std::atomic<u64> ns;
    const CAuStreamTask* stream;
    f32 deadline;
    u8 event;
    u8 detail;
    u8 thread;
    // For a selection, the streams it looked at (in STraceLog::candidates).
    u32 candidatesFrom;
    u32 candidateCount;
};

struct STraceCandidate
{
    const CAuStreamTask* stream;
    f32 deadline;
};

struct STraceLog
{
    bool on = false;
    bool print = false;
    bool preemptions = false;
    u64 capacity = 0;
    std::unique_ptr<STraceEvent[]> events;
    std::atomic<u64> count{0};
    std::unique_ptr<STraceCandidate[]> candidates;
    std::atomic<u64> candidateCount{0};
    std::atomic<u32> threads{0};
};
STraceLog g_trace;
thread_local u32 t_traceThread = ~0u;
// The streams the calling thread's selection under way looked at: logged with the selection, without a clock read
// each.
thread_local std::vector<STraceCandidate> t_candidates;

u64 NowNs();

void OnTrace(const CAuIODevice*, CAuIODevice::ETrace event, const CAuStreamTask* stream, f32 deadline, u32 detail)
{
    if (event == CAuIODevice::ETrace::Candidate)
    {
        t_candidates.push_back({stream, deadline});
        return;
    }
    u32 candidatesFrom = 0;
    const u32 candidateCount = static_cast<u32>(t_candidates.size());
    if (event == CAuIODevice::ETrace::Selected)
    {
        const u64 from = g_trace.candidateCount.fetch_add(candidateCount, std::memory_order_relaxed);
        if (from + candidateCount <= g_trace.capacity)
            std::copy(t_candidates.begin(), t_candidates.end(), &g_trace.candidates[from]);
        candidatesFrom = static_cast<u32>(std::min<u64>(from, g_trace.capacity));
        t_candidates.clear();
    }
    const u64 i = g_trace.count.fetch_add(1, std::memory_order_relaxed);
    if (i >= g_trace.capacity)
        return;
    if (t_traceThread == ~0u)
        t_traceThread = g_trace.threads.fetch_add(1);
    STraceEvent& e = g_trace.events[i];
    e.stream = stream;
    e.deadline = deadline;
    e.event = static_cast<u8>(event);
    e.detail = static_cast<u8>(detail);
    e.thread = static_cast<u8>(t_traceThread);
    e.candidatesFrom = candidatesFrom;
    e.candidateCount = candidatesFrom + candidateCount <= g_trace.capacity ? candidateCount : 0;
    e.ns.store(NowNs(), std::memory_order_release);
}

// Starts tracing when asked for in the environment.
void StartTracing()
{
    static const bool started = [] {
        const char* env = std::getenv("ZYR_STREAM_TRACE");
        if (!env || *env == '0')
            return false;
        const int mode = std::atoi(env);
        g_trace.on = true;
        g_trace.print = (mode & 2) != 0;
        g_trace.preemptions = (mode & 4) != 0;
        g_trace.capacity = 1u << 20;
        g_trace.events.reset(new STraceEvent[g_trace.capacity]);
        g_trace.candidates.reset(new STraceCandidate[g_trace.capacity]);
        CAuIODevice::s_trace.store(&OnTrace);
        return true;
    }();
    (void)started;
}

// Empties the log for a pass.
void ResetTrace()
{
    const u64 used = std::min(g_trace.count.load(), g_trace.capacity);
    for (u64 i = 0; i < used; ++i)
        g_trace.events[i].ns.store(0, std::memory_order_relaxed);
    g_trace.count.store(0);
    g_trace.candidateCount.store(0);
}

// What the trace shows of a gap. The device's (read not handed in, or handed in late): the stream found no memory;
// no selection ran between the time it asked and the time it was issued or looked at (the I/O thread asleep and no
// completion issuing); selections ran but the stream was not among those asking (not signalled again yet); they
// chose, mostly, streams already late (deadline 0: the device behind its clients); they chose streams with a
// shorter deadline, with the same one, or one with a longer deadline (slack first); it was selected in time but
// handed to the hook later (the issuing thread held up between the two). The reader's: the
// read not taken by a reader at the look while others were being read or queued ahead of it, or while a reader was
// free (its wake late); taken but still being read, its reader having lost its core meanwhile or not; read, but
// its completion still running.
enum ETraceCause : u32
{
    kDevNoMemory,
    kDevNoSelection,
    kDevNotAsking,
    kDevBehind,
    kDevShorter,
    kDevEqual,
    kDevLonger,
    kDevHandIn,
    kReadQueued,
    kReadNoWake,
    kReadPreempted,
    kReadSlow,
    kReadCompleting,
    kReadDone,
    kTraceCauses
};
const char* const kTraceCauseNames[kTraceCauses] = {
    "dev_nomem", "dev_noselect", "dev_notasking", "dev_behind", "dev_shorter", "dev_equal", "dev_longer", "dev_handin",
    "rd_queued", "rd_nowake", "rd_preempted", "rd_slow", "rd_completing", "rd_done"};

// The times a client found no buffer ready: all of them; those where the stream's next read was not issued yet;
// and split by what the client meets, those for a stream's first buffer (start-up: nothing of it plays yet) and
// those after it (a gap in what plays). Each gap is then put down to one cause (see Classify): the client itself
// (it took the buffer less than one period of its declared rate after it gave back the one two before, as a client
// catching up after a late wake does: no read can be issued before that give-back, as a stream holds two buffers);
// the device (the read not handed to the hook yet, split by what the device lacked when the client looked: I/O
// memory, a free transfer slot, or neither, when another stream was chosen or the I/O thread had not run yet; or
// handed in later than half the time the client gave it); or the hook's reader (handed in within that half and not
// read yet). For those handed in, the time from the give-back to the hand-in and from there to the client's look.
struct SStarvations
{
    i64 total = 0;
    i64 unissued = 0;
    i64 first = 0;
    i64 gaps = 0;
    i64 clientLate = 0;
    i64 unissuedNoMemory = 0;
    i64 unissuedNoSlot = 0;
    i64 unissuedOther = 0;
    i64 issuedLate = 0;
    i64 readerLate = 0;
    u64 issueDelayNs = 0;
    u64 readWaitNs = 0;
    // With tracing: the device's and the reader's gaps of the pass, for their traces (see TraceGaps), and the gaps
    // by what the trace shows (see ETraceCause).
    struct SGap
    {
        const CAuStreamTask* stream;
        u64 handle;
        u32 index;
        u64 lookNs;
        bool device;
    };
    std::vector<SGap> traced;
    i64 byTrace[16] = {};
};

std::string Short(f32 value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", static_cast<f64>(value));
    return text;
}

// Puts the pass's traced gaps down to their causes (see ETraceCause).
void TraceGaps(CDeferredHook& hook, u32 readers, SStarvations* starved)
{
    const u64 used = std::min(g_trace.count.load(), g_trace.capacity);
    std::vector<const STraceEvent*> events;
    events.reserve(used);
    for (u64 i = 0; i < used; ++i)
        if (g_trace.events[i].ns.load(std::memory_order_acquire) != 0)
            events.push_back(&g_trace.events[i]);
    std::sort(events.begin(), events.end(),
              [](const STraceEvent* a, const STraceEvent* b) { return a->ns.load() < b->ns.load(); });
    using ET = CAuIODevice::ETrace;
    for (const SStarvations::SGap& gap : starved->traced)
    {
        const CDeferredHook::SIssue issue = hook.Issue(gap.handle, u64{gap.index} * kGranularity);
        const u64 before = gap.index ? hook.Issue(gap.handle, u64{gap.index - 1} * kGranularity).issued : 0;
        const u64 end = issue.issued && issue.issued < gap.lookNs ? issue.issued : gap.lookNs;
        // When the stream last started asking before the end, and not before its previous read was handed in.
        u64 asking = 0;
        for (const STraceEvent* e : events)
        {
            if (e->ns.load() > end)
                break;
            if (e->stream == gap.stream && e->event == static_cast<u8>(ET::Signalled) && e->detail == 1)
                asking = e->ns.load();
        }
        asking = std::max(asking, before);
        u32 selections = 0, shorter = 0, equal = 0, longer = 0, notAsking = 0, noMemory = 0;
        u64 selectedNs = 0;
        u64 lateCandidates = 0;
        u32 pickedLate = 0;
        u64 sleptNs = 0;
        u64 sleepFrom = 0;
        std::string lines;
        for (const STraceEvent* e : events)
        {
            const u64 ns = e->ns.load();
            if (ns > end)
                break;
            const bool inWindow = ns >= asking;
            if (e->event == static_cast<u8>(ET::Sleep))
                sleepFrom = ns;
            if (e->event == static_cast<u8>(ET::Wake) && sleepFrom)
            {
                if (ns > asking)
                    sleptNs += ns - std::max(sleepFrom, asking);
                sleepFrom = 0;
            }
            if (e->event == static_cast<u8>(ET::NoMemory) && e->stream == gap.stream && inWindow)
                ++noMemory;
            if (e->event != static_cast<u8>(ET::Selected))
                continue;
            if (!inWindow)
                continue;
            // This stream's deadline in the selection (below 0: not among those asking).
            f32 mine = -1.0f;
            for (u32 c = 0; c < e->candidateCount; ++c)
                if (g_trace.candidates[e->candidatesFrom + c].stream == gap.stream)
                    mine = g_trace.candidates[e->candidatesFrom + c].deadline;
            ++selections;
            if (e->stream == gap.stream)
                selectedNs = ns;
            else if (mine < 0.0f)
                ++notAsking;
            else if (e->deadline < mine)
                ++shorter;
            else if (e->deadline == mine)
                ++equal;
            else
                ++longer;
            if (e->stream != gap.stream && mine >= 0.0f && e->deadline == 0.0f)
                ++pickedLate;
            u32 late = 0;
            for (u32 c = 0; c < e->candidateCount; ++c)
                late += g_trace.candidates[e->candidatesFrom + c].deadline == 0.0f ? 1 : 0;
            lateCandidates += late;
            if (g_trace.print)
                lines += " sel@" + std::to_string((ns - asking) / 1000) + "us" + (e->detail ? "c" : "t") + ":" +
                         (e->stream == gap.stream ? std::string("self") : Short(e->deadline)) + "/" +
                         (mine < 0.0f ? std::string("-") : Short(mine));
        }
        if (sleepFrom && end > std::max(sleepFrom, asking))
            sleptNs += end - std::max(sleepFrom, asking);
        u32 cause;
        if (gap.device)
        {
            if (selectedNs && issue.issued && issue.issued > selectedNs + (issue.issued - asking) / 2)
                cause = kDevHandIn;
            else if (noMemory)
                cause = kDevNoMemory;
            else if (longer)
                cause = kDevLonger;
            else if (pickedLate * 2 > equal + shorter)
                cause = kDevBehind;
            else if (equal)
                cause = kDevEqual;
            else if (shorter)
                cause = kDevShorter;
            else if (notAsking)
                cause = kDevNotAsking;
            else
                cause = kDevNoSelection;
        }
        else if (!issue.taken || issue.taken > gap.lookNs)
            cause = issue.queuedAhead + issue.working >= readers ? kReadQueued : kReadNoWake;
        else if (!issue.read || issue.read > gap.lookNs)
            cause = issue.preempted ? kReadPreempted : kReadSlow;
        else if (!issue.completed || issue.completed > gap.lookNs)
            cause = kReadCompleting;
        else
            cause = kReadDone;
        ++starved->byTrace[cause];
        if (g_trace.print)
        {
            const auto at = [&](u64 ns) {
                return ns ? std::to_string(static_cast<i64>(ns - asking) / 1000) : std::string("-");
            };
            std::fprintf(stderr,
                         "gap %s: buffer %u asked@0 issued@%s taken@%s(w%u ahead %u+%u) read@%s done@%s look@%s "
                         "preempted %u io-asleep %lluus selections %u (shorter %u equal %u longer %u not-asking %u) "
                         "nomem %u late-candidates %.1f%s\n",
                         kTraceCauseNames[cause], gap.index, at(issue.issued).c_str(), at(issue.taken).c_str(),
                         issue.worker, issue.queuedAhead, issue.working, at(issue.read).c_str(),
                         at(issue.completed).c_str(), at(gap.lookNs).c_str(), issue.preempted,
                         static_cast<unsigned long long>(sleptNs / 1000), selections, shorter, equal, longer,
                         notAsking, noMemory,
                         selections ? static_cast<f64>(lateCandidates) / selections : 0.0, lines.c_str());
        }
    }
    starved->traced.clear();
}

// What the client keeps of one stream to tell why a buffer was not ready: the hook's handle of its file (known
// once a buffer came), the buffers taken, and when each of the last two was given back (at first, the start).
struct SClientStream
{
    CAuAutomaticStream* stream = nullptr;
    u64 handle = 0;
    u32 taken = 0;
    u64 givenBackNs[2] = {};
};

// Where a client's streams read: their hook, their device and its transfer slots, and the time one buffer lasts
// at the rate declared to the streams (ns).
struct SStreamSource
{
    CDeferredHook* hook;
    const CAuIODevice* device;
    u32 maxTransfers;
    u64 periodNs;
};

// Puts a gap of *client (its buffer not ready at nowNs) down to its cause (see SStarvations).
void Classify(const SClientStream& client, const SStreamSource& source, u64 nowNs, SStarvations* starved)
{
    const u64 givenBack = client.givenBackNs[client.taken % 2];
    if (nowNs - givenBack < source.periodNs)
    {
        ++starved->clientLate;
        return;
    }
    const u64 issued = source.hook->IssuedAt(client.handle, u64{client.taken} * kGranularity);
    if (issued == 0)
    {
        if (g_trace.on)
            starved->traced.push_back({client.stream, client.handle, client.taken, nowNs, true});
        if (source.device->OutOfMemory())
            ++starved->unissuedNoMemory;
        else if (source.device->TransfersInFlight() >= source.maxTransfers)
            ++starved->unissuedNoSlot;
        else
            ++starved->unissuedOther;
        return;
    }
    const u64 delay = issued > givenBack ? issued - givenBack : 0;
    const u64 reading = nowNs > issued ? nowNs - issued : 0;
    starved->issueDelayNs += delay;
    starved->readWaitNs += reading;
    ++(delay > reading ? starved->issuedLate : starved->readerLate);
    if (g_trace.on)
        starved->traced.push_back({client.stream, client.handle, client.taken, nowNs, delay > reading});
}

// Takes the client's stream's next buffer (waiting for it when wait is set; first: the stream's first), consumes
// it when work is set and gives it back. A buffer not ready counts a starvation, then is waited for. True when the
// stream has ended: it is destroyed and the client's stream cleared.
bool TakeBuffer(SClientStream* client, const SStreamSource& source, bool wait, bool work, bool first,
                SStarvations* starved, SClientTimes* times = nullptr)
{
    CAuAutomaticStream** stream = &client->stream;
    void* data = nullptr;
    u32 size = 0;
    u64 from = times ? NowNs() : 0;
    AuResult result = (*stream)->GetBuffer(&data, &size, wait);
    if (result == kAuNoDataReady)
    {
        ++starved->total;
        ++(first ? starved->first : starved->gaps);
        // Whether the I/O thread had not issued the stream's next read yet, or had and the hook was still reading it.
        if ((*stream)->InFlightCount() == 0)
            ++starved->unissued;
        if (!first && client->taken > 0)
            Classify(*client, source, NowNs(), starved);
        const u64 waitFrom = times ? NowNs() : 0;
        result = (*stream)->GetBuffer(&data, &size, true);
        if (times)
        {
            const u64 waited = NowNs();
            times->takeNs += waitFrom - from;
            times->waitNs += waited - waitFrom;
            from = waited;
        }
    }
    if (size)
    {
        if (times)
        {
            const u64 consumeFrom = NowNs();
            times->takeNs += consumeFrom - from;
            if (work)
                benchmark::DoNotOptimize(Consume(data, size));
            from = NowNs();
            times->consumeNs += from - consumeFrom;
            ++times->buffers;
        }
        else if (work)
            benchmark::DoNotOptimize(Consume(data, size));
        // The file is open once a buffer came: its handle no longer changes.
        if (client->taken == 0)
            client->handle = (*stream)->Descriptor()->handle;
        (*stream)->ReleaseBuffer();
        client->givenBackNs[client->taken % 2] = NowNs();
        ++client->taken;
    }
    if (times)
        times->takeNs += NowNs() - from;
    if (result != kAuNoMoreData && result != kAuFail)
        return false;
    (*stream)->Destroy();
    *stream = nullptr;
    return true;
}

// Makes and starts the 32 streams at the declared rate (bytes per ms), for a pass: the hook forgets the reads of
// the pass before, and each client's clock starts now.
void StartStreams(CAuStreamManager* manager, const SStreamSource& source, f32 throughput, SClientStream* clients)
{
    source.hook->ForgetIssued();
    const AuAutoStreamHeuristics heuristics{throughput, 0, 0, 1, 50};
    for (u32 i = 0; i < kFiles; ++i)
    {
        clients[i] = SClientStream{};
        if (manager->CreateAutomaticStream(i + 1, nullptr, heuristics, nullptr, &clients[i].stream, true) != kAuSuccess)
            std::abort();
        clients[i].stream->Start();
        clients[i].givenBackNs[0] = clients[i].givenBackNs[1] = NowNs();
    }
}

// The time a buffer lasts at a declared rate (bytes per ms), in ns.
u64 PeriodNs(f32 throughput) { return static_cast<u64>(static_cast<f64>(kGranularity) * 1e6 / throughput); }

// One pass of the client that does not wait for its data: the 32 streams made and started, then taken from in
// turn, a buffer each, until every one has ended.
void DrainStreams(CAuStreamManager* manager, CDeferredHook* hook, u32 deviceId, u32 maxTransfers, bool work,
                  SStarvations* starved, SClientTimes* times = nullptr)
{
    const u64 passFrom = times ? NowNs() : 0;
    SClientStream clients[kFiles];
    // 1 MB over about 10 ms of playback each: the target buffering asks for every granule at once.
    constexpr f32 kThroughput = 100000.0f;
    const SStreamSource source{hook, manager->Device(deviceId), maxTransfers, PeriodNs(kThroughput)};
    StartStreams(manager, source, kThroughput, clients);
    if (times)
        times->createNs += NowNs() - passFrom;
    u32 open = kFiles;
    bool first = true;
    while (open)
    {
        for (SClientStream& client : clients)
            if (client.stream && TakeBuffer(&client, source, false, work, first, starved, times))
                --open;
        if (first && times)
            times->firstRoundNs += NowNs() - passFrom;
        first = false;
    }
}

// The starvation counters, per pass: every one; those with nothing in flight for the stream (its next read not
// issued yet); those for a stream's first buffer (start-up) and those after it (gaps in what plays).
void SetStarvationCounters(benchmark::State& state, const SStarvations& starved)
{
    const auto perPass = [](i64 count) { return benchmark::Counter(static_cast<f64>(count), benchmark::Counter::kAvgIterations); };
    state.counters["starvations"] = perPass(starved.total);
    state.counters["starved_unissued"] = perPass(starved.unissued);
    state.counters["starved_first"] = perPass(starved.first);
    state.counters["starved_gap"] = perPass(starved.gaps);
    // The gaps by cause (see SStarvations): a) the client; b) the device, its read not issued for want of memory,
    // of a slot or neither, or issued late; c) the hook's reader. For those issued, the mean time from the
    // give-back to the issue and from the issue to the client's look (µs).
    state.counters["gap_a_client"] = perPass(starved.clientLate);
    state.counters["gap_b_nomem"] = perPass(starved.unissuedNoMemory);
    state.counters["gap_b_noslot"] = perPass(starved.unissuedNoSlot);
    state.counters["gap_b_other"] = perPass(starved.unissuedOther);
    state.counters["gap_b_late"] = perPass(starved.issuedLate);
    state.counters["gap_c_reader"] = perPass(starved.readerLate);
    const f64 issuedGaps = static_cast<f64>(std::max<i64>(starved.issuedLate + starved.readerLate, 1));
    state.counters["gap_issue_us"] = static_cast<f64>(starved.issueDelayNs) / 1000.0 / issuedGaps;
    state.counters["gap_read_us"] = static_cast<f64>(starved.readWaitNs) / 1000.0 / issuedGaps;
    if (g_trace.on)
        for (u32 i = 0; i < kTraceCauses; ++i)
            state.counters[std::string("t_") + kTraceCauseNames[i]] = perPass(starved.byTrace[i]);
}

void RunAutomaticStreams(benchmark::State& state, bool lookAhead, bool work = true)
{
    SStreamBench& bench = Bench(lookAhead, static_cast<u32>(state.range(0)));
    CAuStreamManager* manager = CAuStreamManager::Instance();
    SStarvations starved;
    const i64 sleepsBefore = Sleeps();
    const i64 preemptionsBefore = Preemptions();
    const CAuIODevice* device = manager->Device(bench.resolver.deviceId);
    const u64 ioSleepsBefore = device->Sleeps();
    const u64 stallWakesBefore = device->StallWakes();
    CDeferredHook::STimes& times = bench.hook.times;
    const u64 readsBefore = times.reads.load();
    const u64 readNsBefore = times.readNs.load();
    const u64 callbackNsBefore = times.callbackNs.load();
    const u64 idleNsBefore = times.idleNs.load();
    const auto wallFrom = std::chrono::steady_clock::now();
    SClientTimes client;
    const SAuLockStats* lockFamilies[] = {&AuLockStats(EAuLockFamily::Device), &AuLockStats(EAuLockFamily::Thread),
                                          &AuLockStats(EAuLockFamily::Stream)};
    u64 lockBefore[3][3];
    for (u32 i = 0; i < 3; ++i)
    {
        lockBefore[i][0] = lockFamilies[i]->contended.load();
        lockBefore[i][1] = lockFamilies[i]->slept.load();
        lockBefore[i][2] = lockFamilies[i]->waitNs.load();
    }
    for (auto _ : state)
        DrainStreams(manager, &bench.hook, bench.resolver.deviceId, lookAhead ? 32u : 8u, work, &starved, &client);
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kFiles * kFileSize);
    SetStarvationCounters(state, starved);
    // Thread hand-offs: the times a thread of the process went to sleep, per pass.
    state.counters["sleeps"] =
        benchmark::Counter(static_cast<f64>(Sleeps() - sleepsBefore), benchmark::Counter::kAvgIterations);
    // Of those, the I/O thread's: each a wait for a free slot, for memory or for a stream to ask.
    state.counters["io_sleeps"] = benchmark::Counter(static_cast<f64>(device->Sleeps() - ioSleepsBefore),
                                                     benchmark::Counter::kAvgIterations);
    // Of the I/O thread's wakes, those a completion made because the completing thread issuing had not issued yet
    // when nothing else was left in flight (see CAuIODevice::WakeBesideStalledIssuer), per pass.
    state.counters["io_stall_wakes"] = benchmark::Counter(static_cast<f64>(device->StallWakes() - stallWakesBefore),
                                                          benchmark::Counter::kAvgIterations);
    // Preemptions per pass: a reader, the I/O thread or the client held off its core (more threads than cores).
    state.counters["preemptions"] = benchmark::Counter(static_cast<f64>(Preemptions() - preemptionsBefore),
                                                       benchmark::Counter::kAvgIterations);
    // How often the hook's worker found nothing queued: each is a wait for the I/O thread to issue more.
    state.counters["hook_idle"] =
        benchmark::Counter(static_cast<f64>(bench.hook.idleWaits.exchange(0)), benchmark::Counter::kAvgIterations);
    // Per transfer the hook's workers read (ns in pread), ran the engine's completion (ns in the callback, which
    // may issue the next transfer) and waited for work (ns idle, over every worker), and the share of the workers'
    // time spent waiting.
    const f64 reads = static_cast<f64>(std::max<u64>(times.reads.load() - readsBefore, 1));
    const f64 wallNs =
        static_cast<f64>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallFrom).count());
    state.counters["read_ns"] = static_cast<f64>(times.readNs.load() - readNsBefore) / reads;
    state.counters["callback_ns"] = static_cast<f64>(times.callbackNs.load() - callbackNsBefore) / reads;
    state.counters["idle_ns"] = static_cast<f64>(times.idleNs.load() - idleNsBefore) / reads;
    // The client's time per buffer (ns): taking and giving back, waiting for one not ready, consuming; and the
    // first round's time per pass (µs).
    const f64 buffers = static_cast<f64>(std::max<u64>(client.buffers, 1));
    state.counters["client_take_ns"] = static_cast<f64>(client.takeNs) / buffers;
    state.counters["client_wait_ns"] = static_cast<f64>(client.waitNs) / buffers;
    state.counters["client_consume_ns"] = static_cast<f64>(client.consumeNs) / buffers;
    state.counters["first_round_us"] =
        static_cast<f64>(client.firstRoundNs) / 1000.0 / static_cast<f64>(std::max<i64>(state.iterations(), 1));
    state.counters["create_us"] =
        static_cast<f64>(client.createNs) / 1000.0 / static_cast<f64>(std::max<i64>(state.iterations(), 1));
    state.counters["worker_idle"] =
        static_cast<f64>(times.idleNs.load() - idleNsBefore) / (wallNs * static_cast<f64>(state.range(0)));
    // Per transfer, for the device lock, the thread lock and the streams' locks: the times a thread found it taken
    // and had to wait (c), of those the ones it slept (s), and the ns waited (w).
    const char* lockNames[] = {"device", "thread", "stream"};
    for (u32 i = 0; i < 3; ++i)
    {
        const std::string name = std::string("lock_") + lockNames[i];
        state.counters[name + "_c"] = static_cast<f64>(lockFamilies[i]->contended.load() - lockBefore[i][0]) / reads;
        state.counters[name + "_s"] = static_cast<f64>(lockFamilies[i]->slept.load() - lockBefore[i][1]) / reads;
        state.counters[name + "_w"] = static_cast<f64>(lockFamilies[i]->waitNs.load() - lockBefore[i][2]) / reads;
    }
}

// The argument: the hook's reader threads. The device allows 8 transfers at once (32 with look-ahead), so a hook
// with several readers has several transfers read at the same time, as a disk with a queue does.
void BM_AutomaticStreams_Deferred(benchmark::State& state) { RunAutomaticStreams(state, false); }
BENCHMARK(BM_AutomaticStreams_Deferred)
    ->ArgName("readers")->Arg(1)->Arg(2)->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AutomaticStreams_LookAhead(benchmark::State& state) { RunAutomaticStreams(state, true); }
BENCHMARK(BM_AutomaticStreams_LookAhead)
    ->ArgName("readers")->Arg(1)->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The streaming thread's own rate: a client that takes each buffer and gives it back untouched, against pread
// alone.
void BM_AutomaticStreams_LookAheadNoWork(benchmark::State& state) { RunAutomaticStreams(state, true, false); }
BENCHMARK(BM_AutomaticStreams_LookAheadNoWork)
    ->ArgName("readers")->Arg(1)->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The first pass on a device just made, as the first sounds streamed after start-up meet it: the audio layer's
// settings with the engine's default memory source, a hook of 2 readers. Until a view's memory has been written
// once, each of its pages costs a fault on the first transfer into it. The device is made and destroyed outside
// the timing.
void BM_AutomaticStreams_FirstPass(benchmark::State& state)
{
    SStreamBench& files = Bench();
    CAuStreamManager* manager = CAuStreamManager::Instance();
    const u32 filesDevice = files.resolver.deviceId;
    SStarvations starved;
    u64 reads = 0;
    u64 readNs = 0;
    u64 callbackNs = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto hook = std::make_unique<CDeferredHook>(2, true);
        hook->trackIssues = true;
        AuIODeviceSettings device{};
        AU::StreamMgr::GetDefaultDeviceSettings(&device);
        device.ioMemorySize = 0x400000u;
        device.schedulerType = kAuSchedulerDeferred;
        device.granularity = kGranularity;
        device.maxConcurrentTransfers = 8;
        const i32 id = manager->CreateDevice(device, hook.get());
        if (id < 0)
            std::abort();
        files.resolver.deviceId = static_cast<u32>(id);
        state.ResumeTiming();
        DrainStreams(manager, hook.get(), static_cast<u32>(id), 8u, true, &starved);
        state.PauseTiming();
        manager->DestroyDevice(static_cast<u32>(id));
        reads += hook->times.reads.load();
        readNs += hook->times.readNs.load();
        callbackNs += hook->times.callbackNs.load();
        hook.reset();
        files.resolver.deviceId = filesDevice;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kFiles * kFileSize);
    SetStarvationCounters(state, starved);
    // Per transfer, the hook's pread and the engine's completion (ns).
    state.counters["read_ns"] = static_cast<f64>(readNs) / static_cast<f64>(std::max<u64>(reads, 1));
    state.counters["callback_ns"] = static_cast<f64>(callbackNs) / static_cast<f64>(std::max<u64>(reads, 1));
}
BENCHMARK(BM_AutomaticStreams_FirstPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Streams that play: each stream's client takes its next buffer when its voice has played the one before, at the
// rate declared to the stream, as an engine's voices take their streamed sounds; the 32 voices start together once
// every stream has its first buffer (a streamed sound starts when its data is there). A starvation here is a buffer
// not there when its voice needs it: a gap in the sound.
// One run of them, a buffer per period (µs), on the device of the audio layer's settings (4 MiB of I/O memory, two
// buffers a stream) with a hook of the given readers. With twoBuffers the device's target buffer length is two
// periods, so that each stream asks for two buffers of look-ahead, as the audio layer's 380 ms do at the rate of a
// voice (a 48 kHz stereo 16-bit voice plays a 64 KiB buffer in 341 ms); otherwise the 380 ms stay while the rate
// is sped up, and every stream asks for more than the whole I/O memory: the first streams made fill it before the
// others exist. Besides the starvations, per pass: the rounds whose wake came a period or more after it was due
// (the client late itself), and the most and fewest buffers a stream held (ready or being read) once all had their
// first.
void RunPlaying(benchmark::State& state, f64 periodUs, u32 readers, bool twoBuffers)
{
    // Makes the device and the files on first use, and makes the resolver this device's.
    SStreamBench& bench = twoBuffers ? PlayingBench(readers, static_cast<f32>(2.0 * periodUs / 1000.0))
                                     : Bench(false, readers);
    CAuStreamManager* manager = CAuStreamManager::Instance();
    const auto period = std::chrono::nanoseconds(static_cast<i64>(periodUs * 1000.0));
    // Bytes per millisecond: one buffer per period.
    const f32 throughput = static_cast<f32>(static_cast<f64>(kGranularity) * 1000.0 / periodUs);
    const SStreamSource source{&bench.hook, manager->Device(bench.resolver.deviceId), 8u,
                               static_cast<u64>(period.count())};
    SStarvations starved;
    StartTracing();
    bench.hook.traceReads = static_cast<u8>(g_trace.on ? (g_trace.preemptions ? 2 : 1) : 0);
    const u64 stallWakesBefore = source.device->StallWakes();
    i64 lateRounds = 0;
    u64 mostHeld = 0;
    u64 fewestHeld = 0;
    for (auto _ : state)
    {
        SClientStream clients[kFiles];
        if (g_trace.on)
            ResetTrace();
        StartStreams(manager, source, throughput, clients);
        // Each pass of the loop below is one period: every voice takes one buffer. The first waits for the data.
        u32 open = kFiles;
        bool starting = true;
        auto due = std::chrono::steady_clock::now();
        while (open)
        {
            if (!starting)
            {
                std::this_thread::sleep_until(due);
                if (std::chrono::steady_clock::now() - due >= period)
                    ++lateRounds;
            }
            for (SClientStream& client : clients)
                if (client.stream && TakeBuffer(&client, source, starting, true, starting, &starved))
                    --open;
            if (starting)
            {
                due = std::chrono::steady_clock::now();
                u32 most = 0;
                u32 fewest = ~0u;
                for (SClientStream& client : clients)
                    if (client.stream)
                    {
                        const u32 held = client.stream->BufferedBytes() / kGranularity;
                        most = std::max(most, held);
                        fewest = std::min(fewest, held);
                    }
                mostHeld += most;
                fewestHeld += fewest == ~0u ? 0 : fewest;
            }
            starting = false;
            due += period;
        }
        if (g_trace.on)
        {
            state.PauseTiming();
            TraceGaps(bench.hook, readers, &starved);
            state.ResumeTiming();
        }
    }
    bench.hook.traceReads = 0;
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kFiles * kFileSize);
    SetStarvationCounters(state, starved);
    state.counters["late_rounds"] = benchmark::Counter(static_cast<f64>(lateRounds), benchmark::Counter::kAvgIterations);
    state.counters["io_stall_wakes"] = benchmark::Counter(
        static_cast<f64>(source.device->StallWakes() - stallWakesBefore), benchmark::Counter::kAvgIterations);
    state.counters["start_most_held"] = benchmark::Counter(static_cast<f64>(mostHeld), benchmark::Counter::kAvgIterations);
    state.counters["start_fewest_held"] =
        benchmark::Counter(static_cast<f64>(fewestHeld), benchmark::Counter::kAvgIterations);
}

// Playing with a hook of 2 readers and the audio layer's 380 ms target. The argument: how long one 64 KiB buffer
// plays (µs). At 4,000 µs (16 MB/s a stream, 0.5 GB/s in all) and 1,000 µs (2.1 GB/s in all) the device has more
// time for every buffer than the client that drains as fast as it can gives it; a 48 kHz stereo 16-bit voice plays
// a buffer in 341,000 µs, so these are play sped up some 85 and 340 times.
void BM_AutomaticStreams_Playing(benchmark::State& state)
{
    RunPlaying(state, static_cast<f64>(state.range(0)), 2, false);
}
BENCHMARK(BM_AutomaticStreams_Playing)
    ->ArgName("period_us")->Arg(4000)->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same with the target buffering play has: two buffers of look-ahead a stream (see RunPlaying).
void BM_AutomaticStreams_PlayingTwoBuffers(benchmark::State& state)
{
    RunPlaying(state, static_cast<f64>(state.range(0)), 2, true);
}
BENCHMARK(BM_AutomaticStreams_PlayingTwoBuffers)
    ->ArgName("period_us")->Arg(4000)->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The pread loop's bytes per second, measured here over a few passes (as BM_PreadLoop measures it).
f64 PreadLoopRate();

// Clients that play at 90% of the pread loop's rate, measured once first on the same cores: all 32 voices together
// take 0.9 of the bytes per second one thread reading and consuming the same files gets. The arguments: the hook's
// readers, and 1 for the target buffering of play (two buffers a stream; 0: the audio layer's 380 ms, see
// RunPlaying). period_us: how long one buffer plays; pread_gbps: the rate it was set from.
void BM_AutomaticStreams_Paced90(benchmark::State& state)
{
    static const f64 rate = PreadLoopRate();
    const f64 periodUs = static_cast<f64>(kFiles) * kGranularity / (0.9 * rate) * 1e6;
    RunPlaying(state, periodUs, static_cast<u32>(state.range(0)), state.range(1) != 0);
    state.counters["period_us"] = periodUs;
    state.counters["pread_gbps"] = rate / 1e9;
}
BENCHMARK(BM_AutomaticStreams_Paced90)
    ->ArgNames({"readers", "two_buffers"})->ArgsProduct({{2, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same at other shares of the pread loop's rate (percent), with two buffers a stream: where the device, its
// hook's readers and the client stop keeping up when they share the cores they run on.
void BM_AutomaticStreams_PacedShare(benchmark::State& state)
{
    static const f64 rate = PreadLoopRate();
    const f64 share = static_cast<f64>(state.range(1)) / 100.0;
    const f64 periodUs = static_cast<f64>(kFiles) * kGranularity / (share * rate) * 1e6;
    RunPlaying(state, periodUs, static_cast<u32>(state.range(0)), true);
    state.counters["period_us"] = periodUs;
    state.counters["pread_gbps"] = rate / 1e9;
}
BENCHMARK(BM_AutomaticStreams_PacedShare)
    ->ArgNames({"readers", "percent"})->ArgsProduct({{2, 4}, {40, 60, 75}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One pass of the pread loop over the 32 files (summing each buffer when work is set): each file is opened and
// sized, as the streams' resolver does for every stream made.
void PreadPass(SStreamBench& bench, std::vector<u8>& buffer, bool work, u64* consumeNs, u64* buffers)
{
    for (u32 i = 0; i < kFiles; ++i)
    {
        const int fd = open(bench.resolver.PathOf(i + 1).c_str(), O_RDONLY);
        struct stat info{};
        if (fd < 0 || fstat(fd, &info) != 0)
            std::abort();
        const u32 size = static_cast<u32>(info.st_size) - kAssetHeader;
        for (u32 offset = 0; offset < size; offset += kGranularity)
        {
            if (pread(fd, buffer.data(), kGranularity, offset + kAssetHeader) <= 0)
                std::abort();
            if (work)
            {
                const u64 from = NowNs();
                benchmark::DoNotOptimize(Consume(buffer.data(), kGranularity));
                *consumeNs += NowNs() - from;
            }
            ++*buffers;
            benchmark::ClobberMemory();
        }
        close(fd);
    }
}

f64 PreadLoopRate()
{
    SStreamBench& bench = Bench();
    std::vector<u8> buffer(kGranularity);
    u64 consumeNs = 0;
    u64 buffers = 0;
    // Warm, then the median of 9 passes.
    PreadPass(bench, buffer, true, &consumeNs, &buffers);
    std::vector<u64> passNs;
    for (u32 i = 0; i < 9; ++i)
    {
        const u64 from = NowNs();
        PreadPass(bench, buffer, true, &consumeNs, &buffers);
        passNs.push_back(NowNs() - from);
    }
    std::sort(passNs.begin(), passNs.end());
    return static_cast<f64>(kFiles) * kFileSize * 1e9 / static_cast<f64>(passNs[passNs.size() / 2]);
}

void RunPreadLoop(benchmark::State& state, bool work)
{
    SStreamBench& bench = Bench();
    std::vector<u8> buffer(kGranularity);
    u64 consumeNs = 0;
    u64 buffers = 0;
    for (auto _ : state)
        PreadPass(bench, buffer, work, &consumeNs, &buffers);
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kFiles * kFileSize);
    // The sum's time per buffer (ns): over data this core has just written.
    state.counters["consume_ns"] = static_cast<f64>(consumeNs) / static_cast<f64>(std::max<u64>(buffers, 1));
}

void BM_PreadLoop(benchmark::State& state) { RunPreadLoop(state, true); }
BENCHMARK(BM_PreadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreadLoopNoWork(benchmark::State& state) { RunPreadLoop(state, false); }
BENCHMARK(BM_PreadLoopNoWork)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bound any design where one thread reads and another consumes meets: the pread loop's reads and sums split
// between reader threads (the argument) and this thread as the client, with nothing between them but a ring of 64
// slots of 64 KiB (the device's 4 MiB of I/O memory) and a flag a slot, as the streams' client takes them (a
// buffer of each file in turn). Files stay open across passes. The client's sums now read what another core just
// wrote; consume_ns is their time per buffer and wait_ns the time it spun for a slot, to set against the pread
// loop's time per buffer (pread and sum on one core).
void BM_PreadHandOver(benchmark::State& state)
{
    SStreamBench& bench = Bench();
    constexpr u32 kSlots = 64;
    constexpr u32 kPerPass = kFiles * (kFileSize / kGranularity);
    const u32 readers = static_cast<u32>(state.range(0));
    std::vector<u8> ring(u64{kSlots} * kGranularity, 1);
    // Per slot, the item it holds plus one once filled; the client's count of items given back.
    std::unique_ptr<std::atomic<u64>[]> filled(new std::atomic<u64>[kSlots]);
    for (u32 i = 0; i < kSlots; ++i)
        filled[i].store(0);
    std::atomic<u64> released{0};
    std::atomic<u64> next{0};
    std::atomic<u64> limit{0};
    std::atomic<bool> stop{false};
    int fds[kFiles];
    for (u32 i = 0; i < kFiles; ++i)
        if ((fds[i] = open(bench.resolver.PathOf(i + 1).c_str(), O_RDONLY)) < 0)
            std::abort();
    // Spins on a condition, giving the core away now and then (the machine may have fewer cores than threads).
    const auto spinUntil = [&](auto&& done) {
        for (u32 spins = 1; !done(); ++spins)
        {
            if (spins % 256 == 0)
                std::this_thread::yield();
        }
    };
    std::vector<std::thread> threads;
    for (u32 r = 0; r < readers; ++r)
        threads.emplace_back([&] {
            for (;;)
            {
                const u64 item = next.fetch_add(1);
                spinUntil([&] { return stop.load() || item < limit.load(std::memory_order_acquire); });
                spinUntil([&] { return stop.load() || item < released.load(std::memory_order_acquire) + kSlots; });
                if (stop.load())
                    return;
                const u32 index = static_cast<u32>(item % kPerPass);
                const u32 file = index % kFiles;
                const u32 offset = index / kFiles * kGranularity;
                if (pread(fds[file], ring.data() + (item % kSlots) * kGranularity, kGranularity, offset + kAssetHeader) <= 0)
                    std::abort();
                filled[item % kSlots].store(item + 1, std::memory_order_release);
            }
        });
    u64 item = 0;
    u64 consumeNs = 0;
    u64 waitNs = 0;
    for (auto _ : state)
    {
        limit.fetch_add(kPerPass, std::memory_order_release);
        for (u32 k = 0; k < kPerPass; ++k, ++item)
        {
            const u64 from = NowNs();
            spinUntil([&] { return filled[item % kSlots].load(std::memory_order_acquire) == item + 1; });
            const u64 ready = NowNs();
            benchmark::DoNotOptimize(Consume(ring.data() + (item % kSlots) * kGranularity, kGranularity));
            const u64 to = NowNs();
            released.store(item + 1, std::memory_order_release);
            waitNs += ready - from;
            consumeNs += to - ready;
        }
    }
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    for (const int fd : fds)
        close(fd);
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kFiles * kFileSize);
    state.counters["consume_ns"] = static_cast<f64>(consumeNs) / static_cast<f64>(std::max<u64>(item, 1));
    state.counters["wait_ns"] = static_cast<f64>(waitNs) / static_cast<f64>(std::max<u64>(item, 1));
}
BENCHMARK(BM_PreadHandOver)->ArgName("readers")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one 64 KiB pread costs by where it lands (ns per read, the pread alone): 0, one buffer that stays in this
// core's cache (the pread loop's); 1, 64 blocks of 4 MiB in turn (as the device's I/O memory is used); 2, the same
// blocks each read by another thread right after it is filled (as a stream's client reads the buffer the hook's
// thread filled: the lines move between cores every round); 3, the same with only 2 blocks, each written again
// right after the other thread read it (the most recently freed block reused first); 4, 64 blocks of memory
// mapped afresh each pass and never written before (every page faults on its first read into it); 5, the same
// written once a page first, as the I/O memory is when it is set up.
void BM_PreadInto(benchmark::State& state)
{
    SStreamBench& bench = Bench();
    const u32 mode = static_cast<u32>(state.range(0));
    const u32 kBlocks = mode == 3 ? 2 : 64;
    std::vector<u8> memory(mode == 0 ? kGranularity : kBlocks * kGranularity, 1);
    std::atomic<u64> filled{0};
    std::atomic<bool> stop{false};
    std::thread consumer;
    if (mode == 2 || mode == 3)
        consumer = std::thread([&] {
            u64 next = 0;
            while (!stop.load(std::memory_order_relaxed))
            {
                if (filled.load(std::memory_order_acquire) <= next)
                    continue;
                benchmark::DoNotOptimize(Consume(memory.data() + (next % kBlocks) * kGranularity, kGranularity));
                ++next;
            }
        });
    u64 reads = 0;
    u64 readNs = 0;
    int fds[kFiles];
    for (u32 i = 0; i < kFiles; ++i)
        if ((fds[i] = open(bench.resolver.PathOf(i + 1).c_str(), O_RDONLY)) < 0)
            std::abort();
    for (auto _ : state)
    {
        u8* fresh = nullptr;
        if (mode >= 4)
        {
            void* mapped = mmap(nullptr, kBlocks * kGranularity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED)
                std::abort();
            fresh = static_cast<u8*>(mapped);
        }
        if (mode == 5)
            AuTouchPages(fresh, kBlocks * kGranularity);
        for (u32 i = 0; i < kFiles; ++i)
            for (u32 offset = 0; offset < kFileSize; offset += kGranularity)
            {
                u8* to = (fresh ? fresh : memory.data()) + (mode == 0 ? 0 : (reads % kBlocks) * kGranularity);
                const auto from = std::chrono::steady_clock::now();
                if (pread(fds[i], to, kGranularity, offset + kAssetHeader) <= 0)
                    std::abort();
                readNs += static_cast<u64>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from).count());
                ++reads;
                filled.store(reads, std::memory_order_release);
                benchmark::ClobberMemory();
            }
        if (fresh)
            munmap(fresh, kBlocks * kGranularity);
    }
    stop = true;
    if (consumer.joinable())
        consumer.join();
    for (const int fd : fds)
        close(fd);
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kFiles * kFileSize);
    state.counters["read_ns"] = static_cast<f64>(readNs) / static_cast<f64>(std::max<u64>(reads, 1));
}
BENCHMARK(BM_PreadInto)->ArgName("dest")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
} // namespace NZyrEngine
