#pragma once

#include "audio/sound_emitter.h"
#include "engine/soundengine/core/listener.h"
#include "numerics/matrix.h"

namespace NZyrEngine
{
// The sound-engine position record of a world matrix (rows: x axis, y axis, z axis, position): engine space and
// sound-engine space differ in the sign of x, so x of the position and of the front (the z axis, normalised when
// normalise is set) is negated.
AuEmitterPosition AuralPositionFromMatrix(const CMatrix34& world, bool normalise);

// The emitter of the sound-engine back-end: one sound-engine game object under an id from the host, told of the
// node's position every frame, with switches, triggers, parameters, aux sends, obstruction and occlusion, active
// listeners and one-shot events on it. Its sounds whose end the sound engine reported are finished at its Tick, on
// the main thread.
class CAuralSoundEmitter : public CSoundEmitter
{
    ZYR_PRESENCE_TYPE(CAuralSoundEmitter, CSoundEmitter, false, "CAuralSoundEmitter")

    explicit CAuralSoundEmitter(const CPresenceInit& init = GetInit());

    void Deactivate() override;
    void RefreshTransform() override;
    // The generic set-up, then a new sound-engine object heard by the listeners of mask.
    void Setup(const char* name, i32 autoDetach, i32 listenerMask) override;
    // A new object heard only by listener 7, the player's non-spatialized one.
    void SetupDefault() override;
    // Submits the node's world position, then the generic tick.
    void Tick(f32 dt) override;
    // Finishes the sounds whose end the sound engine reported, then the generic bookkeeping.
    void UpdateSounds() override;
    bool SetSwitch(u32 group, u32 state) override;
    void GetSwitch(u32* state, u32 group) override;
    bool ResetSwitch(u32 group) override;
    bool PostTrigger(u32 trigger) override;
    bool SetParameter(u32 parameter, f32 value, f32 fadeSeconds) override;
    bool ResetParameter(u32 parameter, f32 fadeSeconds) override;
    bool SetAuxSends(const CArray<SAuxSend>& sends, i32 useAlternate) override;
    bool SetAuxSendValues(const CArray<SAuxSendValue>& sends) override;
    bool ClearAuxSends() override;
    bool SetObstructionOcclusion(f32 obstruction, f32 occlusion) override;
    bool SetAmbienceLevel(f32 level) override;
    bool SetActiveListeners(u32 mask) override;
    // Posts the event on the object (end-of-event flag, no callback): true when nothing was started.
    bool PostOneShot(u32 eventId, u32 startOffsetMs) override;
    // Releasing the last sound of an earlier set-up also lets its sound-engine object go.
    void ReleaseSound(SSoundEntry* entry) override;
    void ReleaseAllSounds() override;
    // Sends the position (or the extra positions) of a world matrix to the sound engine.
    virtual void SubmitTransform(const CMatrix34& world);

    // Switch calls that reached the sound engine (the list spares repeated states).
    u32 SwitchCallCount() const { return m_switchCalls; }

    // The object of an earlier set-up still used by that set-up's sounds (-1 when none).
    u32 RetiredObject() const { return m_retiredObject; }

private:
    void RegisterObject(i32 listenerMask);
    // A new set-up: the current object goes at once when no sound uses it, else once its sounds are released.
    void RetireObject();
    void UnregisterRetired();
    // The position in the flattened (group, state) list of group, or where it would be inserted.
    u64 FindSwitch(u32 group, bool* found) const;

    u32 m_switchCalls = 0;
    u32 m_retiredObject = kNoEngineObject;
};
} // namespace NZyrEngine
