/*
 * Works out how far a drifting form is moved back toward its slot, and spreads the choosers'
 * solves over the scheduler.
 */
#include "game/qorvale/frontend/chooser_solver.h"

#include "game/qorvale/environment/qor_parallel.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kMinPullDistance = 0.0001f;
} // namespace

SQorChooserPull ComputeChooserPull(const CVector3& centre, const CVector3& slot, f32 radius, bool animating)
{
    SQorChooserPull pull;
    // Only the horizontal plane counts: the target takes the centre's height.
    const f32 dx = slot.x - centre.x;
    const f32 dz = slot.z - centre.z;
    const f32 d = std::sqrt(dx * dx + dz * dz);
    if (d > kMinPullDistance && d > radius)
    {
        // With d 5 and radius 2, k is 0.6: the form moves 3 and ends 2 from its slot. The minimum
        // distance keeps the division sound when the radius is 0.
        const f32 k = (d - radius) / d;
        pull.correction = {k * dx, 0.0f, k * dz};
    }
    if (animating)
    {
        // With radius 2, a correction of 0.5 is skipped, while one of 1.5 ends the animations.
        if (Length(pull.correction) <= radius * 0.5f)
            return pull;
        pull.endAnimations = true;
    }
    pull.apply = true;
    return pull;
}

u32 RunChooserSolver(CTaskScheduler* scheduler, u32 count, const std::function<void(u32)>& solve)
{
    if (count == 0)
        return 0;
    return QorParallelFor(
        scheduler, [&solve](u32 i) { solve(i); }, count, 1, "ChooserSolver");
}
} // namespace NZyrEngine
