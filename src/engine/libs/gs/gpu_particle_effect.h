#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence_type.h"
#include "gs/mesh_data.h"
#include "gs/stored_fields.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// Emitter record layout: the parameter block the evaluators read, the duration the instance passes them and the
// 64 shape offsets (u32) that become the emitter's typed buffer.
constexpr u64 kGEmitterRecordBytes = 3728;
constexpr u64 kGEmitterParameterBlock = 16;
constexpr u64 kGEmitterDuration = 2212;
constexpr u64 kGEmitterShapeOffsets = 3200;
constexpr u32 kGEmitterShapeOffsetCount = 64;

using SGEmitterRecord = SStoredRecord<kGEmitterRecordBytes>;

// A GPU particle effect's data. Stored form (primary stream), without padding: emitters (u32 count + count ×
// 3,728 bytes), curve, texture and dynamic instance asset symbols (u32 count + count × 8 bytes each), then the
// 24-byte effect record. Everything is attached in place.
struct SGPUParticleEffectData
{
    CArray<SGEmitterRecord> emitters;
    CArray<SStoredRecord<8>> curves;
    CArray<SStoredRecord<8>> textures;
    CArray<SStoredRecord<8>> dynamicInstances;
    const u8* effectRecord = nullptr;
    // 1 when the data points into the stream.
    u32 attached = 0;

    // Reads the data; the first stream error is returned.
    ErrCode Read(CStream& primary);
    // Forgets the arrays and the effect record.
    void Release();
};

// A GPU particle effect asset: its data and, per emitter, a typed buffer of its 64 shape offsets ("GPU bsprite
// shape offsets"). A buffer the device refuses stays uncreated; the load still succeeds.
class CGPUParticleEffectResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGPUParticleEffectResource, CResource, false, "CGPUParticleEffectResource")
    ZYR_RESOURCE_ASSET_TYPES(1472166083ull, kAssetMaskPrimary)

public:
    explicit CGPUParticleEffectResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGPUParticleEffectResource() override;

    // Releases the buffers and forgets the data.
    void Unload() override;
    // Attaches the data and makes the shape offset buffers; 0 or the stream's error (nothing kept).
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    const SGPUParticleEffectData& GetData() const { return m_data; }
    const SGBufferRow& GetShapeOffsetBuffers() const { return m_shapeOffsets; }

private:
    SGPUParticleEffectData m_data;
    SGBufferRow m_shapeOffsets;
};
} // namespace NZyrEngine
