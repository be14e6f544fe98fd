// The end of a match on the client: the post-match frame (scoreboard lists and countdown), the awards state the
// server enters after it (phase 8: timer, award pages written once, the local players' entities that are left
// standing at the award position facing the awards camera, the UI faded in), the awards frame (countdown and the
// switch from the level page to the prestige page) and the server's progression and reward results.
#include "game/qorvale/client/awards_state.h"

#include "containers/error.h"

#include "game/qorvale/client/client_frame_hooks.h"
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/hud_canvas.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/post_match_countdown.h"
#include "game/qorvale/client/post_match_pages.h"
#include "game/qorvale/client/post_match_view.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/script_ui.h"
#include "game/qorvale/script_ui_display.h"
#include "game/qorvale/environment/qor_entity.h"
#include "numerics/matrix.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "script/squirrel_script.h"
#include "json/json.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>

namespace NZyrEngine
{
namespace
{
// An award row's count: the slot's match statistic of that name; damage is a real, truncated.
i64 SlotStatistic(const void* context, const char* statistic)
{
    const CQorStatSet& stats = *static_cast<const CQorStatSet*>(context);
    const CSymbol64 name(CSymbol64::HashString(statistic));
    if (std::strcmp(statistic, "damage") == 0)
    {
        const f32 damage = GetStatReal(stats, name);
        return std::isfinite(damage) ? static_cast<i64>(damage) : 0;
    }
    return GetStatInteger(stats, name);
}

// Draws the countdown over the whole screen (the first view's overlay) and fades the UI out over its seconds.
void DrawCountdown(CQorClient* client, const SQorCountdownDraw& countdown)
{
    if (client->hudCanvas == nullptr)
        return;
    IQorHudCanvas& canvas = *client->hudCanvas;
    canvas.PushViewport(0);
    const bool drawn = DrawTimeoutCountdown(canvas, client->clientConfig, countdown);
    canvas.PopViewport();
    if (drawn)
        (void)UiFaderFadeOut(countdown.timer, false, 0);
}
} // namespace

void FillAwardPages(CQorClient& client, IQorScriptValues& level, IQorScriptValues& prestige)
{
    const u64 players = client.localPlayers.size();
    level.SetBool("resetpage", true);
    prestige.SetBool("resetpage", true);
    level.SetInteger("viewports", static_cast<i64>(players));
    prestige.SetInteger("viewports", static_cast<i64>(players));
    CSymbol64 gameType;
    (void)client.GetGameType(&gameType);
    const bool deathmatch = gameType == ZYR_SYM("deathmatch");
    const bool teamDeathmatch = gameType == ZYR_SYM("team_deathmatch");
    const bool formBall = gameType == ZYR_SYM("form_ball");
    for (u64 i = 0; i < players; ++i)
    {
        const u64 slot = client.localPlayers[i]->GetSlot();
        const bool known = slot < 8;
        const SQorProgressCounters before = known ? QorProgressCounters(client.profileStatsBefore[slot]) : SQorProgressCounters{};
        const SQorProgressCounters after = known ? QorProgressCounters(client.profileStats[slot]) : SQorProgressCounters{};
        FillLevelPages(level, prestige, i, client.progression, before, after, gameType);
    }
    for (u64 i = 0; i < players; ++i)
        ClearStatRows(level, i);
    for (u64 i = 0; i < players; ++i)
    {
        const u64 slot = client.localPlayers[i]->GetSlot();
        if (slot >= 8 || !(deathmatch || teamDeathmatch || formBall))
            continue;
        const std::vector<SQorAwardRecord>& awards = client.awards[slot];
        if (deathmatch)
            FillFreeForAllBadges(level, prestige, i, awards.data(), awards.size());
        else
            FillTeamBadges(level, prestige, i, awards.data(), awards.size(), teamDeathmatch);
        FillAwardRows(prestige, i, awards.data(), awards.size(), formBall, &SlotStatistic, &client.matchStats[slot]);
    }
    level.SetInteger("io|state", 2);
}

namespace
{
// The unit vector along v, or zero when v is no longer than FLT_EPSILON (or not finite).
CVector3 UnitOrZero(const CVector3& v)
{
    const f32 length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (!(length > FLT_EPSILON) || !std::isfinite(length))
        return {0.0f, 0.0f, 0.0f};
    return {v.x / length, v.y / length, v.z / length};
}

// Each local player's own entity that is left (a hosted client shares the server's) ends its shape animations and
// stands at the award position facing the awards camera: its root body's rows are the side (up x d), up and d, the
// direction to the camera; without a root body, or when that direction or the side vanishes, it stands unturned.
void FaceAwardsCamera(CQorClient* client, const CVector3& camera, const CVector3& at)
{
    for (SQorLocalPlayer* player : client->localPlayers)
    {
        SQorEntity* entity = player->GetOwnEntity();
        if (entity == nullptr)
            continue;
        entity->FinishGrowth();
        entity->FinishBlock();
        entity->FinishSquish();
        entity->FinishBend();
        CVector4 facing = kQuatIdentity;
        if (CPhBody* root = PhGetBody(entity->GetRootBodyHandle()))
        {
            root->UpdateCentre();
            const CVector3 d = UnitOrZero({camera.x - root->centre.x, camera.y - root->centre.y,
                                           camera.z - root->centre.z});
            const CVector3 side = UnitOrZero(Cross(client->GetUp(), d));
            if (side.x != 0.0f || side.y != 0.0f || side.z != 0.0f)
            {
                const CVector3 up = Cross(d, side);
                const CMatrix33 rows = {{side.x, side.y, side.z, up.x, up.y, up.z, d.x, d.y, d.z}};
                (void)QuatFromMatrix33(&facing, rows);
                QuatNormalize(&facing);
            }
            root->SetShapeStiffness(1.0f);
        }
        entity->Teleport(at, facing, 3);
    }
}
} // namespace

void OnAwardsState(CQorClient* client, const SQorServerMessageView&)
{
    client->SetPhase(CQorClient::kPhaseAwards);
    // The awards stand in the chooser environment's scene; with the phase at 8 its choosers set it up.
    client->CreateChooserEnv(true);
    // The match's world goes: the awards are shown in a scene of their own. A client hosted by the server shares
    // the server's entities and leaves them to it; it forgets them all the same.
    if (client->parent == nullptr)
        client->GetRootEntityTable().Clear();
    std::fill(std::begin(client->playerIds), std::end(client->playerIds), ~0ull);
    std::fill(std::begin(client->activePlayerIds), std::end(client->activePlayerIds), ~0ull);
    client->platformComponents.clear();
    client->clothRecords.clear();
    client->clothPlanes.clear();
    client->clothRuns.clear();
    client->awardsTimer = client->commonConfig.GetFloat("awards|timer", 0.0f);
    client->postMatchView.reset();
    // Every local player looks at the award scene from the platform's awards camera.
    CVector3 position;
    CVector3 forward;
    f32 scale = 1.0f;
    CVector3 standing;
    (void)ReadGameDataCamera(*client, "awards", &position, &forward, &scale, &standing);
    for (SQorLocalPlayer* player : client->localPlayers)
        if (player->camera != nullptr)
        {
            CVector3 axes[3];
            PoseFrozenCamera(*player->camera, position, forward, scale, axes);
            player->camera->ApplyView(0.0f, 0.0f, 0.0f, &player->cameraView);
        }
    FaceAwardsCamera(client, position, standing);
    if (CSquirrelScript* scoreboard = FindSquirrelScript("scoreboard"))
        (void)scoreboard->SetBool("setup", false);
    CSquirrelScript* level = FindSquirrelScript("level_experience");
    CSquirrelScript* prestige = FindSquirrelScript("prestige");
    if (level != nullptr && prestige != nullptr && !client->localPlayers.empty())
    {
        CQorScriptValues levelValues(level);
        CQorScriptValues prestigeValues(prestige);
        FillAwardPages(*client, levelValues, prestigeValues);
    }
    client->clientFlags |= CQorClient::kFlagAwardPagesFresh;
    (void)UiFaderSetReady(1.0f);
    (void)UiFaderFadeIn(0.0f, false, -1);
}

void UpdatePostMatchScreens(CQorClient* client)
{
    client->CullCosmetics();
    if (!client->ShowsGraphics())
        return;
    (void)ActivateUiScreen("scoreboard", true, false, false);
    UpdateScoreboardLists(client);
    SQorCountdownDraw countdown;
    countdown.sequencePath = "post_match|timeout_sequence";
    countdown.layoutKey = "post_match|layout";
    std::memcpy(&countdown.timer, client->postMatchWave + 4, sizeof(countdown.timer));
    countdown.idle = client->commonConfig.GetFloat("postmatch|idle_time", 0.0f);
    std::memcpy(&countdown.fadeClock, client->phaseTimer + 4, sizeof(countdown.fadeClock));
    DrawCountdown(client, countdown);
}

EQorAwardsPage UpdateAwards(CQorClient* client)
{
    const f32 t = client->awardsTimer;
    if (client->chooserEnvironment != nullptr)
        GetClientFrameHooks().updateChooserEnvironment(client, client->scaledFrameTime);
    if (client->ShowsGraphics())
    {
        SQorCountdownDraw countdown;
        countdown.sequencePath = "awards|timeout_sequence";
        countdown.layoutKey = "awards|layout";
        countdown.timer = t;
        countdown.idle = client->commonConfig.GetFloat("awards|idle_time", 0.0f);
        countdown.fadeClock = t;
        DrawCountdown(client, countdown);
    }
    CSquirrelScript* level = FindSquirrelScript("level_experience");
    CSquirrelScript* prestige = FindSquirrelScript("prestige");
    CQorScriptValues levelValues(level);
    CQorScriptValues prestigeValues(prestige);
    bool fresh = (client->clientFlags & CQorClient::kFlagAwardPagesFresh) != 0;
    const EQorAwardsPage page =
        QorUpdateAwardsPage(t, client->commonConfig.GetFloat("awards|prestige_time", 0.0f), fresh,
                            level != nullptr ? &levelValues : nullptr, prestige != nullptr ? &prestigeValues : nullptr);
    client->clientFlags = fresh ? client->clientFlags | CQorClient::kFlagAwardPagesFresh
                                : client->clientFlags & ~CQorClient::kFlagAwardPagesFresh;
    if (client->ShowsGraphics())
        (void)ActivateUiScreen(page == EQorAwardsPage::kPrestige ? "prestige" : "level_experience", true, false,
                               false);
    return page;
}

void OnPlayerProgressionFromServer(CQorClient* client, const SQorServerMessageView& view)
{
    ErrCode code = MergeServerJson(client->progression, view.tail, view.tailSize);
    if (code != kOk)
    {
        ReleaseError(&code);
        return;
    }
    if (CSquirrelScript* prestige = FindSquirrelScript("prestige"))
        prestige->CopyFromJson(client->progression, "", "player_progression");
}

void OnPlayerRewardsFromServer(CQorClient* client, const SQorServerMessageView& view)
{
    ErrCode code = MergeServerJson(client->rewards, view.tail, view.tailSize);
    ReleaseError(&code);
}
} // namespace NZyrEngine
