// The gui natives that draw shapes and images into the current window, draw script-built draw sequences, and
// convert packed colours. Shape positions are local to the window's layout origin (the point lists: screen
// positions); a shape or image whose colour has alpha 0 is not drawn.
#include "game/qorvale/script_gui_args.h"
#include "game/qorvale/ui_sheet.h"
#include "gui/gui_layout.h"
#include "gui/gui_panels.h"
#include "gui/gui_viewports.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace NGuiDraw
{
using NZyrGui::SVec2;

// Point lists hold at most this many points.
constexpr u64 kMaxPoints = 1024;
// Bytes of one draw-sequence entry.
constexpr u64 kDrawSeqEntrySize = 96;

// Adapts a body that returns nothing to the SQInteger a native must give back: 0 tells Squirrel
// that no value was pushed, so the script call yields null. The inner lambda holds body by
// reference, so it must run before this function returns.
template <class TBody> SQInteger Run(HSQUIRRELVM vm, TBody body)
{
    return WithGuiScript(vm, [&body](CSquirrelScript* script) {
        body(script);
        return SQInteger(0);
    });
}

// A packed byte from a real: the integer part of value, taken as unsigned; 255 from 255 up, and for a value whose
// integer part is below 0 (or that is not a number).
u32 PackByte(f32 value)
{
    // The first test is negated so that a NaN, which fails every ordered comparison, also takes
    // this branch. It must come before the cast, because converting a NaN or an out-of-range real
    // to unsigned is undefined. -0.5 passes and is cut to 0, while -1.0 gives 255.
    if (!(value > -1.0f) || value >= 255.0f)
        return 255u;
    return static_cast<u32>(value);
}

u32 PackReals(const f32 (&colour)[4])
{
    u32 packed = 0;
    // Component 0 lands in the lowest byte, component 3 in the highest. 1.0 gives 256.0, which
    // PackByte caps at 255; 0.5 gives 128.25 and so 128; 0.0 gives 0. A component of -0.01 gives
    // about -2.1 and so 255, not 0.
    for (int i = 0; i < 4; ++i)
        packed |= PackByte(colour[i] * 255.5f + 0.5f) << (8 * i);
    return packed;
}

// The colour with the bytes of mask scaled by factor (each the integer part of byte * factor + 0.5).
u32 ScaleBytes(u32 colour, f32 factor, u32 mask)
{
    // Clears the masked bytes so that the scaled ones can be ORed in. The mask must cover whole
    // bytes, or the kept bits would mix with the scaled value.
    u32 out = colour & ~mask;
    for (int i = 0; i < 4; ++i)
    {
        const u32 shift = 8u * static_cast<u32>(i);
        if (((mask >> shift) & 0xFF) == 0)
            continue;
        const f32 byte = static_cast<f32>((colour >> shift) & 0xFF);
        // A byte of 200 with factor 0.5 gives 100.5 and so 100; with factor 2 it is capped at 255.
        // With factor -1 it gives -199.5, which PackByte turns into 255, not 0.
        out |= PackByte(byte * factor + 0.5f) << shift;
    }
    return out;
}

SQInteger CircleNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        NZyrGui::Circle(ArgVec2(s, 1), s->GetArgFloat(2, 0.0f), ArgColour(s, 3, 0), ArgInt32(s, 4, 0));
    });
}

SQInteger RectangleNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        NZyrGui::Rectangle(ArgVec2(s, 1), ArgVec2(s, 2), ArgColour(s, 3, 0), s->GetArgFloat(4, 0.0f));
    });
}

SQInteger FrameNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        NZyrGui::Frame(ArgVec2(s, 1), ArgVec2(s, 2), ArgColour(s, 3, 0), s->GetArgFloat(4, 0.0f),
                       s->GetArgFloat(5, 0.0f));
    });
}

SQInteger TriangleNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        NZyrGui::Triangle(ArgVec2(s, 1), ArgVec2(s, 2), ArgVec2(s, 3), ArgColour(s, 4, 0));
    });
}

SQInteger LineNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        const SVec2 a = ArgVec2(s, 1);
        const SVec2 b = ArgVec2(s, 2);
        // Both ends move by the same half unit, so (10, 20) is passed as (9.5, 19.5) and the line
        // keeps its length and direction. The other shapes pass their positions unshifted.
        NZyrGui::Line({a.x - 0.5f, a.y - 0.5f}, {b.x - 0.5f, b.y - 0.5f}, ArgColour(s, 3, 0), s->GetArgFloat(4, 0.0f));
    });
}

