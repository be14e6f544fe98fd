// The game's eighteen script-graph nodes and the registration of the game's
// nodes and expressions. Every node follows the engine's executor protocol
// over its own data block (pins, then a run-time part whose first field
// points back at the node's state record); the offsets are shared with
// compiled graph modules. The five full-screen nodes blend the global
// full-screen settings toward their targets and may restore them at the end;
// the smart-tag node sets its owning entity's flag and the three sound nodes
// reach an entity's emitter through the entity view that the entity code
// publishes (a 2-D play posts on the engine's sound player instead). The
// other nodes act on entities, scenes and the client through the world view
// that the world natives publish: the target nodes (SetParm, SendEvent,
// SetHidden) hand it their filter, ShowMesh its mesh and placement, the
// client nodes their rumbles and shakes; EnableSceneSet applies its set or
// group to the scene-set table the view finds, with its lock, here. Without
// a view the nodes still run through their states and change nothing.
#pragma once

#include "base/types.h"
#include "script/script_context.h"

namespace NZyrEngine
{
// The global full-screen settings that the full-screen nodes blend; the renderer publishes its record.
struct SQorFullScreenSettings
{
    f32 bloom;
    f32 chromaticShift[3];
    f32 chromaticStrengthOffset;
    f32 chromaticRadiusScale;
    f32 exposure;
    f32 tint[3];
    f32 saturation;
    f32 vignetteCurve;
    f32 vignetteExposureOffset;
};

// Publishes the settings the full-screen nodes act on (null: they change nothing).
void SetQorFullScreenSettings(SQorFullScreenSettings* settings);

// What the nodes that act on the script's owning entity need of the game's entities: the entity code implements it
// and publishes it.
class IQorScriptEntityView
{
public:
    // Sets or clears the smart-tag-hidden flag of the owning entity of the script instance that context belongs to;
    // nothing when the instance has no owning entity or it is gone.
    virtual void SetOwnerSmartTagHidden(const SScriptContext* context, bool hidden) = 0;
    // The sound nodes' steps on an entity: actor found by its name symbol in the client environment, else the
    // owning entity of context's script instance; its emitter is made when it has none. Sound ids of 0 do nothing.
    virtual void PostActorSound(const SScriptContext* context, u64 actor, u32 sound) = 0;
    virtual void SetActorSoundParm(const SScriptContext* context, u64 actor, u32 parameter, f32 value) = 0;
    virtual void SetActorSoundSwitch(const SScriptContext* context, u64 actor, u32 group, u32 state) = 0;

protected:
    ~IQorScriptEntityView() = default;
};

// Publishes the entity view (null: the entity nodes change nothing).
void SetQorScriptEntityView(IQorScriptEntityView* view);

// The targets of SetParm, SendEvent and SetHidden as their pins hold them: the entity filter (slot and alliance
// numbers are 1-based, 0 any), "self" and the attachment (the empty symbol: the candidate itself).
struct SQorNodeTargets
{
    const char* type = nullptr;
    u64 name = ~0ull;
    u64 asset = ~0ull;
    i32 player = 0;
    i32 alliance = 0;
    i32 damagePlayer = 0;
    i32 damageAlliance = 0;
    f32 minSpeed = 0.0f;
    f32 maxSpeed = 0.0f;
    u64 region = ~0ull;
    bool self = false;
    u64 attachment = ~0ull;
};

// What a target node does to each target.
struct SQorTargetAction
{
    enum EKind : u32
    {
        kSetParm,       // real parameter parm := value
        kSetSymbolParm, // symbol parameter parm := symbol
        kSendEvent,     // script event symbol
        kSetHidden,     // hidden
    };
    EKind kind = kSetParm;
    u64 parm = ~0ull;
    u64 symbol = ~0ull;
    f32 value = 0.0f;
    bool hidden = true;
};

// A set of 256 scene sets, one bit each.
struct SQorSceneSetMask
{
    u64 words[4] = {};

