#include "tools/gfx_writer/engine_pass_assets.h"

namespace NZyrEngine
{
namespace
{
// The blend-shape pass, one thread per vertex in groups of 64. Constants (slot 3): vertex count, active weight
// count, shape count. Resources: slot 0 the base vertices, slot 1 the shape offsets (shape j, vertex i at
// j · vertex count + i), slot 2 the active (weight, shape) pairs; UAV 0 the output vertices. Vertices are ten
// floats: position, normal, tangent and handedness. The output is base + Σ weight · offset over the active pairs
// (pairs naming a shape past the count are skipped); normal and tangent are then normalised (left as they are
// when of zero length) and the handedness is the base vertex's.
const char* const kBlendShapeCompute = R"(#version 450
layout(local_size_x = 64) in;
layout(std140, binding = 3) uniform BlendShape { uvec4 counts; };
layout(std430, binding = 0) readonly buffer Base { float base[]; };
layout(std430, binding = 1) readonly buffer Offsets { float offsets[]; };
layout(std430, binding = 2) readonly buffer Weights { uvec2 weights[]; };
layout(std430, binding = 3) writeonly buffer Output { float outputs[]; };
void main()
{
    uint i = gl_GlobalInvocationID.x;
    if (i >= counts.x)
        return;
    float v[10];
    for (uint k = 0u; k < 10u; ++k)
        v[k] = base[i * 10u + k];
    for (uint a = 0u; a < counts.y; ++a)
    {
        uvec2 pair = weights[a];
        if (pair.y >= counts.z)
            continue;
        float w = uintBitsToFloat(pair.x);
        uint at = (pair.y * counts.x + i) * 10u;
        for (uint k = 0u; k < 9u; ++k)
            v[k] += w * offsets[at + k];
    }
    vec3 n = vec3(v[3], v[4], v[5]);
    vec3 t = vec3(v[6], v[7], v[8]);
    if (dot(n, n) > 0.0)
        n = normalize(n);
    if (dot(t, t) > 0.0)
        t = normalize(t);
    uint o = i * 10u;
    outputs[o] = v[0];
    outputs[o + 1u] = v[1];
    outputs[o + 2u] = v[2];
    outputs[o + 3u] = n.x;
    outputs[o + 4u] = n.y;
    outputs[o + 5u] = n.z;
    outputs[o + 6u] = t.x;
    outputs[o + 7u] = t.y;
    outputs[o + 8u] = t.z;
    outputs[o + 9u] = v[9];
}
)";

// The flatten pass of weighted masks, one thread per texel in 16 × 16 groups. Constants (slot 3): parameter A,
// parameter B (both kept for materials of their own; this pass reads neither) and the layer count n. Resources:
// slot 0 the mask's weights, slot 1 the mask texture with layer i in channel i. UAV 0 (one channel) receives
// clamp(Σ_{i < min(n, 4)} weight_i · layer_i, 0, 1).
const char* const kFlattenMasksCompute = R"(#version 450
layout(local_size_x = 16, local_size_y = 16) in;
layout(std140, binding = 3) uniform FlattenMasks { uvec4 parameters; };
layout(std430, binding = 0) readonly buffer Weights { float weights[]; };
layout(binding = 1) uniform sampler2D mask;
layout(binding = 0, r8) writeonly uniform image2D destination;
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(destination))))
        return;
    vec4 layers = texelFetch(mask, p, 0);
    float value = 0.0;
    uint n = min(parameters.z, 4u);
    for (uint i = 0u; i < n; ++i)
        value += weights[i] * layers[i];
    imageStore(destination, p, vec4(clamp(value, 0.0, 1.0)));
}
)";
} // namespace

void AddDeformPassAssets(std::vector<SGfxAssetFiles>* assets)
{
    assets->push_back(StandaloneAsset("blendshape", EGfxStage::Compute, kBlendShapeCompute, {},
                                      {{0, 3, 3}, {1, 0, 0}, {1, 1, 1}, {1, 2, 2}, {2, 0, 3}}));
    assets->push_back(StandaloneAsset("flattenmasks", EGfxStage::Compute, kFlattenMasksCompute, {},
                                      {{0, 3, 3}, {1, 0, 0}, {1, 1, 1}, {2, 0, 0}}));
}
} // namespace NZyrEngine
