// The game object, its game-wide state and accessors, and the start-up.
#include "game/qorvale/qorvale.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_social.h"
#include "game/qorvale/asset_table.h"

#include "archive/archive_toc.h"
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/logging.h"
#include "containers/text.h"
#include "engine/engine_graphics.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/game_fonts.h"
#include "game/qorvale/graphics_link.h"
#include "game/qorvale/gui_layer_link.h"
#include "game/qorvale/hud_layouts.h"
#include "game/qorvale/script_host_link.h"
#include "game/qorvale/script_nodes.h"
#include "game/qorvale/sound_link.h"
#include "game/qorvale/trophy_table.h"
#include "gui/gui.h"
#include "memory/allocator_set.h"
#include "memory/fast_allocator.h"
#include "nodes/node3d.h"
#include "numerics/random.h"
#include "os/frame_clock.h"
#include "os/path_db.h"
#include "os/network/sys_net.h"
#include "os/sys_os.h"
#include "os/sys_window.h"
#include "resource/asset_types.h"
#include "resource/factory_registry.h"
#include "script/particle_effect_node.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "json/json.h"

#include <cstdio>
#include <new>

namespace NZyrEngine
{
namespace
{
// One state for the whole process, which the static accessors below read without a game object.
// The program's entry fills its links (makeFrontEnd, makeServer) before the game exists, so
// start-up sets single fields and must not reset the whole structure.
SQorGameState g_state;

// The game's seed: the low 32 bits of the clock in microseconds when the program's static initialisers ran.
const u32 g_gameSeed = static_cast<u32>(GetTimeMicroseconds());

// Asset types that archives may carry but this program never loads.
constexpr CSymbol64 kUnloadedAssetTypes[] = {
    ZYR_SYM("CZyrSourceResourceWin7"),      ZYR_SYM("CActorDataResourceWin7"), ZYR_SYM("CGameLevelResourceWin7"),
    ZYR_SYM("CComponentSpaceResourceWin7"), ZYR_SYM("CModelCRWin7"),           ZYR_SYM("CTransformCRWin7"),
    ZYR_SYM("CAuralSoundBankResourceWin7"),
};

// StartGraphicsDevice compares this with the category in the error record, to tell a PC without a
// usable device from other device failures.
constexpr CSymbol64 kNoDeviceCategory = ZYR_SYM("NoD3D11Device");
constexpr const char* kNoDeviceMessage = "Failed to create a Direct3D 11 device! Please make sure that your PC meets "
                                         "the minimum requirements, and that your drivers are up-to-date.";

// Render-preset fields that the game fixes, and their values.
constexpr u32 kPresetMaxViewports = 4;
constexpr u32 kPresetComputeBlendShapes = 0;
constexpr u32 kPresetCascadeSetCount = 1;
// The renderer's six start-up switches.
constexpr u32 kRendererStartupSwitches[6] = {0, 1, 1, 1, 0, 0};
// The game's render colour (16, 16, 16, 255) / 255.
constexpr f32 kGameColour[4] = {16.0f / 255.0f, 16.0f / 255.0f, 16.0f / 255.0f, 1.0f};
// Flags word that the game hands the provider's social object at start-up.
constexpr u32 kSocialStartFlags = 8;

// Shows what a message box would: the title and text on standard error and in the log, as an error.
void ShowFatalMessage(const char* title, const char* text)
{
    // The flush comes before the log call because the caller ends the process right after this
    // message.
    std::fprintf(stderr, "%s: %s\n", title, text);
    std::fflush(stderr);
    LogLevel(kLogError, "%s: %s", title, text);
}

// True for an optional sign followed by decimal digits.
bool IsIntegerText(const char* text)
{
    // Skips one sign at most: "-2" is tested as "2", while "--2" still has a sign in front and is
    // refused.
    if (text != nullptr && (*text == '+' || *text == '-'))
        ++text;
    return IsDigits(text);
}

} // namespace

SQorGameState& GetQorGameState()
{
    return g_state;
}

CQorvale::CQorvale() = default;

CQorvale::~CQorvale()
{
    // Both pointers are cleared only while they still name this object, so destroying an old game
    // leaves a newer one registered.
    if (g_state.game == this)
        g_state.game = nullptr;
    if (GetApplication() == this)
        SetApplication(nullptr);
}

bool CQorvale::IsGraphicsEnabled()
{
    return g_state.graphics != 0;
}

bool CQorvale::IsSynthetic()
{
    return g_state.synthetic != 0;
}

CJson* CQorvale::GetConfig()
{
    return g_state.config;
}

CJson* CQorvale::GetUsersettings()
{
    return g_state.usersettings;
}

CJson* CQorvale::GetUsercontrols()
{
    return g_state.usercontrols;
}

CJson* CQorvale::GetEngineConfig()
{
    return g_state.engineConfig;
}

SQorVideoSettings& CQorvale::GetGraphicsSettings()
{
    return g_state.graphicsSettings;
}

const char* CQorvale::GetReplaysDbPath()
{
    return g_state.replaysDbPath;
}

const char* CQorvale::GetLoadout()
{
    return g_state.loadout;
}

CQorFrontEndLink* CQorvale::GetUser()
{
    return g_state.links.frontEnd;
}

void* CQorvale::GetClientEnvironment()
{
    // The client environment belongs to the front end: its match client while one runs.
    CQorFrontEndLink* frontEnd = g_state.links.frontEnd;
    return frontEnd != nullptr ? frontEnd->GetClientEnvironment() : nullptr;
}

CQorServerLink* CQorvale::GetServer()
{
    return g_state.links.server;
}

CQorViewerLink* CQorvale::GetViewer()
{
    return g_state.links.viewer;
}

CQorTrophyTable* CQorvale::GetTrophies()
{
    return g_state.trophies;
}

CQorScriptHostLink* CQorvale::GetSquirrelHost()
{
    return g_state.links.scriptHost;
}

i32 CQorvale::GetLoadPhase()
{
    return g_state.loadPhase;
}

// Hands out the links themselves, not a copy: writing through the reference changes what the game
// uses. A link set before Initialize is kept there, since start-up makes its own graphics, debug
// GUI, script host and sound links only where the field is null.
SQorLinks& CQorvale::GetLinks()
{
    return g_state.links;
}

f32 CQorvale::GetSimulationFidelity()
{
    return g_state.fidelity;
}

void CQorvale::SetSimulationFidelity(f32 fidelity)
{
    g_state.fidelity = ClampUnit(fidelity);
}

// Unlike SetSimulationFidelity, this stores the value unclamped, both as the forced and as the
// current fidelity. The velocity is zeroed so that no earlier rate of change stays beside the new
// value.
void CQorvale::ForceSimulationFidelity(f32 fidelity)
{
    g_state.forcedFidelity = fidelity;
    g_state.fidelity = fidelity;
    g_state.fidelityVelocity = 0.0f;
}

// The current fidelity stays at the forced value; this just marks that nothing is forced any more.
void CQorvale::ClearForcedFidelity()
{
    g_state.forcedFidelity = kQorNotSet;
}

void CQorvale::ClearLodMinFps()
{
    g_state.lodMinFps = kQorNotSet;
}

// Takes the minimum frame rate of one window from the configuration: "menu" reads the path
// "lod|win|menu|minfps". Without such a number, the dynamic resolution's target frame rate from
// the video settings stands in. A null window name is read as an empty one.
void CQorvale::SetLodWindow(CJson* config, const char* window)
{
    char path[512];
    FormatString512(path, "lod|win|%s|minfps", window != nullptr ? window : "");
    g_state.lodMinFps = ReadCachedNumber(config, path, static_cast<f32>(g_state.graphicsSettings.dynamicResTargetFps));
}

bool CQorvale::GetDebugFlag()
{
    return false;
}

// Does nothing in a run without graphics or before a graphics link is set, so start-up can call it
// in either kind of run.
void CQorvale::ResetRenderDefaults()
{
    if (g_state.graphics == 0 || g_state.links.graphics == nullptr)
        return;
    g_state.links.graphics->ResetRenderDefaults(kGameColour);
}

// Null until a front end exists. MakeHostedServer depends on that answer: it refuses to make a
// server without a broadcaster.
CBroadcaster* CQorvale::GetClientA()
{
    CQorFrontEndLink* frontEnd = g_state.links.frontEnd;
    return frontEnd != nullptr ? frontEnd->GetBroadcaster() : nullptr;
}

CTcpBroadcaster* CQorvale::GetClientB()
{
    CQorFrontEndLink* frontEnd = g_state.links.frontEnd;
    return frontEnd != nullptr ? frontEnd->GetTcpBroadcaster() : nullptr;
}

CNSLobby* CQorvale::GetClientC()
{
    CQorFrontEndLink* frontEnd = g_state.links.frontEnd;
    return frontEnd != nullptr ? frontEnd->GetLobby() : nullptr;
}

// Wraps InitializeSteps in the allocator scope and passes its error on unchanged. The caller has
// to shut the game down after a failure too, as QorMain does, because the steps return early and
// leave what they had made in the members and the shared state.
ErrCode CQorvale::Initialize(CQorvale* game, int client, int graphics, int synthetic)
{
    if (game == nullptr)
        return ZYR_RAISE(kCodeError, "CQorvale::Initialize: no game object");
    // The whole start-up runs with the default allocator current; a missing memory context traps here.
    CAllocatorScope scope(GetStandardAllocator(0));
    const ErrCode code = game->InitializeSteps(client, graphics, synthetic);
    if (code == kOk)
        LogLevel(kLogInfo, "Qorvale client started (%s)", synthetic != 0 ? "synthetic run" : "graphics");
    return code;
}

// The order of the steps matters: configuration before the provider and the settings that read it,
// then device, window and engine, and last what needs a running engine, such as the scene root,
// GUI, scripts and sound. A step that returns an error ends the start-up at once; those that
// merely log let it go on with less.
ErrCode CQorvale::InitializeSteps(int client, int graphics, int synthetic)
{
    // Set before anything else because later steps and the static accessors read these fields
    // rather than the parameters.
    g_state.game = this;
    g_state.client = client;
    g_state.graphics = graphics;
    g_state.synthetic = synthetic;
    g_state.loadPhase = 0;
    // A graphics run drives the graphics device through its link, unless the host linked its own.
    if (graphics != 0 && g_state.links.graphics == nullptr)
    {
        // The member remembers that the game made this link itself; a link from the host leaves it
        // untouched.
        m_ownGraphicsLink = NewGameObject<CQorDeviceGraphicsLink>();
        g_state.links.graphics = m_ownGraphicsLink;
    }
    LogMissingSubsystems();

    m_startTime.startMilliseconds = GetTimeMilliseconds();
    m_startTime.startMicroseconds = GetTimeMicroseconds();

    for (CSymbol64 type : kUnloadedAssetTypes)
        AddIgnoredAssetType(type);

    // Starts from default values, so nothing of an earlier run in the same process remains.
    // ReadDisplayOverrides writes over the result later, which gives the command line the last
    // word.
    g_state.graphicsSettings = SQorVideoSettings();
    CQorGraphicsLink* gfx = g_state.links.graphics;
    if (gfx != nullptr)
        gfx->SetTextureStreaming(0, 0);

    // QorMain has registered the game already; repeating it here covers a caller that has not.
    SetApplication(this);
    // Without the fast heap the JSON layer keeps the C runtime heap, so a failure here does not stop the game.
    ReportError(CreateJsonHeap(), kLogWarning);
    // The script language's memory: bins of 32 to 2,048 bytes. A heap that already exists stays its owner's; without
    // one the language uses the C runtime heap.
    m_ownsSquirrelHeap = InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts);
    // A false result alone is no failure, since it also comes back when another owner's heap
    // exists. The warning needs both: no heap made here and none present.
    if (!m_ownsSquirrelHeap && GetSquirrelFastHeap() == nullptr)
        LogLevel(kLogWarning, "Squirrel Fast Heap not made: the scripts use the C runtime heap");

