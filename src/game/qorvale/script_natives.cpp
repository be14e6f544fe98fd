#include "game/qorvale/script_natives.h"

#include "containers/symbol64.h"
#include "game/qorvale/script_gui_args.h"
#include "game/qorvale/script_native_bodies.h"
#include "game/qorvale/script_native_names.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace NZyrEngine
{
namespace
{
// The namespace holding native number index (registration order).
const SNativeNamespace& NamespaceOf(u32 index)
{
    // Walks forward while the next namespace starts at or before the index, so the first values
    // must not decrease from one namespace to the next. If namespace 1 starts at 100, index 99
    // stays in namespace 0 and index 100 moves on to 1. The walk stops at the last namespace, so
    // an index past the end lands there too, and callers must check the range themselves.
    u32 n = 0;
    while (n + 1 < kNativeNamespaceCount && index >= kNativeNamespaces[n + 1].first)
        ++n;
    return kNativeNamespaces[n];
}

SQInteger ReportUnavailable(HSQUIRRELVM vm, u32 index)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr || script->GetHost() == nullptr)
        return 0;
    // The index stays below 591, so it only touches the low ten bits and the OR gives each native
    // its own key: index 5 becomes 0xA000000000000005. The fixed high bits must stay clear of the
    // index for this to hold.
    CSquirrelHost* host = script->GetHost();
    if (!host->TakeFirstReport(0xA000000000000000ull | index))
        return 0;
    // The index counts across all namespaces while names is counted within one, hence the
    // subtraction of first: with first at 100, index 103 reads names[3].
    const SNativeNamespace& space = NamespaceOf(index);
    (void)host->ReportMessageV(CSquirrelScript::kLevelDataError, script->GetName(), "%s.%s: not available",
                               space.name, space.names[index - space.first]);
    return 0;
}

// A function of its own for every native without a body.
template <u32 Index> SQInteger UnavailableNative(HSQUIRRELVM vm)
{
    // An SQFUNCTION is a bare function pointer and carries no data, so the native's number has to
    // be part of the function's type for the report to know which name was called.
    return ReportUnavailable(vm, Index);
}

// Expands the sequence 0, 1, 2 and so on into one function address per number, so that slot i
// holds UnavailableNative<i>. The order must stay that way, since FunctionOf and HasNativeBody
// index the array by native number.
template <u32... Indexes>
constexpr std::array<SQFUNCTION, sizeof...(Indexes)> MakeUnavailableTable(std::integer_sequence<u32, Indexes...>)
{
    return {&UnavailableNative<Indexes>...};
}

constexpr std::array<SQFUNCTION, kNativeCount> kUnavailableNatives =
    MakeUnavailableTable(std::make_integer_sequence<u32, kNativeCount>{});

// general.beginprofile(label): reads its label and does nothing else.
SQInteger BeginProfileNative(HSQUIRRELVM vm)
{
    if (CSquirrelScript* script = CSquirrelScript::FromVm(vm))
        (void)script->GetString("$1", "", false);
    return 0;
}

// general.build_version(): the build text.
SQInteger BuildVersionNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    // ReturnString's result is passed on as the native's own result count; without a script the
    // count is 0 and the caller sees null.
    return script != nullptr ? script->ReturnString("x110") : 0;
}

// Lookups added by the libraries above the game's core.
constexpr u32 kMaxBodyLookups = 8;
// Filled from the front and never emptied, so used slots come first. Position is priority: when
// two lookups know the same name, the one added earlier wins.
NativeBodyLookupFn g_bodyLookups[kMaxBodyLookups] = {};

// A general native whose body a library above the game's core adds (the front end's): found at the call, so that
// the front end may come after the scripts; the fallback (or nothing) without one.
SQInteger CallAddedGeneralBody(HSQUIRRELVM vm, const char* name, SQFUNCTION fallback = nullptr)
{
    // The first lookup that returns a body ends the search, and that body's result count is handed
    // back unchanged. A lookup must return its own function for these names; returning the wrapper
    // that called it would recurse without end.
    for (NativeBodyLookupFn lookup : g_bodyLookups)
        if (lookup != nullptr)
            if (SQFUNCTION body = lookup("general", name))
                return body(vm);
    return fallback != nullptr ? fallback(vm) : 0;
}

