// Capture files of system surfaces on the null device: byte layouts of BMP, TGA, OpenEXR and raw files, padded
// rows, refused formats and write failures; OpenEXR files read back by the OpenEXR library and its tool.
#include "gs/raw_interface.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"
#include "gs/system_surface.h"
#include "gs/system_surface_pool.h"
#include "gs/tests/gs_test_support.h"
#include "io/stream.h"

#include <ImfArray.h>
#include <ImfRgbaFile.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace NZyrEngine
{
namespace
{
// A stream that appends into memory; write number failAt (1-based, 0: none) fails.
class CVectorStream : public CStream
{
public:
    // Size, position and contents are all answered from this vector, so a test reads the finished
    // file straight from it.
    std::vector<u8> bytes;
    u32 failAt = 0;
    u32 writes = 0;

    ErrCode Close() override { return kOk; }
    ErrCode Flush() override { return kOk; }
    u64 GetSize() override { return bytes.size(); }
    ErrCode SetSize(u64 size) override
    {
        bytes.resize(size);
        return kOk;
    }
    // The position is the end of the bytes, whatever Seek was asked for. A writer that went back
    // to patch its header would append here instead, and the size checks would show it.
    u64 Tell() override { return bytes.size(); }
    ErrCode Seek(u32, u64) override { return kOk; }
    ErrCode ReadSome(u64* size, void*) override
    {
        *size = 0;
        return kOk;
    }
    ErrCode Write(u64 size, const void* source) override
    {
        // Counted before the comparison, so the numbers start at 1: failAt 3 lets two writes
        // through. The refused write appends nothing, which leaves exactly the earlier writes in
        // bytes.
        if (++writes == failAt)
            return ZYR_RAISE(kCodeError, "refused write");
        const u8* at = static_cast<const u8*>(source);
        bytes.insert(bytes.end(), at, at + size);
        return kOk;
    }
};

u32 U32At(const std::vector<u8>& bytes, u64 offset)
{
    u32 value = 0;
    // Copied rather than cast because the offsets need not be aligned: a bitmap's file size lies
    // at offset 2. The caller has to make sure that four bytes exist at the offset, so the tests
    // assert the file's size first.
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

class CSystemSurfaceTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
    }
    void TearDown() override
    {
        // The surface gives up its texture before the base class takes the null device down. Some
        // tests have released it already, so a second Release has to succeed as well.
        EXPECT_EQ(m_surface.Release(), kOk);
        CNullGraphicsTest::TearDown();
    }
    // Creates the surface and fills its texels with a counting pattern; the packed texels.
    std::vector<u8> Make(u32 width, u32 height, u32 code)
    {
        EXPECT_EQ(m_surface.Create(width, height, code, 1), kOk);
        // Writing into the null platform's own storage goes round Map, so the Map counts in the
        // tests contain the calls of the writers alone.
        auto* bytes = const_cast<std::vector<u8>*>(CGsNullPlatform::ResourceBytes(m_surface.texture));
        if (bytes == nullptr)
            return {};
        // The first texel becomes 3, 10, 17, 24: four different bytes, so an exchanged channel
        // shows.
        for (u64 i = 0; i < bytes->size(); ++i)
            (*bytes)[i] = static_cast<u8>(i * 7 + 3);
        return *bytes;
    }

    CGSystemSurface m_surface;
};

TEST_F(CSystemSurfaceTest, AOnePixelBitmapEndsInThePixelsBytesAsRedGreenBlueAlpha)
{
    for (u32 code : {13u, 14u, 15u})
    {
        const std::vector<u8> texel = Make(1, 1, code);
        CVectorStream out;
        ASSERT_TRUE(m_surface.WriteBmp(&out)) << code;
        // 14 bytes of file header, 56 of image header and 4 of pixel make 74.
        ASSERT_EQ(out.bytes.size(), 74u);
        EXPECT_EQ(out.bytes[0], 'B');
        EXPECT_EQ(out.bytes[1], 'M');
        EXPECT_EQ(U32At(out.bytes, 2), 74u);
        // Offset 10 says where the pixels start, offset 14 how long the image header is: 14 + 56 =
        // 70.
        EXPECT_EQ(U32At(out.bytes, 10), 70u);
        EXPECT_EQ(U32At(out.bytes, 14), 56u);
        // Compression 3 means that channel masks describe the pixel. The 2835 pixels per metre
        // below are 72 per inch.
        EXPECT_EQ(U32At(out.bytes, 30), 3u);
        EXPECT_EQ(U32At(out.bytes, 38), 2835u);
        // The red mask covers the lowest byte, which comes first in the file, and the alpha mask
        // at 66 covers the last. The pixel bytes must follow that order whatever the surface's
        // format is.
        EXPECT_EQ(U32At(out.bytes, 54), 0x000000FFu);
        EXPECT_EQ(U32At(out.bytes, 66), 0xFF000000u);
        // Code 13 goes out as it is stored: 3, 10, 17, 24. Codes 14 and 15 have bytes 0 and 2
        // exchanged: 17, 10, 3, 24.
        const bool exchanged = code != 13;
        EXPECT_EQ(out.bytes[70], texel[exchanged ? 2 : 0]) << code;
        EXPECT_EQ(out.bytes[71], texel[1]);
        EXPECT_EQ(out.bytes[72], texel[exchanged ? 0 : 2]) << code;
        EXPECT_EQ(out.bytes[73], texel[3]);
    }
}

TEST_F(CSystemSurfaceTest, PaddedRowsGiveFilesOfTheImageAloneBottomRowFirst)
{
    // A row of 64 texels takes 256 bytes, so a pitch of 288 puts 32 bytes of padding after it.
    m_null.SetTextureMapPitch(288);
    const std::vector<u8> texels = Make(64, 3, 14);
    CVectorStream bmp, tga;
    ASSERT_TRUE(m_surface.WriteBmp(&bmp));
    ASSERT_TRUE(m_surface.WriteTga(&tga));
    EXPECT_EQ(m_surface.rowPitch, 288u);
    // 70 + 768 = 838 bytes, and 18 + 768 = 786 for the TGA. Padding copied along with the three
    // rows would add 96 to either.
    ASSERT_EQ(bmp.bytes.size(), 70u + 4 * 64 * 3);
    ASSERT_EQ(tga.bytes.size(), 18u + 4 * 64 * 3);
    // TGA keeps code 14's blue-green-red-alpha bytes; the first file row is the last surface row.
    EXPECT_TRUE(std::equal(tga.bytes.begin() + 18, tga.bytes.begin() + 18 + 256, texels.begin() + 2 * 256));
    // Type 2 is uncompressed true colour, and byte 16 gives the bits per pixel. Width and height
    // are 16-bit values, low byte first.
    EXPECT_EQ(tga.bytes[2], 2u);
    EXPECT_EQ(tga.bytes[16], 32u);
    EXPECT_EQ(tga.bytes[12] | tga.bytes[13] << 8, 64);
    EXPECT_EQ(tga.bytes[14] | tga.bytes[15] << 8, 3);
    // The bitmap's rows are bottom first too, bytes 0 and 2 exchanged.
    EXPECT_EQ(bmp.bytes[70], texels[2 * 256 + 2]);
    EXPECT_EQ(bmp.bytes[72], texels[2 * 256 + 0]);
    // The third file row is surface row 0. Byte 5 is the second pixel's green, which the exchange
    // leaves in place.
    EXPECT_EQ(bmp.bytes[70 + 256 * 2 + 5], texels[5]);
}

TEST_F(CSystemSurfaceTest, RawFilesAreTheRowsTopFirstAndUnknownFormatsWriteNothing)
{
    // Code 32 takes 8 bytes a texel, so a row has 40 bytes of image and 60 of padding. The file
    // must be 4 × 40 = 160 bytes long.
    m_null.SetTextureMapPitch(100);
    const std::vector<u8> texels = Make(5, 4, 32);
    CVectorStream raw;
    ASSERT_TRUE(m_surface.WriteRaw(&raw));
    EXPECT_EQ(raw.bytes, texels);

    Make(2, 2, 9);
    // Only the field changes and the texture stays as created, so the refusal depends on the
    // format alone.
    m_surface.format = 33; // not a capture format
    CVectorStream none;
    EXPECT_FALSE(m_surface.WriteRaw(&none));
    EXPECT_FALSE(m_surface.WriteExr(&none));
    EXPECT_TRUE(none.bytes.empty());
    // The one Map belongs to the raw file written at the top of the test.
    EXPECT_EQ(m_null.CountCalls("Map"), 1u) << "refused formats are not mapped";
}

TEST_F(CSystemSurfaceTest, BitmapsAndTargasOfOtherFormatsStopAfterTheirHeader)
{
    Make(2, 2, 9);
    CVectorStream bmp, tga;
    EXPECT_FALSE(m_surface.WriteBmp(&bmp));
    EXPECT_FALSE(m_surface.WriteTga(&tga));
    // The header goes out before the format is refused, so a false result can leave a partial file
    // behind. WriteRaw and WriteExr refuse before their first byte.
    EXPECT_EQ(bmp.bytes.size(), 70u);
    EXPECT_EQ(tga.bytes.size(), 18u);
    // Both writers had mapped the surface by then, and the refusal still has to unmap it.
    EXPECT_EQ(m_null.CountCalls("Unmap"), 2u);
}

TEST_F(CSystemSurfaceTest, OpenExrTakesOnlyFourHalfChannelsAndLaysOutItsScanLines)
{
    const u32 w = 3, h = 2;
    const std::vector<u8> texels = Make(w, h, 32);
    CVectorStream exr;
    ASSERT_TRUE(m_surface.WriteExr(&exr));
    // A 331-byte header, one 8-byte offset per row, then for each row its number, its data size
    // and 8 bytes per pixel: 331 + 16 + 2 × 32 = 411.
    ASSERT_EQ(exr.bytes.size(), 331u + 8 * h + h * (8 + 8 * w));
    EXPECT_EQ(U32At(exr.bytes, 0), 20000630u);
    // The offset table starts at 331 with 64-bit entries. Row 0 lies at 347, with the entry's high
    // half 0 at 335, and row 1 at 379.
    EXPECT_EQ(U32At(exr.bytes, 331), 331u + 8 * h);
    EXPECT_EQ(U32At(exr.bytes, 335), 0u);
    EXPECT_EQ(U32At(exr.bytes, 339), 331u + 8 * h + 8 + 8 * w);
    const u64 line = 331 + 8 * h + 8 + 8 * w; // scan line 1
    EXPECT_EQ(U32At(exr.bytes, line), 1u);
    EXPECT_EQ(U32At(exr.bytes, line + 4), 8 * w);
    // Channel A first: bytes 6-7 of each pixel of row 1, then B (4-5) …, R last (0-1).
    EXPECT_EQ(exr.bytes[line + 8], texels[w * 8 + 6]);
    // The last byte of the row: 18 bytes of A, B and G, then 4 for the red of two pixels, then the
    // high byte of the third. In the surface that is byte 24 + 16 + 1 = 41.
    EXPECT_EQ(exr.bytes[line + 8 + 2 * w * 3 + 2 * (w - 1) + 1], texels[w * 8 + (w - 1) * 8 + 1]);

    for (u32 code : {0u, 9u, 13u, 27u, 44u})
    {
        Make(4, 4, code);
        CVectorStream refused;
        EXPECT_FALSE(m_surface.WriteExr(&refused)) << code;
        EXPECT_TRUE(refused.bytes.empty()) << code;
    }
}

TEST_F(CSystemSurfaceTest, TheOpenExrLibraryAndItsToolReadOurFiles)
{
    const u32 w = 5, h = 3;
    Make(w, h, 32);
    // Halves of known values: pixel (x, y) has R = x, G = y, B = 0.5, A = 1.
    auto* bytes = const_cast<std::vector<u8>*>(CGsNullPlatform::ResourceBytes(m_surface.texture));
    // Indexed by x and by y, so the table needs at least as many entries as the larger side, here
    // 5. As an example, 0x4200 has exponent 16 - 15 = 1 and mantissa 1.5, which gives 3.
    constexpr u16 kHalves[] = {0x0000, 0x3C00, 0x4000, 0x4200, 0x4400}; // 0, 1, 2, 3, 4
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x)
        {
            const u16 channels[4] = {kHalves[x], kHalves[y], 0x3800, 0x3C00};
            std::memcpy(bytes->data() + (y * w + x) * 8, channels, 8);
        }
    CVectorStream exr;
    ASSERT_TRUE(m_surface.WriteExr(&exr));
    CScratchFolder folder;
    const std::string path = folder / "capture.exr";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // library opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(exr.bytes.data()),
                                                static_cast<std::streamsize>(exr.bytes.size()));

    Imf::RgbaInputFile file(path.c_str());
    const Imath::Box2i window = file.dataWindow();
    ASSERT_EQ(window.max.x, static_cast<int>(w) - 1);
    ASSERT_EQ(window.max.y, static_cast<int>(h) - 1);
    Imf::Array2D<Imf::Rgba> pixels(h, w);
    // Strides count pixels: 1 to the next column and w to the next row, matching the array's
    // [y][x] order.
    file.setFrameBuffer(&pixels[0][0], 1, w);
    file.readPixels(0, h - 1);
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x)
        {
            EXPECT_EQ(static_cast<float>(pixels[y][x].r), static_cast<float>(x));
            EXPECT_EQ(static_cast<float>(pixels[y][x].g), static_cast<float>(y));
            EXPECT_EQ(static_cast<float>(pixels[y][x].b), 0.5f);
            EXPECT_EQ(static_cast<float>(pixels[y][x].a), 1.0f);
        }

    // Standard error is joined in so that the shell's message about a tool it can't find ends up
    // in the text logged below.
    const std::string command = "exrheader '" + path + "' 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r"); pipe != nullptr)
    {
        std::string text;
        char chunk[256];
        while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
            text += chunk;
        const int status = ::pclose(pipe);
        // The tool is optional. Any other status is only logged, and the test then rests on what
        // the library read above.
        if (status == 0)
        {
            EXPECT_NE(text.find("compression (type compression): none"), std::string::npos) << text;
            EXPECT_NE(text.find("(0 0) - (4 2)"), std::string::npos) << text;
        }
        else
            GTEST_LOG_(INFO) << "exrheader did not run: " << text;
    }
}

