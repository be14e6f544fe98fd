// The menu background: a replay viewer that loops a window of a recorded match behind the menus, chosen at random
// from the engine configuration's "menu_backgrounds". The UI fades in once the viewer has loaded and plays at the
// start of its clip; a close fades the UI out, lets the viewer finish its loading and then destroys it.
#include "containers/logging.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/menu_background.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_ui.h"
#include "json/json.h"
#include "numerics/random.h"
#include "os/path_db.h"
#include "os/sys_file.h"

#include <cstdio>
#include <limits>

namespace NZyrEngine
{
namespace
{
// The viewer flag bits a menu background clears (the viewer's own bits 5, 6 and 10).
constexpr u32 kMenuViewerClearedFlags = 0x460;
// The time a close gives the viewer's loading fiber per call, in seconds.
constexpr f32 kCloseLoadingBudget = 1.0f / 120.0f;
constexpr i64 kFadeViewportMask = 1;

// True when the UI fader has ended its fade-out; without the fader script nothing is fading, so a close goes on.
bool IsFaderWaiting()
{
    CQorScriptHostLink* host = GetQorGameState().links.scriptHost;
    if (host == nullptr || host->FindScript("ui_fader") == nullptr)
        return true;
    return UiFaderIsWaiting();
}

// The real at "<element>|<key>", def when absent or not a number.
f32 ReadElementReal(const CJson& config, const char* element, const char* key, f32 def)
{
    char path[160];
    std::snprintf(path, sizeof(path), "%s|%s", element, key);
    // A whole number written without a decimal point counts as that real.
    if (config.IsInteger(path) != 0)
        return static_cast<f32>(config.GetInt(path, 0));
    return static_cast<f32>(config.GetReal(path, def));
}
} // namespace

void ReadMenuBackground(const CJson& config, u64 index, SQorMenuBackground* out)
{
    char element[64];
    std::snprintf(element, sizeof(element), "menu_backgrounds[%llu]", static_cast<unsigned long long>(index));
    char path[160];
    std::snprintf(path, sizeof(path), "%s|replayfile", element);
    const char* file = config.GetString(path, "", 0);
    // A name that does not fit is left empty rather than cut into another file's name.
    const int length = std::snprintf(out->replayFile, sizeof(out->replayFile), "%s", file != nullptr ? file : "");
    if (length < 0 || static_cast<u64>(length) >= sizeof(out->replayFile))
        out->replayFile[0] = '\0';
    out->loopBegin = ReadElementReal(config, element, "loop_beg_time", 0.0f);
    out->loopEnd = ReadElementReal(config, element, "loop_end_time", std::numeric_limits<f32>::infinity());
    out->timeScale = ReadElementReal(config, element, "time_scale", 1.0f);
    static const char* const kPosition[3] = {"camera_position[0]", "camera_position[1]", "camera_position[2]"};
    static const char* const kRotation[4] = {"camera_rotation[0]", "camera_rotation[1]", "camera_rotation[2]",
                                             "camera_rotation[3]"};
    for (u32 i = 0; i < 3; ++i)
        out->camera.position[i] = ReadElementReal(config, element, kPosition[i], 0.0f);
    for (u32 i = 0; i < 4; ++i)
        out->camera.rotation[i] = ReadElementReal(config, element, kRotation[i], 0.0f);
    out->camera.scale = ReadElementReal(config, element, "camera_scale", 0.0f);
}

char* MakeMenuReplayPath(char (&out)[512], const char* replayFile)
{
    const CPathDb* paths = GetPathDb();
    const int length = std::snprintf(out, sizeof(out), "%s|game|replays|%s.qrpl",
                                     paths != nullptr ? paths->GetSourceDbRoot() : "",
                                     replayFile != nullptr ? replayFile : "");
    if (length < 0 || static_cast<u64>(length) >= sizeof(out))
    {
        out[0] = '\0';
        return nullptr;
    }
    NormalizePathSeparators(out, '/');
    return out;
}

void CQorvale::StartMenuBackground()
{
    SQorGameState& state = GetQorGameState();
    if (state.menuBackgroundClosing)
        CloseMenuBackground();
    if (state.links.viewer != nullptr || state.graphics == 0 || state.engineConfig == nullptr)
        return;
    const u64 count = state.engineConfig->GetCount("menu_backgrounds");
    if (count < 1 || count > 0x7FFFFFFFull)
        return;
    const i32 index = RandomInt(0, static_cast<i32>(count));
    SQorMenuBackground background;
    ReadMenuBackground(*state.engineConfig, static_cast<u64>(index), &background);
    if (state.links.makeViewer == nullptr)
    {
        LogLevel(kLogInfo, "Menu background \"%s\" not played: no replay viewer", background.replayFile);
        return;
    }
    char path[512];
    SQorViewerStart start;
    start.path = MakeMenuReplayPath(path, background.replayFile);
    if (start.path == nullptr || background.replayFile[0] == '\0')
    {
        LogLevel(kLogWarning, "Menu background %d names no replay file (or one too long): none plays", index);
        return;
    }
    start.loopBegin = background.loopBegin;
    start.loopEnd = background.loopEnd;
    start.timeScale = background.timeScale;
    CQorViewerLink* viewer = state.links.makeViewer(start);
    if (viewer == nullptr)
        return;
    viewer->SetFlags(viewer->GetFlags() & ~kMenuViewerClearedFlags);
    state.links.viewer = viewer;
    viewer->SetFixedCamera(background.camera);
    state.menuBackgroundFadedIn = false;
}

void CQorvale::StepMenuBackground(f32 seconds)
{
    SQorGameState& state = GetQorGameState();
    CQorViewerLink* viewer = state.links.viewer;
    if (viewer == nullptr)
        return;
    if (!state.menuBackgroundClosing)
    {
        viewer->Frame(seconds);
        if (!state.menuBackgroundFadedIn && !viewer->IsLoading() && viewer->IsAtClipStart() &&
            viewer->GetPlaybackState() == CQorViewerLink::kStatePlaying)
        {
            (void)UiFaderSetReady(1.0f);
            (void)UiFaderFadeIn(0.0f, false, kFadeViewportMask);
            state.menuBackgroundFadedIn = true;
        }
        return;
    }
    if (viewer->FinishLoading(kCloseLoadingBudget) && IsFaderWaiting())
        CloseMenuBackground();
}

void CQorvale::RequestMenuBackgroundClose()
{
    SQorGameState& state = GetQorGameState();
    if (state.links.viewer == nullptr)
        return;
    (void)UiFaderFadeOut(0.0f, false, kFadeViewportMask);
    state.menuBackgroundClosing = true;
}

void CQorvale::CloseMenuBackground()
{
    SQorGameState& state = GetQorGameState();
    CQorViewerLink* viewer = state.links.viewer;
    if (viewer == nullptr)
        return;
    state.links.viewer = nullptr;
    viewer->Destroy();
    state.menuBackgroundClosing = false;
    state.menuBackgroundFadedIn = false;
    if (state.graphics != 0)
        ResetRenderDefaults();
}
} // namespace NZyrEngine
