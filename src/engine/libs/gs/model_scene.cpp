/*
 * Wraps a loaded scene as a model instance and offers it through a factory. Load copies names,
 * binding and box shape out of the asset, Init activates the scene and takes its bounds, and
 * Deactivate and Unload undo these in turn. Without graphics the scene gets bounds only, and
 * material and render queries answer as if there were none. The Queue functions report a failure
 * and return kOk, leaving the outcome in the progress and shutdown state. Weighted masks are lent
 * to draw data by address, so they are detached before they are released.
 */
#include "gs/model_scene.h"

#include "containers/error.h"
#include "gs/draw_binding.h"
#include "gs/draw_data_set.h"
#include "gs/graphics_context.h"
#include "gs/mesh.h"
#include "gs/scene_services.h"
#include "gs/shader_set.h"
#include "gs/shape_list.h"
#include "numerics/geometry.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
// A locator list's name table as the model reads it: entries naming a record past the list are dropped, and the
// rest are ordered by symbol as signed numbers (equal symbols keep their stored order).
template <class T>
void CopyNames(const SSceneLocatorList<T>& list, std::vector<SSceneLocatorName>* out)
{
    out->clear();
    for (u64 i = 0; i < list.namelookup.Count(); ++i)
    {
        const SSceneLookupEntry& entry = list.namelookup[i];
        if (entry.Value() < list.list.Count())
            out->push_back({entry.Identifier(), static_cast<u32>(entry.Value()), 0});
    }
    std::stable_sort(out->begin(), out->end(), [](const SSceneLocatorName& a, const SSceneLocatorName& b) {
        // The cast puts symbols with the top bit set first: 0xFFFFFFFFFFFFFFFF compares as -1 and
        // comes before 1. A search over the table must compare the same way.
        return static_cast<i64>(a.symbol) < static_cast<i64>(b.symbol);
    });
}

CGModelSceneFactory gFactory;
} // namespace

CGModelScene::CGModelScene()
{
    m_scene.SetActor(true);
}

// Masks go first, because detaching them looks up the scene's meshes and materials. Deactivation
// and unloading follow in that order.
CGModelScene::~CGModelScene()
{
    // The owner shuts down and unloads first; what a failed run left is given back here.
    if (const ErrCode code = ReleaseWeightedMasks(); code != kOk)
        ReportError(code, kLogError);
    (void)Deactivate();
    (void)Unload(1);
}

void CGModelScene::SetLevelMode(bool level)
{
    // The mode decides what the loaded scene holds: it changes only between an unload and the next load.
    if (!m_scene.IsLoaded())
        m_scene.SetActor(!level);
}

ErrCode CGModelScene::Load(CSymbol64 asset, u32 flags)
{
    m_failed = false;
    m_shutdownState = 0;
    // Whether graphics are used is settled while no scene is loaded, so a repeated load cannot
    // change the mode of one already loaded. Without graphics the scene is loaded with flags 0.
    if (!m_scene.IsLoaded())
        m_graphicsLess = m_forceGraphicsLess || gContext.device == nullptr;
    if (const ErrCode code = m_scene.Load(asset, m_graphicsLess ? 0 : flags); code != kOk)
    {
        // The owner never unloads a scene whose load failed: what the failed load acquired goes back now.
        if (m_scene.IsLoaded())
            if (ErrCode unload = m_scene.Unload(1); unload != kOk)
                ReportError(unload, kLogError);
        return code;
    }
    TakeAssetValues();
    return FinishLoad();
}

ErrCode CGModelScene::Unload(u32 flags)
{
    // The scene is unloaded with flag 1, and the caller's flags reach the base class alone. A
    // failure returns early and leaves the copied asset values and the base state as they were.
    if (m_scene.IsLoaded())
        if (const ErrCode code = m_scene.Unload(1); code != kOk)
            return code;
    ForgetAssetValues();
    return CResourceInstance::Unload(flags);
}

ErrCode CGModelScene::Activate()
{
    return Init(0, 0, 0.0f);
}

ErrCode CGModelScene::Deactivate()
{
    if (m_scene.IsActivated())
        if (const ErrCode code = m_scene.Deactivate(); code != kOk)
            return code;
    m_shutdownState = kShutdownDone;
    return CResourceInstance::Deactivate();
}

