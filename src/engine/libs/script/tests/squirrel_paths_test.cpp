/*
 * Checks how C++ reads and writes script data through text paths such as a|b[3]|c, and how that
 * data is copied to and from JSON. A path starts at the current script's self table, at the shared
 * root when it begins with "global", or at a native's argument when it begins with $n. Tests
 * usually write with a setter, read back with a getter of the same or another kind, and look at
 * the last data errors in the log. Several also compare the VM stack height before and after,
 * because path calls must leave it as they found it. Where a key itself looks like path syntax,
 * the tests go to the VM directly.
 */
#include "containers/symbol64.h"
#include "containers/text_string.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"
#include "script/squirrel_stack_scope.h"
#include "json/json.h"

#include "audio/sound_symbols/sound_id.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A host with one ready buffer script "s" whose self table the tests read and write.
class SquirrelPathsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = new CSquirrelHost("", 0);
        // An empty program is enough: the script gets its self table on loading, and most tests
        // work on that table without running anything.
        Load("s", "");
    }
    void TearDown() override
    {
        delete m_host;
        ShutdownSquirrelFastHeap();
    }
    // Also makes the new script the current one, so later path calls through m_script go to its
    // self table and no longer to that of "s".
    void Load(const char* name, const char* text)
    {
        ASSERT_TRUE(m_host->LoadScriptFromBuffer(name, text, std::strlen(text), 1));
        m_script = m_host->FindScript(CSymbol64(CSymbol64::HashString(name)), true);
        ASSERT_NE(m_script, nullptr);
    }
    // Level-3 texts, oldest first.
    std::vector<std::string> DataErrors()
    {
        std::vector<std::string> out;
        const CJson& log = m_host->GetMessageLog();
        for (u64 i = 0; i < log.GetCount("out"); ++i)
        {
            char path[64];
            std::snprintf(path, sizeof(path), "type[%llu]", static_cast<unsigned long long>(i));
            if (log.GetInt(path, -1) != CSquirrelScript::kLevelDataError)
                continue;
            std::snprintf(path, sizeof(path), "out[%llu]", static_cast<unsigned long long>(i));
            out.push_back(log.GetString(path, ""));
        }
        return out;
    }
    // An empty string stands for "no data error", so a comparison with an expected message fails
    // plainly instead of reading past an empty list.
    std::string LastError()
    {
        const std::vector<std::string> errors = DataErrors();
        return errors.empty() ? std::string() : errors.back();
    }
    // The string-keyed member key of the table at path, read straight from the VM (keys are not paths here).
    SQObjectType LiteralMemberType(const char* path, const char* key)
    {
        // The scope puts the stack back on each of the returns below, so this function can leave
        // early without popping.
        SSquirrelStackScope scope(m_script);
        m_script->PushSelf();
        // OT_NULL covers a table that cannot be reached, an absent key and a member that holds
        // null. Callers use it to mean "no such member".
        if (!m_script->PushPath(path, false))
            return OT_NULL;
        sq_pushstring(m_script->GetVm(), key, -1);
        if (SQ_FAILED(sq_get(m_script->GetVm(), -2)))
            return OT_NULL;
        return sq_gettype(m_script->GetVm(), -1);
    }

    CSquirrelHost* m_host = nullptr;
    CSquirrelScript* m_script = nullptr;
};

TEST_F(SquirrelPathsTest, WriterCreatesTablesAndPaddedArraysOnTheWay)
{
    const SQInteger top = sq_gettop(m_script->GetVm());
    // One write builds the whole way: a table a, an array b of four elements and a table in b[3]
    // that holds c. Elements 0 to 2 are filled with null, which GetType reports as kTypeNone.
    ASSERT_TRUE(m_script->SetInteger("a|b[3]|c", 5));
    EXPECT_EQ(m_script->GetInteger("a|b[3]|c", 0, true), 5);
    EXPECT_EQ(m_script->GetType("a"), CSquirrelScript::kTypeTable);
    EXPECT_EQ(m_script->GetType("a|b"), CSquirrelScript::kTypeArray);
    EXPECT_EQ(m_script->GetSize("a|b"), 4u);
    for (const char* element : {"a|b[0]", "a|b[1]", "a|b[2]"})
        EXPECT_EQ(m_script->GetType(element), CSquirrelScript::kTypeNone) << element;
    // The empty path is the self table itself.
    EXPECT_EQ(m_script->GetType(""), CSquirrelScript::kTypeTable);
    EXPECT_EQ(m_script->GetType("global"), CSquirrelScript::kTypeTable);
    EXPECT_EQ(sq_gettop(m_script->GetVm()), top);
    EXPECT_TRUE(DataErrors().empty());
}

