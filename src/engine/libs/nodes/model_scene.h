#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "nodes/scene_node_tables.h"
#include "numerics/vector.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
class CBitArray;
class CMatrix44;
struct SSceneRenderParams;

// One blend-shape weight handed to a mesh's blend-shape compute: the weight and its index among the mesh's
// weights.
struct SBlendShapeWeight
{
    f32 weight;
    u32 index;
};

// An axis-aligned box; empty while a minimum exceeds its maximum.
struct SSceneBox
{
    CVector3 minimum;
    CVector3 maximum;

    // The empty box: minimum +infinity, maximum -infinity.
    static SSceneBox Empty();
    // Grows the box to contain point.
    void Grow(const CVector3& point);
};

// The model bounding box shape of a scene asset: the symbol of its parent
// joint (the empty symbol when the asset names none) and the box's
// transform (translation, rotation, per-axis scale) in that joint's space.
struct SSceneBoxShape
{
    CSymbol64 parentJoint;
    CVector3 translation = {0.0f, 0.0f, 0.0f};
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 scale = {1.0f, 1.0f, 1.0f};
};

// One entry of a scene asset's locator lookup: a name symbol and the index of its record. A table of them is
// sorted by symbol (signed order) and may hold a run of equal symbols.
struct SSceneLocatorName
{
    u64 symbol;
    u32 record;
    u32 padding;
};

// The named frames and named points of a scene asset with their lookups.
// A frame record is 32 bytes whose position (3 x f32) sits at bytes 16-27; a
// point record is a 12-byte position.
struct SSceneLocators
{
    const u8* frames = nullptr;
    u64 frameCount = 0;
    const SSceneLocatorName* frameNames = nullptr;
    u64 frameNameCount = 0;
    const CVector3* points = nullptr;
    u64 pointCount = 0;
    const SSceneLocatorName* pointNames = nullptr;
    u64 pointNameCount = 0;
};

// The graphics scene of a model as the model sees it: a resource instance
// of a scene asset with its staged loading (direct, or through tasks that
// the model waits for), its init, shutdown and unload, the values the model
// reads and writes, and the per-frame and render operations the model
// forwards to. The graphics side derives its scene instance from it.
class CModelSceneInstance : public CResourceInstance
{
public:
    // Progress state of a load or init that failed.
    static constexpr u32 kProgressFailed = 11;
    // Shutdown state of a scene whose shutdown task has finished.
    static constexpr u32 kShutdownDone = 6;

    // Queues the task that loads asset (sets the loaded bit when done); 0 or an error code.
    virtual ErrCode QueueLoadTask(CSymbol64 asset) = 0;
    // Queues the task that initialises and activates the scene; 0 or an error code.
    virtual ErrCode QueueInitTask(u32 initFlag, u64 taskInitWord, f32 initValue) = 0;
    // Queues the task that shuts the scene down (clears the activated bit, shutdown state 6); 0 or an error code.
    virtual ErrCode QueueShutdownTask() = 0;
    // Queues the task that unloads the scene (clears the loaded bit); 0 or an error code.
    virtual ErrCode QueueUnloadTask() = 0;
    // Runs every init stage at once and activates the scene; taskInitWord is ignored. 0 or an error code.
    virtual ErrCode Init(u32 initFlag, u64 taskInitWord, f32 initValue) = 0;
    // The load-progress state (kProgressFailed when a load or init failed).
    virtual u32 GetProgressState() const = 0;
    // The shutdown state (kShutdownDone once shut down).
    virtual u32 GetShutdownState() const = 0;
    // Makes the scene a level's (its lights, reflection probes, static instances and visibility are loaded and
    // activated) rather than an actor's; the owner sets it before Load (a model from its actor option). The base
    // keeps nothing.
    virtual void SetLevelMode(bool level) { (void)level; }
    // Whether the owner casts shadows (the scene's shadow and cascade submissions skip it when not); the base
    // keeps nothing.
    virtual void SetCastsShadows(bool casts) { (void)casts; }
    // Stores the owner's broadcast symbol.
    virtual void SetOwnerBroadcast(CSymbol64 symbol) = 0;
    // The loaded scene asset's flag word (bit 0 animation, bit 1 physics, ...); 0 while not loaded.
    virtual u32 GetAssetFlags() const = 0;

