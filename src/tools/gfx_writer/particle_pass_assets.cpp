#include "tools/gfx_writer/engine_pass_assets.h"

// The GPU particle manager's programs. Records they share (all little-endian 32-bit words):
//
// Particle (68 bytes, 17 words): 0-2 position, 3 age (s), 4-6 velocity (units/s), 7 lifetime (s), 8 start size,
//   9 end size, 10 start colour (RGBA8), 11 end colour, 12 rotation (rad), 13 spin (rad/s), 14 birth key (the
//   frame counter of its birth << 12 | its place in that frame's emission, at most 4,095), 15 owner (system slot |
//   generation << 16), 16 flags (1 alive).
// Block header (8 bytes): owner (0xFFFFFFFF free), live particles. Blocks hold 32 particles: particle b·32 + l.
// Sprite (36 bytes, 9 words): 0-2 position, 3 size, 4 colour (RGBA8), 5 rotation, 6 age / lifetime, 7 system slot,
//   8 birth key. Every particle type writes its live particles as sprites: a run per system (word 11 of its
//   constants) that the draws read.
// Ribbon order (one u32 per ribbon sprite, at the system's sprite run): the run's sprites oldest first (birth keys
//   compared modulo 2^32, so the frame counter may wrap), equal keys in sprite order.
// Particle light (48 bytes, 12 words; the lighting manager's particle-light record): 0-2 position, halves of
//   red and green at 4, of blue at 5, the range as the low half of 7. A lit draw lights each particle at its
//   centre: light = ambient + sum over lights of colour x (1 - distance / range)^2 (held to 0 outside the range).
// System constants (1,216 bytes, 304 words per slot): 0 flags (0x200 restart, 0x400 hidden), 1 time scale, 2 first
//   block-list entry (−1: slot free), 3 particles to emit this frame, 4 parent slot (low 16) and block-list entries
//   (high 16), 5 type capacity, 6 slot, 7 generation, 8 viewport mask, 9 emitter seed, 10 entries (≤ 1,024),
//   11 first sprite of the system (0xFFFFFFFF: none this frame), 12-15 position and lifetime, 16-19 previous
//   position and longest lifetime, 20-23 x axis and least speed, 24-27 z axis and greatest speed, 28-31 extents and
//   drag, 32-35 direction and cone angle (rad), 36-39 start colour, 40-43 end colour, 44-47 acceleration and start
//   size, 48-51 emitter offset and end size, 52-55 motion and second angle, 56-59 and 60-63 the bounds.
// Force (28 bytes, 7 words): 0-2 point a; halves (b − a).xy, (b − a).z and radius 1, radius 2 and strength; the
//   kind (low 16: 0 a push along b − a, 1 a pull towards the segment) and the group bit (high 16).
//
// The update, per live particle with the system's step t = dt × time scale: a = acceleration + the forces of its
// grid cell that reach it; v' = (v + a·t) × max(0, 1 − drag·t) + impulse; p' = p + v'·t; age' = age + t; a particle
// whose age reaches its lifetime dies. New particles are born after the update (they are not aged in their first
// frame): at the emitter position plus its rotated offset plus a random point of the extent box in the emitter's
// axes, moving along the direction (tilted by up to the cone angle) at a speed between the least and the greatest,
// living between the lifetime and the longest lifetime.
namespace NZyrEngine
{
namespace
{
std::string Glsl(const char* body)
{
    return std::string("#version 450\n") + body;
}

const char* const kCommon = R"(
const uint kFree = 0xFFFFFFFFu;
const uint kSystemWords = 304u;
layout(std430, binding = 0) readonly buffer SystemConstants { uint sc[]; };
float SysF(uint slot, uint word) { return uintBitsToFloat(sc[slot * kSystemWords + word]); }
vec3 SysV(uint slot, uint word) { return vec3(SysF(slot, word), SysF(slot, word + 1u), SysF(slot, word + 2u)); }
uint Hash(uint x)
{
    x ^= x >> 16; x *= 0x7feb352du; x ^= x >> 15; x *= 0x846ca68bu; x ^= x >> 16;
    return x;
}
float Unit(inout uint state) { state = Hash(state); return float(state >> 8) * (1.0 / 16777216.0); }
)";

// Clears every block header: particles are gone, blocks free.
const char* const kClearBlocks = R"(
layout(local_size_x = 32) in;
layout(std140, binding = 3) uniform BlockPass { uvec4 counts; vec4 step; };
layout(std430, binding = 1) buffer Headers { uvec2 headers[]; };
void main()
{
    uint b = gl_GlobalInvocationID.x;
    if (b < counts.x)
        headers[b] = uvec2(kFree, 0u);
}
)";

// Sorts every block into the free list or the used list: a block is kept while its system still holds its slot
// (same generation, no restart) and it has live particles. The list counts (cleared before) are words 0 and 1 of
// the block counts.
const char* const kUpdateBlocks = R"(
layout(local_size_x = 32) in;
layout(std140, binding = 3) uniform BlockPass { uvec4 counts; vec4 step; };
layout(std430, binding = 1) buffer Headers { uvec2 headers[]; };
layout(std430, binding = 2) writeonly buffer FreeList { uint freeList[]; };
layout(std430, binding = 3) writeonly buffer UsedList { uint usedList[]; };
layout(std430, binding = 6) buffer BlockCounts { int blockCounts[]; };
void main()
{
    uint b = gl_GlobalInvocationID.x;
    if (b >= counts.x)
        return;
    uvec2 h = headers[b];
    bool keep = false;
    if (h.x != kFree && h.y != 0u)
    {
        uint slot = h.x & 0xFFFFu;
        uint base = slot * kSystemWords;
        keep = int(sc[base + 2u]) >= 0 && (sc[base + 7u] & 0xFFFFu) == (h.x >> 16) && (sc[base] & 0x200u) == 0u;
    }
    if (keep)
        usedList[atomicAdd(blockCounts[1], 1)] = b;
    else
    {
        headers[b] = uvec2(kFree, 0u);
        freeList[atomicAdd(blockCounts[0], 1)] = b;
    }
}
)";

// Zeroes the sprite counts of every slot up to the highest handed out; the first thread writes the update's
// dispatch arguments: one group per used block.
const char* const kUpdateBlockLists = R"(
layout(local_size_x = 32) in;
layout(std140, binding = 3) uniform BlockPass { uvec4 counts; vec4 step; };
layout(std430, binding = 4) buffer SystemCounts { uint systemCounts[]; };
layout(std430, binding = 6) readonly buffer BlockCounts { int blockCounts[]; };
layout(binding = 7, r32ui) uniform writeonly uimageBuffer updateArgs;
void main()
{
    uint s = gl_GlobalInvocationID.x;
    if (s <= counts.y)
        systemCounts[s] = 0u;
    if (s == 0u)
    {
        imageStore(updateArgs, 0, uvec4(uint(max(blockCounts[1], 0))));
        imageStore(updateArgs, 1, uvec4(1u));
        imageStore(updateArgs, 2, uvec4(1u));
    }
}
)";

const char* const kSpriteOut = R"(
layout(std430, binding = 4) buffer SystemCounts { uint systemCounts[]; };
layout(std430, binding = 5) writeonly buffer Sprites { uint sprites[]; };
void WriteSprite(uint slot, vec3 p, float age, float lifetime, float sizeA, float sizeB, uint colourA, uint colourB,
                 float rotation, uint birth)
{
    uint base = sc[slot * kSystemWords + 11u];
    if (base == kFree)
        return;
    uint i = atomicAdd(systemCounts[slot], 1u);
    uint capacity = (sc[slot * kSystemWords + 4u] >> 16) * 32u;
    if (i >= capacity)
        return;
    float u = clamp(age / max(lifetime, 1e-6), 0.0, 1.0);
    uint at = (base + i) * 9u;
    sprites[at] = floatBitsToUint(p.x);
    sprites[at + 1u] = floatBitsToUint(p.y);
    sprites[at + 2u] = floatBitsToUint(p.z);
    sprites[at + 3u] = floatBitsToUint(mix(sizeA, sizeB, u));
    sprites[at + 4u] = packUnorm4x8(mix(unpackUnorm4x8(colourA), unpackUnorm4x8(colourB), u));
    sprites[at + 5u] = floatBitsToUint(rotation);
    sprites[at + 6u] = floatBitsToUint(u);
    sprites[at + 7u] = slot;
    sprites[at + 8u] = birth;
}
)";

