#include "gui/gui_widgets.h"

#include "gui/gui_state.h"

#include <imgui.h>

namespace NZyrGui
{
namespace
{
ImVec4 Unpack(u32 colour)
{
    return ImVec4(static_cast<f32>(colour & 0xFFu) / 255.0f, static_cast<f32>((colour >> 8) & 0xFFu) / 255.0f,
                  static_cast<f32>((colour >> 16) & 0xFFu) / 255.0f, static_cast<f32>(colour >> 24) / 255.0f);
}

// Draws the text in the shadow's colour at the cursor moved by its offset, then puts the cursor back.
void DrawShadow(const char* text)
{
    const STextShadow* shadow = CurrentTextShadow();
    if (shadow == nullptr)
        return;
    const ImVec2 cursor = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(cursor.x + shadow->offsetX, cursor.y + shadow->offsetY));
    ImGui::TextColored(Unpack(shadow->colour), "%s", text);
    ImGui::SetCursorPos(cursor);
}
} // namespace

void Text(const char* text)
{
    if (!DrawingOn(GetState()))
        return;
    text = text != nullptr ? text : "";
    DrawShadow(text);
    ImGui::TextUnformatted(text);
}

void TextColored(u32 colour, const char* text)
{
    if (!DrawingOn(GetState()))
        return;
    text = text != nullptr ? text : "";
    DrawShadow(text);
    ImGui::TextColored(Unpack(colour), "%s", text);
}

bool Button(const char* label, SVec2 size)
{
    return DrawingOn(GetState()) && ImGui::Button(label != nullptr ? label : "", ImVec2(size.x, size.y));
}

void Separator()
{
    if (DrawingOn(GetState()))
        ImGui::Separator();
}

void SameLine(f32 position, f32 spacing)
{
    if (DrawingOn(GetState()))
        ImGui::SameLine(position, spacing);
}

void Dummy(SVec2 size)
{
    if (DrawingOn(GetState()))
        ImGui::Dummy(ImVec2(size.x, size.y));
}

void AlignFirstTextHeightToWidgets()
{
    if (DrawingOn(GetState()))
        ImGui::AlignTextToFramePadding();
}

SVec2 GetCursorPos()
{
    if (!DrawingOn(GetState()))
        return {};
    const ImVec2 p = ImGui::GetCursorPos();
    return {p.x, p.y};
}

void SetCursorPos(SVec2 position)
{
    if (DrawingOn(GetState()))
        ImGui::SetCursorPos(ImVec2(position.x, position.y));
}

SVec2 GetWindowPos()
{
    if (!DrawingOn(GetState()))
        return {};
    const ImVec2 p = ImGui::GetWindowPos();
    return {p.x, p.y};
}

SVec2 GetWindowSize()
{
    if (!DrawingOn(GetState()))
        return {};
    const ImVec2 p = ImGui::GetWindowSize();
    return {p.x, p.y};
}
} // namespace NZyrGui
