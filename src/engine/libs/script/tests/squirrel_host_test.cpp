/*
 * Drives the script host through its public calls and judges it by what it leaves behind. A
 * typical test loads a program from text, queues it by hashed name, runs one pass with Update,
 * then reads the message log and the script's state. Printed text doubles as the execution trace:
 * scripts print short marks, and the joined string shows what ran and in which order. Natives
 * registered in the root table let a running script call back into the host, and some tests lay
 * out call records on a script's stack by hand. The fixture builds a new heap and host around each
 * test, so no script or log entry carries over.
 */
#include "containers/symbol64.h"
#include "memory/fast_allocator.h"
#include "os/path_db.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// FindScript and QueueScript take the hash of a name, not its text, so the string given here has
// to be exactly the one the script was loaded under.
CSymbol64 Sym(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}

// A heap, a host over a fresh temporary data folder, and helpers that write scripts and read the log.
class SquirrelHostTest : public ::testing::Test
{
protected:
    // The heap has to exist before the host, because loading scripts takes memory from it. A
    // failed ASSERT here skips the test body, but GoogleTest still calls TearDown, which therefore
    // has to cope with a host that was not created.
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char folder[] = "/tmp/zyr_sqhost_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = new CSquirrelHost(m_folder.c_str(), 0);
    }
    void TearDown() override
    {
        // The host goes first: its scripts live in the fast heap, and shutting that down before
        // them would leave the destructor working on released memory. Deleting a null host, after
        // a failed SetUp, does nothing.
        delete m_host;
        ShutdownSquirrelFastHeap();
        std::string command = "rm -rf " + m_folder;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Puts a program where LoadScript looks for it: the file name is given without its extension,
    // so "clock" becomes clock.nut in the temporary folder.
    void WriteScript(const char* file, const char* text)
    {
        std::string path = m_folder + "/" + file + ".nut";
        FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs(text, out);
        std::fclose(out);
    }
    bool LoadText(const char* name, const char* text, i32 queue = 1)
    {
        // The size is the length of the text without its terminating NUL.
        return m_host->LoadScriptFromBuffer(name, text, std::string(text).size(), queue);
    }
    // The texts of the log entries of one level, oldest first.
    std::vector<std::string> Entries(i32 level)
    {
        // The log is a set of parallel arrays: element i of "type" is the level of the message
        // whose text is element i of "out". Reading both with one index is right only while the
        // arrays stay equally long, which other tests check.
        std::vector<std::string> out;
        const CJson& log = m_host->GetMessageLog();
        const u64 count = log.GetCount("out");
        for (u64 i = 0; i < count; ++i)
        {
            char path[64];
            std::snprintf(path, sizeof(path), "type[%llu]", static_cast<unsigned long long>(i));
            // The default -1 is not a level the tests ask for, so an index without a type is
            // skipped.
            if (log.GetInt(path, -1) != level)
                continue;
            std::snprintf(path, sizeof(path), "out[%llu]", static_cast<unsigned long long>(i));
            out.push_back(log.GetString(path, ""));
        }
        return out;
    }
    std::string Printed()
    {
        // Joins the printed texts without separators, so the result shows order but not where one
        // print ended: "ab" may be one message or two.
        std::string all;
        for (const std::string& text : Entries(CSquirrelScript::kLevelPrint))
            all += text;
        return all;
    }
    // The second argument of FindScript lets the search include inactive scripts, so a script that
    // failed still reports its state. The result -1 means that no script has this name.
    i32 StateOf(const char* name)
    {
        CSquirrelScript* script = m_host->FindScript(Sym(name), true);
        return script != nullptr ? script->GetState() : -1;
    }

    std::string m_folder;
    // Stays null until SetUp gets past the folder and heap checks, which keeps the delete in
    // TearDown valid after an early failure.
    CSquirrelHost* m_host = nullptr;
};

