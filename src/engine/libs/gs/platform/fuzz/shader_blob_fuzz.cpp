// Fuzz target for shader blobs: any bytes, read as a blob of each stage and handed to the null device, give a
// shader or E_INVALIDARG, and the device and the reader agree on which.
#include "containers/testing/fuzz_error_db.h"
#include "gs/platform/null_device.h"
#include "gs/platform/shader_blob.h"

#include <cstddef>
#include <cstdint>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static CGsNullPlatform platform;
    static IGsDevice* device = [] {
        IGsDevice* made = nullptr;
        IGsContext* context = nullptr;
        u32 level = 0;
        platform.CreateDevice(nullptr, kGsDriverSoftware, &made, &level, &context);
        SafeRelease(&context);
        return made;
    }();
    for (u32 stage = 0; stage < kGsStageCount; ++stage)
    {
        SGsShaderBlob parsed;
        const bool readable = ReadShaderBlob(data, size, static_cast<EGsStage>(stage), &parsed);
        IGsShader* shader = nullptr;
        const GsResult result = device->CreateShader(static_cast<EGsStage>(stage), data, size, &shader);
        FuzzCheck(readable ? (result == kGsOk && shader != nullptr) : (result == kGsErrInvalidArg && shader == nullptr));
        if (readable)
            FuzzCheck(parsed.glsl.size() > 0 && parsed.glsl.data() >= reinterpret_cast<const char*>(data) &&
                      parsed.glsl.data() + parsed.glsl.size() <= reinterpret_cast<const char*>(data) + size);
        SafeRelease(&shader);
    }
    platform.ClearCalls();
    return 0;
}
