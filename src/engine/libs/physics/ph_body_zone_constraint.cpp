// The body's zone constraint record and its inertia about a point.
#include "physics/ph_body.h"

namespace NZyrEngine
{
// Enabling saves the frame momentum flag and the transfer factor, then forces both on; disabling
// puts the saved values back. A repeated call returns early, so the forced values are not saved
// over the originals. A first call with false still creates the record.
void CPhBody::SetZoneConstraintEnabled(bool on)
{
    if (on == IsZoneConstraintEnabled() && (zoneConstraint & kZoneConstraintExists) != 0)
        return;
    if (on)
    {
        zoneConstraint = kZoneConstraintExists | kZoneConstraintEnabled |
                         ((params.featureFlags & kFeatureFrameMomentum) != 0 ? kZoneConstraintHadMomentum : 0u);
        zoneConstraintSavedTransfer = frameTransferFactor;
        params.featureFlags |= kFeatureFrameMomentum;
        frameTransferFactor = 1.0f;
    }
    else
    {
        if (IsZoneConstraintEnabled())
        {
            if ((zoneConstraint & kZoneConstraintHadMomentum) == 0)
                params.featureFlags &= ~kFeatureFrameMomentum;
            frameTransferFactor = zoneConstraintSavedTransfer;
        }
        zoneConstraint = kZoneConstraintExists;
    }
    MarkTouched();
}

// Writes a row-major 3x3 tensor averaged over the particles, each with equal weight, so the caller
// has to scale it by the mass. Particles at (1, 0, 0) and (-1, 0, 0) about the origin give the
// diagonal 0, 1, 1. An empty body gives zeros.
void CPhBody::GetInertiaAboutPoint(const CVector3& point, f64* out) const
{
    for (u32 i = 0; i < 9; ++i)
        out[i] = 0.0;
    const u64 n = positions.iused;
    if (n == 0)
        return;
    for (u64 i = 0; i < n; ++i)
    {
        const f64 r[3] = {f64(positions[i].x) - point.x, f64(positions[i].y) - point.y, f64(positions[i].z) - point.z};
        const f64 r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        for (u32 a = 0; a < 3; ++a)
            for (u32 b = 0; b < 3; ++b)
                out[a * 3 + b] += (a == b ? r2 : 0.0) - r[a] * r[b];
    }
    const f64 w = 1.0 / static_cast<f64>(n);
    for (u32 i = 0; i < 9; ++i)
        out[i] *= w;
}
} // namespace NZyrEngine
