/*
 * Keeps one sound-engine game object in step with a scene node and forwards the emitter's settings
 * to it. Setup and SetupDefault retire the current object and register a new one; the retired
 * object stays registered until the sounds still using it are gone. Tick submits the node's
 * position before the base tick, and UpdateSounds finishes the sounds whose end was reported
 * before the base bookkeeping runs. Switch states are cached in a sorted list so that repeated
 * states are not sent again. Calls to the sound engine are skipped while it is not initialized.
 */
#include "audio/aural/aural_sound_emitter.h"

#include "audio/aural/aural_engine.h"
#include "audio/aural/aural_result.h"
#include "audio/aural/aural_sound.h"
#include "audio/aural/aural_sound_player.h"
#include "containers/error.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/sound_engine.h"
#include "numerics/transform.h"

#include <cmath>

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAuralSoundEmitter)

namespace
{
// This is also the size of the stack arrays below, so the count must be checked against it before
// they are filled.
constexpr u32 kMaxAuxSends = 4;

i32 FadeMs(f32 seconds)
{
    // Rounds to the nearest millisecond, unlike AuralTimeMs, which truncates: 0.0006 s gives 1
    // here and 0 there. Zero, negative and NaN fades give 0.
    return seconds > 0.0f ? static_cast<i32>(seconds * 1000.0f + 0.5f) : 0;
}
} // namespace

AuEmitterPosition AuralPositionFromMatrix(const CMatrix34& world, bool normalise)
{
    const f32* m = world.m;
    f32 zx = m[6], zy = m[7], zz = m[8];
    if (normalise)
    {
        const f32 length = std::sqrt(zx * zx + zy * zy + zz * zz);
        // A matrix scaled to nothing has no direction; its zero axis is passed on as it is rather
        // than divided by zero.
        if (length > 0.0f)
        {
            zx /= length;
            zy /= length;
            zz /= length;
        }
    }
    return AuEmitterPosition{{-m[9], m[10], m[11]}, {-zx, zy, zz}};
}

CAuralSoundEmitter::CAuralSoundEmitter(const CPresenceInit& init) : CSoundEmitter(init)
{
    m_multiPosition = 0;
}

void CAuralSoundEmitter::RegisterObject(i32 listenerMask)
{
    CAuralEngine* host = GetAuralEngine();
    if (!host)
        return;
    // Each registration takes an id from the host, so a new object does not reuse the id of the
    // one that was just retired.
    m_engineObjectId = host->TakeObjectId();
    if (const AuResult result = AU::SoundEngine::RegisterGameObj(m_engineObjectId, 1); result != kAuSuccess)
    {
        // Without a registered object there is nothing to attach listeners to, so the mask is not
        // sent.
        ReportError(ZYR_AURAL_RESULT("res", result), kLogError);
        return;
    }
    if (const AuResult result = AU::SoundEngine::SetActiveListeners(m_engineObjectId, static_cast<u32>(listenerMask));
        result != kAuSuccess)
        ReportError(ZYR_AURAL_RESULT("AU::SoundEngine::SetActiveListeners(auralobjectid, listenermask)", result),
                    kLogError);
}

void CAuralSoundEmitter::RetireObject()
{
    if (m_engineObjectId == kNoEngineObject)
        return;
    // Only one object waits for its sounds: an older one goes now.
    UnregisterRetired();
    // The old retired id had to be unregistered first, because this overwrites the only record of
    // it. With no sounds left, the object retired here goes at once as well.
    m_retiredObject = m_engineObjectId;
    m_engineObjectId = kNoEngineObject;
    if (m_sounds.IsEmpty())
        UnregisterRetired();
}

void CAuralSoundEmitter::UnregisterRetired()
{
    if (m_retiredObject == kNoEngineObject)
        return;
    if (AU::SoundEngine::IsInitialized())
        ZYR_AURAL_REPORT(AU::SoundEngine::UnregisterGameObj(m_retiredObject));
    // The id is forgotten even if the sound engine is down or refuses the call, so the same object
    // is not unregistered twice.
    m_retiredObject = kNoEngineObject;
}

