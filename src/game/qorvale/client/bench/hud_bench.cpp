// The match HUD's frame (update, widgets and seven smart tags) drawn through the game's canvas over the debug GUI,
// against a bare Dear ImGui frame (no backend) that draws the same primitives; both build one frame's draw data.
// The HUD benchmark also counts heap allocations per frame after warm-up and fails when there is any.
#include "game/qorvale/client/match_hud.h"

#include "containers/error.h"
#include "game/qorvale/client/gui_hud_canvas.h"
#include "game/qorvale/ui_sheet.h"
#include "gui/gui.h"
#include "gui/testing/gui_test_graphics.h"
#include "memory/testing/test_allocator.h"

#include "json/json.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

namespace
{
// Total of the requests made through the replaced global operator new since the program started.
// BM_HudFrameOnImGui reads it just before and just after its measured loop and uses the
// difference, so what start-up and warm-up allocate does not matter. It is atomic because operator
// new may be called from more than one thread.
std::atomic<unsigned long long> g_allocations{0};
} // namespace

// The counting operator new hands out malloc'd blocks, which the matching operator delete frees.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    // Relaxed order is enough, since nothing but the total is read and no other data is published
    // through it. The request is counted before malloc runs, so one that fails counts too.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would read as a failure here, so a request for zero bytes
    // asks for one.
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
// The sized form must be replaced along with the plain one, as the compiler may call either for a
// block from the operator new above. The library's default array forms forward to these, so new[]
// is counted as well.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

using namespace NZyrEngine;

namespace
{
ImU32 Colour(SQorRgba8 c, f32 opacity = 1.0f)
{
    // Opacity scales the alpha alone and the cast truncates: alpha 255 at opacity 0.5 gives 127.5,
    // stored as 127.
    return IM_COL32(c.r, c.g, c.b, static_cast<int>(c.a * opacity));
}

// One drawn primitive, kept to replay the HUD's frame on bare Dear ImGui.
struct SPrimitive
{
    enum EKind
    {
        kImage,
        kQuad,
        kSector,
        kTriangle,
        kCircle,
        kRect,
        kText
    } kind;
    // The kind decides how the slots are read. An image has two corners, then two texture corners;
    // a quad its centre; a sector its centre, start angle, end angle and radius; a triangle three
    // corners; a circle its centre, radius and segment count; a rectangle two corners and the
    // rounding; a text its position. Slots a kind does not use stay zero.
    float v[8];
    ImU32 colour;
    // An owned copy, because the primitives are replayed after the scene that drew the text has
    // been destroyed.
    std::string text;
};

// Draws recorded primitives straight on the foreground draw list.
void Replay(const std::vector<SPrimitive>& primitives)
{
    // The foreground list needs no window to be open, but it is valid only between NewFrame and
    // Render, so Replay has to be called there.
    ImDrawList* list = ImGui::GetForegroundDrawList();
    // This id is never dereferenced, as no backend draws the frame. It equals the id SImGui gives
    // the font atlas, so images, shapes and text share one texture and do not split the draw
    // commands.
    const ImTextureID texture = reinterpret_cast<ImTextureID>(1);
    for (const SPrimitive& p : primitives)
    {
        const float* v = p.v;
        switch (p.kind)
        {
        case SPrimitive::kImage:
            list->AddImage(texture, ImVec2(v[0], v[1]), ImVec2(v[2], v[3]), ImVec2(v[4], v[5]), ImVec2(v[6], v[7]),
                           p.colour);
            break;
        case SPrimitive::kQuad:
            // The angle of a rotated cell is not recorded. Each one is replayed as the same
            // diamond, 32 units from centre to corner, which has the four vertices a quad has at
            // any angle.
            list->AddImageQuad(texture, ImVec2(v[0] - 32, v[1]), ImVec2(v[0], v[1] - 32), ImVec2(v[0] + 32, v[1]),
                               ImVec2(v[0], v[1] + 32));
            break;
        case SPrimitive::kSector:
            // A pie slice from the centre, as the game's canvas draws it (angles clockwise from the top).
            list->PathLineTo(ImVec2(v[0], v[1]));
            // Dear ImGui measures angles from the +x axis, so a quarter turn is taken off to start
            // at the top: angle 0 becomes -pi/2, the point (x, y - radius). The centre added first
            // closes the arc into a slice.
            list->PathArcTo(ImVec2(v[0], v[1]), v[4], v[2] - 1.57079632679f, v[3] - 1.57079632679f, 24);
            // Filling also empties the list's path, so the next sector starts from its own centre.
            list->PathFillConvex(p.colour);
            break;
        case SPrimitive::kTriangle:
            list->AddTriangleFilled(ImVec2(v[0], v[1]), ImVec2(v[2], v[3]), ImVec2(v[4], v[5]), p.colour);
            break;
        case SPrimitive::kCircle:
            list->AddCircleFilled(ImVec2(v[0], v[1]), v[2], p.colour, static_cast<int>(v[3]));
            break;
        case SPrimitive::kRect:
            list->AddRectFilled(ImVec2(v[0], v[1]), ImVec2(v[2], v[3]), p.colour, v[4]);
            break;
        case SPrimitive::kText:
            list->AddText(ImVec2(v[0], v[1]), p.colour, p.text.c_str());
            break;
        }
    }
}

// The game's HUD canvas over the debug GUI; while recording is set every primitive drawn is also kept for Replay.
class CRecordingCanvas final : public IQorHudCanvas
{
public:
    // Calls are forwarded to this canvas whether or not recording is set, so the HUD gets the same
    // text sizes, sheets and viewport size in both cases.
    CQorGuiHudCanvas inner;
    // Not owned, and null until the caller wants a frame kept. The vector must outlive the drawing
    // done while it is set.
    std::vector<SPrimitive>* recording = nullptr;

