// A compiled script-graph module as a graph compiler would emit it, for the
// script resource tests. It owns three node-state records (ids 5, -1, 7):
// record 0 runs a DelayNode of 0.5 s, record 2 a DebugPrintIntegerNode
// ("hp", 7); every entry appends a line to a call log that the test reads
// through script_test_calls. Built three ways:
//   SCRIPT_TEST_FULL      every entry set
//   SCRIPT_TEST_PARTIAL   no OnActivateBegin, OnDeactivate, SetParameter, GetNodeCount or QueryCount
//   SCRIPT_TEST_NO_EXPORT no setup_bindings export (its entry goes by another name)
#include "containers/symbol64.h"
#include "script/resource/script_bindings.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{
std::string g_calls;
const u32* g_stateProbe = nullptr;
SScriptBindings* g_bindings = nullptr;

constexpr u32 kRecords = 3;
constexpr i64 kIds[kRecords] = {5, -1, 7};
SScriptNodeState g_records[kRecords];
ScriptNodeExecuteFn g_executors[kRecords];
alignas(16) unsigned char g_blocks[kRecords][64];

constexpr u64 Sym(const char* text)
{
    return NSymbolDetail::HashConst(text, CSymbol64::kEmpty);
}

void Note(const std::string& line)
{
    g_calls += line;
    g_calls += ';';
}

std::string StateText()
{
    return g_stateProbe != nullptr ? std::to_string(*g_stateProbe) : "?";
}

// Applies a value to a pin of record's node as the compiled graph does after the node's creation.
void BindPin(u32 record, const char* node, const char* path, u32 kind, const void* value)
{
    i32 offset = 0;
    ScriptPinSetterFn setter = nullptr;
    g_bindings->inspectPin(Sym(node), path, kind, &offset, &setter);
    setter(g_blocks[record], offset, value);
}

void OnStart(SScriptContext* context, u32 seed)
{
    // The context's memory entries reach the program's allocator.
    void* scratch = context->allocate(nullptr, 64);
    Note("start " + std::to_string(seed == context->seed && scratch != nullptr));
    context->free(nullptr, scratch);
    const char* nodes[kRecords] = {"DelayNode", nullptr, "DebugPrintIntegerNode"};
    for (u32 i = 0; i < kRecords; ++i)
    {
        std::memset(&g_records[i], 0, sizeof(g_records[i]));
        g_records[i].context = context;
        g_records[i].id = kIds[i];
        g_records[i].data = g_blocks[i];
        g_executors[i] = nodes[i] != nullptr ? g_bindings->findNode(Sym(nodes[i])) : nullptr;
        if (g_executors[i] != nullptr)
            g_executors[i](&g_records[i], nullptr, nullptr, 0);
    }
    const f32 half = 0.5f;
    BindPin(0, "DelayNode", "time", 1, &half);
    BindPin(2, "DebugPrintIntegerNode", "message", 6, "hp");
    const i32 seven = 7;
    BindPin(2, "DebugPrintIntegerNode", "value", 0, &seven);
    context->nodes = g_records;
}

void OnActivateBegin(SScriptContext*)
{
    Note("begin " + StateText());
}

void OnActivateSignal(SScriptContext*, u64 symbol)
{
    Note("signal " + std::to_string(symbol == CSymbol64::kEmpty) + " " + StateText());
}

void OnActivateEnd(SScriptContext*)
{
    Note("end " + StateText());
}

void OnUpdate(SScriptContext*)
{
    std::string line = "update";
    for (u32 i = 0; i < kRecords; ++i)
    {
        if (g_records[i].id == -1 || g_executors[i] == nullptr)
            continue;
        if (g_executors[i](&g_records[i], nullptr, nullptr, 0) == 0)
        {
            g_records[i].id = -1;
            line += " done" + std::to_string(i);
        }
    }
    Note(line);
}

void ReleaseRecords(SScriptContext* context)
{
    for (u32 i = 0; i < kRecords; ++i)
    {
        if (g_records[i].id != -1 && g_executors[i] != nullptr)
        {
            g_records[i].state = 3;
            g_executors[i](&g_records[i], nullptr, nullptr, 0);
        }
    }
    context->nodes = nullptr;
}

void OnDeactivate(SScriptContext* context)
{
    Note("deactivate " + StateText());
    ReleaseRecords(context);
}

void SetParameter(SScriptContext*, u64 name, u64 type, const void* value)
{
    std::string text;
    if (type == Sym("REAL"))
    {
        f32 real;
        std::memcpy(&real, value, 4);
        text = "real " + std::to_string(real);
    }
    else if (type == Sym("STRING"))
    {
        const char* string;
        std::memcpy(&string, value, sizeof(string));
        text = std::string("string ") + string;
    }
    else if (type == Sym("SYMBOL"))
    {
        u64 symbol;
        std::memcpy(&symbol, value, 8);
        text = "symbol " + std::to_string(symbol == Sym("red"));
    }
    Note("parm " + std::to_string(name == Sym("speed")) + " " + text);
}

i32 GetNodeCount(void* resource, SScriptContext*)
{
    return resource != nullptr ? static_cast<i32>(kRecords) : 0;
}

void PostEvent(SScriptContext*, const SScriptEvent* event)
{
    Note("event " + std::to_string(event->event == Sym("hit")) + " " + std::to_string(event->value16) + " " +
         std::to_string(event->symbol3 == CSymbol64::kEmpty));
}

void QueryCount(u64 name, void** out, i32* count)
{
    *out = nullptr;
    *count = name == Sym("events") ? 4 : 0;
}
} // namespace

extern "C" __attribute__((visibility("default"))) const char* script_test_calls()
{
    return g_calls.c_str();
}

extern "C" __attribute__((visibility("default"))) void script_test_reset(const u32* stateProbe)
{
    g_calls.clear();
    g_stateProbe = stateProbe;
}

// Without the export, the same entry goes by another name.
#ifdef SCRIPT_TEST_NO_EXPORT
#define SCRIPT_TEST_SETUP_NAME setup_bindings_under_another_name
#else
#define SCRIPT_TEST_SETUP_NAME setup_bindings
#endif

extern "C" __attribute__((visibility("default"))) void SCRIPT_TEST_SETUP_NAME(SScriptBindings* bindings)
{
    g_bindings = bindings;
    std::string line = "setup";
    // The table is cleared before the call: every module entry reads null, the program's entries are set.
    const bool programEntries = bindings->findNode != nullptr && bindings->findExpression != nullptr &&
                                bindings->inspectPin != nullptr && bindings->emptyHook != nullptr;
    const bool moduleEntriesClear = bindings->onStart == nullptr && bindings->postEvent == nullptr &&
                                    bindings->queryCount == nullptr && bindings->unused22 == nullptr;
    Note(line + " " + std::to_string(programEntries) + " " + std::to_string(moduleEntriesClear));
    bindings->onStart = &OnStart;
    bindings->onActivateSignal = &OnActivateSignal;
    bindings->onActivateEnd = &OnActivateEnd;
    bindings->onUpdate = &OnUpdate;
    bindings->postEvent = &PostEvent;
#ifdef SCRIPT_TEST_FULL
    bindings->onActivateBegin = &OnActivateBegin;
    bindings->onDeactivate = &OnDeactivate;
    bindings->setParameter = &SetParameter;
    bindings->getNodeCount = &GetNodeCount;
    bindings->queryCount = &QueryCount;
#else
    (void)&OnActivateBegin;
    (void)&OnDeactivate;
    (void)&SetParameter;
    (void)&GetNodeCount;
    (void)&QueryCount;
    (void)&ReleaseRecords;
#endif
}
