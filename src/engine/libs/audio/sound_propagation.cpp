// The per-frame steps of volumes and portals, a rooms-and-portals model: the volume holding the listener locator
// plays its ambience on the player's ambient emitters and hands its switches and portal progression to the
// emitters that follow the listener; emitters entering a volume take its switches, sends and progression;
// emitters of neighbouring volumes get extra positions beyond the connecting portals; inside a portal everything
// crossfades between its two volumes by the progress t through the portal's depth (0 front face, 1 back face).
#include "audio/sound.h"
#include "audio/sound_casts.h"
#include "audio/sound_constants.h"
#include "audio/sound_listener.h"
#include "audio/sound_player.h"
#include "audio/sound_volume.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Lengths below this place nothing: the direction of a zero vector is not defined.
constexpr f32 kMinPlacementLength = 1e-6f;

// Such emitters get their portal progression from the listener through the player's
// SetPortalProgression, which makes the same test, so a portal must not set it from the emitter's
// own place.
bool FollowsEnvironment(CSoundEmitter* emitter)
{
    return emitter->IsListenerSwitchGroup(kSoundEnvironmentType);
}
} // namespace

// Gives each ambience an emitter from the player: one that already plays the event if there is
// one, else an idle one. StopAmbience is the counterpart that hands them back.
void CSoundVolume::StartAmbience()
{
    CSoundPlayer* player = GetCurrentSoundPlayer();
    if (player == nullptr)
        return;
    for (SVolumeAmbience& ambience : ambiences)
    {
        CSoundEmitter* emitter = nullptr;
        const u32 found = player->FindAmbientEmitter(ambience.eventId, &emitter);
        // Stored even when null: with no idle emitter left this ambience stays silent, and the
        // later steps skip it.
        ambience.emitter = emitter;
        if (emitter == nullptr)
            continue;
        if (found == 1)
        {
            // The event already plays, for example for the volume on the other side of a portal,
            // so it is shared instead of started twice. The hold keeps it at full level through
            // the crossfade and makes the next StopAmbience lift the hold instead of ending the
            // sound.
            emitter->HoldAmbienceLevel(1.0f, 1);
            continue;
        }
        if (SSoundEntry* entry = emitter->CreateSound(ambience.eventId, 1))
            entry->object->Start(0.0f, 1, 0, 0);
        emitter->CurrentStructure().Set(this);
        // The emitter may have served another ambience, so its old listener groups go before this
        // ambience's own are added. Those groups decide which switches ApplyVolumeSwitches passes
        // on to it.
        emitter->ClearListenerSwitchGroups();
        emitter->SetParameter(kSoundQuadAmbientVolume, ambience.ambientVolume, 0.0f);
        for (const SVolumeAmbienceGroup& group : ambience.groups)
            emitter->AddListenerSwitchGroup(group.group);
    }
}

void CSoundVolume::StopAmbience()
{
    for (SVolumeAmbience& ambience : ambiences)
    {
        CSoundEmitter* emitter = ambience.emitter;
        if (emitter == nullptr)
            continue;
        if (emitter->IsAmbienceLevelHeld())
        {
            // Another ambience may share this emitter, so the first stop ends the hold and leaves
            // the sound playing; a later stop by the other user reaches the branch below and
            // releases it.
            emitter->HoldAmbienceLevel(1.0f, 0);
        }
        else
        {
            emitter->ReleaseAllSounds();
            emitter->CurrentStructure().Clear();
            emitter->ClearListenerSwitchGroups();
            emitter->SetAmbienceLevel(0.0f);
        }
        // Once forgotten, the emitter is not touched by a second StopAmbience, so stopping a
        // volume that is already stopped does nothing.
        ambience.emitter = nullptr;
    }
}

// Held emitters are left out, because an event shared by both sides of a portal should not dip
// while the sides crossfade.
void CSoundVolume::SetAmbienceLevels(f32 level)
{
    for (SVolumeAmbience& ambience : ambiences)
    {
        if (ambience.emitter != nullptr && !ambience.emitter->IsAmbienceLevelHeld())
            ambience.emitter->SetAmbienceLevel(level);
    }
}

