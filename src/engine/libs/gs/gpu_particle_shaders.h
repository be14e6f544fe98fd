/*
 * Gives names to slots of the compute shader table so that code can select a shader without a bare
 * number. The values must follow the order of the names in that table, because nothing here checks
 * one against the other.
 */
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Positions of the simulation's compute shaders in the manager's compute table (GetGpuParticleShaderNames(0)).
constexpr u32 kGpsClearBlocks = 0;
constexpr u32 kGpsUpdateBlocks = 1;
constexpr u32 kGpsUpdateBlockLists = 2;
constexpr u32 kGpsUpdateParticles = 3;
constexpr u32 kGpsWarmUp = 4;
// Writes the volumetric particles' draw arguments.
constexpr u32 kGpsUpdateVolumetrics = 5;
constexpr u32 kGpsUpdateBillboards = 6;
constexpr u32 kGpsWarmUpBillboards = 7;
constexpr u32 kGpsUpdateMeshes = 8;
constexpr u32 kGpsWarmUpMeshes = 9;
// Jumps from 9 to 11 because slot 10 holds meshparticleinstances_cs.
constexpr u32 kGpsUpdateRibbons = 11;
constexpr u32 kGpsUpdateSubEmitters = 12;
// Each emit shader is followed by its sub-emitter form, one slot higher.
constexpr u32 kGpsEmit = 13;
constexpr u32 kGpsEmitSub = 14;
constexpr u32 kGpsEmitBillboards = 15;
constexpr u32 kGpsEmitBillboardsSub = 16;
constexpr u32 kGpsEmitMeshes = 17;
constexpr u32 kGpsEmitMeshesSub = 18;
constexpr u32 kGpsEmitRibbons = 19;
constexpr u32 kGpsEmitRibbonsSub = 20;
constexpr u32 kGpsCountParticles = 21;
constexpr u32 kGpsBillboardArgs = 22;
// Slot 23 in between is the stereo form of the billboard arguments shader.
constexpr u32 kGpsMeshArgs = 24;
constexpr u32 kGpsRibbonArgs = 34;
constexpr u32 kGpsSortRibbonsFirstA = 37;
constexpr u32 kGpsSortRibbonsFirstB = 38;
constexpr u32 kGpsSortRibbonsIteration = 39;
constexpr u32 kGpsPointSpriteArgs = 40;
constexpr u32 kGpsBinForces = 42;
} // namespace NZyrEngine
