/*
 * Moves a value between randomly drawn targets, one step per call. A move consists of one to three
 * segments of constant acceleration: StartMove draws the target and sets up the first,
 * PlanNextSegment the later ones, and AdvanceOneStep walks along the current one. Step recognises
 * a finished segment by current being exactly equal to segEnd, so whatever ends a segment must
 * assign that value rather than come close to it. segmentsLeft counts the unfinished segments,
 * including the running one, and is 0 between moves.
 */
#include "numerics/random_motion.h"

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
bool InRange(f32 v, const SFloatRange& r)
{
    return v >= r.min && v <= r.max;
}

// True when a lies beyond b in the direction dir (+1 or −1).
bool Beyond(f32 a, f32 b, f32 dir)
{
    return (a - b) * dir > 0.0f;
}
} // namespace

void CRandomMotion::Init(f32 initialValue, const SFloatRange& a, const SFloatRange& b, const SFloatRange& c,
                         const SFloatRange& speeds, const SFloatRange& accels, i32 type, i32 alternateTargets)
{
    *this = CRandomMotion();
    rangeA = a;
    rangeB = b;
    rangeC = c;
    speedRange = speeds;
    accelRange = accels;
    motionType = type;
    alternate = alternateTargets;
    current = start = target = segStart = segEnd = initialValue;
    // phase names the next target: 0 and 2 lead to B, 1 to C and 3 to A. With alternation the
    // round is A, B, C, B, A; without it, the value goes between A and C.
    if (alternate != 0 && InRange(initialValue, rangeB))
        phase = 1;
    else if (InRange(initialValue, rangeC))
        phase = alternate != 0 ? 2 : 3;
    else
        phase = alternate != 0 ? 0 : 1;
}

void CRandomMotion::Update()
{
    // The delay was drawn together with the target, but it is waited out here after the arrival. A
    // delay of 2.5 holds the value for three ticks.
    if (segmentsLeft == 0 && delay > 0.0f)
    {
        delay = std::fmax(delay - 1.0f, 0.0f);
        return;
    }
    Step();
}

void CRandomMotion::Step()
{
    if (current == segEnd)
    {
        if (segmentsLeft != 0)
            PlanNextSegment();
        else
            StartMove();
    }
    AdvanceOneStep();
}

i32 CRandomMotion::ResolvedProfile() const
{
    switch (motionType)
    {
    case kConstantSpeed:
    case kAccelerateThenCruise:
    case kCruiseThenDecelerate:
    case kTrapezoid:
        return motionType;
    case kAccelerateWhenRising:
        return start < target ? kAccelerateThenCruise : kCruiseThenDecelerate;
    case kDecelerateWhenRising:
        return start < target ? kCruiseThenDecelerate : kAccelerateThenCruise;
    default:
        return -1;
    }
}

void CRandomMotion::StartMove()
{
    start = current;
    elapsed = 0.0f;
    segmentTime = 0.0f;
    switch (phase)
    {
    case 0:
        delay = RandomInRange(delayB);
        target = RandomInRange(rangeB);
        phase = 1;
        break;
    case 1:
        delay = RandomInRange(delayC);
        target = RandomInRange(rangeC);
        phase = alternate != 0 ? 2 : 3;
        break;
    case 2:
        delay = RandomInRange(delayB);
        target = RandomInRange(rangeB);
        phase = 3;
        break;
    default:
        delay = RandomInRange(delayA);
        target = RandomInRange(rangeA);
        phase = alternate != 0 ? 0 : 1;
        break;
    }
    speed = RandomInRange(speedRange);
    accel = RandomInRange(accelRange);
    // Speed and acceleration carry the sign of the travel, so speed² / (2 · accel) below is a
    // signed distance: -4 and -2 give -4.
    if (start > target)
    {
        speed = -speed;
        accel = -accel;
    }
    if (std::fabs(start - target) <= kEps21)
    {
        // Too close to be worth a move: the value snaps to the target, and with stepsLeft at 0 the
        // following advance leaves it there.
        current = segStart = segEnd = target;
        segmentsLeft = 0;
        segSpeed = segAccel = stepTime = stepsLeft = 0.0f;
        return;
    }
    const f32 dir = Direction();
    switch (ResolvedProfile())
    {
    case kConstantSpeed:
        segmentsLeft = 1;
        SetSegment(target, speed, 0.0f);
        break;
    case kAccelerateThenCruise:
    {
        f32 end = current + speed * speed / (2.0f * accel);
        // The target comes before full speed is reached, so the whole move accelerates; arriving
        // there clears segmentsLeft and the cruise is never planned.
        if (Beyond(end, target, dir))
            end = target;
        segmentsLeft = 2;
        SetSegment(end, 0.0f, accel);
        break;
    }
    case kCruiseThenDecelerate:
    {
        // Braking from speed to rest takes speed² / (2 · accel): from 0 to 10 at speed 4 and
        // acceleration 2, the brake starts at 6.
        const f32 brakeAt = target - speed * speed / (2.0f * accel);
        if (Beyond(brakeAt, start, dir))
        {
            segmentsLeft = 2;
            SetSegment(brakeAt, speed, 0.0f);
        }
        else
        {
            segmentsLeft = 1;
            // No room to cruise: the move starts at the lower speed from which this deceleration
            // comes to rest on the target, 2 for a distance of 1 at acceleration 2.
            SetSegment(target, dir * std::sqrt(std::fabs(2.0f * accel * (target - start))), -accel);
        }
        break;
    }
    case kTrapezoid:
    {
        const f32 mid = Midpoint();
        f32 end = current + speed * speed / (2.0f * accel);
        // Full speed would come after the midpoint, so the peak is the speed reached there and
        // braking mirrors the acceleration.
        if (Beyond(end, mid, dir))
        {
            end = mid;
            peakSpeed = dir * std::sqrt(std::fabs(2.0f * accel * (mid - start)));
        }
        else
        {
            peakSpeed = speed;
        }
        segmentsLeft = 3;
        SetSegment(end, 0.0f, accel);
        break;
    }
    default:
        break;
    }
}

