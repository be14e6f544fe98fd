// One viewport's cascade set-up (splits, the split frusta in world space, the light camera and orthographic box of
// each of the four cascades, cascade 0's texture matrix and every other cascade's offset and scale from it)
// against the same matrices built with glm.
#include "gs/canvas.h"
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "gs/renderer.h"
#include "gs/shadow_system.h"

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <cstring>

using namespace NZyrEngine;

namespace
{
// Both benchmarks share these planes and the sun direction, which has length 1. The depth range is
// 100, so a split of 0.25 lies at distance 26.
constexpr f32 kNear = 1.0f;
constexpr f32 kFar = 101.0f;
const CVector3 kSunDirection{0.48f, -0.8f, 0.36f};

void CascadeSetup(benchmark::State& state)
{
    CGsNullPlatform platform;
    platform.AddAdapter("GPU", 0x10DE, 1);
    SetGraphicsPlatform(&platform);
    SetGraphicsMemory(4ull << 20, nullptr, nullptr);
    if (InitGraphicsSystem() != kOk)
    {
        state.SkipWithError("no null device");
        return;
    }
    SetCascadeStagger(0);
    SRenderParams params;
    params.shadow.flags = 0;
    // Passes the address of a local, so it is reset to null at the end, before params goes out of
    // scope.
    SetCurrentRenderParams(&params);
    {
        // The inner scope destroys the renderer and the shadow system before the graphics system
        // they were created on shuts down.
        CGRenderer renderer;
        CGShadowSystem shadows;
        if (renderer.Create(false) != kOk || shadows.CreateResources(nullptr) != kOk)
        {
            state.SkipWithError("no renderer");
            return;
        }
        CMatrix44 projection;
        MakePerspectiveFov(&projection, 1.0f, 16.0f / 9.0f, kNear, kFar);
        // An identity rotation; with the position below it gives the same camera as cameraToWorld
        // in the glm version.
        CMatrix33 rotation{};
        rotation.m[0] = rotation.m[4] = rotation.m[8] = 1.0f;
        CMatrix44 view;
        MakeViewMatrix(&view, rotation, CVector3{3.0f, 2.0f, -8.0f});
        renderer.SetMonoView(0, view, projection, kNear, kFar);
        renderer.EndFrame();
        shadows.SetRenderer(&renderer);
        alignas(16) u8 record[kLightRecordCopyBytes] = {};
        InitDefaultLightRecord(record);
        CGLightInstance sun;
        // The light keeps a pointer to the local record, which must therefore live as long as the
        // loop.
        sun.record = record;
        sun.localDirection = kSunDirection;
        // The sun is requested and collected once, ahead of the loop, so the timing covers
        // SetupCascades alone.
        shadows.BeginFrame();
        shadows.RequestCascadeShadow(&sun);
        shadows.CollectShadowLights(nullptr, 0);
        for (auto _ : state)
        {
            shadows.SetupCascades(0, &sun);
            benchmark::DoNotOptimize(shadows.GetViewConstants(0)->block);
        }
        (void)shadows.ReleaseResources();
    }
    SetCurrentRenderParams(nullptr);
    (void)ShutdownGraphicsSystem();
    SetGraphicsPlatform(nullptr);
}
BENCHMARK(CascadeSetup);

// The same steps with glm (column vectors; a left-handed perspective looking along +z, depth 0..1).
struct SGlmCascades
{
    glm::mat4 matrices[4];
    glm::vec4 offsets[4];
    glm::vec4 scales[4];
    glm::mat4 firstTexture;
    f32 distances[4];
};

void GlmCascadeSetup(benchmark::State& state)
{
    const glm::mat4 projection = glm::perspectiveLH_ZO(1.0f, 16.0f / 9.0f, kNear, kFar);
    const glm::mat4 cameraToWorld = glm::translate(glm::mat4(1.0f), glm::vec3(3.0f, 2.0f, -8.0f));
    const glm::vec3 direction(kSunDirection.x, kSunDirection.y, kSunDirection.z);
    SGlmCascades out{};
    const f32 texels = 512.0f;
    for (auto _ : state)
    {
        const glm::mat4 inverseProjection = glm::inverse(projection);
        f32 splits[4];
        const f32 range = kFar - kNear;
        for (u32 i = 0; i < 4; ++i)
        {
            const f32 t = static_cast<f32>(i + 1) / 4.0f;
            const f32 uniform = kNear + t * range;
            const f32 logarithmic = kNear * std::pow(kFar / kNear, t);
            // Averages the logarithmic and the uniform distance, then scales to 0..1. For the
            // first cascade t is 0.25, uniform is 26 and logarithmic about 3.17, so the split is
            // about 0.136 at distance 14.6. At t = 1 both are 101 and the split is 1.
            splits[i] = (0.5f * (logarithmic - uniform) + uniform - kNear) / range;
            out.distances[i] = kNear + range * splits[i];
        }
        const f32 clip[4][2] = {{1.0f, -1.0f}, {-1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}};
        glm::vec3 nearCorner[4];
        glm::vec3 edge[4];
        for (u32 i = 0; i < 4; ++i)
        {
            const glm::vec4 n = inverseProjection * glm::vec4(clip[i][0], clip[i][1], 0.0f, 1.0f);
            const glm::vec4 f = inverseProjection * glm::vec4(clip[i][0], clip[i][1], 1.0f, 1.0f);
            nearCorner[i] = glm::vec3(n) / n.w;
            // Depth grows linearly along the edge from near to far corner, so nearCorner + edge *
            // split lies exactly at that split's distance.
            edge[i] = glm::vec3(f) / f.w - nearCorner[i];
        }
        const glm::vec3 u = -direction;
        const glm::vec3 hint = -glm::vec3(cameraToWorld[0]);
        // Needs a sun direction that is not parallel to the camera's x axis; otherwise the cross
        // product is zero and cannot be normalised.
        const glm::vec3 axisX = glm::normalize(glm::cross(u, hint));
        const glm::vec3 axisY = glm::normalize(glm::cross(axisX, u));
        // Widens the box by half a texel in 512: 512.5 / 512, about 1.00098.
        const f32 margin = (1.0f * (0.0f + 1.0f) * 0.5f + texels) / texels;
        // Maps clip space to texture space, column by column: x becomes 0.5x + 0.5, y becomes 0.5
        // - 0.5y and depth is kept. Clip (-1, 1) lands on (0, 0).
        const glm::mat4 texture(0.5f, 0.0f, 0.0f, 0.0f, 0.0f, -0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.5f, 0.5f,
                                0.0f, 1.0f);
        for (u32 j = 0; j < 4; ++j)
        {
            // Each slice starts where the previous one ended, so the cascades leave no gap.
            const f32 t0 = j == 0 ? 0.0f : splits[j - 1];
            const f32 t1 = splits[j];
            glm::vec3 corners[8];
            glm::vec3 centre(0.0f);
            for (u32 i = 0; i < 4; ++i)
            {
                corners[i] = glm::vec3(cameraToWorld * glm::vec4(nearCorner[i] + edge[i] * t0, 1.0f));
                corners[i + 4] = glm::vec3(cameraToWorld * glm::vec4(nearCorner[i] + edge[i] * t1, 1.0f));
                centre += corners[i] + corners[i + 4];
            }
            centre *= 0.125f;
            const glm::mat4 look = glm::lookAtLH(centre, centre + direction, axisY);
            glm::vec3 lo(INFINITY);
            glm::vec3 hi(-INFINITY);
            for (const glm::vec3& c : corners)
            {
                const glm::vec3 p = glm::vec3(look * glm::vec4(c, 1.0f));
                lo = glm::min(lo, p);
                hi = glm::max(hi, p);
            }
            // The view looks from the mean of the corners, so lo is never positive and hi never
            // negative, and scaling both moves the sides outwards.
            lo.x *= margin;
            lo.y *= margin;
            hi.x *= margin;
            hi.y *= margin;
            // Moves the eye back towards the light until the nearest corner has depth 0. With lo.z
            // = -20 and hi.z = 30 it moves 20 and the depth range becomes 50. The move runs along
            // the view axis, so the x and y limits stay valid.
            const glm::vec3 position = centre + u * -lo.z;
            const glm::mat4 view = glm::lookAtLH(position, position + direction, axisY);
            const glm::mat4 ortho = glm::orthoLH_ZO(lo.x, hi.x, lo.y, hi.y, 0.0f, hi.z - lo.z);
            out.matrices[j] = ortho * view;
            const glm::mat4 cascadeTexture = texture * out.matrices[j];
            // Cascade 0 must come first, since the later ones are expressed relative to its
            // texture matrix; its own offset and scale change nothing.
            if (j == 0)
            {
                out.firstTexture = cascadeTexture;
                out.offsets[0] = glm::vec4(0.0f);
                out.scales[0] = glm::vec4(1.0f, 1.0f, 1.0f, margin);
                continue;
            }
            const glm::mat4 back = glm::inverse(cascadeTexture);
            // a and b are the corners of cascade j's texture box in cascade 0's texture space. The
            // cascades share their axes, so an offset followed by a scale converts between them:
            // with a = 0.25 and b = 0.75 on one axis, the offset is -0.25 and the scale 2, which
            // takes 0.75 to 1.
            const glm::vec3 a = glm::vec3(out.firstTexture * back * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
            const glm::vec3 b = glm::vec3(out.firstTexture * back * glm::vec4(1.0f, 1.0f, 1.0f, 1.0f));
            out.offsets[j] = glm::vec4(-a, 0.0f);
            out.scales[j] = glm::vec4(1.0f / (b - a), margin);
        }
        benchmark::DoNotOptimize(&out);
    }
}
BENCHMARK(GlmCascadeSetup);
} // namespace


