// The lighting manager's frame (ResetFrame, 256 lights and 200 AO volumes registered for each of 4 viewports,
// UploadFrameData) against a plain loop that picks the same lights per viewport, keeps the 50 nearest volumes with
// std::partial_sort and packs the same records; and the cluster pass of 64 lights at 1920 × 1080 on the offscreen
// OpenGL device (glFinish per iteration).
#include "gs/clustered_lights.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_system.h"
#include "gs/half_vectors.h"
#include "gs/lighting_manager.h"
#include "gs/tests/asset_table.h"
#include "gs/tests/gl_canvas_support.h"
#include "os/asset_selection.h"
#include "resource/factory_registry.h"
#include "tools/gfx_writer/engine_pass_assets.h"

// Builds one seeded scene of lights, ambient occlusion volumes and views, and measures three
// things on it. The manager's frame and the plain frame write into equal sets of upload buffers on
// the CPU, with no device involved. The cluster benchmark instead creates a device and its
// resources once, uploads a single frame, and then times only the repeated cluster generation.
// Lights are attached to byte records owned by the scene, so the scene has to outlive their use.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kViewports = 4;
constexpr u32 kLights = 256;
constexpr u32 kVolumes = 200;
constexpr u32 kVolumeLimit = 50;

// Copied out with memcpy because the record is raw bytes, which avoids alignment and aliasing
// trouble. The plain frame treats type 0 as a point light and other values as spot.
u32 ReadStoredType(const CGLightInstance& light)
{
    u32 type = 0;
    std::memcpy(&type, light.record + kLightType, 4);
    return type;
}
u32 LoadFlags(const CGLightInstance& light)
{
    u32 flags = 0;
    std::memcpy(&flags, light.record + kLightFlags, 4);
    return flags;
}

