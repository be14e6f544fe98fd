#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/path_manager.h"
#include "engine/soundengine/hierarchy/node_activity.h"
#include "engine/soundengine/hierarchy/parameter_block.h"
#include "engine/soundengine/hierarchy/play_request.h"
#include "engine/soundengine/hierarchy/property_bundle.h"

namespace NZyrEngine
{
// Node categories.
enum AuNodeCategory : u8
{
    AuNodeCategory_Bus = 0,
    AuNodeCategory_ActorMixer = 1,
    AuNodeCategory_RandomSequence = 2,
    AuNodeCategory_Sound = 3,
    AuNodeCategory_Switch = 4,
    AuNodeCategory_Layer = 5,
    AuNodeCategory_FeedbackBus = 10,
    AuNodeCategory_FeedbackNode = 11,
    AuNodeCategory_AuxBus = 12,
};

// Result codes of attaching children.
constexpr AuResult kAuAlreadyAChild = 5;
constexpr AuResult kAuChildHasAParent = 21;
constexpr AuResult kAuCannotAddItself = 23;

// One effect slot of a node.
struct AuEffectSlot
{
    u32 effectId;
    u8 isShareSet;
    u8 priority; // the highest priority that set the slot; a lower one does not replace it
    u8 rendered;
};

// One playlist item of a 3D path (its vertices are AuPathVertex of core/path_manager.h).
struct AuPathItem
{
    u32 firstVertex;
    u32 vertexCount;
    f32 jitter[3];
};

// A node of the sound hierarchy: what every kind reads from its bank record's node block (effects, links to its
// output bus and parent, properties, positioning with a 3D path, aux sends, advanced settings, states and curves)
// and its place in the tree. Links and references: whoever attaches a child holds one reference on it, which
// AddChild gives back whatever the result; an attached child holds one reference on its parent and the parent's
// child list a plain pointer, so children keep their parents alive and never the reverse. A node being destroyed
// leaves its parent. Reading checks every count against the record's bytes before anything is allocated.
class CAuNodeStateBinding;
class CAuContainerLayer;
class CAuLiveValues;

class CAuHierarchyNode : public CAuIndexable, public IAuGameParamSubscriber
{
public:
    static constexpr u32 kEffectSlots = 4;

    ~CAuHierarchyNode() override;

    // The node's category (AuNodeCategory).
    virtual u8 Category() const = 0;
    // Attaches node as a child (the caller's reference on node is given back in every case): 1, or the refusal of
    // CanAddChild, or 2 when the child list can't grow. Nodes that take no children refuse with 2.
    virtual AuResult AddChild(CAuHierarchyNode* node);
    // Detaches node when this node is its parent.
    virtual void RemoveChild(CAuHierarchyNode* node) { (void)node; }
    // Whether node may become a child: 1, or the refusal code.
    virtual AuResult CanAddChild(const CAuHierarchyNode* node) const
    {
        (void)node;
        return kAuFail;
    }
    // Looks id up among loaded nodes and attaches it: 14 for id 0, 15 when it is not loaded.
    AuResult AddChildById(u32 id);
    // The play entry of every node: waits out the node's initial delay (a delayed play when the request belongs to no
    // chain, else a later frame offset), then plays. 1 when the play is delayed; else the result of Play.
    AuResult HandlePlayRequest(AuPlayRequest& request);
    // Plays the node for the request: sounds start an instance, containers pass the request on to the children they
    // choose. Nodes that nothing plays (actor-mixers, buses) answer 0.
    virtual AuResult Play(AuPlayRequest& request)
    {
        (void)request;
        return 0;
    }
    // Carries a continuous chain on past a level that had nothing to play: the innermost level with an item left
    // queues it (after the chain margin; at least the transition time in delay and trigger-rate modes). 1 when
    // queued, 2 when the chain has nothing left or the request carries no chain, 52 without memory.
    AuResult ContinueChain(AuPlayRequest& request);
    // Carries a stop, pause, resume, break or seek down to the instances below the node.
    virtual void ExecuteAction(const AuActionParams& params) { (void)params; }
    // The same for everything but the nodes in params' exception list and what lies below them (leaves: as
    // ExecuteAction).
    virtual void ExecuteActionExcept(const AuActionParams& params) { ExecuteAction(params); }
    // Whether the node is in an exception list.
    bool IsExcepted(const CAuArray<AuNodeKey>* exceptions) const;
    // The node's below-threshold behaviour (0 continue, 1 kill, 2 virtual) and virtual-queue behaviour, from the
    // first node up the parent chain that sets its own voice settings.
    u8 GetLimitBehaviour(u8* queueBehaviour) const;
    // The layers of a layer container that shape this node (no references: a layer removes itself before it goes).
    AuResult AddLayer(CAuContainerLayer* layer);
    AuResult RemoveLayer(CAuContainerLayer* layer);
    u32 LayerCount() const { return m_layers.Count(); }
    CAuContainerLayer* Layer(u32 index) const { return m_layers[index]; }
    // Drops the delayed actions of a game object (null: of all) aimed at this node or a node below it.
    void RemovePendingBelow(const CAuGameObject* gameObject);
    // Whether this node is ancestor or lies below it on the parent chain.
    bool IsAtOrBelow(const CAuHierarchyNode* ancestor) const;
    // Whether the initial delay is still to be waited for: 1 to play now (the frame offset may have grown), 3 when a
    // delayed play was queued, 52 when it could not be.
    AuResult ApplyInitialDelay(AuPlayRequest& request);

