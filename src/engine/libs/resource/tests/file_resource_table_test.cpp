/*
 * Drives a file-backed resource table from written asset files to loaded objects and back to an
 * empty table. Some tests call CreateResource and pair it with CResourceLoader::Release; others
 * use CResourceInstanceT, where Load and DeactivateAndUnload form the pair. A key that is already
 * held gives the same object with one more reference, and the last release destroys the object and
 * drops its entry. The made and destroyed counters run on across tests, so checks subtract the
 * values the fixture noted at the start.
 */
#include "io/compression.h"
#include "resource/file_resource_table.h"
#include "resource/resource_instance.h"
#include "resource/resource_loader.h"
#include "resource/tests/resource_test_support.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr CSymbol64 kTest = CTestResource::kTypeSymbol;
// Index 0 is the primary file type and index 1 the GPU one; the tests use these indexes to write
// or remove single files.
const SAssetTypes kTestTypes = {
    {CTestResource::GetFileTypeOf(kAssetVariantPrimary), CTestResource::GetFileTypeOf(kAssetVariantGpu)}};

bool IsAligned(const void* address, u64 alignment)
{
    return reinterpret_cast<uintptr_t>(address) % alignment == 0;
}

using FileResourceTable = CResourceTest;

TEST_F(FileResourceTable, ALooseAssetLoadsFromItsPrimaryAndGpuFiles)
{
    const CSymbol64 asset = ZYR_SYM("crate");
    WriteTestAsset(asset, "primary bytes", "gpu bytes");
    CResource* resource = nullptr;
    ASSERT_EQ(table->CreateResource({kTest, asset}, kTestTypes, nullptr, &resource), kOk);
    ASSERT_NE(resource, nullptr);
    auto* test = static_cast<CTestResource*>(resource);
    EXPECT_EQ(test->Primary(), "primary bytes");
    EXPECT_TRUE(IsAligned(test->mapped, kPrimaryAssetAlignment));
    EXPECT_EQ(test->gpu, "gpu bytes");
    EXPECT_TRUE(IsAligned(test->gpuAddress, kGpuAssetAlignment));
    EXPECT_EQ(test->postLoads, 1);
    EXPECT_EQ(resource->GetAssetSymbol(), asset);
    EXPECT_EQ(resource->GetTable(), table.get());
    // CreateResource hands its caller one reference, so the single Release below is the last one
    // and destroys the object.
    EXPECT_EQ(resource->GetReferenceCount(), 1);
    EXPECT_TRUE(table->Contains({kTest, asset}));
    EXPECT_FALSE(table->Contains({kTest, ZYR_SYM("other")}));
    // Only the primary block stays with the resource.
    EXPECT_EQ(allocator.alignedAllocations - allocator.alignedFrees, 1u);
    EXPECT_EQ(CResourceLoader::Release(resource), kOk);
    EXPECT_EQ(table->GetResourceCount(), 0u);
    EXPECT_EQ(CTestResource::destroyed.load() - destroyedBefore, 1);
}

TEST_F(FileResourceTable, AHeldKeyGivesTheHeldObjectWithoutReadingFiles)
{
    const CSymbol64 asset = ZYR_SYM("crate");
    WriteTestAsset(asset, "p", "g");
    CResource* first = nullptr;
    ASSERT_EQ(table->CreateResource({kTest, asset}, kTestTypes, nullptr, &first), kOk);
    // With both files gone a second read would fail, so success below can only come from the
    // object already held.
    RemoveAsset(kAssetVariantPrimary, kTestTypes.types[0], 7, asset);
    RemoveAsset(kAssetVariantGpu, kTestTypes.types[1], 7, asset);
    CResource* second = nullptr;
    ASSERT_EQ(table->CreateResource({kTest, asset}, kTestTypes, nullptr, &second), kOk);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->GetReferenceCount(), 2);
    EXPECT_EQ(CTestResource::made.load() - madeBefore, 1);
    // Takes the count from 2 to 1, which must leave the entry in place; the release of first then
    // removes it.
    EXPECT_EQ(CResourceLoader::Release(second), kOk);
    EXPECT_EQ(table->GetResourceCount(), 1u);
    EXPECT_EQ(CResourceLoader::Release(first), kOk);
    EXPECT_EQ(table->GetResourceCount(), 0u);
}

