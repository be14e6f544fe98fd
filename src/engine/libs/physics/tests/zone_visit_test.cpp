// Box visits over a zone's body grids.
#include "physics/tests/zone_scene_test_support.h"

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
struct SVisit
{
    u32 body;
    u16 part;
};

void RecordVisit(void* context, CPhBody* body, u16 part)
{
    auto* seen = static_cast<std::vector<SVisit>*>(context);
    seen->push_back({body->self.index, part});
}

class CZoneVisitTest : public CZoneSceneTest
{
protected:
    // A unit box with its corner at corner, entered into the grids.
    u32 GridBox(const CVector3& corner)
    {
        const u32 index = Box(corner.x, corner.y, corner.z);
        CPhBody* body = Zone()->bodies.At(index);
        body->RebuildCellGrids(-1);
        body->InsertIntoGrid();
        return index;
    }
    std::vector<SVisit> Visit(const SPhDop18& dop, u32 maskA = 0, u32 maskB = 0)
    {
        std::vector<SVisit> seen;
        result = Zone()->VisitBodiesInBox(dop, CPhZone::kQueryStatic | CPhZone::kQueryDynamic |
                                                   CPhZone::kQuerySleeping | CPhZone::kQueryKinematic,
                                          maskA, maskB, &buffers, &RecordVisit, &seen);
        return seen;
    }
    SPhBodyVisitBuffers buffers;
    bool result = false;
};

TEST_F(CZoneVisitTest, AnEmptyZoneVisitsNothingAndABodyAcrossCellsIsVisitedOnce)
{
    const SPhDop18 all = SPhDop18::FromBox({-20, -20, -20}, {20, 20, 20});
    EXPECT_TRUE(Visit(all).empty());
    EXPECT_TRUE(result);

    // The box straddles the cell borders at 0 on every axis.
    const u32 across = GridBox({-0.5f, -0.5f, -0.5f});
    const u32 far = GridBox({10.0f, 0.0f, 10.0f});
    std::vector<SVisit> seen = Visit(SPhDop18::FromBox({-1, -1, -1}, {1, 1, 1}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, across);
    // The same buffers serve the next query: both boxes, each once.
    seen = Visit(all);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].body, seen[1].body);
    EXPECT_TRUE(seen[0].body == far || seen[1].body == far);
}

TEST_F(CZoneVisitTest, MasksFilterAndBadBoundsVisitNothing)
{
    const u32 index = GridBox({0.0f, 0.0f, 0.0f});
    CPhBody* body = Zone()->bodies.At(index);
    const SPhDop18 box = SPhDop18::FromBox({-1, -1, -1}, {2, 2, 2});
    body->collisionCategory = 0x80000004u;
    EXPECT_TRUE(Visit(box).empty()) << "a category with bit 31 needs a matching group mask";
    EXPECT_EQ(Visit(box, 0x4).size(), 1u);
    body->collisionCategory = 0x4;
    EXPECT_TRUE(Visit(box, 0x4).empty()) << "without bit 31 the group must not match";
    EXPECT_EQ(Visit(box).size(), 1u);

    const f32 nan = std::nanf("");
    EXPECT_TRUE(Visit(SPhDop18::FromBox({nan, 0, 0}, {1, 1, 1})).empty());
    EXPECT_FALSE(result);
}
} // namespace
} // namespace NZyrEngine
