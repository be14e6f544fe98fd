// A program's front end over a whole lobby match without graphics: one user with its hosted server on the user's
// broadcaster (as the program makes it), the lobby screen's match client and a frame in the program's order. The
// match tests of one program and of two programs build on it.
#pragma once

#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/frame_stats.h"
#include "game/qorvale/frontend/chooser_stage.h"
#include "game/qorvale/frontend/client_chooser.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/lobby_client_match.h"
#include "game/qorvale/frontend/lobby_screen.h"
#include "game/qorvale/frontend/login_credential.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/replay_saves.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/replay_recording.h"
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/script_ui_display.h"
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/server/online_lobby.h"
#include "game/qorvale/server/tests/level_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "broadcast/broadcaster.h"
#include "json/json.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/platform_front_ends.h"
#include "physics/ph_item.h"
#include "script/squirrel_script.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace NZyrQorTest
{
constexpr f32 kLobbyMatchStep = 1.0f / 60.0f;
constexpr const char* kLobbyMatchLoadout = R"({"loadout": [{"form": "brawler", "resource": {"scene": "brawler_scene"}}]})";
// The password of a login the programs remember.
constexpr const char* kLobbyMatchSecret = "s3cret";

inline i64 LobbyMatchGameData(CQorServer*, const char* path, i64 def)
{
    if (std::strstr(path, "slotalliances[") != nullptr)
        return std::atoi(std::strstr(path, "slotalliances[") + std::strlen("slotalliances["));
    if (std::strstr(path, "roundcountidx") != nullptr || std::strstr(path, "roundlengthidx") != nullptr)
        return 0;
    return def;
}

class CLobbyMatchFixture;

// The user's services with the program's hosted server: a match server on the user's broadcaster that reads the
// user's lobby, the program's hosted server while it lives.
class CLobbyMatchServices : public CQorUserServices
{
public:
    explicit CLobbyMatchServices(CLobbyMatchFixture* test) : m_test(test) {}
    void QueueNotice(const char*, const char*, u32, f32) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return true; }
    void DisconnectServices(CNSLobby*) override {}
    void CreateHostedServer(bool offlineMatch) override;
    void DestroyHostedServer() override;

private:
    CLobbyMatchFixture* m_test;
};

class CLobbyMatchFixture : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        ResetServerHooks();
        m_json = UseScratchData();
        WriteJson(m_json, "gibs.json", "{}");
        WriteJson(m_json, "screen_stats.json", R"({"scoreboard": ["Kills"], "postround": ["Deaths"]})");
        std::string common = kTestCommonConfig;
        const std::string preRound = std::to_string(m_preRoundSeconds);
        // The game type's round-count row is 0 (LobbyMatchGameData): the match plays m_roundCount rounds.
        common.insert(1, R"("match_length": [[0, )" + std::to_string(m_roundCount) +
                             R"(]], "round_length": [[0, 1]], "first_preround_time": )" + preRound +
                             R"(, "preround_time": )" + preRound +
                             R"(, "postround_time": 0.1, "awards": {"calculation_time": 0.1, "idle_time": 0.1},)");
        WriteJson(m_json, "common_config.json", common);
        WriteJson(m_json, "client_config.json", R"({"hud": {"update_lag": 500}})");
        WriteJson(m_json, "netconfig_client.json",
                  R"({"broadcaster_init":{"port":0,"retries":8,"allow_incoming":true}})");
        const std::string config = R"({"recorder":{"min_frame_delay":0.0},"replaysdb_path":")" +
                                   (m_scratch / "replays") + R"("})";
        ASSERT_EQ(m_config.ParseText(config.c_str(), config.size()), kOk);
        ASSERT_EQ(m_profile.ParseText(kLobbyMatchLoadout, std::strlen(kLobbyMatchLoadout)), kOk);
        GetServerHooks().gameDataInt = &LobbyMatchGameData;
        GetServerHooks().hasGameData = [](CQorServer*) { return true; };
        SetQorGameData(&m_data);

        if (m_signInName != nullptr)
        {
            // The player's login remembered from an earlier run: name and password.
            ASSERT_EQ(m_settings.ParseText("{}", 2), kOk);
            SQorCredential credential;
            credential.length = static_cast<u32>(std::strlen(kLobbyMatchSecret));
            std::memcpy(credential.bytes, kLobbyMatchSecret, credential.length);
            char hex[2 * kQorCredentialBytes + 1];
            CredentialToHex(credential, hex);
            ASSERT_EQ(m_settings.SetString("last_used_profile", m_signInName), kOk);
            ASSERT_EQ(m_settings.SetString("last_used_password", hex), kOk);
            CPlatformUsers::Initialize();
            ASSERT_EQ(CNSProvider::Load(&m_provider, "netprov_main"), kOk) << CLogCapture::All(kLogError);
            // As the game sets the module up: it opens the login service it stands in for.
            CNSProvider::InitGlobals(m_provider, nullptr);
        }
        m_user = std::make_unique<CQorUser>(&m_config, m_signInName != nullptr ? &m_settings : nullptr, m_json.c_str(),
                                            std::make_unique<CLobbyMatchServices>(this));
        m_user->SetFrameLimiterEnabled(false);
        m_match = std::make_unique<CQorLobbyClientMatch>(m_user.get(), nullptr);
        m_user->SetLobbyMatch(m_match.get());
        // With the provider module the network start also reaches its login service.
        m_user->SetProviderModule(m_provider);
        m_user->EnterState(kQorStateMainMenu);
        m_user->SetUpNetwork();
        ASSERT_TRUE(m_user->IsBroadcasterStarted());
        if (m_signInName != nullptr)
        {
            // The player signs in through the provider module: its user sends the remembered login.
            m_user->EnterState(kQorStateTitle);
            m_user->AddProviderPlayer(0);
        }
        else
        {
            SQorLocalUser local;
            local.platformIndex = 0;
            local.id.provider = 4;
            local.id.account = m_account;
            m_user->AddLocalUser(local);
            m_user->EnterState(kQorStateMainMenu);
        }
        for (const char* screen : {"lobby", "ingame", "replay_browser"})
            m_user->GetScreens().Make(screen);
    }
    void TearDown() override
    {
        m_user.reset();
        m_match.reset();
        if (m_provider != nullptr)
            CNSProvider::Shutdown(&m_provider);
        DestroyServer();
        SetQorGameData(nullptr);
        ResetServerHooks();
        CQorEnvTest::TearDown();
    }

