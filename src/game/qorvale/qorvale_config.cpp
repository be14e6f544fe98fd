// The game's configuration databases, the saving of the user settings and the
// paths of the game's data and user files.
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/logging.h"
#include "containers/text.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/hud_layouts.h"
#include "game/qorvale/json_store.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/simulation_fidelity.h"
#include "memory/allocator_set.h"
#include "os/path_db.h"
#include "os/sys_file.h"
#include "json/json.h"
#include "json/json_traversal.h"

#include <new>

namespace NZyrEngine
{
namespace
{
// Loads the configuration, user settings and user controls into JSON databases held in the shared
// game state, writes the last two back and builds the paths of data and user files. The
// configuration must be loaded first: its demo flag changes the paths MakeGameJsonPath gives, and
// so which default controls are merged. While the game runs, live values sit in the game state and
// behind its links; SaveUserSettings copies them into the databases just before writing the files.
// Closing saves first and deletes afterwards, so it has to happen while those links still exist.
constexpr CSymbol64 kConfigAlias = ZYR_SYM("config");
constexpr const char* kDefaultReplaysDb = "\\[replaysdb]\\";
constexpr const char* kDefaultLobbySettingsDb = "\\[lobbysettingsdb]\\";
constexpr const char* kDefaultLoadout = "basic";
constexpr const char* kQuickChatAction = "QuickChat";

// Makes a database and fills it from a file of the configuration folder when that file exists; a file that
// exists but cannot be read or parsed is reported and leaves the database empty.
CJson* LoadUserFile(const char* name)
{
    CJson* db = NewGameObject<CJson>();
    if (db == nullptr)
    {
        // The caller gets null here, so code that uses one of these databases has to accept a
        // missing one.
        ReportError(ZYR_RAISE(kCodeError, "Out of memory for the database \"%s\"", name), kLogError);
        return nullptr;
    }
    char path[kPathCapacity];
    MakeAliasPath(path, name, kConfigAlias);
    // An empty path means the alias gave no folder. The empty database is still returned, so
    // settings can be stored in it during the run.
    if (path[0] != '\0' && CSysFile::Exists(path))
        ReportError(db->LoadFile(path, 1), kLogError);
    return db;
}

// Loads a game JSON file into a database; a failure is reported and leaves it empty.
void LoadGameJson(CJson* db, const char* file)
{
    // The size is fixed by MakeGameJsonPath, which takes a reference to an array of exactly 512
    // characters and returns that same array.
    char path[512];
    ReportError(db->LoadFile(MakeGameJsonPath(path, file), 0), kLogError);
}

// Saves a database to a file of the configuration folder with sorted keys and an indentation of 4; a failed
// save is tried once more, and when that fails too its error is reported (the first one is released).
void SaveUserFile(const CJson* db, const char* name)
{
    char path[kPathCapacity];
    MakeAliasPath(path, name, kConfigAlias);
    if (path[0] == '\0')
    {
        ReportError(ZYR_RAISE(kCodeError, "\"%s\" cannot be saved: the configuration folder is not known", name),
                    kLogError);
        return;
    }
    // An error from making the folders is released unreported, because a folder that is really
    // missing makes the save below fail with an error of its own.
    ErrCode folder = CSysFile::CreateParentDirectories(path);
    ReleaseError(&folder);
    ErrCode first = db->SaveFile(path, 1, 1);
    if (first == kOk)
        return;
    ReleaseError(&first);
    ReportError(db->SaveFile(path, 1, 1), kLogError);
}
} // namespace

// The result depends on the demo flag at the time of the call. For "client_config.json" a demo run
// gets "root|game|json|qorvale|_demo|_client_config.json" before normalising, another run
// "root|game|json|qorvale|client_config.json".
char* MakeGameJsonPath(char (&out)[512], const char* file)
{
    const CPathDb* db = GetPathDb();
    const char* root = db != nullptr ? db->GetSourceDbRoot() : "";
    if (GetQorGameState().demo != 0)
        FormatString512(out, "%s|game|json|qorvale|_demo|_%s", root, file);
    else
        FormatString512(out, "%s|game|json|qorvale|%s", root, file);
    NormalizePath(out);
    return out;
}

char* MakeGuiFontPath(char (&out)[512], const char* file)
{
    const CPathDb* db = GetPathDb();
    FormatString512(out, "%s|game|gui_fonts|qorvale|%s", db != nullptr ? db->GetSourceDbRoot() : "", file);
    NormalizePath(out);
    return out;
}

char* MakeLocalPath(char (&out)[512], const char* name)
{
    const CPathDb* db = GetPathDb();
    FormatString512(out, "%s|%s", db != nullptr ? db->GetLocalRoot() : "", name);
    NormalizePath(out);
    return out;
}

// Nothing is put between the replay path and the folder, so the configured path must end with a
// separator, as the default does. The folder and the name are joined with a backslash.
char* MakeReplayFilePath(char (&out)[512], const char* folder, const char* name)
{
    FormatString512(out, "%s%s\\%s", GetQorGameState().replaysDbPath, folder, name);
    NormalizePath(out);
    return out;
}

void CQorvale::LoadConfigDatabases(CQorvale* game)
{
    SQorGameState& state = GetQorGameState();
    state.config = LoadUserFile("config");
    // The cached reads below need this cache, so it is built before the first of them.
    if (state.config != nullptr)
        ReportError(state.config->BuildCache(), kLogError);

    const CJson* config = state.config;
    const CPathDb* paths = GetPathDb();
    const char* localRoot = paths != nullptr ? paths->GetLocalRoot() : "";
    // Set before MergeDefaultControls runs, since that loads its defaults through a path that
    // depends on this flag.
    state.demo = config != nullptr ? config->GetCachedBool(CJson::PathSymbol("demo"), 0) : 0;
    const char* replays = config != nullptr
                              ? config->GetCachedString(CJson::PathSymbol("replaysdb_path"), kDefaultReplaysDb)
                              : kDefaultReplaysDb;
    FormatString512(state.replaysDbPath, "%s|%s", localRoot, replays);
    const char* lobby =
        config != nullptr ? config->GetCachedString(CJson::PathSymbol("lobbysettingsdb_path"), kDefaultLobbySettingsDb)
                          : kDefaultLobbySettingsDb;
    FormatString512(state.lobbySettingsDbPath, "%s|%s", localRoot, lobby);
    CopyString32(state.loadout, config != nullptr
                                    ? config->GetCachedString(CJson::PathSymbol("loadout"), kDefaultLoadout)
                                    : kDefaultLoadout);

    state.usersettings = LoadUserFile("usersettings");
    // This is only the starting value: ProcessEarly moves it during play and SaveUserSettings
    // stores where it ended.
    state.fidelity = ClampUnit(ReadJsonNumber(state.usersettings, "simulation_fidelity", 1.0f));

    state.usercontrols = LoadUserFile("usercontrols");
    // With reset 0 the user's own bindings stay and only missing ones are added.
    MergeDefaultControls(game, 0);

    // The graphics flag must already be set when this runs, or the video settings are not read.
    if (state.graphics != 0 && state.usersettings != nullptr)
    {
        ReportError(SQorVideoSettings::Read(state.usersettings, "gfx", &state.graphicsSettings), kLogError);
        // A level other than 0 replaces the single quality values just read with its preset; level
        // 0 keeps them as the file gave them.
        if (state.graphicsSettings.qualityLevel != 0)
            SQorGraphicsQuality::SetPreset(state.graphicsSettings.qualityLevel, &state.graphicsSettings.quality);
    }
}

void CQorvale::LoadEngineConfig()
{
    SQorGameState& state = GetQorGameState();
    CAllocatorScope scope(GetStandardAllocator(0));
    // Also the way to reload: pointers into the old database must not be kept across this call.
    DeleteGameObject(state.engineConfig);
    state.engineConfig = NewGameObject<CJson>();
    if (state.engineConfig == nullptr)
    {
        ReportError(ZYR_RAISE(kCodeError, "Out of memory for the engine configuration"), kLogError);
        return;
    }
    LoadGameJson(state.engineConfig, "engine_config.json");
    ReportError(state.engineConfig->BuildCache(), kLogError);
    // A reload while a menu background plays starts one from the new list.
    if (state.links.viewer != nullptr)
    {
        CloseMenuBackground();
        StartMenuBackground();
    }
}

// Fills gaps in the user's "input" object from the game's defaults. A reset removes the whole
// object first, so the merge finds everything missing and brings all the defaults back.
void CQorvale::MergeDefaultControls(CQorvale*, int reset)
{
    CJson* controls = GetQorGameState().usercontrols;
    if (controls == nullptr)
        return;
    CAllocatorScope scope(GetStandardAllocator(0));
    // The cache describes the database before the change, so it is dropped before the edits and
    // built again after them.
    controls->DropCache();
    if (reset != 0)
        ReportError(controls->Remove("input"), kLogError);
    CJson defaults;
    LoadGameJson(&defaults, "client_config.json");
    if (defaults.GetType("input") == kJsonObject)
    {
        CJsonAddIfMissing merge;
        merge.Traverse(controls, &defaults, "input", "input");
    }
    ReportError(controls->BuildCache(), kLogError);
}

void CQorvale::ReadHudLayouts()
{
    SQorGameState& state = GetQorGameState();
    CQorDebugGuiLink* gui = state.links.debugGui;
    if (state.graphics == 0 || gui == nullptr)
        return;
    CAllocatorScope scope(GetStandardAllocator(0));
    CJson client;
    LoadGameJson(&client, "client_config.json");
    ReportError(client.BuildCache(), kLogError);
    gui->SetAutoCorrect(client.GetCachedBool(CJson::PathSymbol("hud|auto_correct[2]"), 1) != 0);
    const CJson* user = state.usersettings;
    const f32 uiScale = ReadJsonNumber(user, "ui_scale", 1.0f);
    const bool systemMargins = user == nullptr || user->GetBool("use_system_margins", 1) != 0;
    const f32 marginScale = systemMargins ? ReadJsonNumber(user, "margin_scale", 1.0f) : SystemMarginScale(1.0f);
    // Each place pairs a viewport count and a slot with a named layout; all are built from the
    // same client database and scales.
    for (const SQorHudLayoutPlace& place : kHudLayoutPlaces)
        gui->SetLayout(place.viewportCount, place.slot, ReadHudLayout(&client, place.name, uiScale, marginScale));
}

void CQorvale::SaveUserSettings()
{
    SQorGameState& state = GetQorGameState();
    // A synthetic run leaves the user's files untouched and does not rebind the quick chat key
    // either.
    if (state.synthetic != 0)
        return;
    CAllocatorScope scope(GetStandardAllocator(0));
    if (CJson* user = state.usersettings)
    {
        // Values whose link is missing are not refreshed: the file then keeps what the database
        // already held.
        if (CQorScriptHostLink* host = state.links.scriptHost)
        {
            const u32 flags = host->GetFlags();
            ReportError(user->SetBool("squirrel|debugger", host->GetDebuggerSwitch() ? 1 : 0), kLogError);
            ReportError(user->SetBool("squirrel|memchecks", (flags & CQorScriptHostLink::kFlagMemChecks) != 0),
                        kLogError);
            ReportError(user->SetBool("squirrel|tofrontonlog", (flags & CQorScriptHostLink::kFlagToFrontOnLog) != 0),
                        kLogError);
            ReportError(
                user->SetBool("squirrel|tofrontonerror", (flags & CQorScriptHostLink::kFlagToFrontOnError) != 0),
                kLogError);
        }
        // The value stored is the current one, after any dynamic adjustment, so the next start
        // continues from it.
        ReportError(StoreJsonReal(user, "simulation_fidelity", state.fidelity), kLogError);
        if (CQorDebugGuiLink* gui = state.links.debugGui)
            ReportError(user->SetBool("squirrel|showui", gui->GetShowUi() ? 1 : 0), kLogError);
        ReportError(SQorVideoSettings::Write(user, "gfx", &state.graphicsSettings), kLogError);
        if (CQorSoundLink* sound = state.links.sound)
        {
            // The order must follow EVolume, because the index serves both as key and as volume. A
            // new volume without a key here would leave a null pointer in the array.
            static constexpr const char* kVolumeKeys[CQorSoundLink::kVolumeCount] = {
                "audio|volume|master", "audio|volume|music", "audio|volume|fx", "audio|volume|voice"};
            for (u32 i = 0; i < CQorSoundLink::kVolumeCount; ++i)
                ReportError(
                    StoreJsonReal(user, kVolumeKeys[i], sound->GetVolume(static_cast<CQorSoundLink::EVolume>(i))),
                    kLogError);
        }
        SaveUserFile(user, "usersettings");
    }
    if (const CJson* controls = state.usercontrols)
    {
        // The merged defaults are saved along with the user's bindings. A default changed later in
        // the game's file therefore does not reach a user who already has a saved value, unless
        // the controls are reset.
        SaveUserFile(controls, "usercontrols");
        BindQuickChatKey();
    }
}

// Looks through the keyboard bindings for the quick chat action and hands its key to the running
// script. Each binding is an array with the action at 0 and the key at 1. If entry 2 holds
// "QuickChat" and "T", the match is found at "input|client|keyboard[2][0]" and "T" is read from
// "input|client|keyboard[2][1]". The first match wins; without one the script keeps its key.
void CQorvale::BindQuickChatKey()
{
    SQorGameState& state = GetQorGameState();
    const CJson* controls = state.usercontrols;
    CQorScriptHostLink* host = state.links.scriptHost;
    if (controls == nullptr || host == nullptr || !host->HasScript("quickchat"))
        return;
    const u64 count = controls->GetCount("input|client|keyboard");
    for (u64 i = 0; i < count; ++i)
    {
        char element[256];
        char field[256];
        FormatString256(element, "input|client|keyboard[%llu]", static_cast<unsigned long long>(i));
        FormatString256(field, "%s[0]", element);
        // A binding without a readable action gives the empty string, which does not match and is
        // passed over.
        if (StrCompareN(controls->GetString(field, ""), kQuickChatAction, 1, ~0ull) != 0)
            continue;
        FormatString256(field, "%s[1]", element);
        host->SetScriptString("quickchat", "toggle_key_char", controls->GetString(field, ""));
        return;
    }
}

void CQorvale::CloseUserDatabases()
{
    SQorGameState& state = GetQorGameState();
    // Only a client saves, and it must do so before the databases are deleted below.
    if (state.client != 0)
        SaveUserSettings();
    DeleteGameObject(state.usercontrols);
    DeleteGameObject(state.usersettings);
    DeleteGameObject(state.config);
}
} // namespace NZyrEngine
