/*
 * Tests how game-parameter values are stored, ramped and passed on to subscribers. A value is set
 * for the global key or for an object's key, at once or as a ramp that moves only when Run updates
 * the transition list. A subscription puts the value through a curve and hands the result to a
 * subscriber. SNodeSubscriber and SEffectSubscriber write down what they are told, so a test can
 * compare both the stored value and the notifications. The manager, the transition list and the
 * objects X and Y come from the fixture.
 */
#include "game_sync_fixture.h"

#include <array>
#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A node-like subscriber (type 2) that records every change, and asks the override check about a key it is given.
struct SNodeSubscriber : IAuGameParamSubscriber
{
    // What one ValueChanged call delivered. checked says whether an override check came along, and
    // overridden what it answered for probe; without a check, overridden is false.
    struct SChange
    {
        u32 property;
        f32 output;
        f32 delta;
        bool checked;
        bool overridden;
    };
    // The check is questioned during the call and only its answer is kept, so a test has to set
    // probe before it makes the change.
    void ValueChanged(u32 property, const AuGameParamKey&, f32 output, f32 delta, const AuOverrideCheck* check) override
    {
        changes.push_back({property, output, delta, check != nullptr, check && check->Overrides(probe)});
    }
    void Refresh(u32) override { ++refreshes; }
    std::vector<SChange> changes;
    AuGameParamKey probe;
    u32 refreshes = 0;
};

// An effect-parameter subscriber (type 0) with a base value.
struct SEffectSubscriber : IAuGameParamSubscriber
{
    // Supplies the value that the curve results are combined with; a test sets base before it
    // subscribes, because subscribing already delivers a first value.
    f32 BaseValue(u32) override { return base; }
    void SetParamValue(u32, f32 v) override { values.push_back(v); }
    f32 base = 0;
    std::vector<f32> values;
};

// Two-point lines over 0 to 100: an input of 10 gives 10 on kIdentity and 20 on kDouble, which
// lets a test tell from the output which curve was used.
constexpr AuCurvePoint kIdentity[] = {{0, 0, kAuCurveLinear}, {100, 100, kAuCurveLinear}};
constexpr AuCurvePoint kDouble[] = {{0, 0, kAuCurveLinear}, {100, 200, kAuCurveLinear}};

class GameParams : public AuGameSyncFixture
{
protected:
    // Subscribes with the global key and passes a fixed count of 2, so points must hold at least
    // two entries. Calling it again with the same subscriber, property and curve id replaces the
    // curve instead of adding one.
    AuResult SubscribeNode(SNodeSubscriber* sub, u32 source, u32 property, u32 curveId = 0,
                           const AuCurvePoint* points = kIdentity, EAuCombineMode mode = EAuCombineMode::Additive)
    {
        return m_params.Subscribe(sub, source, 0, mode, property, curveId, 0, points, 2, AuGameParamKey{},
                                  EAuSubscriberType::Node, true);
    }
};

TEST_F(GameParams, InitCreatesTheEngineParameterWithItsDefault)
{
    bool found = false;
    EXPECT_EQ(m_params.GetDefaultValue(CAuGameParameterManager::kInitialParameter, &found), 64.0f);
    EXPECT_TRUE(found);
    // An unknown parameter also reads as 0, so only the found flag tells it from a parameter whose
    // default is 0.
    EXPECT_EQ(m_params.GetDefaultValue(999, &found), 0.0f);
    EXPECT_FALSE(found);
}

