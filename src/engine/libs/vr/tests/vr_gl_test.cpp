// The window mirror on the OpenGL device (offscreen, the system's driver): the submission thread takes the context
// under the context lock, copies the mirror source onto the back buffer, and gives the context back.
#include "gs/context_lock.h"
#include "gs/graphics_context.h"
#include "gs/platform/gl_device.h"
#include "vr/simulated/simulated_headset.h"
#include "vr/vr_headset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The least canvas the mirror copy needs: any symbol finds the mirror, added targets are dropped,
// and a pixel density of 1 leaves the configured 8 × 16 eyes unscaled.
class CGlCanvas : public IVrCanvas
{
public:
    void AddRenderTarget(CSymbol64, CGRenderTarget*) override {}
    CGRenderTarget* FindOutputTarget(CSymbol64) const override { return mirror; }
    u32 GetSyncSetting() const override { return 0; }
    f32 GetPixelDensity() const override { return 1.0f; }
    CGRenderTarget* mirror = nullptr;
};

CGsGlPlatform* Platform()
{
    // One for the process: the driver stays loaded until exit.
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{16, 16, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// Hook for taking the context on the calling thread. The user pointer is the platform that was
// stored in the hooks structure, and a false result means that the thread did not get the context.
bool Bind(void* user)
{
    return static_cast<CGsGlPlatform*>(user)->BindContextToThisThread();
}

void Unbind(void* user)
{
    static_cast<CGsGlPlatform*>(user)->UnbindContextFromThisThread();
}

// Appends a big-endian word.
void PutWord(std::vector<u8>* out, u32 value)
{
    // The highest byte goes first: 16 becomes 0, 0, 0, 16.
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<u8>(value >> shift));
}

u32 Crc32(const u8* bytes, u64 size)
{
    // The register starts as all ones and is inverted at the end, as the PNG checksum requires.
    u32 crc = 0xFFFFFFFFu;
    for (u64 i = 0; i < size; ++i)
    {
        crc ^= bytes[i];
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when the bit shifted out is 1.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes length, type, data and checksum. The length counts the data alone while the checksum
// covers type and data, which is why the two are joined first. The type must have at least four
// characters.
void PutChunk(std::vector<u8>* out, const char* type, const std::vector<u8>& data)
{
    PutWord(out, static_cast<u32>(data.size()));
    std::vector<u8> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out->insert(out->end(), body.begin(), body.end());
    PutWord(out, Crc32(body.data(), body.size()));
}

// Writes RGBA8 rows (top first) as a PNG with stored (uncompressed) deflate blocks, for looking at.
void WritePng(const std::string& path, const std::vector<u8>& rgba, u32 width, u32 height)
{
    std::vector<u8> raw;
    for (u32 y = 0; y < height; ++y)
    {
        // Each row starts with its filter type, 0 for unfiltered. A 16 × 16 image therefore gives
        // 16 × (1 + 64) = 1040 bytes.
        raw.push_back(0);
        raw.insert(raw.end(), rgba.begin() + y * width * 4, rgba.begin() + (y + 1) * width * 4);
    }
    // The zlib header: deflate with a 32 KB window and no preset dictionary.
    std::vector<u8> z{0x78, 0x01};
    // A stored block has a 16-bit length, so longer data is split into blocks of at most 65535
    // bytes.
    for (u64 at = 0; at < raw.size(); at += 65535)
    {
        const u16 n = static_cast<u16>(std::min<u64>(65535, raw.size() - at));
        // The flag byte is 1 on the last block only. The length follows with its low byte first,
        // then its complement: 1040 is written as 10 04 EF FB in hexadecimal.
        z.push_back(at + n >= raw.size() ? 1 : 0);
        z.push_back(static_cast<u8>(n));
        z.push_back(static_cast<u8>(n >> 8));
        z.push_back(static_cast<u8>(~n));
        z.push_back(static_cast<u8>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<i64>(at), raw.begin() + static_cast<i64>(at + n));
    }
    // Adler-32 over the uncompressed bytes, filter bytes included; the zlib stream ends with it,
    // high byte first.
    u32 a = 1;
    u32 b = 0;
    for (u8 byte : raw)
    {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutWord(&z, (b << 16) | a);
    std::vector<u8> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<u8> header;
    PutWord(&header, width);
    PutWord(&header, height);
    // Eight bits per channel, colour type 6 (RGBA), then the standard compression and filter
    // methods and no interlacing.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    PutChunk(&png, "IHDR", header);
    PutChunk(&png, "IDAT", z);
    PutChunk(&png, "IEND", {});
    // A file that cannot be opened is passed over, since the picture plays no part in the test's
    // result.
    if (FILE* file = std::fopen(path.c_str(), "wb"); file != nullptr)
    {
        std::fwrite(png.data(), 1, png.size(), file);
        std::fclose(file);
    }
}

TEST(VrGlMirror, TheThreadCopiesTheSourceOntoTheBackBuffer)
{
    CGsGlPlatform* platform = Platform();
    IGsFactory* factory = nullptr;
    IGsAdapter* adapter = nullptr;
    ASSERT_EQ(platform->CreateFactory(&factory), kGsOk);
    // Without a display there is no adapter, and the factory is the only object to give back
    // before skipping.
    if (factory->EnumAdapters(0, &adapter) != kGsOk)
    {
        SafeRelease(&factory);
        GTEST_SKIP() << "no EGL surfaceless display on this machine";
    }
    IGsDevice* device = nullptr;
    IGsContext* context = nullptr;
    u32 level = 0;
    ASSERT_EQ(platform->CreateDevice(adapter, kGsDriverAdapter, &device, &level, &context), kGsOk);
    gContext.device = device;
    gContext.context = context;
    // From here the context moves between threads: the main thread lets go of it and takes it under the lock.
    platform->UnbindContextFromThisThread();
    const SGsContextThreadHooks hooks{&Bind, &Unbind, platform};
    SetGsContextThreadHooks(&hooks);

    // Loading the same library again gives the instance already in the process, so the
    // configuration set through this handle is the one the headset meets when it loads the module
    // by the same name.
    static void* module = ::dlopen(ZYR_VR_SIM_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr);
    SVrSimConfig config = MakeDefaultSimConfig();
    config.eyeSize[0] = {8, 16};
    config.eyeSize[1] = {8, 16};
    reinterpret_cast<ZyrSimConfigureFn>(::dlsym(module, "zyrsim_Configure"))(&config);
    CVrHeadset::SetRuntimeModule(ZYR_VR_SIM_MODULE);

    // A 16 × 16 source of a pattern and a back buffer of the same size.
    // A gradient: red across, green down, blue on the diagonal.
    std::vector<u8> pattern(16 * 16 * 4);
    for (u32 y = 0; y < 16; ++y)
        for (u32 x = 0; x < 16; ++x)
        {
            u8* texel = &pattern[(y * 16 + x) * 4];
            // 15 × 17 = 255, so the 16 steps span the full range of the channel. Differing rows
            // and columns make a flipped or shifted copy show up.
            texel[0] = static_cast<u8>(x * 17);
            texel[1] = static_cast<u8>(y * 17);
            texel[2] = x == y ? 255 : 0;
            texel[3] = 255;
        }
    IGsResource* source = nullptr;
    IGsResource* backBuffer = nullptr;
    CGRenderTarget mirror;
    SVrWindowOutput output;
    CGlCanvas canvas;
    {
        // The scope holds the context for this thread and ends before the first frame, because the
        // submission thread has to take the context itself.
        const CGsContextScope scope;
        ASSERT_TRUE(scope.IsUsable());
        const SGsSubresourceData data{pattern.data(), 16 * 4};
        const SGsTexture2DDesc desc{16, 16, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault,
                                    kGsBindRenderTarget | kGsBindShaderResource};
        ASSERT_EQ(device->CreateTexture2D(desc, &data, &source), kGsOk);
        // The back buffer gets no initial data, so the pattern can reach it only through the
        // mirror copy.
        ASSERT_EQ(device->CreateTexture2D(desc, nullptr, &backBuffer), kGsOk);
        ASSERT_EQ(device->CreateRenderTargetView(source, &mirror.mainView), kGsOk);
        ASSERT_EQ(device->CreateRenderTargetView(backBuffer, &output.backBufferView), kGsOk);
        canvas.mirror = &mirror;
        ASSERT_EQ(CVrHeadset::InitVR(), kOk);
        ASSERT_EQ(CVrHeadset::CreateVREyeTargets(&canvas, output), kOk);
    }
    CVrHeadset::BeginVRFrame();
    CVrHeadset::SubmitVRFrame();
    // The copy happens on the submission thread; reading the back buffer before this wait could
    // come too early.
    CVrHeadset::WaitVRSubmission();
    {
        const CGsContextScope scope;
        std::vector<u8> read;
        ASSERT_TRUE(CGsGlPlatform::ReadTexture(backBuffer, &read));
        EXPECT_EQ(read, pattern);
        // One mirrored frame to look at.
        WritePng(::testing::TempDir() + "vr_mirror_frame.png", read, 16, 16);
        // Deleting OpenGL objects needs a current context, so the targets, views and textures are
        // released while the scope still holds it.
        CVrHeadset::ReleaseVREyeTargets();
        CVrHeadset::ShutdownVR();
        SafeRelease(&mirror.mainView);
        SafeRelease(&output.backBufferView);
        SafeRelease(&source);
        SafeRelease(&backBuffer);
    }
    // With the headset shut down, the hooks are removed and the context is bound directly to this
    // thread again, where the context and device are then released.
    SetGsContextThreadHooks(nullptr);
    platform->BindContextToThisThread();
    gContext.device = nullptr;
    gContext.context = nullptr;
    SafeRelease(&context);
    SafeRelease(&device);
    SafeRelease(&adapter);
    SafeRelease(&factory);
    CVrHeadset::SetRuntimeModule(kVrDefaultRuntimeModule);
}
} // namespace
} // namespace NZyrEngine