    // Must come after the JSON heap is set up and before LoadProvider, which reads "service_demo"
    // from the configuration to choose its module.
    LoadConfigDatabases(this);
    LoadEngineConfig();

    if (const ErrCode code = CSysNet::Startup(); code != kOk)
        return code;
    // Set only after a successful start, so the flag never claims sockets that were not started.
    m_socketsStarted = true;

    if (client != 0)
    {
        g_state.providerUpdateTable = NewGameObject<SQorProviderUpdateTable>();
        if (g_state.providerUpdateTable == nullptr)
            return ZYR_RAISE(kCodeError, "Out of memory for the provider update table");
        if (const ErrCode code = LoadProvider(); code != kOk)
            return code;
        CPlatformUsers::Initialize();
    }

    static constexpr i32 kZeroRect[4] = {0, 0, 0, 0};
    // The zero rectangle is a placeholder: FillEngineSettings puts the window's real edges in
    // before the window is made.
    m_engineSettings = NewGameObject<SEngineSettings>("qorvale", kZeroRect, kGameEngineModeFlags);
    if (m_engineSettings == nullptr)
        return ZYR_RAISE(kCodeError, "Out of memory for the engine settings");
    m_engineSettings->dataRoot = "_data";
    m_engineSettings->gravity[0] = 0.0f;
    m_engineSettings->gravity[1] = 0.0f;
    m_engineSettings->gravity[2] = 0.0f;

