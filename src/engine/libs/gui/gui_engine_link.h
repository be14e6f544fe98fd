#pragma once

#include "engine/engine_services.h"

// The engine's debug GUI link over the GUI layer: the engine starts it in its initialisation (when its settings
// enable the GUI on a run with graphics), opens and updates a GUI frame in each engine frame, and shuts it down.
namespace NZyrEngine
{
class CGRawInterface;
}

namespace NZyrGui
{
class CGuiGraphics;
class CGuiRenderTarget;

class CGuiEngineLink : public NZyrEngine::CEngineDebugGui
{
public:
    // A link whose GUI uses graphics for its display, font texture and cursor and, when given, draws each frame into
    // target from the graphics layer's 2-D elements pass.
    explicit CGuiEngineLink(CGuiGraphics* graphics, CGuiRenderTarget* target = nullptr)
        : m_graphics(graphics), m_target(target)
    {
    }
    ~CGuiEngineLink() override;
    CGuiEngineLink(const CGuiEngineLink&) = delete;
    CGuiEngineLink& operator=(const CGuiEngineLink&) = delete;

    // Makes the GUI (NZyrGui::Init) and, with a target, installs the 2-D pass's drawer; false when a GUI exists
    // already or graphics is missing.
    bool Init(NZyrEngine::CAllocator* guiAllocator, NZyrEngine::CAllocator* textureAllocator, const char* application,
              void (*fontCallback)(void* argument), void* callbackArgument) override;
    // Takes the drawer out again, lets the target give back what its draws made, and runs NZyrGui::Shutdown.
    void Shutdown() override;
    // NZyrGui::BeginFrame; a frame that no render step closed (a run whose passes did not draw) is closed first.
    void BeginFrame() override;
    // NZyrGui::Update with the frame time in microseconds, then the pointer's cursor (while shown) into the current
    // canvas's 2-D draws, once per graphics frame.
    void Update(NZyrEngine::u64 microseconds) override;
    // True while the GUI library wants the keyboard.
    bool HasKeyboardFocus() override;
    // Submits the GUI pointer's cursor sprite, while shown, into a job record of the current canvas's renderer (the
    // 2-D elements pass draws it over the GUI), once per graphics frame; Update calls it.
    void SubmitPointer();

private:
    // The 2-D pass's drawer: closes the frame and draws it into the link's target.
    static void DrawFrame(NZyrEngine::CGRawInterface* raw, void* link);

    CGuiGraphics* m_graphics;
    CGuiRenderTarget* m_target;
    bool m_drawerInstalled = false;
    bool m_pointerSubmitted = false;
    NZyrEngine::u64 m_pointerFrame = 0;
};
} // namespace NZyrGui
