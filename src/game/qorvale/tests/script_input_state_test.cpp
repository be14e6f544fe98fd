/*
 * Checks how the action map's state becomes a button word for scripts, and how menu navigation
 * repeats while a button is held. A fake gamepad supplies the control values; a test sets them and
 * advances the map by a time step before asking. Pressed and held time therefore depend on the sum
 * of the steps, with 500000 as half a second.
 */
#include "engine/input_action_map.h"
#include "engine/input_devices.h"
#include "game/qorvale/script_input_state.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace
{
// A gamepad whose controls 0-3 read set values; control k drives GUI action k of the map below.
class CButtonDevice : public CInputDevice
{
public:
    CButtonDevice() : CInputDevice(kGamepadDeviceName, 0) {}
    bool IsConnected() const override { return true; }
    f32 GetValue(i32 index) const override { return index >= 0 && index < 4 ? values[index] : 0.0f; }
    f32 values[4] = {};
};

class ButtonWordTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (u32 action = 0; action < 4; ++action)
            m_map.Bind(CSymbol64(action), static_cast<i32>(action), 0);
        m_map.Update(0);
    }
    // The pad is declared before the map because the map is built with a pointer to it.
    CButtonDevice m_pad;
    CInputActionMap m_map{&m_pad};
};

TEST_F(ButtonWordTest, PressesAndLongHoldsSetTheirBits)
{
    m_pad.values[0] = 1.0f;
    m_pad.values[3] = 1.0f;
    m_map.Update(16000);
    EXPECT_EQ(ButtonStateMask(&m_map, false), (u64{1} << 0) | (u64{1} << 3));
    EXPECT_EQ(ButtonStateMask(&m_map, true), u64{1} << 3) << "Alt hides the confirm press";
    // 16000 + 483999 = 499999, one short of a long hold; the next step of 1 completes it. Long
    // holds sit 32 bits above presses, so actions 0 and 3 set bits 32 and 35.
    m_map.Update(483999);
    EXPECT_EQ(ButtonStateMask(&m_map, false), 0u) << "held, not yet long (the held time counts from the press)";
    m_map.Update(1);
    EXPECT_EQ(ButtonStateMask(&m_map, false), (u64{1} << 32) | (u64{1} << 35));
    EXPECT_EQ(ButtonStateMask(&m_map, true), u64{1} << 35);
    EXPECT_EQ(ButtonStateMask(nullptr, false), 0u);
}

TEST_F(ButtonWordTest, NavigationPrefersTheFirstActionAndRepeatsEveryHalfSecond)
{
    const CSymbol64 up(1);
    const CSymbol64 down(2);
    m_pad.values[1] = 1.0f;
    m_pad.values[2] = 1.0f;
    m_map.Update(16000);
    EXPECT_TRUE(IsEitherActionPressed(&m_map, up, down)) << "up pressed";
    m_map.Update(16000);
    EXPECT_FALSE(IsEitherActionPressed(&m_map, up, down)) << "held, not yet repeating";
    // 16000 + 16000 + 468000 = 500000, so both buttons reach the repeat time in this step. Asking
    // uses up one repeat, which is why the order of the three calls below matters.
    m_map.Update(468000);
    EXPECT_TRUE(IsEitherActionPressed(&m_map, up, down)) << "up held half a second: its repeat, restarting its time";
    EXPECT_TRUE(IsEitherActionPressed(&m_map, up, down)) << "then down's, whose time up's repeat left alone";
    EXPECT_FALSE(IsEitherActionPressed(&m_map, up, down));
    m_map.Update(500000);
    EXPECT_TRUE(IsEitherActionPressed(&m_map, up, down)) << "every half second";
    EXPECT_FALSE(IsEitherActionPressed(nullptr, up, down));
}
} // namespace
} // namespace NZyrEngine
