// The lobby screen's match: the client and its recorder, the saved replay, bots, voice and the next platform.
#include "game/qorvale/frontend/lobby_screen.h"

#include "game/qorvale/config_values.h"
#include "game/qorvale/frontend/lobby_match.h"
#include "game/qorvale/frontend/lobby_slot_rules.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/replay_saves.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/environment/qor_sound_symbol.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/replay/replay_viewer_transport.h"
#include "game/qorvale/server/level_sources.h"

#include "audio/aural/aural_audio_input.h"
#include "audio/sound.h"
#include "audio/sound_constants.h"
#include "audio/sound_player.h"
#include "broadcast/broadcast_callback.h"
#include "containers/error.h"
#include "containers/logging.h"
#include "engine/input_action_sync.h"
#include "json/json.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_user.h"
#include "os/task_kernel.h"
#include "resource/factory_registry.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The talker's push actions, in their "input|lobby" order.
enum : u32
{
    // The action maps are read with these numbers as keys, so the order must match the name table
    // in SetUpTalker; moving one entry alone would make a key press count as a different action.
    kPushToTalk = 0,
    kPushToTalkInLobby = 1,
    kPushToTalkInGame = 2,
    kPushToMuteAll = 3,
    kPushToMuteAllInLobby = 4,
    kPushToMuteAllInGame = 5,
    kLobbyVoiceActionCount = 6,
};

// True when the recording's trailer holds a clip with frames.
bool HasRecordedClips(const CJson& trailer)
{
    // The longest key, with a 20-digit index, takes 34 characters and a terminator, so it fits. A
    // clip with zero frames does not count: one with 0 frames followed by one with 120 gives true
    // at the second.
    char key[48];
    for (u64 i = 0; i < trailer.GetCount("clips"); ++i)
    {
        std::snprintf(key, sizeof(key), "clips[%llu]|frames", static_cast<unsigned long long>(i));
        if (trailer.GetInt(key, 0) > 0)
            return true;
    }
    return false;
}

// Gives null when no user is active, when the index lies past the local users, or when the entry
// itself holds no user, so callers must be ready for null.
CNSUser* ActiveNSUser(const CQorUser& user)
{
    const std::vector<SQorLocalUser>& locals = user.GetLocalUsers();
    const i64 active = user.GetActiveUser();
    return active >= 0 && static_cast<u64>(active) < locals.size() ? locals[static_cast<u64>(active)].user : nullptr;
}
} // namespace

// Advances m_randomState and returns its scrambled upper half. The state must not be zero: the
// three shift steps map zero to zero, and each later draw would then be 0.
u32 CQorLobbyScreen::NextRandom()
{
    // xorshift64*: the high 32 bits of each step.
    m_randomState ^= m_randomState >> 12;
    m_randomState ^= m_randomState << 25;
    m_randomState ^= m_randomState >> 27;
    return static_cast<u32>((m_randomState * 0x2545F4914F6CDD1Dull) >> 32);
}

// ---- The match ----

bool CQorLobbyScreen::CreateClient()
{
    // A second call with a client already made changes nothing and reports true; without a match
    // object the answer is false.
    if (m_match == nullptr || m_match->HasClient())
        return m_match != nullptr && m_match->HasClient();
    SQorLobbyClientRequest request;
    const u64 locals = m_user->GetLocalUsers().size();
    if (m_presentation && locals >= 2 && locals <= 4)
    {
        // Indexed by the number of local users less two: two users take layout 7, three take 9 and
        // four take 8. The range test on locals keeps the index within the table, so both must
        // change together.
        static const u32 s_layouts[] = {7, 9, 8};
        request.viewportLayout = s_layouts[locals - 2];
        request.debugViewports = static_cast<u32>(locals);
        request.viewportMode = -1;
    }
    else
    {
        request.viewportLayout = 0;
        request.debugViewports = 1;
        request.viewportMode = 1;
    }
    request.offlineMatch = (m_user->GetFlags() & kQorFlagSpawnedOffline) != 0;
    const CJson* lobby = m_user->GetScreens().Find(kQorLobbyScreenName);
    if (lobby != nullptr)
    {
        request.platform = lobby->GetSymbol("platform[0]", CSymbol64()).Value();
        request.gameType = lobby->GetSymbol("gametype[0]", CSymbol64()).Value();
    }
    // Done before the client is asked for, so a failed creation still leaves the lobby without its
    // replay viewer and with the preview marked for shutdown.
    DestroyViewer();
    // The match's scene takes the screen: the preview's load stops and the preview goes.
    if (m_preview != nullptr)
        m_flags |= kFlagPreviewShutdown;
    if (!m_match->CreateClient(request))
        return false;
    // Set only once the client exists. viewportMode is 1 on the single-view path and -1 on the
    // split-screen path, so split screen leaves this false; EndMatch sets it back to false.
    m_user->GetScreens().SetBool("ingame", "replenabled", request.viewportMode == 1);
    return m_match->HasClient();
}

// Needs a client from CreateClient and returns false without one. It replaces the previous
// recorder, hooks the new one to the match and then moves the screen to kMatchRunning.
bool CQorLobbyScreen::StartMatch()
{
    if (m_match == nullptr || !m_match->HasClient())
        return false;
    StartRecorder();
    // The pointer may be null, since StartRecorder leaves no recorder for an offline match without
    // a lobby or when the match offers no replay source. The match still starts in that case.
    m_match->AttachRecorder(m_recorder.get());
    if (m_recorder != nullptr)
    {
        m_recorder->BeginRecording();
        const CJson* config = m_user->GetConfig();
        m_recorder->minFrameDelay =
            config != nullptr ? static_cast<f32>(config->GetReal("recorder|min_frame_delay", 0.0)) : 0.0f;
    }
    m_flags |= kFlagMatchRunning;
    m_state = kMatchRunning;
    return true;
}

