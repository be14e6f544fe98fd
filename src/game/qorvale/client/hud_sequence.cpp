/*
 * Plays HUD animations described in JSON and stacks them into scrolling message lists. Loading
 * turns a JSON path into layers and timings and sets the clock to 0; advancing moves that clock
 * and marks the end; drawing changes nothing and derives opacity, frame and position from the
 * clock. An owner therefore advances before it draws, and may look up layers by name in between to
 * change their text, tint or offset. A message list owns its sequences, advances those already on
 * show and scrolls the rest up when the top one leaves. The spring step and the bounded text
 * helpers are shared with the widgets.
 */
#include "game/qorvale/client/hud_sequence.h"

#include "game/qorvale/blend_curve.h"
#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kEpsilon = 1.1920929e-7f;
// Spring times and frame times this close to zero count as zero, and a scroll up to this value
// counts as standing still.
constexpr f32 kSnap = 4.7683716e-7f;

// A path of a prefix and a suffix, cut to 511 characters.
struct SPath
{
    char text[512];
    SPath(const char* prefix, const char* suffix) { HudFormat(text, "%s%s", prefix, suffix); }
};

f32 Float(const CJson& json, const char* prefix, const char* suffix, f32 def)
{
    return json.GetFloat(SPath(prefix, suffix).text, def);
}

i64 Int(const CJson& json, const char* prefix, const char* suffix, i64 def)
{
    return json.GetInt(SPath(prefix, suffix).text, def);
}

u8 ScaleAlpha(u8 alpha, f32 opacity)
{
    // Adds a half to round to the nearest value and caps the result before the cast: 255 at full
    // opacity gives 255.5 and stays 255, and 200 at 0.5 gives 100.
    return static_cast<u8>(std::min(255.0f, static_cast<f32>(alpha) * opacity + 0.5f));
}
} // namespace

SQorRgba8 ReadJsonColour(const CJson& json, const char* path, SQorRgba8 def)
{
    // The channels are read one by one, so a colour with some entries missing takes just those
    // from the default. The cast keeps the low eight bits, so values are expected within 0 to 255.
    const auto channel = [&](const char* index, u8 d)
    { return static_cast<u8>(json.GetInt(SPath(path, index).text, d)); };
    return SQorRgba8{channel("[0]", def.r), channel("[1]", def.g), channel("[2]", def.b), channel("[3]", def.a)};
}

// The point x, y is the centre of the drawn cell, not its corner. What is not set here, such as
// the crop, keeps the defaults of SQorCellDraw.
void DrawHudCell(IQorHudCanvas& canvas, const SQorSpriteSheet& sheet, i32 column, i32 row, f32 x, f32 y, f32 scale,
                 f32 opacity, SQorRgba8 tint, i32 spanColumns)
{
    SQorCellDraw draw;
    draw.cell[0] = column;
    draw.cell[1] = row;
    draw.span[0] = spanColumns;
    draw.centre[0] = x;
    draw.centre[1] = y;
    draw.scale = scale;
    draw.opacity = opacity;
    draw.tint = tint;
    canvas.DrawCell(sheet, draw);
}

void HudFormatInto(char* out, u64 size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // A text that does not fit is cut and still terminated, so the length returned by vsnprintf is
    // not needed.
    const int written = std::vsnprintf(out, size, format, args);
    va_end(args);
    (void)written;
}

// Digits are collected from the lowest up and then written in reverse: 65 is stored as "5", "6"
// and comes out as "65". Twenty places hold the largest u64, and the do loop gives 0 its one
// digit. Returns the new length, to be passed to the next append.
u64 HudAppendUnsigned(char* out, u64 size, u64 length, u64 n, u32 minDigits)
{
    char digits[20];
    u32 count = 0;
    do
    {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count < minDigits && count < sizeof(digits))
        digits[count++] = '0';
    if (size == 0)
        return length;
    // One byte is kept for the terminator. In a full buffer the number loses its last digits, so
    // callers need enough room for a correct value.
    while (count > 0 && length + 1 < size)
        out[length++] = digits[--count];
    out[length < size ? length : size - 1] = '\0';
    return length;
}

u64 HudAppendText(char* out, u64 size, u64 length, const char* text)
{
    if (size == 0)
        return length;
    // A null text adds nothing, but the buffer is still terminated below.
    for (; text != nullptr && *text != '\0' && length + 1 < size; ++text)
        out[length++] = *text;
    out[length < size ? length : size - 1] = '\0';
    return length;
}

