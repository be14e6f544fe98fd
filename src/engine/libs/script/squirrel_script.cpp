/*
 * Compiles Squirrel text into a main function bound to its own table and runs it in steps, turning
 * failures into host log entries and a state number. Both constructors fill the name and the
 * source text, then hand over to CreateVm, which opens a VM or adds a thread to the parent's VM
 * before it compiles, binds and registers the program. Run makes the calls whose records wait on
 * the VM stack, then calls the main function or wakes a suspended one. CreateVm sets the ready
 * state as its last act, and Run and RegisterStdLib refuse any lower state. A thread script uses
 * its parent's VM in its destructor, so it must be destroyed before the parent.
 */
#include "script/squirrel_script.h"
#include "script/squirrel_stack_scope.h"

#include "containers/error.h"
#include "containers/text_string.h"
#include "io/file_stream.h"
#include "memory/allocator_set.h"
#include "memory/fast_allocator.h"
#include "os/path_db.h"
#include "os/sys_file.h"
#include "os/time_source.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "squirrel/sqstdlib.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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

void CopyName(char (&out)[512], const char* text)
{
    // strncpy adds no terminator when it cuts, so the zero fill supplies it: at most 511
    // characters are kept and the last byte stays 0. A null text gives the empty string.
    std::memset(out, 0, sizeof(out));
    if (text != nullptr)
        std::strncpy(out, text, sizeof(out) - 1);
}

// A class counts because calling it makes an instance. Generators are left out: they are resumed,
// not called, and RunQueuedRecord handles them first.
bool IsCallable(SQObjectType type)
{
    return type == OT_CLOSURE || type == OT_NATIVECLOSURE || type == OT_CLASS;
}
} // namespace

void CSquirrelScript::InitFields(CSquirrelHost* host, const char* name)
{
    m_host = host;
    CopyName(m_name, name);
    std::memset(m_file, 0, sizeof(m_file));
    m_flags = kFlagsAtConstruction;
}

CSquirrelScript::CSquirrelScript(CSquirrelHost* host, const char* name, const char* file, CSquirrelScript* parent,
                                 i64 stackSize)
{
    SSquirrelAllocatorScope heap;
    InitFields(host, name);
    CopyName(m_file, file);
    char path[kPathCapacity];
    // With data root "data" and file "guard" this gives "data|guard.nut", which NormalizePath then
    // rewrites in place.
    FormatCut(path, sizeof(path), "%s|%s.nut", host->GetDataRoot(), m_file);
    NormalizePath(path);
    ErrCode timeError = CSysFile::GetLastWriteTime(path, &m_fileTime);
    if (timeError != kOk)
    {
        // A failed time query does not stop the load: the time falls back to 0 and the error is
        // released before the text is tried.
        m_fileTime = 0;
        ReleaseError(&timeError);
    }
    CString text;
    ErrCode loadError = LoadTextFile(&text, path);
    if (loadError != kOk)
    {
        // This needs only the host and name set by InitFields. The data error state it leaves is
        // overwritten by CreateVm, so the empty source can still compile and become ready.
        ReportError("failed to load: %s", path);
        ReleaseError(&loadError);
    }
    else
    {
        // The length comes from strlen, so text after a NUL byte in the file is dropped; the
        // buffer constructor keeps its given length instead.
        m_source.assign(text.CStr(), std::strlen(text.CStr()));
    }
    CreateVm(parent, stackSize);
}

CSquirrelScript::CSquirrelScript(CSquirrelHost* host, const char* buffer, u64 length, const char* name,
                                 CSquirrelScript* parent, i64 stackSize)
{
    SSquirrelAllocatorScope heap;
    InitFields(host, name);
    if (buffer != nullptr)
        m_source.assign(buffer, length);
    CreateVm(parent, stackSize);
}