// Tears the match down but keeps the recorder object: after the return to the lobby,
// UpdateReplayPanel opens its clips and PressSaveReplay can still save them.
void CQorLobbyScreen::EndMatch()
{
    if (m_match == nullptr || !m_match->HasClient())
        return;
    m_flags &= ~kFlagAwardsSeen;
    m_user->GetScreens().SetBool("ingame", "replenabled", false);
    // The match lets go of the recorder before the client is destroyed, and recording stops after
    // that. The order keeps the match from holding a recorder pointer while its client comes down.
    m_match->AttachRecorder(nullptr);
    m_match->DestroyClient();
    if (m_recorder != nullptr)
        m_recorder->StopRecording();
    ReturnToLobby();
}

// Clears the start phase and running bits together, so a later start begins from a clean phase.
void CQorLobbyScreen::ReturnToLobby()
{
    m_flags &= ~(kStartPhaseMask | kFlagMatchRunning);
    // Other states are left as they are, so calling this while the screen is in some different
    // state does not pull it back into the lobby.
    if (m_state == kMatchRunning)
        m_state = kInLobby;
    if (m_user->GetScreens().Exists("lobby_find") && m_user->GetScreens().Exists(kQorLobbyScreenName))
        FillLobbySettings(true);
}

// ---- The recorder and the saved replay ----

void CQorLobbyScreen::StartRecorder()
{
    // Comes first because it closes the old viewer and waits for a save still under way. Only then
    // are the save bits cleared, which lets the new match's replay be saved in its turn.
    DestroyRecorder();
    m_flags &= ~kSaveStateMask;
    char name[64];
    // The counter is taken as the number of matches before this one, so a counter of 0 names the
    // replay "Game #1". The name is kept even when no recorder is made.
    std::snprintf(name, sizeof(name), "Game #%u", GetMatchCounter() + 1);
    m_replayName = name;
    // Every match with a recordable client is recorded, presented or synthetic; a lobby-less offline match is not.
    if (m_match == nullptr || IsOfflineWithoutLobby())
        return;
    // The recorder is built on the match's own source, so a match that gives none leaves
    // m_recorder empty, as DestroyRecorder left it.
    if (IQorReplaySource* source = m_match->GetReplaySource())
        m_recorder = std::make_unique<CQorRecorder>(source);
}

// A saved replay's job: it owns the recorder. Whoever claims it (state 0 to 1: a kernel worker, or the lobby screen
// waiting for it) runs the body (2) and marks it done (3); a refused or failed save is 4.
struct CQorLobbyScreen::SSaveJob
{
    std::unique_ptr<CQorRecorder> recorder;
    std::string path;
    std::string name;
    std::atomic<u32> state{0};
    // Nonzero while the spawned task is outstanding. WaitForSaveJob waits on it before freeing
    // this record, because the task holds a bare pointer to it.
    std::atomic<u64> sync{0};
    std::atomic<i32> cursor{0};

    static constexpr u32 kQueued = 0;
    static constexpr u32 kClaimed = 1;
    static constexpr u32 kRunning = 2;
    static constexpr u32 kDone = 3;
    static constexpr u32 kFailed = 4;

    // Runs the save when this caller claims the job; false when another party had claimed it.
    bool Run()
    {
        // The exchange overwrites this with the state it found when it fails, so it must be a
        // local and not the constant. Of two callers racing here, one moves 0 to 1 and runs the
        // save; the other gets false.
        u32 expected = kQueued;
        if (!state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel))
            return false;
        state.store(kRunning, std::memory_order_release);
        ErrCode error = recorder->SaveAs(path.c_str(), name.c_str());
        // The recorder is destroyed before the final state is stored, so a thread that reads kDone
        // or kFailed with acquire also sees the recorder gone. A failed save drops the recording
        // too.
        recorder.reset();
        if (error != kOk)
        {
            (void)ReportError(error, kLogWarning);
            ReleaseError(&error);
            // A failed save still returns true: the result says that this caller ran the job,
            // while the state says how it ended.
            state.store(kFailed, std::memory_order_release);
            return true;
        }
        state.store(kDone, std::memory_order_release);
        return true;
    }
};

// Ends everything that depends on the recording, in order: the viewer, then a pending save, then a
// recorder not yet handed to a save job.
void CQorLobbyScreen::DestroyRecorder()
{
    // The viewer reads through the recorder's capture file: it goes first.
    DestroyViewer();
    (void)WaitForSaveJob();
    m_recorder.reset();
}

// Writes the finished recording to a viewable file and opens a viewer on it. Nothing is opened
// when there is no recorder, no clip has frames, or the write fails; by then the preview and any
// older viewer are already gone.
void CQorLobbyScreen::OpenRecordedMatch()
{
    DestroyPreview();
    DestroyViewer();
    if (m_recorder == nullptr || !HasRecordedClips(m_recorder->GetTrailer()))
        return;
    FileHandle handle = 0;
    char path[kSysPathCapacity] = {};
    ErrCode error = m_recorder->SaveForViewing(&handle, path);
    if (error != kOk)
    {
        (void)ReportError(error, kLogWarning);
        ReleaseError(&error);
        return;
    }
    const CJson& trailer = m_recorder->GetTrailer();
    LogLevel(kLogInfo, "Recorded \"%s\": %llu clips, %lld frames in the first, opened in the lobby's viewer",
             m_replayName.c_str(), static_cast<unsigned long long>(trailer.GetCount("clips")),
             static_cast<long long>(trailer.GetInt("clips[0]|frames", 0)));
    // The viewer is given the handle and path that SaveForViewing filled in, so it can be built
    // only after that call succeeded.
    m_viewer = std::make_unique<CQorViewer>(handle, path, 0);
    // The camera depends on how the states are ordered: values above kLeaving get the epic camera,
    // while kLeaving and those below follow the primary slot with the recorded camera. Reordering
    // the states would change this choice.
    if (m_state > kLeaving)
        m_viewer->SetEpicCamera();
    else
    {
        m_viewer->SetPendingFocus(GetPrimarySlot());
        m_viewer->SetRecordedCamera();
    }
    // Marks the panel busy and sets the clip to -1, which makes FillClipInfo write the clip's
    // details once the viewer is ready.
    ResetReplayUi(true);
}

