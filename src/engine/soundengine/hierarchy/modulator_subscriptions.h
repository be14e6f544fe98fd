#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/game_param_key.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/hierarchy/modulator.h"
#include "engine/soundengine/hierarchy/modulator_generators.h"
#include "engine/soundengine/hierarchy/modulator_instance.h"

namespace NZyrEngine
{
class CAuModulatorInstance;

// A modulator's action on a gain property as a straight line: value x scale + offset (linear gain).
struct AuModulatorMapping
{
    f32 offset;
    f32 scale;
};

// What a play that starts on a subscriber hands the modulators: its key (game object, playing id, MIDI fields,
// playing instance), what may trigger an instance, and the samples before its sound starts.
struct AuModulatorContext
{
    AuGameParamKey key;
    AuModulatorTrigger trigger;
    u32 frameOffset = 0;
    // The play is attached while its first frame renders: a new instance renders that frame at once, so the
    // play hears the modulator from its start rather than a frame late.
    bool inFrame = false;
};

// Who takes the instances a play attaches: the voice side keeps them in its modulator list.
class IAuModulatorTarget
{
public:
    // The instance of modulatorId that drives subscriber for this play: 1, or 2 when it can't be kept.
    virtual AuResult AttachModulator(const IAuGameParamSubscriber* subscriber, u32 modulatorId,
                                     CAuModulatorInstance* instance) = 0;

protected:
    ~IAuModulatorTarget() = default;
};

// Modulator outputs and their subscribers. The game-parameter manager keeps the curves; this table records, per
// subscriber, the modulators its curves name (one reference per modulator, counted per curve), and runs the
// modulators' instances: one per scope key, made when a play starts on a driven subscriber, rendered once per
// audio frame by the envelope and LFO generators, and handed to the voices as the lower engine's modulator
// instances (their next value, and at audio rate a block of one value per sample). An instance leaves once it is
// finished (an envelope's release is over, or it was terminated) or, below the game-object scope, once no play
// uses it; a play's own envelope that stops at its end stops the play. Audio thread only.
class CAuModulatorSubscriptions
{
public:
    CAuModulatorSubscriptions() = default;
    ~CAuModulatorSubscriptions() { Term(); }
    CAuModulatorSubscriptions(const CAuModulatorSubscriptions&) = delete;
    CAuModulatorSubscriptions& operator=(const CAuModulatorSubscriptions&) = delete;

    AuResult Init() { return kAuSuccess; }
    // Lets every instance and every modulator go.
    void Term();

    // A curve of subscriber's property follows modulatorId: 1; 2 when the modulator isn't loaded, is the subscriber
    // itself, or memory runs out. A volume or make-up curve of anything but an effect lets the modulator render at
    // audio rate. A modulator subscriber's link holds no reference on the modulator it follows.
    AuResult Subscribe(u32 modulatorId, const IAuGameParamSubscriber* subscriber, u32 property,
                       EAuSubscriberType type);
    // One curve naming modulatorId is gone; the last one lets the modulator go, and once no subscriber follows it
    // its instances end.
    void Unsubscribe(u32 modulatorId, const IAuGameParamSubscriber* subscriber);
    // Attaches every modulator driving subscriber to the play in context (found or started by its scope key) and
    // hands each instance to target, then in turn the modulators driving those modulators' settings (a ring of
    // them once; at most 8 deep): 1; 2 when one failed; 1 for a subscriber driven by none.
    AuResult ApplyModulators(const IAuGameParamSubscriber* subscriber, const AuModulatorContext& context,
                             IAuModulatorTarget* target);
    // The value of the modulator's instance for key (reduced by its scope): false when the id has no instance
    // there.
    bool GetModulatorValue(u32 modulatorId, const AuGameParamKey& key, f32* value) const;
    // The linear map of subscriber's property curve driven by modulatorId: false for none, an effect's or a
    // property other than the volume (0) and the make-up (36).
    bool GetLinearMapping(const IAuGameParamSubscriber* subscriber, u32 property, u32 modulatorId,
                          AuModulatorMapping* mapping) const;
    // A driven property of modulator (42-48 an LFO's, 50-55 an envelope's, in authored units: percent, seconds,
    // Hz) took value for key: every instance of the modulator that the key reaches (its non-wildcard fields equal)
    // uses it from its next frame; oscillator settings set the oscillator up again, keeping its phase.
    void SetParameter(CAuModulator& modulator, u32 property, f32 value, const AuGameParamKey& key);
    // Ends every instance the key reaches (its non-wildcard fields equal), as when the game object, playing id or
    // playing instance it names ends; voices still using one keep its last value.
    void PurgeKey(const AuGameParamKey& key);
    // Advances every used instance by a frame of n samples, tells the subscriptions they drive of their new values
    // (all but the volume and make-up of anything but an effect, which the voices apply per sample), then drops
    // the finished ones.
    void Update(u32 n);

    // A modulator is going: the links that follow it without a reference (other modulators') go with it.
    void Forget(const CAuModulator* modulator);

    u32 InstanceCount() const { return m_running.Count() - m_holes; }
    // The keys compared so far in looking instances up (for checks).
    u64 KeyComparisons() const { return m_keyComparisons; }
    // The number of modulators subscriber's curves name.
    u32 ModulatorCount(const IAuGameParamSubscriber* subscriber) const;

private:
    struct SLink
    {
        u32 modulatorId;
        CAuModulator* modulator;
        u32 curves;
        u64 properties; // the properties (below 64) whose curves have named the modulator, delivered each frame
        bool holds;     // the link holds a reference on the modulator (not for a modulator subscriber)
    };
    static constexpr u32 kMaxModulatorDepth = 8;
    struct SSubscriber
    {
        const IAuGameParamSubscriber* subscriber;
        EAuSubscriberType type;
        CAuArray<SLink>* links;
    };
    struct SRunning;

