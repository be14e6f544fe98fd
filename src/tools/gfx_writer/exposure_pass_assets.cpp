#include "tools/gfx_writer/engine_pass_assets.h"

namespace NZyrEngine
{
namespace
{
// The exposure measurement's constants: slot 3 the 40-byte block (frame time, A, adaptation flag, B, C, D, window
// start, current sample, sphere count, viewport), slot 4 the viewport's inverse projection (row vectors).
const char* const kExposureConstants = R"(layout(std140, binding = 3) uniform Exposure
{
    float frameTime;
    float parameterA;
    uint adapt;
    float parameterB;
    float parameterC;
    float parameterD;
    uint windowStart;
    uint current;
    uint sphereCount;
    uint viewport;
};
layout(std140, binding = 4) uniform ExposureView { mat4 inverseProjection; };
layout(local_size_x = 16, local_size_y = 16) in;
shared float sums[256];
shared float counts[256];
// Sums value and count over the group; thread 0 ends with the totals.
void GroupSum(float value, float count)
{
    uint l = gl_LocalInvocationIndex;
    sums[l] = value;
    counts[l] = count;
    barrier();
    for (uint s = 128u; s > 0u; s >>= 1)
    {
        if (l < s)
        {
            sums[l] += sums[l + s];
            counts[l] += counts[l + s];
        }
        barrier();
    }
}
)";

// First pass, one group per 16 × 16 block of the source (slot 0): the block's mean of log2(max(L, 2^-14)) over its
// pixels inside the image, L = 0.2126 r + 0.7152 g + 0.0722 b, into UAV 0. With SPHERES each listed sphere (slot 3:
// halves centre, radius, falloff k, strength s) adds s · exp(−(k · |p − centre|)²) to L, p being the pixel's view
// position from the depth target (slot 2; its first sample with MSAA) and the inverse projection.
const char* const kExposureFirst = R"(layout(binding = 0) uniform sampler2D source;
#if SPHERES
#if MSAA
layout(binding = 2) uniform sampler2DMS depthMap;
#else
layout(binding = 2) uniform sampler2D depthMap;
#endif
layout(std430, binding = 3) readonly buffer Spheres { uint spheres[]; };
#endif
layout(binding = 0, r32f) writeonly uniform image2D destination;
void main()
{
    ivec2 size = textureSize(source, 0);
    ivec2 p = ivec2(gl_WorkGroupID.xy) * 16 + ivec2(gl_LocalInvocationID.xy);
    float value = 0.0;
    float count = 0.0;
    if (all(lessThan(p, size)))
    {
        float luminance = dot(texelFetch(source, p, 0).rgb, vec3(0.2126, 0.7152, 0.0722));
#if SPHERES
        float depth = texelFetch(depthMap, p, 0).r;
        vec2 ndc = (vec2(p) + 0.5) / vec2(size) * vec2(2.0, -2.0) + vec2(-1.0, 1.0);
        vec4 h = inverseProjection * vec4(ndc, depth, 1.0);
        vec3 view = h.xyz / h.w;
        for (uint i = 0u; i < sphereCount; ++i)
        {
            vec2 xy = unpackHalf2x16(spheres[i * 3u]);
            vec2 zr = unpackHalf2x16(spheres[i * 3u + 1u]);
            vec2 ks = unpackHalf2x16(spheres[i * 3u + 2u]);
            float d = length(view - vec3(xy, zr.x)) * ks.x;
            luminance += ks.y * exp(-d * d);
        }
#endif
        value = log2(max(luminance, 1.0 / 16384.0));
        count = 1.0;
    }
    GroupSum(value, count);
    if (gl_LocalInvocationIndex == 0u)
        imageStore(destination, ivec2(gl_WorkGroupID.xy), vec4(counts[0] > 0.0 ? sums[0] / counts[0] : 0.0));
}
)";