// Moves v towards x as a critically damped spring with velocity u and smoothing time T. It uses
// the exact solution, so the motion does not depend on the frame rate. From v 0 and u 0 towards 1,
// with T 1 and dt 0.5, w is 2, and v becomes about 0.264 and u about 0.736.
void HudSpringStep(f32& v, f32& u, f32 x, f32 T, f32 dt)
{
    // Without a smoothing time the value jumps to its goal, as w would divide by zero. The
    // velocity is cleared so that no old motion returns later.
    if (std::fabs(T) <= kSnap)
    {
        u = 0.0f;
        v = x;
        return;
    }
    if (std::fabs(dt) <= kSnap)
        return;
    const f32 w = 2.0f / T;
    const f32 e = std::exp(w * dt);
    const f32 d = v - x;
    // Needs the old velocity, so it has to be worked out before u is overwritten.
    const f32 q = (d * w + u) * dt;
    u = (u - q * w) / e;
    v = x + (d + q) / e;
}

void SQorHudLayer::SetText(const char* value)
{
    // Copied, not formatted: widgets set their texts every frame.
    const char* from = value != nullptr ? value : "";
    const u64 length = strnlen(from, sizeof(text) - 1);
    // memmove also works when the new text lies inside this layer's own buffer.
    std::memmove(text, from, length);
    text[length] = '\0';
}

// Turns a frame number into a sheet cell. The first row begins at from[0], and later rows begin at
// column 0. With 8 columns, single cells and from {5, 2}, frames 0 to 2 are columns 5 to 7 of row
// 2, and frame 3 is column 0 of row 3. Widths and counts below 1 are raised to 1 to avoid dividing
// by zero.
void SQorHudLayer::FrameCell(u32 g, i32 cell[2]) const
{
    const i32 fw = std::max(frameCells[0], 1);
    const i32 cols = std::max(static_cast<i32>(sheet.columns), 1);
    const i32 first = std::max((cols - from[0]) / fw, 1);
    if (static_cast<i64>(g) < first)
    {
        cell[0] = fw * static_cast<i32>(g) + from[0];
        cell[1] = from[1];
        return;
    }
    const i32 per = std::max(cols / fw, 1);
    const i32 k = static_cast<i32>(g) - first;
    cell[0] = fw * (k % per);
    cell[1] = frameCells[1] * (k / per) + from[1] + 1;
}

