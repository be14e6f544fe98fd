/*
 * Runs either the lab or the credits as one activity and serves as the host that the stage's flow
 * calls back. The constructor creates one of m_lab and m_credits together with its scene, and the
 * step methods pass each call to whichever exists. The flow answers through the host methods,
 * which reach the fader, the sounds, the scene and the screen's script. Both directions share the
 * stage's values in m_screens.
 */
#include "game/qorvale/frontend/stage_activity.h"

#include "game/qorvale/client/sound_player.h"
#include "game/qorvale/frontend/credits_scene.h"
#include "game/qorvale/frontend/lab_scene.h"
#include "game/qorvale/frontend/screen_values.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_ui.h"
#include "game/qorvale/script_ui_display.h"

namespace NZyrEngine
{
namespace
{
// The fader's default times.
constexpr f32 kFaderDefault = 0.0f;
} // namespace

CQorStageActivity::CQorStageActivity(EKind kind, CQorvale* engine, CQorScreenValues* screens, const char* jsonFolder,
                                     CQorNetUserLink* user, const CJson* readOnlyProfile)
    : m_kind(kind), m_screens(screens), m_screen(kind == EKind::kLab ? "lab" : "credits")
{
    const std::string folder = jsonFolder != nullptr ? jsonFolder : "";
    (void)m_clientConfig.LoadFile((folder + "/client_config.json").c_str(), 1);
    // The flow does nothing while its screen is missing, so the screen must exist before the first
    // step. One that already exists keeps its values.
    if (!m_screens->Exists(m_screen.c_str()))
        (void)m_screens->Make(m_screen.c_str());
    if (kind == EKind::kLab)
    {
        m_labScene = std::make_unique<CQorLabScene>(engine, screens);
        m_lab = std::make_unique<CQorLabSession>(screens, this, user, readOnlyProfile, nullptr);
        SetActiveLabSession(m_lab.get());
    }
    else
    {
        m_creditsScene = std::make_unique<CQorCreditsScene>(engine, screens, m_clientConfig);
        m_credits = std::make_unique<CQorStageFlow>(screens, this, "credits", "credits");
    }
}

CQorStageActivity::~CQorStageActivity()
{
    // The active session is a global pointer, so it is cleared while m_lab is still alive, and
    // only if it still points to this lab; another lab may have been registered since.
    if (m_lab != nullptr && GetActiveLabSession() == m_lab.get())
        SetActiveLabSession(nullptr);
}

const CQorStageFlow& CQorStageActivity::Flow() const
{
    return m_lab != nullptr ? m_lab->Flow() : *m_credits;
}

bool CQorStageActivity::MenuStep()
{
    if (m_lab != nullptr)
        return m_lab->MenuStep();
    // The step comes before the test, so the call in which the credits finish already returns
    // true.
    m_credits->UpdateFrontEnd();
    return m_credits->IsFinished();
}

void CQorStageActivity::Process(f32 seconds)
{
    if (m_lab != nullptr)
        m_lab->Process(SQorLabInput{}, seconds);
    else
        m_credits->ProcessMiddle(seconds);
}

void CQorStageActivity::FrameSync()
{
    if (m_lab != nullptr)
        m_lab->FrameSync();
    else
        m_credits->FrameSync();
}

void CQorStageActivity::Abort()
{
    if (m_lab != nullptr)
        m_lab->ScheduleUnload();
    else
        m_credits->Abort();
}

// The flow holds back its menu step while this is false, which makes a running fade delay the next
// change of state.
bool CQorStageActivity::IsFaderWaiting()
{
    // Without a fader script nothing is faded and nothing waits.
    return FindSquirrelScript("ui_fader") == nullptr || UiFaderIsWaiting();
}

void CQorStageActivity::FadeIn()
{
    (void)UiFaderFadeIn(kFaderDefault, false, 0);
}

void CQorStageActivity::FadeOut()
{
    (void)UiFaderFadeOut(kFaderDefault, false, 0);
}

void CQorStageActivity::PostSound(const char* event)
{
    (void)PlayQorEventSound(m_clientConfig, event);
}

void CQorStageActivity::ApplyLevelSettings()
{
    if (m_creditsScene != nullptr)
        m_creditsScene->ApplySettings();
    if (m_labScene != nullptr)
        m_labScene->ApplySettings();
}

void CQorStageActivity::StepScene(f32 seconds)
{
    if (m_creditsScene != nullptr)
        m_creditsScene->Step(seconds);
    if (m_labScene != nullptr)
        m_labScene->Step(seconds);
}

bool CQorStageActivity::IsEntityAlive(u64 entityId)
{
    // The credits have no lab scene, so no entity counts as alive for them.
    return m_labScene != nullptr && m_labScene->IsEntityAlive(entityId);
}

bool CQorStageActivity::HasRootBody(u64 entityId)
{
    return m_labScene != nullptr && m_labScene->HasRootBody(entityId);
}

void CQorStageActivity::SyncScene(f32 seconds)
{
    if (m_creditsScene != nullptr)
        m_creditsScene->Sync(seconds);
}

void CQorStageActivity::QueueScript()
{
    CQorScriptHostLink* host = CQorvale::GetSquirrelHost();
    if (host != nullptr && host->HasScript(m_screen.c_str()))
    {
        host->QueueScript(m_screen.c_str());
        return;
    }
    // No script to load or unload the stage: the requests are done.
    m_screens->SetBool(m_screen.c_str(), "load_scheduled", false);
    // The flow raises a request before it calls this method and later waits for the flag to drop.
    // Clearing it here lets a stage without a script finish: the next menu step in the unloading
    // state reads false.
    m_screens->SetBool(m_screen.c_str(), "unload_scheduled", false);
}
} // namespace NZyrEngine
