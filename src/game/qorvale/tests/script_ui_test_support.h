/*
 * Gives UI tests a real Squirrel host without the rest of the game. The fixture creates the host,
 * wraps it in a link and installs that link in the game's shared link table, so game code that
 * looks up a script by name finds what a test loaded. The previous link and graphics settings are
 * saved and put back, because both outlive a single test. A derived fixture must call SetUp before
 * its first Load and TearDown after its own cleanup.
 */
#pragma once

#include "containers/error_db.h"
#include "containers/symbol64.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <gtest/gtest.h>

#include <cstring>

namespace NZyrEngine
{
// A script-host link over a real host whose UI scripts the tests load from text.
class CUiTestHostLink : public CQorScriptHostLink
{
public:
    // The host is borrowed, not owned, so it must outlive the link.
    explicit CUiTestHostLink(CSquirrelHost* host) : m_host(host) {}
    u32 GetFlags() override { return 0; }
    CSquirrelScript* FindScript(const char* name) override
    {
        // Scripts are keyed by the hash of their name, so the text is hashed here just as Load
        // does when it runs one.
        return m_host->FindScript(CSymbol64(CSymbol64::HashString(name)), false);
    }
    bool GetDebuggerSwitch() override { return false; }
    void Update(f32 seconds, bool* showUi) override
    {
        m_host->Update(seconds);
        *showUi = false;
    }
    bool LoadScript(const char*, const char*, u32) override { return false; }
    void QueueScript(const char*) override {}
    void UnloadScript(const char* name) override { m_host->UnloadScript(name); }
    bool HasScript(const char* name) override { return FindScript(name) != nullptr; }
    void SetScriptString(const char*, const char*, const char*) override {}
    void ReleaseHold() override {}
    void Destroy() override {}

private:
    CSquirrelHost* m_host;
};

// A bare host installed as the game's script host; UI scripts come from text and run once.
class ScriptUiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The error database belongs to the thread. The fixture creates one only if there is none,
        // and remembers that so TearDown does not release somebody else's.
        m_ownsErrorDb = GetThreadErrorDb() == nullptr;
        if (m_ownsErrorDb)
        {
            ASSERT_NE(CreateThreadErrorDb(), nullptr);
        }
        // The heap must be ready before the host is created and is shut down only after the host
        // is deleted.
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = NewWith<CSquirrelHost>(GetCurrentAllocator(), "", 0);
        m_link = new CUiTestHostLink(m_host);
        m_savedLink = CQorvale::GetLinks().scriptHost;
        CQorvale::GetLinks().scriptHost = m_link;
        m_savedSettings = CQorvale::GetGraphicsSettings();
    }
    void TearDown() override
    {
        // Restores the shared state first, so the game no longer points at the link when it is
        // deleted; then the link goes before the host it refers to.
        CQorvale::GetGraphicsSettings() = m_savedSettings;
        CQorvale::GetLinks().scriptHost = m_savedLink;
        delete m_link;
        DeleteWith(GetCurrentAllocator(), m_host);
        ShutdownSquirrelFastHeap();
        if (m_ownsErrorDb)
            ReleaseThreadErrorDb();
    }
    // Loads text as the script name, runs it and returns it.
    CSquirrelScript* Load(const char* name, const char* text)
    {
        // These checks are not fatal, since gtest's fatal ones need a function returning void.
        // Load can therefore return null, and callers that use the result should assert it.
        EXPECT_TRUE(m_host->LoadScriptFromBuffer(name, text, std::strlen(text), 1));
        m_host->RunScriptNow(CSymbol64(CSymbol64::HashString(name)));
        CSquirrelScript* script = m_link->FindScript(name);
        EXPECT_NE(script, nullptr) << name;
        return script;
    }

    CSquirrelHost* m_host = nullptr;
    CUiTestHostLink* m_link = nullptr;
    CQorScriptHostLink* m_savedLink = nullptr;
    SQorVideoSettings m_savedSettings;
    bool m_ownsErrorDb = false;
};
} // namespace NZyrEngine