ErrCode CGModelScene::Init(u32 initFlag, u64, f32 initValue)
{
    if (!IsLoaded())
        return ZYR_RAISE(kCodeError, "A model scene is initialised before it is loaded");
    m_shutdownState = 0;
    // Without graphics the scene is not activated, yet its bounds are applied, since TakeBounds
    // reads the scene's sphere next on either path.
    if (m_graphicsLess)
        m_scene.ApplyBounds();
    else if (const ErrCode code = m_scene.ActivateWith(static_cast<i32>(initFlag), initValue); code != kOk)
        return code;
    TakeBounds();
    return CResourceInstance::Activate();
}

ErrCode CGModelScene::QueueLoadTask(CSymbol64 asset)
{
    if (ErrCode code = Load(asset, 1); code != kOk)
    {
        ReportError(code, 8);
        // The failure is kept here rather than returned, and GetProgressState answers
        // kProgressFailed until the next Load clears it.
        m_failed = true;
    }
    return kOk;
}

ErrCode CGModelScene::QueueInitTask(u32 initFlag, u64 taskInitWord, f32 initValue)
{
    if (ErrCode code = Init(initFlag, taskInitWord, initValue); code != kOk)
    {
        ReportError(code, 8);
        m_failed = true;
    }
    return kOk;
}

ErrCode CGModelScene::QueueShutdownTask()
{
    if (ErrCode code = Deactivate(); code != kOk)
    {
        ReportError(code, 8);
        // The owner waits for the shutdown state: what could not be released stays until the scene is destroyed.
        m_shutdownState = kShutdownDone;
    }
    return kOk;
}

ErrCode CGModelScene::QueueUnloadTask()
{
    if (ErrCode code = Unload(1); code != kOk)
    {
        ReportError(code, 8);
        // The owner waits for the loaded bit to clear.
        ForgetAssetValues();
        (void)CResourceInstance::Unload(1);
    }
    return kOk;
}

u32 CGModelScene::GetProgressState() const
{
    return m_failed ? kProgressFailed : m_scene.GetActivationState();
}

IGRenderBuildModel* CGModelScene::GetRenderModel()
{
    return !m_graphicsLess && m_scene.GetActivationState() == kSceneActive ? &m_renderModel : nullptr;
}

void CGModelScene::UpdateEffects(f32 seconds, const CMatrix44* /*jointMatrices*/)
{
    if (!m_graphicsLess && m_scene.GetActivationState() == kSceneActive)
        m_scene.UpdateGpuParticleEffects(seconds);
}

// The material functions rest on this test and answer -1, a default symbol or false when it fails.
bool CGModelScene::HasMaterials() const
{
    return !m_graphicsLess && m_scene.GetActivationState() == kSceneActive;
}

i64 CGModelScene::GetSetMaterial(u32 set, u32 entry) const
{
    const SGSceneData* data = m_scene.GetData();
    if (!HasMaterials() || data == nullptr || set >= data->idlists.Count() || entry >= data->idlists[set].Count())
        return -1;
    const u64 material = data->idlists[set][entry].U64(0);
    return material < m_scene.GetMaterialCount() ? static_cast<i64>(material) : -1;
}

i64 CGModelScene::FindMaterialParameter(u64 material, CSymbol64 property) const
{
    const CGMaterial* instance = HasMaterials() ? m_scene.GetMaterial(material) : nullptr;
    return instance != nullptr ? instance->FindParameterOffset(property) : -1;
}

CSymbol64 CGModelScene::GetMaterialAsset(u64 material) const
{
    const SGSceneData* data = m_scene.GetData();
    return HasMaterials() && data != nullptr && material < data->materials.Count()
               ? CSymbol64(data->materials[material].U64(0))
               : CSymbol64();
}

bool CGModelScene::WriteMaterialParameter(u64 material, u64 byteOffset, u32 value)
{
    CGMaterial* instance = HasMaterials() ? m_scene.GetMaterial(material) : nullptr;
    return instance != nullptr && instance->WriteParameterWord(byteOffset, value);
}

bool CGModelScene::HasWeightedMasks() const
{
    const CGSceneServices* services = GetCurrentSceneServices();
    return HasMaterials() && services != nullptr && services->HasWeightedMasks();
}

