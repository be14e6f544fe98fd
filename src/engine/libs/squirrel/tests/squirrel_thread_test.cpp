// Threads of one VM seen from the host: suspend in a script frame, wake-up on a later frame,
// calls queued into a suspended thread, and closing with threads and generators half run.
#include "squirrel/tests/test_hooks.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace NZyrEngine::NSqTest;

SQRESULT CompileText(HSQUIRRELVM v, const std::string& source)
{
    return sq_compilebuffer(v, source.data(), static_cast<SQInteger>(source.size()), "t", SQTrue);
}

// Runs source on v with the root as `this`.
void RunOn(HSQUIRRELVM v, const std::string& source)
{
    ASSERT_EQ(CompileText(v, source), SQ_OK);
    sq_pushroottable(v);
    ASSERT_EQ(sq_call(v, 1, SQFalse, SQTrue), SQ_OK);
    sq_poptop(v);
}

SQInteger RootInteger(HSQUIRRELVM v, const char* name)
{
    sq_pushroottable(v);
    sq_pushstring(v, name, -1);
    SQInteger value = -1;
    if (SQ_SUCCEEDED(sq_get(v, -2)))
    {
        (void)sq_getinteger(v, -1, &value);
        sq_poptop(v);
    }
    sq_poptop(v);
    return value;
}

class SquirrelThreads : public testing::Test
{
  protected:
    void SetUp() override
    {
        g_printed.clear();
        g_errorPrinted.clear();
        m_vm = sq_open(1024);
        ASSERT_NE(m_vm, nullptr);
        sq_setprintfunc(m_vm, CapturePrint, CaptureErrorPrint);
    }
    void TearDown() override { sq_close(m_vm); }

    // A thread kept in the root table under `threads`, with main bound to its own table on its
    // stack (closure, then `this`) ready for sq_call.
    HSQUIRRELVM MakeThread(const char* main)
    {
        sq_pushroottable(m_vm);
        sq_pushstring(m_vm, "threads", -1);
        HSQUIRRELVM t = sq_newthread(m_vm, 2048);
        EXPECT_NE(t, nullptr);
        EXPECT_EQ(sq_gettype(m_vm, -1), OT_THREAD);
        EXPECT_EQ(sq_newslot(m_vm, -3, SQFalse), SQ_OK);
        sq_poptop(m_vm);
        EXPECT_EQ(CompileText(t, main), SQ_OK);
        sq_newtable(t);
        EXPECT_EQ(sq_bindenv(t, -2), SQ_OK);
        sq_remove(t, -2);
        sq_newtable(t); // `this`, replaced by the bound table
        return t;
    }

    HSQUIRRELVM m_vm = nullptr;
};

TEST_F(SquirrelThreads, SuspendInOneFrameAndWakeUpInTheNext)
{
    int mine = 0, shared = 0;
    sq_setforeignptr(m_vm, &mine);
    sq_setsharedforeignptr(m_vm, &shared);
    HSQUIRRELVM t = MakeThread("step <- 1; suspend(); ::shared <- step + 41");
    EXPECT_EQ(sq_getvmstate(t), SQ_VMSTATE_IDLE);
    EXPECT_EQ(sq_getforeignptr(t), nullptr); // its own, unset
    EXPECT_EQ(sq_getsharedforeignptr(t), &shared);

    // Frame 1: the call ends suspended, keeping the closure and its parameters.
    ASSERT_EQ(sq_call(t, 1, SQFalse, SQTrue), SQ_OK);
    EXPECT_EQ(sq_getvmstate(t), SQ_VMSTATE_SUSPENDED);
    EXPECT_EQ(RootInteger(m_vm, "shared"), -1);

    // A call queued into the suspended thread runs above the suspended frame.
    ASSERT_EQ(CompileText(t, "::queued <- 5"), SQ_OK);
    sq_pushroottable(t);
    ASSERT_EQ(sq_call(t, 1, SQFalse, SQTrue), SQ_OK);
    sq_poptop(t);
    EXPECT_EQ(sq_getvmstate(t), SQ_VMSTATE_SUSPENDED);
    EXPECT_EQ(RootInteger(m_vm, "queued"), 5);

    // Frame 2: waking up runs it to the end; its root slot is the main VM's.
    ASSERT_EQ(sq_wakeupvm(t, SQFalse, SQFalse, SQTrue, SQFalse), SQ_OK);
    EXPECT_EQ(sq_getvmstate(t), SQ_VMSTATE_IDLE);
    EXPECT_EQ(RootInteger(m_vm, "shared"), 42);
    EXPECT_EQ(sq_gettop(t), 1); // the closure, as after any sq_call

    // Waking a VM that is not suspended is an error.
    EXPECT_TRUE(SQ_FAILED(sq_wakeupvm(t, SQFalse, SQFalse, SQFalse, SQFalse)));
    EXPECT_TRUE(SQ_FAILED(sq_wakeupvm(m_vm, SQFalse, SQFalse, SQFalse, SQFalse)));
}