    SSubscriber* Find(const IAuGameParamSubscriber* subscriber) const;
    AuResult ApplyModulators(const IAuGameParamSubscriber* subscriber, const AuModulatorContext& context,
                             IAuModulatorTarget* target, const CAuModulator** path, u32 depth);
    // Whether any subscriber's curves follow the modulator.
    bool Follows(const CAuModulator* modulator) const;
    // Ends every instance of the modulator.
    void PurgeModulator(const CAuModulator* modulator);
    SRunning* FindInstance(const CAuModulator* modulator, const AuGameParamKey& key) const;
    // The index of the instances by modulator and key: its slot for a hash, adding one (made at twice the size
    // whenever half full; false, and no index until the next add, when memory runs out), and removing one.
    static u64 IndexHash(const CAuModulator* modulator, const AuGameParamKey& key);
    bool IndexAdd(SRunning* running);
    void IndexRemove(const SRunning* running);
    bool IndexRebuild(u32 capacity);
    // Ends the i-th instance and takes it out of the index; its slot in the list and the lanes stays empty (null)
    // until the outermost pass ends. Nothing moves during a pass, so whatever a pass calls out to (which may start
    // a pass of its own) finds every other instance where it was.
    void RemoveRunning(u32 i);
    // A pass that may remove instances begins, and ends: the end of the outermost one closes the slots emptied in
    // all of them in one stable sweep (the running order kept, each moved instance told its new slot once).
    void BeginPass() { ++m_passes; }
    void EndPass();
    AuResult Attach(CAuModulator& modulator, const AuModulatorContext& context, SRunning** running);
    // Renders the instance in the slot of its lane.
    void Render(SRunning& running, u32 n, u32 slot);
    static bool Settled(const SRunning& running, u32 n);
    static bool StepLane(const AuModulatorLanes& lanes, u32 i, u32 n, u32 limit, f32 nf);
    static void StartStepping(const SRunning& running, const AuModulatorLanes& lanes, u32 i);
    static u32 StepRun(const AuModulatorLanes& lanes, u32 i, u32 count, const CAuModulator* quiet, u32 n, u32 limit,
                       f32 nf);
    // Room in the lanes for count instances: false, with the lanes unchanged, when memory runs out.
    bool ReserveLanes(u32 count);
    // Points every instance at its hand-off (after the lanes moved).
    void Relink();
    // A stepping envelope's state back in its entry and output (nothing for one that does not step).
    static void ResumeWalk(SRunning& running);
    static void ResumeWalk(SRunning& running, const AuModulatorLanes& lanes, u32 slot);
    // Hands the instance's new value to every subscriber property that follows its modulator.
    void Deliver(const SRunning& running, f32 previous);
    // Whether Deliver would tell nobody: no manager, or the deliveries gathered for the instance's modulator are
    // current, complete and hold no subscription (most instances of a modulator drive only the voices).
    bool DeliversNothing(const SRunning& running) const;
    // Gathers the subscriber properties that follow modulator into m_deliveries.
    void CollectDeliveries(const CAuModulator* modulator);
    static void Free(SRunning* running);

    CAuArray<SSubscriber> m_subscribers{4};
    CAuArray<SRunning*> m_running{8};
    // The signal of each instance in m_running, at the same index (see SRunning): a stepping instance's frame
    // reads no record.
    CAuArray<AuModulatorSignal*> m_signals{8};
    // The lane of each instance in m_running, at the same index (see SRunning): a stepping instance's frame reads
    // and writes its lane alone. One block holds the arrays, for m_laneCapacity instances.
    AuModulatorLanes m_lanes;
    u32 m_laneCapacity = 0;
    // The passes under way, the slots emptied in them and the first of those (none: ~0).
    u32 m_passes = 0;
    u32 m_holes = 0;
    u32 m_firstHole = ~0u;
    // Open addressing over a power-of-two table at most half full (null: a free slot), so that a play's attach
    // finds its instance among thousands at once; without a table (memory ran out) lookups walk m_running.
    SRunning** m_index = nullptr;
    u32 m_indexCapacity = 0;
    mutable u64 m_keyComparisons = 0;
    // Counts changes of the subscribers and their links: the deliveries gathered for an older count are stale.
    u64 m_linksGeneration = 1;
    // The samples per frame of the last pass: settled instances step only through frames of this many.
    u32 m_stepFrames = 0;
    // The subscriber properties one modulator's instances are delivered to, gathered once for all of them (the
    // instances of a modulator run one after another; complete: all of them fit here).
    static constexpr u32 kCachedDeliveries = 8;
    struct SDeliveries
    {
        const CAuModulator* modulator = nullptr;
        const CAuGameParameterManager* manager = nullptr;
        u64 generation = 0;
        u32 count = 0;
        // The entries with a subscription (complete and none: every instance of the modulator tells nobody).
        u32 targetCount = 0;
        bool complete = false;
        const IAuGameParamSubscriber* subscribers[kCachedDeliveries] = {};
        u8 properties[kCachedDeliveries] = {};
        // The manager's subscription of each (null: no curve of it follows the modulator, nothing to tell).
        CAuGameParameterManager::SSubscription* targets[kCachedDeliveries] = {};
    };
    SDeliveries m_deliveries;
};
} // namespace NZyrEngine
