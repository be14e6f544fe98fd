// The pull that keeps each chooser's forms near their slots, and the "ChooserSolver" job that runs it for every
// local player's chooser during the stage's custom-shape step. A form may drift within the chooser's constraint
// radius r of its slot (horizontally); beyond it the form is moved back by (d - r) / d of its offset, which puts
// it on the circle of radius r. While the form blocks or squishes, a pull of at most r / 2 is skipped so the
// animation keeps playing; a larger one ends the animations.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

#include <functional>

namespace NZyrEngine
{
class CTaskScheduler;

// What one form's pull does.
struct SQorChooserPull
{
    CVector3 correction = {0.0f, 0.0f, 0.0f}; // added to every particle of the form's bodies
    bool endAnimations = false;               // the block and squish animations must end first
    bool apply = false;                       // false: leave the form where it is
};

// The pull of a form whose root body's centre is at centre, toward slot, with constraint radius r; animating is
// true while the form's block or squish animation runs.
SQorChooserPull ComputeChooserPull(const CVector3& centre, const CVector3& slot, f32 radius, bool animating);

// Runs solve(i) for every chooser index i in [0, count) over the scheduler's workers and the calling thread, one
// chooser per claim, under the job name "ChooserSolver"; returns the jobs spawned (0 for count 0: no work).
u32 RunChooserSolver(CTaskScheduler* scheduler, u32 count, const std::function<void(u32)>& solve);
} // namespace NZyrEngine
