// The lobby screen's match over the real match client: the client goes over the user object's broadcaster and lobby
// towards the lobby's host peer (this program's own hosted server in a spawned offline match), its frame runs in the
// front end's stages, and the recorder the lobby screen hands over gets the client's rounds and rendered frames
// through the client's recorder hook.
#pragma once

#include "game/qorvale/frontend/lobby_match.h"
#include "game/qorvale/client/gui_hud_canvas.h"

#include <atomic>
#include <memory>

namespace NZyrEngine
{
class CQorClient;
class CQorClientRecorderLink;
class CQorClientReplaySource;
class CQorOnlineLobby;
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
    CQorClient* GetClient() const { return m_client.get(); }

private:
    void WaitForFrameJobs();

    CQorUser* m_user;
    CQorvale* m_engine;
    // The canvas the client's HUDs draw on (kept past the client, which points at it).
    CQorGuiHudCanvas m_hudCanvas;
    std::unique_ptr<CQorOnlineLobby> m_lobby;
    std::unique_ptr<CQorClient> m_client;
    std::unique_ptr<CQorClientReplaySource> m_source;
    std::unique_ptr<CQorClientRecorderLink> m_link;
    std::atomic<u64> m_frameCounter{0};
    f32 m_frameTime = 0.0f;
};
} // namespace NZyrEngine
