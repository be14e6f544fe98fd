#include "gui/gui_engine_link.h"

#include "gui/gui.h"
#include "gui/gui_input.h"

namespace NZyrGui
{
bool CGuiEngineLink::Init(NZyrEngine::CAllocator* guiAllocator, NZyrEngine::CAllocator* textureAllocator,
                          const char* application, void (*fontCallback)(void* argument), void* callbackArgument)
{
    return NZyrGui::Init(guiAllocator, textureAllocator, m_graphics, application, fontCallback, callbackArgument);
}

void CGuiEngineLink::Shutdown()
{
    NZyrGui::Shutdown();
}

void CGuiEngineLink::BeginFrame()
{
    NZyrGui::BeginFrame();
}

void CGuiEngineLink::Update(NZyrEngine::u64 microseconds)
{
    NZyrGui::Update(microseconds);
}

bool CGuiEngineLink::HasKeyboardFocus()
{
    return IsKeyboardCaptured();
}
} // namespace NZyrGui