void CSquirrelScript::CreateVm(CSquirrelScript* parent, i64 stackSize)
{
    m_queue = 1;
    // Each early return below leaves this state or the compile failure state, both of which Run
    // refuses.
    m_state = kStateNotMade;
    m_savedTop = 0;
    m_nameSymbol = CSymbol64(CSymbol64::HashString(m_name));
    m_compileErrorLine = -1;
    m_location = 0;
    m_parent = parent;

    if (parent == nullptr)
    {
        m_vm = sq_open(stackSize);
        m_flags &= ~kFlagThread;
        sq_setsharedforeignptr(m_vm, m_host);
        // The root table stays at the bottom while the three members are added: after a key and a
        // value are pushed it is at -3, and sq_newslot takes both off again.
        sq_pushroottable(m_vm);
        sq_pushstring(m_vm, "leaks", -1);
        sq_newarray(m_vm, 0);
        (void)sq_newslot(m_vm, -3, SQFalse);
        sq_pushstring(m_vm, "threads", -1);
        sq_newtable(m_vm);
        (void)sq_newslot(m_vm, -3, SQFalse);
        sq_pushstring(m_vm, "scripts", -1);
        sq_newtable(m_vm);
        (void)sq_newslot(m_vm, -3, SQFalse);
        sq_pop(m_vm, 1);
    }
    else
    {
        HSQUIRRELVM parentVm = parent->m_vm;
        const SQInteger top = sq_gettop(parentVm);
        sq_pushroottable(parentVm);
        sq_pushstring(parentVm, "threads", -1);
        (void)sq_get(parentVm, -2);
        // Entries in `threads` and `scripts` are keyed by script name, so scripts sharing a root
        // need distinct names; a second one would replace the first one's entry.
        sq_pushstring(parentVm, m_name, -1);
        m_vm = sq_newthread(parentVm, stackSize);
        if (m_vm != nullptr)
        {
            // The root's `threads` table is script data that any script may change: the thread lives by a
            // reference of its own for as long as this script uses it.
            (void)sq_getstackobj(parentVm, -1, &m_threadRef);
            sq_addref(parentVm, &m_threadRef);
            (void)sq_newslot(parentVm, -3, SQFalse);
        }
        // This drops the stack's hold on the new thread, so the reference above must be taken
        // first.
        sq_settop(parentVm, top);
        if (m_vm == nullptr)
            return;
        m_flags |= kFlagThread;
    }

    // The hooks find their script through this pointer, so it must be set before compiling for a
    // syntax error to reach the log.
    sq_setforeignptr(m_vm, this);
    sq_setprintfunc(m_vm, &CSquirrelScript::OnPrint, &CSquirrelScript::OnError);
    sq_setcompilererrorhandler(m_vm, &CSquirrelScript::OnCompileError);

    const SQInteger top = sq_gettop(m_vm);
    if (SQ_FAILED(sq_compilebuffer(m_vm, m_source.c_str(), static_cast<SQInteger>(m_source.size()), m_name,
                                   SQTrue)))
    {
        m_state = kStateCompileFailed;
        sq_settop(m_vm, top);
        return;
    }
    // Stack from top: closure, environment (the self table), the closure bound to it.
    sq_newtable(m_vm);
    // sq_bindenv takes the environment off the stack, so a copy is pushed and the original stays.
    // With top 0, the closure is in slot 1, self in slot 2 and the bound closure in slot 3.
    sq_push(m_vm, top + 2);
    if (SQ_FAILED(sq_bindenv(m_vm, top + 1)))
    {
        sq_settop(m_vm, top);
        return;
    }
    sq_pushroottable(m_vm);
    sq_pushstring(m_vm, "scripts", -1);
    (void)sq_get(m_vm, -2);
    sq_pushstring(m_vm, m_name, -1);
    // Builds the entry { self, exe } on the stack; the last of the three sq_newslot calls stores
    // it in `scripts` under the script's name.
    sq_newtable(m_vm);
    sq_pushstring(m_vm, "self", -1);
    sq_push(m_vm, top + 2);
    (void)sq_newslot(m_vm, -3, SQFalse);
    sq_pushstring(m_vm, "exe", -1);
    sq_push(m_vm, top + 3);
    (void)sq_newslot(m_vm, -3, SQFalse);
    (void)sq_newslot(m_vm, -3, SQFalse);
    // Native code reaches self and exe at every call and every path: keep a reference to each rather than
    // looking them up through the root each time.
    (void)sq_getstackobj(m_vm, top + 2, &m_selfRef);
    sq_addref(m_vm, &m_selfRef);
    (void)sq_getstackobj(m_vm, top + 3, &m_exeRef);
    sq_addref(m_vm, &m_exeRef);
    // Self and exe leave the stack here, and script code can alter the `scripts` table, so the
    // counted references are what keeps both alive.
    sq_settop(m_vm, top);
    if (!AddSelfGlobal())
        return;
    sq_pushroottable(m_vm);
    sq_pushstring(m_vm, "error", -1);
    if (SQ_SUCCEEDED(sq_get(m_vm, -2)))
    {
        const SQObjectType type = sq_gettype(m_vm, -1);
        // sq_seterrorhandler accepts just these types. Any other value under `error` leaves the
        // current handler in place.
        if (type == OT_CLOSURE || type == OT_NATIVECLOSURE || type == OT_NULL)
            sq_seterrorhandler(m_vm);
    }
    sq_settop(m_vm, top);
    m_createdAt = GetTimeMicroseconds();
    m_meanRunTime = 0;
    m_runCount = 0;
    m_lastRunAt = 0;
    m_state = kStateReady;
}