void CSoundVolume::SetPortalVolume(f32 value, f32 fadeSeconds)
{
    for (SStructureMember& member : m_members)
    {
        if (CSoundEmitter* emitter = AsEmitter(member.pointer))
            emitter->SetParameter(kSoundPortalVolume, value, fadeSeconds);
    }
}

void CSoundVolume::ApplySwitches(CSoundEmitter* emitter, i32 listenerGroups)
{
    for (const SVolumeSwitch& entry : switches)
    {
        const bool follows = emitter->IsListenerSwitchGroup(entry.group);
        // With listenerGroups 0 this sets the groups that do not follow the listener, otherwise
        // just those that do. Both callers here pass 0 and leave the followed groups to the
        // player's ApplyVolumeSwitches, so the emitter's own place does not override the
        // listener's.
        if ((listenerGroups != 0) == follows)
            emitter->SetSwitch(entry.group, entry.state);
    }
}

// Without crossfade the volume's sends replace the emitter's, or clear them when the volume has
// none, and level is ignored. With crossfade the sends are scaled for a place inside a portal.
void CSoundVolume::ApplyAuxSends(CSoundEmitter* emitter, i32 crossfade, f32 level)
{
    if (crossfade == 0)
    {
        if (!auxSends.IsEmpty())
            emitter->SetAuxSends(auxSends, 0);
        else
            emitter->ClearAuxSends();
        return;
    }
    // Here level is the share taken away: a send of 0.8 at level 0.25 gives 0.6, level 0 keeps it
    // whole and level 1 silences it. The result is written into the volume's own list and
    // overwritten for the next emitter, so it must be handed over at once.
    for (SAuxSend& send : auxSends)
        send.alternateSend = send.send * (1.0f - level);
    emitter->SetAuxSends(auxSends, 1);
}

// Adds to each propagating emitter of the volume a position as far from the portal's centre as the
// emitter is, but turned towards direction. Weight 0 turns it as far as the emitter's bend allows;
// weight 1 leaves it where the emitter stands.
void CSoundVolume::PlaceThroughPortalWeighted(const CVector3& centre, const CVector3& direction, f32 weight)
{
    const f32 directionLength = Length(direction);
    // Written as a negated comparison so that a NaN length is refused as well.
    if (!(directionLength >= kMinPlacementLength))
        return;
    const CVector3 unit = direction * (1.0f / directionLength);
    for (SStructureMember& member : m_members)
    {
        CSoundEmitter* emitter = AsEmitter(member.pointer);
        if (emitter == nullptr || emitter->GetPortalPropagation() == 0)
            continue;
        const CVector3 s = *emitter->GetPosition();
        const f32 distance = Length(s - centre);
        const f32 bend = emitter->GetPortalBend();
        // The share of the emitter's own position that is kept: bend 1 with weight 0 gives 0, bend
        // 0.5 with weight 0 gives 0.5, and bend 0 gives 1 for any weight.
        const f32 b = bend * weight + (1.0f - bend);
        const CVector3 target = centre + unit * distance;
        const CVector3 v = target * (1.0f - b) + s * b - centre;
        const f32 length = Length(v);
        // An emitter at the portal's centre has no direction to be placed along.
        if (!(length >= kMinPlacementLength))
            continue;
        emitter->SetMultiPosition(1);
        // Mixing two points shortens the vector, so it is stretched back to the true distance.
        // With the centre at the origin, the emitter at (3, 4, 0), direction x and b 0.5, v is (4,
        // 2, 0) of length about 4.47, and the result is about (4.47, 2.24, 0), again 5 away.
        emitter->AddPosition(centre + v * (distance / length));
    }
}

// Normalises the caller's direction in place and places with weight 0, the full bend. A zero
// direction stays as it is and is turned away by the weighted step.
void CSoundVolume::PlaceThroughPortal(const CVector3& centre, CVector3* direction)
{
    const f32 length = Length(*direction);
    if (length >= kMinPlacementLength)
        *direction = *direction * (1.0f / length);
    PlaceThroughPortalWeighted(centre, *direction, 0.0f);
}

