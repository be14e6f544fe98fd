/*
 * Builds the match client from the user's lobby and broadcaster, forwards the frame stages to it
 * and takes it down again. CreateClient has to succeed first; until then the stages leave the
 * match alone. ProcessPost hands the client a job counter, and ProcessPostSync and DestroyClient
 * wait for that counter to reach zero before they go on. The client works through raw pointers to
 * the lobby wrapper, user entries, devices and canvas owned here, which fixes the order of
 * building and destroying.
 */
#include "game/qorvale/frontend/lobby_client_match.h"

#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/frontend/client_chooser.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/replay/replay_client_link.h"
#include "game/qorvale/server/online_lobby.h"

#include "engine/input_devices.h"
#include "json/json.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_user.h"
#include "physics/ph_dispatch.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
// About 8.3 ms, given to the client anew in each early stage that drains its own deferred events.
constexpr f32 kDeferredBudgetSeconds = 1.0f / 120.0f;
constexpr u64 kMaxLocalPlayers = 4;
constexpr u64 kLobbySlots = 8;
} // namespace

CQorLobbyClientMatch::CQorLobbyClientMatch(CQorUser* user, CQorvale* engine) : m_user(user), m_engine(engine) {}

CQorLobbyClientMatch::~CQorLobbyClientMatch()
{
    DestroyClient();
}

bool CQorLobbyClientMatch::CreateClient(const SQorLobbyClientRequest& request)
{
    // A second call keeps the running client and ignores the new request.
    if (m_client != nullptr)
        return true;
    CNSLobby* lobby = m_user->GetLobby();
    if (lobby == nullptr || m_user->GetBroadcaster() == nullptr)
        return false;
    // Made before the client and destroyed after it, because the setup carries only a raw pointer
    // to it.
    m_lobby = std::make_unique<CQorOnlineLobby>(lobby);
    SQorClientSetup setup;
    setup.engine = m_engine;
    setup.broadcaster = m_user->GetBroadcaster();
    setup.lobby = m_lobby.get();
    setup.serverPeer = lobby->GetHostPeer();
    setup.viewportMode = request.viewportMode;
    setup.hostedLocally = request.offlineMatch && m_user->GetHostedServer() != nullptr;
    // The offline match's switches that are on ("no_chooser", "no_secondary", ...).
    const CJson& offline = m_user->GetOfflineMatchSettings();
    // The walk starts from null and passes each member back to get the next one, until null comes
    // back.
    for (void* it = offline.IterateMembers("", nullptr); it != nullptr; it = offline.IterateMembers("", it))
    {
        const char* key = CJson::GetMemberKey(it);
        if (key != nullptr && offline.GetBool(key, 0) != 0)
            setup.matchOptions.emplace_back(key);
    }
    MakeLocalPlayers(&setup);
    // The client's chooser phase runs the front end's form chooser on its stage.
    InstallQorClientChoosers();
    InstallQorClientChooserStage();
    m_client = std::make_unique<CQorClient>(setup);
    // The program's client: the hosted server's view and the scripts' "client" environment.
    SQorEnvironment::SetLocalClient(m_client.get());
    // The canvas outlives single clients, so layouts from an earlier one are dropped before the
    // new client gets it.
    m_hudCanvas.ForgetLayouts();
    m_client->hudCanvas = &m_hudCanvas;
    m_source = std::make_unique<CQorClientReplaySource>(m_client.get());
    return true;
}

void CQorLobbyClientMatch::DestroyClient()
{
    if (m_client == nullptr)
        return;
    // Jobs still counted may be working for the client, so nothing is freed before they end.
    WaitForFrameJobs();
    // The hook is cleared before the link it points at is freed. The link and the source, both
    // built on the client, go next, then the client, and last the lobby, devices and entries it
    // was given.
    m_client->recorder = nullptr;
    m_link.reset();
    m_source.reset();
    m_client.reset();
    m_lobby.reset();
    m_devices.clear();
    m_entries.clear();
}