// Replaces the whole sequence, so it can be used again for another path. Pointers from an earlier
// Layer call are invalid afterwards, and texts or tints set by the widgets are lost.
void SQorHudSequence::Load(const CJson& json, const char* path, IQorHudCanvas* canvas)
{
    layers.clear();
    elapsed = 0.0f;
    for (i32 axis = 0; axis < 2; ++axis)
        target[axis] = current[axis] = velocity[axis] = 0.0f;
    // A missing duration gives 0, which plays without end until StartFadeOut sets one.
    duration = Float(json, path, "|duration", 0.0f);
    fadeIn = Float(json, path, "|fades[0]", 0.0f);
    fadeOut = Float(json, path, "|fades[1]", 0.0f);
    alpha = Float(json, path, "|alpha", 1.0f);
    scale = Float(json, path, "|scale", 1.0f);
    smoothing = Float(json, path, "|smoothing", 0.0f);
    flags &= ~kFinished;

    const u64 count = json.GetCount(SPath(path, "|layers").text);
    layers.reserve(layers.size() + count);
    for (u64 i = 0; i < count; ++i)
    {
        char base[512];
        HudFormat(base, "%s|layers[%llu]", path, static_cast<unsigned long long>(i));
        SQorHudLayer layer;
        if (json.GetBool(SPath(base, "|disabled").text, 0) != 0)
            layer.flags |= SQorHudLayer::kDisabled;
        char name[64];
        HudFormat(name, "%s", json.GetString(SPath(base, "|name").text, ""));
        // A layer without a name is named after its index, so the third one can be found as "2".
        if (name[0] == '\0')
            HudFormat(name, "%llu", static_cast<unsigned long long>(i));
        layer.name = CSymbol64(CSymbol64::HashString(name));
        const char* sheet = json.GetString(SPath(base, "|sheet").text, "");
        // Without a canvas or a sheet name the layer gets no sheet; it can still show its text.
        if (canvas != nullptr && sheet[0] != '\0')
            layer.sheet = canvas->GetSpriteSheet(sheet);
        layer.from[0] = static_cast<i32>(Int(json, base, "|from[0]", 0));
        layer.from[1] = static_cast<i32>(Int(json, base, "|from[1]", 0));
        // Negative counts become 0 before the cast, which would turn them into huge ones. A layer
        // with 0 frames draws no picture.
        layer.frames = static_cast<u32>(std::max<i64>(Int(json, base, "|frames", 0), 0));
        layer.frameCells[0] = static_cast<i32>(Int(json, base, "|framecells[0]", 1));
        layer.frameCells[1] = static_cast<i32>(Int(json, base, "|framecells[1]", 1));
        layer.frameDuration = Float(json, base, "|duration", 0.0f);
        layer.offset[0] = Float(json, base, "|offset[0]", 0.0f);
        layer.offset[1] = Float(json, base, "|offset[1]", 0.0f);
        layer.tint = ReadJsonColour(json, SPath(base, "|tint").text, SQorRgba8{});
        for (i32 edge = 0; edge < 4; ++edge)
        {
            char key[16];
            HudFormat(key, "|crop[%d]", edge);
            layer.crop[edge] = Float(json, base, key, 0.0f);
        }
        layer.SetText(json.GetString(SPath(base, "|text").text, ""));
        layer.font = json.GetSymbol(SPath(base, "|font").text, CSymbol64());
        layer.textColour = ReadJsonColour(json, SPath(base, "|tcolor").text, SQorRgba8{});
        layer.textOffset[0] = Float(json, base, "|toffset[0]", 0.0f);
        layer.textOffset[1] = Float(json, base, "|toffset[1]", 0.0f);
        layer.textAlign[0] = Float(json, base, "|talign[0]", 0.5f);
        layer.textAlign[1] = Float(json, base, "|talign[1]", 0.5f);
        if (json.GetBool(SPath(base, "|textshadow").text, 0) != 0)
            layer.flags |= SQorHudLayer::kTextShadow;
        layer.shadowOffset[0] = Float(json, base, "|tsoffset[0]", 1.0f);
        layer.shadowOffset[1] = Float(json, base, "|tsoffset[1]", 1.0f);
        layer.shadowColour = ReadJsonColour(json, SPath(base, "|tscolor").text, SQorRgba8{0, 0, 0, 255});
        layers.push_back(layer);
    }
}

// Returns whether the sequence is still to be drawn. With a duration above 0 it ends in the step
// that reaches it, and from then on the clock stands still until Restart or Load.
bool SQorHudSequence::Advance(f32 dt)
{
    if (IsFinished())
        return false;
    elapsed += dt;
    if (duration > 0.0f && duration <= elapsed)
    {
        flags |= kFinished;
        return false;
    }
    if (smoothing <= kEpsilon)
    {
        current[0] = target[0];
        current[1] = target[1];
    }
    else
    {
        for (i32 axis = 0; axis < 2; ++axis)
            HudSpringStep(current[axis], velocity[axis], target[axis], smoothing, dt);
    }
    return true;
}

f32 SQorHudSequence::Opacity() const
{
    // Both fades are cut to the duration, and an endless sequence has no fade-out.
    const f32 in = duration > 0.0f ? std::min(fadeIn, duration) : fadeIn;
    const f32 out = duration > 0.0f ? std::min(duration, fadeOut) : 0.0f;
    f32 a = 1.0f;
    if (in > kEpsilon && elapsed < in)
        a = elapsed / in;
    // Comes second, so where the fades overlap the fade-out wins. With a duration of 2 and a
    // fade-out of 0.5, an elapsed time of 1.75 gives 0.5.
    if (out > kEpsilon && elapsed > duration - out)
        a = (duration - elapsed) / out;
    return std::clamp(a * alpha, 0.0f, 1.0f);
}

void SQorHudSequence::Draw(IQorHudCanvas& canvas, const f32 (&position)[2]) const
{
    if (IsFinished())
        return;
    const f32 opacity = Opacity();
    const f32 base[2] = {current[0] + position[0], current[1] + position[1]};
    for (const SQorHudLayer& layer : layers)
        DrawLayer(canvas, layer, base, opacity);
}

