/*
 * Runs a GPU particle effect for a script graph node whose whole state lives in one raw data
 * block: the pin values first, then an owner pointer and the handle on the spawned system node.
 * Start turns the pins into a transform and a parent, spawns the effect and registers the block's
 * handle with it. Update rereads the pins and pushes them into the effect, so a changed pin takes
 * effect while it runs, and returns false once the node is done. Stop gives the effect back
 * through the same handle. The only state shared between nodes is the scene root pointer.
 */
#include "script/particle_effect_node.h"

#include "containers/symbol64.h"
#include "nodes/gpu_particle_system_manager.h"
#include "nodes/gpu_particle_system_node.h"
#include "nodes/node3d.h"
#include "script/scene_node_data.h"
#include "script/script_node.h"
#include "script/script_pins.h"

#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
using enum EScriptPinType;

constexpr f32 kDegreesToRadians = 0.017453292f;
constexpr CSymbol64 kLevelClass = ZYR_SYM("CLevel");

// Borrowed pointer, never deleted here. It is null until SetScriptSceneRoot is called, and
// FindFirstLevelNode answers null for it, so an effect with origin 1 then simply gets no level as
// parent.
CNode* g_sceneRoot = nullptr;

// The run-time part at 168: the owner pointer, then the handle on the spawned system node.
constexpr i32 kRuntimeOffset = sizeof(SParticleEffectNodeData);
constexpr i32 kHandleOffset = kRuntimeOffset + 8;

// Copies the pins out of the raw bytes rather than casting the pointer, so the caller works on one
// consistent snapshot and needs no assumption about which object lives at that address.
SParticleEffectNodeData LoadPins(const u8* data)
{
    SParticleEffectNodeData pins;
    std::memcpy(&pins, data, sizeof(pins));
    return pins;
}

// Valid only after Construct has built the handle in place. std::launder is needed because the
// object was created by placement new inside a plain byte array.
SGPUParticleSystemHandle* HandleOf(u8* data)
{
    return std::launder(reinterpret_cast<SGPUParticleSystemHandle*>(data + kHandleOffset));
}

// Casts across from the effect's base class to the script interface. The result is null when there
// is no node, no effect, or an effect that does not implement the interface, so callers have one
// null check to make.
IScriptParticleEffect* EffectOf(CGPUParticleSystemNode* node)
{
    return node != nullptr ? dynamic_cast<IScriptParticleEffect*>(node->GetEffect()) : nullptr;
}

void ApplyParticleEffectParams(CGPUParticleSystemNode* node, const SParticleEffectNodeData& pins)
{
    IScriptParticleEffect* effect = EffectOf(node);
    if (effect == nullptr)
        return;
    SParticleEffectParams params{};
    params.emissionRateScale = pins.emissionRateScale;
    params.particleLifeScale = pins.particleLifeScale;
    // The pins hold three colour floats with the alpha apart, while the effect takes four. The
    // copy is sized by the source, 12 bytes, and the fourth element is filled by itself; sizing it
    // by the destination would read past the pin array. The spawn colour works the same way.
    std::memcpy(params.colorScale, pins.colorScale, sizeof(pins.colorScale));
    params.colorScale[3] = pins.alphaScale;
    std::memcpy(params.spawnColor, pins.spawnColor, sizeof(pins.spawnColor));
    params.spawnColor[3] = pins.spawnAlpha;
    std::memcpy(params.emissionVolumeScale, pins.emissionVolumeScale, sizeof(params.emissionVolumeScale));
    std::memcpy(params.particleScale, pins.particleScale, sizeof(params.particleScale));
    std::memcpy(params.forceScale, pins.forceScale, sizeof(params.forceScale));
    params.viewportMask = static_cast<u32>(pins.viewportMask);
    effect->ApplyScriptParams(params);
}

struct SParticleEffectNode
{
    static constexpr i32 kRuntimeOffset = sizeof(SParticleEffectNodeData);

    // Writes the default pins and builds an empty handle behind them. This has to come before
    // HandleOf is used on the block, since the other steps expect a living handle object there.
    static void Construct(u8* data)
    {
        std::memcpy(data, &kDefaults, sizeof(kDefaults));
        new (data + kHandleOffset) SGPUParticleSystemHandle();
    }