public:
    void CreateServer(bool offline)
    {
        DestroyServer();
        m_serverLobby = std::make_unique<CQorOnlineLobby>(m_user->GetLobby());
        m_server = NewFromCurrent<CQorServer>(nullptr, m_user->GetBroadcaster(), m_serverLobby.get(), offline);
        SetHostedServer(m_server);
        m_user->SetHostedServer(m_server);
        ++m_serversMade;
    }
    void DestroyServer()
    {
        if (m_server == nullptr)
            return;
        if (m_user != nullptr)
            m_user->SetHostedServer(nullptr);
        SetHostedServer(nullptr);
        DeleteFromCurrent(m_server);
        m_server = nullptr;
        m_serverLobby.reset();
    }

protected:
    CQorLobbyScreen* Screen() { return m_user->GetLobbyScreen(); }
    CNSLobby* Lobby() { return m_user->GetLobby(); }

    // One frame of the program in its order: the hosted server's network step, the front end's processing (the
    // server's fibers, then the user's frame), its menus, the frame's sync and the render step's offer of the
    // frame to the recorder. In the chooser phase the first local player chooses: through its chooser's own input
    // (m_chooseByInput), else the fixture answers with the player's loadout, as its player would.
    void Frame()
    {
        if (m_server != nullptr)
        {
            m_server->NetworkStep(kLobbyMatchStep);
            m_server->RunFibers(kServerDeferredEventBudget);
        }
        m_user->Process(kLobbyMatchStep);
        m_user->UpdateMenus();
        m_user->FrameSync();
        if (CQorClient* client = m_match->GetClient())
        {
            m_sawClient = true;
            m_maxPhase = std::max(m_maxPhase, client->phase);
            auto* chooser = !client->localPlayers.empty()
                                ? dynamic_cast<CQorClientChooser*>(client->localPlayers[0]->GetChooser())
                                : nullptr;
            if (client->phase == CQorClient::kPhaseChooser && !client->localPlayers.empty())
            {
                m_sawChooser |= chooser != nullptr;
                if (m_chooseByInput)
                    PressChoose(client, chooser);
                else
                    client->localPlayers[0]->SendPreRoundClient(m_profile, true);
            }
            // The lineup the chooser shows of the round's players before the round.
            const bool lineupPhase =
                client->phase >= CQorClient::kPhaseTransition && client->phase <= CQorClient::kPhaseShow;
            // Each opening of the chooser begins the record of a round.
            if (client->phase == CQorClient::kPhaseChooser && m_lastPhase != CQorClient::kPhaseChooser)
                m_rounds.emplace_back();
            m_lastPhase = client->phase;
            if (chooser != nullptr && !m_rounds.empty())
            {
                SChooserRound& round = m_rounds.back();
                const CQorChooserSelection& selection = chooser->GetChooser().GetSelection();
                const u64 lineup = chooser->GetChooser().GetLineup().Records().size();
                if (lineupPhase)
                    round.lineupSeen = std::max<u64>(round.lineupSeen, lineup);
                round.choicesSent = std::max(round.choicesSent, chooser->GetChoicesSent());
                NoteStep("choose", selection.IsChosen());
                NoteStep("ready", selection.IsReady());
                NoteStep("lineup", lineupPhase && lineup > 0);
            }
            if (client->phase >= CQorClient::kPhasePlaying && !m_rounds.empty() && m_rounds.back().played < 0)
                m_rounds.back().played = client->presentationByte & 0x0F;
            NoteStep("round", client->phase >= CQorClient::kPhasePlaying);
        }
        m_match->CaptureFrame(SQorFrameStatsSample{});
        ::usleep(500);
    }
    // Records step in the current round the first time happened holds there.
    void NoteStep(const char* step, bool happened)
    {
        if (!happened || m_rounds.empty())
            return;
        std::vector<std::string>& steps = m_rounds.back().steps;
        if (std::find(steps.begin(), steps.end(), step) == steps.end())
            steps.emplace_back(step);
    }
    // The player's press of its chooser screen's choose control, once its forms stand: the first press chooses,
    // the next readies. The forms of the stage are bare records here (no scene archives are loaded), so each form
    // gets a cube body on the stage where it stands, as its scene would give it, for the chooser to find.
    void PressChoose(CQorClient* client, CQorClientChooser* chooser)
    {
        if (chooser == nullptr || chooser->IsLoading() || chooser->GetChooser().GetSelection().IsReady())
            return;
        if (auto* stage = dynamic_cast<CQorChooserEnv*>(client->chooserEnvironment); stage != nullptr)
            for (const SQorChooserSlot& slot : chooser->GetChooser().GetSlots())
            {
                SQorEntity* form = stage->FindEntity(slot.entityId);
                if (form == nullptr || PhGetBody(form->GetRootBodyHandle()) != nullptr || stage->GetZone() == nullptr)
                    continue;
                const SPhItemHandle body = m_formBodies.Make(stage->GetZone(), slot.position, true);
                if (form->bodySet == nullptr)
                    form->bodySet = NewFromCurrent<SQorBodySet>();
                form->bodySet->bodies.Add(body);
                form->bodySet->rootBody = body;
            }
        CSquirrelScript* screen = FindSquirrelScript("chooser");
        if (screen != nullptr && std::strcmp(screen->GetString("press", "", false), "") == 0)
            (void)screen->SetString("press", "choose");
    }
    template <class F> bool RunUntil(F done, int frames)
    {
        for (int frame = 0; frame < frames; ++frame)
        {
            Frame();
            if (done())
                return true;
        }
        return false;
    }

    // The account of the program's local player (added directly, without a provider).
    u64 m_account = 77;
    // Set: the local player signs in through the "netprov_main" provider module by this remembered login instead.
    const char* m_signInName = nullptr;
    void* m_provider = nullptr;
    CJson m_settings;
    // The pre-round's length (s): the time the players have to choose before a player without a form is returned
    // to the lobby. The round starts as soon as every player has chosen.
    f32 m_preRoundSeconds = 0.5f;
    // The rounds of the match.
    u64 m_roundCount = 1;
    std::string m_json;
    CJson m_config;
    CJson m_profile;
    CMapGameData m_data;
    std::unique_ptr<CQorUser> m_user;
    std::unique_ptr<CQorLobbyClientMatch> m_match;
    std::unique_ptr<CQorOnlineLobby> m_serverLobby;
    CQorServer* m_server = nullptr;
    int m_serversMade = 0;
    bool m_sawClient = false;
    bool m_sawChooser = false;
    // Set: the first local player chooses and readies through its chooser's input (PressChoose).
    bool m_chooseByInput = false;
    // What the first local player's chooser did in one round, from the opening of the chooser to the next.
    struct SChooserRound
    {
        // The steps in the order they came: "choose", "ready", "lineup", "round".
        std::vector<std::string> steps;
        // The most pre-round choices the chooser sent.
        u64 choicesSent = 0;
        // The most players the chooser's lineup showed before the round.
        u64 lineupSeen = 0;
        // The index of the round that began after the chooser (-1: none).
        i32 played = -1;
    };
    // One record per opening of the chooser, in order.
    std::vector<SChooserRound> m_rounds;
    u32 m_lastPhase = 0;
    CCubeMaker m_formBodies{true};
    u32 m_maxPhase = 0;
};

inline void CLobbyMatchServices::CreateHostedServer(bool offlineMatch)
{
    m_test->CreateServer(offlineMatch);
}

inline void CLobbyMatchServices::DestroyHostedServer()
{
    m_test->DestroyServer();
}

} // namespace NZyrQorTest
