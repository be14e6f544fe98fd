#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CEngineVr;

// What the VR layer installs so that an engine with the VR flag connects to a headset: init runs after the input
// devices are made (its non-zero code ends engine initialisation), shutdown after they are destroyed, and frames
// reaches the headset from the frame loop.
struct SEngineVrLink
{
    // Connects to the headset; 0 or an error code that was raised.
    ErrCode (*init)();
    // Disconnects (nothing when not connected).
    void (*shutdown)();
    // The frame's calls into the headset.
    CEngineVr* frames;
    // The left eye's texture size in pixels, for sizing the window.
    void (*eyeTextureSize)(i32* width, i32* height);
};

// The installed link, null while none is.
const SEngineVrLink* GetEngineVrLink();
// Installs link (null removes it); the link must outlive its use.
void SetEngineVrLink(const SEngineVrLink* link);
} // namespace NZyrEngine
