/*
 * Turns plain settings, state, attenuation and node-curve structs into the byte vectors a bank
 * stores. Each payload function fills its own CByteWriter field by field and returns the bytes, so
 * the functions share no state and may be called in any order. Lists have their count written
 * first, and that count's width belongs to the format: swapping U8, U16 or U32, or moving a line,
 * shifts everything after it.
 */
#include "settings_writer.h"

namespace NZyrEngine::BankWriter
{
namespace
{
// Writes no count, because the callers need different widths: U32 for a switch mapping, U16 for
// curves.
void WritePoints(CByteWriter& out, const std::vector<SPoint>& points)
{
    for (const SPoint& point : points)
    {
        out.F32(point.x);
        // The raw bits go out untouched, so a float's pattern and a switch id both pass through
        // here.
        out.U32(point.yBits);
        out.U32(point.interpolation);
    }
}
} // namespace

SPoint ValuePoint(f32 x, f32 y, u32 interpolation) { return SPoint{x, FloatBits(y), interpolation}; }

// With all three lists empty this still gives 18 bytes: threshold 4, voices 2 and three zero
// counts of 4.
std::vector<u8> SettingsPayload(const SSettings& settings)
{
    CByteWriter out;
    out.F32(settings.volumeThreshold);
    out.U16(settings.maxVoices);
    out.U32(static_cast<u32>(settings.groups.size()));
    for (const SStateGroup& group : settings.groups)
    {
        out.U32(group.id);
        out.U32(group.defaultMs);
        // A group with two times takes 12 + 2 * 12 = 36 bytes.
        out.U32(static_cast<u32>(group.times.size()));
        for (const SStateGroup::STime& time : group.times)
        {
            out.U32(time.from);
            out.U32(time.to);
            out.U32(time.ms);
        }
    }
    out.U32(static_cast<u32>(settings.mappings.size()));
    for (const SSwitchMapping& mapping : settings.mappings)
    {
        out.U32(mapping.group);
        out.U32(mapping.gameParam);
        out.U8(mapping.kind);
        out.U32(static_cast<u32>(mapping.points.size()));
        WritePoints(out, mapping.points);
    }
    out.U32(static_cast<u32>(settings.params.size()));
    for (const SGameParam& param : settings.params)
    {
        out.U32(param.id);
        out.F32(param.defaultValue);
        out.U32(param.rampKind);
        out.F32(param.rampUp);
        out.F32(param.rampDown);
        out.U8(param.builtIn);
    }
    return out.Data();
}

std::vector<u8> EnvironmentPayload(const std::vector<SEnvCurve>& curves)
{
    CByteWriter out;
    // The record count isn't stored, so six must go out. With two curves given, records 2 to 5 are
    // four zero bytes each; curves past the sixth are ignored.
    for (size_t i = 0; i < 6; ++i)
    {
        const SEnvCurve curve = i < curves.size() ? curves[i] : SEnvCurve{0, 0, {}};
        out.U8(curve.enabled);
        out.U8(curve.scaling);
        out.U16(static_cast<u16>(curve.points.size()));
        WritePoints(out, curve.points);
    }
    return out.Data();
}

std::vector<u8> PlatformPayload(const std::string& name)
{
    CByteWriter out;
    // The length stands in for a terminator: "abc" takes 4 + 3 = 7 bytes.
    out.U32(static_cast<u32>(name.size()));
    out.Bytes(name.data(), name.size());
    return out.Data();
}

std::vector<u8> StatePayload(u32 id, const std::vector<std::pair<u8, u32>>& properties)
{
    CByteWriter out;
    out.U32(id);
    out.U8(static_cast<u8>(properties.size()));
    // All ids come first, then all values, hence two loops. Two properties take 4 + 1 + 2 + 8 = 15
    // bytes. The count byte limits a state to 255 properties.
    for (const auto& property : properties)
        out.U8(property.first);
    for (const auto& property : properties)
        out.U32(property.second);
    return out.Data();
}

std::vector<u8> AttenuationPayload(const SAttenuation& attenuation)
{
    CByteWriter out;
    out.U32(attenuation.id);
    out.U8(attenuation.cone ? 1 : 0);
    // The flag byte above tells a reader whether these 20 bytes are present.
    if (attenuation.cone)
    {
        out.F32(attenuation.inside);
        out.F32(attenuation.outside);
        for (f32 value : attenuation.coneValues)
            out.F32(value);
    }
    for (u8 curve : attenuation.curveOf)
        out.U8(curve);
    out.U8(static_cast<u8>(attenuation.curves.size()));
    for (const SAttenuationCurve& curve : attenuation.curves)
    {
        out.U8(curve.scaling);
        out.U16(static_cast<u16>(curve.points.size()));
        WritePoints(out, curve.points);
    }
    out.U16(static_cast<u16>(attenuation.paramCurves.size()));
    for (const SAttenuationParamCurve& curve : attenuation.paramCurves)
    {
        out.U32(curve.gameParam);
        out.U8(curve.firstType);
        out.U8(curve.secondType);
        out.U8(curve.target);
        out.U32(curve.curveId);
        out.U8(curve.scaling);
        out.U16(static_cast<u16>(curve.points.size()));
        WritePoints(out, curve.points);
    }
    return out.Data();
}

std::vector<u8> NodeCurvesBlock(const std::vector<SNodeCurve>& curves, const std::vector<SNodeStateGroup>& groups)
{
    CByteWriter out;
    // The groups go first although they are the second parameter. Without groups and curves the
    // block is six zero bytes, not empty.
    out.U32(static_cast<u32>(groups.size()));
    for (const SNodeStateGroup& group : groups)
    {
        out.U32(group.group);
        out.U8(group.syncKind);
        out.U16(static_cast<u16>(group.states.size()));
        for (const auto& [state, object] : group.states)
        {
            out.U32(state);
            out.U32(object);
        }
    }
    out.U16(static_cast<u16>(curves.size()));
    for (const SNodeCurve& curve : curves)
    {
        out.U32(curve.gameParam);
        out.U8(curve.sourceKind);
        out.U8(curve.combine);
        out.U8(curve.property);
        out.U32(curve.curveId);
        out.U8(curve.scaling);
        out.U16(static_cast<u16>(curve.points.size()));
        WritePoints(out, curve.points);
    }
    return out.Data();
}
} // namespace NZyrEngine::BankWriter