CMatrix44 Identity()
{
    CMatrix44 m{};
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

// Lights over their record copies: point and spot, clustered and lighting particles, spread ahead of the camera.
struct SBenchLights
{
    // Growing the outer vector moves the inner vectors but not their heap bytes, so the addresses
    // handed to Attach stay valid.
    std::vector<std::vector<u8>> records;
    std::vector<std::unique_ptr<CGLightInstance>> lights;
    std::vector<SGAOVolumeSource> volumes;
    std::vector<SGLightingView> views;

    explicit SBenchLights(u32 lightCount)
    {
        // The fixed seed gives the manager and the plain loop the same scene.
        std::mt19937 random(5);
        std::uniform_real_distribution<f32> spread(-40.0f, 40.0f);
        std::uniform_real_distribution<f32> depth(2.0f, 90.0f);
        for (u32 i = 0; i < lightCount; ++i)
        {
            records.emplace_back(kLightRecordCopyBytes, 0);
            u8* r = records.back().data();
            // Every fourth light also gets 0x80, the bit the plain frame tests for particle
            // lights. Of 256 lights that is 64, just filling a viewport's 64 particle slots; all
            // of them have an even index and so are type 0.
            const u32 flags = 0x20 | (i % 4 == 0 ? 0x80u : 0u);
            const u32 type = i % 2;
            // A braced list is evaluated left to right, so the random draws come in a fixed order.
            const f32 values[] = {spread(random), spread(random), depth(random)};
            std::memcpy(r, &flags, 4);
            std::memcpy(r + 4, &type, 4);
            std::memcpy(r + 8, values, 12);
            const f32 one = 1.0f;
            for (u64 at : {20u, 24u, 28u, 72u, 100u})
                std::memcpy(r + at, &one, 4);
            // Runs from 3 to 9: light 13 gets 3 + 6 = 9.
            const f32 range = 3.0f + static_cast<f32>(i % 7);
            std::memcpy(r + 52, &range, 4);
            const f32 cosine = 0.8f;
            std::memcpy(r + 108, &cosine, 4);
            lights.push_back(std::make_unique<CGLightInstance>());
            lights.back()->Attach(r);
        }
        for (u32 i = 0; i < kVolumes; ++i)
        {
            SGAOVolumeSource v{};
            v.firstCorner[0] = spread(random);
            v.firstCorner[1] = spread(random) * 0.1f;
            v.firstCorner[2] = depth(random);
            for (u32 k = 0; k < 3; ++k)
                v.secondCorner[k] = v.firstCorner[k] + 1.0f;
            v.valueA = 0.5f;
            v.valueD = 1.0f;
            v.valueE = 1.0f;
            // Fading begins far beyond the depths of 2 to 90 used here.
            v.fadeOutStart = 500.0f;
            v.fadeOutEnd = 600.0f;
            volumes.push_back(v);
        }
        for (u32 s = 0; s < kViewports; ++s)
        {
            SGLightingView view;
            view.view = Identity();
            // Viewport s is shifted by s along x only, so the depth order of the volumes is the
            // same in each view.
            view.view.m[12] = static_cast<f32>(s);
            view.inverseProjection = Identity();
            // The plain frame passes 1 and 101 to ClusterSlice as literals; change them together
            // with these two.
            view.nearDistance = 1.0f;
            view.farDistance = 101.0f;
            views.push_back(view);
        }
    }
    // Runs before the members are destroyed, so each light is detached while its record still
    // exists.
    ~SBenchLights()
    {
        for (auto& light : lights)
            light->Detach();
    }
};

struct SUploadBuffers
{
    // Each viewport has 64 clustered slots, 32 for each of the two light types.
    std::vector<u8> clustered = std::vector<u8>(64 * kViewports * kGpuLightBytes);
    std::vector<SClusterLightBounds> bounds = std::vector<SClusterLightBounds>(64 * kViewports);
    std::vector<u16> indices = std::vector<u16>(64 * kViewports);
    std::vector<u8> particles = std::vector<u8>(64 * kViewports * kGpuLightBytes);
    std::vector<SGAOVolumeRecord> volumes = std::vector<SGAOVolumeRecord>(kAOVolumesPerViewport * kViewports);
};

void BM_ManagerFrame(benchmark::State& state)
{
    SBenchLights scene(kLights);
    CGLightingManager manager;
    manager.Resize(kViewports, 1920, 1080);
    manager.SetAOVolumes(true, true, kVolumeLimit);
    for (u32 s = 0; s < kViewports; ++s)
        manager.SetView(s, scene.views[s]);
    SUploadBuffers out;
    SGLightingUploadTargets targets;
    targets.clusteredLights = out.clustered.data();
    targets.clusterBounds = reinterpret_cast<u8*>(out.bounds.data());
    targets.clusterIndices = out.indices.data();
    targets.particleLights = out.particles.data();
    targets.aoVolumes = out.volumes.data();
    for (auto _ : state)
    {
        // Starts each iteration's registrations afresh, as a real frame does; the views set above
        // are kept across iterations.
        manager.ResetFrame();
        // The mask is (1 << 4) - 1 = 15, one bit for each of the four viewports.
        for (const auto& light : scene.lights)
            manager.AddLight(light.get(), (1u << kViewports) - 1);
        for (u32 s = 0; s < kViewports; ++s)
            for (const SGAOVolumeSource& v : scene.volumes)
                manager.AddAOVolume(v, s);
        manager.UploadFrameData(targets);
        benchmark::DoNotOptimize(out.volumes.data());
        benchmark::DoNotOptimize(out.clustered.data());
    }
}
BENCHMARK(BM_ManagerFrame);

// The same frame written out directly: per viewport the first 32 clustered lights of each type and the first 64
// particle lights are packed with their bounds and slices, and the 50 volumes of smallest first-corner depth are
// chosen with std::partial_sort over the stored 128.
void BM_PlainFrame(benchmark::State& state)
{
    SBenchLights scene(kLights);
    SUploadBuffers out;
    std::vector<SGAOVolumeRecord> stored(kAOVolumesPerViewport);
    for (auto _ : state)
    {
        for (u32 s = 0; s < kViewports; ++s)
        {
            const SGLightingView& view = scene.views[s];
            const f32 nearRadius = NearPlaneRadius(view.inverseProjection);
            u32 counts[2] = {};
            u32 particles = 0;
            for (const auto& light : scene.lights)
            {
                const u32 type = ReadStoredType(*light);
                // Tested before the clustered limit, because the continue below would otherwise
                // drop particle lights once their type is full. One light can go into both lists.
                if (particles < 64 && (LoadFlags(*light) & 0x80) != 0)
                {
                    light->PackLightRecord(&out.particles[(s * 64 + particles) * kGpuLightBytes],
                                           SegmentDistanceFade(view.camera, light->fadeStart, light->fadeEnd,
                                                               light->distanceFade));
                    ++particles;
                }
                if (counts[type] >= 32)
                    continue;
                // Slots are grouped by viewport, then type: the third spot light of viewport 1
                // goes to (2 * 1 + 1) * 32 + 2 = 98.
                const u32 r = (2 * s + type) * 32 + counts[type]++;
                light->PackLightRecord(&out.clustered[r * kGpuLightBytes],
                                       SegmentDistanceFade(view.camera, light->fadeStart, light->fadeEnd,
                                                           light->distanceFade));
                // The view-space depth range becomes a first and last slice, which are stored with
                // the light's bounds.
                const SClusterDepthRange range = type == 0 ? GetPointLightDepthRange(*light, 1.0f, view.view, nearRadius)
                                                           : GetSpotLightDepthRange(*light, 1.0f, view.view, nearRadius);
                out.bounds[r] = MakeClusterLightBounds(*light, ClusterSlice(range.minZ, 1.0f, 101.0f),
                                                       ClusterSlice(range.maxZ, 1.0f, 101.0f));
                // The index list is simply the identity here; the largest slot, 255, fits easily
                // in 16 bits.
                out.indices[r] = static_cast<u16>(r);
            }
            u32 count = 0;
            for (const SGAOVolumeSource& v : scene.volumes)
            {
                // Storage takes the first volumes in scene order, so the nearest 50 are picked
                // from those stored and not from all 200.
                if (count >= kAOVolumesPerViewport)
                    break;
                CVector3 a;
                CVector3 b;
                CMatrix44::TransformPoint(&a, {v.firstCorner[0], v.firstCorner[1], v.firstCorner[2]}, view.view);
                CMatrix44::TransformPoint(&b, {v.secondCorner[0], v.secondCorner[1], v.secondCorner[2]}, view.view);
                const CVector3 centre = (a + b) * 0.5f;
                SGDistanceFade fade;
                fade.fadeInFloor = 0.0f;
                fade.fadeOutStart = v.fadeOutStart;
                fade.fadeOutEnd = v.fadeOutEnd;
                fade.fadeOutFloor = 0.0f;
                const f32 f = PointDistanceFade(centre, view.camera, fade);
                SGAOVolumeRecord& r = stored[count++];
                // The second corner is kept as a half-float offset from the first, here about 1 on
                // each axis, and the distance fade is multiplied into the last two values.
                r = {{a.x, a.y, a.z}, FloatToHalf(v.valueA), FloatToHalf(v.valueC),
                     {FloatToHalf(b.x - a.x), FloatToHalf(b.y - a.y), FloatToHalf(b.z - a.z)},
                     static_cast<u16>(v.valueB), v.valueD * f, v.valueE * f};
            }
            // Needs at least kVolumeLimit stored entries, which 200 volumes supply. Only the first
            // 50 end up sorted; the order of the rest is unspecified.
            std::partial_sort(stored.begin(), stored.begin() + kVolumeLimit, stored.begin() + count,
                              [](const SGAOVolumeRecord& x, const SGAOVolumeRecord& y) { return x.corner[2] < y.corner[2]; });
            std::copy(stored.begin(), stored.begin() + kVolumeLimit, out.volumes.begin() + s * kAOVolumesPerViewport);
        }
        benchmark::DoNotOptimize(out.volumes.data());
        benchmark::DoNotOptimize(out.clustered.data());
    }
}
BENCHMARK(BM_PlainFrame);

// The offscreen device with the engine's pass assets and a manager of one viewport at 1920 × 1080.
struct SClusterSetup
{
    std::unique_ptr<CFactoryRegistry> registry = std::make_unique<CFactoryRegistry>();
    CTestAssetTable table;
    CGLightingManager manager;
    bool ready = false;

    // The registry, resource classes, asset table, platform and memory are all in place before the
    // graphics system starts, and the manager's resources come last because they need the device.
    // An early return leaves ready false.
    SClusterSetup()
    {
        SetFactoryRegistry(registry.get());
        InstallGraphicsResourceClasses();
        SetCurrentAssetSelection({nullptr, &table});
        AddEnginePassAssets(&table);
        SetGraphicsPlatform(MainPassPlatform());
        SetGraphicsMemory(64ull << 20, nullptr, nullptr);
        if (InitGraphicsSystem() != kOk)
            return;
        ready = manager.CreateResources(1, 1920, 1080) == kOk;
    }
};

void BM_ClusterPass1080p(benchmark::State& state)
{
    // Kept for the whole process, so calls of this benchmark with other iteration counts reuse the
    // device.
    static SClusterSetup* setup = new SClusterSetup();
    if (!setup->ready)
    {
        state.SkipWithError("no offscreen OpenGL 4.5 device");
        return;
    }
    SBenchLights scene(64);
    SGLightingView view = scene.views[0];
    // 90° vertically at 16:9, depth 0 at near 1 and 1 at far 101 (row vectors).
    CMatrix44 p{};
    p.m[0] = 1.0f / (16.0f / 9.0f);
    p.m[5] = 1.0f;
    // With w = z, depth is (1.01 * z - 1.01) / z: 0 at z = 1, and (102.01 - 1.01) / 101 = 1 at z =
    // 101.
    p.m[10] = 101.0f / 100.0f;
    p.m[11] = 1.0f;
    p.m[14] = -101.0f / 100.0f;
    view.viewProjection[0] = p;
    // Replaces the scene view's identity, so that the inverse belongs to the projection just
    // built.
    CMatrix44::Inverse(p, &view.inverseProjection);
    view.width = 1920;
    view.height = 1080;
    CGLightingManager& manager = setup->manager;
    manager.SetView(0, view);
    CGRawInterface* raw = GetDefaultRawInterface();
    manager.ResetFrame();
    for (const auto& light : scene.lights)
        manager.AddLight(light.get(), 1);
    // Registration and upload stay outside the timed loop, and each iteration generates clusters
    // from the same uploaded data.
    manager.UploadFrameData(raw);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(manager.GenerateLightClusters(raw, 0));
        // GL calls may return before the GPU has run them; waiting here puts the GPU's work into
        // the measured wall time.
        glFinish();
    }
    state.counters["draws"] = manager.GetLastClusterDraws().draws;
}
BENCHMARK(BM_ClusterPass1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