    SQorSpriteSheet GetSpriteSheet(const char* name) override { return inner.GetSpriteSheet(name); }
    void BeginLayout(const char* w, const CJson& c, const char* k, f32 origin[2]) override
    {
        inner.BeginLayout(w, c, k, origin);
    }
    void EndLayout() override { inner.EndLayout(); }
    void BeginSubWindow(const char* n, const f32 (&p)[2], const f32 (&s)[2]) override { inner.BeginSubWindow(n, p, s); }
    void EndSubWindow() override { inner.EndSubWindow(); }
    // Cells are kept as the game's canvas draws them: nothing without a sheet, a filled rectangle where the
    // sheet's texture is not loaded, else an image.
    void DrawCell(const SQorSpriteSheet& sheet, const SQorCellDraw& d) override
    {
        inner.DrawCell(sheet, d);
        if (recording == nullptr || !sheet.HasTexture())
            return;
        // With a 64 by 64 cell, span 1 and scale 1, w is 64. A centre at x 100 with a left crop of
        // 0.25 and no right crop then spans 100 - 32 + 16 = 84 to 100 + 32 = 132.
        const f32 w = sheet.cellWidth * d.span[0] * d.scale;
        const f32 h = sheet.cellHeight * d.span[1] * d.scale;
        const float v[8] = {d.centre[0] - w / 2.0f + w * d.crop[0],
                            d.centre[1] - h / 2.0f + h * d.crop[1],
                            d.centre[0] + w / 2.0f - w * d.crop[2],
                            d.centre[1] + h / 2.0f - h * d.crop[3],
                            0.0f,
                            0.0f,
                            1.0f,
                            1.0f};
        // Crops that leave no width or height draw nothing. The negated comparisons also drop a
        // NaN corner, which a plain <= would let through.
        if (!(v[2] > v[0]) || !(v[3] > v[1]))
            return;
        const bool image = GetGuiTextureHandle(sheet.texture) != nullptr;
        // Both kinds can share the array: a rectangle reads slot 4 as its rounding, and the
        // image's first texture coordinate there is 0, which gives square corners.
        Record(image ? SPrimitive::kImage : SPrimitive::kRect, v, Colour(d.tint, d.opacity));
    }
    void DrawCellRotated(const SQorSpriteSheet& sheet, const i32 (&cell)[2], const f32 (&p)[2], f32 angle,
                         f32 opacity) override
    {
        if (sheet.HasTexture())
        {
            const float v[8] = {p[0], p[1]};
            Record(SPrimitive::kQuad, v, IM_COL32_WHITE);
        }
        inner.DrawCellRotated(sheet, cell, p, angle, opacity);
    }
    void DrawCellSector(const SQorSpriteSheet& sheet, const i32 (&cell)[2], const f32 (&p)[2], f32 a0, f32 a1,
                        f32 scale) override
    {
        if (sheet.HasTexture() && a1 > a0)
        {
            // The radius is half the smaller side of the cell, so the slice stays inside it: a 64
            // by 64 cell at scale 1 gives 32.
            const float v[8] = {p[0], p[1], a0, a1, std::min(sheet.cellWidth, sheet.cellHeight) * scale / 2.0f};
            Record(SPrimitive::kSector, v, IM_COL32_WHITE);
        }
        inner.DrawCellSector(sheet, cell, p, a0, a1, scale);
    }
    void DrawTriangle(const f32 (&a)[2], const f32 (&b)[2], const f32 (&c)[2], SQorRgba8 k) override
    {
        const float v[8] = {a[0], a[1], b[0], b[1], c[0], c[1]};
        Record(SPrimitive::kTriangle, v, Colour(k));
        inner.DrawTriangle(a, b, c, k);
    }
    void DrawCircle(const f32 (&p)[2], f32 r, u32 n, SQorRgba8 k) override
    {
        const float v[8] = {p[0], p[1], r, static_cast<float>(n)};
        Record(SPrimitive::kCircle, v, Colour(k));
        inner.DrawCircle(p, r, n, k);
    }
    void DrawRect(const f32 (&p)[2], const f32 (&s)[2], f32 rounding, SQorRgba8 k) override
    {
        // The size becomes the opposite corner, which is what Replay passes on: position (10, 20)
        // with size (30, 5) is kept as (10, 20) to (40, 25).
        const float v[8] = {p[0], p[1], p[0] + s[0], p[1] + s[1], rounding};
        Record(SPrimitive::kRect, v, Colour(k));
        inner.DrawRect(p, s, rounding, k);
    }
    void PushFont(CSymbol64 font) override { inner.PushFont(font); }
    void PopFont() override { inner.PopFont(); }
    void CalcTextSize(const char* text, f32 size[2]) override { inner.CalcTextSize(text, size); }
    void SetCursorPos(const f32 (&p)[2]) override
    {
        // Text takes no position of its own, so the last cursor position is remembered here for
        // the recorded copy.
        m_cursor = ImVec2(p[0], p[1]);
        inner.SetCursorPos(p);
    }
    void Text(const char* text, SQorRgba8 c) override
    {
        // The shadow is a text of its own, drawn first.
        if (recording != nullptr && !m_shadows.empty() && m_shadows.back().on)
            recording->push_back(
                SPrimitive{SPrimitive::kText,
                           {m_cursor.x + m_shadows.back().offset[0], m_cursor.y + m_shadows.back().offset[1]},
                           Colour(m_shadows.back().colour),
                           text});
        if (recording != nullptr)
            recording->push_back(SPrimitive{SPrimitive::kText, {m_cursor.x, m_cursor.y}, Colour(c), text});
        inner.Text(text, c);
    }
    void PushTextShadow(bool on, const f32 (&o)[2], SQorRgba8 c) override
    {
        // The stack is kept even while nothing is recorded, so it stays in step with the pushes
        // and pops. Text looks at the top entry alone, so pushing an "off" entry hides an outer
        // shadow until it is popped.
        m_shadows.push_back({on, {o[0], o[1]}, c});
        inner.PushTextShadow(on, o, c);
    }
    void PopTextShadow() override
    {
        // pop_back on an empty vector is undefined, so an unmatched pop is ignored here and still
        // forwarded.
        if (!m_shadows.empty())
            m_shadows.pop_back();
        inner.PopTextShadow();
    }
    // Render scales and viewports are forwarded but not applied to what is recorded: kept
    // coordinates are those the HUD passed in.
    void PushRenderScale(f32 x, f32 y) override { inner.PushRenderScale(x, y); }
    void PopRenderScale() override { inner.PopRenderScale(); }
    void PushViewport(u64 view) override { inner.PushViewport(view); }
    void PopViewport() override { inner.PopViewport(); }
    void GetViewportSize(f32 size[2]) override { inner.GetViewportSize(size); }
    void SetViewportFade(u64 view, f32 factor) override { inner.SetViewportFade(view, factor); }

private:
    void Record(SPrimitive::EKind kind, const float (&v)[8], ImU32 colour)
    {
        if (recording == nullptr)
            return;
        SPrimitive primitive{kind, {}, colour, {}};
        // v is a reference to an array, so sizeof gives all eight floats (32 bytes) and not the
        // size of a pointer.
        std::memcpy(primitive.v, v, sizeof(v));
        recording->push_back(primitive);
    }
    ImVec2 m_cursor{0.0f, 0.0f};
    struct SShadow
    {
        bool on;
        f32 offset[2];
        SQorRgba8 colour;
    };
    std::vector<SShadow> m_shadows;
};

// Eight players that never move, so each frame asks the tags for the same work. The ids 100 to 107
// are the ones CBenchSource::FillTagView hands out, and the two ranges must change together.
class CTagWorld : public IQorTagWorld
{
public:
    bool IsTaggable(u64 id) const override { return id >= 100 && id < 108; }
    bool IsCloaked(u64) const override { return false; }
    bool Probe(u64 id, SQorTagProbe* out) const override
    {
        // The id's offset spreads the players out: id 103 gives i = 3, a body at depth 13, a head
        // at (570, 330) and a body point 30 lower, at (570, 360).
        const f32 i = static_cast<f32>(id - 100);
        out->bodyCentre[2] = 10.0f + i;
        out->headProjected = true;
        out->head[0] = 150.0f + 140.0f * i;
        out->head[1] = 300.0f + 10.0f * i;
        out->bodyProjected = true;
        out->body[0] = out->head[0];
        out->body[1] = out->head[1] + 30.0f;
        // The last player is reported as not on screen, although its point (1130, 370) lies within
        // the 1280 by 720 display. That leaves seven visible players.
        out->visibility = id == 107 ? 0u : SQorTagProbe::kOnScreen;
        out->motion[2] = 1.0f;
        return true;
    }
};

// Answers the HUD's questions with constants and strings that already exist, so the readings do
// not change between frames and giving them allocates nothing. What the HUD shows therefore
// depends on its own state and the fixed time step.
class CBenchSource : public IQorHudSource
{
public:
    CBenchSource()
    {
        const char common[] = R"({"scoreevents": {"mortality": {"player_kill": 100}}})";
        // The elements of a braced list are evaluated from left to right, so the common config is
        // parsed before its cache is built.
        ErrCode codes[4] = {commonConfig.ParseText(common, std::strlen(common)), commonConfig.BuildCache(),
                            clientConfig.BuildCache(), powers.BuildCache()};
        for (ErrCode& code : codes)
            ReleaseError(&code);
        for (u64 i = 0; i < 8; ++i)
            HudFormat(m_names[i], "Player %llu", static_cast<unsigned long long>(i));
    }
    CJson commonConfig;
    CJson clientConfig;
    CJson powers;
    CTagWorld world;
    // The players' names, made once (a client keeps them).
    char m_names[8][32] = {};
    u32 GetClientPhase() const override { return 5; }
    u64 GetLocalSlot() const override { return 0; }
    u64 GetViewIndex() const override { return 0; }
    bool IsLocalPlayerPresent() const override { return true; }
    bool HasFixedView() const override { return false; }
    SQorHudPlayerReadings ReadLocalPlayer() const override
    {
        SQorHudPlayerReadings r;
        r.power = ZYR_SYM("dash");
        r.rechargeFraction = 0.4f;
        r.useCount = 3;
        r.usesLeft = 2;
        r.health = 0.7f;
        r.killstreak = 3;
        r.score = 1234.0f;
        return r;
    }
    u32 GetRoundIndex() const override { return 0; }
    u32 GetRoundCount() const override { return 3; }
    f32 GetRoundLength() const override { return 120.0f; }
    f32 GetRemainingTime() const override { return 45.0f; }
    bool IsFormBall() const override { return false; }
    bool IsOfflineNoRounds() const override { return false; }
    bool IsSlotOccupied(u64) const override { return true; }
    // Each slot is a team of its own, so no other player shares the team of local slot 0.
    i32 GetSlotTeam(u64 slot) const override { return static_cast<i32>(slot); }
    const char* GetSlotName(u64) const override { return "Player"; }
    u32 GetSlotClass(u64) const override { return 1; }
    void GetFormIcon(u64 slot, i32 cell[2]) const override
    {
        cell[0] = static_cast<i32>(slot);
        cell[1] = 0;
    }
    f32 GetTeamScore(u32 team) const override { return 100.0f * static_cast<f32>(team); }
    SQorRgba8 GetTeamColour(i32) const override { return SQorRgba8{200, 40, 40, 255}; }
    const CJson& GetClientConfig() const override { return clientConfig; }
    const CJson& GetCommonConfig() const override { return commonConfig; }
    const CJson& GetPowers() const override { return powers; }
    const char* GetGameText(const char* id) const override { return id; }
    u32 GetGameColor(const char*) const override { return ~0u; }
    const char* GetTextData(const char*) const override { return "Text"; }
    void PlaySound(u32) override {}
    void PlaySoundEvent(const char*) override {}
    void PostFeedNote(const SQorNotePart*, const SQorNotePart*, const SQorNotePart*, u64) override {}
    void PostCentralNote(const SQorNotePart*, const SQorNotePart*, const SQorNotePart*, u64, bool) override {}
    u32 GetInputDeviceKind() const override { return 0; }
    bool FillTagView(SQorTagView& view, u64 (&ids)[8]) const override
    {
        // The view keeps a pointer to this member, so the source must outlive any use of the view.
        view.world = &world;
        view.flags |= SQorTagView::kHealthPips;
        // The view looks along z with x to the side and y up, so the probed bodies, at z 10 to 17,
        // lie ahead of it.
        view.sideAxis[0] = view.upAxis[1] = view.forwardAxis[2] = 1.0f;
        for (u64 i = 0; i < 8; ++i)
        {
            ids[i] = 100 + i;
            // Copies the whole 32-byte array, terminator and zero padding included, so the view's
            // name field must be at least that large.
            std::memcpy(view.players[i].name, m_names[i], sizeof(m_names[i]));
            view.players[i].team = static_cast<i64>(i);
            view.players[i].iconCell = static_cast<i64>(i);
            view.players[i].platform = 1;
        }
        return true;
    }
};

// SQorHud takes its config as a file path, so SHudScene writes this text to a temporary file
// first.
constexpr const char* kConfig = R"({
  "smarttags": {"fadetime": 0.3, "small_transit": 0.2, "small_tag_dist": 100.0, "recover_time": 0.2,
                "abs_offset": [0.0, -40.0], "logical_box": [4.0, 4.0], "clamp_offset": [8.0, 8.0, 8.0, 8.0]},
  "awaremarkers": {"near_dist": 5.0, "far_dist": 40.0, "min_scale": 0.5, "max_scale": 1.0, "min_alpha": 0.4,
                   "max_alpha": 1.0, "icon_radius": 20.0, "pointer_length": 8.0, "pointer_angle": 30.0},
  "status_readout": {"sequence": {"layers": [{"name": "tribs_panel_1", "text": "0"},
      {"name": "health_panel_fore", "sheet": "hud", "frames": 1}, {"name": "health_panel_red", "sheet": "hud",
      "frames": 1}]}},
  "team_and_score_readout": {"sequence": {"layers": [{"name": "background", "sheet": "hud", "frames": 1},
      {"name": "player", "text": ""}, {"name": "score", "text": ""}]}},
  "round_info": {"sequence": {"layers": [{"name": "roundn", "text": ""}, {"name": "roundt", "text": ""}]}},
  "reticle": {"layers": [{"sheet": "hud", "frames": 8, "duration": 1.0}]},
  "killstreak": {"seq": {"layers": [{"name": "killcount", "text": ""}, {"name": "score", "text": ""}]}},
  "timerwarnings": {"1m": {"layers": [{"text": "1 MINUTE"}]}}
})";

