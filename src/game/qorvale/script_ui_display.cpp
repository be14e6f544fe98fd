// The display-option pages of the UI scripts against the game's graphics settings.
#include "game/qorvale/script_ui_display.h"

#include "containers/error.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/graphics_link.h"
#include "game/qorvale/qorvale.h"
#include "gs/display_modes.h"
#include "gs/graphics_context.h"
#include "script/squirrel_script.h"

#include <algorithm>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
constexpr const char* kDisplayPage = "options_display";
constexpr const char* kUserPage = "options_display_user";
// Step between neighbouring frame rate choices. RateChoice and ChoiceRate both use it, so the page
// and the settings agree on the scale.
constexpr u32 kFramesPerChoice = 30;

// The choice of a frame rate: 4 from 120, 3 from 90, 2 from 60, 1 from 30, else 0.
i64 RateChoice(u32 rate)
{
    // The division rounds down: 75 gives choice 2, which ChoiceRate turns back into 60, and 144
    // gives 4, which comes back as 120. Only multiples of 30 up to 120 survive the round trip.
    return std::min<i64>(rate / kFramesPerChoice, 4);
}

// The frame rate of a choice: 30 per step, in the settings' 32 bits (a damaged page's huge choice wraps rather
// than overflowing).
u32 ChoiceRate(i64 choice)
{
    return static_cast<u32>(static_cast<u64>(choice) * kFramesPerChoice);
}

// The rate of a maximum-rate choice: none when its low 31 bits are clear, else at least the minimum.
u32 MaximumRate(i64 choice, u32 minimum)
{
    // Choice 0 means no cap even when a minimum is set. With a minimum of 60, choice 1 asks for 30
    // and is raised to 60.
    if ((choice & 0x7FFFFFFF) == 0)
        return 0;
    return std::max(ChoiceRate(choice), minimum);
}

// The pages keep their switches as choice numbers, so the flag is read as an integer; a missing
// entry counts as off.
bool ReadFlag(CSquirrelScript* page, const char* path)
{
    return page->GetInteger(path, 0, false) != 0;
}

void WriteIndexed(CSquirrelScript* page, const char* list, u64 index, const char* text)
{
    char path[64];
    std::snprintf(path, sizeof(path), "%s[%llu]", list, static_cast<unsigned long long>(index));
    page->SetString(path, text);
}

// The default position of an output's list: its 1920 × 1080 position, else its last mode (-1 without modes).
i32 DefaultPosition(u32 output)
{
    const SGDisplayMode* modes = nullptr;
    // Starts at the last mode, or at -1 for an output without modes. The result of the next call
    // can be dropped because position already holds this fallback.
    i32 position = static_cast<i32>(GetDisplayOutputModes(output, &modes)) - 1;
    (void)GetDefaultDisplayMode(output, &position);
    return position;
}

// Rebuilds "resol|choices" for output and returns the output's default position.
i32 WriteResolutionList(CSquirrelScript* page, u32 output)
{
    const SGDisplayMode* modes = nullptr;
    const u32 count = GetDisplayOutputModes(output, &modes);
    // The old list is removed first because the new one may be shorter: going from 20 modes to 12
    // would otherwise leave entries 12 to 19 of the previous output.
    page->Delete("resol|choices");
    for (u32 i = 0; i < count; ++i)
    {
        char text[64];
        // A zero denominator counts as 1 to avoid a division by zero. A rate of 60000/1001 is
        // shown as "59.94Hz".
        const f64 denominator = modes[i].refreshDenominator != 0 ? modes[i].refreshDenominator : 1.0;
        std::snprintf(text, sizeof(text), "%ux%u %.2fHz", modes[i].width, modes[i].height,
                      modes[i].refreshNumerator / denominator);
        // Entry i describes mode i. ReadDisplayOptions uses the chosen position directly as an
        // index into the modes, so no mode may be skipped or reordered here.
        WriteIndexed(page, "resol|choices", i, text);
    }
    return DefaultPosition(output);
}

// Copies the words that the shadow quality choice governs. shadowMsaa is left out because it has
// its own choice on the user page.
void CopyShadows(const SQorGraphicsQuality& from, SQorGraphicsQuality* to)
{
    to->shadowResolution = from.shadowResolution;
    to->cascadeResolution = from.cascadeResolution;
    to->cascadeDistance = from.cascadeDistance;
    to->shadowFilterScale = from.shadowFilterScale;
}