TEST_F(GameParams, SlewRateRampsOverItsOwnTimeUnlessBypassed)
{
    ASSERT_EQ(m_params.SetRampSettings(7, 1, 10.0f, 10.0f), kAuSuccess);
    // 0 to 5 at 10 units per second: 500 ms, which at 21 ms per frame is 24 frames.
    ASSERT_EQ(m_params.SetValue(7, 5.0f, AuGameParamKey{}, AuGameParamRequest{}, 0), kAuSuccess);
    EXPECT_EQ(m_params.RampCount(7), 1u);
    // Half of the 24 frames gives half of the way, 2.5. After 23 frames the value is still short
    // of 5, and the 24th puts it exactly there and ends the ramp.
    Run(12);
    EXPECT_NEAR(Stored(7), 2.5f, 0.01f);
    Run(11);
    EXPECT_LT(Stored(7), 5.0f);
    Run(1);
    EXPECT_EQ(Stored(7), 5.0f);
    EXPECT_EQ(m_params.RampCount(7), 0u);

    // The last field of the request bypasses the slew rate that is still set for parameter 7, so
    // the value drops to 0 without a frame being run.
    ASSERT_EQ(m_params.SetValue(7, 0.0f, AuGameParamKey{}, AuGameParamRequest{0, kAuCurveLinear, 1}, 0), kAuSuccess);
    EXPECT_EQ(Stored(7), 0.0f);
    EXPECT_EQ(m_params.RampCount(7), 0u);
}

TEST_F(GameParams, FilteringRampApproachesWithoutOvershoot)
{
    ASSERT_EQ(m_params.SetRampSettings(8, 2, 0.2f, 0.2f), kAuSuccess);
    ASSERT_EQ(m_params.SetValue(8, 10.0f, AuGameParamKey{}, AuGameParamRequest{}, 0), kAuSuccess);
    f32 last = 0;
    for (int i = 0; i < 5; ++i)
    {
        Run(1);
        // The comparison is strict: the value has to rise in each of the first five frames, not
        // just avoid falling back.
        EXPECT_GT(Stored(8), last);
        EXPECT_LE(Stored(8), 10.0f);
        last = Stored(8);
    }
    // After 25 frames in all, the value must equal the target exactly and not merely be close to
    // it.
    Run(20);
    EXPECT_EQ(Stored(8), 10.0f);
}

TEST_F(GameParams, SettingTheStoredValueNotifiesNobodyAndDropsTheRamp)
{
    SNodeSubscriber node;
    ASSERT_EQ(SubscribeNode(&node, 3, 2), kAuSuccess);
    ASSERT_EQ(m_params.SetValueNow(3, 1.0f, AuGameParamKey{}), kAuSuccess);
    ASSERT_EQ(node.changes.size(), 1u);
    // 200 ms is about ten frames, so after three the value lies strictly between 1 and 9.
    ASSERT_EQ(m_params.SetValue(3, 9.0f, AuGameParamKey{}, AuGameParamRequest{200, kAuCurveLinear, 0}, 0), kAuSuccess);
    Run(3);
    // Read back from the store so that the set below asks for exactly the value held, with no
    // rounding difference.
    const f32 reached = Stored(3);
    const size_t told = node.changes.size();
    ASSERT_GT(reached, 1.0f);
    ASSERT_LT(reached, 9.0f);

    EXPECT_EQ(m_params.SetValue(3, reached, AuGameParamKey{}, AuGameParamRequest{100, kAuCurveLinear, 0}, 0),
              kAuSuccess);
    EXPECT_EQ(node.changes.size(), told);
    EXPECT_EQ(m_params.RampCount(3), 0u);
    // Twenty frames are more than the first ramp had left, so had it survived it would have gone
    // on to 9 and told the node about it.
    Run(20);
    EXPECT_EQ(Stored(3), reached);
    EXPECT_EQ(node.changes.size(), told);
}

TEST_F(GameParams, RelativeSetAddsToTheNearestShallowerValueOrTheDefault)
{
    ASSERT_EQ(m_params.SetDefaultValue(4, 3.0f), kAuSuccess);
    const AuGameParamKey onX = AuGameParamKey::ForObject(m_x);
    // There is neither a value for X nor a global one yet, so the default 3 is the base: 3 + 2 =
    // 5.
    ASSERT_EQ(m_params.SetValue(4, 2.0f, onX, AuGameParamRequest{}, CAuGameParameterManager::kRelative), kAuSuccess);
    EXPECT_EQ(Stored(4, m_x), 5.0f);

    ASSERT_EQ(m_params.SetValueNow(4, 10.0f, AuGameParamKey{}), kAuSuccess);
    const AuGameParamKey onY = AuGameParamKey::ForObject(m_y);
    // A global value exists by now and takes precedence over the default, so Y gets 10 + 2 = 12
    // and not 3 + 2 = 5.
    ASSERT_EQ(m_params.SetValue(4, 2.0f, onY, AuGameParamRequest{}, CAuGameParameterManager::kRelative), kAuSuccess);
    EXPECT_EQ(Stored(4, m_y), 12.0f);
    // With a stored value of its own, X adds to that.
    ASSERT_EQ(m_params.SetValue(4, 1.0f, onX, AuGameParamRequest{}, CAuGameParameterManager::kRelative), kAuSuccess);
    // 5 + 1 = 6; the global 10 set in between plays no part.
    EXPECT_EQ(Stored(4, m_x), 6.0f);
}