    // Makes the node's data ready to play (media of sounds): 1 or the failure; UnprepareData undoes it.
    virtual AuResult PrepareData() { return kAuSuccess; }
    virtual void UnprepareData() {}

    // Counts of playing instances up the parent chain and, on request, the output-bus chain, applying the limit of
    // the first limiting node of each chain: 1, 2 (refused, or no memory) or 80 (the newcomer must start virtual).
    AuResult IncrementPlayCount(AuPlayCountRequest& request);
    void DecrementPlayCount(AuPlayCountRequest& request);
    // An instance counted here became virtual, or came back (then the limit applies again at priority 101).
    void IncrementVirtualCount(AuPlayCountRequest& request);
    void DecrementVirtualCount(AuPlayCountRequest& request);
    // Other reasons to stay active (bit 0 of flags: also the output bus): false when memory runs out.
    bool IncrementActivityCount(u16 flags);
    void DecrementActivityCount(u16 flags);
    // The activity record, null while the node is idle.
    const AuNodeActivity* Activity() const { return m_activity; }
    i16 PlayingCount() const { return m_activity ? m_activity->playing : 0; }
    // The instance limit (0: none): the bank's, or, when that isn't 0 and a curve drives parameter 9, the curve's
    // output for the global scope (held to 0..65,535).
    u16 GetMaxInstances() const;
    // Whether this node applies its own limit: it says so, or it is the top of its tree.
    bool IsLimitingNode() const;

    // A float property: the bundle's value, else the property's default.
    f32 FloatProperty(u8 id) const;
    // An integer property: the bundle's value, else the property's default.
    u32 IntProperty(u8 id) const;

    // MIDI settings inherited from the first node up the chain that supplies them (or the top): the event mode
    // (property 46) and whether it is 1; note tracking and its root note (property 45).
    u32 GetMidiEventMode() const;
    bool IsMidiEventFlagSet() const { return GetMidiEventMode() == 1; }
    bool GetMidiTracking(u8* rootNote) const;
    // The MIDI filter of a note-on: the channel must be in property 53; the note is transposed by property 47 (and
    // game parameter 39) and must lie within properties 49-50, the velocity offset by property 48 (and game
    // parameter 40, kept within 1-127) and must lie within 51-52. With parentFirst the nodes above filter first
    // (top down). 1 with the request's note and velocity rewritten, or 82.
    AuResult FilterMidiNote(AuPlayRequest& request, bool parentFirst) const;
    // Gathers the values of this node and the nodes and buses above it into block (mask: kAuGather bits). first:
    // the instance's first pass, which draws the ranged offsets. includeBus: the output-bus chain is still to come.
    virtual void GatherParameters(AuParameterBlock& block, u32 mask, AuGainContributions& contributions, bool first,
                                  AuParameterOffsets& offsets, bool includeBus);
    // The priority of instances of this node: base (finite, else 50) and offset at maximum distance, from the
    // nearest node up the chain that sets its own (or the top).
    void GetPriority(f32* base, f32* offsetAtMaxDistance) const;

    CAuHierarchyNode* Parent() const { return m_parent; }
    virtual void SetParent(CAuHierarchyNode* parent) { m_parent = parent; }
    // The bus this node routes into itself (null: through its parent's).
    CAuHierarchyNode* OutputBus() const { return m_outputBus; }
    virtual void SetOutputBus(CAuHierarchyNode* bus) { m_outputBus = bus; }
    // Whether the node lives in the bus table (buses and auxiliary buses).
    bool IsBus() const { return Kind() == EAuIndexKind::Bus; }

    // Reads the node block from the cursor just after the item id (and, for sounds, the source block). partial: the
    // node was loaded by another bank; only the rendered flags of its effects are applied and the read ends after
    // them. feedback: the bank carries motion data. 1; 7 for a record that ends early or a path item outside its
    // vertices; 2 for an output or motion bus that is not loaded, a parent that refuses the node, or an unknown
    // state group; 52 when memory runs out.
    AuResult ReadNodeBlock(CAuItemCursor& cursor, bool partial, bool feedback);