// general.is_local_party(): the front end's party decides; true without one.
SQInteger GeneralPartyIsLocalNative(HSQUIRRELVM vm)
{
    // With no added lookup that knows the name, the call goes on to the core's own body, so this
    // native gives an answer even before a front end exists.
    return CallAddedGeneralBody(vm, "is_local_party", &GeneralIsLocalPartyNative);
}

// general.set_view_profile_for(id): the profile view of a local player or a party member.
SQInteger GeneralSetViewProfileForNative(HSQUIRRELVM vm)
{
    // Has no fallback, so it does nothing and returns null until a lookup supplies the body.
    // HasNativeBody still says true for it, because the wrapper itself is what kBodies lists.
    return CallAddedGeneralBody(vm, "set_view_profile_for");
}

// general.setgameavailable() and general.setgamenotavailable(): the platform says whether the game may be played.
SQInteger GeneralSetGameAvailableNative(HSQUIRRELVM vm)
{
    return CallAddedGeneralBody(vm, "setgameavailable");
}

// The name given here is what the added lookups are asked for. It is written separately from the
// kBodies entry, so a change to one has to be made in the other as well.
SQInteger GeneralSetGameNotAvailableNative(HSQUIRRELVM vm)
{
    return CallAddedGeneralBody(vm, "setgamenotavailable");
}

// general.purchaseitem(item) and general.refreshitempurchasecatalog(): the front end's shop requests.
SQInteger GeneralPurchaseItemNative(HSQUIRRELVM vm)
{
    return CallAddedGeneralBody(vm, "purchaseitem");
}

SQInteger GeneralRefreshItemCatalogNative(HSQUIRRELVM vm)
{
    return CallAddedGeneralBody(vm, "refreshitempurchasecatalog");
}

// One row of kBodies, matched by the text of both strings. Rows can stand in any order, but if a
// pair appeared twice the first row would win. The search starts from the names in
// kNativeNamespaces, so a row whose pair is not listed there is never bound, and nothing reports
// it.
struct SNativeBody
{
    const char* space;
    const char* name;
    // May be NoOpNative. Such a name counts as having a body, so calling it logs nothing, unlike a
    // name left out of the table.
    SQFUNCTION function;
};