void CRandomMotion::PlanNextSegment()
{
    switch (ResolvedProfile())
    {
    case kAccelerateThenCruise:
        SetSegment(target, speed, 0.0f);
        break;
    case kCruiseThenDecelerate:
        SetSegment(target, speed, -accel);
        break;
    case kTrapezoid:
        if (segmentsLeft == 2)
        {
            const f32 mid = Midpoint();
            // Acceleration ran up to the midpoint, which leaves no cruise; the count drops to 1
            // because braking is now the last segment.
            if (segEnd == mid)
            {
                segmentsLeft = 1;
                SetSegment(target, peakSpeed, -accel);
            }
            else
            {
                // The cruise ends at the mirror image of its start: from 0 to 10 with acceleration
                // finished at 4, it ends at 6.
                SetSegment(2.0f * mid - segEnd, speed, 0.0f);
            }
        }
        else
        {
            SetSegment(target, peakSpeed, -accel);
        }
        break;
    default:
        break;
    }
}

void CRandomMotion::SetSegment(f32 end, f32 startSpeed, f32 acceleration)
{
    segStart = current;
    segEnd = end;
    segSpeed = startSpeed;
    segAccel = acceleration;
    segmentTime = 0.0f;
    const f32 delta = segEnd - segStart;
    f32 duration;
    // Solves delta = v·t + a·t²/2 for t. The inner absolute value keeps a rounding error below
    // zero out of the root; the outer one below is needed because downward acceleration from rest
    // gives a negative t.
    if (segAccel != 0.0f)
        duration = (std::sqrt(std::fabs(2.0f * segAccel * delta + segSpeed * segSpeed)) - segSpeed) / segAccel;
    else
        duration = delta / speed;
    const f32 d = std::fabs(duration);
    if (!std::isfinite(d))
    {
        // A segment that can never be covered (zero speed, or no finite duration): the value stays.
        stepsLeft = std::numeric_limits<f32>::infinity();
        stepTime = 0.0f;
        return;
    }
    // Rounding up makes the segment end on a whole step: a duration of 2.5 becomes three steps of
    // about 0.83.
    stepsLeft = d <= f32(std::numeric_limits<i32>::max()) ? std::ceil(d) : d;
    // A zero-length segment has no step and hands over to the next one at once.
    stepTime = stepsLeft > 0.0f ? d / stepsLeft : 0.0f;
}

void CRandomMotion::AdvanceOneStep()
{
    if (stepsLeft != 0.0f)
    {
        stepsLeft -= 1.0f;
        elapsed += stepTime;
        segmentTime += stepTime;
        // Computed from the segment's start each time, so rounding errors in the position don't
        // add up over the steps.
        current = segStart + segSpeed * segmentTime + 0.5f * segAccel * segmentTime * segmentTime;
        if (stepsLeft <= 0.0f)
            current = segEnd;
    }
    if (current == target)
    {
        segmentsLeft = 0;
    }
    else if (current == segEnd && segmentsLeft > 0)
    {
        --segmentsLeft;
        segmentTime = 0.0f;
    }
}
} // namespace NZyrEngine
