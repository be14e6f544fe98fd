/*
 * Serialises effects, modulators and feedback nodes into hierarchy item payloads. Effects and
 * modulators share the curve encoding of WriteCurves. Feedback nodes have no source or node layout
 * of their own: they cut both out of SoundPayload results, so a change to the sound layout must be
 * matched by the offsets used here.
 */
#include "fx_writer.h"

namespace NZyrEngine::BankWriter
{
namespace
{
// A curve takes 14 bytes plus 12 per point, so one with two points takes 38. Point fields already
// hold raw bits and go out as integers.
void WriteCurves(CByteWriter& out, const std::vector<SFxCurve>& curves)
{
    out.U16(static_cast<u16>(curves.size()));
    for (const SFxCurve& curve : curves)
    {
        out.U32(curve.gameParameter);
        out.U8(curve.firstType);
        out.U8(curve.secondType);
        out.U8(curve.target);
        out.U32(curve.curveId);
        out.U8(curve.scaling);
        out.U16(static_cast<u16>(curve.points.size()));
        for (const auto& point : curve.points)
            for (u32 field : point)
                out.U32(field);
    }
}
} // namespace

std::vector<u8> ModulatorPayload(u32 id, const std::vector<std::pair<u8, u32>>& properties,
                                 const std::vector<std::tuple<u8, f32, f32>>& ranged,
                                 const std::vector<SFxCurve>& curves)
{
    CByteWriter out;
    out.U32(id);
    out.U8(static_cast<u8>(properties.size()));
    // The ids come first and the values after them, hence two passes: {1, a}, {2, b} becomes 2, 1,
    // 2, a, b.
    for (const auto& property : properties)
        out.U8(property.first);
    for (const auto& property : properties)
        out.U32(property.second);
    out.U8(static_cast<u8>(ranged.size()));
    for (const auto& range : ranged)
        out.U8(std::get<0>(range));
    // After the ids, each minimum is directly followed by its maximum.
    for (const auto& range : ranged)
    {
        out.F32(std::get<1>(range));
        out.F32(std::get<2>(range));
    }
    WriteCurves(out, curves);
    return out.Data();
}

std::vector<u8> FxPayload(const SFx& fx)
{
    CByteWriter out;
    out.U32(fx.id);
    out.U32(fx.pluginId);
    out.U32(static_cast<u32>(fx.block.size()));
    out.Bytes(fx.block);
    out.U8(static_cast<u8>(fx.media.size()));
    for (const auto& [slot, media] : fx.media)
    {
        out.U8(slot);
        out.U32(media);
    }
    WriteCurves(out, fx.curves);
    // Unlike in a modulator, the count has 16 bits and each id stands next to its value.
    out.U16(static_cast<u16>(fx.properties.size()));
    for (const auto& [id, value] : fx.properties)
    {
        out.U8(id);
        out.F32(value);
    }
    return out.Data();
}
std::vector<u8> FeedbackNodePayload(u32 id, const std::vector<SDeviceSource>& sources, const SSound& node)
{
    // A sound payload is its id (4 bytes), its source block (14 bytes, plus a 4-byte parameter size for source
    // plug-ins, whose parameters are left empty) and its node block: the blocks are cut out of sound payloads.
    auto blockEnd = [](const SSound& sound) {
        // The low four bits are the plug-in type: 0x00010001 gives 1 and an end at 18 (4 + 14),
        // type 2 gives 22.
        const u32 type = sound.pluginId & 0xF;
        return size_t{(type == 2 || type == 5) ? 22u : 18u};
    };
    CByteWriter out;
    out.U32(id);
    out.U32(static_cast<u32>(sources.size()));
    for (const SDeviceSource& source : sources)
    {
        out.U16(source.companyId);
        out.U16(source.deviceId);
        out.F32(source.volumeOffset);
        SSound bare = source.sound;
        // Parameters would lengthen the source block and make the fixed end of 22 wrong, so they
        // are cleared on a copy.
        bare.pluginParams = {};
        const std::vector<u8> whole = SoundPayload(bare);
        // Skips the sound's id and stops before its node block.
        out.Bytes(whole.data() + 4, blockEnd(bare) - 4);
    }
    SSound bareNode = node;
    bareNode.pluginParams = {};
    const std::vector<u8> nodeWhole = SoundPayload(bareNode);
    // The cut depends on the plug-in type of node itself, even though its source fields are not
    // written.
    out.Bytes(nodeWhole.data() + blockEnd(bareNode), nodeWhole.size() - blockEnd(bareNode));
    return out.Data();
}
} // namespace NZyrEngine::BankWriter
