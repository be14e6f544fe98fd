// The HUD widgets of the match: round info and timer, the teams' leader track, the local player's team and score
// readout, the timer warnings and the round start and end animations.
#include "game/qorvale/client/match_hud.h"

#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// A frame time this close to zero counts as no time passed, and the markers of the score track
// then stay where they are.
constexpr f32 kSnap = 4.7683716e-7f;

// The timer warnings, nearest first: threshold in seconds and the name of the event and sequence.
struct STimerWarning
{
    f32 threshold;
    const char* name;
};
// The order matters: DrawTimerWarnings stops at the first threshold above the remaining time. With
// 25 seconds left both rows match, and the 30 second row has to win.
constexpr STimerWarning kTimerWarnings[2] = {{30.0f, "30s"}, {60.0f, "1m"}};
} // namespace

// The two numbers are written into their layers before the sequence is drawn. The round index
// counts from 0 and is shown from 1, so index 0 of 5 rounds gives "1" and "5".
void SQorHud::DrawRoundInfo()
{
    char text[32];
    if (SQorHudLayer* layer = roundInfo.Layer(ZYR_SYM("roundn")))
    {
        (void)HudAppendUnsigned(text, sizeof(text), 0, static_cast<u64>(source.GetRoundIndex()) + 1);
        layer->SetText(text);
    }
    if (SQorHudLayer* layer = roundInfo.Layer(ZYR_SYM("roundt")))
    {
        (void)HudAppendUnsigned(text, sizeof(text), 0, source.GetRoundCount());
        layer->SetText(text);
    }
    const char* window = Window(kRoundInfoWindow);
    f32 origin[2];
    canvas.BeginLayout(window, *config, "round_info", origin);
    roundInfo.Draw(canvas, {origin[0], origin[1]});
    canvas.EndLayout();
}

void SQorHud::DrawRoundTimer()
{
    const char* window = Window(kRoundTimerWindow);
    f32 o[2];
    canvas.BeginLayout(window, *config, "round_timer", o);
    DrawHudCell(canvas, canvas.GetSpriteSheet("ui_hud_icons_02"), 6, 12, o[0], o[1]);
    DrawHudCell(canvas, canvas.GetSpriteSheet("hud_sprites_v2"), 6, 6, o[0] - 2.0f, o[1] + 33.0f);
    canvas.PushFont(ZYR_SYM("sansbold24"));
    // A NaN, negative or endless remaining time shows 0:00.
    const f32 remaining = std::ceil(source.GetRemainingTime());
    // The time was rounded up, so 0:00 appears only when nothing is left: 59.2 seconds become 60
    // and show as 1:00. The upper bound also keeps the conversion to an integer defined.
    const unsigned long long s =
        remaining > 0.0f && remaining < 4.0e9f ? static_cast<unsigned long long>(remaining) : 0;
    char text[32];
    // The appends are chained by the returned length. 65 seconds give "1", then "1:", then "1:05",
    // because the seconds are padded to two digits.
    u64 length = HudAppendUnsigned(text, sizeof(text), 0, s / 60);
    length = HudAppendText(text, sizeof(text), length, ":");
    (void)HudAppendUnsigned(text, sizeof(text), length, s % 60, 2);
    f32 size[2];
    canvas.CalcTextSize(text, size);
    // Half the measured width is taken off, so the text stays centred 12 units left of the
    // layout's origin whatever its length. The font has to be pushed before measuring.
    canvas.SetCursorPos({o[0] - 12.0f - size[0] / 2.0f, o[1] - 12.0f});
    canvas.Text(text, SQorRgba8{});
    canvas.PopFont();
    canvas.EndLayout();
}

