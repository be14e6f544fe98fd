// The scene's three simulation phases over animated models against the same
// per-model calls in TBB's parallel_for: 100 and 1,000 models of a 60-joint
// skeleton, each blending two looping clips, driving the physics skeleton of a
// 3-body chain and carrying two joint attachments, on 1 to n workers. Both
// sides run the same feature code; only the spreading of the work differs.

#include "animation/anim_set_resource.h"
#include "animation/anim_tree.h"
#include "animation/animation_system.h"
#include "animation/skeleton_resource.h"
#include "animation/testing/loop_tree.h"
#include "containers/error_db.h"
#include "containers/presence_tagged.h"
#include "containers/shared_registry.h"
#include "containers/small_block_allocator.h"
#include "containers/fixed_string.h"
#include "features/animation_feature.h"
#include "features/attachment_feature.h"
#include "features/model_feature_factory.h"
#include "features/physics_feature.h"
#include "features/physics_world_link.h"
#include "features/skinning_feature.h"
#include "io/mem_stream.h"
#include "memory/ring_buffer.h"
#include "nodes/model_node.h"
#include "nodes/physics_node.h"
#include "nodes/scene_container.h"
#include "nodes/testing/headless_scene.h"
#include "os/path_db.h"
#include "os/sys_os.h"
#include "os/task_kernel.h"
#include "physics/ph_item.h"
#include "physics/ph_world.h"
#include "physics/physics_resource.h"
#include "resource/factory_registry.h"
#include "resource/file_resource_table.h"
#include "resource/resource_context.h"
#include "tools/anim_writer/anim_fixtures.h"
#include "tools/physics_writer/physics_fixtures.h"

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/quaternion.hpp>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kJoints = 60;
constexpr CSymbol64 kAsset = ZYR_SYM("features_bench_j60");
constexpr f32 kDt = 1.0f / 60.0f;
// Scene asset flags: animation, physics, bounds from the bodies. Load options: in the world, body creation.
constexpr u32 kSceneFlags = 0x07;
constexpr u32 kLoadOptions = 0x12;

u32 MaxWorkers()
{
    return ComputeTaskWorkerCount(CSysOs::GetProcessorCount(), DefaultTaskNumcores(CSysOs::GetProcessorCount()));
}

// A loaded animation set with the bytes it borrows.
struct SLoadedSet
{
    std::string bytes;
    CMemStream stream;
    CAnimSetResource set;
    explicit SLoadedSet(const NAnimWriter::SAnimSet& a) : bytes(NAnimWriter::WriteAnimSet(a))
    {
        stream.Bind(bytes.data(), bytes.size(), true);
        ok = set.LoadImage(&stream) == kOk;
    }
    bool ok = false;
};

