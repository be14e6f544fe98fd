/*
 * Checks the resource classes whose asset is one counted blob, and above all who owns the bytes. A
 * typed test sends the same byte images through the table and loose files for five classes. The
 * remaining tests call Load, Unload and destruction directly, with a counting allocator where
 * ownership matters. A blob read from a stream points into the stream's memory and is not owned,
 * while one handed over by a type record is owned and has to be freed once.
 */
#include "containers/mem_block.h"
#include "io/mem_stream.h"
#include "memory/testing/test_allocator.h"
#include "resource/attributes_resource.h"
#include "resource/passthrough_resource.h"
#include "resource/tests/engine_resource_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NZyrEngine;

namespace
{
// The fixture adds nothing; it exists to give each class of TBlobClasses its own run of the test.
template <class T> class BlobResources : public CEngineResourceTest
{
};
using TBlobClasses =
    ::testing::Types<CHitFXResource, CLensConfigResource, CLensResource, CPOIConfigResource, CPassthroughResource>;
TYPED_TEST_SUITE(BlobResources, TBlobClasses);

TYPED_TEST(BlobResources, AssetsGiveTheirCountedBytesAndNothingMore)
{
    // An image is a 32-bit count followed by that many bytes. Count 3 before "abcdef" gives "abc"
    // and ignores the rest; count 8 before three bytes fails, as does an image of two bytes, too
    // short for the count itself.
    const struct
    {
        const char* name;
        std::string bytes;
        bool loads;
        std::string blob;
    } cases[] = {
        {"no bytes", CByteImage().U32(0).bytes, true, ""},
        {"exact", CByteImage().U32(5).Text("hello").bytes, true, "hello"},
        {"trailing bytes", CByteImage().U32(3).Text("abcdef").bytes, true, "abc"},
        {"blob cut short", CByteImage().U32(8).Text("abc").bytes, false, ""},
        {"count cut short", std::string("\x02\x00", 2), false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CSymbol64 asset(CSymbol64::HashString(c.name));
        // The table keeps its entry storage between loads; everything else goes back.
        const i64 liveBefore = this->allocator.live;
        // The base class depends on TypeParam, so the compiler needs this-> and the template
        // keyword to find the member template.
        this->template WriteAssetOf<TypeParam>(asset, c.bytes);
        CResourceInstanceT<TypeParam> instance;
        const ErrCode code = instance.Load(asset, 0);
        if (!c.loads)
        {
            // The reason for the failure is reported inside the loader, and the caller receives
            // only this general error.
            EXPECT_TRUE(this->IsError(code, kCodeError, "Unable to create resource"));
            EXPECT_EQ(instance.GetResource(), nullptr);
            EXPECT_EQ(this->table->GetResourceCount(), 0u);
            EXPECT_EQ(this->allocator.live, liveBefore);
            continue;
        }
        ASSERT_EQ(code, kOk);
        const CResourceBlob& blob = instance.Get()->blob;
        EXPECT_EQ(blob.size, c.blob.size());
        EXPECT_FALSE(blob.IsOwned());
        // An empty blob points at the shared marker, not at null, so its address is compared and
        // not its contents.
        if (c.blob.empty())
            EXPECT_EQ(blob.data, EmptyBlockMarker());
        else
            EXPECT_EQ(std::string(static_cast<const char*>(blob.data), blob.size), c.blob);
        EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
        EXPECT_EQ(this->table->GetResourceCount(), 0u);
    }
}

using BlobResource = CEngineResourceTest;

TEST_F(BlobResource, UnloadForgetsTheBlobAndCanBeRepeated)
{
    std::vector<u8> bytes = {3, 0, 0, 0, 'x', 'y', 'z'};
    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(bytes.data(), bytes.size(), true);
    CPassthroughResource resource;
    ASSERT_EQ(resource.Load(streams), kOk);
    // The blob starts right after the four count bytes and has the buffer's own address: Load
    // copies nothing.
    EXPECT_EQ(resource.blob.data, bytes.data() + 4);
    EXPECT_EQ(resource.blob.size, 3u);
    // The second round unloads a resource that is already empty.
    for (int round = 0; round < 2; ++round)
    {
        resource.Unload();
        // After Unload the pointer is null, unlike the empty-block marker of a fresh resource.
        EXPECT_EQ(resource.blob.data, nullptr);
        EXPECT_EQ(resource.blob.size, 0u);
    }
}

TEST_F(BlobResource, AMappedBlobIsNeverFreedByItsResource)
{
    // The blob lies in memory the resource does not own: destroying the resource, even without Unload, must not
    // hand it to an allocator.
    std::vector<u8> bytes = {4, 0, 0, 0, 'd', 'a', 't', 'a'};
    // Counts what happens while it is current, so a wrongly freed blob would show up as a second
    // free.
    CTestAllocator local;
    {
        CAllocatorScope scope(&local);
        CMemStream streams[kAssetVariantCount];
        streams[kAssetVariantPrimary].Bind(bytes.data(), bytes.size(), true);
        auto* lens = NewPresence<CLensResource>();
        ASSERT_NE(lens, nullptr);
        ASSERT_EQ(lens->Load(streams), kOk);
        EXPECT_EQ(lens->blob.size, 4u);
        DestroyPresence(lens);
    }
    // The single allocation is the resource object itself.
    EXPECT_EQ(local.allocations, 1u);
    EXPECT_EQ(local.frees, 1u);
    EXPECT_EQ(local.live, 0);
}

// Each case ends the ownership of the six record bytes in another way: by destruction, by Unload,
// or by a Load that replaces them.
TEST_F(BlobResource, ABlobFromTheTypeRecordIsOwnedAndFreedExactlyOnce)
{
    enum class EThen
    {
        kDestroy,
        kUnload,
        kLoadEmpty,
        kLoadBlob,
        kFailLoad,
    };
    const struct
    {
        const char* name;
        EThen then;
        u64 sizeAfter;
    } cases[] = {
        {"destroyed", EThen::kDestroy, 6},
        {"unloaded", EThen::kUnload, 0},
        {"loaded without bytes", EThen::kLoadEmpty, 0},
        {"loaded with a blob", EThen::kLoadBlob, 2},
        {"failed load", EThen::kFailLoad, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<u8> image;
        // The other two cases leave the image empty, which skips the Load below.
        if (c.then == EThen::kLoadEmpty)
            image = {0, 0, 0, 0};
        else if (c.then == EThen::kLoadBlob)
            image = {2, 0, 0, 0, 'o', 'k'};
        else if (c.then == EThen::kFailLoad)
            image = {9, 0, 0, 0, 'n', 'o'};
        CTestAllocator local;
        {
            CAllocatorScope scope(&local);
            // The bytes come from the allocator that is current when the resource is made, so
            // their return shows in the same counters as the object's.
            void* initial = local.Allocate(6);
            ASSERT_NE(initial, nullptr);
            MemCopy(initial, "record", 6);
            const CAttributesResourceInit record(CResource::kTypeSymbol, CLensResource::kTypeSymbol, initial, 6);
            CPresence* made = registry->Create(CResource::kTypeSymbol, CLensResource::kTypeSymbol, &record);
            ASSERT_NE(made, nullptr);
            auto* lens = static_cast<CLensResource*>(made);
            // The resource takes over the record's pointer itself, so the test must not free it.
            EXPECT_EQ(lens->blob.data, initial);
            EXPECT_EQ(lens->blob.size, 6u);
            EXPECT_TRUE(lens->blob.IsOwned());
            if (c.then == EThen::kUnload)
                lens->Unload();
            if (!image.empty())
            {
                CMemStream streams[kAssetVariantCount];
                streams[kAssetVariantPrimary].Bind(image.data(), image.size(), true);
                ErrCode code = lens->Load(streams);
                EXPECT_EQ(code != kOk, c.then == EThen::kFailLoad);
                // Load is called directly here, so an error it returns belongs to the test and has
                // to be released.
                ReleaseError(&code);
            }
            // A failed load also gives up the old blob: the image promises nine bytes, holds two,
            // and the size ends at 0 instead of 6.
            EXPECT_EQ(lens->blob.size, c.sizeAfter);
            DestroyPresence(lens);
        }
        // The record's blob and the object: both allocations went back, once each.
        EXPECT_EQ(local.allocations, 2u);
        EXPECT_EQ(local.frees, 2u);
        EXPECT_EQ(local.live, 0);
    }
}

TEST_F(BlobResource, TheClassesOwnRecordsCarryNoBlob)
{
    CLensResource lens;
    CPassthroughResource passthrough;
    for (const CResourceBlob* blob : {&lens.blob, &passthrough.blob})
    {
        // Without a record of its own, a resource starts with the marker and size 0, and owns
        // nothing that destruction would have to free.
        EXPECT_EQ(blob->data, EmptyBlockMarker());
        EXPECT_EQ(blob->size, 0u);
        EXPECT_FALSE(blob->IsOwned());
    }
}
} // namespace
