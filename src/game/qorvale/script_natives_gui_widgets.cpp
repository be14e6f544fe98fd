// The gui natives of widgets: buttons and other items with a bool result, and the widgets whose values live in the
// script's arrays. A value widget reads its values, runs, and writes them back into the same elements whether or not
// the user changed them; with the GUI's gate closed the layer runs nothing, so the values go back as they came.
#include "game/qorvale/script_gui_args.h"
#include "game/qorvale/ui_sheet.h"
#include "gui/gui_panels.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace NGuiWidgets
{
using NZyrGui::SVec2;

// The fallback for the bounds of the real drag, slider and input natives, negated for the lower
// one. The integer natives have no such value and fall back to 0 for both bounds.
constexpr f32 kInfinity = std::numeric_limits<f32>::infinity();
// Item lists hold at most this many items.
constexpr u64 kMaxItems = 512;
// Bytes in the stack buffer of InputTextNative, terminator included, so a text holds at most 1023
// bytes.
constexpr u64 kTextCapacity = 1024;
// The same for InputTextMultilineNative: at most 4095 bytes of text.
constexpr u64 kMultilineCapacity = 4096;

// The number of values of a multi-value widget's array argument "$2": 1 to 4, else 0 (the native does nothing).
u64 ValueCount(const CGuiArgArray& values)
{
    // A longer array is refused, not cut: size 2 gives 2, while 0 and 5 both give 0. The upper
    // limit matches the four-element buffers of IntValues and RealValues.
    const u64 n = values.Size();
    return n >= 1 && n <= 4 ? n : 0;
}

// Sets only elements 0 to n - 1, so n must exceed neither the script's array nor the buffer behind
// values. Callers get n from the array's own size.
void WriteBackInts(CGuiArgArray& array, const i32* values, u64 n)
{
    for (u64 i = 0; i < n; ++i)
        array.SetInteger(i, values[i]);
}

// Also serves ColorEditNative, which passes a fixed 4 after checking that the array has exactly
// four elements.
void WriteBackReals(CGuiArgArray& array, const f32* values, u64 n)
{
    for (u64 i = 0; i < n; ++i)
        array.SetReal(i, values[i]);
}

// An integer multi-value widget: run(label, values, n) gives the library's result.
template <class TRun> SQInteger IntValues(HSQUIRRELVM vm, TRun run)
{
    return WithGuiScript(vm, [&run](CSquirrelScript* script) {
        CGuiArgArray array(script, 2);
        const u64 n = ValueCount(array);
        // Leaves before the widget runs and returns no value, so the script gets null here and not
        // false.
        if (n == 0)
            return SQInteger(0);
        // Always four slots whatever n is. For a script array {7, 9}, n is 2: the widget is told 2
        // and only elements 0 and 1 are written back, so the two spare slots never reach the
        // script.
        i32 values[4] = {0, 0, 0, 0};
        script->GetArgIntArray(2, 4, values);
        // The result is kept in a local because the write-back has to come between the widget and
        // the return.
        const bool result = run(script, script->GetArgString(1, ""), values, static_cast<i32>(n));
        WriteBackInts(array, values, n);
        return script->ReturnBool(result);
    });
}

// The f32 twin of IntValues, with the same size rule and the same order: read, run, write back,
// return. A change to one normally belongs in the other.
template <class TRun> SQInteger RealValues(HSQUIRRELVM vm, TRun run)
{
    return WithGuiScript(vm, [&run](CSquirrelScript* script) {
        CGuiArgArray array(script, 2);
        const u64 n = ValueCount(array);
        if (n == 0)
            return SQInteger(0);
        f32 values[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        script->GetArgFloatArray(2, 4, values);
        const bool result = run(script, script->GetArgString(1, ""), values, static_cast<i32>(n));
        WriteBackReals(array, values, n);
        return script->ReturnBool(result);
    });
}

// IntValues has already used arguments 1 and 2 for the label and the array, so the lambda starts
// at 3. The fallback format is one for a real without decimals, although the values are integers.
SQInteger DragIntNative(HSQUIRRELVM vm)
{
    return IntValues(vm, [](CSquirrelScript* s, const char* label, i32* values, i32 n) {
        return NZyrGui::DragIntN(label, values, n, s->GetArgFloat(3, 0.0f), ArgInt32(s, 4, 0), ArgInt32(s, 5, 0),
                                 s->GetArgString(6, "%.0f"));
    });
}

// Same argument positions as DragIntNative, plus a real in argument 7 that falls back to 1. The
// bounds are open on both sides unless the script gives them.
SQInteger DragRealNative(HSQUIRRELVM vm)
{
    return RealValues(vm, [](CSquirrelScript* s, const char* label, f32* values, i32 n) {
        return NZyrGui::DragFloatN(label, values, n, s->GetArgFloat(3, 0.0f), s->GetArgFloat(4, -kInfinity),
                                   s->GetArgFloat(5, kInfinity), s->GetArgString(6, "%.2f"), s->GetArgFloat(7, 1.0f));
    });
}

// A slider has no counterpart to argument 3 of the drag natives, so its bounds are at 3 and 4 and
// the format at 5, one place earlier.
SQInteger SliderIntNative(HSQUIRRELVM vm)
{
    return IntValues(vm, [](CSquirrelScript* s, const char* label, i32* values, i32 n) {
        return NZyrGui::SliderIntN(label, values, n, ArgInt32(s, 3, 0), ArgInt32(s, 4, 0),
                                   s->GetArgString(5, "%.0f"));
    });
}

// Positions as in SliderIntNative, with the extra real in argument 6.
SQInteger SliderRealNative(HSQUIRRELVM vm)
{
    return RealValues(vm, [](CSquirrelScript* s, const char* label, f32* values, i32 n) {
        return NZyrGui::SliderFloatN(label, values, n, s->GetArgFloat(3, -kInfinity), s->GetArgFloat(4, kInfinity),
                                     s->GetArgString(5, "%.2f"), s->GetArgFloat(6, 1.0f));
    });
}

SQInteger InputIntNative(HSQUIRRELVM vm)
{
    return IntValues(vm, [](CSquirrelScript* s, const char* label, i32* values, i32 n) {
        return NZyrGui::InputIntN(label, values, n, ArgInt32(s, 4, 0));
    });
}

SQInteger InputRealNative(HSQUIRRELVM vm)
{
    return RealValues(vm, [](CSquirrelScript* s, const char* label, f32* values, i32 n) {
        return NZyrGui::InputFloatN(label, values, n, ArgInt32(s, 3, -1), ArgInt32(s, 4, 0),
                                    s->GetArgFloat(5, -kInfinity), s->GetArgFloat(6, kInfinity));
    });
}

SQInteger ColorEditNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        CGuiArgArray array(script, 2);
        // Needs exactly four elements, stricter than ValueCount: with three, nothing is drawn or
        // written and the script gets null.
        if (array.Size() != 4)
            return SQInteger(0);
        f32 colour[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        script->GetArgFloatArray(2, 4, colour);
        const bool result = NZyrGui::ColorEdit(script->GetArgString(1, ""), colour, script->GetArgBool(3, true));
        WriteBackReals(array, colour, 4);
        return script->ReturnBool(result);
    });
}

