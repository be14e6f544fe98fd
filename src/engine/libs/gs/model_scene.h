#pragma once

#include "gs/graphics_scene.h"
#include "gs/scene_render_model.h"
#include "gs/weighted_masks.h"
#include "nodes/model_scene.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
// A model's graphics scene: a CGScene in actor mode (level mode when its owner asks, SetLevelMode) behind the
// model's view of its scene. With a graphics device it loads the scene asset and its companions and activates
// them; graphics-less (no device, or SetGraphicsLess) it acquires only the scene asset and its activation only sets
// the bounds. The model's values come from the scene
// data: the asset flags from word1, the skeleton binding (the attach joints' name symbols) from ids8, the bounding
// box shape from boundsshape with its parent joint in symbol, the named frames and points from the locators'
// transform and point lists (the scene writer documents these words). The queued forms run at once on the calling
// thread: a failure is reported and shows as kProgressFailed, as a failed scene job would. The per-frame and draw
// operations other than the effects' step do nothing yet;
// the render build reaches the scene through GetRenderModel.
//
// Weighted masks are offered while the scene is active with graphics and the canvas's scene services have their
// mask manager. A mask is bound by pointing every draw binding of the meshes drawn with the material at the
// mask's view slot under the parameter's name; the slot follows the mask's texture (its class's blank one until
// the weights first change, then its own), so the draws need no new preparation. Releasing the masks points the
// bindings back at what their preparation resolved.
class CGModelScene final : public CModelSceneInstance
{
public:
    CGModelScene();
    // Gives back whatever the scene still holds.
    ~CGModelScene() override;

    ErrCode Load(CSymbol64 asset, u32 flags) override;
    ErrCode Unload(u32 flags) override;
    // Init(0, 0, 0).
    ErrCode Activate() override;
    ErrCode Deactivate() override;

    ErrCode QueueLoadTask(CSymbol64 asset) override;
    ErrCode QueueInitTask(u32 initFlag, u64 taskInitWord, f32 initValue) override;
    ErrCode QueueShutdownTask() override;
    ErrCode QueueUnloadTask() override;
    // Activates the scene with (initFlag, initValue) (graphics-less: only its bounds), then takes the local sphere
    // and box; the first error.
    ErrCode Init(u32 initFlag, u64 taskInitWord, f32 initValue) override;
    // kProgressFailed after a failed queued load or init, else the scene's activation state.
    u32 GetProgressState() const override;
    u32 GetShutdownState() const override { return m_shutdownState; }
    // Loads without graphics even with a device (as a server reads a model); ignored while loaded.
    void SetGraphicsLess(bool graphicsLess)
    {
        if (!m_scene.IsLoaded())
            m_forceGraphicsLess = graphicsLess;
    }
    // A level's scene loads and activates as a level, any other as an actor; ignored while loaded.
    void SetLevelMode(bool level) override;
    void SetCastsShadows(bool casts) override { m_scene.SetCastsShadows(casts); }
    void SetOwnerBroadcast(CSymbol64 symbol) override { m_ownerBroadcast = symbol; }
    u32 GetAssetFlags() const override;
    const SSceneBoxShape* GetBoxShape() const override { return m_hasBoxShape ? &m_boxShape : nullptr; }
    const CArray<u64>* GetBindingData() const override { return m_binding.IsEmpty() ? nullptr : &m_binding; }
    SSceneLocators GetLocators() const override;
    // Materials while active with graphics; the material sets are the scene data's id lists, each entry a scene
    // material index (the scene writer documents the lists).
    bool HasMaterials() const override;
    i64 GetSetMaterial(u32 set, u32 entry) const override;
    i64 FindMaterialParameter(u64 material, CSymbol64 property) const override;
    CSymbol64 GetMaterialAsset(u64 material) const override;
    bool WriteMaterialParameter(u64 material, u64 byteOffset, u32 value) override;
    bool HasWeightedMasks() const override;
    ErrCode AddWeightedMask(CSymbol64 asset, u32 layers, u32 parameterA, u32 parameterB, u32* mask) override;
    // False also when no permutation of the material's shader sets reads a texture named parameter.
    bool BindWeightedMask(u32 mask, u64 material, CSymbol64 parameter) override;
    bool UpdateWeightedMask(u32 mask, const f32* weights, u32 count) override;
    ErrCode ReleaseWeightedMasks() override;
    u32 GetWeightedMaskCount() const { return static_cast<u32>(m_masks.size()); }
    // Mask i and the view slot its bindings read (null past the count).
    const CGWeightedMask* GetWeightedMask(u32 i) const { return i < m_masks.size() ? &m_masks[i]->mask : nullptr; }
    IGsView* const* GetWeightedMaskSlot(u32 i) const { return i < m_masks.size() ? &m_masks[i]->view : nullptr; }

