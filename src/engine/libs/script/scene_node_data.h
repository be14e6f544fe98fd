// The pin blocks of the built-in nodes that act on scene objects
// (ParticleEffectNode, SetAnimatedRealNode), with their defaults. The layout
// of each is shared with compiled modules: a node's inspector reports these
// offsets and its run-time part follows the block. Node code copies a block in
// and out with memcpy, since a module only guarantees 4-byte packing.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

#include <cstddef>

namespace NZyrEngine
{
// Name symbols of the two nodes.
constexpr CSymbol64 kParticleEffectNodeName = ZYR_SYM("ParticleEffectNode");
constexpr CSymbol64 kSetAnimatedRealNodeName = ZYR_SYM("SetAnimatedRealNode");

// The pins of a particle-effect node. The defaults: a 5 s duration that is not enabled, the node ends when no
// emitter is alive, every scale 1, no offset or rotation, every viewport.
struct SParticleEffectNodeData
{
    CSymbol64 asset;
    i32 endWhenInactive = 1;
    i32 enableDuration = 0;
    // Seconds of effect age.
    f32 duration = 5.0f;
    i32 killParticlesAtEnd = 0;
    CSymbol64 actor;
    CSymbol64 attachment;
    i32 leaveBehind = 0;
    i32 ignoreAttachRotation = 0;
    i32 origin = 0;
    f32 emissionRateScale = 1.0f;
    f32 particleLifeScale = 1.0f;
    f32 colorScale[3] = {1.0f, 1.0f, 1.0f};
    f32 alphaScale = 1.0f;
    f32 spawnColor[3] = {1.0f, 1.0f, 1.0f};
    f32 spawnAlpha = 1.0f;
    f32 emissionVolumeScale[3] = {1.0f, 1.0f, 1.0f};
    f32 particleScale[3] = {1.0f, 1.0f, 1.0f};
    f32 forceScale[3] = {1.0f, 1.0f, 1.0f};
    f32 offset[3] = {0.0f, 0.0f, 0.0f};
    // Degrees about X, Y, Z.
    f32 rotation[3] = {0.0f, 0.0f, 0.0f};
    f32 scale[3] = {1.0f, 1.0f, 1.0f};
    // Bit n shows the effect in viewport n; -1 shows it in every viewport.
    i32 viewportMask = -1;
};

static_assert(offsetof(SParticleEffectNodeData, actor) == 24 && offsetof(SParticleEffectNodeData, origin) == 48);
static_assert(offsetof(SParticleEffectNodeData, offset) == 128 && offsetof(SParticleEffectNodeData, scale) == 152);
static_assert(offsetof(SParticleEffectNodeData, viewportMask) == 164 && sizeof(SParticleEffectNodeData) == 168);

// The pins of a set-animated-real node.
struct SSetAnimatedRealNodeData
{
    CSymbol64 actor;
    CSymbol64 attachment;
    CSymbol64 channelId;
    f32 value = 0.0f;
    i32 behavior = 0;
    i32 persistent = 0;
    // Seconds.
    f32 duration = 0.0f;
};

static_assert(offsetof(SSetAnimatedRealNodeData, value) == 24 && offsetof(SSetAnimatedRealNodeData, duration) == 36);
static_assert(sizeof(SSetAnimatedRealNodeData) == 40);

// The pins of a modify-mesh-set node.
struct SModifyMeshSetNodeData
{
    CSymbol64 name;
    i32 deactivate = 0;
    i32 exclusive = 0;
    CSymbol64 actor;
    CSymbol64 attachment;
};

static_assert(offsetof(SModifyMeshSetNodeData, actor) == 16 && sizeof(SModifyMeshSetNodeData) == 32);
} // namespace NZyrEngine