TEST_F(SquirrelPathsTest, ScalarsRoundTripAndRealsAreThirtyTwoBits)
{
    // The value goes in as a double but is kept as a 32-bit real, so what comes back is 0.1f
    // widened again, not 0.1.
    ASSERT_TRUE(m_script->SetReal("r", 0.1));
    ASSERT_TRUE(m_script->SetString("t", "text"));
    ASSERT_TRUE(m_script->SetBool("flag", true));
    ASSERT_TRUE(m_script->SetSymbol("sym", CSymbol64(CSymbol64::HashString("foo"))));
    ASSERT_TRUE(m_script->SetString("name", "foo"));
    ASSERT_TRUE(m_script->SetFloat("global|elapsed", 2.5f));
    EXPECT_EQ(m_script->GetReal("r", 0, true), static_cast<f64>(0.1f));
    EXPECT_STREQ(m_script->GetString("t", "", true), "text");
    EXPECT_TRUE(m_script->GetBool("flag", false, true));
    // One side was stored as a symbol and the other as text. GetSymbol hashes the text, so both
    // give the same symbol.
    EXPECT_EQ(m_script->GetSymbol("sym", CSymbol64(), true), m_script->GetSymbol("name", CSymbol64(), true));
    EXPECT_EQ(m_script->GetFloat("global|elapsed", 0, true), 2.5f);
    // The root is shared: another script sees the value.
    Load("other", "");
    EXPECT_EQ(m_script->GetFloat("global|elapsed", 0, true), 2.5f);
    // After the load the current script is "other". It sees the root value but not t, which lives
    // in the self table of "s".
    EXPECT_EQ(m_script->GetType("t"), CSquirrelScript::kTypeNone);
}

// A name-to-id conversion of the sound layer for one test.
u32 SoundIdOfLength(const char* name)
{
    // The result depends on the name alone and is easy to check: "explode" has 7 letters and gives
    // 1007. It also differs from 1, which a text gives when no conversion is set.
    return 1000u + static_cast<u32>(std::strlen(name));
}

TEST_F(SquirrelPathsTest, SoundSymbolsComeFromStringsOnly)
{
    ASSERT_TRUE(m_script->SetString("event", "explode"));
    ASSERT_TRUE(m_script->SetInteger("number", 77));
    ASSERT_TRUE(m_script->SetString("empty", ""));
    // Without a conversion a text gives 1, the empty text 0.
    EXPECT_EQ(m_script->GetSoundSymbol("event", 5, true), 1u);
    EXPECT_EQ(m_script->GetSoundSymbol("empty", 5, true), 0u);
    SSoundSymbolEnv* env = AttachSoundSymbolEnv();
    ASSERT_NE(env, nullptr);
    env->convert = &SoundIdOfLength;
    EXPECT_EQ(m_script->GetSoundSymbol("event", 5, true), 1007u);
    // Integers, and paths that do not resolve, give the default.
    EXPECT_EQ(m_script->GetSoundSymbol("number", 5, true), 5u);
    EXPECT_EQ(m_script->GetSoundSymbol("missing", 6, false), 6u);
    // The conversion is cleared before detaching so that this test's function does not stay behind
    // in the sound environment.
    env->convert = nullptr;
    DetachSoundSymbolEnv();
}

TEST_F(SquirrelPathsTest, WrongTypeIsLoggedEvenWithReportOffAndStopsAReadyScript)
{
    // By path, reals and integers do not convert into each other: a real is refused as an integer,
    // and an integer as a real.
    ASSERT_TRUE(m_script->SetReal("a", 1.5));
    ASSERT_TRUE(m_script->SetInteger("i", 2));
    // The report flag is off and the message still appears: it silences paths that do not resolve,
    // not values of the wrong kind.
    EXPECT_EQ(m_script->GetInteger("a", 9, false), 9);
    EXPECT_EQ(LastError(), "expected a to be an integer");
    EXPECT_EQ(m_script->GetState(), CSquirrelScript::kStateDataError);
    EXPECT_EQ(m_script->GetReal("i", 4.0, false), 4.0);
    EXPECT_EQ(LastError(), "expected i to be a real");
    // The error moved the script out of the ready state, so Run refuses it.
    EXPECT_FALSE(m_script->Run());
}