void CQorLobbyScreen::DestroyViewer()
{
    // The control is cleared before the viewer is destroyed, and even when there is none, so it is
    // never left pointing at a deleted viewer.
    m_viewerControl.SetViewer(nullptr);
    if (m_viewer == nullptr)
        return;
    ResetReplayUi(false);
    m_viewer.reset();
}

IQorReplayViewerControl* CQorLobbyScreen::GetViewer()
{
    // The control is pointed at the current viewer on each call, since viewers are replaced as
    // recordings are opened. Callers get the shared control object, or null when nothing is open.
    m_viewerControl.SetViewer(m_viewer.get());
    return m_viewer != nullptr ? &m_viewerControl : nullptr;
}

// Puts the replay values back to their start. The clip value of -1 is the signal that FillClipInfo
// tests, so each new viewer has its clip details written afresh.
void CQorLobbyScreen::ResetReplayUi(bool busy)
{
    CQorScreenValues& screens = m_user->GetScreens();
    screens.SetBool(kQorLobbyScreenName, "replay|mode", false);
    screens.SetBool(kQorLobbyScreenName, "replay|busy", busy);
    screens.SetBool(kQorLobbyScreenName, "replay|sync", false);
    screens.SetInt(kQorLobbyScreenName, "replay|clip", -1);
}

// Runs the panel step by step over several updates: it opens a viewer when clips exist, shows busy
// until the requested clip is loaded, then exchanges the time with the screen and draws the
// overlay.
void CQorLobbyScreen::UpdateReplayPanel()
{
    CJson* lobby = m_user->GetScreens().Find(kQorLobbyScreenName);
    if (lobby == nullptr)
        return;
    if (m_viewer == nullptr)
    {
        if (m_recorder != nullptr && HasRecordedClips(m_recorder->GetTrailer()))
            OpenRecordedMatch();
        // Returns even when a viewer was just opened; its readiness is looked at on the next
        // update.
        return;
    }
    // A clip change counts as loading until the current clip equals the requested one. Times and
    // names read before that would belong to the old clip.
    if (!m_viewer->IsReady() || m_viewer->currentClip != m_viewer->requestedClip)
    {
        (void)lobby->SetBool("replay|busy", 1);
        return;
    }
    (void)lobby->SetBool("replay|busy", 0);
    FillClipInfo();
    const f32 start = m_viewer->GetClipStart();
    const f32 end = m_viewer->GetClipEnd();
    // While the user scrubs, the time flows from the screen to the viewer; otherwise it flows from
    // the viewer to the screen. Doing both in one update would overwrite the user's drag.
    if (lobby->GetBool("replay|scrubbing", 0) != 0)
    {
        // The scrub target, kept within the clip.
        const f32 target = static_cast<f32>(lobby->GetReal("replay|cliptime", start));
        // In a clip running from 10 to 40, a target of 55 sets the time to 40 and a target of 3
        // sets it to 10. The clock text counts from the clip's start, so time 25 is shown as 15
        // seconds.
        m_viewer->viewerFlags |= CQorViewer::kTimeSet;
        m_viewer->SetTime(std::clamp(target, start, end));
    }
    else
        (void)lobby->SetReal("replay|cliptime", m_viewer->GetClampedTime());
    (void)lobby->SetString("replay|cliptime_", FormatClock(m_viewer->GetClampedTime() - start).c_str());
    (void)lobby->SetInt("replay|focusedplayer", m_viewer->focusPlayer);
    // The overlays over the lobby: the input display only in replay mode, riding at the screen's offset.
    const u64 flags = m_viewer->viewerFlags;
    // The input display bit is cleared just for this draw. The copy in flags restores it
    // afterwards, so the user's choice survives while replay mode is off.
    if (lobby->GetBool("replay|mode", 0) == 0)
        m_viewer->viewerFlags &= ~CQorViewer::kInputs;
    m_viewer->DrawOverlay(-ReadJsonNumber(lobby, "replay|input_panel_offset", 0.0f));
    // Only the input bit is taken from the saved copy; the other bits keep what they hold after
    // the draw.
    m_viewer->viewerFlags = (m_viewer->viewerFlags & ~CQorViewer::kInputs) | (flags & CQorViewer::kInputs);
}

void CQorLobbyScreen::FillClipInfo()
{
    CJson* lobby = m_user->GetScreens().Find(kQorLobbyScreenName);
    // Any clip value other than -1 means the details are already written, so this is cheap to call
    // on each update. A clip change shows new details only after something sets the value to -1
    // again.
    if (lobby == nullptr || lobby->GetInt("replay|clip", -1) != -1)
        return;
    (void)lobby->SetBool("replay|sync", 0);
    (void)lobby->SetInt("replay|clip", m_viewer->currentClip);
    (void)lobby->SetNull("replay|clipnames|names");
    const CJson& info = m_viewer->GetRecording().GetInfo();
    char key[64];
    // The old list was set to null just above, so names from a recording with more clips do not
    // linger behind a shorter list.
    for (u64 i = 0; i < m_viewer->GetClipCount(); ++i)
    {
        std::snprintf(key, sizeof(key), "clips[%llu]|name", static_cast<unsigned long long>(i));
        const char* name = info.GetString(key, "");
        std::snprintf(key, sizeof(key), "replay|clipnames|names[%llu]", static_cast<unsigned long long>(i));
        (void)lobby->SetString(key, name);
    }
    const f32 start = m_viewer->GetClipStart();
    const f32 end = m_viewer->GetClipEnd();
    (void)lobby->SetReal("replay|clipstart", start);
    (void)lobby->SetReal("replay|clipend", end);
    (void)lobby->SetString("replay|clipstart_", FormatClock(start).c_str());
    (void)lobby->SetString("replay|clipend_", FormatClock(end).c_str());
    // Writes a name and an alliance for eight player places of the current clip, filled or not, so
    // values from an earlier clip are overwritten.
    for (u64 p = 0; p < 8; ++p)
    {
        char name[32];
        m_viewer->ReadPlayerName(m_viewer->currentClip, p, name);
        std::snprintf(key, sizeof(key), "replay|players[%llu]|name", static_cast<unsigned long long>(p));
        (void)lobby->SetString(key, name);
        std::snprintf(key, sizeof(key), "replay|players[%llu]|aid", static_cast<unsigned long long>(p));
        (void)lobby->SetInt(key, m_viewer->ReadPlayerAlliance(m_viewer->currentClip, p));
    }
}

