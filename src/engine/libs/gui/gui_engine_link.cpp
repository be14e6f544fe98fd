/*
 * Connects the engine's frame to the GUI layer. In an engine frame BeginFrame opens a GUI frame,
 * Update advances the input and queues the cursor sprite, and the 2-D drawer callback closes the
 * frame and renders it into the target. m_drawerInstalled records whether Init registered that
 * callback, so that Shutdown or the destructor takes it out once.
 */
#include "gui/gui_engine_link.h"

#include "engine/ui_sprites.h"
#include "gs/canvas.h"
#include "gs/graphics_context.h"
#include "gs/graphics_globals.h"
#include "gs/sprite_renderer.h"
#include "gs/render_passes.h"
#include "gui/gui.h"
#include "gui/gui_graphics.h"
#include "gui/gui_input.h"
#include "gui/gui_render.h"
#include "gui/ui_pointer.h"
#include "nodes/node_ui.h"

namespace NZyrGui
{
bool CGuiEngineLink::Init(NZyrEngine::CAllocator* guiAllocator, NZyrEngine::CAllocator* textureAllocator,
                          const char* application, void (*fontCallback)(void* argument), void* callbackArgument)
{
    if (!NZyrGui::Init(guiAllocator, textureAllocator, m_graphics, application, fontCallback, callbackArgument))
        return false;
    // The drawer goes in only after the GUI was made, so a failed Init leaves no callback holding
    // this link's address.
    if (m_target != nullptr)
    {
        NZyrEngine::SetDebug2DDrawer(&CGuiEngineLink::DrawFrame, this);
        m_drawerInstalled = true;
    }
    return true;
}

// Withdraws only the callback, which would otherwise keep the address of a destroyed link; ending
// the GUI itself is left to Shutdown.
CGuiEngineLink::~CGuiEngineLink()
{
    if (m_drawerInstalled)
        NZyrEngine::SetDebug2DDrawer(nullptr, nullptr);
}

void CGuiEngineLink::Shutdown()
{
    if (m_drawerInstalled)
        NZyrEngine::SetDebug2DDrawer(nullptr, nullptr);
    // Cleared so that the destructor does not later remove a drawer that another link has
    // installed since.
    m_drawerInstalled = false;
    if (m_target != nullptr)
        m_target->ReleaseDraw();
    NZyrGui::Shutdown();
}

void CGuiEngineLink::BeginFrame()
{
    if (IsFrameOpen())
        EndFrame();
    NZyrGui::BeginFrame();
}

void CGuiEngineLink::DrawFrame(NZyrEngine::CGRawInterface*, void* link)
{
    EndFrame();
    (void)NZyrGui::Render(static_cast<CGuiEngineLink*>(link)->m_target);
}

void CGuiEngineLink::Update(NZyrEngine::u64 microseconds)
{
    NZyrGui::Update(microseconds);
    SubmitPointer();
}

void CGuiEngineLink::SubmitPointer()
{
    CUIPointer* pointer = GetUIPointer();
    NZyrEngine::CCanvas* canvas = NZyrEngine::GetCurrentCanvas();
    if (pointer == nullptr || pointer->cursor == nullptr || !pointer->cursor->IsEnabled() || canvas == nullptr)
        return;
    // One submission per graphics frame: a frame that is not presented keeps its draws, and its job record, until
    // it is.
    const NZyrEngine::u64 frame = NZyrEngine::gContext.framecount;
    // The flag is needed beside the number because m_pointerFrame starts at 0, which can also be a
    // real frame count.
    if (m_pointerSubmitted && frame == m_pointerFrame)
        return;
    NZyrEngine::CGDrawJob* job = canvas->GetRenderer().AcquireJobRecord();
    if (job == nullptr)
        return;
    // Marked before the sprite checks below, so a cursor without a usable sprite still takes at
    // most one job record in a graphics frame.
    m_pointerSubmitted = true;
    m_pointerFrame = frame;
    // A cursor node with a transform row draws at its world place; without a scene container it has none, and its
    // sprite is drawn at the pointer's client position.
    if (pointer->cursor->GetLocalTransform() != nullptr)
    {
        pointer->cursor->Render(job);
        return;
    }
    auto* sprite = dynamic_cast<NZyrEngine::CEngineUISprite*>(pointer->cursor->GetSprite());
    NZyrEngine::CGSpriteRenderer* renderer = NZyrEngine::GetSpriteRenderer();
    if (sprite == nullptr || renderer == nullptr)
        return;
    NZyrEngine::CMatrix44 place{};
    place.m[0] = place.m[5] = place.m[10] = place.m[15] = 1.0f;
    // Elements 12 and 13 hold the translation: a client position of (640, 360) gives an identity
    // matrix moved by 640 and 360.
    place.m[12] = pointer->client[0];
    place.m[13] = pointer->client[1];
    renderer->SubmitSprite(job, sprite->Sprite(), static_cast<NZyrEngine::i32>(kPointerCursorOrder), place, 1.0f,
                           false);
}

bool CGuiEngineLink::HasKeyboardFocus()
{
    return IsKeyboardCaptured();
}
} // namespace NZyrGui