// Bodies this program has, by namespace and name.
const SNativeBody kBodies[] = {
    {"general", "calculatesymbol", &GeneralCalculateSymbolNative},
    {"general", "symbolkey", &GeneralSymbolKeyNative},
    {"general", "symbolname", &GeneralSymbolNameNative},
    {"general", "runningtime", &GeneralRunningTimeNative},
    {"general", "dblocal", &GeneralDbLocalNative},
    {"general", "db", &GeneralDbNative},
    {"general", "fileexists", &GeneralFileExistsNative},
    {"general", "deletefile", &GeneralDeleteFileNative},
    {"general", "randomint", &GeneralRandomIntNative},
    {"general", "randomreal", &GeneralRandomRealNative},
    {"general", "randomdisc", &GeneralRandomDiscNative},
    {"general", "loadoutdb", &GeneralLoadoutDbNative},
    {"general", "savesettings", &GeneralSaveSettingsNative},
    {"general", "exitgame", &GeneralExitGameNative},
    {"general", "sound2d", &GeneralSound2dNative},
    {"general", "master_volume", &GeneralMasterVolumeNative},
    {"general", "music_volume", &GeneralMusicVolumeNative},
    {"general", "fx_volume", &GeneralFxVolumeNative},
    {"general", "voice_volume", &GeneralVoiceVolumeNative},
    {"general", "voice_mode", &GeneralVoiceModeNative},
    {"general", "set_master_volume", &GeneralSetMasterVolumeNative},
    {"general", "set_music_volume", &GeneralSetMusicVolumeNative},
    {"general", "set_fx_volume", &GeneralSetFxVolumeNative},
    {"general", "set_voice_volume", &GeneralSetVoiceVolumeNative},
    {"general", "set_voice_mode", &GeneralSetVoiceModeNative},
    {"general", "next_voice_mode", &GeneralNextVoiceModeNative},
    {"general", "setuifromnativesettings", &GeneralSetUiFromNativeSettingsNative},
    {"general", "setuifromnativeusersettings", &GeneralSetUiFromNativeUserSettingsNative},
    {"general", "setdevicesandresolutionfromnative", &GeneralSetDevicesAndResolutionFromNativeNative},
    {"general", "monitorhaschanged", &GeneralMonitorHasChangedNative},
    {"general", "setsettingsdefault", &GeneralSetSettingsDefaultNative},
    {"general", "applynativesettingsfromui", &GeneralApplyNativeSettingsFromUiNative},
    {"general", "savenativesettingsfromui", &GeneralSaveNativeSettingsFromUiNative},
    {"general", "savenativeusersettingsfromui", &GeneralSaveNativeUserSettingsFromUiNative},
    {"general", "pendingdisplaysettingchanges", &GeneralPendingDisplaySettingChangesNative},
    {"general", "pendingdisplaysettinguserchanges", &GeneralPendingDisplaySettingUserChangesNative},
    {"general", "changesrequirerestart", &GeneralChangesRequireRestartNative},
    {"general", "setviewportfade", &GeneralSetViewportFadeNative},
    {"general", "setallviewportfade", &GeneralSetAllViewportFadeNative},
    {"general", "viewportfade", &GeneralViewportFadeNative},
    {"general", "viewportready", &GeneralViewportReadyNative},
    {"general", "setviewportparms", &GeneralSetViewportParmsNative},
    {"general", "locale", &GeneralLocaleNative},
    {"general", "languages", &GeneralLanguagesNative},
    {"general", "camerashakesenabled", &GeneralCameraShakesEnabledNative},
    {"general", "setcamerashakesenabled", &GeneralSetCameraShakesEnabledNative},
    {"general", "instantreplaysenabled", &GeneralInstantReplaysEnabledNative},
    {"general", "setinstantreplaysenabled", &GeneralSetInstantReplaysEnabledNative},
    {"general", "invertedcamera", &GeneralInvertedCameraNative},
    {"general", "setinvertedcamera", &GeneralSetInvertedCameraNative},
    {"general", "invertedmousecamera", &GeneralInvertedMouseCameraNative},
    {"general", "setinvertedmousecamera", &GeneralSetInvertedMouseCameraNative},
    {"general", "nocrossplay", &GeneralNoCrossplayNative},
    {"general", "setnocrossplay", &GeneralSetNoCrossplayNative},
    {"general", "mousesensitivity", &GeneralMouseSensitivityNative},
    {"general", "setmousesensitivity", &GeneralSetMouseSensitivityNative},
    {"general", "getbindings", &GeneralGetBindingsNative},
    {"general", "setbindings", &GeneralSetBindingsNative},
    {"general", "user_busy", &GeneralUserBusyNative},
    {"general", "logincount", &GeneralLoginCountNative},
    {"general", "loggedinas", &GeneralLoggedInAsNative},
    {"general", "primary_localid", &GeneralPrimaryLocalIdNative},
    {"general", "offline", &GeneralOfflineNative},
    {"general", "spawned_offline", &GeneralSpawnedOfflineNative},
    {"general", "can_invite", &GeneralFalseWithoutUserNative},
    {"general", "press_start", &GeneralPressStartNative},
    {"general", "press_back", &GeneralPressBackNative},
    {"general", "offline_match", &GeneralOfflineMatchNative},
    {"general", "offline_reason", &GeneralOfflineReasonNative},
    {"general", "is_local_party", &GeneralPartyIsLocalNative},
    {"general", "playerping", &GeneralPlayerPingNative},
    {"general", "connection_quality", &GeneralConnectionQualityNative},
    {"general", "canpurchaseitem", &GeneralCanPurchaseItemNative},
    {"general", "itemunlocked", &GeneralItemUnlockedNative},
    {"general", "profileloadout", &GeneralProfileLoadoutNative},
    {"general", "saveprofileloadout", &GeneralSaveProfileLoadoutNative},
    {"general", "fullformdb", &GeneralFullFormDbNative},
    {"general", "notify_if_no_overlay", &GeneralNotifyIfNoOverlayNative},
    // Actions of the local user and its front end: nothing happens until the front end gives a local user.
    {"general", "openurl", &NoOpNative},
    {"general", "logout", &NoOpNative},
    {"general", "invite_player", &NoOpNative},
    {"general", "leave_party", &NoOpNative},
    {"general", "view_invites_ps4", &NoOpNative},
    {"general", "view_profilecard_xb1", &NoOpNative},
    {"general", "set_view_profile_for", &GeneralSetViewProfileForNative},
    {"general", "get_profile_data", &GeneralGetProfileDataNative},
    {"general", "setgamenotavailable", &GeneralSetGameNotAvailableNative},
    {"general", "setgameavailable", &GeneralSetGameAvailableNative},
    {"general", "spawned_offline_settings", &GeneralSpawnedOfflineSettingsNative},
    {"general", "set_spawned_offline_settings", &GeneralSetSpawnedOfflineSettingsNative},
    {"general", "setinputoverride", &NoOpNative},
    {"general", "refresh_loadout", &NoOpNative},
    {"general", "refreshitempurchasecatalog", &GeneralRefreshItemCatalogNative},
    {"general", "purchaseitem", &GeneralPurchaseItemNative},
    {"general", "beginprofile", &BeginProfileNative},
    {"general", "endprofile", &NoOpNative},
    {"general", "build_version", &BuildVersionNative},
    {"archive", "loaded", &ArchiveLoadedNative},
    {"archive", "available", &ArchiveAvailableNative},
    {"archive", "load", &ArchiveLoadNative},
    {"archive", "load_sym", &ArchiveLoadSymNative},
    {"archive", "loadcompleted", &ArchiveLoadCompletedNative},
    {"archive", "loadcompleted_sym", &ArchiveLoadCompletedSymNative},
    {"archive", "unload", &ArchiveUnloadNative},
    {"archive", "unload_sym", &ArchiveUnloadSymNative},
    {"archive", "select", &ArchiveSelectNative},
    {"archive", "contents", &ArchiveContentsNative},
    {"archive", "addtoatt", &ArchiveAddToAttNative},
    {"archive", "attasset", &ArchiveAttAssetNative},
    {"archive", "attassetsym", &ArchiveAttAssetSymNative},
    {"archive", "attassetfull", &ArchiveAttAssetFullNative},
    {"archive", "attpath", &ArchiveAttPathNative},
    {"gui", "begin", &GuiBeginNative},
    {"gui", "beginchild", &GuiBeginChildNative},
    {"gui", "beginchildframe", &GuiBeginChildFrameNative},
    {"gui", "begingroup", &GuiBeginGroupNative},
    {"gui", "beginmainmenubar", &GuiBeginMainMenuBarNative},
    {"gui", "beginmenubar", &GuiBeginMenuBarNative},
    {"gui", "beginmenu", &GuiBeginMenuNative},
    {"gui", "beginpopup", &GuiBeginPopupNative},
    {"gui", "beginpopupcontextitem", &GuiBeginPopupContextItemNative},
    {"gui", "beginpopupcontextvoid", &GuiBeginPopupContextVoidNative},
    {"gui", "beginpopupcontextwindow", &GuiBeginPopupContextWindowNative},
    {"gui", "beginpopupmodal", &GuiBeginPopupModalNative},
    {"gui", "begintooltip", &GuiBeginTooltipNative},
    {"gui", "begincanvas", &GuiBeginCanvasNative},
    {"gui", "beginpanel", &GuiBeginPanelNative},
    {"gui", "beginrelativepanel", &GuiBeginRelativePanelNative},
    {"gui", "beginsubcanvas", &GuiBeginSubCanvasNative},
    {"gui", "beginhidegui", &GuiBeginHideGuiNative},
    {"gui", "beginvisiblegui", &GuiBeginVisibleGuiNative},
    {"gui", "begincursorbalancedoverride", &GuiBeginCursorBalancedOverrideNative},
    {"gui", "beginwaitingforkeyboard", &GuiBeginWaitingForKeyboardNative},
    {"gui", "autohide", &GuiAutoHideNative},
    {"gui", "autodemonenabled", &GuiAutoDemonEnabledNative},
    {"gui", "altkeydigital", &GuiAltKeyDigitalNative},
    {"gui", "alignfirsttextheighttowidgets", &GuiAlignFirstTextHeightToWidgetsNative},
    {"gui", "addimage", &GuiAddImageNative},
    {"gui", "arcimage", &GuiArcImageNative},
    {"gui", "analog", &GuiAnalogNative},
    {"gui", "r_analog", &GuiRightAnalogNative},
    {"gui", "end", &GuiEndNative},
    {"gui", "endchild", &GuiEndChildNative},
    {"gui", "endchildframe", &GuiEndChildFrameNative},
    {"gui", "endgroup", &GuiEndGroupNative},
    {"gui", "endmainmenubar", &GuiEndMainMenuBarNative},
    {"gui", "endmenubar", &GuiEndMenuBarNative},
    {"gui", "endmenu", &GuiEndMenuNative},
    {"gui", "endpopup", &GuiEndPopupNative},
    {"gui", "endtooltip", &GuiEndTooltipNative},
    {"gui", "endcanvas", &GuiEndCanvasNative},
    {"gui", "endpanel", &GuiEndPanelNative},
    {"gui", "endsubcanvas", &GuiEndSubCanvasNative},
    {"gui", "endhidegui", &GuiEndHideGuiNative},
    {"gui", "endvisiblegui", &GuiEndVisibleGuiNative},
    {"gui", "endcursorbalancedoverride", &GuiEndCursorBalancedOverrideNative},
    {"gui", "endwaitingforkeyboard", &GuiEndWaitingForKeyboardNative},
    {"gui", "hidegui", &GuiHideGuiNative},
    {"gui", "showgui", &GuiShowGuiNative},
    {"gui", "hidden", &GuiHiddenNative},
    {"gui", "guihidden", &GuiGuiHiddenNative},
    {"gui", "setautohide", &GuiSetAutoHideNative},
    {"gui", "setautodemonenabled", &GuiSetAutoDemonEnabledNative},
    {"gui", "waitingforkeyboard", &GuiWaitingForKeyboardNative},
    {"gui", "waitingforkeyboardstatus", &GuiWaitingForKeyboardStatusNative},
    {"gui", "cursorbalancedoverride", &GuiCursorBalancedOverrideNative},
    {"gui", "clientsize", &GuiClientSizeNative},
    {"gui", "viewportsize", &GuiViewportSizeNative},
    {"gui", "clientpoint", &GuiClientPointNative},
    {"env", "load", &EnvLoadNative},
    {"env", "reload", &EnvReloadNative},
    {"env", "import", &EnvImportNative},
    {"env", "reimport", &EnvReimportNative},
    {"env", "unload", &EnvUnloadNative},
    {"env", "execute", &EnvExecuteNative},
    {"env", "show", &EnvShowNative},
    {"env", "halt", &EnvHaltNative},
    {"env", "tojson", &EnvToJsonNative},
    {"env", "fromjson", &EnvFromJsonNative},
};