// Compares field by field, so a field added to the quality settings needs a line here too, or
// UserDisplayOptionsChanged will not notice a change in it.
bool SameQuality(const SQorGraphicsQuality& a, const SQorGraphicsQuality& b)
{
    return a.msaa == b.msaa && a.temporalAntialiasing == b.temporalAntialiasing &&
           a.shadowResolution == b.shadowResolution && a.cascadeResolution == b.cascadeResolution &&
           a.cascadeDistance == b.cascadeDistance && a.shadowMsaa == b.shadowMsaa &&
           a.shadowFilterScale == b.shadowFilterScale && a.volumetrics == b.volumetrics && a.dof == b.dof &&
           a.lensFlares == b.lensFlares && a.motionBlur == b.motionBlur && a.bloom == b.bloom &&
           a.aoVolumes == b.aoVolumes;
}

// The flags of the user page: member and field.
struct SFlagKey
{
    // Ties a page entry to a settings field through a pointer to member. Reading and writing walk
    // the same tables, which keeps both directions in step.
    const char* path;
    u32 SQorGraphicsQuality::*field;
};
// Entries that are on or off: they are brought to 0 or 1 both when read and when written.
constexpr SFlagKey kUserFlags[] = {
    {"tmpaa|choice", &SQorGraphicsQuality::temporalAntialiasing},
    {"volum|choice", &SQorGraphicsQuality::volumetrics},
    {"lflar|choice", &SQorGraphicsQuality::lensFlares},
    {"bloom|choice", &SQorGraphicsQuality::bloom},
    {"motbl|choice", &SQorGraphicsQuality::motionBlur},
    {"dynoc|choice", &SQorGraphicsQuality::aoVolumes},
};
// Entries whose number is kept as it is, without a range check on reading.
constexpr SFlagKey kUserNumbers[] = {
    {"msaam|choice", &SQorGraphicsQuality::msaa},
    {"shaaa|choice", &SQorGraphicsQuality::shadowMsaa},
    {"dof_q|choice", &SQorGraphicsQuality::dof},
};
} // namespace

// Accepts a null name and a missing host, and gives null for both, so callers can pass a name on
// untested and need to check only the result.
CSquirrelScript* FindSquirrelScript(const char* name)
{
    CQorScriptHostLink* host = CQorvale::GetSquirrelHost();
    return host != nullptr && name != nullptr ? host->FindScript(name) : nullptr;
}

// The symbol spares hashing the name on each call, but the name is still required: a null one
// gives null whatever the symbol.
CSquirrelScript* FindSquirrelScript(CSymbol64 symbol, const char* name)
{
    CQorScriptHostLink* host = CQorvale::GetSquirrelHost();
    return host != nullptr && name != nullptr ? host->FindScriptBySymbol(symbol, name) : nullptr;
}

