/*
 * Chooses how the replay is looked at and keeps the camera pose current. The Set methods switch
 * between orbiting, following, free and recorded views through the mode bits and the
 * kRecordedCamera flag; some of them also place the pose at once. UpdateCamera then advances the
 * orbit or copies the recorded pose and, for a replay that does not come from a recorder, sets the
 * draw distance and refills the smart tags. The flag is tested before the mode bits, so it must be
 * clear for another view to take effect.
 */
#include "game/qorvale/replay/replay_viewer.h"

#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// The rotation that looks from from towards to (+Z forward, +Y up); the identity when they coincide.
CVector4 LookRotation(const CVector3& from, const CVector3& to)
{
    CVector4 q;
    const CVector3 d = to - from;
    // Coinciding points have no direction, and dividing by their zero length below would put
    // infinities into the rotation.
    if (LengthSquared(d) <= 0.0f)
        return kQuatIdentity;
    QuatFromToRotation(&q, kUnitZ, d * (1.0f / Length(d)));
    return q;
}

// The free-camera pose of a view: it looks at point from distance away, with rotation turned half about Y and
// inverted.
SQorViewerPose FreePoseOf(const CVector3& point, f32 distance, const CVector4& rotation)
{
    SQorViewerPose pose;
    CVector4 turned;
    QuatMultiply(&turned, rotation, {0.0f, 1.0f, 0.0f, 0.0f});
    pose.rotation = QuatConjugate(turned);
    // A free pose stores the point looked at, not the place of the eye; the distance between them
    // travels in scale.
    pose.position = point;
    pose.scale = distance;
    return pose;
}
} // namespace

void CQorViewer::SetEpicCamera()
{
    viewerFlags &= ~kRecordedCamera;
    camera.mode = SQorViewerCamera::kOrbit;
    // Forgetting the target makes a later SetFollowCamera place the camera again, even for the
    // entity it followed before.
    camera.target = -1;
}

void CQorViewer::SetEpicCameraInteractive()
{
    // SetEpicCamera overwrites the whole mode word, so the input bit has to be added after it.
    SetEpicCamera();
    camera.mode |= SQorViewerCamera::kInput;
}

void CQorViewer::SetFollowCamera(bool input)
{
    viewerFlags &= ~kRecordedCamera;
    camera.mode = input ? SQorViewerCamera::kInput : 0;
    // A focused player slot of 0 to 7 wins over focusEntity. The slot is looked up on each call,
    // so the camera moves on when the player's entity id changes.
    const i64 id = focusPlayer >= 0 && focusPlayer < 8 ? ReadPlayer(currentClip, static_cast<u64>(focusPlayer))
                                                        : focusEntity;
    const SQorViewerEntity* entity = FindEntity(static_cast<u64>(id));
    // The mode has already changed here, but target and pose stay as they were, so a later call
    // can still place the camera once the entity exists.
    if (entity == nullptr)
        return;
    if ((viewerFlags & kTimeSet) == 0 && camera.target == id)
    {
        // Already following: only a jump of the entity (in the file forms) makes the camera look anew.
        if (recorder != nullptr)
            return;
        // Time may run backwards, so the two ends are sorted: going from 12.0 to 11.5 asks for a
        // jump between 11.5 and 12.0.
        const f32 from = previousTime < currentTime ? previousTime : currentTime;
        const f32 to = previousTime < currentTime ? currentTime : previousTime;
        if (!HasTeleport(static_cast<u64>(id), from, to))
            return;
    }
    camera.target = id;
    const CVector3 at = entity->bodies.empty() ? entity->position : entity->bodies.front().centre;
    // The offset lies along world axes and ignores the entity's rotation. For an entity at the
    // origin the eye is at (0, 4, -8) and looks at (0, 4, 0), which is straight along +Z.
    camera.pose.position = at + CVector3{0.0f, 4.0f, -8.0f};
    camera.pose.rotation = LookRotation(camera.pose.position, at + CVector3{0.0f, 4.0f, 0.0f});
}

void CQorViewer::SetFreeCamera(i64 index, bool reseed, bool input)
{
    // The view shown now becomes the seed of the free camera. This must come before the flag and
    // mode are changed below, because the flag decides which pose is the one shown.
    if (freeCamera == -1 || reseed)
    {
        SQorViewerPose view;
        if ((viewerFlags & kRecordedCamera) != 0)
        {
            CVector3 forward;
            QuatRotateVector(&forward, kUnitZ, recordedCamera.rotation);
            // A recorded camera has no point of interest, so the point one unit ahead of it
            // serves, with a matching distance of 1.
            view = FreePoseOf(recordedCamera.position + forward, 1.0f, recordedCamera.rotation);
        }
        else
        {
            const CVector3 centre = camera.orbitCentre;
            view = FreePoseOf(centre, Length(camera.pose.position - centre), camera.pose.rotation);
        }
        // With no slot chosen yet, all the slots start from the same view; a reseed replaces just
        // the current slot and leaves the others as they were.
        if (freeCamera == -1)
            for (SQorViewerPose& pose : freeCameras)
                pose = view;
        else
            freeCameras[freeCamera] = view;
    }
    viewerFlags &= ~kRecordedCamera;
    camera.mode = input ? camera.mode | SQorViewerCamera::kInput : camera.mode & ~SQorViewerCamera::kInput;
    if ((camera.mode & SQorViewerCamera::kFreePose) == 0)
    {
        camera.mode &= ~(SQorViewerCamera::kOrbit | SQorViewerCamera::kRecordedPose);
        camera.mode |= SQorViewerCamera::kFreePose;
        camera.target = -1;
    }
    // Asking for the current slot again without reseed leaves the live pose alone, so the call can
    // be repeated on each update. An index outside 0 to 3 changes neither slot nor pose.
    if (index >= 0 && index < 4 && (index != freeCamera || reseed))
    {
        freeCamera = index;
        camera.pose = freeCameras[index];
    }
}

