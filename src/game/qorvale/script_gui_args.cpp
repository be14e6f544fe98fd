#include "game/qorvale/script_gui_args.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
ScopeMismatchObserver g_scopeMismatchObserver = nullptr;
}

SQFUNCTION FindGuiNativeBody(const char* name)
{
    for (std::span<const SGuiNativeBody> table :
         {GuiStateBodies(), GuiWidgetBodies(), GuiLayoutBodies(), GuiDrawBodies(), GuiPadBodies()})
        for (const SGuiNativeBody& body : table)
            if (std::strcmp(body.name, name) == 0)
                return body.function;
    return nullptr;
}

void ScopeMismatchHook(const char* source, i64 line, const char* function)
{
    if (g_scopeMismatchObserver != nullptr)
        g_scopeMismatchObserver(source, line, function);
}

void SetScopeMismatchObserver(ScopeMismatchObserver observer)
{
    g_scopeMismatchObserver = observer;
}

CGuiScopeStamp::CGuiScopeStamp(HSQUIRRELVM vm)
{
    const SQChar* source = nullptr;
    const SQChar* function = nullptr;
    SQInteger line = -1;
    if (vm != nullptr && SQ_SUCCEEDED(sq_getscriptlocation(vm, &source, &function, &line)))
        NZyrGui::SetScopeLocation(source, function, static_cast<i64>(line));
    else
        NZyrGui::ClearScopeLocation();
}

CGuiScopeStamp::~CGuiScopeStamp()
{
    NZyrGui::ClearScopeLocation();
}

void ReportNewScopeMismatch()
{
    if (!NZyrGui::HasNewScopeMismatch())
        return;
    const char* source = nullptr;
    const char* function = nullptr;
    i64 line = -1;
    NZyrGui::GetScopeMismatch(&source, &function, &line);
    if (source != nullptr && source[0] != '\0' && line != -1)
        ScopeMismatchHook(source, line, function);
}

void WriteArgVec2(CSquirrelScript* script, i64 n, NZyrGui::SVec2 value)
{
    char path[32];
    std::snprintf(path, sizeof(path), "$%lld[0]", static_cast<long long>(n));
    (void)script->SetFloat(path, value.x);
    std::snprintf(path, sizeof(path), "$%lld[1]", static_cast<long long>(n));
    (void)script->SetFloat(path, value.y);
}

void WriteArgVec4(CSquirrelScript* script, i64 n, const f32 (&values)[4])
{
    script->SetArgReal4(n, values[0], values[1], values[2], values[3]);
}
} // namespace NZyrEngine
