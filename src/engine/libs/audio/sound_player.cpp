// The sound player's pools and its global operations. Taking an object: under the pools' lock, unlink the free
// head and push it on the active list; when no entry is free, the lock is dropped, the entry held longest is
// released (stopped or deactivated) with the single-entry release and the lock taken again; because another thread
// may take the freed entry in between, the take is retried until an entry is had. A release of an entry that is
// no longer in use does nothing, so two threads that both pick the same longest-held entry release it once.
#include "audio/sound_player.h"

#include "audio/audio_shape.h"
#include "audio/sound.h"
#include "audio/sound_listener.h"
#include "audio/sound_volume.h"
#include "containers/error.h"
#include "memory/allocator_set.h"
#include "os/scoped_handles.h"
#include "resource/factory_registry.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CSoundPlayer)

namespace
{
// Guards the four pools' free and active lists and the entries' inUse flags. It belongs to the
// process, not to one player, so pool work of any two players excludes each other.
std::atomic<u32> g_poolLock{0};
// The release store and acquire load pair up: a thread that reads the pointer also sees the writes
// made before it was published.
std::atomic<CSoundPlayer*> g_currentPlayer{nullptr};

// A pooled object made by the registry's head factory for (category, T), or as T itself when none is registered.
template <class T> T* MakePooled(CSymbol64 category)
{
    if (CFactoryRegistry* registry = GetFactoryRegistry())
    {
        if (CPresence* made = registry->Create(category, T::kTypeSymbol))
        {
            // The registry hands back a plain CPresence, so the kind is checked before the cast.
            // An object of another kind is destroyed and the plain T below is used instead.
            if (made->IsKindOf(category, T::kTypeSymbol))
                return static_cast<T*>(made);
            DestroyPresence(made);
        }
    }
    return NewPresence<T>();
}

// Gives a pool count entries and makes their objects; entries whose object could not be made are left out.
template <class T> void BuildPool(TSoundPool<T>* pool, u64 count, CSymbol64 category)
{
    // On failure the error is reported and the function returns before any object is made or any
    // entry linked free.
    if (!pool->Reserve(count))
    {
        ReportError(ZYR_RAISE(kCodeError, "Sound player: no memory for a pool of %llu entries",
                              static_cast<unsigned long long>(count)));
        return;
    }
    CArray<TSoundPoolEntry<T>>& entries = pool->Entries();
    // The index moves on only when an object was made, because removal puts the next entry into
    // the same slot. With 8 entries and a failure at i = 3, the count drops to 7 and slot 3 is
    // tried again with the former entry 4.
    for (u64 i = 0; i < entries.Count();)
    {
        entries[i].object = MakePooled<T>(category);
        if (entries[i].object == nullptr)
            entries.RemoveAt(i);
        else
            ++i;
    }
    // Linking comes after the removals: entries are chained by address, and removing one shifts
    // the later ones, which would leave earlier links pointing at the wrong entries.
    pool->LinkAllFree();
}

template <class T> void DestroyPool(TSoundPool<T>* pool)
{
    for (TSoundPoolEntry<T>& entry : pool->Entries())
    {
        DestroyPresence(entry.object);
        entry.object = nullptr;
    }
    pool->Entries().Free();
}

// Removes the first match only, so an object listed twice stays listed once. The pointer is
// compared but not followed, so null or an unlisted object changes nothing.
template <class T> void RemoveListed(CArray<T*>* list, T* object)
{
    for (u64 i = 0; i < list->Count(); ++i)
    {
        if ((*list)[i] == object)
        {
            list->RemoveAt(i);
            return;
        }
    }
}

void InitRayQueue(SRayQueue* queue)
{
    // The allocator is kept so that FreeRayQueue returns the storage to the one it came from. The
    // fields are set to an empty queue first, so each early return below leaves a null buffer with
    // capacity 0.
    queue->allocator = GetCurrentAllocator();
    queue->count = 0;
    queue->oldest = 0;
    queue->capacity = 0;
    queue->buffer = nullptr;
    if (queue->allocator == nullptr)
        return;
    void* memory = queue->allocator->Allocate(sizeof(SRayRequest) * SRayQueue::kCapacity);
    if (memory == nullptr)
        return;
    queue->buffer = static_cast<SRayRequest*>(memory);
    // The memory is raw, so each of the 256 requests is constructed in place before the capacity
    // is raised from 0 to announce the slots.
    for (u64 i = 0; i < SRayQueue::kCapacity; ++i)
        new (&queue->buffer[i]) SRayRequest();
    queue->capacity = SRayQueue::kCapacity;
}

void FreeRayQueue(SRayQueue* queue)
{
    // A non-null buffer implies a non-null allocator, since InitRayQueue allocates only through
    // one. Clearing the pointer makes a second call harmless.
    if (queue->buffer != nullptr)
        queue->allocator->Free(queue->buffer);
    queue->buffer = nullptr;
    queue->capacity = queue->count = 0;
}
} // namespace

