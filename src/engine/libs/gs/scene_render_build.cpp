// The scene's render build. Eight stages, each a set of job groups added to the scene's render job graph and run
// as one barrier; short serial steps run on the frame thread between them:
//   1 level visibility and light bounds; 2 culling and fades per view, streaming samples, actor visibility;
//   3 light transforms and reflection probes; 4 irradiance and the shadow and cascade culling into bit arrays;
//   5 the per-instance buffers; 6 the main, shadow and ambient-occlusion draws; 7 the cascade casters; 8 levels,
//   GPU particles and the nodes without a model.
// Every job records into the draw context of the thread it runs on (one per kernel context), so no two jobs of a
// stage share one. Level-mesh shadow pairs keep the level index in 23 bits (a 129th level stays distinct).

#include "gs/scene_render_build.h"

#include "gs/render_settings.h"
#include "gs/renderer.h"
#include "gs/shadow_system.h"
#include "numerics/frustum.h"
#include "os/task_kernel.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace NZyrEngine
{
namespace
{
CSceneNodeTables* g_buildTables = nullptr;
IGRenderBuildServices* g_buildServices = nullptr;

constexpr u32 kPairLevelShift = 8;
constexpr u32 kPairLightMask = 0xFF;
constexpr u32 kPairLevelMask = 0x7FFFFF;
constexpr u32 kPairDrew = 1u << 31;

u32 RecordFlags(const CGLightInstance* light)
{
    u32 flags = 0;
    if (light != nullptr && light->record != nullptr)
        std::memcpy(&flags, light->record + kLightFlags, sizeof flags);
    return flags;
}

u32 Words(u32 instances)
{
    return (instances + 31) / 32;
}
} // namespace

// One job group's context: the graph and records first (the job graph's contract), then what its work needs.
struct CGSceneRenderBuild::SGroup : SSceneJobContext
{
    CGSceneRenderBuild* build = nullptr;
    void (*work)(SGroup&, u32 index, u32 thread) = nullptr;
    void (*range)(SGroup&, u32 first, u32 count, u32 thread) = nullptr;
    u32 view = 0;
    u32 level = 0;
    u32 light = 0;
    u32 cascade = 0;
    u32 firstArray = 0;
    std::vector<std::vector<u32>>* arrays = nullptr;
    void (IGRenderBuildModel::*viewFn)(const SSceneView&) = nullptr;
};

namespace
{
using SGroup = CGSceneRenderBuild::SGroup;

void GroupEntry(CTaskKernel* kernel, STaskDesc* task)
{
    const auto* job = static_cast<const SSceneJob*>(task->data);
    auto* group = static_cast<SGroup*>(job->context);
    const u32 thread = kernel != nullptr ? kernel->GetIndex() : 0;
    if (group->range != nullptr)
    {
        group->range(*group, job->first, job->count, thread);
        return;
    }
    for (u32 i = job->first; i < job->first + job->count; ++i)
        group->work(*group, i, thread);
}
} // namespace

void CGSceneRenderBuild::Add(const char* label, u32 batch, u32 count, void (*work)(SGroup&, u32, u32),
                             const SGroup& pattern)
{
    if (count == 0)
        return;
    auto* group = new SGroup(pattern);
    group->graph = &m_tables->GetJobGraph();
    group->records = &m_tables->GetJobRecords();
    group->build = this;
    if (work != nullptr)
        group->work = work;
    m_groups.push_back(group);
    SGRenderBuildGroup entry{label, {}};
    const u32 step = batch == 0 ? count : batch;
    for (u32 first = 0; first < count; first += step)
        entry.jobSizes.push_back(std::min(step, count - first));
    m_log.push_back(std::move(entry));
    CSceneJobGraph::AddJobs(group, GroupEntry, label, batch, count, group);
}

void CGSceneRenderBuild::Run()
{
    m_tables->GetJobGraph().Run(1);
    for (SGroup* group : m_groups)
        delete group;
    m_groups.clear();
}

CGDrawJob* CGSceneRenderBuild::DrawContext(u32 thread) const
{
    return m_drawContexts.empty() ? nullptr : m_drawContexts[std::min<u64>(thread, m_drawContexts.size() - 1)];
}

SGSceneRenderParams CGSceneRenderBuild::ParamsFor(u32 thread) const
{
    SGSceneRenderParams params = m_params;
    params.drawContext = DrawContext(thread);
    return params;
}

u32 IGRenderBuildServices::AssignShadowLights(CGLightInstance* main, CGLightInstance** out)
{
    CGShadowSystem* shadows = GetCurrentShadowSystem();
    if (shadows == nullptr)
        return 0;
    shadows->CollectShadowLights(main, 0);
    const u32 count = std::min(shadows->GetFrameLocalCount(), 16u);
    for (u32 i = 0; i < count; ++i)
        out[i] = shadows->GetFrameLocalLight(i);
    return count;
}

void CGSceneRenderBuild::Build(CSceneNodeTables* tables, CGRenderer* renderer, IGRenderBuildServices* services)
{
    if (tables == nullptr || renderer == nullptr || services == nullptr)
        return;
    m_tables = tables;
    m_renderer = renderer;
    m_services = services;
    m_log.clear();
    m_pairs.clear();
    m_shadowBitsMade = m_cascadeBitsMade = 0;

    // Preparation.
    if (tables->GetBuiltFlag() == 0)
        tables->RebuildFrameLists();
    m_levels.clear();
    m_actors.clear();
    m_actorModels.clear();
    const CScratchArray<ISceneModel*>& levelModels = tables->GetLevelModels();
    for (u64 i = 0; i < levelModels.count; ++i)
        if (IGRenderBuildModel* model = services->GetRenderModel(levelModels[i]); model != nullptr)
            m_levels.push_back(model);
    const CScratchArray<ISceneModel*>& actorModels = tables->GetActors();
    for (u64 i = 0; i < actorModels.count; ++i)
        if (IGRenderBuildModel* model = services->GetRenderModel(actorModels[i]); model != nullptr)
        {
            m_actors.push_back(model);
            m_actorModels.push_back(actorModels[i]);
        }
    m_levelNodes.clear();
    const auto& levelTable = tables->GetLevels();
    if (!levelTable.IsEmpty())
        for (u64 s = 0; s <= levelTable.GetHighestSlot(); ++s)
            if (levelTable.IsUsed(s))
                m_levelNodes.push_back(levelTable.GetEntry(s));
    for (IGRenderBuildModel* level : m_levels)
        services->AddVisibilityScene(level);
    auto& models = tables->GetModels();
    if (!models.IsEmpty())
        for (u64 s = 0; s <= models.GetHighestSlot(); ++s)
            if (models.IsUsed(s))
                if (ISceneModelFeature* skinning = models.GetEntry(s)->GetSkinningFeature(); skinning != nullptr)
                    services->UpdateBoneCache(skinning);
    CScratchArray<SSceneView>& viewRecords = tables->GetViews();
    const u32 views = static_cast<u32>(viewRecords.count);
    const SSceneView* firstView = views > 0 ? &viewRecords[0] : nullptr;
    auto& dynamicInstances = tables->GetDynamicInstances();
    const auto forEnabled = [&](auto& table, auto fn) {
        if (table.IsEmpty())
            return;
        for (u64 s = 0; s <= table.GetHighestSlot(); ++s)
            if (table.IsUsed(s) && services->IsNodeEnabled(table.GetEntry(s)))
                fn(table.GetEntry(s));
    };
    forEnabled(dynamicInstances, [&](ISceneRenderedNode* node) { services->UpdateDynamicInstanceNode(node, firstView); });
    tables->GetJobRecords().Clear();

    const u32 levels = static_cast<u32>(m_levels.size());
    const u32 actors = static_cast<u32>(m_actors.size());
    const SGroup none{};

    // Stage 1.
    Add("Compute level visibility", 1, levels, [](SGroup& g, u32 i, u32) {
        const auto& records = g.build->m_tables->GetViews();
        for (u64 v = 0; v < records.count; ++v)
            g.build->m_levels[i]->ComputeVisibility(records[v]);
    }, none);
    Add("Update Level Light Bounds", 1, levels, [](SGroup& g, u32 i, u32) { g.build->m_levels[i]->UpdateLightBounds(); },
        none);
    Add("Update Actor Light Bounds", 50, actors, [](SGroup& g, u32 i, u32) { g.build->m_actors[i]->UpdateLightBounds(); },
        none);
    Run();
    services->BeginVisibilityFrame();
    for (IGRenderBuildModel* level : m_levels)
        level->UpdateProbeBoxes();
    m_visible.assign(actors, nullptr);
    m_visibleSpheres.assign(actors, SSceneSphere{});

    // Stage 2: the four per-view groups, each for every view in order.
    using ViewFn = void (IGRenderBuildModel::*)(const SSceneView&);
    const std::pair<const char*, ViewFn> perView[] = {
        {"Level Instances Frustum Culling", &IGRenderBuildModel::CullInstances},
        {"Level Frustum Culling", &IGRenderBuildModel::CullMeshes},
        {"Level Instances Camera Distance Fade", &IGRenderBuildModel::UpdateInstanceFade},
        {"Level Camera Distance Fade", &IGRenderBuildModel::UpdateMeshFade}};
    for (const auto& [label, fn] : perView)
        for (u32 v = 0; v < views; ++v)
        {
            SGroup pattern;
            pattern.view = v;
            pattern.viewFn = fn;
            Add(label, 1, levels, [](SGroup& g, u32 i, u32) {
                (g.build->m_levels[i]->*g.viewFn)(g.build->m_tables->GetViews()[g.view]);
            }, pattern);
        }
    Add("Add Texture Streaming Samples", 0, 1, [](SGroup& g, u32, u32) {
        const auto& records = g.build->m_tables->GetViews();
        for (u64 v = 0; v < records.count; ++v)
        {
            for (IGRenderBuildModel* level : g.build->m_levels)
                level->AddStreamingSamples(records[v]);
            for (IGRenderBuildModel* actor : g.build->m_actors)
                actor->AddStreamingSamples(records[v]);
        }
    }, none);
    {
        SGroup pattern;
        pattern.range = [](SGroup& g, u32 first, u32 count, u32) {
            CGSceneRenderBuild& b = *g.build;
            const auto& records = b.m_tables->GetViews();
            u32 next = first;
            const auto addToViews = [&](IGRenderBuildModel* actor, u16 mask) {
                for (u64 v = 0; v < records.count; ++v)
                    if ((mask >> records[v].viewportIndex) & 1u)
                        actor->AddToView(records[v]);
            };
            if (!b.m_services->HasVisibilityData())
            {
                for (u32 i = first; i < first + count; ++i)
                {
                    IGRenderBuildModel* actor = b.m_actors[i];
                    b.m_visible[next] = actor;
                    b.m_visibleSpheres[next++] = actor->GetWorldBoundingSphere();
                    actor->SetViewMask(0xFFFF);
                    addToViews(actor, 0xFFFF);
                }
                return;
            }
            std::vector<SSceneSphere> spheres;
            std::vector<u16> results;
            std::vector<u32> asked;
            std::vector<std::pair<IGRenderBuildModel*, u16>> written;
            for (u32 i = first; i < first + count; ++i)
            {
                IGRenderBuildModel* actor = b.m_actors[i];
                bool query = false;
                const u16 mask = actor->ResolveViewMask(&query);
                actor->SetViewMask(mask);
                if (mask != 0)
                {
                    b.m_visible[next] = actor;
                    b.m_visibleSpheres[next++] = actor->GetWorldBoundingSphere();
                    written.emplace_back(actor, mask);
                }
                if (query)
                {
                    spheres.push_back(actor->GetWorldBoundingSphere());
                    results.push_back(0);
                    asked.push_back(i);
                }
            }
            b.m_services->QueryVisibility(spheres.data(), results.data(), static_cast<u32>(spheres.size()));
            for (u64 q = 0; q < asked.size(); ++q)
            {
                IGRenderBuildModel* actor = b.m_actors[asked[q]];
                u16 result = results[q];
                if (!actor->UsesPrecomputedVisibility())
                    result = 0xFFFF;
                if (result != 0 && next < first + count)
                {
                    b.m_visible[next] = actor;
                    b.m_visibleSpheres[next++] = actor->GetWorldBoundingSphere();
                    written.emplace_back(actor, result);
                }
                actor->SetViewMask(result);
            }
            for (const auto& [actor, mask] : written)
                addToViews(actor, mask);
        };
        Add("Actor Visibility", 40, actors, nullptr, pattern);
    }
    Run();
    services->EndVisibilityFrame();
    {
        u64 kept = 0;
        for (u64 i = 0; i < m_visible.size(); ++i)
            if (m_visible[i] != nullptr)
            {
                m_visible[kept] = m_visible[i];
                m_visibleSpheres[kept++] = m_visibleSpheres[i];
            }
        m_visible.resize(kept);
        m_visibleSpheres.resize(kept);
    }
    const u32 visible = static_cast<u32>(m_visible.size());

    // Stage 3.
    const u32 particleSlots = static_cast<u32>(tables->GetGpuParticleSystems().GetHighestSlot() + 1);
    const u32 dynamicCount = services->GetDynamicInstanceCount();
    Add("Update Level Light Transforms", 0, 1, [](SGroup& g, u32, u32) {
        const auto& records = g.build->m_tables->GetViews();
        if (records.count != 0)
            for (IGRenderBuildModel* level : g.build->m_levels)
                level->UpdateLevelLightTransforms(records[0]);
    }, none);
    Add("Apply Reflection Probes", 15, visible, [](SGroup& g, u32 i, u32) { g.build->m_visible[i]->ApplyReflectionProbes(); },
        none);
    Add("Apply Reflection Probes (levels)", 1, levels,
        [](SGroup& g, u32 i, u32) { g.build->m_levels[i]->ApplyReflectionProbes(); }, none);
    Add("Apply Particle Reflection Probes", 15, particleSlots, [](SGroup& g, u32 i, u32) {
        auto& table = g.build->m_tables->GetGpuParticleSystems();
        if (table.IsUsed(i))
            g.build->m_services->ApplyParticleReflectionProbes(table.GetEntry(i));
    }, none);
    Add("Apply Dynamic Instance Reflection Probes", 1, dynamicCount,
        [](SGroup& g, u32 i, u32) { g.build->m_services->ApplyDynamicInstanceProbes(i); }, none);
    Add("Update Actor Light Transforms", 0, 1, [](SGroup& g, u32, u32) {
        const auto& records = g.build->m_tables->GetViews();
        if (records.count != 0)
            for (IGRenderBuildModel* actor : g.build->m_visible)
                actor->UpdateActorLightTransforms(records[0]);
    }, none);
    Run();
    for (IGRenderBuildModel* actor : m_visible)
        if (actor->HasBlendShapesToSubmit())
            actor->UpdateBlendShapes();
    CGLightInstance* mainLight = services->SelectMainDirectionalLight();
    m_shadowCount = std::min(services->AssignShadowLights(mainLight, m_shadowLights), 16u);
    {
        CTaskKernel* worker = tables->GetJobGraph().GetWorker();
        const u32 threads = worker != nullptr && worker->GetScheduler() != nullptr
                                ? std::max(worker->GetScheduler()->GetContextCount(), 1u)
                                : 1u;
        m_drawContexts.assign(threads, nullptr);
        for (CGDrawJob*& context : m_drawContexts)
            context = renderer->AcquireJobRecord();
    }
    m_params = {renderer, m_drawContexts[0], mainLight, firstView};
    for (IGRenderBuildModel* level : m_levels)
    {
        level->PrepareLevelFrame(renderer, mainLight);
        level->SubmitParticleEffects(renderer);
        level->UpdateFrameData(m_params);
    }

    // Stage 4: irradiance, shadow and cascade culling.
    m_cascades = mainLight != nullptr && mainLight->shadowFade > 0.0f;
    const u32 viewports = std::min(GetViewportCount(), views);
    const u32 lights = m_shadowCount;
    std::vector<std::vector<u32>>& shadowBits = m_shadowBits;
    shadowBits.clear();
    if (levels != 0 && lights != 0)
        for (u32 i = 0; i < levels * lights; ++i)
            shadowBits.emplace_back(Words(m_levels[i / lights]->GetInstanceCount()), 0u);
    std::vector<std::vector<u32>>& cascadeBits = m_cascadeBits;
    cascadeBits.clear();
    std::vector<u32> cascadeFirst(viewports, 0);
    if (m_cascades)
        for (u32 v = 0; v < viewports; ++v)
        {
            cascadeFirst[v] = static_cast<u32>(cascadeBits.size());
            const u32 cascades = CGShadowSystem::GetCascadeCount(v);
            for (u32 l = 0; l < levels; ++l)
                for (u32 c = 0; c < cascades; ++c)
                    cascadeBits.emplace_back(Words(m_levels[l]->GetInstanceCount()), 0u);
        }
    m_shadowBitsMade = shadowBits.size();
    m_cascadeBitsMade = cascadeBits.size();
    Add("Update Irradiance", 10, visible, [](SGroup& g, u32 i, u32) { g.build->m_visible[i]->UpdateIrradiance(); }, none);
    Add("Update Irradiance (levels)", 1, levels, [](SGroup& g, u32 i, u32) { g.build->m_levels[i]->UpdateIrradiance(); },
        none);
    Add("Update Particle Irradiance", 10, particleSlots, [](SGroup& g, u32 i, u32) {
        auto& table = g.build->m_tables->GetGpuParticleSystems();
        if (table.IsUsed(i))
            g.build->m_services->UpdateParticleIrradiance(table.GetEntry(i));
    }, none);
    Add("Update Dynamic Instance Irradiance", 1, dynamicCount,
        [](SGroup& g, u32 i, u32) { g.build->m_services->UpdateDynamicInstanceIrradiance(i); }, none);
    {
        SGroup pattern;
        pattern.arrays = &shadowBits;
        Add("Cull Shadow Instances", 1, levels * lights, [](SGroup& g, u32 k, u32) {
            CGSceneRenderBuild& b = *g.build;
            std::vector<u32>& bits = (*g.arrays)[k];
            b.m_levels[k / b.m_shadowCount]->CullShadow(b.m_shadowLights[k % b.m_shadowCount], bits.data(),
                                                         static_cast<u32>(bits.size()));
        }, pattern);
    }
    if (m_cascades)
        for (u32 v = 0; v < viewports; ++v)
        {
            SGroup pattern;
            pattern.arrays = &cascadeBits;
            pattern.view = v;
            pattern.firstArray = cascadeFirst[v];
            pattern.cascade = CGShadowSystem::GetCascadeCount(v);
            Add("Cull Cascade Instances", 1, pattern.cascade * levels, [](SGroup& g, u32 b, u32) {
                std::vector<u32>& bits = (*g.arrays)[g.firstArray + b];
                g.build->m_levels[b / g.cascade]->CullCascade(g.view, g.build->m_params.mainLight, b % g.cascade,
                                                              bits.data(), static_cast<u32>(bits.size()));
            }, pattern);
        }
    Run();
    for (IGRenderBuildModel* actor : m_visible)
    {
        actor->PrepareActorFrame(renderer);
        actor->SubmitParticleEffects(renderer);
    }
    for (IGRenderBuildModel* level : m_levels)
        level->SubmitParticleEffects(renderer);
    forEnabled(tables->GetGpuParticleSystems(),
               [&](ISceneGpuParticleSystem* node) { services->SubmitGpuParticles(node, renderer); });
    services->SubmitDynamicInstances(renderer);
    SGSceneRenderParams second = m_params;
    second.drawContext = renderer->AcquireJobRecord();
    for (IGRenderBuildModel* level : m_levels)
        level->SubmitParticleSystems(second);
    for (IGRenderBuildModel* actor : m_visible)
        actor->SubmitParticleSystems(second);
    forEnabled(tables->GetParticleSystems(), [&](ISceneParticleSystem* node) {
        for (u32 v = 0; v < GetViewportCount(); ++v)
            services->SubmitParticleSystem(node, v, second);
    });
    for (IGRenderBuildModel* level : m_levels)
        level->MapInstanceBuffers();

    // Stage 5: per-instance buffers.
    std::vector<std::array<f32, 6>>& casterBoxes = m_casterBoxes;
    casterBoxes.assign(m_cascades ? visible : 0, {});
    {
        SGroup pattern;
        pattern.light = viewports;
        Add("Update LOD Fade Buffer", 1, levels * viewports, [](SGroup& g, u32 b, u32) {
            const u32 levelCount = static_cast<u32>(g.build->m_levels.size());
            g.build->m_levels[b % levelCount]->WriteLodFade(g.build->m_tables->GetViews()[b / levelCount]);
        }, pattern);
    }
    for (u32 l = 0; l < levels; ++l)
        for (u32 v = 0; v < viewports; ++v)
        {
            SGroup pattern;
            pattern.level = l;
            pattern.view = v;
            Add("Update Instance Vis Buffer", 50, m_levels[l]->GetInstanceCount(),
                [](SGroup& g, u32 i, u32) { g.build->m_levels[g.level]->WriteInstanceVisibility(g.view, i); }, pattern);
        }
    if (lights != 0)
        for (u32 l = 0; l < levels; ++l)
            for (u32 s = 0; s < lights; ++s)
            {
                SGroup pattern;
                pattern.level = l;
                pattern.light = s;
                pattern.arrays = &shadowBits;
                Add("Update Instance Vis Buffer - Shadow", 100, m_levels[l]->GetInstanceCount(),
                    [](SGroup& g, u32 i, u32) {
                        CGSceneRenderBuild& b = *g.build;
                        b.m_levels[g.level]->WriteShadowVisibility(
                            i, b.m_shadowLights[g.light], (*g.arrays)[g.level * b.m_shadowCount + g.light].data());
                    },
                    pattern);
            }
    if (m_cascades)
        for (u32 v = 0; v < viewports; ++v)
        {
            const u32 cascades = CGShadowSystem::GetCascadeCount(v);
            for (u32 l = 0; l < levels; ++l)
                for (u32 c = 0; c < cascades; ++c)
                {
                    SGroup pattern;
                    pattern.view = v;
                    pattern.level = l;
                    pattern.cascade = c;
                    pattern.arrays = &cascadeBits;
                    pattern.firstArray = cascadeFirst[v] + l * cascades + c;
                    Add("Cull Cascade Instances", 100, m_levels[l]->GetInstanceCount(), [](SGroup& g, u32 i, u32) {
                        g.build->m_levels[g.level]->WriteCascadeVisibility(g.view, i, g.build->m_params.mainLight,
                                                                           g.cascade, (*g.arrays)[g.firstArray].data());
                    }, pattern);
                }
        }
    if (m_cascades)
    {
        Add("Cull Cascade Actors", 25, visible,
            [](SGroup& g, u32 i, u32) { g.build->m_visible[i]->GetCascadeBounds(g.build->m_casterBoxes[i].data()); },
            none);
    }
    Run();
    shadowBits.clear();
    cascadeBits.clear();
    for (IGRenderBuildModel* level : m_levels)
        level->UnmapInstanceBuffers();

    // Draws: the actor-shadow lights, level-mesh pairs with their bit arrays and the level shadow masks.
    std::vector<u32>& actorShadowLights = m_actorLights;
    actorShadowLights.clear();
    for (u32 s = 0; s < lights; ++s)
        if ((RecordFlags(m_shadowLights[s]) & kLightFlagActorShadows) != 0)
            actorShadowLights.push_back(s);
    m_actorSlots.assign(actorShadowLights.size() * visible, nullptr);
    m_pairBits.clear();
    m_levelMasks.clear();
    if (lights != 0 && levels != 0)
    {
        for (u32 s = 0; s < lights; ++s)
            if ((RecordFlags(m_shadowLights[s]) & kLightFlagLevelShadows) != 0)
                for (u32 l = 0; l < levels; ++l)
                {
                    m_pairs.push_back(s | (l & kPairLevelMask) << kPairLevelShift);
                    m_pairBits.emplace_back(m_levels[l]->GetMeshVisibilityWords(), 0u);
                }
        m_levelMasks.assign(levels, 0);
    }
    const std::vector<u16>& levelMasks = m_levelMasks;
    const u32 actorLightCount = static_cast<u32>(actorShadowLights.size());

    // Stage 6.
    Add("Main Instances Render", 1, levels,
        [](SGroup& g, u32 i, u32 t) { g.build->m_levels[i]->RenderInstances(g.build->ParamsFor(t)); }, none);
    Add("Shadow Level Instances Render", 1, static_cast<u32>(levelMasks.size()), [](SGroup& g, u32 k, u32 t) {
        CGSceneRenderBuild& b = *g.build;
        u16 mask = 0;
        for (u32 s = 0; s < b.m_shadowCount; ++s)
            if ((RecordFlags(b.m_shadowLights[s]) & kLightFlagLevelShadows) != 0 &&
                b.m_levels[k]->RenderShadowInstances(b.m_shadowLights[s], g.build->ParamsFor(t)))
                mask |= static_cast<u16>(1u << s);
        b.m_levelMasks[k] = mask;
    }, none);
    Add("Main Level Render", 1, levels,
        [](SGroup& g, u32 i, u32 t) { g.build->m_levels[i]->RenderLevel(g.build->ParamsFor(t)); }, none);
    for (u32 v = 0; v < views; ++v)
    {
        SGroup pattern;
        pattern.view = v;
        Add("AO Volume Render", 0, 1, [](SGroup& g, u32, u32 t) {
            CGSceneRenderBuild& b = *g.build;
            const SSceneView& view = b.m_tables->GetViews()[g.view];
            for (IGRenderBuildModel* actor : b.m_visible)
            {
                if (b.m_services->GetAOVolumeCount(view.viewportIndex) >= kAOVolumeListCapacity)
                    break;
                if (actor->HasAOVolumes())
                    actor->AddAOVolumes(view, g.build->ParamsFor(t));
            }
        }, pattern);
    }
    Add("Shadow Level Meshes Render", 1, static_cast<u32>(m_pairs.size()), [](SGroup& g, u32 p, u32 t) {
        CGSceneRenderBuild& b = *g.build;
        u32& pair = b.m_pairs[p];
        std::vector<u32>& bits = b.m_pairBits[p];
        if (b.m_levels[(pair >> kPairLevelShift) & kPairLevelMask]->RenderShadowMeshes(
                b.m_shadowLights[pair & kPairLightMask], bits.data(), static_cast<u32>(bits.size()), g.build->ParamsFor(t)))
            pair |= kPairDrew;
    }, none);
    Add("Shadow Actor Render", 1, actorLightCount, [](SGroup& g, u32 c, u32 t) {
        CGSceneRenderBuild& b = *g.build;
        CGLightInstance* light = b.m_shadowLights[g.build->m_actorLights[c]];
        const SGSceneRenderParams p = g.build->ParamsFor(t);
        const u64 visibleCount = b.m_visible.size();
        if (visibleCount != 0)
        {
            CFrustum frustum;
            frustum.SetFromMatrix(light->viewProjection, false);
            IGRenderBuildModel** slots = b.m_actorSlots.data() + c * visibleCount;
            u64 n = 0;
            for (u64 i = 0; i < visibleCount; ++i)
            {
                const SSceneSphere& s = b.m_visibleSpheres[i];
                if (frustum.TestSphere(CSphere{{s.x, s.y, s.z}, s.radius}) != 0)
                    slots[n++] = b.m_visible[i];
            }
            for (u64 i = 0; i < n; ++i)
                slots[i]->RenderShadow(light, p);
        }
        auto& meshes = b.m_tables->GetDynamicMeshes();
        if (!meshes.IsEmpty())
            for (u64 s = 0; s <= meshes.GetHighestSlot(); ++s)
                if (meshes.IsUsed(s) && b.m_services->IsNodeEnabled(meshes.GetEntry(s)))
                    b.m_services->RenderDynamicMeshShadow(meshes.GetEntry(s), light->shadowSlot, p);
    }, none);
    Add("Main Actor Render", 25, visible,
        [](SGroup& g, u32 i, u32 t) { g.build->m_visible[i]->RenderMain(g.build->ParamsFor(t)); }, none);
    Add("Shadow Mesh Particle Render", 1, actorLightCount, [](SGroup& g, u32 c, u32 t) {
        g.build->m_services->RenderMeshParticlesShadow(g.build->m_shadowLights[g.build->m_actorLights[c]], g.build->ParamsFor(t));
    }, none);
    Add("Main Particle Mesh Render", 0, 1,
        [](SGroup& g, u32, u32 t) { g.build->m_services->RenderMeshParticlesMain(g.build->ParamsFor(t)); }, none);
    if (m_cascades)
        Add("Cascade Shadow Mesh Particle Render", 0, 1,
            [](SGroup& g, u32, u32 t) { g.build->m_services->RenderMeshParticleCascades(g.build->ParamsFor(t)); }, none);
    Add("Shadow Dynamic Instance Render", 1, actorLightCount, [](SGroup& g, u32 c, u32 t) {
        g.build->m_services->RenderDynamicInstancesShadow(g.build->m_shadowLights[g.build->m_actorLights[c]],
                                                          g.build->ParamsFor(t));
    }, none);
    Add("Main Dynamic Instance Render", 0, 1,
        [](SGroup& g, u32, u32 t) { g.build->m_services->RenderDynamicInstancesMain(g.build->ParamsFor(t)); }, none);
    if (m_cascades)
        Add("Cascade Shadow Dynamic Instance Render", 0, 1,
            [](SGroup& g, u32, u32 t) { g.build->m_services->RenderDynamicInstancesCascade(g.build->ParamsFor(t)); },
            none);
    Run();
    // Shadow lights that received draws are marked submitted (their maps are drawn this frame).
    for (u32 pair : m_pairs)
        if ((pair & kPairDrew) != 0)
            m_shadowLights[pair & kPairLightMask]->flags |= kLightInstanceSubmitted;
    for (u16 mask : levelMasks)
        for (u32 s = 0; s < lights; ++s)
            if ((mask >> s) & 1u)
                m_shadowLights[s]->flags |= kLightInstanceSubmitted;
    m_params.drawContext = m_drawContexts[0];

    // Stage 7: cascade casters.
    if (m_cascades)
    {
        std::vector<u32>& casterActor = m_casterActor;
        casterActor.clear();
        u32 kept = 0;
        for (u32 i = 0; i < visible; ++i)
        {
            const auto& box = casterBoxes[i];
            if (box[3] >= box[0] && box[4] >= box[1] && box[5] >= box[2])
            {
                casterBoxes[kept++] = box;
                casterActor.push_back(i);
            }
        }
        // Each kept box becomes one of the renderer's cull records; the caster's cascade draws carry its index.
        m_casterRecords.clear();
        for (u32 k = 0; k < kept; ++k)
            m_casterRecords.push_back(renderer->AddCullRecord(casterBoxes[k].data()));
        Add("Render Cascade Actors", 5, kept, [](SGroup& g, u32 k, u32 t) {
            CGSceneRenderBuild& b = *g.build;
            b.m_visible[b.m_casterActor[k]]->RenderCascadeCaster(b.m_casterRecords[k], b.ParamsFor(t));
        }, none);
        Run();
        for (IGRenderBuildModel* level : m_levels)
            level->RenderCascadeShadow(m_params);
        forEnabled(tables->GetDynamicMeshes(),
                   [&](ISceneRenderedNode* node) { services->RenderDynamicMeshCascade(node, m_params); });
    }

    // Stage 8.
    Add("Render Levels", 0, 1, [](SGroup& g, u32, u32 t) {
        CGSceneRenderBuild& b = *g.build;
        const SGSceneRenderParams p = g.build->ParamsFor(t);
        for (IGRenderBuildModel* level : b.m_levels)
            level->Render(p);
        for (ISceneLevel* node : b.m_levelNodes)
            if (b.m_services->IsNodeEnabled(node))
                b.m_services->RenderLevelNode(node, p);
    }, none);
    Add("Render GPU Particles", 0, 1, [](SGroup& g, u32, u32 t) {
        CGSceneRenderBuild& b = *g.build;
        const SGSceneRenderParams p = g.build->ParamsFor(t);
        for (IGRenderBuildModel* level : b.m_levels)
            level->RenderParticleEffects(p);
        for (IGRenderBuildModel* actor : b.m_visible)
            actor->RenderParticleEffects(p);
        auto& table = b.m_tables->GetGpuParticleSystems();
        if (!table.IsEmpty())
            for (u64 s = 0; s <= table.GetHighestSlot(); ++s)
                if (table.IsUsed(s) && b.m_services->IsNodeEnabled(table.GetEntry(s)))
                    b.m_services->RenderGpuParticleNode(table.GetEntry(s), p);
    }, none);
    Add("Render Non Models", 0, 1, [](SGroup& g, u32, u32 t) {
        CGSceneRenderBuild& b = *g.build;
        const SGSceneRenderParams p = g.build->ParamsFor(t);
        for (IGRenderBuildModel* actor : b.m_visible)
            actor->RenderDynamicInstances(p);
        for (auto* table : {&b.m_tables->GetDynamicInstances(), &b.m_tables->GetDynamicMeshes()})
        {
            if (table->IsEmpty())
                continue;
            const bool instances = table == &b.m_tables->GetDynamicInstances();
            for (u64 s = 0; s <= table->GetHighestSlot(); ++s)
                if (table->IsUsed(s) && b.m_services->IsNodeEnabled(table->GetEntry(s)))
                {
                    if (instances)
                        b.m_services->RenderDynamicInstanceNode(table->GetEntry(s), p);
                    else
                        b.m_services->RenderDynamicMesh(table->GetEntry(s), p);
                }
        }
    }, none);
    Run();
    services->FinishParticleFrame();
    tables->ClearBuiltFlag();
}

void SetSceneRenderBuild(CSceneNodeTables* tables, IGRenderBuildServices* services)
{
    g_buildTables = tables;
    g_buildServices = services;
}

void RunSceneRenderBuild(CGRenderer* renderer)
{
    static CGSceneRenderBuild build;
    if (g_buildTables != nullptr && g_buildServices != nullptr)
        build.Build(g_buildTables, renderer, g_buildServices);
}
} // namespace NZyrEngine
