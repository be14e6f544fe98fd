// Fuzz target for the image-file path: the input is an image file in memory. Every outcome is a texture on the
// null device whose texels are exactly its width × height × format bytes, or a result code; a read outside the
// input or the decoded pixels is the sanitizer's to catch.
#include "containers/testing/fuzz_error_db.h"
#include "gs/dds_texture.h"
#include "gs/fuzz/asset_loads.h"
#include "gs/graphics_context.h"
#include "gs/image_decoder.h"
#include "gs/image_file_texture.h"
#include "gs/platform/null_device.h"

#include <cstddef>
#include <cstdint>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    StartFuzzGraphics();
    // Images of more than 256 K pixels are real but slow to fuzz through.
    SGImageInfo info{};
    if (ReadImageInfo(data, size, &info) && static_cast<u64>(info.width) * info.height > (256u << 10))
        return 0;
    IGsResource* texture = nullptr;
    const GsResult result = LoadTextureFromImageMemory(gContext.device, data, size, &texture);
    if (!GsFailed(result))
    {
        FuzzCheck(texture != nullptr);
        SGsTextureDesc desc{};
        texture->GetTextureDesc(&desc);
        const std::vector<u8>* texels = CGsNullPlatform::TextureBytes(texture);
        FuzzCheck(texels != nullptr &&
                  texels->size() == GetSurfaceLayout(desc.width, desc.height, desc.format).surfaceBytes);
        texture->Release();
    }
    else
        FuzzCheck(texture == nullptr);
    return 0;
}