CSoundPlayer* GetCurrentSoundPlayer()
{
    return g_currentPlayer.load(std::memory_order_acquire);
}

void SetCurrentSoundPlayer(CSoundPlayer* player)
{
    g_currentPlayer.store(player, std::memory_order_release);
}

std::atomic<u32>* CSoundPlayer::GetPoolLock()
{
    return &g_poolLock;
}

CSoundPlayer::CSoundPlayer(const CPresenceInit& init) : CPresenceTagged(init)
{
    BuildPool(&m_sounds, kSoundPoolSize, CPresenceTagged::kTypeSymbol);
    BuildPool(&m_emitters, kEmitterPoolSize, CNode3D::kTypeSymbol);
    // Each emitter keeps the address of its own entry, so the entry array must not grow, shrink or
    // move after this point.
    for (SEmitterEntry& entry : m_emitters.Entries())
        entry.object->SetOwner(this, &entry);
    // Sized by the entries really built, not by kEmitterPoolSize, because BuildPool drops entries
    // without an object. If 2 of 1,024 fail, there are 1,022 counts for indices 0 to 1021.
    m_emitterAcquisitions.Reset(m_emitters.Entries().Count());
    for (u64& count : m_emitterAcquisitions)
        count = 0;
    BuildPool(&m_listeners, kListenerPoolSize, CNode3D::kTypeSymbol);
    BuildPool(&m_locators, kLocatorPoolSize, CNode3D::kTypeSymbol);
    InitRayQueue(&m_normalRays);
    InitRayQueue(&m_priorityRays);
}

CSoundPlayer::~CSoundPlayer()
{
    // Walks all entries, free ones included, not just the active list. Sounds are stopped and
    // destroyed before the emitters are touched.
    for (SSoundEntry& entry : m_sounds.Entries())
        entry.object->StopPlaying(0.0f, 0);
    DestroyPool(&m_sounds);
    for (SEmitterEntry& entry : m_emitters.Entries())
    {
        // The owner is cleared after Deactivate, so the emitter still has its player and entry
        // during that call, and before DestroyPool, so it no longer refers to them when it is
        // destroyed.
        entry.object->Deactivate();
        entry.object->SetOwner(nullptr, nullptr);
    }
    DestroyPool(&m_emitters);
    DestroyPool(&m_listeners);
    DestroyPool(&m_locators);
    FreeRayQueue(&m_normalRays);
    FreeRayQueue(&m_priorityRays);
    // Clears the published pointer only when it is this player; another one published in the
    // meantime stays.
    if (GetCurrentSoundPlayer() == this)
        SetCurrentSoundPlayer(nullptr);
}

void CSoundPlayer::ApplyPanningRule() {}

ErrCode CSoundPlayer::Init(const SSoundPlayerSettings& settings)
{
    // With neither bit set the earlier choice stays. Flags 0x4 give 1, 0x8 gives 0, and 0xC gives
    // 1 because the speaker bit wins.
    if ((settings.flags & (kInitSpeakers | kInitHeadphones)) != 0)
        m_speakers = (settings.flags & kInitSpeakers) != 0 ? 1 : 0;
    return kOk;
}

