#include "game/qorvale/program/hosted_server.h"

#include "containers/logging.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/server/online_lobby.h"
#include "game/qorvale/server/qor_server.h"
#include "memory/object_new.h"

namespace NZyrEngine
{
namespace
{
// The levels' scenes of a run without graphics scenes: each places nothing beyond the level's own entities.
class CQorNoPlacedAssets final : public IQorPlacedAssetSource
{
public:
    ErrCode LoadScene(CSymbol64, CArray<SQorPlacedAsset>*) override { return kOk; }
    ErrCode UnloadScene(CSymbol64) override { return kOk; }
};

// The server with the lobby adapter it reads the lobby through; the adapter lives as long as the server. While it
// lives it is the program's hosted server: the hosted client's parent and the server the script natives reach.
class CQorHostedServer final : public CQorServer
{
public:
    CQorHostedServer(CQorvale* game, CBroadcaster* broadcaster, CNSLobby* lobby, bool offline)
        : CQorServer(game, broadcaster, &m_lobby, offline), m_lobby(lobby)
    {
        SetHostedServer(this);
        if (GetQorPlacedAssetSource() == nullptr)
            SetQorPlacedAssetSource(&m_scenes);
    }
    ~CQorHostedServer() override
    {
        if (GetHostedServer() == this)
            SetHostedServer(nullptr);
        if (GetQorPlacedAssetSource() == &m_scenes)
            SetQorPlacedAssetSource(nullptr);
    }

private:
    CQorOnlineLobby m_lobby;
    CQorNoPlacedAssets m_scenes;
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