// The points of "$1" (at most 1024), each [x, y] read by path as reals.
u64 ReadPoints(CSquirrelScript* script, SVec2 (&points)[kMaxPoints])
{
    const CGuiArgArray array(script, 1);
    // The cap keeps the writes inside the caller's fixed array; points past the 1024th are
    // dropped. Callers must read no further than the returned count.
    const u64 count = std::min<u64>(array.Size(), kMaxPoints);
    for (u64 i = 0; i < count; ++i)
        points[i] = {array.Real(i, 0, 0.0f), array.Real(i, 1, 0.0f)};
    return count;
}

SQInteger ConvexPolyNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        SVec2 points[kMaxPoints];
        const u64 count = ReadPoints(s, points);
        if (count > 0)
            NZyrGui::ConvexPoly(points, static_cast<i32>(count), ArgColour(s, 2, 0));
    });
}

SQInteger PolylineNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        SVec2 points[kMaxPoints];
        // The script gives the real as $3 and the flag as $4, while Polyline takes the flag first,
        // so the two are read in swapped order below.
        const u64 count = ReadPoints(s, points);
        if (count > 0)
            NZyrGui::Polyline(points, static_cast<i32>(count), ArgColour(s, 2, 0), s->GetArgBool(4, false),
                              s->GetArgFloat(3, 0.0f));
    });
}

void* ArgTexture(CSquirrelScript* script, i64 n)
{
    // The image arrives as the integer value of its symbol. The cast keeps the bits, so a symbol
    // whose top bit is set may come in as a negative number.
    return GetGuiTextureHandle(CSymbol64(static_cast<u64>(script->GetArgInteger(n, 0))));
}

SQInteger ImageNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        NZyrGui::Image(ArgTexture(s, 1), ArgVec2(s, 2), ArgVec2(s, 3), ArgVec2(s, 4),
                       ArgColour(s, 5, kGuiOpaqueWhite), ArgColour(s, 6, 0));
    });
}

SQInteger CenteredImageNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        const f32 noCrop[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        NZyrGui::CenteredImage(ArgTexture(s, 1), ArgVec2(s, 2), ArgVec2(s, 3), ArgVec2(s, 4), ArgVec2(s, 5),
                               ArgVec2(s, 6), ArgColour(s, 7, kGuiOpaqueWhite), ArgColour(s, 8, 0), noCrop);
    });
}

SQInteger RotatedImageNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        NZyrGui::RotatedImage(ArgTexture(s, 1), ArgVec2(s, 2), ArgVec2(s, 3), ArgVec2(s, 4), ArgVec2(s, 5),
                              ArgVec2(s, 6), s->GetArgFloat(7, 0.0f), ArgColour(s, 8, kGuiOpaqueWhite),
                              ArgColour(s, 9, 0));
    });
}

SQInteger CenteredSheetImageNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        SUiSheet sheet;
        sheet.texture = s->GetArgSymbol(1);
        sheet.columns = static_cast<f32>(ArgInt32(s, 2, 0));
        sheet.rows = static_cast<f32>(ArgInt32(s, 3, 0));
        sheet.cellWidth = static_cast<f32>(ArgInt32(s, 4, 0));
        sheet.cellHeight = static_cast<f32>(ArgInt32(s, 5, 0));
        const i32 cell[2] = {ArgInt32(s, 6, 0), ArgInt32(s, 7, 0)};
        const i32 span[2] = {ArgInt32(s, 8, 0), ArgInt32(s, 9, 0)};
        const f32 noCrop[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        // The fixed values are the same ones DrawSeqCacheEntry passes, so both ways of drawing
        // from a sheet agree for equal arguments.
        sheet.Draw(cell, span, ArgVec2(s, 10), s->GetArgFloat(11, 1.0f), ArgVec2(s, 12), {0.0f, 0.0f},
                   {-1.0f, -1.0f}, {0.0f, 0.0f}, ArgColour(s, 13, kGuiOpaqueWhite), 0, noCrop);
    });
}

// One draw-sequence entry (96 bytes, little-endian): image, sheet grid, cell size, first cell, cell span,
// position, alpha, scale, image colour, font, text position, text colour, shadow colour, shadow offset.
struct SDrawSeqEntry
{
    u64 image;
    i32 grid[2];
    i32 cellSize[2];
    i32 cell[2];
    i32 span[2];
    f32 position[2];
    f32 alpha;
    f32 scale[2];
    u32 colour;
    u64 font;
    f32 textPosition[2];
    u32 textColour;
    u32 shadowColour;
    f32 shadowOffset[2];
};