TEST_F(SquirrelHostTest, HeapReservesOneBlockAndHostStartsWithItsFlagsAndConstants)
{
    // Both figures are exact, so a change to the heap's bin layout or to the flags of a fresh host
    // shows up here and has to be made on purpose.
    EXPECT_EQ(GetSquirrelFastHeap()->GetBinsBlockSize(), 38502568u);
    EXPECT_EQ(m_host->GetFlags(), 0x187E00u);
    const u64 usedBefore = GetSquirrelFastHeap()->GetUsedBytes();
    // The names stand unquoted in the program and print as values, so the host must have defined
    // them before this text is compiled. The first prints as 4294967295, which is 2^32 - 1, and
    // not as -1, because script integers are 64 bits wide. The real prints with six significant
    // digits.
    ASSERT_TRUE(LoadText("consts", "print(kinvalidtcppeer + \" \" + kplatform + \" \" + kpi + \" \" + kneverindex)"));
    EXPECT_GT(GetSquirrelFastHeap()->GetUsedBytes(), usedBefore);
    ASSERT_TRUE(m_host->QueueScript(Sym("consts")));
    m_host->Update(0.016f);
    EXPECT_EQ(Printed(), "4294967295 win 3.14159 -1");
    EXPECT_EQ(StateOf("consts"), CSquirrelScript::kStateFinished);
}

TEST_F(SquirrelHostTest, MissingFileLogsAndRunsAsAnEmptyProgram)
{
    // A missing file does not make the load fail: the call returns true, one data error is logged,
    // and the script stands ready with nothing to do.
    ASSERT_TRUE(m_host->LoadScript("gone", "missing", 1));
    const std::vector<std::string> errors = Entries(CSquirrelScript::kLevelDataError);
    ASSERT_EQ(errors.size(), 1u);
    char expected[kPathCapacity] = {};
    // The expected text is built with the '|' separator and then normalized in place, so the
    // comparison follows whatever form NormalizePath gives a path.
    std::snprintf(expected, sizeof(expected), "%s|missing.nut", m_folder.c_str());
    NormalizePath(expected);
    EXPECT_EQ(errors[0], std::string("failed to load: ") + expected);
    EXPECT_EQ(StateOf("gone"), CSquirrelScript::kStateReady);
    // The name is taken by the first load even though its file was missing, so a second load under
    // it is refused whatever file it names.
    EXPECT_FALSE(m_host->LoadScript("gone", "other", 1));
    ASSERT_TRUE(m_host->QueueScript(Sym("gone")));
    m_host->Update(0.016f);
    EXPECT_EQ(StateOf("gone"), CSquirrelScript::kStateFinished);
}

TEST_F(SquirrelHostTest, FileScriptSeesElapsedTimeAndItsSelfTable)
{
    // The slot x is created in the script's own table, so this.x finds it. The bare name elapseds
    // is not defined by the script and resolves to the same value as global.elapseds.
    WriteScript("clock", "x <- 1; print(elapseds + \" \" + (global.elapseds == elapseds) + \" \" + this.x)");
    ASSERT_TRUE(m_host->LoadAndQueueScript("clock", "clock", 1));
    // The step is added to the elapsed time before the scripts run: on a fresh host a step of 0.5
    // already prints as 0.5 in the same pass.
    m_host->Update(0.5f);
    EXPECT_EQ(Printed(), "0.5 true 1");
    EXPECT_NE(m_host->FindScript(Sym("clock"), false)->GetFileTime(), 0u);
}

TEST_F(SquirrelHostTest, SyntaxErrorGivesOneCompilerEntryAndCompileFailedState)
{
    // Loading reports success even when the text does not compile. The failure shows in the
    // script's state and the log, and later in the refusal to queue it.
    ASSERT_TRUE(LoadText("broken", "local a = ;"));
    const std::vector<std::string> errors = Entries(CSquirrelScript::kLevelCompileError);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this is a "starts with"
    // test: the message opens with line number 1.
    EXPECT_EQ(errors[0].rfind("[1, ", 0), 0u) << errors[0];
    EXPECT_EQ(StateOf("broken"), CSquirrelScript::kStateCompileFailed);
    EXPECT_EQ(m_host->FindScript(Sym("broken"), true)->GetCompileErrorLine(), 1);
    EXPECT_FALSE(m_host->QueueScript(Sym("broken")));
}

