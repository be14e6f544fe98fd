// The front end as the game drives it: the game's front-end link over the one CQorUser of the program. The user
// object is made at the first frame, once the game's configuration and provider exist; the link hands the game
// the user object's broadcasters and lobby, runs the driver in the processing step and the menus in the user
// interface step.
#pragma once

#include "game/qorvale/game_links.h"

#include <memory>

namespace NZyrEngine
{
class CQorLobbyClientMatch;
class CQorScriptGameData;
class CQorUser;
class CQorUserServices;

// The user object as the script natives read it.
class CQorLocalUserView final : public CQorLocalUserLink
{
public:
    explicit CQorLocalUserView(CQorUser& user) : m_user(user) {}
    i32 GetState() override;
    u32 GetOfflineReason() override;
    bool IsSpawnedOffline() override;
    u64 CountSignedIn() override;
    // The local player the user object holds active, when it has an online user.
    bool GetActiveUser(u32* platformIndex, const char** onlineName) override;
    CJson& GetOfflineMatchSettings() override;
    void StartOfflineMatch() override;
    const CJson* FindReadOnlyProfile(i64 platformIndex) override;
    u32 GetFlags() override;

private:
    CQorUser& m_user;
};

class CQorFrontEnd final : public CQorFrontEndLink
{
public:
    // services null: the real ones.
    explicit CQorFrontEnd(std::unique_ptr<CQorUserServices> services = nullptr);
    ~CQorFrontEnd() override;

    // Makes a front end and installs it as the game's front-end link (before the game's initialisation);
    // Destroy deletes it.
    static CQorFrontEnd* Install();
    // Makes a front end with the real services and its user object (with its broadcasters and lobby) at once;
    // the game's front-end maker. Destroy deletes it.
    static CQorFrontEndLink* Make();

    void Process(f32 seconds) override;
    void FrameSync() override;
    // The menus of the front end's state.
    void DrawOverlay() override;
    void RemoveListenersOf(void* context) override;
    // True while the lobby screen's match client exists.
    bool IsClientRunning() override;
    i64 GetRoundTimeMilliseconds() override { return -1; }
    // The rendered frame's statistics offered to the match's recorder.
    void RecordFrameStats(const SQorFrameStatsSample& sample) override;
    void Destroy() override;
    CBroadcaster* GetBroadcaster() override;
    CTcpBroadcaster* GetTcpBroadcaster() override;
    CNSLobby* GetLobby() override;
    // Null until the user object exists.
    CQorLocalUserLink* GetLocalUser() override;
    // The lobby screen's match client while it runs.
    SQorEnvironment* GetClientEnvironment() override;

    // The user object; made by the first Process (or here when missing).
    CQorUser& GetUser();
    // The user object when it exists; null before.
    CQorUser* FindUser() const { return m_user.get(); }

private:
    std::unique_ptr<CQorUserServices> m_services;
    std::unique_ptr<CQorUser> m_user;
    std::unique_ptr<CQorLobbyClientMatch> m_match;
    std::unique_ptr<CQorLocalUserView> m_userView;
    // The game's data table over the "game_data" script, installed while the front end lives when no other is.
    std::unique_ptr<CQorScriptGameData> m_gameData;
};
} // namespace NZyrEngine
