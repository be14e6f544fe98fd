#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "squirrel/squirrel.h"

#include <string>

struct json_t;

namespace NZyrEngine
{
class CJson;
class CSquirrelHost;
class CString;

// One script program: the text of a ".nut" file (or of a buffer), compiled once into a VM and run step by step
// by the host. The host's first script ("global") owns the real VM; every other script is a thread of it, so all
// share one root table while each keeps its own stack and its own self table, in which its top-level code runs
// and whose member `global` is the root. Script errors never throw: they become host log entries and a run state.
// Every operation makes the Squirrel Fast Heap the thread's current allocator for its duration.
class CSquirrelScript
{
public:
    // Run states.
    static constexpr i32 kStateNotMade = 0;
    static constexpr i32 kStateCompileFailed = 1;
    static constexpr i32 kStateRunFailed = 2;
    static constexpr i32 kStateDataError = 3;
    static constexpr i32 kStateReady = 4;
    static constexpr i32 kStateSuspended = 5;
    static constexpr i32 kStateRunning = 6;
    static constexpr i32 kStateFinished = 7;

    // Flags.
    static constexpr u64 kFlagThread = 0x1;
    static constexpr u64 kFlagDebugger = 0x2;
    static constexpr u64 kFlagsAtConstruction = 0x38;
    static constexpr u64 kFlagWatch = 0x80;
    static constexpr u64 kFlagReloadAndQueue = 0x100;
    static constexpr u64 kFlagReleaseHoldOnReload = 0x200;

    // Log levels of the host's message log.
    static constexpr i32 kLevelPrint = 0;
    static constexpr i32 kLevelRuntimeError = 1;
    static constexpr i32 kLevelCompileError = 2;
    static constexpr i32 kLevelDataError = 3;
    static constexpr i32 kLevelLeak = 4;

    // A script from the file "<data root>|<file>.nut"; an unreadable file logs "failed to load: %s" and
    // becomes a ready empty program.
    CSquirrelScript(CSquirrelHost* host, const char* name, const char* file, CSquirrelScript* parent,
                    i64 stackSize);
    // A script from length bytes of text.
    CSquirrelScript(CSquirrelHost* host, const char* buffer, u64 length, const char* name, CSquirrelScript* parent,
                    i64 stackSize);
    // A thread leaves the root tables `scripts` and `threads`; a script with its own VM closes it.
    ~CSquirrelScript();
    CSquirrelScript(const CSquirrelScript&) = delete;
    CSquirrelScript& operator=(const CSquirrelScript&) = delete;

    // One run: the queued calls, then the main step (or the resume of a suspended one). True when the main
    // step succeeded; scripts in states 0 to 3 are refused.
    bool Run();
    // Asks the host to queue this script by its name symbol.
    bool Queue();
    // Moves objects found unreachable into root `leaks`, one level-4 log entry each.
    void CheckLeaks();
    // Registers the blob, I/O, system, math and string libraries in the root; nothing below state 4.
    void RegisterStdLib();
    // Creates the self table's member `global` (the root table); false on failure.
    bool AddSelfGlobal();
    // Pushes the self table (exactly one value): the one made with the script and listed under root
    // `scripts`, null when the script got none. Hosts push it before every call of a script function: inline.
    void PushSelf() { sq_pushobject(m_vm, m_selfRef); }
    // Pushes the compiled main function bound to the self table (exactly one value, null when none).
    void PushExe();

    // Writes a level-3 entry (the script name as header) and applies the error rule.
    void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The error rule: state := 3 unless the state is 1, 2 or 3.
    void ApplyErrorRule();

    CSquirrelHost* GetHost() const { return m_host; }
    const char* GetName() const { return m_name; }
    const char* GetFile() const { return m_file; }
    HSQUIRRELVM GetVm() const { return m_vm; }
    i32 GetState() const { return m_state; }
    // True from the start of Run to its end, whatever the state says meanwhile (a data error met during the run
    // changes the state, not the fact that the VM is in use below).
    bool IsRunning() const { return m_runDepth > 0; }
    void SetState(i32 state) { m_state = state; }
    i32 GetQueue() const { return m_queue; }
    void SetQueue(i32 queue) { m_queue = queue; }
    u64 GetFlags() const { return m_flags; }
    void SetFlags(u64 flags) { m_flags = flags; }
    CSymbol64 GetNameSymbol() const { return m_nameSymbol; }
    i64 GetCompileErrorLine() const { return m_compileErrorLine; }
    // A second symbol kept for the game; the empty symbol.
    CSymbol64 GetSecondSymbol() const { return m_secondSymbol; }
    // Last-write time of the file when loaded (100-ns ticks), 0 for buffer scripts.
    u64 GetFileTime() const { return m_fileTime; }
    u64 GetRunCount() const { return m_runCount; }
    // Smoothed wall time of a run in microseconds.
    u64 GetMeanRunTime() const { return m_meanRunTime; }
    // Bytes carried over a hot reload.
    std::string& GetSavedBlob() { return m_savedBlob; }
    // Stack index of the first queued call record, -1 when none.
    i64 GetPendingBase() const { return m_pendingBase; }
    void SetPendingBase(i64 base) { m_pendingBase = base; }
    // Parameters of the call record being built.
    i64 GetPendingCount() const { return m_pendingCount; }
    void SetPendingCount(i64 count) { m_pendingCount = count; }