TEST_F(SquirrelThreads, CuttingIntoASuspendedCallGivesItUp)
{
    // Each way a host can take slots of a suspended call; a host that pops the callee pops the function its frame
    // runs. The call is given up: values pushed back in place of the cut ones do not revive it.
    enum ECut
    {
        kSetTop,
        kPopTop,
        kRemoveCallee,
        kCallOverIt,
    };
    for (ECut cut : {kSetTop, kPopTop, kRemoveCallee, kCallOverIt})
    {
        SCOPED_TRACE(static_cast<int>(cut));
        sq_settop(m_vm, 0);
        RunOn(m_vm, "::after <- null; ::get <- null");
        ASSERT_EQ(CompileText(m_vm, "local a = 5; ::get <- function() { return a }; suspend(); a = 6; ::after <- a"),
                  SQ_OK);
        sq_pushroottable(m_vm);
        ASSERT_EQ(sq_call(m_vm, 1, SQFalse, SQTrue), SQ_OK);
        ASSERT_EQ(sq_getvmstate(m_vm), SQ_VMSTATE_SUSPENDED);
        const SQInteger top = sq_gettop(m_vm);
        switch (cut)
        {
        case kSetTop: sq_settop(m_vm, 0); break;
        case kPopTop: sq_poptop(m_vm); break;
        case kRemoveCallee: sq_remove(m_vm, 1); break;
        case kCallOverIt:
            // The suspended function called again, with the slots above it as its arguments: a new run of its own.
            sq_pushroottable(m_vm);
            ASSERT_EQ(sq_call(m_vm, top, SQFalse, SQTrue), SQ_OK);
            EXPECT_EQ(sq_getvmstate(m_vm), SQ_VMSTATE_SUSPENDED);
            ASSERT_EQ(sq_wakeupvm(m_vm, SQFalse, SQFalse, SQTrue, SQFalse), SQ_OK);
            EXPECT_EQ(RootInteger(m_vm, "after"), 6);
            continue;
        }
        EXPECT_EQ(sq_getvmstate(m_vm), SQ_VMSTATE_IDLE);
        while (sq_gettop(m_vm) < top)
            sq_pushnull(m_vm);
        EXPECT_TRUE(SQ_FAILED(sq_wakeupvm(m_vm, SQFalse, SQFalse, SQFalse, SQFalse)));
        EXPECT_EQ(RootInteger(m_vm, "after"), -1); // still null: the rest of the call never ran
        // A closure over the given-up call's local keeps its value.
        RunOn(m_vm, "::got <- ::get()");
        EXPECT_EQ(RootInteger(m_vm, "got"), 5);
    }
    EXPECT_EQ(g_errorPrinted, "");
}

