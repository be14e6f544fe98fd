#pragma once

// Argument reads, result writes and scope bookkeeping shared by the gui natives. Vectors are arrays of reals read
// over presets of 0 (a missing argument, a missing or non-numeric element gives 0); colours are packed 0xAABBGGRR.
// Opening natives stamp the calling script's location into the scopes they open; closing natives hand a new scope
// mismatch to ScopeMismatchHook.
#include "base/types.h"
#include "gui/gui.h"
#include "script/squirrel_script.h"
#include "squirrel/squirrel.h"

#include <span>

namespace NZyrEngine
{
class CInputActionMap;

constexpr u32 kGuiOpaqueBlack = 0xFF000000u;
constexpr u32 kGuiOpaqueWhite = 0xFFFFFFFFu;

// A gui native's name (without the namespace) and body.
struct SGuiNativeBody
{
    const char* name;
    SQFUNCTION function;
};

// The body of the gui native name, null when it has none.
SQFUNCTION FindGuiNativeBody(const char* name);
// The body tables of the gui native files.
std::span<const SGuiNativeBody> GuiStateBodies();
std::span<const SGuiNativeBody> GuiWidgetBodies();
std::span<const SGuiNativeBody> GuiLayoutBodies();
std::span<const SGuiNativeBody> GuiDrawBodies();
std::span<const SGuiNativeBody> GuiPadBodies();

// The script host's diagnostic hook for a GUI scope closed out of order (source, line, function). It does nothing
// but hand the report to the observer set with SetScopeMismatchObserver (none by default).
using ScopeMismatchObserver = void (*)(const char* source, i64 line, const char* function);
void ScopeMismatchHook(const char* source, i64 line, const char* function);
void SetScopeMismatchObserver(ScopeMismatchObserver observer);

// Stamps the running script's location (source, function, line) into the scopes opened until the object dies.
class CGuiScopeStamp
{
public:
    explicit CGuiScopeStamp(HSQUIRRELVM vm);
    ~CGuiScopeStamp();
    CGuiScopeStamp(const CGuiScopeStamp&) = delete;
    CGuiScopeStamp& operator=(const CGuiScopeStamp&) = delete;
};

// After a closing wrapper: hands a new mismatch with a known location to ScopeMismatchHook.
void ReportNewScopeMismatch();

// Runs body with the calling script; 0 (no result) without one.
template <class TBody> SQInteger WithGuiScript(HSQUIRRELVM vm, TBody body)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script != nullptr ? body(script) : 0;
}

// The 2-vector of array argument n.
inline NZyrGui::SVec2 ArgVec2(CSquirrelScript* script, i64 n)
{
    f32 values[2] = {0.0f, 0.0f};
    script->GetArgFloatArray(n, 2, values);
    return {values[0], values[1]};
}

// Argument n cut to 32 bits (a packed colour, or an integer the library takes as int).
inline u32 ArgColour(CSquirrelScript* script, i64 n, u32 def)
{
    return static_cast<u32>(script->GetArgInteger(n, static_cast<i64>(def)));
}

inline i32 ArgInt32(CSquirrelScript* script, i64 n, i64 def)
{
    return static_cast<i32>(script->GetArgInteger(n, def));
}

// The four reals of a packed colour, red first (each byte / 255).
inline void ColourToReals(u32 colour, f32 (&out)[4])
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<f32>((colour >> (8 * i)) & 0xFF) / 255.0f;
}

// The GUI input action map of the input index read by path (an integer, default -1): with a front end that index
// (0-7 a user's map, any other the active one), without one the GUI's active map; null when there is none.
CInputActionMap* GuiInputMap(CSquirrelScript* script, const char* path);
// The button state word of a GUI input index: bit k for action k (0-23) pressed in this update, bit 32 + k for
// action k held at least half a second; confirm (0) counts only while no Alt key is down. 0 without a map.
u64 GetButtonStateMask(i64 index);

// The elements of array argument n, read and written in place on the native's stack: the reads of the path
// accessors ("$n[i]", "$n[i][0]") without walking a path, for lists read in every frame. Reads take the exact kind
// (an integer, a real, a text, a bool) and give the default otherwise; a write replaces an element of its own kind
// in place and goes through the path writer (which grows the array, fills a null and refuses another kind)
// otherwise.
class CGuiArgArray
{
public:
    CGuiArgArray(CSquirrelScript* script, i64 n);
    // The element count; 0 when the argument is not an array.
    u64 Size() const { return m_size; }
    // Element i, or with nested element 0 of element i.
    const char* String(u64 i, bool nested) const;
    // String of each of the first count elements into texts, in one pass; returns how many were read.
    u64 Strings(const char** texts, u64 count, bool nested) const;
    i64 Integer(u64 i, i64 def) const;
    f32 Real(u64 i, u64 inner, f32 def) const;
    bool Bool(u64 i, bool def) const;
    void SetInteger(u64 i, i64 value);
    void SetReal(u64 i, f32 value);

private:
    // Pushes element i (and its element inner when inner is not kNone); false, with nothing pushed, when absent.
    bool Push(u64 i, u64 inner) const;
    static constexpr u64 kNone = ~0ull;
    CSquirrelScript* m_script;
    HSQUIRRELVM m_vm;
    i64 m_n;
    SQInteger m_slot;
    u64 m_size = 0;
};

// Writes a 2-vector into elements 0 and 1 of array argument n.
void WriteArgVec2(CSquirrelScript* script, i64 n, NZyrGui::SVec2 value);
// Writes four reals into elements 0-3 of array argument n.
void WriteArgVec4(CSquirrelScript* script, i64 n, const f32 (&values)[4]);
} // namespace NZyrEngine
