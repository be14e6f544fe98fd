/*
 * Checks state objects and attenuations, which are loaded from bank records into an index and
 * shared by id. LoadItems builds and loads a bank of the given records, Find looks up the
 * resulting object, and the tests compare it with what was written. They cover the conversion of
 * cone angles and level curves, the sharing of an id between banks, and records that must fail
 * without leaving an object in the index.
 */
#include "bank_fixture.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/attenuation.h"
#include "engine/soundengine/hierarchy/state_object.h"
#include "tools/bank_writer/settings_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

namespace NZyrEngine
{
namespace
{
class SharedItems : public AuBankFixture
{
protected:
    AuResult LoadItems(u32 bankId, const std::vector<BW::SItem>& items)
    {
        m_banks.push_back(BW::CBankBuilder().Header(bankId).Hierarchy(items).Aligned());
        const AuResult result = Load(m_banks.back());
        // The data pointer is kept beside the id because the unload names a bank by both.
        if (result == kAuSuccess)
            m_loaded.push_back({bankId, m_banks.back().Data()});
        return result;
    }
    void TearDown() override
    {
        for (const auto& [id, data] : m_loaded)
            Unload(id, data);
        AuBankFixture::TearDown();
    }
    // Returns a borrowed pointer: the reference taken by the lookup is given back at once, so the
    // object lives only as long as something else, such as its bank, holds it. The cast is
    // unchecked, so T must match the kind.
    template <typename T> static T* Find(EAuIndexKind kind, u32 id)
    {
        CAuIndexable* found = g_auObjectIndex->Table(kind).GetAndAddRef(id);
        if (found)
            found->Release();
        return static_cast<T*>(found);
    }
    // The smallest attenuation that loads: no cone, and one curve of two points used by slot 0.
    static BW::SAttenuation Simple(u32 id)
    {
        BW::SAttenuation attenuation;
        attenuation.id = id;
        attenuation.curveOf[0] = 0;
        attenuation.curves = {{0, {BW::ValuePoint(0, 0), BW::ValuePoint(100, -96)}}};
        return attenuation;
    }
    // Addresses of elements survive push_back on a deque, which the data pointers in m_loaded may
    // rely on.
    std::deque<BW::CAlignedBank> m_banks;
    std::vector<std::pair<u32, const void*>> m_loaded;
};

TEST_F(SharedItems, StateObjectsHoldTheirPropertiesAndAreShared)
{
    const std::vector<u8> payload = BW::StatePayload(0x51, {{0, BW::FloatBits(-6.0f)}, {2, BW::FloatBits(1200.0f)}});
    ASSERT_EQ(LoadItems(1, {{BW::kItemState, payload}, {BW::kItemState, BW::StatePayload(0x52, {})}}), kAuSuccess);
    CAuState* state = Find<CAuState>(EAuIndexKind::State, 0x51);
    ASSERT_NE(state, nullptr);
    f32 value = 0;
    ASSERT_TRUE(state->Value(2, &value));
    EXPECT_EQ(value, 1200.0f);
    EXPECT_FALSE(state->Value(1, &value));
    CAuState* empty = Find<CAuState>(EAuIndexKind::State, 0x52);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Properties().Count(), 0u);
    // A second bank's record for the same id is not read: the first object is shared.
    const std::vector<u8> other = BW::StatePayload(0x51, {{2, BW::FloatBits(5.0f)}});
    ASSERT_EQ(LoadItems(2, {{BW::kItemState, other}}), kAuSuccess);
    EXPECT_EQ(Find<CAuState>(EAuIndexKind::State, 0x51), state);
    ASSERT_TRUE(state->Value(2, &value));
    EXPECT_EQ(value, 1200.0f);
    // Losing 2 bytes cuts into the last property's 4-byte value, although the record still
    // announces two properties.
    std::vector<u8> cut = BW::StatePayload(0x53, {{0, BW::FloatBits(-6.0f)}, {2, BW::FloatBits(1200.0f)}});
    cut.resize(cut.size() - 2);
    // A good record comes first, so the failure strikes when the load is already under way.
    EXPECT_EQ(LoadItems(3, {{BW::kItemState, BW::StatePayload(0x54, {})}, {BW::kItemState, cut}}), kAuInvalidFile);
    EXPECT_EQ(Find<CAuState>(EAuIndexKind::State, 0x53), nullptr) << "a record that fails leaves nothing";
}

TEST_F(SharedItems, AttenuationsConvertConesAndLevelCurves)
{
    BW::SAttenuation attenuation = Simple(0x61);
    attenuation.cone = true;
    attenuation.inside = 90.0f;
    attenuation.outside = 180.0f;
    attenuation.coneValues[0] = -6.0f;
    // The curveOf entries are indexes into curves: slot 1 uses curve 1 and slot 3 uses curve 2.
    // Slot 2 is not assigned, so its lookup must give null.
    attenuation.curveOf[1] = 1;
    attenuation.curveOf[3] = 2;
    attenuation.curves.push_back({2, {BW::ValuePoint(0, -0.5f), BW::ValuePoint(10, -1.0f)}});
    attenuation.curves.push_back({2, {BW::ValuePoint(0, -0.5f)}});
    attenuation.paramCurves = {{7, 1, 2, 3, 10, 0, {BW::ValuePoint(0, 1)}},
                               {8, 1, 2, 3, 10, 0, {BW::ValuePoint(0, 2), BW::ValuePoint(1, 3)}},
                               {9, 0, 0, 4, 11, 0, {}}};
    ASSERT_EQ(LoadItems(1, {{BW::kItemAttenuation, BW::AttenuationPayload(attenuation)}}), kAuSuccess);
    const CAuAttenuation* loaded = Find<CAuAttenuation>(EAuIndexKind::Attenuation, 0x61);
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->ConeEnabled());
    // Full angles in degrees become half angles in radians: 90 / 2 = 45 degrees is pi / 4, and 180
    // / 2 = 90 degrees is pi / 2.
    EXPECT_FLOAT_EQ(loaded->ConeInside(), 3.14159265f / 4.0f);
    EXPECT_FLOAT_EQ(loaded->ConeOutside(), 3.14159265f / 2.0f);
    EXPECT_EQ(loaded->ConeValues()[0], -6.0f);
    ASSERT_NE(loaded->CurveOf(0), nullptr);
    EXPECT_EQ(loaded->CurveOf(0)->Scaling(), kAuScaleDbToLin) << "a decibel level curve yields gains";
    const CAuCurve* level = loaded->CurveOf(1);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->Scaling(), 0u);
    // A linear level is stored as gain minus one, so -0.5 becomes 0.5 and -1 becomes 0.
    EXPECT_EQ(level->Points()[0].y, 0.5f);
    EXPECT_EQ(level->Points()[1].y, 0.0f);
    EXPECT_EQ(loaded->CurveOf(3)->Scaling(), kAuScaleLinToDb) << "only levels change";
    EXPECT_EQ(loaded->CurveOf(2), nullptr);
    ASSERT_EQ(loaded->ParamCurves().Count(), 2u) << "the same target and curve id replaced the first";
    EXPECT_EQ(loaded->ParamCurves()[0].gameParam, 8u);
    EXPECT_EQ(loaded->ParamCurves()[0].curve->Count(), 2u);
    EXPECT_EQ(loaded->ParamCurves()[1].curve->Count(), 0u) << "no points: an empty curve";
}

