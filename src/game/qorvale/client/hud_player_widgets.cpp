// The HUD widgets of the local player's own condition: respawn fade, reticle with fire kick and hit marker,
// killstreak, struggle prompt, power readout and status readout.
#include "game/qorvale/client/match_hud.h"

#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Durations up to this value count as zero and are not divided by.
constexpr f32 kEpsilon = 1.1920929e-7f;

// The use segments of the power readout, per index: used, current and empty cells (column, row).
constexpr i32 kUseSegments[7][3][2] = {
    {{4, 2}, {4, 3}, {5, 3}}, {{0, 0}, {5, 1}, {5, 0}}, {{1, 0}, {4, 1}, {6, 0}}, {{2, 0}, {5, 2}, {7, 0}},
    {{3, 0}, {6, 2}, {6, 1}}, {{4, 0}, {7, 2}, {7, 1}}, {{7, 3}, {7, 4}, {6, 3}},
};

} // namespace

// Runs the fade through respawnFadeState: 0 is idle, 1 darkens, 2 holds black and 3 brightens,
// after which it returns to 0. The timer holds what is left of the current state.
void SQorHud::DrawRespawnFade(f32 respawnTime)
{
    const u64 view = source.GetViewIndex();
    // Full brightness is set first, so the early returns below leave the view unfaded; the call at
    // the end replaces it while a fade runs.
    canvas.SetViewportFade(view, 1.0f);
    if (source.HasFixedView())
    {
        respawnFadeState = 0;
        respawnFadeTimer = 0.0f;
        return;
    }
    const CJson& clientConfig = source.GetClientConfig();
    const f32 out = clientConfig.GetCachedFloat(ZYR_SYM("respawn_fade|out"), 0.0f);
    const f32 hold = clientConfig.GetCachedFloat(ZYR_SYM("respawn_fade|hold"), 0.0f);
    if (respawnFadeState == 0)
    {
        // The fade starts early enough for darkening and hold to fit before the respawn. With 0.5
        // seconds for each it begins once less than 1 second is left.
        if (!(respawnTime > 0.0f && respawnTime < hold + out))
            return;
        respawnFadeState = 1;
        // A late start skips part of the darkening: with 0.2 seconds left of a 0.5 second fade the
        // factor begins at 0.4, so black is still reached by the respawn.
        respawnFadeTimer = std::min(out, respawnTime);
    }
    const f32 in = clientConfig.GetCachedFloat(ZYR_SYM("respawn_fade|in"), 0.0f);
    // Outside client phase 5 the timer stands still and the view keeps its current fade.
    if (source.GetClientPhase() == 5)
        respawnFadeTimer -= frameTime;
    if (respawnFadeTimer <= kEpsilon)
    {
        respawnFadeTimer = 0.0f;
        if (respawnFadeState == 3)
        {
            respawnFadeState = 0;
            return;
        }
        // One state is passed per frame at most, and time beyond the end of a state is dropped.
        // State 2 is given the hold time and state 3 the fade-in time, so a hold of 0 is still
        // black for one frame.
        ++respawnFadeState;
        respawnFadeTimer = respawnFadeState == 2 ? hold : in;
    }
    f32 factor = 1.0f;
    if (respawnFadeState == 1)
        factor = out > kEpsilon ? respawnFadeTimer / out : 0.0f;
    else if (respawnFadeState == 2)
        factor = 0.0f;
    else if (respawnFadeState == 3)
        // A fade-in time of 0 brightens at once instead of dividing by zero.
        factor = in > kEpsilon ? 1.0f - respawnFadeTimer / in : 1.0f;
    canvas.SetViewportFade(view, factor);
}

void SQorHud::DrawReticles(const SQorHudPlayerReadings& readings)
{
    bool scaled = false;
    if (fireReticleTimer > 0.0f)
    {
        const f32 len = ConfigFloat(ZYR_SYM("firereticle_len"), 0.0f);
        const f32 k = ConfigFloat(ZYR_SYM("firereticle_scale"), 0.0f);
        const f32 t = std::clamp(fireReticleTimer, 0.0f, len);
        // The scale grows towards k + 1 as the timer runs down to 0. A configured length of 0 goes
        // straight to that value, as the division would fail.
        const f32 s = len > kEpsilon ? (1.0f - t * t / len) * k + 1.0f : k + 1.0f;
        canvas.PushRenderScale(s, s);
        scaled = true;
    }
    // The reticle's clock is not advanced by time here. It is set to the throw power or the
    // charge, so layers with several frames pick their frame by that amount, like a gauge.
    reticle.elapsed =
        (readings.stateFlags & SQorHudPlayerReadings::kCarrying) != 0 ? readings.throwPower : readings.charge;
    const char* window = Window(kPlayerReticleWindow);
    f32 origin[2];
    canvas.BeginLayout(window, *config, "reticle", origin);
    reticle.Draw(canvas, {origin[0], origin[1]});
    canvas.EndLayout();
    if (scaled)
        canvas.PopRenderScale();
    // Drawn after the render scale is popped, so the hit marker does not take on the scale of the
    // fire kick.
    if (hitReticleTimer > 0.0f)
        DrawHitReticle();
}