// Finishes the save, if there is one, and frees its record. True means the replay was written or
// there was nothing to wait for; false means the save failed or was refused.
bool CQorLobbyScreen::WaitForSaveJob()
{
    if (m_saveJob == nullptr)
        return true;
    // Run it here when no worker has claimed it; otherwise wait for the worker's job to end.
    (void)m_saveJob->Run();
    // Needed even when the line above ran the save here: the spawned task may still be queued, and
    // it will touch the record when it wakes to find the job claimed. Freeing the record earlier
    // would leave it a dangling pointer.
    if (m_saveJob->sync.load(std::memory_order_acquire) != 0)
        NPhDispatchDetail::WaitForJobs(NPhDispatchDetail::UsableScheduler(GetTaskScheduler()), &m_saveJob->sync,
                                       "<sync>");
    const bool saved = m_saveJob->state.load(std::memory_order_acquire) == SSaveJob::kDone;
    m_saveJob.reset();
    return saved;
}

// Takes a press only while the save state is 0, so repeated presses during a save, or after one,
// do nothing until the state is cleared, as StartRecorder does for a new match.
void CQorLobbyScreen::PressSaveReplay()
{
    if (m_recorder != nullptr && GetSaveState() == 0)
        m_flags = (m_flags & ~kSaveStateMask) | (1u << kSaveStateShift);
}

void CQorLobbyScreen::UpdateSavePanel()
{
    // State 1 is a fresh press, 2 means the next update saves, and 3 means SaveReplay has handed
    // the recorder over. The step from 1 to 2 leaves one update between the press and the work,
    // which may run on this thread.
    const u32 state = GetSaveState();
    if (state == 1)
        m_flags = (m_flags & ~kSaveStateMask) | (2u << kSaveStateShift);
    else if (state == 2)
        (void)SaveReplay();
}

// Names the match, builds the destination path and gives the recorder to a job. True means the
// save ran or was queued, not that the file was written; WaitForSaveJob reports that.
bool CQorLobbyScreen::SaveReplay()
{
    if (m_recorder == nullptr)
        return false;
    (void)WaitForSaveJob();
    // The viewer reads through the recorder's capture file, which the save job closes with the recorder.
    DestroyViewer();
    // The names of the match's game type and platform from the game's data table, cut to 32 characters.
    std::string gameTypeName = "<invalid game type>";
    std::string platformName = "<invalid platform>";
    if (IQorGameData* data = GetQorGameData())
    {
        char path[96];
        std::snprintf(path, sizeof(path), "gametypes|#%llu|name",
                      static_cast<unsigned long long>(m_matchGameType.Value()));
        const char* name = data->GetString(path);
        // With the game data present but the entry absent, the name becomes empty; the "invalid"
        // texts remain only when there is no game data at all.
        gameTypeName = name != nullptr ? name : "";
        std::snprintf(path, sizeof(path), "platforms|#%llu|name",
                      static_cast<unsigned long long>(m_matchPlatform.Value()));
        name = data->GetString(path);
        platformName = name != nullptr ? name : "";
    }
    // The smaller of the two sizes is used because resizing a 10-character name straight to 32
    // would pad it with null characters. The cut counts bytes.
    gameTypeName.resize(std::min<u64>(gameTypeName.size(), 32));
    platformName.resize(std::min<u64>(platformName.size(), 32));
    m_recorder->WriteMatchStats(m_matchDate.c_str(), m_matchTime.c_str(), gameTypeName.c_str(), platformName.c_str());
    const std::string file = MakeReplayFileName(m_matchDate.c_str(), m_matchTime.c_str());
    std::string folder;
    const std::vector<SQorLocalUser>& locals = m_user->GetLocalUsers();
    const i64 active = m_user->GetActiveUser();
    if (active >= 0 && static_cast<u64>(active) < locals.size())
    {
        const SQorLocalUser& local = locals[static_cast<u64>(active)];
        folder = MakeReplayFolderName(local.user != nullptr ? local.user->GetOnlineID() : nullptr, local.id.account);
    }
    else
        folder = MakeReplayFolderName(nullptr, -1);
    // A backslash is added only where no separator ends the folder: "replays" gains one,
    // "replays/" stays as it is, and an empty folder stays empty.
    std::string base = m_replaysFolder;
    if (!base.empty() && base.back() != '\\' && base.back() != '/' && base.back() != '|')
        base += '\\';
    const std::string path = MakeReplayDestination(base.c_str(), folder.c_str(), file.c_str());
    // The save job owns the recorder from here.
    auto job = std::make_shared<SSaveJob>();
    job->recorder = std::move(m_recorder);
    job->path = path;
    job->name = m_replayName;
    // State 3 is set before the job starts, so UpdateSavePanel does not call SaveReplay again on
    // its next update.
    m_flags = (m_flags & ~kSaveStateMask) | (3u << kSaveStateShift);
    m_lastSavePath = path;
    CTaskScheduler* scheduler = NPhDispatchDetail::UsableScheduler(GetTaskScheduler());
    SSaveJob* record = job.get();
    // The member takes ownership before the task is spawned, because the task captures only the
    // bare record pointer. The record has to stay in m_saveJob until WaitForSaveJob has seen the
    // task end.
    m_saveJob = std::move(job);
    if (scheduler == nullptr)
    {
        // No kernel runs: the save runs here.
        (void)record->Run();
        return true;
    }
    if (QorSpawnJobs(
            scheduler, [record](u32) { (void)record->Run(); }, &record->sync, &record->cursor, 1, 1, "<task>") == 0)
    {
        // A refused job: the recorder is deleted unsaved.
        record->recorder.reset();
        record->state.store(SSaveJob::kFailed, std::memory_order_release);
        return false;
    }
    return true;
}