    static void Start(u8* data, u64 extra)
    {
        const SParticleEffectNodeData pins = LoadPins(data);
        CNode3D* target = nullptr;
        if (!pins.actor.IsEmpty() || !pins.attachment.IsEmpty())
            target = ResolveScriptActor(data + kRuntimeOffset, pins.actor.Value(), pins.attachment.Value(), extra);
        CTransformRTS transform = BuildParticleEffectTransform(pins);
        CNode* parent = nullptr;
        // An attached effect becomes a child of the target and keeps the pin transform as its
        // local one. Every other case must work the target's placement into the transform instead.
        if (target != nullptr && pins.leaveBehind == 0)
            parent = target;
        else
        {
            if (target != nullptr)
            {
                // The target's world transform is multiplied in once, so later moves of the target
                // are not followed. Clearing its rotation also stops it from turning the offset:
                // with an unscaled target at (10, 0, 0) turned by 90 degrees and an offset of (1,
                // 0, 0), the effect lands at (11, 0, 0).
                CTransform world = CNode3D::GetWorldTransform(target);
                if (pins.ignoreAttachRotation != 0)
                    world.rotation = kQuatIdentity;
                transform.PreMultiply(world);
            }
            if (pins.origin == 1)
            {
                if (CNode* level = FindFirstLevelNode(g_sceneRoot); level != nullptr)
                {
                    // Multiplying by the level's inverse cancels the level's own transform, so the
                    // effect keeps its world place as a child. With an unrotated, unscaled level
                    // at (100, 0, 0), a world position of (110, 0, 0) becomes a local (10, 0, 0).
                    CTransform inverse = CNode3D::GetWorldTransform(level);
                    inverse.Invert();
                    transform.PreMultiply(inverse);
                    parent = level;
                }
            }
        }
        CGPUParticleSystemManager* manager = GetGPUParticleSystemManager();
        SGPUParticleSystemHandle* handle = HandleOf(data);
        SGPUParticleSystemHandle spawned;
        if (manager != nullptr)
            manager->Spawn(&spawned, pins.asset, transform, parent, 1);
        // A node still held from an earlier start is let go before the block's handle is bound to
        // the new one.
        if (CGPUParticleSystemNode* current = handle->GetNode(); current != nullptr)
            current->RemoveHandle(handle);
        if (CGPUParticleSystemNode* node = spawned.GetNode(); node != nullptr)
        {
            // Handles are registered with the node by address, so the local one cannot just be
            // copied into the block. The block's handle is added before the local one is removed,
            // which leaves the node with a handle throughout.
            node->AddHandle(handle);
            node->RemoveHandle(&spawned);
        }
        if (CGPUParticleSystemNode* node = handle->GetNode(); node != nullptr)
        {
            node->keepLocalRotation = static_cast<u32>(pins.ignoreAttachRotation);
            ApplyParticleEffectParams(node, pins);
        }
    }

    // Returns true while the node should keep running. A handle without a node, as after a spawn
    // that gave nothing, ends it at once.
    static bool Update(u8* data)
    {
        CGPUParticleSystemNode* node = HandleOf(data)->GetNode();
        if (node == nullptr)
            return false;
        const SParticleEffectNodeData pins = LoadPins(data);
        ApplyParticleEffectParams(node, pins);
        // A left-behind effect is skipped because Start may have multiplied a world transform into
        // its placement; rewriting it from the pins alone would lose that.
        if (pins.leaveBehind == 0)
        {
            const CTransformRTS transform = BuildParticleEffectTransform(pins);
            node->SetPosition(transform.translation);
            node->SetRotation(transform.rotation);
            node->SetScale(transform.scale);
        }
        IScriptParticleEffect* effect = EffectOf(node);
        // The end comes only when the age exceeds the duration: with a duration of 2, an age of
        // 2.0 still runs and 2.1 does not. Written as a negated comparison, it also treats a NaN
        // duration as passed.
        if (pins.enableDuration != 0 && effect != nullptr && !(pins.duration >= effect->GetAge()))
        {
            if (pins.killParticlesAtEnd != 0)
            {
                effect->KillParticles();
                return false;
            }
            // Only emission stops here; particles already alive play out, and the checks below
            // decide whether the node goes on.
            node->GetEffect()->SetEmitting(false);
        }
        // Without this pin the node keeps running even when no emitter is left.
        if (pins.endWhenInactive == 0)
            return true;
        return effect != nullptr && effect->HasLiveEmitter();
    }

    static void Stop(u8* data)
    {
        SGPUParticleSystemHandle* handle = HandleOf(data);
        if (handle->GetNode() != nullptr)
            if (CGPUParticleSystemManager* manager = GetGPUParticleSystemManager(); manager != nullptr)
                manager->Release(handle);
        // Covers a handle that is still bound after the step above, for instance because there was
        // no manager to release it.
        if (CGPUParticleSystemNode* node = handle->GetNode(); node != nullptr)
            node->RemoveHandle(handle);
    }