TEST_F(CSystemSurfaceTest, TheFirstFailedWriteEndsTheFileAndIsReleased)
{
    Make(4, 4, 13);
    const u32 before = m_db->GetUsedCount();
    CVectorStream out;
    // The header is write 1 and the first row write 2, so the second row is refused: 70 + 4 × 4
    // bytes remain.
    out.failAt = 3;
    EXPECT_FALSE(m_surface.WriteBmp(&out));
    EXPECT_EQ(out.bytes.size(), 70u + 16) << "the header and one row stay";
    EXPECT_EQ(m_db->GetUsedCount(), before) << "the write's error is released";
    EXPECT_EQ(m_null.CountCalls("Unmap"), 1u);
}

TEST_F(CSystemSurfaceTest, AFailedMapWritesNothing)
{
    Make(2, 2, 13);
    // One refusal for each of the two writers below. No header may come out either, because
    // mapping precedes the first write.
    m_null.FailCall("Map", 1, kGsErrDeviceRemoved);
    m_null.FailCall("Map", 2, kGsErrDeviceRemoved);
    CVectorStream out;
    EXPECT_FALSE(m_surface.WriteBmp(&out));
    EXPECT_FALSE(m_surface.WriteRaw(&out));
    EXPECT_TRUE(out.bytes.empty());
    // A surface that was not mapped must not be unmapped.
    EXPECT_EQ(m_null.CountCalls("Unmap"), 0u);
}

