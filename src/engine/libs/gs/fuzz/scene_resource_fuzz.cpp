// Fuzz target for the scene asset: the input is the primary stream, bound persistent. Each input is attached; an
// accepted one has its shapes looked up by index, kind and the names its name table holds, its surface attributes
// queried with keys made from its own bytes, its box trees checked, and its lights brought up as a scene's are
// (record copies over the default record, light geometry, shadow matrices and GPU packing, light order slots,
// then one frame of culling for two viewports, the lighting manager's registration and upload of their lights and
// its AO capsules);
// then it is run as a level (odd sizes as a model) on the recording null device through the resource loader,
// with companion assets from our writers: load, activation, one frame of the scene's own culling and submission
// for two viewports, deactivation and unload, after which the table must hold nothing. Every outcome is an error or a result; nothing may read outside the input.
#include "containers/testing/fuzz_error_db.h"
#include "gs/fuzz/asset_loads.h"
#include "gs/graphics_resource_install.h"
#include "gs/clustered_lights.h"
#include "gs/graphics_scene.h"
#include "gs/lighting_manager.h"
#include "gs/render_settings.h"
#include "gs/render_work_records.h"
#include "gs/scene_culling.h"
#include "gs/scene_resource.h"
#include "gs/shadow_system.h"
#include "gs/shape_list.h"
#include "gs/testing/memory_asset_table.h"
#include "io/mem_stream.h"
#include "os/asset_selection.h"
#include "resource/factory_registry.h"
#include "tools/gfx_writer/gfx_writer.h"
#include "tools/gfx_writer/scene_data_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
void QueryShapes(const SGSceneData& data)
{
    const SShapeData list = data.GetShapeList();
    volatile u64 seen = 0;
    for (i64 index = -1; index < 6; ++index)
        for (u32 kind = 1; kind <= 5; ++kind)
            seen = seen + (CShapeList::GetShape(list, index, kind) != nullptr ? 1u : 0u);
    if (data.boundsshape != kSceneNoBoundsShape)
        seen = seen + (CShapeList::GetShape(list, data.boundsshape, kShapeKindBox) != nullptr ? 1u : 0u);
    // Names taken from the list's own bytes at a few places, and the extremes.
    std::vector<i64> names = {0, -1, static_cast<i64>(0x8000000000000000ull), 0x7FFFFFFFFFFFFFFF};
    for (u64 at = 0; at + 8 <= list.size && names.size() < 16; at += 16)
        names.push_back(LoadStored<i64>(list.data, at));
    for (i64 name : names)
        seen = seen + static_cast<u64>(CShapeList::FindShapeIndex(list, name) + 1);
}

void QuerySurfaces(const SGSceneData& data, const std::uint8_t* bytes, std::size_t size)
{
    volatile i64 seen = 0;
    for (std::size_t at = 0; at + 8 <= size && at < 256; at += 8)
    {
        SSceneSurfaceKey hit;
        std::memcpy(hit.bytes, bytes + at, 8);
        for (u32 key = 0; key < 3; ++key)
            seen = seen + data.FindSurfaceAttribute(hit, key);
    }
}
// One frame of culling for two viewports and the lighting manager's registration and upload of what they see.
void CullAndRegisterLights(CGLightInstance* lights, u64 count, const CMatrix44& world)
{
    CMatrix44 projection{};
    projection.m[0] = 1.0f;
    projection.m[5] = 1.0f;
    projection.m[10] = 101.0f / 100.0f;
    projection.m[11] = 1.0f;
    projection.m[14] = -101.0f / 100.0f;
    CFrustum frustum;
    frustum.SetFromMatrix(projection, false);
    CGSceneVisibility visibility;
    visibility.Init(2, static_cast<u32>(count) + 1, 1);
    CGLightingManager manager;
    manager.Resize(2, 64, 64);
    manager.SetAOVolumes(true, true, 50);
    for (u32 v = 0; v < 2; ++v)
    {
        SGLightingView view;
        view.view = IdentityMatrix44();
        CMatrix44::Inverse(projection, &view.inverseProjection);
        view.nearDistance = 1.0f;
        view.farDistance = 101.0f;
        manager.SetView(v, view);
    }
    manager.ResetFrame();
    for (u64 i = 0; i < count; ++i)
        if ((LoadStored<u32>(lights[i].record, kLightFlags) & (1u << 8)) != 0)
            lights[i].flags |= kLightInstanceVisible;
    for (u32 v = 0; v < 2; ++v)
    {
        visibility.ComputeLevelVisibility(v);
        visibility.CullLights(v, frustum, lights, count, world);
    }
    for (u64 i = 0; i < count; ++i)
    {
        const u32 mask = visibility.LightViewportMask(lights[i], static_cast<u32>(i));
        manager.AddLight(&lights[i], mask);
        manager.AddPrimaryLightCandidate(&lights[i]);
    }
    (void)manager.SelectPrimaryLight();
    std::vector<u8> clustered(2 * 64 * kGpuLightBytes);
    std::vector<SClusterLightBounds> bounds(2 * 64);
    std::vector<u16> indices(2 * 64);
    std::vector<u8> particles(2 * 64 * kGpuLightBytes);
    std::vector<u8> primary(kGpuLightBytes);
    SGLightingUploadTargets targets;
    targets.clusteredLights = clustered.data();
    targets.clusterBounds = reinterpret_cast<u8*>(bounds.data());
    targets.clusterIndices = indices.data();
    targets.particleLights = particles.data();
    targets.primaryLight = primary.data();
    manager.UploadFrameData(targets);
}

