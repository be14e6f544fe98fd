// The round and match phase messages as the client presents them: each moves the client phase, sets the clock to
// the server's, switches the script screens and plays the timer sounds; the chooser opens after the pre-round and
// closes when the round starts; the disaster of a round counts down on the level entity.
#include "broadcast/broadcaster.h"
#include "game/qorvale/client/client_frame_hooks.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/post_match_view.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/recorder_hook.h"
#include "game/qorvale/client/round_handlers.h"
#include "game/qorvale/client/script_text_format.h"
#include "game/qorvale/client/sound_player.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_ui.h"
#include "game/qorvale/script_ui_display.h"
#include "os/time_source.h"
#include "script/squirrel_script.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// With this option the phases still advance, but no chooser, chooser environment or chooser screen
// is made.
bool NoChooser(const CQorClient* client)
{
    return client->IsMatchOptionSet("no_chooser");
}

// Whether a deferred step of the round's presentation that leads to the phase target still moves the client on.
// Its message came before any that set a phase directly; when one of those has already run (the round plays, or
// the match ended, in the same dispatch), the step belongs to a presentation that is over and must not take the
// phase back. The chooser of a round may also open straight from the post-round of the one before.
bool StepMovesOn(u32 phase, u32 target)
{
    // From a post-round only the next round's chooser may follow; a late transition or show step
    // is dropped.
    if (phase == CQorClient::kPhasePostRound)
        return target == CQorClient::kPhaseChooser;
    // Relies on the numeric order of the phase constants. The comparison is strict, so a step
    // towards the phase the client is already in is dropped too.
    return phase >= CQorClient::kPhaseRoundPrepared && phase < target;
}

void SetClock(CQorClient* client, u32 clock)
{
    // Both fields take the same server clock, so they are equal right after a phase message that
    // calls this.
    client->clockMicros = clock;
    client->roundTimestamp = clock;
}

// Writes the local players' viewport groups into a chooser screen.
void WriteChooserGroups(CQorClient* client, CSquirrelScript* screen)
{
    const u64 count = client->localPlayers.size();
    (void)screen->SetInteger("activeviewports", static_cast<i64>(count));
    char path[64];
    // All four groups are written, so groups past the player count are switched off instead of
    // keeping earlier values. With two local players, groups 0 and 1 are active, while 2 and 3 get
    // viewport -1 and false.
    for (u64 i = 0; i < 4; ++i)
    {
        // -1 stands for no viewport. A local player without a user entry also gets it, yet its
        // group is still marked active.
        i64 viewport = -1;
        if (i < count && client->localPlayers[i]->userEntry != nullptr)
            viewport = client->localPlayers[i]->userEntry->viewport;
        std::snprintf(path, sizeof(path), "io|groups[%llu]|vpidx", static_cast<unsigned long long>(i));
        (void)screen->SetInteger(path, viewport);
        std::snprintf(path, sizeof(path), "io|groups[%llu]|active", static_cast<unsigned long long>(i));
        (void)screen->SetBool(path, i < count);
    }
}

void ActivateChooserScreen(CQorClient* client)
{
    // Cleared even when no_chooser suppresses the screen, so the per-frame updates come here once
    // per pre-round and not on every frame.
    client->clientFlags &= ~CQorClient::kFlagChooserPending;
    if (!NoChooser(client))
        (void)ActivateUiScreen("chooser", true, false, false);
}

void SetIngameBool(const char* path, bool value)
{
    if (CSquirrelScript* ingame = FindSquirrelScript("ingame"))
        (void)ingame->SetBool(path, value);
}

// Round start as the recorder sees it: fresh broadcaster statistics and the clip's header.
void StartRecordedClip(CQorClient* client, const SQorServerMessageView& view)
{
    // Without a recorder the broadcaster statistics are left alone as well.
    if (client->recorder == nullptr)
        return;
    if (client->broadcaster != nullptr)
        client->broadcaster->ResetStats();
    // The play message carries the zero-based round index at byte 4 and the round count at byte 6,
    // after the clock at byte 0.
    const u16 round = ReadMessageValue<u16>(view.fixed, 4), total = ReadMessageValue<u16>(view.fixed, 6);
    char title[128];
    (void)FormatRoundClipTitle(title, sizeof(title), round, total);
    // Makes the next frame offered by CaptureRecorderFrame count as the first of this round.
    client->recorderInfoWritten = false;
    client->recorder->OnRoundStart(title, round);
}
} // namespace