// A script is found by the name it was loaded under; a name that does not fit the script is refused, never cut
// (a cut name would file the script where its own name cannot reach it, over any script of the shorter name).
TEST_F(SquirrelHostTest, ScriptNamesThatDoNotFitAreRefused)
{
    // The limit itself is still allowed: a name of exactly kMaxNameLength characters loads, and
    // one more character is refused.
    const std::string fits(CSquirrelScript::kMaxNameLength, 'n');
    const std::string tooLong = fits + "x";
    ASSERT_TRUE(LoadText(fits.c_str(), "print(\"a\");"));
    EXPECT_NE(m_host->FindScript(Sym(fits.c_str()), true), nullptr);
    EXPECT_FALSE(LoadText(tooLong.c_str(), "print(\"b\");"));
    EXPECT_EQ(m_host->FindScript(Sym(tooLong.c_str()), true), nullptr);
    // If the long name had been cut to the limit, it would now equal the short one and could have
    // replaced that script. The output "a" further down confirms that the first program is still
    // the one that runs.
    EXPECT_EQ(std::string(m_host->FindScript(Sym(fits.c_str()), true)->GetName()), fits);
    ASSERT_TRUE(m_host->QueueScript(Sym(fits.c_str())));
    m_host->Update(0.016f);
    EXPECT_EQ(Printed(), "a");
    EXPECT_FALSE(m_host->LoadScriptFromBuffer(nullptr, "", 0, 1));
    EXPECT_FALSE(m_host->LoadScriptFromBuffer("", "", 0, 1));
    EXPECT_FALSE(m_host->LoadScript(tooLong.c_str(), "file", 1));
}

// The root's `threads` and `scripts` tables are data that scripts can change; a script that empties them takes
// no other script's VM away with them, and a thread that a script keeps after its own script is gone leads to
// no script.
TEST_F(SquirrelHostTest, ScriptsThatEmptyTheThreadTablesTakeNoScriptAway)
{
    ASSERT_TRUE(LoadText("victim", "print(\"v\" + (\"n\" in this ? n : 0)); n <- 1;"));
    // The slot kept in the root holds a reference to the victim's thread. It lets the thread
    // object outlive its script, so that the pointer taken at the end can still be asked for its
    // script after the unload.
    ASSERT_TRUE(LoadText("killer", "::kept <- ::threads.victim; ::threads.clear(); ::scripts.clear(); print(\"k\");"));
    ASSERT_TRUE(m_host->QueueScript(Sym("killer")));
    m_host->Update(0.016f);
    for (int round = 0; round < 3; ++round)
    {
        // Churn the heap so that a VM freed under the host would be written over.
        std::string churn = "local a = []; for (local i = 0; i < 2000; ++i) a.append(\"s\" + i + \"_\" + " +
                            std::to_string(round) + ");";
        const std::string name = "churn" + std::to_string(round);
        ASSERT_TRUE(LoadText(name.c_str(), churn.c_str()));
        ASSERT_TRUE(m_host->QueueScript(Sym(name.c_str())));
        // The victim is queued after the churn script of the same round, so it runs once that
        // script has allocated and released its strings.
        ASSERT_TRUE(m_host->QueueScript(Sym("victim")));
        m_host->Update(0.016f);
    }
    // The killer prints k. The victim's first run finds no n and prints v0, then sets n to 1, so
    // the next two rounds print v1 each. A self table lost between rounds would give v0 again.
    EXPECT_EQ(Printed(), "kv0v1v1");
    EXPECT_EQ(StateOf("victim"), CSquirrelScript::kStateFinished);
    HSQUIRRELVM thread = m_host->FindScript(Sym("victim"), true)->GetVm();
    m_host->UnloadScript("victim");
    EXPECT_EQ(CSquirrelScript::FromVm(thread), nullptr);
}