ErrCode CSoundPlayer::CreateAmbientEmitters()
{
    for (u64 i = 0; i < kAmbientEmitterCount; ++i)
    {
        // Null means the emitter pool has no entries at all; the loop then stops and the list
        // holds fewer than eight, still with kOk.
        SEmitterEntry* entry = AcquireEmitter();
        if (entry == nullptr)
            break;
        m_ambientEmitters.Add(entry);
        entry->object->SetupDefault();
    }
    return kOk;
}

ErrCode CSoundPlayer::Shutdown()
{
    // Each call takes the pool lock itself, so Shutdown must be called without it. The objects go
    // back to their pools and live on until the destructor.
    ReleaseAllSounds();
    ReleaseAllEmitters();
    ReleaseAllListeners();
    ReleaseAllLocators();
    return kOk;
}

void CSoundPlayer::SetContentVariant(u32) {}

ErrCode CSoundPlayer::Update(f32)
{
    ReleaseFinishedObjects();
    AssignStructures();
    RejoinAllStructures(0);
    UpdateStructures();
    // A budget of ~0 is the "no limit" value, so the priority queue is not held back by a ray
    // count.
    const u64 rays = ProcessRayQueue(&m_priorityRays, ~0ull);
    // Normal requests get a budget of one ray, and only in a frame where the priority queue cast
    // none: a result of 0 gives budget 1, a result of 4 gives budget 0.
    ProcessRayQueue(&m_normalRays, rays == 0 ? 1 : 0);
    return kOk;
}

ErrCode CSoundPlayer::Render()
{
    return kOk;
}

u32 CSoundPlayer::PostEvent(u32)
{
    return 0;
}

void CSoundPlayer::Pause(u32)
{
    // Pausing is one bit, not a count: after two calls of Pause, a single Resume clears it. The
    // other bits of the state word are kept.
    m_state |= kStatePaused;
}

void CSoundPlayer::Resume(u32)
{
    m_state &= ~kStatePaused;
}

SSoundEntry* CSoundPlayer::PlayGlobal(u32, f32, u32, u32, u32)
{
    return nullptr;
}

u64 CSoundPlayer::GetGlobalSoundCount()
{
    return 0;
}

SSoundEntry* CSoundPlayer::PlayAt(u32 eventId, const SSoundPlacement& placement, CNode* parent,
                                  CSoundEmitter** outEmitter, u32 listenerMask)
{
    if (parent == nullptr)
        return nullptr;
    CAllocatorScope allocatorScope(GetStandardAllocator(0));
    // Both early returns leave *outEmitter unwritten, so the caller should preset it.
    SEmitterEntry* entry = AcquireEmitter();
    if (entry == nullptr)
        return nullptr;
    CSoundEmitter* emitter = entry->object;
    emitter->Setup(nullptr, 1, static_cast<i32>(listenerMask));
    emitter->SetPosition(placement.position);
    emitter->SetRotation(placement.rotation);
    emitter->SetParent(parent);
    SSoundEntry* sound = emitter->CreateSound(eventId, 1);
    // Started last, when the emitter already has its position, rotation and parent.
    if (sound != nullptr)
        sound->object->Start(0.0f, 1, 0, 0);
    // Written even when no sound was made: the emitter was taken all the same, and the result
    // alone does not tell the caller that.
    if (outEmitter != nullptr)
        *outEmitter = emitter;
    return sound;
}

bool CSoundPlayer::SetState(u32, u32)
{
    return false;
}

void CSoundPlayer::GetState(u32* state, u32)
{
    *state = 0;
}

bool CSoundPlayer::SetGlobalParameter(u32, f32, f32)
{
    return false;
}

bool CSoundPlayer::ResetGlobalParameter(u32, f32)
{
    return false;
}

bool CSoundPlayer::TryPostEvent(u32)
{
    return false;
}