TEST_F(GameParams, ObjectValuesFallBackToTheGlobalOneAndGoWithTheirObject)
{
    ASSERT_EQ(m_params.SetValueNow(5, 1.0f, AuGameParamKey{}), kAuSuccess);
    ASSERT_EQ(m_params.SetValueNow(5, 2.0f, AuGameParamKey::ForObject(m_x)), kAuSuccess);
    EXPECT_EQ(Stored(5, m_x), 2.0f);
    EXPECT_EQ(Stored(5, m_y), 1.0f);
    // Neither this narrower key nor Y itself holds a value, so the look-up climbs to the global
    // one.
    AuGameParamKey key = AuGameParamKey::ForObject(m_y, 77);
    ASSERT_TRUE(m_params.GetStoredValue(5, &key));
    EXPECT_TRUE(key.IsGlobal()) << "the key is rewritten to the scope the value came from";

    m_x->Release();
    // Cleared so that TearDown does not release X a second time.
    m_x = nullptr;
    // The object's purge leaves the tree without its node: a new object at the same address sees the global value.
    CAuGameObject* again = AuNew<CAuGameObject>(100);
    EXPECT_EQ(Stored(5, again), 1.0f);
    again->Release();
}

TEST_F(GameParams, GlobalResetRampsToTheDefaultThenRemovesTheValue)
{
    ASSERT_EQ(m_params.SetDefaultValue(6, 1.0f), kAuSuccess);
    ASSERT_EQ(m_params.SetValueNow(6, 5.0f, AuGameParamKey{}), kAuSuccess);
    ASSERT_EQ(m_params.ResetValue(6, AuGameParamKey{}, AuGameParamRequest{100, kAuCurveLinear, 0}), kAuSuccess);
    // 100 ms is about five frames, so two of them leave the value on its way from 5 to 1.
    Run(2);
    EXPECT_LT(Stored(6), 5.0f);
    EXPECT_GT(Stored(6), 1.0f);
    Run(10);
    // The entry itself is gone, not just equal to the default 1: Stored returns NaN when nothing
    // is stored. NaN is unequal even to itself, so isnan has to do the test.
    EXPECT_TRUE(std::isnan(Stored(6)));
    // Resetting a key that holds nothing does nothing.
    EXPECT_EQ(m_params.ResetValue(6, AuGameParamKey::ForObject(m_x), AuGameParamRequest{}), kAuSuccess);
    EXPECT_TRUE(std::isnan(Stored(6, m_x)));
}

