#pragma once

#include "archive/archive.h"
#include "archive/archive_loader.h"
#include "io/streaming_io.h"
#include "io/tests/io_test_support.h"
#include "memory/testing/test_allocator.h"
#include "os/task_kernel.h"
#include "resource/tests/resource_test_support.h"
#include "tools/archive_writer/archive_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace NZyrEngine
{
// A test allocator that the streaming thread and task workers may share with the test's thread.
class CLockedTestAllocator : public CTestAllocator
{
public:
    void* Allocate(u64 size) override;
    void* Reallocate(void* block, u64 size) override;
    void* AllocateAligned(u64 alignment, u64 size) override;
    void Free(void* block) override;
    void FreeAligned(void* block) override;
    // Blocks held now.
    i64 Live();

private:
    std::mutex m_mutex;
};

// The 8-byte pointer stored at offset in a test resource's primary data; null past its end.
const u8* PointerAt(const CTestResource* resource, u64 offset);
// The address offset bytes into a test resource's primary data.
const u8* DataAt(const CTestResource* resource, u64 offset);

// Asset types of the test classes.
u64 PlainType();
u64 BoxType();
u64 BoxGpuType();

// Everything a resource test has (an error database, a scratch data root with a path database over it, a
// factory registry with the test classes installed, a file resource table), plus the archive class installed, the
// file table published as the default table, a streaming processor and an archive loader. The loader's
// allocations are counted.
class CArchiveFixture : public CResourceTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the task kernel (one worker) and publishes it; the streaming processor is made after it.
    bool withKernel = false;

    // Writes an archive's two files under the data root, "COMPRESS"-wrapped in the given layout when compress is set.
    void WriteArchive(const char* name, const CArchiveWriter& writer, bool compress = false,
                      ECompressedLayout layout = ECompressedLayout::kWhole);
    // Writes an archive's files from a layout.
    void WriteLayout(const char* name, const SWriterLayout& layout);
    // Requests an archive and waits for it; null with the error left in *code on failure.
    CArchiveResource* LoadArchive(const char* name, ErrCode* code = nullptr);
    // Gives back one reference to an archive, immediately.
    void Unload(CArchiveResource* archive);

    CLockedTestAllocator loaderAllocator;
    std::unique_ptr<CTaskScheduler> kernel;
    std::unique_ptr<CStreamingIOProcessor> streaming;
    std::unique_ptr<CArchiveLoader> loader;
};
} // namespace NZyrEngine
