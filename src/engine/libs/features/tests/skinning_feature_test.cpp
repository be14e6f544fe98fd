/*
 * Drives the skinning feature through model load, a simulated frame, the bone cache upload and
 * unload, and compares the results with values worked out by hand. A three-joint chain with one
 * bent joint supplies the pose, and its skeleton is extended step by step with material outputs
 * and then mask outputs. Fake scenes derived from the headless scene record what the feature
 * writes, so a test can read material blocks, mask weights and call counts directly. The order
 * inside a frame is SimulationAfter first, then UpdateBoneCache, then WaitForBoneCache when a task
 * scheduler is set. A few tests call the static helpers without any model.
 */
#include "features/skinning_feature.h"

#include "features/animation_feature.h"
#include "features/tests/feature_test_support.h"
#include "os/task_kernel.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>

using namespace NZyrEngine;

namespace
{
constexpr CSymbol64 kSkinnedChain = ZYR_SYM("skinning_chain");
constexpr u32 kSkinnedHasAnimation = 0x1;
constexpr f32 kSkinnedStep = 5.0f;

// A point p under a bone matrix (transposed 3x4: row c holds column c and the translation's component c).
CVector3 Apply(const f32* bone, const CVector3& p)
{
    // The components are written through a pointer to x, which relies on x, y and z lying one
    // after another in CVector3. Element 3 of each row is added unscaled because it is the
    // translation.
    CVector3 out;
    f32* o = &out.x;
    for (int c = 0; c < 3; ++c)
        o[c] = bone[c * 4] * p.x + bone[c * 4 + 1] * p.y + bone[c * 4 + 2] * p.z + bone[c * 4 + 3];
    return out;
}

// The chain with joint 1 bent 45° about z, and binds that are the inverses of the straight chain's joints: bone i
// takes a point of the straight chain near joint i to the bent pose.
NAnimWriter::SSkeleton BentChain()
{
    NAnimWriter::SSkeleton s = ChainSkeleton(kSkinnedStep);
    // A quaternion holds the sine and cosine of half its angle, so the 45° bend needs 22.5° here.
    // Elements 2 and 3 are z and w; x and y are left as the chain has them, since the turn is
    // about z.
    const f32 half = 0.3926991f; // 22.5°
    s.transforms[1][2] = std::sin(half);
    s.transforms[1][3] = std::cos(half);
    // Each joint takes 32 bytes, that is eight floats: a rotation quaternion and then a
    // translation. The string is sized first because the loop copies into it in place.
    s.bind.assign(3 * 32, '\0');
    for (u32 i = 0; i < 3; ++i)
    {
        // The straight chain has no rotation, so the inverse is the identity quaternion and the
        // negated height: joint 2 stands at y = 10 and gets -10.
        const f32 bind[8] = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, -kSkinnedStep * static_cast<f32>(i), 0.0f, 1.0f};
        std::memcpy(&s.bind[i * 32], bind, sizeof bind);
    }
    return s;
}

// Where the bent pose puts a point that sits `above` over joint i of the straight chain: joints 1 and 2 turn 45°
// about z around joint 1 at (0, 5, 0).
CVector3 BentPoint(u32 joint, f32 above)
{
    // Joint 0 lies below the bend and stays put. Returning here also keeps the unsigned joint - 1
    // below from wrapping.
    if (joint == 0)
        return {0.0f, above, 0.0f};
    // The distance from joint 1 along the bent part. For joint 2 and above = 2.5 it is 5 + 2.5 =
    // 7.5, which gives the point (-5.303, 10.303, 0).
    const f32 along = kSkinnedStep * static_cast<f32>(joint - 1) + above;
    const f32 c = std::cos(0.7853982f);
    const f32 s = std::sin(0.7853982f);
    return {-s * along, kSkinnedStep + c * along, 0.0f};
}

class SkinningFeature : public CFeatureTest
{
protected:
    void SetUp() override
    {
        CFeatureTest::SetUp();
        WriteSkeletonAsset(kSkinnedChain, BentChain());
        SceneAsset(kSkinnedChain, kSkinnedHasAnimation);
    }
    static CSkinningFeature* SkinningOf(CModel& model)
    {
        // The cast is unchecked and passes null through, so a caller that is not sure the model
        // has a skinning feature must test the result.
        return static_cast<CSkinningFeature*>(model.GetSkinningFeature());
    }
    static void ExpectBent(const CSkinningFeature& feature)
    {
        const std::vector<f32>& bones = feature.GetBoneMatrices();
        // Three bones of twelve floats each. The assertion guards the indexing below, but it
        // leaves this helper alone: the calling test goes on after a failure.
        ASSERT_EQ(bones.size(), 36u);
        for (u32 i = 0; i < 3; ++i)
            for (f32 above : {0.0f, 1.0f, 2.5f})
            {
                // The point is given in the straight chain's space. For bone 2 and above = 1 it is
                // (0, 11, 0), and the bone must carry it to (-4.243, 9.243, 0). Three points along
                // each bone check the rotation as well as the translation.
                const CVector3 bound = {0.0f, kSkinnedStep * static_cast<f32>(i) + above, 0.0f};
                ExpectNear3(Apply(&bones[i * 12], bound), BentPoint(i, above), 1e-5f);
            }
    }
};