// Picks the function for the name at position i within its namespace, not for a native number. The
// sources are tried from most to least specific to the game, and the result is not null as long as
// first plus i stays within kNativeCount.
SQFUNCTION FunctionOf(const SNativeNamespace& space, u32 i)
{
    // Both strings must match, because names recur between namespaces: "load" and "unload" exist
    // under archive and under env with different bodies.
    for (const SNativeBody& body : kBodies)
        if (std::strcmp(body.space, space.name) == 0 && std::strcmp(body.name, space.names[i]) == 0)
            return body.function;
    // Asked only for gui names that kBodies did not settle. "begincanvas" is in the table and
    // never gets here; a gui name missing from both falls through to the sources below.
    if (std::strcmp(space.name, "gui") == 0)
        if (SQFUNCTION gui = FindGuiNativeBody(space.names[i]))
            return gui;
    if (SQFUNCTION net = FindNetNativeBody(space.name, space.names[i]))
        return net;
    // Comes after the program's own bodies, so an added lookup can fill a gap but cannot replace a
    // function found above.
    for (NativeBodyLookupFn lookup : g_bodyLookups)
        if (lookup != nullptr)
            if (SQFUNCTION found = lookup(space.name, space.names[i]))
                return found;
    return kUnavailableNatives[space.first + i];
}