TEST_F(SharedItems, WithoutAConeTheCurveBytesFollowTheFlag)
{
    // No cone fields are written here. A reader that expected them would take the curve bytes for
    // cone values and lose slot 0's curve.
    ASSERT_EQ(LoadItems(1, {{BW::kItemAttenuation, BW::AttenuationPayload(Simple(0x62))}}), kAuSuccess);
    const CAuAttenuation* loaded = Find<CAuAttenuation>(EAuIndexKind::Attenuation, 0x62);
    ASSERT_NE(loaded, nullptr);
    EXPECT_FALSE(loaded->ConeEnabled());
    ASSERT_NE(loaded->CurveOf(0), nullptr);
    EXPECT_EQ(loaded->CurveOf(0)->Count(), 2u);
}

TEST_F(SharedItems, BadAttenuationsFailAndLeaveNothing)
{
    BW::SAttenuation none = Simple(0x70);
    none.curves.clear();
    BW::SAttenuation eight = Simple(0x71);
    // One curve would do; eight are more than the loader accepts.
    eight.curves.assign(8, {0, {BW::ValuePoint(0, 0)}});
    BW::SAttenuation pastCurves = Simple(0x72);
    // Slot 4 names curve 1, but the record holds only curve 0.
    pastCurves.curveOf[4] = 1;
    BW::SAttenuation noPoints = Simple(0x73);
    noPoints.curves[0].points.clear();
    std::vector<u8> cut = BW::AttenuationPayload(Simple(0x74));
    cut.resize(cut.size() - 3);
    const struct
    {
        std::vector<u8> payload;
        AuResult result;
    } cases[] = {
        {BW::AttenuationPayload(none), kAuFail},
        {BW::AttenuationPayload(eight), kAuInvalidFile},
        {BW::AttenuationPayload(pastCurves), kAuInvalidFile},
        {BW::AttenuationPayload(noPoints), kAuInvalidParameter},
        {cut, kAuInvalidFile},
    };
    u32 bank = 10;
    for (const auto& c : cases)
    {
        EXPECT_EQ(LoadItems(bank++, {{BW::kItemAttenuation, c.payload}}), c.result);
        // The table is checked after each refused bank, so an object left by one case is not
        // blamed on a later one.
        EXPECT_EQ(g_auObjectIndex->Table(EAuIndexKind::Attenuation).Count(), 0u);
    }
}
} // namespace
} // namespace NZyrEngine
