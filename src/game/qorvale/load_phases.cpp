// The load phases: the game waits for the script "init" to say "go" (a "global|init_phase" text beginning with
// '$'), then loads the data and UI scripts in one frame, waits for the menu background to fade in (clients with
// graphics) and finally makes the front end and ends the splash. The phase only moves forward: 0, 1, 2, 3 for a
// client, 0, 1, 3 without one. While the game waits, the splash panel is drawn with the debug GUI.
#include "archive/archive.h"
#include "archive/archive_loader.h"
#include "containers/logging.h"
#include "game/qorvale/asset_table.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/load_phases.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_messages.h"
#include "game/qorvale/script_native_bodies.h"
#include "game/qorvale/watchdog.h"
#include "gs/texture_resource.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

namespace NZyrEngine
{
namespace
{
constexpr i32 kPhaseWaitingForInit = 0;
constexpr i32 kPhaseLoadingScripts = 1;
constexpr i32 kPhaseWaitingForBackground = 2;
// The host's run queues.
constexpr u32 kQueueFirst = 0;
constexpr u32 kQueueMain = 1;
constexpr u32 kQueueLast = 2;
constexpr f32 kScriptStep = 1.0f / 60.0f;

// The splash panel: the whole client area in the game's blue, with the default sans font.
constexpr f32 kSplashFractions[2] = {0.5f, 0.5f};
constexpr f32 kSplashPanelSize[2] = {10000.0f, 10000.0f};
constexpr f32 kSplashColour[4] = {0.37f, 0.67f, 0.77f, 1.0f};
constexpr const char* kSplashFont = "sansbold24";
// The splash image covers the 1920 x 1080 reference space.
constexpr f32 kSplashImageCentre[2] = {960.0f, 540.0f};
constexpr f32 kSplashImageSize[2] = {1920.0f, 1080.0f};
constexpr f32 kSplashImageUv[4] = {0.0f, 0.0f, 1.0f, 1.0f};
constexpr u64 kTextureAssetType = 4440421228ull;

bool IsHostHeld(CQorScriptHostLink* host)
{
    return (host->GetFlags() & CQorScriptHostLink::kFlagHeld) != 0;
}

// Loads a script of name from the asset table's file of key (the name when key is null) into a queue and queues
// it when it loaded; true when it loaded.
bool LoadAndQueue(CQorScriptHostLink* host, const char* name, const char* key, u32 queue)
{
    if (!host->LoadScript(name, ResolveAssetPath(key != nullptr ? key : name), queue))
        return false;
    host->QueueScript(name);
    return true;
}

// The first text of "global|init_phase" begins with '$': "init" lets the game load.
bool IsInitDone(CQorScriptHostLink* host)
{
    CSquirrelScript* global = host->GetGlobalScript();
    if (global == nullptr)
        return false;
    const char* phase = global->GetString("global|init_phase", "", false);
    return phase != nullptr && phase[0] == '$';
}
} // namespace

void* FindSplashTexture(CSymbol64 name)
{
    if (name.IsEmpty())
        return nullptr;
    CArchiveLoader* loader = GetArchiveLoader();
    CArchiveResource* archive = nullptr;
    if (loader == nullptr || !loader->GetArchive(ZYR_SYM("qor_splashscreens"), &archive) || archive == nullptr)
        return nullptr;
    const CArchive& contents = archive->archive;
    const CArray<SArchiveAssetEntry>& entries = contents.tables.tocs[0].entries;
    for (u64 i = 0; i < entries.Count(); ++i)
    {
        const SArchiveAssetEntry entry = entries[i];
        if (entry.type != kTextureAssetType || entry.symbol != name.Value() || entry.index >= contents.ownResources.Count())
            continue;
        CResource* resource = contents.ownResources[entry.index];
        if (resource == nullptr || !resource->IsKindOf(ZYR_SYM("CResource"), ZYR_SYM("CGTextureResource")))
            continue;
        if (IGsView* view = static_cast<CGTextureResource*>(resource)->GetView())
            return view;
    }
    return nullptr;
}

void CQorvale::RunLoadPhases()
{
    SQorGameState& state = GetQorGameState();
    if (state.client != 0)
        CQorWatchdogThread::Instance().EnsureStarted();
    if (state.loadPhase == kQorLoadPhaseRunning)
        return;
    CQorScriptHostLink* host = state.links.scriptHost;
    // Without the script host (or its global script) nothing can say "go": the game waits in phase 0.
    if (host == nullptr || host->GetGlobalScript() == nullptr || IsHostHeld(host))
        return;

    if (state.loadPhase <= kPhaseLoadingScripts && IsInitDone(host))
    {
        LoadScriptPhase(host);
        return;
    }
    if (state.loadPhase == kPhaseWaitingForBackground && (state.menuBackgroundFadedIn || state.graphics == 0))
    {
        RegisterScriptListeners();
        state.loadPhase = kQorLoadPhaseRunning;
        (void)LoadAndQueue(host, "global_end_splash", "loaders|global_end_splash", kQueueMain);
        const bool synthetic = state.synthetic != 0 &&
                               LoadAndQueue(host, "synthetic_client", "game|synthetic_client", kQueueMain);
        LogLevel(kLogInfo, "Load phase %d: the game runs%s", kQorLoadPhaseRunning,
                 synthetic ? " (\"synthetic_client\" queued)" : "");
        return;
    }
    DrawSplash();
}

void CQorvale::LoadScriptPhase(CQorScriptHostLink* host)
{
    SQorGameState& state = GetQorGameState();
    if (state.synthetic != 0)
        host->SetFlagBits(CSquirrelHost::kFlagNoUserInterface);
    LoadAssetTable();
    state.loadPhase = kPhaseLoadingScripts;

    // A script that does not load is not queued; the next one loads all the same.
    for (const char* name : {"text_data", "game_data", "audio_data", "game_scripts"})
        (void)LoadAndQueue(host, name, nullptr, kQueueMain);
    (void)LoadAndQueue(host, "ui_data", "ui|ui_data", kQueueMain);
    UpdateScripts(kScriptStep);

    const bool graphics = state.graphics != 0;
    if (CSquirrelScript* uiData = host->FindScript("ui_data"))
        (void)uiData->SetBool("ui_enabled", graphics);
    if (graphics)
    {
        (void)LoadAndQueue(host, "ui_data_load", "ui|ui_data_load", kQueueMain);
        if (state.links.debugGui != nullptr)
            state.links.debugGui->EnableScriptUi();
        (void)LoadAndQueue(host, "ui_fader", "ui|ui_fader", kQueueFirst);
        (void)LoadAndQueue(host, "ui_notificator", "ui|ui_notificator", kQueueLast);
    }
    (void)LoadAndQueue(host, "ui_master", "ui|ui_master", kQueueMain);
    UpdateScripts(kScriptStep);

    if (state.client != 0)
    {
        state.loadPhase = kPhaseWaitingForBackground;
        StartMenuBackground();
        return;
    }
    state.loadPhase = kQorLoadPhaseRunning;
    (void)LoadAndQueue(host, "global_end_splash", "loaders|global_end_splash", kQueueMain);
}

void CQorvale::RegisterScriptListeners()
{
    SQorLinks& links = GetQorGameState().links;
    if (links.frontEnd == nullptr && links.makeFrontEnd != nullptr)
        links.frontEnd = links.makeFrontEnd();
    CQorFrontEndLink* frontEnd = links.frontEnd;
    if (frontEnd == nullptr)
    {
        LogLevel(kLogInfo, "Front end not available: no script messages from peers");
        return;
    }
    if (m_scriptMessages == nullptr)
    {
        CQorScriptHostLink* host = links.scriptHost;
        m_scriptMessages = NewGameObject<CQorScriptMessageListener>(host != nullptr ? host->GetGlobalScript() : nullptr);
    }
    m_scriptMessages->Attach(frontEnd->GetBroadcaster(), frontEnd->GetTcpBroadcaster());
}

void CQorvale::DrawSplash()
{
    SQorGameState& state = GetQorGameState();
    CQorDebugGuiLink* gui = state.links.debugGui;
    CQorScriptHostLink* host = state.links.scriptHost;
    if (state.graphics == 0 || gui == nullptr || host == nullptr || host->GetGlobalScript() == nullptr ||
        IsHostHeld(host))
        return;
    (void)gui->BeginPanel("init_phase", kSplashFractions, kSplashPanelSize, kSplashColour, kSplashFont);
    const CSymbol64 screen = host->GetGlobalScript()->GetSymbol("global|init_screen", CSymbol64(), false);
    if (void* texture = FindSplashTexture(screen))
        gui->DrawImage(texture, kSplashImageCentre, kSplashImageSize, kSplashImageUv);
    gui->EndPanel();
}
} // namespace NZyrEngine
