// ParticleEffectNode: plays a GPU particle effect from a script graph. It
// spawns a particle-system node through the process's particle manager at a
// transform made of its pins - attached to a resolved scene object, left
// behind in world space, or placed under the level - keeps the effect's
// parameters and local transform current while it runs, can stop emission or
// kill the particles after a duration, and finishes once no emitter is alive.
#pragma once

#include "base/types.h"
#include "numerics/transform.h"
#include "script/script_context.h"

namespace NZyrEngine
{
class CNode;
struct SParticleEffectNodeData;

// The per-effect values the node writes into a running effect.
struct SParticleEffectParams
{
    f32 emissionRateScale;
    f32 particleLifeScale;
    // Colour scale r, g, b and alpha.
    f32 colorScale[4];
    // Spawn colour r, g, b and alpha.
    f32 spawnColor[4];
    f32 emissionVolumeScale[3];
    f32 particleScale[3];
    f32 forceScale[3];
    u32 viewportMask;
};

// What the node needs of a running effect beyond CGpuParticleEffectBase; the graphics side's effect instance
// implements both.
class IScriptParticleEffect
{
public:
    // Stores the node's parameters into the effect.
    virtual void ApplyScriptParams(const SParticleEffectParams& params) = 0;
    // Seconds since the effect started.
    virtual f32 GetAge() const = 0;
    // True while at least one emitter is alive.
    virtual bool HasLiveEmitter() const = 0;
    // Removes every particle of the effect at once.
    virtual void KillParticles() = 0;

protected:
    ~IScriptParticleEffect() = default;
};

// The node that "origin" 1 places effects under the first level of; the game publishes its root scene node.
void SetScriptSceneRoot(CNode* root);
CNode* GetScriptSceneRoot();

// The effect transform of the pins: rotation qz·qy·qx of the three angles in degrees, then offset and scale.
CTransformRTS BuildParticleEffectTransform(const SParticleEffectNodeData& pins);
// The first level node (a CNode3D of class CLevel) of a depth-first, pre-order walk of node's descendants.
CNode* FindFirstLevelNode(CNode* node);

i64 ExecuteParticleEffectNode(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectParticleEffectNode(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
} // namespace NZyrEngine