void SQorHud::DrawHitReticle()
{
    const SQorSpriteSheet sheet = canvas.GetSpriteSheet("ui_hud_01");
    const f32 len = ConfigFloat(ZYR_SYM("hitreticle_len"), 0.0f);
    const f32 k = ConfigFloat(ZYR_SYM("hitreticle_scale"), 0.0f);
    const f32 t = std::clamp(hitReticleTimer, 0.0f, len);
    // The marker grows from 0.6 to k + 0.6 as the timer falls from the full length to 0. With k
    // 0.4 and half the time left it is 0.8.
    const f32 s = len > kEpsilon ? (1.0f - t / len) * k + 0.6f : k + 0.6f;
    f32 viewport[2];
    canvas.GetViewportSize(viewport);
    const f32 size = 128.0f * s;
    const f32 half = size / 2.0f;
    canvas.PushRenderScale(s, s);
    const char* window = Window(kHitReticleWindow);
    // The window grows around the middle of the viewport. At scale 0.8 it is 102.4 wide, and in a
    // viewport 1920 wide its left edge is 896 + 64 - 51.2 = 908.8, which keeps the centre at 960.
    canvas.BeginSubWindow(window,
                          {(viewport[0] - 128.0f) / 2.0f + 64.0f - half, (viewport[1] - 128.0f) / 2.0f + 64.0f - half},
                          {size, size});
    DrawHudCell(canvas, sheet, 3, 6, half, half, 1.0f, reticle.alpha);
    canvas.EndSubWindow();
    canvas.PopRenderScale();
}

// Shows the widget from a streak of 2 on. Falling below 2 asks for the fade-out on each frame,
// which does not prolong it because StartFadeOut keeps an end that is already near.
void SQorHud::DrawKillstreak(u32 streak)
{
    if (streak < 2)
        killstreak.StartFadeOut();
    else if (lastKillstreak < 2)
    {
        // Crossing from below 2 starts the sequence afresh. The duration is set to 0, meaning
        // endless, because an earlier fade-out has left its own end time there and Restart does
        // not remove it.
        killstreak.Restart();
        killstreak.duration = 0.0f;
    }
    lastKillstreak = static_cast<u16>(streak);
    // Stepped before the early return, so the shown score keeps following the real one while the
    // widget is hidden.
    HudSpringStep(killstreakScoreShown, killstreakScoreVelocity, static_cast<f32>(killstreakScore),
                  ConfigFloat(ZYR_SYM("killstreak|smoothtime"), 0.0f), frameTime);
    if (!killstreak.Advance(frameTime))
        return;
    // While the widget leaves, its texts stay as last written, so a streak that has dropped does
    // not replace the count on screen.
    if (!killstreak.IsLeaving())
    {
        char text[32];
        SQorHudLayer* count = streak != 0 ? killstreak.Layer(ZYR_SYM("killcount")) : nullptr;
        if (count != nullptr)
        {
            (void)HudAppendText(text, sizeof(text), HudAppendUnsigned(text, sizeof(text), 0, streak), "x");
            count->SetText(text);
        }
        if (SQorHudLayer* score = killstreak.Layer(ZYR_SYM("score")))
        {
            // Rounding up lets a rising score show its final number although the spring only
            // approaches it. The bounds below keep NaN, negative and huge values out of the
            // integer cast.
            const f32 shown = std::ceil(killstreakScoreShown);
            (void)HudAppendUnsigned(text, sizeof(text), HudAppendText(text, sizeof(text), 0, "+"),
                                    shown > 0.0f && shown < 1.0e18f ? static_cast<u64>(shown) : 0);
            score->SetText(text);
        }
    }
    const char* window = Window(kKillstreakWindow);
    f32 origin[2];
    canvas.BeginLayout(window, *config, "killstreak|layout", origin);
    killstreak.Draw(canvas, {origin[0], origin[1]});
    canvas.EndLayout();
}

void SQorHud::DrawStruggle()
{
    if (!struggle.Advance(frameTime))
        return;
    const char* window = Window(kStruggleWindow);
    f32 origin[2];
    canvas.BeginLayout(window, *config, "struggle", origin);
    struggle.Draw(canvas, {origin[0], origin[1]});
    canvas.EndLayout();
}