    // A registry that is already installed is used as it is. m_ownRegistry is set only when the
    // game had to make one, which keeps the two cases apart.
    if (GetFactoryRegistry() == nullptr)
    {
        m_ownRegistry = NewGameObject<CFactoryRegistry>();
        if (m_ownRegistry == nullptr)
            return ZYR_RAISE(kCodeError, "Out of memory for the factory registry");
        SetFactoryRegistry(m_ownRegistry);
    }

    // Has to run before FillEngineSettings, which copies the video settings into the engine's. The
    // other way round, -display and -gpu would come too late for the device and the window.
    if (const ErrCode code = ReadDisplayOverrides(); code != kOk)
        return code;
    FillEngineSettings();

    if (graphics != 0)
    {
        if (const ErrCode code = StartGraphicsDevice(); code != kOk)
            return code;
    }

    // StartGraphicsDevice has made the device by now, and a run without graphics wants none, so
    // CEngine::Init must not be asked to create one.
    m_engineSettings->modeFlags &= ~kEngineModeCreateDevice;
    if (graphics != 0)
        m_engineSettings->featureFlags |= kEngineFeatureAltEnterToggle | kEngineFeatureDebugGui;
    m_engineSettings->featureFlags |= kEngineFeaturePhysics;
    if (g_state.config != nullptr && g_state.config->GetCachedBool(CJson::PathSymbol("symbol_server"), 0) != 0)
        m_engineSettings->featureFlags |= kEngineFeatureSymbolServer;
    else
        m_engineSettings->featureFlags &= ~kEngineFeatureSymbolServer;

