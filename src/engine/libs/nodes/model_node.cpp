/*
 * Connects a model node to its graphics scene instance and its features. The constructor takes the
 * scene from the installed factory, and features are kept twice: by slot for lookup and in install
 * order for unloading and destruction. Each frame, Simulation advances features and then the
 * scene's animation, while SimulationAfter pushes the world matrix before updating the scene's
 * effects. The scene may be null when no factory was installed, so the operations test for it.
 */
#include "nodes/model_node.h"

#include "containers/error.h"
#include "memory/scratch_array.h"
#include "os/frame_clock.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
constinit std::atomic<IModelSceneFactory*> g_sceneFactory{nullptr};

// Blend-shape weights at or below this magnitude (2^-22) are not submitted.
constexpr f32 kBlendShapeEpsilon = 1.0f / 4194304.0f;

// A 3x4 matrix widened to 4x4 with the fourth column (0, 0, 0, 1).
void Widen(const CMatrix34& in, CMatrix44* out)
{
    // Both matrices are stored row by row, with the translation in row 3. For row 3, column 2,
    // in.m[11] goes to out->m[14], and out->m[15] becomes 1.
    for (int row = 0; row < 4; ++row)
    {
        for (int column = 0; column < 3; ++column)
            out->m[row * 4 + column] = in.m[row * 3 + column];
        out->m[row * 4 + 3] = row == 3 ? 1.0f : 0.0f;
    }
}
} // namespace

SSceneBox SSceneBox::Empty()
{
    // The box starts inverted, so the first Grow sets both corners: growing by (2, 3, 4) makes
    // minimum and maximum (2, 3, 4). Until then minimum is greater than maximum.
    const f32 inf = std::numeric_limits<f32>::infinity();
    return SSceneBox{{inf, inf, inf}, {-inf, -inf, -inf}};
}

void SSceneBox::Grow(const CVector3& point)
{
    // fmin and fmax return the other operand when one is NaN, so a NaN coordinate leaves the
    // bounds unchanged.
    minimum = {std::fmin(minimum.x, point.x), std::fmin(minimum.y, point.y), std::fmin(minimum.z, point.z)};
    maximum = {std::fmax(maximum.x, point.x), std::fmax(maximum.y, point.y), std::fmax(maximum.z, point.z)};
}

IModelSceneFactory* GetModelSceneFactory()
{
    return g_sceneFactory.load(std::memory_order_acquire);
}

void SetModelSceneFactory(IModelSceneFactory* factory)
{
    g_sceneFactory.store(factory, std::memory_order_release);
}

CModel::CModel(u32 plainNode, const CPresenceInit& init)
    : CNode3D(init), m_sceneFactory(GetModelSceneFactory()), m_modelFlags(plainNode != 0 ? kModelFlagPlainNode : 0u)
{
    // m_sceneFactory is kept so that the destructor returns the scene to its maker, even if
    // another factory has been installed since.
    if (m_sceneFactory != nullptr)
        m_scene = m_sceneFactory->CreateScene();
}

void CModel::SetCastsShadows(bool casts)
{
    m_modelFlags = casts ? m_modelFlags & ~kModelFlagNoShadows : m_modelFlags | kModelFlagNoShadows;
    if (m_scene != nullptr)
        m_scene->SetCastsShadows(casts);
}

CModel::~CModel()
{
    const ErrCode code = ReleaseFeatures();
    if (code != kOk)
    {
        ReportError(code);
        // The model owns its features: a failed unload must not leak them.
        DestroyFeatures();
    }
    // Detaching comes before the scene is destroyed, so m_scene is still valid during whatever the
    // detach calls on this model.
    SetParent(nullptr);
    if (m_scene != nullptr)
        m_sceneFactory->DestroyScene(m_scene);
    m_scene = nullptr;
}

void CModel::AddChild(CNode* child)
{
    CNode3D::AddChild(child);
    // A child added after a broadcast receives the last value too, and so agrees with its older
    // siblings.
    if (child != nullptr)
        child->Broadcast(static_cast<uintptr_t>(m_broadcast.Value()));
}

void CModel::Broadcast(uintptr_t value)
{
    m_broadcast = CSymbol64(static_cast<u64>(value));
    if (m_scene != nullptr)
        m_scene->SetOwnerBroadcast(m_broadcast);
    CNode3D::Broadcast(value);
}

