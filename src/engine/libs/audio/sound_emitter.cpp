/*
 * Keeps the bookkeeping of an emitter: the sounds it holds, its extra positions and its last
 * obstruction and occlusion. CreateSound borrows an entry from the player and lists it;
 * UpdateSounds, ReleaseSound and ReleaseAllSounds hand entries back. Tick runs UpdateSounds first,
 * so its auto-detach test sees the list without the sounds that have just ended. SetOwner must
 * have supplied the player before CreateSound can return a sound.
 */
#include "audio/sound_emitter.h"

#include "audio/sound.h"
#include "audio/sound_casts.h"
#include "audio/sound_player.h"
#include "audio/sound_volume.h"
#include "containers/error.h"
#include "nodes/scene_container.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CSoundEmitter)

namespace
{
// 1/pi as the occlusion scale uses it.
constexpr f32 kInversePi = 0.31830987f;

// The angle between two vectors in radians; 0 when either has zero length.
f32 AngleBetween(const CVector3& a, const CVector3& b)
{
    const f32 la = Length(a);
    const f32 lb = Length(b);
    // A listener standing exactly on the emitter gives a zero vector, and the division below would
    // then yield NaN.
    if (la == 0.0f || lb == 0.0f)
        return 0.0f;
    // Rounding can push the quotient slightly past 1 for parallel vectors, where acos returns NaN;
    // the clamp keeps the angle within 0 to pi.
    const f32 c = std::clamp(Dot(a, b) / (la * lb), -1.0f, 1.0f);
    return std::acos(c);
}

} // namespace

CSoundEmitter::CSoundEmitter(const CPresenceInit& init)
    : CSoundObject(init), m_extraPositions(SArrayParams{kMaxExtraPositions, 0, nullptr}),
      m_sounds(SArrayParams{32, 32, nullptr}), m_listenerSwitchGroups(kDefaultArrayGrowStep),
      m_switches(kDefaultArrayGrowStep)
{
}

CSoundEmitter::~CSoundEmitter()
{
    if (m_player != nullptr)
        m_player->RemoveActiveEmitter(this);
}

void CSoundEmitter::Update(void* context, u32 mask, f32 dt)
{
    SetParameter(mask, dt, 0.0f);
    CNode::Update(context, mask, dt);
}

void CSoundEmitter::SetParent(CNode* parent)
{
    CSoundObject::SetParent(parent);
    if (parent != nullptr)
        RefreshTransform();
}

void CSoundEmitter::DeferDelete()
{
    // Runs first so that the sounds are back with the player and the emitter is off its active
    // list while the node waits for deletion.
    Deactivate();
    CSoundObject::DeferDelete();
}

SSceneSlot CSoundEmitter::AcquireSceneSlot()
{
    CSceneNodeTables* tables = GetContainer() != nullptr ? GetContainer()->GetNodeTables() : nullptr;
    return tables != nullptr ? tables->AcquireSoundEmitter(this) : SSceneSlot{};
}

void CSoundEmitter::Activate()
{
    // Deactivate leaves the flags alone, so a reused emitter may still carry kSoundFinished or
    // kSoundAutoDetach from its last use.
    m_soundFlags = 0;
}

void CSoundEmitter::UpdateSounds()
{
    UpdatePosition();
    // The index advances only when nothing was removed, because another entry may take the freed
    // place at i and has to be tested too.
    for (u64 i = 0; i < m_sounds.Count();)
    {
        SSoundEntry* entry = m_sounds[i];
        CSound* sound = entry->object;
        const u32 flags = sound->GetSoundFlags();
        // The started flag is required so that a sound still waiting for its first play is not
        // taken for one that has ended.
        if ((flags & CSound::kFlagAutoRelease) != 0 && (flags & CSound::kFlagStarted) != 0 &&
            sound->GetState() == CSound::kStateStopped)
        {
            // The entry leaves the list before the player gets it back, so the list never points
            // at an entry that is free for reuse.
            m_sounds.RemoveAt(i);
            if (m_player != nullptr)
                m_player->ReleaseSoundEntry(entry);
            continue;
        }
        ++i;
    }
}

void CSoundEmitter::Deactivate()
{
    CSoundObject::Deactivate();
    // Detaching precedes the reset, so whatever SetParent does to the local transform is
    // overwritten and the next use starts from the identity transform.
    SetParent(nullptr);
    SetPosition(CVector3{0.0f, 0.0f, 0.0f});
    SetRotation(CVector4{0.0f, 0.0f, 0.0f, 1.0f});
    SetScale(CVector3{1.0f, 1.0f, 1.0f});
    ReleaseAllSounds();
    m_listenerSwitchGroups.Clear();
    if (m_player != nullptr)
        m_player->RemoveActiveEmitter(this);
}

void CSoundEmitter::LeaveStructure(i32 keep)
{
    CSoundObject::LeaveStructure(keep);
    // Extra positions stand for portals heard from the structure being left, so they go even when
    // keep preserves the link.
    SetMultiPosition(0);
    ClearPositions();
}

void CSoundEmitter::RefreshTransform() {}

