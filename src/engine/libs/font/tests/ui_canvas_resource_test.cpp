/*
 * Tests the canvas resource, which uses its file image in place: the root record at the start of
 * the stream becomes the canvas, and its array headers are repaired to point at the data behind
 * it. Some tests go through the loose-file loader and the resource table, others call Load
 * directly on a CLoadImage. The refusals cover unknown primitive types, sizes that do not add up,
 * counts whose byte size wraps, and streams that cannot lend their memory. After a refusal
 * GetCanvas must be null.
 */
#include "font/tests/font_test_support.h"
#include "font/ui_canvas_resource.h"
#include "resource/resource_instance.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;
using namespace NZyrEngine::NFontImages;

namespace
{
using UICanvasResource = CUIResourceTest;

// True when a repaired array borrows its count of elements at address.
template <class T>::testing::AssertionResult Borrows(const CArray<T>& array, const void* address, u64 count)
{
    // Compares the address first, since a copied array would hold equal elements elsewhere. Used
    // and allocated counts must both equal count, and the block size is in bytes, so 2 primitives
    // of 80 bytes need 160.
    if (array.Data() != address)
        return ::testing::AssertionFailure()
               << "data at " << static_cast<const void*>(array.Data()) << ", not " << address;
    if (array.iused != count || array.iallocated != count || array.block.size != count * sizeof(T))
        return ::testing::AssertionFailure() << "count " << array.iused << "/" << array.iallocated;
    // The flag has to be the external-view one and nothing else; it marks memory that the array
    // does not own.
    if (array.flags != kArrayExternalView)
        return ::testing::AssertionFailure() << "flags " << array.flags;
    return ::testing::AssertionSuccess();
}

TEST_F(UICanvasResource, ALooseCanvasIsMappedInPlaceWithItsArraysRepaired)
{
    SCanvasImage image;
    image.types = {1, 6};
    image.indices = {0, 4, 7};
    // The length is passed explicitly because the text contains zero characters; without it the
    // string would end after "abc".
    image.chars = std::string("abc\0efg\0hi", 10);
    image.expand = 17;
    const std::vector<u8> bytes = CanvasFile(image);
    // Root record 240, two primitives of 80, three indices of 4 and ten characters: 240 + 160 + 12
    // + 10 = 422.
    ASSERT_EQ(bytes.size(), 422u);
    const CSymbol64 asset = ZYR_SYM("hud_canvas");
    WritePrimary<CUICanvasResource>(asset, bytes);

    CResourceInstanceT<CUICanvasResource> instance;
    ASSERT_EQ(instance.Load(asset, 0), kOk);
    const SUICanvasData* canvas = instance.Get()->GetCanvas();
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(canvas->name, ZYR_SYM("hud"));
    EXPECT_EQ(canvas->width, 1280u);
    EXPECT_EQ(canvas->height, 720u);
    EXPECT_EQ(canvas->cmode, 3u);
    EXPECT_EQ(canvas->icount, 600u);
    EXPECT_FLOAT_EQ(canvas->tint.y, 0.5f);
    EXPECT_FLOAT_EQ(canvas->pivot.x, 0.5f);
    EXPECT_EQ(canvas->strings.stringcount, 3u);

    // The root record is the start of the mapped file, so offsets from it equal file offsets. The
    // arrays follow in a fixed order without gaps: 240 + 160 = 400 for the indices, 400 + 12 = 412
    // for the characters.
    const u8* base = reinterpret_cast<const u8*>(canvas);
    EXPECT_TRUE(Borrows(canvas->primitives, base + 240, 2));
    EXPECT_TRUE(Borrows(canvas->strings.indexmap, base + 400, 3));
    EXPECT_TRUE(Borrows(canvas->strings.chararray, base + 412, 10));
    EXPECT_EQ(canvas->primitives.expand, 17u) << "the grow step is kept";
    EXPECT_EQ(canvas->primitives.GetAllocator(), &allocator) << "the loading thread's allocator";
    EXPECT_EQ(canvas->primitives[1].type, 6u);
    EXPECT_FLOAT_EQ(canvas->primitives[1].quad.h.x, 101.0f);
    EXPECT_EQ(canvas->primitives[1].data.raw[0], 0xA1);
    EXPECT_EQ(canvas->strings.indexmap[2], 7u);
    EXPECT_EQ(std::string(canvas->strings.chararray.Data(), 10), image.chars);

    // The table's block holds the asset itself: nothing was copied.
    EXPECT_EQ(allocator.alignedAllocations - allocator.alignedFrees, 1u);
    EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
    EXPECT_EQ(table->GetResourceCount(), 0u);
}

TEST_F(UICanvasResource, AnEmptyCanvasIsExactlyItsRootRecord)
{
    CLoadImage image(CanvasFile(SCanvasImage{}));
    CUICanvasResource resource;
    ASSERT_EQ(resource.Load(image.streams), kOk);
    const SUICanvasData* canvas = resource.GetCanvas();
    ASSERT_EQ(static_cast<const void*>(canvas), image.At(0));
    // Reading the three headers as CArray<u8> lets one loop check them whatever their element
    // type. An empty array gets a null block and flags 0, not an external view of zero length.
    for (const auto* header : {reinterpret_cast<const CArray<u8>*>(&canvas->primitives),
                               reinterpret_cast<const CArray<u8>*>(&canvas->strings.indexmap),
                               reinterpret_cast<const CArray<u8>*>(&canvas->strings.chararray)})
    {
        EXPECT_EQ(header->block.mem, nullptr);
        EXPECT_EQ(header->block.size, 0u);
        EXPECT_EQ(header->iused, 0u);
        EXPECT_EQ(header->iallocated, 0u);
        EXPECT_EQ(header->flags, 0u);
    }
    // The bytes belong to the image, so unloading only has to make the resource let go of them.
    resource.Unload();
    EXPECT_EQ(resource.GetCanvas(), nullptr);
}

TEST_F(UICanvasResource, EveryPrimitiveKindIsAccepted)
{
    SCanvasImage image;
    image.types = {1, 2, 3, 4, 5, 6};
    CLoadImage load(CanvasFile(image));
    CUICanvasResource resource;
    ASSERT_EQ(resource.Load(load.streams), kOk);
    EXPECT_EQ(resource.GetCanvas()->primitives.Count(), 6u);
}

TEST_F(UICanvasResource, BadCanvasesAreRefused)
{
    SCanvasImage typeZero;
    // The bad type comes second here and first in the next image, so checking just one end of the
    // array would not pass both cases.
    typeZero.types = {1, 0};
    SCanvasImage typeSeven;
    typeSeven.types = {7, 1};
    SCanvasImage trailing;
    trailing.types = {1, 6};
    trailing.indices = {0, 4, 7};
    trailing.chars = "0123456789";
    trailing.trailing = 1;
    SCanvasImage shortPrimitives;
    shortPrimitives.types = {1};
    // Two primitives need 240 + 160 = 400 bytes, but the file ends after one, at 320.
    shortPrimitives.primitiveCount = 2;
    // 2^60 primitives of 80 bytes: the byte count wraps to 0 in 64 bits.
    SCanvasImage wrapping;
    // 80 is 5 * 16 and 2^60 * 16 is 2^64, so a plain multiplication yields 0 and the array would
    // seem to fit. The count itself has to be limited.
    wrapping.primitiveCount = 1ull << 60;
    SCanvasImage wrappingIndices;
    // The same trap with 4-byte indices: 2^62 * 4 = 2^64, which also wraps to 0.
    wrappingIndices.indexCount = 1ull << 62;
    const std::vector<u8> root = CanvasFile(SCanvasImage{});

    const struct
    {
        const char* name;
        std::vector<u8> bytes;
        const char* category;
        const char* fragment;
    } cases[] = {
        {"type 0", CanvasFile(typeZero), kDataError, "UI2: Unknown type 0"},
        {"type 7", CanvasFile(typeSeven), kDataError, "UI2: Unknown type 7"},
        {"a byte after the characters", CanvasFile(trailing), kCodeError,
         "Attach size (422) doesn't match stream size (423)"},
        {"fewer primitives than announced", CanvasFile(shortPrimitives), kCodeError,
         "Offset is past the end of the stream"},
        {"primitive bytes that wrap around", CanvasFile(wrapping), kCodeError, "Offset is past the end of the stream"},
        {"index bytes that wrap around", CanvasFile(wrappingIndices), kCodeError,
         "Offset is past the end of the stream"},
        {"root record cut short", std::vector<u8>(root.begin(), root.end() - 1), kCodeError,
         "Offset is past the end of the stream"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Loading repairs array headers inside the image, so each case gets its own copy of the
        // bytes in aligned memory.
        CLoadImage image(c.bytes);
        CUICanvasResource resource;
        EXPECT_TRUE(IsError(resource.Load(image.streams), c.category, c.fragment));
        EXPECT_EQ(resource.GetCanvas(), nullptr);
    }
}

TEST_F(UICanvasResource, AStreamThatCannotLendItsMemoryIsRefused)
{
    std::vector<u8> bytes = CanvasFile(SCanvasImage{});
    CMemStream streams[kAssetVariantCount];
    // The bytes are a valid canvas; only the last argument, which says whether the stream may lend
    // its memory, differs from CLoadImage. A resource that points into the stream cannot work
    // without that.
    streams[kAssetVariantPrimary].Bind(bytes.data(), bytes.size(), false);
    CUICanvasResource resource;
    EXPECT_TRUE(IsError(resource.Load(streams), kIoNotPersistent));
    EXPECT_EQ(resource.GetCanvas(), nullptr);
}

TEST_F(UICanvasResource, AFailedLoadThroughTheTableLeavesNothingBehind)
{
    SCanvasImage image;
    image.types = {9};
    const CSymbol64 asset = ZYR_SYM("broken_canvas");
    WritePrimary<CUICanvasResource>(asset, CanvasFile(image));
    CResourceInstanceT<CUICanvasResource> instance;
    // Through the table the caller sees the general creation error, not the kDataError that Load
    // itself raises for an unknown type.
    EXPECT_TRUE(IsError(instance.Load(asset, 0), kCodeError, "Unable to create resource"));
    EXPECT_EQ(instance.GetFlags(), 0u);
    EXPECT_EQ(table->GetResourceCount(), 0u);
    // The block that held the file must be returned as well, although no resource came to own it.
    EXPECT_EQ(allocator.live, 0);
}

TEST_F(UICanvasResource, TheTypeCarriesItsWideVersion)
{
    CUICanvasResource resource;
    // The value is above 4294967295, so it would be cut off if the version passed through 32 bits
    // anywhere.
    EXPECT_EQ(resource.GetVersion(), 4418786127ull);
    EXPECT_FALSE(resource.GetFileType(kAssetVariantPrimary).IsEmpty());
    EXPECT_TRUE(resource.GetFileType(kAssetVariantGpu).IsEmpty());
    EXPECT_EQ(resource.GetCanvas(), nullptr);
}
} // namespace