TEST_F(SquirrelPathsTest, ResolutionMessagesFollowTheReportFlag)
{
    ASSERT_TRUE(m_script->SetInteger("n", 1));
    struct SCase
    {
        const char* path;
        const char* message;
    };
    // The last path has a malformed index, but list does not exist yet, so the missing array is
    // what gets reported. The index is judged only once there is an array to apply it to.
    const SCase cases[] = {
        {"missing", "{ global::missing } not found"},
        {"n|x", "n is not a table"},
        {"n[0]", "n is not an array"},
        {"list[x]", "{ global::list } not found"},
    };
    for (const SCase& c : cases)
    {
        const u64 before = DataErrors().size();
        EXPECT_EQ(m_script->GetInteger(c.path, 3, false), 3) << c.path;
        // With the flag off the default comes back without a log entry; the same read with the
        // flag on must then log the message.
        EXPECT_EQ(DataErrors().size(), before) << c.path;
        EXPECT_EQ(m_script->GetInteger(c.path, 3, true), 3) << c.path;
        EXPECT_EQ(LastError(), c.message) << c.path;
    }
    ASSERT_TRUE(m_script->SetInteger("list[0]", 1));
    // Now that the array exists, the index text "1x" itself is refused: digits followed by
    // anything else are not read as 1.
    EXPECT_EQ(m_script->GetInteger("list[1x]", 3, true), 3);
    EXPECT_EQ(LastError(), "invalid index for array list");
}

TEST_F(SquirrelPathsTest, HashKeysAreIntegerKeysAndMalformedOnesAreAlwaysLogged)
{
    // The path key #12 stands for the integer 12. The literal lookup below finds no string key
    // "#12", so the two cannot be mixed up.
    ASSERT_TRUE(m_script->SetInteger("#12", 7));
    EXPECT_EQ(m_script->GetInteger("#12", 0, true), 7);
    EXPECT_EQ(LiteralMemberType("", "#12"), OT_NULL);
    // Keys past 2^63-1 are the integers with the same 64 bits (symbols are written unsigned).
    ASSERT_TRUE(m_script->SetInteger("#18446744073709551615", 5));
    EXPECT_EQ(m_script->GetInteger("#18446744073709551615", 0, true), 5);
    {
        // 18446744073709551615 is 2^64 - 1, which has the same 64 bits as -1, so a lookup with the
        // integer -1 must find the value written above.
        SSquirrelStackScope scope(m_script);
        m_script->PushSelf();
        sq_pushinteger(m_script->GetVm(), -1);
        ASSERT_TRUE(SQ_SUCCEEDED(sq_get(m_script->GetVm(), -2)));
        SQInteger value = 0;
        ASSERT_TRUE(SQ_SUCCEEDED(sq_getinteger(m_script->GetVm(), -1, &value)));
        EXPECT_EQ(value, 5);
    }
    // This is 2^63, the first number too large for a signed integer. It lands on the smallest
    // negative one and must still round-trip.
    ASSERT_TRUE(m_script->SetInteger("#9223372036854775808", 6));
    EXPECT_EQ(m_script->GetInteger("#9223372036854775808", 0, true), 6);
    // The refused forms are a letter after the digits, no digits, a sign, and 2^64, which does not
    // fit in 64 bits. They are logged even with the report flag off.
    for (const char* bad : {"#1a", "#", "#-1", "#18446744073709551616"})
    {
        EXPECT_EQ(m_script->GetInteger(bad, -1, false), -1) << bad;
        EXPECT_EQ(LastError(), "invalid #n integer key") << bad;
    }
}

TEST_F(SquirrelPathsTest, SetNeverChangesTypeButNullReplacesAnything)
{
    ASSERT_TRUE(m_script->SetInteger("a", 1));
    // A refused write logs twice: first the cause, then "error setting" with the path. The tests
    // therefore look for the cause in the entry before the last.
    EXPECT_FALSE(m_script->SetString("a", "x"));
    const std::vector<std::string> errors = DataErrors();
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[errors.size() - 2], "cannot change type of a");
    EXPECT_EQ(errors.back(), "error setting a");
    // The integer in a stands in the way of the path. The writer does not turn it into a table to
    // get to b.
    EXPECT_FALSE(m_script->SetInteger("a|b", 1));
    EXPECT_EQ(DataErrors()[DataErrors().size() - 2], "cannot change type of { global::a }");
    // Writing null is the way to change a member's kind: it is allowed over any value, and a null
    // member then takes a value of another kind.
    EXPECT_TRUE(m_script->SetNull("a"));
    EXPECT_TRUE(m_script->SetString("a", "x"));
}

TEST_F(SquirrelPathsTest, HugeArrayIndexesAreRefusedWithoutGrowing)
{
    // The first index is 2^24. The second is the largest 64-bit number, whose size as an index
    // plus one would wrap to 0. The third does not fit in 64 bits at all. They must be refused
    // before the array is padded, or the first alone would ask for millions of elements.
    for (const char* path : {"arr[16777216]", "arr[18446744073709551615]", "arr[99999999999999999999999]"})
    {
        EXPECT_FALSE(m_script->SetInteger(path, 1)) << path;
        EXPECT_EQ(DataErrors()[DataErrors().size() - 2], "invalid index for array arr") << path;
    }
    EXPECT_EQ(m_script->GetSize("arr"), 0u);
}

