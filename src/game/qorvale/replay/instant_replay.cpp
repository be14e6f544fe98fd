/*
 * Drives a hidden viewer over the recorder's buffered frames, using values kept on a screen. Start
 * writes the replay's length and title to that screen and points the viewer at its subject, but
 * shows nothing itself. Update, called per frame, reads the values back and decides whether the
 * viewer is shown and at which time. With a null or absent screen the viewer stays hidden.
 */
#include "game/qorvale/replay/instant_replay.h"

#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/replay_viewer.h"

namespace NZyrEngine
{
bool IsInstantReplayEnabled(bool option, u64 localPlayers)
{
    return option && localPlayers == 1;
}

bool ShouldReplayDeath(i64 deadSlot, i64 firstLocalSlot, bool flagged, bool formBall)
{
    // The test against 0 matters when neither slot is known: -1 == -1 would otherwise count as a
    // match.
    return deadSlot >= 0 && deadSlot == firstLocalSlot && flagged && !formBall;
}

CQorInstantReplay::CQorInstantReplay(CQorRecorder* recorder, IQorInstantReplayScreen* screen, bool enabled)
    : m_recorder(recorder), m_screen(screen), m_enabled(enabled)
{
    m_viewer = std::make_unique<CQorViewer>(recorder, 1);
    m_viewer->viewerFlags &= ~CQorViewer::kSmartTags;
    m_viewer->SetShown(false);
}

CQorInstantReplay::~CQorInstantReplay()
{
    Abort();
    m_viewer.reset();
}

void CQorInstantReplay::Abort()
{
    if (m_screen != nullptr && m_screen->Exists())
        m_screen->SetBool("replabort", true);
}

bool CQorInstantReplay::IsShown() const
{
    return (m_viewer->viewerFlags & CQorViewer::kShown) != 0;
}

void CQorInstantReplay::Start(i64 subjectSlot, i64 otherSlot, i64 entityId, bool killed,
                              const std::function<const char*(u64)>& nameOf)
{
    if (!m_enabled || m_screen == nullptr || !m_screen->Exists())
        return;
    m_screen->SetFloat("replcam", m_screen->GetFloat("replduration", 0.0f));
    // Each branch below sets only one of the two targets, so both are cleared first; otherwise the
    // previous replay's target would linger.
    m_viewer->SetFocusPlayer(-1);
    m_viewer->focusEntity = -1;
    const char* title = "";
    i64 titleSet = 0;
    if (subjectSlot >= 0 && subjectSlot < 8)
    {
        m_viewer->SetFocusPlayer(subjectSlot);
        m_viewer->SetRecordedCamera();
        title = nameOf ? nameOf(static_cast<u64>(subjectSlot)) : "";
        titleSet = killed ? kQorTitleKilledByPlayer : kQorTitleGoalByPlayer;
    }
    else if (otherSlot >= 8 || otherSlot < 0)
    {
        if (entityId == -1)
            return;
        m_viewer->focusEntity = entityId;
        m_viewer->SetFollowCamera(false);
        titleSet = kQorTitleGoal;
    }
    else
    {
        m_viewer->SetFocusPlayer(otherSlot);
        m_viewer->SetFollowCamera(false);
        title = nameOf ? nameOf(static_cast<u64>(otherSlot)) : "";
        titleSet = kQorTitleKilled;
    }
    m_screen->SetString("replayseq_0|text", title != nullptr ? title : "");
    m_screen->SetInt("titleset", titleSet);
}

void CQorInstantReplay::Update(f32 seconds, f32 matchClock)
{
    if (!m_enabled)
    {
        if (IsShown())
            m_viewer->SetShown(false);
        return;
    }
    if (GetPendingSync() > 0 && m_recorder != nullptr && m_recorder->GetBufferedSpan() > 0.0f)
    {
        m_viewer->currentTime = matchClock;
        m_viewer->Update(seconds);
        // Clears the count and keeps the top bit: the initial 2 becomes 0, so this block runs
        // once.
        m_pendingSync &= 1ull << 63;
    }
    const bool running = m_screen != nullptr && m_screen->Exists() && m_screen->GetFloat("replcam", 0.0f) > 0.0f;
    if (running)
    {
        if (!IsShown())
            m_viewer->SetShown(true);
        // With the match clock at 92 s and an offset of 4 s, the viewer is set to 88 s.
        m_viewer->currentTime = matchClock - m_screen->GetFloat("reploffset", 0.0f);
        m_viewer->Update(seconds);
    }
    else if (IsShown())
        m_viewer->SetShown(false);
}
} // namespace NZyrEngine