    static constexpr SParticleEffectNodeData kDefaults{};
};

// Offsets are bytes into SParticleEffectNodeData and must follow its layout. Symbols take 8 bytes,
// integers and reals 4, so the last pin at 164 ends at 168, where the run-time part starts.
constexpr SScriptPinDesc kParticleEffectPins[] = {
    ScriptPin("asset", 0, Symbol),
    ScriptPin("endwheninactive", 8, Integer),
    ScriptPin("enableduration", 12, Integer),
    ScriptPin("duration", 16, Real),
    ScriptPin("killparticlesatend", 20, Integer),
    ScriptPin("actor", 24, Symbol),
    ScriptPin("attachment", 32, Symbol),
    ScriptPin("leavebehind", 40, Integer),
    ScriptPin("ignoreattachrot", 44, Integer),
    ScriptPin("origin", 48, Integer),
    ScriptPin("emissionratescale", 52, Real),
    ScriptPin("particlelifescale", 56, Real),
    ScriptPin("colorscaler", 60, Real),
    ScriptPin("colorscaleg", 64, Real),
    ScriptPin("colorscaleb", 68, Real),
    ScriptPin("alphascale", 72, Real),
    ScriptPin("spawncolorr", 76, Real),
    ScriptPin("spawncolorg", 80, Real),
    ScriptPin("spawncolorb", 84, Real),
    ScriptPin("spawnalpha", 88, Real),
    ScriptPin("emissionvolscalex", 92, Real),
    ScriptPin("emissionvolscaley", 96, Real),
    ScriptPin("emissionvolscalez", 100, Real),
    ScriptPin("particlescalex", 104, Real),
    ScriptPin("particlescaley", 108, Real),
    ScriptPin("particlescalez", 112, Real),
    ScriptPin("forcescalex", 116, Real),
    ScriptPin("forcescaley", 120, Real),
    ScriptPin("forcescalez", 124, Real),
    ScriptPin("offsetx", 128, Real),
    ScriptPin("offsety", 132, Real),
    ScriptPin("offsetz", 136, Real),
    ScriptPin("rotx", 140, Real),
    ScriptPin("roty", 144, Real),
    ScriptPin("rotz", 148, Real),
    ScriptPin("scalex", 152, Real),
    ScriptPin("scaley", 156, Real),
    ScriptPin("scalez", 160, Real),
    ScriptPin("viewportmask", 164, Integer),
};
} // namespace

void SetScriptSceneRoot(CNode* root)
{
    g_sceneRoot = root;
}

CNode* GetScriptSceneRoot()
{
    return g_sceneRoot;
}

CTransformRTS BuildParticleEffectTransform(const SParticleEffectNodeData& pins)
{
    CVector4 qx;
    CVector4 qy;
    CVector4 qz;
    QuatFromAxisAngle(&qx, pins.rotation[0] * kDegreesToRadians, CVector3{1.0f, 0.0f, 0.0f});
    QuatFromAxisAngle(&qy, pins.rotation[1] * kDegreesToRadians, CVector3{0.0f, 1.0f, 0.0f});
    QuatFromAxisAngle(&qz, pins.rotation[2] * kDegreesToRadians, CVector3{0.0f, 0.0f, 1.0f});
    CTransformRTS transform;
    CVector4 zy;
    QuatMultiply(&zy, qz, qy);
    QuatMultiply(&transform.rotation, zy, qx);
    transform.translation = {pins.offset[0], pins.offset[1], pins.offset[2]};
    transform.scale = {pins.scale[0], pins.scale[1], pins.scale[2]};
    return transform;
}

// A matching child is returned before its own subtree or its later siblings are looked at, and the
// node passed in is not tested itself. The recursion goes as deep as the tree.
CNode* FindFirstLevelNode(CNode* node)
{
    if (node == nullptr)
        return nullptr;
    for (CNode* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling())
    {
        if (child->IsKindOf(CNode3D::kTypeSymbol, kLevelClass))
            return child;
        if (CNode* found = FindFirstLevelNode(child); found != nullptr)
            return found;
    }
    return nullptr;
}

ZYR_SCRIPT_NODE_ENTRIES(ParticleEffectNode, SParticleEffectNode, kParticleEffectPins)
} // namespace NZyrEngine