TEST_F(FileResourceTable, GpuFilesShorterThanTheirPrefixAreBadData)
{
    // A non-null category is the expected error, otherwise gpu is what must be left once the
    // four-byte prefix is taken off. So "abc" is too short, "abcd" leaves an empty string and
    // "abcdef" leaves "ef". An empty file has an error category of its own.
    const struct
    {
        std::string bytes;
        const char* category;
        const char* gpu;
    } cases[] = {
        {"", kEmptyFileEncountered, nullptr},
        {"a", kDataError, nullptr},
        {"abc", kDataError, nullptr},
        {"abcd", nullptr, ""},
        {"abcdef", nullptr, "ef"},
    };
    const CSymbol64 asset = ZYR_SYM("short");
    // The primary file stays good throughout, so each failure comes from the GPU file.
    WriteAsset(kAssetVariantPrimary, kTestTypes.types[0], 7, asset, "p");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bytes.size());
        WriteAsset(kAssetVariantGpu, kTestTypes.types[1], 7, asset, c.bytes);
        CResource* resource = nullptr;
        const ErrCode code = table->CreateResource({kTest, asset}, kTestTypes, nullptr, &resource);
        if (c.category != nullptr)
        {
            EXPECT_TRUE(IsError(code, c.category));
            EXPECT_EQ(resource, nullptr);
            EXPECT_EQ(table->GetResourceCount(), 0u);
            continue;
        }
        ASSERT_EQ(code, kOk);
        EXPECT_EQ(static_cast<CTestResource*>(resource)->gpu, c.gpu);
        // The table has to be empty before the next round, or the same key would give back the
        // held object and the new GPU file would not be read.
        EXPECT_EQ(CResourceLoader::Release(resource), kOk);
    }
    // Every data block, failed reads included, went back.
    EXPECT_EQ(allocator.alignedAllocations, allocator.alignedFrees);
}

TEST_F(FileResourceTable, AClassWithOnlyAPrimaryTypeReadsOneFile)
{
    const CSymbol64 asset = ZYR_SYM("notes");
    WriteAsset(kAssetVariantPrimary, CPrimaryOnlyResource::GetFileTypeOf(0), 3, asset, "just primary");
    CResourceInstanceT<CPrimaryOnlyResource> instance;
    // Load is given no file types; they come from what is registered for the class. No GPU file
    // exists here, so a class that asked for one would fail.
    ASSERT_EQ(instance.Load(asset, 0), kOk);
    EXPECT_EQ(instance.Get()->Primary(), "just primary");
    EXPECT_EQ(instance.Get()->GetClass(), CPrimaryOnlyResource::kTypeSymbol);
    EXPECT_TRUE(instance.Get()->gpu.empty());
    EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
}

