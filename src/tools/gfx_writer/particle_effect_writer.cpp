/*
 * Builds the byte images of particle effects and their curves. An emitter starts as the mostly
 * zeroed buffer of MakeEmitterRecord, the scalar and colour setters then overwrite single
 * parameters in place, and WriteParticleEffect joins the emitters, symbol lists and effect record.
 * The setters never grow a buffer, so MakeEmitterRecord has to run first.
 */
#include "tools/gfx_writer/particle_effect_writer.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// The deduced type of value sets how many bytes are written; offset plus that size must lie within
// the buffer, as nothing checks it.
template <class T> void Put(CGfxBytes& bytes, u64 offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

void PutRatePart(CGfxBytes& emitter, u64 at, f32 rateBase, f32 rateRange, u32 loopMode, u32 curve)
{
    Put(emitter, at, rateBase);
    Put(emitter, at + 4, rateRange);
    Put(emitter, at + 8, loopMode);
    Put(emitter, at + 12, curve);
}
} // namespace

CGfxBytes WriteParticleEffect(const SGfxParticleEffect& effect)
{
    CGfxByteWriter out;
    out.U32(static_cast<u32>(effect.emitters.size()));
    // No size precedes an emitter, so the count alone delimits them.
    for (const CGfxBytes& e : effect.emitters)
        out.Raw(e.data(), e.size());
    for (const auto* list : {&effect.curves, &effect.textures, &effect.dynamicInstances})
    {
        out.U32(static_cast<u32>(list->size()));
        for (u64 symbol : *list)
            out.U64(symbol);
    }
    out.Raw(effect.record, sizeof effect.record);
    // A member of a local is not moved implicitly; without std::move the bytes would be copied.
    return std::move(out.bytes);
}

CGfxBytes MakeEmitterRecord(u32 firstShapeOffset)
{
    CGfxBytes emitter(kGfxEmitterBytes, 0);
    // No parameter has a curve: every rate part's curve index is 0xFFFFFFFF.
    auto noCurve = [&](u64 blockOffset) { Put(emitter, kGfxParameterBlock + blockOffset + 20, 0xFFFFFFFFu); };
    for (u64 off = 0; off < 744; off += 24)
        noCurve(off);
    // The colour's rate part starts at 32, after two four-float colours, so its curve index is at
    // 32 + 12 = 44.
    Put(emitter, kGfxParameterBlock + 744 + 44, 0xFFFFFFFFu);
    for (u64 off = 792; off < 1152; off += 24)
        noCurve(off);
    // Five 184-byte groups, each a 16-byte head and seven 24-byte scalars, end at 1152 + 5 × 184 =
    // 2072, where the next loop starts.
    for (u64 k = 0; k < 5; ++k)
        for (u64 off = 16; off < 184; off += 24)
            noCurve(1152 + 184 * k + off);
    for (u64 off = 2072; off < 2192; off += 24)
        noCurve(off);
    // Billboards name none of their five kind textures.
    for (u64 k = 0; k < 5; ++k)
        Put(emitter, 2680 + 36 * k, 0xFFFFFFFFu);
    for (u32 k = 0; k < 64; ++k)
        Put(emitter, 3200 + 4ull * k, firstShapeOffset + k);
    return emitter;
}

void SetParticleScalar(CGfxBytes& emitter, u64 blockOffset, f32 start, f32 end, f32 rateBase, f32 rateRange,
                       u32 loopMode, u32 curve)
{
    const u64 at = kGfxParameterBlock + blockOffset;
    Put(emitter, at, start);
    Put(emitter, at + 4, end);
    PutRatePart(emitter, at + 8, rateBase, rateRange, loopMode, curve);
}

void SetParticleColour(CGfxBytes& emitter, const f32 start[4], const f32 end[4], f32 rateBase, f32 rateRange,
                       u32 loopMode, u32 curve)
{
    const u64 at = kGfxParameterBlock + 744;
    for (int i = 0; i < 4; ++i)
    {
        Put(emitter, at + 4ull * i, start[i]);
        Put(emitter, at + 16 + 4ull * i, end[i]);
    }
    PutRatePart(emitter, at + 32, rateBase, rateRange, loopMode, curve);
}

CGfxBytes WriteQuantizerCurve(const std::vector<std::pair<f32, f32>>& keys, u32 flags)
{
    CGfxByteWriter out;
    out.U32(static_cast<u32>(keys.size()));
    for (const auto& k : keys)
        out.F32(k.first).F32(k.second);
    // Keys are not sorted here, so ascending input is what makes these the lowest and highest x;
    // an empty curve stores 0 for both.
    out.F32(keys.empty() ? 0.0f : keys.front().first).F32(keys.empty() ? 0.0f : keys.back().first);
    out.U32(0).U32(flags);
    return std::move(out.bytes);
}
} // namespace NZyrEngine