// Scripts print any bytes; the log keeps one entry per message, its header, text and level side by side, also
// for bytes that are not UTF-8 text (shown as '?').
TEST_F(SquirrelHostTest, LogEntriesOfBytesThatAreNotTextStayWhole)
{
    // The doubled backslashes leave the escapes to the script compiler, which reads two hex
    // digits: "a\xffb" is the three bytes a, 0xff, b. The byte 0xc3 opens a two-byte UTF-8
    // sequence that nothing completes. Writing to a member of null ends the script with a runtime
    // error, so the log mixes prints and errors.
    ASSERT_TRUE(LoadText("bytes", "print(\"a\\xffb\"); print(\"\\xc3\"); print(\"ok\"); local t = null; t.x = 1;"));
    ASSERT_TRUE(m_host->QueueScript(Sym("bytes")));
    m_host->Update(0.016f);
    const CJson& log = m_host->GetMessageLog();
    EXPECT_EQ(log.GetCount("header"), log.GetCount("out"));
    EXPECT_EQ(log.GetCount("type"), log.GetCount("out"));
    EXPECT_EQ(Printed(), "a?b?ok");
    EXPECT_FALSE(Entries(CSquirrelScript::kLevelRuntimeError).empty());
    // The header goes through the same replacement as the text: "h\xfe" must come back as "h?".
    // The reference taken above sees this new entry too, since it refers to the host's own log.
    m_host->ReportMessage(CSquirrelScript::kLevelDataError, "h\xfe", "t");
    const u64 last = log.GetCount("out") - 1;
    char path[64];
    std::snprintf(path, sizeof(path), "header[%llu]", static_cast<unsigned long long>(last));
    EXPECT_STREQ(log.GetString(path, "<none>"), "h?");
    EXPECT_EQ(log.GetCount("header"), log.GetCount("out"));
}

// A message sink sees each entry as it is logged, with the log's own header and text (bytes that are not text as
// '?'), until it is taken away.
TEST_F(SquirrelHostTest, TheMessageSinkSeesEachEntryAsLogged)
{
    // This vector is a local and the host lives until TearDown, so the sink has to be removed
    // before the test returns. Otherwise a later message would write through a dangling pointer.
    std::vector<std::string> seen;
    m_host->SetMessageSink(
        [](void* context, i32 level, const char* header, const char* text) {
            // A lambda without captures converts to a plain function pointer, so the vector has to
            // travel through the context argument.
            static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(level) + " " + header + " " +
                                                                       text);
        },
        &seen);
    ASSERT_TRUE(LoadText("talker", "print(\"a\\xffb\"); local t = null; t.x = 1;"));
    ASSERT_TRUE(m_host->QueueScript(Sym("talker")));
    m_host->Update(0.016f);
    ASSERT_GE(seen.size(), 2u);
    // A print has level 0 and carries the script's name as its header.
    EXPECT_EQ(seen[0], "0 talker a?b");
    EXPECT_EQ(seen[1].rfind(std::to_string(CSquirrelScript::kLevelRuntimeError) + " ", 0), 0u) << seen[1];
    EXPECT_EQ(seen.size(), m_host->GetMessageLog().GetCount("out"));
    m_host->SetMessageSink(nullptr, nullptr);
    m_host->ReportMessage(CSquirrelScript::kLevelDataError, "h", "t");
    // The message sent after the sink was removed reaches the log but not the vector, which leaves
    // the log exactly one entry ahead.
    EXPECT_EQ(seen.size() + 1, m_host->GetMessageLog().GetCount("out"));
}