// Functions are chosen once, at this point. A lookup added afterwards does not change what is
// already bound, apart from the general natives that search the lookups at each call. The index is
// not range-checked, so callers must pass a value below kNativeNamespaceCount.
void RegisterNamespace(CSquirrelHost* host, u32 spaceIndex)
{
    // Without a host or its global script there is nowhere to bind, and the call returns without a
    // message.
    if (host == nullptr || host->GetGlobalScript() == nullptr)
        return;
    const SNativeNamespace& space = kNativeNamespaces[spaceIndex];
    for (u32 i = 0; i < space.count; ++i)
    {
        // The first native of gui's "begin" family, for example, becomes "global|gui|begin". A
        // path longer than 511 characters would be cut short by snprintf and bound under the
        // shortened name. The result of the binding is dropped, so one failure neither stops the
        // loop nor shows up here.
        char path[512];
        std::snprintf(path, sizeof(path), "global|%s|%s", space.name, space.names[i]);
        (void)host->GetGlobalScript()->SetNativeFunction(path, FunctionOf(space, i));
    }
}
} // namespace

bool HasNativeBody(u32 index)
{
    if (index >= kNativeCount)
        return false;
    const SNativeNamespace& space = NamespaceOf(index);
    return FunctionOf(space, index - space.first) != kUnavailableNatives[index];
}