TEST_F(SquirrelPathsTest, DeleteClearsArrayElementsInPlaceAndKeepsGlobalOnSelf)
{
    ASSERT_TRUE(m_script->SetInteger("list[3]", 4));
    ASSERT_TRUE(m_script->SetInteger("list[2]", 3));
    ASSERT_TRUE(m_script->SetInteger("gone", 1));
    // Deleting an element sets it to null and keeps the length at 4, so list[3] keeps its index.
    // Deleting a table member removes it, and a second attempt fails.
    EXPECT_TRUE(m_script->Delete("list[2]"));
    EXPECT_EQ(m_script->GetSize("list"), 4u);
    EXPECT_EQ(m_script->GetType("list[2]"), CSquirrelScript::kTypeNone);
    EXPECT_FALSE(m_script->Delete("list[9]"));
    EXPECT_EQ(LastError(), "list[9] could not be cleared");
    EXPECT_TRUE(m_script->Delete("gone"));
    EXPECT_EQ(m_script->GetType("gone"), CSquirrelScript::kTypeNone);
    EXPECT_FALSE(m_script->Delete("gone"));
    EXPECT_EQ(LastError(), "{ global::gone } could not be deleted");
    // The empty path empties the whole self table, but its link to the root survives, and paths
    // through "global" depend on that link.
    EXPECT_TRUE(m_script->Delete(""));
    EXPECT_EQ(m_script->GetType("list"), CSquirrelScript::kTypeNone);
    EXPECT_EQ(m_script->GetType("global"), CSquirrelScript::kTypeTable);
}

// What the path probe saw. The starting values are the opposite of what the test expects, so a
// native that was never called cannot pass.
struct SProbe
{
    i64 first = 0;
    i64 nested = 0;
    i64 missing = 0;
    bool setPastEnd = true;
    bool setWhole = true;
    bool setInside = false;
    std::vector<std::string> errors;
};
SProbe g_probe;

SQInteger ProbeNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    // A path may go on from an argument: $2|x is member x of the second argument. The call passes
    // two arguments, so $9 is out of bounds.
    g_probe.first = script->GetInteger("$1", -1, true);
    g_probe.nested = script->GetInteger("$2|x", -1, true);
    g_probe.missing = script->GetInteger("$9", -1, true);
    g_probe.setPastEnd = script->SetInteger("$9|x", 1);
    // The argument slot itself cannot be replaced, but a table it refers to can be changed. The
    // write to $2|y therefore succeeds, and the caller sees it in its own local.
    g_probe.setWhole = script->SetInteger("$1", 3);
    g_probe.setInside = script->SetInteger("$2|y", 4);
    return 0;
}

TEST_F(SquirrelPathsTest, ArgumentPathsInsideANativeCall)
{
    g_probe = SProbe();
    // Setting the function by path also creates the table t in the root, which the script then
    // reaches as t.probe.
    ASSERT_TRUE(m_host->GetGlobalScript()->SetNativeFunction("global|t|probe", &ProbeNative));
    Load("caller", "local arg = { x = 2 }; t.probe(1, arg); print(arg.y);");
    ASSERT_TRUE(m_host->QueueScript(m_script->GetNameSymbol()));
    m_host->Update(0.016f);
    EXPECT_EQ(g_probe.first, 1);
    EXPECT_EQ(g_probe.nested, 2);
    EXPECT_EQ(g_probe.missing, -1);
    EXPECT_FALSE(g_probe.setPastEnd);
    EXPECT_FALSE(g_probe.setWhole);
    EXPECT_TRUE(g_probe.setInside);
    const std::vector<std::string> errors = DataErrors();
    EXPECT_NE(std::find(errors.begin(), errors.end(), "out-of-bounds $n lookup index"), errors.end());
    EXPECT_NE(std::find(errors.begin(), errors.end(), "$n is immutable"), errors.end());
    const CJson& log = m_host->GetMessageLog();
    bool printed = false;
    for (u64 i = 0; i < log.GetCount("out"); ++i)
    {
        char path[64];
        std::snprintf(path, sizeof(path), "out[%llu]", static_cast<unsigned long long>(i));
        // The script prints arg.y after the native returns, so the text 4 shows that the write
        // reached the caller's table and not a copy.
        printed = printed || std::string(log.GetString(path, "")) == "4";
    }
    EXPECT_TRUE(printed);
}

// Reads of argument elements, each kind by each reader: the value only for its own kind, and the stack as it was.
struct SElementProbe
{
    std::vector<std::string> results;
    // The two heights start out different, so their comparison fails unless the native really ran.
    i64 topBefore = -1;
    i64 topAfter = -2;
};
SElementProbe g_elements;

