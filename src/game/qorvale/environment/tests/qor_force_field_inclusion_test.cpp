// The inclusion toggle of an entity's force fields.
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "physics/field_items.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Applies the inclusion toggle twice to one force field and compares its mask after each run. The
// toggle looks at the inclusion bit in the field's mask: when set, the character bits are cleared,
// otherwise they are added. A second run therefore undoes the first only if the character bits
// include the inclusion bit.
class QorForceFieldInclusion : public CQorEnvTest
{
};
} // namespace

TEST_F(QorForceFieldInclusion, TwoRunsRestoreTheMaskOnlyWhenTheCharacterBitsHoldTheInclusionBit)
{
    CTestCommon common(1, 0);
    const char* config = R"({"collisiontypes": {"Inclusion": 35}})"; // bit 35 mod 32 = 3
    ASSERT_EQ(common.commonConfig.ParseText(config, std::strlen(config)), kOk);
    CCubeMaker cubes;
    SQorEntity* entity = AddBodyEntity(&common, cubes.Make(common.GetZone(), {0, 0, 0}));
    CPhZone* zone = common.GetZone();
    const u32 index = zone->CreateForceField();
    ASSERT_NE(index, kPhNoIndex);
    CPhForceField* field = zone->forceFields.At(index);
    // The toggle is given only the entity, so the field has to be listed in its body set to be
    // reached.
    entity->bodySet->forceFields.Add(field->self);

    struct SCase
    {
        const char* what;
        u32 character;
        u32 before;
        u32 once;
        u32 twice;
    };
    // With inclusion bit 0x8, the first case goes 0xB without 0xA = 0x1, then 0x1 with 0xA = 0xB.
    // In the second, 0xB without 0x2 = 0x9 still holds 0x8, so the next run clears again and stays
    // at 0x9.
    const SCase cases[] = {
        {"character bits hold the inclusion bit", 0xA, 0xB, 0x1, 0xB},
        {"they do not: the field keeps the bit and stays cleared", 0x2, 0xB, 0x9, 0x9},
        {"a field without the bit gains the character bits", 0x2, 0x1, 0x3, 0x3},
    };
    for (const SCase& c : cases)
    {
        common.characterCollisionMask = c.character;
        field->params.words72[1] = c.before;
        common.ApplyForceFieldInclusion(entity);
        EXPECT_EQ(field->params.words72[1], c.once) << c.what;
        EXPECT_EQ(field->params.words72[3], 0x8u) << c.what;
        common.ApplyForceFieldInclusion(entity);
        EXPECT_EQ(field->params.words72[1], c.twice) << c.what;
    }
    // An entity that does not exist is accepted and ignored.
    common.ApplyForceFieldInclusion(nullptr);
}