// The binned force fields (at the bindings FORCES, FORCE_INDICES and FORCE_COUNTS) and the acceleration they give
// at a point: the 8 × 8 × 8 grid of cells starts at grid.xyz, cells grid.w wide, at most 8 fields a cell. Needs a
// uniform vec4 grid.
const char* const kForceField = R"(
layout(std430, binding = FORCES) readonly buffer Forces { uint forces[]; };
layout(std430, binding = FORCE_INDICES) readonly buffer ForceIndices { uint forceIndices[]; };
layout(std430, binding = FORCE_COUNTS) readonly buffer ForceCounts { uint forceCounts[]; };
vec3 ForceAt(vec3 p)
{
    vec3 a = vec3(0.0);
    ivec3 c = ivec3(floor((p - grid.xyz) / grid.w));
    if (any(lessThan(c, ivec3(0))) || any(greaterThan(c, ivec3(7))))
        return a;
    uint cell = uint(c.x + 8 * (c.y + 8 * c.z));
    uint n = min(forceCounts[cell], 8u);
    for (uint k = 0u; k < n; ++k)
    {
        uint f = forceIndices[cell * 8u + k] * 7u;
        vec3 s = vec3(uintBitsToFloat(forces[f]), uintBitsToFloat(forces[f + 1u]), uintBitsToFloat(forces[f + 2u]));
        vec2 h0 = unpackHalf2x16(forces[f + 3u]);
        vec2 h1 = unpackHalf2x16(forces[f + 4u]);
        vec2 h2 = unpackHalf2x16(forces[f + 5u]);
        vec3 d = vec3(h0, h1.x);
        float radius = max(h1.y, h2.x);
        float strength = h2.y;
        uint kind = forces[f + 6u] & 0xFFFFu;
        float t = clamp(dot(p - s, d) / max(dot(d, d), 1e-12), 0.0, 1.0);
        vec3 closest = s + d * t;
        vec3 toward = closest - p;
        if (dot(toward, toward) > radius * radius)
            continue;
        if (kind == 1u)
            a += dot(toward, toward) > 0.0 ? normalize(toward) * strength : vec3(0.0);
        else
            a += normalize(d) * strength;
    }
    return a;
}
)";

const char* const kUpdateParticles = R"(
layout(local_size_x = 32) in;
layout(std140, binding = 3) uniform Update { uvec4 counts; vec4 step; vec4 impulse; vec4 grid; };
layout(std430, binding = 1) buffer Headers { uvec2 headers[]; };
layout(std430, binding = 2) buffer Particles { uint particles[]; };
layout(std430, binding = 3) readonly buffer UsedList { uint usedList[]; };
#define FORCES 6
#define FORCE_INDICES 7
#define FORCE_COUNTS 8
FORCE_FIELD
shared uint live;
void main()
{
    if (gl_LocalInvocationIndex == 0u)
        live = 0u;
    barrier();
    uint b = usedList[gl_WorkGroupID.x];
    uint owner = headers[b].x;
    uint slot = owner & 0xFFFFu;
    uint at = (b * 32u + gl_LocalInvocationID.x) * 17u;
    if (owner != kFree && (particles[at + 16u] & 1u) != 0u)
    {
        float t = step.x * SysF(slot, 1u);
        vec3 p = vec3(uintBitsToFloat(particles[at]), uintBitsToFloat(particles[at + 1u]), uintBitsToFloat(particles[at + 2u]));
        vec3 v = vec3(uintBitsToFloat(particles[at + 4u]), uintBitsToFloat(particles[at + 5u]), uintBitsToFloat(particles[at + 6u]));
        float age = uintBitsToFloat(particles[at + 3u]) + t;
        float lifetime = uintBitsToFloat(particles[at + 7u]);
        if (age >= lifetime)
            particles[at + 16u] = 0u;
        else
        {
            vec3 a = SysV(slot, 44u) + ForceAt(p);
            v = (v + a * t) * max(0.0, 1.0 - SysF(slot, 31u) * t) + impulse.xyz;
            p += v * t;
            float rotation = uintBitsToFloat(particles[at + 12u]) + uintBitsToFloat(particles[at + 13u]) * t;
            particles[at] = floatBitsToUint(p.x);
            particles[at + 1u] = floatBitsToUint(p.y);
            particles[at + 2u] = floatBitsToUint(p.z);
            particles[at + 3u] = floatBitsToUint(age);
            particles[at + 4u] = floatBitsToUint(v.x);
            particles[at + 5u] = floatBitsToUint(v.y);
            particles[at + 6u] = floatBitsToUint(v.z);
            particles[at + 12u] = floatBitsToUint(rotation);
            atomicAdd(live, 1u);
            if ((sc[slot * kSystemWords] & 0x400u) == 0u)
                WriteSprite(slot, p, age, lifetime, uintBitsToFloat(particles[at + 8u]),
                            uintBitsToFloat(particles[at + 9u]), particles[at + 10u], particles[at + 11u], rotation,
                            particles[at + 14u]);
        }
    }
    barrier();
    if (gl_LocalInvocationIndex == 0u)
        headers[b].y = live;
}
)";

// New particles of one system: each group takes a free block and fills its 32 places, those past the count dead.
const char* const kEmit = R"(
layout(local_size_x = 32) in;
layout(std140, binding = 3) uniform Emission { uvec4 key; vec4 step; vec4 grid; };
layout(std430, binding = 1) buffer Headers { uvec2 headers[]; };
layout(std430, binding = 2) buffer Particles { uint particles[]; };
layout(std430, binding = 3) readonly buffer FreeList { uint freeList[]; };
layout(std430, binding = 6) buffer BlockCounts { int blockCounts[]; };
#if SUB
// Children of a parent's particles: key.z parents (the sub-emitter records), each with the child's count.
layout(std430, binding = 7) readonly buffer SubEmitters { uint subEmitters[]; };
#endif
#if WARM
#define FORCES 8
#define FORCE_INDICES 9
#define FORCE_COUNTS 10
FORCE_FIELD
#endif
shared uint block;
void main()
{
    uint slot = key.x;
#if SUB
    uint perParent = sc[slot * kSystemWords + 3u];
    uint e = perParent * key.z;
#elif WARM
    uint e = key.z;
#else
    uint e = sc[slot * kSystemWords + 3u];
#endif
    uint first = gl_WorkGroupID.x * 32u;
    if (first >= e)
        return;
    if (gl_LocalInvocationIndex == 0u)
    {
        int left = atomicAdd(blockCounts[0], -1);
        block = left > 0 ? freeList[left - 1] : kFree;
        if (block != kFree)
            headers[block] = uvec2(slot | ((sc[slot * kSystemWords + 7u] & 0xFFFFu) << 16), min(32u, e - first));
    }
    barrier();
    if (block == kFree)
        return;
    uint lane = gl_LocalInvocationID.x;
    uint at = (block * 32u + lane) * 17u;
    if (first + lane >= e)
    {
        particles[at + 16u] = 0u;
        return;
    }
    uint r = Hash(sc[slot * kSystemWords + 9u] ^ Hash(key.y * 0x9E3779B9u + first + lane));
    vec3 x = SysV(slot, 20u);
    vec3 z = SysV(slot, 24u);
    vec3 y = cross(z, x);
    vec3 extents = SysV(slot, 28u);
    vec3 box = vec3(Unit(r), Unit(r), Unit(r)) * 2.0 - 1.0;
#if SUB
    uint parent = (first + lane) / max(perParent, 1u) * 35u;
    if (subEmitters[parent + 3u] == 0u)
    {
        particles[at + 16u] = 0u;
        return;
    }
    vec3 origin = vec3(uintBitsToFloat(subEmitters[parent]), uintBitsToFloat(subEmitters[parent + 1u]),
                       uintBitsToFloat(subEmitters[parent + 2u]));
#else
    vec3 origin = SysV(slot, 12u) + SysV(slot, 48u);
#endif
    vec3 p = origin + (x * box.x * extents.x + y * box.y * extents.y + z * box.z * extents.z);
    vec3 d = SysV(slot, 32u);
    vec3 dw = x * d.x + y * d.y + z * d.z;
    if (dot(dw, dw) > 0.0)
        dw = normalize(dw);
    float cone = SysF(slot, 35u) * Unit(r);
    float around = 6.2831853 * Unit(r);
    vec3 side = abs(dw.y) < 0.99 ? normalize(cross(vec3(0.0, 1.0, 0.0), dw)) : vec3(1.0, 0.0, 0.0);
    vec3 up = cross(dw, side);
    vec3 dir = dw * cos(cone) + (side * cos(around) + up * sin(around)) * sin(cone);
    float speed = mix(SysF(slot, 23u), SysF(slot, 27u), Unit(r));
    vec3 v = dir * speed;
    float lifetime = mix(SysF(slot, 15u), SysF(slot, 19u), Unit(r));
    vec4 colourA = clamp(vec4(SysV(slot, 36u), SysF(slot, 39u)), 0.0, 1.0);
    vec4 colourB = clamp(vec4(SysV(slot, 40u), SysF(slot, 43u)), 0.0, 1.0);
    float sizeA = SysF(slot, 47u);
    float sizeB = SysF(slot, 51u);
    particles[at + 7u] = floatBitsToUint(lifetime);
    particles[at + 8u] = floatBitsToUint(sizeA);
    particles[at + 9u] = floatBitsToUint(sizeB);
    particles[at + 10u] = packUnorm4x8(colourA);
    particles[at + 11u] = packUnorm4x8(colourB);
    particles[at + 12u] = floatBitsToUint(0.0);
    particles[at + 13u] = floatBitsToUint(0.0);
    uint birth = (key.y << 12) | min(first + lane, 4095u);
    float age = 0.0;
#if WARM
    // Warm-up: particle k of w is born (k + 1/2) / w of the warm-up time ago, before this frame's births, and has
    // run our update (with the force fields binned this frame) in steps of at most 1/60 s since.
    age = step.x * (float(first + lane) + 0.5) / float(e);
    birth = ((key.y - 1u) << 12) | (4095u - min(first + lane, 4095u));
    if (age >= lifetime)
        lifetime = 0.0;
    vec3 acceleration = SysV(slot, 44u);
    float drag = SysF(slot, 31u);
    for (float left = age; left > 0.0 && lifetime > 0.0;)
    {
        float t = min(left, 1.0 / 60.0);
        v = (v + (acceleration + ForceAt(p)) * t) * max(0.0, 1.0 - drag * t);
        p += v * t;
        left -= t;
    }
#endif
    particles[at] = floatBitsToUint(p.x);
    particles[at + 1u] = floatBitsToUint(p.y);
    particles[at + 2u] = floatBitsToUint(p.z);
    particles[at + 3u] = floatBitsToUint(age);
    particles[at + 4u] = floatBitsToUint(v.x);
    particles[at + 5u] = floatBitsToUint(v.y);
    particles[at + 6u] = floatBitsToUint(v.z);
    particles[at + 14u] = birth;
    particles[at + 15u] = slot;
    particles[at + 16u] = lifetime > 0.0 ? 1u : 0u;
    if (lifetime > 0.0 && (sc[slot * kSystemWords] & 0x400u) == 0u)
        WriteSprite(slot, p, age, lifetime, sizeA, sizeB, packUnorm4x8(colourA), packUnorm4x8(colourB), 0.0, birth);
}
)";

