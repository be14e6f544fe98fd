// Streamed raw reads through the streaming IO processor (enqueue a batch, wait
// for its lane) against a plain pread loop over the same regions of the same
// file, for small and large requests.
#include "io/streaming_io.h"
#include "os/sys_file.h"
#include "os/task_kernel.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Requests per batch; the file holds one region per request.
constexpr u64 kBatch = 64;

// A file of kBatch regions of a given size in a fresh temporary folder, removed at the end.
class CBenchFile
{
public:
    explicit CBenchFile(u64 regionSize)
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zyr_bench_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        m_folder = pattern;
        m_path = m_folder + "/regions.bin";
        std::vector<u8> bytes(regionSize * kBatch);
        for (u64 i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<u8>(i * 131 + 7);
        std::FILE* file = std::fopen(m_path.c_str(), "wb");
        if (file != nullptr)
        {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
    }
    ~CBenchFile()
    {
        std::remove(m_path.c_str());
        ::rmdir(m_folder.c_str());
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_folder;
    std::string m_path;
};

void BM_StreamingRawReads(benchmark::State& state)
{
    const u64 regionSize = static_cast<u64>(state.range(0));
    CBenchFile file(regionSize);
    CTaskScheduler kernel;
    CStreamingIOProcessor processor;
    if (kernel.Init(1024, 256, 256, 16, 1, true) != kOk || processor.Init(&kernel) != kOk)
    {
        state.SkipWithError("the processor did not start");
        return;
    }
    std::vector<u8> destination(regionSize * kBatch);
    std::vector<SStreamingFileInfo> infos(kBatch);
    std::vector<SStreamingTarget> targets(kBatch);
    for (u64 i = 0; i < kBatch; ++i)
    {
        if (SStreamingFileInfo::Init(&infos[i], file.Path().c_str(), kStreamingNoHandle, kStreamingModeRaw,
                                     i * regionSize, regionSize) != kOk)
        {
            state.SkipWithError("the file's path does not fit a request");
            return;
        }
        SStreamingTarget::Init(&targets[i], nullptr, i, nullptr, destination.data() + i * regionSize, regionSize, 16,
                               0);
    }
    for (auto _ : state)
    {
        bool queued = true;
        for (u64 i = 0; i < kBatch && queued; ++i)
            queued = processor.Enqueue(1, infos[i], targets[i], nullptr, nullptr) == kOk;
        if (!queued || processor.WaitForPriority(1) != kOk)
        {
            state.SkipWithError("a read was refused or failed");
            break;
        }
        benchmark::DoNotOptimize(destination.data());
    }
    processor.Shutdown();
    kernel.Shutdown();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * regionSize * kBatch));
}

// The same regions read by opening the file, one pread each, and closing it, as the processor does per request.
void BM_PreadLoop(benchmark::State& state)
{
    const u64 regionSize = static_cast<u64>(state.range(0));
    CBenchFile file(regionSize);
    std::vector<u8> destination(regionSize * kBatch);
    for (auto _ : state)
    {
        for (u64 i = 0; i < kBatch; ++i)
        {
            const int descriptor = ::open(file.Path().c_str(), O_RDONLY);
            const ssize_t got = ::pread(descriptor, destination.data() + i * regionSize, regionSize,
                                        static_cast<off_t>(i * regionSize));
            ::close(descriptor);
            if (got != static_cast<ssize_t>(regionSize))
            {
                state.SkipWithError("a pread failed");
                return;
            }
        }
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * regionSize * kBatch));
}
} // namespace

BENCHMARK(BM_StreamingRawReads)->Arg(4096)->Arg(262144)->UseRealTime();
BENCHMARK(BM_PreadLoop)->Arg(4096)->Arg(262144)->UseRealTime();