void SQorHudSequence::DrawLayer(IQorHudCanvas& canvas, const SQorHudLayer& layer, const f32 (&base)[2],
                                f32 opacity) const
{
    if ((layer.flags & SQorHudLayer::kDisabled) != 0)
        return;
    const f32 at[2] = {base[0] + layer.offset[0], base[1] + layer.offset[1]};
    if (layer.frames > 0 && layer.sheet.HasTexture())
    {
        f32 t = 0.0f;
        if (layer.frameDuration > kEpsilon)
        {
            const f32 passes = elapsed / layer.frameDuration;
            // Keeps the fraction of the current pass, so the frames loop. With 10 frames over 0.5
            // seconds, an elapsed time of 0.625 is 1.25 passes and gives frame 2. A frame duration
            // of 0 stays on frame 0.
            t = passes - std::floor(passes);
        }
        SQorCellDraw draw;
        layer.FrameCell(static_cast<u32>(static_cast<f32>(layer.frames) * t), draw.cell);
        draw.span[0] = layer.frameCells[0];
        draw.span[1] = layer.frameCells[1];
        draw.centre[0] = at[0];
        draw.centre[1] = at[1];
        draw.scale = scale;
        draw.opacity = opacity;
        draw.tint = layer.tint;
        std::memcpy(draw.crop, layer.crop, sizeof(draw.crop));
        canvas.DrawCell(layer.sheet, draw);
    }
    if (layer.text[0] == '\0')
        return;
    const bool font = !layer.font.IsEmpty();
    // Pushed before the text is measured, as the size depends on the font. A layer without a font
    // uses the one already active on the canvas.
    if (font)
        canvas.PushFont(layer.font);
    f32 size[2] = {0.0f, 0.0f};
    canvas.CalcTextSize(layer.text, size);
    // The alignment is the share of the text size that lies before the anchor: 0 starts the text
    // there, 0.5 centres it and 1 ends it there.
    const f32 corner[2] = {at[0] + layer.textOffset[0] - size[0] * layer.textAlign[0],
                           at[1] + layer.textOffset[1] - size[1] * layer.textAlign[1]};
    canvas.SetCursorPos(corner);
    SQorRgba8 colour = layer.textColour;
    // The text call takes a colour but no opacity, so the fade is worked into the alpha of text
    // and shadow here.
    colour.a = ScaleAlpha(colour.a, opacity);
    SQorRgba8 shadow = layer.shadowColour;
    shadow.a = ScaleAlpha(shadow.a, opacity);
    // Pushed whether or not the layer has a shadow, so the pop below matches in both cases.
    canvas.PushTextShadow((layer.flags & SQorHudLayer::kTextShadow) != 0, layer.shadowOffset, shadow);
    canvas.Text(layer.text, colour);
    canvas.PopTextShadow();
    if (font)
        canvas.PopFont();
}

// Brings the end forward so that at most the fade-out is left. An endless sequence at 3 seconds
// with a fade-out of 0.5 now ends at 3.5, while one with 0.2 seconds left keeps its end. Repeated
// calls therefore do not prolong it.
void SQorHudSequence::StartFadeOut()
{
    const f32 left = duration > 0.0f ? duration - elapsed : fadeOut;
    duration = elapsed + std::clamp(left, 0.0f, fadeOut);
}

// The duration stays as it is, including one shortened by StartFadeOut; a caller that wants the
// earlier length has to set it again.
void SQorHudSequence::Restart()
{
    flags &= ~kFinished;
    elapsed = 0.0f;
}

i64 SQorHudSequence::FindLayer(CSymbol64 symbol) const
{
    // Where two layers share a name, the first one is found.
    for (u64 i = 0; i < layers.size(); ++i)
        if (layers[i].name == symbol)
            return static_cast<i64>(i);
    return -1;
}

// Gives null for an unknown name, which callers have to check. The pointer refers into the layer
// vector and is valid until its contents are replaced.
SQorHudLayer* SQorHudSequence::Layer(CSymbol64 name)
{
    const i64 index = FindLayer(name);
    return index >= 0 ? &layers[static_cast<u64>(index)] : nullptr;
}