TEST_F(SquirrelHostTest, RuntimeErrorLogsAndMovesTheScriptToInactive)
{
    ASSERT_TRUE(LoadText("fails", "print(\"a\"); local t = null; t.x = 1;"));
    ASSERT_TRUE(m_host->QueueScript(Sym("fails")));
    m_host->Update(0.016f);
    EXPECT_EQ(StateOf("fails"), CSquirrelScript::kStateRunFailed);
    EXPECT_FALSE(Entries(CSquirrelScript::kLevelRuntimeError).empty());
    // The failed script has left the active set: a search without inactive scripts does not find
    // it, while StateOf, which includes them, does. It also cannot be queued again.
    EXPECT_EQ(m_host->FindScript(Sym("fails"), false), nullptr);
    EXPECT_FALSE(m_host->QueueScript(Sym("fails")));
}

TEST_F(SquirrelHostTest, SuspendedScriptResumesAfterTheExplicitEntriesOfItsQueue)
{
    // The first pass stops at suspend after printing a1. In the second pass b, which was queued
    // explicitly, runs first, and a then continues behind it, which gives "a1ba2".
    ASSERT_TRUE(LoadText("a", "print(\"a1\"); suspend(); print(\"a2\");"));
    ASSERT_TRUE(LoadText("b", "print(\"b\");"));
    ASSERT_TRUE(m_host->QueueScript(Sym("a")));
    m_host->Update(0.016f);
    EXPECT_EQ(StateOf("a"), CSquirrelScript::kStateSuspended);
    // Queueing a suspended script outside a pass changes nothing but succeeds.
    EXPECT_TRUE(m_host->QueueScript(Sym("a")));
    ASSERT_TRUE(m_host->QueueScript(Sym("b")));
    m_host->Update(0.016f);
    EXPECT_EQ(Printed(), "a1ba2");
    EXPECT_EQ(StateOf("a"), CSquirrelScript::kStateFinished);
}

TEST_F(SquirrelHostTest, QueuesRunInOrderAndRepeatedEntriesRunEachTime)
{
    ASSERT_TRUE(LoadText("late", "print(\"2\");", 2));
    ASSERT_TRUE(LoadText("odd", "print(\"7\");", 7));
    ASSERT_TRUE(LoadText("mid", "print(\"1\");", 1));
    ASSERT_TRUE(LoadText("early", "print(\"0\");", 0));
    // Queue number comes before queueing order: early is queued fourth but runs first, and late is
    // queued first but runs last. The script loaded with queue 7 prints after queue 0 and ahead of
    // the mid entries, as an entry of queue 1 queued before them would. The whole trace is 0, 7,
    // 1, 1, 1, 2.
    for (const char* name : {"late", "odd", "mid", "early", "mid", "mid"})
        ASSERT_TRUE(m_host->QueueScript(Sym(name)));
    m_host->Update(0.016f);
    EXPECT_EQ(Printed(), "07111" "2");
    // Repeated entries are not merged: three entries in one pass count as three runs.
    EXPECT_EQ(m_host->FindScript(Sym("mid"), false)->GetRunCount(), 3u);
}

// A native that queues the script named by its argument and returns whether the host accepted it.
SQInteger QueueNative(HSQUIRRELVM vm)
{
    // Slot 1 of a native's stack holds the call's `this`, so the first script argument is slot 2.
    // Returning 0 hands null to the script when the argument is not a string.
    const SQChar* name = nullptr;
    if (SQ_FAILED(sq_getstring(vm, 2, &name)))
        return 0;
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    sq_pushbool(vm, script->GetHost()->QueueScript(Sym(name)) ? SQTrue : SQFalse);
    return 1;
}

