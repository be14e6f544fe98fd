#pragma once

#include "base/types.h"
#include "gs/draw_data_set.h"
#include "gs/mesh_data.h"
#include "numerics/matrix.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
class CGDrawCollector;
class CGDynamicInstanceResource;
class CGMaterial;
class CGMeshListResource;
class CGShaderSetInstance;
class CGStaticInstanceResource;

// Fields of a mesh record and of a sub-mesh record the mesh reads beyond those of the mesh data.
namespace NMeshRecord
{
constexpr u64 kMorphSet = 16;        // u32, ~0: no morphs
constexpr u64 kBlendShapeCount = 24; // u32
constexpr u64 kReferencePoint = 36;  // f32[3]: sort centre in the mesh's space
constexpr u64 kCascadeMask = 48;     // u32: bit i casts into cascade i; 0x80 (not all ones) casts nowhere
constexpr u64 kLightMapIndex = 52;   // u32
constexpr u64 kFlags = 76;           // u32
constexpr u64 kDrawDistance = 84;    // f32
constexpr u64 kQueueOrder = 104;     // u32, ~0: none
constexpr u64 kFadeDistances = 88;   // f32[4]: near start, near end, far start, far end (far end 0: no far fade)
constexpr u64 kBoxMin = 56;          // f32[3]: bounding box in the mesh's space
constexpr u64 kBoxMax = 108;         // f32[3]
} // namespace NMeshRecord
namespace NSubMeshRecord
{
constexpr u64 kLayerMask = 0;       // u64[4]
constexpr u64 kLayerThreshold = 32; // u64
constexpr u64 kMaterial = 40;       // u32
constexpr u64 kMainShaderSet = 44;  // u32
constexpr u64 kOptionalShaderSets = 48; // u32[4]: depth, second depth, prepass, second prepass (~0: none)
constexpr u64 kDrawParameters = 64; // u32[4]
constexpr u64 kFlags = 76;          // u32: 0x2000 lit per instance
constexpr u64 kDrawValue = 80;      // u32
constexpr u64 kSortValue = 84;      // f32
} // namespace NSubMeshRecord

// The names instanced draws bind their instance buffers under.
namespace NInstanceInputs
{
inline const CSymbol64 kVisibleIndices{CSymbol64::HashString("k_visibleindices")};
inline const CSymbol64 kInstanceData{CSymbol64::HashString("k_instancedata")};
inline const CSymbol64 kInstanceTypeData{CSymbol64::HashString("k_instancetype_data")};
inline const CSymbol64 kPrevTransforms{CSymbol64::HashString("k_instprevtransforms")};
inline const CSymbol64 kLodFadeAmounts{CSymbol64::HashString("k_instlodfadeamounts")};
inline const CSymbol64 kLodFadeOffsets{CSymbol64::HashString("k_instlodfadeoffsets")};
} // namespace NInstanceInputs

// Mesh flag bits the draw data sets take: 0x100 no main draws, 0x2 casts shadows, 0x1 alternate effects, 0x200
// second prepass; 0x40 is the set-up description's.
constexpr u32 kMeshFlagAlternateEffects = 0x1;
constexpr u32 kMeshFlagCastsShadows = 0x2;
constexpr u32 kMeshFlagDescription = 0x40;
constexpr u32 kMeshFlagNoMainDraws = 0x100;
constexpr u32 kMeshFlagSecondPrepass = 0x200;

// The blend shapes (morph targets) of a mesh as the mesh drives them: the GPU-side set is made elsewhere; the mesh
// hands it its weights as (weight, index) pairs and binds its output buffer to its draw data sets.
class IGBlendShapeSet
{
public:
    virtual ~IGBlendShapeSet() = default;
    // The view slot of the morphed vertices.
    virtual IGsView* const* GetOutputView() const = 0;
    // Replaces the active weights (count pairs) and uploads them.
    virtual void UploadWeights(const f32* weights, const u32* indices, u32 count) = 0;
};
// Makes a blend-shape set for vertexCount vertices and shapes from a morph buffer and its index buffer (null: none
// made); installed by the blend-shape service, null uninstalls.
using BlendShapeSetFactory = IGBlendShapeSet* (*)(u32 vertexCount, u32 shapeCount, const CGBuffer& morphBuffer,
                                                   const CGBuffer& morphIndexBuffer);
void SetBlendShapeSetFactory(BlendShapeSetFactory factory);

// The visibility layers of the viewports: one 256-bit mask per viewport.
struct SGLayerMaskTable
{
    const u64 (*masks)[4] = nullptr;
    u32 count = 0;
};
// Bit i for every table entry the set's layers match: threshold 0 nothing, 1 any shared bit, n at least n.
u32 MatchLayerMasks(const SGLayerMaskTable& table, const SGLayerMask& set);
// Whether an entry among those of viewportMask matches.
bool AnyLayerMatch(const SGLayerMaskTable& table, const SGLayerMask& set, u32 viewportMask);