u64 FormatRoundClipTitle(char* out, u64 capacity, u64 roundIndex, u64 roundCount)
{
    // The fallback text stays in place when either the script or its string is absent.
    char format[128] = "ROUND %llu OF %llu";
    if (CSquirrelScript* texts = FindSquirrelScript("text_data"))
    {
        const char* given = texts->GetString("replay|clip_title", nullptr, false);
        if (given != nullptr)
        {
            // strncpy writes no terminator when the source fills the space, so the last byte is
            // set by hand below.
            std::strncpy(format, given, sizeof(format) - 1);
            format[sizeof(format) - 1] = '\0';
        }
    }
    // The index counts from zero: index 0 of 3 rounds gives "ROUND 1 OF 3" with the fallback
    // format.
    const SScriptTextArg args[2] = {SScriptTextArg::Integer(roundIndex + 1), SScriptTextArg::Integer(roundCount)};
    return FormatScriptText(out, capacity, format, args, 2);
}

void CQorClient::CaptureRecorderFrame(const SQorFrameStatsSample& sample)
{
    const u32 states = (clientFlags & kStatesReceivedMask) >> kStatesReceivedShift;
    if (recorder == nullptr || phase != kPhasePlaying || states < 2 || !recorder->IsRecording())
        return;
    // Marks the round's first offer, not its first capture: the flag is set even if the recorder
    // then declines the frame.
    const bool first = !recorderInfoWritten;
    recorderInfoWritten = true;
    if (recorder->OnRenderFrame(sample, roundTime, first) && broadcaster != nullptr)
        broadcaster->ResetStats();
}

// Records each real change of phase in a ring that GetPhaseChange reads. Setting the current phase
// again adds no entry, so neighbouring entries differ.
void CQorClient::SetPhase(u32 next)
{
    if (next == phase)
        return;
    phase = next;
    // phaseChanges is a running total, not a position: change n goes to slot n modulo the trail
    // length and overwrites the change one full trail older.
    phaseTrail[phaseChanges % kPhaseTrailLength] = next;
    ++phaseChanges;
}

// Takes the absolute number of a change, counted from 0, and returns the phase it led to.
u32 CQorClient::GetPhaseChange(u64 index) const
{
    // A change not made yet, or already overwritten, yields the current phase, which the caller
    // cannot tell from a recorded one. With a trail of length L and L + 2 changes made, indices 0
    // and 1 fall back and 2 is the oldest kept.
    if (index >= phaseChanges || index + kPhaseTrailLength < phaseChanges)
        return phase;
    return phaseTrail[index % kPhaseTrailLength];
}

void RunOpenChooser(CQorClient* client, const u8*, const u8*, u64)
{
    if (!StepMovesOn(client->phase, CQorClient::kPhaseChooser))
        return;
    // The phase moves before the no_chooser test because a client left in the post-round phase
    // would have its transition and show steps refused by StepMovesOn.
    client->SetPhase(CQorClient::kPhaseChooser);
    if (NoChooser(client))
        return;
    // The choosers stand in the chooser environment; without one (no environment factory installed) each local
    // player still gets its chooser from the installed factory (none installed: none is made).
    if (client->chooserEnvironment == nullptr)
        client->CreateChooserEnv(true);
    for (SQorLocalPlayer* player : client->localPlayers)
        player->CreateChooser(nullptr, 0, 0);
    // Both screens get their viewport groups now, because ActivateChooserScreen and
    // OnPreTransition, which activate them later, write none.
    for (const char* name : {"chooser", "chooser_show"})
        if (CSquirrelScript* screen = ActivateUiScreen(name, false, false, false))
            WriteChooserGroups(client, screen);
    (void)UiFaderFadeIn(0.0f, false, 0);
}

