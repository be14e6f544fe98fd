#pragma once

#include "audio/sound_object.h"
#include "base/types.h"
#include "nodes/scene_interfaces.h"

namespace NZyrEngine
{
// What listeners and listener locators share: a position that replaces the
// scene position while sound flag 0x4 is set.
class CSoundEar
{
public:
    // The override position (world units).
    void SetOverridePosition(const CVector3& position) { m_overridePosition = position; }
    const CVector3& GetOverridePosition() const { return m_overridePosition; }

protected:
    CVector3 m_overridePosition = {0.0f, 0.0f, 0.0f};
};

// The ear a back-end renders for: its position (and in a sound-engine back-end
// its orientation) goes to the sound engine each frame. Listeners are pooled
// by the sound player and registered in the scene's listener table.
class CSoundListener : public CSoundObject, public CSoundEar, public ISceneSoundListener
{
    ZYR_PRESENCE_TYPE(CSoundListener, CSoundObject, false, "CSoundListener")

    explicit CSoundListener(const CPresenceInit& init = GetInit());
    // Leaves the engine's player's listener list.
    ~CSoundListener() override;

    // An entry in the scene's listener table (kind 2).
    SSceneSlot AcquireSceneSlot() override;
    // Marks the node as not owned by its parent; the sound flags are kept (an override stays in force).
    void Activate() override;
    // The object's Deactivate, then leaves the player's listener list.
    void Deactivate() override;
    // The override position while flag 0x4 is set, else the position copy; read at every call.
    const CVector3* GetPosition() const override;

    // The back-end's listener index, -1 when none.
    virtual i32 GetListenerIndex();
    // UpdateListenerPosition (a back-end then sends the transform); dt in seconds.
    virtual void UpdateListener(f32 dt);

    // Position copy from the scene, replaced by the override position while flag 0x4 is set.
    void UpdateListenerPosition();

    CNode3D* GetSceneNode() override { return this; }
    void SimulationAfter(f32 dt) override { UpdateListener(dt); }
    void ListenerSimulationAfter(f32) override { UpdateListenerPosition(); }
};

// The point the acoustic structures take as the listener's place (usually the
// controlled character while the listener follows the camera). The sound
// player places locators in volumes and portals like emitters.
class CSoundListenerLocator : public CSoundObject, public CSoundEar, public ISceneSoundListener
{
    ZYR_PRESENCE_TYPE(CSoundListenerLocator, CSoundObject, false, "CSoundListenerLocator")

    // A locator named "ListenerLocator".
    explicit CSoundListenerLocator(const CPresenceInit& init = GetInit());
    // Leaves the engine's player's locator list.
    ~CSoundListenerLocator() override;

    // An entry in the scene's listener-locator table (kind 3).
    SSceneSlot AcquireSceneSlot() override;
    // Clears the sound flags and marks the node as not owned by its parent.
    void Activate() override;
    // The object's Deactivate, then leaves the player's locator list.
    void Deactivate() override;
    // As the listener's.
    const CVector3* GetPosition() const override;

    // Position copy from the scene, replaced by the override position while flag 0x4 is set.
    void UpdateListenerPosition();

    CNode3D* GetSceneNode() override { return this; }
    void SimulationAfter(f32) override { UpdateListenerPosition(); }
    void ListenerSimulationAfter(f32) override { UpdateListenerPosition(); }
};
} // namespace NZyrEngine