    if (gfx != nullptr)
        for (u32 viewport = 0; viewport < 4; ++viewport)
            gfx->SetViewportScale(viewport, 1.0f, 1.0f);

    const CSymbol64 numcores = CJson::PathSymbol("numcores");
    const u32 processors = CSysOs::GetProcessorCount();
    // Leaves one processor out of the worker count: 8 processors allow 7 workers, a single one
    // allows 0. The subtraction is guarded because the count is unsigned and would wrap below
    // zero.
    m_engineSettings->workerCap = processors > 1 ? processors - 1 : 0;
    // Replaces the derived cap only for an integer that fits in 32 bits. A value of 0 is accepted,
    // -1 is refused with a warning and keeps the derived cap, and a missing or non-integer entry
    // is passed over silently.
    if (g_state.config != nullptr && g_state.config->GetCachedType(numcores) == kJsonInteger)
    {
        const i64 cores = g_state.config->GetCachedInt(numcores, 0);
        if (cores >= 0 && cores <= 0xFFFFFFFFll)
            m_engineSettings->workerCap = static_cast<u32>(cores);
        else
            LogLevel(kLogWarning, "config: \"numcores\" %lld is not a core count; %u workers at most",
                     static_cast<long long>(cores), m_engineSettings->workerCap);
    }
    // Comes after FillEngineSettings so that screenshot mode overrides the user's vsync choice.
    if (g_state.config != nullptr && g_state.config->GetCachedBool(CJson::PathSymbol("screenshot_mode"), 0) != 0)
        m_engineSettings->vsync = 1;
    // The same flag is read again near the end of start-up, when the sound link is attached to the
    // player.
    if (client != 0 && graphics != 0)
        m_engineSettings->modeFlags |= kEngineModeSoundEngine;
    if (graphics == 0)
        m_engineSettings->modeFlags &= ~kEngineModeGraphics;
    // Must be in place before CEngine::Init, because the engine makes the debug GUI from these
    // settings and the fonts are added through this callback.
    m_engineSettings->guiCallback = &AddGameFonts;
    m_engineSettings->guiContext = this;