// The parent's particles as sub-emitter records (140 bytes, 35 words: position, 1 when the parent lives, 31 zero
// words): thread i takes the parent's i-th sprite of the frame; past its live count the record is off.
const char* const kUpdateSubEmitters = R"(
layout(local_size_x = 32) in;
layout(std140, binding = 3) uniform SubEmitter { uvec4 keys; vec4 step; };
layout(std430, binding = 1) readonly buffer ParentSprites { uint parentSprites[]; };
layout(std430, binding = 2) readonly buffer ParentCounts { uint parentCounts[]; };
layout(std430, binding = 3) writeonly buffer SubEmitters { uint subEmitters[]; };
void main()
{
    uint i = gl_GlobalInvocationID.x;
    if (i >= keys.z)
        return;
    uint parent = keys.y;
    uint base = sc[parent * kSystemWords + 11u];
    uint capacity = (sc[parent * kSystemWords + 4u] >> 16) * 32u;
    uint at = i * 35u;
    bool live = base != kFree && i < min(parentCounts[parent], capacity);
    for (uint k = 0u; k < 35u; ++k)
        subEmitters[at + k] = 0u;
    if (!live)
        return;
    uint s = (base + i) * 9u;
    subEmitters[at] = parentSprites[s];
    subEmitters[at + 1u] = parentSprites[s + 1u];
    subEmitters[at + 2u] = parentSprites[s + 2u];
    subEmitters[at + 3u] = 1u;
}
)";

// Per system slot up to the highest handed out: draw arguments (6 vertices, one instance per sprite written; one
// per segment between consecutive points for ribbons). With LIGHT_ARGS the first invocation also writes the
// point-sprite lighting pass's dispatch arguments: groups of 64 up to the end of the furthest sprite run written;
// and each system writes its shadow binning's dispatch arguments (UAV 7, 12 bytes a system: groups of 64 over its
// sprites).
const char* const kSpriteArgs = R"(
layout(local_size_x = 32) in;
layout(std140, binding = 3) uniform BlockPass { uvec4 counts; vec4 step; };
layout(std430, binding = 4) readonly buffer SystemCounts { uint systemCounts[]; };
layout(binding = 5, r32ui) uniform writeonly uimageBuffer args;
#if LIGHT_ARGS
layout(binding = 6, r32ui) uniform writeonly uimageBuffer lightArgs;
layout(binding = 7, r32ui) uniform writeonly uimageBuffer binArgs;
#endif
void main()
{
    uint s = gl_GlobalInvocationID.x;
#if LIGHT_ARGS
    if (s == 0u)
    {
        uint end = 0u;
        for (uint j = 0u; j <= counts.y; ++j)
        {
            uint b = sc[j * kSystemWords + 11u];
            if (b == kFree || int(sc[j * kSystemWords + 2u]) < 0)
                continue;
            end = max(end, b + min(systemCounts[j], (sc[j * kSystemWords + 4u] >> 16) * 32u));
        }
        imageStore(lightArgs, 0, uvec4((end + 63u) / 64u));
        imageStore(lightArgs, 1, uvec4(1u));
        imageStore(lightArgs, 2, uvec4(1u));
    }
#endif
    if (s > counts.y)
        return;
    uint base = s * kSystemWords;
    uint capacity = sc[base + 11u] == kFree || int(sc[base + 2u]) < 0 ? 0u : (sc[base + 4u] >> 16) * 32u;
    int at = int(s) * 4;
    uint count = min(systemCounts[s], capacity);
#if RIBBON
    // A ribbon of n points draws its n - 1 segments.
    count = count > 1u ? count - 1u : 0u;
#endif
    imageStore(args, at, uvec4(6u));
    imageStore(args, at + 1, uvec4(count));
    imageStore(args, at + 2, uvec4(0u));
    imageStore(args, at + 3, uvec4(0u));
#if LIGHT_ARGS
    // The shadow binning of the system: groups of 64 over its live sprites (12 bytes per system).
    imageStore(binArgs, int(s) * 3, uvec4((count + 63u) / 64u));
    imageStore(binArgs, int(s) * 3 + 1, uvec4(1u));
    imageStore(binArgs, int(s) * 3 + 2, uvec4(1u));
#endif
}
)";

// The force grid: 8 × 8 × 8 cells of the given size from the origin, each listing up to 8 forces that reach it.
const char* const kBinForces = R"(
layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;
layout(std140, binding = 3) uniform Binning { vec4 grid; uvec4 counts; };
layout(std430, binding = 1) readonly buffer Forces { uint forces[]; };
layout(std430, binding = 2) writeonly buffer ForceIndices { uint forceIndices[]; };
layout(std430, binding = 3) writeonly buffer ForceCounts { uint forceCounts[]; };
void main()
{
    uvec3 c = gl_GlobalInvocationID;
    uint cell = c.x + 8u * (c.y + 8u * c.z);
    vec3 lo = grid.xyz + vec3(c) * grid.w;
    vec3 hi = lo + vec3(grid.w);
    uint n = 0u;
    for (uint i = 0u; i < counts.x && n < 8u; ++i)
    {
        uint f = i * 7u;
        vec3 s = vec3(uintBitsToFloat(forces[f]), uintBitsToFloat(forces[f + 1u]), uintBitsToFloat(forces[f + 2u]));
        vec2 h0 = unpackHalf2x16(forces[f + 3u]);
        vec2 h1 = unpackHalf2x16(forces[f + 4u]);
        vec2 h2 = unpackHalf2x16(forces[f + 5u]);
        vec3 e = s + vec3(h0, h1.x);
        float radius = max(h1.y, h2.x);
        vec3 bl = min(s, e) - vec3(radius);
        vec3 bh = max(s, e) + vec3(radius);
        if (all(lessThanEqual(bl, hi)) && all(greaterThanEqual(bh, lo)))
            forceIndices[cell * 8u + n++] = i;
    }
    forceCounts[cell] = n;
}
)";

