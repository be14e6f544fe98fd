#pragma once

#include "engine/engine_services.h"

namespace NZyrEngine
{
// The engine's link to the animation system: started by Init, reset by the
// render step after the canvas has rendered, stopped by Shutdown.
class CEngineAnimationSystem final : public CEngineAnimation
{
public:
    // Starts the animation system (pose buffer, tree allocator, factories, asset types); 0.
    ErrCode Start();
    // Stops it again; 0.
    ErrCode Stop();
    // Empties the per-frame pose buffer.
    void ResetFrameScratch() override;
};
} // namespace NZyrEngine
