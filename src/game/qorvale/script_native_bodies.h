#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "squirrel/squirrel.h"

namespace NZyrEngine
{
class CSquirrelScript;

// Native bodies of the game's script namespaces, bound by the registry in script_natives.cpp. Each takes the
// calling VM, finds its script through the VM's foreign pointer, reads its arguments from "$n" with the report
// flag off and returns its result count (0 or 1); none raises a script error.

// Prints an engine error code with the error heading; true for 0 and -1 (success), false otherwise.
bool ReportNativeError(ErrCode code);

// general
SQInteger GeneralCalculateSymbolNative(HSQUIRRELVM vm);
SQInteger GeneralSymbolKeyNative(HSQUIRRELVM vm);
SQInteger GeneralSymbolNameNative(HSQUIRRELVM vm);
SQInteger GeneralRunningTimeNative(HSQUIRRELVM vm);
SQInteger GeneralDbLocalNative(HSQUIRRELVM vm);
SQInteger GeneralDbNative(HSQUIRRELVM vm);
SQInteger GeneralFileExistsNative(HSQUIRRELVM vm);
SQInteger GeneralDeleteFileNative(HSQUIRRELVM vm);
SQInteger GeneralRandomIntNative(HSQUIRRELVM vm);
SQInteger GeneralRandomRealNative(HSQUIRRELVM vm);
SQInteger GeneralRandomDiscNative(HSQUIRRELVM vm);
// loadoutdb(out array, array path, file): copies each element of the file's array into the out array.
SQInteger GeneralLoadoutDbNative(HSQUIRRELVM vm);
// fullformdb(out table, form table): the form that "derived_from" = [pack, member] names, parents first.
SQInteger GeneralFullFormDbNative(HSQUIRRELVM vm);

// general: settings without a signed-in user (volumes of the sound player, voice mode of the user settings)
SQInteger GeneralSound2dNative(HSQUIRRELVM vm);
SQInteger GeneralMasterVolumeNative(HSQUIRRELVM vm);
SQInteger GeneralMusicVolumeNative(HSQUIRRELVM vm);
SQInteger GeneralFxVolumeNative(HSQUIRRELVM vm);
SQInteger GeneralVoiceVolumeNative(HSQUIRRELVM vm);
SQInteger GeneralSetMasterVolumeNative(HSQUIRRELVM vm);
SQInteger GeneralSetMusicVolumeNative(HSQUIRRELVM vm);
SQInteger GeneralSetFxVolumeNative(HSQUIRRELVM vm);
SQInteger GeneralSetVoiceVolumeNative(HSQUIRRELVM vm);
SQInteger GeneralVoiceModeNative(HSQUIRRELVM vm);
SQInteger GeneralSetVoiceModeNative(HSQUIRRELVM vm);
SQInteger GeneralNextVoiceModeNative(HSQUIRRELVM vm);
SQInteger GeneralSaveSettingsNative(HSQUIRRELVM vm);
// Sets the engine's quit flag: the main loop ends after the frame.
SQInteger GeneralExitGameNative(HSQUIRRELVM vm);

// general: the display-options page against the graphics settings
SQInteger GeneralSetUiFromNativeSettingsNative(HSQUIRRELVM vm);
SQInteger GeneralSetUiFromNativeUserSettingsNative(HSQUIRRELVM vm);
SQInteger GeneralSetDevicesAndResolutionFromNativeNative(HSQUIRRELVM vm);
SQInteger GeneralMonitorHasChangedNative(HSQUIRRELVM vm);
SQInteger GeneralSetSettingsDefaultNative(HSQUIRRELVM vm);
SQInteger GeneralApplyNativeSettingsFromUiNative(HSQUIRRELVM vm);
SQInteger GeneralSaveNativeSettingsFromUiNative(HSQUIRRELVM vm);
SQInteger GeneralSaveNativeUserSettingsFromUiNative(HSQUIRRELVM vm);
SQInteger GeneralPendingDisplaySettingChangesNative(HSQUIRRELVM vm);
SQInteger GeneralPendingDisplaySettingUserChangesNative(HSQUIRRELVM vm);
SQInteger GeneralChangesRequireRestartNative(HSQUIRRELVM vm);

// general: screen viewports and languages
SQInteger GeneralSetViewportFadeNative(HSQUIRRELVM vm);
SQInteger GeneralSetAllViewportFadeNative(HSQUIRRELVM vm);
SQInteger GeneralViewportFadeNative(HSQUIRRELVM vm);
SQInteger GeneralViewportReadyNative(HSQUIRRELVM vm);
SQInteger GeneralSetViewportParmsNative(HSQUIRRELVM vm);
SQInteger GeneralLocaleNative(HSQUIRRELVM vm);
SQInteger GeneralLanguagesNative(HSQUIRRELVM vm);

// general: profile options of the active signed-in user
SQInteger GeneralCameraShakesEnabledNative(HSQUIRRELVM vm);
SQInteger GeneralSetCameraShakesEnabledNative(HSQUIRRELVM vm);
SQInteger GeneralInstantReplaysEnabledNative(HSQUIRRELVM vm);
SQInteger GeneralSetInstantReplaysEnabledNative(HSQUIRRELVM vm);
SQInteger GeneralInvertedCameraNative(HSQUIRRELVM vm);
SQInteger GeneralSetInvertedCameraNative(HSQUIRRELVM vm);
SQInteger GeneralInvertedMouseCameraNative(HSQUIRRELVM vm);
SQInteger GeneralSetInvertedMouseCameraNative(HSQUIRRELVM vm);
SQInteger GeneralNoCrossplayNative(HSQUIRRELVM vm);
SQInteger GeneralSetNoCrossplayNative(HSQUIRRELVM vm);
SQInteger GeneralMouseSensitivityNative(HSQUIRRELVM vm);
SQInteger GeneralSetMouseSensitivityNative(HSQUIRRELVM vm);

// general: keyboard and mouse bindings of the user controls
SQInteger GeneralGetBindingsNative(HSQUIRRELVM vm);
SQInteger GeneralSetBindingsNative(HSQUIRRELVM vm);

// general: the local user and the network (neutral until the front end gives a local user)
SQInteger GeneralUserBusyNative(HSQUIRRELVM vm);
SQInteger GeneralLoginCountNative(HSQUIRRELVM vm);
SQInteger GeneralLoggedInAsNative(HSQUIRRELVM vm);
SQInteger GeneralPrimaryLocalIdNative(HSQUIRRELVM vm);
// can_invite: false without a local user.
SQInteger GeneralFalseWithoutUserNative(HSQUIRRELVM vm);
// A start or confirm press (not with Alt), and a back press, on a GUI input map the local user takes presses from;
// false without a local user or while the GUI captures the keyboard.
SQInteger GeneralPressStartNative(HSQUIRRELVM vm);
SQInteger GeneralPressBackNative(HSQUIRRELVM vm);
SQInteger GeneralOfflineReasonNative(HSQUIRRELVM vm);
SQInteger GeneralOfflineNative(HSQUIRRELVM vm);
SQInteger GeneralSpawnedOfflineNative(HSQUIRRELVM vm);
SQInteger GeneralOfflineMatchNative(HSQUIRRELVM vm);
SQInteger GeneralGetProfileDataNative(HSQUIRRELVM vm);
SQInteger GeneralSpawnedOfflineSettingsNative(HSQUIRRELVM vm);
SQInteger GeneralSetSpawnedOfflineSettingsNative(HSQUIRRELVM vm);
SQInteger GeneralIsLocalPartyNative(HSQUIRRELVM vm);
SQInteger GeneralPlayerPingNative(HSQUIRRELVM vm);
SQInteger GeneralConnectionQualityNative(HSQUIRRELVM vm);
// True when the platform overlay is off and the party notification about it was queued.
SQInteger GeneralNotifyIfNoOverlayNative(HSQUIRRELVM vm);

// general: loadouts of the signed-in user and the lab's item shop
SQInteger GeneralCanPurchaseItemNative(HSQUIRRELVM vm);
SQInteger GeneralItemUnlockedNative(HSQUIRRELVM vm);
SQInteger GeneralProfileLoadoutNative(HSQUIRRELVM vm);
SQInteger GeneralSaveProfileLoadoutNative(HSQUIRRELVM vm);

// archive
// Writes one asset-table entry into the table "$1": member "%016llX" of the key (or its registered name when named)
// holding "archive" and "asset" (integers, or names when named), "collection" and "path", each only when not empty.
void WriteAssetTableEntry(CSquirrelScript* script, CSymbol64 key, CSymbol64 archive, CSymbol64 asset,
                          const char* collection, const char* path, bool named);
// The asset table's "asset" and "archive" of a key (read without reports); the key itself and the empty symbol
// without an engine, a table or an entry.
void LookupAssetTableEntry(CSymbol64 key, CSymbol64* asset, CSymbol64* archive);
// LookupAssetTableEntry, then the calling thread's selected archive becomes the looked-up archive when it is
// loaded, none otherwise; returns the asset symbol.
CSymbol64 ResolveAssetSymbol(CSymbol64 key);
// The asset table's "path" of the name's symbol; the name itself without engine, table or entry.
const char* ResolveAssetPath(const char* name);
SQInteger ArchiveAttAssetNative(HSQUIRRELVM vm);
SQInteger ArchiveAttAssetSymNative(HSQUIRRELVM vm);
SQInteger ArchiveAttAssetFullNative(HSQUIRRELVM vm);
SQInteger ArchiveAttPathNative(HSQUIRRELVM vm);
SQInteger ArchiveLoadedNative(HSQUIRRELVM vm);
SQInteger ArchiveAvailableNative(HSQUIRRELVM vm);
SQInteger ArchiveLoadNative(HSQUIRRELVM vm);
SQInteger ArchiveLoadSymNative(HSQUIRRELVM vm);
SQInteger ArchiveLoadCompletedNative(HSQUIRRELVM vm);
SQInteger ArchiveLoadCompletedSymNative(HSQUIRRELVM vm);
SQInteger ArchiveUnloadNative(HSQUIRRELVM vm);
SQInteger ArchiveUnloadSymNative(HSQUIRRELVM vm);
SQInteger ArchiveSelectNative(HSQUIRRELVM vm);
SQInteger ArchiveContentsNative(HSQUIRRELVM vm);
SQInteger ArchiveAddToAttNative(HSQUIRRELVM vm);

// gui: scope, panel, state and input natives and their end natives
SQInteger GuiBeginNative(HSQUIRRELVM vm);
SQInteger GuiBeginChildNative(HSQUIRRELVM vm);
SQInteger GuiBeginChildFrameNative(HSQUIRRELVM vm);
SQInteger GuiBeginGroupNative(HSQUIRRELVM vm);
SQInteger GuiBeginMainMenuBarNative(HSQUIRRELVM vm);
SQInteger GuiBeginMenuBarNative(HSQUIRRELVM vm);
SQInteger GuiBeginMenuNative(HSQUIRRELVM vm);
SQInteger GuiBeginPopupNative(HSQUIRRELVM vm);
SQInteger GuiBeginPopupContextItemNative(HSQUIRRELVM vm);
SQInteger GuiBeginPopupContextVoidNative(HSQUIRRELVM vm);
SQInteger GuiBeginPopupContextWindowNative(HSQUIRRELVM vm);
SQInteger GuiBeginPopupModalNative(HSQUIRRELVM vm);
SQInteger GuiBeginTooltipNative(HSQUIRRELVM vm);
SQInteger GuiBeginCanvasNative(HSQUIRRELVM vm);
SQInteger GuiBeginPanelNative(HSQUIRRELVM vm);
SQInteger GuiBeginRelativePanelNative(HSQUIRRELVM vm);
SQInteger GuiBeginSubCanvasNative(HSQUIRRELVM vm);
SQInteger GuiBeginHideGuiNative(HSQUIRRELVM vm);
SQInteger GuiBeginVisibleGuiNative(HSQUIRRELVM vm);
SQInteger GuiBeginCursorBalancedOverrideNative(HSQUIRRELVM vm);
SQInteger GuiBeginWaitingForKeyboardNative(HSQUIRRELVM vm);
SQInteger GuiAutoHideNative(HSQUIRRELVM vm);
SQInteger GuiAutoDemonEnabledNative(HSQUIRRELVM vm);
SQInteger GuiAltKeyDigitalNative(HSQUIRRELVM vm);
SQInteger GuiAlignFirstTextHeightToWidgetsNative(HSQUIRRELVM vm);
SQInteger GuiAddImageNative(HSQUIRRELVM vm);
SQInteger GuiArcImageNative(HSQUIRRELVM vm);
SQInteger GuiAnalogNative(HSQUIRRELVM vm);
SQInteger GuiRightAnalogNative(HSQUIRRELVM vm);
SQInteger GuiEndNative(HSQUIRRELVM vm);
SQInteger GuiEndChildNative(HSQUIRRELVM vm);
SQInteger GuiEndChildFrameNative(HSQUIRRELVM vm);
SQInteger GuiEndGroupNative(HSQUIRRELVM vm);
SQInteger GuiEndMainMenuBarNative(HSQUIRRELVM vm);
SQInteger GuiEndMenuBarNative(HSQUIRRELVM vm);
SQInteger GuiEndMenuNative(HSQUIRRELVM vm);
SQInteger GuiEndPopupNative(HSQUIRRELVM vm);
SQInteger GuiEndTooltipNative(HSQUIRRELVM vm);
SQInteger GuiEndCanvasNative(HSQUIRRELVM vm);
SQInteger GuiEndPanelNative(HSQUIRRELVM vm);
SQInteger GuiEndSubCanvasNative(HSQUIRRELVM vm);
SQInteger GuiEndHideGuiNative(HSQUIRRELVM vm);
SQInteger GuiEndVisibleGuiNative(HSQUIRRELVM vm);
SQInteger GuiEndCursorBalancedOverrideNative(HSQUIRRELVM vm);
SQInteger GuiEndWaitingForKeyboardNative(HSQUIRRELVM vm);
SQInteger GuiHideGuiNative(HSQUIRRELVM vm);
SQInteger GuiShowGuiNative(HSQUIRRELVM vm);
SQInteger GuiHiddenNative(HSQUIRRELVM vm);
SQInteger GuiGuiHiddenNative(HSQUIRRELVM vm);
SQInteger GuiSetAutoHideNative(HSQUIRRELVM vm);
SQInteger GuiSetAutoDemonEnabledNative(HSQUIRRELVM vm);
SQInteger GuiWaitingForKeyboardNative(HSQUIRRELVM vm);
SQInteger GuiWaitingForKeyboardStatusNative(HSQUIRRELVM vm);
SQInteger GuiCursorBalancedOverrideNative(HSQUIRRELVM vm);
SQInteger GuiClientSizeNative(HSQUIRRELVM vm);
SQInteger GuiViewportSizeNative(HSQUIRRELVM vm);
SQInteger GuiClientPointNative(HSQUIRRELVM vm);

// math and broadcaster: the body of a native of those two namespaces by name; null for any other.
SQFUNCTION FindNetNativeBody(const char* space, const char* name);

// env: the script host's own scripts
SQInteger EnvLoadNative(HSQUIRRELVM vm);
SQInteger EnvReloadNative(HSQUIRRELVM vm);
SQInteger EnvImportNative(HSQUIRRELVM vm);
SQInteger EnvReimportNative(HSQUIRRELVM vm);
SQInteger EnvUnloadNative(HSQUIRRELVM vm);
SQInteger EnvExecuteNative(HSQUIRRELVM vm);
SQInteger EnvShowNative(HSQUIRRELVM vm);
SQInteger EnvHaltNative(HSQUIRRELVM vm);
SQInteger EnvToJsonNative(HSQUIRRELVM vm);
SQInteger EnvFromJsonNative(HSQUIRRELVM vm);
} // namespace NZyrEngine