// Carries the display page into settings, the opposite direction to WriteDisplayOptions. Fields
// without an entry on this page, such as the user quality, keep their values, and without the page
// nothing is changed.
void ReadDisplayOptions(SQorVideoSettings* settings)
{
    CSquirrelScript* page = FindSquirrelScript(kDisplayPage);
    if (page == nullptr || settings == nullptr)
        return;
    settings->windowMode = static_cast<u32>(page->GetInteger("dmode|choice", 0, false));
    settings->videoCard = static_cast<u32>(page->GetInteger("adapt|choice", 0, false));
    settings->display = static_cast<u32>(page->GetInteger("monit|choice", 0, false));

    // Only a position within the list picks a mode; the default position of the display in use stores zeros,
    // which lets the device choose its own default.
    const SGDisplayMode* modes = nullptr;
    const u32 count = GetDisplayOutputModes(settings->display, &modes);
    const i32 defaultPosition = DefaultPosition(GetDisplayIndex());
    const i64 choice = page->GetInteger("resol|choice", 0, false);
    // The page holds -1 when the output has no modes, and a list may have become shorter since the
    // choice was made; both cases end in the zeros below.
    if (choice >= 0 && choice < count && choice != defaultPosition)
    {
        const SGDisplayMode& mode = modes[choice];
        settings->resolution = {static_cast<i32>(mode.width), static_cast<i32>(mode.height)};
        settings->refreshNum = mode.refreshNumerator;
        settings->refreshDenom = mode.refreshDenominator;
    }
    else
    {
        settings->resolution = {};
        settings->refreshNum = 0;
        settings->refreshDenom = 0;
    }

    settings->resolutionScale = page->GetFloat("rescl|svalue", 0.0f, false);
    const i64 preset = page->GetInteger("rendr|choice", 0, false);
    // Choices 0 to 2 become levels 1 to 3. Any other choice becomes level 0, for which
    // ApplyDisplaySettingsFromUi takes the user's own quality.
    settings->qualityLevel = preset >= 0 && preset <= 2 ? static_cast<u32>(preset + 1) : 0;
    settings->vsync = ReadFlag(page, "vsync|choice") ? 1 : 0;

    const i64 minimumChoice = page->GetInteger("minfp|choice", 0, false);
    settings->dynamicResTargetFps = ChoiceRate(minimumChoice);
    // Without a minimum rate both adaptive flags are stored as off, whatever the page says. The
    // test ignores the same bits as MaximumRate does.
    const bool limited = (minimumChoice & 0x7FFFFFFF) != 0;
    settings->dynamicResolution = limited && ReadFlag(page, "adptr|choice") ? 1 : 0;
    // The old flag must be taken before the next line overwrites it, since the fidelity is set
    // back to 1 only when the simulation flag goes from on to off.
    const bool simulatedBefore = settings->dynamicSimulation != 0;
    settings->dynamicSimulation = limited && ReadFlag(page, "adpts|choice") ? 1 : 0;
    if (simulatedBefore && settings->dynamicSimulation == 0)
        CQorvale::SetSimulationFidelity(1.0f);
    // Needs the minimum stored above: a minimum choice of 2 and a maximum choice of 1 give a cap
    // of 60, not 30.
    settings->frameCap = MaximumRate(page->GetInteger("maxfp|choice", 0, false), settings->dynamicResTargetFps);
}

// Overwrites the quality fields that have an entry on the user page. A missing numeric entry or
// flag reads as 0, but without the page quality stays untouched.
void ReadUserDisplayOptions(SQorGraphicsQuality* quality)
{
    CSquirrelScript* page = FindSquirrelScript(kUserPage);
    if (page == nullptr || quality == nullptr)
        return;
    for (const SFlagKey& key : kUserNumbers)
        quality->*key.field = static_cast<u32>(page->GetInteger(key.path, 0, false));
    for (const SFlagKey& key : kUserFlags)
        quality->*key.field = ReadFlag(page, key.path) ? 1 : 0;
    // The shadow choice copies the shadow words of preset choice + 1 (at most 3).
    const i64 shadows = std::min<i64>(page->GetInteger("shadq|choice", 0, false) + 1, 3);
    SQorGraphicsQuality preset;
    // A negative choice ends below 1 and leaves the shadow words as they were. Choice 0 takes
    // preset 1, and choices from 2 up take preset 3.
    if (shadows >= 1)
    {
        SQorGraphicsQuality::SetPreset(static_cast<u32>(shadows), &preset);
        // Only the shadow words are taken from the preset; its other fields would overwrite the
        // choices read above.
        CopyShadows(preset, quality);
    }
}

// Rebuilds the adapter, monitor and resolution lists and then points the choices at the current
// settings. Choices not yet applied on these entries of the page are lost.
void FillDisplayChoices()
{
    CSquirrelScript* page = FindSquirrelScript(kDisplayPage);
    if (page == nullptr)
        return;
    const SQorVideoSettings& settings = CQorvale::GetGraphicsSettings();
    // The count is limited to the number of names kept, so the loop does not index past the name
    // array.
    const u64 adapters = std::min<u64>(gContext.adaptercount, kMaxGraphicsAdapters);
    page->Delete("adapt|choices");
    // The list gets at least one entry: with no adapter known it holds a single empty text, so
    // choice 0 still has something to show. The monitor list below works the same way.
    for (u64 i = 0; i < std::max<u64>(adapters, 1); ++i)
        WriteIndexed(page, "adapt|choices", i, i < adapters ? gAdapterNames[i] : "");
    const u64 outputs = std::min<u64>(GetDisplayOutputCount(), kMaxGraphicsOutputs);
    page->Delete("monit|choices");
    for (u64 i = 0; i < std::max<u64>(outputs, 1); ++i)
        WriteIndexed(page, "monit|choices", i, i < outputs ? gDisplayNames[i] : "");
    page->SetInteger("adapt|choice", settings.videoCard);
    page->SetInteger("monit|choice", settings.display);

    i64 position = WriteResolutionList(page, settings.display);
    const SGDisplayMode wanted = {static_cast<u32>(settings.resolution.x), static_cast<u32>(settings.resolution.y),
                                  settings.refreshNum, settings.refreshDenom};
    // All zeros stand for the device's own default, so the default position is kept. It is also
    // kept when the output does not list the stored mode.
    if (!(wanted == SGDisplayMode{}))
    {
        const SGDisplayMode* modes = nullptr;
        const u32 count = GetDisplayOutputModes(settings.display, &modes);
        for (u32 i = 0; i < count; ++i)
            if (modes[i] == wanted)
            {
                position = i;
                break;
            }
    }
    page->SetInteger("resol|choice", position);
    page->SetFloat("rescl|svalue", std::clamp(settings.resolutionScale, 0.0f, 1.0f));
}

