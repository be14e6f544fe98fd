#pragma once

#include "containers/error_db.h"
#include "containers/logging.h"
#include "containers/testing/test_support.h"
#include "numerics/random.h"
#include "os/frame_clock.h"
#include "script/builtin_nodes.h"
#include "script/script_context.h"
#include "script/script_pins.h"
#include "script/script_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
inline u64 Sym(const char* text)
{
    return NSymbolDetail::HashConst(text, CSymbol64::kEmpty);
}

// The lines logged through the sink while a capture is installed.
inline std::vector<std::string>& CapturedLines()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void CaptureSink(u32, u64, const char* text)
{
    CapturedLines().emplace_back(text);
}

// What script code needs of its thread in a test: a process clock whose game time the test sets, a thread random
// generator and a log capture. Install and Remove put them in place and take them back.
class CScriptTestEnvironment
{
public:
    void Install()
    {
        m_previousClock = GetProcessClock();
        SetProcessClock(&clock);
        m_previousRandom = GetThreadRandom();
        SetThreadRandom(&random);
        m_logging = AttachLoggingData(0, nullptr);
        ASSERT_NE(m_logging, nullptr);
        m_logging->AddSink(&CaptureSink, 0xF);
        CapturedLines().clear();
    }
    void Remove()
    {
        if (m_logging != nullptr)
            m_logging->RemoveSink(&CaptureSink);
        ReleaseLoggingData();
        SetThreadRandom(m_previousRandom);
        SetProcessClock(m_previousClock);
    }
    // Sets the clock's game time in seconds.
    void SetGameSeconds(f64 seconds) { clock.gameTime = static_cast<u64>(seconds * 1e6); }

    CClock clock;
    CRandom random{1234};

private:
    CClock* m_previousClock = nullptr;
    CRandom* m_previousRandom = nullptr;
    CLoggingData* m_logging = nullptr;
};

// A script test: an error database, the registries with the built-in nodes and the script test environment.
class CScriptTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        ASSERT_TRUE(CreateScriptRegistries());
        ASSERT_TRUE(RegisterBuiltInScriptNodes());
        environment.Install();
    }
    void TearDown() override
    {
        environment.Remove();
        DestroyScriptRegistries();
        CErrorDbTest::TearDown();
    }

    void SetGameSeconds(f64 seconds) { environment.SetGameSeconds(seconds); }

    CScriptTestEnvironment environment;
    CClock& clock = environment.clock;
    CRandom& random = environment.random;
};

// One node as a compiled module holds it: a context, a state record and a data block (filled with 0xCD so that
// unwritten bytes show), driven through the registered executor and bound through InspectScriptNodePin.
class CNodeHarness
{
public:
    explicit CNodeHarness(const char* node) : m_node(Sym(node))
    {
        InitScriptContext(&context);
        std::memset(&state, 0, sizeof(state));
        std::memset(block, 0xCD, sizeof(block));
        state.context = &context;
        state.data = block;
        state.id = 1;
    }

    // Calls the executor once with the context time set from the clock.
    i64 Step(u64 extra = 0)
    {
        if (const CClock* clock = GetProcessClock(); clock != nullptr)
            context.now = clock->gameTime;
        return FindScriptNodeExecutor(m_node)(&state, nullptr, nullptr, extra);
    }
    // Creates the block (state 0), then applies value to the pin at path as a module does.
    template <class T> bool Bind(const char* path, EScriptValueKind kind, const T& value)
    {
        i32 offset = 0;
        ScriptPinSetterFn setter = nullptr;
        InspectScriptNodePin(m_node, path, static_cast<u32>(kind), &offset, &setter);
        setter(block, offset, &value);
        return setter != &ScriptEmptySetter;
    }
    template <class T> T Read(i32 offset) const
    {
        T value;
        std::memcpy(&value, block + offset, sizeof(T));
        return value;
    }

    SScriptContext context;
    SScriptNodeState state;
    alignas(16) u8 block[512];

private:
    u64 m_node;
};
} // namespace NZyrEngine