// A pass whose work this build does not do yet: an empty program of the right stage.
const char* const kIdleCompute = R"(
layout(local_size_x = 32) in;
void main() {}
)";

// The view block (slot 2): view-projection (row vectors), the camera's right and up axes and its position.
const char* const kViewBlock = R"(
out gl_PerVertex { vec4 gl_Position; };
layout(std140, binding = 3) uniform SpriteBlock { uvec4 system; };
layout(std140, binding = 2) uniform ViewBlock { mat4 viewProjection; vec4 right; vec4 up; vec4 eye; };
layout(std430, binding = 1) readonly buffer Sprites { uint sprites[]; };
)";

// The corner of a sprite's quad for vertex gl_VertexID % 6 (two triangles): the sprite record at word at (position,
// size, rotation at words 0-2, 3 and 5), its quad facing the view block's right and up axes, turned by its rotation;
// uv gets the corner's texture coordinates.
const char* const kSpriteQuad = R"(
vec3 SpriteQuadCorner(uint at, out vec2 uv)
{
    vec3 p = vec3(uintBitsToFloat(sprites[at]), uintBitsToFloat(sprites[at + 1u]), uintBitsToFloat(sprites[at + 2u]));
    float size = uintBitsToFloat(sprites[at + 3u]);
    float rotation = uintBitsToFloat(sprites[at + 5u]);
    const vec2 corners[6] = vec2[6](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
    vec2 c = corners[gl_VertexID % 6];
    vec2 r = vec2(c.x * cos(rotation) - c.y * sin(rotation), c.x * sin(rotation) + c.y * cos(rotation));
    uv = c * 0.5 + 0.5;
    return p + (right.xyz * r.x + up.xyz * r.y) * size * 0.5;
}
)";

// Lighting of lit draws (see the particle light record above): the lit block (slot 4) holds the ambient light,
// the number of lights, whether the scene's lights are bound and the direction the particles face; the lights are
// at vertex slot 2. With the scene's lights bound (the lighting constants at constant slot 5, the volume lights
// and the primary light at slots 5 and 6, the volume lights' textures at slots 10 and 42 on, read through texture
// units kLitTextureUnit on, clear of the pixel programs' units 0-5) the particle also takes SceneLightAt (see
// ParticleSceneLightGlsl).
const char* const kParticleLighting = R"(
layout(std140, binding = 4) uniform LitBlock { vec4 ambient; uvec4 lightCount; vec4 litFacing; };
layout(std430, binding = 2) readonly buffer Lights { uint lights[]; };
vec3 LightAt(vec3 p)
{
    vec3 sum = ambient.rgb;
    for (uint k = 0u; k < lightCount.x; ++k)
    {
        uint b = k * 12u;
        vec3 at = vec3(uintBitsToFloat(lights[b]), uintBitsToFloat(lights[b + 1u]), uintBitsToFloat(lights[b + 2u]));
        sum += RecordColour(lights[b + 4u], lights[b + 5u]) * Falloff(p, at, unpackHalf2x16(lights[b + 7u]).x);
    }
    if (lightCount.y != 0u)
        sum += SceneLightAt(p, litFacing.xyz);
    return sum;
}
)";

// The first texture unit of the volume lights' textures in lit vertex and domain programs.
constexpr u32 kLitTextureUnit = 8;

// The lighting of lit draws with the scene-light part it uses.
std::string ParticleLightingGlsl()
{
    return ParticleSceneLightGlsl(5, 5, 6, kLitTextureUnit) + kParticleLighting;
}

// Camera-facing quads, one instance per sprite of the system the sprite block names (constants slot 3; its words
// 1-3 are the flow cycles over a particle's life, the flow strength and the tessellation factor, as floats). Lit
// draws multiply the colour by the light at the sprite's centre. Flow-map draws pass the flow phase (age / lifetime
// × cycles) and strength on. Tessellated draws hand the corners' world positions to the hull stage, unlit.
const char* const kSpriteVertex = R"(
#if LIT_COLOURS
layout(std430, binding = 4) readonly buffer LitColours { uvec2 litColours[]; };
#endif
#if TESS
layout(location = 0) out vec3 world;
layout(location = 1) out vec4 colour;
layout(location = 2) out vec2 uv;
#if FLOW
layout(location = 3) out vec2 flow;
#endif
#else
layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 colour;
#if FLOW
layout(location = 2) out vec2 flow;
#endif
#endif
void main()
{
    uint base = sc[system.x * kSystemWords + 11u];
    uint at = (base + uint(gl_InstanceID)) * 9u;
    vec3 p = vec3(uintBitsToFloat(sprites[at]), uintBitsToFloat(sprites[at + 1u]), uintBitsToFloat(sprites[at + 2u]));
    vec3 corner = SpriteQuadCorner(at, uv);
    gl_Position = viewProjection * vec4(corner, 1.0);
    colour = unpackUnorm4x8(sprites[at + 4u]);
#if TESS
    world = corner;
#else
#if LIT_COLOURS
    // Word 3 of the sprite block set: the point-sprite lighting pass's light of this sprite.
    if (system.w == 1u)
    {
        uvec2 light = litColours[base + uint(gl_InstanceID)];
        colour.rgb *= vec3(unpackHalf2x16(light.x), unpackHalf2x16(light.y).x);
    }
    else
#endif
    {
#if LIT
        colour.rgb *= LightAt(p);
#endif
    }
#endif
#if FLOW
    flow = vec2(uintBitsToFloat(sprites[at + 6u]) * uintBitsToFloat(system.y), uintBitsToFloat(system.z));
#endif
}
)";

// Tessellated lit billboards, hull stage: each quad comes as two triangles of three control points, passed on as
// they are; every edge and the inside are cut into the sprite block's factor (word 3, held to 1-64) parts.
const char* const kBillboardHull = R"(
layout(vertices = 3) out;
layout(std140, binding = 3) uniform SpriteBlock { uvec4 system; };
in gl_PerVertex { vec4 gl_Position; } gl_in[];
out gl_PerVertex { vec4 gl_Position; } gl_out[];
layout(location = 0) in vec3 worldIn[];
layout(location = 1) in vec4 colourIn[];
layout(location = 2) in vec2 uvIn[];
layout(location = 0) out vec3 worldOut[];
layout(location = 1) out vec4 colourOut[];
layout(location = 2) out vec2 uvOut[];
#if FLOW
layout(location = 3) in vec2 flowIn[];
layout(location = 3) out vec2 flowOut[];
#endif
void main()
{
    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
    worldOut[gl_InvocationID] = worldIn[gl_InvocationID];
    colourOut[gl_InvocationID] = colourIn[gl_InvocationID];
    uvOut[gl_InvocationID] = uvIn[gl_InvocationID];
#if FLOW
    flowOut[gl_InvocationID] = flowIn[gl_InvocationID];
#endif
    if (gl_InvocationID == 0)
    {
        float f = clamp(uintBitsToFloat(system.w), 1.0, 64.0);
        gl_TessLevelOuter[0] = f;
        gl_TessLevelOuter[1] = f;
        gl_TessLevelOuter[2] = f;
        gl_TessLevelInner[0] = f;
    }
}
)";

