#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/object_index.h"

namespace NZyrEngine
{
// A curve that maps a game parameter onto a parameter of an attenuation.
struct AuAttenuationParamCurve
{
    u32 gameParam;
    u32 firstType;
    u32 secondType;
    u32 target;
    u32 curveId;
    CAuCurve* curve;
};

// A shared set of distance curves and cone settings that positioned nodes name by id (table 6 of the object
// index). Data only: playing instances and the voice pipeline read it. The curves of parameters 0-2 (levels) are
// made linear when read.
class CAuAttenuation final : public CAuIndexable
{
public:
    static constexpr u32 kCurves = 7;
    static constexpr u8 kNoCurve = 255;

    // An attenuation in its table, or null when memory runs out.
    static CAuAttenuation* Create(u32 id);
    ~CAuAttenuation() override;
    // Reads the record: 1; 2 without curves or when memory runs out; 7 for more than seven curves, a parameter
    // naming a curve past them, or bytes past the record; 31 for a curve without points; 52.
    AuResult ReadBankRecord(const u8* payload, u32 size);

    bool ConeEnabled() const { return m_coneEnabled != 0; }
    // Half-angles in radians.
    f32 ConeInside() const { return m_coneInside; }
    f32 ConeOutside() const { return m_coneOutside; }
    const f32* ConeValues() const { return m_coneValues; }
    // The curve driving attenuation parameter 0-6, or null.
    const CAuCurve* CurveOf(u32 parameter) const;
    const CAuCurve& Curve(u32 index) const { return m_curves[index]; }
    const CAuArray<AuAttenuationParamCurve>& ParamCurves() const { return m_paramCurves; }

private:
    explicit CAuAttenuation(u32 id) : CAuIndexable(id, EAuIndexKind::Attenuation), m_paramCurves(2) {}
    AuResult ReadParamCurve(class CAuItemCursor& cursor);
    void RemoveParamCurve(u32 index);

    f32 m_coneInside = 0;
    f32 m_coneOutside = 0;
    f32 m_coneValues[3] = {};
    CAuCurve m_curves[kCurves];
    u8 m_curveOf[kCurves] = {kNoCurve, kNoCurve, kNoCurve, kNoCurve, kNoCurve, kNoCurve, kNoCurve};
    u8 m_coneEnabled = 0;
    CAuArray<AuAttenuationParamCurve> m_paramCurves;
};
} // namespace NZyrEngine
