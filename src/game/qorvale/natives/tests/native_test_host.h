// A script host with the world natives registered, for the native tests: runs a text as a script of its own and
// reads back what it left in the root table.
#pragma once

#include "game/qorvale/natives/world_natives.h"
#include "game/qorvale/script_natives.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace NZyrQorTest
{
using namespace NZyrEngine;

class CNativeTestHost
{
public:
    void Install()
    {
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        host = new CSquirrelHost("", 0);
        InstallWorldNatives();
        RegisterAllNatives(host);
    }
    void Uninstall()
    {
        delete host;
        host = nullptr;
        ShutdownSquirrelFastHeap();
    }
    // Runs text once as a new script.
    void Run(const std::string& text)
    {
        const std::string name = "call" + std::to_string(m_calls++);
        ASSERT_TRUE(host->LoadScriptFromBuffer(name.c_str(), text.c_str(), text.size(), 1));
        ASSERT_TRUE(host->QueueScript(CSymbol64(CSymbol64::HashString(name.c_str()))));
        host->Update(1.0f / 60.0f);
    }
    // "::out <- expression", then out read back.
    f32 Real(const std::string& expression)
    {
        Run("::out <- " + expression + ";");
        return Global()->GetFloat("global|out", -12345.0f, true);
    }
    i64 Integer(const std::string& expression)
    {
        Run("::out <- " + expression + ";");
        return Global()->GetInteger("global|out", -12345, true);
    }
    bool Bool(const std::string& expression)
    {
        Run("::out <- " + expression + ";");
        return Global()->GetBool("global|out", false, true);
    }
    CSquirrelScript* Global() { return host->GetGlobalScript(); }

    CSquirrelHost* host = nullptr;

private:
    u64 m_calls = 0;
};
} // namespace NZyrQorTest
