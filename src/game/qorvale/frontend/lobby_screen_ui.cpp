// The lobby screen's frame stages and its "lobby" and "main_info" screens.
#include "game/qorvale/frontend/lobby_screen.h"

#include "game/qorvale/frontend/lobby_match.h"
#include "game/qorvale/frontend/lobby_slot_rules.h"
#include "game/qorvale/frontend/platform_preview.h"
#include "game/qorvale/frontend/preview_scene.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/replay/replay_viewer.h"

#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "json/json.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr const char* kInfoScreen = "main_info";

// Returns the caller's own buffer, so a result holds only until the next call with the same
// buffer; key[3] style names come from p, as in "inlobby[3]" for p = 3.
const char* Key(char (&buffer)[48], const char* format, u64 p)
{
    std::snprintf(buffer, sizeof(buffer), format, static_cast<unsigned long long>(p));
    return buffer;
}
} // namespace

// The settings are read only when the offline flag is set, so an online user with "no_lobby" in
// the settings still gets the normal lobby.
bool CQorLobbyScreen::IsOfflineWithoutLobby() const
{
    return (m_user->GetFlags() & kQorFlagSpawnedOffline) != 0 &&
           m_user->GetOfflineMatchSettings().GetBool("no_lobby", 0) != 0;
}

i64 CQorLobbyScreen::GetLocalUserLobbySlot(u64 i)
{
    const std::vector<SQorLocalUser>& locals = m_user->GetLocalUsers();
    return i < locals.size() ? locals[i].lobbySlot : -1;
}

void CQorLobbyScreen::ProcessEarly(f32 dt)
{
    // Once the screen is leaving or finished, the round state, the start countdown and outgoing
    // voice all stay as they are.
    if (m_state == kLeaving || m_state == kFinished)
        return;
    const u8* owner = nullptr;
    // Owner data counts only when it is exactly 8 bytes long: a 4-byte status word, then a 4-byte
    // round time. Otherwise only the two low status bits are cleared, which turns "lobby_gameon"
    // off but keeps the last round numbers.
    if (m_lobby != nullptr && m_lobby->GetOwnerData(&owner) == 8 && owner != nullptr)
    {
        // UpdateLobbyUi unpacks this word: bits 0-1 nonzero mean a game is on, bits 2-16 are the
        // round and bits 17-31 the round count. For example 655373 is 5 << 17 | 3 << 2 | 1: round
        // 3 of 5, game on. memcpy is used since the bytes need not be aligned.
        std::memcpy(&m_roundStatus, owner, 4);
        std::memcpy(&m_roundTime, owner + 4, 4);
    }
    else
        m_roundStatus &= ~3u;
    if (m_match != nullptr && m_match->HasClient())
        m_match->ProcessEarly(dt);
    // Phases 3 and 2 step down by one per frame and rest at 1. The 4 set by RequestStart is not
    // counted down here, so it stays until other code changes it.
    const u32 phase = GetStartPhase();
    if (phase == 3 || phase == 2)
        m_flags = (m_flags & ~kStartPhaseMask) | (phase - 1);
    if ((m_state == kInLobby || m_state == kMatchRunning) && m_presentation)
        SendLocalVoice();
}

void CQorLobbyScreen::Process(f32 dt)
{
    // Kept because FrameSync gets no time step of its own and moves the preview camera by this
    // one.
    m_frameTime = dt;
    m_totalTime += dt;
    // The product is taken in f64 and the fraction dropped, so a frame of 0.016 s adds 16000
    // microseconds.
    m_totalMicroseconds += static_cast<u64>(static_cast<f64>(dt) * 1000000.0);
    if (m_presentation)
    {
        // Recording is switched for the provider module as a whole, not per slot: one talking slot
        // keeps it on, and it ends only when none talks.
        bool talking = false;
        for (u64 i = 0; i < kSlotRecords; ++i)
            talking = talking || IsTalking(i);
        if (void* module = m_user->GetProviderModule())
        {
            if (talking)
                CNSProvider::AudioStartRecording(module);
            else
                CNSProvider::AudioEndRecording(module);
        }
    }
    // ProcessPost raises this flag and the match is ended here, on a later Process call, before
    // the match would be processed again.
    if ((m_flags & kFlagTeardown) != 0)
    {
        EndMatch();
        // The match just played opens in the viewer when it was recorded, else the lobby previews the next
        // platform.
        OpenRecordedMatch();
        // StartPreview closes any open viewer, so calling it after a recorded match was opened
        // would shut that match at once.
        if (m_viewer == nullptr)
            StartPreview();
        m_flags &= ~kFlagTeardown;
    }
    if (m_match != nullptr && m_match->HasClient())
        m_match->Process(dt);
    // A preview that is being shut down gets no more updates; it only waits for
    // StepPreviewShutdown to release it.
    if (m_preview != nullptr && (m_flags & kFlagPreviewShutdown) == 0)
        m_preview->Update(dt);
    if (m_viewer != nullptr)
        m_viewer->Update(dt);
    UpdateVoice();
    UpdateSavePanel();
}

