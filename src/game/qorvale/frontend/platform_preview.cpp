/*
 * Runs the load of a preview scene on a fiber, one slice per update, and decides when the scene is
 * cleared, shown and faded. SetPlatform stores the platform and calls Reload, which either starts
 * a fade-out or clears the scene and creates the fiber. Update waits for the fade, then resumes
 * the fiber and, once it has finished, shows the scene and fades in. One fiber object serves all
 * loads, so FinishLoad comes before each Create.
 */
#include "game/qorvale/frontend/platform_preview.h"

#include "game/qorvale/frontend/chooser_ring.h"

#include "json/json.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
constexpr f32 kLoadSlice = 1.0f / 120.0f;
// Resumes of an aborted load before it is cut off: a load that ignores its abort flag must not hang the lobby.
constexpr u32 kFinishResumes = 1024;
} // namespace

CQorPlatformPreview::CQorPlatformPreview(IQorPreviewScene* scene) : m_scene(scene) {}

CQorPlatformPreview::~CQorPlatformPreview()
{
    FinishLoad();
}

void CQorPlatformPreview::CLoadFiber::Run()
{
    // The flag outlives a load; left set by an earlier abort, it would stop this load at its first
    // check.
    abort = false;
    m_owner->m_scene->LoadPlatform(m_owner->m_platform, &abort);
}

void CQorPlatformPreview::FinishLoad()
{
    if (m_fiber.GetOsFiber() == nullptr)
        return;
    m_fiber.abort = true;
    // At 1/120 s a resume, the limit comes to about 8.5 s.
    for (u32 i = 0; i < kFinishResumes && m_fiber.IsContextSaved() && !m_fiber.IsFinished(); ++i)
        m_fiber.ResumeFor(kLoadSlice);
    m_fiber.Finish();
}

void CQorPlatformPreview::SetPlatform(CSymbol64 platform)
{
    m_platform = platform;
    Reload(true);
}

void CQorPlatformPreview::Reload(bool fade)
{
    // m_shown stays true during the fade, so another SetPlatform replaces m_platform and the fade
    // ends with only the latest platform being loaded.
    if (m_shown && fade)
    {
        m_fadeOutPending = true;
        m_scene->FadeOut();
        return;
    }
    FinishLoad();
    m_scene->ClearScene();
    m_shown = false;
    m_fadeOutPending = false;
    if (m_platform.Value() != CSymbol64::kEmpty && m_fiber.Create() != 0)
        m_fiber.Finish();
}

void CQorPlatformPreview::Update(f32 seconds)
{
    if (m_fadeOutPending)
    {
        if (m_scene->IsFadingOut())
            return;
        m_fadeOutPending = false;
        Reload(false);
    }
    if (m_fiber.GetOsFiber() != nullptr)
    {
        // Tested before resuming, so the scene appears on the update after the one in which the
        // load ended.
        if (m_fiber.IsFinished())
        {
            m_fiber.Finish();
            m_scene->ShowScene();
            m_shown = true;
            m_scene->FadeIn();
        }
        else
        {
            m_fiber.ResumeFor(kLoadSlice);
        }
    }
    if (m_shown)
        m_scene->PollCamera(seconds);
}

bool CQorPlatformPreview::AbortLoad()
{
    if (m_fiber.GetOsFiber() == nullptr)
        return true;
    m_fiber.abort = true;
    // Gives the load one slice per call to reach its abort check; the caller repeats the call
    // until it returns true, whereas FinishLoad loops by itself.
    if (m_fiber.IsContextSaved() && !m_fiber.IsFinished())
    {
        m_fiber.ResumeFor(kLoadSlice);
        return false;
    }
    m_fiber.Finish();
    return true;
}

CVector3 SelectPreviewPivot(const CJson* gameData, const char* platformKey, const CVector3& centreOfMass)
{
    if (gameData == nullptr)
        return centreOfMass;
    char path[300];
    std::snprintf(path, sizeof(path), "%s|preview_camera|pivot", platformKey);
    if (gameData->GetType(path) != kJsonArray || gameData->GetCount(path) != 3)
        return centreOfMass;
    f32 v[3];
    for (u64 i = 0; i < 3; ++i)
    {
        // For the key "platforms|#12" the second real is read from
        // "platforms|#12|preview_camera|pivot[1]".
        std::snprintf(path, sizeof(path), "%s|preview_camera|pivot[%llu]", platformKey,
                      static_cast<unsigned long long>(i));
        v[i] = ReadJsonNumber(gameData, path);
    }
    return {v[0], v[1], v[2]};
}

bool IsPreviewInstanceActive(const CJson* commonConfig, const char* assetName, bool showPlayerPower)
{
    if (showPlayerPower || commonConfig == nullptr)
        return true;
    char path[300];
    std::snprintf(path, sizeof(path), "assets|%s|compound|player_power", assetName);
    return commonConfig->HasPath(path) == 0;
}
} // namespace NZyrEngine
