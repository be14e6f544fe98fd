// Fuzz target for the DDS parser: the input is a DDS image in memory, made into a texture through the texture record
// and directly. Every outcome is a result code or a texture made on the null device from bytes the headers account
// for (the device copies each mip, so a read outside the input is the sanitizer's to catch).
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "gs/fuzz/asset_loads.h"
#include "gs/dds_texture.h"
#include "gs/graphics_context.h"
#include "gs/texture_image.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    StartFuzzGraphics();
    SGDdsImageInfo info{};
    const char* why = nullptr;
    const bool read = ReadDdsImage(data, size, &info, &why);
    FuzzCheck(read || why != nullptr);
    std::vector<u8> image(data, data + size);
    SGTextureImage texture;
    texture.data = image.data();
    texture.totalSize = image.size();
    ErrCode code = texture.CreateGpuTexture();
    if (read)
        FuzzCheck(info.texelBytes <= size - kDdsHeaderAreaBytes);
    // The record succeeds exactly when the parser and the device make the texture.
    IGsResource* made = nullptr;
    const GsResult result = CreateDdsTexture(gContext.device, image.data(), image.size(), 0, kGsUsageDefault,
                                             kGsBindShaderResource, 0, 0, &made);
    FuzzCheck((code == kOk) == !GsFailed(result));
    SafeRelease(&made);
    if (code != kOk)
        ReleaseError(&code);
    SafeRelease(&texture.view);
    return 0;
}