// Runs after the members have been placed for the frame. A listener locator that has just arrived
// switches ambiences; while it stays, the neighbours' emitters and the listener-bound settings are
// renewed each frame.
void CSoundVolume::UpdateStructure()
{
    UpdatePosition();
    CSoundPlayer* player = GetCurrentSoundPlayer();
    // Members may be added by the ambience steps below; walk by index over the count of this frame.
    const u64 count = m_members.Count();
    for (u64 i = 0; i < count && i < m_members.Count(); ++i)
    {
        CSoundObject* member = m_members[i].pointer;
        if (IsLocator(member))
        {
            if (member->VolumeChanged())
            {
                CSoundPortal* previousPortal = AsPortal(member->PreviousStructure().Resolve());
                if (previousPortal != nullptr)
                {
                    // Looks for the portal the listener came from among those that lead out of
                    // this volume. If it is one of them, the portal's own step has already started
                    // this volume's ambience, and only the far side has to stop.
                    const SVolumeNeighbour* through = nullptr;
                    for (const SVolumeNeighbour& neighbour : neighbours)
                    {
                        for (const SPortalEntry& entry : neighbour.portals)
                        {
                            if (entry.pointer == previousPortal)
                                through = &neighbour;
                        }
                        if (through != nullptr)
                            break;
                    }
                    if (through != nullptr)
                    {
                        if (previousPortal->front.pointer == this)
                        {
                            if (CSoundVolume* other = previousPortal->back.Resolve())
                                other->StopAmbience();
                            // The portal stops following the listener once it has left, so its
                            // volumes are pinned at the end it left by: 0 for the front, 1 for the
                            // back.
                            previousPortal->ApplyPortalVolume(0.0f);
                        }
                        else if (previousPortal->back.pointer == this)
                        {
                            if (CSoundVolume* other = previousPortal->front.Resolve())
                                other->StopAmbience();
                            previousPortal->ApplyPortalVolume(1.0f);
                        }
                    }
                    else
                    {
                        // The portal does not lead here, so neither of its sides may go on playing
                        // and this volume's ambience starts afresh.
                        if (CSoundVolume* other = previousPortal->front.Resolve())
                            other->StopAmbience();
                        if (CSoundVolume* other = previousPortal->back.Resolve())
                            other->StopAmbience();
                        StartAmbience();
                    }
                }
                else
                {
                    // The previous volume stops first, which gives back its ambient emitters
                    // before StartAmbience asks the player for idle ones. A listener with no
                    // previous volume just starts this one.
                    if (CSoundVolume* previous = AsVolume(member->PreviousStructure().Resolve()))
                        previous->StopAmbience();
                    StartAmbience();
                }
                // The last crossfade step in a portal may have left a level short of full, and
                // newly started emitters need theirs too.
                SetAmbienceLevels(1.0f);
            }
            const CVector3 listener = *member->GetPosition();
            for (SVolumeNeighbour& neighbour : neighbours)
            {
                CSoundVolume* other = neighbour.volume.Resolve();
                if (other == nullptr)
                    continue;
                for (SPortalEntry& entry : neighbour.portals)
                {
                    CSoundPortal* portal = entry.Resolve();
                    if (portal == nullptr)
                        continue;
                    const CVector3 centre = portal->GetStructurePosition() + portal->offset;
                    // Points from the listener through the opening, so the neighbour's emitters
                    // seem to sound from straight behind the portal. It changes with the listener
                    // and is worked out anew each frame.
                    CVector3 direction = centre - listener;
                    other->PlaceThroughPortal(centre, &direction);
                }
            }
            if (player != nullptr)
            {
                player->ApplyVolumeSwitches(this);
                player->SetPortalProgression(portalProgression);
            }
        }
        else if (CSoundEmitter* emitter = AsEmitter(member); emitter != nullptr && emitter->VolumeChanged())
        {
            // An emitter's own settings change only on entry, and groups that follow the listener
            // are left out.
            ApplySwitches(emitter, 0);
            emitter->ClearAuxSends();
            ApplyAuxSends(emitter, 0, 0.0f);
            emitter->SetParameter(kSoundPortalProgression, portalProgression, 0.0f);
        }
    }
}