SDrawSeqEntry ReadEntry(const u8* bytes)
{
    SDrawSeqEntry e;
    // Copying bytes puts no alignment demand on the blob pointer. The offsets are the layout of
    // the blob, so they must change together with kDrawSeqEntrySize, and the caller must supply 96
    // readable bytes. Values are taken in the host's byte order, which has to be little-endian.
    std::memcpy(&e.image, bytes + 0, 8);
    std::memcpy(e.grid, bytes + 8, 8);
    std::memcpy(e.cellSize, bytes + 16, 8);
    std::memcpy(e.cell, bytes + 24, 8);
    std::memcpy(e.span, bytes + 32, 8);
    std::memcpy(e.position, bytes + 40, 8);
    std::memcpy(&e.alpha, bytes + 48, 4);
    std::memcpy(e.scale, bytes + 52, 8);
    std::memcpy(&e.colour, bytes + 60, 4);
    std::memcpy(&e.font, bytes + 64, 8);
    std::memcpy(e.textPosition, bytes + 72, 8);
    std::memcpy(&e.textColour, bytes + 80, 4);
    std::memcpy(&e.shadowColour, bytes + 84, 4);
    std::memcpy(e.shadowOffset, bytes + 88, 8);
    return e;
}

// The texts of a draw sequence: entries with text take them in order; a text without its NUL inside the blob
// (or no blob) ends them, and later entries draw no text.
struct STextCursor
{
    // Borrowed from the script's blob, as are the pointers Take returns, so neither may be used
    // after the blob is gone.
    const char* data = nullptr;
    u64 size = 0;
    u64 at = 0;
    bool ended = false;

    // The next text, null when the texts have ended.
    const char* Take()
    {
        if (ended || data == nullptr || at >= size)
        {
            ended = true;
            return nullptr;
        }
        const void* nul = std::memchr(data + at, '\0', size - at);
        if (nul == nullptr)
        {
            ended = true;
            return nullptr;
        }
        const char* text = data + at;
        // With the bytes "Hi", NUL, "Yo", NUL (size 6), the first call returns "Hi" and sets at to
        // 3, the second returns "Yo" and sets it to 6, and the third ends the texts. An empty text
        // counts as one and moves at by 1.
        at = static_cast<u64>(static_cast<const char*>(nul) - data) + 1;
        return text;
    }
};

void DrawSeqCacheEntry(const SDrawSeqEntry& e, STextCursor& texts)
{
    if (e.image != CSymbol64::kEmpty)
    {
        const SUiSheet sheet{CSymbol64(e.image), static_cast<f32>(e.grid[0]), static_cast<f32>(e.grid[1]),
                             static_cast<f32>(e.cellSize[0]), static_cast<f32>(e.cellSize[1])};
        const f32 noCrop[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        sheet.Draw(e.cell, e.span, {e.position[0], e.position[1]}, e.alpha, {e.scale[0], e.scale[1]}, {0.0f, 0.0f},
                   {-1.0f, -1.0f}, {0.0f, 0.0f}, e.colour, 0, noCrop);
    }
    // Such an entry takes no text, so the blob must hold texts only for entries with a nonzero
    // text colour: if entry 1 of three has colour 0, entries 0 and 2 use the first and second
    // texts. The whole word is tested, so a colour with alpha 0 but other bits set still uses up a
    // text.
    if (e.textColour == 0)
        return;
    const char* text = texts.Take();
    if (text == nullptr)
        return;
    const bool font = e.font != CSymbol64::kEmpty;
    if (font)
        NZyrGui::PushFont(e.font);
    // Pushed even for a shadow colour of 0, with the flag false, so that PopTextShadow below has
    // its match. The font is popped last because it was pushed first.
    NZyrGui::PushTextShadowU32(e.shadowColour != 0, {e.shadowOffset[0], e.shadowOffset[1]}, e.shadowColour);
    NZyrGui::SetCursorPos({e.textPosition[0], e.textPosition[1]});
    NZyrGui::TextColored(e.textColour, text);
    NZyrGui::PopTextShadow();
    if (font)
        NZyrGui::PopFont();
}

// A blob member of "$1"; a value there that is not a blob is reported.
const u8* ArgBlob(CSquirrelScript* script, const char* path, u64* size)
{
    *size = 0;
    // An absent member gives null quietly and leaves the size 0; a value that is present goes on
    // to GetBlob, which checks its type.
    if (script->GetType(path) == CSquirrelScript::kTypeNone)
        return nullptr;
    return static_cast<const u8*>(script->GetBlob(path, size, true));
}

SQInteger DrawSeqCacheNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        const i64 count = s->GetInteger("$1|r_count", 0, false);
        if (count <= 0)
            return;
        u64 entryBytes = 0;
        const u8* entries = ArgBlob(s, "$1|r_", &entryBytes);
        if (entries == nullptr || entryBytes == 0)
            return;
        STextCursor texts;
        texts.data = reinterpret_cast<const char*>(ArgBlob(s, "$1|s_", &texts.size));
        // The blob's size limits the script's count: a count of 10 with 500 bytes draws 5 entries,
        // and the last 20 bytes are ignored. The count is above 0 here, so the cast cannot wrap.
        const u64 drawn = std::min<u64>(static_cast<u64>(count), entryBytes / kDrawSeqEntrySize);
        for (u64 i = 0; i < drawn; ++i)
            DrawSeqCacheEntry(ReadEntry(entries + i * kDrawSeqEntrySize), texts);
    });
}