TEST_F(SquirrelThreads, WakeUpValuesAndErrorsReachTheSuspendedCall)
{
    HSQUIRRELVM t = MakeThread("local got = suspend(\"first\"); try { suspend(got * 2) } catch (e) { return e + \"!\" }");
    ASSERT_EQ(sq_call(t, 1, SQTrue, SQTrue), SQ_OK);
    const SQChar* text = nullptr;
    ASSERT_EQ(sq_getstring(t, -1, &text), SQ_OK);
    EXPECT_STREQ(text, "first");
    sq_poptop(t);

    sq_pushinteger(t, 21);
    ASSERT_EQ(sq_wakeupvm(t, SQTrue, SQTrue, SQTrue, SQFalse), SQ_OK);
    SQInteger doubled = 0;
    ASSERT_EQ(sq_getinteger(t, -1, &doubled), SQ_OK);
    EXPECT_EQ(doubled, 42);
    sq_poptop(t);

    sq_pushstring(t, "stop", -1);
    ASSERT_EQ(sq_wakeupvm(t, SQTrue, SQTrue, SQTrue, SQTrue), SQ_OK);
    ASSERT_EQ(sq_getstring(t, -1, &text), SQ_OK);
    EXPECT_STREQ(text, "stop!");
    EXPECT_EQ(sq_getvmstate(t), SQ_VMSTATE_IDLE);
}

TEST(SquirrelThreadMemory, CloseFreesSuspendedThreadsHalfRunGeneratorsCyclesAndThreadObjects)
{
    SCountingScope counting;
    HSQUIRRELVM v = sq_open(256);
    ASSERT_NE(v, nullptr);
    RunOn(v, "function gen() { local t = {}; t.me <- t; yield t; yield 2 }\n"
             "::half <- gen(); resume ::half\n"
             "::worker <- newthread(function() { local c = []; c.append(c); suspend(c) })\n"
             "::worker.call()\n"
             "local loop = {}; loop.me <- loop");
    sq_pushroottable(v);
    sq_pushstring(v, "host", -1);
    HSQUIRRELVM t = sq_newthread(v, 2048);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(sq_newslot(v, -3, SQFalse), SQ_OK);
    sq_poptop(v);
    ASSERT_EQ(CompileText(t, "local me = {}; me.me <- me; suspend(me)"), SQ_OK);
    sq_pushroottable(t);
    ASSERT_EQ(sq_call(t, 1, SQFalse, SQTrue), SQ_OK);
    ASSERT_EQ(sq_getvmstate(t), SQ_VMSTATE_SUSPENDED);
    sq_close(t); // a thread is freed with its VM, not on its own
    EXPECT_GT(g_counts.m_bytes, 0);
    sq_close(v);
    EXPECT_EQ(g_counts.m_bytes, 0);
    EXPECT_EQ(g_counts.m_blocks, 0);
    EXPECT_EQ(g_counts.m_sizeMismatches, 0);
}

TEST(SquirrelThreadMemory, CollectorKeepsWhatAnyThreadStackHolds)
{
    SCountingScope counting;
    HSQUIRRELVM v = sq_open(256);
    ASSERT_NE(v, nullptr);
    HSQUIRRELVM t = sq_newthread(v, 256); // kept by v's stack only
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(CompileText(t, "local c = {}; c.me <- c; c.n <- 7; suspend(c)"), SQ_OK);
    sq_pushroottable(t);
    ASSERT_EQ(sq_call(t, 1, SQFalse, SQTrue), SQ_OK);
    EXPECT_EQ(sq_collectgarbage(v), 0);
    ASSERT_EQ(sq_wakeupvm(t, SQFalse, SQFalse, SQTrue, SQFalse), SQ_OK);
    sq_settop(t, 0);
    EXPECT_EQ(sq_collectgarbage(v), 1); // the finished thread's table cycle
    sq_close(v);
    EXPECT_EQ(g_counts.m_bytes, 0);
}
} // namespace