void CQorLobbyScreen::ProcessPhysics(f32 dt)
{
    if (m_match != nullptr && m_match->HasClient())
        m_match->ProcessPhysics(dt);
}

void CQorLobbyScreen::ProcessPost(f32 dt)
{
    if (m_match == nullptr || !m_match->HasClient())
        return;
    m_match->ProcessPost(dt);
    const u32 phase = m_match->GetPhase();
    if (phase == 8 && (m_flags & kFlagAwardsSeen) == 0)
        m_flags |= kFlagAwardsSeen;
    // Only the request is noted here. Process carries out the teardown and the screen stays in the
    // lobby, unlike phase 10, which leaves it.
    if (phase == 9)
        m_flags |= kFlagTeardown;
    // These are the same steps as in Leave. The state test keeps them from running again once the
    // screen is on its way out.
    if (phase == 10 && m_state != kLeaving && m_state != kFinished)
    {
        EndMatch();
        StopAllVoice();
        if (m_lobby != nullptr)
            m_lobby->UnlockEntrants();
        m_state = kLeaving;
    }
}

void CQorLobbyScreen::ProcessPostSync()
{
    if (m_match != nullptr && m_match->HasClient())
        m_match->ProcessPostSync();
}

void CQorLobbyScreen::FrameSync()
{
    if (m_previewScene != nullptr && m_preview != nullptr && m_preview->IsShown())
        m_previewScene->UpdateCamera(m_frameTime);
    if (m_match != nullptr && m_match->HasClient())
        m_match->FrameSync();
}

void CQorLobbyScreen::UpdateUi()
{
    if (m_state == kFinished)
        return;
    // Polled on each UI update until the load has stopped, and placed before the running-match
    // return so that a shutdown begun earlier still completes during a match. The result can be
    // ignored because DestroyPreview clears the flag.
    if ((m_flags & kFlagPreviewShutdown) != 0)
        (void)StepPreviewShutdown();
    if ((m_flags & kFlagMatchRunning) != 0)
        return;
    if (m_state == kLeaving)
    {
        UpdateLeaving();
        UpdateMessageUi();
        return;
    }
    // The masked compare is true only when a restart is wanted and no shutdown is pending.
    // StartPreview would otherwise destroy the old preview without waiting for its load to stop.
    if ((m_flags & (kFlagPreviewShutdown | kFlagPreviewRestart)) == kFlagPreviewRestart &&
        (m_match == nullptr || !m_match->HasClient()))
    {
        m_flags &= ~kFlagPreviewRestart;
        StartPreview();
    }
    // From phase 2 up a start is on its way, so the message screen with "lobby_game_starting"
    // replaces the lobby.
    const u32 phase = GetStartPhase();
    if ((m_state == kJoinPending || m_state == kInLobby || m_state == kMatchRunning) && (phase == 0 || phase == 1))
        UpdateLobbyUi();
    else
        UpdateMessageUi();
}