SQInteger NoOpNative(HSQUIRRELVM)
{
    return 0;
}

// Changes only the shared array and touches no host, so it has to run before registration for its
// bodies to be bound.
bool AddNativeBodyLookup(NativeBodyLookupFn lookup)
{
    // Checked before looking for room, so adding a known lookup again succeeds even when all eight
    // slots are taken. A null lookup equals an empty slot, so while one is free it returns true
    // and stores nothing.
    for (NativeBodyLookupFn& slot : g_bodyLookups)
        if (slot == lookup)
            return true;
    // Takes the first free slot, which places the new lookup behind all earlier ones in priority.
    for (NativeBodyLookupFn& slot : g_bodyLookups)
        if (slot == nullptr)
        {
            slot = lookup;
            return true;
        }
    // Reached when the lookup is new and no slot is free, such as a ninth different one. The array
    // is unchanged, and the caller has to notice the result, since nothing is logged.
    return false;
}


void RegisterGeneralNatives(CSquirrelHost* host)
{
    // The number is the namespace's position in kNativeNamespaces, here and in the nine functions
    // below. Reordering that table without changing these numbers would make a function bind
    // another namespace's natives.
    RegisterNamespace(host, 0);
}

void RegisterMathNatives(CSquirrelHost* host)
{
    RegisterNamespace(host, 1);
}

void RegisterArchiveNatives(CSquirrelHost* host)
{
    RegisterNamespace(host, 2);
}

void RegisterEnvNatives(CSquirrelHost* host)
{
    RegisterNamespace(host, 3);
}

void RegisterGuiNatives(CSquirrelHost* host)
{
    // The one namespace with a finder of its own in addition to its kBodies rows.
    RegisterNamespace(host, 4);
}

void RegisterServerNatives(CSquirrelHost* host)
{
    // This namespace and the four after it have no rows in kBodies, so what they bind depends on
    // the net finder and on the lookups added by this time.
    RegisterNamespace(host, 5);
}

void RegisterEntityNatives(CSquirrelHost* host)
{
    RegisterNamespace(host, 6);
}