SQInteger ElementProbeNative(HSQUIRRELVM vm)
{
    CSquirrelScript* s = CSquirrelScript::FromVm(vm);
    g_elements.topBefore = sq_gettop(vm);
    auto& out = g_elements.results;
    // The list covers an element of each kind, an index past the end, an index into a table and
    // into an integer, an element of a nested array, the argument itself, null, a malformed index
    // and a member of an integer.
    for (const char* path : {"$1[0]", "$1[1]", "$1[2]", "$1[3]", "$1[4]", "$1[9]", "$2[0]", "$1[0][1]", "$1[4][1]",
                             "$1", "$3", "$1[x]", "$1[0]|a"})
        out.push_back(std::string(path) + " " + std::to_string(s->GetInteger(path, -1, false)) + " " +
                      std::to_string(s->GetFloat(path, -1.0f, false)) + " " + s->GetString(path, "-", false) + " " +
                      (s->GetBool(path, false, false) ? "T" : "F") + " " + std::to_string(s->GetType(path)) + " " +
                      std::to_string(s->GetSize(path)));
    g_elements.topAfter = sq_gettop(vm);
    return 0;
}

TEST_F(SquirrelPathsTest, ArgumentElementsReadByKindAndLeaveTheStack)
{
    g_elements = SElementProbe();
    ASSERT_TRUE(m_host->GetGlobalScript()->SetNativeFunction("global|t|elements", &ElementProbeNative));
    Load("caller", "t.elements([7, 2.5, \"txt\", true, [1, 2, 3]], {a = 1}, null);");
    ASSERT_TRUE(m_host->QueueScript(m_script->GetNameSymbol()));
    m_host->Update(0.016f);
    // Each line is the path, then the integer, real, string and bool readings, the type and the
    // size. For example, $1[0] is 7: the integer reader gives 7, the others give their defaults
    // -1, "-" and F, the type is 2 and the size 0. For the nested array only type 5 and size 3
    // differ from the defaults.
    const std::vector<std::string> want = {
        "$1[0] 7 -1.000000 - F 2 0",        "$1[1] -1 2.500000 - F 3 0",      "$1[2] -1 -1.000000 txt F 1 0",
        "$1[3] -1 -1.000000 - T 4 0",       "$1[4] -1 -1.000000 - F 5 3",     "$1[9] -1 -1.000000 - F 0 0",
        "$2[0] -1 -1.000000 - F 0 0",       "$1[0][1] -1 -1.000000 - F 0 0",  "$1[4][1] 2 -1.000000 - F 2 0",
        "$1 -1 -1.000000 - F 5 5",          "$3 -1 -1.000000 - F 0 0",        "$1[x] -1 -1.000000 - F 0 0",
        "$1[0]|a -1 -1.000000 - F 0 0",
    };
    EXPECT_EQ(g_elements.results, want);
    EXPECT_EQ(g_elements.topAfter, g_elements.topBefore);
}

TEST_F(SquirrelPathsTest, EvalPushesTheValueInATableOfItsOwn)
{
    HSQUIRRELVM vm = m_script->GetVm();
    const SQInteger top = sq_gettop(vm);
    // The value stays on the stack for the caller to read and pop. The return value 1 tells that
    // one value was pushed, not that the expression compiled.
    EXPECT_EQ(m_script->Eval("1 + 2"), 1);
    ASSERT_EQ(sq_gettop(vm), top + 1);
    SQInteger value = 0;
    ASSERT_TRUE(SQ_SUCCEEDED(sq_getinteger(vm, -1, &value)));
    EXPECT_EQ(value, 3);
    sq_settop(vm, top);
    // The result must not stay behind under the name value, neither in the script's table nor in
    // the root.
    EXPECT_EQ(m_script->GetType("value"), CSquirrelScript::kTypeNone);
    EXPECT_EQ(m_script->GetType("global|value"), CSquirrelScript::kTypeNone);

    // An expression that does not compile still pushes one value, a null, so a caller can pop in
    // the same way in both cases. The failure is found in the log, under the header "__return".
    EXPECT_EQ(m_script->Eval("1 +"), 1);
    ASSERT_EQ(sq_gettop(vm), top + 1);
    EXPECT_EQ(sq_gettype(vm, -1), OT_NULL);
    sq_settop(vm, top);
    const CJson& log = m_host->GetMessageLog();
    const u64 last = log.GetCount("out") - 1;
    char path[64];
    std::snprintf(path, sizeof(path), "type[%llu]", static_cast<unsigned long long>(last));
    EXPECT_EQ(log.GetInt(path, -1), CSquirrelScript::kLevelCompileError);
    std::snprintf(path, sizeof(path), "header[%llu]", static_cast<unsigned long long>(last));
    EXPECT_STREQ(log.GetString(path, ""), "__return");
}