// Further passes: the mean of each 16 × 16 block of the previous target (slot 1) inside it, into UAV 0.
const char* const kExposureReduce = R"(layout(binding = 1) uniform sampler2D previous;
layout(binding = 0, r32f) writeonly uniform image2D destination;
void main()
{
    ivec2 size = textureSize(previous, 0);
    ivec2 p = ivec2(gl_WorkGroupID.xy) * 16 + ivec2(gl_LocalInvocationID.xy);
    bool inside = all(lessThan(p, size));
    GroupSum(inside ? texelFetch(previous, p, 0).r : 0.0, inside ? 1.0 : 0.0);
    if (gl_LocalInvocationIndex == 0u)
        imageStore(destination, ivec2(gl_WorkGroupID.xy), vec4(counts[0] > 0.0 ? sums[0] / counts[0] : 0.0));
}
)";

// Final pass, one group: the frame's sample is the mean of the last target (slot 1, at most 16 × 16), stored at
// the current index of the sample ring (UAV 3). The window runs from its start forward round the viewport's 256
// samples to the current one; the target luminance is 2 to the window's mean. Adapted luminance (UAV 1) moves
// toward it by 1 − exp(−frame time · A) when adapting, else takes it; exposure (UAV 2) is log2(D / adapted)
// clamped to [B, C] stops.
const char* const kExposureFinal = R"(layout(binding = 1) uniform sampler2D last;
layout(binding = 1, r32f) uniform imageBuffer adapted;
layout(binding = 2, r32f) uniform imageBuffer exposure;
layout(binding = 3, r32f) uniform imageBuffer samples;
void main()
{
    ivec2 size = textureSize(last, 0);
    ivec2 p = ivec2(gl_LocalInvocationID.xy);
    bool inside = all(lessThan(p, size));
    GroupSum(inside ? texelFetch(last, p, 0).r : 0.0, inside ? 1.0 : 0.0);
    if (gl_LocalInvocationIndex != 0u)
        return;
    float frameSample = counts[0] > 0.0 ? sums[0] / counts[0] : 0.0;
    imageStore(samples, int(current), vec4(frameSample));
    uint base = viewport * 256u;
    uint first = windowStart - base;
    uint n = ((current - base + 256u - first) & 255u) + 1u;
    float total = frameSample;
    for (uint i = 0u; i + 1u < n; ++i)
        total += imageLoad(samples, int(base + ((first + i) & 255u))).r;
    float target = exp2(total / float(n));
    float previous = imageLoad(adapted, int(viewport)).r;
    float value = adapt != 0u ? previous + (target - previous) * (1.0 - exp(-frameTime * parameterA)) : target;
    imageStore(adapted, int(viewport), vec4(value));
    imageStore(exposure, int(viewport), vec4(clamp(log2(parameterD / max(value, 1.0e-8)), parameterB, parameterC)));
}
)";

std::string Source(const char* defines, const char* body)
{
    return std::string("#version 450\n") + defines + kExposureConstants + body;
}
} // namespace

void AddExposurePassAssets(std::vector<SGfxAssetFiles>* assets)
{
    const std::vector<SGfxBlobBinding> first = {{0, 3, 3}, {0, 4, 4}, {1, 0, 0}, {1, 2, 2}, {1, 3, 3}, {2, 0, 0}};
    assets->push_back(StandaloneAsset("luminancereduction_firstpass", EGfxStage::Compute,
                                      Source("#define SPHERES 0\n#define MSAA 0\n", kExposureFirst), {}, first));
    assets->push_back(StandaloneAsset("luminancereduction_firstpass_spheres", EGfxStage::Compute,
                                      Source("#define SPHERES 1\n#define MSAA 0\n", kExposureFirst), {}, first));
    assets->push_back(StandaloneAsset("luminancereduction_firstpass_spheres_msaa", EGfxStage::Compute,
                                      Source("#define SPHERES 1\n#define MSAA 1\n", kExposureFirst), {}, first));
    assets->push_back(StandaloneAsset("luminancereduction", EGfxStage::Compute, Source("", kExposureReduce), {},
                                      {{0, 3, 3}, {1, 1, 1}, {2, 0, 0}}));
    assets->push_back(StandaloneAsset("luminancereduction_finalpass", EGfxStage::Compute, Source("", kExposureFinal),
                                      {}, {{0, 3, 3}, {1, 1, 1}, {2, 1, 1}, {2, 2, 2}, {2, 3, 3}}));
}
} // namespace NZyrEngine
