/*
 * Loads scripts, files them by name symbol and runs them in cooperative passes on one scheduler
 * fiber. Loaded scripts are children of one global script and sit in a ready, suspended or
 * inactive map, between which RunOne moves them after a run. QueueScript collects symbols in three
 * queues; Update resumes the fiber, whose pass adds the suspended scripts and runs the queues in
 * order. Queues hold symbols, not pointers, so a script unloaded meanwhile is simply not found.
 * Creating and deleting scripts uses the current allocator, so both happen inside an
 * SSquirrelAllocatorScope.
 */
#include "script/squirrel_host.h"

#include "containers/error.h"
#include "containers/text.h"
#include "memory/allocator_set.h"
#include "memory/fast_allocator.h"
#include "os/path_db.h"
#include "os/sys_file.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_script.h"
#include "script/squirrel_stack_scope.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace NZyrEngine
{
namespace
{
// Formats into a fixed buffer, cutting a longer text.
void FormatCut(char* out, u64 size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void FormatCut(char* out, u64 size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(out, size, format, args);
    va_end(args);
}

SSymbolHashTableSettings MapSettings()
{
    SSymbolHashTableSettings settings;
    settings.nodesPerPage = 256;
    return settings;
}

// Places the script in memory of the current allocator. fromBuffer picks the constructor: text and
// length are used when it is true, file when it is false, and the caller passes null for what is
// not used.
CSquirrelScript* NewScript(const char* name, const char* file, const char* text, u64 length, bool fromBuffer,
                           CSquirrelHost* host, CSquirrelScript* parent)
{
    CAllocator* allocator = GetCurrentAllocator();
    void* memory = allocator->Allocate(sizeof(CSquirrelScript));
    if (memory == nullptr)
        return nullptr;
    if (fromBuffer)
        return new (memory) CSquirrelScript(host, text, length, name, parent, CSquirrelHost::kStackSize);
    return new (memory) CSquirrelScript(host, name, file, parent, CSquirrelHost::kStackSize);
}

// The log is JSON, which holds text only: scripts print any bytes, so every byte that is not part of a well-formed
// UTF-8 sequence becomes '?'. Returns text itself when it is all well formed, else storage's copy.
const char* ToLogText(const char* text, std::string* storage)
{
    u64 at = 0;
    while (text[at] != 0)
    {
        const u64 length = Utf8SequenceLength(text + at);
        // A length of 0 marks a byte that starts no well-formed sequence. This first loop only
        // looks for such a byte, so clean text costs no copy.
        if (length == 0)
            break;
        at += length;
    }
    if (text[at] == 0)
        return text;
    storage->assign(text, at);
    while (text[at] != 0)
    {
        const u64 length = Utf8SequenceLength(text + at);
        if (length == 0)
        {
            // Only the one bad byte is replaced and the scan resumes right after it: the bytes
            // 'a', 0xFF, 'b' become "a?b".
            storage->push_back('?');
            ++at;
            continue;
        }
        storage->append(text + at, length);
        at += length;
    }
    return storage->c_str();
}

// A script keeps its name in a fixed buffer and is filed by the symbol of what it kept: a name cut to fit would be
// filed where its own symbol never finds it (and over any script whose name it was cut to).
bool IsUsableScriptName(const char* name)
{
    // strnlen looks at no more than kMaxNameLength + 1 characters, enough to tell a name that just
    // fits from one that is too long.
    return name != nullptr && name[0] != '\0' && strnlen(name, CSquirrelScript::kMaxNameLength + 1) <= CSquirrelScript::kMaxNameLength;
}

// The current allocator must be the one NewScript used, so callers open the same allocator scope
// before they get here.
void DeleteScript(CSquirrelScript* script)
{
    if (script == nullptr)
        return;
    script->~CSquirrelScript();
    GetCurrentAllocator()->Free(script);
}
} // namespace

void CSquirrelHost::CSchedulerFiber::Run()
{
    // Never returns: each Resume of the fiber runs one pass, up to the Yield at the end of the
    // loop body.
    for (;;)
    {
        // Task-kernel yields do nothing during a pass, so a native that waits for jobs stays on this fiber.
        const i32 previous = IsFiberYieldDisabled();
        SetFiberYieldDisabled(1);
        m_host->SchedulerPass();
        // Put back before yielding, so that the setting made for the pass does not leak into the
        // code that resumed the fiber.
        SetFiberYieldDisabled(previous);
        CFiber::Yield(true);
    }
}

CSquirrelHost::CSquirrelHost(const char* dataRoot, i32 debugger)
    : m_ready(MapSettings()), m_suspended(MapSettings()), m_inactive(MapSettings()), m_scheduler(this),
      m_queues{CArray<CSymbol64>(256), CArray<CSymbol64>(256), CArray<CSymbol64>(256)},
      m_elapsedTotal(std::numeric_limits<f32>::infinity())
{
    (void)debugger;
    if (dataRoot != nullptr)
        std::strncpy(m_dataRoot, dataRoot, sizeof(m_dataRoot) - 1);
    for (CArray<CSymbol64>& queue : m_queues)
        (void)queue.Reserve(256);
    SSquirrelAllocatorScope heap;
    ErrCode fiberError = m_scheduler.Create();
    ReleaseError(&fiberError);
    // The global script comes from an empty buffer and has no parent. It is made before any other
    // script because the load functions pass it on as their parent. When it cannot be made the
    // host goes on without it, and the functions that use it test for null.
    m_global = NewScript("global", nullptr, "", 0, true, this, nullptr);
    if (m_global != nullptr)
        m_global->RegisterStdLib();
    RegisterConstants();
}

CSquirrelHost::~CSquirrelHost()
{
    SSquirrelAllocatorScope heap;
    // The scripts in the maps have the global script as their parent, so they go first and it goes
    // last.
    DestroyScripts(m_ready);
    DestroyScripts(m_suspended);
    DestroyScripts(m_inactive);
    DeleteScript(m_global);
    m_global = nullptr;
    m_scheduler.Finish();
}

void CSquirrelHost::DestroyScripts(CScriptMap& map)
{
    // The map holds dangling pointers after this walk, so it is cleared at once and nothing may
    // look a script up in between.
    map.ForEach([](u64, CSquirrelScript* script) { DeleteScript(script); });
    map.Clear();
}

// Leaving out the inactive map is what keeps failed scripts from being queued or run; loading and
// unloading include it, so a failed script still occupies its name.
CSquirrelScript* CSquirrelHost::FindScript(CSymbol64 symbol, bool includeInactive)
{
    if (CSquirrelScript** found = m_ready.FindEntry(symbol.Value()))
        return *found;
    if (CSquirrelScript** found = m_suspended.FindEntry(symbol.Value()))
        return *found;
    if (includeInactive)
        if (CSquirrelScript** found = m_inactive.FindEntry(symbol.Value()))
            return *found;
    return nullptr;
}

void CSquirrelHost::RemoveFromMaps(CSymbol64 symbol)
{
    (void)m_ready.Remove(symbol);
    (void)m_suspended.Remove(symbol);
    (void)m_inactive.Remove(symbol);
}

void CSquirrelHost::File(CSquirrelScript* script)
{
    // A new script that is not ready, for instance after a failed load, is filed as inactive: it
    // can be found, unloaded and reloaded but not run.
    CScriptMap& map = script->GetState() == CSquirrelScript::kStateReady ? m_ready : m_inactive;
    if (CSquirrelScript** slot = map.FindOrAdd(script->GetNameSymbol()))
        *slot = script;
}

bool CSquirrelHost::LoadScript(const char* name, const char* file, i32 queue)
{
    if (!IsUsableScriptName(name))
        return false;
    SSquirrelAllocatorScope heap;
    // Inactive scripts count too: a name stays taken until UnloadScript or ForgetScript removes
    // it.
    if (FindScript(CSymbol64(CSymbol64::HashString(name)), true) != nullptr)
        return false;
    CSquirrelScript* script = NewScript(name, file, nullptr, 0, false, this, m_global);
    if (script == nullptr)
        return false;
    script->SetQueue(queue);
    File(script);
    return true;
}

bool CSquirrelHost::LoadScriptFromBuffer(const char* name, const char* text, u64 length, i32 queue)
{
    if (!IsUsableScriptName(name))
        return false;
    SSquirrelAllocatorScope heap;
    if (FindScript(CSymbol64(CSymbol64::HashString(name)), true) != nullptr)
        return false;
    CSquirrelScript* script = NewScript(name, nullptr, text, length, true, this, m_global);
    if (script == nullptr)
        return false;
    script->SetQueue(queue);
    File(script);
    return true;
}

void CSquirrelHost::UnloadScript(const char* name)
{
    SSquirrelAllocatorScope heap;
    const CSymbol64 symbol(CSymbol64::HashString(name));
    CSquirrelScript* script = FindScript(symbol, true);
    if (script == nullptr)
        return;
    // A running script's VM is in use below this call (a native of it, or of a script it queued, got here).
    if (script->IsRunning())
    {
        (void)ReportMessageV(CSquirrelScript::kLevelDataError, script->GetName(), "cannot unload %s while it runs",
                             script->GetName());
        return;
    }
    // Unfiled before it is deleted, so that no map entry points at freed memory. Symbols left in a
    // queue do no harm, as RunOne skips those it cannot find.
    RemoveFromMaps(symbol);
    DeleteScript(script);
}

bool CSquirrelHost::ForgetScript(CSymbol64 symbol)
{
    // Three separate statements, because joining the calls with || would stop at the first map
    // that had the symbol. The script itself is not deleted here, unlike in UnloadScript.
    const bool ready = m_ready.Remove(symbol);
    const bool suspended = m_suspended.Remove(symbol);
    const bool inactive = m_inactive.Remove(symbol);
    return ready || suspended || inactive;
}

// Numbers other than 0 and 2 land in the middle queue, so a script loaded with queue 7 runs along
// with those of queue 1.
CArray<CSymbol64>& CSquirrelHost::QueueOf(i32 queueNumber)
{
    if (queueNumber == 0)
        return m_queues[0];
    if (queueNumber == 2)
        return m_queues[2];
    return m_queues[1];
}

bool CSquirrelHost::QueueScript(CSymbol64 symbol)
{
    SSquirrelAllocatorScope heap;
    CSquirrelScript* script = FindScript(symbol, false);
    if (script == nullptr)
        return false;
    // While a queue is being run, by a script that queues another, the target runs at once, nested
    // inside the caller, instead of waiting for a later pass.
    if ((m_flags & kFlagRunningQueues) != 0)
    {
        // A running script is already on the stack below us: running it again would recurse without end.
        if (script->IsRunning())
            return false;
        RunScriptNow(symbol);
        return true;
    }
    // A suspended script is not added, since SchedulerPass queues all suspended scripts itself and
    // a second entry would run it twice in one pass. The result is still true.
    if (script->GetState() != CSquirrelScript::kStateSuspended)
        (void)QueueOf(script->GetQueue()).Add(&symbol);
    return true;
}

// Runs one script and refiles it by the outcome. Runs can nest through QueueScript, so the running
// symbol is saved and restored around the call.
void CSquirrelHost::RunOne(CSymbol64 symbol)
{
    CSquirrelScript* script = FindScript(symbol, false);
    if (script == nullptr || script->IsRunning())
        return;
    const CSymbol64 previousRunning = m_running;
    m_running = symbol;
    const i32 stateBefore = script->GetState();
    const bool ok = script->Run();
    // A failed run goes to the inactive map whatever the state says; FindScript without inactive
    // scripts then no longer returns it, so it stays idle until it is reloaded.
    CScriptMap& destination = !ok ? m_inactive
                              : script->GetState() == CSquirrelScript::kStateSuspended ? m_suspended
                                                                                        : m_ready;
    // Skips the refiling in the common case, such as a suspended script that suspends again. The
    // lookup catches what the state alone would miss: a failed run whose state did not change.
    if (script->GetState() != stateBefore || destination.FindEntry(symbol.Value()) == nullptr)
    {
        RemoveFromMaps(symbol);
        if (CSquirrelScript** slot = destination.FindOrAdd(symbol))
            *slot = script;
    }
    m_running = previousRunning;
}

void CSquirrelHost::RunScriptNow(CSymbol64 symbol)
{
    SSquirrelAllocatorScope heap;
    RunOne(symbol);
}

void CSquirrelHost::RunQueue(i32 queue)
{
    m_flags |= kFlagRunningQueues;
    CArray<CSymbol64>& list = m_queues[queue];
    // Goes by index and reads the count anew each time, so the loop does not depend on the array
    // staying as it was when the run began.
    for (u64 i = 0; i < list.Count(); ++i)
        RunOne(list[i]);
    // The flag falls before the list is emptied; from here on QueueScript appends to the queues
    // again instead of running the script at once.
    m_flags &= ~kFlagRunningQueues;
    list.Clear();
}

void CSquirrelHost::SchedulerPass()
{
    SSquirrelAllocatorScope heap;
    // Only collects symbols: running the scripts inside this walk would change the map under it,
    // because RunOne moves scripts between maps.
    m_suspended.ForEach([this](u64 key, CSquirrelScript*) {
        const CSymbol64 symbol(key);
        if (CSquirrelScript* script = FindScript(symbol, false))
            (void)QueueOf(script->GetQueue()).Add(&symbol);
    });
    // Queue 0 finishes before queue 1 starts, and queue 1 before queue 2, so scripts in a lower
    // queue see none of this pass's work from a higher one unless they queue that script
    // themselves.
    RunQueue(0);
    RunQueue(1);
    RunQueue(2);
}

bool CSquirrelHost::LoadAndQueueScript(const char* name, const char* file, i32 queue)
{
    if (!LoadScript(name, file, queue))
        return false;
    // False also when the script was loaded but filed as inactive; it stays filed then, so another
    // load of the same name is refused until it is unloaded.
    return QueueScript(CSymbol64(CSymbol64::HashString(name)));
}

bool CSquirrelHost::ReloadScript(const char* name, const char* file, i32 queue)
{
    // Has to come first, as LoadScript refuses a name in use. A script that is running is not
    // unloaded, and the load then fails.
    UnloadScript(name);
    return LoadAndQueueScript(name, file, queue);
}

bool CSquirrelHost::SetRootFloat(const char* key, f32 value)
{
    if (m_global == nullptr || m_global->GetVm() == nullptr)
        return false;
    HSQUIRRELVM vm = m_global->GetVm();
    const SQInteger top = sq_gettop(vm);
    sq_pushroottable(vm);
    sq_pushstring(vm, key, -1);
    sq_pushfloat(vm, value);
    // With key and value pushed, the root table lies third from the top, hence -3.
    const bool ok = SQ_SUCCEEDED(sq_newslot(vm, -3, SQFalse));
    // Restores the height taken at the start, whether or not the slot was made, so calls made
    // every frame do not pile up on the VM's stack.
    sq_settop(vm, top);
    return ok;
}

void CSquirrelHost::Update(f32 frameSeconds)
{
    SSquirrelAllocatorScope heap;
    // Watched files are checked only when the global script has its debugger flag and no hold or
    // release request is set.
    if (m_global != nullptr && (m_global->GetFlags() & CSquirrelScript::kFlagDebugger) != 0 &&
        (m_flags & (kFlagHold | kFlagsReleaseRequests)) == 0)
    {
        // The walk stops at the first map that reloaded something, so one update reloads at most
        // one script and several changed files take several updates.
        if (!ReloadChangedScripts(m_suspended) && !ReloadChangedScripts(m_ready))
            (void)ReloadChangedScripts(m_inactive);
    }
    // A hold stops the passes, and with them all queued and suspended scripts; "elapseds" keeps
    // its last value meanwhile.
    if ((m_flags & kFlagHold) == 0)
    {
        (void)SetRootFloat("elapseds", frameSeconds);
        m_scheduler.Resume();
    }
    m_elapsedTotal += frameSeconds;
    // The hold is dropped after the point where the fiber would have been resumed, so scripts
    // continue with the next Update, not this one.
    if ((m_flags & kFlagHold) != 0 && (m_flags & kFlagsReleaseRequests) != 0)
        m_flags &= ~kFlagHold;
    else if ((m_flags & kFlagMemoryChecks) != 0 && (m_flags & kFlagHold) == 0 && m_global != nullptr)
        m_global->CheckLeaks();
}

void CSquirrelHost::Flush()
{
    // Does nothing without a hold. With one, it ends the hold and runs a pass right away, without
    // setting "elapseds" or waiting for Update.
    if ((m_flags & kFlagHold) == 0)
        return;
    SSquirrelAllocatorScope heap;
    m_flags &= ~kFlagHold;
    m_flags |= kFlagFlushReleased;
    m_scheduler.Resume();
}

bool CSquirrelHost::ReloadChangedScripts(CScriptMap& map)
{
    CSquirrelScript* changed = nullptr;
    for (auto& node : map)
    {
        CSquirrelScript* script = *node.Value();
        if ((script->GetFlags() & CSquirrelScript::kFlagWatch) == 0)
            continue;
        char path[kPathCapacity];
        FormatCut(path, sizeof(path), "%s|%s.nut", m_dataRoot, script->GetFile());
        NormalizePath(path);
        u64 time = 0;
        ErrCode error = CSysFile::GetLastWriteTime(path, &time);
        if (error != kOk)
        {
            // A file whose time cannot be read counts as time 0: it is a change for a script that
            // had a time, and none for a script that already stores 0.
            time = 0;
            ReleaseError(&error);
        }
        if (time != script->GetFileTime())
        {
            // Leaves the loop before reloading, since that removes and adds map entries and would
            // upset the iteration.
            changed = script;
            break;
        }
    }
    if (changed == nullptr)
        return false;
    char name[512];
    char file[512];
    // Name, file, flags, queue and blob are all copied out first, because unloading deletes the
    // script they belong to.
    std::memcpy(name, changed->GetName(), sizeof(name));
    std::memcpy(file, changed->GetFile(), sizeof(file));
    const u64 oldFlags = changed->GetFlags();
    const i32 queue = changed->GetQueue();
    std::string blob = changed->GetSavedBlob();
    if ((oldFlags & CSquirrelScript::kFlagReloadAndQueue) != 0)
    {
        (void)ReloadScript(name, file, queue);
    }
    else
    {
        UnloadScript(name);
        (void)LoadScript(name, file, queue);
    }
    // Inactive scripts are included so that a new version that fails to load still gets its watch
    // flag back, and the next change of its file is noticed.
    if (CSquirrelScript* fresh = FindScript(CSymbol64(CSymbol64::HashString(name)), true))
    {
        const u64 carried = oldFlags & (CSquirrelScript::kFlagReloadAndQueue | CSquirrelScript::kFlagReleaseHoldOnReload);
        // The two carried flags take exactly their old values, cleared as well as set, while the
        // other flags stay as the fresh script has them.
        fresh->SetFlags((fresh->GetFlags() & ~(CSquirrelScript::kFlagReloadAndQueue |
                                               CSquirrelScript::kFlagReleaseHoldOnReload)) |
                        carried | CSquirrelScript::kFlagWatch);
        // Hands the old script's saved data to its successor, which starts with a new VM.
        fresh->GetSavedBlob() = blob;
        if ((oldFlags & CSquirrelScript::kFlagReleaseHoldOnReload) != 0)
            m_flags |= kFlagReleaseOnReload;
    }
    return true;
}

void CSquirrelHost::TrimLog()
{
    // Leaves room for the entry about to be written, so the log holds at most kMaxLogEntries after
    // it.
    while (m_logCount >= kMaxLogEntries)
    {
        // Header, text and type are parallel arrays: element 0 must go from all three or the rest
        // would no longer belong together.
        ErrCode a = m_log.RemoveArrayElement("header", 0);
        ErrCode b = m_log.RemoveArrayElement("out", 0);
        ErrCode c = m_log.RemoveArrayElement("type", 0);
        ReleaseError(&a);
        ReleaseError(&b);
        ReleaseError(&c);
        --m_logCount;
    }
}

u64 CSquirrelHost::ReportMessage(i32 level, const char* header, const char* text)
{
    TrimLog();
    // Read once, after trimming, and used for all three paths: with 3 entries the new one is
    // header[3], out[3] and type[3].
    const u64 index = m_log.GetCount("out");
    char path[64];
    std::snprintf(path, sizeof(path), "header[%llu]", static_cast<unsigned long long>(index));
    // These two strings may own the cleaned texts, so they have to live until the sink below has
    // returned.
    std::string headerStorage;
    std::string textStorage;
    const char* headerText = ToLogText(header != nullptr ? header : "", &headerStorage);
    const char* outText = ToLogText(text != nullptr ? text : "", &textStorage);
    ErrCode a = m_log.SetString(path, headerText);
    std::snprintf(path, sizeof(path), "out[%llu]", static_cast<unsigned long long>(index));
    ErrCode b = m_log.SetString(path, outText);
    std::snprintf(path, sizeof(path), "type[%llu]", static_cast<unsigned long long>(index));
    ErrCode c = m_log.SetInt(path, level);
    ReleaseError(&a);
    ReleaseError(&b);
    ReleaseError(&c);
    // Taken from the log instead of counted up, so that a write that failed does not put the
    // counter ahead of the entries.
    m_logCount = m_log.GetCount("out");
    if (m_sink != nullptr)
        m_sink(m_sinkContext, level, headerText, outText);
    // Returned to the caller: the flags as they were before this message could ask for the window
    // to come to the front.
    const u64 before = m_flags;
    if ((m_flags & kFlagUserInterface) != 0 &&
        ((m_flags & kFlagToFrontOnLog) != 0 || (level > 0 && (m_flags & kFlagToFrontOnError) != 0)))
        m_flags |= kFlagToFront;
    return before;
}

u64 CSquirrelHost::ReportMessageV(i32 level, const char* header, const char* format, ...)
{
    // A longer message is cut to 4095 characters and its terminator.
    char text[4096] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return ReportMessage(level, header, text);
}

bool CSquirrelHost::TakeFirstReport(u64 key)
{
    // The map serves as a set: the first call for a key adds it and gives true, later ones find it
    // and give false.
    int existed = 0;
    (void)m_reported.FindOrAdd(key, &existed);
    return existed == 0;
}

void CSquirrelHost::RegisterConstants()
{
    if (m_global == nullptr || m_global->GetVm() == nullptr)
        return;
    HSQUIRRELVM vm = m_global->GetVm();
    const SQInteger top = sq_gettop(vm);
    sq_pushconsttable(vm);
    // Both helpers expect the constant table on top of the stack and leave it there, as sq_newslot
    // pops the key and value; the calls can therefore follow one another without pushing the table
    // again.
    auto real = [vm](const char* name, f32 value) {
        sq_pushstring(vm, name, -1);
        sq_pushfloat(vm, value);
        (void)sq_newslot(vm, -3, SQFalse);
    };
    auto integer = [vm](const char* name, i64 value) {
        sq_pushstring(vm, name, -1);
        sq_pushinteger(vm, value);
        (void)sq_newslot(vm, -3, SQFalse);
    };
    const f32 inf = std::numeric_limits<f32>::infinity();
    real("kinf", inf);
    real("kminf", -inf);
    real("kpi", 3.1415927f);
    real("kradtodeg", 57.29578f);
    real("kdegtorad", 0.017453292f);
    integer("kneverindex", -1);
    integer("kemptysymbol", -1);
    integer("kinvalidpeer", -1);
    integer("kinvalidtcppeer", 0xFFFFFFFFll);
    // This is 2^-23, the gap between 1 and the next larger f32; the one below is twice that.
    real("kepsilon", 1.0f / 8388608.0f);
    real("kepsilon2", 1.0f / 4194304.0f);
    integer("kmaxviewports", 4);
    sq_pushstring(vm, "kplatform", -1);
    sq_pushstring(vm, "win", -1);
    (void)sq_newslot(vm, -3, SQFalse);
    sq_settop(vm, top);
}
} // namespace NZyrEngine