TEST_F(SquirrelPathsTest, InstantiateClassRunsTheConstructorOnTheNewInstance)
{
    Load("classes", "class Counter { v = 0; constructor() { v = 5; } }");
    // The class statement is executed, not just compiled, so Counter does not exist until the
    // script has run.
    ASSERT_TRUE(m_host->QueueScript(m_script->GetNameSymbol()));
    m_host->Update(0.016f);
    ASSERT_TRUE(m_script->InstantiateClass("obj", "Counter"));
    EXPECT_EQ(m_script->GetType("obj"), CSquirrelScript::kTypeInstance);
    // The class default for v is 0. Reading 5 shows that the constructor ran, and ran on this
    // instance.
    EXPECT_EQ(m_script->GetInteger("obj|v", 0, true), 5);
    EXPECT_FALSE(m_script->InstantiateClass("other", "obj"));
    EXPECT_EQ(LastError(), "path obj is not a class");
}

TEST_F(SquirrelPathsTest, ConstantsReachProgramsCompiledAfterThem)
{
    // Constants are resolved when a program is compiled, so they have to be set before the load.
    // Set afterwards, they would not reach this program.
    ASSERT_TRUE(m_host->GetGlobalScript()->SetConstInteger("kanswer", 42));
    ASSERT_TRUE(m_host->GetGlobalScript()->SetConstString("kname", "zyr"));
    Load("consts", "answer <- kanswer; name <- kname;");
    ASSERT_TRUE(m_host->QueueScript(m_script->GetNameSymbol()));
    m_host->Update(0.016f);
    EXPECT_EQ(m_script->GetInteger("answer", 0, true), 42);
    EXPECT_STREQ(m_script->GetString("name", "", true), "zyr");
}

TEST_F(SquirrelPathsTest, IntegerKeysTravelToJsonAsHashNamesAndBack)
{
    // JSON member names are strings, so the integer key 3 is written as "#3" on the way out and
    // turned back into the integer on the way in. Without the mark, 3 and "3" would share a name.
    ASSERT_TRUE(m_script->SetInteger("src|#3", 30));
    ASSERT_TRUE(m_script->SetString("src|name", "n"));
    ASSERT_TRUE(m_script->SetReal("src|list[1]", 0.5));
    CJson json;
    m_script->CopyToJson(&json, "src", "out");
    EXPECT_EQ(json.GetInt("out|#3", 0), 30);
    EXPECT_STREQ(json.GetString("out|name", ""), "n");
    // Writing list[1] padded the array with a null at index 0. The null is copied as an element,
    // which keeps 0.5 at index 1.
    EXPECT_EQ(json.GetCount("out|list"), 2u);
    EXPECT_EQ(json.GetFloat("out|list[1]", 0), 0.5f);
    m_script->CopyFromJson(json, "out", "back");
    EXPECT_EQ(m_script->GetInteger("back|#3", 0, true), 30);
    // The key came back as an integer: the copy has no member with the string "#3".
    EXPECT_EQ(LiteralMemberType("back", "#3"), OT_NULL);
    EXPECT_STREQ(m_script->GetString("back|name", "", true), "n");
    EXPECT_EQ(m_script->GetFloat("back|list[1]", 0, true), 0.5f);
    EXPECT_TRUE(DataErrors().empty());
}

TEST_F(SquirrelPathsTest, AContainerThatHoldsItselfIsCopiedOnce)
{
    // Every level of a cycle used to be copied again until the depth limit: the self table reaches itself
    // through `global`, so copying it took seconds and hundreds of megabytes.
    Load("cyclic", "loop <- {v = 1, inner = {w = 2}}; loop.inner.back <- loop; loop.me <- loop;");
    ASSERT_TRUE(m_host->QueueScript(m_script->GetNameSymbol()));
    m_host->Update(0.016f);
    CJson json;
    m_script->CopyToJson(&json, "loop", "out");
    // The plain members are copied, but the two links back to loop, me and inner.back, are left
    // out, so reads through them give the default -1.
    EXPECT_EQ(json.GetInt("out|v", 0), 1);
    EXPECT_EQ(json.GetInt("out|inner|w", 0), 2);
    EXPECT_EQ(json.GetInt("out|me|v", -1), -1);
    EXPECT_EQ(json.GetInt("out|inner|back|v", -1), -1);
    CJson whole;
    // The same must hold when the copy starts at the self table, which adds a second cycle through
    // the root.
    m_script->CopyToJson(&whole, "", "all");
    EXPECT_EQ(whole.GetInt("all|loop|inner|w", 0), 2);
    EXPECT_EQ(whole.GetInt("all|loop|me|v", -1), -1);
}

