/*
 * Builds compute shaders that cull instances, sort the survivors by depth and write indirect draw
 * arguments, all from one GLSL text specialised by two defines. On the GPU the steps meet in
 * shared buffers: culling appends instance indices and bumps a counter, and the sorts and the draw
 * arguments read that counter to learn how many entries are live. The sorts also need depths,
 * which only the depth variant of the culling stores. On the CPU one table of name, step and
 * variant drives both the packaged assets and the plain GLSL list, so the two cover the same
 * shaders.
 */
#include "tools/gfx_writer/dyn_instance_shaders.h"

namespace NZyrEngine
{
namespace
{
// Culling only ever adds to its counter, so the counter must be reset before a new count. The
// stored index is relative to firstInstance, and the radius takes the largest absolute scale:
// sphere.w 0.5 with scale (1, -3, 2) gives 1.5. In the block sort missing entries get minus
// infinity, and idle threads must not return early because all 512 have to reach each barrier. In
// the merge, with blockSize 512 and n 1400, entry 1300 has pairStart 1024 and an empty partner
// range, so it stays at 1300. For draw arguments viewCount must not be zero; with 2 views, thread
// 5 is entry 2, view 1 and writes words 25 to 29.
const char* const kDynInstanceCompute = R"(
#if STEP == 0
// Culling: one thread per instance of the slot.
layout(local_size_x = 32) in;
layout(std140, binding = 3) uniform VisibilityConstants
{
    mat4 depthMatrix;
    vec4 planes[6];
    vec4 sphere;
    uint firstInstance;
    uint visibleOffset;
    uint depthOffset;
    uint countIndex;
    uint count;
};
layout(std430, binding = 0) readonly buffer InstanceData
{
    uint words[];
};
layout(binding = 0, r32ui) uniform uimageBuffer visibleIndices;
layout(binding = 1, r32f) uniform imageBuffer depths;
layout(binding = 2, r32ui) uniform uimageBuffer counts;

vec3 Rotate(vec4 q, vec3 v)
{
    vec3 t = 2.0 * cross(q.xyz, v);
    return v + q.w * t + cross(q.xyz, t);
}

void main()
{
    uint i = gl_GlobalInvocationID.x;
    if (i >= count)
        return;
    uint base = (firstInstance + i) * 11u;
    vec3 position = uintBitsToFloat(uvec3(words[base], words[base + 1u], words[base + 2u]));
    vec4 q = vec4(unpackSnorm2x16(words[base + 3u]), unpackSnorm2x16(words[base + 4u]));
    vec3 scale = vec3(unpackHalf2x16(words[base + 5u]), unpackHalf2x16(words[base + 6u]).x);
    vec3 centre = position + Rotate(q, sphere.xyz * scale);
    float radius = sphere.w * max(abs(scale.x), max(abs(scale.y), abs(scale.z)));
    for (int p = 0; p < 6; ++p)
        if (dot(planes[p].xyz, centre) - planes[p].w < -radius)
            return;
    uint at = imageAtomicAdd(counts, int(countIndex), 1u);
    imageStore(visibleIndices, int(visibleOffset + at), uvec4(i));
#if VARIANT
    imageStore(depths, int(depthOffset + at), vec4((depthMatrix * vec4(centre, 1.0)).w));
#endif
}
#elif STEP == 1 || STEP == 2
// Sorting by depth, far first. The region's length is the slot-view counter the culling left.
layout(std140, binding = 3) uniform SortConstants
{
    uint inputDepth;
    uint outputDepth;
    uint inputIndex;
    uint outputIndex;
    uint countIndex;
    uint blockSize;
};
layout(binding = 0) uniform usamplerBuffer counts;
layout(binding = 0, r32f) uniform imageBuffer depthIn;
layout(binding = 1, r32f) uniform imageBuffer depthOut;
layout(binding = 2, r32ui) uniform uimageBuffer indexIn;
layout(binding = 3, r32ui) uniform uimageBuffer indexOut;
layout(local_size_x = 512) in;

#if STEP == 1
// A bitonic sort of each block of 512 in shared memory; missing entries sort last.
shared float keys[512];
shared uint values[512];

void main()
{
    uint n = texelFetch(counts, int(countIndex)).x;
    uint t = gl_LocalInvocationID.x;
    uint g = gl_WorkGroupID.x * 512u + t;
    bool live = g < n;
#if VARIANT
    keys[t] = live ? imageLoad(depthOut, int(inputDepth + g)).x : uintBitsToFloat(0xFF800000u);
    values[t] = live ? imageLoad(indexOut, int(inputIndex + g)).x : 0u;
#else
    keys[t] = live ? imageLoad(depthIn, int(inputDepth + g)).x : uintBitsToFloat(0xFF800000u);
    values[t] = live ? imageLoad(indexIn, int(inputIndex + g)).x : 0u;
#endif
    barrier();
    for (uint k = 2u; k <= 512u; k <<= 1u)
        for (uint j = k >> 1u; j > 0u; j >>= 1u)
        {
            uint other = t ^ j;
            if (other > t)
            {
                float a = keys[t];
                float b = keys[other];
                bool swap = (t & k) == 0u ? a < b : a > b;
                if (swap)
                {
                    keys[t] = b;
                    keys[other] = a;
                    uint v = values[t];
                    values[t] = values[other];
                    values[other] = v;
                }
            }
            barrier();
        }
    if (live)
    {
        imageStore(depthOut, int(outputDepth + g), vec4(keys[t]));
        imageStore(indexOut, int(outputIndex + g), uvec4(values[t]));
    }
}
#else
// Merges sorted blocks of blockSize pairwise: each entry's place is its rank in its own block plus the entries
// of the partner block that come before it (ties: the left block first). A missing partner makes it a copy.
void main()
{
    uint n = texelFetch(counts, int(countIndex)).x;
    uint g = gl_GlobalInvocationID.x;
    if (g >= n)
        return;
    uint pairStart = (g / (2u * blockSize)) * (2u * blockSize);
    uint rightStart = min(pairStart + blockSize, n);
    uint pairEnd = min(pairStart + 2u * blockSize, n);
    bool left = g < rightStart;
    float key = imageLoad(depthIn, int(inputDepth + g)).x;
    uint value = imageLoad(indexIn, int(inputIndex + g)).x;
    uint lo = left ? rightStart : pairStart;
    uint hi = left ? pairEnd : rightStart;
    uint first = lo;
    while (lo < hi)
    {
        uint mid = (lo + hi) / 2u;
        float probe = imageLoad(depthIn, int(inputDepth + mid)).x;
        if (left ? probe > key : probe >= key)
            lo = mid + 1u;
        else
            hi = mid;
    }
    uint rank = g - (left ? pairStart : rightStart);
    uint place = pairStart + rank + (lo - first);
    imageStore(depthOut, int(outputDepth + place), vec4(key));
    imageStore(indexOut, int(outputIndex + place), uvec4(value));
}
#endif
#else
// Draw arguments: one thread per draw entry and view (five words each, entry-major).
layout(local_size_x = 32) in;
layout(std140, binding = 3) uniform DrawArgsConstants
{
    uint viewCount;
};
layout(binding = 0) uniform usamplerBuffer counts;
layout(std430, binding = 1) readonly buffer DrawCalls
{
    uint calls[];
};
layout(binding = 0, r32ui) uniform uimageBuffer args;

void main()
{
    uint t = gl_GlobalInvocationID.x;
    uint e = t / viewCount;
    uint v = t % viewCount;
    if (3u * e + 2u >= uint(calls.length()))
        return;
    uint instances = texelFetch(counts, int(calls[3u * e] + v)).x;
#if VARIANT
    instances *= 2u;
#endif
    int w = int(t * 5u);
    imageStore(args, w, uvec4(calls[3u * e + 1u]));
    imageStore(args, w + 1, uvec4(instances));
    imageStore(args, w + 2, uvec4(calls[3u * e + 2u]));
    imageStore(args, w + 3, uvec4(0u));
    imageStore(args, w + 4, uvec4(0u));
}
#endif
)";

// One permutation of the shared source: step picks the #if branch and variant the code inside it.
// The name labels the asset, its blob and the GLSL entry alike.
struct SDynInstanceShader
{
    const char* name;
    u32 step;
    bool variant;
};
// Both Add functions walk this table in order, so a row added here reaches both outputs. Step 2
// has a single row because its branch never tests VARIANT; step 1 needs two, since the variant
// reads its input from the output buffers.
const SDynInstanceShader kShaders[] = {
    {"dyninstancevis_cs", 0, false},
    {"dyninstancevis_depth_cs", 0, true},
    {"sortdyninstances_firstpass_a_cs", 1, false},
    {"sortdyninstances_firstpass_b_cs", 1, true},
    {"sortdyninstances_iteration_cs", 2, false},
    {"meshparticledrawargs_cs", 3, false},
    {"meshparticledrawargs_stereo_cs", 3, true},
};
} // namespace

