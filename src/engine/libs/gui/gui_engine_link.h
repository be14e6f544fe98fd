#pragma once

#include "engine/engine_services.h"

// The engine's debug GUI link over the GUI layer: the engine starts it in its initialisation (when its settings
// enable the GUI on a run with graphics), opens and updates a GUI frame in each engine frame, and shuts it down.
namespace NZyrGui
{
class CGuiGraphics;

class CGuiEngineLink : public NZyrEngine::CEngineDebugGui
{
public:
    // A link whose GUI uses graphics for its display, font texture and cursor.
    explicit CGuiEngineLink(CGuiGraphics* graphics) : m_graphics(graphics) {}

    // Makes the GUI (NZyrGui::Init); false when one exists already or graphics is missing.
    bool Init(NZyrEngine::CAllocator* guiAllocator, NZyrEngine::CAllocator* textureAllocator, const char* application,
              void (*fontCallback)(void* argument), void* callbackArgument) override;
    // NZyrGui::Shutdown.
    void Shutdown() override;
    // NZyrGui::BeginFrame.
    void BeginFrame() override;
    // NZyrGui::Update with the frame time in microseconds.
    void Update(NZyrEngine::u64 microseconds) override;
    // True while the GUI library wants the keyboard.
    bool HasKeyboardFocus() override;

private:
    CGuiGraphics* m_graphics;
};
} // namespace NZyrGui