void CQorLobbyScreen::UpdateLobbyUi()
{
    if (m_lobby == nullptr || m_lobby->IsRegistering() || m_lobby->IsJoining())
        return;
    CQorScreenValues& screens = m_user->GetScreens();
    // Without a visible lobby the screen is not activated, but its values are still filled when it
    // exists, and bots and the start are driven from here.
    const bool offlineNoLobby = IsOfflineWithoutLobby();
    if (!offlineNoLobby)
        screens.Activate(kQorLobbyScreenName);
    CJson* lobby = screens.Find(kQorLobbyScreenName);
    if (lobby == nullptr)
        return;
    (void)lobby->SetBool("lobby_server", m_lobby->IsHost() ? 1 : 0);
    FillEntrantList((m_flags & kFlagJustJoined) != 0);
    (void)lobby->SetBool("readytostart", m_lobby->IsHost() && AreAllReady() ? 1 : 0);
    (void)lobby->SetReal("readypercent", GetReadyFraction());
    // Not forced, so an owner's own choices on the screen are not overwritten by the settings.
    FillLobbySettings(false);
    if (offlineNoLobby)
    {
        // The bot count is taken once, on the first update after joining, and capped at kMaxBots.
        // Clearing the request bits lets the first bot be asked for right away.
        if ((m_flags & kFlagJustJoined) != 0)
        {
            const u64 dummies = m_user->GetOfflineMatchSettings().GetCount("dummies");
            m_botsWanted = dummies < kMaxBots ? dummies : kMaxBots;
            m_botsAdded = 0;
            m_flags &= ~kBotRequestMask;
        }
        // One request at a time: the next bot waits until the request bits are clear again, which
        // the end of this method does after an acceptance.
        if ((m_flags & kBotRequestMask) == 0 && m_botsAdded < m_botsWanted)
            AddDummy();
    }
    // Cleared only after the entrant list and the bot setup have both looked at it.
    m_flags &= ~kFlagJustJoined;
    (void)lobby->SetInt("lobby_gameon", (m_roundStatus & 3u) != 0 ? 1 : 0);
    (void)lobby->SetInt("lobby_round", static_cast<i64>((m_roundStatus >> 2) & 0x7FFFu));
    (void)lobby->SetInt("lobby_roundcount", static_cast<i64>(m_roundStatus >> 17));
    (void)lobby->SetReal("lobby_roundtime", m_roundTime);
    (void)lobby->SetString("dispname", m_displayName.c_str());
    // Returns at once, so a start command given in the same update is not acted on after the lobby
    // was left.
    if (screens.TakeCommand(kQorLobbyScreenName, "command_back"))
    {
        Leave(true);
        return;
    }
    // With no lobby to press start in, the match starts by itself once the wanted bots are in and
    // no request is open. RequestStart moves the phase to 4, which keeps this from firing again on
    // the next update.
    const bool autoStart = offlineNoLobby && GetStartPhase() == 0 && (m_flags & kBotRequestMask) == 0 &&
                           m_botsAdded >= m_botsWanted;
    if (screens.TakeCommand(kQorLobbyScreenName, "command_start") || autoStart)
    {
        (void)lobby->SetBool("readytostart", 0);
        RequestStart();
    }
    if (((m_flags & kBotRequestMask) >> kBotRequestShift) == kBotAccepted)
        m_flags &= ~kBotRequestMask;
    if (m_match == nullptr || !m_match->HasClient())
        UpdateReplayPanel();
}

