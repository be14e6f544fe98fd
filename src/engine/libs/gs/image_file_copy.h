#pragma once

#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
// Loads an image file into a new texture (immutable, shader-resource binding, sRGB forced) on a device; the
// texture with a reference for the caller, or a failure code.
using ImageTextureLoaderFn = GsResult (*)(IGsDevice* device, const char* path, IGsResource** out);

// Sets the image-file loader CopyImageFileToTarget uses (LoadTextureFromImageFile until set; null: none, and
// image files show nothing).
void SetImageTextureLoader(ImageTextureLoaderFn loader);

// Shows an image file on a render target: when the file exists and differs from the path shown last, it is
// loaded (a failed load changes nothing) and copied over the whole resource behind the view. The same path again
// copies nothing until another path has been shown. Rendering thread only.
void CopyImageFileToTarget(IGsView* target, const char* path);
} // namespace NZyrEngine
