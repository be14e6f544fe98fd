#pragma once

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/core/switch_manager.h"
#include "engine/soundengine/core/transition.h"
#include "pool_fixture.h"

namespace NZyrEngine
{
// The game-sync managers over a 1 MiB default pool and a transition list of 16 per list, installed as the engine's
// globals, with two game objects X and Y. Run advances the transition list as the render step does.
class AuGameSyncFixture : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        ASSERT_EQ(m_transitions.Init(16), kAuSuccess);
        g_auTransitionList = &m_transitions;
        ASSERT_EQ(m_params.Init(), kAuSuccess);
        g_auGameParameterManager = &m_params;
        ASSERT_EQ(m_switches.Init(), kAuSuccess);
        g_auSwitchManager = &m_switches;
        ASSERT_EQ(m_states.Init(), kAuSuccess);
        g_auStateManager = &m_states;
        m_x = AuNew<CAuGameObject>(100);
        m_y = AuNew<CAuGameObject>(200);
    }
    void TearDown() override
    {
        // In the engine's order: objects go first (purging their values), then the transitions, then the managers.
        if (m_x)
            m_x->Release();
        if (m_y)
            m_y->Release();
        m_transitions.Term();
        g_auTransitionList = nullptr;
        m_states.Term();
        m_switches.Term();
        m_params.Term();
        g_auStateManager = nullptr;
        g_auSwitchManager = nullptr;
        g_auGameParameterManager = nullptr;
        AuPoolFixture::TearDown();
    }
    void Run(u32 frames)
    {
        for (u32 i = 0; i < frames; ++i)
            m_transitions.Update(++AuEngine().frameCount);
    }
    // The most specific value stored for an object's key (NaN when none).
    f32 Stored(u32 id, CAuGameObject* object = nullptr) const
    {
        AuGameParamKey key = AuGameParamKey::ForObject(object);
        f32 value = 0;
        return m_params.GetStoredValue(id, &key, &value) ? value : __builtin_nanf("");
    }

    CAuTransitionList m_transitions;
    CAuGameParameterManager m_params;
    CAuSwitchManager m_switches;
    CAuStateManager m_states;
    CAuGameObject* m_x = nullptr;
    CAuGameObject* m_y = nullptr;
};
} // namespace NZyrEngine