TEST_F(SkinningFeature, AnAnimatedModelWithoutPhysicsSkinsItsJoints)
{
    CModel model;
    ASSERT_EQ(model.Load(kSkinnedChain, CModelLoadOptions()), kOk);
    CSkinningFeature* feature = SkinningOf(model);
    ASSERT_NE(feature, nullptr) << "the chain's pose has joints to skin";
    EXPECT_EQ(feature->GetTotalBones(), 3u);
    EXPECT_EQ(feature->GetPhysicsBones(), 0u);
    // The three bone flags are masked out and compared together, so that a physics flag set by
    // mistake fails the check while unrelated flags do not disturb it.
    const u32 flags = feature->GetFeatureFlags();
    EXPECT_EQ(flags & (CSkinningFeature::kFlagHasBones | CSkinningFeature::kFlagAnimationBones |
                       CSkinningFeature::kFlagPhysicsBones),
              CSkinningFeature::kFlagHasBones | CSkinningFeature::kFlagAnimationBones);
    EXPECT_NE(flags & CSkinningFeature::kFlagBlendShapeOutput, 0u);

    // Identity until the first frame; without a task kernel the jobs run at once.
    EXPECT_EQ(feature->GetBoneMatrices()[0], 1.0f);
    feature->SimulationAfter();
    ExpectBent(*feature);
    // Bone 1 turns 45° about z: its normal matrix is that rotation again.
    const f32* normal = &feature->GetNormalMatrices()[9];
    // Normal matrices take nine floats per bone, so bone 1 starts at index 9. Element 0 is cos 45°
    // = 0.7071, and element 8 stays 1 because z is the axis of the turn.
    EXPECT_NEAR(normal[0], std::cos(0.7853982f), 1e-5f);
    EXPECT_NEAR(normal[8], 1.0f, 1e-5f);

    EXPECT_EQ(feature->GetBoneCache().uploads, 0u) << "uploaded at the start of rendering only";
    feature->UpdateBoneCache();
    EXPECT_EQ(feature->GetBoneCache().uploads, 1u);
    // The cache can be compared without a wait because no task scheduler is set, so the upload has
    // finished when UpdateBoneCache returns.
    EXPECT_EQ(feature->GetBoneCache().current, feature->GetBoneMatrices());
    EXPECT_EQ(feature->GetBoneCache().normals, feature->GetNormalMatrices());
    // The next upload keeps this one as the previous frame's.
    const std::vector<f32> first = feature->GetBoneCache().current;
    feature->UpdateBoneCache();
    EXPECT_EQ(feature->GetBoneCache().previous, first);

    EXPECT_EQ(model.Unload(), kOk);
}

TEST_F(SkinningFeature, JobsOnWorkersGiveTheSameMatricesAndUploadAfterEverySkinningJob)
{
    // One worker takes the queued jobs one at a time; three workers let the jobs of different
    // models overlap. The results must be the same.
    for (u32 workers : {1u, 3u})
    {
        CTaskScheduler kernel;
        ASSERT_EQ(kernel.Init(1024, 256, 256, 64, workers, true), kOk);
        // The scheduler is set before the counters are created and before any model loads, and the
        // teardown below runs in the opposite order. The kernel is local to this iteration, so the
        // global pointer must be cleared before it goes away.
        SetTaskScheduler(&kernel);
        CSkinningFeature::CreateSyncCounters();
        std::vector<std::unique_ptr<CModel>> models;
        for (u32 i = 0; i < 8; ++i)
        {
            models.push_back(std::make_unique<CModel>());
            ASSERT_EQ(models.back()->Load(kSkinnedChain, CModelLoadOptions()), kOk);
        }
        // All models are simulated before the first upload is requested, so uploads are queued
        // while skinning jobs of several models may still be pending. Each upload has to wait for
        // the matrices it copies.
        for (auto& model : models)
            SkinningOf(*model)->SimulationAfter();
        for (auto& model : models)
            SkinningOf(*model)->UpdateBoneCache();
        // One static call waits for the uploads of all eight models. The matrices and caches are
        // written by workers, so they must not be read before it returns.
        CSkinningFeature::WaitForBoneCache();
        for (auto& model : models)
        {
            const CSkinningFeature& feature = *SkinningOf(*model);
            ExpectBent(feature);
            EXPECT_EQ(feature.GetBoneCache().uploads, 1u) << workers;
            EXPECT_EQ(feature.GetBoneCache().current, feature.GetBoneMatrices()) << workers;
        }
        // Unloaded explicitly because the vector's destructor runs at the end of the loop body,
        // when the scheduler has already been cleared and shut down.
        for (auto& model : models)
        {
            EXPECT_EQ(model->Unload(), kOk);
        }
        CSkinningFeature::ReleaseSyncCounters();
        SetTaskScheduler(nullptr);
        kernel.Shutdown();
    }
}