// Collects the teams in play, sorts them by rising score, moves their markers towards their share
// of the best score and draws them in that order, so that higher scores lie on top. The leader is
// judged by marker position and not by score, so the lead changes when one marker visibly passes
// another.
void SQorHud::DrawScoreTrack()
{
    // The teams in play in slot order, with the first slot of each; a slot without a team is left off.
    u32 teams[8];
    u64 firstSlot[8];
    u32 count = 0;
    for (u64 slot = 0; slot < 8; ++slot)
    {
        if (!source.IsSlotOccupied(slot))
            continue;
        const i32 team = source.GetSlotTeam(slot);
        // The range check comes before the cast, as the team number later indexes trackPosition
        // and trackVelocity. Slots with teams 2, 2, 0 give teams {2, 0} with first slots {0, 2};
        // being distinct and within 0 to 7, the teams cannot overrun the arrays.
        if (team < 0 || team > 7 || std::find(teams, teams + count, static_cast<u32>(team)) != teams + count)
            continue;
        firstSlot[count] = slot;
        teams[count++] = static_cast<u32>(team);
    }
    // Each team's score, read once for the frame.
    f32 scores[8];
    f32 best = 0.0f;
    for (u32 i = 0; i < count; ++i)
    {
        scores[i] = source.GetTeamScore(teams[i]);
        best = std::max(best, scores[i]);
    }
    const i32 localTeam = source.GetSlotTeam(source.GetLocalSlot());
    // The three arrays run in parallel, so an entry has to be swapped in all of them at once.
    const auto exchange = [&](u32 i, u32 j)
    {
        std::swap(teams[i], teams[j]);
        std::swap(firstSlot[i], firstSlot[j]);
        std::swap(scores[i], scores[j]);
    };
    // The local team goes to the end before the sort. Teams {0, 1, 2} with scores {5, 5, 3} and
    // local team 0 become {2, 1, 0} with {3, 5, 5}, so team 0 is drawn over its equal, team 1.
    if (count > 1)
        for (u32 i = 0; i < count; ++i)
            if (static_cast<i32>(teams[i]) == localTeam)
            {
                exchange(i, count - 1);
                break;
            }
    // Stable insertion sort by score: equal scores keep their order, so the local team stays last among them.
    for (u32 i = 1; i < count; ++i)
        for (u32 j = i; j > 0 && scores[j - 1] > scores[j]; --j)
            exchange(j - 1, j);
    // Without a team there is no last entry to take as leader below, and the stored leader stays
    // as it was.
    if (count == 0)
        return;
    // Every marker moves before the leader is chosen: judged while moving, a team stepped earlier in the frame
    // would pass a leader not yet stepped and the lead would flicker (with a new-leader sound) between equals.
    for (u32 i = 0; i < count; ++i)
    {
        const u32 a = teams[i];
        // The best score starts at 0, so with no positive score the markers aim at the start of
        // the track without a division by zero. A score of 50 against a best of 100 aims at 0.5,
        // and a negative score at 0.
        const f32 f = best > 0.0f ? std::clamp(scores[i] / best, 0.0f, 1.0f) : 0.0f;
        if (std::fabs(frameTime) > kSnap)
            HudSpringStep(trackPosition[a], trackVelocity[a], f, 1.0f, frameTime);
    }
    // The search starts from the last sorted team and needs a strictly greater position to change,
    // so markers at the same place leave the lead with the higher score or, on equal scores, with
    // the local team.
    u32 leader = teams[count - 1];
    for (u32 i = 0; i < count; ++i)
        if (trackPosition[teams[i]] > trackPosition[leader])
            leader = teams[i];
    // A stored leader of 8 or more means that none was chosen yet, so the first choice makes no
    // sound.
    if (leader != leaderTeam && leaderTeam < 8)
        source.PlaySoundEvent("events|hud|newleader");
    leaderTeam = leader;

    const char* window = Window(kScoreTrackWindow);
    f32 origin[2];
    canvas.BeginLayout(window, *config, "score_track", origin);
    const SQorSpriteSheet icons = canvas.GetSpriteSheet("ui_hud_icons_02");
    const SQorSpriteSheet sprites = canvas.GetSpriteSheet("hud_sprites_v2");
    const SQorSpriteSheet forms = canvas.GetSpriteSheet("ui_hud_icons_03");
    DrawHudCell(canvas, icons, 0, 12, 64.0f, 248.0f, 1.0f, 1.0f, {}, 4);
    for (u32 i = 0; i < count; ++i)
    {
        const u32 a = teams[i];
        const SQorRgba8 colour = source.GetTeamColour(static_cast<i32>(a));
        const f32 p = trackPosition[a];
        // Markers grow as they advance: position 0 gives scale 0.36986 at x 34, and position 1
        // gives scale 0.63014 at x 462.
        const f32 s = p * 0.26028f + 0.36986f;
        const f32 x = p * 428.0f + 34.0f;
        if (a == leader)
            DrawHudCell(canvas, icons, 8, 12, x, 50.0f - 38.0f * s);
        if (static_cast<i32>(a) == localTeam)
            DrawHudCell(canvas, icons, 7, 12, x, 70.0f + 18.0f * s, 1.4f * s, 1.0f, colour);
        DrawHudCell(canvas, sprites, 3, 4, x, 64.0f, s, 1.0f, colour);
        i32 form[2];
        // The first slot found for the team supplies the icon for the whole team.
        source.GetFormIcon(firstSlot[i], form);
        DrawHudCell(canvas, forms, form[0], form[1], x, 64.0f, s);
    }
    canvas.EndLayout();
}