    bool Test(u32 bit) const { return ((words[bit >> 6] >> (bit & 63)) & 1) != 0; }
    void Set(u32 bit) { words[bit >> 6] |= 1ull << (bit & 63); }
    void Clear(u32 bit) { words[bit >> 6] &= ~(1ull << (bit & 63)); }
};

// The scene-set table of a level scene: named sets (up to 256) and named groups of sets, per viewport the mask of
// the visible sets, and one lock mask. The level scene implements it.
class IQorSceneSetTable
{
public:
    // The index of the set named name; -1 when there is none.
    virtual i32 FindSet(u64 name) = 0;
    // The mask of the group named name; false when there is none.
    virtual bool FindGroup(u64 name, SQorSceneSetMask* out) = 0;
    // The mask of the group the set belongs to; false when it belongs to none.
    virtual bool GetGroupOfSet(u32 set, SQorSceneSetMask* out) = 0;
    // Viewports of the scene, and the visible sets of one.
    virtual u32 GetViewportCount() = 0;
    virtual SQorSceneSetMask& Visible(u32 viewport) = 0;
    virtual SQorSceneSetMask& Locks() = 0;

protected:
    ~IQorSceneSetTable() = default;
};

// Where ShowMesh puts its mesh on the actor: translation, rotation (unit quaternion x, y, z, w) and uniform scale.
struct SQorMeshPlacement
{
    f32 translation[3] = {};
    f32 rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    f32 scale = 1.0f;
};

// What ShowMesh asks for: the model asset, its lookup name, the actor (empty: the graph's entity), whether the
// mesh's hiding follows its children, whether it is left behind, and its placement.
struct SQorMeshRequest
{
    u64 asset = ~0ull;
    u64 lookupName = ~0ull;
    u64 actor = ~0ull;
    bool hideRecursive = false;
    bool leaveBehind = false;
    SQorMeshPlacement placement;
};

// What the world nodes need of the game's entities, scenes and client; the world natives implement it and publish
// it. The context is the graph's script context; a step without its entity, environment or service does nothing.
class IQorScriptWorldView
{
public:
    // Applies action to each target once (SetHidden's attachments "all", "floating" and "tumbling" name children).
    virtual void ApplyToTargets(const SScriptContext* context, const SQorNodeTargets& targets,
                                const SQorTargetAction& action) = 0;
    // The scene-set table of the actor's (else the graph entity's) level scene; null without one.
    virtual IQorSceneSetTable* FindSceneSets(const SScriptContext* context, u64 actor) = 0;
    // Makes the mesh entity, attached to the actor at its placement: its id, -1 when nothing was made; *actorId
    // receives the actor's id.
    virtual i64 CreateMesh(const SScriptContext* context, const SQorMeshRequest& request, i64* actorId) = 0;
    // Re-applies the placement (and, left behind, the pose the mesh started from).
    virtual void PlaceMesh(const SScriptContext* context, i64 actorId, i64 meshId, const SQorMeshPlacement& placement,
                           bool leaveBehind) = 0;
    // Removes the mesh entity (and, unless it was left behind, its id from the actor's generated list).
    virtual void RemoveMesh(const SScriptContext* context, i64 actorId, i64 meshId, bool leaveBehind) = 0;
    // Sets a material parameter on the actor's scene objects; false when the actor has none.
    virtual bool SetMaterialParm(const SScriptContext* context, u64 actor, u64 material, u64 parm, f32 value) = 0;
    // The local player of the graph entity's slot: a named rumble, the pad's motors, a camera shake.
    virtual void PlayRumble(const SScriptContext* context, const char* name, f32 intensity, f32 durationScale) = 0;
    virtual void SetRumbleMotors(const SScriptContext* context, f32 heavy, f32 light) = 0;
    virtual void PlayCameraShake(const SScriptContext* context, const char* name, f32 timeScale, f32 amplitudeScale,
                                 f32 frequencyScale) = 0;

protected:
    ~IQorScriptWorldView() = default;
};

// Publishes the world view (null: the world nodes change nothing).
void SetQorScriptWorldView(IQorScriptWorldView* view);

// Scene-set application of EnableSceneSet on table: for the set of index set (a set) or the group mask (a group),
// in each viewport of mask, enable or disable, exclusive within the set's group; a node without the lock
// (holdsLock false) leaves locked sets alone and changes nothing of a locked set.
void ApplySceneSet(IQorSceneSetTable& table, i32 set, const SQorSceneSetMask* group, bool enable, bool exclusive,
                   u32 viewportMask, bool holdsLock);

// Name, executor and inspector of one game node.
struct SQorScriptNodeEntry
{
    const char* name;
    ScriptNodeExecuteFn executor;
    ScriptNodeInspectFn inspector;
};

// The game's nodes in the order of their registration.
constexpr u32 kQorScriptNodeCount = 18;
extern const SQorScriptNodeEntry kQorScriptNodes[kQorScriptNodeCount];

// Registers the expressions RealToString, IntToString and SecondsToTime, the 18 nodes, then the four viewport
// mask expressions; false when the registries do not exist or memory runs out.
bool RegisterQorScriptNodes();
} // namespace NZyrEngine
