/*
 * Builds an attenuation from its bank record and looks up the curves it holds. Create places the
 * object in the default pool and enters it in the object index; ReadBankRecord then fills in the
 * cone, the table from parameter to curve, the shared curves and, through ReadParamCurve, the
 * curves driven by game parameters. One cursor serves all the reads, so the fields must be taken
 * in record order. A failed read returns at once and leaves what was stored so far to the
 * destructor.
 */
#include "engine/soundengine/hierarchy/attenuation.h"

#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/banks/curve_points.h"
#include "engine/soundengine/core/au_new.h"

namespace NZyrEngine
{
CAuAttenuation* CAuAttenuation::Create(u32 id)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuAttenuation));
    if (!memory)
        return nullptr;
    auto* attenuation = new (memory) CAuAttenuation(id);
    attenuation->AddToIndex();
    return attenuation;
}

CAuAttenuation::~CAuAttenuation()
{
    // Each entry owns its curve through a raw pointer, so the curves are deleted before the array
    // gives up its memory.
    while (m_paramCurves.Count())
        RemoveParamCurve(m_paramCurves.Count() - 1);
    m_paramCurves.Term();
}

const CAuCurve* CAuAttenuation::CurveOf(u32 parameter) const
{
    if (parameter >= kCurves || m_curveOf[parameter] == kNoCurve)
        return nullptr;
    return &m_curves[m_curveOf[parameter]];
}

void CAuAttenuation::RemoveParamCurve(u32 index)
{
    AuDelete(m_paramCurves[index].curve);
    m_paramCurves.RemoveAt(index);
}

AuResult CAuAttenuation::ReadBankRecord(const u8* payload, u32 size)
{
    CAuItemCursor cursor(payload, size);
    cursor.U32();
    m_coneEnabled = cursor.U8() != 0 ? 1 : 0;
    if (m_coneEnabled)
    {
        // The record holds full cone angles in degrees: 90 is kept as a half-angle of 45 degrees,
        // about 0.785 radians.
        m_coneInside = DegreesToRadians(cursor.F32()) * 0.5f;
        m_coneOutside = DegreesToRadians(cursor.F32()) * 0.5f;
        for (f32& value : m_coneValues)
            value = cursor.F32();
    }
    for (u8& curve : m_curveOf)
        curve = cursor.U8();
    const u8 count = cursor.U8();
    if (cursor.Failed())
        return kAuInvalidFile;
    if (count == 0)
        return kAuFail;
    // Seven curves are held: a record naming more, or a parameter naming one it doesn't have, is invalid.
    if (count > kCurves)
        return kAuInvalidFile;
    // Keeps CurveOf inside the curves that were read: with a count of 3, a parameter may name 0,
    // 1, 2 or kNoCurve.
    for (const u8 curve : m_curveOf)
        if (curve != kNoCurve && curve >= count)
            return kAuInvalidFile;
    for (u32 i = 0; i < count; ++i)
    {
        const u8 scaling = cursor.U8();
        const u16 points = cursor.U16();
        if (cursor.Failed())
            return kAuInvalidFile;
        if (points == 0)
            return kAuInvalidParameter;
        AuResult result = kAuSuccess;
        AuCurvePoint* copy = AuReadCurvePoints<AuCurvePoint>(cursor, points, &result);
        if (!copy)
            return result;
        // Parameters may share a curve; if one of the first three uses it, it is made linear for
        // all that share it.
        const bool level = m_curveOf[0] == i || m_curveOf[1] == i || m_curveOf[2] == i;
        result = level ? AuSetLevelCurve(m_curves[i], scaling, copy, points) : m_curves[i].SetPoints(copy, points, scaling);
        AU::MemoryMgr::Free(AuDefaultPool(), copy);
        if (result != kAuSuccess)
            return result;
    }
    const u16 entries = cursor.U16();
    if (cursor.Failed())
        return kAuInvalidFile;
    for (u32 i = 0; i < entries; ++i)
    {
        const AuResult result = ReadParamCurve(cursor);
        if (result != kAuSuccess)
            return result;
    }
    return kAuSuccess;
}

AuResult CAuAttenuation::ReadParamCurve(CAuItemCursor& cursor)
{
    AuAttenuationParamCurve entry{};
    entry.gameParam = cursor.U32();
    entry.firstType = cursor.U8();
    entry.secondType = cursor.U8();
    entry.target = cursor.U8();
    entry.curveId = cursor.U32();
    const u8 scaling = cursor.U8();
    const u16 points = cursor.U16();
    if (cursor.Failed())
        return kAuInvalidFile;
    AuResult result = kAuSuccess;
    AuCurvePoint* copy = points ? AuReadCurvePoints<AuCurvePoint>(cursor, points, &result) : nullptr;
    if (points && !copy)
        return result;
    // An entry for the same target and curve id replaces the earlier one.
    for (u32 i = m_paramCurves.Count(); i-- > 0;)
        if (m_paramCurves[i].target == entry.target && m_paramCurves[i].curveId == entry.curveId)
            RemoveParamCurve(i);
    entry.curve = AuNew<CAuCurve>();
    AuAttenuationParamCurve* slot = entry.curve ? m_paramCurves.AddLast() : nullptr;
    if (!slot)
    {
        // The entry is not in the array yet, so the destructor could not reach this curve.
        AuDelete(entry.curve);
        if (copy)
            AU::MemoryMgr::Free(AuDefaultPool(), copy);
        return kAuFail;
    }
    *slot = entry;
    // A point count of 0 is accepted here, unlike for the shared curves: the entry stays, with its
    // curve as AuNew made it.
    if (copy)
    {
        result = entry.curve->SetPoints(copy, points, scaling);
        AU::MemoryMgr::Free(AuDefaultPool(), copy);
    }
    return result;
}
} // namespace NZyrEngine
