/*
 * Checks both directions of calls between C++ and scripts. For calls into C++, probe natives in
 * the root table read their arguments and store the results in globals, which a test inspects
 * after the pass. For calls into scripts, a test opens a record with BeginCall, adds each argument
 * by a push followed by AddCallArgument, and hands the script to the host with Queue; the next
 * Update runs the records ahead of the script's main step. A script has to run once beforehand,
 * since its functions come into being when its program executes.
 */
#include "containers/symbol64.h"
#include "json/json.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
// What the probe native read from its arguments.
struct SReadings
{
    i64 integer = 0;
    f32 real = 0;
    bool flag = false;
    std::string text;
    CSymbol64 symbol;
    f32 floats[4] = {};
    i32 ints[3] = {};
    i64 count = 0;
};
// A native is a plain function without a context pointer, so it reports through this global. Tests
// reset it before a run so that old readings cannot pass for new ones.
SReadings g_read;

// Reads the first argument as each scalar kind, the second as both array kinds and the third as an
// integer. The defaults differ from the values the tests pass, so a fallback can be told from a
// conversion.
SQInteger ReadArgsNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    g_read.integer = script->GetArgInteger(1, 7);
    g_read.real = script->GetArgFloat(1, -1.0f);
    g_read.flag = script->GetArgBool(1, false);
    g_read.text = script->GetArgString(1, "default");
    g_read.symbol = script->GetArgSymbol(1);
    const f32 floatDefaults[4] = {-1, -2, -3, -4};
    // The array readers leave elements they cannot fill as they were, so the defaults have to be
    // in place before the call.
    std::memcpy(g_read.floats, floatDefaults, sizeof(floatDefaults));
    script->GetArgFloatArray(2, 4, g_read.floats);
    const i32 intDefaults[3] = {-1, -2, -3};
    std::memcpy(g_read.ints, intDefaults, sizeof(intDefaults));
    script->GetArgIntArray(2, 3, g_read.ints);
    g_read.count = script->GetArgInteger(3, -1);
    // The product is formed in unsigned arithmetic because a test passes a full 64-bit symbol, and
    // signed overflow would be undefined.
    return script->ReturnInteger(static_cast<i64>(static_cast<u64>(g_read.integer) * 10));
}

// A native that reads its first argument as an integer both ways: by path and by stack slot.
i64 g_byPath = 0;
i64 g_byStack = 0;
SQInteger ReadIntegerBothWaysNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    g_byPath = script->GetInteger("$1", 9, false);
    g_byStack = script->GetArgInteger(1, 9);
    return 0;
}

class SquirrelNativeCallsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = new CSquirrelHost("", 0);
        // A path that starts with "global" puts the native in the root table, where all scripts
        // find it by its bare name.
        ASSERT_TRUE(m_host->GetGlobalScript()->SetNativeFunction("global|probe", &ReadArgsNative));
    }
    void TearDown() override
    {
        delete m_host;
        ShutdownSquirrelFastHeap();
    }
    CSquirrelScript* Load(const char* name, const char* text)
    {
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns a pointer.
        EXPECT_TRUE(m_host->LoadScriptFromBuffer(name, text, std::strlen(text), 1));
        return m_host->FindScript(CSymbol64(CSymbol64::HashString(name)), true);
    }
    void RunOnce(CSquirrelScript* script)
    {
        ASSERT_TRUE(m_host->QueueScript(script->GetNameSymbol()));
        m_host->Update(0.016f);
    }
    std::string Printed()
    {
        // Each print is closed with a semicolon, so unlike a plain join this keeps separate
        // messages apart.
        std::string all;
        const CJson& log = m_host->GetMessageLog();
        for (u64 i = 0; i < log.GetCount("out"); ++i)
        {
            char path[64];
            std::snprintf(path, sizeof(path), "type[%llu]", static_cast<unsigned long long>(i));
            if (log.GetInt(path, -1) != 0)
                continue;
            std::snprintf(path, sizeof(path), "out[%llu]", static_cast<unsigned long long>(i));
            all += log.GetString(path, "");
            all += ";";
        }
        return all;
    }

    CSquirrelHost* m_host = nullptr;
};

TEST_F(SquirrelNativeCallsTest, PositionalReadersConvertOrFallBackSilently)
{
    g_read = SReadings();
    // The real 2.9 is cut to 2 as an integer, and the native returns 2 * 10 = 20. It does not
    // become text. The two-element array fills the first two floats and ints and leaves the
    // defaults behind them, and the absent third argument gives -1.
    CSquirrelScript* script = Load("s", "print(probe(2.9, [1, 2]));");
    RunOnce(script);
    EXPECT_EQ(g_read.integer, 2);
    EXPECT_EQ(g_read.real, 2.9f);
    EXPECT_FALSE(g_read.flag);
    EXPECT_EQ(g_read.text, "default");
    EXPECT_EQ(g_read.floats[0], 1.0f);
    EXPECT_EQ(g_read.floats[1], 2.0f);
    EXPECT_EQ(g_read.floats[2], -3.0f);
    EXPECT_EQ(g_read.floats[3], -4.0f);
    EXPECT_EQ(g_read.ints[0], 1);
    EXPECT_EQ(g_read.ints[2], -3);
    EXPECT_EQ(g_read.count, -1);
    EXPECT_EQ(Printed(), "20;");
    // The script's own print is the sole entry, so none of the fallbacks logged anything.
    EXPECT_EQ(m_host->GetMessageLog().GetCount("out"), 1u);

    g_read = SReadings();
    // The text "2" is not parsed as a number, so the integer read falls back to 7. The 5 is not an
    // array, so the floats keep their defaults. As a symbol the text gives its hash.
    CSquirrelScript* other = Load("t", "probe(\"2\", 5, 3);");
    RunOnce(other);
    EXPECT_EQ(g_read.integer, 7);
    EXPECT_EQ(g_read.text, "2");
    EXPECT_EQ(g_read.floats[0], -1.0f);
    EXPECT_EQ(g_read.count, 3);
    EXPECT_EQ(g_read.symbol, CSymbol64(CSymbol64::HashString("2")));
}