bool CSquirrelScript::AddSelfGlobal()
{
    const SQInteger top = sq_gettop(m_vm);
    PushSelf();
    if (sq_gettype(m_vm, -1) != OT_TABLE)
    {
        sq_settop(m_vm, top);
        return false;
    }
    sq_pushstring(m_vm, "global", -1);
    sq_pushroottable(m_vm);
    const bool ok = SQ_SUCCEEDED(sq_newslot(m_vm, -3, SQFalse));
    sq_settop(m_vm, top);
    return ok;
}

void CSquirrelScript::PushExe()
{
    sq_pushobject(m_vm, m_exeRef);
}

void CSquirrelScript::ReleaseEntryReferences()
{
    (void)sq_release(m_vm, &m_selfRef);
    (void)sq_release(m_vm, &m_exeRef);
    // Resetting makes the handles null objects, so they no longer name values whose reference has
    // been given up.
    sq_resetobject(&m_selfRef);
    sq_resetobject(&m_exeRef);
}

CSquirrelScript::~CSquirrelScript()
{
    SSquirrelAllocatorScope heap;
    if (m_vm != nullptr)
    {
        // Releasing needs a living VM, so it comes before the thread is let go or the VM is
        // closed.
        ReleaseEntryReferences();
        if ((m_flags & kFlagThread) != 0 && m_parent != nullptr)
        {
            HSQUIRRELVM parentVm = m_parent->m_vm;
            const SQInteger top = sq_gettop(parentVm);
            sq_pushroottable(parentVm);
            sq_pushstring(parentVm, "scripts", -1);
            (void)sq_get(parentVm, -2);
            sq_pushstring(parentVm, m_name, -1);
            (void)sq_deleteslot(parentVm, -2, SQFalse);
            // Keeps the root table, at top + 1, for the second lookup.
            sq_settop(parentVm, top + 1);
            sq_pushstring(parentVm, "threads", -1);
            (void)sq_get(parentVm, -2);
            sq_pushstring(parentVm, m_name, -1);
            (void)sq_deleteslot(parentVm, -2, SQFalse);
            sq_settop(parentVm, top);
            // A script may still hold the thread: it no longer leads to this script.
            sq_setforeignptr(m_vm, nullptr);
            (void)sq_release(parentVm, &m_threadRef);
            sq_resetobject(&m_threadRef);
        }
        else if ((m_flags & kFlagThread) == 0)
        {
            sq_close(m_vm);
        }
        m_vm = nullptr;
    }
    // Swapping with an empty temporary gives the buffers back while the allocator scope is still
    // open; the members' own destructors run after it has ended.
    std::string().swap(m_source);
    std::string().swap(m_savedBlob);
}

// The first failure is kept: state 1 or 2 stays, while a running script (6) goes to 3. During a
// run this lasts until Run writes the outcome of the main step.
void CSquirrelScript::ApplyErrorRule()
{
    if (m_state != kStateCompileFailed && m_state != kStateRunFailed && m_state != kStateDataError)
        m_state = kStateDataError;
}

void CSquirrelScript::ReportError(const char* format, ...)
{
    char text[4096] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (m_host != nullptr)
        m_host->ReportMessage(kLevelDataError, m_name, text);
    ApplyErrorRule();
}

void CSquirrelScript::OnPrint(HSQUIRRELVM vm, const SQChar* format, ...)
{
    // The destructor clears the foreign pointer of a thread, so a thread that outlives its script
    // gets null here and prints nothing.
    CSquirrelScript* script = FromVm(vm);
    if (script == nullptr || script->m_host == nullptr)
        return;
    char text[4096] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    script->m_host->ReportMessage(kLevelPrint, script->m_name, text);
}

