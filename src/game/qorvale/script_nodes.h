// The game's eighteen script-graph nodes and the registration of the game's
// nodes and expressions. Every node follows the engine's executor protocol
// over its own data block (pins, then a run-time part whose first field
// points back at the node's state record); the offsets are shared with
// compiled graph modules. The five full-screen nodes blend the global
// full-screen settings toward their targets and may restore them at the end;
// the smart-tag node sets its owning entity's flag and the three sound nodes
// reach an entity's emitter through the entity view that the entity code
// publishes (a 2-D play posts on the engine's sound player instead); the
// other nodes' scene, entity and player steps act through the client and are
// inert until it provides them, while the nodes still run through their
// states.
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