void RunPreTransition(CQorClient* client, const u8*, const u8*, u64)
{
    // Tested before the choosers are told, so a step that came too late starts no transition on
    // them.
    if (!StepMovesOn(client->phase, CQorClient::kPhaseTransition))
        return;
    for (SQorLocalPlayer* player : client->localPlayers)
        if (IQorChooser* chooser = player->GetChooser())
            chooser->OnTransition();
    client->SetPhase(CQorClient::kPhaseTransition);
}

void LayOutChoosers(CQorClient* client, const u8*, const u8*, u64)
{
    // There is no phase test here, unlike in the other deferred steps; players without a chooser
    // are skipped.
    for (SQorLocalPlayer* player : client->localPlayers)
        if (IQorChooser* chooser = player->GetChooser())
            chooser->LayOutLineup();
}

void RunPreShow(CQorClient* client, const u8*, const u8*, u64)
{
    if (StepMovesOn(client->phase, CQorClient::kPhaseShow))
        client->SetPhase(CQorClient::kPhaseShow);
}

void OnPreRound(CQorClient* client, const SQorServerMessageView& view)
{
    // An idle client takes no part in the round, so its state is left untouched.
    if (client->phase == CQorClient::kPhaseIdle)
        return;
    client->disaster = {};
    client->globId = ~0ull;
    client->globState = 0;
    if (CSquirrelScript* ingame = FindSquirrelScript("ingame"))
        (void)ingame->SetInteger("disaster_data|duration", 0);
    (void)QueueClientWorker(client, EQorClientWorker::PreRound, view.fixed, 4, 4);
    SetClock(client, ReadMessageValue<u32>(view.fixed, 0));
    // Both game states are blanked so that nothing of the previous round carries into this one.
    client->currentState = SQorGameStateBlock{};
    client->previousState = SQorGameStateBlock{};
    std::fill(std::begin(client->teamTotals), std::end(client->teamTotals), 0.0f);
    client->clientFlags &= ~(0xFFu << CQorClient::kWinningShift);
    // The chooser screen is not activated here. UpdateChooserFrame does it once no local chooser
    // is loading, or UpdateTransitionFrame does it if the transition comes first.
    client->clientFlags |= CQorClient::kFlagChooserPending;
}

void OnPreTransition(CQorClient* client, const SQorServerMessageView&)
{
    if (client->phase == CQorClient::kPhaseIdle)
        return;
    client->clientFlags &= ~CQorClient::kFlagRoundRunning;
    // The screen switches at once, while the choosers and the phase wait for the queued step,
    // which runs in order after the steps queued before it.
    if (!NoChooser(client))
        (void)ActivateUiScreen("chooser_show", true, false, false);
    (void)QueueClientWorker(client, EQorClientWorker::PreTransition, nullptr, 0, 0);
}

void OnPreShow(CQorClient* client, const SQorServerMessageView&)
{
    (void)QueueClientWorker(client, EQorClientWorker::PreShow, nullptr, 0, 0);
}

void OnPlayRound(CQorClient* client, const SQorServerMessageView& view)
{
    // The round's entities must all be there before it plays, and the deferred steps of the messages that came
    // before this one (creations, the chooser, the transition and the show) run first, in their order: one
    // dispatch can bring the show and the play together. A hosted client shares the server's queue and loads,
    // which the server's own frame drains.
    if (client->parent == nullptr)
    {
        // (Not from inside a record the queue is running: that one would run again.)
        if ((client->GetDeferredEventQueue()->flags & SQorDeferredEventQueue::kFlagDraining) == 0)
            client->FlushDeferredEvents();
        // Holds up the dispatch until the last pending load is done, so each Resume has to make
        // progress for this loop to end.
        while (client->entityLoadFiber.PendingCount() != 0)
            client->entityLoadFiber.Resume();
    }
    // Tested after the flush, because the deferred steps may themselves change the phase.
    if (client->phase == CQorClient::kPhaseIdle)
        return;
    const u32 clock = ReadMessageValue<u32>(view.fixed, 0);
    SetClock(client, clock);
    client->CloseChooser();
    (void)ActivateUiScreen("ingame", true, false, false);
    // A hosted client skips the flush above, so an earlier presentation step may still run after
    // this; StepMovesOn then keeps it from taking the phase back.
    client->SetPhase(CQorClient::kPhasePlaying);
    client->roundTime = 0.0f;
    client->clientFlags = (client->clientFlags & ~0x1Fu) | CQorClient::kFlagRoundRunning;
    StartRecordedClip(client, view);
    // Only the low four bits take the round index, so it wraps at 16, and the high four are kept:
    // 0xA5 with index 18 becomes 0xA2.
    client->presentationByte =
        static_cast<u8>((client->presentationByte & 0xF0) | (ReadMessageValue<u16>(view.fixed, 4) & 0xF));
    // Taken from the local time source, not from the server clock that SetClock stored.
    client->playStartMicros = GetTimeMicroseconds();
    SetIngameBool("inround", true);
    client->PlayRoundStartEvents();
}

