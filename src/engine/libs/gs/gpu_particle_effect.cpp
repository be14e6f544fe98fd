/*
 * Attaches a GPU particle effect's stored arrays in place from the primary stream and turns each
 * emitter's shape offsets into a typed buffer. Load first drops earlier content, lets Read fill
 * the data, then builds one buffer per emitter from it. The arrays point into the stream's memory,
 * so that memory has to outlive them.
 */
#include "gs/gpu_particle_effect.h"

#include "gs/gpu_buffer.h"
#include "io/mem_stream.h"

namespace NZyrEngine
{
namespace
{
// Engine format of 32-bit unsigned integers.
constexpr u32 kFormatR32Uint = 33;
constexpr u64 kEffectRecordBytes = 24;
} // namespace

// The reads follow the stored order and each runs only while the code is still kOk, so the first
// error skips the rest and is returned.
ErrCode SGPUParticleEffectData::Read(CStream& primary)
{
    attached = 1;
    ErrCode code = AttachCountedArray(primary, emitters);
    if (code == kOk)
        code = AttachCountedArray(primary, curves);
    if (code == kOk)
        code = AttachCountedArray(primary, textures);
    if (code == kOk)
        code = AttachCountedArray(primary, dynamicInstances);
    void* record = nullptr;
    if (code == kOk)
        code = primary.Map(&record, kEffectRecordBytes);
    if (code == kOk)
        effectRecord = static_cast<const u8*>(record);
    return code;
}

void SGPUParticleEffectData::Release()
{
    emitters.Free();
    curves.Free();
    textures.Free();
    dynamicInstances.Free();
    effectRecord = nullptr;
    attached = 0;
}

ZYR_PRESENCE_TYPE_DEFINE(CGPUParticleEffectResource)

CGPUParticleEffectResource::~CGPUParticleEffectResource()
{
    Unload();
}

void CGPUParticleEffectResource::Unload()
{
    m_shapeOffsets.Reset(0);
    m_data.Release();
}

ErrCode CGPUParticleEffectResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    Unload();
    if (const ErrCode code = m_data.Read(streams[kAssetVariantPrimary]); code != kOk)
    {
        // A failed Read can leave earlier arrays attached; releasing them keeps nothing of a
        // half-read effect.
        m_data.Release();
        return code;
    }
    m_shapeOffsets.Reset(m_data.emitters.Count());
    for (u64 i = 0; i < m_shapeOffsets.count; ++i)
        m_shapeOffsets.At(i)->CreateTypedBuffer(kGEmitterShapeOffsetCount, kFormatR32Uint, 0, 0, 0,
                                                m_data.emitters[i].bytes + kGEmitterShapeOffsets,
                                                "GPU bsprite shape offsets");
    return kOk;
}
} // namespace NZyrEngine