// Finds the sheet cell of a power, first among the last four answers and then in the JSON. For key
// "hud_icon" it reads "|hud_icon[0]" and "|hud_icon[1]" under the power, with the same entries
// under "default" as fallback.
void SQorHud::GetPowerCell(CSymbol64 power, const char* key, i32 cell[2]) const
{
    // A key that does not fit the cache entry with its terminator is neither looked up nor stored,
    // as the strcpy below would overrun the entry.
    const bool keepable = std::strlen(key) < sizeof(m_powerCells[0].key);
    for (u32 i = 0; i < m_powerCellCount && keepable; ++i)
        if (m_powerCells[i].power == power && std::strcmp(m_powerCells[i].key, key) == 0)
        {
            cell[0] = m_powerCells[i].cell[0];
            cell[1] = m_powerCells[i].cell[1];
            return;
        }
    const CJson& powers = source.GetPowers();
    for (i32 axis = 0; axis < 2; ++axis)
    {
        char suffix[96];
        HudFormat(suffix, "|%s[%d]", key, axis);
        char fallback[112];
        HudFormat(fallback, "default%s", suffix);
        const i64 def = powers.GetInt(fallback, 0);
        cell[axis] = static_cast<i32>(powers.GetCachedInt(CSymbol64::Extend(power, suffix), def));
    }
    if (!keepable)
        return;
    SPowerCell& kept = m_powerCells[m_powerCellNext];
    kept.power = power;
    std::strcpy(kept.key, key);
    kept.cell[0] = cell[0];
    kept.cell[1] = cell[1];
    // The entries form a ring: the fifth new answer overwrites the first, while the count stops at
    // 4.
    m_powerCellNext = (m_powerCellNext + 1) % 4;
    m_powerCellCount = m_powerCellCount < 4 ? m_powerCellCount + 1 : 4;
}

// Keeps the sheet name and display flag of one power, and reads them again when the power or the
// JSON's cache generation changes. The returned reference is to that single entry, so a call for
// another power overwrites it.
const SQorHud::SPowerTexts& SQorHud::PowerTexts(CSymbol64 power) const
{
    const CJson& powers = source.GetPowers();
    const u64 generation = powers.CacheGeneration();
    SPowerTexts& texts = m_powerTexts;
    if (texts.read && texts.power == power && texts.generation == generation)
        return texts;
    texts.power = power;
    texts.generation = generation;
    texts.read = true;
    texts.sheet = powers.GetCachedString(CSymbol64::Extend(power, "|hud_sheet"),
                                         powers.GetCachedString(ZYR_SYM("default|hud_sheet"), ""));
    texts.displayName = powers.GetCachedBool(CSymbol64::Extend(power, "|hud_displayname"),
                                             powers.GetCachedBool(ZYR_SYM("default|hud_displayname"), 0)) != 0;
    return texts;
}

const char* SQorHud::GetPowerSheetName(CSymbol64 power) const
{
    return PowerTexts(power).sheet;
}

bool SQorHud::GetPowerDisplayName(CSymbol64 power, bool check, char (&out)[64]) const
{
    // With check false the power's display flag is ignored and the name is looked up regardless.
    // When the function returns false, out has not been written.
    if (check && !PowerTexts(power).displayName)
        return false;
    char path[64];
    HudFormat(path, "powers|#%llu", static_cast<unsigned long long>(power.Value()));
    const char* name = source.GetTextData(path);
    if (name == nullptr)
        return false;
    HudFormat(out, "%s", name);
    return true;
}