// Follows the monitor chosen on the page, not the one in the settings, so the list can change
// before anything is applied. The earlier resolution choice is replaced by the new output's
// default.
void FillResolutionChoices()
{
    CSquirrelScript* page = FindSquirrelScript(kDisplayPage);
    if (page == nullptr)
        return;
    const i64 output = page->GetInteger("monit|choice", 0, false);
    // An output past the outputs (or a negative choice) has no modes.
    const u32 index = output >= 0 && output < static_cast<i64>(GetDisplayOutputCount()) ? static_cast<u32>(output)
                                                                                       : ~0u;
    // The list is rebuilt while the argument is evaluated, before the choice is written. An output
    // without modes gets an empty list and choice -1.
    page->SetInteger("resol|choice", WriteResolutionList(page, index));
}

void WriteDisplayOptions()
{
    // Builds the lists and the adapter, monitor, resolution and scale entries; the block below
    // adds only the remaining ones.
    FillDisplayChoices();
    if (CSquirrelScript* page = FindSquirrelScript(kDisplayPage))
    {
        const SQorVideoSettings& settings = CQorvale::GetGraphicsSettings();
        page->SetInteger("dmode|choice", settings.windowMode);
        const u32 level = settings.qualityLevel;
        // Reverses the mapping of ReadDisplayOptions: levels 1 to 3 become choices 0 to 2, and any
        // other level becomes choice 3, the user's own quality.
        page->SetInteger("rendr|choice", level >= 1 && level <= 3 ? level - 1 : 3);
        page->SetInteger("vsync|choice", settings.vsync != 0 ? 1 : 0);
        const i64 minimumChoice = RateChoice(settings.dynamicResTargetFps);
        page->SetInteger("minfp|choice", minimumChoice);
        // A target below 30 gives choice 0, and the adaptive flags are then shown as off, matching
        // the rule used when the page is read.
        page->SetInteger("adptr|choice", minimumChoice > 0 && settings.dynamicResolution != 0 ? 1 : 0);
        page->SetInteger("adpts|choice", minimumChoice > 0 && settings.dynamicSimulation != 0 ? 1 : 0);
        page->SetInteger("maxfp|choice", RateChoice(std::max(settings.frameCap, settings.dynamicResTargetFps)));
    }
    // Stands outside the block because the user page is a separate script and is written even when
    // the display page is absent.
    WriteUserDisplayOptions();
}

void WriteUserDisplayOptions()
{
    CSquirrelScript* page = FindSquirrelScript(kUserPage);
    if (page == nullptr)
        return;
    const SQorVideoSettings& settings = CQorvale::GetGraphicsSettings();
    for (const SFlagKey& key : kUserNumbers)
        page->SetInteger(key.path, settings.user.*key.field);
    for (const SFlagKey& key : kUserFlags)
        page->SetInteger(key.path, settings.user.*key.field != 0 ? 1 : 0);
    page->SetInteger("shadq|choice", settings.ShadowQualityIndex());
}

// Changes the page only; the settings follow when the page is next read into them. In their terms
// the choices mean preset 2 and a range of 30 to 60 frames per second. Adapter, monitor and
// resolution keep their choices.
void ResetDisplayOptions()
{
    CSquirrelScript* page = FindSquirrelScript(kDisplayPage);
    if (page == nullptr)
        return;
    page->SetInteger("dmode|choice", 1);
    page->SetInteger("rendr|choice", 1);
    page->SetFloat("rescl|svalue", 1.0f);
    page->SetInteger("vsync|choice", 1);
    page->SetInteger("minfp|choice", 1);
    page->SetInteger("adptr|choice", 1);
    page->SetInteger("adpts|choice", 1);
    page->SetInteger("maxfp|choice", 2);
}

