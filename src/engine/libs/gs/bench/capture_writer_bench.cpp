// Capture-file writers of a 1920 × 1080 system surface on the null device against the packaged writers of the same
// files into memory: BMP and TGA (32 bits, uncompressed) against stb_image_write, OpenEXR (four half channels,
// uncompressed scan lines) against the OpenEXR library's RGBA writer. Bytes of pixels written per second.
#include "gs/graphics_context.h"
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "gs/system_surface.h"
#include "io/stream.h"

#include <ImfIO.h>
#include <ImfRgbaFile.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A frame is 2,073,600 pixels: 8,294,400 bytes at 4 bytes per pixel and 16,588,800 at the 8 bytes
// of four half channels.
constexpr u32 kWidth = 1920;
constexpr u32 kHeight = 1080;

// Memory the writers append to, kept between iterations.
class CBenchStream : public CStream
{
public:
    std::vector<u8> bytes;
    ErrCode Close() override { return kOk; }
    ErrCode Flush() override { return kOk; }
    u64 GetSize() override { return bytes.size(); }
    ErrCode SetSize(u64 size) override
    {
        bytes.resize(size);
        return kOk;
    }
    // The position is always the end of the data, because Write only appends.
    u64 Tell() override { return bytes.size(); }
    // Reports success without moving, so this stream suits only writers that produce their file
    // strictly from front to back.
    ErrCode Seek(u32, u64) override { return kOk; }
    ErrCode ReadSome(u64* size, void*) override
    {
        *size = 0;
        return kOk;
    }
    ErrCode Write(u64 size, const void* source) override
    {
        bytes.insert(bytes.end(), static_cast<const u8*>(source), static_cast<const u8*>(source) + size);
        return kOk;
    }
};

// The callback given to stb, which may deliver a file in many pieces; context is the vector that
// gathers them in order.
void AppendBytes(void* context, void* data, int size)
{
    auto* out = static_cast<std::vector<u8>*>(context);
    out->insert(out->end(), static_cast<u8*>(data), static_cast<u8*>(data) + size);
}

// OpenEXR's output stream into memory.
class CExrMemory : public Imf::OStream
{
public:
    CExrMemory() : Imf::OStream("memory") {}
    // Writes at the current position and grows the buffer only when the write passes its end.
    // OpenEXR seeks back to fill in its line offset table, so overwriting must work: 16 bytes
    // written at position 8 of 100 leave the size at 100 and the position at 24.
    void write(const char c[], int n) override
    {
        if (m_at + n > bytes.size())
            bytes.resize(m_at + n);
        std::memcpy(bytes.data() + m_at, c, static_cast<u64>(n));
        m_at += static_cast<u64>(n);
    }
    uint64_t tellp() override { return m_at; }
    void seekp(uint64_t pos) override { m_at = pos; }
    std::vector<u8> bytes;

private:
    u64 m_at = 0;
};

// Graphics on the null device with one surface of a format filled with a pattern.
struct SSurfaceSetup
{
    // The graphics system holds a pointer to this member, so the destructor releases the surface,
    // shuts graphics down and clears the pointer before the members themselves go.
    CGsNullPlatform platform;
    CGSystemSurface surface;

    bool Start(u32 code)
    {
        platform.AddAdapter("Bench GPU", 0x10DE, 0x2000);
        platform.AddMode(0, 0, 1280, 720, 60, 1);
        SetGraphicsPlatform(&platform);
        if (InitGraphicsSystem() != kOk || surface.Create(kWidth, kHeight, code, 1) != kOk)
            return false;
        // Fills the null device's own backing bytes directly, without a map and unmap.
        auto* bytes = const_cast<std::vector<u8>*>(CGsNullPlatform::ResourceBytes(surface.texture));
        // The first term alone would repeat every 256 bytes; the second shifts the pattern by one
        // every 4099. Byte 3 is 93, while byte 4099, at the same place in the cycle, is 94.
        for (u64 i = 0; i < bytes->size(); ++i)
            (*bytes)[i] = static_cast<u8>(i * 31 + i / 4099);
        return true;
    }
    const u8* Pixels() const { return CGsNullPlatform::ResourceBytes(surface.texture)->data(); }
    ~SSurfaceSetup()
    {
        // A destructor cannot return the error codes, so they are named and dropped.
        [[maybe_unused]] const ErrCode released = surface.Release();
        [[maybe_unused]] const ErrCode stopped = ShutdownGraphicsSystem();
        SetGraphicsPlatform(nullptr);
    }
};