TEST_F(SquirrelHostTest, QueueingInsideAPassRunsOthersAtOnceButNeverTheRunningScript)
{
    // The slot goes into the root table, where scripts find names that their own table lacks.
    // sq_newslot pops the key and the closure, which leaves the root table for sq_poptop to
    // remove.
    HSQUIRRELVM vm = m_host->GetGlobalScript()->GetVm();
    sq_pushroottable(vm);
    sq_pushstring(vm, "queue", -1);
    sq_newclosure(vm, &QueueNative, 0);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_newslot(vm, -3, SQFalse)));
    sq_poptop(vm);
    ASSERT_TRUE(LoadText("other", "print(\"o\"); print(queue(\"caller\"));"));
    ASSERT_TRUE(LoadText("caller", "print(\"c\"); print(queue(\"other\")); print(queue(\"caller\")); print(\"e\");"));
    ASSERT_TRUE(m_host->QueueScript(Sym("caller")));
    m_host->Update(0.016f);
    // The trace is c, o, false, true, false, e. Queueing other from inside the pass runs it at
    // once, so its o comes before the result of that call. Its attempt to queue caller gives false
    // because caller is still running, then the outer call returns true, and caller's attempt to
    // queue itself gives false.
    EXPECT_EQ(Printed(), "cofalsetruefalsee");
    EXPECT_EQ(StateOf("caller"), CSquirrelScript::kStateFinished);
    EXPECT_EQ(StateOf("other"), CSquirrelScript::kStateFinished);
}

// A native that first reads a path that is not there (a data error of the calling script), then unloads or queues
// the script named by its second argument; returns whether the host accepted the queueing.
SQInteger FailThenNative(HSQUIRRELVM vm)
{
    const SQChar* action = nullptr;
    const SQChar* name = nullptr;
    if (SQ_FAILED(sq_getstring(vm, 2, &action)) || SQ_FAILED(sq_getstring(vm, 3, &name)))
        return 0;
    // The read of the missing path comes first on purpose: the script must already have a data
    // error when the host decides whether it is running.
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    (void)script->GetInteger("no|such|value", 0, true);
    bool accepted = false;
    if (std::string(action) == "unload")
        script->GetHost()->UnloadScript(name);
    else
        accepted = script->GetHost()->QueueScript(Sym(name));
    sq_pushbool(vm, accepted ? SQTrue : SQFalse);
    return 1;
}

// A data error met while a script runs does not make it look idle: it is neither unloaded nor run again
// underneath itself, and it goes on to its end.
TEST_F(SquirrelHostTest, RunningScriptWithADataErrorIsNeitherUnloadedNorRunAgain)
{
    HSQUIRRELVM vm = m_host->GetGlobalScript()->GetVm();
    sq_pushroottable(vm);
    sq_pushstring(vm, "failthen", -1);
    sq_newclosure(vm, &FailThenNative, 0);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_newslot(vm, -3, SQFalse)));
    sq_poptop(vm);
    for (const char* action : {"unload", "queue"})
    {
        SCOPED_TRACE(action);
        const std::string name = std::string("self_") + action;
        // For "unload" the program is print("b"); print(failthen("unload", "self_unload"));
        // print("e"). An answer of false followed by e shows that the script went on after the
        // call. For unload false is simply the initial value, so the refusal itself is checked in
        // the log after the loop.
        const std::string text = std::string("print(\"b\"); print(failthen(\"") + action + "\", \"" + name +
                                 "\")); print(\"e\");";
        ASSERT_TRUE(LoadText(name.c_str(), text.c_str()));
        // The log keeps the output of both rounds, so each round compares only what was printed
        // after this point.
        const u64 printedBefore = Printed().size();
        ASSERT_TRUE(m_host->QueueScript(Sym(name.c_str())));
        m_host->Update(0.016f);
        EXPECT_EQ(Printed().substr(printedBefore), "bfalsee");
        CSquirrelScript* script = m_host->FindScript(Sym(name.c_str()), true);
        ASSERT_NE(script, nullptr);
        EXPECT_EQ(script->GetRunCount(), 1u);
    }
    bool refused = false;
    for (const std::string& entry : Entries(CSquirrelScript::kLevelDataError))
        refused = refused || entry == "cannot unload self_unload while it runs";
    EXPECT_TRUE(refused);
}

