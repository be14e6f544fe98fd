#pragma once

#include "audio/sound_object.h"
#include "audio/sound_pool.h"
#include "base/types.h"
#include "containers/array.h"
#include "nodes/scene_interfaces.h"

namespace NZyrEngine
{
class CSound;
class CSoundEmitter;
class CSoundPlayer;

using SSoundEntry = TSoundPoolEntry<CSound>;
using SEmitterEntry = TSoundPoolEntry<CSoundEmitter>;

// An auxiliary send of a volume or an emitter: the bus, its send value and the alternate value that crossfades write.
struct SAuxSend
{
    u32 bus = 0;
    f32 send = 0.0f;
    f32 alternateSend = 0.0f;
};

// An auxiliary send as a back-end takes it: the bus and its value.
struct SAuxSendValue
{
    u32 bus = 0;
    f32 send = 0.0f;
};

// A handle of a watched game parameter: {slot, serial}; {-1, 0} is no watch.
struct SParameterWatch
{
    u32 slot = ~0u;
    u32 serial = 0;
};

// A positioned source of sounds: a sound object that owns a list of sounds
// taken from the sound player's pool and carries what a back-end needs to
// render them (switches, parameters, sends, obstruction and occlusion, extra
// positions heard through portals, the listener mask, the back-end's object
// id). This class keeps the bookkeeping; every operation that must reach a
// sound engine does nothing here and is given its meaning by a back-end's
// subclass. Emitters sit in the scene's emitter table, which runs their
// portal occlusion before the simulation and their Tick after it.
class CSoundEmitter : public CSoundObject, public ISceneSoundEmitter
{
    ZYR_PRESENCE_TYPE(CSoundEmitter, CSoundObject, false, "CSoundEmitter")

    // Extra positions an emitter keeps at most.
    static constexpr u64 kMaxExtraPositions = 5;
    // Fallback engine object id: none assigned.
    static constexpr u32 kNoEngineObject = ~0u;

    explicit CSoundEmitter(const CPresenceInit& init = GetInit());
    // Leaves the player's active emitters; the sounds still listed are not returned.
    ~CSoundEmitter() override;

    // Sets parameter mask (as id) to dt (as value) with no fade, then updates the children.
    void Update(void* context, u32 mask, f32 dt) override;
    // Moves under parent; a new parent makes the emitter send its transform at once.
    void SetParent(CNode* parent) override;
    // Deactivates, then the node's deferred delete.
    void DeferDelete() override;
    // An entry in the scene's emitter table (kind 1).
    SSceneSlot AcquireSceneSlot() override;

    void Activate() override;
    // Position copy, then every stopped, started, auto-released sound goes back to the pool.
    void UpdateSounds() override;
    // Leaves the structure, detaches, resets the transform, returns the sounds, forgets the listener groups and
    // leaves the player's active emitters.
    void Deactivate() override;
    // The object's LeaveStructure, then multi-position off and no extra positions.
    void LeaveStructure(i32 keep) override;