SQInteger Color4vNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        f32 reals[4];
        ColourToReals(ArgColour(s, 1, 0), reals);
        WriteArgVec4(s, 2, reals);
    });
}

SQInteger ColorImNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        f32 reals[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        s->GetArgFloatArray(1, 4, reals);
        // The word goes through i32, so a colour with an alpha byte of 128 or more returns as a
        // negative integer: 0xFF0000FF becomes -16776961.
        return s->ReturnInteger(static_cast<i32>(PackReals(reals)));
    });
}

SQInteger MultiplyAlphaNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        // Alpha is the top byte: 0x80FFFFFF with factor 0.5 gives 0x40FFFFFF. An omitted factor
        // reads as 0 and clears the alpha.
        return s->ReturnInteger(static_cast<i32>(ScaleBytes(ArgColour(s, 1, 0), s->GetArgFloat(2, 0.0f), 0xFF000000u)));
    });
}

SQInteger MultiplyBgrNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* s) {
        // Scales the three low bytes and keeps alpha: 0xFF804020 with factor 0.5 gives 0xFF402010.
        return s->ReturnInteger(static_cast<i32>(ScaleBytes(ArgColour(s, 1, 0), s->GetArgFloat(2, 0.0f), 0x00FFFFFFu)));
    });
}

SQInteger StyleColorNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        f32 reals[4];
        NZyrGui::GetStyleColor(s->GetArgInteger(1, 0), reals);
        (void)s->SetInteger("$2[0]", static_cast<i64>(PackReals(reals)));
    });
}

SQInteger StyleColorRealsNative(HSQUIRRELVM vm)
{
    return Run(vm, [](CSquirrelScript* s) {
        f32 reals[4];
        NZyrGui::GetStyleColor(s->GetArgInteger(1, 0), reals);
        WriteArgVec4(s, 2, reals);
    });
}

const SGuiNativeBody kBodies[] = {
    {"circle", &CircleNative},
    {"rectangle", &RectangleNative},
    {"frame", &FrameNative},
    {"triangle", &TriangleNative},
    {"line", &LineNative},
    {"convexpoly", &ConvexPolyNative},
    {"polyline", &PolylineNative},
    {"image", &ImageNative},
    {"centeredimage", &CenteredImageNative},
    {"rotatedimage", &RotatedImageNative},
    {"centeredsheetimage", &CenteredSheetImageNative},
    {"draw_seq_cache", &DrawSeqCacheNative},
    {"color4v", &Color4vNative},
    {"colorim", &ColorImNative},
    {"multiplyalpha", &MultiplyAlphaNative},
    {"multiplybgr", &MultiplyBgrNative},
    {"stylecolor", &StyleColorNative},
    {"stylecolor_", &StyleColorRealsNative},
};
} // namespace NGuiDraw

std::span<const SGuiNativeBody> GuiDrawBodies()
{
    // The span points into an array with static storage, so it stays valid for the whole run and
    // needs no copy.
    return NGuiDraw::kBodies;
}
} // namespace NZyrEngine
