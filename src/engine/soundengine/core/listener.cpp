/*
 * Holds the table of listener records and works out where an emitter lies relative to one of them.
 * The setters store new values and raise the record's changed flag, which AuTakeChangedListeners
 * collects and clears. AuComputeRay relies on the side, top and front vectors that DeriveMatrix
 * refreshes whenever the orientation is set.
 */
#include "engine/soundengine/core/listener.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kHalfPi = 1.57079632679f;

// Values from process start: no orientation until the lower engine's initialisation.
AuListenerRecord MakeStartRecord()
{
    AuListenerRecord record{};
    record.scalingFactor = 1.0f;
    record.spatialized = 1;
    record.outputKey = kAuMainOutputKey;
    record.changed = 1;
    return record;
}

AuListenerRecord g_listeners[kAuListenerCount] = {MakeStartRecord(), MakeStartRecord(), MakeStartRecord(),
                                                  MakeStartRecord(), MakeStartRecord(), MakeStartRecord(),
                                                  MakeStartRecord(), MakeStartRecord()};

AuVector3 Cross(const AuVector3& a, const AuVector3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

f32 Dot(const AuVector3& a, const AuVector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

void DeriveMatrix(AuListenerRecord& record)
{
    // The order of the operands gives the sign of the azimuth: top (0,1,0) and front (0,0,1) give
    // side (1,0,0), so emitters towards +x get a positive angle.
    record.side = Cross(record.top, record.front);
    record.matrixTop = record.top;
    record.matrixFront = record.front;
}
} // namespace

AuListenerRecord* AuListeners() { return g_listeners; }

void AuResetListeners()
{
    for (AuListenerRecord& record : g_listeners)
    {
        // Carried across the reset, since assigning the start record would lose the pointer.
        void* block = record.offsetBlock;
        record = MakeStartRecord();
        record.offsetBlock = block;
        record.front = {0, 0, 1};
        record.top = {0, 1, 0};
        DeriveMatrix(record);
    }
}

AuResult AuSetListenerPosition(u32 listener, const AuVector3& front, const AuVector3& top, const AuVector3& position)
{
    if (listener >= kAuListenerCount)
        return kAuInvalidParameter;
    AuListenerRecord& record = g_listeners[listener];
    record.front = front;
    record.top = top;
    record.position = position;
    DeriveMatrix(record);
    record.changed = 1;
    return kAuSuccess;
}

AuResult AuSetListenerScaling(u32 listener, f32 factor)
{
    // Distances are divided by the factor: 0, a negative or a non-finite one would make them meaningless.
    if (listener >= kAuListenerCount || !(factor > 0.0f) || !std::isfinite(factor))
        return kAuInvalidParameter;
    // Reached only with a usable factor, so a refused call leaves the record and its changed flag
    // as they were. The negated comparison above also turns away NaN.
    g_listeners[listener].scalingFactor = factor;
    g_listeners[listener].changed = 1;
    return kAuSuccess;
}

u32 AuTakeChangedListeners()
{
    u32 mask = 0;
    for (u32 i = 0; i < kAuListenerCount; ++i)
    {
        // Reading clears the flag, so each change is reported once: listeners 0 and 3 changed give
        // 0b1001.
        if (g_listeners[i].changed)
            mask |= 1u << i;
        g_listeners[i].changed = 0;
    }
    return mask;
}

f32 AuComputeRay(const AuListenerRecord& listener, const AuEmitterPosition& emitter, f32 scaling, AuRay* ray)
{
    const AuVector3 d{emitter.position.x - listener.position.x, emitter.position.y - listener.position.y,
                      emitter.position.z - listener.position.z};
    const f32 r = std::sqrt(Dot(d, d));
    // An emitter 10 units away with scaling 2 and a listener factor of 1 gets distance 5.
    ray->distance = r / (scaling * listener.scalingFactor);
    ray->azimuth = 0;
    ray->elevation = 0;
    ray->coneAngle = 0;
    // An emitter at the listener's own position has no direction: the angles stay 0 and the
    // divisions by r are skipped.
    if (r > 0)
    {
        const f32 forward = Dot(d, listener.matrixFront);
        const f32 up = Dot(d, listener.matrixTop);
        const f32 side = Dot(d, listener.side);
        if (forward != 0)
        {
            ray->azimuth = std::atan2(side, forward);
            // Rounding can push up / r just past 1, where asin would return NaN, hence the clamp.
            ray->elevation = std::asin(std::fmax(-1.0f, std::fmin(1.0f, up / r)));
        }
        else if (side != 0)
        {
            ray->azimuth = side > 0 ? kHalfPi : -kHalfPi;
            ray->elevation = std::asin(std::fmax(-1.0f, std::fmin(1.0f, up / r)));
        }
        else
        {
            // Straight above or below there is no heading, so the azimuth stays 0.
            ray->elevation = up > 0 ? kHalfPi : (up < 0 ? -kHalfPi : 0.0f);
        }
        // Negated because d runs from listener to emitter: an emitter facing the listener gives c
        // = 1 and angle 0, one facing away gives pi.
        const f32 c = -Dot(d, emitter.front) / r;
        ray->coneAngle = std::acos(std::fmax(-1.0f, std::fmin(1.0f, c)));
    }
    return ray->distance;
}
} // namespace NZyrEngine
