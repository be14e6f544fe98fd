#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/curve.h"

namespace NZyrEngine
{
// The six curves that turn a game object's two per-listener environment levels (percent) into a volume factor and
// two filter values: index group x 3 + curve, curve 0 of each group being the volume. A curve is used only while it
// is enabled. Banks replace them; the voice pipeline reads them.
class CAuEnvironmentCurves
{
public:
    static constexpr u32 kCount = 6;
    static constexpr u32 kPerGroup = 3;

    AuResult Init();
    // Frees every curve's points.
    void Term();
    // Replaces curve index with count points (0 leaves it empty) and a scaling kind. A volume curve's output is
    // made linear: scaling 0 (decibels) becomes 4 (decibels to linear); scaling 2 becomes 0 with 1 added to every
    // y. 1; 31 for an index past 5; 52 when memory runs out (the curve is then empty).
    AuResult SetCurve(u32 index, bool enabled, u32 scaling, const AuCurvePoint* points, u32 count);
    const CAuCurve& Curve(u32 index) const { return m_curves[index]; }
    bool Enabled(u32 index) const { return m_enabled[index] != 0; }

private:
    u8 m_enabled[kCount] = {};
    CAuCurve m_curves[kCount];
};

extern CAuEnvironmentCurves* g_auEnvironmentCurves;
} // namespace NZyrEngine