TEST_F(FileResourceTable, MissingFilesAndFailedLoadsLeaveNothingBehind)
{
    const CSymbol64 asset = ZYR_SYM("broken");
    CResource* resource = nullptr;
    // Positive codes are failures. The first attempt has no files at all, the second has only the
    // primary one.
    EXPECT_GT(table->CreateResource({kTest, asset}, kTestTypes, nullptr, &resource), 0);
    WriteAsset(kAssetVariantPrimary, kTestTypes.types[0], 7, asset, "p");
    EXPECT_GT(table->CreateResource({kTest, asset}, kTestTypes, nullptr, &resource), 0);
    EXPECT_EQ(table->GetResourceCount(), 0u);

    // The error text spells out both symbols, so their names must be known while it is built. It
    // gives CTestResourceWin7 rather than the class name CTestResource.
    CSymbolNames names({"broken", "CTestResourceWin7"});
    // Both files are present now, so the failure comes after reading. The primary text "fail now"
    // brings it about; the same asset with "fine" loads below.
    WriteTestAsset(asset, "fail now", "g");
    const ErrCode code = table->CreateResource({kTest, asset}, kTestTypes, nullptr, &resource);
    EXPECT_TRUE(IsError(code, kCodeError, "Unable to create resource broken with type CTestResourceWin7"));
    EXPECT_EQ(resource, nullptr);
    EXPECT_EQ(table->GetResourceCount(), 0u);
    // Records, data blocks and the resource itself all went back.
    EXPECT_EQ(allocator.live, 0);
    // The object had been made before its load failed, so it must also have been destroyed; equal
    // differences show that none is left.
    EXPECT_EQ(CTestResource::made.load() - madeBefore, CTestResource::destroyed.load() - destroyedBefore);

    // The next attempt reads both files again.
    WriteTestAsset(asset, "fine", "now");
    ASSERT_EQ(table->CreateResource({kTest, asset}, kTestTypes, nullptr, &resource), kOk);
    EXPECT_EQ(static_cast<CTestResource*>(resource)->gpu, "now");
    EXPECT_EQ(CResourceLoader::Release(resource), kOk);

    // A class without a factory cannot be made.
    const SAssetTypes soundTypes = {{kTestTypes.types[0], CSymbol64()}};
    EXPECT_TRUE(IsError(table->CreateResource({ZYR_SYM("Uninstalled"), asset}, soundTypes, nullptr, &resource),
                        kCodeError, "Unable to create resource"));
}

TEST_F(FileResourceTable, CompressedFilesAreExpandedBeforeLoading)
{
    const CSymbol64 asset = ZYR_SYM("packed");
    const std::string text(3000, 'z');
    CMemBlock packed;
    ASSERT_EQ(CompressBlock(text.data(), text.size(), &packed, ECompressedLayout::kWhole), kOk);
    // Built with an explicit length, because compressed bytes may contain zeros that would end a C
    // string early.
    WriteAsset(kAssetVariantPrimary, kTestTypes.types[0], 7, asset,
               std::string(static_cast<const char*>(packed.mem), packed.size));
    // "PFX:" is just four bytes of prefix. This file is stored plain, so one asset may mix
    // compressed and uncompressed files.
    WriteAsset(kAssetVariantGpu, kTestTypes.types[1], 7, asset, "PFX:g");
    CResource* resource = nullptr;
    ASSERT_EQ(table->CreateResource({kTest, asset}, kTestTypes, nullptr, &resource), kOk);
    EXPECT_EQ(static_cast<CTestResource*>(resource)->Primary(), text);
    EXPECT_EQ(CResourceLoader::Release(resource), kOk);
}

TEST_F(FileResourceTable, SoundBankDataGetsItsStricterAlignment)
{
    CFactoryInstaller<CSoundBankTestResource> installer;
    // Both registrations are needed: the installer lets the class be made, and the asset types
    // tell Load which files to read.
    RegisterResourceAssetTypes<CSoundBankTestResource>();
    const CSymbol64 asset = ZYR_SYM("bank");
    WriteAsset(kAssetVariantPrimary, CSoundBankTestResource::GetFileTypeOf(0), 2, asset, "bank bytes");
    CResourceInstanceT<CSoundBankTestResource> instance;
    ASSERT_EQ(instance.Load(asset, 0), kOk);
    EXPECT_EQ(instance.Get()->Primary(), "bank bytes");
    EXPECT_TRUE(IsAligned(instance.Get()->mapped, kSoundBankAssetAlignment));
    EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
    // The asset types have no scope object and are withdrawn by hand, after the instance has been
    // unloaded. The installer withdraws by itself.
    UnregisterResourceAssetTypes<CSoundBankTestResource>();
}

