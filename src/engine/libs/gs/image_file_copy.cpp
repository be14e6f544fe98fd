/*
 * Shows an image file on a render target by loading it as a texture and copying that over the
 * resource behind the view. The last path and the loaded image are kept between calls without a
 * lock, and the image is released once copied.
 */
#include "gs/image_file_copy.h"

#include "gs/graphics_context.h"
#include "gs/image_file_texture.h"
#include "os/sys_file.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kLastPathBytes = 512;

ImageTextureLoaderFn g_loader = LoadTextureFromImageFile;
// The path shown last and the image loaded for it, not yet copied.
char g_lastPath[kLastPathBytes] = {};
IGsResource* g_image = nullptr;
} // namespace

void SetImageTextureLoader(ImageTextureLoaderFn loader)
{
    g_loader = loader;
    // Forgetting the path makes the next call load again, even for the same file.
    g_lastPath[0] = '\0';
    SafeRelease(&g_image);
}

void CopyImageFileToTarget(IGsView* target, const char* path)
{
    if (path == nullptr || target == nullptr || !CSysFile::Exists(path))
        return;
    if (std::strncmp(path, g_lastPath, kLastPathBytes) != 0)
    {
        SafeRelease(&g_image);
        IGsResource* loaded = nullptr;
        if (g_loader == nullptr || gContext.device == nullptr || GsFailed(g_loader(gContext.device, path, &loaded)) ||
            loaded == nullptr)
            return;
        g_image = loaded;
        std::strncpy(g_lastPath, path, kLastPathBytes - 1);
        g_lastPath[kLastPathBytes - 1] = '\0';
    }
    // A repeated path whose image was already copied ends here; without a context, the image stays
    // for a later call.
    if (g_image == nullptr || gContext.context == nullptr)
        return;
    IGsResource* resource = nullptr;
    target->GetResource(&resource);
    if (resource != nullptr)
    {
        gContext.context->CopyResource(resource, g_image);
        resource->Release();
    }
    SafeRelease(&g_image);
}
} // namespace NZyrEngine
