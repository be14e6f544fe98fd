/*
 * Lets model scene code run without a renderer by answering from a table of registered asset
 * values. The factory owns the table and each scene it creates points to it; Load looks the asset
 * up there, and the getters then report from the entry found. The queued operations do their work
 * inside the call, so their results are ready on return. Rendering and animation calls do nothing,
 * while pushed world matrices are kept for a test to inspect.
 */
#pragma once

#include "containers/array.h"
#include "containers/error.h"
#include "nodes/model_scene.h"
#include "numerics/matrix.h"

#include <map>
#include <vector>

namespace NZyrEngine
{
// The scene-asset values a headless test scene reports for one asset symbol.
struct SHeadlessSceneAsset
{
    u32 flags = 0;
    bool hasBoxShape = false;
    SSceneBoxShape boxShape;
    std::vector<u64> bindingNames;
    // Named frames (32-byte records, position at bytes 16-27) and points, with their sorted lookups.
    std::vector<u8> frames;
    std::vector<SSceneLocatorName> frameNames;
    std::vector<CVector3> points;
    std::vector<SSceneLocatorName> pointNames;
};

// A graphics scene for runs without graphics: loads and inits at once,
// reports the values registered for its asset, fails the load of an asset
// that was never registered and records the world matrices pushed to it.
class CHeadlessScene : public CModelSceneInstance
{
public:
    // The table is referenced, not copied, so it must outlive the scene.
    explicit CHeadlessScene(const std::map<u64, SHeadlessSceneAsset>* assets) : m_assets(assets) {}

    ErrCode Load(CSymbol64 asset, u32) override
    {
        // An unknown asset returns an error before m_asset or m_binding is changed.
        const auto found = m_assets->find(asset.Value());
        if (found == m_assets->end())
            return ZYR_RAISE(kDataError, "No headless scene asset %s", CSymbol64::ToString(asset));
        // Points into the map; std::map keeps its elements in place, so registering further assets
        // later leaves this pointer valid.
        m_asset = &found->second;
        // Cleared first so that a repeated load does not append: loading an asset with 3 names
        // twice leaves 3, not 6.
        m_binding.Clear();
        for (u64 name : m_asset->bindingNames)
            m_binding.Add(name);
        return FinishLoad();
    }
    ErrCode Unload(u32 flags) override
    {
        // From here the asset getters fall back to their empty answers: flags 0, no box shape, no
        // locators.
        m_asset = nullptr;
        return CResourceInstance::Unload(flags);
    }
    // Loads before returning, so the caller gets the load's own error code.
    ErrCode QueueLoadTask(CSymbol64 asset) override { return Load(asset, 1); }
    ErrCode QueueInitTask(u32, u64, f32) override { return Activate(); }
    ErrCode QueueShutdownTask() override
    {
        // Set at once, so a caller polling GetShutdownState sees the shutdown finished on its
        // first look.
        shutdown = kShutdownDone;
        return CResourceInstance::Deactivate();
    }
    ErrCode QueueUnloadTask() override { return Unload(1); }
    ErrCode Init(u32, u64, f32) override { return Activate(); }
    u32 GetProgressState() const override { return 0; }
    u32 GetShutdownState() const override { return shutdown; }
    void SetOwnerBroadcast(CSymbol64) override {}
    u32 GetAssetFlags() const override { return m_asset != nullptr ? m_asset->flags : 0; }
    const SSceneBoxShape* GetBoxShape() const override
    {
        return m_asset != nullptr && m_asset->hasBoxShape ? &m_asset->boxShape : nullptr;
    }
    // An asset without binding names is reported as null, not as an empty array.
    const CArray<u64>* GetBindingData() const override { return m_binding.IsEmpty() ? nullptr : &m_binding; }
    // The result holds pointers into the asset's vectors, so it is valid only until those vectors
    // are changed or destroyed.
    SSceneLocators GetLocators() const override
    {
        SSceneLocators out;
        if (m_asset == nullptr)
            return out;
        out.frames = m_asset->frames.data();
        // Whole 32-byte records only: 96 bytes give 3 frames, and 70 bytes give 2.
        out.frameCount = m_asset->frames.size() / 32;
        out.frameNames = m_asset->frameNames.data();
        out.frameNameCount = m_asset->frameNames.size();
        out.points = m_asset->points.data();
        out.pointCount = m_asset->points.size();
        out.pointNames = m_asset->pointNames.data();
        out.pointNameCount = m_asset->pointNames.size();
        return out;
    }
    u16 GetViewMask() const override { return viewMask; }
    u32 GetViewResultMask() const override { return viewResultMask; }
    void SetWorldMatrix(const CMatrix44& world, u32) override
    {
        lastWorld = world;
        // Counts every push, including one that repeats the same matrix.
        ++worldPushes;
    }
    void UpdateAnimation(f32) override {}
    void UpdateEffects(f32, const CMatrix44*) override {}
    const SSceneSphere* GetWorldBoundingSphere() const override { return &worldSphere; }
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

    u16 viewMask = 0;
    u32 viewResultMask = 0;
    u32 shutdown = 0;
    u32 worldPushes = 0;
    CMatrix44 lastWorld = {};
    // Set by the test; SetWorldMatrix does not move it.
    SSceneSphere worldSphere = {0.0f, 0.0f, 0.0f, 0.0f};

private:
    const std::map<u64, SHeadlessSceneAsset>* m_assets;
    // Null before the first successful Load and after Unload, which is why the getters test it.
    const SHeadlessSceneAsset* m_asset = nullptr;
    CArray<u64> m_binding;
};

// Makes headless scenes over one table of registered assets; counts the scenes alive.
class CHeadlessSceneFactory : public IModelSceneFactory
{
public:
    CModelSceneInstance* CreateScene() override
    {
        ++alive;
        // Each scene shares this factory's table, so the factory must outlive the scenes it makes.
        return new CHeadlessScene(&assets);
    }
    // Scenes must be released here rather than deleted directly, or alive would stay too high.
    void DestroyScene(CModelSceneInstance* scene) override
    {
        --alive;
        delete scene;
    }

    // Keyed by the asset symbol's Value(), the key Load searches with.
    std::map<u64, SHeadlessSceneAsset> assets;
    int alive = 0;
};
} // namespace NZyrEngine