TEST_F(CSystemSurfaceTest, CreationMakesAtLeastOnePixelAndReleaseForgetsEverything)
{
    ASSERT_EQ(m_surface.Create(0, 0, 13, 1), kOk);
    EXPECT_EQ(m_surface.width, 1u);
    EXPECT_EQ(m_surface.height, 1u);
    EXPECT_EQ(m_surface.mode, 1u);
    EXPECT_EQ(m_surface.Release(), kOk);
    EXPECT_EQ(m_surface.texture, nullptr);
    EXPECT_EQ(m_surface.format, 67u);
    EXPECT_EQ(m_surface.mode, 2u);
    CVectorStream out;
    // An empty surface has no rows, so the raw writer succeeds with no bytes, while a bitmap can't
    // be made of it.
    EXPECT_TRUE(m_surface.WriteRaw(&out)) << "nothing to write is a whole raw file";
    EXPECT_FALSE(m_surface.WriteBmp(&out));

    m_null.FailCall("CreateTexture", 1, kGsErrOutOfMemory);
    const ErrCode code = m_surface.Create(4, 4, 13, 1);
    // Errors are positive codes. The record is looked up only once the code is known to be one.
    ASSERT_TRUE(code > 0);
    EXPECT_EQ(Record(code)->errorcode.Value(), CSymbol64::HashString("GS: Failed creating COM interface"));
    EXPECT_EQ(m_surface.texture, nullptr);
}