// The index handed out is the entry's place in m_masks. Entries leave that list together in
// ReleaseWeightedMasks, so an index holds until then. On failure the caller sees ~0.
ErrCode CGModelScene::AddWeightedMask(CSymbol64 asset, u32 layers, u32 parameterA, u32 parameterB, u32* mask)
{
    *mask = ~0u;
    CGSceneServices* services = GetCurrentSceneServices();
    if (!HasWeightedMasks() || services == nullptr)
        return ZYR_RAISE(kCodeError, "A weighted mask is added to a model scene that offers none");
    auto entry = std::make_unique<SMaskEntry>();
    if (const ErrCode code = entry->mask.Init(&services->GetWeightedMasks(), layers, asset, parameterA, parameterB);
        code != kOk)
    {
        // A partly initialised mask is released here because its entry does not reach m_masks. An
        // error from the release is reported, so that the initialisation error is the one
        // returned.
        if (const ErrCode release = entry->mask.Release(); release != kOk)
            ReportError(release, kLogError);
        return code;
    }
    entry->view = entry->mask.GetTextureView();
    *mask = static_cast<u32>(m_masks.size());
    m_masks.push_back(std::move(entry));
    return kOk;
}

bool CGModelScene::BindWeightedMask(u32 mask, u64 material, CSymbol64 parameter)
{
    const CGMaterial* instance = HasMaterials() ? m_scene.GetMaterial(material) : nullptr;
    if (mask >= m_masks.size() || instance == nullptr)
        return false;
    // Searches the material's permutations and their stages until an input with this name turns up
    // whose kind comes before the buffer kinds. Without one, nothing is recorded and the caller
    // gets false.
    bool read = false;
    for (u64 p = 0; p < instance->GetPermutationCount() && !read; ++p)
    {
        const CGShaderSetInstance* set = instance->GetPermutation(p);
        const CGShaderSetData* data = set != nullptr ? set->GetData() : nullptr;
        for (u32 stage = 0; data != nullptr && stage < kShaderSetStageCount && !read; ++stage)
        {
            const SStoredArray inputs = data->GetInputs(stage);
            for (u64 i = 0; i < inputs.count && !read; ++i)
            {
                SGShaderInputEntry entry;
                std::memcpy(&entry, inputs.At(i, sizeof entry), sizeof entry);
                read = entry.inputName == parameter.Value() && entry.type < kBindingKindFirstBuffer;
            }
        }
    }
    if (!read)
        return false;
    // The binding is recorded so that ReleaseWeightedMasks can detach it. The draw data gets the
    // address of the entry's view, which stays put when m_masks grows because each entry is a
    // separate allocation.
    m_maskBindings.push_back({mask, material, parameter});
    PointMaterialInput(material, parameter, &m_masks[mask]->view);
    return true;
}

bool CGModelScene::UpdateWeightedMask(u32 mask, const f32* weights, u32 count)
{
    if (mask >= m_masks.size())
        return false;
    SMaskEntry& entry = *m_masks[mask];
    const bool changed = entry.mask.Update(weights, count);
    // The address of this view was given to the draw data at binding, so the view is refreshed in
    // place.
    entry.view = entry.mask.GetTextureView();
    return changed;
}

ErrCode CGModelScene::ReleaseWeightedMasks()
{
    // Inputs are pointed at null first, since the draw data was given addresses inside the entries
    // that m_masks.clear() frees.
    for (const SMaskBinding& binding : m_maskBindings)
        PointMaterialInput(binding.material, binding.parameter, nullptr);
    m_maskBindings.clear();
    ErrCode first = kOk;
    for (std::unique_ptr<SMaskEntry>& entry : m_masks)
        if (const ErrCode code = entry->mask.Release(); code != kOk)
        {
            // The loop goes on after a failed release: the first error is returned and later ones
            // are reported.
            if (first == kOk)
                first = code;
            else
                ReportError(code, kLogError);
        }
    m_masks.clear();
    return first;
}

void CGModelScene::PointMaterialInput(u64 material, CSymbol64 parameter, IGsView* const* slot)
{
    const CGMaterial* instance = m_scene.GetMaterial(material);
    if (instance == nullptr)
        return;
    for (u64 m = 0; m < m_scene.GetMeshCount(); ++m)
    {
        CGMesh& mesh = m_scene.GetMesh(m);
        for (u64 s = 0; s < mesh.GetSetCount(); ++s)
        {
            CGDrawDataSet& set = mesh.GetSet(s);
            // A material is matched by its instance pointer. Sets whose main draw data is not in
            // use are passed over before their binding is read.
            if (!set.IsMainInUse() || set.GetMainBinding().GetMaterial() != instance)
                continue;
            for (u32 stage = 0; stage < kShaderSetStageCount; ++stage)
                (void)set.SetBuffer(parameter, stage, slot);
        }
    }
}