TEST_F(SkinningFeature, AModelUnloadedWithItsJobsQueuedWaitsForThem)
{
    // The only worker is held by a task of our own, so the models' jobs stay queued while they unload.
    CTaskScheduler kernel;
    ASSERT_EQ(kernel.Init(1024, 256, 256, 64, 1, true), kOk);
    SetTaskScheduler(&kernel);
    CSkinningFeature::CreateSyncCounters();
    // The handshake with the blocking task: started tells the test that the worker is occupied,
    // and release lets the task end. Both are atomic because two threads use them.
    struct SHold
    {
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
    } hold;
    std::atomic<u64> holdCounter{0};
    // The lambda captures nothing, so it reaches hold through the task's data pointer. hold and
    // holdCounter live on this stack and must stay alive until the task has finished.
    ASSERT_EQ(kernel.Submit(
                  [](CTaskKernel*, STaskDesc* task)
                  {
                      auto* h = static_cast<SHold*>(task->data);
                      h->started.store(true);
                      while (!h->release.load())
                          std::this_thread::yield();
                  },
                  &hold, 0, &holdCounter, nullptr, kTaskNoWorker, kTaskAnyWorker, 0, "hold", 0),
              1);
    // Without this wait the worker could pick up one of the models' jobs before the blocking task,
    // and the jobs would no longer be sure to stay queued.
    while (!hold.started.load())
        std::this_thread::yield();
    std::vector<std::unique_ptr<CModel>> models;
    for (u32 i = 0; i < 4; ++i)
    {
        models.push_back(std::make_unique<CModel>());
        ASSERT_EQ(models.back()->Load(kSkinnedChain, CModelLoadOptions()), kOk);
        SkinningOf(*models.back())->SimulationAfter();
        SkinningOf(*models.back())->UpdateBoneCache();
    }
    // Unloaded before anyone waited: each unload runs its feature's queued jobs first, so none of them touches
    // the feature once it is unloaded (nor, with the model's unload, once it is freed).
    for (auto& model : models)
        EXPECT_EQ(SkinningOf(*model)->Unload(), kOk);
    // Released only after every feature is unloaded; any earlier and the worker could run the jobs
    // that the unloads are meant to deal with.
    hold.release.store(true);
    CSkinningFeature::WaitForBoneCache();
    // The wait ends the blocking task's use of the stack objects, and with it the worker has had
    // its chance to run anything left in the queue.
    GetThreadTaskKernel()->WaitForCounter(&holdCounter, "hold");
    for (auto& model : models)
    {
        // A job left over from before the unload would have run on the freed worker and raised
        // this count.
        EXPECT_EQ(SkinningOf(*model)->GetBoneCache().uploads, 0u) << "no job ran after the unload";
        EXPECT_EQ(model->Unload(), kOk);
    }
    // The models are destroyed while the counters and the scheduler still exist, as their
    // destructors would otherwise run after the shutdown.
    models.clear();
    CSkinningFeature::ReleaseSyncCounters();
    SetTaskScheduler(nullptr);
    kernel.Shutdown();
}

// The second count is taken from the first and the result stops at zero. In plain u32 arithmetic 2
// - 3 would give 4294967295 bones.
TEST(SkinningMath, PhysicsBonesNeverWrapBelowZero)
{
    EXPECT_EQ(CSkinningFeature::PhysicsBoneCount(5, 3), 2u);
    EXPECT_EQ(CSkinningFeature::PhysicsBoneCount(3, 3), 0u);
    EXPECT_EQ(CSkinningFeature::PhysicsBoneCount(2, 3), 0u);
    EXPECT_EQ(CSkinningFeature::PhysicsBoneCount(4, 0), 4u);
}

