#include "game/qorvale/program/hosted_server.h"

#include "containers/logging.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/server/online_lobby.h"
#include "game/qorvale/server/qor_server.h"
#include "memory/object_new.h"

namespace NZyrEngine
{
namespace
{
// The server with the lobby adapter it reads the lobby through; the adapter lives as long as the server. While it
// lives it is the program's hosted server: the hosted client's parent and the server the script natives reach.
class CQorHostedServer final : public CQorServer
{
public:
    CQorHostedServer(CQorvale* game, CBroadcaster* broadcaster, CNSLobby* lobby, bool offline)
        : CQorServer(game, broadcaster, &m_lobby, offline), m_lobby(lobby)
    {
        SetHostedServer(this);
    }
    ~CQorHostedServer() override
    {
        if (GetHostedServer() == this)
            SetHostedServer(nullptr);
    }

private:
    CQorOnlineLobby m_lobby;
};
} // namespace

CQorServerLink* MakeHostedServer(int mode)
{
    auto* game = dynamic_cast<CQorvale*>(GetApplication());
    CBroadcaster* broadcaster = game != nullptr ? game->GetClientA() : nullptr;
    if (broadcaster == nullptr)
    {
        LogLevel(kLogWarning, "No hosted server: the front end has no message broadcaster");
        return nullptr;
    }
    return NewFromCurrent<CQorHostedServer>(game, broadcaster, game->GetClientC(), mode == kServerModeOffline);
}
} // namespace NZyrEngine
