/*
 * Translates one player's selection state and countdown into the values of the chooser screen. The
 * writer first checks the phase and both screens, so a refused frame writes nothing, then fills
 * the viewport's group with the selection, the form's icon and texts, the ready buttons and the
 * countdown. The small formatting functions keep no state, and both countdown functions bound the
 * remaining time through the same helper, so number and tint agree.
 */
#include "game/qorvale/frontend/chooser_screen.h"

#include "game/qorvale/frontend/chooser_ring.h"
#include "game/qorvale/frontend/screen_values.h"
#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTinyTotal = 1.1920929e-7f;

f32 ClampedRemaining(f32 total, f32 remaining)
{
    // Besides odd times this keeps the clamp's upper bound above its lower one, and keeps NaN out
    // of the integer casts made from the result.
    if (!std::isfinite(remaining) || !std::isfinite(total) || total <= 0.0f)
        return 0.0f;
    return std::clamp(remaining, 0.0f, total);
}
} // namespace

u32 ChooserCountdownTint(f32 totalSeconds, f32 remainingSeconds)
{
    f32 f = 0.0f;
    if (totalSeconds > kTinyTotal)
        f = 1.0f - ClampedRemaining(totalSeconds, remainingSeconds) / totalSeconds;
    // With 10 seconds in total and 2.5 left, f is 0.75 and 191.625 is cut to alpha 191. The factor
    // lets f = 1 reach 255.
    const u32 alpha = std::min(255u, static_cast<u32>(f * 255.5f));
    return alpha << 24 | 0xFFFFFFu;
}

u64 ChooserCountdownSeconds(f32 totalSeconds, f32 remainingSeconds)
{
    // The cast drops the fraction: 3.9 seconds show as 3, and the last second shows as 0.
    return static_cast<u64>(ClampedRemaining(totalSeconds, remainingSeconds));
}

std::string ChooserRoundText(u16 roundIndex, u16 roundCount)
{
    char text[64];
    // The index is widened before the 1 is added, so 65535 prints as 65536 and does not wrap to 0.
    std::snprintf(text, sizeof(text), "ROUND %llu OF %llu", static_cast<unsigned long long>(roundIndex) + 1,
                  static_cast<unsigned long long>(roundCount));
    return text;
}

u32 ChooserTagAlpha(u32 alpha)
{
    // A byte comes out unchanged: 128 gives about 128.75, cut to 128. 255 gives about 256 and is
    // caught by the cap, as is anything larger, before the cast.
    const f32 scaled = static_cast<f32>(alpha) * 1.0019609f + 0.5f;
    return scaled >= 255.0f ? 255u : static_cast<u32>(scaled);
}

bool WriteChooserScreen(CQorScreenValues* screens, i32 phase, const SQorChooserScreenState& state,
                        const SQorChooserCountdown& countdown)
{
    if (phase != kChooserPhaseChooser || !screens->Exists("chooser") || !screens->Exists("text_data"))
        return false;
    char group[64];
    std::snprintf(group, sizeof(group), "io|groups[%llu]|data", static_cast<unsigned long long>(state.viewport));
    const auto key = [&group](const char* name) { return std::string(group) + name; };
    const auto set = [&](const char* name, i64 value) { screens->SetInt("chooser", key(name).c_str(), value); };
    const auto setBool = [&](const char* name, bool value) { screens->SetBool("chooser", key(name).c_str(), value); };
    const auto setText = [&](const char* name, const char* text)
    { screens->SetString("chooser", key(name).c_str(), text); };
    // 0 while picking a form, 1 once it is chosen, 2 when the player is ready too; the sum relies
    // on ready being set only together with chosen.
    const i64 stage = (state.ready ? 1 : 0) + (state.chosen ? 1 : 0);
    set("|state", stage);
    set("|selected", static_cast<i64>(state.selectedForm));
    set("|selclass", static_cast<i64>(state.selectedClass));
    for (const char* name : {"|choose_it|active", "|form_icon|active", "|description|active", "|form_name|active"})
        setBool(name, stage == 0);
    set("|form_iconseq_0|tint", state.teamColor);
    set("|form_nameseq_0|tint", state.teamColor);
    const CJson* form = state.formConfig;
    set("|form_iconseq_2|from[0]", form != nullptr ? form->GetInt("form_icon_lg[0]", 0) : 0);
    set("|form_iconseq_2|from[1]", form != nullptr ? form->GetInt("form_icon_lg[1]", 0) : 0);
    const char* formName = form != nullptr ? form->GetString("form_name", "") : "";
    static const char* const kTextKeys[3] = {"|form_nameseq_2|text", "|descriptionseq_1|text",
                                             "|descriptionseq_2|text"};
    // Element 0 of the form's text array is its name, elements 1 and 2 are the two description
    // parts, matched to the keys by position.
    for (u64 i = 0; i < 3; ++i)
    {
        char path[300];
        std::snprintf(path, sizeof(path), "forms|%s[%llu]", formName, static_cast<unsigned long long>(i));
        setText(kTextKeys[i], screens->GetString("text_data", path, ""));
    }
    // The two ready elements are opposites, so exactly one of them is enabled.
    setBool("|imreadyseq_0|disabled", state.ready);
    setBool("|imreadyseq_1|disabled", !state.ready);
    const u64 seconds = ChooserCountdownSeconds(countdown.totalSeconds, countdown.remainingSeconds);
    set("|countdowntime", static_cast<i64>(seconds));
    char secondsText[32];
    std::snprintf(secondsText, sizeof(secondsText), "%llu", static_cast<unsigned long long>(seconds));
    setText("|countdownseq_1|text", secondsText);
    set("|countdownseq_1|tint", ChooserCountdownTint(countdown.totalSeconds, countdown.remainingSeconds));
    setText("|countdownseq_2|text", ChooserRoundText(countdown.roundIndex, countdown.roundCount).c_str());
    return true;
}
} // namespace NZyrEngine