void CQorLobbyClientMatch::MakeLocalPlayers(SQorClientSetup* setup)
{
    std::vector<const SQorLocalUser*> players;
    // The sign is tested before the cast, since -1 as an unsigned number would be huge; slots 0 to
    // 7 pass.
    for (const SQorLocalUser& local : m_user->GetLocalUsers())
        if (local.lobbySlot >= 0 && static_cast<u64>(local.lobbySlot) < kLobbySlots)
            players.push_back(&local);
    // Users with an equal localOrder keep their order in the user's list.
    std::stable_sort(players.begin(), players.end(),
                     [](const SQorLocalUser* a, const SQorLocalUser* b) { return a->localOrder < b->localOrder; });
    // Cutting after the sort drops the users with the highest localOrder.
    if (players.size() > kMaxLocalPlayers)
        players.resize(kMaxLocalPlayers);
    m_entries.clear();
    m_devices.clear();
    // Reserved whole: the client keeps pointers into the list.
    m_entries.reserve(players.size());
    for (const SQorLocalUser* local : players)
    {
        SQorUserEntry entry;
        entry.slot = static_cast<u64>(local->lobbySlot);
        entry.inputIndex = local->platformIndex;
        // The size is read before the push, so the first player gets viewport 0, the second 1, and
        // so on.
        entry.viewport = static_cast<u32>(m_entries.size());
        if (local->user != nullptr)
        {
            entry.profile = &local->user->GetProfile();
            entry.readOnlyProfile = &local->user->GetReadOnlyProfile();
            entry.onlineName = local->user->GetName();
        }
        m_entries.push_back(entry);
        m_devices.push_back(std::make_unique<CGamepadInputDevice>(
            local->platformIndex >= 0 ? static_cast<i64>(local->platformIndex) : kInputDeviceUnbound));
        setup->userDevices.push_back(m_devices.back().get());
    }
    for (SQorUserEntry& entry : m_entries)
        setup->userEntries.push_back(&entry);
}

u32 CQorLobbyClientMatch::GetPhase() const
{
    return m_client != nullptr ? m_client->phase : 0;
}

void CQorLobbyClientMatch::ProcessEarly(f32 dt)
{
    if (m_client == nullptr)
        return;
    // A hosted client's deferred events wait in the hosting server's queue, which the server's fibers drain.
    if (m_user->GetHostedServer() == nullptr)
    {
        // The budget must be in place before the deferred fiber resumes.
        m_client->deferredBudget = kDeferredBudgetSeconds;
        if (m_client->HasDeferredEvents())
            m_client->deferredFiber.Resume();
        if (m_client->entityLoadFiber.PendingCount() != 0)
            m_client->entityLoadFiber.Resume();
    }
    m_client->ProcessEarly(dt);
}

void CQorLobbyClientMatch::Process(f32 dt)
{
    // Kept because ProcessPostSync gets no time of its own but passes one to PresentRound.
    m_frameTime = dt;
    if (m_client != nullptr)
        m_client->Process(dt);
}

void CQorLobbyClientMatch::ProcessPhysics(f32 dt)
{
    if (m_client != nullptr)
        m_client->AdvancePhysics(dt);
}

void CQorLobbyClientMatch::ProcessPost(f32 dt)
{
    if (m_client != nullptr)
        m_client->PostClientPlayers(dt, &m_frameCounter);
}

void CQorLobbyClientMatch::ProcessPostSync()
{
    if (m_client == nullptr)
        return;
    WaitForFrameJobs();
    m_client->PostSync();
    if (m_client->ShowsGraphics())
        m_client->Present();
    else
        m_client->PresentRound(m_frameTime);
}

IQorReplaySource* CQorLobbyClientMatch::GetReplaySource()
{
    return m_source.get();
}

void CQorLobbyClientMatch::AttachRecorder(CQorRecorder* recorder)
{
    if (m_client == nullptr)
        return;
    // The old link is detached from the client before it is freed. With a null recorder the work
    // ends there, leaving the client without a hook.
    m_client->recorder = nullptr;
    m_link.reset();
    if (recorder == nullptr)
        return;
    m_link = std::make_unique<CQorClientRecorderLink>(m_client.get(), recorder);
    m_client->recorder = m_link.get();
}

void CQorLobbyClientMatch::CaptureFrame(const SQorFrameStatsSample& sample)
{
    if (m_client != nullptr)
        m_client->CaptureRecorderFrame(sample);
}

void CQorLobbyClientMatch::WaitForFrameJobs()
{
    // With no jobs outstanding the scheduler is not touched at all.
    if (m_frameCounter.load(std::memory_order_acquire) != 0)
        NPhDispatchDetail::WaitForJobs(NPhDispatchDetail::UsableScheduler(GetTaskScheduler()), &m_frameCounter,
                                       "Master Game Sync");
}
} // namespace NZyrEngine