TEST_F(CSystemSurfaceTest, TargasWiderThanTheirHeaderAreRefused)
{
    // The TGA header has 16 bits for the width, so 65535 is the most it can hold and 65536 would
    // be stored as 0. The refusal comes before the header is written.
    ASSERT_EQ(m_surface.Create(65536, 1, 14, 1), kOk);
    CVectorStream out;
    EXPECT_FALSE(m_surface.WriteTga(&out));
    EXPECT_TRUE(out.bytes.empty());
}

TEST_F(CSystemSurfaceTest, ThePoolHandsOutSurfacesOfTheTargetsShapeAndReusesFreeOnes)
{
    CGRenderTexture texture;
    ASSERT_EQ(texture.Create(13, 8, 4, 1, 1, CSymbol64(), 0, 0, 0, 0), kOk);
    CGRenderTargetPool targets;
    const CSymbol64 name(CSymbol64::HashString("k_capture_test"));
    targets.RegisterExternalTarget(name, &texture);
    CGSystemSurfacePool pool;
    EXPECT_EQ(pool.AcquireSystemSurface(targets, CSymbol64(CSymbol64::HashString("k_none"))), nullptr);
    CGSystemSurface* first = pool.AcquireSystemSurface(targets, name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->width, 8u);
    EXPECT_EQ(first->height, 4u);
    EXPECT_EQ(first->format, 13u);
    EXPECT_EQ(first->mode, 1u);
    CGSystemSurface* second = pool.AcquireSystemSurface(targets, name);
    EXPECT_NE(second, first) << "the first is in use";
    pool.GiveBack(first);
    // A surface that was given back goes out again before a new one is made, so three successful
    // requests leave a count of 2.
    EXPECT_EQ(pool.AcquireSystemSurface(targets, name), first);
    EXPECT_EQ(pool.GetCount(), 2u);

    m_null.ClearCalls();
    EXPECT_TRUE(CGSystemSurfacePool::CopyToSystemSurface(targets, GetDefaultRawInterface(), name, first->texture));
    EXPECT_EQ(m_null.CountCalls("CopyResource"), 1u);
    EXPECT_FALSE(CGSystemSurfacePool::CopyToSystemSurface(targets, GetDefaultRawInterface(),
                                                          CSymbol64(CSymbol64::HashString("k_none")), first->texture));
    // Both surfaces are still handed out at this point. ReleaseAll drops them too, so first and
    // second must not be used after it.
    pool.ReleaseAll();
    EXPECT_EQ(pool.GetCount(), 0u);
}
} // namespace
} // namespace NZyrEngine
