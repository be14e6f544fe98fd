#pragma once

#include "base/types.h"
#include "nodes/model_feature.h"
#include "numerics/matrix.h"

#include <atomic>
#include <vector>

namespace NZyrEngine
{
class CModel;
class CModelSceneInstance;
struct SSkeletonData;

// A model's bone cache as the skinning feature fills it: the bone matrices of this frame and of the last
// (12 floats a bone, the transposed 3x4 layout the shaders read), the normal matrices (9 floats a bone) and the
// CPU copy of the matrices uploaded last, from which the previous frame's come.
struct SSkinningBoneCache
{
    std::vector<f32> current;
    std::vector<f32> previous;
    std::vector<f32> normals;
    std::vector<f32> uploaded;
    u64 boneCount = 0;
    // Uploads made (the "Bone Cache" jobs that ran).
    u64 uploads = 0;
};

// The model feature that turns the animation pose and the physics bodies into bone and normal matrices each frame
// and carries the animation's blend-shape weights into the scene's meshes. Per model one "Skinning" job computes
// the matrices; at the start of rendering one "Bone Cache" job per model, which starts only when every "Skinning"
// job of the frame is done, uploads them. Both kinds of job are counted on process-wide counters; without a task
// kernel they run at once on the calling thread.
class CSkinningFeature : public CModelFeature
{
public:
    // Flag bits besides loaded and suspended.
    static constexpr u32 kFlagHasBones = 0x004;
    static constexpr u32 kFlagAnimationBones = 0x008;
    static constexpr u32 kFlagPhysicsBones = 0x010;
    static constexpr u32 kFlagBlendShapeOutput = 0x020;
    static constexpr u32 kFlagMaterialOutput = 0x040;
    static constexpr u32 kFlagMaskOutput = 0x080;
    static constexpr u32 kFlagScaleOutput = 0x100;
    static constexpr u32 kFlagPhysicsParameterOutput = 0x200;
    // A 3x3 part whose determinant is this small (2^-21) is its own normal matrix.
    static constexpr f32 kSingularDeterminant = 4.7683716e-7f;

    CSkinningFeature() = default;
    ~CSkinningFeature() override = default;

    // Bone counts and output flags from the animation pose and physics instance; identity matrices and the bone
    // cache for the total. 0.
    ErrCode Load(const CModelLoadOptions& options) override;
    // Waits for this feature's queued jobs, then empties matrices, the bone cache and the material bindings and
    // releases the scene's masks; counts and flags 0. 0 or the masks' first release error.
    ErrCode Unload() override;
    // With material property outputs (0x040) or mask outputs (0x080): BindMaterialProperties; else 0.
    ErrCode PostLoad() override;
    // Captures the model matrix (physics bones), queues the "Skinning" job, copies the blend-shape weights and
    // writes the material property outputs (0x040) and the mask weights (0x080).
    void SimulationAfter() override;
    // Resolves each animated material property record of the skeleton, in order, to the scene material its set
    // entry names and the byte offset its name has in that material's parameter block. A scene without materials
    // (graphics-less) binds nothing. An entry naming no material, or a name the material does not list, is a code
    // error ("Could not find offset for property %s in material %s" for the latter); the bindings made before it
    // stay. Then, on a scene that offers weighted masks, makes one scene mask per mask texture record (its set-up error returned) and shows each mask
    // binding's mask as the named texture parameter of its set entry's material (a binding naming no mask,
    // material or parameter is a code error).
    ErrCode BindMaterialProperties();
    // Gives each mask record, in order, the next layer-count mask weight outputs (a record past the outputs keeps
    // its weights); a mask whose texture changed counts in the mask textures made.
    void UpdateMaskWeights();
    // Writes material property output i as 32 bits at binding i, for the bindings that have an output.
    void ApplyMaterialProperties();
    // Queues the "Bone Cache" job when there are bones.
    void UpdateBoneCache();
    // The "Skinning" job's work: animated bones, physics bones, then every normal matrix.
    void ComputeBoneMatrices();
    // The "Bone Cache" job's work: previous := last upload, current and the copy := the bone matrices, normals.
    void UploadBoneCache();

    // Takes the two counters from the task kernel (nothing without one); the scene container's set-up calls it.
    static void CreateSyncCounters();
    // Gives them back; the scene container's teardown calls it.
    static void ReleaseSyncCounters();
    // Waits until every queued "Skinning" job, then every "Bone Cache" job, has run.
    static void WaitForBoneCache();
    // Whether a model's load makes this feature: animation outputs to carry, or physics bones beyond the joints.
    static bool NeedsSkinning(const CModel& model);
    // Physics bones beyond the animation's joints; 0 when the physics asset has no more bones than the joints.
    static u64 PhysicsBoneCount(u64 physicsAssetBones, u64 animationBones);
    // The normal matrix (9 floats) of a bone matrix (12 floats, transposed 3x4): the 3x3 part's inverse
    // transpose, or the part itself when its determinant is at most 2^-21 in magnitude.
    static void ComputeNormalMatrix(const f32* bone, f32* normal);
    // Hands each of the scene's meshes with n blend-shape weights the next n of the outputs, stopping at the
    // output count.
    static void CopyBlendShapeWeights(CModelSceneInstance* scene, const f32* outputs, u64 outputCount);

    u64 GetAnimationBones() const { return m_animationBones; }
    u64 GetPhysicsBones() const { return m_physicsBones; }
    u64 GetTotalBones() const { return m_totalBones; }
    const std::vector<f32>& GetBoneMatrices() const { return m_boneMatrices; }
    const std::vector<f32>& GetNormalMatrices() const { return m_normalMatrices; }
    const SSkinningBoneCache& GetBoneCache() const { return m_boneCache; }
    // One bound material property: the scene material and the byte offset in its parameter block.
    struct SMaterialBinding
    {
        u32 material;
        u32 offset;
    };
    const std::vector<SMaterialBinding>& GetMaterialBindings() const { return m_materialBindings; }
    // One mask record: the scene's mask index and its layer count (one mask weight output each).
    struct SMaskRecord
    {
        u32 mask;
        u32 layers;
    };
    const std::vector<SMaskRecord>& GetMaskRecords() const { return m_maskRecords; }
    u64 GetMaskTexturesMade() const { return m_maskTexturesMade; }

private:
    ErrCode SetUpMasks(const SSkeletonData& skeleton, CModelSceneInstance* scene);
    void ComputeAnimatedBones();
    void ComputePhysicsBones();

    SSkinningBoneCache m_boneCache;
    std::vector<f32> m_boneMatrices;
    std::vector<f32> m_normalMatrices;
    std::vector<SMaterialBinding> m_materialBindings;
    std::vector<SMaskRecord> m_maskRecords;
    std::vector<f32> m_maskWeights; // one record's layer weights, kept between frames
    u64 m_maskTexturesMade = 0;
    u64 m_animationBones = 0;
    u64 m_physicsBones = 0;
    u64 m_totalBones = 0;
    CMatrix34 m_modelMatrix{};
    // This feature's queued jobs that have not finished; Unload waits for them.
    std::atomic<u32> m_pendingJobs{0};
    friend struct SSkinningJobs;
};
} // namespace NZyrEngine