void CSquirrelScript::OnError(HSQUIRRELVM vm, const SQChar* format, ...)
{
    CSquirrelScript* script = FromVm(vm);
    if (script == nullptr || script->m_host == nullptr)
        return;
    char text[4096] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    char entry[512];
    // The entry holds 511 characters, prefix included, so a longer message is cut. Location 0 with
    // text "x" gives "[0] x".
    FormatCut(entry, sizeof(entry), "[%llu] %s", static_cast<unsigned long long>(script->m_location), text);
    script->m_host->ReportMessage(kLevelRuntimeError, script->m_name, entry);
}

void CSquirrelScript::OnCompileError(HSQUIRRELVM vm, const SQChar* description, const SQChar* source,
                                     SQInteger line, SQInteger column)
{
    CSquirrelScript* script = FromVm(vm);
    if (script == nullptr || script->m_host == nullptr)
        return;
    char entry[512];
    std::snprintf(entry, sizeof(entry), "[%llu, %llu] %s", static_cast<unsigned long long>(line),
                  static_cast<unsigned long long>(column), description);
    script->m_host->ReportMessage(kLevelCompileError, source != nullptr ? source : script->m_name, entry);
    script->m_compileErrorLine = line;
}

// A call record is the callable, an array whose element 0 is the count, then that many values, the
// this-object first. With index 10 and top 13, the callable is in slot 10, the array in 11, this
// in 12 and one argument in 13. The count 2 just fits the limit 13 - 11, slots 12 and 13 are
// copied for the call, and index moves to 14, past the top. The caller clears whatever is left
// above top.
bool CSquirrelScript::RunQueuedRecord(i64* index, i64 top)
{
    sq_push(m_vm, *index);
    const SQObjectType type = sq_gettype(m_vm, -1);
    // A generator record is a single slot without a count or arguments, so index moves by one.
    if (type == OT_GENERATOR)
    {
        *index += 1;
        return SQ_SUCCEEDED(sq_resume(m_vm, SQFalse, SQTrue));
    }
    if (!IsCallable(type) || *index + 1 > top || sq_gettype(m_vm, *index + 1) != OT_ARRAY)
        return false;
    sq_pushinteger(m_vm, 0);
    if (SQ_FAILED(sq_get(m_vm, *index + 1)) || sq_gettype(m_vm, -1) != OT_INTEGER)
        return false;
    SQInteger count = 0;
    (void)sq_getinteger(m_vm, -1, &count);
    // With the count gone, the copied callable is on top again, directly below the arguments
    // pushed next, as sq_call needs.
    sq_poptop(m_vm);
    // The record must hold at least the this-object and lie wholly below the top noted before it.
    if (count < 1 || count > top - (*index + 1))
        return false;
    for (SQInteger i = 0; i < count; ++i)
        sq_push(m_vm, *index + 2 + i);
    const bool ok = SQ_SUCCEEDED(sq_call(m_vm, count, SQFalse, SQTrue));
    *index += count + 2;
    return ok;
}

void CSquirrelScript::RunQueuedCalls()
{
    // A suspended main step still needs the top noted when it began, so both values are put back
    // after the queued calls have used them.
    const i64 savedTopBefore = m_savedTop;
    const u64 savedLocation = m_location;
    i64 index = m_pendingBase;
    for (;;)
    {
        m_savedTop = sq_gettop(m_vm);
        m_location = 0;
        const i64 top = m_savedTop;
        if (index > top)
            break;
        const bool ok = RunQueuedRecord(&index, top);
        sq_settop(m_vm, top);
        if (!ok)
            break;
    }
    // Drops the records that ran and, after a failure, those that did not. With the base at 10,
    // the stack ends at 9.
    sq_settop(m_vm, m_pendingBase - 1);
    m_savedTop = savedTopBefore;
    m_location = savedLocation;
    m_pendingBase = -1;
}

