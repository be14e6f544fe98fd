#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CLocalLinearAllocator;
class CSmallBlockAllocator;

// Size of the per-frame pose buffer.
constexpr u64 kPoseBufferBytes = 0x400000;

// Starts the animation system: sets up the per-frame pose buffer (4 MiB from the default allocator) and the
// "Animation Trees SBA" (256 KiB chunks, blocks up to 64 KiB in 4 KiB steps, 16 chunks up front, empty chunks
// kept), installs the factories of CSkeletonResource, CAnimSetResource, CAnimTrigger and
// CLightQuantizerAnimTrigger (no factory when the installer group cannot be allocated) and registers the asset
// types of the two resource classes. Returns 0; a second start while running does nothing.
ErrCode StartAnimationSystem();
// Stops what StartAnimationSystem made, in reverse: the asset types, the installers (the last reference removes
// each factory), the pose buffer and the SBA. Returns 0; nothing when not started.
ErrCode StopAnimationSystem();
// Empties the per-frame pose buffer; run once a frame while no evaluation runs.
void ResetAnimationFrame();
// True between StartAnimationSystem and StopAnimationSystem.
bool IsAnimationSystemRunning();

// The per-frame pose buffer (empty before start-up).
CLocalLinearAllocator& GetPoseBufferAllocator();
// The "Animation Trees SBA" (unset before start-up).
CSmallBlockAllocator& GetAnimTreesAllocator();
} // namespace NZyrEngine
