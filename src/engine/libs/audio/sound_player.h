#pragma once

#include "audio/sound_emitter.h"
#include "audio/sound_level_source.h"
#include "audio/sound_pool.h"
#include "base/types.h"
#include "containers/array.h"
#include "containers/presence_tagged.h"
#include "containers/presence_type.h"

#include <atomic>

namespace NZyrEngine
{
class CAudioShape;
class CLevel;
class CNode;
class CSound;
class CSoundListener;
class CSoundListenerLocator;
class CSoundPortal;
class CSoundStructure;
class CSoundVolume;

using SListenerEntry = TSoundPoolEntry<CSoundListener>;
using SLocatorEntry = TSoundPoolEntry<CSoundListenerLocator>;

// The settings record of Init: bit 2 (0x4) or bit 3 (0x8) chooses the panning (speakers when 0x4 is set, else
// headphones); bits 0 and 1 are the back-end's.
struct SSoundPlayerSettings
{
    u32 flags = 0;
};

// Where PlayAt puts the emitter: rotation quaternion and position.
struct SSoundPlacement
{
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 position = {0.0f, 0.0f, 0.0f};
};

// The emitter a ray request is for: the emitter and whether the reference still holds.
struct SRayEmitterRef
{
    CSoundEmitter* emitter = nullptr;
    u32 valid = 0;
};

// A request of an acoustic ray query: a surface probe (kind 0) finds the nearest surface along up to six rays and
// gives the emitter that surface's acoustic switch; an occlusion test (kind 1) blocks the emitter when the path
// between the origins of rays 0 and 1 is blocked both ways. Other kinds cast nothing.
struct SRayRequest
{
    static constexpr u64 kMaxRays = 6;
    static constexpr u32 kKindSurfaceProbe = 0;
    static constexpr u32 kKindOcclusion = 1;

    SAcousticRay rays[kMaxRays];
    u64 rayCount = 0;
    f32 maxDistance = 0.0f;
    SRayEmitterRef* emitterRef = nullptr;
    u32 eventId = 0;
    u32 kind = 0;
    u32 propertySelector = 0;
    void (*callback)(void* userData, SRayRequest* request) = nullptr;
    void* userData = nullptr;
    SAcousticHit nearestHit;
    SPresenceHandle hitLevelHandle;
    CLevel* hitLevel = nullptr;
    u64 hitRay = 0;
    u32 done = 0;
    u32 active = 0;
};

// A ring queue of ray requests with storage for 256, allocated once.
struct SRayQueue
{
    static constexpr u64 kCapacity = 256;

    CAllocator* allocator = nullptr;
    SRayRequest* buffer = nullptr;
    u64 count = 0;
    u64 capacity = 0;
    u32 oldest = 0;
};

// A registered level: its handle, the level and the pool entries of the emitters playing its sound sources with
// the acquisition count each had when it was taken (a later user of the same entry is not released).
struct SLevelEmitter
{
    SEmitterEntry* entry = nullptr;
    u64 acquisition = 0;
};
struct SLevelRecord
{
    SPresenceHandle handle;
    CLevel* level = nullptr;
    CArray<SLevelEmitter> emitters;
};

// The engine's sound front end. It owns fixed pools of 256 sounds, 1,024
// emitters, 8 listeners and 8 listener locators made once at construction,
// the acoustic structures of the registered levels, eight ambient emitters and
// two queues of acoustic ray requests, and runs the per-frame update. Users
// take pooled objects and give them back; a full pool gives up the object held
// longest. Every global sound operation has a neutral default here (setters
// do nothing, volumes read 1.0); a back-end's subclass, made in place of this
// class through the factory registry, gives them their meaning.
//
// The four pools share one process-wide spin lock. Update, level
// registration, the ray queues and the settings take no lock: they run on the
// main loop, never at the same time as each other or as pool operations on
// the same objects.
class CSoundPlayer : public CPresenceTagged
{
    ZYR_PRESENCE_TYPE(CSoundPlayer, CPresenceTagged, true, "CSoundPlayer")

    static constexpr u64 kSoundPoolSize = 256;
    static constexpr u64 kEmitterPoolSize = 1024;
    static constexpr u64 kListenerPoolSize = 8;
    static constexpr u64 kLocatorPoolSize = 8;
    static constexpr u64 kAmbientEmitterCount = 8;
    // Init flags: choose the panning (0x4 | 0x8), speakers (0x4).
    static constexpr u32 kInitSpeakers = 0x4;
    static constexpr u32 kInitHeadphones = 0x8;
    // State word: paused.
    static constexpr u32 kStatePaused = 0x1;

    // The pools with their objects made through the factory registry (so a back-end's classes when installed),
    // empty lists, the ray queues' storage; not paused, speaker panning.
    explicit CSoundPlayer(const CPresenceInit& init = GetInit());
    // Stops and destroys every pooled object, then frees the lists and queues.
    ~CSoundPlayer() override;