// ---- The next platform ----

void CQorLobbyScreen::ChooseNextPlatform(const CJson* gameData)
{
    if (m_lobby == nullptr)
        return;
    CSymbol64 platform;
    CSymbol64 gameType;
    // An open lobby keeps this game type and always draws the platform. A closed lobby may name
    // both itself, and reaches the draw only when it has no platform set.
    const CSymbol64 cachedGameType = m_lobby->GetSettingSymbol(ZYR_SYM("gametype"));
    if (m_lobby->GetSettingInteger(ZYR_SYM("options|closedlobby")) != 0)
    {
        platform = m_lobby->ReadSettingSymbol("platform", CSymbol64());
        if (platform.IsEmpty())
            platform = m_lobby->GetSettingSymbol(ZYR_SYM("platform"));
        gameType = m_lobby->ReadSettingSymbol("gametype", CSymbol64());
        if (gameType.IsEmpty())
            gameType = cachedGameType;
    }
    else
        gameType = cachedGameType;
    if (platform.IsEmpty() && gameData != nullptr)
    {
        // Platforms marked "dev" join the draw only when the lobby's develop mode is on.
        const bool develop = m_lobby->GetSettingInteger(ZYR_SYM("develop|dmode")) != 0;
        std::vector<CSymbol64> candidates;
        char key[160];
        for (void* it = gameData->IterateMembers("platforms", nullptr); it != nullptr;
             it = gameData->IterateMembers("platforms", it))
        {
            const char* name = CJson::GetMemberKey(it);
            // Members whose key does not parse to a platform symbol are skipped.
            const CSymbol64 symbol = ParsePlatformKey(name);
            if (symbol.IsEmpty())
                continue;
            std::snprintf(key, sizeof(key), "platforms|%s|dev", name);
            if (!develop && gameData->GetBool(key, 0) != 0)
                continue;
            std::snprintf(key, sizeof(key), "platforms|%s|gametypes", name);
            const u64 count = gameData->GetCount(key);
            for (u64 j = 0; j < count; ++j)
            {
                std::snprintf(key, sizeof(key), "platforms|%s|gametypes[%llu]", name, static_cast<unsigned long long>(j));
                if (gameData->GetSymbol(key, CSymbol64()) == gameType)
                {
                    candidates.push_back(symbol);
                    // One matching game type is enough, and stopping here puts a platform in the
                    // list once even if its list repeats the type, which keeps the draw from
                    // favouring it.
                    break;
                }
            }
        }
        if (!candidates.empty())
        {
            // Read before the setting is overwritten below, so the pick knows which platform was
            // set last. The picker draws its numbers from this screen's NextRandom through the
            // self pointer.
            const CSymbol64 previous = m_lobby->ReadSettingSymbol("platform", CSymbol64());
            platform = PickNextPlatform(
                candidates, previous, [](void* self) { return static_cast<CQorLobbyScreen*>(self)->NextRandom(); }, this);
        }
    }
    // Written even when empty: with no candidate for the game type, the lobby's platform setting
    // becomes empty.
    m_lobby->SetSettingSymbol("platform", platform);
    m_lobby->SetSettingSymbol("gametype", gameType);
}

// ---- Bots ----

void CQorLobbyScreen::AddDummy()
{
    if (m_lobby == nullptr || m_lobby->GetSettingInteger(ZYR_SYM("options|closedlobby")) == 0 || !m_lobby->IsOwner())
        return;
    // Marks the request as pending before it is sent. In an offline match without a lobby,
    // OnAddEntrantAccepted moves the mark on to accepted.
    m_flags = (m_flags & ~kBotRequestMask) | (kBotRequested << kBotRequestShift);
    m_lobby->AddEntrant(ActiveNSUser(*m_user));
}

// Sends one request for each empty slot and returns the number of requests. The bots do not exist
// yet at that point; each is set up when OnAddEntrantAccepted gets the host's answer.
u64 CQorLobbyScreen::FillBots()
{
    if (m_lobby == nullptr || !m_lobby->IsOwner())
        return 0;
    u64 sent = 0;
    for (u64 i = 0; i < kSlotRecords && i < m_lobby->GetSlotCount(); ++i)
        if (!m_lobby->IsSlotOccupied(i))
        {
            m_lobby->AddEntrant(ActiveNSUser(*m_user));
            ++sent;
        }
    return sent;
}

u64 CQorLobbyScreen::RemoveBots()
{
    if (m_lobby == nullptr || !m_lobby->IsOwner())
        return 0;
    u64 asked = 0;
    // Real players stay, since a slot is removed only if it is occupied and its "bot" value is
    // set. The result counts removals asked for.
    for (u64 i = 0; i < kSlotRecords; ++i)
        if (m_lobby->IsSlotOccupied(i) && m_lobby->GetEntrantBool(i, "bot", 0) != 0)
        {
            m_lobby->SmiteEntrant(i);
            ++asked;
        }
    return asked;
}