    // Value type codes of the data tree.
    static constexpr i32 kTypeNone = 0;
    static constexpr i32 kTypeString = 1;
    static constexpr i32 kTypeInteger = 2;
    static constexpr i32 kTypeReal = 3;
    static constexpr i32 kTypeBool = 4;
    static constexpr i32 kTypeArray = 5;
    static constexpr i32 kTypeTable = 6;
    static constexpr i32 kTypeUserData = 32000;
    static constexpr i32 kTypeUserPointer = 32001;
    static constexpr i32 kTypeNativeClosure = 32002;
    static constexpr i32 kTypeInstance = 32003;
    // Characters a script name may have, the NUL not counted.
    static constexpr u64 kMaxNameLength = 511;
    // Largest array index a path may name; bigger ones are refused rather than grown to.
    static constexpr u64 kMaxArrayIndex = (1ull << 24) - 1;
    // Deepest nesting the JSON copies follow.
    static constexpr u32 kMaxCopyDepth = 64;

    // Data tree paths: elements joined by '|', array elements "[i]", "#n" for the integer key n, "$n" for
    // argument n of the current native call; resolved from the self table, whose `global` is the root. Readers
    // return the default when the path does not resolve or holds another type; the report flag silences the
    // resolution messages only (type errors are always logged). Every message is a level-3 entry plus the error
    // rule. The VM stack is restored by every public accessor.
    bool GetBool(const char* path, bool def, bool report);
    i64 GetInteger(const char* path, i64 def, bool report);
    // A real (32-bit in the VM) widened; an integer is refused.
    f64 GetReal(const char* path, f64 def, bool report);
    f32 GetFloat(const char* path, f32 def, bool report);
    // The VM's own text, valid while the value lives.
    const char* GetString(const char* path, const char* def, bool report);
    void* GetUserPointer(const char* path, void* def, bool report);
    // A string's symbol or an integer taken as a symbol; else the default.
    CSymbol64 GetSymbol(const char* path, CSymbol64 def, bool report);
    // The sound layer's 32-bit symbol of the string at path; the default for anything else (integers too).
    u32 GetSoundSymbol(const char* path, u32 def, bool report);
    // The type code at path (0 when it does not resolve; 6 for the empty path).
    i32 GetType(const char* path);
    // Elements of the table, instance or array at path; 0 otherwise.
    u64 GetSize(const char* path);
    // The bytes of the blob at path and their count; null and 0 when it is no blob.
    void* GetBlob(const char* path, u64* size, bool report);

    // Writers create the containers on the way and the leaf; an existing value keeps its type unless it is null
    // (or a kind without a type code); SetNull replaces anything. False, with messages, when nothing was written.
    bool SetNull(const char* path);
    bool SetString(const char* path, const char* value);
    bool SetInteger(const char* path, i64 value);
    // Narrowed to 32 bits.
    bool SetReal(const char* path, f64 value);
    bool SetFloat(const char* path, f32 value);
    bool SetBool(const char* path, bool value);
    bool SetSymbol(const char* path, CSymbol64 value);
    // Binds a native closure of function at path.
    bool SetNativeFunction(const char* path, SQFUNCTION function);
    // Calls the class at classPath with self as its one parameter and stores the instance at targetPath.
    bool InstantiateClass(const char* targetPath, const char* classPath);
    // First half of every writer: pushes the receiving container and the leaf key; false after its messages.
    bool PrepareSet(const char* path, i32 kind);
    // Second half: container[key] := the value on top.
    bool CommitSet(const char* path);