    if (graphics != 0)
    {
        // Needs the rectangle from FillEngineSettings and must precede CEngine::Init, which
        // receives the window handle.
        if (const ErrCode code = CreateGameWindow(); code != kOk)
            return code;
    }

    if (const ErrCode code = CEngine::Init(m_engineSettings, reinterpret_cast<u64>(m_window)); code != kOk)
        return code;

    if (client != 0)
    {
        if (const ErrCode code = StartProvider(); code != kOk)
            return code;
    }

    if (gfx != nullptr)
        gfx->SetStartupSwitches(kRendererStartupSwitches);

    if (graphics != 0)
        ApplyVideoSettings();
    else
    {
        // Without a graphics device the game still needs scene resources, so it installs its own
        // scene factory and registers the scene asset type itself.
        m_sceneFactory = NewGameObject<CQorSceneFactoryInstaller>();
        if (m_sceneFactory == nullptr)
            return ZYR_RAISE(kCodeError, "Out of memory for the scene factory installer");
        RegisterResourceAssetTypes<CGSceneResource>();
    }

    if (client != 0)
    {
        CPlatformService::Initialize();
        g_state.trophies = NewGameObject<CQorTrophyTable>(&m_trophyService);
        if (g_state.trophies == nullptr)
            return ZYR_RAISE(kCodeError, "Out of memory for the trophy table");
        char trophyPath[512];
        g_state.trophies->Load(MakeGameJsonPath(trophyPath, "trophy_config.json"));
    }

    // The game's script nodes and expressions join the engine's before the scene exists.
    if (!RegisterQorScriptNodes())
        return ZYR_RAISE(kCodeError, "Out of memory for the game's script nodes");
    // The root must exist before the scripts start, since it is also handed to them as the scene's
    // root.
    CreateRootNode();
    ResetRenderDefaults();
    if (gfx != nullptr)
        gfx->ClearDeviceFrameFlag();
    SeedRandom();

    // The engine made the debug GUI when its settings enabled it: the game reaches it through its link.
    if (graphics != 0 && g_state.links.debugGui == nullptr && NZyrGui::Exists())
        g_state.links.debugGui = NewGameObject<CQorGuiLayerLink>();
    if (g_state.links.debugGui == nullptr)
        LogLevel(kLogInfo, "Debug GUI not available: no HUD layouts, system margins or GUI fonts");
    if (graphics != 0)
    {
        // The layouts are read before ApplyLayout below uses the GUI, and Setup has to give the
        // GUI its window first.
        ReadHudLayouts();
        if (CQorDebugGuiLink* gui = g_state.links.debugGui)
        {
            gui->ResetMode();
            gui->Setup(m_window, true);
            gui->ApplyLayout();
        }
    }

