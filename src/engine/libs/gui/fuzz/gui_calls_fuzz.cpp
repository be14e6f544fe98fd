// Fuzz target for the GUI's wrappers: the input is a program of one-byte operations (with argument bytes after
// some) run over a few GUI frames on a display whose size the program may change (0 x 0 too). Whatever order of
// begins, ends, pushes and pops it makes, the library must never stop the program, and every scope must be closed
// once a frame has ended.
#include "gui/gui.h"
#include "gui/gui_input.h"
#include "gui/gui_layout.h"
#include "gui/gui_panels.h"
#include "gui/gui_render.h"
#include "gui/gui_viewports.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"
#include "gui/split_screen_layout.h"
#include "gui/testing/gui_test_graphics.h"
#include "memory/testing/test_allocator.h"

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace
{
using namespace NZyrGui;

// Opens a popup in the current window (a library call the layer does not wrap).
void OpenPopupFor(const char* name)
{
    // The library call needs an open frame, and the empty entry of the name table is left out
    // here.
    if (IsFrameOpen() && name[0] != '\0')
        ImGui::OpenPopup(name);
}

// Turns the fuzz input into arguments. Reads past the end give 0, so an operation cut off in the
// middle still runs to its end. The bytes are borrowed from the fuzzer.
struct SReader
{
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool More() const { return at < size; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    // A signed byte in steps of 8, giving -1024 to 1016: byte 0xFF becomes -8. Negative sizes and
    // positions are thus common.
    f32 Real() { return static_cast<f32>(static_cast<std::int8_t>(Byte())) * 8.0f; }
    // Braces fix the order of evaluation, so the first byte is x and the second y.
    SVec2 Vec() { return {Real(), Real()}; }
};

// Stops the program so that the fuzzer reports the input; unlike assert, it also works in builds
// that define NDEBUG.
void Trap(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// A small set, so that operations often meet the same name again. It includes an empty name and
// one with ImGui's "##", which hides the rest of a label but keeps it in the ID.
const char* Name(std::uint8_t b)
{
    static const char* const kNames[] = {"a", "b", "c", "", "a##x"};
    return kNames[b % 5];
}

void RunOperation(SReader& in, CTestGuiGraphics& graphics, CRecordingTarget& target)
{
    const f32 grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    // The opcode wraps at 64, so byte 65 is End just like byte 1, and 63 alone falls to the
    // default.
    switch (in.Byte() % 64)
    {
    // The shift is at most 23, so the flags reach bit 30 and stay positive: 255 << 23 is below
    // 2^31.
    case 0: (void)Begin(Name(in.Byte()), nullptr, static_cast<i32>(in.Byte()) << (in.Byte() % 24)); break;
    case 1: End(); break;
    case 2: (void)BeginChild(Name(in.Byte()), in.Vec(), in.Byte() & 1, in.Byte()); break;
    case 3: EndChild(); break;
    case 4: BeginGroup(); break;
    case 5: EndGroup(); break;
    case 6: (void)BeginMainMenuBar(); break;
    case 7: EndMainMenuBar(); break;
    case 8: (void)BeginMenuBar(); break;
    case 9: EndMenuBar(); break;
    case 10: (void)BeginMenu(Name(in.Byte()), true); break;
    case 11: EndMenu(); break;
    case 12: (void)BeginPopup(Name(in.Byte())); break;
    case 13: OpenPopupFor(Name(in.Byte())); break;
    case 14: EndPopup(); break;
    case 15: BeginTooltip(); break;
    case 16: EndTooltip(); break;
    case 17: (void)TreeNode(Name(in.Byte()), in.Byte(), "t"); break;
    case 18: TreePop(); break;
    case 19: PushFont(in.Byte() == 0 ? kDefaultFont : in.Byte()); break;
    // A first byte of 0 picks the default font; otherwise a second byte is read as the font
    // number.
    case 20: PopFont(); break;
    case 21: PushID(Name(in.Byte())); break;
    case 22: PopID(); break;
    case 23: PushItemWidth(in.Real()); break;
    case 24: PopItemWidth(); break;
    case 25: PushStyleColorU32(static_cast<std::int8_t>(in.Byte()), 0xFF00FF00u); break;
    // The signed index runs from -128 to 127, so it can be negative as well as too large.
    case 26: PopStyleColor(); break;
    case 27: PushStyleVar(in.Byte() % 16, in.Real()); break;
    case 28: PushStyleVarVec2(in.Byte() % 16, in.Vec()); break;
    case 29: PopStyleVar(); break;
    case 30: PushTextWrapPos(in.Real()); break;
    case 31: PopTextWrapPos(); break;
    case 32: PushViewport(in.Byte() % 8); break;
    case 33: PopViewport(); break;
    case 34: PushRenderScale(in.Vec()); break;
    case 35: PopRenderRotate(); break;
    case 36: PushTextShadowU32(true, in.Vec(), 0xFF000000u); break;
    case 37: PopTextShadow(); break;
    case 38: BeginSubWindow(in.Vec(), in.Vec(), in.Byte() & 1); break;
    case 39: EndSubWindow(); break;
    case 40: (void)BeginPanel(Name(in.Byte()), in.Vec(), in.Vec(), grey, kDefaultFont, in.Byte() & 1, false, false,
                              false);
        break;
    case 41: EndPanel(); break;
    case 42: FullScreenPanel(Name(in.Byte()), 0x80000000u, in.Byte() & 1); break;
    case 43:
        (void)ArcImage(nullptr, {0, 0}, {1, 1}, in.Vec(), in.Vec(), in.Vec(), in.Real(), in.Real(), in.Real(),
                       0xFFFFFFFFu, 0xFF0000FFu);
        break;
    case 44: Text("text"); break;
    case 45:
        // Ends the frame with whatever scopes the program left open; the depth must then be 0. The
        // next frame is begun before returning, because the loop in the entry point expects an
        // open one.
        EndFrame();
        Trap(GetScopeDepth() == 0);
        (void)Render(&target);
        // A byte divisible by 3 makes the display 0 x 0; otherwise the width is 64 to 2104. The
        // height follows the width to 0, so the two are zero together.
        graphics.width = in.Byte() % 3 == 0 ? 0u : 64u + in.Byte() * 8u;
        graphics.height = graphics.width == 0 ? 0u : 64u + in.Byte() * 4u;
        BeginFrame();
        break;
    case 46: (in.Byte() & 1) != 0 ? HideGui() : ShowGui(); break;
    case 47: NZyrEngine::SetSplitScreenLayout(in.Byte() % 10); break;
    case 48: Columns(static_cast<std::int8_t>(in.Byte()), nullptr, in.Byte() & 1); break;
    case 49: NextColumn(in.Byte()); break;
    case 50: SetColumnOffset(static_cast<std::int8_t>(in.Byte()), in.Real()); break;
    case 51: (void)GetColumnWidth(static_cast<std::int8_t>(in.Byte())); break;
    case 52: SetNextWindowPos(in.Vec(), static_cast<std::int8_t>(in.Byte())); break;
    case 53: SetScrollFromPosY(in.Real(), in.Real()); break;
    case 54:
    {
        // Four slots, because the drag call below takes 1 to 4 components; the input sets the
        // first two.
        f32 values[4] = {in.Real(), in.Real(), 0.0f, 0.0f};
        // Formats that do not suit one float, and a null one, are included on purpose: the
        // wrappers have to cope with them before text is made.
        const char* formats[] = {"%s", "%.2f", "%d", "%f %f", "%%", nullptr, "%.9999f"};
        (void)DragFloatN("d", values, 1 + in.Byte() % 4, in.Real(), in.Real(), in.Real(), formats[in.Byte() % 7],
                         in.Real());
        (void)SliderFloatN("s", values, 2, in.Real(), in.Real(), formats[in.Byte() % 7], 1.0f);
        break;
    }
    case 55:
    {
        // The index may be negative or past the end, while the item count passed to Combo stays
        // within the two items.
        i32 value = static_cast<std::int8_t>(in.Byte());
        (void)SliderIntN("i", &value, 1, static_cast<std::int8_t>(in.Byte()) * 1000000, in.Byte() * 1000000, "%x");
        const char* items[] = {"one", "two"};
        (void)Combo("combo", &value, items, in.Byte() % 3, static_cast<std::int8_t>(in.Byte()));
        break;
    }
    case 56:
    {
        // The size passed is 1 to 8 and so stays within the array, but may be shorter than "edit"
        // with its terminator.
        char buffer[8] = "edit";
        (void)InputText("t", buffer, 1 + in.Byte() % 8, static_cast<i32>(in.Byte()) << (in.Byte() % 20));
        break;
    }
    case 57: (void)InvisibleButton(Name(in.Byte()), in.Vec()); break;
    case 58: Frame(in.Vec(), in.Vec(), 0xFFFFFFFFu, in.Real(), in.Real()); break;
    case 59:
    {
        SGraphChart chart;
        chart.size = in.Vec();
        chart.xTicks = static_cast<std::int8_t>(in.Byte());
        chart.yTicks = in.Byte() % 5;
        // The format is copied as plain text through "%s", so "%n" reaches the chart unexpanded.
        // It is a format that would make printf write to memory.
        std::snprintf(chart.xFormat, sizeof(chart.xFormat), "%s", (in.Byte() & 1) != 0 ? "%.1f" : "%n");
        const f32 points[] = {0, 0, 0.5f, 1, 1, 0.25f};
        // The last two values run from 0 to 3 independently, against the three points passed to
        // Graph.
        const SGraphSeries series{0xFF00FF00u, 2.0f, in.Byte() % 4u, in.Byte() % 4u};
        Graph(Name(in.Byte()), chart, &series, 1, points, 3);
        break;
    }
    case 60: Circle(in.Vec(), in.Real(), 0xFFFFFFFFu, static_cast<std::int8_t>(in.Byte()) * 100); break;
    case 61: SetKeyboardFocusHere(static_cast<std::int8_t>(in.Byte())); break;
    case 62: (void)IsMouseDragging(static_cast<std::int8_t>(in.Byte()), in.Real()); break;
    default: (void)IsPosHoveringAnyWindow(in.Vec()); break;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Allocator, graphics and target are built anew per input, and outlive the GUI because
    // Shutdown comes before they go out of scope.
    NZyrEngine::CTestAllocator allocator;
    CTestGuiGraphics graphics;
    CRecordingTarget target;
    target.vertexCapacity = 1u << 16;
    target.indexCapacity = 1u << 17;
    if (!Init(&allocator, nullptr, &graphics, "fuzz", nullptr, nullptr))
        return 0;
    SReader in{data, size};
    BeginFrame();
    // Stops when the input is used up or after 4096 operations, which bounds the time of a long
    // input.
    for (int steps = 0; in.More() && steps < 4096; ++steps)
        RunOperation(in, graphics, target);
    // Closes the frame left open by the setup or by the last frame operation, then makes the same
    // depth test as between frames.
    EndFrame();
    Trap(GetScopeDepth() == 0);
    (void)Render(&target);
    Shutdown();
    // Operation 47 may have changed the split-screen layout; setting it back to 0 keeps one input
    // from affecting the next.
    NZyrEngine::SetSplitScreenLayout(0);
    return 0;
}