    // Virtual operations with their neutral defaults.
    virtual void ApplyPanningRule();
    // Applies the panning bits of settings; 0 or a back-end's error.
    virtual ErrCode Init(const SSoundPlayerSettings& settings);
    // Takes the eight ambient emitters and sets them up; 0 or an error.
    virtual ErrCode CreateAmbientEmitters();
    // Gives every pooled object back; 0 or an error (the engine deletes the player only on 0).
    virtual ErrCode Shutdown();
    // Chooses the content variant (language) of voiced sounds.
    virtual void SetContentVariant(u32 index);
    // The per-frame step (frame time in seconds, not used here); 0 or an error.
    virtual ErrCode Update(f32 seconds);
    virtual ErrCode Render();
    virtual u32 PostEvent(u32 eventId);
    // Pause and resume set and clear the paused bit (a back-end also posts the event).
    virtual void Pause(u32 eventId);
    virtual void Resume(u32 eventId);
    virtual SSoundEntry* PlayGlobal(u32 eventId, f32 fadeSeconds, u32 a, u32 b, u32 c);
    virtual u64 GetGlobalSoundCount();
    // Plays the event on a pooled auto-detaching emitter placed under parent; null (nothing taken) without a
    // parent, null when no sound could be made. *outEmitter (when given) receives the emitter.
    virtual SSoundEntry* PlayAt(u32 eventId, const SSoundPlacement& placement, CNode* parent,
                                CSoundEmitter** outEmitter, u32 listenerMask);
    virtual bool SetState(u32 group, u32 state);
    virtual void GetState(u32* state, u32 group);
    virtual bool SetGlobalParameter(u32 parameter, f32 value, f32 rampSeconds);
    virtual bool ResetGlobalParameter(u32 parameter, f32 rampSeconds);
    virtual bool TryPostEvent(u32 eventId);
    virtual bool SetGlobalSwitch(u32 group, u32 state);
    virtual void GetGlobalSwitch(u32* state, u32 group);
    virtual bool ResetGlobalSwitch(u32 group);
    virtual bool SetGlobalEmitterParameter(u32 parameter, f32 value, f32 rampSeconds);
    virtual bool ResetGlobalEmitterParameter(u32 parameter, f32 rampSeconds);
    virtual bool PostGlobalTrigger(u32 trigger);
    // Plays a non-positioned event from a start offset in ms.
    virtual i32 PostGlobalEvent(u32 eventId, u32 startOffsetMs);
    // The four volumes and the volume scale, 0..1; the getters read 1.0 here.
    virtual void SetMasterVolume(f32 volume);
    virtual f32 GetMasterVolume();
    virtual void SetMusicVolume(f32 volume);
    virtual f32 GetMusicVolume();
    virtual void SetFxVolume(f32 volume);
    virtual f32 GetFxVolume();
    virtual void SetVoiceVolume(f32 volume);
    virtual f32 GetVoiceVolume();
    virtual void SetVolumeScale(f32 scale);
    virtual f32 GetVolumeScale();
    // Speaker panning again.
    virtual void ResetAudioSettings();
    virtual bool IsParameterWatchValid(SParameterWatch watch);
    // Writes the watch of a parameter of an object (the invalid watch here).
    virtual void WatchParameter(SParameterWatch* out, u32 parameter, u32 objectId);
    virtual void UnwatchParameter(SParameterWatch watch);
    virtual bool GetWatchedParameter(SParameterWatch watch, f32* value);

    // Pools: take an object (the one held longest is taken back when the pool is full) and give it back.
    SSoundEntry* AcquireSound();
    SEmitterEntry* AcquireEmitter();
    SListenerEntry* AcquireListener();
    SLocatorEntry* AcquireLocator();
    void ReleaseSoundEntry(SSoundEntry* entry);
    void ReleaseEmitterEntry(SEmitterEntry* entry);
    void ReleaseListenerEntry(SListenerEntry* entry);
    void ReleaseLocatorEntry(SLocatorEntry* entry);
    // Releases the active entry of emitter; nothing for null or an emitter that is not active.
    void ReleaseEmitter(CSoundEmitter* emitter);
    // Take an object out of the active lists, keeping the others' order; unlisted objects are ignored.
    void RemoveActiveEmitter(CSoundEmitter* emitter);
    void RemoveActiveListener(CSoundListener* listener);
    void RemoveActiveLocator(CSoundListenerLocator* locator);
    void ReleaseAllSounds();
    void ReleaseAllEmitters();
    void ReleaseAllListeners();
    void ReleaseAllLocators();
    // Adds a shape to the shapes told of every listener taken and given back (it serves the active listeners at
    // once); RemoveAudioShape takes it out. Shapes remove themselves when destroyed.
    void AddAudioShape(CAudioShape* shape);
    void RemoveAudioShape(CAudioShape* shape);