// Builds a queued call record on a script's stack: function, [count], then the parameters.
SQInteger PrintArgsNative(HSQUIRRELVM vm)
{
    const SQInteger top = sq_gettop(vm);
    // Slot 1 is the call's `this`, so parameters start at 2. With 10 and 11 pushed the output is
    // "10,11,"; values that are not integers are skipped.
    for (SQInteger i = 2; i <= top; ++i)
    {
        SQInteger value = 0;
        if (SQ_SUCCEEDED(sq_getinteger(vm, i, &value)))
            CSquirrelScript::OnPrint(vm, "%lld,", static_cast<long long>(value));
    }
    return 0;
}

// One hand-built call record. The count stored in it includes the self table as well as the
// parameters, so a sound record with two parameters has a count of 3.
struct SRecordCase
{
    const char* label;
    i64 count;
    i64 pushedArguments;
    bool firstRuns;
};

TEST_F(SquirrelHostTest, QueuedRecordsRunBeforeTheMainStepAndABadRecordDropsTheRest)
{
    // Zero cannot be right, as self alone makes one. In the last case only six slots follow the
    // count array (self, 10, and the four of the second record), so a count of 9 would read past
    // the top of the stack.
    const SRecordCase cases[] = {
        {"two arguments", 3, 2, true},
        {"count zero", 0, 0, false},
        {"count past the top", 9, 1, false},
    };
    int round = 0;
    for (const SRecordCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string name = "rec" + std::to_string(round++);
        ASSERT_TRUE(LoadText(name.c_str(), "print(\"main;\");"));
        CSquirrelScript* script = m_host->FindScript(Sym(name.c_str()), false);
        HSQUIRRELVM vm = script->GetVm();
        const SQInteger top = sq_gettop(vm);
        // The pending base is the slot of the first record's function, one above the current top,
        // so it has to be worked out before anything is pushed.
        script->SetPendingBase(top + 1);
        sq_newclosure(vm, &PrintArgsNative, 0);
        // The count is wrapped in an array of one element and lies between the function and the
        // self table.
        sq_newarray(vm, 0);
        sq_pushinteger(vm, c.count);
        ASSERT_TRUE(SQ_SUCCEEDED(sq_arrayappend(vm, -2)));
        script->PushSelf();
        for (i64 i = 0; i < c.pushedArguments; ++i)
            sq_pushinteger(vm, 10 + i);
        // A second, sound record that a failing first one must drop.
        sq_newclosure(vm, &PrintArgsNative, 0);
        sq_newarray(vm, 0);
        sq_pushinteger(vm, 2);
        ASSERT_TRUE(SQ_SUCCEEDED(sq_arrayappend(vm, -2)));
        script->PushSelf();
        sq_pushinteger(vm, 99);
        const u64 printedBefore = Printed().size();
        ASSERT_TRUE(m_host->QueueScript(Sym(name.c_str())));
        m_host->Update(0.016f);
        const std::string printed = Printed().substr(printedBefore);
        // Good records print 10,11, and 99, before main. When the first record is bad, the second
        // is dropped with it, although it is sound, and the main step runs all the same.
        EXPECT_EQ(printed, c.firstRuns ? "10,11,99,main;" : "main;");
        // Whether the records ran or were dropped, the stack must be back at its old height and
        // the pending base at -1, its value when nothing is pending. Leftover slots would pile up
        // from pass to pass.
        EXPECT_EQ(sq_gettop(vm), top);
        EXPECT_EQ(script->GetPendingBase(), -1);
        EXPECT_EQ(script->GetState(), CSquirrelScript::kStateFinished);
    }
}