    // A host given to the game beforehand (a test's stand-in) is kept as it is.
    if (g_state.links.scriptHost == nullptr)
        StartScriptHost();

    CreateEnvironmentRegistry();
    // The engine's player serves the volumes; a link given to the game beforehand (a test's stand-in) is kept.
    // While the silent back-end stands in for the sound engine of a client run, the link keeps the values set.
    if (g_state.links.sound == nullptr && GetSoundPlayer() != nullptr)
    {
        // The second argument tells the link whether this run asked for the real sound engine,
        // which a run without graphics or without a client does not.
        GetPlayerSoundLink().Attach(GetSoundPlayer(), (m_engineSettings->modeFlags & kEngineModeSoundEngine) != 0);
        g_state.links.sound = &GetPlayerSoundLink();
    }
    // Runs last because it needs the user settings loaded and the sound link chosen above; without
    // a link it changes nothing.
    SetAudioVolumes();
    return kOk;
}

// Failing to make the host or its link costs the game its scripts but not its start: both cases
// log a warning and return, leaving the script host link null.
void CQorvale::StartScriptHost()
{
    const SQorScriptSettings settings = SQorScriptSettings::Read(g_state.usersettings);
    const CPathDb* paths = GetPathDb();
    CAllocator* allocator = GetStandardAllocator(0);
    // Without a path database the source folder is passed as an empty string.
    CSquirrelHost* host = CreateGameScriptHost(allocator, paths != nullptr ? paths->GetSourceDbRoot() : "",
                                               settings, g_state.graphics != 0);
    if (host == nullptr)
    {
        LogLevel(kLogWarning, "Script host not made (out of memory): no scripts run");
        return;
    }
    CQorSquirrelHostLink* link = NewGameObject<CQorSquirrelHostLink>(allocator, host, settings.debugger,
                                                                      settings.showUi);
    if (link == nullptr)
    {
        // No link took the host over, so it is deleted here, with the same allocator that made it.
        DeleteWith(allocator, host);
        LogLevel(kLogWarning, "Script host not made (out of memory): no scripts run");
        return;
    }
    // The link is published before the first update, so the scripts get one step of a sixtieth of
    // a second during start-up with the host already reachable through GetSquirrelHost.
    g_state.links.scriptHost = link;
    UpdateScripts(1.0f / 60.0f);
}

void CQorvale::LogMissingSubsystems() const
{
    const SQorLinks& links = g_state.links;
    if (links.frontEnd == nullptr && links.makeFrontEnd == nullptr)
        LogLevel(kLogInfo, "Front end not available: no menus, client or frame statistics");
}

ErrCode CQorvale::LoadProvider()
{
    // A missing configuration counts as false and selects the main provider module.
    const bool demo =
        g_state.config != nullptr && g_state.config->GetCachedBool(CJson::PathSymbol("service_demo"), 0) != 0;
    return CNSProvider::Load(&m_providerModule, demo ? "netprov_alt" : "netprov_main");
}

// Writes the command line's display and adapter straight into the video settings through the
// table's field pointers. An absent option leaves its setting alone. An option without a readable
// whole number returns an error, which stops the start-up and makes QorMain exit with
// kQorExitStartFailed.
ErrCode CQorvale::ReadDisplayOverrides()
{
    struct SOverride
    {
        const char* name;
        CSymbol64 option;
        u32* field;
    };
    SQorVideoSettings& settings = g_state.graphicsSettings;
    const SOverride overrides[] = {{"display", ZYR_SYM("display"), &settings.display},
                                   {"gpu", ZYR_SYM("gpu"), &settings.videoCard}};
    for (const SOverride& entry : overrides)
    {
        if (m_mainArgs.FindIndex(entry.option) == -1)
            continue;
        const char* text = nullptr;
        if (const ErrCode code = m_mainArgs.GetString(entry.option, &text, 0); code != kOk)
            return code;
        // The option reader takes the digits it finds ("2x" reads as 2, "two" as 0); an index must be a whole number.
        if (!IsIntegerText(text))
            return ZYR_RAISE(kDataError, "Option -%s: \"%s\" is not an integer", entry.name, text);
        // "-display 3" reads as 3 and stores index 2; 1 and 0 both store index 0.
        int value = 0;
        if (const ErrCode code = m_mainArgs.GetInt(entry.option, &value, 0); code != kOk)
            return code;
        // The options count from 1, the settings from 0; 0 stays 0.
        *entry.field = static_cast<u32>(value != 0 ? value - 1 : 0);
    }
    return kOk;
}