// The level's capsules handed for one viewport, with one attachment transform.
void RunCapsules(const SGSceneData& data, const CMatrix44& world)
{
    static_assert(sizeof(SStoredRecord<kSceneCapsuleBytes>) == kSceneCapsuleBytes);
    if (data.linelights.Count() == 0)
        return;
    CMatrix44 projection{};
    projection.m[0] = 1.0f;
    projection.m[5] = 1.0f;
    projection.m[10] = 101.0f / 100.0f;
    projection.m[11] = 1.0f;
    projection.m[14] = -101.0f / 100.0f;
    CFrustum frustum;
    frustum.SetFromMatrix(projection, false);
    SGSceneSetMask masks[1] = {{{~0ull, 0, 0, 0}}};
    CTransform attachment;
    attachment.scale = 2.0f;
    CGLightingManager manager;
    manager.Resize(1, 64, 64);
    SGCapsuleView view;
    view.world = world;
    view.frustum = &frustum;
    view.setMasks = masks;
    view.setMaskCount = 1;
    view.attachments = &attachment;
    view.attachmentCount = 1;
    (void)RenderAOCapsules(data.linelights[0].bytes, data.linelights.Count(), view, &manager);
}

void RunLights(const SGSceneData& data)
{
    const u64 count = data.lights.Count() < 64 ? data.lights.Count() : 64;
    std::vector<u8> records(count * kLightRecordCopyBytes);
    std::vector<CGLightInstance> lights(count);
    CMatrix44 world = IdentityMatrix44();
    world.m[12] = 3.0f;
    for (u64 j = 0; j < count; ++j)
    {
        u8* record = records.data() + j * kLightRecordCopyBytes;
        InitDefaultLightRecord(record);
        ApplyLightRecordDefaults(record);
        std::memcpy(record, data.lights[j].bytes, kLightRecordBytes);
        lights[j].Attach(record);
    }
    for (u64 i = 0; i < data.lightorder.Count(); ++i)
        if (const u32 light = data.lightorder[i].U32(0); light < count)
            lights[light].lightSlot = static_cast<i32>(i);
    for (CGLightInstance& light : lights)
    {
        SGLightFrame frame;
        light.ComputeLocalFrame(&frame);
        light.UpdateShadowMatrix(world);
        u8 gpu[kGpuLightBytes];
        light.PackLightRecord(gpu, 1.0f);
        ResetLightRecord(gpu);
    }
    CullAndRegisterLights(lights.data(), count, world);
    RunCapsules(data, world);
    for (CGLightInstance& light : lights)
        light.Detach();
}
// One frame of the active scene's own culling and submission for two viewports (looking down +z and -z): its
// lights' visibility, a level's visible sets, cull box tree walk, fades, main and shadow draws and cascades, or an
// actor's culling and draws.
void RunSceneFrame(CGScene& scene)
{
    CMatrix44 views[2] = {IdentityMatrix44(), IdentityMatrix44()};
    for (u32 v = 0; v < 2; ++v)
    {
        views[v].m[0] = v == 0 ? 1.0f : -1.0f;
        views[v].m[5] = 1.0f;
        views[v].m[10] = (v == 0 ? 1.0f : -1.0f) * 101.0f / 100.0f;
        views[v].m[11] = v == 0 ? 1.0f : -1.0f;
        views[v].m[14] = -101.0f / 100.0f;
        views[v].m[15] = 0.0f;
    }
    CGDrawCollector queue;
    SGMeshQueueContext context;
    context.queue = &queue;
    scene.UpdateLightBounds();
    for (u32 v = 0; v < 2; ++v)
    {
        if (scene.IsActor())
        {
            scene.CullActor(v, views[v]);
            continue;
        }
        scene.ComputeLevelVisibility(v, {0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f});
        scene.CullLevel(v, views[v]);
        scene.ComputeMeshFades(v, {0.0f, 0.0f, 0.0f});
    }
    volatile u32 lit = 0;
    for (u64 i = 0; i < scene.GetLightCount() + 1; ++i)
        lit = lit | scene.LightViewportMask(i);
    CGShadowSystem shadows;
    shadows.BeginFrame();
    const CVector3 cameras[2] = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 30.0f}};
    scene.UpdateLightTransforms(cameras, 2, &shadows);
    shadows.CollectShadowLights(nullptr, 1);
    CGLightingManager manager;
    manager.Resize(2, 64, 64);
    manager.ResetFrame();
    scene.WriteLightConstants(nullptr, &manager);
    CGLightInstance light;
    light.shadowSlot = 0;
    light.viewProjection = views[0];
    std::vector<u32> bits((scene.GetMeshCount() + 31) / 32 + 1);
    if (scene.IsActor())
    {
        scene.RenderMainActor(context);
        scene.RenderActorShadow(context, {0.0f, 0.0f, 0.0f}, &light);
        scene.RenderActorCascades(context, {0.0f, 0.0f, 0.0f});
    }
    else
    {
        scene.RenderMainLevel(context);
        (void)scene.RenderLevelShadow(context, {0.0f, 0.0f, 0.0f}, &light, bits.data(), bits.size());
        scene.RenderLevelCascades(context, {0.0f, 0.0f, 0.0f}, {0.0f, 50.0f, 0.0f}, nullptr, nullptr);
    }
    const CAabb box = scene.GetCascadeBounds();
    volatile f32 seen = box.min.x;
    (void)seen;
}