TEST_F(FileResourceTable, AnOverridingClassIsMadeForTheBaseAndLeavesTheTableAtItsLastRelease)
{
    CFactoryOverrideInstaller<CTestResourceU, CTestResource> over;
    const CSymbol64 asset = ZYR_SYM("crate");
    WriteTestAsset(asset, "p", "g");
    CResourceInstanceT<CTestResource> instance;
    ASSERT_EQ(instance.Load(asset, 0), kOk);
    // The key names CTestResource while the object calls itself CTestResourceU. The release must
    // still find the entry made for the base class, or the count below would stay at 1.
    EXPECT_EQ(instance.Get()->GetClass(), CTestResourceU::kTypeSymbol);
    EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
    EXPECT_EQ(table->GetResourceCount(), 0u);
}

TEST_F(FileResourceTable, TwoInstancesShareOneResourceThatIsDestroyedOnce)
{
    const CSymbol64 asset = ZYR_SYM("shared");
    WriteTestAsset(asset, "p", "g");
    CResourceInstanceT<CTestResource> a;
    CResourceInstanceT<CTestResource> b;
    ASSERT_EQ(a.LoadAndActivate(asset), kOk);
    ASSERT_EQ(b.LoadAndActivate(asset), kOk);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(a.Get()->GetReferenceCount(), 2);
    EXPECT_EQ(a.GetFlags(), kInstanceLoaded | kInstanceActivated);
    // Unloading one instance clears its pointer and flags and gives up its own reference only; the
    // object lives on through b.
    EXPECT_EQ(a.DeactivateAndUnload(), kOk);
    EXPECT_EQ(a.GetResource(), nullptr);
    EXPECT_EQ(a.GetFlags(), 0u);
    EXPECT_EQ(b.Get()->GetReferenceCount(), 1);
    EXPECT_EQ(CTestResource::destroyed.load() - destroyedBefore, 0);
    EXPECT_EQ(b.DeactivateAndUnload(), kOk);
    EXPECT_EQ(CTestResource::destroyed.load() - destroyedBefore, 1);
    EXPECT_EQ(table->GetResourceCount(), 0u);
}

TEST_F(FileResourceTable, ThreadsAcquiringAndReleasingNeverGetADyingResource)
{
    // The engine heaps are safe to share between threads; the test allocator is not.
    CFileResourceTable shared;
    const CSymbol64 assets[] = {ZYR_SYM("one"), ZYR_SYM("two"), ZYR_SYM("three")};
    for (const CSymbol64 asset : assets)
        WriteTestAsset(asset, "payload", "gpu");
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    // Workers only count their failures, and the main thread checks the total once after joining
    // them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                // Load takes no table argument, so each worker makes the shared table current for
                // itself before its first load.
                CResourceTableSelect select;
                SetCurrentResourceTable(&shared);
                for (int round = 0; round < kRounds; ++round)
                {
                    CResourceInstanceT<CTestResource> instance;
                    // In round 0 threads 0 to 3 ask for "one", "two", "three" and "one", so with
                    // four threads and three assets some always share a key. A failed Load ends
                    // the condition early, so Get is not dereferenced without a resource.
                    if (instance.Load(assets[(round + t) % 3], 0) != kOk || instance.Get()->Primary() != "payload" ||
                        instance.Get()->GetReferenceCount() < 1)
                        ++failures;
                    // Often the last release of an asset, possibly just as another thread loads
                    // the same key. That load must get either a live object or a new one.
                    if (instance.DeactivateAndUnload() != kOk)
                        ++failures;
                }
            });
    // The workers use the table, the assets and the counter by reference, so they must finish
    // before the checks and before these go out of scope.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(shared.GetResourceCount(), 0u);
    // How many objects are made depends on how the threads overlap, so only the balance of made
    // and destroyed is checked.
    EXPECT_EQ(CTestResource::made.load() - madeBefore, CTestResource::destroyed.load() - destroyedBefore);
}
} // namespace
