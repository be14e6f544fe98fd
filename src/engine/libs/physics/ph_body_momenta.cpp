// Frame momenta: the motion of the zone's frame, the body's frame script and its local frame over the step,
// handed to the particles as velocity corrections.
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_records.h"
#include "physics/ph_zone.h"

#include <atomic>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kMomentaBatch = 32;
constexpr CMatrix34 kIdentity34 = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};

// p x M with row vectors: p·L + T.
CVector3 MapPoint(const CVector3& p, const CMatrix34& m)
{
    const f32* a = m.m;
    return {p.x * a[0] + p.y * a[3] + p.z * a[6] + a[9], p.x * a[1] + p.y * a[4] + p.z * a[7] + a[10],
            p.x * a[2] + p.y * a[5] + p.z * a[8] + a[11]};
}

struct SMomentaBatch
{
    CPhBody* body;
    u32 start;
    u32 count;
    void operator()() const { body->TransferFrameMomentaBatch(start, count); }
};
} // namespace

bool CPhBody::NeedsMomentaTransfers() const
{
    const bool localFrameOn = (params.behaviourFlags & kBehaviourLocalFrame) != 0;
    if (((params.featureFlags & kFeatureFrameMomentum) == 0 && !localFrameOn) || frameTransferFactor == 0.0f ||
        IsExemptFromFields())
        return false;
    const CPhZone* z = Zone();
    const CPhScript* script = PhGetScript(frameScript);
    return localFrameOn || (script != nullptr && script->frameMoved) ||
           (z != nullptr && (z->zoneFlags & CPhZone::kZoneFlagMovingZone) != 0);
}

void CPhBody::MomentaTransfers()
{
    if ((params.behaviourFlags & kBehaviourLocalFrame) != 0 && localFrame.rotation.w < 0.0f)
        localFrame.rotation = {-localFrame.rotation.x, -localFrame.rotation.y, -localFrame.rotation.z,
                               -localFrame.rotation.w};
    SpawnOrRunRanges(
        GetParticleCount(), kMomentaBatch,
        [this](u64 start, u64 count) { return SMomentaBatch{this, u32(start), u32(count)}; }, &jobCounter,
        "ph|body|zone_frame");
    WaitForPhaseCounter(&jobCounter, "[CPhBody::MomentaTransfers]");
}

void CPhBody::TransferFrameMomentaBatch(u32 start, u32 count)
{
    const CPhZone* z = Zone();
    if (z == nullptr)
        return;
    // The zone's frame delta: its rotation rows, then its translation row.
    CMatrix34 m;
    std::memcpy(m.m, z->frameDeltaRotation.m, sizeof(z->frameDeltaRotation.m));
    m.m[9] = z->frameDeltaTranslation.x;
    m.m[10] = z->frameDeltaTranslation.y;
    m.m[11] = z->frameDeltaTranslation.z;
    CVector3 offset = {0.0f, 0.0f, 0.0f};
    if (const CPhScript* script = PhGetScript(frameScript))
    {
        CMatrix34::Multiply(&m, script->frameDelta, m);
        offset = script->frameOffset;
    }
    const bool localFrameOn = (params.behaviourFlags & kBehaviourLocalFrame) != 0;
    if (localFrameOn)
    {
        CMatrix34 local;
        CTransform::ToMatrix34(&local, localFrame);
        CMatrix34::Multiply(&m, local, m);
    }
    if (CMatrix34::Equal(m, kIdentity34) && offset.x == 0.0f && offset.y == 0.0f && offset.z == 0.0f)
        return;
    // Every batch that works sets the same bit; nothing else writes the word during the pass.
    std::atomic_ref<u32>(params.stateFlags).fetch_or(kStateTouched, std::memory_order_relaxed);
    const bool mapped = localFrameOn || (z->zoneFlags & CPhZone::kZoneFlagMovingZone) != 0;
    const f32 scale = frameTransferFactor * z->elapsedRate;
    for (u32 i = start; i < start + count; ++i)
    {
        const CVector3& p = positions[i];
        const CVector3 d = mapped ? MapPoint(p, m) - p + offset : offset;
        velocityCorrections[i].Add(d * scale);
    }
}
} // namespace NZyrEngine
