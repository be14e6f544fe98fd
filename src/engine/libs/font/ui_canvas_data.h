#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"

#include <cstddef>

// The records of a UI canvas as they lie both in memory and in a canvas asset
// (little-endian, no gaps beyond the padding fields named here). A canvas is
// never built field by field: it is mapped in place from its asset's bytes.

namespace NZyrEngine
{
class CMemStream;

struct SUIVec2
{
    f32 x;
    f32 y;
};

struct SUIVec4
{
    f32 x;
    f32 y;
    f32 z;
    f32 w;
};

// A rectangle: low corner l, high corner h.
struct SUIQuad
{
    SUIVec2 l;
    SUIVec2 h;
};
static_assert(sizeof(SUIQuad) == 16);

// Kinds of canvas primitives.
enum EUIPrimitiveType : u32
{
    kUIPrimitiveText = 1,
    kUIPrimitivePanel = 2,
    kUIPrimitiveSprite = 3,
    kUIPrimitiveMask = 4,
    kUIPrimitiveEndMask = 5,
    kUIPrimitiveRenderPool = 6,
};

struct SUITextData
{
    SUIVec4 color;
    CSymbol64 font;
    u32 index;
    u32 maxlen;
    u8 pad_[8];
};

struct SUIPanelData
{
    SUIVec4 color;
    u8 pad_[24];
};

struct SUISpriteData
{
    SUIVec4 color;
    CSymbol64 spritesheet;
    SUIQuad uvs;
};

struct SUIMaskData
{
    CSymbol64 texturename;
    SUIQuad uvs;
    u32 index;
    u8 pad_[12];
};

struct SUIEndMaskData
{
    u32 index;
    u8 pad_[36];
};

struct SUIRenderPoolData
{
    u32 type;
    u8 pad_[36];
};

// The payload of a primitive, chosen by its type.
union UUIPrimitiveData
{
    u8 raw[40] = {};
    SUITextData text;
    SUIPanelData panel;
    SUISpriteData sprite;
    SUIMaskData mask;
    SUIEndMaskData endmask;
    SUIRenderPoolData renderpool;
};
static_assert(sizeof(UUIPrimitiveData) == 40);

// One drawing primitive of a canvas.
struct SUICanvasPrimitive
{
    CSymbol64 name;
    u32 type;
    u32 disabled;
    SUIQuad quad;
    SUIVec2 pivot;
    UUIPrimitiveData data;
};
static_assert(sizeof(SUICanvasPrimitive) == 80);
static_assert(offsetof(SUICanvasPrimitive, data) == 40);

// The canvas's string table: an index map into a character array.
struct SUICanvasStrings
{
    u32 stringcount;
    u32 freeindices;
    CArray<u32> indexmap;
    CArray<char> chararray;
};
static_assert(sizeof(CArray<u32>) == 56);
static_assert(sizeof(SUICanvasStrings) == 120);
static_assert(offsetof(SUICanvasStrings, indexmap) == 8);
static_assert(offsetof(SUICanvasStrings, chararray) == 64);

// The root record of a canvas: its size, modes, tint and pivot, its primitives and its strings.
struct SUICanvasData
{
    CSymbol64 name;
    u32 width;
    u32 height;
    u32 rmode;
    u32 bmode;
    u32 cmode;
    u32 pad;
    u32 vcount;
    u32 icount;
    SUIVec4 tint;
    SUIVec2 pivot;
    CArray<SUICanvasPrimitive> primitives;
    SUICanvasStrings strings;
};
static_assert(sizeof(SUICanvasData) == 240);
static_assert(offsetof(SUICanvasData, tint) == 40);
static_assert(offsetof(SUICanvasData, primitives) == 64);
static_assert(offsetof(SUICanvasData, strings) == 120);

// Maps a canvas in place from the stream's position: the root record, then its primitives, index map and
// characters, each array header repaired to borrow its mapped elements (grow step kept). Every primitive's type
// must be 1 to 6 ("UI2: Unknown type %u") and the records must end exactly at the stream's end ("Attach size
// (%llu) doesn't match stream size (%llu)"); a short stream or an element count that no stream could hold gives
// the stream's map error. The stream must lend its memory (Map), writable, for as long as the canvas is used.
// *out is the canvas on success, null on failure. 0 or an error code.
ErrCode AttachUICanvasData(CMemStream& stream, SUICanvasData** out);
} // namespace NZyrEngine
