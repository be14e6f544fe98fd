// The match HUD as the client runs it: one per local player, made when the match information arrives and gone
// with its player. CQorClientHudSource answers the HUD's questions from the client's match and round state and
// the local player's record, and its texts and colours from the "text_data" script; where the client keeps no such
// value it answers the neutral one (no form icon, white team colours, input device kind 0, no kill streak). Main
// thread only.
#pragma once

#include "game/qorvale/client/client_tag_world.h"
#include "game/qorvale/client/match_hud.h"

namespace NZyrEngine
{
class CQorClient;
struct SQorLocalPlayer;

class CQorClientHudSource final : public IQorHudSource
{
public:
    // canvas gives the viewport size the smart tags project onto (null: nothing projects).
    CQorClientHudSource(CQorClient& client, SQorLocalPlayer& player, IQorHudCanvas* canvas = nullptr)
        : m_client(client), m_player(player), m_canvas(canvas), m_tagWorld(client, player)
    {
    }

    u32 GetClientPhase() const override;
    u64 GetLocalSlot() const override;
    u64 GetViewIndex() const override;
    bool IsLocalPlayerPresent() const override;
    bool HasFixedView() const override;
    SQorHudPlayerReadings ReadLocalPlayer() const override;
    u32 GetRoundIndex() const override;
    u32 GetRoundCount() const override;
    f32 GetRoundLength() const override;
    f32 GetRemainingTime() const override;
    bool IsFormBall() const override;
    bool IsOfflineNoRounds() const override;
    bool IsSlotOccupied(u64 slot) const override;
    i32 GetSlotTeam(u64 slot) const override;
    const char* GetSlotName(u64 slot) const override;
    u32 GetSlotClass(u64 slot) const override;
    void GetFormIcon(u64, i32 cell[2]) const override { cell[0] = cell[1] = 0; }
    f32 GetTeamScore(u32 team) const override;
    SQorRgba8 GetTeamColour(i32) const override { return {}; }
    const CJson& GetClientConfig() const override;
    const CJson& GetCommonConfig() const override;
    const CJson& GetPowers() const override;
    const char* GetGameText(const char* id) const override;
    u32 GetGameColor(const char* id) const override;
    const char* GetTextData(const char* path) const override;
    void PlaySound(u32 sound) override;
    void PlaySoundEvent(const char* name) override;
    void PostFeedNote(const SQorNotePart* p1, const SQorNotePart* p2, const SQorNotePart* p3, u64 view) override;
    void PostCentralNote(const SQorNotePart* p1, const SQorNotePart* p2, const SQorNotePart* p3, u64 view,
                         bool scaleEffect) override;
    u32 GetInputDeviceKind() const override { return 0; }
    // The other players and the ball as the local player's camera sees them (CQorClientTagWorld).
    bool FillTagView(SQorTagView& view, u64 (&slotEntities)[8]) const override;

private:
    CQorClient& m_client;
    SQorLocalPlayer& m_player;
    IQorHudCanvas* m_canvas;
    mutable CQorClientTagWorld m_tagWorld;
};

// A canvas that draws nothing and measures every text as empty: the HUD runs its timers and listeners on it
// while no GUI link gives the client a canvas.
class CQorNullHudCanvas final : public IQorHudCanvas
{
public:
    SQorSpriteSheet GetSpriteSheet(const char*) override { return {}; }
    void BeginLayout(const char*, const CJson&, const char*, f32 origin[2]) override { origin[0] = origin[1] = 0.0f; }
    void EndLayout() override {}
    void BeginSubWindow(const char*, const f32 (&)[2], const f32 (&)[2]) override {}
    void EndSubWindow() override {}
    void DrawCell(const SQorSpriteSheet&, const SQorCellDraw&) override {}
    void DrawCellRotated(const SQorSpriteSheet&, const i32 (&)[2], const f32 (&)[2], f32, f32) override {}
    void DrawCellSector(const SQorSpriteSheet&, const i32 (&)[2], const f32 (&)[2], f32, f32, f32) override {}
    void DrawTriangle(const f32 (&)[2], const f32 (&)[2], const f32 (&)[2], SQorRgba8) override {}
    void DrawCircle(const f32 (&)[2], f32, u32, SQorRgba8) override {}
    void DrawRect(const f32 (&)[2], const f32 (&)[2], f32, SQorRgba8) override {}
    void PushFont(CSymbol64) override {}
    void PopFont() override {}
    void CalcTextSize(const char*, f32 size[2]) override { size[0] = size[1] = 0.0f; }
    void SetCursorPos(const f32 (&)[2]) override {}
    void Text(const char*, SQorRgba8) override {}
    void PushTextShadow(bool, const f32 (&)[2], SQorRgba8) override {}
    void PopTextShadow() override {}
    void PushRenderScale(f32, f32) override {}
    void PopRenderScale() override {}
    void PushViewport(u64) override {}
    void PopViewport() override {}
    void GetViewportSize(f32 size[2]) override { size[0] = size[1] = 0.0f; }
    void SetViewportFade(u64, f32) override {}
};

// One local player's HUD with its source; the canvas is the client's (or the null canvas without one).
struct SQorPlayerHud
{
    SQorPlayerHud(CQorClient& client, SQorLocalPlayer& player, IQorHudCanvas* canvas, const char* configPath);

    CQorClientHudSource source;
    CQorNullHudCanvas nullCanvas;
    SQorHud hud;
    // Frames the HUD updated and drew (the presentation step counts them).
    u64 frames = 0;
};
} // namespace NZyrEngine