bool CSoundPlayer::SetGlobalSwitch(u32, u32)
{
    return false;
}

void CSoundPlayer::GetGlobalSwitch(u32* state, u32)
{
    *state = 0;
}

bool CSoundPlayer::ResetGlobalSwitch(u32)
{
    return false;
}

bool CSoundPlayer::SetGlobalEmitterParameter(u32, f32, f32)
{
    return false;
}

bool CSoundPlayer::ResetGlobalEmitterParameter(u32, f32)
{
    return false;
}

bool CSoundPlayer::PostGlobalTrigger(u32)
{
    return false;
}

i32 CSoundPlayer::PostGlobalEvent(u32, u32)
{
    return 0;
}

void CSoundPlayer::SetMasterVolume(f32) {}

f32 CSoundPlayer::GetMasterVolume()
{
    return 1.0f;
}

void CSoundPlayer::SetMusicVolume(f32) {}

f32 CSoundPlayer::GetMusicVolume()
{
    return 1.0f;
}

void CSoundPlayer::SetFxVolume(f32) {}

f32 CSoundPlayer::GetFxVolume()
{
    return 1.0f;
}

void CSoundPlayer::SetVoiceVolume(f32) {}

f32 CSoundPlayer::GetVoiceVolume()
{
    return 1.0f;
}

void CSoundPlayer::SetVolumeScale(f32) {}

f32 CSoundPlayer::GetVolumeScale()
{
    return 1.0f;
}

void CSoundPlayer::ResetAudioSettings()
{
    m_speakers = 1;
}

bool CSoundPlayer::IsParameterWatchValid(SParameterWatch)
{
    return false;
}

// Always writes the output, so the caller never reads an unset watch; out must not be null.
void CSoundPlayer::WatchParameter(SParameterWatch* out, u32, u32)
{
    *out = SParameterWatch{};
}

void CSoundPlayer::UnwatchParameter(SParameterWatch) {}

// The value is left untouched, so the caller must test the result before reading it.
bool CSoundPlayer::GetWatchedParameter(SParameterWatch, f32*)
{
    return false;
}

// Must be called with the pool lock held, and returns with it held. With all 256 sounds active,
// the next request finds no free entry, releases the active tail and takes the freed entry on the
// following pass.
template <class T> TSoundPoolEntry<T>* CSoundPlayer::TakeEntry(TSoundPool<T>* pool)
{
    for (;;)
    {
        if (TSoundPoolEntry<T>* entry = pool->TakeFree())
            return entry;
        TSoundPoolEntry<T>* oldest = pool->ActiveTail();
        // No free and no active entry means the pool was built empty, so waiting or retrying could
        // not help.
        if (oldest == nullptr)
            return nullptr;
        // Drops the lock until the end of this pass, because the release functions take it
        // themselves. It is held again before the next TakeFree.
        CSpinLockScope unlocked(&g_poolLock, CSpinLockScope::kUnlock);
        // The release is chosen at compile time from the pool's type; the last branch serves the
        // locators.
        if constexpr (std::is_same_v<T, CSound>)
            ReleaseSoundEntry(oldest);
        else if constexpr (std::is_same_v<T, CSoundEmitter>)
            ReleaseEmitterEntry(oldest);
        else if constexpr (std::is_same_v<T, CSoundListener>)
            ReleaseListenerEntry(oldest);
        else
            ReleaseLocatorEntry(oldest);
    }
}

SSoundEntry* CSoundPlayer::AcquireSound()
{
    CSpinLockScope lock(&g_poolLock);
    return TakeEntry(&m_sounds);
}

SEmitterEntry* CSoundPlayer::AcquireEmitter()
{
    CSpinLockScope lock(&g_poolLock);
    SEmitterEntry* entry = TakeEntry(&m_emitters);
    if (entry == nullptr)
        return nullptr;
    // The active list and the count change under the same lock as the take, so no other thread can
    // take or release the entry between these steps.
    m_activeEmitters.Add(entry->object);
    entry->object->SetFlags(CNode::kFlagNotOwned);
    // The entry's offset in the array is its index. The count rises on each take: a holder that
    // noted 5 and later reads 6 knows the entry has passed to another user.
    ++m_emitterAcquisitions[static_cast<u64>(entry - m_emitters.Entries().Data())];
    return entry;
}

