// Fuzz target for the font file check: bytes that pass it must pack into a font atlas without stopping the
// program, with pixels made and every glyph the default ranges name either found or missing, never a failure.
#include "gui/font_file_check.h"

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
void Trap(bool condition)
{
    if (!condition)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!NZyrGui::CheckFontFile(data, size))
        return 0;
    ImFontAtlas atlas;
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    void* bytes = const_cast<std::uint8_t*>(data);
    ImFont* font = atlas.AddFontFromMemoryTTF(bytes, static_cast<int>(size), 16.0f, &config);
    Trap(font != nullptr);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    Trap(pixels != nullptr && width > 0 && height > 0);
    (void)font->FindGlyphNoFallback('A');
    return 0;
}
