/*
 * Builds raw emitter records for the particle tests. The constructor fills a fresh record with
 * defaults that keep emitting, and the chainable setters then overwrite single values in its
 * bytes.
 */
#pragma once

#include "gs/gpu_particle_emitter.h"
#include "tools/gfx_writer/particle_effect_writer.h"

#include <cstring>

namespace NZyrEngine
{
inline constexpr u32 kNoIndex = 0xFFFFFFFFu;
inline constexpr f32 kEmitterFar = 1e30f;

// An emitter definition that runs for ever: active, endless loops of 1 s and bursts, no distance limit, a rate and
// a lifetime.
struct SEmitterDef
{
    CGfxBytes bytes = MakeEmitterRecord(0);

    explicit SEmitterDef(f32 rate = 10.0f, f32 lifetime = 2.0f)
    {
        Set<u32>(kGEmitFlags, 1);
        Set<u32>(kGEmitParent, kNoIndex);
        Set<f32>(kGEmitLoopDuration, 1.0f);
        Set<i32>(kGEmitLoopCount, -1);
        Set<i32>(kGEmitBursts, -1);
        Set<f32>(kGEmitBurstInterval, 1.0f);
        Set<f32>(kGEmitMaxDistance, kEmitterFar);
        Rate(rate);
        Lifetime(lifetime);
    }
    // T decides how many bytes are written, so callers name it explicitly. The offset counts from
    // the start of the record, and offset plus sizeof(T) must stay inside it.
    template <class T> SEmitterDef& Set(u64 offset, T value)
    {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    SEmitterDef& Rate(f32 rate)
    {
        // SetParticleScalar takes offsets relative to the parameter block, hence the subtraction.
        SetParticleScalar(bytes, kGEmitRateStart - kGfxParameterBlock, rate, rate, 0, 0, 0, kNoIndex);
        return *this;
    }
    SEmitterDef& Lifetime(f32 lifetime)
    {
        SetParticleScalar(bytes, kGEmitLifetimeStart - kGfxParameterBlock, lifetime, lifetime, 0, 0, 0, kNoIndex);
        return *this;
    }
};

} // namespace NZyrEngine