TEST(SkinningMath, NormalMatricesAreTheInverseTransposeUnlessNearlySingular)
{
    // A sheared, scaled 3x3 part: N · Sᵀ must be the identity.
    const f32 bone[12] = {2.0f, 0.5f, 0.0f, 7.0f, 0.0f, 3.0f, 1.0f, -1.0f, 0.25f, 0.0f, 4.0f, 2.0f};
    f32 normal[9];
    // The determinant of this part is 24.125, far from singular, so the inverse is taken. The
    // input has a stride of four with the translation in every fourth element, while the result is
    // nine packed floats.
    CSkinningFeature::ComputeNormalMatrix(bone, normal);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
        {
            // Element (r, c) of N · Sᵀ is row r of N times row c of S, which is why both factors
            // run over k within a row.
            f32 sum = 0.0f;
            for (int k = 0; k < 3; ++k)
                sum += normal[r * 3 + k] * bone[c * 4 + k];
            EXPECT_NEAR(sum, r == c ? 1.0f : 0.0f, 1e-5f) << r << "," << c;
        }
    // Determinant 2^-22: the part itself.
    const f32 tiny = std::cbrt(std::ldexp(1.0f, -22));
    const f32 flat[12] = {tiny, 0.0f, 0.0f, 1.0f, 0.0f, tiny, 0.0f, 2.0f, 0.0f, 0.0f, tiny, 3.0f};
    CSkinningFeature::ComputeNormalMatrix(flat, normal);
    // tiny is about 0.0062, and a true inverse would hold about 161 here. The comparison is exact
    // because the part is expected to be copied and not computed.
    EXPECT_EQ(normal[0], tiny);
    EXPECT_EQ(normal[4], tiny);
    EXPECT_EQ(normal[1], 0.0f);
}

// A scene of meshes with blend-shape weights.
class CMeshScene : public CHeadlessScene
{
public:
    CMeshScene() : CHeadlessScene(nullptr) {}
    u32 GetMeshCount() const override { return static_cast<u32>(meshes.size()); }
    const f32* GetBlendShapeWeights(u32 mesh, u32* count) const override
    {
        *count = static_cast<u32>(meshes[mesh].size());
        // A vector's data() need not be null when it is empty, so null is returned explicitly
        // along with the count of zero.
        return meshes[mesh].empty() ? nullptr : meshes[mesh].data();
    }
    void SetBlendShapeWeights(u32 mesh, const f32* weights, u32 count) override
    {
        // Overwrites the first count weights and leaves the rest as they were. The mesh is not
        // resized, so count must not exceed its size.
        std::copy(weights, weights + count, meshes[mesh].begin());
        written.push_back(count);
    }
    std::vector<std::vector<f32>> meshes;
    std::vector<u32> written;
};

TEST(SkinningBlendShapes, MeshesTakeTheNextWeightsAndStopAtTheOutputCount)
{
    CMeshScene scene;
    scene.meshes = {{0.0f, 0.0f}, {}, {0.0f, 0.0f, 0.0f}, {0.0f}};
    const std::vector<f32> outputs = {0.1f, 0.2f, 0.3f, 0.4f};
    // Mesh 0 takes outputs 0 and 1, mesh 1 has no weights and takes none, and mesh 2 gets the last
    // two. Nothing is left for mesh 3.
    CSkinningFeature::CopyBlendShapeWeights(&scene, outputs.data(), outputs.size());
    EXPECT_EQ(scene.meshes[0], (std::vector<f32>{0.1f, 0.2f}));
    EXPECT_EQ(scene.meshes[2], (std::vector<f32>{0.3f, 0.4f, 0.0f})) << "only two outputs were left";
    EXPECT_EQ(scene.meshes[3], (std::vector<f32>{0.0f}));
    // Exactly two writes: neither the empty mesh nor the mesh after the last output gets a call
    // with a count of zero.
    EXPECT_EQ(scene.written, (std::vector<u32>{2, 2}));
}

TEST(SkinningBoneCache, AFeatureWithoutBonesQueuesNothing)
{
    // Built without a model and therefore without bones; both frame calls must cope with that and
    // leave the matrices empty.
    CSkinningFeature feature;
    feature.UpdateBoneCache();
    EXPECT_EQ(feature.GetBoneCache().uploads, 0u);
    feature.SimulationAfter();
    EXPECT_TRUE(feature.GetBoneMatrices().empty());
}
// A scene with materials: parameter blocks with name tables, and material sets whose entries name them.
class CMaterialScene : public CHeadlessScene
{
public:
    struct SMaterial
    {
        CSymbol64 asset;
        // Maps a property's symbol value to its byte offset in block, not to a word index.
        std::map<u64, u32> offsets;
        // Eight words, so byte offsets from 0 to 31 can be written.
        std::vector<u32> block = std::vector<u32>(8, 0);
        std::set<u64> textures;
    };