void SQorHudMessageList::Load(const CJson& json, const char* path)
{
    const i64 display = Int(json, path, "|max_display", 0);
    // Missing, zero and negative values give room for one message.
    maxDisplay = display < 2 ? 1 : static_cast<u64>(display);
    const auto positive = [&](const char* suffix, f32 def) { return std::max(Float(json, path, suffix, def), 0.0f); };
    itemSpacing = positive("|item_spacing", 0.0f);
    displayTime = positive("|disp_time", 0.0f);
    minTime = positive("|min_time", 0.0f);
    minTimeAtTop = positive("|min_time_at_top", 0.0f);
    newMessageDelay = positive("|new_msg_delay", 0.0f);
    smoothT = positive("|smooth_t", 0.0f);
    smoothP = positive("|smooth_p", 0.5f);
    smoothS = positive("|smooth_s", 0.5f);
    // The counters and the scroll belong to the messages and are reset with them.
    items.clear();
    shown = 0;
    topTime = 0.0f;
    sinceShown = 0.0f;
    scroll = 0.0f;
}

SQorHudSequence* SQorHudMessageList::Add(const CJson& json, const char* path, IQorHudCanvas* canvas)
{
    // The list owns the sequence. The returned pointer stays valid while other messages are added,
    // since the vector moves the owning pointers and not the sequences, and ends when Update
    // removes the message or Load clears the list.
    auto entry = std::make_unique<SQorHudSequence>();
    entry->Load(json, path, canvas);
    items.push_back(std::move(entry));
    return items.back().get();
}

// Busy means that the top message is fading out or the list is still scrolling.
bool SQorHudMessageList::IsBusy() const
{
    return (!items.empty() && items[0]->IsLeaving()) || scroll > kSnap;
}

// Runs in a fixed order: advance the messages on show, remove a finished top one, move the scroll,
// let a waiting message in and last decide whether the top one should leave.
void SQorHudMessageList::Update(f32 dt)
{
    if (items.empty())
        return;
    // Waiting messages are not advanced, so their clocks begin when they come on show.
    for (u64 i = 0; i < shown && i < items.size(); ++i)
        items[i]->Advance(dt);
    // The top message is removed after it has both finished and scrolled out of its place;
    // removing it earlier would make the others jump.
    if (items[0]->IsFinished() && scroll >= 0.9999995f)
    {
        items.erase(items.begin());
        shown = shown > 0 ? shown - 1 : 0;
        topTime = 0.0f;
    }
    else if (!IsBusy())
    {
        topTime += dt;
    }
    // While the top message makes room, one more than maxDisplay may be on show. The time since
    // the last arrival does not build up while the list is full.
    const u64 limit = IsBusy() ? maxDisplay + 1 : maxDisplay;
    if (shown == 0 || shown < limit)
        sinceShown += dt;
    // The removal above may have taken the last message, and the code below reads items[0].
    if (items.empty())
    {
        scroll = 0.0f;
        return;
    }
    const bool leaving = items[0]->IsLeaving();
    if (IsBusy())
    {
        scroll = std::clamp(scroll + dt, 0.0f, 1.0f);
        // After a removal the remaining messages have moved up one index, so the scroll returns to
        // 0 in the same update to keep them in place.
        if (!leaving && scroll >= 0.9999995f)
            scroll = 0.0f;
    }
    // Asked again because the scroll may just have been reset, which takes the extra place away.
    const bool busy = IsBusy();
    const u64 cap = busy ? maxDisplay + 1 : maxDisplay;
    if (shown < cap && shown < items.size() && sinceShown > newMessageDelay)
    {
        ++shown;
        sinceShown = 0.0f;
    }
    if (busy)
        return;
    SQorHudSequence& top = *items[0];
    // The top message has to spend minTimeAtTop there first. With a display time of 5 and a
    // minimum time of 2 it then leaves after 5 seconds, or after 2 when the list is full and
    // others wait.
    if (topTime > minTimeAtTop &&
        (top.elapsed > displayTime || (shown == maxDisplay && items.size() > maxDisplay && top.elapsed > minTime)))
        top.StartFadeOut();
}

void SQorHudMessageList::Draw(IQorHudCanvas& canvas, const f32 (&origin)[2]) const
{
    if (shown == 0)
        return;
    f32 o = 0.0f;
    // While busy, the whole list is shifted up by a blended share of one item spacing, so the next
    // message moves towards the top place.
    if (!items.empty() && IsBusy())
        o = -Blend2Ex(scroll, smoothP, smoothS) * itemSpacing;
    for (u64 i = 0; i < shown && i < items.size(); ++i)
    {
        const f32 at[2] = {origin[0], origin[1] + static_cast<f32>(i) * itemSpacing + o};
        items[i]->Draw(canvas, at);
    }
}
} // namespace NZyrEngine