    // Deletes a member, sets an array element to null (arrays keep their length), or empties self (keeping
    // `global`) for the empty path.
    bool Delete(const char* path);
    // Copies the JSON value at jsonPath to scriptPath; member names are taken as literal keys ("#n" gives the
    // integer key n); names that do not fit a path element, and nesting deeper than kMaxCopyDepth, are refused.
    // A whole argument ("$n") is filled in place when it is a table (for an object) or an array (for an array).
    void CopyFromJson(const CJson& json, const char* jsonPath, const char* scriptPath);
    // CopyFromJson of a parsed text, comments stripped when asked.
    void CopyFromJsonText(const char* text, const char* jsonPath, const char* scriptPath, bool stripComments);
    // Copies the script value at scriptPath into the JSON document at jsonPath; integer keys become "#n"; strings
    // that are not UTF-8 text, reals that are not finite and members whose names are not UTF-8 text, do not fit a
    // path element or hold a NUL, inside containers, are left out with a message.
    void CopyToJson(CJson* json, const char* scriptPath, const char* jsonPath);
    // CopyToJson into a fresh document dumped as text.
    void CopyToJsonText(CString* out, const char* scriptPath, const char* jsonPath);
    // Pushes the value of an expression (null after a compile or run error); returns 1, the pushed count.
    SQInteger Eval(const char* text);
    // Compile-time constants: only programs compiled afterwards see them.
    bool SetConstInteger(const char* name, i64 value);
    bool SetConstFloat(const char* name, f32 value);
    bool SetConstString(const char* name, const char* value);

    // Native calls. Argument n (from 1) is stack slot n + 1; slot 1 is the call's this-object. Positional
    // readers never log: a missing or mistyped argument gives the default.
    bool GetArgBool(i64 n, bool def);
    // An integer, or a real truncated toward zero. Natives read their arguments at every call, so an integer is
    // read here, inline; other types take GetStackNumber.
    i64 GetArgInteger(i64 n, i64 def) { return GetStackInteger(n + 1, def); }
    // A real, or an integer converted.
    f32 GetArgFloat(i64 n, f32 def);
    // The VM's own text, valid while the value lives.
    const char* GetArgString(i64 n, const char* def);
    // A string's symbol, or a number taken as a symbol; the empty symbol otherwise.
    CSymbol64 GetArgSymbol(i64 n);
    // Fills values[0 .. count) from an array argument; elements that do not read keep the caller's values.
    void GetArgFloatArray(i64 n, u64 count, f32* values);
    void GetArgIntArray(i64 n, u64 count, i32* values);
    void GetArgInt64Array(i64 n, u64 count, i64* values);
    i64 GetStackInteger(i64 slot, i64 def)
    {
        HSQOBJECT value;
        if (slot >= 1 && SQ_SUCCEEDED(sq_getstackobj(m_vm, slot, &value)) && value._type == OT_INTEGER)
            return static_cast<i64>(value._bits);
        return GetStackNumber(slot, def);
    }
    // The general reader behind GetStackInteger: an integer, a real truncated toward zero, def otherwise.
    i64 GetStackNumber(i64 slot, i64 def);
    f64 GetStackReal(i64 slot, f64 def);
    CSymbol64 GetStackSymbol(i64 slot);
    void GetStackFloatArray(i64 slot, u64 count, f32* values);
    void GetStackIntArray(i64 slot, u64 count, i32* values);
    void GetStackInt64Array(i64 slot, u64 count, i64* values);
    // Result pushers: each pushes one value and returns 1, a native's result count. An integer result is pushed
    // here, inline, as natives give one at every call.
    SQInteger ReturnBool(bool value);
    SQInteger ReturnInteger(i64 value)
    {
        sq_pushinteger(m_vm, value);
        return 1;
    }
    SQInteger ReturnFloat(f32 value);
    SQInteger ReturnString(const char* text);
    void PushBool(bool value);
    void PushInteger(i64 value) { sq_pushinteger(m_vm, value); }
    void PushFloat(f32 value);
    void PushString(const char* text);
    void PushUserPointer(void* pointer);
    // Starts a queued call of the function (closure, native, class or generator) at functionPath on the value
    // at thisPath (a table or instance); false, with the stack unchanged, when either does not fit.
    bool BeginCallOn(const char* functionPath, const char* thisPath, bool report);
    // BeginCallOn with self as this-object.
    bool BeginCall(const char* functionPath, bool report);
    // Writes four reals to elements 0 to 3 of array argument n ("$n[0]" .. "$n[3]"), growing it as writers do.
    void SetArgReal4(i64 n, f32 a, f32 b, f32 c, f32 d);
    // Counts the value just pushed as the next argument of the call being built.
    void AddCallArgument();

    // With self on the top, pushes the value at path; false (messages when report) when it does not resolve.
    bool PushPath(const char* path, bool report);
    // PushPath leaving only the value in self's place; self popped on failure.
    bool PushPathValue(const char* path, bool report);
    // The type code of a library type.
    static i32 TypeCodeOf(SQObjectType type);