void CQorViewer::SetRecordedCamera()
{
    viewerFlags |= kRecordedCamera;
    camera.mode = SQorViewerCamera::kRecordedPose;
    camera.target = -1;
    // The pose is copied at once, so it is right even before the next UpdateCamera.
    camera.pose.rotation = recordedCamera.rotation;
    camera.pose.position = recordedCamera.position;
}

void CQorViewer::SetCameraPose(const SQorViewerPose& pose)
{
    camera.mode &= ~SQorViewerCamera::kInput;
    if ((camera.mode & SQorViewerCamera::kFreePose) == 0)
    {
        camera.mode &= ~(SQorViewerCamera::kOrbit | SQorViewerCamera::kRecordedPose);
        camera.mode |= SQorViewerCamera::kFreePose;
        camera.target = -1;
    }
    // The given pose belongs to no slot. With -1 here the next SetFreeCamera seeds the slots
    // afresh.
    freeCamera = -1;
    camera.pose = pose;
}

void CQorViewer::DrawSmartTags()
{
    // Tags are emptied before any test, so a slot that is skipped below, or a switch that is off,
    // leaves no tag from an earlier call.
    for (SQorViewerTag& tag : smartTags)
        tag = SQorViewerTag{};
    if ((viewerFlags & kSmartTags) == 0 || recorder != nullptr || currentClip == -1)
        return;
    const CJson& info = recording.GetInfo();
    for (u64 slot = 0; slot < 8; ++slot)
    {
        if ((playerViews[slot].bits & kReplayPlayerActive) == 0)
            continue;
        const i64 id = ReadPlayer(currentClip, slot);
        const SQorViewerEntity* entity = FindEntity(static_cast<u64>(id));
        if (entity == nullptr || !entity->created)
            continue;
        SQorViewerTag& tag = smartTags[slot];
        tag.entity = id;
        ReadPlayerName(currentClip, slot, tag.name);
        char key[128];
        // The key names a clip and a slot, for example clips[2]|player_provid[5] for clip 2 and
        // slot 5.
        std::snprintf(key, sizeof(key), "clips[%lld]|player_provid[%llu]", static_cast<long long>(currentClip),
                      static_cast<unsigned long long>(slot));
        tag.provider = info.GetInt(key, 0);
        tag.alliance = ReadPlayerAlliance(currentClip, slot);
        std::snprintf(key, sizeof(key), "clips[%lld]|player_portrait[%llu]", static_cast<long long>(currentClip),
                      static_cast<unsigned long long>(slot));
        tag.portrait = info.GetInt(key, 0);
        tag.colour = GetReplayAllianceColour(tag.alliance);
    }
}

void CQorViewer::UpdateCamera()
{
    // Without a recorder nothing moves until the load fiber is gone and the state is kReplayReady.
    if (recorder == nullptr && !(loadFiber.GetOsFiber() == nullptr && loadState == kReplayReady))
        return;
    const bool recorded = (viewerFlags & kRecordedCamera) != 0;
    const bool orbit = !recorded && (camera.mode & SQorViewerCamera::kOrbit) != 0;
    const bool free = !recorded && !orbit && (camera.mode & SQorViewerCamera::kFreePose) != 0;
    if (orbit)
    {
        // The angle is in radians: at 0.2 per unit of frameTime a full turn takes about 31.4
        // units. The position must be set before the rotation, which is derived from it.
        camera.orbitAngle += frameTime * 0.2f;
        camera.pose.position = camera.orbitCentre + CVector3{camera.orbitRadius * std::sin(camera.orbitAngle),
                                                             camera.orbitHeight,
                                                             camera.orbitRadius * std::cos(camera.orbitAngle)};
        camera.pose.rotation = LookRotation(camera.pose.position, camera.orbitCentre);
    }
    else if (recorded)
    {
        camera.pose.rotation = recordedCamera.rotation;
        camera.pose.position = recordedCamera.position;
    }
    if (recorder != nullptr)
        return;
    // The Epic and Free cameras see the whole arena: the far distance is raised while they are shown.
    if (orbit || free)
    {
        drawDistance = levelDistance > kFreeDrawDistance ? levelDistance : kFreeDrawDistance;
        viewerFlags |= kDrawDistance;
    }
    else
    {
        // Following and recorded views go back to the level's own distance, which undoes what an
        // orbiting or free view raised.
        drawDistance = levelDistance;
        viewerFlags &= ~kDrawDistance;
    }
    DrawSmartTags();
}
} // namespace NZyrEngine