void OnPostRound(CQorClient* client, const SQorServerMessageView& view)
{
    if (client->phase == CQorClient::kPhaseIdle)
        return;
    SetClock(client, ReadMessageValue<u32>(view.fixed, 0));
    client->SetPhase(CQorClient::kPhasePostRound);
    // Returns to normal speed whatever scale the round ended with.
    client->timeScale = 1.0f;
    client->RemoveCosmetics();
    client->clientFlags &= ~CQorClient::kFlagRoundPrepared;
    SetIngameBool("inround", false);
    client->PlayEventSound("events|timer|end_round");
    if (client->recorder != nullptr)
        client->recorder->OnRoundEnd();
}

void OnPostMatch(CQorClient* client, const SQorServerMessageView&)
{
    // Unlike the round messages, this one is also obeyed by an idle client.
    client->SetPhase(CQorClient::kPhasePostMatch);
    std::memset(client->postMatchWave, 0, sizeof(client->postMatchWave));
    client->postMatchWave[11] = 0x0F;
    if (CQorvale::IsGraphicsEnabled())
        client->PlayEventSound("events|timer|end_match");
    for (u64 slot = 0; slot < 8; ++slot)
        if (SQorEntity* entity = client->GetPlayerEntity(slot))
        {
            // A slot without an entity is skipped and keeps the id it had before.
            client->activePlayerIds[slot] = entity->id;
            // The players are not destroyed here, only hidden and their bodies taken out of the
            // world.
            entity->Hide();
            entity->RemoveBodiesFromWorld();
        }
    if (CQorvale::IsGraphicsEnabled())
    {
        if (CSquirrelScript* scoreboard = FindSquirrelScript("scoreboard"))
            (void)scoreboard->SetBool("setup", false);
        SetIngameBool("inround", false);
    }
    // This test is asked of the client itself, whereas IsGraphicsEnabled above is static and the
    // same for all clients.
    if (client->ShowsGraphics())
        CreatePostMatchView(client);
}

void OnWinByForfeit(CQorClient* client, const SQorServerMessageView& view)
{
    const u64 alliance = ReadMessageValue<u64>(view.fixed, 0);
    for (SQorLocalPlayer* player : client->localPlayers)
    {
        // The alliance is packed into the player's flags; only local players of the alliance named
        // in the message are notified.
        if (((player->flags & SQorLocalPlayer::kAllianceMask) >> SQorLocalPlayer::kAllianceShift) != alliance)
            continue;
        SUiNotificationLine line = {};
        // The line was zeroed and the copy stops one byte short, so a text that is too long is cut
        // but stays terminated.
        std::strncpy(line.text, GetGameText(CSymbol64::HashString("forfeit_win")), sizeof(line.text) - 1);
        line.bold = 1;
        line.color = GetGameColor(CSymbol64::HashString("forfeit_win"));
        const u64 viewport = player->userEntry != nullptr ? player->userEntry->viewport : ~0ull;
        (void)ShowCentralNotification(&line, nullptr, nullptr, viewport, 0.0f, true);
    }
}