SListenerEntry* CSoundPlayer::AcquireListener()
{
    CSpinLockScope lock(&g_poolLock);
    SListenerEntry* entry = TakeEntry(&m_listeners);
    if (entry == nullptr)
        return nullptr;
    CSoundListener* listener = entry->object;
    listener->Activate();
    m_activeListeners.Add(listener);
    listener->SetFlags(CNode::kFlagNotOwned);
    // The shapes take their emitters from the pools, which takes the lock: they are told after it is released.
    lock.End();
    for (CAudioShape* shape : m_audioShapes)
        shape->AddListener(listener);
    return entry;
}

SLocatorEntry* CSoundPlayer::AcquireLocator()
{
    CSpinLockScope lock(&g_poolLock);
    SLocatorEntry* entry = TakeEntry(&m_locators);
    if (entry == nullptr)
        return nullptr;
    entry->object->Activate();
    m_activeLocators.Add(entry->object);
    entry->object->SetFlags(CNode::kFlagNotOwned);
    return entry;
}

u64 CSoundPlayer::GetAcquisitionCount(const SEmitterEntry* entry) const
{
    // The cast is needed because Entries() has no const form; nothing is changed through it.
    const SEmitterEntry* first = const_cast<CSoundPlayer*>(this)->m_emitters.Entries().Data();
    const u64 index = static_cast<u64>(entry - first);
    // An index beyond the counts reads as 0 instead of reaching outside the array.
    return index < m_emitterAcquisitions.Count() ? m_emitterAcquisitions[index] : 0;
}

void CSoundPlayer::ReleaseSoundEntry(SSoundEntry* entry)
{
    if (entry == nullptr)
        return;
    CSpinLockScope lock(&g_poolLock);
    // Tested under the lock, so of two threads releasing the same entry, only the first stops the
    // sound and returns it.
    if (entry->inUse == 0)
        return;
    entry->object->StopPlaying(0.0f, 0);
    m_sounds.ReturnActive(entry);
}

void CSoundPlayer::ReleaseEmitterEntry(SEmitterEntry* entry)
{
    if (entry == nullptr)
        return;
    CSpinLockScope lock(&g_poolLock);
    if (entry->inUse == 0)
        return;
    {
        // Deactivate runs without the lock, so it may reach functions that take it, such as
        // RemoveActiveEmitter. The inner block ends the unlocked stretch before inUse is read
        // again.
        CSpinLockScope unlocked(&g_poolLock, CSpinLockScope::kUnlock);
        entry->object->Deactivate();
    }
    // Checked a second time because the entry may have been given back while the lock was dropped;
    // returning it twice would damage the lists.
    if (entry->inUse != 0)
        m_emitters.ReturnActive(entry);
}

void CSoundPlayer::ReleaseListenerEntry(SListenerEntry* entry)
{
    if (entry == nullptr)
        return;
    CSpinLockScope lock(&g_poolLock);
    if (entry->inUse == 0)
        return;
    // The listener leaves the active list and every shape before its entry is returned, so the
    // next user of the entry does not inherit those ties.
    entry->object->Deactivate();
    RemoveActiveListener(entry->object);
    for (CAudioShape* shape : m_audioShapes)
        shape->RemoveListener(entry->object);
    m_listeners.ReturnActive(entry);
}

void CSoundPlayer::ReleaseLocatorEntry(SLocatorEntry* entry)
{
    if (entry == nullptr)
        return;
    CSpinLockScope lock(&g_poolLock);
    if (entry->inUse == 0)
        return;
    entry->object->Deactivate();
    RemoveActiveLocator(entry->object);
    m_locators.ReturnActive(entry);
}

