/*
 * Forwards script calls to a CQorViewer by reading or writing the viewer's own fields or calling
 * its methods, so the only state here is the pointer. Without a viewer the setters do nothing and
 * the getters return 0, false, or -1 for the followed entity. Selecting a clip merely records a
 * request, and IsAvailable turns true once the viewer is ready and that clip has become the
 * current one.
 */
#include "game/qorvale/replay/replay_viewer_script_control.h"

#include "game/qorvale/replay/replay_viewer.h"

namespace NZyrEngine
{
namespace
{
constexpr u64 kLowWord = 0xFFFFFFFFull;
} // namespace

u32 CQorViewerScriptControl::GetFlags()
{
    return m_viewer != nullptr ? static_cast<u32>(m_viewer->viewerFlags & kLowWord) : 0u;
}

void CQorViewerScriptControl::SetFlags(u32 flags)
{
    // The upper 32 bits are out of a script's reach, so they are carried over; a plain assignment
    // would clear them.
    if (m_viewer != nullptr)
        m_viewer->viewerFlags = (m_viewer->viewerFlags & ~kLowWord) | flags;
}

f32 CQorViewerScriptControl::GetPlaybackSpeed()
{
    return m_viewer != nullptr ? m_viewer->playSpeed : 0.0f;
}

void CQorViewerScriptControl::SetPlaybackSpeed(f32 speed)
{
    if (m_viewer != nullptr)
        m_viewer->playSpeed = speed;
}

f32 CQorViewerScriptControl::GetPathsRange()
{
    return m_viewer != nullptr ? m_viewer->pathsBefore : 0.0f;
}

void CQorViewerScriptControl::SetPathsRange(f32 seconds)
{
    if (m_viewer == nullptr)
        return;
    // Both sides get the same length, which lets GetPathsRange answer from pathsBefore alone.
    m_viewer->pathsBefore = seconds;
    m_viewer->pathsAfter = seconds;
}

void CQorViewerScriptControl::SelectClip(i64 index)
{
    if (m_viewer != nullptr)
        m_viewer->requestedClip = index;
}

bool CQorViewerScriptControl::IsAvailable()
{
    return m_viewer != nullptr && m_viewer->IsReady() && m_viewer->currentClip == m_viewer->requestedClip;
}

f32 CQorViewerScriptControl::GetClipStartTime()
{
    // Asks for the requested clip, not the current one, so the times already fit a new choice
    // while the old clip is still current.
    return m_viewer != nullptr ? m_viewer->ReadClipStart(m_viewer->requestedClip) : 0.0f;
}

f32 CQorViewerScriptControl::GetClipEndTime()
{
    return m_viewer != nullptr ? m_viewer->ReadClipEnd(m_viewer->requestedClip) : 0.0f;
}

void CQorViewerScriptControl::SetScrubTarget(f32 seconds)
{
    if (m_viewer != nullptr)
        m_viewer->SetTime(seconds);
}

void CQorViewerScriptControl::SetFocusedPlayer(i64 lobbySlot)
{
    if (m_viewer != nullptr)
        m_viewer->SetFocusPlayer(lobbySlot);
}

u32 CQorViewerScriptControl::GetCameraFlags()
{
    return m_viewer != nullptr ? m_viewer->camera.mode : 0u;
}

i64 CQorViewerScriptControl::GetFollowedEntity()
{
    return m_viewer != nullptr ? m_viewer->camera.target : -1;
}

void CQorViewerScriptControl::SetCameraMode(u32 mode)
{
    if (m_viewer == nullptr)
        return;
    switch (mode)
    {
    case 1: m_viewer->SetFollowCamera(true); break;
    case 2: m_viewer->SetEpicCameraInteractive(); break;
    case 3: m_viewer->SetEpicCamera(); break;
    // 0 and anything above 3 end up here.
    default: m_viewer->SetRecordedCamera(); break;
    }
}
} // namespace NZyrEngine
