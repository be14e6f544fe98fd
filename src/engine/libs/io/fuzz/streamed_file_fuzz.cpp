// Fuzz target for the streamed compressed file reader: each input is written
// as a file in a scratch folder and read by the streaming IO processor as a
// "COMPRESS" file, its chunks decoded on task-kernel workers. Every request
// must end exactly once, as done or as the decode failure status, and a read
// that is done must hold the size its header declares.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "io/compression.h"
#include "io/streaming_io.h"
#include "memory/allocator_set.h"
#include "os/task_kernel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
u64 LoadU64(const u8* bytes)
{
    u64 value = 0;
    for (u32 i = 0; i < 8; ++i)
        value |= static_cast<u64>(bytes[i]) << (8 * i);
    return value;
}

// What the callbacks of the one request under way saw.
struct SOutcome
{
    std::atomic<int> ioCalls{0};
    std::atomic<int> mainCalls{0};
    SStreamingTarget target{};
};

void OnIo(SStreamingTarget* target)
{
    static_cast<SOutcome*>(target->owner)->ioCalls.fetch_add(1);
}

void OnMain(SStreamingTarget* target)
{
    SOutcome* outcome = static_cast<SOutcome*>(target->owner);
    outcome->target = *target;
    outcome->mainCalls.fetch_add(1);
}

// A scratch folder, a task kernel with two workers and a processor, made on the first input and taken down at exit.
struct SReader
{
    std::string folder;
    std::string path;
    CTaskScheduler kernel;
    CStreamingIOProcessor processor;
    bool ready = false;

    SReader()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zyr_stream_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        folder = pattern;
        path = folder + "/input.cmp";
        ready = kernel.Init(1024, 256, 256, 16, 2, true) == kOk && processor.Init(&kernel) == kOk;
    }
    ~SReader()
    {
        processor.Shutdown();
        kernel.Shutdown();
        if (!path.empty())
            std::remove(path.c_str());
        if (!folder.empty())
            ::rmdir(folder.c_str());
    }
};

SReader& Reader()
{
    static SReader reader;
    return reader;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    SReader& reader = Reader();
    FuzzCheck(reader.ready);

    std::FILE* file = std::fopen(reader.path.c_str(), "wb");
    FuzzCheck(file != nullptr);
    FuzzCheck(size == 0 || std::fwrite(data, 1, size, file) == size);
    std::fclose(file);

    // Odd-sized inputs are read into a destination of the caller's that may be too small for them.
    std::vector<u8> given((size & 1) != 0 ? 0x10000 : 0);
    SStreamingFileInfo info{};
    FuzzCheck(SStreamingFileInfo::Init(&info, reader.path.c_str(), kStreamingNoHandle, kStreamingModeCompressed, 0,
                                       0) == kOk);
    SOutcome outcome;
    SStreamingTarget target{};
    CAllocator* const allocator = GetCurrentAllocator();
    SStreamingTarget::Init(&target, &outcome, 0, allocator, given.empty() ? nullptr : given.data(), given.size(), 16,
                           0);
    FuzzCheck(reader.processor.Enqueue(static_cast<i32>(size % 4), info, target, &OnMain, &OnIo) == kOk);
    FuzzCheck(reader.processor.WaitForPriority(static_cast<i32>(size % 4)) == kOk);

    FuzzCheck(outcome.ioCalls.load() == 1 && outcome.mainCalls.load() == 1);
    const SStreamingTarget& result = outcome.target;
    FuzzCheck(result.status == kStreamingStatusDone || result.status == kStreamingStatusDecodeFailed);
    if (result.status == kStreamingStatusDone)
    {
        FuzzCheck(HasCompressedMagic(data, size) && size >= kCompressedHeaderSize);
        const u64 declared = LoadU64(data + 8);
        FuzzCheck(given.empty() ? result.destinationSize == declared : declared <= given.size());
    }
    if (given.empty() && result.destination != nullptr)
        allocator->FreeAligned(result.destination);
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