TEST_F(SquirrelPathsTest, HostileJsonKeysStayLiteralKeys)
{
    // The names contain the separator, brackets and the key mark, yet each must become one member.
    // Only "#2" is a well-formed integer key and becomes the integer 2; "#1a" is not, and stays a
    // string.
    const char* text = R"({"a|b": 1, "c[0]": 2, "x]": 3, "#1a": 4, "#2": 5, "deep": {"p|q": true}})";
    m_script->CopyFromJsonText(text, "", "h", false);
    for (const char* key : {"a|b", "c[0]", "x]", "#1a"})
        EXPECT_EQ(LiteralMemberType("h", key), OT_INTEGER) << key;
    EXPECT_EQ(m_script->GetInteger("h|#2", 0, true), 5);
    EXPECT_EQ(LiteralMemberType("h|deep", "p|q"), OT_BOOL);
    // Had the copy used the names as paths, "a|b" would have made a table a, and "c[0]" an array
    // c.
    EXPECT_EQ(m_script->GetType("h|a"), CSquirrelScript::kTypeNone);
    EXPECT_EQ(m_script->GetType("h|c"), CSquirrelScript::kTypeNone);
    // And back out: the same literal member names.
    CString dumped;
    m_script->CopyToJsonText(&dumped, "h", "");
    CJson json;
    ASSERT_EQ(json.ParseText(dumped.CStr(), std::strlen(dumped.CStr())), kOk);
    void* member = nullptr;
    std::vector<std::string> keys;
    // A null argument starts the iteration, and a null result ends it. The keys are read from the
    // iterator because a lookup by path would split them.
    while ((member = json.IterateMembers("", member)) != nullptr)
        keys.push_back(CJson::GetMemberKey(member));
    for (const char* key : {"a|b", "c[0]", "x]", "#1a", "#2"})
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
}

// Script strings are bytes: one that is not UTF-8 text cannot be stored in JSON and is left out with a message,
// while the rest of the document (strings with NULs inside included) still dumps. Reals JSON cannot hold are
// left out with a message too.
TEST_F(SquirrelPathsTest, ValuesJsonCannotHoldAreLeftOutOfCopiesWithAMessage)
{
    ASSERT_TRUE(m_script->SetString("t|ok", "fine"));
    ASSERT_TRUE(m_script->SetString("t|bad", "\xff\xfe"));
    ASSERT_TRUE(m_script->SetString("t|list[0]", "x"));
    ASSERT_TRUE(m_script->SetString("t|list[1]", "\xc3"));
    ASSERT_TRUE(m_script->SetString("t|list[2]", "y"));
    {
        HSQUIRRELVM vm = m_script->GetVm();
        SSquirrelStackScope scope(m_script);
        m_script->PushSelf();
        ASSERT_TRUE(m_script->PushPath("t", true));
        sq_pushstring(vm, "nul", -1);
        // The length 3 is given explicitly because a length of -1 would make the VM measure the
        // text and stop at the inner NUL.
        sq_pushstring(vm, "a\0b", 3);
        ASSERT_TRUE(SQ_SUCCEEDED(sq_newslot(vm, -3, SQFalse)));
    }
    CJson json;
    m_script->CopyToJson(&json, "t", "");
    CString dumped;
    // The dump has to succeed as a whole: one string that JSON cannot hold must not cost the rest
    // of the document.
    ASSERT_EQ(json.Dump(&dumped, 1, 0, 0), kOk);
    EXPECT_NE(std::string(dumped.CStr()).find("\"nul\":\"a\\u0000b\""), std::string::npos) << dumped.CStr();
    CString viaText;
    m_script->CopyToJsonText(&viaText, "t", "");
    EXPECT_NE(std::string(viaText.CStr()).find("fine"), std::string::npos);
    EXPECT_STREQ(json.GetString("ok", ""), "fine");
    EXPECT_EQ(json.GetType("bad"), kJsonNone);
    // In an array a bad element becomes null instead of disappearing, so that y stays at index 2.
    // In a table the member is left out.
    EXPECT_EQ(json.GetCount("list"), 3u);
    EXPECT_STREQ(json.GetString("list[2]", ""), "y");
    EXPECT_TRUE(json_is_null(json.Lookup("list[1]")));
    const json_t* nul = json.Lookup("nul");
    ASSERT_NE(nul, nullptr);
    // The length comes from jansson, since reading the value as a C string would end after the
    // letter a.
    EXPECT_EQ(std::string(json_string_value(nul), json_string_length(nul)), std::string("a\0b", 3));
    EXPECT_NE(LastError().find("not UTF-8"), std::string::npos) << LastError();

    // JSON has no notation for infinity, so the member is dropped with a message while the finite
    // one beside it is kept.
    ASSERT_TRUE(m_script->SetReal("n|inf", std::numeric_limits<f64>::infinity()));
    ASSERT_TRUE(m_script->SetReal("n|half", 0.5));
    CJson reals;
    m_script->CopyToJson(&reals, "n", "");
    EXPECT_EQ(reals.GetFloat("half", 0), 0.5f);
    EXPECT_EQ(reals.GetType("inf"), kJsonNone);
    EXPECT_NE(LastError().find("inf is not a finite number"), std::string::npos) << LastError();

    // Member names that are not text: left out with a message, the members beside them kept.
    const u64 errorsBefore = DataErrors().size();
    ASSERT_TRUE(m_script->SetInteger("k|\xff", 1));
    // The unreadable name here belongs to a table. The whole table is left out with a single
    // message, which makes exactly two new errors for the two bad names.
    ASSERT_TRUE(m_script->SetInteger("k|\xfe|inner", 2));
    ASSERT_TRUE(m_script->SetInteger("k|fine", 3));
    CJson keys;
    m_script->CopyToJson(&keys, "k", "");
    EXPECT_EQ(keys.GetInt("fine", 0), 3);
    EXPECT_EQ(DataErrors().size(), errorsBefore + 2);
    EXPECT_NE(LastError().find("cannot store ? in JSON"), std::string::npos) << LastError();

    // Names longer than a copy keeps, which would be cut onto each other: left out with a message.
    const std::string longName(1500, 'a');
    ASSERT_TRUE(m_script->SetInteger("l|short", 3));
    {
        HSQUIRRELVM vm = m_script->GetVm();
        SSquirrelStackScope scope(m_script);
        m_script->PushSelf();
        ASSERT_TRUE(m_script->PushPath("l", true));
        // The two names share their first 1500 bytes, so cutting both to a shorter length would
        // make them the same key and one value would overwrite the other.
        for (const std::string& name : {longName, longName + "b"})
        {
            sq_pushstring(vm, name.c_str(), static_cast<SQInteger>(name.size()));
            sq_pushinteger(vm, 1);
            ASSERT_TRUE(SQ_SUCCEEDED(sq_newslot(vm, -3, SQFalse)));
        }
    }
    CJson longKeys;
    m_script->CopyToJson(&longKeys, "l", "");
    EXPECT_EQ(longKeys.GetInt("short", 0), 3);
    // Counting the members shows that neither long name got in, not even in a cut form.
    EXPECT_EQ(json_object_size(longKeys.Lookup("")), 1u);
    EXPECT_NE(LastError().find("key too long"), std::string::npos) << LastError();
}