// Handles one value through the path of element 0 and not through RealValues, so the array's size
// is not checked here. The element holds radians, while the limits fall back to -360 and 360.
SQInteger SliderAngleNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // A local copy is needed because the widget edits through a pointer; the element itself
        // changes only at the SetFloat below.
        f32 radians = script->GetFloat("$2[0]", 0.0f, false);
        const bool result = NZyrGui::SliderAngle(script->GetArgString(1, ""), &radians,
                                                 script->GetArgFloat(3, -360.0f), script->GetArgFloat(4, 360.0f));
        (void)script->SetFloat("$2[0]", radians);
        return script->ReturnBool(result);
    });
}

// The size vector takes argument 2, so the value's array is argument 3 here, not 2 as in the
// horizontal sliders.
SQInteger VSliderIntNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        i32 value = static_cast<i32>(script->GetInteger("$3[0]", 0, false));
        const bool result = NZyrGui::VSliderInt(script->GetArgString(1, ""), ArgVec2(script, 2), &value,
                                                ArgInt32(script, 4, 0), ArgInt32(script, 5, 0),
                                                script->GetArgString(6, "%.2f"));
        (void)script->SetInteger("$3[0]", value);
        return script->ReturnBool(result);
    });
}

// Laid out like VSliderIntNative, but with open bounds as fallback and a further real in argument
// 7.
SQInteger VSliderRealNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        f32 value = script->GetFloat("$3[0]", 0.0f, false);
        const bool result = NZyrGui::VSliderFloat(script->GetArgString(1, ""), ArgVec2(script, 2), &value,
                                                  script->GetArgFloat(4, -kInfinity), script->GetArgFloat(5, kInfinity),
                                                  script->GetArgString(6, "%.2f"), script->GetArgFloat(7, 1.0f));
        (void)script->SetFloat("$3[0]", value);
        return script->ReturnBool(result);
    });
}