    explicit CMaterialScene(const std::map<u64, SHeadlessSceneAsset>* assets) : CHeadlessScene(assets) {}
    bool HasMaterials() const override { return withMaterials; }
    i64 GetSetMaterial(u32 set, u32 entry) const override
    {
        // The set is checked before the entry because the second test already indexes sets. A
        // result of -1 means that no material is named.
        return set < sets.size() && entry < sets[set].size() ? sets[set][entry] : -1;
    }
    i64 FindMaterialParameter(u64 material, CSymbol64 property) const override
    {
        if (material >= materials.size())
            return -1;
        const auto found = materials[material].offsets.find(property.Value());
        return found != materials[material].offsets.end() ? static_cast<i64>(found->second) : -1;
    }
    CSymbol64 GetMaterialAsset(u64 material) const override
    {
        return material < materials.size() ? materials[material].asset : CSymbol64();
    }
    bool WriteMaterialParameter(u64 material, u64 byteOffset, u32 value) override
    {
        // The byte offset is divided by four to get the word: 12 writes block[3], while 32 gives
        // word 8 and is refused. Refused writes are not counted.
        if (material >= materials.size() || byteOffset / 4 >= materials[material].block.size())
            return false;
        materials[material].block[byteOffset / 4] = value;
        ++writes;
        return true;
    }

    // Masks: what each was made with, its last weights and whether it has its own texture yet.
    struct SMask
    {
        CSymbol64 asset;
        u32 layers;
        u32 parameterA;
        u32 parameterB;
        std::vector<f32> weights;
        bool ownTexture = false;
        u32 redraws = 0;
    };
    bool HasWeightedMasks() const override { return withMasks; }
    ErrCode AddWeightedMask(CSymbol64 asset, u32 layers, u32 parameterA, u32 parameterB, u32* mask) override
    {
        if (asset == failingMask)
            return ZYR_RAISE(kCodeError, "mask asset missing");
        *mask = static_cast<u32>(masks.size());
        // The mask's number is its position in this vector. Its weights start at zero, so a first
        // update of all zeros would count as no change.
        masks.push_back({asset, layers, parameterA, parameterB, std::vector<f32>(layers, 0.0f)});
        return kOk;
    }
    // Material and parameter must both be known, and the range checks come first because the last
    // test indexes materials. Successful bindings are recorded in call order.
    bool BindWeightedMask(u32 mask, u64 material, CSymbol64 parameter) override
    {
        if (mask >= masks.size() || material >= materials.size() ||
            materials[material].textures.count(parameter.Value()) == 0)
            return false;
        maskBindings.push_back({mask, material, parameter.Value()});
        return true;
    }
    // Returns true just for the update that gives the mask its own texture. An update with equal
    // weights returns false without a redraw, and later changes redraw but also return false.
    bool UpdateWeightedMask(u32 mask, const f32* weights, u32 count) override
    {
        SMask& m = masks.at(mask);
        // Weights beyond the mask's layers are cut off, so a caller may pass more than the mask
        // can use.
        const std::vector<f32> next(weights, weights + std::min(count, m.layers));
        if (next == m.weights)
            return false;
        m.weights = next;
        ++m.redraws;
        const bool made = !m.ownTexture;
        m.ownTexture = true;
        return made;
    }
    ErrCode ReleaseWeightedMasks() override
    {
        ++releases;
        masks.clear();
        return kOk;
    }

    bool withMaterials = true;
    std::vector<std::vector<i64>> sets;
    std::vector<SMaterial> materials;
    u32 writes = 0;
    CSymbol64 failingMask;
    bool withMasks = true;
    std::vector<SMask> masks;
    std::vector<std::tuple<u32, u64, u64>> maskBindings;
    u32 releases = 0;
};

// Makes material scenes, each a copy of the template's materials and sets.
class CMaterialSceneFactory : public IModelSceneFactory
{
public:
    // The lists are copied by value, so what a model writes into its scene does not change the
    // template. The scene is also handed the address of the factory's asset map.
    CModelSceneInstance* CreateScene() override
    {
        auto* scene = new CMaterialScene(&assets);
        scene->withMaterials = withMaterials;
        scene->sets = sets;
        scene->materials = materials;
        scene->failingMask = failingMask;
        scene->withMasks = withMasks;
        // Points at the latest scene without owning it. DestroyScene does not clear it, so it must
        // not be read after that scene is destroyed.
        made = scene;
        return scene;
    }
    void DestroyScene(CModelSceneInstance* scene) override { delete scene; }

    std::map<u64, SHeadlessSceneAsset> assets;
    bool withMaterials = true;
    std::vector<std::vector<i64>> sets;
    std::vector<CMaterialScene::SMaterial> materials;
    CSymbol64 failingMask;
    bool withMasks = true;
    CMaterialScene* made = nullptr;
};

constexpr CSymbol64 kAnimatedChain = ZYR_SYM("skinning_material_chain");
constexpr u64 kTint = 0x7101;
constexpr u64 kGlow = 0x7102;

