// A compiled script-graph module for the entity script tests: it records, per instance context, every event and
// parameter it receives and every update, as lines "<context>|<kind>|<symbol>|<value>" that the test reads through
// qorenv_graph_log.
#include "containers/symbol64.h"
#include "script/resource/script_bindings.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

using namespace NZyrEngine;

namespace
{
// Collects everything the script bindings receive into one shared text log. The host calls
// setup_bindings to fill in the callbacks; each recording callback turns its call into one line
// through Note, and the test reads or empties the log through the two exported functions. The
// context pointer that starts each line tells the instances apart.
std::mutex g_lock;
std::string g_log;

void Note(const void* context, const char* kind, u64 symbol, const std::string& value)
{
    // The fixed part fits easily: the longest kind has 6 letters and the symbol takes 16 digits.
    // The value has no length limit, so it is appended separately and never cut off.
    char line[96];
    std::snprintf(line, sizeof(line), "%p|%s|%016llx|", context, kind, static_cast<unsigned long long>(symbol));
    const std::lock_guard<std::mutex> hold(g_lock);
    g_log += line;
    g_log += value;
    g_log += '\n';
}

void OnUpdate(SScriptContext* context)
{
    Note(context, "update", 0, "");
}

void SetParameter(SScriptContext* context, u64 name, u64 type, const void* value)
{
    if (type == NSymbolDetail::HashConst("REAL", CSymbol64::kEmpty))
    {
        f32 real;
        // The value arrives as an untyped pointer, so its bytes are copied out rather than read
        // through a cast that would assume alignment.
        std::memcpy(&real, value, 4);
        char text[32];
        // Adding zero writes a negative zero as 0.
        std::snprintf(text, sizeof(text), "%g", static_cast<double>(real + 0.0f));
        Note(context, "real", name, text);
    }
    else if (type == NSymbolDetail::HashConst("STRING", CSymbol64::kEmpty))
    {
        const char* string;
        // For a string, value points to a character pointer and not to the characters themselves.
        std::memcpy(&string, value, sizeof(string));
        Note(context, "string", name, string);
    }
    else
    {
        u64 symbol;
        std::memcpy(&symbol, value, 8);
        char text[24];
        std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(symbol));
        Note(context, "symbol", name, text);
    }
}

i32 GetNodeCount(void*, SScriptContext*)
{
    return 0;
}

void PostEvent(SScriptContext* context, const SScriptEvent* event)
{
    Note(context, "event", event->event, "");
}
} // namespace

extern "C" __attribute__((visibility("default"))) const char* qorenv_graph_log()
{
    // The pointer refers to the log's own buffer, so use or copy the text before the next record
    // or reset changes it.
    return g_log.c_str();
}

extern "C" __attribute__((visibility("default"))) void qorenv_graph_reset()
{
    const std::lock_guard<std::mutex> hold(g_lock);
    g_log.clear();
}

extern "C" __attribute__((visibility("default"))) void setup_bindings(SScriptBindings* bindings)
{
    bindings->onUpdate = &OnUpdate;
    bindings->setParameter = &SetParameter;
    bindings->getNodeCount = &GetNodeCount;
    bindings->postEvent = &PostEvent;

}