TEST_F(GameParams, SkippedVolumeCurvesGiveTheNeutralValueOfTheirCombination)
{
    // Modulator sources 50 and 51 have no game-parameter entry: on volume (property 0) of a node they add nothing
    // and multiply by nothing.
    SNodeSubscriber additive;
    SNodeSubscriber product;
    auto subscribe = [&](SNodeSubscriber* sub, u32 source, u32 curve, EAuCombineMode mode) {
        return m_params.Subscribe(sub, source, kAuModulatorSource, mode, 0, curve, 0, kDouble, 2, AuGameParamKey{},
                                  EAuSubscriberType::Node, true);
    };
    ASSERT_EQ(subscribe(&additive, 50, 0, EAuCombineMode::Additive), kAuSuccess);
    ASSERT_EQ(subscribe(&product, 50, 0, EAuCombineMode::Multiplicative), kAuSuccess);
    ASSERT_EQ(subscribe(&product, 51, 1, EAuCombineMode::Multiplicative), kAuSuccess);
    // With kDouble an input of 0 would give 0 for both subscribers. The product of 1 therefore
    // shows that its two curves were left out, giving 1 x 1, and not evaluated at 0.
    EXPECT_EQ(m_params.GetValueForSubscriber(&additive, 0, AuGameParamKey{}), 0.0f);
    EXPECT_EQ(m_params.GetValueForSubscriber(&product, 0, AuGameParamKey{}), 1.0f);
    // On another property an unknown modulator reads as 0 through its curve.
    SNodeSubscriber pitch;
    // The curve is 3 at both ends, so the 0 read for the unknown source comes out as 3.
    ASSERT_EQ(m_params.Subscribe(&pitch, 52, kAuModulatorSource, EAuCombineMode::Multiplicative, 2, 0, 0,
                                 std::array<AuCurvePoint, 2>{{{0, 3, 4}, {1, 3, 4}}}.data(), 2, AuGameParamKey{},
                                 EAuSubscriberType::Node, true),
              kAuSuccess);
    EXPECT_EQ(m_params.GetValueForSubscriber(&pitch, 2, AuGameParamKey{}), 3.0f);
    m_params.Unsubscribe(&additive, 0);
    m_params.Unsubscribe(&product, 0);
    m_params.Unsubscribe(&pitch, 2);
    // Unsubscribing works by property, so the single call for product removed both of its curves.
    EXPECT_EQ(m_params.SubscriptionCount(), 0u);
}

TEST_F(GameParams, GlobalChangeCarriesAnOverrideCheckForObjectsWithTheirOwnValue)
{
    SNodeSubscriber node;
    // X is given a value of its own below, which makes it the key that a global change should not
    // reach.
    node.probe = AuGameParamKey::ForObject(m_x);
    ASSERT_EQ(SubscribeNode(&node, 9, 2), kAuSuccess);
    ASSERT_EQ(m_params.SetValueNow(9, 30.0f, AuGameParamKey::ForObject(m_x)), kAuSuccess);
    ASSERT_EQ(m_params.SetValueNow(9, 10.0f, AuGameParamKey{}), kAuSuccess);
    // Although the node subscribed with the global key, it hears the change at X's key as well as
    // the global one.
    ASSERT_EQ(node.changes.size(), 2u);
    EXPECT_FALSE(node.changes[0].checked) << "a change at X's own key has nothing narrower below it";
    EXPECT_TRUE(node.changes[1].checked);
    EXPECT_TRUE(node.changes[1].overridden);
    EXPECT_EQ(node.changes[1].output, 10.0f);
    EXPECT_EQ(node.changes[1].delta, 10.0f) << "from the default 0";

    // Y has no value of its own, so the global change applies to it. The delta is measured from
    // the last global value: 20 - 10 = 10.
    node.probe = AuGameParamKey::ForObject(m_y);
    ASSERT_EQ(m_params.SetValueNow(9, 20.0f, AuGameParamKey{}), kAuSuccess);
    EXPECT_FALSE(node.changes.back().overridden);
    EXPECT_EQ(node.changes.back().delta, 10.0f);
}

TEST_F(GameParams, EffectParametersCombineWithTheirBaseAndFollowTheirKey)
{
    SEffectSubscriber effect;
    effect.base = 5.0f;
    ASSERT_EQ(m_params.SetValueNow(11, 1.0f, AuGameParamKey{}), kAuSuccess);
    ASSERT_EQ(m_params.SetValueNow(12, 2.0f, AuGameParamKey{}), kAuSuccess);
    const AuGameParamKey onX = AuGameParamKey::ForObject(m_x);
    // Parameters 11 and 12 both drive effect parameter 1. They need the different curve ids 0 and
    // 1, since with one id the second would replace the first.
    for (u32 curve = 0; curve < 2; ++curve)
        ASSERT_EQ(m_params.Subscribe(&effect, 11 + curve, 0, EAuCombineMode::Multiplicative, 1, curve, 0, kDouble, 2,
                                     onX, EAuSubscriberType::EffectParam, true),
                  kAuSuccess);
    // Initial value: base x (2 x 1) x (2 x 2).
    ASSERT_FALSE(effect.values.empty());
    EXPECT_EQ(effect.values.back(), 40.0f);
    const size_t before = effect.values.size();
    ASSERT_EQ(m_params.SetValueNow(11, 3.0f, AuGameParamKey::ForObject(m_y)), kAuSuccess);
    EXPECT_EQ(effect.values.size(), before) << "Y's change is not X's";
    ASSERT_EQ(m_params.SetValueNow(11, 3.0f, onX), kAuSuccess);
    // X now has its own 3 for parameter 11, giving 6 through kDouble, while parameter 12 still
    // falls back to the global 2 and gives 4. The result is 5 x 24 = 120.
    EXPECT_EQ(effect.values.back(), 5.0f * (6.0f * 4.0f));
    m_params.Unsubscribe(&effect, 1);
}