// The text of "$2[0]" in buffer (cut to its size - 1 bytes, the rest zeroed), the edit, then the buffer written
// back. A capacity below 1 or above the buffer uses the whole buffer.
template <u64 Size, class TRun> SQInteger EditText(CSquirrelScript* script, TRun run)
{
    // Lives on the stack for this call only, so the script's string is the sole place where the
    // text persists between frames.
    char buffer[Size];
    std::memset(buffer, 0, Size);
    const char* text = script->GetString("$2[0]", "", false);
    // A text of 2000 bytes in a 1024-byte buffer is cut to 1023, and the last byte keeps the zero
    // from memset, so the widget receives a terminated string.
    std::memcpy(buffer, text, std::min<u64>(std::strlen(text), Size - 1));
    const i64 asked = script->GetArgInteger(3, 0);
    // With a 1024-byte buffer, 64 stays 64, while 0, -5, 1024 and 5000 all give 1024. The test for
    // at least 1 keeps a missing argument, which falls back to 0, from becoming a capacity of 0.
    const u64 capacity = asked >= 1 && static_cast<u64>(asked) < Size ? static_cast<u64>(asked) : Size;
    const bool result = run(buffer, capacity);
    // Set again after the edit, since run may have written anywhere in the buffer and SetString is
    // given no length.
    buffer[Size - 1] = '\0';
    (void)script->SetString("$2[0]", buffer);
    return script->ReturnBool(result);
}

// EditText reads the text and the capacity, arguments 2 and 3; the lambda adds the label and the
// integer in argument 4.
SQInteger InputTextNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return EditText<kTextCapacity>(script, [script](char* buffer, u64 capacity) {
            return NZyrGui::InputText(script->GetArgString(1, ""), buffer, capacity, ArgInt32(script, 4, 0));
        });
    });
}

// The size vector takes argument 4 and moves the integer to 5, compared with InputTextNative.
SQInteger InputTextMultilineNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return EditText<kMultilineCapacity>(script, [script](char* buffer, u64 capacity) {
            return NZyrGui::InputTextMultiline(script->GetArgString(1, ""), buffer, capacity, ArgVec2(script, 4),
                                               ArgInt32(script, 5, 0));
        });
    });
}

// Reads up to 512 item texts of array argument n: its texts, or with nested element 0 of each of its arrays.
u64 ReadItems(CSquirrelScript* script, i64 n, bool nested, const char* (&items)[kMaxItems])
{
    // items is a reference to an array of exactly kMaxItems pointers, so a shorter buffer does not
    // compile. It receives pointers to texts, not copies of them.
    return CGuiArgArray(script, n).Strings(items, kMaxItems, nested);
}

// Combo and ListBox: the selected index "$2[0]" is limited to the last item (a negative one passes unchanged).
template <bool (*Widget)(const char*, i32*, const char* const*, i32, i32)>
SQInteger ItemList(HSQUIRRELVM vm, bool nested)
{
    return WithGuiScript(vm, [nested](CSquirrelScript* script) {
        const char* items[kMaxItems];
        const u64 count = ReadItems(script, 3, nested, items);
        // An empty list must stop here: count - 1 would be -1 and become the selection. The
        // script's index stays as it was, and the call gives null.
        if (count == 0)
            return SQInteger(0);
        CGuiArgArray selection(script, 2);
        i64 index = selection.Integer(0, 0);
        // With 5 items, 9 becomes 4 and 3 stays 3, while -1 passes through, so a script can hold
        // it for no selection.
        index = std::min<i64>(index, static_cast<i64>(count) - 1);
        // Only the lower end needs a limit before narrowing, because the step above already keeps
        // the index at 511 or less.
        i32 current = static_cast<i32>(std::max<i64>(index, std::numeric_limits<i32>::min()));
        const bool result = Widget(script->GetArgString(1, ""), &current, items, static_cast<i32>(count),
                                   ArgInt32(script, 4, -1));
        // Written even when the user picked nothing, so an index beyond the list is replaced in
        // the script by the limited one.
        selection.SetInteger(0, current);
        return script->ReturnBool(result);
    });
}