// Tessellated lit billboards, domain stage: each new vertex lies in its triangle of the quad (by its barycentric
// coordinates) and takes the light at its own place, so light falls across a large billboard instead of lighting
// all of it as its centre.
const char* const kBillboardDomain = R"(
layout(triangles, equal_spacing, ccw) in;
in gl_PerVertex { vec4 gl_Position; } gl_in[];
out gl_PerVertex { vec4 gl_Position; };
layout(std140, binding = 2) uniform ViewBlock { mat4 viewProjection; vec4 right; vec4 up; vec4 eye; };
layout(location = 0) in vec3 worldIn[];
layout(location = 1) in vec4 colourIn[];
layout(location = 2) in vec2 uvIn[];
layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 colour;
#if FLOW
layout(location = 3) in vec2 flowIn[];
layout(location = 2) out vec2 flow;
#endif
void main()
{
    vec3 b = gl_TessCoord;
    vec3 world = worldIn[0] * b.x + worldIn[1] * b.y + worldIn[2] * b.z;
    uv = uvIn[0] * b.x + uvIn[1] * b.y + uvIn[2] * b.z;
    colour = colourIn[0] * b.x + colourIn[1] * b.y + colourIn[2] * b.z;
    colour.rgb *= LightAt(world);
#if FLOW
    flow = flowIn[0] * b.x + flowIn[1] * b.y + flowIn[2] * b.z;
#endif
    gl_Position = viewProjection * vec4(world, 1.0);
}
)";

// Ribbons: instance i is the segment from the system's i-th to its (i + 1)-th point in ribbon order, a strip as
// wide as each end's size, turned to face the camera. u runs along the ribbon by the points' age.
const char* const kRibbonVertex = R"(
layout(std430, binding = 2) readonly buffer Order { uint order[]; };
layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 colour;
vec3 At(uint s)
{
    return vec3(uintBitsToFloat(sprites[s]), uintBitsToFloat(sprites[s + 1u]), uintBitsToFloat(sprites[s + 2u]));
}
void main()
{
    uint base = sc[system.x * kSystemWords + 11u];
    uint i = base + uint(gl_InstanceID);
    uint a = (base + order[i]) * 9u;
    uint b = (base + order[i + 1u]) * 9u;
    const vec2 corners[6] = vec2[6](vec2(0, -1), vec2(1, -1), vec2(1, 1), vec2(0, -1), vec2(1, 1), vec2(0, 1));
    vec2 c = corners[gl_VertexID % 6];
    uint s = c.x < 0.5 ? a : b;
    vec3 pa = At(a), pb = At(b), p = At(s);
    vec3 side = cross(pb - pa, eye.xyz - p);
    side = dot(side, side) > 1e-12 ? normalize(side) : right.xyz;
    vec3 world = p + side * c.y * uintBitsToFloat(sprites[s + 3u]) * 0.5;
    gl_Position = viewProjection * vec4(world, 1.0);
    uv = vec2(uintBitsToFloat(sprites[s + 6u]), c.y * 0.5 + 0.5);
    colour = unpackUnorm4x8(sprites[s + 4u]);
}
)";

// Mesh particles: the emitter's mesh once per particle (instance i is the system's i-th sprite), turned by the
// particle's rotation about the y axis, scaled by its size, placed at its position and lit at its centre.
const char* const kMeshVertex = R"(
layout(location = 0) in vec3 position;
layout(location = 1) out vec4 colour;
void main()
{
    uint base = sc[system.x * kSystemWords + 11u];
    uint at = (base + uint(gl_InstanceID)) * 9u;
    vec3 p = vec3(uintBitsToFloat(sprites[at]), uintBitsToFloat(sprites[at + 1u]), uintBitsToFloat(sprites[at + 2u]));
    float size = uintBitsToFloat(sprites[at + 3u]);
    float rotation = uintBitsToFloat(sprites[at + 5u]);
    float c = cos(rotation), s = sin(rotation);
    vec3 local = vec3(c * position.x + s * position.z, position.y, c * position.z - s * position.x) * size;
    gl_Position = viewProjection * vec4(p + local, 1.0);
    colour = unpackUnorm4x8(sprites[at + 4u]);
    colour.rgb *= LightAt(p);
}
)";

const char* const kMeshPixel = R"(
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 result;
void main()
{
    result = colour;
}
)";

// The draw arguments of each mesh-particle draw entry (counts.z entries of {system slot, index count}): the part's
// indices once per live particle of the system (20 bytes per entry).
const char* const kMeshArgs = R"(
layout(local_size_x = 32) in;
layout(std140, binding = 3) uniform BlockPass { uvec4 counts; vec4 step; };
layout(std430, binding = 1) readonly buffer Entries { uvec2 entries[]; };
layout(std430, binding = 4) readonly buffer SystemCounts { uint systemCounts[]; };
layout(binding = 5, r32ui) uniform writeonly uimageBuffer args;
void main()
{
    uint e = gl_GlobalInvocationID.x;
    if (e >= counts.z)
        return;
    uint slot = entries[e].x;
    uint base = slot * kSystemWords;
    uint capacity = sc[base + 11u] == kFree || int(sc[base + 2u]) < 0 ? 0u : (sc[base + 4u] >> 16) * 32u;
    int at = int(e) * 5;
    imageStore(args, at, uvec4(entries[e].y));
    imageStore(args, at + 1, uvec4(min(systemCounts[slot], capacity)));
    imageStore(args, at + 2, uvec4(0u));
    imageStore(args, at + 3, uvec4(0u));
    imageStore(args, at + 4, uvec4(0u));
}
)";

// Shadow casters: the sprites' quads in the cascade's view (the sprite vertex program), where the round sprite mask
// (slot 0) reaches one half; each covered pixel writes its depth to the caster output and the depth target.
const char* const kCasterPixel = R"(
layout(binding = 0) uniform sampler2D spriteMask;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 result;
void main()
{
    if (texture(spriteMask, uv).a < 0.5)
        discard;
    result = vec4(gl_FragCoord.z, 0.0, 0.0, 1.0);
}
)";

// Shadow casters, culling the caster emitters against one cascade, 64 emitters a group: emitter i is kept (word i of
// UAV 0 set to 1, else 0) when its bounding sphere lies at most its radius outside each of the cascade's far and
// side planes (n·c − w ≥ −radius, the test the binning makes per sprite; the near plane is ignored, so casters
// between the light and the cascade still cast), or when its radius is negative (an emitter without bounds). Cull
// block (constants slot 3): x the number of emitters; then the far, left, right, top and bottom planes as (n, w).
// Resource slot 1: the spheres (centre, radius), one per emitter.
const char* const kCasterCull = R"(
layout(local_size_x = 64) in;
layout(std140, binding = 3) uniform CullBlock { uvec4 cull; vec4 planes[5]; };
layout(std430, binding = 1) readonly buffer Spheres { vec4 spheres[]; };
layout(std430, binding = 4) writeonly buffer Kept { uint kept[]; };
void main()
{
    uint i = gl_GlobalInvocationID.x;
    if (i >= cull.x)
        return;
    vec4 s = spheres[i];
    uint keep = 1u;
    if (s.w >= 0.0)
        for (int k = 0; k < 5; ++k)
            if (!(dot(planes[k].xyz, s.xyz) - planes[k].w >= -s.w))
                keep = 0u;
    kept[i] = keep;
}
)";

// Shadow casters, binning the sprites of one caster system for one cascade, 64 sprites a group, when the cull kept
// its emitter: a sprite whose sphere (its centre, radius |size| × √2 / 2, which holds its quad at any rotation) lies
// at most its radius outside each of the cascade's far and side planes (n·p − w ≥ −radius; the near plane is
// ignored) has its sprite index appended to the caster list of its type. Bin block (constants slot 3): x the system
// slot, y the list (0 point sprites, 1 billboards), z the capacity of a list, w the emitter's index in the cull;
// then the far, left, right, top and bottom planes as (n, w). Resources: slot 0 the system constants, slot 1 the
// sprites, slot 2 the sprite counts of the systems, slot 3 the cull's words; UAV 0 the caster counts (one word per
// list, cleared before), UAV 1 the lists (list l from l × capacity). Appends past the capacity are counted but not
// stored.
const char* const kCasterBin = R"(
layout(local_size_x = 64) in;
layout(std140, binding = 3) uniform BinBlock { uvec4 bin; vec4 planes[5]; };
layout(std430, binding = 1) readonly buffer Sprites { uint sprites[]; };
layout(std430, binding = 2) readonly buffer SystemCounts { uint systemCounts[]; };
layout(std430, binding = 6) readonly buffer Kept { uint kept[]; };
layout(std430, binding = 4) buffer CasterCounts { uint casterCounts[]; };
layout(std430, binding = 5) writeonly buffer CasterLists { uint casterLists[]; };
void main()
{
    if (kept[bin.w] == 0u)
        return;
    uint slot = bin.x;
    uint base = sc[slot * kSystemWords + 11u];
    bool held = base != kFree && int(sc[slot * kSystemWords + 2u]) >= 0;
    uint capacity = held ? (sc[slot * kSystemWords + 4u] >> 16) * 32u : 0u;
    uint i = gl_GlobalInvocationID.x;
    if (i >= min(systemCounts[slot], capacity) || bin.y > 1u)
        return;
    uint at = (base + i) * 9u;
    vec3 p = vec3(uintBitsToFloat(sprites[at]), uintBitsToFloat(sprites[at + 1u]), uintBitsToFloat(sprites[at + 2u]));
    float radius = abs(uintBitsToFloat(sprites[at + 3u])) * 0.70710678;
    for (int k = 0; k < 5; ++k)
        if (!(dot(planes[k].xyz, p) - planes[k].w >= -radius))
            return;
    uint n = atomicAdd(casterCounts[bin.y], 1u);
    if (n < bin.z)
        casterLists[bin.y * bin.z + n] = base + i;
}
)";