    const AuEffectSlot& EffectSlot(u32 slot) const { return m_effects[slot]; }
    // The node whose effect slots its instances run: the first up the parent chain that sets its own (or the top).
    const CAuHierarchyNode* EffectsNode() const;
    // Bypass bits of the effect slots: bits 0-3 one slot each, bit 4 every slot.
    u8 EffectBypassBits() const { return m_effectBypass; }
    const CAuPropertyBundle& Properties() const { return m_properties; }
    const CAuPropertyBundle& RangedProperties() const { return m_ranged; }
    // Whether the node sets its own positioning (else it takes its parent's).
    bool OwnsPositioning() const { return m_ownPositioning != 0; }
    u8 PositioningKind() const { return m_positioningKind; }
    // The node whose positioning its instances use: the first up the parent chain that has its own (or the top).
    const CAuHierarchyNode* PositioningNode() const;
    u8 PositionSource() const { return m_positionSource; }
    u32 AttenuationId() const { return m_attenuationId; }
    u32 PathVertexCount() const { return m_vertexCount; }
    u32 PathItemCount() const { return m_itemCount; }
    const AuPathItem* PathItems() const { return m_items; }
    const AuPathVertex* PathVertices() const { return m_vertices; }
    // The path playlist's order: bit 0 random, bit 1 continuous (one path after another), bit 2 loop (continuous:
    // again from the first after the last).
    u8 PathMode() const { return m_pathMode; }
    // Whether the path is laid out in each listener's axes as they turn (set), or in the axes the listener had
    // when the path started (clear: the path stays put in the world while the listener turns).
    bool PathIgnoresListeners() const { return m_pathIgnoresListeners != 0; }
    // Where the playlist stands between plays of the node, on any game object.
    AuPathPlayState* PathPlayState() const { return &m_pathPlayState; }
    u32 AuxBus(u32 index) const { return m_auxBus[index]; }
    u16 InstanceLimit() const { return m_limit; }
    u8 BehaviourFlags() const { return m_behaviour; }
    u32 CurveCount() const { return m_curveCount; }
    // The output of the game-parameter curves driving a property here for a scope (0 without a scope or curves).
    f32 CurveOutput(u8 property, const AuGameParamKey* key) const;
    // The sum of the state values of a state property (0-5) over the node's state groups; 0 while states are
    // disabled on the node.
    f32 StateValue(u32 property) const;
    // Whether state values apply to the node (the default; use-state and unuse-state actions switch it).
    void SetStatesEnabled(bool on) { m_statesEnabled = on; }
    bool StatesEnabled() const { return m_statesEnabled; }
    // The node's state-group bindings (each with its sync kind), newest first.
    const CAuNodeStateBinding* StateBindings() const { return m_bindings; }
    // The properties (bit per id) that game-parameter curves drive here.
    u64 CurveMask() const { return m_curveMask; }
    // The effect slot rules: a rendered slot is emptied; else a non-zero id fills it unless a higher priority holds.
    void SetEffect(u32 slot, u32 effectId, u8 isShareSet, u8 rendered, u8 priority);