void CSoundPlayer::ReleaseEmitter(CSoundEmitter* emitter)
{
    if (emitter == nullptr)
        return;
    CSpinLockScope lock(&g_poolLock);
    SEmitterEntry* entry = m_emitters.FindActive(emitter);
    if (entry == nullptr)
        return;
    // ReleaseEmitterEntry takes the lock itself, so it is dropped first. The scopes end in reverse
    // order: this one takes the lock back, then the outer one releases it.
    CSpinLockScope unlocked(&g_poolLock, CSpinLockScope::kUnlock);
    ReleaseEmitterEntry(entry);
}

// Takes the lock itself and so must be called without it, unlike the listener and locator versions
// below.
void CSoundPlayer::RemoveActiveEmitter(CSoundEmitter* emitter)
{
    CSpinLockScope lock(&g_poolLock);
    RemoveListed(&m_activeEmitters, emitter);
}

void CSoundPlayer::RemoveActiveListener(CSoundListener* listener)
{
    // Takes no lock, because ReleaseListenerEntry and ReleaseAllListeners call it while holding
    // the pool lock.
    RemoveListed(&m_activeListeners, listener);
}

void CSoundPlayer::RemoveActiveLocator(CSoundListenerLocator* locator)
{
    RemoveListed(&m_activeLocators, locator);
}

void CSoundPlayer::ReleaseAllSounds()
{
    CSpinLockScope lock(&g_poolLock);
    // Entries are only marked here and moved together afterwards. Returning them one by one would
    // relink entry->next in the middle of the walk.
    for (SSoundEntry* entry = m_sounds.ActiveHead(); entry != nullptr; entry = entry->next)
    {
        entry->object->StopPlaying(0.0f, 0);
        entry->inUse = 0;
    }
    m_sounds.SpliceActiveToFree();
}

void CSoundPlayer::ReleaseAllEmitters()
{
    CSpinLockScope lock(&g_poolLock);
    for (SEmitterEntry* entry = m_emitters.ActiveHead(); entry != nullptr; entry = entry->next)
    {
        {
            // The lock is dropped around Deactivate as in ReleaseEmitterEntry, and inUse is
            // cleared once it is held again.
            CSpinLockScope unlocked(&g_poolLock, CSpinLockScope::kUnlock);
            entry->object->Deactivate();
        }
        entry->inUse = 0;
    }
    m_emitters.SpliceActiveToFree();
}

void CSoundPlayer::ReleaseAllListeners()
{
    CSpinLockScope lock(&g_poolLock);
    // The walk follows the pool's own links, so taking listeners out of m_activeListeners
    // meanwhile does not disturb it.
    for (SListenerEntry* entry = m_listeners.ActiveHead(); entry != nullptr; entry = entry->next)
    {
        entry->object->Deactivate();
        RemoveActiveListener(entry->object);
        for (CAudioShape* shape : m_audioShapes)
            shape->RemoveListener(entry->object);
        entry->inUse = 0;
    }
    m_listeners.SpliceActiveToFree();
}

void CSoundPlayer::ReleaseAllLocators()
{
    CSpinLockScope lock(&g_poolLock);
    for (SLocatorEntry* entry = m_locators.ActiveHead(); entry != nullptr; entry = entry->next)
    {
        entry->object->Deactivate();
        RemoveActiveLocator(entry->object);
        entry->inUse = 0;
    }
    m_locators.SpliceActiveToFree();
}

void CSoundPlayer::AddAudioShape(CAudioShape* shape)
{
    if (shape == nullptr)
        return;
    // Duplicates are not checked, so a shape should be added once. Together with the loop in
    // AcquireListener, this tells a shape of a listener whichever of the two came first.
    m_audioShapes.Add(shape);
    for (CSoundListener* listener : m_activeListeners)
        shape->AddListener(listener);
}

void CSoundPlayer::RemoveAudioShape(CAudioShape* shape)
{
    RemoveListed(&m_audioShapes, shape);
}
} // namespace NZyrEngine