bool CSquirrelScript::Run()
{
    SSquirrelAllocatorScope heap;
    if (m_state == kStateNotMade)
    {
        // The message is logged once: later runs find state 3 and are refused silently.
        m_state = kStateDataError;
        ReportError("invalid script");
    }
    if (m_state < kStateReady)
        return false;
    m_state = kStateRunning;
    // A counter rather than a flag, so the end of a nested run does not make the outer one look
    // finished.
    m_runDepth += 1;
    const u64 start = GetTimeMicroseconds();
    // A failed queued call does not stop the main step or change the result of Run, though its
    // time counts in the mean.
    if (m_pendingBase != -1)
        RunQueuedCalls();

    bool ok = false;
    if (sq_getvmstate(m_vm) == SQ_VMSTATE_SUSPENDED)
    {
        // The saved top is not noted again here: the one from the start of the main step is used
        // when it finally ends.
        ok = SQ_SUCCEEDED(sq_wakeupvm(m_vm, SQFalse, SQFalse, SQTrue, SQFalse));
    }
    else
    {
        m_savedTop = sq_gettop(m_vm);
        m_location = 0;
        // sq_call expects the function first and then its parameters; the 1 counts self as the
        // this-object.
        PushExe();
        PushSelf();
        ok = SQ_SUCCEEDED(sq_call(m_vm, 1, SQFalse, SQTrue));
    }
    if (!ok)
    {
        m_state = kStateRunFailed;
    }
    else if (sq_getvmstate(m_vm) == SQ_VMSTATE_SUSPENDED)
    {
        // A suspended step also reports success, so the VM state tells it from a finished one. Its
        // stack is left alone, because the step resumes on it.
        m_state = kStateSuspended;
    }
    else
    {
        sq_settop(m_vm, m_savedTop);
        m_state = kStateFinished;
    }
    m_runDepth -= 1;
    m_runCount += 1;
    m_lastRunAt = GetTimeMicroseconds();
    const u64 elapsed = m_lastRunAt - start;
    // Each run weighs one tenth. From 0, a run of 1000 gives 100 and a following one of 2000 gives
    // 200 + 90 = 290, so the mean starts low and climbs over the first runs.
    m_meanRunTime = static_cast<u64>(0.1 * static_cast<double>(elapsed) + 0.9 * static_cast<double>(m_meanRunTime));
    return ok;
}

bool CSquirrelScript::Queue()
{
    return m_host != nullptr && m_host->QueueScript(m_nameSymbol);
}

void CSquirrelScript::CheckLeaks()
{
    SSquirrelAllocatorScope heap;
    if (m_vm == nullptr)
        return;
    const SQInteger top = sq_gettop(m_vm);
    sq_pushroottable(m_vm);
    sq_pushstring(m_vm, "leaks", -1);
    if (SQ_FAILED(sq_get(m_vm, -2)))
    {
        sq_settop(m_vm, top);
        return;
    }
    // Absolute slots stay valid while keys and values are pushed above them.
    const SQInteger leaks = sq_gettop(m_vm);
    // The result is null rather than an array when nothing unreachable was found, hence the type
    // check.
    if (SQ_SUCCEEDED(sq_resurrectunreachable(m_vm)) && sq_gettype(m_vm, -1) == OT_ARRAY)
    {
        const SQInteger found = sq_gettop(m_vm);
        const SQInteger size = sq_getsize(m_vm, found);
        for (SQInteger i = 0; i < size; ++i)
        {
            // sq_get replaces this key with the element, and sq_arrayappend then takes the element
            // off. Once in `leaks` an object is reachable again, so a later check does not report
            // it while it stays there.
            sq_pushinteger(m_vm, i);
            if (SQ_FAILED(sq_get(m_vm, found)))
                continue;
            if (m_host != nullptr)
                m_host->ReportMessage(kLevelLeak, "leak", "item added to global.leaks table");
            (void)sq_arrayappend(m_vm, leaks);
        }
    }
    sq_settop(m_vm, top);
}

void CSquirrelScript::RegisterStdLib()
{
    SSquirrelAllocatorScope heap;
    if (m_state < kStateReady)
        return;
    const SQInteger top = sq_gettop(m_vm);
    // The library functions register into the table on top of the stack. Threads share this root,
    // so one script's call serves them all.
    sq_pushroottable(m_vm);
    (void)sqstd_register_bloblib(m_vm);
    (void)sqstd_register_iolib(m_vm);
    (void)sqstd_register_systemlib(m_vm);
    (void)sqstd_register_mathlib(m_vm);
    (void)sqstd_register_stringlib(m_vm);
    sq_settop(m_vm, top);
}
} // namespace NZyrEngine