TEST_F(GameParams, ReplacingAndRemovingCurves)
{
    SNodeSubscriber node;
    ASSERT_EQ(SubscribeNode(&node, 13, 2, 0, kIdentity), kAuSuccess);
    EXPECT_EQ(node.refreshes, 1u);
    ASSERT_EQ(SubscribeNode(&node, 13, 2, 0, kDouble), kAuSuccess);
    ASSERT_EQ(m_params.SetValueNow(13, 10.0f, AuGameParamKey{}), kAuSuccess);
    // Had the second curve been added beside the first, the output would be 10 + 20 = 30.
    EXPECT_EQ(node.changes.back().output, 20.0f) << "the same curve id replaces the curve";
    // A curve without points is refused, and the refused call leaves no subscription behind for
    // property 3.
    EXPECT_EQ(m_params.Subscribe(&node, 13, 0, EAuCombineMode::Additive, 3, 0, 0, nullptr, 0, AuGameParamKey{},
                                 EAuSubscriberType::Node, true),
              kAuInvalidParameter);
    EXPECT_EQ(m_params.SubscriptionCount(), 1u);
    // Starts as true so that the false below must have been written by the call.
    bool still = true;
    m_params.UnsubscribeCurve(&node, 2, 0, &still);
    EXPECT_FALSE(still);
    EXPECT_EQ(m_params.SubscriptionCount(), 0u);
    const size_t told = node.changes.size();
    ASSERT_EQ(m_params.SetValueNow(13, 11.0f, AuGameParamKey{}), kAuSuccess);
    EXPECT_EQ(node.changes.size(), told);
}

TEST_F(GameParams, InactiveSubscriptionsHearNothing)
{
    SNodeSubscriber node;
    ASSERT_EQ(SubscribeNode(&node, 14, 2), kAuSuccess);
    // The mask has one bit for each property, so bit 2 stands for the property subscribed above.
    m_params.DeactivateSubscriptions(&node, u64{1} << 2);
    ASSERT_EQ(m_params.SetValueNow(14, 1.0f, AuGameParamKey{}), kAuSuccess);
    EXPECT_TRUE(node.changes.empty());
    m_params.ActivateSubscriptions(&node, u64{1} << 2);
    ASSERT_EQ(m_params.SetValueNow(14, 2.0f, AuGameParamKey{}), kAuSuccess);
    // Only the change to 2 arrives; the one to 1, made while the subscription was inactive, is not
    // delivered later.
    EXPECT_EQ(node.changes.size(), 1u);
    m_params.Unsubscribe(&node, 2);
}

TEST_F(GameParams, BuiltInValuesReachOnlyTheBoundParameters)
{
    ASSERT_EQ(m_params.BindBuiltIn(1, 20), kAuSuccess);
    ASSERT_EQ(m_params.BindBuiltIn(2, 21), kAuSuccess);
    ASSERT_EQ(m_params.BindBuiltIn(1, 21), kAuSuccess); // moves 21 from list 2 to list 1
    // List 2 is empty after the move, so this value is stored nowhere; if 21 were still in it, 21
    // would read 7 here.
    m_params.SetBuiltInValue(2, AuGameParamKey::ForObject(m_x), 7.0f);
    EXPECT_TRUE(std::isnan(Stored(21, m_x)));
    m_params.SetBuiltInValue(1, AuGameParamKey::ForObject(m_x), 7.0f);
    EXPECT_EQ(Stored(20, m_x), 7.0f);
    EXPECT_EQ(Stored(21, m_x), 7.0f);
}
} // namespace
} // namespace NZyrEngine