// How a mesh is set up: its source (the first of mesh list, static instances, dynamic instance given), the
// materials and shader sets its sub-mesh records index, the resource blocks and the pass bytes.
struct SGMeshSetupDesc
{
    const CGMeshListResource* meshList = nullptr;
    const CGStaticInstanceResource* staticInstances = nullptr;
    const CGDynamicInstanceResource* dynamicInstance = nullptr;
    IGsView* const* ambientSpecular = nullptr;
    u32 packetValue = 0;
    CGMaterial* materials = nullptr;
    u64 materialCount = 0;
    CGShaderSetInstance* shaderSets = nullptr;
    u64 shaderSetCount = 0;
    IGsView* const* levelLights = nullptr;
    u64 meshIndex = 0;
    f32 sortOffset = 0.0f;
    u8 flag40 = 0;
    // Instanced draws (the second instancing form with pass byte B).
    u8 passA = 0;
    // Also: never sorted.
    u8 passB = 0;
    u8 passC = 0;
    u8 passThrough = 0;
    const CGBuffer* ownerBuffer = nullptr;
    const CGBuffer* lightingBuffer = nullptr;
    const CGBuffer* vertexBinding = nullptr;
};

// What the queue operations need of the frame: the collector, the world matrix (sort centres), the viewports'
// layers, the pass value and view bits, the camera distance, the cascade being drawn and whether it is the
// second cascade set.
struct SGMeshQueueContext
{
    CGDrawCollector* queue = nullptr;
    const CMatrix44* world = nullptr;
    const SGLayerMaskTable* layers = nullptr;
    u32 value = 0;
    u32 viewBits = 0;
    f32 distance = 0.0f;
    u32 cascade = 0;
    u32 secondSet = 0;
    // The renderer's cull record of the caster's box: the cascades whose frustum holds it draw its cascade draws
    // (-1: every cascade).
    i32 cullRecord = -1;
};

// The drawable form of one mesh of a mesh source: a draw data set per sub-mesh and, for meshes with blend shapes,
// their set and weights. Set-up errors come from the draw data sets and the morph check and leave the sets made so
// far for Release.
class CGMesh
{
public:
    CGMesh() = default;
    ~CGMesh() { (void)Release(); }
    CGMesh(const CGMesh&) = delete;
    CGMesh& operator=(const CGMesh&) = delete;

    ErrCode Setup(const SGMeshSetupDesc& desc);
    // Makes the blend-shape set through the installed factory and appends shapeCount zero weights.
    void CreateBlendShapes(u32 vertexCount, u32 shapeCount, const CGBuffer& morphBuffer,
                           const CGBuffer& morphIndexBuffer);
    // Binds the blend-shape output on a set; a code error naming the mesh when its material has no such input.
    ErrCode CheckMorphBinding(CGDrawDataSet& set);
    // Sends the weights with |w| > 2^-22 as (weight, index) pairs.
    void UploadBlendWeights();
    ErrCode Release();

    // The draw data set operations applied to every set in order (comparisons not forced).
    bool SetBuffer(CSymbol64 name, u32 stage, IGsView* const* view);
    void SetTexture(CSymbol64 name, u32 stage, IGsView* const* view);
    void SetIndirectArgs(IGsResource* buffer, u32 offset, u32 stride, u32 size);
    void SetInstanceCount(u32 count, u32 secondCount);
    void SetVisibilityLists(const u32* counts, u64 views);
    void SetIrradiance(IGsView* const* data);
    void SetLightMaps(IGsView* const* data);
    void SetAmbientSpecular(IGsView* const* data);

    // Main draws in the viewports of the mask (each set filtered by the layers); sorted meshes at the reference
    // point through the world matrix, or at the given centre.
    void QueueMain(const SGMeshQueueContext& context, u32 viewportMask);
    void QueueMainAt(const SGMeshQueueContext& context, u32 viewportMask, const CVector3& centre);
    void QueuePass(const SGMeshQueueContext& context);
    void QueueShadowCasters(const SGMeshQueueContext& context, u32 mask);

    u64 GetSetCount() const { return m_setCount; }
    CGDrawDataSet& GetSet(u64 i) const { return m_sets[i]; }
    bool IsSorted() const { return m_sorted != 0; }
    u32 GetFlags() const { return m_flags; }
    const SGMesh* GetRecord() const { return m_record; }
    IGBlendShapeSet* GetBlendShapes() const { return m_blendShapes.get(); }
    std::vector<f32>& GetBlendWeights() { return m_weights; }

private:
    u32 LayerFilter(const SGMeshQueueContext& context, const CGDrawDataSet& set, u32 mask) const;
    template <class Fn> void ForEachSet(Fn fn);

    const SGMesh* m_record = nullptr;
    std::unique_ptr<CGDrawDataSet[]> m_sets;
    std::unique_ptr<SGLayerMask[]> m_layers;
    u64 m_setCount = 0;
    std::vector<f32> m_weights;
    std::unique_ptr<IGBlendShapeSet> m_blendShapes;
    u32 m_sorted = 0;
    u32 m_flags = 0;
    u64 m_meshIndex = 0;
};
} // namespace NZyrEngine
