// The prey: wandering between random ground points with pauses on arrival.
#include "game/qorvale/creatures/creature_prey.h"

#include "game/qorvale/environment/qor_common.h"
#include "numerics/random.h"
#include "physics/ph_body.h"

#include <cstdio>

namespace NZyrEngine
{
// Moves a creature between wander points by changing its body's velocity, with tuning copied into
// members at construction, so later changes to the configuration do not reach it. Each update runs
// the step of the current state and then turns the creature. While grounded, Track counts one
// timer down, draws a new wait, speed and point when it runs out, and steers there until arrival
// shortens the wait.
SQorCreaturePrey::SQorCreaturePrey(CQorCommon* owner, u64 id)
    : SQorPredator_(owner, id, kKind), acquireDelay{Tuning("acquiredelay[0]"), Tuning("acquiredelay[1]")},
      trackSpeed{Tuning("trackspeed[0]"), Tuning("trackspeed[1]")}, trackSmoothing(Tuning("tracksmooth")),
      arrivalDistance(Tuning("arrived_dist")), arrivalDelay(Tuning("arrived_delay"))
{
}

void SQorCreaturePrey::Update(f32 dt)
{
    if (state == kTracking)
        Track(dt);
    else if (state == kRoaring)
        Roar(dt);
    else if (state == kCharging)
        Charge(dt);
    FaceTarget(dt);
}

void SQorCreaturePrey::Track(f32 dt)
{
    const SQorEntity* entity = Entity();
    if (entity == nullptr || (entity->flags & SQorEntity::kFlagInContact) == 0)
        return;
    acquisitionTimer -= dt;
    // A timer that starts at zero makes the first grounded step choose at once.
    if (acquisitionTimer < kEps23)
    {
        acquisitionTimer = RandomInRange({acquireDelay[0], acquireDelay[1]});
        currentSpeed = RandomInRange({trackSpeed[0], trackSpeed[1]});
        ResetToWander();
    }
    CPhBody* body = RootBody();
    if (body == nullptr)
        return;
    const bool seen = HasLineOfSight(body);
    const CVector3 d = targetPoint - body->centre;
    const CVector3 g = environment->gravityDir;
    const f32 gg = Dot(g, g);
    // Distance along gravity is ignored for arrival: with g = (0, -1, 0), d = (3, 4, 0) counts as
    // (3, 0, 0).
    const CVector3 across = gg >= kEps23 ? d - g * (Dot(g, d) / gg) : d;
    CVector3 direction = {0.0f, 0.0f, 0.0f};
    bool stop = false;
    if (Length(across) < arrivalDistance)
    {
        // Arrival can only shorten the wait, and repeating this on later steps does not restart
        // it.
        acquisitionTimer = acquisitionTimer < arrivalDelay ? acquisitionTimer : arrivalDelay;
        direction = DetourAroundPivot(direction, body->centre, &stop);
    }
    else
    {
        const f32 length = Length(d);
        if (length > kEps23)
            direction = d * (1.0f / length);
        if (!seen)
            direction = DetourAroundPivot(direction, body->centre, &stop);
    }
    if (stop)
        return;
    const CVector3 v = body->linearVelocity;
    const CVector3 steered = SteerVelocity(direction * currentSpeed, trackSmoothing, dt, v);
    // Restores the body's own speed along gravity. There is no division by the squared length
    // here, so gravityDir has to be a unit or zero vector.
    const CVector3 final = steered + g * Dot(g, v - steered);
    body->AddLinearVelocity(final - v, false);
}

void SQorCreaturePrey::DrawDebug(IQorDebugPanel& panel)
{
    char header[64];
    std::snprintf(header, sizeof(header), "<Prey> [%llu]", static_cast<unsigned long long>(entityId));
    panel.Spacing(1);
    panel.Text(header);
    DrawPanel(panel);
}
} // namespace NZyrEngine