// Shadow casters, draw arguments of the two caster lists (bin block as above, z the capacity): an instanced draw of
// six vertices per listed sprite, at most the capacity, 16 bytes per list in UAV 1; the counts are UAV 0.
const char* const kCasterArgs = R"(
layout(local_size_x = 2) in;
layout(std140, binding = 3) uniform BinBlock { uvec4 bin; vec4 planes[5]; };
layout(std430, binding = 4) readonly buffer CasterCounts { uint casterCounts[]; };
layout(binding = 5, r32ui) uniform writeonly uimageBuffer args;
void main()
{
    uint l = gl_GlobalInvocationID.x;
    if (l > 1u)
        return;
    int at = int(l) * 4;
    imageStore(args, at, uvec4(6u));
    imageStore(args, at + 1, uvec4(min(casterCounts[l], bin.z)));
    imageStore(args, at + 2, uvec4(0u));
    imageStore(args, at + 3, uvec4(0u));
}
)";

// Shadow casters, vertex stage: the quad of the listed sprite of each instance facing the light (the view block's
// right and up axes), as the sprite vertex program draws it; the sprite block's word 0 is the first entry of the
// list drawn (caster lists at slot 2), the sprites at slot 1.
const char* const kCasterVertex = R"(
layout(std430, binding = 2) readonly buffer CasterLists { uint casterLists[]; };
layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 colour;
void main()
{
    uint at = casterLists[system.x + uint(gl_InstanceID)] * 9u;
    gl_Position = viewProjection * vec4(SpriteQuadCorner(at, uv), 1.0);
    colour = unpackUnorm4x8(sprites[at + 4u]);
}
)";

// A ribbon's colour times the emitter's colour texture (slot 3).
const char* const kRibbonPixel = R"(
layout(binding = 3) uniform sampler2D colourTexture;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 result;
void main()
{
    result = colour * texture(colourTexture, uv);
}
)";

// Volumetric particles: soft spheres whose density falls from 1 at the centre to 0 at the rim as 1 - r^2, their
// lit colour at that opacity.
const char* const kVolumetricPixel = R"(
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 result;
void main()
{
    vec2 d = uv * 2.0 - 1.0;
    result = vec4(colour.rgb, colour.a * clamp(1.0 - dot(d, d), 0.0, 1.0));
}
)";

// Ranks every point of one ribbon system (emission block key.x) among its run: rank = the points born before it
// (birth keys compared as a signed difference) plus the equal ones before it in the run; the point's place in the
// run is stored at its rank. One pass sorts the whole run; the later passes have nothing left to do.
const char* const kSortRibbons = R"(
layout(local_size_x = 512) in;
layout(std140, binding = 3) uniform Emission { uvec4 key; vec4 step; };
layout(std430, binding = 4) readonly buffer SystemCounts { uint systemCounts[]; };
layout(std430, binding = 5) readonly buffer Sprites { uint sprites[]; };
layout(std430, binding = 2) writeonly buffer Order { uint order[]; };
void main()
{
    uint slot = key.x;
    uint base = sc[slot * kSystemWords + 11u];
    uint capacity = (sc[slot * kSystemWords + 4u] >> 16) * 32u;
    uint n = base == kFree ? 0u : min(systemCounts[slot], capacity);
    uint i = gl_GlobalInvocationID.x;
    if (i >= n)
        return;
    uint mine = sprites[(base + i) * 9u + 8u];
    uint rank = 0u;
    for (uint j = 0u; j < n; ++j)
    {
        int d = int(sprites[(base + j) * 9u + 8u] - mine);
        rank += d < 0 || (d == 0 && j < i) ? 1u : 0u;
    }
    order[base + rank] = i;
}
)";

// The sprite's colour times the round sprite mask (slot 0) and the emitter's colour texture (slot 3). Flow-map
// programs move the colour texture along the flow map (slot 4; red and green 0-1 give a direction −1 to 1) by
// phase × strength, in two phases half a cycle apart blended so that each restarts unseen: at phase t the texel is
// mix(T(uv + d·fract(t)·s), T(uv + d·fract(t + ½)·s), |1 − 2·fract(t)|). Emissive programs add the emissive texture
// (slot 5) inside the mask, after any light.
const char* const kSpritePixel = R"(
layout(binding = 0) uniform sampler2D spriteMask;
layout(binding = 3) uniform sampler2D colourTexture;
#if FLOW
layout(binding = 4) uniform sampler2D flowMap;
#endif
#if EMISSIVE
layout(binding = 5) uniform sampler2D emissiveTexture;
#endif
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 colour;
#if FLOW
layout(location = 2) in vec2 flow;
#endif
layout(location = 0) out vec4 result;
void main()
{
#if FLOW
    vec2 direction = texture(flowMap, uv).rg * 2.0 - 1.0;
    float phaseA = fract(flow.x);
    float phaseB = fract(flow.x + 0.5);
    vec4 a = texture(colourTexture, uv + direction * phaseA * flow.y);
    vec4 b = texture(colourTexture, uv + direction * phaseB * flow.y);
    vec4 texel = mix(a, b, abs(1.0 - 2.0 * phaseA));
#else
    vec4 texel = texture(colourTexture, uv);
#endif
    vec4 mask = texture(spriteMask, uv);
    result = colour * mask * texel;
#if EMISSIVE
    result.rgb += texture(emissiveTexture, uv).rgb * mask.a;
#endif
}
)";

} // namespace

// The defines of a draw program's variant.
std::string Defines(bool lit, bool flow, bool tess, bool emissive)
{
    const auto define = [](const char* name, bool on) { return std::string("#define ") + name + (on ? " 1\n" : " 0\n"); };
    return define("LIT", lit) + define("FLOW", flow) + define("TESS", tess) + define("EMISSIVE", emissive);
}

// The sprite and billboard vertex program of a variant (lit ones read the lights; those with lit colours may read
// the point-sprite lighting pass's light instead).
std::string SpriteVertexGlsl(bool lit, bool flow, bool tess, bool litColours)
{
    const std::string colours = litColours ? "#define LIT_COLOURS 1\n" : "#define LIT_COLOURS 0\n";
    const std::string lighting = lit ? ParticleLightingGlsl() : std::string();
    return Glsl(
        (Defines(lit, flow, tess, false) + colours + kCommon + kViewBlock + kSpriteQuad + lighting + kSpriteVertex)
            .c_str());
}

// The tessellated billboards' hull and domain programs, with or without the flow phase.
std::string BillboardHullGlsl(bool flow)
{
    return Glsl((Defines(true, flow, true, false) + kBillboardHull).c_str());
}
std::string BillboardDomainGlsl(bool flow)
{
    return Glsl((Defines(true, flow, true, false) + ParticleLightingGlsl() + kBillboardDomain).c_str());
}

// The sprite and billboard pixel program of a variant.
std::string SpritePixelGlsl(bool flow, bool emissive)
{
    return Glsl((Defines(false, flow, false, emissive) + kSpritePixel).c_str());
}

// The shadow casters' vertex program.
std::string CasterVertexGlsl()
{
    return Glsl((std::string(kCommon) + kViewBlock + kSpriteQuad + kCasterVertex).c_str());
}

// The ribbon and mesh-particle vertex programs.
std::string RibbonVertexGlsl()
{
    return Glsl((std::string(kCommon) + kViewBlock + kRibbonVertex).c_str());
}
std::string MeshVertexGlsl()
{
    return Glsl((std::string(kCommon) + kViewBlock + ParticleLightingGlsl() + kMeshVertex).c_str());
}