void OnServerEndGame(CQorClient* client, const SQorServerMessageView&)
{
    if (CSquirrelScript* scoreboard = FindSquirrelScript("scoreboard"))
        (void)scoreboard->SetBool("setup", false);
    if (CSquirrelScript* prestige = FindSquirrelScript("prestige"))
        (void)prestige->SetBool("resetpage", true);
    // The script is told of its completion only while it is suspended; in another state it is left
    // alone.
    if (CSquirrelScript* script = FindSquirrelScript("so_script");
        script != nullptr && script->GetState() == CSquirrelScript::kStateSuspended)
        (void)script->SetBool("completed_", true);
    client->SetPhase(CQorClient::kPhaseEnded);
}

// Plays the chooser's timer sounds by comparing the countdown in this message with the one stored
// from the last, so a sound plays when its start time is crossed.
void OnPreRoundServer(CQorClient* client, const SQorServerMessageView& view)
{
    const f32 previous = ReadMessageValue<f32>(client->phaseTimer, 4);
    const f32 timer = ReadMessageValue<f32>(view.fixed, 4);
    const CJson& config = client->clientConfig;
    constexpr const char* kChooserTimers = "events|timer|chooser";
    for (void* it = config.IterateMembers(kChooserTimers, nullptr); it != nullptr;
         it = config.IterateMembers(kChooserTimers, it))
    {
        const char* key = CJson::GetMemberKey(it);
        char path[192];
        std::snprintf(path, sizeof(path), "%s|%s|start_time", kChooserTimers, key);
        const f32 start = ReadJsonNumber(&config, path, 0.0f);
        // With a start time of 5, going from 5.2 to 4.9 plays the sound, and the next message,
        // starting from 4.9, does not repeat it. A timer that lands exactly on 5 plays it then,
        // also once. A jump from 6 to 2 plays every sound whose start lies between.
        if (start < previous && timer <= start)
        {
            // The path buffer is reused: the member itself, without start_time, names the sound
            // event.
            std::snprintf(path, sizeof(path), "%s|%s", kChooserTimers, key);
            client->PlayEventSound(path);
            ++client->timerSoundCount;
        }
    }
    // Has to come after the comparison, which needs the old value. It copies the whole size of
    // phaseTimer, so the message's fixed part must be at least that long.
    std::memcpy(client->phaseTimer, view.fixed, sizeof(client->phaseTimer));
}

void OnDisasterBegin(CQorClient* client, const SQorServerMessageView& view)
{
    // The fixed part holds the 8-byte disaster symbol, then the warning and total seconds as
    // floats at bytes 8 and 12.
    client->disaster.symbol = CSymbol64(ReadMessageValue<u64>(view.fixed, 0));
    client->disaster.warning = ReadMessageValue<f32>(view.fixed, 8);
    client->disaster.total = ReadMessageValue<f32>(view.fixed, 12);
    // The remaining time starts full and is not touched until UpdateDisasters has used up the
    // warning.
    client->disaster.left = client->disaster.total;
    if (client->levelEntity != ~0ull)
        if (SQorEntity* level = client->FindEntity(client->levelEntity))
            client->PlayEntityEvent(level, "events|platform|disasters|warning");
}

void CQorClient::UpdateChooserFrame()
{
    // Updated first, so the loading test below sees this frame's state.
    for (SQorLocalPlayer* player : localPlayers)
        player->UpdateChooser();
    bool loading = false;
    // One chooser still loading holds the screen back for all local players.
    for (SQorLocalPlayer* player : localPlayers)
        if (IQorChooser* chooser = player->GetChooser(); chooser != nullptr && chooser->IsLoading())
            loading = true;
    if ((clientFlags & kFlagChooserPending) != 0 && !loading)
        ActivateChooserScreen(this);
    if (chooserEnvironment != nullptr)
        GetClientFrameHooks().updateChooserEnvironment(this, scaledFrameTime);
}

void CQorClient::UpdateTransitionFrame()
{
    // Loading is not tested here: once the transition has begun, a screen still pending is
    // activated regardless.
    if ((clientFlags & kFlagChooserPending) != 0)
        ActivateChooserScreen(this);
    if (chooserEnvironment != nullptr)
        GetClientFrameHooks().updateChooserEnvironment(this, scaledFrameTime);
}