    // The script a VM (or thread) belongs to, null when none. Natives start with it at every call: inline.
    static CSquirrelScript* FromVm(HSQUIRRELVM vm)
    {
        return vm != nullptr ? static_cast<CSquirrelScript*>(sq_getforeignptr(vm)) : nullptr;
    }

    // Hooks shared by every thread of a VM; each finds its script through the calling VM's foreign pointer.
    static void OnPrint(HSQUIRRELVM vm, const SQChar* format, ...);
    static void OnError(HSQUIRRELVM vm, const SQChar* format, ...);
    static void OnCompileError(HSQUIRRELVM vm, const SQChar* description, const SQChar* source, SQInteger line,
                               SQInteger column);

private:
    bool PushArgPath(const char* path, bool report);
    bool WalkPath(const char* rest, const char* parentName, bool report);
    // Parses one path step at *p against the container on top of the stack: "[n]" into index (isIndex true) or a
    // key into key; refuses a container of the wrong kind or a malformed step (reported when report is set).
    bool ParsePathStep(const char** p, const char* containerName, bool report, bool* isIndex, u64* index,
                       char (&key)[1024]);
    bool GetMember(const char* parentName, const char* key, bool report);
    bool PushKey(const char* key);
    bool ResolvePathHead(const char* path, char (&name)[1024], const char** rest);
    bool ResolveParent(const char* path, char (&leafKey)[1024], u64* leafIndex, bool* leafIsIndex);
    bool EnsureContainer(const char* parentName, const char* key, u64 index, bool inArray, bool wantArray);
    bool PrepareLeaf(const char* path, const char* leafKey, u64 leafIndex, bool leafIsIndex, i32 kind);
    bool CommitConst(const char* name);
    void CopyFromJsonAt(const CJson& json, const char* jsonPath, const char* scriptPath, u32 depth);
    void CopyToJsonAt(CJson* json, const char* scriptPath, const char* jsonPath, u32 depth);
    // Reads an element slot of the array in slot with read(elementSlot, out) into values[0 .. count).
    template <class T, class TRead> void ReadStackArray(i64 slot, u64 count, T* values, TRead read);
    // With the container on the top, stores every element or member of a JSON value in it.
    void FillFromJson(const json_t* value, const char* where, u32 depth);
    // Stores one JSON value under a literal key (or an index) of the container on the top.
    void StoreJsonChild(const json_t* child, const char* key, u64 index, bool isIndex, const char* where, u32 depth);
    // With a script container on the top, writes its elements or members into a JSON container.
    void FillJson(json_t* target, u32 depth, const void* const* path);
    template <class TRead> bool ReadTyped(const char* path, bool report, SQObjectType wanted, const char* expected,
                                          TRead read);
    void InitFields(CSquirrelHost* host, const char* name);
    // Drops the references to self and exe; before the VM goes.
    void ReleaseEntryReferences();
    void CreateVm(CSquirrelScript* parent, i64 stackSize);
    // Makes the queued call records from pending base up; a failing record drops the rest.
    void RunQueuedCalls();
    // One queued record at index below top T: pushes and calls it; false on failure, else the next index.
    bool RunQueuedRecord(i64* index, i64 top);

    CSquirrelHost* m_host = nullptr;
    char m_name[kMaxNameLength + 1] = {};
    char m_file[512] = {};
    std::string m_source;
    CSquirrelScript* m_parent = nullptr;
    HSQUIRRELVM m_vm = nullptr;
    // Self and exe, referenced from their making to the script's end.
    HSQOBJECT m_selfRef;
    HSQOBJECT m_exeRef;
    // The thread of a thread script, referenced from its making to the script's end.
    HSQOBJECT m_threadRef;
    i32 m_state = kStateNotMade;
    // Runs of this script on the C stack (a run may nest another through the host).
    i32 m_runDepth = 0;
    i32 m_queue = 1;
    u64 m_flags = kFlagsAtConstruction;
    i64 m_pendingBase = -1;
    i64 m_pendingCount = 0;
    i64 m_savedTop = 0;
    CSymbol64 m_nameSymbol;
    u64 m_location = 0;
    CSymbol64 m_secondSymbol;
    i64 m_compileErrorLine = -1;
    u64 m_fileTime = 0;
    u64 m_createdAt = 0;
    u64 m_lastRunAt = 0;
    u64 m_runCount = 0;
    u64 m_meanRunTime = 0;
    std::string m_savedBlob;
    // While set, keys are taken literally: only a well-formed "#n" becomes an integer key.
    bool m_literalKeys = false;
};
} // namespace NZyrEngine