void CQorLobbyScreen::OnAddEntrantAccepted(const SBroadcastEnvelope& e)
{
    // Only the lobby's host may grant a slot; an answer from any other peer is ignored.
    if (m_lobby == nullptr || e.sender != m_lobby->GetHostPeer())
        return;
    u64 slot = 0;
    // The slot number is copied out of the message's bytes, which need not be aligned for a u64,
    // and is checked against the slot count before use.
    std::memcpy(&slot, e.fixed, sizeof(slot));
    if (slot >= m_lobby->GetSlotCount())
        return;
    std::string form;
    i64 botClass = 0;
    if (IsOfflineWithoutLobby())
    {
        m_flags = (m_flags & ~kBotRequestMask) | (kBotAccepted << kBotRequestShift);
        CJson& offline = m_user->GetOfflineMatchSettings();
        char key[48];
        // Bots take the "dummies" entries in the order they are accepted, and the entry picks both
        // loadout and class. If dummies[0] holds 3, the first bot gets loadout[3] and classes[3].
        std::snprintf(key, sizeof(key), "dummies[%llu]", static_cast<unsigned long long>(m_botsAdded));
        const i64 entry = offline.GetInt(key, 0);
        std::snprintf(key, sizeof(key), "loadout[%lld]", static_cast<long long>(entry));
        form = SubtreeText(&offline, key);
        std::snprintf(key, sizeof(key), "classes[%lld]", static_cast<long long>(entry));
        botClass = offline.GetInt(key, 0);
    }
    else
    {
        // With no loadouts the bot's form text stays empty; the class draw is the same either way.
        const u32 r = NextRandom();
        if (!m_botLoadouts.empty())
            form = m_botLoadouts[ScaleRandom(r, m_botLoadouts.size())];
        botClass = static_cast<i64>(ScaleRandom(NextRandom(), 5));
    }
    m_lobby->SetEntrantBool(slot, "bot", true);
    m_lobby->SetEntrantBool(slot, "guest", true);
    m_lobby->SetEntrantString(slot, "bot_lform", form.c_str());
    m_lobby->SetEntrantBool(slot, "readytoplay", true);
    m_lobby->SetEntrantInteger(slot, "bot_class", botClass);
    // Raised after the lookup and before the name, so the first bot reads entry 0 but is called
    // "Dummy 1".
    ++m_botsAdded;
    char name[32];
    std::snprintf(name, sizeof(name), "Dummy %llu", static_cast<unsigned long long>(m_botsAdded));
    m_lobby->SetEntrantName(slot, name);
}

// ---- Voice ----

bool CQorLobbyScreen::IsSlotMuted(i64 lobbySlot) const
{
    if (lobbySlot < 0 || static_cast<u64>(lobbySlot) >= kSlotRecords)
        return false;
    // Lobby slots reach their records through m_slotOrder, so the mute belongs to the record and
    // not to the position. A slot out of range reads as not muted.
    return (m_slots[m_slotOrder[static_cast<u64>(lobbySlot)]]->flags & SQorLobbySlotRecord::kMuted) != 0;
}

void CQorLobbyScreen::SetSlotMuted(i64 lobbySlot, bool muted)
{
    if (lobbySlot < 0 || static_cast<u64>(lobbySlot) >= kSlotRecords)
        return;
    SQorLobbySlotRecord* slot = m_slots[m_slotOrder[static_cast<u64>(lobbySlot)]].get();
    slot->flags = muted ? (slot->flags | SQorLobbySlotRecord::kMuted) : (slot->flags & ~SQorLobbySlotRecord::kMuted);
}

void CQorLobbyScreen::ToggleSlotMuted(i64 lobbySlot)
{
    SetSlotMuted(lobbySlot, !IsSlotMuted(lobbySlot));
}

i64 CQorLobbyScreen::GetVoiceMode() const
{
    const CJson* settings = m_user->GetUserSettings();
    // The user settings supply the default, and the active user's profile wins when it holds the
    // value. Without settings or a user the mode is 0.
    const i64 fallback = settings != nullptr ? settings->GetInt("options|audio|voicemode", 0) : 0;
    const std::vector<SQorLocalUser>& locals = m_user->GetLocalUsers();
    const i64 active = m_user->GetActiveUser();
    if (active >= 0 && static_cast<u64>(active) < locals.size() && locals[static_cast<u64>(active)].user != nullptr)
        return locals[static_cast<u64>(active)].user->GetProfileInteger("options|audio|voicemode", fallback);
    return fallback;
}

bool CQorLobbyScreen::IsInGame() const
{
    return m_match != nullptr && m_match->HasClient() && m_match->GetPhase() == 5;
}

bool CQorLobbyScreen::IsPushActionHeld(u32 action) const
{
    const CSymbol64 key(static_cast<u64>(action));
    // Looks at the local slots alone, since remote entrants have no devices here. The absolute
    // value lets an axis pushed in the negative direction count as a press.
    for (u64 i = 0; i < kSlotRecords; ++i)
        if (IsLobbySlotLocal(i) && std::fabs(m_slots[m_slotOrder[i]]->actions.GetValue(key)) >= kInputPressThreshold)
            return true;
    return false;
}

bool CQorLobbyScreen::IsVoiceMuted() const
{
    // One local player holding a mute key silences voice for the whole screen. The second key
    // depends on whether a match is in play, so the lobby key has no effect in game.
    if (IsPushActionHeld(kPushToMuteAll) || IsPushActionHeld(IsInGame() ? kPushToMuteAllInGame : kPushToMuteAllInLobby))
        return true;
    // The voice volume of the sound player the emitters play on, else the one set here.
    CSoundPlayer* player = m_slots[0]->emitter != nullptr ? m_slots[0]->emitter->GetPlayer() : nullptr;
    const f32 volume = player != nullptr ? player->GetVoiceVolume() : m_voiceVolume;
    return GetVoiceMode() == kQorVoiceOff || volume <= 0.0f;
}

bool CQorLobbyScreen::IsTalking(u64 lobbySlot) const
{
    if (lobbySlot >= kSlotRecords || !IsLobbySlotLocal(lobbySlot))
        return false;
    const CInputActionMap& actions = m_slots[m_slotOrder[lobbySlot]]->actions;
    const auto pressed = [&](u32 action)
    { return std::fabs(actions.GetValue(CSymbol64(static_cast<u64>(action)))) >= kInputPressThreshold; };
    SQorTalkInput input;
    input.voiceMode = GetVoiceMode();
    input.pushToTalk = pressed(kPushToTalk);
    // The general push-to-talk key works everywhere; the second key is the in-game or the lobby
    // one. IsTalkingMode then weighs both against the voice mode.
    input.pushToTalkVariant = pressed(IsInGame() ? kPushToTalkInGame : kPushToTalkInLobby);
    return IsTalkingMode(input);
}