// Each combo item is itself an array whose element 0 is the text shown, hence nested is true.
SQInteger ComboNative(HSQUIRRELVM vm)
{
    return ItemList<&NZyrGui::Combo>(vm, true);
}

// A list box takes a flat array of texts, so data laid out for combo does not fit here.
SQInteger ListBoxNative(HSQUIRRELVM vm)
{
    return ItemList<&NZyrGui::ListBox>(vm, false);
}

// Unlike ItemList it takes two texts first, so the selection is argument 3 and the items are
// argument 4. The choice comes back only through the selection array; the call itself gives null.
SQInteger PopupChoiceNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        const char* items[kMaxItems];
        const u64 count = ReadItems(script, 4, false, items);
        // With no items, count - 1 would wrap round and the limit below would let any index pass.
        if (count == 0)
            return SQInteger(0);
        CGuiArgArray selection(script, 3);
        // Compared as unsigned: a negative index becomes the last item.
        u32 selected = static_cast<u32>(selection.Integer(0, 0));
        // With 5 items, -1 is 0xFFFFFFFF as a u32 and becomes 4, and 9 becomes 4 too. ItemList
        // would have kept the -1.
        selected = std::min<u32>(selected, static_cast<u32>(count - 1));
        const u32 button = ArgColour(script, 5, kGuiOpaqueWhite);
        const u32 popup = ArgColour(script, 6, kGuiOpaqueBlack);
        // The selection and both colours are passed by address, so they have to be locals that
        // outlive the call.
        NZyrGui::PopupChoice(script->GetArgString(1, ""), script->GetArgString(2, ""), &selected, items,
                             static_cast<u32>(count), &button, &popup);
        selection.SetInteger(0, selected);
        return SQInteger(0);
    });
}

// The natives from here to TreeNodeNative hold no value for the script: they read arguments, run
// one item and return its bool.
SQInteger ButtonNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(NZyrGui::Button(script->GetArgString(1, ""), ArgVec2(script, 2)));
    });
}

SQInteger SmallButtonNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(NZyrGui::SmallButton(script->GetArgString(1, "")));
    });
}

SQInteger InvisibleButtonNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(NZyrGui::InvisibleButton(script->GetArgString(1, ""), ArgVec2(script, 2)));
    });
}

SQInteger ImageButtonNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // The script names the texture by a 64-bit symbol in integer form, and the lookup runs on
        // each call, so no handle is stored here.
        void* texture = GetGuiTextureHandle(CSymbol64(static_cast<u64>(script->GetArgInteger(1, 0))));
        return script->ReturnBool(NZyrGui::ImageButton(texture, ArgVec2(script, 2), ArgVec2(script, 3),
                                                       ArgVec2(script, 4), ArgInt32(script, 5, -1),
                                                       ArgColour(script, 6, kGuiOpaqueWhite), ArgColour(script, 7, 0)));
    });
}

// Collects ten script arguments into an SIconButton for DrawIconButton. The three state colours
// come last, so a script may leave them out and get white, then two darker greys.
SQInteger ImageOnButtonNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        SIconButton button;
        button.label = script->GetArgString(1, "");
        button.size = ArgVec2(script, 2);
        button.tint = ArgColour(script, 3, 0);
        button.icon = CSymbol64(static_cast<u64>(script->GetArgInteger(4, 0)));
        button.cellColumn = ArgInt32(script, 5, 0);
        button.cellRow = ArgInt32(script, 6, 0);
        button.window = ArgVec2(script, 7);
        // Fixed here and not offered to the script.
        button.sameLine = true;
        button.normal = ArgColour(script, 8, kGuiOpaqueWhite);
        button.hover = ArgColour(script, 9, 0xFFCCCCCCu);
        button.pressed = ArgColour(script, 10, 0xFF999999u);
        return script->ReturnBool(DrawIconButton(button));
    });
}