    // Run-time values that actions set, for a game object (null: for every one; buses keep only that record):
    // offsets of volume (id 0, dB), pitch (2, cents), low-pass (3), high-pass (4) and bus volume (5, dB). Mode 1
    // sets the node's total (kept as the offset from its own property), 2 adds to the current offset, any other
    // mode sets 0. timeMs > 0 fades there with the curve.
    void SetLiveValue(u8 id, const CAuGameObject* gameObject, u8 mode, f32 value, u32 curve, i32 timeMs);
    // Every per-object value of id back to 0 at once, the global one with the fade.
    void ResetLiveValue(u8 id, u32 curve, i32 timeMs);
    // The mute ratio (linear gain factor, 1 = not muted) of a game object or of every one, with a fade.
    void SetMute(const CAuGameObject* gameObject, f32 ratio, u32 curve, i32 timeMs);
    // Back to 1 for a game object (null: the global ratio); ResetAllMutes: the global and every per-object ratio.
    void ResetMute(const CAuGameObject* gameObject, u32 curve, i32 timeMs);
    void ResetAllMutes(u32 curve, i32 timeMs);
    // The run-time value of id for a game object's record (null: the global one); 0, or 1 for the mute ratio,
    // when nothing set it.
    f32 LiveValue(u8 id, const CAuGameObject* gameObject) const;
    // Effect bypass bits set by actions for a game object (null or a bus: for every game object, each object's
    // record included): the masked bits are replaced. A reset puts the masked bits back to the node's own.
    void SetBypassForObject(u8 bits, u8 mask, const CAuGameObject* gameObject);
    void ResetBypassForObject(u8 mask, const CAuGameObject* gameObject);
    // The bypass bits that apply for a game object: its own record's, else the global record's, else the node's.
    u8 EffectBypassFor(const CAuGameObject* gameObject) const;
    // Drops the run-time values kept for a game object (it was unregistered).
    void ClearObjectData(u64 gameObject);
    // Adds the global run-time values and the game object's to a gathering (mute ratios as gain factors).
    void ContributeLiveValues(AuParameterBlock& block, u32 mask, AuGainContributions& contributions,
                              const CAuGameObject* gameObject) const;

protected:
    explicit CAuHierarchyNode(u32 id, EAuIndexKind kind = EAuIndexKind::Node) : CAuIndexable(id, kind) {}
    // A bus's playing count went from 0 to 1, or back to 0 (buses duck meanwhile).
    virtual void OnFirstPlay() {}
    virtual void OnLastPlay() {}
    // Enters a newly made node into its table (buses into the bus table).
    void Register() { AddToIndex(); }
    // Blocks of the bank record that buses read in an order of their own.
    AuResult ReadStates(CAuItemCursor& cursor);
    // The node's binding to a state group, made and registered with the state manager when absent (null when the
    // group is unknown or memory runs out).
    CAuNodeStateBinding* GetOrCreateBinding(u32 group);
    void RemoveAllBindings();
    AuResult ReadCurves(CAuItemCursor& cursor);
    AuResult ReadMotionBus(CAuItemCursor& cursor);
    CAuPropertyBundle& MutableProperties() { return m_properties; }
    void SetBehaviourBits(u8 mask, u8 bits) { m_behaviour = static_cast<u8>((m_behaviour & ~mask) | (bits & mask)); }
    void SetInstanceLimit(u16 limit) { m_limit = static_cast<u16>(limit & 0x3FF); }
    void SetEffectBypassBits(u8 bits) { m_effectBypass = static_cast<u8>(bits & 0x1F); }

private:
    bool EnsureActivity();
    void FreeActivityIfEmpty();
    void FreeActivity();
    void AddActiveChild(CAuHierarchyNode* child);
    void RemoveActiveChild(CAuHierarchyNode* child);
    AuResult ApplyLimit(AuPlayCountRequest& request);
    AuObjectActivity* FindObject(u64 gameObject, u32* index);
    void RemoveObjectIfDone(u32 index);

    CAuLiveValues* LiveValues(const CAuGameObject* gameObject, bool create);
    const CAuLiveValues* FindLiveValues(const CAuGameObject* gameObject) const;
    void FreeLiveValues();
    AuResult ReadEffects(CAuItemCursor& cursor, bool renderedOnly);
    AuResult ReadLinks(CAuItemCursor& cursor);
    AuResult ReadPositioning(CAuItemCursor& cursor);
    void FreePath();

    CAuHierarchyNode* m_parent = nullptr;
    CAuHierarchyNode* m_outputBus = nullptr;
    AuNodeActivity* m_activity = nullptr;
    AuEffectSlot m_effects[kEffectSlots] = {};
    u8 m_effectBypass = 0;
    u8 m_effectsOverride = 0;
    u8 m_behaviour = 0x20; // instance limits count all game objects together
    u8 m_inheritance = 0;
    CAuPropertyBundle m_properties;
    CAuPropertyBundle m_ranged;
    u8 m_ownPositioning = 0;
    u8 m_positioningKind = 0;
    u8 m_positionSource = 1;
    u8 m_pan2d = 0;
    u32 m_attenuationId = 0;
    u8 m_pathMode = 0;
    u8 m_pathIgnoresListeners = 1;
    u32 m_pathTransitionMs = 0;
    AuPathVertex* m_vertices = nullptr;
    u32 m_vertexCount = 0;
    AuPathItem* m_items = nullptr;
    u32 m_itemCount = 0;
    mutable AuPathPlayState m_pathPlayState;
    u8 m_auxFlags = 0;
    u32 m_auxBus[4] = {};
    u8 m_voiceSettings = 0;
    u8 m_dynamics = 0;
    u8 m_settingsFlags = 0;
    u16 m_limit = 0;
    u32 m_curveCount = 0;
    u64 m_curveMask = 0;
    CAuNodeStateBinding* m_bindings = nullptr;
    CAuArray<CAuContainerLayer*> m_layers{1};
    bool m_statesEnabled = true;
    CAuLiveValues* m_liveGlobal = nullptr;
    CAuArray<CAuLiveValues*> m_liveObjects{2};
};

// The id of the node a MIDI-started play was addressed to (the request's owner, else node); 0 for other plays.
u32 AuMidiTargetId(const AuPlayRequest& request, const CAuHierarchyNode* node);
} // namespace NZyrEngine