// Rows are indexed by player slot, not lobby slot, and "inpid" keeps the way back: lobby slot 5
// mapped to player slot 2 writes "inlobby[2]" and sets "inpid[2]" to 5.
void CQorLobbyScreen::FillEntrantList(bool justJoined)
{
    CJson* lobby = m_user->GetScreens().Find(kQorLobbyScreenName);
    if (lobby == nullptr || m_lobby == nullptr)
        return;
    char key[48];
    // Rows are reset first, since the loop below writes only occupied slots and an entrant who
    // left would otherwise remain listed.
    for (u64 p = 0; p < kSlotRecords; ++p)
    {
        (void)lobby->SetString(Key(key, "inlobby[%llu]", p), "");
        (void)lobby->SetInt(Key(key, "inprovd[%llu]", p), 0);
        (void)lobby->SetBool(Key(key, "inready[%llu]", p), 0);
        (void)lobby->SetInt(Key(key, "inpid[%llu]", p), -1);
        (void)lobby->SetBool(Key(key, "inlocal[%llu]", p), 0);
        (void)lobby->SetBool(Key(key, "invmute[%llu]", p), 0);
        (void)lobby->SetInt(Key(key, "inlevel[%llu]", p), 0);
        (void)lobby->SetInt(Key(key, "inprestige[%llu]", p), 0);
    }
    for (u64 i = 0; i < m_lobby->GetSlotCount(); ++i)
    {
        if (!m_lobby->IsSlotOccupied(i))
            continue;
        const i64 player = LobbySlotToPlayerSlot(m_lobby, static_cast<i64>(i));
        // An occupied lobby slot without a player slot has no row; the unsigned cast below would
        // turn a negative value into a huge index.
        if (player < 0)
            continue;
        const u64 p = static_cast<u64>(player);
        const char* name = m_lobby->GetEntrantName(i, true);
        (void)lobby->SetString(Key(key, "inlobby[%llu]", p), name);
        // This second copy of the name is written only on the joining update, so it keeps the name
        // from that moment while "inlobby" follows later changes.
        if (justJoined)
            (void)lobby->SetString(Key(key, "inlobby_[%llu]", p), name);
        (void)lobby->SetInt(Key(key, "inprovd[%llu]", p), 0);
        std::snprintf(key, sizeof(key), "inuserd[%llu][0]", static_cast<unsigned long long>(p));
        const char* provider = EntrantProviderName(m_lobby->GetEntrantProviderWord(i));
        if (provider[0] != '\0')
            (void)lobby->SetString(key, provider);
        else
            (void)lobby->SetSymbol(key, CSymbol64());
        std::snprintf(key, sizeof(key), "inuserd[%llu][1]", static_cast<unsigned long long>(p));
        (void)lobby->SetInt(key, m_lobby->GetEntrantAccountId(i));
        (void)lobby->SetBool(Key(key, "inready[%llu]", p), m_lobby->GetEntrantBool(i, "readytoplay", 0));
        (void)lobby->SetInt(Key(key, "inpid[%llu]", p), static_cast<i64>(i));
        (void)lobby->SetBool(Key(key, "inlocal[%llu]", p), m_lobby->IsEntrantLocal(i) ? 1 : 0);
        // The slot count comes from the lobby and may exceed the mute records, so higher slots
        // keep the unmuted value.
        if (i < kSlotRecords)
            (void)lobby->SetBool(Key(key, "invmute[%llu]", p), IsSlotMuted(static_cast<i64>(i)) ? 1 : 0);
        (void)lobby->SetInt(Key(key, "inlevel[%llu]", p), m_lobby->GetEntrantInteger(i, "profile_stats|PlayerLevel", 0));
        (void)lobby->SetInt(Key(key, "inprestige[%llu]", p),
                            m_lobby->GetEntrantInteger(i, "profile_stats|PrestigeRank", 0));
    }
    (void)lobby->SetBool("iamowner", m_lobby->IsOwner() ? 1 : 0);
}

void CQorLobbyScreen::FillLobbySettings(bool forced)
{
    // The owner's screen is the source of these settings (see ApplyPrivateSettings), so copying
    // them back is done only when forced.
    if (m_lobby == nullptr || (m_lobby->IsOwner() && !forced))
        return;
    CJson* lobby = m_user->GetScreens().Find(kQorLobbyScreenName);
    if (lobby == nullptr)
        return;
    (void)lobby->SetSymbol("gametype[0]", m_lobby->ReadSettingSymbol("gametype", CSymbol64()));
    (void)lobby->SetSymbol("platform[0]", m_lobby->ReadSettingSymbol("platform", CSymbol64()));
    (void)lobby->SetBool("closed_lobby",
                         m_lobby->HasSession() && m_lobby->GetSettingInteger(ZYR_SYM("options|closedlobby")) != 0);
    (void)lobby->SetString("server_location", m_lobby->ReadSettingText("server_location", "No Region Data"));
    // The longest 64-bit number has 20 digits; with the space, the brackets and the terminator
    // that is 24 bytes, so the text fits.
    char id[40];
    std::snprintf(id, sizeof(id), " (%llu)",
                  static_cast<unsigned long long>(m_lobby->ReadSettingSymbol("server_id", CSymbol64(0)).Value()));
    (void)lobby->SetString("server_id", id);
}

