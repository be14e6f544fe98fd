#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "containers/symbol_hash_table.h"
#include "json/json.h"
#include "os/fiber.h"

namespace NZyrEngine
{
class CSquirrelScript;

// Owner of every script: the global script (the VM whose root table all share), the other scripts filed by run
// state in three maps (ready 4/7, suspended 5, inactive 0-3), three run queues, and the message log. Update runs
// one scheduler pass on a fiber of its own: every suspended script is appended to its queue, then queues 0, 1
// and 2 run in order. A script queued from inside a pass runs at once, nested in the running one, unless it is
// itself running (that would recurse without end): then queueing is refused. The log keeps the newest
// kMaxLogEntries entries. Main thread only; nothing is locked.
class CSquirrelHost
{
public:
    static constexpr u64 kFlagRunningQueues = 0x1;
    static constexpr u64 kFlagHold = 0x2;
    static constexpr u64 kFlagsReleaseRequests = 0x3C;
    static constexpr u64 kFlagReleaseOnReload = 0x8;
    static constexpr u64 kFlagHalt = 0x40;
    static constexpr u64 kFlagMemoryChecks = 0x8000;
    static constexpr u64 kFlagFlushReleased = 0x10000;
    static constexpr u64 kFlagToFront = 0x20000;
    static constexpr u64 kFlagToFrontOnLog = 0x40000;
    static constexpr u64 kFlagToFrontOnError = 0x80000;
    static constexpr u64 kFlagUserInterface = 0x100000;
    static constexpr u64 kFlagNoUserInterface = 0x200000;
    static constexpr u64 kFlagsAtConstruction = 0x187E00;
    // Entries the message log keeps; older ones are dropped first.
    static constexpr u64 kMaxLogEntries = 1024;
    static constexpr i64 kStackSize = 2048;
    // Receives each log entry as it is appended (level as CSquirrelScript's kLevel*, header and text as logged).
    using FMessageSink = void (*)(void* context, i32 level, const char* header, const char* text);

    // A host whose scripts live under dataRoot ("<root>|<file>.nut"); the debugger setting is not used.
    CSquirrelHost(const char* dataRoot, i32 debugger);
    ~CSquirrelHost();
    CSquirrelHost(const CSquirrelHost&) = delete;
    CSquirrelHost& operator=(const CSquirrelHost&) = delete;

    // Loads name from file into queue (not run); false for an empty name, a name longer than
    // CSquirrelScript::kMaxNameLength or a name already loaded.
    bool LoadScript(const char* name, const char* file, i32 queue);
    // The same from length bytes of text.
    bool LoadScriptFromBuffer(const char* name, const char* text, u64 length, i32 queue);
    // Destroys the script of that name, if loaded; a running script is kept (level-3 entry).
    void UnloadScript(const char* name);
    // Takes the symbol out of the maps without destroying the script.
    bool ForgetScript(CSymbol64 symbol);
    // Queues a ready or suspended script for the next pass (runs it at once inside a pass); false when absent,
    // inactive, or running.
    bool QueueScript(CSymbol64 symbol);
    // Runs the script now and files it by its outcome.
    void RunScriptNow(CSymbol64 symbol);
    // LoadScript, then QueueScript when the load made the script.
    bool LoadAndQueueScript(const char* name, const char* file, i32 queue);
    // UnloadScript, LoadScript, then the queueing as above.
    bool ReloadScript(const char* name, const char* file, i32 queue);
    // The script of a symbol: ready, then suspended, then (when asked) inactive; null when none.
    CSquirrelScript* FindScript(CSymbol64 symbol, bool includeInactive);

    // Once per frame, frame time in seconds: hot reload, "global|elapseds", one scheduler pass, leak check.
    void Update(f32 frameSeconds);
    // Releases a hold and runs one pass; nothing when not held.
    void Flush();

    // Appends a log entry (bytes that are not UTF-8 text shown as '?'); returns the flags as they were before.
    u64 ReportMessage(i32 level, const char* header, const char* text);
    // ReportMessage of a printf-style text cut at 4,096 bytes.
    u64 ReportMessageV(i32 level, const char* header, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // Hands every later log entry to sink as well (null: none).
    void SetMessageSink(FMessageSink sink, void* context)
    {
        m_sink = sink;
        m_sinkContext = context;
    }
    // Registers kinf .. kplatform into the global VM's constant table.
    void RegisterConstants();

    // True the first time a key is offered in this host's life, false after (for once-only reports).
    bool TakeFirstReport(u64 key);

    const char* GetDataRoot() const { return m_dataRoot; }
    CSquirrelScript* GetGlobalScript() const { return m_global; }
    u64 GetFlags() const { return m_flags; }
    void SetFlags(u64 flags) { m_flags = flags; }
    // The log: arrays "header", "out" and "type".
    const CJson& GetMessageLog() const { return m_log; }
    // The symbol of the script being run (empty outside runs).
    CSymbol64 GetRunningSymbol() const { return m_running; }
    // Sum of the frame times given to Update (starts at +infinity).
    f32 GetElapsedTotal() const { return m_elapsedTotal; }
    // One of the two 2,048-character texts the game keeps here (index 0 or 1).
    char* GetGameText(u32 index) { return m_gameText[index & 1]; }

private:
    using CScriptMap = CSymbolHashTable<CSquirrelScript*>;
    class CSchedulerFiber : public CFiber
    {
    public:
        explicit CSchedulerFiber(CSquirrelHost* host) : m_host(host) {}
        void Run() override;

    private:
        CSquirrelHost* m_host;
    };

    // One pass: suspended scripts appended to their queues, then queues 0, 1, 2.
    void SchedulerPass();
    void RunQueue(i32 queue);
    void RunOne(CSymbol64 symbol);
    CArray<CSymbol64>& QueueOf(i32 queueNumber);
    bool ReloadChangedScripts(CScriptMap& map);
    void DestroyScripts(CScriptMap& map);
    void RemoveFromMaps(CSymbol64 symbol);
    void File(CSquirrelScript* script);
    // Drops the oldest entries so that the log holds fewer than kMaxLogEntries.
    void TrimLog();
    bool SetRootFloat(const char* key, f32 value);

    char m_dataRoot[2048] = {};
    CSquirrelScript* m_global = nullptr;
    CScriptMap m_ready;
    CScriptMap m_suspended;
    CScriptMap m_inactive;
    CJson m_log;
    u64 m_logCount = 0;
    CSchedulerFiber m_scheduler;
    CArray<CSymbol64> m_queues[3];
    u64 m_flags = kFlagsAtConstruction;
    char m_gameText[2][2048] = {};
    CSymbol64 m_running;
    CJson m_secondJson;
    CSymbolHashTable<u8> m_reported;
    f32 m_elapsedTotal;
    FMessageSink m_sink = nullptr;
    void* m_sinkContext = nullptr;
};
} // namespace NZyrEngine