struct SImGui
{
    SImGui()
    {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // A null name keeps Dear ImGui from reading or writing a settings file.
        io.IniFilename = nullptr;
        // The same size as SDebugGui's display, so recorded coordinates fall on the same area.
        io.DisplaySize = ImVec2(1280.0f, 720.0f);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels;
        int w, h;
        // Without a backend, this call is what builds the font atlas, and NewFrame needs it built.
        // The pixels themselves are not used.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
    }
    ~SImGui() { ImGui::DestroyContext(); }
};

// The debug GUI on the GUI's test display, as the game runs it.
struct SDebugGui
{
    SDebugGui()
    {
        graphics.width = 1280;
        graphics.height = 720;
        NZyrGui::Init(&allocator, nullptr, &graphics, "qorhud_bench", nullptr, nullptr);
    }
    // The body of the destructor runs before the members are destroyed, so the allocator and the
    // graphics still exist while the GUI shuts down.
    ~SDebugGui() { NZyrGui::Shutdown(); }
    CTestAllocator allocator;
    NZyrGui::CTestGuiGraphics graphics;
};

// The HUD of one local player with seven tagged players, on the game's canvas (through the recording canvas when
// its primitives are to be kept, else straight on it).
struct SHudScene
{
    explicit SHudScene(bool recordable)
    {
        SQorSpriteSheet sheet;
        sheet.texture = CSymbol64(1);
        sheet.columns = sheet.rows = 8.0f;
        sheet.cellWidth = sheet.cellHeight = 64.0f;
        // Every sheet the HUD's widgets and tags ask for, as the game has them.
        for (const char* name : {"hud", "ui_hud_01", "ui_hud_icons_02", "ui_hud_icons_03", "hud_sprites_v2",
                                 "ui_hud_spreadsheet_01", "hud_sprites_powerup_ready_ani"})
            canvas.inner.AddSpriteSheet(name, sheet);
        const std::string path = (std::filesystem::temp_directory_path() / "qorhud_bench_config.json").string();
        // The stream is a temporary, closed and flushed at the end of this statement, so the file
        // is complete before the HUD opens it.
        std::ofstream(path) << kConfig;
        // The unrecorded scene draws straight on the inner canvas, which keeps the recording
        // canvas's extra virtual call out of the measured frame.
        IQorHudCanvas& target = recordable ? static_cast<IQorHudCanvas&>(canvas) : canvas.inner;
        hud = std::make_unique<SQorHud>(source, target, nullptr, path.c_str());
        // The file exists only while the HUD is being constructed; nothing may read this path
        // afterwards.
        std::filesystem::remove(path);
    }
    // One measured frame (kept out of line so that a profile can single it out).
    __attribute__((noinline)) void Frame() { Run(); }
    // One warm-up frame (out of line apart from Frame, so that a profile of Frame counts measured frames only).
    __attribute__((noinline)) void WarmUpFrame()
    {
        ++warmUpFrames;
        Run();
    }
    // Forced inline so that Frame and WarmUpFrame each hold their own copy of the work. A shared
    // function would mix warm-up and measured frames in a profile.
    __attribute__((always_inline)) void Run()
    {
        NZyrGui::BeginFrame();
        hud->Update(1.0f / 60.0f);
        hud->Draw();
        NZyrGui::EndFrame();
    }
    CBenchSource source;
    CRecordingCanvas canvas;
    // Frames run by WarmUpFrame (which also keeps its code apart from Frame's).
    u64 warmUpFrames = 0;
    // Declared after source and canvas, which it was given by reference, so it is destroyed before
    // them.
    std::unique_ptr<SQorHud> hud;
};