bool CQorClient::IsInputBlocked() const
{
    // Outside play this reports unblocked, even with the override flag set or the options panel
    // open.
    if (phase != kPhasePlaying)
        return false;
    if ((clientFlags & kFlagScriptInputOverride) != 0)
        return true;
    CSquirrelScript* ingame = FindSquirrelScript("ingame");
    return ingame != nullptr && ingame->GetBool("options_panel|data|show", false, false);
}

// Runs a disaster in two stages, first the warning and then the remaining time, and mirrors the
// progress to the level entity and the remaining seconds to the ingame script. It works without
// either of them, since both are tested for null.
void CQorClient::UpdateDisasters(f32 realSeconds)
{
    CSquirrelScript* ingame = FindSquirrelScript("ingame");
    // Written as a negated comparison so that a NaN remaining time also counts as no disaster.
    if (phase != kPhasePlaying || disaster.symbol == CSymbol64() || !(disaster.left > 0.0f))
    {
        if (ingame != nullptr)
            (void)ingame->SetInteger("disaster_data|duration", 0);
        return;
    }
    char name[64] = "<unknown>";
    if (CSquirrelScript* data = FindSquirrelScript("game_data"))
    {
        char path[96];
        std::snprintf(path, sizeof(path), "disasters|#%llu|name_events",
                      static_cast<unsigned long long>(disaster.symbol.Value()));
        // The array's last byte is still zero from its initialiser, so a name cut at 63 characters
        // stays terminated. A name missing from the script becomes empty; the fallback text
        // survives only without the script.
        std::strncpy(name, data->GetString(path, "", false), sizeof(name) - 1);
    }
    SQorEntity* level = levelEntity != ~0ull ? FindEntity(levelEntity) : nullptr;
    char event[160];
    // The countdown starts on the frame after the warning ends.
    if (disaster.warning > 0.0f)
    {
        // Time beyond the end of the warning is not taken from the countdown: with 0.05 left and a
        // frame of 0.1, the disaster starts now and keeps its full total until the next frame.
        disaster.warning -= realSeconds;
        if (disaster.warning < FLT_EPSILON && level != nullptr)
        {
            level->SetParmByName("events|platform|disasters|parms|progress", 0.0f);
            std::snprintf(event, sizeof(event), "%s|%s", "events|platform|disasters|start", name);
            PlayEntityEvent(level, event);
        }
        if (disaster.warning < FLT_EPSILON)
            ++disasterStarts;
    }
    else
        disaster.left -= realSeconds;
    if (disaster.left >= FLT_EPSILON)
    {
        // Progress runs from 0 to 1: a total of 20 with 5 left gives 0.75. During the warning the
        // remaining time equals the total, so it stays at 0. The total is above zero here, because
        // the remaining time started from it and was positive on entry.
        if (level != nullptr)
            level->SetParmByName("events|platform|disasters|parms|progress",
                                        1.0f - std::clamp(disaster.left / disaster.total, 0.0f, 1.0f));
    }
    else
    {
        // The name was copied out above, so the end event can still use it after the reset. The
        // next frame then takes the early return.
        disaster = {};
        ++disasterEnds;
        if (level != nullptr)
        {
            level->SetParmByName("events|platform|disasters|parms|progress", 1.0f);
            std::snprintf(event, sizeof(event), "%s|%s", "events|platform|disasters|end", name);
            PlayEntityEvent(level, event);
        }
    }
    // The duration stays 0 during the warning, then shows the remaining seconds rounded to the
    // nearest: 4.6 gives 5 and 0.4 gives 0. On the ending frame the reset values give 0.
    if (ingame != nullptr)
    {
        (void)ingame->SetString("disaster_data|type", name);
        (void)ingame->SetInteger("disaster_data|duration",
                                 disaster.warning <= 0.0f ? static_cast<i64>(disaster.left + 0.5f) : 0);
    }
}
} // namespace NZyrEngine
