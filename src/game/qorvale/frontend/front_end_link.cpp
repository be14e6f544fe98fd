/*
 * Owns the front end's objects and forwards the game's per-frame calls and queries to them. The
 * first GetUser call builds the user object, its script view, the match object and, when none is
 * installed, the global game data table; Process goes through it every frame. The remaining
 * forwarders may run before that, so they tolerate missing objects and then do nothing or return
 * null or false. The view and the match both refer to the user object, which is why it is made
 * first.
 */
#include "game/qorvale/frontend/front_end_link.h"
#include "game/qorvale/frontend/lobby_client_match.h"
#include "game/qorvale/client/qor_client.h"

#include "broadcast/broadcaster.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/server/script_game_data.h"
#include "netservice/ns_user.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <string>

namespace NZyrEngine
{
namespace
{
// The folder of the game's JSON files.
std::string GameJsonFolder()
{
    char path[512];
    std::string file = MakeGameJsonPath(path, "netconfig_client.json");
    // Cuts at the last separator of either slash kind or '|': "data/json/netconfig_client.json"
    // gives "data/json". A bare file name gives an empty folder.
    const std::string::size_type cut = file.find_last_of("/|\\");
    return cut == std::string::npos ? std::string() : file.substr(0, cut);
}
} // namespace

i32 CQorLocalUserView::GetState()
{
    return m_user.GetState();
}

u32 CQorLocalUserView::GetFlags()
{
    return m_user.GetFlags();
}

u32 CQorLocalUserView::GetOfflineReason()
{
    return m_user.GetOfflineReason();
}

bool CQorLocalUserView::IsSpawnedOffline()
{
    return (m_user.GetFlags() & kQorFlagSpawnedOffline) != 0;
}

u64 CQorLocalUserView::CountSignedIn()
{
    return m_user.GetLocalUsers().size();
}

bool CQorLocalUserView::GetActiveUser(u32* platformIndex, const char** onlineName)
{
    const i64 active = m_user.GetActiveUser();
    const std::vector<SQorLocalUser>& players = m_user.GetLocalUsers();
    // The negative test must precede the cast, which would turn -1 into a huge index. On each
    // false return the two outputs stay unwritten.
    if (active < 0 || static_cast<u64>(active) >= players.size())
        return false;
    CNSUser* user = players[static_cast<u64>(active)].user;
    if (user == nullptr)
        return false;
    *platformIndex = user->GetUserIndex();
    *onlineName = user->GetOnlineID();
    return true;
}

CJson& CQorLocalUserView::GetOfflineMatchSettings()
{
    return m_user.GetOfflineMatchSettings();
}

const CJson* CQorLocalUserView::FindReadOnlyProfile(i64 platformIndex)
{
    // A matching player without an online user is passed over. The result points at the profile
    // the online user hands out, not at a copy made here.
    for (const SQorLocalUser& player : m_user.GetLocalUsers())
        if (player.platformIndex == platformIndex && player.user != nullptr)
            return &player.user->GetReadOnlyProfile();
    return nullptr;
}

void CQorLocalUserView::StartOfflineMatch()
{
    m_user.HostLobby(true);
}

CQorFrontEnd::CQorFrontEnd(std::unique_ptr<CQorUserServices> services) : m_services(std::move(services)) {}

CQorFrontEnd::~CQorFrontEnd()
{
    // The user object's lobby screen ends its match through the match object: the user goes first.
    m_userView.reset();
    m_user.reset();
    m_match.reset();
    // m_gameData is freed only after this body, so the global pointer must be cleared here or it
    // would dangle. A table installed by someone else is left in place.
    if (m_gameData != nullptr && GetQorGameData() == m_gameData.get())
        SetQorGameData(nullptr);
}

CQorFrontEnd* CQorFrontEnd::Install()
{
    // The user object is not built here; the first Process or GetUser call does that.
    auto* frontEnd = new CQorFrontEnd();
    CQorvale::GetLinks().frontEnd = frontEnd;
    return frontEnd;
}

CQorFrontEndLink* CQorFrontEnd::Make()
{
    // Unlike Install, this does not write the game's link; the caller receives the pointer
    // instead.
    auto* frontEnd = new CQorFrontEnd();
    (void)frontEnd->GetUser();
    return frontEnd;
}

CQorUser& CQorFrontEnd::GetUser()
{
    // The whole set-up runs once. Later calls return the same object and do not look for the data
    // script again, so "game_data" must be loaded before the first call for the table to be
    // installed here.
    if (m_user == nullptr)
    {
        // The services are moved into the user object, so m_services is empty from here on.
        m_user = std::make_unique<CQorUser>(CQorvale::GetConfig(), CQorvale::GetUsersettings(),
                                            GameJsonFolder().c_str(), std::move(m_services));
        // The cast gives null when the application is not a CQorvale. The user object and the
        // match are then still made, with a null game and no provider module set.
        auto* game = dynamic_cast<CQorvale*>(GetApplication());
        m_user->SetEngine(game);
        if (game != nullptr)
            m_user->SetProviderModule(game->GetProviderModule());
        m_userView = std::make_unique<CQorLocalUserView>(*m_user);
        m_match = std::make_unique<CQorLobbyClientMatch>(m_user.get(), game);
        m_user->SetLobbyMatch(m_match.get());
        // The lobby's slots and names and the hosted match's levels read the game's data table: the loaded
        // "game_data" script, unless one is installed already.
        CQorScriptHostLink* host = CQorvale::GetLinks().scriptHost;
        CSquirrelScript* data = host != nullptr ? host->FindScript("game_data") : nullptr;
        if (GetQorGameData() == nullptr && data != nullptr)
        {
            m_gameData = std::make_unique<CQorScriptGameData>(data);
            SetQorGameData(m_gameData.get());
        }
    }
    return *m_user;
}

void CQorFrontEnd::Process(f32 seconds)
{
    CQorUser& user = GetUser();
    // The hosted match server is the game's; the driver steps it in the front end's frame order.
    CQorServerLink* server = CQorvale::GetServer();
    // Passed on every frame, null included, so the user object follows the server as it appears
    // and goes away.
    user.SetHostedServer(server);
    if (server != nullptr)
        server->RunFibers(kServerDeferredEventBudget);
    user.Process(seconds);
}

bool CQorFrontEnd::IsClientRunning()
{
    return m_match != nullptr && m_match->HasClient();
}

void CQorFrontEnd::RecordFrameStats(const SQorFrameStatsSample& sample)
{
    if (m_match != nullptr)
        m_match->CaptureFrame(sample);
}

void CQorFrontEnd::FrameSync()
{
    if (m_user != nullptr)
        m_user->FrameSync();
}

void CQorFrontEnd::DrawOverlay()
{
    if (m_user != nullptr)
        m_user->UpdateMenus();
}

void CQorFrontEnd::RemoveListenersOf(void* context)
{
    if (m_user == nullptr)
        return;
    // One context may have listeners on both broadcasters, so both are searched. Either can be
    // missing independently of the other.
    if (CBroadcaster* broadcaster = m_user->GetBroadcaster())
        broadcaster->RemoveListenersOf(context);
    if (CTcpBroadcaster* tcp = m_user->GetTcpBroadcaster())
        tcp->RemoveListenersOf(context);
}

void CQorFrontEnd::Destroy()
{
    // The link is cleared only when it names this object, so destroying a front end that was never
    // installed leaves another's link intact. It must happen before the delete, after which no
    // member may be touched.
    if (CQorvale::GetLinks().frontEnd == this)
        CQorvale::GetLinks().frontEnd = nullptr;
    delete this;
}

CBroadcaster* CQorFrontEnd::GetBroadcaster()
{
    return m_user != nullptr ? m_user->GetBroadcaster() : nullptr;
}

CTcpBroadcaster* CQorFrontEnd::GetTcpBroadcaster()
{
    return m_user != nullptr ? m_user->GetTcpBroadcaster() : nullptr;
}

CNSLobby* CQorFrontEnd::GetLobby()
{
    return m_user != nullptr ? m_user->GetLobby() : nullptr;
}

CQorLocalUserLink* CQorFrontEnd::GetLocalUser()
{
    return m_userView.get();
}

SQorEnvironment* CQorFrontEnd::GetClientEnvironment()
{
    return m_match != nullptr ? m_match->GetClient() : nullptr;
}
} // namespace NZyrEngine
