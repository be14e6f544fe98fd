// Fuzz target for the font and UI canvas loaders. The first byte picks the
// loader (modulo 3: bitmap font, second-generation font, UI canvas); the rest
// is the asset file, held in 16-byte aligned memory of exactly its size, so
// that a read past it is caught. Whatever loads must keep the loaders'
// promises: counts inside the file, glyphs sorted, a canvas that uses up its
// bytes exactly with primitives of known kinds. No error record may be left.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "font/font2_resource.h"
#include "font/font_resource.h"
#include "font/ui_canvas_resource.h"
#include "io/mem_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

using namespace NZyrEngine;

namespace
{
// Keeps the walks' reads from being optimised away.
volatile u64 g_sink = 0;

void LoadFont(CMemStream (&streams)[kAssetVariantCount], u64 size)
{
    CFontResource font;
    ErrCode code = font.Load(streams);
    if (code == kOk)
        FuzzCheck(40 + font.GetGlyphs().Count() * 32 + font.GetKerning().Count() * 12 <= size);
    u64 sum = 0;
    for (const SFontGlyph& glyph : font.GetGlyphs())
        sum += glyph.code;
    for (const SFontKerning& pair : font.GetKerning())
        sum += pair.first + pair.second;
    g_sink = sum;
    ReleaseError(&code);
}

void LoadFont2(CMemStream (&streams)[kAssetVariantCount], u64 size)
{
    CFont2Resource font;
    ErrCode code = font.Load(streams);
    const CArray<SFont2Glyph>& glyphs = font.GetGlyphs();
    FuzzCheck(glyphs.Count() <= size / 20);
    FuzzCheck(font.GetExtras().Count() <= size / 24);
    if (code == kOk)
        for (u64 i = 1; i < glyphs.Count(); ++i)
            FuzzCheck(glyphs[i - 1].code <= glyphs[i].code);
    u64 sum = 0;
    for (const SFont2Extra& extra : font.GetExtras())
        sum += extra.data[23];
    g_sink = sum;
    ReleaseError(&code);
}

void LoadCanvas(CMemStream (&streams)[kAssetVariantCount], u64 size)
{
    CUICanvasResource resource;
    ErrCode code = resource.Load(streams);
    const SUICanvasData* canvas = resource.GetCanvas();
    if (code != kOk)
    {
        FuzzCheck(canvas == nullptr);
        ReleaseError(&code);
        return;
    }
    FuzzCheck(canvas != nullptr);
    const u64 primitives = canvas->primitives.Count();
    const u64 indices = canvas->strings.indexmap.Count();
    const u64 chars = canvas->strings.chararray.Count();
    FuzzCheck(240 + primitives * 80 + indices * 4 + chars == size);
    u64 sum = 0;
    for (const SUICanvasPrimitive& primitive : canvas->primitives)
    {
        FuzzCheck(primitive.type >= kUIPrimitiveText && primitive.type <= kUIPrimitiveRenderPool);
        sum += primitive.data.raw[39];
    }
    for (const u32 index : canvas->strings.indexmap)
        sum += index;
    for (const char c : canvas->strings.chararray)
        sum += static_cast<u8>(c);
    g_sink = sum;
    resource.Unload();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    if (size < 1)
        return 0;
    const u64 bytes = size - 1;
    void* file = bytes != 0 ? ::operator new(bytes, std::align_val_t(16)) : nullptr;
    if (bytes != 0)
        std::memcpy(file, data + 1, bytes);
    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(file, bytes, true);
    switch (data[0] % 3)
    {
    case 0:
        LoadFont(streams, bytes);
        break;
    case 1:
        LoadFont2(streams, bytes);
        break;
    default:
        LoadCanvas(streams, bytes);
        break;
    }
    if (file != nullptr)
        ::operator delete(file, std::align_val_t(16));
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