bool CQorLobbyScreen::AreAllReady() const
{
    if (m_lobby == nullptr)
        return false;
    // An empty lobby is not ready: at least one occupied slot is needed, and a single unready
    // entrant is enough to refuse.
    bool any = false;
    for (u64 i = 0; i < kSlotRecords; ++i)
    {
        if (!m_lobby->IsSlotOccupied(i))
            continue;
        any = true;
        if (m_lobby->GetEntrantBool(i, "readytoplay", 0) == 0)
            return false;
    }
    return any;
}

f32 CQorLobbyScreen::GetReadyFraction() const
{
    if (m_lobby == nullptr)
        return 0.0f;
    u32 ready = 0;
    for (u64 i = 0; i < kSlotRecords; ++i)
        if (m_lobby->IsSlotOccupied(i) && m_lobby->GetEntrantBool(i, "readytoplay", 0) != 0)
            ++ready;
    // Each ready entrant counts one eighth, whatever the number present: four ready entrants in a
    // lobby of four give 0.5.
    return static_cast<f32>(ready) * 0.125f;
}

void CQorLobbyScreen::RequestStart()
{
    if (m_lobby == nullptr || m_broadcaster == nullptr)
        return;
    // Without the game's platform table a closed lobby keeps the level and game type its settings name; they are
    // written where the hosted match reads them.
    if (m_lobby->IsOwner() && m_platformTable == nullptr && m_lobby->GetSettingInteger(ZYR_SYM("options|closedlobby")) != 0)
        ChooseNextPlatform(nullptr);
    const u8 mode = 0;
    // The host decides about the start. When this machine is the host the event is posted locally,
    // otherwise the same one-byte message is sent to the host's peer.
    const u64 host = m_lobby->GetHostPeer();
    if (host == kPeerIdSelf)
        m_broadcaster->PostLocalEvent(ZYR_SYM("SQorGameStarting").Value(), "SQorGameStarting", &mode, 1);
    else
        m_broadcaster->Send(ZYR_SYM("SQorGameStarting").Value(), 0, &mode, 1, nullptr, 0, host, ~0ull, 1.0f, ~0ull);
    // Set without waiting for an answer: it swaps the lobby for the starting message and blocks a
    // second automatic start.
    m_flags = (m_flags & ~kStartPhaseMask) | 4;
}

// Only begins the leave, and a second call does nothing. UpdateLeaving then moves the state to
// finished over the following UI updates.
void CQorLobbyScreen::Leave(bool cancelJoin)
{
    (void)cancelJoin;
    if (m_state == kLeaving || m_state == kFinished)
        return;
    EndMatch();
    StopAllVoice();
    if (m_lobby != nullptr)
        m_lobby->UnlockEntrants();
    m_state = kLeaving;
}

void CQorLobbyScreen::UpdateLeaving()
{
    // No fader on this platform's front end: the leave completes once the preview's load has stopped.
    if (m_preview != nullptr)
        m_flags |= kFlagPreviewShutdown;
    DestroyViewer();
    DestroyRecorder();
    // A load that has not stopped keeps the state at leaving, and this is tried again on the next
    // update.
    if (m_preview == nullptr || StepPreviewShutdown())
        m_state = kFinished;
}

// Also serves as a platform change: an existing preview is kept and just given the platform now
// chosen on the lobby screen.
void CQorLobbyScreen::StartPreview()
{
    // A shutdown still pending is completed here, so that a fresh preview is built below rather
    // than reusing one whose load is being aborted.
    if ((m_flags & kFlagPreviewShutdown) != 0)
        DestroyPreview();
    // Closed before the early return, so the viewer goes away even where no preview is shown.
    DestroyViewer();
    if (!m_presentation || IsOfflineWithoutLobby())
        return;
    if (m_preview == nullptr)
    {
        CJson config;
        const std::string path = m_user->GetJsonFolder() + "/preview_config.json";
        // A failed load is logged but does not stop the preview; the scene is still built from the
        // config object.
        if (const ErrCode loaded = config.LoadFile(path.c_str(), 1); loaded != kOk)
            ReportError(loaded, kLogError);
        m_previewScene = std::make_unique<CQorPreviewScene>(m_user->GetEngine(), m_platformTable, config, 0);
        m_preview = std::make_unique<CQorPlatformPreview>(m_previewScene.get());
    }
    const CJson* lobby = m_user->GetScreens().Find(kQorLobbyScreenName);
    const CSymbol64 platform = lobby != nullptr ? lobby->GetSymbol("platform[0]", CSymbol64()) : CSymbol64();
    if (!platform.IsEmpty())
        m_preview->SetPlatform(platform);
}