void CAuralSoundEmitter::ReleaseSound(SSoundEntry* entry)
{
    // The base call comes first because the test below must see the list without this entry.
    CSoundEmitter::ReleaseSound(entry);
    if (m_sounds.IsEmpty())
        UnregisterRetired();
}

void CAuralSoundEmitter::ReleaseAllSounds()
{
    CSoundEmitter::ReleaseAllSounds();
    UnregisterRetired();
}

void CAuralSoundEmitter::Setup(const char* name, i32 autoDetach, i32 listenerMask)
{
    // The order matters: RetireObject moves the current id aside before RegisterObject overwrites
    // it.
    CSoundEmitter::Setup(name, autoDetach, listenerMask);
    RetireObject();
    RegisterObject(listenerMask);
}

void CAuralSoundEmitter::SetupDefault()
{
    CSoundEmitter::SetupDefault();
    RetireObject();
    // The base set-up is run again with the own-listener mask, so the base class and the new
    // object are given the same listeners.
    CSoundEmitter::Setup(nullptr, 0, static_cast<i32>(CAuralSoundPlayer::kOwnListenerMask));
    RegisterObject(static_cast<i32>(CAuralSoundPlayer::kOwnListenerMask));
}

void CAuralSoundEmitter::Deactivate()
{
    CSoundEmitter::Deactivate();
    UnregisterRetired();
    if (m_engineObjectId != kNoEngineObject && AU::SoundEngine::IsInitialized())
    {
        // The id is dropped only on success; after a failure it still names the object, and the
        // error is reported.
        if (const AuResult result = AU::SoundEngine::UnregisterGameObj(m_engineObjectId); result == kAuSuccess)
            m_engineObjectId = kNoEngineObject;
        else
            ReportError(
                ZYR_AURAL_RESULT("AU::SoundEngine::UnregisterGameObj(stcast_<AuGameObjectID>(objectid))", result),
                kLogError);
    }
    // The cached states describe the object that was just let go. If they were kept, SetSwitch
    // would take them as already sent and skip them for the next object.
    m_switches.Clear();
}

void CAuralSoundEmitter::RefreshTransform()
{
    if (GetLocalTransform() == nullptr)
        return;
    CMatrix34 world;
    CTransform::ToMatrix34(&world, CNode3D::GetWorldTransform(this));
    SubmitTransform(world);
}

void CAuralSoundEmitter::Tick(f32 dt)
{
    // The position goes out first, so whatever the base tick does works with this frame's
    // position.
    RefreshTransform();
    CSoundEmitter::Tick(dt);
}

void CAuralSoundEmitter::UpdateSounds()
{
    // Only sounds of this back-end carry the end flag, so the type is checked before the cast.
    // Finishing them before the base call lets its bookkeeping see them as ended in the same tick.
    for (SSoundEntry* entry : m_sounds)
        if (entry->object && entry->object->IsKindOf(CAuralSound::kTypeCategory, CAuralSound::kTypeSymbol))
            static_cast<CAuralSound*>(entry->object)->FinishIfEnded();
    CSoundEmitter::UpdateSounds();
    if (m_sounds.IsEmpty())
        UnregisterRetired();
}

