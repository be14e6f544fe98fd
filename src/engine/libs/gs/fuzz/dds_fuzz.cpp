// Fuzz target for the DDS reader: the input is a DDS image in memory. Every outcome is a refusal or a texture made
// on the null device from exactly the bytes the header accounts for (the device copies each mip, so a read outside
// the input is the sanitizer's to catch).
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "gs/fuzz/asset_loads.h"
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
    if (code == kOk)
        FuzzCheck(read && texture.view != nullptr);
    else
        ReleaseError(&code);
    SafeRelease(&texture.view);
    return 0;
}
