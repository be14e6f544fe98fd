#pragma once

#include "containers/presence_type.h"
#include "gs/mesh_data.h"
#include "resource/resource.h"

#include <vector>

namespace NZyrEngine
{
class CGMeshListResource;
class CGStaticInstanceResource;
class CGDynamicInstanceResource;

// The geometry of a movable object: mesh data with its buffers, and the asset symbols of the materials and shader
// sets its instance loads. Stored as the mesh data followed by two counted arrays of u64.
class CGDynamicInstanceResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGDynamicInstanceResource, CResource, false, "CGDynamicInstanceResource")
    ZYR_RESOURCE_ASSET_TYPES(1470071846ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGDynamicInstanceResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGDynamicInstanceResource() override;

    // Releases the buffers and clears the mesh data (the symbol arrays stay attached).
    void Unload() override;
    // Reads and checks the data; with a GPU block, makes the stream buffers. 0 or an error (nothing kept then).
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
    // Fills view entries 0-7 for mesh i (never the constant buffer).
    void GetMesh(u64 i, SGMeshView* view) const { m_buffers.GetMesh(m_data, i, view); }

    const SGMeshData& GetData() const { return m_data; }
    const CGMeshBuffers& GetBuffers() const { return m_buffers; }
    const CArray<SStoredRecord<8>>& GetMaterials() const { return m_materials; }
    const CArray<SStoredRecord<8>>& GetShaderSets() const { return m_shaderSets; }

private:
    SGMeshData m_data;
    CArray<SStoredRecord<8>> m_materials{32};
    CArray<SStoredRecord<8>> m_shaderSets{32};
    CGMeshBuffers m_buffers;
};

// The draw-data builder's record of one draw (232 bytes); built by the builder, default records are zero.
struct SGDrawRecord
{
    u8 bytes[232] = {};
};

// What the draw-data builder is asked to build for one mesh of a static instance.
struct SGMeshDrawRequest
{
    const CGMeshListResource* meshList = nullptr;
    const CGStaticInstanceResource* staticInstance = nullptr;
    const CGDynamicInstanceResource* dynamicInstance = nullptr;
    u64 meshIndex = 0;
    u32 instanceValue = 0;
    // The instance's bit of the flag words (0 or 1).
    u32 instanceFlag = 0;
    u32 sharedValue = 0;
    u8 position[12] = {};
    IGsView* instanceView = nullptr;
    const void* probeBinding = nullptr;
    // The scene's fields the builder copies (materials, permutations, transforms, passes).
    const void* scene = nullptr;
};

// The scene's side of building static instance draws: the output array, the probe binding (null: the scene has no
// probe data, the default one is used) and the scene's own fields.
struct SGStaticInstanceDrawContext
{
    CArray<SGDrawRecord>* draws = nullptr;
    const void* probeBinding = nullptr;
    const void* defaultProbeBinding = nullptr;
    const void* scene = nullptr;
};

// The draw-data builder for static instances: fills a record from a request. 0 or an error.
using StaticInstanceDrawBuilder = ErrCode (*)(SGDrawRecord* out, const SGMeshDrawRequest& request);
// Installs the builder BuildInstanceDraws calls (null: none; building then makes the requests only).
void SetStaticInstanceDrawBuilder(StaticInstanceDrawBuilder builder);