void BM_OurWriter(benchmark::State& state)
{
    const u32 kind = static_cast<u32>(state.range(0));
    SSurfaceSetup setup;
    // OpenEXR output needs a surface of four half channels, while BMP and TGA start from one with
    // 4 bytes per pixel.
    if (!setup.Start(kind == kCaptureExr ? 32 : 14))
    {
        state.SkipWithError("no surface");
        return;
    }
    CBenchStream stream;
    for (auto _ : state)
    {
        // Clearing keeps the vector's capacity, so once the first file has been written later
        // iterations do not have to grow it again.
        stream.bytes.clear();
        if (!setup.surface.Write(kind, &stream))
            state.SkipWithError("the writer failed");
        benchmark::DoNotOptimize(stream.bytes.data());
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kWidth * kHeight * (kind == kCaptureExr ? 8 : 4));
}
BENCHMARK(BM_OurWriter)->Arg(kCaptureBmp)->Arg(kCaptureTga)->Arg(kCaptureExr)->Unit(benchmark::kMillisecond);

void BM_StbWriter(benchmark::State& state)
{
    const u32 kind = static_cast<u32>(state.range(0));
    SSurfaceSetup setup;
    if (!setup.Start(13))
    {
        state.SkipWithError("no surface");
        return;
    }
    // stb compresses TGA by default; turning that off makes its file uncompressed like ours.
    stbi_write_tga_with_rle = 0;
    std::vector<u8> out;
    for (auto _ : state)
    {
        out.clear();
        // The same work as ours: map, write, unmap.
        const u8* pixels = setup.surface.Map();
        // These two stb functions take no row stride, so the mapped rows must lie packed, 1920 * 4
        // = 7680 bytes apart.
        const int written = kind == kCaptureBmp ? stbi_write_bmp_to_func(AppendBytes, &out, kWidth, kHeight, 4, pixels)
                                                : stbi_write_tga_to_func(AppendBytes, &out, kWidth, kHeight, 4, pixels);
        setup.surface.Unmap();
        if (written == 0)
            state.SkipWithError("stb failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_StbWriter)->Arg(kCaptureBmp)->Arg(kCaptureTga)->Unit(benchmark::kMillisecond);

void BM_OpenExrWriter(benchmark::State& state)
{
    SSurfaceSetup setup;
    if (!setup.Start(32))
    {
        state.SkipWithError("no surface");
        return;
    }
    for (auto _ : state)
    {
        CExrMemory memory;
        const u8* pixels = setup.surface.Map();
        {
            // The inner scope ends the file object before the unmap and before the bytes are used,
            // because OpenEXR completes the line offset table in the destructor.
            Imf::Header header(static_cast<int>(kWidth), static_cast<int>(kHeight));
            header.compression() = Imf::NO_COMPRESSION;
            Imf::RgbaOutputFile file(memory, header, Imf::WRITE_RGBA);
            // Strides are counted in pixels, not bytes: 1 to the next pixel and kWidth to the next
            // row, which is 1920 * 8 = 15360 bytes.
            file.setFrameBuffer(reinterpret_cast<const Imf::Rgba*>(pixels), 1, kWidth);
            file.writePixels(static_cast<int>(kHeight));
        }
        setup.surface.Unmap();
        benchmark::DoNotOptimize(memory.bytes.data());
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kWidth * kHeight * 8);
}
BENCHMARK(BM_OpenExrWriter)->Unit(benchmark::kMillisecond);
} // namespace