    // Sends the current world transform to the back-end now; nothing here.
    virtual void RefreshTransform();
    // Flags := auto-detach bit from autoDetach; portal propagation on, multi-position off, the mask kept; a name
    // (when given) becomes the name symbol; portal bend and send scale 1.
    virtual void Setup(const char* name, i32 autoDetach, i32 listenerMask);
    // The ambient emitter's set-up; clears the flags here.
    virtual void SetupDefault();
    // Serves a pending portal-occlusion request against the player's listener locators; dt in seconds.
    virtual void UpdatePortalOcclusion(f32 dt);
    // UpdateSounds, then an auto-detaching emitter without sounds detaches and is marked finished.
    virtual void Tick(f32 dt);
    // A pooled sound described with the event; null for event 0 or a rejected description. Not started.
    virtual SSoundEntry* CreateSound(u32 eventId, i32 autoRelease);
    // Takes every listing of entry out of the sounds and gives it back to the player.
    virtual void ReleaseSound(SSoundEntry* entry);
    // Gives every sound back to the player, in list order, and empties the list.
    virtual void ReleaseAllSounds();
    // True when a sound of the list plays the event.
    virtual bool IsEventActive(u32 eventId);
    // Stops the first sound of the event with a fade in seconds; false when none plays it.
    virtual bool StopEvent(u32 eventId, f32 fadeSeconds);
    // Back-end switch, trigger, parameter and send operations; nothing here (results 0).
    virtual bool SetSwitch(u32 group, u32 state);
    virtual void GetSwitch(u32* state, u32 group);
    virtual bool ResetSwitch(u32 group);
    virtual CArray<u32>* GetSwitches();
    virtual bool PostTrigger(u32 trigger);
    virtual bool SetParameter(u32 parameter, f32 value, f32 fadeSeconds);
    virtual bool ResetParameter(u32 parameter, f32 fadeSeconds);
    virtual bool SetAuxSends(const CArray<SAuxSend>& sends, i32 useAlternate);
    virtual bool SetAuxSendValues(const CArray<SAuxSendValue>& sends);
    virtual bool ClearAuxSends();
    // Keeps obstruction and occlusion (0..1); a back-end also sends them.
    virtual bool SetObstructionOcclusion(f32 obstruction, f32 occlusion);
    // Sets the emitter's ambience level (0..1) in a back-end; nothing here.
    virtual bool SetAmbienceLevel(f32 level);
    // SetAmbienceLevel, then the held flag from hold.
    virtual void HoldAmbienceLevel(f32 level, i32 hold);
    virtual bool IsAmbienceLevelHeld();
    virtual bool SetActiveListeners(u32 mask);
    // Plays an event that is not kept in the sound list; true when it failed to start (a back-end's).
    virtual bool PostOneShot(u32 eventId, u32 startOffsetMs);
    virtual void SetPortalPropagation(i32 flag) { m_portalPropagation = flag; }
    virtual i32 GetPortalPropagation() { return m_portalPropagation; }
    virtual void SetMultiPosition(i32 flag) { m_multiPosition = flag; }
    // Extra positions: one given position; a copy of another list; one more (at most five); none.
    virtual void SetPositions(const CVector3& position);
    virtual void CopyPositions(const CArray<CVector3>& positions);
    virtual void AddPosition(const CVector3& position);
    virtual void ClearPositions() { m_extraPositions.Clear(); }
    // Switch groups that follow the listener's volume.
    virtual void AddListenerSwitchGroup(u32 group) { m_listenerSwitchGroups.Add(group); }
    virtual void ClearListenerSwitchGroups() { m_listenerSwitchGroups.Clear(); }
    virtual const CArray<u32>* GetListenerSwitchGroups() { return &m_listenerSwitchGroups; }
    virtual bool HasListenerSwitchGroups() { return !m_listenerSwitchGroups.IsEmpty(); }
    virtual bool IsListenerSwitchGroup(u32 group);
    // Parameter watches, forwarded to the player with the engine object id.
    virtual bool IsParameterWatchValid(SParameterWatch watch);
    virtual SParameterWatch* WatchParameter(SParameterWatch* out, u32 parameter);
    virtual void UnwatchParameter(SParameterWatch watch);
    virtual bool GetWatchedParameter(SParameterWatch watch, f32* value);

    // The scene's emitter table steps: portal occlusion before the simulation, Tick after it.
    CNode3D* GetSceneNode() override { return this; }
    void SimulationBefore(f32 dt) override { UpdatePortalOcclusion(dt); }
    void SimulationAfter(f32 dt) override { Tick(dt); }

    // The owning player and pool entry (set by the player's pool at construction).
    void SetOwner(CSoundPlayer* player, SEmitterEntry* entry)
    {
        m_player = player;
        m_poolEntry = entry;
    }
    CSoundPlayer* GetPlayer() const { return m_player; }
    SEmitterEntry* GetPoolEntry() const { return m_poolEntry; }
    // A portal-occlusion request: a record whose first 32-bit word is its active flag (null: none).
    void SetOcclusionRequest(const u32* request) { m_occlusionRequest = request; }
    const u32* GetOcclusionRequest() const { return m_occlusionRequest; }
    CArray<SSoundEntry*>& Sounds() { return m_sounds; }
    const CArray<CVector3>& ExtraPositions() const { return m_extraPositions; }
    f32 GetOcclusion() const { return m_occlusion; }
    f32 GetObstruction() const { return m_obstruction; }
    f32 GetPortalBend() const { return m_portalBend; }
    void SetPortalBend(f32 bend) { m_portalBend = bend; }
    f32 GetSendScale() const { return m_sendScale; }
    i32 GetListenerMask() const { return m_listenerMask; }
    i32 GetMultiPosition() const { return m_multiPosition; }
    u32 GetEngineObjectId() const { return m_engineObjectId; }

protected:
    CSoundPlayer* m_player = nullptr;
    SEmitterEntry* m_poolEntry = nullptr;
    const u32* m_occlusionRequest = nullptr;
    CArray<CVector3> m_extraPositions;
    CArray<SSoundEntry*> m_sounds;
    CArray<u32> m_listenerSwitchGroups;
    CArray<u32> m_switches;
    f32 m_occlusion = 0.0f;
    f32 m_obstruction = 0.0f;
    f32 m_portalBend = 1.0f;
    f32 m_sendScale = 1.0f;
    i32 m_listenerMask = -1;
    i32 m_portalPropagation = 0;
    i32 m_multiPosition = 0;
    u32 m_engineObjectId = kNoEngineObject;
};
} // namespace NZyrEngine
