/*
 * Connects the game's volume settings and entity sounds to the engine's sound player. The link
 * hands out wrappers around the player's emitters, and a wrapper's calls reach the emitter through
 * Current(), which yields null once the taking has ended. The link owns its wrappers and reuses
 * them: AcquireEmitter takes one from the free list and binds it, Release puts it back. Attach has
 * to come before AcquireEmitter, which gives null while there is no player.
 */
#include "game/qorvale/sound_link.h"

#include "audio/sound.h"
#include "audio/sound_player.h"
#include "containers/error.h"
#include "nodes/node3d.h"

namespace NZyrEngine
{
namespace
{
// A NaN fails both range comparisons and then the self-comparison, so it ends as 0 and does not
// reach the player.
f32 ClampVolume(f32 volume)
{
    return volume < 0.0f ? 0.0f : (volume > 1.0f ? 1.0f : (volume == volume ? volume : 0.0f));
}
} // namespace

CQorPlayerSoundLink& GetPlayerSoundLink()
{
    static CQorPlayerSoundLink link;
    return link;
}

CSoundPlayer* GetSoundPlayer()
{
    return GetCurrentSoundPlayer();
}

void CQorPlayerSoundLink::Attach(CSoundPlayer* player, bool keepValues)
{
    // Unbinds the wrappers of the earlier player first, so that none keeps a pointer into its
    // pool. The stored volumes then restart at 1; the new player's own volumes are not touched
    // here.
    Detach();
    m_player = player;
    m_keepValues = keepValues;
    for (f32& value : m_values)
        value = 1.0f;
}

void CQorPlayerSoundLink::Detach()
{
    // Held wrappers stay marked as held, so their holders can still call Release later and return
    // them to the free list.
    m_player = nullptr;
    for (const std::unique_ptr<CQorPooledEmitter>& emitter : m_wrappers)
        emitter->Unbind();
}

void CQorPlayerSoundLink::SetVolume(EVolume which, f32 volume)
{
    if (which >= kVolumeCount)
        return;
    // Stored even without a player, because GetVolume answers from m_values in that case.
    const f32 clamped = ClampVolume(volume);
    m_values[which] = clamped;
    if (m_player == nullptr)
        return;
    switch (which)
    {
    case kMaster:
        m_player->SetMasterVolume(clamped);
        break;
    case kMusic:
        m_player->SetMusicVolume(clamped);
        break;
    case kEffects:
        m_player->SetFxVolume(clamped);
        break;
    case kVoice:
        m_player->SetVoiceVolume(clamped);
        break;
    default:
        break;
    }
}

CQorSoundEmitter* CQorPlayerSoundLink::AcquireEmitter()
{
    if (m_player == nullptr)
        return nullptr;
    // The wrapper is made before the player is asked for an entry: if the player has none to give,
    // the wrapper simply stays on the free list for the next call.
    if (m_freeWrappers.empty())
    {
        m_wrappers.push_back(std::make_unique<CQorPooledEmitter>(this));
        m_freeWrappers.push_back(m_wrappers.back().get());
    }
    SEmitterEntry* entry = m_player->AcquireEmitter();
    if (entry == nullptr)
        return nullptr;
    CQorPooledEmitter* emitter = m_freeWrappers.back();
    m_freeWrappers.pop_back();
    emitter->Bind(m_player, entry);
    return emitter;
}

void CQorPlayerSoundLink::GiveBack(CQorPooledEmitter* emitter)
{
    m_freeWrappers.push_back(emitter);
}

void CQorPooledEmitter::Bind(CSoundPlayer* player, SEmitterEntry* entry)
{
    m_player = player;
    m_entry = entry;
    // The count identifies this taking; once the pool hands the entry out again the counts differ
    // and Current() returns null.
    m_acquisition = player->GetAcquisitionCount(entry);
    m_held = true;
}

void CQorPooledEmitter::Unbind()
{
    m_player = nullptr;
    m_entry = nullptr;
}

CSoundEmitter* CQorPooledEmitter::Current() const
{
    // The null test must come first: Unbind clears m_entry and m_player together, so a non-null
    // entry also vouches for the player pointer.
    if (m_entry == nullptr || m_entry->inUse == 0 || m_player->GetAcquisitionCount(m_entry) != m_acquisition)
        return nullptr;
    return m_entry->object;
}

void CQorPooledEmitter::Initialise(const char* name, u32 flag, u32 listenerMask)
{
    if (CSoundEmitter* emitter = Current())
    {
        emitter->ReleaseAllSounds();
        emitter->Setup(name, flag != 0 ? 1 : 0, static_cast<i32>(listenerMask));
        (void)emitter->SetActiveListeners(listenerMask);
    }
}

void CQorPooledEmitter::SetParent(CNode3D* parent)
{
    if (CSoundEmitter* emitter = Current())
        emitter->SetParent(parent);
}

void CQorPooledEmitter::SetPosition(const CVector3& position)
{
    if (CSoundEmitter* emitter = Current())
        emitter->SetPosition(position);
}

void CQorPooledEmitter::SetRotation(const CVector4& rotation)
{
    if (CSoundEmitter* emitter = Current())
        emitter->SetRotation(rotation);
}

void CQorPooledEmitter::SetScale(const CVector3& scale)
{
    if (CSoundEmitter* emitter = Current())
        emitter->SetScale(scale);
}

// A taking that has ended reports kOk, so an entity that lost its emitter to the pool sees no
// error.
ErrCode CQorPooledEmitter::SetActiveListeners(u32 mask)
{
    CSoundEmitter* emitter = Current();
    if (emitter == nullptr)
        return kOk;
    // The back-ends answer true when the sound engine refused the mask.
    return emitter->SetActiveListeners(mask) ? ZYR_RAISE(kCodeError, "Sound emitter refused listener mask %u", mask)
                                             : kOk;
}

bool CQorPooledEmitter::IsPlaying()
{
    CSoundEmitter* emitter = Current();
    if (emitter == nullptr)
        return false;
    for (SSoundEntry* sound : emitter->Sounds())
        if (sound->object->GetState() == CSound::kStatePlaying)
            return true;
    return false;
}

i64 CQorPooledEmitter::GetGameObjectId()
{
    CSoundEmitter* emitter = Current();
    // Both a lost taking and an emitter without an engine object give -1.
    if (emitter == nullptr || emitter->GetEngineObjectId() == CSoundEmitter::kNoEngineObject)
        return -1;
    return emitter->GetEngineObjectId();
}

void CQorPooledEmitter::PostEvent(u32 id)
{
    CSoundEmitter* emitter = Current();
    if (emitter == nullptr)
        return;
    if (SSoundEntry* sound = emitter->CreateSound(id, 1))
        (void)sound->object->Start(0.0f, 1, 0, 0);
}

void CQorPooledEmitter::SetParameter(u32 id, f32 value)
{
    if (CSoundEmitter* emitter = Current())
        (void)emitter->SetParameter(id, value, 0.0f);
}

void CQorPooledEmitter::SetSwitch(u32 group, u32 state)
{
    if (CSoundEmitter* emitter = Current())
        (void)emitter->SetSwitch(group, state);
}

CNode3D* CQorPooledEmitter::GetNode()
{
    return Current();
}

void CQorPooledEmitter::Release()
{
    // Makes a second Release do nothing. Otherwise the wrapper would enter the free list twice and
    // two entities could be given the same one.
    if (!m_held)
        return;
    // Has to precede Unbind, after which Current() can no longer reach the emitter.
    if (CSoundEmitter* emitter = Current())
        emitter->SetSoundFlags(CSoundObject::kSoundFinished);
    Unbind();
    m_held = false;
    m_link->GiveBack(this);
}

f32 CQorPlayerSoundLink::GetVolume(EVolume which)
{
    if (which >= kVolumeCount)
        return 1.0f;
    // Otherwise the player is asked, so a volume changed on it directly is seen here too.
    if (m_keepValues || m_player == nullptr)
        return m_values[which];
    switch (which)
    {
    case kMaster:
        return m_player->GetMasterVolume();
    case kMusic:
        return m_player->GetMusicVolume();
    case kEffects:
        return m_player->GetFxVolume();
    case kVoice:
        return m_player->GetVoiceVolume();
    default:
        return 1.0f;
    }
}
} // namespace NZyrEngine
