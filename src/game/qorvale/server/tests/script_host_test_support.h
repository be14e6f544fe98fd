// A script host over the game's data tree for the server's tests: installed as the game's script host, loading
// script files as the game's host does, with server natives of the tests' own that call the server's operations
// as the game's natives would ("settimescale", "senddisasterbegin", "record_disconnection",
// "time_since_disconnect", "modify_awards") and record what the scripts asked for.
#pragma once

#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/tests/script_ui_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace NZyrQorTest
{
using namespace NZyrEngine;

// A host link that loads files, as the game's does.
class CFileHostLink : public CUiTestHostLink
{
public:
    explicit CFileHostLink(CSquirrelHost* host) : CUiTestHostLink(host), m_files(host) {}
    bool LoadScript(const char* name, const char* file, u32 queue) override
    {
        files.push_back(file);
        return m_files->LoadScript(name, file, static_cast<i32>(queue));
    }
    void QueueScript(const char* name) override { (void)m_files->QueueScript(CSymbol64(CSymbol64::HashString(name))); }

    std::vector<std::string> files;

private:
    CSquirrelHost* m_files;
};

// What the scripts asked of the server.
struct SScriptCalls
{
    struct SDisaster
    {
        std::string kind;
        f32 warning;
        f32 duration;
    };
    std::vector<SDisaster> disasters;
    std::vector<f32> scales;
};

class CServerScriptHost
{
public:
    // The server the natives act on (may be null) and the record of their calls.
    static CQorServer*& Server()
    {
        static CQorServer* server = nullptr;
        return server;
    }
    static SScriptCalls& Calls()
    {
        static SScriptCalls calls;
        return calls;
    }

    // Makes the heap, the host over the data tree's script folder and its natives, and installs it.
    void Install()
    {
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        const std::string root = std::string(ZYR_SOURCE_DB_DIR) + "/game/squirrel/qorvale";
        host = NewWith<CSquirrelHost>(GetCurrentAllocator(), root.c_str(), 0);
        CSquirrelScript* global = host->GetGlobalScript();
        ASSERT_NE(global, nullptr);
        ASSERT_TRUE(global->SetNativeFunction("global|server|settimescale", &SetTimeScale));
        ASSERT_TRUE(global->SetNativeFunction("global|server|senddisasterbegin", &DisasterBegin));
        ASSERT_TRUE(global->SetNativeFunction("global|server|record_disconnection", &RecordDisconnection));
        ASSERT_TRUE(global->SetNativeFunction("global|server|time_since_disconnect", &TimeSinceDisconnect));
        ASSERT_TRUE(global->SetNativeFunction("global|server|modify_awards", &ModifyAwards));
        link = new CFileHostLink(host);
        m_saved = CQorvale::GetLinks().scriptHost;
        CQorvale::GetLinks().scriptHost = link;
        Calls() = SScriptCalls();
    }
    void Uninstall()
    {
        Server() = nullptr;
        CQorvale::GetLinks().scriptHost = m_saved;
        delete link;
        link = nullptr;
        if (host != nullptr)
            DeleteWith(GetCurrentAllocator(), host);
        host = nullptr;
        ShutdownSquirrelFastHeap();
    }
    // One script step of seconds.
    void Run(f32 seconds = 1.0f / 60.0f)
    {
        bool showUi = false;
        link->Update(seconds, &showUi);
    }
    CSquirrelScript* Script(const char* name) { return link->FindScript(name); }
    // Log entries other than prints (data, compile and run-time errors).
    u64 Errors() const
    {
        const CJson& log = host->GetMessageLog();
        u64 errors = 0;
        for (u64 i = 0; i < log.GetCount("type"); ++i)
        {
            char path[64];
            std::snprintf(path, sizeof(path), "type[%llu]", static_cast<unsigned long long>(i));
            errors += log.GetInt(path, -1) != CSquirrelScript::kLevelPrint ? 1 : 0;
        }
        return errors;
    }

    CSquirrelHost* host = nullptr;
    CFileHostLink* link = nullptr;

private:
    static SQInteger SetTimeScale(HSQUIRRELVM vm)
    {
        CSquirrelScript* script = CSquirrelScript::FromVm(vm);
        const f32 factor = script->GetFloat("$1", 1.0f, false);
        Calls().scales.push_back(factor);
        if (Server() != nullptr)
            Server()->SetTimeScaling(factor, factor);
        return 0;
    }
    static SQInteger DisasterBegin(HSQUIRRELVM vm)
    {
        CSquirrelScript* script = CSquirrelScript::FromVm(vm);
        const char* kind = script->GetString("$1", "", false);
        const f32 warning = script->GetFloat("$2", -1.0f, false);
        const f32 duration = script->GetFloat("$3", -1.0f, false);
        Calls().disasters.push_back({kind, warning, duration});
        if (Server() != nullptr)
            Server()->SendDisasterBegin(CSymbol64(CSymbol64::HashString(kind)), warning, duration);
        return 0;
    }
    static SQInteger RecordDisconnection(HSQUIRRELVM vm)
    {
        CSquirrelScript* script = CSquirrelScript::FromVm(vm);
        if (Server() != nullptr)
            Server()->RecordDisconnection(static_cast<u64>(script->GetInteger("$1", -1, false)),
                                          script->GetFloat("$2", 0.0f, false));
        return 0;
    }
    static SQInteger TimeSinceDisconnect(HSQUIRRELVM vm)
    {
        CSquirrelScript* script = CSquirrelScript::FromVm(vm);
        const u64 slot = static_cast<u64>(script->GetInteger("$1", -1, false));
        return script->ReturnFloat(Server() != nullptr ? Server()->MinutesSinceDisconnect(slot)
                                                       : SQorEntity::kInfinity);
    }
    static SQInteger ModifyAwards(HSQUIRRELVM vm)
    {
        CSquirrelScript* script = CSquirrelScript::FromVm(vm);
        auto* changes = static_cast<CQorStatSet*>(script->GetUserPointer("$2", nullptr, false));
        if (Server() != nullptr)
            Server()->ModifyAwards(static_cast<u64>(script->GetInteger("$1", -1, false)), changes,
                                   script->GetFloat("$3", 0.0f, false), script->GetFloat("$4", 0.0f, false),
                                   script->GetFloat("$5", 0.0f, false), script->GetFloat("$6", 0.0f, false));
        return 0;
    }

    CQorScriptHostLink* m_saved = nullptr;
};
} // namespace NZyrQorTest
