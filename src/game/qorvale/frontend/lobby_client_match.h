// The lobby screen's match over the real match client: the client goes over the user object's broadcaster and lobby
// towards the lobby's host peer (this program's own hosted server in a spawned offline match), its frame runs in the
// front end's stages, and the recorder the lobby screen hands over gets the client's rounds and rendered frames
// through the client's recorder hook.
//
// The client gets one local player per local user that holds a lobby slot (at most four, in their joining order):
// its user entry carries the slot, the viewport (the player's place in that order), the user's profiles and name,
// and its input is a gamepad device bound to the user's platform index.
#pragma once

#include "game/qorvale/frontend/lobby_match.h"
#include "game/qorvale/client/gui_hud_canvas.h"
#include "game/qorvale/client/local_player.h"

#include <atomic>
#include <memory>
#include <vector>

namespace NZyrEngine
{
class CGamepadInputDevice;
class CQorClient;
class CQorClientRecorderLink;
class CQorClientReplaySource;
class CQorOnlineLobby;
struct SQorClientSetup;
class CQorUser;
class CQorvale;
struct SQorFrameStatsSample;

class CQorLobbyClientMatch final : public IQorLobbyMatch
{
public:
    // Clients of the user's lobby; engine null: headless.
    CQorLobbyClientMatch(CQorUser* user, CQorvale* engine);
    ~CQorLobbyClientMatch() override;
    CQorLobbyClientMatch(const CQorLobbyClientMatch&) = delete;
    CQorLobbyClientMatch& operator=(const CQorLobbyClientMatch&) = delete;

    bool CreateClient(const SQorLobbyClientRequest& request) override;
    void DestroyClient() override;
    bool HasClient() const override { return m_client != nullptr; }
    u32 GetPhase() const override;
    void ProcessEarly(f32 dt) override;
    void Process(f32 dt) override;
    void ProcessPhysics(f32 dt) override;
    void ProcessPost(f32 dt) override;
    void ProcessPostSync() override;
    void FrameSync() override {}
    IQorReplaySource* GetReplaySource() override;
    void AttachRecorder(CQorRecorder* recorder) override;

    // The render step's offer of a frame to the recorder (nothing without a client).
    void CaptureFrame(const SQorFrameStatsSample& sample);
    // The running client (null without one); it is the program's local client while it lives.
    CQorClient* GetClient() const { return m_client.get(); }
    // The local players' user entries of the running client (empty without one).
    const std::vector<SQorUserEntry>& GetUserEntries() const { return m_entries; }

private:
    void WaitForFrameJobs();
    // Fills the user entries and devices of the local users that hold a lobby slot.
    void MakeLocalPlayers(SQorClientSetup* setup);

    CQorUser* m_user;
    CQorvale* m_engine;
    // The canvas the client's HUDs draw on (kept past the client, which points at it).
    CQorGuiHudCanvas m_hudCanvas;
    std::unique_ptr<CQorOnlineLobby> m_lobby;
    std::unique_ptr<CQorClient> m_client;
    std::unique_ptr<CQorClientReplaySource> m_source;
    std::unique_ptr<CQorClientRecorderLink> m_link;
    // Kept as long as the client: its players point at them.
    std::vector<SQorUserEntry> m_entries;
    std::vector<std::unique_ptr<CGamepadInputDevice>> m_devices;
    std::atomic<u64> m_frameCounter{0};
    f32 m_frameTime = 0.0f;
};
} // namespace NZyrEngine