void SQorHud::DrawPowerReadout(CSymbol64 power, f32 fraction, u32 usesLeft, u32 useCount)
{
    const SQorSpriteSheet icons = canvas.GetSpriteSheet(GetPowerSheetName(power));
    const SQorSpriteSheet hud = canvas.GetSpriteSheet("ui_hud_spreadsheet_01");
    const SQorSpriteSheet ready = canvas.GetSpriteSheet("hud_sprites_powerup_ready_ani");
    i32 icon[2];
    GetPowerCell(power, "hud_icon", icon);
    const char* window = Window(kPowerReadoutWindow);
    f32 o[2];
    canvas.BeginLayout(window, *config, "power_readout", o);
    const f32 at[2] = {o[0], o[1]};
    DrawHudCell(canvas, hud, 5, 3, o[0], o[1]);
    // An empty power shows just the frame. The layout was already begun, so it has to be ended
    // before returning.
    if (power.IsEmpty())
    {
        canvas.EndLayout();
        return;
    }
    if (powerReadyClock < 1.9666667f)
    {
        // The clock plays 60 frames at 30 per second, from frame 0 to 59. With 8 columns a clock
        // of 0.5 gives frame 15, which is column 7 of row 1. A sheet without columns counts as one
        // column to avoid dividing by zero.
        const i32 frame = static_cast<i32>(std::ceil(powerReadyClock * 30.0f));
        const i32 columns = std::max(static_cast<i32>(ready.columns), 1);
        DrawHudCell(canvas, ready, frame % columns, frame / columns, o[0], o[1]);
        powerReadyClock += frameTime;
    }
    DrawHudCell(canvas, icons, icon[0], icon[1], o[0], o[1]);
    // A fraction of exactly 0 replaces the dial with the whole cell and a prompt. The prompt's row
    // follows the input device: kind 0 takes row 1, kind 1 row 2 and other kinds row 0.
    if (fraction == 0.0f)
    {
        const u32 device = source.GetInputDeviceKind();
        const i32 row = device == 0 ? 1 : (device == 1 ? 2 : 0);
        DrawHudCell(canvas, canvas.GetSpriteSheet("ui_hud_icons_02"), 1, row, o[0] - 50.0f, o[1] + 57.0f);
        DrawHudCell(canvas, hud, 4, 3, o[0], o[1]);
    }
    else
    {
        // The angle runs from 0.06248 to 6.12995 radians, a little less than a full turn. A
        // fraction of 0.5 gives about 3.096, used both for the rotated cell and as the end of the
        // sector.
        const f32 angle = std::clamp(fraction, 0.0f, 1.0f) * 6.06747f + 0.06248f;
        canvas.DrawCellRotated(hud, {6, 3}, at, angle, 1.0f);
        canvas.DrawCellSector(hud, {4, 3}, at, 0.0f, angle, 1.0f);
    }
    char name[64];
    if (GetPowerDisplayName(power, true, name))
    {
        canvas.PushFont(ZYR_SYM("sansbold16"));
        f32 size[2];
        canvas.CalcTextSize(name, size);
        canvas.SetCursorPos({o[0] - size[0] / 2.0f, o[1] - size[1] / 2.0f});
        canvas.Text(name, SQorRgba8{});
        canvas.PopFont();
    }
    if (usesLeft != 0 && useCount > 1)
    {
        // A copy of the sheet is given a grid of 8 by 8 cells of 256, so the segments can be cut
        // from the same sheet while hud keeps its own grid.
        SQorSpriteSheet segments = hud;
        segments.columns = segments.rows = 8.0f;
        segments.cellWidth = segments.cellHeight = 256.0f;
        // kUseSegments has seven entries, so further uses are not drawn.
        const u32 shownUses = std::min(useCount, 7u);
        for (u32 i = 0; i < shownUses; ++i)
        {
            // With 3 uses left of 5, the first two segments take column 0, the third column 1 and
            // the last two column 2.
            const i32 column = i + 1 < usesLeft ? 0 : (i + 1 == usesLeft ? 1 : 2);
            DrawHudCell(canvas, segments, kUseSegments[i][column][0], kUseSegments[i][column][1], o[0], o[1]);
        }
    }
    canvas.EndLayout();
}

void SQorHud::DrawStatusReadout(f32 health, u32 tribs)
{
    char text[32];
    if (SQorHudLayer* layer = statusReadout.Layer(ZYR_SYM("tribs_panel_1")))
    {
        (void)HudAppendUnsigned(text, sizeof(text), 0, tribs);
        layer->SetText(text);
    }
    const f32 h = std::clamp(health, 0.0f, 1.0f);
    HudSpringStep(healthShown, healthShownVelocity, h, ConfigFloat(ZYR_SYM("status_readout|damage_smooth_time"), 0.0f),
                  frameTime);
    // The shown health may lag behind a loss but not behind a gain. Falling from 0.7 to 0.4 lets
    // the red panel shrink gradually, while rising from 0.4 to 0.7 lifts it at once.
    healthShown = std::min(std::max(healthShown, h), 1.0f);
    if (SQorHudLayer* red = statusReadout.Layer(ZYR_SYM("health_panel_red")))
        red->crop[2] = (1.0f - healthShown) * 0.87f + healthShown * 0.13f;
    if (SQorHudLayer* fore = statusReadout.Layer(ZYR_SYM("health_panel_fore")))
    {
        // The crop goes from 0.13 at full health to 0.87 at none, with 0.5 at half health. The red
        // panel uses the same formula, so the two edges meet once the spring has settled.
        fore->crop[2] = (1.0f - h) * 0.87f + h * 0.13f;
        // Rounded up, so a little remaining health still gives an alpha of at least 1; half health
        // gives 128.
        fore->tint.a = static_cast<u8>(std::ceil(h * 255.0f));
    }
    // The tack moves from -148 at no health to 134 at full health, passing -7 at half.
    if (SQorHudLayer* tack = statusReadout.Layer(ZYR_SYM("health_panel_tack")))
        tack->offset[0] = (1.0f - h) * -148.0f + h * 134.0f;
    const char* window = Window(kStatusReadoutWindow);
    f32 origin[2];
    canvas.BeginLayout(window, *config, "status_readout|layout", origin);
    statusReadout.Draw(canvas, {origin[0], origin[1]});
    canvas.EndLayout();
}
} // namespace NZyrEngine