// The bent chain with two material property outputs (reals 1 and 2: 0.5 and 0.75) bound to (set 1, entry 0) and
// (set 0, entry 1).
NAnimWriter::SSkeleton MaterialChain()
{
    NAnimWriter::SSkeleton s = BentChain();
    s.rigs.back().usageCounts[kUsageMaterialReal] = 2;
    s.reals = {0.25f, 0.5f, 0.75f};
    // The fields are property, set and entry, and the position in the list picks the output: the
    // tint comes first and takes real 1 = 0.5, the glow takes real 2 = 0.75.
    s.materialProperties = {{kTint, 1, 0}, {kGlow, 0, 1}};
    return s;
}

// A symbol's text as the messages write it.
std::string TextOf(CSymbol64 symbol)
{
    // A symbol without known text is written as sixteen uppercase hex digits, so 0xA2 becomes
    // 00000000000000A2. The buffer has room for that and the terminator.
    const char* name = CSymbol64::ToString(symbol);
    if (name != nullptr && name[0] != '\0')
        return name;
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%016" PRIX64, static_cast<uint64_t>(symbol.Value()));
    return buffer;
}

class SkinningMaterials : public CFeatureTest
{
protected:
    void SetUp() override
    {
        CFeatureTest::SetUp();
        WriteSkeletonAsset(kAnimatedChain, MaterialChain());
        factory.assets[kAnimatedChain.Value()].flags = kSkinnedHasAnimation;
        // Material 2 lists the tint at byte 8, material 0 the glow at byte 4; set 0 entry 1 is material 0, set 1
        // entry 0 material 2.
        factory.materials.resize(3);
        factory.materials[0].asset = CSymbol64(0xA0);
        factory.materials[0].offsets = {{kGlow, 4}};
        factory.materials[2].asset = CSymbol64(0xA2);
        // Material 2 lists the glow too, although the skeleton binds the glow to material 0. A
        // lookup by property alone would show up as a write at byte 12 here.
        factory.materials[2].offsets = {{kTint, 8}, {kGlow, 12}};
        factory.sets = {{1, 0}, {2}};
        SetModelSceneFactory(&factory);
    }
    // Blocks store raw words, so floats are compared by bit pattern: 0.5 is 0x3F000000 and 0.75 is
    // 0x3F400000.
    static u32 Bits(f32 value)
    {
        u32 bits;
        std::memcpy(&bits, &value, 4);
        return bits;
    }

    // The test framework builds a new fixture for each test, so changes a test makes to this
    // template do not reach the next one.
    CMaterialSceneFactory factory;
};

TEST_F(SkinningMaterials, EachPropertyBindsToItsSetEntrysMaterialAndTheOutputsAreWrittenThere)
{
    CModel model;
    ASSERT_EQ(model.Load(kAnimatedChain, CModelLoadOptions()), kOk);
    auto* feature = static_cast<CSkinningFeature*>(model.GetSkinningFeature());
    ASSERT_NE(feature, nullptr);
    ASSERT_NE(feature->GetFeatureFlags() & CSkinningFeature::kFlagMaterialOutput, 0u);
    const auto& bindings = feature->GetMaterialBindings();
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[0].material, 2u);
    EXPECT_EQ(bindings[0].offset, 8u);
    EXPECT_EQ(bindings[1].material, 0u);
    EXPECT_EQ(bindings[1].offset, 4u);

    CMaterialScene& scene = *factory.made;
    EXPECT_EQ(scene.writes, 0u) << "written in the frame, not at load";
    feature->SimulationAfter();
    // Byte offset 8 is word 2 of the block, and byte offset 4 is word 1.
    EXPECT_EQ(scene.materials[2].block[2], Bits(0.5f));
    EXPECT_EQ(scene.materials[0].block[1], Bits(0.75f));
    EXPECT_EQ(scene.materials[2].block[3], 0u) << "the glow of material 2 is not bound";
    EXPECT_EQ(scene.writes, 2u);

    // The game turns the output off after loading: no more writes.
    feature->ClearFeatureFlags(CSkinningFeature::kFlagMaterialOutput);
    feature->SimulationAfter();
    EXPECT_EQ(scene.writes, 2u);
    EXPECT_EQ(model.Unload(), kOk);
    // The feature is dereferenced only if the model still hands one out after the unload; the
    // conditions are ordered so that it is not touched otherwise.
    EXPECT_TRUE(feature == nullptr || model.GetSkinningFeature() == nullptr || feature->GetMaterialBindings().empty());
}

