// Timed HUD sequences and message lists. A sequence is a small stack of layers (a sprite-sheet cell or frame
// animation with an optional line of text) that fades in, animates, shows and fades out; it is read from a
// '|'-separated path of a JSON database. A message list is a stack of such sequences that shows a bounded number
// at once, reveals new ones no faster than a delay, lets the top one leave after its display time and scrolls the
// rest up by one spacing over one second while it fades; an entry is freed once both its fade and the scroll are
// complete.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "game/qorvale/client/hud_canvas.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
class CJson;

// One critically damped spring step of value v with velocity u toward target x over dt seconds; T is the spring
// time (a T of about 0 snaps, a dt of about 0 leaves the value).
void HudSpringStep(f32& v, f32& u, f32 x, f32 T, f32 dt);

struct SQorHudLayer
{
    static constexpr u64 kTextShadow = 1u << 0;
    static constexpr u64 kDisabled = 1u << 1;

    CSymbol64 name;
    SQorSpriteSheet sheet;
    i32 from[2] = {0, 0};
    u32 frames = 0;
    i32 frameCells[2] = {1, 1};
    f32 frameDuration = 0.0f;
    f32 offset[2] = {0.0f, 0.0f};
    SQorRgba8 tint;
    f32 crop[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    char text[64] = {};
    CSymbol64 font;
    f32 textOffset[2] = {0.0f, 0.0f};
    SQorRgba8 textColour;
    f32 textAlign[2] = {0.5f, 0.5f};
    f32 shadowOffset[2] = {1.0f, 1.0f};
    SQorRgba8 shadowColour{0, 0, 0, 255};
    u64 flags = 0;

    // Sets the text, cut to 63 characters.
    void SetText(const char* value);
    // The cell (column, row) of frame index g on a sheet of cols columns; wrapped frames start at column 0 of the
    // rows after from's row.
    void FrameCell(u32 g, i32 cell[2]) const;
};

struct SQorHudSequence
{
    static constexpr u64 kFinished = 1u << 0;

    std::vector<SQorHudLayer> layers;
    f32 duration = 0.0f;
    f32 fadeIn = 0.0f;
    f32 fadeOut = 0.0f;
    f32 elapsed = 0.0f;
    f32 alpha = 1.0f;
    f32 scale = 1.0f;
    f32 target[2] = {0.0f, 0.0f};
    f32 current[2] = {0.0f, 0.0f};
    f32 velocity[2] = {0.0f, 0.0f};
    f32 smoothing = 0.1f;
    u64 flags = 0;

    // (Re)reads the sequence at path of json (layers keep their storage); clears finished. Sheets are looked up
    // through canvas (null: every sheet empty).
    void Load(const CJson& json, const char* path, IQorHudCanvas* canvas);
    // Moves time on by dt seconds; true while the sequence still runs (to be drawn this frame).
    bool Advance(f32 dt);
    // The overall opacity of this moment: fade-in, fade-out and alpha, in [0, 1].
    f32 Opacity() const;
    // Draws every layer at position of the current window.
    void Draw(IQorHudCanvas& canvas, const f32 (&position)[2]) const;
    // Makes the sequence end after its fade-out (one already fading keeps its timing).
    void StartFadeOut();
    // True inside the fade-out: it has an end and less than fadeOut is left.
    bool IsLeaving() const { return duration > 0.0f && duration - elapsed < fadeOut; }
    bool IsFinished() const { return (flags & kFinished) != 0; }
    // Clears finished and starts from elapsed 0.
    void Restart();
    // The index of the layer named by symbol; -1 when absent.
    i64 FindLayer(CSymbol64 symbol) const;
    // The layer of a name's symbol (ZYR_SYM("name")), null when absent.
    SQorHudLayer* Layer(CSymbol64 name);

private:
    void DrawLayer(IQorHudCanvas& canvas, const SQorHudLayer& layer, const f32 (&base)[2], f32 opacity) const;
};

struct SQorHudMessageList
{
    u64 maxDisplay = 1;
    f32 itemSpacing = 0.0f;
    f32 displayTime = 0.0f;
    f32 minTime = 0.0f;
    f32 minTimeAtTop = 0.0f;
    f32 newMessageDelay = 0.0f;
    f32 smoothT = 0.0f;
    f32 smoothP = 0.5f;
    f32 smoothS = 0.5f;
    std::vector<std::unique_ptr<SQorHudSequence>> items;
    u64 shown = 0;
    f32 topTime = 0.0f;
    f32 sinceShown = 0.0f;
    f32 scroll = 0.0f;

    SQorHudMessageList() { items.reserve(8); }
    // Reads the list settings at path and drops every entry.
    void Load(const CJson& json, const char* path);
    // A new hidden entry at the bottom, loaded from path; the caller edits its layers.
    SQorHudSequence* Add(const CJson& json, const char* path, IQorHudCanvas* canvas);
    // The per-frame timing: advance, remove, reveal and start the top entry's leaving.
    void Update(f32 dt);
    // Draws the visible entries downward from origin.
    void Draw(IQorHudCanvas& canvas, const f32 (&origin)[2]) const;

private:
    bool IsBusy() const;
};
} // namespace NZyrEngine