// The selected flag is passed by value, so the script has to update its own state from the
// returned bool.
SQInteger SelectableNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(NZyrGui::Selectable(script->GetArgString(1, ""), script->GetArgBool(2, false),
                                                      ArgInt32(script, 3, 0), ArgVec2(script, 4)));
    });
}

SQInteger MenuItemNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // An empty or missing shortcut goes to the layer as a null pointer. Argument 4 falls back
        // to true, unlike the other flags of this native.
        const char* shortcut = script->GetArgString(2, "");
        return script->ReturnBool(NZyrGui::MenuItem(script->GetArgString(1, ""),
                                                    shortcut[0] != '\0' ? shortcut : nullptr,
                                                    script->GetArgBool(3, false), script->GetArgBool(4, true)));
    });
}

SQInteger CollapsingHeaderNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(NZyrGui::CollapsingHeader(script->GetArgString(1, ""), ArgInt32(script, 2, 0)));
    });
}

SQInteger ColorButtonNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        return script->ReturnBool(
            NZyrGui::ColorButton(ArgColour(script, 1, 0), script->GetArgBool(2, false), script->GetArgBool(3, false)));
    });
}

SQInteger TreeNodeNative(HSQUIRRELVM vm)
{
    // An open node is a scope that the script closes with treepop, so it is stamped as the push
    // natives are. Their Push helper does not serve here, because it returns no value and the
    // script needs the bool.
    const CGuiScopeStamp stamp(vm);
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        // The layer takes the integer before the second text, while the script passes the text as
        // argument 2 and the integer as 3.
        return script->ReturnBool(
            NZyrGui::TreeNode(script->GetArgString(1, ""), ArgInt32(script, 3, 0), script->GetArgString(2, "")));
    });
}

// Element 0 of argument 2 carries the state, read and written by path, so the array is needed even
// for one flag.
SQInteger CheckboxNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        bool value = script->GetBool("$2[0]", false, false);
        const bool result = NZyrGui::Checkbox(script->GetArgString(1, ""), &value);
        (void)script->SetBool("$2[0]", value);
        return script->ReturnBool(result);
    });
}

// Element 0 goes in by address and argument 3 by value, so only the element can change. Buttons of
// one group can therefore share an array and differ in argument 3.
SQInteger RadioButtonNative(HSQUIRRELVM vm)
{
    return WithGuiScript(vm, [](CSquirrelScript* script) {
        i32 value = static_cast<i32>(script->GetInteger("$2[0]", 0, false));
        const bool result = NZyrGui::RadioButton(script->GetArgString(1, ""), &value, ArgInt32(script, 3, 0));
        (void)script->SetInteger("$2[0]", value);
        return script->ReturnBool(result);
    });
}

// The rows have the same form as those of the state natives, but each points to a function written
// out above, since the argument layouts differ too much for shared templates.
const SGuiNativeBody kBodies[] = {
    {"button", &ButtonNative},
    {"smallbutton", &SmallButtonNative},
    {"invisiblebutton", &InvisibleButtonNative},
    {"imagebutton", &ImageButtonNative},
    {"imageonbutton", &ImageOnButtonNative},
    {"selectable", &SelectableNative},
    {"menuitem", &MenuItemNative},
    {"collapsingheader", &CollapsingHeaderNative},
    {"colorbutton", &ColorButtonNative},
    {"treenode", &TreeNodeNative},
    {"checkbox", &CheckboxNative},
    {"radiobutton", &RadioButtonNative},
    {"dragint", &DragIntNative},
    {"dragreal", &DragRealNative},
    {"sliderint", &SliderIntNative},
    {"sliderreal", &SliderRealNative},
    {"sliderangle", &SliderAngleNative},
    {"vsliderint", &VSliderIntNative},
    {"vsliderreal", &VSliderRealNative},
    {"inputint", &InputIntNative},
    {"inputreal", &InputRealNative},
    {"inputtext", &InputTextNative},
    {"inputtextmultiline", &InputTextMultilineNative},
    {"coloredit", &ColorEditNative},
    {"combo", &ComboNative},
    {"listbox", &ListBoxNative},
    {"popupchoice", &PopupChoiceNative},
};
} // namespace NGuiWidgets

// Returns a view of the static table, valid for the whole run; its length follows from the array.
std::span<const SGuiNativeBody> GuiWidgetBodies()
{
    return NGuiWidgets::kBodies;
}
} // namespace NZyrEngine
