#pragma once

#include "gs/gpu_buffer.h"
#include "gs/gpu_particle_manager.h"
#include "gs/noise_permutation.h"
#include "gs/standalone_shader.h"

#include <utility>
#include <vector>

namespace NZyrEngine
{
// The GPU objects of one particle type: particles and their block headers, the free and used block lists with
// their counts (words 0 and 1 of blockCounts), the system constants the CPU uploads, the per-system sprite counts,
// the update's dispatch arguments, the sprites every type's draws read and their per-system draw arguments (16 bytes
// per slot), and for ribbons the order of each system's points.
struct SGPUParticleTypeGpu
{
    CGBuffer particles;
    CGBuffer headers;
    CGBuffer freeList;
    CGBuffer usedList;
    CGBuffer blockCounts;
    CGBuffer constants;
    CGBuffer systemCounts;
    CGBuffer systemCountsCopy;
    CGBuffer sprites;
    // "GPU particle sub-emitter buffer": the parents' particles this type's children are born from.
    CGBuffer subEmitters;
    CGBuffer ribbonOrder;
    // Point sprites and volumetrics: the light of each sprite for the view being drawn (two words of halves per
    // sprite, written by the lighting manager's point-sprite pass) and that pass's dispatch arguments (the groups
    // of 64 that reach the end of the last system's sprite run, written by the type's draw-argument pass).
    CGBuffer litColours;
    IGsResource* lightArgs = nullptr;
    IGsView* lightArgsView = nullptr;
    // Point sprites, billboards and volumetrics: each system slot's dispatch arguments of the shadow binning (12
    // bytes a slot: groups of 64 over its live sprites), written by the type's draw-argument pass.
    IGsResource* binArgs = nullptr;
    IGsView* binArgsView = nullptr;
    IGsResource* updateArgs = nullptr;
    IGsView* updateArgsView = nullptr;
    IGsResource* drawArgs = nullptr;
    IGsView* drawArgsView = nullptr;
    // "Particle Quantizer Texture": one layer of 32 × curve-count bytes per system slot, and its upload ring.
    IGsView* curves = nullptr;
    CGStagingTextureRing curveRing;

    void Release();
};

// Everything the manager keeps on the GPU.
struct SGPUParticleGpu
{
    SGPUParticleTypeGpu types[kGParticleTypes];
    CGBuffer forces;
    CGBuffer forceIndices;
    CGBuffer forceCounts;
    CGBuffer blockPass;
    CGBuffer emission;
    CGBuffer update;
    CGBuffer binning;
    CGBuffer spriteBlock;
    CGBuffer viewBlock;
    // The ambient light, light count, scene-light flag and facing direction of lit draws, and the lighting manager's
    // lighting constants for them (constant slot 5).
    CGBuffer litBlock;
    CGBuffer lightingBlock;
    // The point-sprite lighting pass's inputs: ambient light, the direction sprites face, the type's slot count.
    CGBuffer lightInputs;
    IGsView* noise = nullptr;
    IGsView* spriteMask = nullptr;
    CGStandaloneShader compute[43];
    CGStandaloneShader vertex[8];
    CGStandaloneShader hull[2];
    CGStandaloneShader domain[2];
    CGStandaloneShader pixel[10];
    // The volumetric particles' and the mesh particles' vertex and pixel programs.
    CGStandaloneShader volumetric[2];
    CGStandaloneShader meshes[2];
    // The shadow casters' pixel and vertex programs, and the cull, binning and argument passes that pick a
    // cascade's casters on the GPU: the casters' spheres (centre, radius; kGMaxCasterEmitters) and the cull's word
    // per caster (1 kept); per list (0 point sprites, 1 billboards) a count and kGCasterListCapacity sprite indices,
    // the cull and bin block (16 bytes, then five planes) and the lists' draw arguments (16 bytes each).
    CGStandaloneShader caster;
    CGStandaloneShader casterVertex;
    CGStandaloneShader casterCull;
    CGStandaloneShader casterBin;
    CGStandaloneShader casterArgsPass;
    CGBuffer casterSpheres;
    CGBuffer casterKept;
    CGBuffer casterCounts;
    CGBuffer casterLists;
    CGBuffer casterBlock;
    IGsResource* casterArgs = nullptr;
    IGsView* casterArgsView = nullptr;
    // The mesh-particle draw entries ({system slot, index count} each) and their draw arguments (20 bytes each).
    CGBuffer meshEntries;
    IGsResource* meshArgs = nullptr;
    IGsView* meshArgsView = nullptr;
    // Input layouts of the mesh program by vertex layout key.
    std::vector<std::pair<u64, IGsState*>> meshLayouts;

    ~SGPUParticleGpu();
};
} // namespace NZyrEngine