void BM_HudFrameOnImGui(benchmark::State& state)
{
    SDebugGui gui;
    // Declared after gui, so the HUD and its canvas are gone before the debug GUI shuts down.
    SHudScene scene(false);
    // 120 frames at the fixed step of 1/60 s are two seconds of HUD time, in which buffers can
    // grow to their steady size.
    for (int i = 0; i < 120; ++i)
        scene.WarmUpFrame();
    // Every request after warm-up counts: the C++ heap's and the debug GUI allocator's.
    const auto requests = [&gui]
    {
        return g_allocations.load() + gui.allocator.allocations + gui.allocator.reallocations +
               gui.allocator.alignedAllocations;
    };
    const unsigned long long before = requests();
    u64 frames = 0;
    for (auto _ : state)
    {
        scene.Frame();
        ++frames;
    }
    // Taken before any counter is stored: state.counters is a map, and adding an entry to it
    // allocates.
    const unsigned long long allocations = requests() - before;
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(frames != 0 ? frames : 1);
    // The total is tested, not the mean, so a single request in 1000 frames (0.001 per frame)
    // already fails the run.
    if (allocations != 0)
        state.SkipWithError("the HUD frame allocated after warm-up");
    state.counters["tags"] = static_cast<double>(scene.hud->smartTags.tags.Count());
}
BENCHMARK(BM_HudFrameOnImGui);