const CSymbol64 kFuzzLevel(0x5CE4E);

// The companions of the level, written once.
struct SCompanions
{
    std::vector<std::pair<CSymbol64, std::pair<std::vector<u8>, std::vector<u8>>>> assets;
    SCompanions()
    {
        CGfxBytes primary, gpu;
        SGfxMeshData meshes;
        meshes.subMeshes = 0;
        WriteMeshList(meshes, &primary, &gpu);
        assets.push_back({CGMeshListResource::kTypeSymbol, {primary, gpu}});
        assets.push_back({CGVisibilityResource::kTypeSymbol, {WriteVisibility({}), {}}});
        CGfxByteWriter maps;
        maps.U32(0);
        assets.push_back({CGLightMapResource::kTypeSymbol, {maps.bytes, {}}});
        assets.push_back({CGTextureStreamingResource::kTypeSymbol, {WriteStreamingData({}), {}}});
        SGfxStaticInstances instances;
        instances.meshes.subMeshes = 0;
        WriteStaticInstances(instances, &primary, &gpu);
        assets.push_back({CGStaticInstanceResource::kTypeSymbol, {primary, gpu}});
        WriteProbes({}, &primary, &gpu);
        assets.push_back({CGReflectionProbeResource::kTypeSymbol, {primary, gpu}});
    }
};

void RunAsScene(const std::uint8_t* data, std::size_t size)
{
    StartFuzzGraphics();
    // Two viewports' visibility arrays.
    GetRenderSettings().preset.maxViewports = 2;
    // Made after graphics, so destroyed before it: the classes are uninstalled while their allocator lives.
    struct SClasses
    {
        CFactoryRegistry registry;
        SClasses()
        {
            SetFactoryRegistry(&registry);
            InstallGraphicsResourceClasses();
        }
        ~SClasses()
        {
            UninstallGraphicsResourceClasses();
            SetFactoryRegistry(nullptr);
        }
    };
    static SClasses classes;
    static const SCompanions companions;
    CMemoryAssetTable table;
    for (const auto& asset : companions.assets)
        table.Add(asset.first, kFuzzLevel, asset.second.first, asset.second.second);
    table.Add(CGSceneResource::kTypeSymbol, kFuzzLevel, std::vector<u8>(data, data + size));
    const SAssetSelection previous = GetCurrentAssetSelection();
    SetCurrentAssetSelection({nullptr, &table});
    {
        CGScene scene;
        scene.SetActor((size & 1) != 0);
        ErrCode code = scene.Load(kFuzzLevel, 1);
        if (code == kOk)
            code = scene.Activate();
        if (code == kOk)
            RunSceneFrame(scene);
        if (code != kOk)
            ReleaseError(&code);
        ErrCode end = scene.Deactivate();
        if (end == kOk)
            end = scene.Unload(1);
        if (end != kOk)
            __builtin_trap();
    }
    if (table.HeldCount() != 0)
        __builtin_trap();
    SetCurrentAssetSelection(previous);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    std::vector<u8> primary(data, data + size);
    CGSceneResource resource;
    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(primary.data(), primary.size(), true);
    ErrCode code = resource.Load(streams);
    const SGSceneData& scene = resource.GetData();
    QueryShapes(scene);
    QuerySurfaces(scene, data, size);
    if (code == kOk)
    {
        RunLights(scene);
        volatile bool sound = scene.cullboxes.IsSound() && scene.cullboxes2.IsSound();
        (void)sound;
    }
    resource.Unload();
    if (code == kOk)
        RunAsScene(data, size);
    if (scene.lights.Count() + scene.groups.Count() + scene.idlists.Count() + scene.cullboxes.GetNodeCount() != 0)
        __builtin_trap();
    if (code != kOk)
        ReleaseError(&code);
    return 0;
}