u32 CQorLobbyScreen::GetAudibleMask() const
{
    bool muted[8];
    bool occupied[8];
    bool local[8];
    for (u64 i = 0; i < kSlotRecords; ++i)
    {
        muted[i] = IsSlotMuted(static_cast<i64>(i));
        occupied[i] = !IsLobbySlotFree(i);
        // Fills one entry per lobby slot, so index and bit number mean the same slot when
        // UpdateVoice publishes the mask and SendLocalVoice reads it.
        local[i] = IsLobbySlotLocal(i);
    }
    return ComputeAudibleMask(IsVoiceMuted(), muted, occupied, local);
}

u64 CQorLobbyScreen::FeedVoice(u64 lobbySlot, void* out, u64 frames)
{
    SQorLobbySlotRecord* slot = GetSlot(lobbySlot);
    return slot != nullptr ? slot->samples.Feed(out, frames) : 0;
}

void CQorLobbyScreen::SetInChat(u64 lobbySlot)
{
    // The screen lists players by their own slot numbers, so the lobby slot is translated first; a
    // slot with no player is ignored.
    const i64 player = LobbySlotToPlayerSlot(m_lobby, static_cast<i64>(lobbySlot));
    if (player < 0)
        return;
    char key[32];
    std::snprintf(key, sizeof(key), "invchat[%lld]", static_cast<long long>(player));
    m_user->GetScreens().SetBool(kQorLobbyScreenName, key, true);
}

void CQorLobbyScreen::SendLocalVoice()
{
    void* module = m_user->GetProviderModule();
    if (module == nullptr || m_lobby == nullptr)
        return;
    const u64 available = CNSProvider::AudioDataAvailable(module);
    if (available == 0)
        return;
    std::vector<u8> data(available);
    const u64 read = CNSProvider::AudioRead(module, data.data(), data.size());
    const i64 slot = GetPrimarySlot();
    // The data is read before this check, so a block that arrives while there is no valid primary
    // slot is dropped.
    if (read == 0 || slot < 0 || static_cast<u64>(slot) >= kSlotRecords)
        return;
    u32 audience = 0;
    // Turns the listeners' masks round: each entrant's "voiceaudible" says whom it hears. With the
    // speaker in slot 2, an entrant in slot 5 whose mask has bit 2 set adds bit 5, or 32, to the
    // audience.
    for (u64 i = 0; i < kSlotRecords; ++i)
        if ((m_lobby->GetEntrantInteger(i, "voiceaudible", 0) & (1ll << slot)) != 0)
            audience |= 1u << i;
    m_lobby->SendVoice(static_cast<i32>(slot), data.data(), read, audience);
    SetInChat(static_cast<u64>(slot));
}

i64 CQorLobbyScreen::GetVoiceInput(u64 lobbySlot)
{
    SQorLobbySlotRecord* slot = GetSlot(lobbySlot);
    return slot != nullptr ? slot->voiceInput : -1;
}

// Turning this on prepares the input registry and the emitters. Turning it off keeps the emitters
// and stops UpdateVoice from publishing audible masks.
void CQorLobbyScreen::SetPresentation(bool on)
{
    m_presentation = on;
    if (!on)
        return;
    if (m_voiceInputs == nullptr)
        m_voiceInputs = GetAuralAudioInputRegistry();
    CreateVoiceEmitters(nullptr);
}

void CQorLobbyScreen::CreateVoiceEmitters(CSoundPlayer* player)
{
    if (player == nullptr)
        player = GetCurrentSoundPlayer();
    CFactoryRegistry* registry = GetFactoryRegistry();
    if (player == nullptr || registry == nullptr)
        return;
    const CJson* settings = m_user->GetUserSettings();
    const f32 volume =
        std::clamp(settings != nullptr ? static_cast<f32>(settings->GetReal("audio|volume|voice", 1.0)) : 1.0f, 0.0f,
                   1.0f);
    for (const std::unique_ptr<SQorLobbySlotRecord>& slot : m_slots)
    {
        // Slots that already have an emitter are passed over, so this can be called again after a
        // failure and goes on with the slots still lacking one.
        if (slot->emitter != nullptr)
            continue;
        CPresence* made = registry->Create(CNode3D::kTypeSymbol, CSoundEmitter::kTypeSymbol);
        // The presence is checked against the emitter type before the cast below. On failure the
        // remaining slots are left without emitters, and voice playback for them stays off.
        if (made == nullptr || !made->IsKindOf(CNode3D::kTypeSymbol, CSoundEmitter::kTypeSymbol))
        {
            if (made != nullptr)
                DestroyPresence(made);
            ErrCode error = ZYR_RAISE(kCodeError, "lobby: a voice emitter could not be made");
            (void)ReportError(error, kLogError);
            ReleaseError(&error);
            return;
        }
        slot->emitter = static_cast<CSoundEmitter*>(made);
        // The handle is kept beside the pointer so that StopAllVoice can tell whether the emitter
        // is still alive before it destroys it.
        slot->emitterHandle = slot->emitter->GetHandle();
        slot->emitter->SetOwner(player, nullptr);
        slot->emitter->Setup(nullptr, 0, -1);
        (void)slot->emitter->SetParameter(kSoundVoiceVolume, volume, 0.0f);
        // A slot set up before it had an emitter is set up again at the next update, now with playback.
        StopVoice(slot.get());
    }
}

void CQorLobbyScreen::SetUpPlayback(SQorLobbySlotRecord* slot, const SNSOnlineId& id)
{
    // The same entrant means playback is already set up, so calling this on each update costs
    // little.
    if (slot->entrant == id)
        return;
    StopVoice(slot);
    // Stored even when there is no emitter, so the next update does not try again.
    // CreateVoiceEmitters calls StopVoice, which clears the entrant and lets the setup run in
    // full.
    slot->entrant = id;
    if (slot->emitter == nullptr)
        return;
    // A new entrant starts unmuted; otherwise it would inherit the mute set on whoever held this
    // record before.
    slot->flags &= ~SQorLobbySlotRecord::kMuted;
    const CJson* config = m_user->GetConfig();
    const u32 event = config != nullptr ? ReadSoundSymbol(*config, "events|lobby|vchat|begin|sound") : 0;
    SSoundEntry* entry = event != 0 ? slot->emitter->CreateSound(event, 0) : nullptr;
    if (entry == nullptr)
        return;
    slot->playing = entry;
    (void)entry->object->Start(0.0f, 0, 0, 0);
    const u32 playing = entry->object->GetPlayingId();
    // Both 0 and the all-ones value mean there is no usable playing id. The sound stays in
    // slot->playing so StopVoice can release it, but no voice input is registered.
    if (playing == 0 || playing == ~0u)
        return;
    slot->voiceInput = static_cast<i64>(playing);
    RegisterVoiceInput(m_voiceInputs, playing, &slot->samples, m_voiceRate);
}

