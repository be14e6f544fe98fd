#pragma once

// The stream side's test I/O: file ids mapped to temporary files that begin with a 4-byte header, a blocking hook
// over pread and a deferred hook whose own worker thread completes each transfer exactly once, with injected
// failures. Shared by the stream tests and benchmarks.

#include "engine/soundengine/streaming/stream_types.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace NZyrEngine
{
// Every test file begins with a 4-byte header that streams never see.
constexpr u32 kAssetHeader = 4;

// The byte at a position of a test file.
inline u8 StreamByte(u32 fileId, u64 position) { return static_cast<u8>((position * 7 + fileId * 13 + position / 251) & 0xFF); }

// File ids mapped to temporary files; opens them read-only and describes them on one device.
class CTestResolver final : public AU::StreamMgr::IAuFileLocationResolver
{
public:
    CTestResolver()
    {
        char pattern[] = "/tmp/zyr_streams_XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    ~CTestResolver() override
    {
        for (const auto& [id, path] : m_paths)
            std::remove(path.c_str());
        rmdir(m_dir.c_str());
    }
    // Writes a file of size bytes (after the header) for the id: false when it can't.
    bool AddFile(u32 fileId, u32 size)
    {
        const std::string path = m_dir + "/" + std::to_string(fileId) + ".bin";
        std::vector<u8> bytes(kAssetHeader + size);
        for (u32 i = 0; i < size; ++i)
            bytes[kAssetHeader + i] = StreamByte(fileId, i);
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            return false;
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        std::fclose(file);
        m_paths[fileId] = path;
        return written;
    }
    // Writes a file holding bytes (after the header) for the id: false when it can't.
    bool AddFileBytes(u32 fileId, const std::vector<u8>& bytes)
    {
        const std::string path = m_dir + "/" + std::to_string(fileId) + ".bin";
        std::vector<u8> all(kAssetHeader, 0);
        all.insert(all.end(), bytes.begin(), bytes.end());
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            return false;
        const bool written = std::fwrite(all.data(), 1, all.size(), file) == all.size();
        std::fclose(file);
        m_paths[fileId] = path;
        return written;
    }
    // The path of a file added before.
    const std::string& PathOf(u32 fileId) { return m_paths[fileId]; }
    AuResult OpenById(u32 fileId, u32 openMode, AuFileOpenFlags*, bool* synchronous, AuStreamFileDesc* desc) override
    {
        ++opens;
        if (deferOpens && !*synchronous)
        {
            desc->deviceId = deviceId;
            return kAuSuccess;
        }
        *synchronous = true;
        if (openMode != 0)
            return kAuFail;
        const auto found = m_paths.find(fileId);
        if (found == m_paths.end())
            return kAuFileNotFound;
        const int fd = open(found->second.c_str(), O_RDONLY);
        struct stat info{};
        if (fd < 0 || fstat(fd, &info) != 0)
            return kAuFail;
        desc->fileSize = info.st_size - kAssetHeader;
        desc->sectorOffset = 0;
        desc->handle = static_cast<u64>(fd);
        desc->deviceId = deviceId;
        return kAuSuccess;
    }
    AuResult OpenByName(const wchar_t*, u32, AuFileOpenFlags*, bool*, AuStreamFileDesc*) override { return kAuFail; }

    u32 deviceId = 0;
    bool deferOpens = false;
    std::atomic<u32> opens{0};

private:
    std::string m_dir;
    std::map<u32, std::string> m_paths;
};

// Reads past the asset header; fails reads at a chosen file offset.
inline AuResult ReadFile(AuStreamFileDesc* desc, AuTransferInfo* info, void* buffer, i64 failAt)
{
    if (failAt >= 0 && static_cast<i64>(info->fileOffset) == failAt)
        return kAuFail;
    const i64 left = desc->fileSize - static_cast<i64>(info->fileOffset);
    const u32 size = left <= 0 ? 0 : (left < info->transferSize ? static_cast<u32>(left) : info->transferSize);
    const ssize_t got = pread(static_cast<int>(desc->handle), buffer, size, static_cast<off_t>(info->fileOffset + kAssetHeader));
    return got == static_cast<ssize_t>(size) ? kAuSuccess : kAuFail;
}

// A blocking hook over pread, logging every transfer's offset and size.
class CBlockingHook final : public AU::StreamMgr::IAuIOHookSynchronous
{
public:
    AuResult CloseFile(AuStreamFileDesc* desc) override
    {
        ++closes;
        return close(static_cast<int>(desc->handle)) == 0 ? kAuSuccess : kAuFail;
    }
    u32 GetBlockSize(AuStreamFileDesc*) override { return blockSize; }
    AuResult Read(AuStreamFileDesc* desc, const AuTransferHeuristics&, void* buffer, AuTransferInfo* info) override
    {
        std::lock_guard hold(mutex);
        log.push_back({info->fileOffset, info->requestedSize});
        return ReadFile(desc, info, buffer, failAt);
    }
    AuResult Write(AuStreamFileDesc*, const AuTransferHeuristics&, void*, AuTransferInfo*) override { return kAuFail; }

    std::mutex mutex;
    std::vector<std::pair<u64, u32>> log;
    u32 blockSize = 1;
    i64 failAt = -1;
    std::atomic<u32> closes{0};
};

// A deferred hook: transfers queue up and worker threads of its own (one unless asked for more, as a device that
// reads several transfers at once) complete each exactly once, taking them in the order they came. While held, the
// workers complete nothing, so transfers stay in flight.
class CDeferredHook final : public AU::StreamMgr::IAuIOHookDeferred
{
public:
    // timed: the workers clock their reads, callbacks and waits (see times), for benchmarks.
    explicit CDeferredHook(u32 workers = 1, bool timed = false) : m_timed(timed)
    {
        for (u32 i = 0; i < std::max(workers, 1u); ++i)
            m_workers.emplace_back([this] { Work(); });
    }
    ~CDeferredHook() override
    {
        {
            std::lock_guard hold(mutex);
            m_stop = true;
        }
        m_work.notify_all();
        for (std::thread& worker : m_workers)
            worker.join();
    }
    AuResult CloseFile(AuStreamFileDesc* desc) override
    {
        return close(static_cast<int>(desc->handle)) == 0 ? kAuSuccess : kAuFail;
    }
    u32 GetBlockSize(AuStreamFileDesc*) override { return 1; }
    AuResult ReadAsync(AuStreamFileDesc* desc, const AuTransferHeuristics&, AuTransferInfo* info) override
    {
        bool wakeWorker = t_workerOf != this;
        {
            std::lock_guard hold(mutex);
            issuers.push_back(std::this_thread::get_id());
            if (refuse)
                return kAuFail;
            m_queue.push_back({desc, info});
            log.push_back({info->fileOffset, info->requestedSize});
            handles.push_back(desc->handle);
            if (trackIssues)
            {
                SIssue& issue = m_issuedAt[IssueKey(desc->handle, info->fileOffset)];
                issue = SIssue{};
                issue.issued = Now();
                issue.queuedAhead = static_cast<u32>(m_queue.size()) - 1;
                issue.working = m_working;
            }
            outstanding = static_cast<u32>(m_queue.size()) + m_working;
            peakOutstanding = std::max(peakOutstanding, outstanding);
            // A worker issuing from its completion callback takes the first transfer queued itself once the
            // callback returns (waking another would only have the two race for it); any more it issues need
            // other workers.
            wakeWorker = wakeWorker || m_queue.size() > 1;
        }
        // Outside the lock: the woken worker takes it at once (one transfer needs one worker).
        if (wakeWorker)
            m_work.notify_one();
        m_changed.notify_all();
        return kAuSuccess;
    }
    AuResult WriteAsync(AuStreamFileDesc*, const AuTransferHeuristics&, AuTransferInfo*) override { return kAuFail; }
    void CancelTransfers(AuStreamFileDesc*, AuTransferInfo*, bool*) override { ++cancels; }
    void Hold(bool on)
    {
        {
            std::lock_guard hold(mutex);
            m_held = on;
        }
        m_work.notify_all();
    }
    // While held, lets one more transfer complete.
    void Step()
    {
        {
            std::lock_guard hold(mutex);
            ++m_steps;
        }
        m_work.notify_all();
    }
    // Waits until count transfers have come in all; false if they did not come within a minute.
    bool WaitLogged(size_t count)
    {
        std::unique_lock hold(mutex);
        return m_changed.wait_for(hold, std::chrono::minutes(1), [&] { return log.size() >= count; });
    }
    // Waits until count transfers wait in the queue; false if they did not come within a minute.
    bool WaitQueued(size_t count)
    {
        std::unique_lock hold(mutex);
        return m_changed.wait_for(hold, std::chrono::minutes(1), [&] { return m_queue.size() >= count; });
    }
    // With trackIssues, what became of a read (steady clock ns; 0: not yet): when it was handed in, with the reads
    // queued ahead of it and those being read then; with traceReads, when a worker took it (which one), finished
    // reading it and returned from the engine's completion, and the times that worker was taken off its core during
    // the read and the completion (see traceReads).
    struct SIssue
    {
        u64 issued = 0;
        u64 taken = 0;
        u64 read = 0;
        u64 completed = 0;
        u32 queuedAhead = 0;
        u32 working = 0;
        u32 worker = 0;
        u32 preempted = 0;
    };
    SIssue Issue(u64 handle, u64 offset)
    {
        std::lock_guard hold(mutex);
        const auto found = m_issuedAt.find(IssueKey(handle, offset));
        return found == m_issuedAt.end() ? SIssue{} : found->second;
    }
    // With trackIssues: when the read of the file's bytes at offset was last handed in (steady clock ns), else 0.
    u64 IssuedAt(u64 handle, u64 offset) { return Issue(handle, offset).issued; }
    // Forgets the reads handed in so far (file handles are reused once closed).
    void ForgetIssued()
    {
        std::lock_guard hold(mutex);
        m_issuedAt.clear();
    }
    size_t Queued()
    {
        std::lock_guard hold(mutex);
        return m_queue.size();
    }

    std::mutex mutex;
    std::vector<std::pair<u64, u32>> log;
    // The file handle of each transfer in log.
    std::vector<u64> handles;
    u32 outstanding = 0;
    u32 peakOutstanding = 0;
    i64 failAt = -1;
    bool refuse = false;
    // Whether ReadAsync notes when each read was handed in (see IssuedAt); set before any read.
    bool trackIssues = false;
    // With trackIssues, what the workers note of each read (see Issue): 0 nothing more, 1 when it was taken, read
    // and completed, 2 also the preemptions of its worker (two system calls a read).
    std::atomic<u8> traceReads{0};
    std::atomic<u32> cancels{0};
    // The thread that called ReadAsync, for every call (refused ones too).
    std::vector<std::thread::id> issuers;
    // Whether a thread is one of the hook's workers.
    bool IsWorker(std::thread::id id) const
    {
        return std::any_of(m_workers.begin(), m_workers.end(), [&](const std::thread& worker) { return worker.get_id() == id; });
    }
    // Times a worker found the queue empty and waited.
    std::atomic<u64> idleWaits{0};
    // With timed workers: nanoseconds spent over every worker in pread, in the engine's completion callback and
    // waiting for a transfer to come in, and the transfers read.
    struct STimes
    {
        std::atomic<u64> readNs{0};
        std::atomic<u64> callbackNs{0};
        std::atomic<u64> idleNs{0};
        std::atomic<u64> reads{0};
    };
    STimes times;

private:
    static u64 IssueKey(u64 handle, u64 offset) { return handle << 40 ^ offset; }
    struct SRequest
    {
        AuStreamFileDesc* desc;
        AuTransferInfo* info;
    };
    static u64 Now()
    {
        return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
    }
    // The times the calling thread was taken off its core while it could run.
    static u64 ThreadPreemptions()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return static_cast<u64>(usage.ru_nivcsw);
    }
    void Work()
    {
        t_workerOf = this;
        std::unique_lock hold(mutex);
        const u32 worker = m_workerIndex++;
        for (;;)
        {
            u64 idleFrom = 0;
            if (m_queue.empty())
            {
                idleWaits.fetch_add(1, std::memory_order_relaxed);
                if (m_timed)
                    idleFrom = Now();
            }
            m_work.wait(hold, [&] { return m_stop || (!m_queue.empty() && (!m_held || m_steps > 0)); });
            if (idleFrom)
                times.idleNs.fetch_add(Now() - idleFrom, std::memory_order_relaxed);
            if (m_stop)
                return;
            if (m_held)
                --m_steps;
            const SRequest request = m_queue.front();
            m_queue.pop_front();
            ++m_working;
            const i64 failOffset = failAt;
            const u64 key = IssueKey(request.desc->handle, request.info->fileOffset);
            const u8 level = trackIssues ? traceReads.load(std::memory_order_relaxed) : u8{0};
            const bool traced = level > 0;
            const bool counted = level > 1;
            if (traced)
            {
                SIssue& issue = m_issuedAt[key];
                issue.taken = Now();
                issue.worker = worker;
            }
            const u64 preemptedFrom = counted ? ThreadPreemptions() : 0;
            hold.unlock();
            const u64 readFrom = m_timed ? Now() : 0;
            const AuResult result = ReadFile(request.desc, request.info, request.info->buffer, failOffset);
            const u64 readTo = m_timed ? Now() : 0;
            hold.lock();
            // Done before the callback: the callback frees the engine's slot, and the next transfer may come in
            // while it runs.
            --m_working;
            outstanding = static_cast<u32>(m_queue.size()) + m_working;
            if (traced)
                m_issuedAt[key].read = Now();
            hold.unlock();
            request.info->callback(request.info, result);
            if (traced)
            {
                const u64 preempted = counted ? ThreadPreemptions() - preemptedFrom : 0;
                std::lock_guard trace(mutex);
                // The same read again only once the engine issued it anew (a pass later): the entry is this one.
                SIssue& issue = m_issuedAt[key];
                issue.completed = Now();
                issue.preempted = static_cast<u32>(preempted);
            }
            if (m_timed)
            {
                times.readNs.fetch_add(readTo - readFrom, std::memory_order_relaxed);
                times.callbackNs.fetch_add(Now() - readTo, std::memory_order_relaxed);
                times.reads.fetch_add(1, std::memory_order_relaxed);
            }
            hold.lock();
        }
    }
    // The hook whose worker the running thread is (null on other threads).
    static inline thread_local const CDeferredHook* t_workerOf = nullptr;
    // Workers wait on m_work for transfers; WaitQueued waits on m_changed for the queue to grow.
    std::condition_variable m_work;
    std::condition_variable m_changed;
    std::deque<SRequest> m_queue;
    std::unordered_map<u64, SIssue> m_issuedAt;
    u32 m_workerIndex = 0;
    u32 m_working = 0;
    bool m_held = false;
    // Transfers allowed to complete while held (Step).
    u32 m_steps = 0;
    bool m_stop = false;
    const bool m_timed;
    std::vector<std::thread> m_workers;
};

} // namespace NZyrEngine