TEST_F(SkinningMaterials, APropertyItsMaterialDoesNotListFailsThePostLoad)
{
    factory.materials[2].offsets.erase(kTint);
    CModel model;
    ErrCode code = model.Load(kAnimatedChain, CModelLoadOptions());
    const std::string material = TextOf(CSymbol64(0xA2));
    EXPECT_TRUE(IsError(code, kCodeError, ("Could not find offset for property " + TextOf(CSymbol64(kTint))).c_str(),
                        ("in material " + material).c_str()));
    ReleaseError(&code);
    EXPECT_EQ(model.GetLoadState(), CModel::kLoadPostLoad) << "the model stays in its post-load state";
    EXPECT_EQ(model.Unload(), kOk);
}

TEST_F(SkinningMaterials, AnEntryNamingNoMaterialIsACodeError)
{
    // Set 1 is gone altogether, so the lookup for the tint's entry returns -1 and the load must
    // name the entry and set in its message.
    factory.sets = {{1, 0}};
    CModel model;
    ErrCode code = model.Load(kAnimatedChain, CModelLoadOptions());
    EXPECT_TRUE(IsError(code, kCodeError, "entry 0 of material set 1"));
    ReleaseError(&code);
    EXPECT_EQ(model.Unload(), kOk);
}

TEST_F(SkinningMaterials, ASceneWithoutMaterialsBindsNothing)
{
    // The materials and sets are still copied into the scene; the HasMaterials answer alone has to
    // stop the binding.
    factory.withMaterials = false;
    CModel model;
    ASSERT_EQ(model.Load(kAnimatedChain, CModelLoadOptions()), kOk);
    auto* feature = static_cast<CSkinningFeature*>(model.GetSkinningFeature());
    ASSERT_NE(feature, nullptr);
    EXPECT_TRUE(feature->GetMaterialBindings().empty());
    feature->SimulationAfter();
    EXPECT_EQ(factory.made->writes, 0u);
    EXPECT_EQ(model.Unload(), kOk);
}
constexpr CSymbol64 kMaskedChain = ZYR_SYM("skinning_mask_chain");
constexpr u64 kMaskParameter = 0x7201;
constexpr u64 kMaskAssetA = 0x7301;
constexpr u64 kMaskAssetB = 0x7302;

// The material chain with three mask weight outputs (reals 3-5: 0.125, 0.375, 0.625) over a two-layer mask A and
// a one-layer mask B; B shows in material 2 (set 1, entry 0), A in material 0 (set 0, entry 1).
NAnimWriter::SSkeleton MaskChain()
{
    NAnimWriter::SSkeleton s = MaterialChain();
    // The weights start at real 3, right behind the two material outputs, so both kinds of output
    // share one list of reals.
    s.usageOffsets[kUsageWeightedMaskWeight] = 3;
    s.rigs.back().usageCounts[kUsageWeightedMaskWeight] = 3;
    s.reals = {0.25f, 0.5f, 0.75f, 0.125f, 0.375f, 0.625f};
    s.maskTextures = {{kMaskAssetA, 2, 21, 22}, {kMaskAssetB, 1, 31, 32}};
    // The fields are parameter, set, entry and mask. The first binding names mask 1 and the second
    // mask 0, so mixing up binding and mask numbers would be noticed.
    s.maskBindings = {{kMaskParameter, 1, 0, 1}, {kMaskParameter, 0, 1, 0}};
    return s;
}

class SkinningMasks : public SkinningMaterials
{
protected:
    void SetUp() override
    {
        // The base set-up has to run first, since it sizes the materials that are indexed below.
        SkinningMaterials::SetUp();
        WriteSkeletonAsset(kMaskedChain, MaskChain());
        factory.assets[kMaskedChain.Value()].flags = kSkinnedHasAnimation;
        factory.materials[0].textures = {kMaskParameter};
        factory.materials[2].textures = {kMaskParameter};
    }
};