SSceneSlot CModel::AcquireSceneSlot()
{
    if ((m_modelFlags & kModelFlagPlainNode) != 0)
        return SSceneSlot{};
    CSceneNodeTables* tables = GetContainer() != nullptr ? GetContainer()->GetNodeTables() : nullptr;
    return tables != nullptr ? tables->AcquireModel(this) : SSceneSlot{};
}

void CModel::UpdateWorldTransform(const CTransform& parentWorld, u32 force, u32 pass)
{
    // Without this flag the walk ends here, and the children are not visited from this node
    // either.
    if ((m_flags & kFlagPhysicsTransform) == 0)
        return;
    CTransform world = parentWorld;
    world.PostMultiply(LocalAsTransform(1.0f));
    for (CNode* child = GetFirstChild(); child != nullptr; child = child->GetNextSibling())
    {
        if (CNode3D* child3D = As3D(child))
            child3D->UpdateWorldTransform(world, force, pass);
    }
}

bool CModel::IsLoaded() const
{
    return (m_flags & kFlagSceneLoaded) != 0 && m_loadState == kLoadDone;
}

ErrCode CModel::InstallFeature(u32 slot, CModelFeature* feature)
{
    if (slot >= kModelFeatureSlotCount || feature == nullptr)
        return ZYR_RAISE(kCodeError, "Invalid feature slot %u or null feature", slot);
    if (m_slots[slot] != nullptr)
        return ZYR_RAISE(kCodeError, "Attempting to install the same feature twice");
    // The array cannot overflow: an install needs an empty slot, so the count never exceeds
    // kModelFeatureSlotCount. On the error returns above, the caller still owns the feature.
    m_installed[m_installedCount++] = feature;
    m_slots[slot] = feature;
    feature->SetOwner(this);
    return kOk;
}

ErrCode CModel::ReleaseFeatures()
{
    // The test comes before the decrement takes effect, so the unsigned index is safe at zero: a
    // count of 3 visits 2, 1, 0, and a count of 0 visits nothing.
    for (u64 i = m_installedCount; i-- > 0;)
    {
        const ErrCode code = m_installed[i]->Unload();
        // Features installed later are already unloaded by now but stay installed. A retry unloads
        // them again, which is why a feature's Unload must accept that.
        if (code != kOk)
            return code;
    }
    DestroyFeatures();
    return kOk;
}

void CModel::DestroyFeatures()
{
    CAllocator* allocator = GetAllocator();
    // Makes the model's allocator current while the destructors run, and the same allocator then
    // frees the memory. That is why features must be made from the model's allocator.
    CAllocatorScope scope(allocator);
    for (u64 i = 0; i < m_installedCount; ++i)
    {
        CModelFeature* feature = m_installed[i];
        feature->~CModelFeature();
        if (allocator != nullptr)
            allocator->Free(feature);
        m_installed[i] = nullptr;
    }
    m_installedCount = 0;
    for (CModelFeature*& slot : m_slots)
        slot = nullptr;
}

const CMatrix44* CModel::GetJointMatrices() const
{
    const CModelFeature* animation = m_slots[kModelFeatureAnimation];
    // A joint count of zero yields null, so callers need only test the pointer.
    return animation != nullptr && animation->GetJointCount() != 0 ? animation->GetJointMatrices() : nullptr;
}

const SSceneSphere* CModel::GetWorldBoundingSphere() const
{
    return m_scene != nullptr ? m_scene->GetWorldBoundingSphere() : nullptr;
}

void CModel::ComputeWorldMatrix(CMatrix44* out) const
{
    CMatrix34 world = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    MulWorldMatrix(this, &world);
    Widen(world, out);
}

void CModel::SimulationBefore()
{
    if (CModelFeature* physics = m_slots[kModelFeaturePhysics])
        physics->SimulationBefore();
}