TEST_F(SquirrelPathsTest, CopyToJsonLeavesCyclesOut)
{
    // self.global is the root, whose scripts table holds this self again.
    ASSERT_TRUE(m_script->SetInteger("x", 1));
    CJson json;
    m_script->CopyToJson(&json, "", "");
    EXPECT_EQ(json.GetInt("x", 0), 1);
    // The copy goes through the root into its scripts table, but it stops where the path would
    // lead to the root again. Leaving a cycle out is normal and logs no error.
    EXPECT_EQ(json.GetType("global|scripts|s"), kJsonObject);
    EXPECT_EQ(json.GetType("global|scripts|s|self|global"), kJsonNone);
    EXPECT_TRUE(DataErrors().empty());
}

TEST_F(SquirrelPathsTest, JsonNestingPastTheLimitIsRefused)
{
    // Builds nested objects, eight levels more than the limit: two levels would read
    // {"k":{"k":1}}.
    std::string deep;
    for (u32 i = 0; i < CSquirrelScript::kMaxCopyDepth + 8; ++i)
        deep += "{\"k\":";
    deep += "1";
    for (u32 i = 0; i < CSquirrelScript::kMaxCopyDepth + 8; ++i)
        deep += "}";
    m_script->CopyFromJsonText(deep.c_str(), "", "d", false);
    EXPECT_NE(LastError().find("deeper than"), std::string::npos);
}

TEST_F(SquirrelPathsTest, StackScopeIteratesATableAndNothingForAMissingPath)
{
    ASSERT_TRUE(m_script->SetInteger("m|a", 1));
    ASSERT_TRUE(m_script->SetString("m|b", "x"));
    const SQInteger top = sq_gettop(m_script->GetVm());
    {
        SSquirrelStackScope scope(m_script, "m");
        std::vector<std::string> keys;
        // Each step exposes one key and its value. The order of a table is not fixed, so the
        // expected type is chosen by the key and not by the position.
        while (scope.Next())
        {
            keys.push_back(scope.GetKeyString());
            EXPECT_EQ(scope.GetValueType(),
                      keys.back() == "a" ? CSquirrelScript::kTypeInteger : CSquirrelScript::kTypeString);
            // A typed read above the iteration state leaves it intact.
            EXPECT_EQ(m_script->GetInteger("m|a", 0, true), 1);
        }
        EXPECT_EQ(keys.size(), 2u);
    }
    {
        SSquirrelStackScope scope(m_script, "nothing|here");
        // A path that does not resolve gives an empty iteration, so callers need no separate check
        // for existence.
        EXPECT_FALSE(scope.Next());
    }
    // Both scopes have ended here, after a full iteration and after an empty one, and each must
    // have put the stack back.
    EXPECT_EQ(sq_gettop(m_script->GetVm()), top);
}
} // namespace
} // namespace NZyrEngine