void RegisterLobbyNatives(CSquirrelHost* host)
{
    RegisterNamespace(host, 7);
}

void RegisterBroadcasterNatives(CSquirrelHost* host)
{
    RegisterNamespace(host, 8);
}

void RegisterSyntheticNatives(CSquirrelHost* host)
{
    // The last valid position, kNativeNamespaceCount minus one; a further namespace would need its
    // own function and a call in RegisterAllNatives.
    RegisterNamespace(host, 9);
}

// RegisterAllNatives does not call this, so a host that wants the font keys must call it as well.
// Like the native registrations, it does nothing without a global script.
void RegisterGuiFontSymbols(CSquirrelHost* host)
{
    if (host == nullptr || host->GetGlobalScript() == nullptr)
        return;
    // Pairs the name a script reads under gui.fonts with the font name whose hash is stored there.
    struct SFontKey
    {
        const char* key;
        const char* font;
    };
    // Several keys may share one font: "sanstiny" and "sansbold12" both hash "sansbold12" and so
    // hold equal symbols. The short keys let scripts ask for a size by role, while the others map
    // a font name to itself.
    static const SFontKey kFontKeys[] = {
        {"fixed", "fixedb14"},         {"sanstiniest", "sansbold10"},   {"sanstiny", "sansbold12"},
        {"sanssmall", "sansbold16"},   {"sansmed", "sansbold20"},       {"sans", "sansbold24"},
        {"sanslrg", "sansbold28"},     {"sansbig", "sansbold48"},       {"sansbold10", "sansbold10"},
        {"sansbold12", "sansbold12"},  {"sansbold14", "sansbold14"},    {"sansbold16", "sansbold16"},
        {"sansbold20", "sansbold20"},  {"sansbold24", "sansbold24"},    {"sansbold28", "sansbold28"},
        {"sansbold32", "sansbold32"},  {"sansbold36", "sansbold36"},    {"sansbold48", "sansbold48"},
        {"sansbold60", "sansbold60"},  {"sansbold80", "sansbold80"},    {"sanslight12", "sanslight12"},
        {"sanslight16", "sanslight16"}, {"sanslight20", "sanslight20"}, {"sanslight24", "sanslight24"},
        {"sanslight28", "sanslight28"}, {"sanslight32", "sanslight32"}, {"sanslight36", "sanslight36"},
        {"zentaurix24", "zentaurix24"}, {"zentaurix36", "zentaurix36"}, {"zentaurix48", "zentaurix48"},
        {"zentaurix60", "zentaurix60"}, {"password", "password24"},     {"sanslighttiny", "sanslight12"},
        {"sanslight", "sanslight24"},   {"sanslightlrg", "sanslight36"},
    };
    // Stops the build if a row is added or lost without this count being changed too.
    static_assert(sizeof(kFontKeys) / sizeof(kFontKeys[0]) == 35);
    for (const SFontKey& entry : kFontKeys)
    {
        // Ample for the present keys: the prefix takes 17 characters and the longest key,
        // "sanslighttiny", 13, which makes 31 bytes with the terminator.
        char path[128];
        // The key goes into the path and the font name into the hash. For "sans" the path is
        // "global|gui|fonts|sans" and the value is the hash of "sansbold24"; the font's text
        // itself is not stored.
        std::snprintf(path, sizeof(path), "global|gui|fonts|%s", entry.key);
        (void)host->GetGlobalScript()->SetSymbol(path, CSymbol64(CSymbol64::HashString(entry.font)));
    }
}

// Add the lookups before calling this, since each step below settles its functions as it runs.
// With a null host every step returns early, so the whole call does nothing.
void RegisterAllNatives(CSquirrelHost* host)
{
    RegisterGeneralNatives(host);
    RegisterMathNatives(host);
    RegisterArchiveNatives(host);
    RegisterEnvNatives(host);
    RegisterGuiNatives(host);
    RegisterServerNatives(host);
    RegisterEntityNatives(host);
    RegisterLobbyNatives(host);
    RegisterBroadcasterNatives(host);
    RegisterSyntheticNatives(host);
}
} // namespace NZyrEngine