// One bare Dear ImGui frame of the primitives (kept out of line so that a profile can single it out).
__attribute__((noinline)) void BareFrame(const std::vector<SPrimitive>& primitives)
{
    ImGui::NewFrame();
    Replay(primitives);
    // Render only builds the draw data, since there is no backend to submit it to; this is where
    // the bare frame's measured work ends.
    ImGui::Render();
}

// The same primitives, recorded from one warm HUD frame, drawn in a bare Dear ImGui frame.
void BM_ImGuiSamePrimitives(benchmark::State& state)
{
    // Lives outside the block below, so the primitives remain after the HUD and the debug GUI are
    // destroyed. That block has to end before SImGui creates a context of its own.
    std::vector<SPrimitive> primitives;
    {
        SDebugGui gui;
        SHudScene scene(true);
        for (int i = 0; i < 120; ++i)
            scene.WarmUpFrame();
        // Set only after the warm-up, so that exactly one frame is kept; setting it earlier would
        // append the warm-up frames to the same list.
        scene.canvas.recording = &primitives;
        scene.WarmUpFrame();
    }
    SImGui imgui;
    for (auto _ : state)
        BareFrame(primitives);
    state.counters["primitives"] = static_cast<double>(primitives.size());
}
BENCHMARK(BM_ImGuiSamePrimitives);
} // namespace