// The draws' sprite and billboard programs by name: vertex {lit, flow, tessellated, lit colours}, pixel {flow,
// emissive}.
struct SSpriteVertexProgram
{
    const char* name;
    bool lit, flow, tess, litColours;
};
constexpr SSpriteVertexProgram kSpriteVertexPrograms[] = {
    {"renderparticles_vs", false, false, false, true},
    {"renderbillboardsprites_vs", false, false, false, false},
    {"renderbillboardsprites_flowmap_vs", false, true, false, false},
    {"renderbillboardsprites_spec_vs", true, false, false, true},
    {"renderbillboardsprites_spec_flowmap_vs", true, true, false, true},
    {"renderbillboardsprites_tess_vs", false, false, true, false},
    {"renderbillboardsprites_tess_flowmap_vs", false, true, true, false},
    {"rendervolumetric_vs", true, false, false, true}};
struct SSpritePixelProgram
{
    const char* name;
    bool flow, emissive;
};
constexpr SSpritePixelProgram kSpritePixelPrograms[] = {
    {"renderparticles_ps", false, false},
    {"renderbillboardsprites_ps", false, false},
    {"renderbillboardsprites_flowmap_ps", true, false},
    {"renderbillboardsprites_emissive_ps", false, true},
    {"renderbillboardsprites_emissive_flowmap_ps", true, true},
    {"renderbillboardsprites_spec_ps", false, false},
    {"renderbillboardsprites_spec_flowmap_ps", true, false},
    {"renderbillboardsprites_spec_emissive_ps", false, true},
    {"renderbillboardsprites_spec_emissive_flowmap_ps", true, true}};

std::string ArgsGlsl(bool ribbon, bool lightArgs = false)
{
    return Glsl((std::string(ribbon ? "#define RIBBON 1\n" : "#define RIBBON 0\n") +
                 (lightArgs ? "#define LIGHT_ARGS 1\n" : "#define LIGHT_ARGS 0\n") + kCommon + kSpriteArgs)
                    .c_str());
}
// A program whose body marks where the force fields go (a line "FORCE_FIELD").
std::string WithForceField(const std::string& body)
{
    std::string out = body;
    for (size_t at = out.find("FORCE_FIELD\n"); at != std::string::npos; at = out.find("FORCE_FIELD\n", at))
        out.replace(at, 12, kForceField);
    return Glsl(out.c_str());
}

void AddParticlePassAssets(std::vector<SGfxAssetFiles>* assets)
{
    const std::string common = kCommon;
    const std::string sprites = common + kSpriteOut;
    struct SCompute
    {
        const char* name;
        std::string glsl;
        std::vector<SGfxBlobBinding> bindings;
    };
    // Bindings {kind, slot, GL binding}: constants at slot 3; the system constants at texture slot 0 (GL 0).
    const std::vector<SGfxBlobBinding> blockPass = {{0, 3, 3}, {1, 0, 0}, {2, 1, 1}};
    const std::vector<SGfxBlobBinding> updateBlocks = {{0, 3, 3}, {1, 0, 0}, {2, 1, 1}, {2, 2, 2}, {2, 3, 3}, {2, 6, 6}};
    const std::vector<SGfxBlobBinding> lists = {{0, 3, 3}, {1, 0, 0}, {2, 4, 4}, {2, 6, 6}, {2, 7, 7}};
    const std::vector<SGfxBlobBinding> update = {{0, 3, 3}, {1, 0, 0}, {2, 1, 1}, {2, 2, 2}, {1, 3, 3}, {2, 4, 4},
                                                 {2, 5, 5}, {1, 6, 6}, {1, 7, 7}, {1, 8, 8}};
    const std::vector<SGfxBlobBinding> emit = {{0, 3, 3}, {1, 0, 0}, {2, 1, 1}, {2, 2, 2}, {1, 3, 3}, {2, 4, 4},
                                               {2, 5, 5}, {2, 6, 6}};
    std::vector<SGfxBlobBinding> emitSub = emit;
    emitSub.push_back({1, 7, 7});
    std::vector<SGfxBlobBinding> warm = emit;
    warm.insert(warm.end(), {{1, 8, 8}, {1, 9, 9}, {1, 10, 10}});
    const std::vector<SGfxBlobBinding> subGather = {{0, 3, 3}, {1, 0, 0}, {1, 1, 1}, {1, 2, 2}, {2, 3, 3}};
    const std::vector<SGfxBlobBinding> args = {{0, 3, 3}, {1, 0, 0}, {1, 4, 4}, {2, 5, 5}};
    std::vector<SGfxBlobBinding> lightArgs = args;
    lightArgs.insert(lightArgs.end(), {{2, 6, 6}, {2, 7, 7}});
    const std::vector<SGfxBlobBinding> bin = {{0, 3, 3}, {1, 1, 1}, {2, 2, 2}, {2, 3, 3}};
    const std::vector<SGfxBlobBinding> meshArgs = {{0, 3, 3}, {1, 0, 0}, {1, 1, 1}, {1, 4, 4}, {2, 5, 5}};
    const std::vector<SGfxBlobBinding> sortRibbons = {{0, 3, 3}, {1, 0, 0}, {1, 4, 4}, {1, 5, 5}, {2, 2, 2}};
    const std::vector<SGfxBlobBinding> casterBin = {{0, 3, 3}, {1, 0, 0}, {1, 1, 1}, {1, 2, 2},
                                                    {1, 3, 6}, {2, 0, 4}, {2, 1, 5}};
    const std::vector<SGfxBlobBinding> casterCull = {{0, 3, 3}, {1, 1, 1}, {2, 0, 4}};
    const SCompute built[] = {
        {"clearparticleblocks_cs", Glsl((common + kClearBlocks).c_str()), blockPass},
        {"updateparticleblocks_cs", Glsl((common + kUpdateBlocks).c_str()), updateBlocks},
        {"updatepblocklists_cs", Glsl((common + kUpdateBlockLists).c_str()), lists},
        {"updateparticles_cs", WithForceField(sprites + kUpdateParticles), update},
        {"emitparticles_cs", WithForceField("#define SUB 0\n#define WARM 0\n" + sprites + kEmit), emit},
        {"emitparticles_sub_cs", WithForceField("#define SUB 1\n#define WARM 0\n" + sprites + kEmit), emitSub},
        {"warmupparticles_cs", WithForceField("#define SUB 0\n#define WARM 1\n" + sprites + kEmit), warm},
        {"updatesubemitters_cs", Glsl((common + kUpdateSubEmitters).c_str()), subGather},
        {"pointspriteargs_cs", ArgsGlsl(false, true), lightArgs},
        {"bspritedrawargs_cs", ArgsGlsl(false, true), lightArgs},
        {"updatevolumetrics_cs", ArgsGlsl(false, true), lightArgs},
        {"ribbonparticleargs_cs", ArgsGlsl(true), args},
        {"meshparticleargs_cs", Glsl((common + kMeshArgs).c_str()), meshArgs},
        {"sortribbons_firstpass_b_cs", Glsl((common + kSortRibbons).c_str()), sortRibbons},
        {"binparticleforces_cs", Glsl(kBinForces), bin},
        {"particleshadowcull_cs", Glsl(kCasterCull), casterCull},
        {"particleshadowbin_cs", Glsl((common + kCasterBin).c_str()), casterBin},
        {"particleshadowargs_cs", Glsl(kCasterArgs), {{0, 3, 3}, {2, 0, 4}, {2, 1, 5}}},
    };
    // The mesh-particle draw arguments ("meshparticledrawargs_cs" and its stereo form) are the dynamic instance
    // manager's programs of those names.
    const char* const idle[] = {"updatebillboardsprites_cs",
                                "warmupbillboardsprites_cs", "updatemeshparticles_cs", "warmupmeshparticles_cs",
                                "meshparticleinstances_cs", "updateribbonparticles_cs", "emitbillboardsprites_cs", "emitbillboardsprites_sub_cs",
                                "emitmeshparticles_cs", "emitmeshparticles_sub_cs", "emitribbonparticles_cs",
                                "emitribbonparticles_sub_cs", "countparticles_cs", "bspritedrawargs_stereo_cs",
                                "meshparticlevis_cs", "sortmeshparticles_firstpass_a_asc_cs",
                                "sortmeshparticles_firstpass_a_desc_cs", "sortmeshparticles_firstpass_b_asc_cs",
                                "sortmeshparticles_firstpass_b_desc_cs", "sortmeshparticles_iteration_asc_cs",
                                "sortmeshparticles_iteration_desc_cs", "ribbonparticleargs_stereo_cs",
                                "ribbonparticleverts_cs", "sortribbons_firstpass_a_cs", "sortribbons_iteration_cs",
                                "pointspriteargs_stereo_cs"};
    for (const SCompute& c : built)
        assets->push_back(StandaloneAsset(c.name, EGfxStage::Compute, c.glsl, {}, c.bindings));
    for (const char* name : idle)
        assets->push_back(StandaloneAsset(name, EGfxStage::Compute, Glsl(kIdleCompute), {}, {}));

    const std::vector<SGfxBlobBinding> spriteVertex = {{0, 3, 3}, {0, 2, 2}, {1, 0, 0}, {1, 1, 1}};
    std::vector<SGfxBlobBinding> withSlot2 = spriteVertex;
    withSlot2.push_back({1, 2, 2});
    std::vector<SGfxBlobBinding> litVertex = withSlot2;
    // The lit block, and the scene's lights: lighting constants, volume lights, primary light.
    const std::vector<SGfxBlobBinding> sceneLights = {{0, 4, 4}, {0, 5, 5}, {1, 5, 5}, {1, 6, 6}};
    litVertex.insert(litVertex.end(), sceneLights.begin(), sceneLights.end());
    AddVolumeTextureBindings(kLitTextureUnit, &litVertex);
    for (const SSpriteVertexProgram& v : kSpriteVertexPrograms)
    {
        std::vector<SGfxBlobBinding> bindings = v.lit ? litVertex : spriteVertex;
        if (v.litColours)
            bindings.push_back({1, 4, 4});
        assets->push_back(StandaloneAsset(v.name, EGfxStage::Vertex,
                                          SpriteVertexGlsl(v.lit, v.flow, v.tess, v.litColours), {}, bindings));
    }
    for (const bool flow : {false, true})
    {
        const std::string suffix = flow ? "_tess_flowmap_" : "_tess_";
        assets->push_back(StandaloneAsset("renderbillboardsprites" + suffix + "hs", EGfxStage::Hull,
                                          BillboardHullGlsl(flow), {}, {{0, 3, 3}}));
        std::vector<SGfxBlobBinding> domain = {{0, 2, 2}, {0, 4, 4}, {0, 5, 5}, {1, 2, 2}, {1, 5, 5}, {1, 6, 6}};
        AddVolumeTextureBindings(kLitTextureUnit, &domain);
        assets->push_back(StandaloneAsset("renderbillboardsprites" + suffix + "ds", EGfxStage::Domain,
                                          BillboardDomainGlsl(flow), {}, domain));
    }
    for (const SSpritePixelProgram& p : kSpritePixelPrograms)
    {
        std::vector<SGfxBlobBinding> bindings = {{1, 0, 0}, {1, 3, 3}};
        if (p.flow)
            bindings.push_back({1, 4, 4});
        if (p.emissive)
            bindings.push_back({1, 5, 5});
        assets->push_back(StandaloneAsset(p.name, EGfxStage::Pixel, SpritePixelGlsl(p.flow, p.emissive), {}, bindings));
    }
    assets->push_back(StandaloneAsset("renderribbon_vs", EGfxStage::Vertex, RibbonVertexGlsl(), {}, withSlot2));
    assets->push_back(StandaloneAsset("renderribbon_ps", EGfxStage::Pixel, Glsl(kRibbonPixel), {}, {{1, 3, 3}}));
    assets->push_back(StandaloneAsset("rendervolumetric_ps", EGfxStage::Pixel, Glsl(kVolumetricPixel), {}, {}));
    assets->push_back(StandaloneAsset("rendermeshparticles_vs", EGfxStage::Vertex, MeshVertexGlsl(),
                                      {{"POSITION", 0, 0}}, litVertex));
    assets->push_back(StandaloneAsset("rendermeshparticles_ps", EGfxStage::Pixel, Glsl(kMeshPixel), {}, {}));
    assets->push_back(StandaloneAsset("particleshadowcaster_ps", EGfxStage::Pixel, Glsl(kCasterPixel), {}, {{1, 0, 0}}));
    assets->push_back(StandaloneAsset("particleshadowcaster_vs", EGfxStage::Vertex, CasterVertexGlsl(), {},
                                      {{0, 3, 3}, {0, 2, 2}, {1, 1, 1}, {1, 2, 2}}));
}