void CQorvale::FillEngineSettings()
{
    SQorEngineVideoSettings video;
    // The renderer's part goes into the graphics link's own settings when it offers them, else
    // into the game's copy. The second test below is needed because a link may exist and still
    // return null.
    SQorRendererVideoSettings* renderer = g_state.links.graphics != nullptr
                                              ? g_state.links.graphics->GetRendererVideoSettings()
                                              : &g_state.rendererSettings;
    g_state.graphicsSettings.CopyToEngineSettings(&video, renderer != nullptr ? renderer : &g_state.rendererSettings);

    SEngineSettings& settings = *m_engineSettings;
    settings.msaa = video.msaaLevel;
    settings.vsync = video.vsync;
    settings.renderPreset.adapterIndex = video.videoCardIndex;
    settings.displayIndex = video.displayIndex;
    settings.windowMode = video.windowMode;
    // The video settings hold a position and a size, the engine wants edges: x 100 with width 1280
    // becomes left 100 and right 1380.
    settings.windowRect[0] = video.windowRect.x;
    settings.windowRect[1] = video.windowRect.y;
    settings.windowRect[2] = video.windowRect.x + video.windowRect.width;
    settings.windowRect[3] = video.windowRect.y + video.windowRect.height;
    settings.displayMode[0] = static_cast<u32>(video.displayMode.width);
    settings.displayMode[1] = static_cast<u32>(video.displayMode.height);
    settings.displayMode[2] = video.displayMode.refreshNumerator;
    settings.displayMode[3] = video.displayMode.refreshDenominator;

    settings.renderPreset.maxViewports = kPresetMaxViewports;
    settings.renderPreset.computeBlendShapes = kPresetComputeBlendShapes;
    settings.renderPreset.cascadeSetCount = kPresetCascadeSetCount;
    // Handed over last, when the adapter index and the fixed preset fields are filled in, and
    // before StartGraphicsDevice makes the device.
    if (g_state.links.graphics != nullptr)
        g_state.links.graphics->SetRenderPreset(settings.renderPreset);
}

ErrCode CQorvale::StartGraphicsDevice()
{
    ErrCode code = CreateDevice();
    if (code == kOk)
        return kOk;
    CErrorDb* db = GetThreadErrorDb();
    // The record is looked up in the calling thread's error database and may be null; then the
    // failure is treated like any other and returned to the caller.
    const CBaseErr* record = db != nullptr ? db->GetRecord(code) : nullptr;
    if (record != nullptr && record->errorcode == kNoDeviceCategory)
    {
        // The category has been compared by this point, so the error can be released: it is shown
        // to the player here instead of being passed up.
        ReleaseError(&code);
        ShowFatalMessage(kGameTitle, kNoDeviceMessage);
        EndProcess(kExitNoGraphicsDevice);
        // Reached only if EndProcess comes back; the caller then still gets an error and stops the
        // start-up.
        return ZYR_RAISE(kCodeError, "No Direct3D 11 device");
    }
    // Any other device failure stops the start-up too: a graphics run cannot go on without its device.
    return code;
}

ErrCode CQorvale::CreateGameWindow()
{
    const SEngineSettings& settings = *m_engineSettings;
    const f32 rectangle[4] = {static_cast<f32>(settings.windowRect[0]), static_cast<f32>(settings.windowRect[1]),
                              static_cast<f32>(settings.windowRect[2]), static_cast<f32>(settings.windowRect[3])};
    m_window = CreateGameWindowHandle(rectangle);
    if (m_window == nullptr)
        return ZYR_RAISE(kCodeError, "The game window \"%s\" could not be created", kGameTitle);
    return kOk;
}

