#include "fx_writer.h"

namespace NZyrEngine::BankWriter
{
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
    out.U16(static_cast<u16>(fx.curves.size()));
    for (const SFxCurve& curve : fx.curves)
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
    out.U16(static_cast<u16>(fx.properties.size()));
    for (const auto& [id, value] : fx.properties)
    {
        out.U8(id);
        out.F32(value);
    }
    return out.Data();
}
} // namespace NZyrEngine::BankWriter