void SQorHud::DrawRoundAnimations()
{
    if (source.IsOfflineNoRounds())
        return;
    const char* window = nullptr;
    f32 origin[2];
    if (roundStart.Advance(frameTime))
    {
        window = Window(kRoundAnimStartWindow);
        canvas.BeginLayout(window, *config, "round_anim|start|layout", origin);
        roundStart.Draw(canvas, {origin[0], origin[1]});
        canvas.EndLayout();
    }
    // Written as a negated comparison so that a NaN remaining time also returns here and does not
    // start the end animation.
    if (!(source.GetRemainingTime() <= roundEndAt))
        return;
    // The flag keeps the countdown sound from starting again on the following frames.
    if ((flags & kCountdownStarted) == 0)
    {
        flags |= kCountdownStarted;
        source.PlaySoundEvent("events|timer|54321s");
    }
    // This clock runs only from the moment the remaining time has reached roundEndAt, so the end
    // animation begins there at its first frame.
    if (roundEnd.Advance(frameTime))
    {
        window = Window(kRoundAnimEndWindow);
        canvas.BeginLayout(window, *config, "round_anim|end|layout", origin);
        roundEnd.Draw(canvas, {origin[0], origin[1]});
        canvas.EndLayout();
    }
}

void SQorHud::DrawTeamScoreReadout(f32 score)
{
    const u64 local = source.GetLocalSlot();
    if (SQorHudLayer* background = teamScoreReadout.Layer(ZYR_SYM("background")))
    {
        background->tint = source.GetTeamColour(source.GetSlotTeam(local));
        // Assigning the team colour replaced the alpha too, so the configured alpha has to be
        // written after it. Without a configured value the background is fully transparent.
        background->tint.a =
            static_cast<u8>(config->GetCachedInt(ZYR_SYM("team_and_score_readout|background_alpha"), 0));
    }
    const char* window = Window(kScoreReadoutWindow);
    f32 o[2];
    canvas.BeginLayout(window, *config, "team_and_score_readout|layout", o);
    HudSpringStep(scoreShown, scoreShownVelocity, score,
                  config->GetCachedFloat(ZYR_SYM("team_and_score_readout|score_smooth_time"), 0.0f), frameTime);
    if (SQorHudLayer* player = teamScoreReadout.Layer(ZYR_SYM("player")))
    {
        player->SetText(source.GetSlotName(local));
        // The large font is set again on each call before measuring, so a short name gets it back
        // after a long one. A name wider than 200 falls back to the small font.
        player->font = ZYR_SYM("sansbold24");
        canvas.PushFont(player->font);
        f32 size[2];
        canvas.CalcTextSize(player->text, size);
        canvas.PopFont();
        if (size[0] > 200.0f)
            player->font = ZYR_SYM("sansbold14");
    }
    if (SQorHudLayer* scoreLayer = teamScoreReadout.Layer(ZYR_SYM("score")))
    {
        char text[64];
        // Adding a half before the cast rounds to the nearest whole number: 99.6 shows as 100. A
        // negative or NaN value shows as 0.
        const f32 shown = scoreShown + 0.5f;
        FormatGroupedNumber(text, shown > 0.0f ? static_cast<u64>(shown) : 0);
        scoreLayer->SetText(text);
        f32 size[2];
        canvas.CalcTextSize(text, size);
        // The icon keeps its distance from the number as digits are added: a text 80 wide with a
        // trophy offset of 20 puts it at -60.
        if (SQorHudLayer* icon = teamScoreReadout.Layer(ZYR_SYM("score_icon")))
            icon->offset[0] =
                -(size[0] / 2.0f + config->GetCachedFloat(ZYR_SYM("team_and_score_readout|trophy_offset"), 0.0f));
    }
    if (SQorHudLayer* classIcon = teamScoreReadout.Layer(ZYR_SYM("class_icon")))
    {
        classIcon->from[0] = static_cast<i32>(source.GetSlotClass(local)) + 9;
        classIcon->from[1] = 2;
    }
    teamScoreReadout.Draw(canvas, {o[0], o[1]});
    canvas.EndLayout();
}

void SQorHud::DrawTimerWarnings()
{
    const f32 remaining = source.GetRemainingTime();
    u16 row = kNoWarning;
    for (u16 i = 0; i < 2; ++i)
        if (kTimerWarnings[i].threshold > remaining)
        {
            row = i;
            break;
        }
    // A warning needs a round longer than its threshold. A 60 second round skips the one minute
    // warning, as 60 is not greater than 60, and still gets the one at 30 seconds.
    if (row == kNoWarning || !(source.GetRoundLength() > kTimerWarnings[row].threshold))
        return;
    // Sound and sequence are started when the row changes, not on each frame. Load also sets the
    // clock back and clears the finished mark, so the second warning can play after the first has
    // ended.
    if (timerWarning != row)
    {
        timerWarning = row;
        char name[64];
        HudFormat(name, "events|timer|%s", kTimerWarnings[row].name);
        source.PlaySoundEvent(name);
        char path[64];
        HudFormat(path, "timerwarnings|%s", kTimerWarnings[row].name);
        timerWarnings.Load(*config, path, &canvas);
    }
    if (!timerWarnings.Advance(frameTime))
        return;
    const char* window = Window(kTimerWarningsWindow);
    f32 origin[2];
    canvas.BeginLayout(window, *config, "timerwarnings|layout", origin);
    timerWarnings.Draw(canvas, {origin[0], origin[1]});
    canvas.EndLayout();
}
} // namespace NZyrEngine