TEST_F(SkinningMasks, MasksAreMadeAtPostLoadBoundThroughTheirSetEntriesAndRedrawnOnlyOnChange)
{
    CModel model;
    ASSERT_EQ(model.Load(kMaskedChain, CModelLoadOptions()), kOk);
    auto* feature = static_cast<CSkinningFeature*>(model.GetSkinningFeature());
    ASSERT_NE(feature, nullptr);
    ASSERT_NE(feature->GetFeatureFlags() & CSkinningFeature::kFlagMaskOutput, 0u);
    CMaterialScene& scene = *factory.made;
    ASSERT_EQ(scene.masks.size(), 2u);
    EXPECT_EQ(scene.masks[0].asset, CSymbol64(kMaskAssetA));
    EXPECT_EQ(scene.masks[0].layers, 2u);
    EXPECT_EQ(scene.masks[0].parameterA, 21u);
    EXPECT_EQ(scene.masks[0].parameterB, 22u);
    EXPECT_EQ(scene.masks[1].asset, CSymbol64(kMaskAssetB));
    ASSERT_EQ(feature->GetMaskRecords().size(), 2u);
    EXPECT_EQ(feature->GetMaskRecords()[1].layers, 1u);
    using SBound = std::tuple<u32, u64, u64>;
    // Each tuple is mask, material and parameter: set 1 entry 0 resolves to material 2, and set 0
    // entry 1 to material 0.
    EXPECT_EQ(scene.maskBindings, (std::vector<SBound>{{1, 2, kMaskParameter}, {0, 0, kMaskParameter}}));
    EXPECT_EQ(scene.masks[0].redraws, 0u) << "weights reach the masks in the frame, not at load";

    // Each mask takes the next outputs of its layer count; both get their own texture on the first change.
    feature->SimulationAfter();
    ASSERT_EQ(scene.masks[0].weights.size(), 2u);
    EXPECT_FLOAT_EQ(scene.masks[0].weights[0], 0.125f);
    EXPECT_FLOAT_EQ(scene.masks[0].weights[1], 0.375f);
    ASSERT_EQ(scene.masks[1].weights.size(), 1u);
    EXPECT_FLOAT_EQ(scene.masks[1].weights[0], 0.625f);
    EXPECT_EQ(feature->GetMaskTexturesMade(), 2u);

    // Unchanged weights redraw nothing and make no texture.
    feature->SimulationAfter();
    EXPECT_EQ(scene.masks[0].redraws, 1u);
    EXPECT_EQ(scene.masks[1].redraws, 1u);
    EXPECT_EQ(feature->GetMaskTexturesMade(), 2u);

    EXPECT_EQ(model.Unload(), kOk);
    EXPECT_EQ(scene.releases, 1u);
    EXPECT_TRUE(scene.masks.empty());
}

TEST_F(SkinningMasks, ASceneThatOffersNoMasksSkipsTheRecordsAndLoads)
{
    factory.withMasks = false;
    CModel model;
    ASSERT_EQ(model.Load(kMaskedChain, CModelLoadOptions()), kOk);
    auto* feature = static_cast<CSkinningFeature*>(model.GetSkinningFeature());
    ASSERT_NE(feature, nullptr);
    // No record is kept, so the frame has no mask to update and the unload has nothing to release.
    EXPECT_TRUE(feature->GetMaskRecords().empty());
    EXPECT_EQ(feature->GetMaterialBindings().size(), 2u) << "the material properties still bind";
    feature->SimulationAfter();
    EXPECT_TRUE(factory.made->masks.empty());
    EXPECT_EQ(model.Unload(), kOk);
    EXPECT_EQ(factory.made->releases, 0u);
}

TEST_F(SkinningMasks, AMaskThatCannotBeMadeOrShownFailsThePostLoad)
{
    struct SCase
    {
        const char* name;
        void (*spoil)(CMaterialSceneFactory*, NAnimWriter::SSkeleton*);
        const char* message;
    };
    // The first case fails on mask B after mask A was made, which is what exercises the clean-up.
    // Mask number 2 is one past the two records, and entry 9 does not exist in set 1.
    const SCase cases[] = {
        {"set-up error",
         [](CMaterialSceneFactory* f, NAnimWriter::SSkeleton*) { f->failingMask = CSymbol64(kMaskAssetB); },
         "mask asset missing"},
        {"parameter not listed",
         [](CMaterialSceneFactory* f, NAnimWriter::SSkeleton*) { f->materials[2].textures.clear(); },
         "Could not find texture parameter"},
        {"mask past the records",
         [](CMaterialSceneFactory*, NAnimWriter::SSkeleton* s) { s->maskBindings[1].mask = 2; }, "names mask 2 of 2"},
        {"entry naming no material",
         [](CMaterialSceneFactory*, NAnimWriter::SSkeleton* s) { s->maskBindings[0].entry = 9; },
         "entry 9 of material set 1"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The cases change either the factory's template or the skeleton. The skeleton is rebuilt
        // each round, so only the two template members that a case can change are restored from
        // this copy.
        CMaterialSceneFactory saved = factory;
        NAnimWriter::SSkeleton skeleton = MaskChain();
        c.spoil(&factory, &skeleton);
        WriteSkeletonAsset(kMaskedChain, skeleton);
        {
            // The inner block ends the model before the template is restored and the next case
            // writes its asset under the same name.
            CModel model;
            ErrCode code = model.Load(kMaskedChain, CModelLoadOptions());
            EXPECT_TRUE(IsError(code, kCodeError, c.message));
            ReleaseError(&code);
            EXPECT_EQ(model.GetLoadState(), CModel::kLoadPostLoad);
            EXPECT_EQ(model.Unload(), kOk);
            EXPECT_TRUE(factory.made->masks.empty()) << "the masks made before are given back";
        }
        factory.failingMask = saved.failingMask;
        factory.materials = saved.materials;
    }
}
} // namespace