ErrCode CQorvale::CreateDevice()
{
    // The render settings have to be applied first, so that the device is created from them.
    ApplyEngineRenderSettings(*m_engineSettings);
    return CEngine::CreateGraphicsDevice();
}

void* CQorvale::CreateGameWindowHandle(const f32 (&rectangle)[4])
{
    return CSysWindow::Create(kGameTitle, rectangle, false);
}

void CQorvale::EndProcess(int code)
{
    CSysOs::Exit(code);
}

ErrCode CQorvale::StartProvider()
{
    // Limits how far the process clock may advance in one step for a client; without a process
    // clock the cap is skipped.
    if (CClock* clock = GetProcessClock())
        clock->stepCap = kClientClockStepCap;
    // The module must already be loaded by LoadProvider. It is given the JSON layer's heap, which
    // is why that heap is settled early in the start-up.
    CNSProvider::InitGlobals(m_providerModule, CJson::GetHeap());
    m_social = CNSProvider::GetSocial(m_providerModule);
    // A provider without a social object is accepted. When there is one, an error from its Start
    // becomes the result and ends the game's start-up.
    if (m_social != nullptr)
        return m_social->Start(kSocialStartFlags);
    return kOk;
}

// A failure to apply the settings is logged and does not stop the game: the renderer still
// receives whatever the target holds, and the window mode is taken from the shared window state
// that Apply was given.
void CQorvale::ApplyVideoSettings()
{
    SQorRendererVideoSettings* renderer =
        g_state.links.graphics != nullptr ? g_state.links.graphics->GetRendererVideoSettings() : nullptr;
    SQorRendererVideoSettings* target = renderer != nullptr ? renderer : &g_state.rendererSettings;
    ErrCode code = g_state.graphicsSettings.Apply(target, &g_state.windowState, g_state.usersettings);
    ReportError(code, kLogError);
    ApplyRendererVideoSettings(*target);
    m_windowMode = g_state.windowState.windowMode;
}

void CQorvale::CreateRootNode()
{
    // Makes the default allocator current for the node whatever the caller's allocator is.
    CAllocatorScope scope(GetStandardAllocator(0));
    m_rootNode = NewPresence<CNode3D>(CNode3D::GetInit());
    // A missing root is reported without ending the start-up, and the null pointer is then passed
    // on as the script scene root.
    if (m_rootNode != nullptr)
        m_rootNode->AttachToRoot();
    else
        ReportError(ZYR_RAISE(kCodeError, "Out of memory for the root scene node"), kLogError);
    // The particle effect node places effects under the first level below the root.
    SetScriptSceneRoot(m_rootNode);
}

void CQorvale::SeedRandom()
{
    // Seeds the calling thread's generator only. The seed is fixed for the life of the process, so
    // a second call restarts the same sequence.
    if (CRandom* random = GetThreadRandom())
        random->Seed(g_gameSeed);
}

void CQorvale::SetAudioVolumes()
{
    // The position of each key is its EVolume value, because the loop casts the index to that
    // type; reordering either side would swap the volumes.
    static constexpr const char* kVolumeKeys[CQorSoundLink::kVolumeCount] = {
        "audio|volume|master", "audio|volume|music", "audio|volume|fx", "audio|volume|voice"};
    CQorSoundLink* sound = g_state.links.sound;
    if (sound == nullptr)
        return;
    // A volume missing from the user settings plays at full level, 1.0, and the others are limited
    // to the unit range, so 1.5 becomes 1.
    for (u32 i = 0; i < CQorSoundLink::kVolumeCount; ++i)
        sound->SetVolume(static_cast<CQorSoundLink::EVolume>(i),
                         ClampUnit(ReadJsonNumber(g_state.usersettings, kVolumeKeys[i], 1.0f)));
}
} // namespace NZyrEngine
