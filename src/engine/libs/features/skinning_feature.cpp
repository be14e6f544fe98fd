/*
 * Computes skinning data for one model, turning pose joints and physics bodies into bone matrices
 * and their normal matrices, and carrying other pose outputs to the scene as blend-shape weights,
 * material parameters and mask weights. Load sizes the arrays and sets flags from what the
 * animation and physics hold, PostLoad resolves materials and masks, and SimulationAfter then acts
 * on those flags. Matrix work goes through a task queue: a Skinning job fills the matrices and a
 * later Bone Cache job copies them into the bone cache, held back by the counter of the Skinning
 * jobs. Those two counters are shared by the whole process, while a pending count in each feature
 * lets Unload wait for its own jobs before it clears the arrays.
 */
#include "features/skinning_feature.h"

#include "animation/anim_pose.h"
#include "animation/skeleton_data.h"
#include "features/animation_feature.h"
#include "features/physics_asset_link.h"
#include "features/physics_feature.h"
#include "nodes/model_node.h"
#include "nodes/model_scene.h"
#include "os/task_kernel.h"

#include "containers/error.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace NZyrEngine
{
namespace
{
constexpr u32 kSkinningQueue = 2;
constexpr u32 kSkinningTag = 0x800000FFu;
// Bone i starts at float i * 12 and is read as three rows of four; the first three floats of a row
// belong to the 3x3 part. Its normal matrix starts at float i * 9 of a separate array.
constexpr u64 kBoneFloats = 12;
constexpr u64 kNormalFloats = 9;
// Scene asset flag bit 7: the asset's physics bones are not skinned.
constexpr u32 kSceneAssetNoPhysicsSkinning = 0x80;

// The two counters every "Skinning" and "Bone Cache" job is counted on; null without a task kernel.
std::atomic<u64>* gSkinningCounter = nullptr;
std::atomic<u64>* gBoneCacheCounter = nullptr;

// The ones sit at floats 0, 5 and 10, the diagonal of rows of four. Load fills the arrays with
// this, so a bone that no step has written yet still holds a valid matrix.
const f32 kIdentityBone[kBoneFloats] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
const f32 kIdentityNormal[kNormalFloats] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The cast is unchecked, so the animation slot must hold a CAnimationFeature. A model without one
// gives null, which the callers test.
const CAnimationFeature* AnimationOf(const CModel& model)
{
    return static_cast<const CAnimationFeature*>(model.GetFeature(kModelFeatureAnimation));
}
const CPhysicsFeature* PhysicsOf(const CModel& model)
{
    return static_cast<const CPhysicsFeature*>(model.GetFeature(kModelFeaturePhysics));
}
// A missing animation or skeleton counts as 0 outputs, so callers can test a usage without
// checking for either first.
u64 UsageCount(const CAnimationFeature* animation, u32 usage)
{
    const SSkeletonData* skeleton = animation != nullptr ? animation->GetController().GetSkeleton() : nullptr;
    return skeleton != nullptr ? skeleton->GetUsageCount(usage) : 0;
}
u64 PhysicsAssetBones(const CPhysicsFeature* physics)
{
    const CPhysicsAssetInstance* instance = physics != nullptr ? physics->GetInstance() : nullptr;
    return instance != nullptr ? instance->skinningBones : 0;
}

// The pose's real outputs of a usage: the first channel and the count, cut to what the pose holds (0 without a
// pose or skeleton).
u64 RealOutputs(const CAnimationFeature* animation, u32 usage, const CAnimPose** pose, u64* first)
{
    *pose = animation != nullptr ? animation->GetPose() : nullptr;
    const SSkeletonData* skeleton = animation != nullptr ? animation->GetController().GetSkeleton() : nullptr;
    if (*pose == nullptr || skeleton == nullptr)
        return 0;
    *first = skeleton->GetUsageOffset(usage);
    const u64 reals = (*pose)->channels.reals.count;
    // The test on first keeps the unsigned subtraction from wrapping. With 12 reals, a usage of 5
    // that starts at channel 10 yields 2, and one that starts at channel 12 yields 0.
    return *first < reals ? std::min<u64>(skeleton->GetUsageCount(usage), reals - *first) : 0;
}

// A symbol's recorded name, else its value in sixteen hex digits, for messages.
const char* SymbolText(CSymbol64 symbol, char (&buffer)[24])
{
    const char* name = CSymbol64::ToString(symbol);
    if (name != nullptr && name[0] != '\0')
        return name;
    // Sixteen digits and the terminator need 17 of the 24 bytes. The returned text may point into
    // the caller's buffer, so two symbols in one message need two buffers.
    std::snprintf(buffer, sizeof buffer, "%016llX", static_cast<unsigned long long>(symbol.Value()));
    return buffer;
}

} // namespace

// The job entries and their queueing; each queued job is counted on its feature until it has run.
struct SSkinningJobs
{
    static void Skinning(CTaskKernel*, STaskDesc* task)
    {
        auto* feature = static_cast<CSkinningFeature*>(task->data);
        feature->ComputeBoneMatrices();
        // This must stay the last access to the feature: once the count reaches 0, Unload may
        // clear the arrays. The release half of the order makes the matrices written here visible
        // to the acquiring load in Unload.
        feature->m_pendingJobs.fetch_sub(1, std::memory_order_acq_rel);
    }
    static void BoneCache(CTaskKernel*, STaskDesc* task)
    {
        auto* feature = static_cast<CSkinningFeature*>(task->data);
        feature->UploadBoneCache();
        feature->m_pendingJobs.fetch_sub(1, std::memory_order_acq_rel);
    }
    // Queues a job on the task kernel's global queue 2 (from a worker through its own context); runs it at once
    // when there is no kernel or the queue is full.
    static void QueueOrRun(TaskEntryFn entry, CSkinningFeature* feature, std::atomic<u64>* counter,
                           std::atomic<u64>* wait, const char* label)
    {
        // Counted before the job is submitted, because a worker can finish it before Submit
        // returns. Counting afterwards would let the job's decrement come first and wrap the
        // unsigned count, or let Unload see 0 while a job is still queued.
        feature->m_pendingJobs.fetch_add(1, std::memory_order_acq_rel);
        CTaskScheduler* scheduler = GetTaskScheduler();
        CTaskKernel* kernel = GetThreadTaskKernel();
        if (scheduler != nullptr && counter != nullptr)
        {
            const int queued = kernel != nullptr && !kernel->IsMainThread()
                                   ? kernel->Submit(entry, feature, 0, counter, wait, kTaskNoWorker, kTaskAnyWorker,
                                                    kSkinningQueue, label, kSkinningTag)
                                   : scheduler->Submit(entry, feature, 0, counter, wait, kTaskNoWorker, kTaskAnyWorker,
                                                       kSkinningQueue, label, kSkinningTag);
            if (queued != 0)
                return;
            // A full queue: the work is done here, after what it waits for.
            if (wait != nullptr && kernel != nullptr)
                kernel->WaitForCounter(wait, label);
        }
        // The entries read only the data field, so a bare descriptor is enough. The entry also
        // takes back the pending count added above, which keeps the count balanced on this path
        // too.
        STaskDesc task{};
        task.data = feature;
        entry(kernel, &task);
    }
};

// The counts are unsigned, so the comparison also prevents wrapping: 70 asset bones over 50 joints
// give 20, while 50 over 70 give 0.
u64 CSkinningFeature::PhysicsBoneCount(u64 physicsAssetBones, u64 animationBones)
{
    // A physics asset with fewer bones than the skeleton has joints skins none of its own.
    return physicsAssetBones > animationBones ? physicsAssetBones - animationBones : 0;
}

// One usage with outputs is enough to need the feature, even with no bones at all, since blend
// shapes, materials and masks are carried here too. Physics is looked at only when the animation
// offers none of these usages.
bool CSkinningFeature::NeedsSkinning(const CModel& model)
{
    const CAnimationFeature* animation = AnimationOf(model);
    if (animation != nullptr)
        for (u32 usage : {kUsageJoint, kUsageJointNU, kUsageBlendShapeWeight, kUsageMaterialReal,
                          kUsageWeightedMaskWeight, kUsagePhysicsSkinCluster})
            if (UsageCount(animation, usage) != 0)
                return true;
    const CPhysicsFeature* physics = PhysicsOf(model);
    if (physics == nullptr)
        return false;
    const CModelSceneInstance* scene = model.GetScene();
    if (scene != nullptr && (scene->GetAssetFlags() & kSceneAssetNoPhysicsSkinning) != 0)
        return false;
    // Without an animation the joint count is 0, so a single physics bone is enough. The
    // comparison matches the case in which PhysicsBoneCount is above 0.
    const u64 joints = animation != nullptr ? animation->GetJointCount() : 0;
    return PhysicsAssetBones(physics) > joints;
}

// The counts are read once, here, so the animation's skeleton and the physics instance must
// already be in place; bones that appear later are not picked up. Without an owner all counts are
// 0 and the load still succeeds.
ErrCode CSkinningFeature::Load(const CModelLoadOptions&)
{
    const CAnimationFeature* animation = m_owner != nullptr ? AnimationOf(*m_owner) : nullptr;
    const CPhysicsFeature* physics = m_owner != nullptr ? PhysicsOf(*m_owner) : nullptr;
    m_animationBones = animation != nullptr ? animation->GetJointCount() : 0;
    m_physicsBones = physics != nullptr ? PhysicsBoneCount(PhysicsAssetBones(physics), m_animationBones) : 0;
    m_totalBones = m_animationBones + m_physicsBones;
    u32 flags = 0;
    flags |= m_animationBones != 0 ? kFlagAnimationBones : 0u;
    flags |= m_physicsBones != 0 ? kFlagPhysicsBones : 0u;
    flags |= m_totalBones != 0 ? kFlagHasBones : 0u;
    if (animation != nullptr)
    {
        flags |= UsageCount(animation, kUsageBlendShapeWeight) != 0 ? kFlagBlendShapeOutput : 0u;
        flags |= UsageCount(animation, kUsageMaterialReal) != 0 ? kFlagMaterialOutput : 0u;
        flags |= UsageCount(animation, kUsageWeightedMaskWeight) != 0 ? kFlagMaskOutput : 0u;
        if (physics != nullptr)
            flags |= UsageCount(animation, kUsagePhysicsSkinCluster) != 0 ? kFlagPhysicsParameterOutput : 0u;
    }
    SetFeatureFlags(flags);
    if ((flags & kFlagHasBones) != 0)
    {
        m_boneMatrices.resize(m_totalBones * kBoneFloats);
        m_normalMatrices.resize(m_totalBones * kNormalFloats);
        for (u64 i = 0; i < m_totalBones; ++i)
        {
            std::memcpy(&m_boneMatrices[i * kBoneFloats], kIdentityBone, sizeof kIdentityBone);
            std::memcpy(&m_normalMatrices[i * kNormalFloats], kIdentityNormal, sizeof kIdentityNormal);
        }
        // All copies start as identity with the full size, because the first upload takes its
        // previous matrices from the uploaded copy. Without bones the count stays 0, which is what
        // UpdateBoneCache tests.
        m_boneCache.boneCount = m_totalBones;
        m_boneCache.current = m_boneMatrices;
        m_boneCache.previous = m_boneMatrices;
        m_boneCache.uploaded = m_boneMatrices;
        m_boneCache.normals = m_normalMatrices;
    }
    SetFeatureFlags(kFlagLoaded);
    return kOk;
}

ErrCode CSkinningFeature::Unload()
{
    // A job still queued for this feature would write into what is freed here: let the queues run it first.
    while (m_pendingJobs.load(std::memory_order_acquire) != 0)
    {
        // A thread with a task kernel helps by running queued work while it waits; otherwise, or
        // when RunOne returns 0, it gives up its time slice and looks again.
        CTaskKernel* kernel = GetThreadTaskKernel();
        if (kernel == nullptr || kernel->RunOne() == 0)
            std::this_thread::yield();
    }
    m_boneCache = SSkinningBoneCache{};
    m_boneMatrices.clear();
    m_normalMatrices.clear();
    m_materialBindings.clear();
    // The scene lives on after its features unload; its masks go back with the records.
    ErrCode code = kOk;
    if (!m_maskRecords.empty() && m_owner != nullptr && m_owner->GetScene() != nullptr)
        code = m_owner->GetScene()->ReleaseWeightedMasks();
    // A failed mask release does not stop the clean-up: the remaining state is reset first and the
    // error is returned at the end.
    m_maskRecords.clear();
    m_maskTexturesMade = 0;
    m_animationBones = m_physicsBones = m_totalBones = 0;
    // With the flags at 0, SimulationAfter and ComputeBoneMatrices do nothing until the feature is
    // loaded again.
    m_flags = 0;
    return code;
}

// The Skinning job may still be running when this returns. It reads the pose and the physics
// bodies as it runs, so neither may change until the Skinning counter has been waited for.
void CSkinningFeature::SimulationAfter()
{
    if ((m_flags & kFlagHasBones) != 0)
    {
        if ((m_flags & kFlagPhysicsBones) != 0 && m_owner != nullptr)
        {
            // Copied before the job is queued, so that the job works from a fixed matrix instead
            // of reading the scene from another thread. When the container gives no matrix, the
            // last one stays in use.
            if (const CMatrix34* world = m_owner->GetContainerWorldMatrix())
                m_modelMatrix = *world;
        }
        // No counter to wait for is passed, so the Skinning jobs of different models can run side
        // by side.
        SSkinningJobs::QueueOrRun(&SSkinningJobs::Skinning, this, gSkinningCounter, nullptr, "Skinning");
    }
    if ((m_flags & kFlagBlendShapeOutput) != 0 && m_owner != nullptr)
    {
        // The outputs are the pose's reals from the usage's first channel, cut to what the pose holds.
        const CAnimPose* pose = nullptr;
        u64 first = 0;
        const u64 count = RealOutputs(AnimationOf(*m_owner), kUsageBlendShapeWeight, &pose, &first);
        if (count != 0)
        {
            // The weights are gathered into one contiguous array because CopyBlendShapeWeights
            // hands each mesh a pointer into it.
            std::vector<f32> outputs(count);
            for (u64 i = 0; i < count; ++i)
                outputs[i] = pose->GetReal(first + i);
            CopyBlendShapeWeights(m_owner->GetScene(), outputs.data(), count);
        }
    }
    if ((m_flags & kFlagMaterialOutput) != 0)
        ApplyMaterialProperties();
    if ((m_flags & kFlagMaskOutput) != 0)
        UpdateMaskWeights();
}

ErrCode CSkinningFeature::PostLoad()
{
    if ((m_flags & (kFlagMaterialOutput | kFlagMaskOutput)) == 0)
        return kOk;
    // Mask outputs alone lead here too, since the masks are set up at the end of the same call.
    return BindMaterialProperties();
}

ErrCode CSkinningFeature::BindMaterialProperties()
{
    m_materialBindings.clear();
    const CAnimationFeature* animation = m_owner != nullptr ? AnimationOf(*m_owner) : nullptr;
    const SSkeletonData* skeleton = animation != nullptr ? animation->GetController().GetSkeleton() : nullptr;
    CModelSceneInstance* scene = m_owner != nullptr ? m_owner->GetScene() : nullptr;
    if (skeleton == nullptr || scene == nullptr || !scene->HasMaterials())
        return kOk;
    const u64 count = skeleton->GetMaterialPropertyCount();
    m_materialBindings.reserve(count);
    for (u64 i = 0; i < count; ++i)
    {
        // Binding i must belong to record i, because ApplyMaterialProperties pairs bindings with
        // pose outputs by index. That is why an unresolved record ends the loop with an error:
        // skipping it would shift the later bindings onto the wrong outputs.
        const SSkeletonMaterialProperty record = skeleton->GetMaterialProperty(i);
        char propertyText[24];
        const i64 material = scene->GetSetMaterial(record.materialSet, record.entry);
        if (material < 0)
            return ZYR_RAISE(kCodeError,
                             "Animated material property %s names entry %u of material set %u, which the "
                             "scene does not have",
                             SymbolText(CSymbol64(record.property), propertyText), record.entry, record.materialSet);
        // A negative result means that the name was not found. The upper limit is there because a
        // binding stores its offset in 32 bits.
        const i64 offset = scene->FindMaterialParameter(static_cast<u64>(material), CSymbol64(record.property));
        if (offset < 0 || offset > 0xFFFFFFFFll)
        {
            char materialText[24];
            return ZYR_RAISE(kCodeError, "Could not find offset for property %s in material %s",
                             SymbolText(CSymbol64(record.property), propertyText),
                             SymbolText(scene->GetMaterialAsset(static_cast<u64>(material)), materialText));
        }
        m_materialBindings.push_back({static_cast<u32>(material), static_cast<u32>(offset)});
    }
    return SetUpMasks(*skeleton, scene);
}

// Runs in two passes, as a binding names its mask by position in m_maskRecords and so needs the
// records to exist first.
ErrCode CSkinningFeature::SetUpMasks(const SSkeletonData& skeleton, CModelSceneInstance* scene)
{
    if (!scene->HasWeightedMasks())
        return kOk;
    const u64 masks = skeleton.GetMaskTextureCount();
    for (u64 i = 0; i < masks; ++i)
    {
        const SSkeletonMaskTexture record = skeleton.GetMaskTexture(i);
        u32 index = ~0u;
        if (const ErrCode code = scene->AddWeightedMask(CSymbol64(record.asset), record.layers, record.parameterA,
                                                        record.parameterB, &index);
            code != kOk)
            return code;
        // Record i stands for mask texture i of the skeleton and holds the index the scene gave
        // it, which need not be i. Unload asks the scene to release masks only when this list has
        // entries, so each mask is recorded as soon as it is made.
        m_maskRecords.push_back({index, record.layers});
    }
    const u64 bindings = skeleton.GetMaskBindingCount();
    for (u64 i = 0; i < bindings; ++i)
    {
        const SSkeletonMaskBinding record = skeleton.GetMaskBinding(i);
        char parameterText[24];
        // The mask number comes from the skeleton's data and is used as an index below. With 2
        // records only 0 and 1 pass.
        if (record.mask >= m_maskRecords.size())
            return ZYR_RAISE(kCodeError, "Mask binding %s names mask %u of %zu",
                             SymbolText(CSymbol64(record.parameter), parameterText), record.mask, m_maskRecords.size());
        const i64 material = scene->GetSetMaterial(record.materialSet, record.entry);
        if (material < 0)
            return ZYR_RAISE(kCodeError,
                             "Mask binding %s names entry %u of material set %u, which the scene does "
                             "not have",
                             SymbolText(CSymbol64(record.parameter), parameterText), record.entry, record.materialSet);
        if (!scene->BindWeightedMask(m_maskRecords[record.mask].mask, static_cast<u64>(material),
                                     CSymbol64(record.parameter)))
        {
            char materialText[24];
            return ZYR_RAISE(kCodeError, "Could not find texture parameter %s in material %s",
                             SymbolText(CSymbol64(record.parameter), parameterText),
                             SymbolText(scene->GetMaterialAsset(static_cast<u64>(material)), materialText));
        }
    }
    return kOk;
}

// Outputs are dealt out in record order by a running cursor. With records of 3 and 2 layers and 4
// outputs, the first takes outputs 0 to 2; the second would need 3 + 2 = 5, so the loop ends and
// it keeps its weights, as do the records after it.
void CSkinningFeature::UpdateMaskWeights()
{
    CModelSceneInstance* scene = m_owner != nullptr ? m_owner->GetScene() : nullptr;
    if (scene == nullptr || m_maskRecords.empty())
        return;
    const CAnimPose* pose = nullptr;
    u64 first = 0;
    const u64 count = RealOutputs(AnimationOf(*m_owner), kUsageWeightedMaskWeight, &pose, &first);
    std::vector<f32>& weights = m_maskWeights;
    u64 next = 0;
    for (const SMaskRecord& record : m_maskRecords)
    {
        // Each record takes the next layer-count outputs; one past the outputs keeps its last weights.
        if (next + record.layers > count)
            break;
        weights.resize(record.layers);
        for (u32 k = 0; k < record.layers; ++k)
            weights[k] = pose->GetReal(first + next + k);
        next += record.layers;
        if (scene->UpdateWeightedMask(record.mask, weights.data(), record.layers))
            ++m_maskTexturesMade;
    }
}

void CSkinningFeature::ApplyMaterialProperties()
{
    CModelSceneInstance* scene = m_owner != nullptr ? m_owner->GetScene() : nullptr;
    if (scene == nullptr || m_materialBindings.empty())
        return;
    const CAnimPose* pose = nullptr;
    u64 first = 0;
    // The smaller count wins: 5 outputs with 3 bindings write 3 parameters, and bindings without
    // an output keep what the material holds.
    const u64 count =
        std::min<u64>(RealOutputs(AnimationOf(*m_owner), kUsageMaterialReal, &pose, &first), m_materialBindings.size());
    for (u64 i = 0; i < count; ++i)
    {
        const f32 value = pose->GetReal(first + i);
        u32 bits = 0;
        // Copies the float's bit pattern without converting the value, so 1.0 is written as
        // 0x3F800000.
        std::memcpy(&bits, &value, sizeof bits);
        (void)scene->WriteMaterialParameter(m_materialBindings[i].material, m_materialBindings[i].offset, bits);
    }
}

void CSkinningFeature::CopyBlendShapeWeights(CModelSceneInstance* scene, const f32* outputs, u64 outputCount)
{
    if (scene == nullptr)
        return;
    u64 cursor = 0;
    for (u32 mesh = 0; mesh < scene->GetMeshCount() && cursor < outputCount; ++mesh)
    {
        u32 n = 0;
        if (scene->GetBlendShapeWeights(mesh, &n) == nullptr || n == 0)
            continue;
        // The last mesh may get fewer weights than it has. With meshes of 4, 0 and 3 weights and 6
        // outputs, the first takes outputs 0 to 3, the second is passed over and the third takes
        // the 2 that are left.
        const u64 take = std::min<u64>(n, outputCount - cursor);
        scene->SetBlendShapeWeights(mesh, outputs + cursor, static_cast<u32>(take));
        cursor += take;
    }
}

// Needs an owner, which ComputeBoneMatrices checks. Joint i goes to bone i, so the animated bones
// fill the front of the array.
void CSkinningFeature::ComputeAnimatedBones()
{
    const CAnimationFeature* animation = AnimationOf(*m_owner);
    const CAnimPose* pose = animation != nullptr ? animation->GetPose() : nullptr;
    const SSkeletonData* skeleton = animation != nullptr ? animation->GetController().GetSkeleton() : nullptr;
    if (pose == nullptr || skeleton == nullptr)
        return;
    // This one flag picks the entry size, the usage and the pose channel together. The three must
    // agree, or the bind data would be read at the wrong stride.
    const bool nonUniform = skeleton->nonUniformJoints != 0;
    const u64 stride = nonUniform ? kTransformNUBytes : kTransformBytes;
    const u64 first = skeleton->GetUsageOffset(nonUniform ? kUsageJointNU : kUsageJoint);
    const u64 available = nonUniform ? pose->channels.transformnus.count : pose->channels.transforms.count;
    // The bind data is counted in bytes, and the division drops an incomplete entry at the end.
    // With 50 bones, 48 binds and joints from channel 10 of 55, the count below is min(50, 48, 45)
    // = 45.
    const u64 binds = skeleton->bindTransforms.count / stride;
    // Bones with a bind and a pose entry; the others keep their matrices.
    const u64 count = std::min({m_animationBones, binds, first < available ? available - first : 0});
    for (u64 i = 0; i < count; ++i)
    {
        const u8* bind = skeleton->bindTransforms.mem + i * stride;
        f32* out = &m_boneMatrices[i * kBoneFloats];
        if (nonUniform)
        {
            const CTransformRTS inverseBind = LoadTransformNU(bind);
            const CTransformRTS joint = pose->GetTransformNU(first + i);
            CAnimationFeature::ComposeBoneMatricesNU(&inverseBind, &joint, out, 1);
        }
        else
        {
            const CTransform inverseBind = LoadTransform(bind);
            const CTransform joint = pose->GetTransform(first + i);
            CAnimationFeature::ComposeBoneMatrices(&inverseBind, &joint, out, 1);
        }
    }
}

void CSkinningFeature::ComputePhysicsBones()
{
    const CPhysicsFeature* physics = PhysicsOf(*m_owner);
    const CPhysicsAssetInstance* instance = physics != nullptr ? physics->GetInstance() : nullptr;
    IPhysicsFeatureLink* link = GetPhysicsFeatureLink();
    if (instance == nullptr || link == nullptr)
        return;
    // M takes zone space into model space: the zone's transform, then the inverse of the model matrix.
    CMatrix34 zone{};
    // When the zone does not resolve, the identity stands in and zone space is taken as world
    // space. CMatrix34 is written there as four triples, unlike the rows of four in the bone
    // array.
    CTransform zoneTransform;
    if (link->GetZoneTransform(instance->zone, &zoneTransform))
    {
        CMatrix44 z;
        CTransform::ToMatrix44(zoneTransform, &z);
        CMatrix34::FromMatrix44(&zone, z);
    }
    else
        zone = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    CMatrix34 inverseModel;
    CMatrix34::Inverse(m_modelMatrix, &inverseModel);
    CMatrix34 toModel;
    CMatrix34::Multiply(&toModel, zone, inverseModel);
    // Each body receives the whole bone array and its length, not a slice. A handle that no longer
    // resolves is passed over, so bones only that body would write keep their matrices. A view is
    // used at once and not stored, since the link may reuse it after a few more lookups.
    for (const SPhItemHandle& handle : instance->bodies)
        if (const IPhysicsFeatureBody* body = link->GetBody(handle))
            body->WriteSkinningMatrices(m_boneMatrices.data(), m_totalBones, toModel);
}

void CSkinningFeature::ComputeBoneMatrices()
{
    if (m_owner == nullptr || (m_flags & kFlagHasBones) == 0)
        return;
    // The order matters: physics runs second, so a matrix that a body writes replaces one from the
    // pose. The normal matrices come last because they are derived from the final bones.
    if ((m_flags & kFlagAnimationBones) != 0)
        ComputeAnimatedBones();
    if ((m_flags & kFlagPhysicsBones) != 0)
        ComputePhysicsBones();
    for (u64 i = 0; i < m_totalBones; ++i)
        ComputeNormalMatrix(&m_boneMatrices[i * kBoneFloats], &m_normalMatrices[i * kNormalFloats]);
}

void CSkinningFeature::ComputeNormalMatrix(const f32* bone, f32* normal)
{
    // The 3x3 part S (rows of the stored layout) and its cofactors: (S^-1)^T = cofactor(S) / det(S).
    const auto s = [bone](int r, int c) { return bone[r * 4 + c]; };
    f32 cofactor[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
        {
            // The wrapped indices already carry the cofactor's sign, so no alternating factor is
            // needed. For r = 0, c = 1 they give s(1,2) * s(2,0) - s(1,0) * s(2,2).
            const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            cofactor[r * 3 + c] = s(r1, c1) * s(r2, c2) - s(r1, c2) * s(r2, c1);
        }
    const f32 det = s(0, 0) * cofactor[0] + s(0, 1) * cofactor[1] + s(0, 2) * cofactor[2];
    // Written as a negated comparison so that a NaN determinant also takes this branch. A scale of
    // (2, 1, 1) has determinant 2 and gives a diagonal of (0.5, 1, 1), while a uniform scale of
    // 0.005 has about 1.25e-7 and is copied as it is.
    if (!(std::fabs(det) > kSingularDeterminant))
    {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                normal[r * 3 + c] = s(r, c);
        return;
    }
    for (int i = 0; i < 9; ++i)
        normal[i] = cofactor[i] / det;
}

void CSkinningFeature::UpdateBoneCache()
{
    if (m_boneCache.boneCount == 0 || m_boneMatrices.size() < kBoneFloats)
        return;
    // Waits on the counter shared by all models, so the Skinning jobs of the frame should be
    // queued before this is called.
    SSkinningJobs::QueueOrRun(&SSkinningJobs::BoneCache, this, gBoneCacheCounter, gSkinningCounter, "Bone Cache");
}

void CSkinningFeature::UploadBoneCache()
{
    // Must come before the next line overwrites the uploaded copy. After uploads of A and then B,
    // previous holds A while current and uploaded hold B; after the first upload previous holds
    // the identity matrices from Load.
    m_boneCache.previous = m_boneCache.uploaded;
    m_boneCache.uploaded = m_boneMatrices;
    m_boneCache.current = m_boneMatrices;
    m_boneCache.normals = m_normalMatrices;
    ++m_boneCache.uploads;
}

void CSkinningFeature::CreateSyncCounters()
{
    CTaskScheduler* scheduler = GetTaskScheduler();
    // A repeated call keeps the existing counters. Without a scheduler they stay null, and
    // QueueOrRun then runs the work on the calling thread.
    if (scheduler == nullptr || gSkinningCounter != nullptr)
        return;
    gSkinningCounter = scheduler->AllocSyncCounter();
    gBoneCacheCounter = scheduler->AllocSyncCounter();
}

void CSkinningFeature::ReleaseSyncCounters()
{
    CTaskScheduler* scheduler = GetTaskScheduler();
    if (scheduler != nullptr)
    {
        if (gSkinningCounter != nullptr)
            scheduler->FreeSyncCounter(gSkinningCounter);
        if (gBoneCacheCounter != nullptr)
            scheduler->FreeSyncCounter(gBoneCacheCounter);
    }
    // Cleared even without a scheduler, so that later work runs directly instead of using a freed
    // counter, and CreateSyncCounters can take new ones. Jobs counted on them must have finished
    // before the release.
    gSkinningCounter = nullptr;
    gBoneCacheCounter = nullptr;
}

void CSkinningFeature::WaitForBoneCache()
{
    CTaskKernel* kernel = GetThreadTaskKernel();
    // A thread without a task kernel returns at once and waits for nothing.
    if (kernel == nullptr)
        return;
    kernel->WaitForCounter(gSkinningCounter, "<sync>");
    kernel->WaitForCounter(gBoneCacheCounter, "<sync>");
}
} // namespace NZyrEngine