    // Values of the loaded scene asset that the features read; the base stands for an asset without them.
    // The model bounding box shape, null when the asset names none.
    virtual const SSceneBoxShape* GetBoxShape() const { return nullptr; }
    // The skeleton binding data: the attach joints' name symbols, null when the asset has none.
    virtual const CArray<u64>* GetBindingData() const { return nullptr; }
    // The named frames and points; empty tables when the asset has none.
    virtual SSceneLocators GetLocators() const { return {}; }
    // The scene's materials as animated properties reach them. A scene without graphics content has none (the base
    // stands for it): nothing is bound to it.
    virtual bool HasMaterials() const { return false; }
    // The scene material of entry in material set (the scene asset's material set tables); -1 when the scene has
    // no such set or entry.
    virtual i64 GetSetMaterial(u32 set, u32 entry) const
    {
        (void)set;
        (void)entry;
        return -1;
    }
    // The byte offset of property in the parameter block of scene material (its name table, sorted by symbol);
    // -1 when the table does not list it or there is no such material.
    virtual i64 FindMaterialParameter(u64 material, CSymbol64 property) const
    {
        (void)material;
        (void)property;
        return -1;
    }
    // The asset symbol of scene material; the empty symbol when there is none.
    virtual CSymbol64 GetMaterialAsset(u64 material) const
    {
        (void)material;
        return CSymbol64();
    }
    // Writes a 32-bit value at byteOffset of scene material's parameter block; false (nothing written) past the
    // block or the materials.
    virtual bool WriteMaterialParameter(u64 material, u64 byteOffset, u32 value)
    {
        (void)material;
        (void)byteOffset;
        (void)value;
        return false;
    }
    // The scene's weighted masks, which the skinning feature makes from its skeleton's mask records, only on a
    // scene with materials that offers them (the base offers none: the records are skipped).
    virtual bool HasWeightedMasks() const { return false; }
    // Adds a mask of layers weights (all 0) over the mask asset, with the two words of its
    // flatten constants; *mask := its index. 0 or the set-up error (nothing added).
    virtual ErrCode AddWeightedMask(CSymbol64 asset, u32 layers, u32 parameterA, u32 parameterB, u32* mask)
    {
        (void)asset;
        (void)layers;
        (void)parameterA;
        (void)parameterB;
        *mask = ~0u;
        return kOk;
    }
    // Shows mask as the texture parameter named parameter of scene material (every permutation that reads it),
    // following the mask's texture from then on; false when there is no such mask, material or parameter.
    virtual bool BindWeightedMask(u32 mask, u64 material, CSymbol64 parameter)
    {
        (void)mask;
        (void)material;
        (void)parameter;
        return false;
    }
    // Gives mask this frame's weights (past its layer count ignored); it is redrawn when they changed. True when
    // the mask's texture changed (its own texture was made).
    virtual bool UpdateWeightedMask(u32 mask, const f32* weights, u32 count)
    {
        (void)mask;
        (void)weights;
        (void)count;
        return false;
    }
    // Releases every weighted mask (its texture and asset) and forgets them. 0 or the first error.
    virtual ErrCode ReleaseWeightedMasks() { return kOk; }
    // The per-view visibility mask and per-view result mask the visibility jobs last wrote; 0 when never seen.
    virtual u16 GetViewMask() const { return 0; }
    virtual u32 GetViewResultMask() const { return 0; }

    // The local bounding sphere (model space).
    const SSceneSphere& GetLocalSphere() const { return m_localSphere; }
    void SetLocalSphere(const SSceneSphere& sphere) { m_localSphere = sphere; }
    // The local axis-aligned box (model space).
    const SSceneBox& GetLocalBox() const { return m_localBox; }
    SSceneBox& GetLocalBox() { return m_localBox; }

    // Sets the world matrix; the previous matrix becomes the old current one, or with teleport the new one too.
    virtual void SetWorldMatrix(const CMatrix44& world, u32 teleport) = 0;
    // Advances the scene's animated items by seconds.
    virtual void UpdateAnimation(f32 seconds) = 0;
    // Advances the scene's particle systems and GPU particle effects by seconds with the joint matrices (or null).
    virtual void UpdateEffects(f32 seconds, const CMatrix44* jointMatrices) = 0;
    // The world-space bounding sphere.
    virtual const SSceneSphere* GetWorldBoundingSphere() const = 0;

    // Draw operations, each with the render job's parameters.
    virtual void RenderMain(const SSceneRenderParams* params) = 0;
    virtual void RenderShadow(const SSceneRenderParams* params, const void* light) = 0;
    virtual void RenderCascadeShadow(const SSceneRenderParams* params) = 0;
    // Shadow instance draw for light; *outDrew is non-zero when something was drawn.
    virtual void RenderShadowInstances(const SSceneRenderParams* params, const void* light, u32* outDrew) = 0;
    virtual void RenderLevel(const SSceneRenderParams* params) = 0;
    // Shadow mesh draw for light over the level-mesh bits; *outDrew is non-zero when something was drawn.
    virtual void RenderShadowMeshes(const SSceneRenderParams* params, const void* light, u32* outDrew,
                                    const CBitArray* levelMeshes) = 0;

    // Meshes of the scene.
    virtual u32 GetMeshCount() const = 0;
    // The blend-shape weights of a mesh and their count; null (count 0) when it has none.
    virtual const f32* GetBlendShapeWeights(u32 mesh, u32* count) const = 0;
    // Hands a mesh's significant weights to its blend-shape compute.
    virtual void SubmitBlendShapes(u32 mesh, const SBlendShapeWeight* weights, u32 count) = 0;
    // Sets the first count blend-shape weights of a mesh (the animation's outputs); the base has no meshes.
    virtual void SetBlendShapeWeights(u32 mesh, const f32* weights, u32 count)
    {
        (void)mesh;
        (void)weights;
        (void)count;
    }

private:
    SSceneSphere m_localSphere = {0.0f, 0.0f, 0.0f, 0.0f};
    SSceneBox m_localBox = SSceneBox::Empty();
};

// Makes and destroys the scene instances of models; the graphics side implements it.
class IModelSceneFactory
{
public:
    // A new, empty scene instance from the thread's current allocator; null when none can be made.
    virtual CModelSceneInstance* CreateScene() = 0;
    // Destroys a scene instance made by CreateScene, releasing whatever it still holds, and frees its memory.
    virtual void DestroyScene(CModelSceneInstance* scene) = 0;

protected:
    ~IModelSceneFactory() = default;
};

// The process's scene factory, null when none is installed (models are then made without a scene).
IModelSceneFactory* GetModelSceneFactory();
// Installs factory (or null) as the process's scene factory.
void SetModelSceneFactory(IModelSceneFactory* factory);
} // namespace NZyrEngine
