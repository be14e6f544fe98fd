// A HUD canvas that records every call as one line of text with its numbers, so that tests can look for the
// draw calls of a widget. Text is measured at 10 pixels per character and 16 pixels of height.
#pragma once

#include "game/qorvale/client/hud_canvas.h"

#include <cstdio>
#include <string>
#include <vector>

namespace NZyrEngine
{
// Draw, push and pop calls go through Add, which appends one line to calls in the order the widget
// made them, so a test can check order as well as numbers. GetSpriteSheet, CalcTextSize and
// GetViewportSize only answer questions and leave no line.
class CRecordingHudCanvas : public IQorHudCanvas
{
public:
    std::vector<std::string> calls;
    f32 viewportSize[2] = {1280.0f, 720.0f};
    f32 layoutOrigin[2] = {100.0f, 50.0f};
    // Stays at -1 until a fade is set, a value the clamp in SetViewportFade cannot give for a
    // negative factor.
    f32 lastFade = -1.0f;
    // Counts open layouts and sub-windows together. It is 0 again once each begin has its end;
    // fonts, scales and viewports are not counted.
    i32 depth = 0;

    SQorSpriteSheet GetSpriteSheet(const char* name) override
    {
        SQorSpriteSheet sheet;
        // The null test has to come first, since building a std::string from null is undefined.
        // These names give back the sheet as constructed, which lets a test ask for a sheet that
        // is not there.
        if (name == nullptr || name[0] == '\0' || std::string(name) == "missing")
            return sheet;
        sheet.texture = CSymbol64(CSymbol64::HashString(name));
        sheet.columns = 8.0f;
        sheet.rows = 8.0f;
        sheet.cellWidth = 64.0f;
        sheet.cellHeight = 64.0f;
        return sheet;
    }
    void BeginLayout(const char* window, const CJson&, const char* layoutKey, f32 origin[2]) override
    {
        Add("layout %s %s", window, layoutKey);
        // The origin comes from layoutOrigin whatever the JSON holds, so with the defaults a
        // widget's positions start at (100, 50).
        origin[0] = layoutOrigin[0];
        origin[1] = layoutOrigin[1];
        ++depth;
    }
    void EndLayout() override
    {
        Add("endlayout");
        --depth;
    }
    void BeginSubWindow(const char* name, const f32 (&p)[2], const f32 (&s)[2]) override
    {
        Add("subwindow %s %.3f %.3f %.3f %.3f", name, p[0], p[1], s[0], s[1]);
        ++depth;
    }
    void EndSubWindow() override
    {
        Add("endsubwindow");
        --depth;
    }
    void DrawCell(const SQorSpriteSheet&, const SQorCellDraw& d) override
    {
        // The cell comes first so that a prefix such as "cell 3 0 " picks out one frame. The sheet
        // itself is not written.
        Add("cell %d %d span %d %d at %.3f %.3f scale %.3f opacity %.3f tint %u %u %u %u crop %.3f %.3f %.3f %.3f",
            d.cell[0], d.cell[1], d.span[0], d.span[1], d.centre[0], d.centre[1], d.scale, d.opacity, d.tint.r,
            d.tint.g, d.tint.b, d.tint.a, d.crop[0], d.crop[1], d.crop[2], d.crop[3]);
    }
    void DrawCellRotated(const SQorSpriteSheet&, const i32 (&c)[2], const f32 (&p)[2], f32 angle, f32) override
    {
        Add("rotated %d %d at %.3f %.3f angle %.6f", c[0], c[1], p[0], p[1], angle);
    }
    void DrawCellSector(const SQorSpriteSheet&, const i32 (&c)[2], const f32 (&p)[2], f32 a0, f32 a1, f32) override
    {
        Add("sector %d %d at %.3f %.3f from %.6f to %.6f", c[0], c[1], p[0], p[1], a0, a1);
    }
    void DrawTriangle(const f32 (&a)[2], const f32 (&b)[2], const f32 (&c)[2], SQorRgba8 k) override
    {
        Add("triangle %.3f %.3f %.3f %.3f %.3f %.3f colour %u %u %u %u", a[0], a[1], b[0], b[1], c[0], c[1], k.r, k.g,
            k.b, k.a);
    }
    void DrawCircle(const f32 (&p)[2], f32 radius, u32 segments, SQorRgba8 k) override
    {
        Add("circle %.3f %.3f r %.3f n %u colour %u %u %u %u", p[0], p[1], radius, segments, k.r, k.g, k.b, k.a);
    }
    void DrawRect(const f32 (&p)[2], const f32 (&s)[2], f32 rounding, SQorRgba8 k) override
    {
        Add("rect %.3f %.3f size %.3f %.3f round %.1f colour %u %u %u %u", p[0], p[1], s[0], s[1], rounding, k.r, k.g,
            k.b, k.a);
    }
    void PushFont(CSymbol64 font) override
    {
        Add("font %llu", static_cast<unsigned long long>(font.Value()));
        // Keeps one entry for each pushed font, true for the wide one, so that CalcTextSize can
        // follow nested fonts.
        fontWide.push_back(font == CSymbol64(CSymbol64::HashString("sansbold24")));
    }
    void PopFont() override
    {
        Add("popfont");
        // pop_back on an empty vector is undefined, so a pop without a push is logged but changes
        // nothing else.
        if (!fontWide.empty())
            fontWide.pop_back();
    }
    void CalcTextSize(const char* text, f32 size[2]) override
    {
        // Only the innermost font counts: "abcd" is 40 wide by default and 80 under sansbold24.
        // The length is in bytes, so a multi-byte character counts more than once.
        const f32 perChar = !fontWide.empty() && fontWide.back() ? 20.0f : 10.0f;
        size[0] = static_cast<f32>(std::string(text).size()) * perChar;
        size[1] = 16.0f;
    }
    void SetCursorPos(const f32 (&p)[2]) override { Add("cursor %.3f %.3f", p[0], p[1]); }
    void Text(const char* text, SQorRgba8 c) override { Add("text %s colour %u %u %u %u", text, c.r, c.g, c.b, c.a); }
    void PushTextShadow(bool on, const f32 (&)[2], SQorRgba8) override { Add("shadow %d", on ? 1 : 0); }
    void PopTextShadow() override { Add("popshadow"); }
    void PushRenderScale(f32 x, f32 y) override { Add("scale %.4f %.4f", x, y); }
    void PopRenderScale() override { Add("popscale"); }
    void PushViewport(u64 view) override { Add("viewport %llu", static_cast<unsigned long long>(view)); }
    void PopViewport() override { Add("popviewport"); }
    void GetViewportSize(f32 size[2]) override
    {
        size[0] = viewportSize[0];
        size[1] = viewportSize[1];
    }
    void SetViewportFade(u64, f32 factor) override
    {
        // Holds the factor within 0 to 1 before it is stored and logged: 1.5 becomes "fade
        // 1.0000".
        lastFade = factor < 0.0f ? 0.0f : (factor > 1.0f ? 1.0f : factor);
        Add("fade %.4f", lastFade);
    }

    // The calls that begin with prefix.
    std::vector<std::string> Find(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& call : calls)
            if (call.compare(0, prefix.size(), prefix) == 0)
                out.push_back(call);
        return out;
    }
    bool Has(const std::string& prefix) const { return !Find(prefix).empty(); }

private:
    std::vector<bool> fontWide;

    // Overload resolution prefers this plain function for a lone string, so fixed lines skip the
    // formatting.
    void Add(const char* text) { calls.emplace_back(text); }
    template <typename... A> void Add(const char* format, A... args)
    {
        char line[512];
        HudFormat(line, format, args...);
        calls.emplace_back(line);
    }
};
} // namespace NZyrEngine