void CQorLobbyScreen::SetUpTalker(SQorLobbySlotRecord* slot, u64 lobbySlot, const SNSOnlineId& id)
{
    if (!(slot->entrant == id))
    {
        // Ends what the record did for its former entrant while the old id is still there, since
        // StopVoice does nothing on an empty id. The talker is then looked up afresh and stays
        // negative when no local user holds this lobby slot.
        StopVoice(slot);
        slot->entrant = id;
        for (const SQorLocalUser& local : m_user->GetLocalUsers())
            if (local.lobbySlot == static_cast<i64>(lobbySlot))
                slot->talker = local.platformIndex;
    }
    if (slot->talker < 0)
        return;
    // The talker's devices, bound with the "input|lobby" actions of the controls.
    static const CSymbol64 kNames[kLobbyVoiceActionCount] = {
        CSymbol64::Const("PushToTalk"),         CSymbol64::Const("PushToTalkInLobby"),
        CSymbol64::Const("PushToTalkInGame"),   CSymbol64::Const("PushToMuteAll"),
        CSymbol64::Const("PushToMuteAllInLobby"), CSymbol64::Const("PushToMuteAllInGame")};
    // Runs on each update and not just for a new entrant, so changes in the user's devices or
    // bindings are taken up.
    if (const CJson* config = m_user->GetConfig())
        SyncDevices(slot->actions, static_cast<u64>(slot->talker), *config, "input|lobby", kNames,
                    kLobbyVoiceActionCount);
}

// Returns a record to its empty state. A talker below zero marks a playback record, so its sound
// and samples are cleaned up; otherwise the record is a local talker and its bindings are dropped.
// An already empty record is left alone, so no end sound plays twice.
void CQorLobbyScreen::StopVoice(SQorLobbySlotRecord* slot)
{
    if (slot->entrant.account == -1 && slot->entrant.provider == CSymbol64::kEmpty)
        return;
    if (slot->talker < 0)
    {
        if (slot->playing != nullptr && slot->emitter != nullptr)
        {
            const CJson* config = m_user->GetConfig();
            const u32 end = config != nullptr ? ReadSoundSymbol(*config, "events|lobby|vchat|end|sound") : 0;
            if (end != 0)
                (void)slot->emitter->PostOneShot(end, 0);
        }
        // The registered input holds the address of slot->samples, so it is taken out before the
        // sound stops and the samples are cleared.
        if (slot->voiceInput >= 0)
            UnregisterVoiceInput(m_voiceInputs, static_cast<u32>(slot->voiceInput));
        slot->voiceInput = -1;
        if (slot->playing != nullptr)
        {
            slot->playing->object->StopPlaying(0.0f, 0);
            if (slot->emitter != nullptr)
                slot->emitter->ReleaseSound(slot->playing);
            slot->playing = nullptr;
        }
        slot->samples.Clear();
    }
    else
    {
        slot->actions = CInputActionMap();
        slot->talker = -1;
    }
    // Cleared last, because the empty id is what makes the next setup treat any entrant as new.
    slot->entrant = SNSOnlineId{CSymbol64::kEmpty, -1};
}

void CQorLobbyScreen::UpdateVoice()
{
    if (m_lobby == nullptr)
        return;
    // Scales the frame time by a million, so 0.5 becomes 500000. The product is taken in f64
    // because an f32 would round it more coarsely.
    const u64 elapsed = static_cast<u64>(static_cast<f64>(m_frameTime) * 1000000.0);
    for (u64 i = 0; i < kSlotRecords; ++i)
    {
        SQorLobbySlotRecord* slot = GetSlot(i);
        // A slot past the lobby's count or without an entrant has its voice stopped, which also
        // covers a player who leaves between updates.
        if (i >= m_lobby->GetSlotCount() || IsLobbySlotFree(i))
        {
            StopVoice(slot);
            continue;
        }
        const SNSOnlineId id = m_lobby->GetEntrantId(i);
        if (IsLobbySlotLocal(i))
        {
            SetUpTalker(slot, i, id);
            slot->actions.Update(elapsed);
        }
        else
            SetUpPlayback(slot, id);
    }
    if (!m_presentation)
        return;
    // Worked out after the loop above, because it depends on the push keys that the loop has just
    // updated. The same mask is written to each local entrant.
    const u32 mask = GetAudibleMask();
    for (u64 i = 0; i < kSlotRecords; ++i)
        if (IsLobbySlotLocal(i))
            m_lobby->SetEntrantInteger(i, "voiceaudible", mask);
}

void CQorLobbyScreen::StopAllVoice()
{
    if (void* module = m_user->GetProviderModule())
        CNSProvider::AudioEndRecording(module);
    for (const std::unique_ptr<SQorLobbySlotRecord>& slot : m_slots)
    {
        // Comes before the emitter is destroyed, since StopVoice still posts the end sound and
        // releases the playing sound through it.
        StopVoice(slot.get());
        if (slot->emitter == nullptr)
            continue;
        // The emitter goes only while its handle still names it.
        if (ResolvePresenceHandle(slot->emitterHandle) == slot->emitter)
        {
            slot->emitter->Deactivate();
            DestroyPresence(slot->emitter);
        }
        // Pointer and handle are cleared even when the emitter was already gone, so a later
        // CreateVoiceEmitters makes a new one for this slot.
        slot->emitter = nullptr;
        slot->emitterHandle = SPresenceHandle{};
    }
}
} // namespace NZyrEngine