// Puts the version line first, as GLSL requires, then the defines the #if tests depend on. A step
// other than 0, 1 or 2 falls into the final #else and yields the draw-argument shader, so a new
// step needs its own branch.
std::string DynInstanceGlsl(u32 step, bool variant)
{
    // The shared text has to begin with a newline: it ends the VARIANT define, and without it the
    // first #if would be joined to that line.
    return "#version 450\n#define STEP " + std::to_string(step) + "\n#define VARIANT " + (variant ? "1" : "0") +
           kDynInstanceCompute;
}

// Appends one asset per table row and leaves existing entries alone; assets must not be null.
void AddDynInstanceAssets(std::vector<SGfxAssetFiles>* assets)
{
    // Each triple is kind (0 constants, 1 shader resource, 2 unordered-access view), slot and GL
    // binding. One list serves every step, so it is the union of what they declare: culling, for
    // instance, has no resource 1 or view 3. A binding changed in the GLSL must be changed here
    // too.
    const std::vector<SGfxBlobBinding> bindings = {{0, 3, 3}, {1, 0, 0}, {1, 1, 1}, {2, 0, 0},
                                                   {2, 1, 1}, {2, 2, 2}, {2, 3, 3}};
    for (const SDynInstanceShader& shader : kShaders)
    {
        SGfxAssetFiles files{"CGStandaloneShaderResource", shader.name, {}, {}, true};
        // Wraps the blob as a standalone shader and fills both parts of files through the
        // pointers, so this has to come before files is moved into the list.
        WriteStandaloneShader(WriteShaderBlob(EGfxStage::Compute, shader.name,
                                              DynInstanceGlsl(shader.step, shader.variant), {}, bindings),
                              static_cast<u8>(EGfxStage::Compute), true, &files.primary, &files.gpu);
        assets->push_back(std::move(files));
    }
}

// Takes its text from the same generator as the assets, so the source listed under a name matches
// what was packaged under it.
void AddDynInstanceGlsl(std::vector<SGfxGlslSource>* sources)
{
    for (const SDynInstanceShader& shader : kShaders)
        sources->push_back({shader.name, EGfxStage::Compute, DynInstanceGlsl(shader.step, shader.variant)});
}
} // namespace NZyrEngine