// The front value runs from 1 to frontFarVolume as its curve value goes from 0 to 1, the back
// value from backFarVolume to 1. With frontFarVolume 0.4 and c0 0.5 the front gets 0.7; with
// backFarVolume 0.2 and c1 0.25 the back gets 0.4.
void CSoundPortal::ApplyPortalVolume(f32 t)
{
    const f32 c0 = ApplyCurve(kCurveFrontLevel, t);
    const f32 frontValue = c0 * frontFarVolume + (1.0f - c0);
    const f32 c1 = ApplyCurve(kCurveBackLevel, t);
    const f32 backValue = (1.0f - c1) * backFarVolume + c1;
    if (CSoundVolume* volume = front.Resolve())
        volume->SetPortalVolume(frontValue, 0.0f);
    if (CSoundVolume* volume = back.Resolve())
        volume->SetPortalVolume(backValue, 0.0f);
}

// Finds how far each member is through the portal and blends the two volumes by it: the locator
// drives ambience, levels and placement, an emitter its own switches, progression and sends.
// Either volume may be missing.
void CSoundPortal::UpdateStructure()
{
    UpdatePosition();
    const CVector3 centre = m_position + offset;
    CVector3 depth;
    // The depth runs along the portal's local z axis, with the front face on the positive side.
    QuatRotateVector(&depth, CVector3{0.0f, 0.0f, halfExtents.z}, orientation);
    const CVector3 frontFace = centre + depth;
    const CVector3 backFace = centre - depth;
    const CVector3 across = backFace - frontFace;
    const f32 acrossSquared = LengthSquared(across);
    CSoundVolume* frontVolume = front.Resolve();
    CSoundVolume* backVolume = back.Resolve();
    CSoundPlayer* player = GetCurrentSoundPlayer();
    const u64 count = m_members.Count();
    for (u64 i = 0; i < count && i < m_members.Count(); ++i)
    {
        CSoundObject* member = m_members[i].pointer;
        if (member == nullptr)
            continue;
        member->UpdatePosition();
        const CVector3 s = *member->GetPosition();
        // Projects the member onto the line from front to back. With the front at z 2, the back at
        // z -2 and the member at z 1 this is 4 / 16 = 0.25. A portal without depth counts as the
        // front face.
        f32 t = acrossSquared > 0.0f ? Dot(s - frontFace, across) / acrossSquared : 0.0f;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
        // A NaN fails both comparisons of the clamp and comes through it unchanged, so it is
        // caught here.
        if (!(t == t))
            t = 0.0f;
        if (IsLocator(member))
        {
            if (member->PortalChanged())
            {
                if (CSoundPortal* previous = AsPortal(member->PreviousStructure().Resolve()))
                {
                    bool inGroup = false;
                    for (const SPortalEntry& entry : group)
                        inGroup = inGroup || entry.pointer == previous;
                    // When the listener crosses between portals of one group, the old portal's
                    // volumes keep playing; otherwise both are stopped before this portal's sides
                    // start.
                    if (!inGroup)
                    {
                        if (CSoundVolume* volume = previous->front.Resolve())
                            volume->StopAmbience();
                        if (CSoundVolume* volume = previous->back.Resolve())
                            volume->StopAmbience();
                    }
                    if (frontVolume != nullptr)
                        frontVolume->StartAmbience();
                    if (backVolume != nullptr)
                        backVolume->StartAmbience();
                }
                else
                {
                    CSoundVolume* previousVolume = AsVolume(member->PreviousStructure().Resolve());
                    const bool both = frontVolume != nullptr && backVolume != nullptr;
                    // The side the listener came from already plays, so only the opposite one has
                    // to start.
                    if (both && previousVolume == frontVolume)
                    {
                        backVolume->StartAmbience();
                    }
                    else if (both && previousVolume == backVolume)
                    {
                        frontVolume->StartAmbience();
                    }
                    else
                    {
                        // The listener came from elsewhere or one side is not connected: the old
                        // volume stops and whichever sides exist start.
                        if (previousVolume != nullptr)
                            previousVolume->StopAmbience();
                        if (frontVolume != nullptr)
                            frontVolume->StartAmbience();
                        if (backVolume != nullptr)
                            backVolume->StartAmbience();
                    }
                }
            }
            // The two sides read their curves from opposite ends: at t 0.25 the front curve is
            // read at 0.75 and the back curve at 0.25.
            if (frontVolume != nullptr)
                frontVolume->SetAmbienceLevels(ApplyCurve(kCurveFrontLevel, 1.0f - t));
            if (backVolume != nullptr)
                backVolume->SetAmbienceLevels(ApplyCurve(kCurveBackLevel, t));
            ApplyPortalVolume(t);
            for (SPortalEntry& entry : group)
            {
                CSoundPortal* other = entry.Resolve();
                if (other == nullptr)
                    continue;
                const CVector3 otherCentre = m_position + other->offset;
                const f32 h = other->halfExtents.z;
                if (CSoundVolume* volume = other->front.Resolve())
                {
                    CVector3 direction;
                    // The front volume's emitters are turned outwards along positive z and the
                    // back volume's along negative z, so each stays on its own side of the
                    // opening.
                    QuatRotateVector(&direction, CVector3{0.0f, 0.0f, h}, other->orientation);
                    volume->PlaceThroughPortalWeighted(otherCentre, direction, ApplyCurve(kCurveFrontBlend, 1.0f - t));
                }
                if (CSoundVolume* volume = other->back.Resolve())
                {
                    CVector3 direction;
                    QuatRotateVector(&direction, CVector3{0.0f, 0.0f, -h}, other->orientation);
                    volume->PlaceThroughPortalWeighted(otherCentre, direction, ApplyCurve(kCurveBackBlend, t));
                }
            }
            if (player != nullptr)
            {
                // Switches cannot be blended, so they change over halfway, with exactly 0.5
                // belonging to the back. The player ignores a missing volume.
                player->ApplyVolumeSwitches(t >= 0.5f ? backVolume : frontVolume);
                // Progression needs both ends to blend: with 0.2 in front, 0.8 at the back and t
                // 0.25 it is 0.35.
                if (frontVolume != nullptr && backVolume != nullptr)
                    player->SetPortalProgression((1.0f - t) * frontVolume->portalProgression +
                                                 t * backVolume->portalProgression);
            }
        }
        else if (CSoundEmitter* emitter = AsEmitter(member))
        {
            // Here t is the emitter's own progress, not the listener's. In the front half a
            // missing front volume leaves the choice to the back one.
            if (t < 0.5f && frontVolume != nullptr)
                frontVolume->ApplySwitches(emitter, 0);
            else if (backVolume != nullptr)
                backVolume->ApplySwitches(emitter, 0);
            // Emitters that follow the environment already have the value for the listener's
            // place, which this would overwrite.
            if (!FollowsEnvironment(emitter) && frontVolume != nullptr && backVolume != nullptr)
                emitter->SetParameter(kSoundPortalProgression,
                                      (1.0f - t) * frontVolume->portalProgression + t * backVolume->portalProgression,
                                      0.0f);
            if (frontVolume != nullptr)
            {
                // With no sends on either side there is nothing to crossfade, so whatever the
                // emitter brought along is cleared and the rest skipped.
                if (backVolume != nullptr && frontVolume->auxSends.IsEmpty() && backVolume->auxSends.IsEmpty())
                {
                    emitter->ClearAuxSends();
                    continue;
                }
                // ApplyAuxSends takes the given level away, so the front reads its curve at t and
                // the back at 1 - t, the reverse of the ambience levels above.
                frontVolume->ApplyAuxSends(emitter, 1, ApplyCurve(kCurveFrontBlend, t));
            }
            if (backVolume != nullptr)
                backVolume->ApplyAuxSends(emitter, 1, ApplyCurve(kCurveBackBlend, 1.0f - t));
        }
    }
}
} // namespace NZyrEngine
