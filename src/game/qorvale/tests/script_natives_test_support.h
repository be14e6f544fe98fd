#pragma once

// The fixtures of the script native tests: the game's script host over the test source tree, and the same with a
// GUI whose frame is open around each script run.
#include "audio/stub_backend.h"
#include "audio/sound_symbols/sound_id.h"
#include "containers/error_db.h"
#include "containers/symbol64.h"
#include "game/qorvale/script_native_names.h"
#include "game/qorvale/script_host_link.h"
#include "engine/input_action_map.h"
#include "engine/input_devices.h"
#include "game/qorvale/gui_layer_link.h"
#include "game/qorvale/hud_layouts.h"
#include "gui/gui.h"
#include "gui/gui_viewports.h"
#include "gui/gui_input.h"
#include "gui/testing/gui_test_graphics.h"
#include "memory/testing/test_allocator.h"
#include "resource/resource_instance.h"
#include "game/qorvale/script_natives.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "numerics/random.h"
#include "json/json.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <vector>
#include <cstring>
#include <map>
#include <set>
#include <string>


namespace NZyrEngine
{
namespace
{
CSymbol64 Sym(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}

// The game's scripting start-up: heap, then the game's own host creation (host, "init" loaded and queued on
// queue 0, the ten registrations, font keys, game constants) over a test source tree, then one update.
class ScriptNativesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Engine errors get records (without a database every raise is the "not stored" code -1).
        m_ownsErrorDb = GetThreadErrorDb() == nullptr;
        if (m_ownsErrorDb)
        {
            ASSERT_NE(CreateThreadErrorDb(), nullptr);
        }
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = CreateGameScriptHost(GetCurrentAllocator(), ZYR_SCRIPT_SOURCEDB_DIR, SQorScriptSettings(), false);
        ASSERT_NE(m_host, nullptr);
        m_host->Update(1.0f / 60.0f);
        m_init = m_host->FindScript(Sym("init"), true);
        ASSERT_NE(m_init, nullptr);
    }
    void TearDown() override
    {
        DeleteWith(GetCurrentAllocator(), m_host);
        if (m_ownsErrorDb)
            ReleaseThreadErrorDb();
        ShutdownSquirrelFastHeap();
    }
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

    // Loads text as a script of that name, runs it in one update and returns it.
    CSquirrelScript* RunText(const char* name, const char* text)
    {
        EXPECT_TRUE(m_host->LoadScriptFromBuffer(name, text, std::strlen(text), 1));
        EXPECT_TRUE(m_host->QueueScript(Sym(name)));
        m_host->Update(1.0f / 60.0f);
        return m_host->FindScript(Sym(name), true);
    }

    CSquirrelHost* m_host = nullptr;
    CSquirrelScript* m_init = nullptr;
    bool m_ownsErrorDb = false;
};

// The GUI natives over a GUI with one frame open around each script run.
class GuiNativesTest : public ScriptNativesTest
{
protected:
    void SetUp() override
    {
        ScriptNativesTest::SetUp();
        ASSERT_TRUE(NZyrGui::Init(&m_allocator, nullptr, &m_graphics, "natives_test", nullptr, nullptr));
    }
    void TearDown() override
    {
        NZyrGui::Shutdown();
        ScriptNativesTest::TearDown();
    }
    // Runs text in one GUI frame; m_depthAtEnd counts the scopes it left open.
    CSquirrelScript* RunInFrame(const char* name, const char* text)
    {
        NZyrGui::BeginFrame();
        EXPECT_TRUE(NZyrGui::IsFrameOpen());
        const u64 start = NZyrGui::GetScopeDepth();
        CSquirrelScript* script = RunText(name, text);
        m_depthAtEnd = NZyrGui::GetScopeDepth() - start;
        NZyrGui::EndFrame();
        return script;
    }
    static void PressKey(u32 key)
    {
        u64 block[3] = {};
        block[1 + key / 64] = 1ull << (key % 64);
        NZyrGui::SetKeyBlock(block);
    }
    // The library window of a name (null when none).
    static ImGuiWindow* Window(const char* name) { return ImGui::FindWindowByName(name); }

    CTestAllocator m_allocator;
    NZyrGui::CTestGuiGraphics m_graphics;
    u64 m_depthAtEnd = 0;
};

// A connected device whose control i reads values[i].
class CFixedValueDevice : public CInputDevice
{
public:
    CFixedValueDevice() : CInputDevice(kGamepadDeviceName, 0) {}
    f32 GetValue(i32 index) const override { return index >= 0 && index < 8 ? values[index] : 0.0f; }
    f32 values[8] = {};
};
// A texture instance that loads every asset but one and counts the instances made.
class CStandInTexture : public CResourceInstance
{
public:
    static inline int made = 0;
    static inline u64 failing = 0;
    CStandInTexture() { ++made; }
    ErrCode Load(CSymbol64 asset, u32) override
    {
        if (asset.Value() == failing)
            return ZYR_RAISE("GUI Texture Error", "stand-in texture %llu is missing",
                             static_cast<unsigned long long>(asset.Value()));
        return FinishLoad();
    }
};

} // namespace
} // namespace NZyrEngine
