#pragma once

#include "containers/symbol64.h"

namespace NZyrEngine
{
// The view of the texture named name in the loaded archive "qor_splashscreens"; null when the archive is not
// loaded or holds no loaded texture of that name (the empty symbol names none).
void* FindSplashTexture(CSymbol64 name);
} // namespace NZyrEngine
