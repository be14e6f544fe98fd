// The user object's frame driver: the order in which the front end's networking, pads, hosted server and
// frame limiter run each frame.
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/loadout_preloader.h"
#include "game/qorvale/frontend/lobby_screen.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/stage_activity.h"

#include "broadcast/broadcaster.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/watchdog.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_social.h"
#include "netservice/ns_user.h"
#include "physics/ph_dispatch.h"
#include "tcp_broadcast/tcp_broadcaster.h"

namespace NZyrEngine
{
// With this base answer StepPads skips its scan, so the scanner keeps whatever pads it already
// knew.
bool CQorUserServices::ReadPads(SQorPadState (&)[kQorGamepadSlots])
{
    return false;
}

// Without an override StepPads never gets past its press test, so no player is added by button.
bool CQorUserServices::TakeJoinPress(i32)
{
    return false;
}

// Blocks until the jobs counted in m_frameCounter are done. A counter already at zero returns at
// once, without asking for the scheduler.
void CQorUser::WaitForFrameJobs()
{
    if (m_frameCounter.load(std::memory_order_acquire) != 0)
        NPhDispatchDetail::WaitForJobs(NPhDispatchDetail::UsableScheduler(GetTaskScheduler()), &m_frameCounter,
                                       "Master Game Sync");
}

// Runs the periodic pad scan first, whatever the menu state, then lets at most one pad join as a
// new local player.
void CQorUser::StepPads(f32 dt)
{
    const f64 refresh = m_config != nullptr ? m_config->GetReal("devicesrefresh", 1.0) : 1.0;
    m_devicesRefreshTimer += dt;
    // The timer restarts from zero and drops the overshoot: with a period of 1.0 and frames of 0.4
    // s, the scan runs on the third frame (1.2) and counts from 0 again.
    if (m_devicesRefreshTimer > refresh)
    {
        m_devicesRefreshTimer = 0.0f;
        SQorPadState pads[kQorGamepadSlots] = {};
        if (m_services->ReadPads(pads))
            (void)m_padScanner.Scan(pads);
    }
    SQorJoinContext context;
    context.state = m_state;
    context.hasLobbyScreen = m_lobbyScreen != nullptr;
    context.localUsers = m_localUsers.size();
    // With a party its members and their guests count; else the players here.
    context.partySize = m_party != nullptr ? m_party->CountMembersWithGuests() : m_localUsers.size();
    context.disableSplitscreen = m_config != nullptr && m_config->GetBool("disable_splitscreen", 0) != 0;
    if (!CanJoinByButton(context))
        return;
    for (u32 slot = 0; slot < kQorGamepadSlots; ++slot)
    {
        // The order matters: an unknown pad is not asked for its press, while a known one has its
        // press taken even if CanDeviceJoin then refuses it.
        if (m_padScanner.GetKnown(slot) == 0 || !m_services->TakeJoinPress(static_cast<i32>(slot)) ||
            !m_bindings.CanDeviceJoin(static_cast<i32>(slot)))
            continue;
        // The slot is released from its present user before it is bound to the new player below.
        m_bindings.Unbind(m_bindings.UserOfSlot(static_cast<i32>(slot)), static_cast<i32>(slot));
        SQorLocalUser local;
        // The index is read before the add: with two players here the newcomer gets 2, and size()
        // - 1 after the add gives Bind the same 2.
        local.platformIndex = static_cast<i32>(m_localUsers.size());
        AddLocalUser(local);
        m_bindings.AddUser();
        m_bindings.Bind(m_localUsers.size() - 1, static_cast<i32>(slot), true);
        return;
    }
}

// Steps the hosted server and, outside a transition, the lobby screen, preloader and stage
// activity between its stages. Both paths keep the server order update, physics, post, wait, sync.
void CQorUser::ServerStages(f32 dt, bool transition)
{
    if (transition)
    {
        if (m_hostedServer != nullptr)
        {
            m_hostedServer->Update(dt);
            m_hostedServer->StepPhysics(dt);
            m_hostedServer->PostBotPlayers(dt, &m_frameCounter);
        }
        WaitForFrameJobs();
        if (m_hostedServer != nullptr)
            m_hostedServer->SyncBotPlayers();
        return;
    }
    {
        SQorWatchdogStage stage("CQorUser::ProcessEarly");
        if (m_lobbyScreen != nullptr)
            m_lobbyScreen->ProcessEarly(dt);
    }
    {
        SQorWatchdogStage stage("CQorUser::ProcessMiddle");
        if (m_hostedServer != nullptr)
            m_hostedServer->Update(dt);
        if (m_lobbyScreen != nullptr)
            m_lobbyScreen->Process(dt);
        if (m_preloader != nullptr)
            m_preloader->Update();
        if (m_stage != nullptr)
            m_stage->Process(dt);
    }
    {
        SQorWatchdogStage stage("CQorUser::ProcessPhysics");
        if (m_hostedServer != nullptr)
            m_hostedServer->StepPhysics(dt);
        if (m_lobbyScreen != nullptr)
            m_lobbyScreen->ProcessPhysics(dt);
    }
    {
        SQorWatchdogStage stage("CQorUser::ProcessPost");
        if (m_hostedServer != nullptr)
            m_hostedServer->PostBotPlayers(dt, &m_frameCounter);
        if (m_lobbyScreen != nullptr)
            m_lobbyScreen->ProcessPost(dt);
    }
    // PostBotPlayers was handed the frame counter, so its jobs must finish before SyncBotPlayers
    // and the screen's post-sync step run.
    WaitForFrameJobs();
    {
        SQorWatchdogStage stage("CQorUser::ProcessPostSync");
        if (m_hostedServer != nullptr)
            m_hostedServer->SyncBotPlayers();
        if (m_lobbyScreen != nullptr)
            m_lobbyScreen->ProcessPostSync();
    }
    // Copied after the last stage, so the pad and menu rules see the state the screen ended this
    // frame in.
    if (m_lobbyScreen != nullptr)
        m_lobbyScreenState = m_lobbyScreen->GetState();
}

void CQorUser::Process(f32 dt)
{
    m_frameTime = dt;
    if ((m_flags & kQorFlagLeaveActivity) != 0)
    {
        // Cleared before the teardown so that one request destroys the screen once. Doing it here
        // keeps this frame's stages from running the old screen.
        m_flags &= ~kQorFlagLeaveActivity;
        DestroyLobbyScreen();
    }
    if (m_tcpBroadcaster != nullptr)
    {
        SQorWatchdogStage stage("CTcpBroadcaster::Update");
        m_tcpBroadcaster->Update();
    }
    const bool transition = m_screens.GetBool("ui_master", "transition", false);
    // Set every frame before the broadcaster's update, so the hold also ends on the first frame
    // after the transition.
    if (m_broadcaster != nullptr)
        m_broadcaster->SetHoldDelivery(transition);
    if (transition)
    {
        if (IsBroadcasterStarted())
        {
            SQorWatchdogStage stage("CBroadcaster::Update");
            m_broadcaster->Update();
        }
        ServerStages(dt, true);
    }
    else
    {
        StepPads(dt);
        {
            SQorWatchdogStage stage("CQorUser::ProcessNetwork");
            if (IsBroadcasterStarted())
            {
                SQorWatchdogStage update("CBroadcaster::Update");
                m_broadcaster->Update();
            }
            if (m_state == kQorStateValidatingNetwork)
                GoOnline();
            // The provider takes whole microseconds: a dt of 0.5 becomes 500000.
            if (m_providerModule != nullptr)
                CNSProvider::Update(m_providerModule, static_cast<u64>(dt * 1000000.0f), nullptr);
            // An Update called here must not add or remove local players, since that would
            // invalidate the loop over m_localUsers.
            for (SQorLocalUser& local : m_localUsers)
                if (local.user != nullptr)
                    local.user->Update();
            if (m_lobby != nullptr)
                m_lobby->Update(dt);
        }
        // Both refresh timers stand still during a transition.
        m_lobbiesRefreshTimer += m_frameTime;
        m_replayRefreshTimer += m_frameTime;
        ServerStages(dt, false);
        // Runs after the stages, so a broadcaster started here gets its first update from this
        // driver in the next frame.
        if (m_state == kQorStateStartNetwork)
            SetUpNetwork();
    }
    if (m_limiterEnabled)
        (void)LimitFrame();
}

// Unlike ServerStages, this makes no distinction for a transition: the screen and the stage
// activity are synced whenever they exist.
void CQorUser::FrameSync()
{
    SQorWatchdogStage stage("CQorUser::FrameSync");
    if (m_lobbyScreen != nullptr)
        m_lobbyScreen->FrameSync();
    if (m_stage != nullptr)
        m_stage->FrameSync();
}
} // namespace NZyrEngine