void CModel::Simulation(f32 dt)
{
    // Animation runs before physics, so the physics hook sees this frame's pose. Both run even
    // when there is no scene.
    if (CModelFeature* animation = m_slots[kModelFeatureAnimation])
        animation->Simulation(dt);
    if (CModelFeature* physics = m_slots[kModelFeaturePhysics])
        physics->Simulation(dt);
    if (m_scene == nullptr)
        return;
    f32 seconds = dt;
    // Only the scene's animation switches to the unscaled step; the features above have already
    // used dt. With dt 0.008 and a real step of 0.016, features advance by 0.008 and the scene by
    // 0.016. Without a clock, dt is used.
    if ((m_flags & kFlagUnscaledTime) != 0)
    {
        if (const CClock* clock = GetProcessClock())
            seconds = clock->cappedRealStepSeconds;
    }
    m_scene->UpdateAnimation(seconds);
}

void CModel::SimulationAfter(f32 dt)
{
    if (m_scene == nullptr)
        return;
    // Identity, used when the container gives no world matrix.
    CMatrix34 row = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    if (const CMatrix34* world = GetContainerWorldMatrix())
        row = *world;
    CMatrix44 world;
    Widen(row, &world);
    m_scene->SetWorldMatrix(world, (m_modelFlags & kModelFlagTeleport) != 0 ? 1u : 0u);
    // Cleared after one push, so a teleport request lasts a single frame. Without a scene the
    // early return leaves the request pending.
    m_modelFlags &= ~kModelFlagTeleport;
    m_scene->UpdateEffects(dt, GetJointMatrices());
}

void CModel::RenderMain(const SSceneRenderParams* params)
{
    if (m_scene != nullptr)
        m_scene->RenderMain(params);
}

void CModel::RenderShadow(const SSceneRenderParams* params, const void* light)
{
    if (m_scene != nullptr && (m_flags & kFlagHidden) == 0)
        m_scene->RenderShadow(params, light);
}

void CModel::RenderCascadeShadow(const SSceneRenderParams* params)
{
    if (m_scene != nullptr && (m_flags & kFlagHidden) == 0)
        m_scene->RenderCascadeShadow(params);
}

void CModel::RenderShadowInstances(const SSceneRenderParams* params, const void* light, u32* outDrew)
{
    // Zeroed before the test, so a hidden model or one without a scene reports that nothing was
    // drawn.
    if (outDrew != nullptr)
        *outDrew = 0;
    if (m_scene != nullptr && (m_flags & kFlagHidden) == 0)
        m_scene->RenderShadowInstances(params, light, outDrew);
}

void CModel::RenderLevel(const SSceneRenderParams* params)
{
    if (m_scene != nullptr)
        m_scene->RenderLevel(params);
}

void CModel::RenderShadowMeshes(const SSceneRenderParams* params, const void* light, u32* outDrew,
                                const CBitArray* levelMeshes)
{
    if (outDrew != nullptr)
        *outDrew = 0;
    if (m_scene != nullptr && (m_flags & kFlagHidden) == 0)
        m_scene->RenderShadowMeshes(params, light, outDrew, levelMeshes);
}

void CModel::UpdateBlendShapes()
{
    if (m_scene == nullptr)
        return;
    CScratchArray<SBlendShapeWeight> pairs;
    const u32 meshes = m_scene->GetMeshCount();
    for (u32 mesh = 0; mesh < meshes; ++mesh)
    {
        u32 count = 0;
        const f32* weights = m_scene->GetBlendShapeWeights(mesh, &count);
        if (weights == nullptr || count == 0)
            continue;
        // The buffer is shared by the meshes and replaced only when too small. If the allocation
        // fails, this mesh is skipped and the loop goes on.
        if (pairs.capacity < count && !pairs.Reset(GetCurrentAllocator(), count))
            continue;
        pairs.count = 0;
        for (u32 i = 0; i < count; ++i)
        {
            // The shape index travels with the weight because small weights are dropped: {0, 0.5,
            // 0, -0.25} becomes (0.5, 1) and (-0.25, 3). Taking the magnitude keeps negative
            // weights.
            if (std::fabs(weights[i]) > kBlendShapeEpsilon)
                pairs.Push(SBlendShapeWeight{weights[i], i});
        }
        // Also called with a count of 0 when every weight was dropped, so the scene is told that
        // no shape is active.
        m_scene->SubmitBlendShapes(mesh, pairs.data, static_cast<u32>(pairs.count));
    }
}

ZYR_PRESENCE_TYPE_DEFINE(CModel)
} // namespace NZyrEngine