TEST_F(SquirrelNativeCallsTest, ARealWhereAnIntegerIsReadIsTheDefaultByPathAndTruncatedByStack)
{
    ASSERT_TRUE(m_host->GetGlobalScript()->SetNativeFunction("global|both", &ReadIntegerBothWaysNative));
    CSquirrelScript* script = Load("reals", "both(1.0);");
    RunOnce(script);
    // The same argument 1.0 gives 9 one way and 1 the other, so swapping one reader for the other
    // changes what a native accepts.
    EXPECT_EQ(g_byPath, 9) << "a path read takes only an integer";
    EXPECT_EQ(g_byStack, 1) << "a stack read converts the real";
}

TEST_F(SquirrelNativeCallsTest, SymbolArgumentsAcceptTextOrTheSymbolItself)
{
    const CSymbol64 foo(CSymbol64::HashString("foo"));
    g_read = SReadings();
    CSquirrelScript* script = Load("s", "probe(\"foo\");");
    RunOnce(script);
    EXPECT_EQ(g_read.symbol, foo);
    char byValue[64];
    // Script integers are signed, so the symbol is written as the signed number with the same 64
    // bits.
    std::snprintf(byValue, sizeof(byValue), "probe(%lld);", static_cast<long long>(foo.Signed()));
    RunOnce(Load("v", byValue));
    EXPECT_EQ(g_read.symbol, foo);
    // A table is neither text nor an integer, and the reader then gives the empty symbol.
    RunOnce(Load("w", "probe({});"));
    EXPECT_TRUE(g_read.symbol.IsEmpty());
}

TEST_F(SquirrelNativeCallsTest, QueuedCallsRunInOrderBeforeTheMainStep)
{
    CSquirrelScript* script =
        Load("s", "function note(a, b) { print(\"note \" + a + \" \" + b); } print(\"main\");");
    RunOnce(script);
    const SQInteger top = sq_gettop(script->GetVm());
    // A second BeginCall closes nothing explicitly: the records simply lie one after the other on
    // the script's stack until the pass consumes them in order.
    ASSERT_TRUE(script->BeginCall("note", true));
    script->PushInteger(1);
    script->AddCallArgument();
    script->PushString("x");
    script->AddCallArgument();
    ASSERT_TRUE(script->BeginCall("note", true));
    script->PushFloat(0.5f);
    script->AddCallArgument();
    script->PushBool(true);
    script->AddCallArgument();
    ASSERT_TRUE(script->Queue());
    m_host->Update(0.016f);
    // The first "main" comes from the run that defined note. In the next pass both records run
    // first, and the program then starts over and prints main again.
    EXPECT_EQ(Printed(), "main;note 1 x;note 0.5 true;main;");
    EXPECT_EQ(sq_gettop(script->GetVm()), top);
    EXPECT_EQ(script->GetPendingBase(), -1);
}

TEST_F(SquirrelNativeCallsTest, BeginCallRefusesWhatCannotBeCalledAndLeavesTheStack)
{
    CSquirrelScript* script = Load("s", "value <- 3; function f() {}");
    RunOnce(script);
    const SQInteger top = sq_gettop(script->GetVm());
    // The refused calls are a name that does not exist, a name that holds an integer, and a call
    // that pairs the function f with the integer value. None may leave a slot behind or open a
    // pending record.
    EXPECT_FALSE(script->BeginCall("undefined_name", false));
    EXPECT_FALSE(script->BeginCall("value", false));
    EXPECT_FALSE(script->BeginCallOn("f", "value", false));
    EXPECT_EQ(sq_gettop(script->GetVm()), top);
    EXPECT_EQ(script->GetPendingBase(), -1);
}

TEST_F(SquirrelNativeCallsTest, AFailingQueuedCallDropsTheRestAndTheMainStepStillRuns)
{
    CSquirrelScript* script = Load("s", "function bad() { throw \"no\"; } function good() { print(\"good\"); } "
                                        "print(\"main\");");
    RunOnce(script);
    ASSERT_TRUE(script->BeginCall("bad", true));
    ASSERT_TRUE(script->BeginCall("good", true));
    ASSERT_TRUE(script->Queue());
    m_host->Update(0.016f);
    // The exception in bad drops the call to good. The script still runs its main step and ends as
    // finished, not as failed.
    EXPECT_EQ(Printed(), "main;main;");
    EXPECT_EQ(script->GetState(), CSquirrelScript::kStateFinished);
}
} // namespace
} // namespace NZyrEngine