    // Frame update steps.
    void ReleaseFinishedObjects();
    void AssignStructures();
    void RejoinAllStructures(u32 force);
    void UpdateStructures();
    // The ambient emitter playing the event (1), else the first one without sounds (0; null when all are busy).
    u32 FindAmbientEmitter(u32 eventId, CSoundEmitter** out);
    // Gives every active and ambient emitter the volume's switch states for the groups it follows.
    void ApplyVolumeSwitches(CSoundVolume* volume);
    // Sets Portal_Progression on every active and ambient emitter that follows Environment_Type.
    void SetPortalProgression(f32 value);

    // Level registration.
    void AddLevel(CLevel* level);
    void RemoveLevel(CLevel* level);
    // Orders volume pointers by descending priority (not stable).
    static void SortVolumesByPriority(CSoundVolume** volumes, u64 count);

    // Acoustic rays: queue a request (false when the queue is full), process a queue within a budget of rays (-1:
    // no limit), cast one world-space ray against every registered level.
    static bool QueueRayRequest(SRayQueue* queue, const SRayRequest& request);
    u64 ProcessRayQueue(SRayQueue* queue, u64 budget);
    bool CastRay(const SAcousticRay& ray, SAcousticHit* hit, SPresenceHandle* hitLevelHandle, CLevel** hitLevel,
                 f32 maxDistance);

    // Lists and queues.
    TSoundPool<CSound>& SoundPool() { return m_sounds; }
    TSoundPool<CSoundEmitter>& EmitterPool() { return m_emitters; }
    TSoundPool<CSoundListener>& ListenerPool() { return m_listeners; }
    TSoundPool<CSoundListenerLocator>& LocatorPool() { return m_locators; }
    CArray<CSoundEmitter*>& ActiveEmitters() { return m_activeEmitters; }
    CArray<CSoundListener*>& ActiveListeners() { return m_activeListeners; }
    CArray<CSoundListenerLocator*>& ActiveLocators() { return m_activeLocators; }
    CArray<SEmitterEntry*>& AmbientEmitters() { return m_ambientEmitters; }
    CArray<CSoundVolume*>& Volumes() { return m_volumes; }
    CArray<CSoundPortal*>& Portals() { return m_portals; }
    CArray<SLevelRecord>& Levels() { return m_levels; }
    SRayQueue& NormalRayQueue() { return m_normalRays; }
    SRayQueue& PriorityRayQueue() { return m_priorityRays; }
    u32 GetStateWord() const { return m_state; }
    u32 GetSpeakerFlag() const { return m_speakers; }
    u32 GetCameraCutFrames() const { return m_cameraCutFrames; }
    // Times an emitter entry was taken (a per-entry count, so a level can tell its own use from a later one).
    u64 GetAcquisitionCount(const SEmitterEntry* entry) const;

    // The process-wide lock word of the four pools.
    static std::atomic<u32>* GetPoolLock();

protected:
    u32 m_state = 0;
    u32 m_speakers = 1;

private:
    template <class T> TSoundPoolEntry<T>* TakeEntry(TSoundPool<T>* pool);
    void AddLevelStructures(CLevel* level);
    void RemoveLevelStructures(CLevel* level);
    void StartLevelSounds(SLevelRecord* record);
    void ReleaseLevelEmitters(SLevelRecord* record);
    void ConnectPortalSide(CSoundPortal* portal, bool front);
    void ProcessRayRequest(SRayRequest* request, u64* rays);

    TSoundPool<CSound> m_sounds;
    TSoundPool<CSoundEmitter> m_emitters;
    TSoundPool<CSoundListener> m_listeners;
    TSoundPool<CSoundListenerLocator> m_locators;
    CArray<u64> m_emitterAcquisitions;
    SRayQueue m_normalRays;
    SRayQueue m_priorityRays;
    CArray<CSoundListener*> m_activeListeners;
    CArray<CSoundListenerLocator*> m_activeLocators;
    CArray<CAudioShape*> m_audioShapes;
    CArray<CSoundEmitter*> m_activeEmitters;
    CArray<SEmitterEntry*> m_ambientEmitters;
    CArray<CSoundVolume*> m_volumes;
    CArray<CSoundPortal*> m_portals;
    CArray<SLevelRecord> m_levels;
    u32 m_cameraCutFrames = 0;
};

// The sound player the engine made, null when none; listeners and locators leave its lists when destroyed.
CSoundPlayer* GetCurrentSoundPlayer();
// Publishes the engine's player (null clears it).
void SetCurrentSoundPlayer(CSoundPlayer* player);
} // namespace NZyrEngine