TEST_F(SquirrelHostTest, UnloadedScriptStillQueuedIsSkipped)
{
    ASSERT_TRUE(LoadText("x", "print(\"x\");"));
    ASSERT_TRUE(LoadText("y", "print(\"y\");"));
    ASSERT_TRUE(m_host->QueueScript(Sym("x")));
    ASSERT_TRUE(m_host->QueueScript(Sym("y")));
    // Both scripts are already queued when x goes away, so the pass meets an entry whose script no
    // longer exists and has to go on to y.
    m_host->UnloadScript("x");
    m_host->Update(0.016f);
    EXPECT_EQ(Printed(), "y");
    EXPECT_EQ(m_host->FindScript(Sym("x"), true), nullptr);
}

TEST_F(SquirrelHostTest, LeakCheckReportsACycleOnceAndKeepsItAlive)
{
    // The two tables refer to each other, so their reference counts stay above zero after the
    // locals are gone, and reference counting alone cannot release them.
    ASSERT_TRUE(LoadText("leaky", "local a = {}; local b = { other = a }; a.other <- b;"));
    ASSERT_TRUE(m_host->QueueScript(Sym("leaky")));
    m_host->Update(0.016f);
    m_host->GetGlobalScript()->CheckLeaks();
    const u64 first = Entries(CSquirrelScript::kLevelLeak).size();
    EXPECT_GE(first, 2u);
    // Nothing new leaked between the two checks, so the second must add no entry. The objects
    // found by the first are now held by the table that its message names.
    m_host->GetGlobalScript()->CheckLeaks();
    EXPECT_EQ(Entries(CSquirrelScript::kLevelLeak).size(), first);
    EXPECT_EQ(Entries(CSquirrelScript::kLevelLeak)[0], "item added to global.leaks table");
}

TEST_F(SquirrelHostTest, BringToFrontFollowsLevelAndSettings)
{
    struct SCase
    {
        u64 settings;
        i32 level;
        bool raised;
    };
    // An error raises the window under the error setting and a plain message under the log
    // setting. The last case has both settings but lacks kFlagUserInterface, and then nothing is
    // raised.
    const SCase cases[] = {
        {CSquirrelHost::kFlagUserInterface | CSquirrelHost::kFlagToFrontOnError, 1, true},
        {CSquirrelHost::kFlagUserInterface | CSquirrelHost::kFlagToFrontOnError, 0, false},
        {CSquirrelHost::kFlagUserInterface | CSquirrelHost::kFlagToFrontOnLog, 0, true},
        {CSquirrelHost::kFlagToFrontOnLog | CSquirrelHost::kFlagToFrontOnError, 1, false},
    };
    for (const SCase& c : cases)
    {
        m_host->SetFlags(c.settings);
        // The returned flags are the ones from before the message, while the raised bit shows up
        // in GetFlags afterwards. SetFlags replaces the whole value, so a bit raised by one case
        // does not reach the next.
        EXPECT_EQ(m_host->ReportMessage(c.level, "h", "t"), c.settings);
        EXPECT_EQ((m_host->GetFlags() & CSquirrelHost::kFlagToFront) != 0, c.raised);
    }
}

TEST_F(SquirrelHostTest, MessageLogKeepsOnlyTheNewestEntriesInStep)
{
    // Five messages too many push out numbers 0 to 4. The oldest one left is number 5, whose level
    // is 5 % 4 = 1, so text and level must have been trimmed together.
    const u64 total = CSquirrelHost::kMaxLogEntries + 5;
    for (u64 i = 0; i < total; ++i)
        (void)m_host->ReportMessageV(static_cast<i32>(i % 4), "h", "%llu", static_cast<unsigned long long>(i));
    const CJson& log = m_host->GetMessageLog();
    EXPECT_EQ(log.GetCount("out"), CSquirrelHost::kMaxLogEntries);
    EXPECT_EQ(log.GetCount("header"), CSquirrelHost::kMaxLogEntries);
    EXPECT_EQ(log.GetCount("type"), CSquirrelHost::kMaxLogEntries);
    EXPECT_STREQ(log.GetString("out[0]", ""), "5");
    EXPECT_EQ(log.GetInt("type[0]", -1), 1);
}
} // namespace
} // namespace NZyrEngine