void CSoundEmitter::Setup(const char* name, i32 autoDetach, i32 listenerMask)
{
    // Assigns the whole word, so finished, keep-structure and ambience-held bits are dropped along
    // with the old auto-detach bit.
    m_soundFlags = autoDetach != 0 ? kSoundAutoDetach : 0;
    m_portalPropagation = 1;
    m_multiPosition = 0;
    m_listenerMask = listenerMask;
    // A null name leaves the symbol already stored in place.
    if (name != nullptr)
        m_nameSymbol = CSymbol64(CSymbol64::HashString(name, CSymbol64::kEmpty, 1));
    m_portalBend = 1.0f;
    m_sendScale = 1.0f;
}

void CSoundEmitter::SetupDefault()
{
    m_soundFlags = 0;
}

// Scales the stored occlusion by the angle, seen from the emitter, between the portal centre and
// the listener, divided by pi. A listener in line with the opening gives 0, one on the opposite
// side gives the full value; at a right angle, an occlusion of 0.8 becomes 0.4.
void CSoundEmitter::UpdatePortalOcclusion(f32)
{
    // An inactive record stays attached and is tested again at the next step.
    if (m_occlusionRequest == nullptr || *m_occlusionRequest == 0)
        return;
    CSoundStructure* own = m_structure.pointer;
    if (own == nullptr || m_player == nullptr)
        return;
    const CVector3 p = *GetPosition();
    CArray<CSoundListenerLocator*>& locators = m_player->ActiveLocators();
    for (u64 i = 0; i < locators.Count() && m_occlusionRequest != nullptr; ++i)
    {
        CSoundListenerLocator* locator = locators[i];
        CSoundStructure* theirs = locator->CurrentStructure().pointer;
        if (theirs == nullptr)
            continue;
        const CVector3 q = *locator->GetPosition();
        // Null when the emitter itself stands in a portal; both branches below are then skipped
        // and the occlusion stays as it is.
        CSoundVolume* ownVolume = SoundObjectAs<CSoundVolume>(own);
        if (CSoundVolume* volume = SoundObjectAs<CSoundVolume>(theirs); volume != nullptr && ownVolume != nullptr)
        {
            const i64 index = volume->FindNeighbour(ownVolume);
            if (index >= 0)
            {
                // The portal nearest the listener's direction decides. Starting at pi makes the
                // factor 1, full occlusion, when no portal pointer is set.
                f32 smallest = 3.1415927f;
                for (const SPortalEntry& entry : volume->neighbours[static_cast<u64>(index)].portals)
                {
                    if (entry.pointer == nullptr)
                        continue;
                    const CVector3 centre = entry.pointer->GetStructurePosition() + entry.pointer->offset;
                    smallest = std::min(smallest, AngleBetween(centre - p, q - p));
                }
                SetObstructionOcclusion(m_obstruction, smallest * m_occlusion * kInversePi);
            }
        }
        else if (CSoundPortal* portal = SoundObjectAs<CSoundPortal>(theirs);
                 portal != nullptr && ownVolume != nullptr &&
                 (portal->front.pointer == ownVolume || portal->back.pointer == ownVolume))
        {
            // The listener stands in a portal bordering the emitter's volume, so only this opening
            // is measured.
            const CVector3 centre = portal->GetStructurePosition() + portal->offset;
            SetObstructionOcclusion(m_obstruction, AngleBetween(centre - p, q - p) * m_occlusion * kInversePi);
        }
        // Dropping the request also ends the loop, so the first locator that has a structure
        // settles it, even if neither branch applied. The result overwrites m_occlusion, and
        // another pass would scale it again.
        m_occlusionRequest = nullptr;
    }
}

void CSoundEmitter::Tick(f32)
{
    UpdateSounds();
    // This also holds on the first Tick if no sound was created by then, so an auto-detaching
    // emitter needs its sound before that.
    if ((m_soundFlags & kSoundAutoDetach) != 0 && m_sounds.IsEmpty())
    {
        SetParent(nullptr);
        m_soundFlags |= kSoundFinished;
    }
}

// With autoRelease set, the returned entry is good only until an UpdateSounds finds it stopped;
// after that the player may reuse it.
SSoundEntry* CSoundEmitter::CreateSound(u32 eventId, i32 autoRelease)
{
    if (eventId == 0 || m_player == nullptr)
        return nullptr;
    SSoundEntry* entry = m_player->AcquireSound();
    if (entry == nullptr)
        return nullptr;
    SSoundDescription description;
    description.eventId = eventId;
    description.autoRelease = autoRelease != 0 ? 1 : 0;
    description.emitter = this;
    // The entry is not listed yet at this point, so a rejected description only has to give it
    // back to the player.
    if (const ErrCode code = entry->object->SetDescription(description); code != kOk)
    {
        ReportError(code, kLogError);
        m_player->ReleaseSoundEntry(entry);
        return nullptr;
    }
    m_sounds.Add(entry);
    return entry;
}