bool DisplayOptionsChanged()
{
    // Without the page nothing would be read into scratch, and its initial values would be
    // compared as if the player had chosen them.
    if (FindSquirrelScript(kDisplayPage) == nullptr)
        return false;
    SQorVideoSettings scratch; // 30 to 60 frames per second, both adaptive flags, mode 1, vsync, preset 2
    scratch.resolutionScale = 1.0f;
    ReadDisplayOptions(&scratch);
    ReadUserDisplayOptions(&scratch.user);
    const SQorVideoSettings& game = CQorvale::GetGraphicsSettings();
    return scratch.dynamicResTargetFps != game.dynamicResTargetFps ||
           scratch.dynamicResolution != game.dynamicResolution ||
           scratch.dynamicSimulation != game.dynamicSimulation || scratch.frameCap != game.frameCap ||
           scratch.windowMode != game.windowMode || scratch.windowModeDebug != game.windowModeDebug ||
           scratch.resolutionScale != game.resolutionScale || scratch.resolution.x != game.resolution.x ||
           scratch.resolution.y != game.resolution.y || scratch.refreshNum != game.refreshNum ||
           scratch.refreshDenom != game.refreshDenom || scratch.videoCard != game.videoCard ||
           scratch.display != game.display || scratch.vsync != game.vsync ||
           scratch.qualityLevel != game.qualityLevel;
}

bool UserDisplayOptionsChanged()
{
    if (FindSquirrelScript(kUserPage) == nullptr)
        return false;
    // Starts from the current user quality, so whatever the page does not set, such as the shadow
    // words on a negative choice, compares as equal.
    SQorGraphicsQuality scratch = CQorvale::GetGraphicsSettings().user;
    ReadUserDisplayOptions(&scratch);
    return !SameQuality(scratch, CQorvale::GetGraphicsSettings().user);
}

// Reads the user page straight into the live settings and applies them at once. Nothing is saved
// here; ApplyDisplaySettingsFromUi does that.
void ApplyUserDisplayOptions()
{
    if (FindSquirrelScript(kUserPage) == nullptr)
        return;
    ReadUserDisplayOptions(&CQorvale::GetGraphicsSettings().user);
    ApplyGameGraphicsSettings();
}

void ApplyGameGraphicsSettings()
{
    SQorGameState& state = GetQorGameState();
    // Either the graphics link or the renderer's record may be absent; the record kept in the game
    // state then takes the settings instead.
    SQorRendererVideoSettings* renderer =
        state.links.graphics != nullptr ? state.links.graphics->GetRendererVideoSettings() : nullptr;
    SQorRendererVideoSettings* target = renderer != nullptr ? renderer : &state.rendererSettings;
    // An error is logged and does not stop the function: the target record is still passed on
    // below.
    ReportError(state.graphicsSettings.Apply(target, &state.windowState, state.usersettings), kLogError);
    ApplyRendererVideoSettings(*target);
}

void ApplyDisplaySettingsFromUi(bool apply)
{
    // A reference to the live settings, so the reads below change them in place, even when apply
    // is false.
    SQorVideoSettings& settings = CQorvale::GetGraphicsSettings();
    ReadDisplayOptions(&settings);
    ReadUserDisplayOptions(&settings.user);
    // Must follow both reads: the level comes from the display page, and level 0 copies the user
    // quality that was just read.
    if (settings.qualityLevel >= 1 && settings.qualityLevel <= 3)
        SQorGraphicsQuality::SetPreset(settings.qualityLevel, &settings.quality);
    else
        settings.quality = settings.user;
    // The choices are saved whether or not they are applied now, and before the renderer is
    // touched.
    CQorvale::SaveUserSettings();
    if (apply)
        ApplyGameGraphicsSettings();
}

// Only a different adapter asks for a restart. The page is read into a local copy, so the stored
// settings are not overwritten by the question.
bool DisplayChangesRequireRestart()
{
    SQorVideoSettings chosen; // 30 to 60 frames per second, both adaptive flags, preset 2, adapter 0
    chosen.resolutionScale = 1.0f;
    ReadDisplayOptions(&chosen);
    return chosen.videoCard != CQorvale::GetGraphicsSettings().videoCard;
}
} // namespace NZyrEngine