u32 CGModelScene::GetAssetFlags() const
{
    const SGSceneData* data = m_scene.GetData();
    return IsLoaded() && data != nullptr ? data->word1 : 0;
}

SSceneLocators CGModelScene::GetLocators() const
{
    // The result borrows pointers into the asset data and the name vectors, so it must not be used
    // after an unload. Without a loaded scene it is returned with its default values.
    SSceneLocators out;
    const SGSceneData* data = m_scene.GetData();
    if (!IsLoaded() || data == nullptr)
        return out;
    // A stored transform is 32 bytes with its translation at byte 16: the model's frame record.
    static_assert(sizeof(CTransform) == 32 && offsetof(CTransform, translation) == 16);
    const CArray<CTransform>& frames = data->locators.transformlist.list;
    out.frames = reinterpret_cast<const u8*>(frames.Data());
    out.frameCount = frames.Count();
    out.frameNames = m_frameNames.data();
    out.frameNameCount = m_frameNames.size();
    out.points = data->locators.pointlist.list.Data();
    out.pointCount = data->locators.pointlist.list.Count();
    out.pointNames = m_pointNames.data();
    out.pointNameCount = m_pointNames.size();
    return out;
}

void CGModelScene::SetWorldMatrix(const CMatrix44& world, u32 teleport)
{
    m_scene.SetTransform(world, teleport != 0);
    const CSphere& sphere = m_scene.GetWorldSphere();
    m_worldSphere = {sphere.centre.x, sphere.centre.y, sphere.centre.z, sphere.radius};
}

void CGModelScene::TakeAssetValues()
{
    const SGSceneData& data = *m_scene.GetData();
    // Clears first so that a repeated load does not add the same names twice.
    m_binding.Clear();
    for (u64 i = 0; i < data.ids8.Count(); ++i)
    {
        const u64 name = data.ids8[i].U64(0);
        m_binding.Add(&name);
    }
    m_hasBoxShape = false;
    if (data.boundsshape != kSceneNoBoundsShape)
        if (const u8* body = FindBoxShape(data.GetShapeList(), data.boundsshape); body != nullptr)
        {
            m_hasBoxShape = true;
            m_boxShape.parentJoint = CSymbol64(data.symbol);
            // The body holds three runs without gaps: 12 bytes of translation at 8, 16 of rotation
            // at 20 and 12 of scale at 36, ending at 48. They are copied as bytes, so the body
            // needs no alignment.
            std::memcpy(&m_boxShape.translation, body + 8, 12);
            std::memcpy(&m_boxShape.rotation, body + 20, 16);
            std::memcpy(&m_boxShape.scale, body + 36, 12);
        }
    CopyNames(data.locators.transformlist, &m_frameNames);
    CopyNames(data.locators.pointlist, &m_pointNames);
}

void CGModelScene::ForgetAssetValues()
{
    m_binding.Free();
    m_hasBoxShape = false;
    m_boxShape = SSceneBoxShape{};
    m_frameNames.clear();
    m_pointNames.clear();
}

void CGModelScene::TakeBounds()
{
    const CSphere& local = m_scene.GetLocalSphere();
    SetLocalSphere({local.centre.x, local.centre.y, local.centre.z, local.radius});
    SSceneBox& box = GetLocalBox();
    // The box starts empty so that nothing from an earlier activation remains. Without a box shape
    // it stays that way, and the sphere alone carries the bounds.
    box = SSceneBox::Empty();
    if (!m_hasBoxShape)
        return;
    CAabb around = CAabb::Empty();
    CAabb::ExtendByOrientedBox(COrientedBox{m_boxShape.translation, m_boxShape.rotation, m_boxShape.scale}, &around);
    box.Grow(around.min);
    box.Grow(around.max);
}

// The scenes come from the global heap rather than the thread's current allocator: a model may be destroyed under
// another allocator than the one it was made under, and the pair must agree.
CModelSceneInstance* CGModelSceneFactory::CreateScene()
{
    // The nothrow form gives null when memory runs out, so the caller must test the result.
    return new (std::nothrow) CGModelScene();
}

void CGModelSceneFactory::DestroyScene(CModelSceneInstance* scene)
{
    delete scene;
}

void CGModelSceneFactory::Install()
{
    SetModelSceneFactory(&gFactory);
}

void CGModelSceneFactory::Uninstall()
{
    // Clears the factory only if it is still this one, so another installed later stays in place.
    if (GetModelSceneFactory() == &gFactory)
        SetModelSceneFactory(nullptr);
}
} // namespace NZyrEngine