void CQorLobbyScreen::DestroyPreview()
{
    // The preview holds a plain pointer to the scene, so it must be destroyed first.
    m_preview.reset();
    m_previewScene.reset();
    m_flags &= ~kFlagPreviewShutdown;
}

// False means the load has not stopped yet and the caller must try again later. True means preview
// and scene are gone, also when there was none to begin with.
bool CQorLobbyScreen::StepPreviewShutdown()
{
    if (m_preview != nullptr && !m_preview->AbortLoad())
        return false;
    DestroyPreview();
    return true;
}

void CQorLobbyScreen::UpdateMessageUi()
{
    if (IsOfflineWithoutLobby())
        return;
    CQorScreenValues& screens = m_user->GetScreens();
    screens.Activate(kInfoScreen);
    // Handled before the message is chosen, so a leave started here already shows its new state
    // and suspends the back button in the same update.
    if (screens.TakeCommand(kInfoScreen, "command_back"))
        Leave(true);
    const char* message = GetStatusMessage();
    // States without a text leave the previous message on the screen.
    if (message != nullptr)
        screens.SetString(kInfoScreen, "message", message);
    if (m_state == kLeaving || m_state == kFinished)
        screens.SetBool(kInfoScreen, "io|back|suspended", true);
}

const char* CQorLobbyScreen::GetStatusMessage() const
{
    // Indexed directly by m_state, so the order must match the state values, and a new state needs
    // its entry at the same position. The two null entries are states without a message of their
    // own.
    static const char* const s_messages[] = {"lobby_connection_pending",
                                             "lobby_join_pending",
                                             nullptr,
                                             nullptr,
                                             "user_processing",
                                             "user_processing",
                                             "lobby_connection_failed",
                                             "lobby_join_error_internal",
                                             "lobby_join_error_invalid_lobby",
                                             "lobby_join_error_timeout",
                                             "lobby_join_error_lobby_full",
                                             "lobby_invalid_game_start",
                                             "lobby_kicked_for_inactivity",
                                             "lobby_game_failed"};
    if (m_state < 0 || m_state > kHostWentAway)
        return nullptr;
    // A start on its way shows its own text in the lobby and during the match.
    if ((m_state == kInLobby || m_state == kMatchRunning) && GetStartPhase() > 1)
        return "lobby_game_starting";
    return s_messages[m_state];
}

void CQorLobbyScreen::ApplyPrivateSettings()
{
    if (m_lobby == nullptr || m_lobby->IsRegistering() || m_lobby->IsJoining() || !m_lobby->IsOwner())
        return;
    CJson* lobby = m_user->GetScreens().Find(kQorLobbyScreenName);
    if (lobby == nullptr)
        return;
    const CSymbol64 gameType = lobby->GetSymbol("gametype[0]", CSymbol64());
    const CSymbol64 platform = lobby->GetSymbol("platform[0]", CSymbol64());
    // Both choices must be present; nothing is written for a half-filled screen.
    if (gameType.IsEmpty() || platform.IsEmpty())
        return;
    m_lobby->SetSettingSymbol("gametype", gameType);
    m_lobby->SetSettingSymbol("platform", platform);
    // The old preview is shut down first and UpdateUi starts the new one when that is done. With a
    // viewer open only the restart is requested, and StartPreview closes the viewer.
    if (m_viewer == nullptr && m_preview != nullptr)
        m_flags |= kFlagPreviewShutdown;
    m_flags |= kFlagPreviewRestart;
}
} // namespace NZyrEngine
