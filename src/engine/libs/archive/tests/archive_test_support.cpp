/*
 * Builds and tears down the surroundings an archive loading test runs in, and gives tests short
 * helpers to write archive files, load them and look into loaded resources. SetUp goes from the
 * bottom up: resource table, optional task kernel, streaming processor, loader. TearDown starts at
 * the loader and works back down, then checks that no resource and no allocator block is left. The
 * streaming processor and the loader are given the same locked allocator, so its live count covers
 * both.
 */
#include "archive/tests/archive_test_support.h"

#include "containers/error.h"
#include "io/mem_stream.h"

#include "os/task_kernel.h"
#include "resource/asset_types.h"
#include "resource/resource_context.h"
#include <cstring>

namespace NZyrEngine
{
void* CLockedTestAllocator::Allocate(u64 size)
{
    // std::mutex is not recursive, so the base method must not come back through one of these
    // overrides while the lock is held.
    std::lock_guard<std::mutex> lock(m_mutex);
    return CTestAllocator::Allocate(size);
}

void* CLockedTestAllocator::Reallocate(void* block, u64 size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return CTestAllocator::Reallocate(block, size);
}

void* CLockedTestAllocator::AllocateAligned(u64 alignment, u64 size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return CTestAllocator::AllocateAligned(alignment, size);
}

void CLockedTestAllocator::Free(void* block)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CTestAllocator::Free(block);
}

void CLockedTestAllocator::FreeAligned(void* block)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CTestAllocator::FreeAligned(block);
}

i64 CLockedTestAllocator::Live()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return live;
}

const u8* PointerAt(const CTestResource* resource, u64 offset)
{
    const u8* value = nullptr;
    // The whole 8-byte pointer has to fit: with 64 mapped bytes, offset 56 is read and 57 gives
    // null. The copy goes through memcpy because offset need not be aligned.
    if (offset + sizeof(value) <= resource->mappedSize)
        std::memcpy(&value, DataAt(resource, offset), sizeof(value));
    return value;
}

const u8* DataAt(const CTestResource* resource, u64 offset)
{
    return static_cast<const u8*>(resource->mapped) + offset;
}

u64 PlainType()
{
    return CPrimaryOnlyResource::GetFileTypeOf(kAssetVariantPrimary).Value();
}

u64 BoxType()
{
    return CTestResource::GetFileTypeOf(kAssetVariantPrimary).Value();
}

u64 BoxGpuType()
{
    return CTestResource::GetFileTypeOf(kAssetVariantGpu).Value();
}

void CArchiveFixture::SetUp()
{
    CResourceTest::SetUp();
    InstallArchiveResource();
    SetDefaultResourceTable(table.get());
    // withKernel has to be set before SetUp runs. Without it kernel stays null, and the streaming
    // processor is initialised with that null.
    if (withKernel)
    {
        kernel = std::make_unique<CTaskScheduler>();
        ASSERT_EQ(kernel->Init(256, 256, 256, 16, 1, true), kOk);
        SetTaskScheduler(kernel.get());
    }
    streaming = std::make_unique<CStreamingIOProcessor>();
    ASSERT_EQ(streaming->Init(kernel.get(), &loaderAllocator), kOk);
    loader = std::make_unique<CArchiveLoader>(streaming.get(), &loaderAllocator, &loaderAllocator);
    SetArchiveLoader(loader.get());
    SetGraphicsInitialised(true);
}

void CArchiveFixture::TearDown()
{
    SetGraphicsInitialised(false);
    // Read before the reset below, while the loader still exists; a test must have unloaded its
    // archives by now.
    EXPECT_EQ(loader->GetRequestCount(), 0u) << "a test left archives loaded";
    loader.reset();
    SetArchiveLoader(nullptr);
    // The processor was given the kernel's pointer, so it shuts down before the kernel does.
    streaming->Shutdown();
    streaming.reset();
    if (kernel != nullptr)
    {
        SetTaskScheduler(nullptr);
        kernel->Shutdown();
        kernel.reset();
    }
    SetDefaultResourceTable(nullptr);
    // The counters run on from test to test, so only their growth since the saved starting values
    // is compared.
    EXPECT_EQ(CTestResource::made.load() - madeBefore, CTestResource::destroyed.load() - destroyedBefore)
        << "resources outlived their archives";
    EXPECT_EQ(loaderAllocator.Live(), 0) << "the loader's allocator still holds blocks";
    UninstallArchiveResource();
    CResourceTest::TearDown();
}

// A failed ASSERT leaves only this helper, not the calling test, which then runs on without the
// files.
void CArchiveFixture::WriteArchive(const char* name, const CArchiveWriter& writer, bool compress,
                                   ECompressedLayout layout)
{
    std::vector<u8> files[kWriterVariantCount];
    ASSERT_EQ(writer.Build(&files[0], &files[1]), kOk);
    // Both files are wrapped, the GPU file even when it is empty.
    for (std::vector<u8>& file : files)
    {
        if (compress)
        {
            ASSERT_EQ(CompressFileBytes(&file, layout), kOk);
        }
    }
    ASSERT_EQ(WriteArchiveFiles(scratch.Path(), WriterSymbol(name), files[0], files[1]), kOk);
}

// The layout is serialized as it stands, so a test can alter its fields first.
void CArchiveFixture::WriteLayout(const char* name, const SWriterLayout& layout)
{
    std::vector<u8> files[kWriterVariantCount];
    ASSERT_EQ(SerializeLayout(layout, &files[0], &files[1]), kOk);
    ASSERT_EQ(WriteArchiveFiles(scratch.Path(), WriterSymbol(name), files[0], files[1]), kOk);
}

CArchiveResource* CArchiveFixture::LoadArchive(const char* name, ErrCode* code)
{
    CArchiveResource* archive = nullptr;
    const ErrCode result = loader->RequestArchiveAndWait(CSymbol64(WriterSymbol(name)), &loaderAllocator, &archive);
    // A caller that passes code judges the error itself; otherwise a failed load also fails the
    // test.
    if (code != nullptr)
        *code = result;
    else
        EXPECT_EQ(result, kOk) << name;
    return result == kOk ? archive : nullptr;
}

void CArchiveFixture::Unload(CArchiveResource* archive)
{
    EXPECT_EQ(loader->ArchiveUnload(archive, false), kOk);
}
} // namespace NZyrEngine