    void SetWorldMatrix(const CMatrix44& world, u32 teleport) override;
    void UpdateAnimation(f32) override {}
    // Active with graphics: the scene's GPU particle effects follow it and advance by seconds (joints unused).
    void UpdateEffects(f32 seconds, const CMatrix44* jointMatrices) override;
    const SSceneSphere* GetWorldBoundingSphere() const override { return &m_worldSphere; }
    void RenderMain(const SSceneRenderParams*) override {}
    void RenderShadow(const SSceneRenderParams*, const void*) override {}
    void RenderCascadeShadow(const SSceneRenderParams*) override {}
    void RenderShadowInstances(const SSceneRenderParams*, const void*, u32*) override {}
    void RenderLevel(const SSceneRenderParams*) override {}
    void RenderShadowMeshes(const SSceneRenderParams*, const void*, u32*, const CBitArray*) override {}
    u32 GetMeshCount() const override { return 0; }
    const f32* GetBlendShapeWeights(u32, u32* count) const override
    {
        *count = 0;
        return nullptr;
    }
    void SubmitBlendShapes(u32, const SBlendShapeWeight*, u32) override {}

    // The graphics scene behind the model's view.
    CGScene& GetScene() { return m_scene; }
    // The render build's model of the scene while it is active with graphics; null while it is inactive or
    // graphics-less (nothing of it can be drawn then).
    IGRenderBuildModel* GetRenderModel();
    bool IsGraphicsLess() const { return m_graphicsLess; }
    CSymbol64 GetOwnerBroadcast() const { return m_ownerBroadcast; }

private:
    // Copies the model's values out of the loaded scene data.
    void TakeAssetValues();
    void ForgetAssetValues();
    // The local sphere and box from the scene's bounds and bounds shape.
    void TakeBounds();
    // Points the named input of every binding of the meshes drawn with material at slot (null: back to what the
    // bindings' preparation resolved).
    void PointMaterialInput(u64 material, CSymbol64 parameter, IGsView* const* slot);

    // A mask and the view slot its bindings read; kept at one address while the bindings point at it.
    struct SMaskEntry
    {
        CGWeightedMask mask;
        IGsView* view = nullptr;
    };
    struct SMaskBinding
    {
        u32 mask;
        u64 material;
        CSymbol64 parameter;
    };

    CGScene m_scene;
    CGSceneRenderModel m_renderModel{&m_scene};
    // Chosen at each load: forced, or no graphics device.
    bool m_graphicsLess = false;
    bool m_forceGraphicsLess = false;
    bool m_failed = false;
    u32 m_shutdownState = 0;
    CSymbol64 m_ownerBroadcast;
    bool m_hasBoxShape = false;
    SSceneBoxShape m_boxShape;
    CArray<u64> m_binding;
    std::vector<SSceneLocatorName> m_frameNames;
    std::vector<SSceneLocatorName> m_pointNames;
    SSceneSphere m_worldSphere = {0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<std::unique_ptr<SMaskEntry>> m_masks;
    std::vector<SMaskBinding> m_maskBindings;
};

// Makes CGModelScenes (from the global heap); Install makes the process's model scene factory one of them
// (Uninstall removes it when it is still the installed one).
class CGModelSceneFactory final : public IModelSceneFactory
{
public:
    CModelSceneInstance* CreateScene() override;
    void DestroyScene(CModelSceneInstance* scene) override;

    static void Install();
    static void Uninstall();
};
} // namespace NZyrEngine
