/*
 * Turns pointer events into a window-relative position, button states and listener calls, and
 * moves an optional cursor sprite along. Create registers HandleInput with the object as its
 * context; events then pass through it to OnInput, which updates the position or one button slot
 * and calls press or release listeners at once. Update is the frame side: it compares the button
 * state OnInput left with that of the last counted frame. Listeners have to be added after Create,
 * because it empties the lists.
 */
#include "gui/ui_pointer.h"

#include "engine/ui_sprites.h"
#include "nodes/node_ui.h"

#include <cmath>

namespace NZyrGui
{
namespace
{
constexpr f32 kPressTolerance = 1.0f / 2097152.0f; // 2^-21

// The state slot of a button kind: kinds 6, 8, 7, 9, 10 in that order.
u32 ButtonSlot(u64 kind)
{
    // OnInput lets kinds 6 to 10 through, so from there the default case is kind 10. Kinds 7 and 8
    // swap places: 8 takes slot 1 and 7 takes slot 2.
    switch (kind)
    {
    case 6:
        return 0;
    case 8:
        return 1;
    case 7:
        return 2;
    case 9:
        return 3;
    default:
        return 4;
    }
}
} // namespace

u32 PointerButtonCode(u64 kind)
{
    // Kinds 6, 9 and 10 share code 1, so a listener cannot tell them apart by the code; the button
    // slots can.
    return kind == 8 ? kPointerButtonRight : kind == 7 ? kPointerButtonMiddle : kPointerButtonLeft;
}

CUIPointer::~CUIPointer()
{
    Destroy();
}

ErrCode CUIPointer::Create(CNode* uiRoot, const i32 window[4], const i32 clientArea[4], u32 colour)
{
    // Makes a second Create possible without registering twice or leaking the old cursor.
    Destroy();
    pressListeners.Clear();
    releaseListeners.Clear();
    frameListeners.Clear();
    lastUpdate = 0;
    screen[0] = screen[1] = client[0] = client[1] = 0.0f;
    for (u32& state : buttons)
        state = 0;
    previousFirst = pressedThisFrame = 0;

    // Set before registering, so that the first event is already measured against the new
    // rectangles.
    SetWindowRects(window, clientArea);
    m_registered = RegisterInputListener(&CUIPointer::HandleInput, this);
    // Without a UI sprite renderer (no graphics output) the pointer works without a cursor.
    if (GetUISpriteRenderer() == nullptr)
        return kOk;
    cursor = new CSpriteUI();
    u32 quad = 0;
    // A failed load does not end the setup: the error is kept for the return value, and the node
    // is still parented, placed and disabled.
    ErrCode result = cursor->LoadSprite(CSymbol64(CSymbol64::HashString("cursor_arrow")), 1, &quad);
    if (result == kOk)
        if (auto* sprite = dynamic_cast<CEngineUISprite*>(cursor->GetSprite()); sprite != nullptr)
            sprite->Sprite().SetQuad(quad, 0, {0.0f, -32.0f, 32.0f, 0.0f}, {0.0f, 1.0f, 1.0f, 0.0f}, colour);
    if (uiRoot != nullptr)
        cursor->SetParent(uiRoot);
    cursor->SetPosition(CVector3{-1000.0f, -1000.0f, -1000.0f});
    cursor->SetSortKey(kPointerCursorOrder);
    cursor->SetEnabled(0);
    return result;
}

void CUIPointer::Destroy()
{
    if (m_registered)
        UnregisterInputListener(&CUIPointer::HandleInput, this);
    m_registered = false;
    if (cursor != nullptr)
    {
        // Detached from its parent before deletion. The null afterwards makes OnInput, ShowCursor
        // and HideCursor skip the node.
        cursor->SetParent(nullptr);
        delete cursor;
        cursor = nullptr;
    }
}

void CUIPointer::SetWindowRects(const i32 window[4], const i32 clientArea[4])
{
    for (u32 i = 0; i < 4; ++i)
    {
        windowRect[i] = window != nullptr ? window[i] : 0;
        clientRect[i] = clientArea != nullptr ? clientArea[i] : 0;
    }
    // Half the width difference, for example (640 − 632) / 2 = 4. OnInput uses it for y too,
    // measured from the bottom edge, so a taller top frame does not matter.
    border = static_cast<f32>((windowRect[2] - windowRect[0]) - (clientRect[2] - clientRect[0])) / 2.0f;
}

void CUIPointer::HandleInput(const SInputEvent& event, void* pointer)
{
    static_cast<CUIPointer*>(pointer)->OnInput(event);
}

void CUIPointer::OnInput(const SInputEvent& event)
{
    if (event.kind == kPointerX || event.kind == kPointerY)
    {
        screen[event.kind == kPointerX ? 0 : 1] = event.value;
        // Both axes are recomputed from the stored screen position, whichever one changed. Window
        // y grows downwards and client y upwards, hence the subtraction from the bottom edge.
        // Nothing is clamped, so the values go negative outside the client area.
        client[0] = screen[0] - static_cast<f32>(windowRect[0]) - border;
        client[1] = static_cast<f32>(windowRect[3]) - screen[1] - border;
        if (cursor != nullptr)
            cursor->SetPosition(CVector3{client[0], client[1], 0.0f});
        return;
    }
    if (!acceptsButtons || event.kind < kPointerFirstButton || event.kind > kPointerLastButton)
        return;
    u32& state = buttons[ButtonSlot(event.kind)];
    const SUIPointerButton arguments{client[0], client[1], PointerButtonCode(event.kind)};
    // There is no test for an already held button, so a repeated press event calls the listeners
    // again.
    if (std::fabs(event.value - 1.0f) <= kPressTolerance)
    {
        state = 1;
        if (IsInsideWindow())
            CallListeners(pressListeners, &arguments);
    }
    else if (state != 0)
    {
        // Cleared before the call, so a release listener that reads the slot sees the button up.
        state = 0;
        CallListeners(releaseListeners, &arguments);
    }
}

void CUIPointer::Update(u64 value)
{
    // Frames outside the window leave previousFirst alone. A button pressed outside and still held
    // on entry therefore counts as pressed in the first frame inside.
    if (!IsInsideWindow())
        return;
    // Has to be worked out before previousFirst is overwritten: states 0, 1, 1 over three frames
    // give 0, 1, 0.
    pressedThisFrame = buttons[0] != 0 && previousFirst == 0 ? 1u : 0u;
    previousFirst = buttons[0];
    lastUpdate = value;
    CallListeners(frameListeners, this);
}

bool CUIPointer::IsInsideWindow() const
{
    return screen[0] >= static_cast<f32>(windowRect[0]) && screen[0] <= static_cast<f32>(windowRect[2]) &&
           screen[1] >= static_cast<f32>(windowRect[1]) && screen[1] <= static_cast<f32>(windowRect[3]);
}

bool CUIPointer::IsInsideClient() const
{
    return client[0] >= 0.0f && client[0] <= static_cast<f32>(clientRect[2] - clientRect[0]) && client[1] >= 0.0f &&
           client[1] <= static_cast<f32>(clientRect[3] - clientRect[1]);
}

void CUIPointer::ShowCursor()
{
    if (cursor != nullptr)
        cursor->SetEnabled(1);
}

void CUIPointer::HideCursor()
{
    if (cursor != nullptr)
        cursor->SetEnabled(0);
}

void CUIPointer::CallListeners(CArray<SUIPointerListener>& listeners, const void* arguments)
{
    // The count is read again on each step, so a listener added during the walk is reached too.
    // The address of the stored context is passed, which lets a listener replace its own context.
    for (u64 i = 0; i < listeners.Count(); ++i)
        if (listeners[i].function != nullptr && listeners[i].function(&listeners[i].context, arguments))
            return;
}
} // namespace NZyrGui
