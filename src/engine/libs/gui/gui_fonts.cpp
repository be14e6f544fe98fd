/*
 * Keeps a table from 64-bit ids to library fonts and turns the packed atlas into one texture.
 * AddFont fills the table and the atlas while addFontAllowed is set, BuildFontTexture then uploads
 * the atlas, and ReleaseFontTexture undoes that. The table, the texture handle and the graphics
 * interface live in the shared SGuiState.
 */
#include "gui/gui_fonts.h"

#include "containers/error.h"
#include "gui/font_file_check.h"
#include "gui/gui_state.h"
#include "os/sys_file.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace NZyrGui
{
namespace
{
constexpr const char* kErrorFile = "src/engine/libs/gui/gui";
constexpr f32 kLargestFontSize = 512.0f;

// The whole file; false when it cannot be read.
bool ReadFile(const char* path, std::vector<u8>* bytes)
{
    char systemPath[1024];
    if (!NZyrEngine::CSysFile::MakeSystemPath(path, systemPath, sizeof(systemPath)))
        return false;
    std::FILE* file = std::fopen(systemPath, "rb");
    if (file == nullptr)
        return false;
    u8 chunk[65536];
    size_t got = 0;
    // A 150000-byte file arrives as 65536, 65536 and 18928 bytes. A read of 0 means either the end
    // or an error, so ferror decides afterwards; on an error bytes may hold part of the file.
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}
} // namespace

ImFont* FindFont(u64 id)
{
    const SGuiState& s = GetState();
    const auto found = s.fonts.find(id);
    return found != s.fonts.end() ? found->second : nullptr;
}

i32 AddFont(u64 id, const char* path, f32 size, SVec2 offset, const NZyrEngine::u16* glyphRanges)
{
    SGuiState& s = GetState();
    if (!s.addFontAllowed || ImGui::GetCurrentContext() == nullptr)
        return NZyrEngine::RaiseBasicError(kErrorFile, kAddFontOutsideCallbackLine,
                                           "NZyrGui::AddFont: can only be used from callback.");
    if (s.fonts.count(id) != 0)
        return NZyrEngine::RaiseBasicError(kErrorFile, kAddFontIdInUseLine,
                                           "NZyrGui::AddFont: font id already in use.");
    if (path == nullptr || !NZyrEngine::CSysFile::Exists(path))
        return NZyrEngine::RaiseError(kErrorFile, kAddFontMissingFileLine, NZyrEngine::kDataError,
                                      "NZyrGui::AddFont: font file '%s' does not exist", path != nullptr ? path : "");
    std::vector<u8> bytes;
    // The size test is written as a negated range so that a NaN size fails it too. These checks
    // run before the atlas is touched, so a rejected file leaves nothing behind.
    if (!ReadFile(path, &bytes) || bytes.empty() || !(size > 0.0f && size <= kLargestFontSize) ||
        !std::isfinite(offset.x) || !std::isfinite(offset.y) || !CheckFontFile(bytes.data(), bytes.size()))
        return NZyrEngine::RaiseBasicError(kErrorFile, kAddFontLoadLine, "NZyrGui::AddFont: error loading font.");
    // The atlas owns and frees the copy.
    void* copy = IM_ALLOC(bytes.size());
    std::memcpy(copy, bytes.data(), bytes.size());
    ImFontConfig config;
    config.GlyphOffset = ImVec2(offset.x, offset.y);
    // The library keeps the glyphRanges pointer rather than a copy, so that array must stay alive
    // until the atlas has been built.
    ImFont* font =
        ImGui::GetIO().Fonts->AddFontFromMemoryTTF(copy, static_cast<int>(bytes.size()), size, &config, glyphRanges);
    if (font == nullptr)
        return NZyrEngine::RaiseBasicError(kErrorFile, kAddFontLoadLine, "NZyrGui::AddFont: error loading font.");
    s.fonts[id] = font;
    return 0;
}

void SetCurrentFont(u64 id)
{
    ImFont* font = FindFont(id);
    // Nothing is pushed on the library's font stack, so a later PopFont replaces this choice.
    if (font != nullptr && FrameOn(GetState()))
        ImGui::SetCurrentFont(font);
}

bool HasFont(u64 id)
{
    return FindFont(id) != nullptr;
}

void* GetFontTexture()
{
    return GetState().fontTexture;
}

bool BuildFontTexture()
{
    SGuiState& s = GetState();
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    if (pixels == nullptr)
        return false;
    s.fontTexture = s.graphics->CreateTexture(static_cast<u32>(width), static_cast<u32>(height), kFontTextureFormat,
                                              pixels, "ImGui Font Texture");
    // When the creation failed this passes null, which unbinds the name, and the return value
    // reports the failure.
    s.graphics->SetGlobalTexture(kFontTextureBinding, s.fontTexture);
    io.Fonts->SetTexID(s.fontTexture);
    // Frees the library's pixel copies, so it has to follow CreateTexture, which reads them.
    io.Fonts->ClearTexData();
    return s.fontTexture != nullptr;
}

void ReleaseFontTexture()
{
    SGuiState& s = GetState();
    if (s.fontTexture == nullptr)
        return;
    // The binding is emptied before the release so that it does not name a released texture.
    // Clearing the handle afterwards makes a second call do nothing.
    s.graphics->SetGlobalTexture(kFontTextureBinding, nullptr);
    s.graphics->ReleaseTexture(s.fontTexture);
    s.fontTexture = nullptr;
}
} // namespace NZyrGui
