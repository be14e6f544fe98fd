// The server as its environment's match link: the creatures and contact spheres see its match state, its players
// and its broadcaster; the frame takes the contact spheres' first samples.
#include "game/qorvale/environment/qor_match_link.h"
#include "game/qorvale/server/tests/action_test_support.h"
#include "physics/ph_body.h"

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Each test seats a player through the fixture's server and then reads the outcome from another
// side: the first through the link interface, the second from the contact sphere after one server
// frame.
class CMatchLinkTest : public CActionTest
{
};

TEST_F(CMatchLinkTest, TheServerAnswersForItsMatch)
{
    IQorMatchLink* link = server->matchLink;
    ASSERT_EQ(link, static_cast<IQorMatchLink*>(server));
    EXPECT_EQ(link->GetMatchState(), kMatchStatePlaying);
    SQorServerPlayerView view;
    // Nobody has been seated in slot 2 yet, so it is refused just as 99 is; the same slot answers
    // once Seat has filled it.
    EXPECT_FALSE(link->GetServerPlayer(2, &view));
    EXPECT_FALSE(link->GetServerPlayer(99, &view));
    SQorPlayerRecord* record = Seat(2, 3, "{}");
    record->flags |= SQorPlayerRecord::kCondemned;
    ASSERT_TRUE(link->GetServerPlayer(2, &view));
    EXPECT_EQ(view.entityId, record->entityId);
    EXPECT_EQ(view.Team(), 3u);
    // Record and view each name their own kCondemned, so the flag is tested with the view's
    // constant, not by comparing the two flag words.
    EXPECT_NE(view.flags & SQorServerPlayerView::kCondemned, 0u);
    EXPECT_EQ(link->GetBroadcaster(), broadcaster);
}

TEST_F(CMatchLinkTest, TheFrameTakesTheFirstContactSamplesBeforeTheBodiesMove)
{
    SQorPlayerRecord* record = Seat(0, 1, "{}", {2, 3, 4}, watcherId);
    SQorEntity* entity = server->FindEntity(record->entityId);
    entity->playerSlot = 0;
    // Cleared first, so that a centre found here after the frame was written by the frame.
    server->playerSpheres[0].previousCentre = {0.0f, 0.0f, 0.0f};
    CPhBody* body = Body(entity);
    body->UpdateCentre();
    // A copy, because the update may move the body and its centre with it.
    const CVector3 before = body->centre;
    ASSERT_EQ(server->GetActivePlayerEntity(0), entity);
    server->Update(1.0f / 60.0f);
    EXPECT_NEAR(server->playerSpheres[0].previousCentre.x, before.x, 1e-3);
    EXPECT_NEAR(server->playerSpheres[0].previousCentre.y, before.y, 1e-3);
    EXPECT_NEAR(server->playerSpheres[0].previousCentre.z, before.z, 1e-3);
}
} // namespace
