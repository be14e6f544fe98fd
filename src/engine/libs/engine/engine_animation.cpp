/*
 * Forwards the engine's start, stop and per-frame reset to the animation system's free functions,
 * returning their error codes unchanged.
 */
#include "engine/engine_animation.h"

#include "animation/animation_system.h"

namespace NZyrEngine
{
ErrCode CEngineAnimationSystem::Start()
{
    return StartAnimationSystem();
}

ErrCode CEngineAnimationSystem::Stop()
{
    return StopAnimationSystem();
}

void CEngineAnimationSystem::ResetFrameScratch()
{
    ResetAnimationFrame();
}
} // namespace NZyrEngine