std::vector<SGfxGlslSource> ParticlePassGlsl()
{
    const std::string common = kCommon;
    const std::string sprites = common + kSpriteOut;
    std::vector<SGfxGlslSource> out = {
            {"clearparticleblocks_cs", EGfxStage::Compute, Glsl((common + kClearBlocks).c_str())},
            {"updateparticleblocks_cs", EGfxStage::Compute, Glsl((common + kUpdateBlocks).c_str())},
            {"updatepblocklists_cs", EGfxStage::Compute, Glsl((common + kUpdateBlockLists).c_str())},
            {"updateparticles_cs", EGfxStage::Compute, WithForceField(sprites + kUpdateParticles)},
            {"emitparticles_cs", EGfxStage::Compute,
             WithForceField("#define SUB 0\n#define WARM 0\n" + sprites + kEmit)},
            {"emitparticles_sub_cs", EGfxStage::Compute,
             WithForceField("#define SUB 1\n#define WARM 0\n" + sprites + kEmit)},
            {"warmupparticles_cs", EGfxStage::Compute,
             WithForceField("#define SUB 0\n#define WARM 1\n" + sprites + kEmit)},
            {"updatesubemitters_cs", EGfxStage::Compute, Glsl((common + kUpdateSubEmitters).c_str())},
            {"pointspriteargs_cs", EGfxStage::Compute, ArgsGlsl(false, true)},
            {"ribbonparticleargs_cs", EGfxStage::Compute, ArgsGlsl(true)},
            {"sortribbons_firstpass_b_cs", EGfxStage::Compute, Glsl((common + kSortRibbons).c_str())},
            {"meshparticleargs_cs", EGfxStage::Compute, Glsl((common + kMeshArgs).c_str())},
            {"rendermeshparticles_vs", EGfxStage::Vertex, MeshVertexGlsl()},
            {"rendermeshparticles_ps", EGfxStage::Pixel, Glsl(kMeshPixel)},
            {"particleshadowcaster_ps", EGfxStage::Pixel, Glsl(kCasterPixel)},
            {"particleshadowcaster_vs", EGfxStage::Vertex, CasterVertexGlsl()},
            {"particleshadowcull_cs", EGfxStage::Compute, Glsl(kCasterCull)},
            {"particleshadowbin_cs", EGfxStage::Compute, Glsl((common + kCasterBin).c_str())},
            {"particleshadowargs_cs", EGfxStage::Compute, Glsl(kCasterArgs)},
            {"binparticleforces_cs", EGfxStage::Compute, Glsl(kBinForces)},
            {"idle_cs", EGfxStage::Compute, Glsl(kIdleCompute)},
            {"renderribbon_vs", EGfxStage::Vertex, RibbonVertexGlsl()},
            {"renderribbon_ps", EGfxStage::Pixel, Glsl(kRibbonPixel)},
            {"rendervolumetric_ps", EGfxStage::Pixel, Glsl(kVolumetricPixel)}};
    for (const SSpriteVertexProgram& v : kSpriteVertexPrograms)
        out.push_back({v.name, EGfxStage::Vertex, SpriteVertexGlsl(v.lit, v.flow, v.tess, v.litColours)});
    for (const bool flow : {false, true})
    {
        out.push_back({flow ? "renderbillboardsprites_tess_flowmap_hs" : "renderbillboardsprites_tess_hs",
                       EGfxStage::Hull, BillboardHullGlsl(flow)});
        out.push_back({flow ? "renderbillboardsprites_tess_flowmap_ds" : "renderbillboardsprites_tess_ds",
                       EGfxStage::Domain, BillboardDomainGlsl(flow)});
    }
    for (const SSpritePixelProgram& p : kSpritePixelPrograms)
        out.push_back({p.name, EGfxStage::Pixel, SpritePixelGlsl(p.flow, p.emissive)});
    return out;
}
} // namespace NZyrEngine
