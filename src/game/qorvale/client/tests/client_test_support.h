// Helpers of the match client tests: a stand-in client for local players, and an input device driven by a
// timeline of control writes.
#pragma once

#include "engine/input_devices.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/tests/script_ui_test_support.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace NZyrQorTest
{
using namespace NZyrEngine;

// What a client answers its players, set by the test; the sounds played are recorded.
class CFakePlayerHost : public CQorPlayerHost
{
public:
    u32 GetClientPhase() const override { return phase; }
    bool IsInputOverridden() const override { return overridden; }
    bool IsOptionsPanelShown() const override { return panelShown; }
    bool IsMatchOptionSet(const char* name) const override { return options.count(name) != 0; }
    void PlayEventSound(const char* event) override { sounds.push_back(event); }
    void ShowPerfectNotification(CSymbol64 textId, u32 viewport) override { shown.push_back({textId, viewport}); }
    bool ShowsGraphics() const override { return graphics; }
    void QueueNotification(CSymbol64 textId, CSymbol64 id, u32 colour, u32 viewport) override
    {
        notifications.push_back({textId, id, colour, viewport});
    }
    struct SNotification
    {
        CSymbol64 text;
        CSymbol64 id;
        u32 colour;
        u32 viewport;
    };

    u32 phase = 5;
    bool overridden = false;
    bool panelShown = false;
    bool graphics = false;
    std::set<std::string> options;
    std::vector<std::string> sounds;
    std::vector<std::pair<CSymbol64, u32>> shown;
    std::vector<SNotification> notifications;
};

// A connected device whose controls are named; a timeline of (frame, control, value) writes is applied by Step.
class CTimelineDevice : public CInputDevice
{
public:
    struct SWrite
    {
        u32 frame;
        const char* control;
        f32 value;
    };

    CTimelineDevice() : CInputDevice(kGamepadDeviceName, 0) {}
    i32 FindControl(CSymbol64 control) const override
    {
        for (u64 i = 0; i < m_names.size(); ++i)
            if (m_names[i] == control)
                return static_cast<i32>(i);
        m_names.push_back(control);
        m_values.push_back(0.0f);
        return static_cast<i32>(m_names.size() - 1);
    }
    f32 GetValue(i32 index) const override
    {
        return index >= 0 && static_cast<u64>(index) < m_values.size() ? m_values[static_cast<u64>(index)] : 0.0f;
    }
    // Sets a control's value now.
    void Set(const char* control, f32 value)
    {
        m_values[static_cast<u64>(FindControl(CSymbol64(CSymbol64::HashString(control))))] = value;
    }
    // Applies the timeline's writes of frame.
    void Step(u32 frame)
    {
        for (const SWrite& write : timeline)
            if (write.frame == frame)
                Set(write.control, write.value);
    }
    // Binds all 35 player actions of player's map to the same-named controls of this device.
    void BindPlayer(SQorLocalPlayer* player)
    {
        for (u32 i = 0; i < kQorInputActionCount; ++i)
            player->inputMap.BindDevice(CSymbol64(i), this, QorInputActionSymbol(i));
    }

    std::vector<SWrite> timeline;

private:
    mutable std::vector<CSymbol64> m_names;
    mutable std::vector<f32> m_values;
};

// A script host installed as the game's for the scope of a test, with scripts loaded from text and run once.
class CScriptHostScope
{
public:
    CScriptHostScope()
    {
        EXPECT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = NewWith<CSquirrelHost>(GetCurrentAllocator(), "", 0);
        m_link = std::make_unique<CUiTestHostLink>(m_host);
        m_saved = CQorvale::GetLinks().scriptHost;
        CQorvale::GetLinks().scriptHost = m_link.get();
    }
    ~CScriptHostScope()
    {
        CQorvale::GetLinks().scriptHost = m_saved;
        m_link.reset();
        DeleteWith(GetCurrentAllocator(), m_host);
        ShutdownSquirrelFastHeap();
    }
    CScriptHostScope(const CScriptHostScope&) = delete;
    CScriptHostScope& operator=(const CScriptHostScope&) = delete;

    // Loads text as the script name, runs it and returns it (null when it did not load).
    CSquirrelScript* Load(const char* name, const char* text)
    {
        if (!m_host->LoadScriptFromBuffer(name, text, std::strlen(text), 1))
            return nullptr;
        m_host->RunScriptNow(CSymbol64(CSymbol64::HashString(name)));
        return m_link->FindScript(name);
    }

private:
    CSquirrelHost* m_host = nullptr;
    std::unique_ptr<CUiTestHostLink> m_link;
    CQorScriptHostLink* m_saved = nullptr;
};
} // namespace NZyrQorTest