// The fixed geometry of a level: one mesh per static instance with per-instance values and flag bits, an offsets
// buffer of one 32-byte record per instance (each seen through its own view) and a data buffer. Every index,
// count and byte range is checked at load; a bad asset fails with a data error and makes no GPU object.
class CGStaticInstanceResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGStaticInstanceResource, CResource, false, "CGStaticInstanceResource")
    ZYR_RESOURCE_ASSET_TYPES(1475884277ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    static constexpr u32 kOffsetsRecordBytes = 32;

    explicit CGStaticInstanceResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGStaticInstanceResource() override;

    // Releases buffers and views, clears the meshes and forgets the instance values.
    void Unload() override;
    // Reads and checks the data; with a GPU block, makes the mesh buffers, the offsets buffer with a view per
    // instance, and the data buffer when its size is not 0. 0 or an error (nothing kept then).
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
    // Fills view entries 0-7 for mesh i (never the constant buffer).
    void GetMesh(u64 i, SGMeshView* view) const { m_buffers.GetMesh(m_meshes, i, view); }
    // True while the resource has instance values.
    bool HasInstances() const { return !m_instanceValues.IsEmpty(); }
    // Builds the draws of instances [first, first + budget) below the mesh count into the context's draw array
    // (the call with first 0 appends one default record per mesh first). 0 or the builder's first error.
    ErrCode BuildInstanceDraws(const SGStaticInstanceDrawContext& context, u64 first, u64 budget,
                               const SStoredRecord<12>* positions, u64 positionCount) const;
    // The flag bit of instance i.
    u32 GetInstanceFlag(u64 i) const;

    const SGMeshData& GetMeshData() const { return m_meshes; }
    // The instance arrays the static instance set reads (their meaning is the set's): per-instance positions,
    // fade ramp rows, fade parents, fade group indices, the fade entry count, per-row first instances and
    // reference positions, per-instance cascade bytes, visibility bits and fade indices, and the closing values.
    const CArray<SStoredRecord<16>>& GetPositions() const { return m_headerA; }
    const CArray<SStoredRecord<16>>& GetFadeRamps() const { return m_headerB; }
    const CArray<SStoredRecord<12>>& GetFadeParents() const { return m_headerC; }
    const CArray<SStoredRecord<2>>& GetFadeGroups() const { return m_headerD; }
    u64 GetFadeEntryCount() const { return m_headerValue; }
    const CArray<SStoredRecord<4>>& GetRowFirsts() const { return m_array8; }
    const CArray<SStoredRecord<12>>& GetReferencePositions() const { return m_array9; }
    const CArray<SStoredRecord<1>>& GetCascadeBytes() const { return m_array10; }
    const CArray<SStoredRecord<2>>& GetVisibilityBits() const { return m_array11; }
    const CArray<SStoredRecord<4>>& GetFadeIndices() const { return m_array12; }
    u32 GetClosingValue(u32 i) const { return i < 6 ? m_values[i] : 0; }
    const CGMeshBuffers& GetBuffers() const { return m_buffers; }
    const CGBuffer& GetOffsetsBuffer() const { return m_offsetsBuffer; }
    const CGBuffer& GetDataBuffer() const { return m_dataBuffer; }
    u64 GetInstanceViewCount() const { return m_instanceViews.size(); }
    IGsView* GetInstanceView(u64 i) const { return m_instanceViews[i]; }
    // The slot holding instance i's view (draws keep the slot), or null past the views.
    IGsView* const* GetInstanceViewSlot(u64 i) const
    {
        return i < m_instanceViews.size() ? &m_instanceViews[i] : nullptr;
    }

private:
    // Reads the stored data; the first stream error.
    ErrCode Read(CStream& stream);
    // Checks the instance arrays and buffer ranges against the meshes and the GPU block.
    ErrCode Validate() const;

    CArray<SStoredRecord<16>> m_headerA{32};
    CArray<SStoredRecord<16>> m_headerB{32};
    CArray<SStoredRecord<12>> m_headerC{32};
    CArray<SStoredRecord<2>> m_headerD{32};
    u64 m_headerValue = 0;
    SGMeshData m_meshes;
    CArray<SStoredRecord<4>> m_instanceValues{32};
    CArray<SStoredRecord<4>> m_array8{32};
    CArray<SStoredRecord<12>> m_array9{32};
    CArray<SStoredRecord<1>> m_array10{32};
    CArray<SStoredRecord<2>> m_array11{32};
    CArray<SStoredRecord<4>> m_array12{32};
    CArray<SStoredRecord<4>> m_instanceFlags{32};
    // Shared draw value, draw value, data buffer offset and size, offsets buffer offset, one unread value.
    u32 m_values[6] = {};
    CGMeshBuffers m_buffers;
    CGBuffer m_offsetsBuffer;
    std::vector<IGsView*> m_instanceViews;
    CGBuffer m_dataBuffer;
};
} // namespace NZyrEngine