void CAuralSoundEmitter::SubmitTransform(const CMatrix34& world)
{
    if (m_engineObjectId == kNoEngineObject || !AU::SoundEngine::IsInitialized())
        return;
    AuResult result;
    if (m_multiPosition == 0)
    {
        const AuEmitterPosition position = AuralPositionFromMatrix(world, true);
        result = AU::SoundEngine::SetPosition(m_engineObjectId, position);
    }
    else
    {
        AuEmitterPosition positions[kMaxExtraPositions];
        // The extra positions share the node's front, which is passed here without normalising.
        const AuEmitterPosition front = AuralPositionFromMatrix(world, false);
        u16 count = 0;
        // The points are sent as given, with only x negated: the matrix does not move them, and
        // the node's own position is not among them. Points beyond kMaxExtraPositions are dropped,
        // which keeps the array in bounds.
        for (const CVector3& p : m_extraPositions)
        {
            if (count == kMaxExtraPositions)
                break;
            positions[count++] = AuEmitterPosition{{-p.x, p.y, p.z}, front.front};
        }
        result = AU::SoundEngine::SetMultiplePositions(m_engineObjectId, positions, count, 2);
    }
    ZYR_AURAL_REPORT(result);
}

u64 CAuralSoundEmitter::FindSwitch(u32 group, bool* found) const
{
    // The list holds (group, state) pairs in ascending group order.
    u64 lo = 0, hi = m_switches.Count() / 2;
    // Finds the first pair whose group is not below the one sought. With groups 10, 20, 30, a
    // search for 20 returns 1 and found; a search for 25 returns 2 and not found, the place where
    // 25 keeps the order. The result counts pairs, so callers double it to index the list.
    while (lo < hi)
    {
        const u64 mid = (lo + hi) / 2;
        if (m_switches[2 * mid] < group)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = lo < m_switches.Count() / 2 && m_switches[2 * lo] == group;
    return lo;
}

bool CAuralSoundEmitter::SetSwitch(u32 group, u32 state)
{
    // State 0 stands for the reset state, so both ways of resetting a group share one path.
    if (state == 0)
        return ResetSwitch(group);
    bool found = false;
    const u64 at = FindSwitch(group, &found);
    if (found && m_switches[2 * at + 1] == state)
        return true;
    if (found)
        m_switches[2 * at + 1] = state;
    else
    {
        // The group must go in before its state to keep the pair together: at pair 2 they land at
        // indexes 4 and 5, and later pairs move up by two.
        m_switches.InsertAt(2 * at, group);
        m_switches.InsertAt(2 * at + 1, state);
    }
    if (!AU::SoundEngine::IsInitialized())
        return false;
    ++m_switchCalls;
    return ZYR_AURAL_REPORT(AU::SoundEngine::SetSwitch(group, state, m_engineObjectId));
}

void CAuralSoundEmitter::GetSwitch(u32* state, u32 group)
{
    bool found = false;
    const u64 at = FindSwitch(group, &found);
    *state = found ? m_switches[2 * at + 1] : 0u;
}

bool CAuralSoundEmitter::ResetSwitch(u32 group)
{
    bool found = false;
    const u64 at = FindSwitch(group, &found);
    // The entry stays in the list with state 0 instead of being removed, so a second reset is
    // recognised and not sent. A group that was never set is still sent once.
    if (found && m_switches[2 * at + 1] == 0)
        return true;
    if (found)
        m_switches[2 * at + 1] = 0;
    else
    {
        m_switches.InsertAt(2 * at, group);
        m_switches.InsertAt(2 * at + 1, 0u);
    }
    if (!AU::SoundEngine::IsInitialized())
        return false;
    ++m_switchCalls;
    return ZYR_AURAL_REPORT(AU::SoundEngine::SetSwitch(group, 0, m_engineObjectId));
}

bool CAuralSoundEmitter::PostTrigger(u32 trigger)
{
    return AU::SoundEngine::IsInitialized() &&
           ZYR_AURAL_REPORT(AU::SoundEngine::PostTrigger(trigger, m_engineObjectId));
}

bool CAuralSoundEmitter::SetParameter(u32 parameter, f32 value, f32 fadeSeconds)
{
    // Parameter 0 is treated as no parameter and refused without a report.
    if (parameter == 0 || !AU::SoundEngine::IsInitialized())
        return false;
    return ZYR_AURAL_REPORT(
        AU::SoundEngine::SetGameParamValue(parameter, value, m_engineObjectId, FadeMs(fadeSeconds), 4, 0));
}

bool CAuralSoundEmitter::ResetParameter(u32 parameter, f32 fadeSeconds)
{
    if (parameter == 0 || !AU::SoundEngine::IsInitialized())
        return false;
    return ZYR_AURAL_REPORT(
        AU::SoundEngine::ResetGameParamValue(parameter, m_engineObjectId, FadeMs(fadeSeconds), 4, 0));
}

bool CAuralSoundEmitter::SetAuxSends(const CArray<SAuxSend>& sends, i32 useAlternate)
{
    // The sound engine takes four sends at most; a longer list is refused as out of bounds.
    if (sends.Count() > kMaxAuxSends)
        return ZYR_AURAL_REPORT(kAuInvalidParameter);
    AuAuxSend records[kMaxAuxSends];
    u32 count = 0;
    for (const SAuxSend& send : sends)
        records[count++] = {send.bus, m_sendScale * (useAlternate != 0 ? send.alternateSend : send.send)};
    return AU::SoundEngine::IsInitialized() &&
           ZYR_AURAL_REPORT(AU::SoundEngine::SetAuxSends(m_engineObjectId, records, count));
}

bool CAuralSoundEmitter::SetAuxSendValues(const CArray<SAuxSendValue>& sends)
{
    if (sends.Count() > kMaxAuxSends)
        return ZYR_AURAL_REPORT(kAuInvalidParameter);
    AuAuxSend records[kMaxAuxSends];
    u32 count = 0;
    for (const SAuxSendValue& send : sends)
        records[count++] = {send.bus, m_sendScale * send.send};
    return AU::SoundEngine::IsInitialized() &&
           ZYR_AURAL_REPORT(AU::SoundEngine::SetAuxSends(m_engineObjectId, records, count));
}

bool CAuralSoundEmitter::ClearAuxSends()
{
    // An empty list replaces the sends set earlier.
    return AU::SoundEngine::IsInitialized() &&
           ZYR_AURAL_REPORT(AU::SoundEngine::SetAuxSends(m_engineObjectId, nullptr, 0));
}

bool CAuralSoundEmitter::SetObstructionOcclusion(f32 obstruction, f32 occlusion)
{
    const bool sent =
        AU::SoundEngine::IsInitialized() &&
        ZYR_AURAL_REPORT(AU::SoundEngine::SetObstructionOcclusion(m_engineObjectId, 0, obstruction, occlusion));
    // Both values are stored even when the call was skipped or failed, so they hold what was last
    // asked for, not what the sound engine accepted.
    m_obstruction = obstruction;
    m_occlusion = occlusion;
    return sent;
}

bool CAuralSoundEmitter::SetAmbienceLevel(f32 level)
{
    // This is an ordinary game parameter set without a fade on this emitter's object, so
    // SetParameter's checks apply.
    return SetParameter(AU::SoundEngine::GetIDFromString("MasterVolume"), level, 0.0f);
}

bool CAuralSoundEmitter::SetActiveListeners(u32 mask)
{
    if (m_engineObjectId == kNoEngineObject || !AU::SoundEngine::IsInitialized())
        return true;
    return ZYR_AURAL_REPORT(AU::SoundEngine::SetActiveListeners(m_engineObjectId, mask));
}

bool CAuralSoundEmitter::PostOneShot(u32 eventId, u32 startOffsetMs)
{
    CAuralEngine* host = GetAuralEngine();
    if (m_engineObjectId == kNoEngineObject || !host)
        return true;
    u32 playing = 0;
    // No callback or cookie is passed and the playing id is not kept, so a one-shot can't be
    // stopped or followed through this emitter.
    if (const ErrCode code = host->PostEvent(eventId, m_engineObjectId, AuCallbackKind_EndOfEvent, nullptr, nullptr,
                                             startOffsetMs, &playing);
        code != kOk)
        ReportError(code, kLogError);
    return playing == 0xFFFFFFFFu;
}
} // namespace NZyrEngine
