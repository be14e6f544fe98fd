// Fuzz target for the match HUD's eight listeners and the JSON tails the post-match pages merge: byte 0 picks one
// of the HUD's messages (0-7) or the progression merge (8 and up), the rest is the payload. The message goes
// through a broadcaster's size check to the HUD, which then runs one playing frame on a canvas that draws
// nothing; every value the HUD keeps must stay finite.
#include "broadcast/broadcaster.h"
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/client/match_hud.h"
#include "game/qorvale/client/post_match_pages.h"
#include "json/json.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace NZyrEngine;

namespace
{
// Draws nothing, but the calls that pass a number through Check end the run when it is not finite.
// Where two numbers matter they are added first, because a NaN or an infinity in either one makes
// the sum non-finite too.
class CNullCanvas : public IQorHudCanvas
{
public:
    SQorSpriteSheet GetSpriteSheet(const char*) override
    {
        SQorSpriteSheet sheet;
        sheet.texture = CSymbol64(1);
        sheet.columns = 8.0f;
        return sheet;
    }
    // origin is an output, so both parts are written even though nothing is laid out; the caller
    // would otherwise go on with unset numbers.
    void BeginLayout(const char*, const CJson&, const char*, f32 origin[2]) override { origin[0] = origin[1] = 0.0f; }
    void EndLayout() override {}
    void BeginSubWindow(const char*, const f32 (&)[2], const f32 (&)[2]) override {}
    void EndSubWindow() override {}
    void DrawCell(const SQorSpriteSheet&, const SQorCellDraw& draw) override { Check(draw.centre[0] + draw.scale); }
    void DrawCellRotated(const SQorSpriteSheet&, const i32 (&)[2], const f32 (&)[2], f32 angle, f32) override
    {
        Check(angle);
    }
    void DrawCellSector(const SQorSpriteSheet&, const i32 (&)[2], const f32 (&)[2], f32, f32, f32) override {}
    void DrawTriangle(const f32 (&)[2], const f32 (&)[2], const f32 (&)[2], SQorRgba8) override {}
    void DrawCircle(const f32 (&)[2], f32, u32, SQorRgba8) override {}
    void DrawRect(const f32 (&)[2], const f32 (&)[2], f32, SQorRgba8) override {}
    void PushFont(CSymbol64) override {}
    void PopFont() override {}
    void CalcTextSize(const char* text, f32 size[2]) override
    {
        // The width grows with the text at 8 units per byte, so "text" measures 32 by 16. The text
        // must be non-null and end in a NUL.
        size[0] = static_cast<f32>(std::strlen(text)) * 8.0f;
        size[1] = 16.0f;
    }
    void SetCursorPos(const f32 (&p)[2]) override { Check(p[0] + p[1]); }
    void Text(const char*, SQorRgba8) override {}
    void PushTextShadow(bool, const f32 (&)[2], SQorRgba8) override {}
    void PopTextShadow() override {}
    void PushRenderScale(f32 x, f32) override { Check(x); }
    void PopRenderScale() override {}
    void PushViewport(u64) override {}
    void PopViewport() override {}
    void GetViewportSize(f32 size[2]) override
    {
        size[0] = 1280.0f;
        size[1] = 720.0f;
    }
    void SetViewportFade(u64, f32 factor) override { Check(factor); }

private:
    static void Check(f32 value)
    {
        // Aborting is what makes the fuzzer record the input as a failure.
        if (!std::isfinite(value))
            std::abort();
    }
};

// Describes one unchanging match: phase 5, local slot 1, round index 1 of 3 and 29 of 120 seconds
// left. Because these answers never vary, whatever changes in the HUD comes from the messages and
// the frames run so far.
class CFuzzSource : public IQorHudSource
{
public:
    // A member and not a local, since the three configuration getters return references to it that
    // must stay valid after the call.
    CJson empty;
    u32 GetClientPhase() const override { return 5; }
    u64 GetLocalSlot() const override { return 1; }
    u64 GetViewIndex() const override { return 0; }
    bool IsLocalPlayerPresent() const override { return true; }
    bool HasFixedView() const override { return false; }
    SQorHudPlayerReadings ReadLocalPlayer() const override
    {
        SQorHudPlayerReadings r;
        r.health = 0.5f;
        r.killstreak = 3;
        r.respawnTime = 0.3f;
        return r;
    }
    u32 GetRoundIndex() const override { return 1; }
    u32 GetRoundCount() const override { return 3; }
    f32 GetRoundLength() const override { return 120.0f; }
    f32 GetRemainingTime() const override { return 29.0f; }
    bool IsFormBall() const override { return false; }
    bool IsOfflineNoRounds() const override { return false; }
    bool IsSlotOccupied(u64 slot) const override { return slot < 4; }
    // Teams alternate by slot: occupied slots 0 and 2 are on team 0, slots 1 and 3 on team 1,
    // which is also the local player's team.
    i32 GetSlotTeam(u64 slot) const override { return static_cast<i32>(slot % 2); }
    const char* GetSlotName(u64) const override { return "name"; }
    u32 GetSlotClass(u64) const override { return 0; }
    void GetFormIcon(u64, i32 cell[2]) const override { cell[0] = cell[1] = 0; }
    f32 GetTeamScore(u32 team) const override { return static_cast<f32>(team); }
    SQorRgba8 GetTeamColour(i32) const override { return SQorRgba8{}; }
    const CJson& GetClientConfig() const override { return empty; }
    const CJson& GetCommonConfig() const override { return empty; }
    const CJson& GetPowers() const override { return empty; }
    // Returns the caller's own pointer, so the text lives only as long as the id passed in.
    const char* GetGameText(const char* id) const override { return id; }
    u32 GetGameColor(const char*) const override { return ~0u; }
    const char* GetTextData(const char*) const override { return "text"; }
    void PlaySound(u32) override {}
    void PlaySoundEvent(const char*) override {}
    void PostFeedNote(const SQorNotePart*, const SQorNotePart*, const SQorNotePart*, u64) override {}
    void PostCentralNote(const SQorNotePart*, const SQorNotePart*, const SQorNotePart*, u64, bool) override {}
    u32 GetInputDeviceKind() const override { return 0; }
};

// The HUD is built from source and canvas, so these are declared before it: members are created in
// declaration order and destroyed in reverse.
struct SState
{
    SState()
    {
        FuzzThreadErrorDb();
        broadcaster = CBroadcaster::Create();
        hud = std::make_unique<SQorHud>(source, canvas, broadcaster, "/nonexistent/hud_config.json");
    }
    CFuzzSource source;
    CNullCanvas canvas;
    CBroadcaster* broadcaster = nullptr;
    std::unique_ptr<SQorHud> hud;
};

// Indexed by the input's first byte. Reordering the names changes which message a stored input
// sends.
constexpr const char* kMessages[8] = {"SQorPreRound",      "SQorPlayRound",   "SQorPostRound",  "SQorPostMatch",
                                      "SQorPowerEquipped", "SQorPlayerDeath", "SQorScoreEvent", "SQorPlayerDamage"};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first call and kept for all later ones, so the HUD carries its values from
    // input to input and a failure can depend on the inputs before it.
    static SState state;
    if (size == 0)
        return 0;
    const u8 pick = data[0];
    // The payload may be empty: an input of one byte sends the message with size 0.
    if (pick < 8)
        state.broadcaster->PostLocalEvent(CSymbol64::HashString(kMessages[pick]), kMessages[pick], data + 1, size - 1);
    else
    {
        CJson progression;
        // Malformed JSON is an expected input, so the error is released and not treated as a
        // failure; the level calculation then runs on whatever the merge left.
        ErrCode code = MergeServerJson(progression, data + 1, size - 1);
        ReleaseError(&code);
        SQorProgressCounters before;
        SQorProgressCounters after;
        // pick is 8 to 255 here, so the level runs from -92 to 155 and covers negative levels as
        // well.
        after.playerLevel = static_cast<i64>(pick) - 100;
        after.playerXp = static_cast<i64>(size);
        (void)QorLevelProgress(progression, before, after);
    }
    // The frame runs after the merge branch too, with the HUD as earlier messages left it.
    state.hud->Update(1.0f / 60.0f);
    state.hud->Draw();
    if (!std::isfinite(state.hud->healthShown) || !std::isfinite(state.hud->killstreakScoreShown) ||
        !std::isfinite(state.hud->respawnFadeTimer))
        std::abort();
    return 0;
}