// A folder of its own under the temporary folder, removed at the end.
class CBenchFolder
{
public:
    CBenchFolder()
        : m_path((std::filesystem::temp_directory_path() / ("zyr_features_bench_" + std::to_string(::getpid())))
                     .string())
    {
        std::filesystem::create_directories(m_path);
    }
    ~CBenchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The process side: error database, a path database over a scratch folder holding the skeleton and physics assets,
// a factory registry, a file resource table, the animation system and a physics world behind the physics link.
class CBenchWorld
{
public:
    CBenchWorld()
        : m_x(NAnimWriter::MakeBenchSet(kJoints, kLoopClipFrames, 0, 1)),
          m_y(NAnimWriter::MakeBenchSet(kJoints, kLoopClipFrames, 0, 2))
    {
        CSysOs::Startup();
        CreateThreadErrorDb();
        AttachPresenceReg();
        CopyString512(m_db.roots[kRootDataWin7], (m_scratch.Path() + "/win7").c_str());
        m_previousDb = GetPathDb();
        SetPathDb(&m_db);
        SetFactoryRegistry(&m_registry);
        m_table = std::make_unique<CFileResourceTable>(GetStandardAllocator(0), GetStandardAllocator(0));
        SetCurrentResourceTable(m_table.get());
        const bool started = StartAnimationSystem() == kOk;
        WriteAsset(CSkeletonResource::GetFileTypeOf(kAssetVariantPrimary), CSkeletonResource::kAssetVersion,
                   NAnimWriter::WriteSkeleton(NAnimWriter::MakeSkeleton(kJoints, 7, false)));
        InstallPhysicsResourceType();
        WriteAsset(CPhysicsResource::GetFileTypeOf(kAssetVariantPrimary), CPhysicsResource::GetVersionOf(),
                   NPhysicsWriter::WriteAsset(NPhysicsWriter::MakeChain3Asset()));
        m_physics = std::make_unique<CPhWorld>(GetStandardAllocator(0));
        SetCurrentPhWorld(m_physics.get());
        SetScenePhysicsWorld(m_physics->GetSceneLink());
        SetPhysicsFeatureLink(CPhysicsWorldFeatureLink::Get());
        m_scenes.assets[kAsset.Value()].flags = kSceneFlags;
        SetModelSceneFactory(&m_scenes);
        CModelFeatureFactory::Install(&m_features);
        m_ok = started && m_x.ok && m_y.ok;
    }
    bool Ok() const { return m_ok; }
    const u8* ClipX() const { return m_x.set.GetClip(0); }
    const u8* ClipY() const { return m_y.set.GetClip(0); }

private:
    // Writes the primary asset of the benchmark's symbol for a file type and version.
    void WriteAsset(CSymbol64 fileType, u64 version, const std::string& bytes) const
    {
        char name[32];
        std::snprintf(name, sizeof(name), "%016llx", static_cast<unsigned long long>(kAsset.Value()));
        char type[32];
        std::snprintf(type, sizeof(type), "%016llx", static_cast<unsigned long long>(fileType.Value()));
        const std::filesystem::path path =
            m_scratch.Path() + "/win7/primary/" + type + "/v" + std::to_string(version) + "/" + name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    CBenchFolder m_scratch;
    CPathDb m_db;
    CPathDb* m_previousDb = nullptr;
    CFactoryRegistry m_registry;
    std::unique_ptr<CFileResourceTable> m_table;
    CHeadlessSceneFactory m_scenes;
    CModelFeatureFactory m_features;
    SLoadedSet m_x;
    SLoadedSet m_y;
    std::unique_ptr<CPhWorld> m_physics;
    bool m_ok = false;
};

CBenchWorld& World()
{
    static CBenchWorld world;
    return world;
}

// A kernel of workers workers on the benchmark's thread, with that thread's ring buffer, and a current scene
// container over it.
class CBenchScene
{
public:
    explicit CBenchScene(u32 workers)
    {
        m_ok = m_kernel.Init(100000, 10000, 100000, 1024, workers, true) == kOk;
        SetTaskScheduler(&m_kernel);
        static SSharedTlsSlot record = {0, 0, 0};
        m_record = &record;
        m_ok = m_ok && m_ring.Init(0xC0000, 0) && PublishSharedTlsSlot(ZYR_SYM("CRingBuffer"), m_record, &m_ring);
        m_ok = m_ok && m_container.Init() == kOk;
        SetSceneContainer(&m_container);
        if (m_ok)
        {
            m_zoneNode = std::make_unique<CPhysicsNode>();
            m_zoneNode->AttachToRoot();
            m_ok = m_zoneNode->CreateZone(GetStandardAllocator(0)) == kOk;
        }
    }
    ~CBenchScene()
    {
        m_models.clear();
        m_children.clear();
        if (m_zoneNode != nullptr)
            m_zoneNode->DestroyZone();
        m_zoneNode.reset();
        SetSceneContainer(nullptr);
        m_container.Shutdown();
        SetSharedTlsValue(*m_record, nullptr);
        m_ring.Release();
        SetTaskScheduler(nullptr);
        m_kernel.Shutdown();
    }
    // Loads count animated models with a driven physics chain and two joint attachments each, under the zone node
    // a few units apart.
    bool AddModels(u32 count)
    {
        CModelLoadOptions options;
        options.optionBits = kLoadOptions;
        for (u32 i = 0; i < count && m_ok; ++i)
        {
            CModel& model = m_models.emplace_back();
            model.SetParent(m_zoneNode.get());
            model.SetPosition({3.0f * static_cast<f32>(i % 32), 0.0f, 3.0f * static_cast<f32>(i / 32)});
            m_ok = model.Load(kAsset, options) == kOk &&
                   PhGetSkeleton(static_cast<CPhysicsFeature*>(model.GetPhysicsFeature())->GetSkeleton()) != nullptr;
            auto* animation = m_ok ? static_cast<CAnimationFeature*>(model.GetAnimationFeature()) : nullptr;
            auto* attachments = m_ok ? static_cast<CAttachmentFeature*>(model.GetAttachmentFeature()) : nullptr;
            m_ok = animation != nullptr && attachments != nullptr;
            if (!m_ok)
                break;
            void* memory = GetAnimTreesAllocator().Allocate(sizeof(CLoopTree));
            auto* tree = new (memory) CLoopTree(World().ClipX(), World().ClipY());
            animation->GetController().GetPrimaryGroup().AddTree(tree);
            animation->GetController().GetPrimaryGroup().SetMainTree(tree->GetHandle());
            for (u32 joint : {kJoints / 2, kJoints - 1})
            {
                CNode3D* node = nullptr;
                m_ok = m_ok && attachments->AddJointAttachment(joint, &node) == kOk;
                if (m_ok)
                {
                    CNode3D& child = m_children.emplace_back();
                    child.SetFlags(CNode::kFlagNotOwned);
                    child.SetParent(node);
                }
            }
        }
        return m_ok;
    }
    CSceneNodeTables& Tables() { return *m_container.GetNodeTables(); }
    std::deque<CModel>& Models() { return m_models; }

private:
    CTaskScheduler m_kernel;
    CRingBuffer m_ring;
    SSharedTlsSlot* m_record = nullptr;
    CSceneContainer m_container;
    std::unique_ptr<CPhysicsNode> m_zoneNode;
    std::deque<CNode3D> m_children;
    std::deque<CModel> m_models;
    bool m_ok = false;
};

// The scene's three phases, one frame per iteration.
void BM_ScenePhases(benchmark::State& state)
{
    if (!World().Ok())
    {
        state.SkipWithError("the animation assets did not load");
        return;
    }
    const u32 models = static_cast<u32>(state.range(0));
    CBenchScene scene(static_cast<u32>(state.range(1)));
    if (!scene.AddModels(models))
    {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state)
    {
        scene.Tables().SimulationBefore(kDt);
        scene.Tables().Simulation(kDt);
        scene.Tables().SimulationAfter(kDt);
        ResetAnimationFrame();
    }
    state.SetItemsProcessed(state.iterations() * models);
    for (CModel& model : scene.Models())
        ReportError(model.Unload());
}

// The peer: the same calls in parallel_for over the models, in ranges of the scene's batch sizes, on as many
// threads as the scene's kernel plus its frame thread.
void BM_TbbPhases(benchmark::State& state)
{
    if (!World().Ok())
    {
        state.SkipWithError("the animation assets did not load");
        return;
    }
    const u32 models = static_cast<u32>(state.range(0));
    const int width = static_cast<int>(state.range(1)) + 1;
    CBenchScene scene(1);
    if (!scene.AddModels(models))
    {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<CModel*> entries;
    for (CModel& model : scene.Models())
        entries.push_back(&model);
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(width));
    tbb::task_arena arena(width);
    auto each = [&](u32 batch, auto&& call)
    {
        tbb::parallel_for(
            tbb::blocked_range<u32>(0, models, batch),
            [&](const tbb::blocked_range<u32>& r)
            {
                for (u32 i = r.begin(); i != r.end(); ++i)
                    call(entries[i]);
            },
            tbb::simple_partitioner());
    };
    arena.execute(
        [&]
        {
            for (auto _ : state)
            {
                each(25, [](CModel* m) { m->SimulationBefore(); });
                each(25, [](CModel* m) { m->Simulation(kDt); });
                each(25, [](CModel* m) { m->GetAnimationFeature()->SimulationAfter(); });
                each(25, [](CModel* m) { m->GetPhysicsFeature()->SimulationAfter(); });
                each(10, [](CModel* m) { m->SimulationAfter(kDt); });
                ResetAnimationFrame();
            }
        });
    state.SetItemsProcessed(state.iterations() * models);
    for (CModel& model : scene.Models())
        ReportError(model.Unload());
}

void Widths(benchmark::internal::Benchmark* b)
{
    const u32 most = MaxWorkers();
    for (i64 models : {100, 1000})
    {
        for (u32 workers = 1; workers < most; workers *= 2)
            b->Args({models, workers});
        b->Args({models, most});
    }
}
BENCHMARK(BM_ScenePhases)->Apply(Widths)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TbbPhases)->Apply(Widths)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The skinning of 100 models of 60 bones: "Skinning" jobs from the frame thread, then "Bone Cache" jobs, waited
// for, on 1 to n workers; the poses are evaluated once before. Argument 0 runs the same work inline on the frame
// thread (no scheduler), which is the work alone, without the hand-over to workers.
void BM_Skinning(benchmark::State& state)
{
    if (!World().Ok())
    {
        state.SkipWithError("the animation assets did not load");
        return;
    }
    const bool inline_ = state.range(0) == 0;
    CBenchScene scene(inline_ ? 1u : static_cast<u32>(state.range(0)));
    if (!scene.AddModels(100))
    {
        state.SkipWithError("set-up failed");
        return;
    }
    scene.Tables().SimulationBefore(kDt);
    scene.Tables().Simulation(kDt);
    scene.Tables().SimulationAfter(kDt);
    ResetAnimationFrame();
    CSkinningFeature::CreateSyncCounters();
    CTaskScheduler* scheduler = GetTaskScheduler();
    if (inline_)
        SetTaskScheduler(nullptr);
    std::vector<CSkinningFeature*> features;
    for (CModel& model : scene.Models())
        if (auto* skinning = static_cast<CSkinningFeature*>(model.GetSkinningFeature()))
            features.push_back(skinning);
    for (auto _ : state)
    {
        for (CSkinningFeature* feature : features)
            feature->SimulationAfter();
        for (CSkinningFeature* feature : features)
            feature->UpdateBoneCache();
        CSkinningFeature::WaitForBoneCache();
    }
    SetTaskScheduler(scheduler);
    state.counters["models"] = static_cast<f64>(features.size());
    state.SetItemsProcessed(state.iterations() * static_cast<i64>(features.size()));
    CSkinningFeature::ReleaseSyncCounters();
    for (CModel& model : scene.Models())
        ReportError(model.Unload());
}
BENCHMARK(BM_Skinning)->DenseRange(0, 4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The peer on the frame thread: per bone the inverse bind and the pose as glm matrices, their product written in
// the transposed 3x4 layout, glm's inverse transpose of its 3x3 part, and the three copies a bone cache keeps.
void BM_GlmSkinning(benchmark::State& state)
{
    if (!World().Ok())
    {
        state.SkipWithError("the animation assets did not load");
        return;
    }
    CBenchScene scene(1);
    if (!scene.AddModels(100))
    {
        state.SkipWithError("set-up failed");
        return;
    }
    scene.Tables().SimulationBefore(kDt);
    scene.Tables().Simulation(kDt);
    scene.Tables().SimulationAfter(kDt);
    ResetAnimationFrame();
    struct SModelData
    {
        const CAnimPose* pose;
        const SSkeletonData* skeleton;
        std::vector<f32> bones, normals, current, previous, uploaded;
    };
    std::vector<SModelData> data;
    for (CModel& model : scene.Models())
    {
        auto* animation = static_cast<CAnimationFeature*>(model.GetAnimationFeature());
        const SSkeletonData* skeleton = animation->GetController().GetSkeleton();
        const u64 joints = skeleton->GetJointCount();
        data.push_back({animation->GetPose(), skeleton, std::vector<f32>(joints * 12), std::vector<f32>(joints * 9),
                        std::vector<f32>(joints * 12), std::vector<f32>(joints * 12), std::vector<f32>(joints * 12)});
    }
    const auto toGlm = [](const CTransform& t)
    {
        const glm::quat q(t.rotation.w, t.rotation.x, t.rotation.y, t.rotation.z);
        glm::mat4 m = glm::mat4_cast(q) * t.scale;
        m[3] = glm::vec4(t.translation.x, t.translation.y, t.translation.z, 1.0f);
        return m;
    };
    for (auto _ : state)
    {
        for (SModelData& d : data)
        {
            const u64 first = d.skeleton->GetUsageOffset(kUsageJoint);
            const u64 joints = d.bones.size() / 12;
            for (u64 i = 0; i < joints; ++i)
            {
                const glm::mat4 bone = toGlm(d.pose->GetTransform(first + i)) *
                                       toGlm(LoadTransform(d.skeleton->bindTransforms.mem + i * kTransformBytes));
                f32* out = &d.bones[i * 12];
                for (int c = 0; c < 3; ++c)
                    for (int r = 0; r < 4; ++r)
                        out[c * 4 + r] = bone[r][c];
                const glm::mat3 normal = glm::inverseTranspose(glm::mat3(bone));
                for (int c = 0; c < 3; ++c)
                    for (int r = 0; r < 3; ++r)
                        d.normals[i * 9 + c * 3 + r] = normal[r][c];
            }
            d.previous = d.uploaded;
            d.uploaded = d.bones;
            d.current = d.bones;
            benchmark::DoNotOptimize(d.normals.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<i64>(data.size()));
    for (CModel& model : scene.Models())
        ReportError(model.Unload());
}
BENCHMARK(BM_GlmSkinning)->UseRealTime()->Unit(benchmark::kMicrosecond);
} // namespace