void CSoundEmitter::ReleaseSound(SSoundEntry* entry)
{
    for (u64 i = 0; i < m_sounds.Count();)
    {
        if (m_sounds[i] == entry)
            m_sounds.RemoveAt(i);
        else
            ++i;
    }
    // The player gets the entry even when the list did not hold it, so pass only an entry that is
    // still borrowed.
    if (m_player != nullptr)
        m_player->ReleaseSoundEntry(entry);
}

void CSoundEmitter::ReleaseAllSounds()
{
    if (m_player != nullptr)
    {
        // ReleaseSoundEntry must not change m_sounds, because this loop is walking it.
        for (SSoundEntry* entry : m_sounds)
            m_player->ReleaseSoundEntry(entry);
    }
    m_sounds.Clear();
}

// Being listed is enough: a sound not yet started, or stopped but not auto-released, also counts.
bool CSoundEmitter::IsEventActive(u32 eventId)
{
    for (SSoundEntry* entry : m_sounds)
    {
        if (entry->object->GetEventId() == eventId)
            return true;
    }
    return false;
}

bool CSoundEmitter::StopEvent(u32 eventId, f32 fadeSeconds)
{
    for (SSoundEntry* entry : m_sounds)
    {
        if (entry->object->GetEventId() == eventId)
        {
            // The entry stays listed, so a repeated call before its removal finds this same sound
            // again.
            entry->object->StopPlaying(fadeSeconds, 0);
            return true;
        }
    }
    return false;
}

bool CSoundEmitter::SetSwitch(u32, u32)
{
    return false;
}

void CSoundEmitter::GetSwitch(u32* state, u32)
{
    *state = 0;
}

bool CSoundEmitter::ResetSwitch(u32)
{
    return false;
}

CArray<u32>* CSoundEmitter::GetSwitches()
{
    // Hands out the emitter's own array, not a copy, so changes made through the pointer persist.
    return &m_switches;
}

bool CSoundEmitter::PostTrigger(u32)
{
    return false;
}

bool CSoundEmitter::SetParameter(u32, f32, f32)
{
    return false;
}

bool CSoundEmitter::ResetParameter(u32, f32)
{
    return false;
}

bool CSoundEmitter::SetAuxSends(const CArray<SAuxSend>&, i32)
{
    return false;
}

bool CSoundEmitter::SetAuxSendValues(const CArray<SAuxSendValue>&)
{
    return false;
}

bool CSoundEmitter::ClearAuxSends()
{
    return false;
}

bool CSoundEmitter::SetObstructionOcclusion(f32 obstruction, f32 occlusion)
{
    // An override must still store both values, because UpdatePortalOcclusion reads them back as
    // its input.
    m_obstruction = obstruction;
    m_occlusion = occlusion;
    return false;
}

bool CSoundEmitter::SetAmbienceLevel(f32)
{
    return false;
}

void CSoundEmitter::HoldAmbienceLevel(f32 level, i32 hold)
{
    // The level is applied when hold is 0 as well, so ending a hold also needs the level to
    // continue with.
    SetAmbienceLevel(level);
    if (hold != 0)
        m_soundFlags |= kSoundAmbienceHeld;
    else
        m_soundFlags &= ~kSoundAmbienceHeld;
}

bool CSoundEmitter::IsAmbienceLevelHeld()
{
    return (m_soundFlags & kSoundAmbienceHeld) != 0;
}

bool CSoundEmitter::SetActiveListeners(u32)
{
    return false;
}

bool CSoundEmitter::PostOneShot(u32, u32)
{
    return false;
}

void CSoundEmitter::SetPositions(const CVector3& position)
{
    m_extraPositions.Clear();
    m_extraPositions.Add(position);
}

void CSoundEmitter::CopyPositions(const CArray<CVector3>& positions)
{
    // ExtraPositions returns the member by reference, so a caller can pass this emitter's own
    // list.
    if (&positions == &m_extraPositions)
        return;
    m_extraPositions = positions;
}

void CSoundEmitter::AddPosition(const CVector3& position)
{
    // With five positions stored the test fails and a sixth is dropped without notice.
    if (m_extraPositions.Count() < kMaxExtraPositions)
        m_extraPositions.Add(position);
}

bool CSoundEmitter::IsListenerSwitchGroup(u32 group)
{
    for (u32 each : m_listenerSwitchGroups)
    {
        if (each == group)
            return true;
    }
    return false;
}

bool CSoundEmitter::IsParameterWatchValid(SParameterWatch watch)
{
    return m_player != nullptr && m_player->IsParameterWatchValid(watch);
}

SParameterWatch* CSoundEmitter::WatchParameter(SParameterWatch* out, u32 parameter)
{
    *out = SParameterWatch{};
    // Without a player the caller keeps the no-watch handle written above instead of an old one.
    if (m_player != nullptr)
        m_player->WatchParameter(out, parameter, m_engineObjectId);
    return out;
}

void CSoundEmitter::UnwatchParameter(SParameterWatch watch)
{
    if (m_player != nullptr)
        m_player->UnwatchParameter(watch);
}

bool CSoundEmitter::GetWatchedParameter(SParameterWatch watch, f32* value)
{
    // Without a player the result is false and *value is left untouched.
    return m_player != nullptr && m_player->GetWatchedParameter(watch, value);
}
} // namespace NZyrEngine
