// The HUD context's tag slots and the smart-tag commands of scripts, with a drawing stand-in that records what
// each refresh hands it.
#include "game/qorvale/environment/qor_hud_context.h"
#include "game/qorvale/environment/tests/qor_form_test_support.h"

#include <algorithm>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Every draw: the keys by slot number and a copy of the view.
class CDrawRecorder : public IQorSmartTagDrawer
{
public:
    // The view is copied by value and the eight keys into a vector, so a recorded draw keeps its
    // numbers when a later refresh changes the context. The array parameter is really a pointer,
    // which is why the length 8 is written out.
    void Draw(SQorSmartTagTables&, const SQorHudView& view, const i64 keys[8]) override
    {
        draws.push_back({std::vector<i64>(keys, keys + 8), view});
    }
    struct SDraw
    {
        std::vector<i64> keys;
        SQorHudView view;
    };
    std::vector<SDraw> draws;
};

// The slot numbers of the entries in order, and their keys.
std::vector<i64> Order(const SQorHudContext& context)
{
    std::vector<i64> order;
    for (u64 i = 0; i < SQorHudContext::kSlots; ++i)
        order.push_back(context.SlotNumber(i));
    return order;
}

std::vector<i64> Keys(const SQorHudContext& context)
{
    std::vector<i64> keys;
    for (const SQorTagSlot& slot : context.tagSlots)
        keys.push_back(slot.key);
    return keys;
}

class QorHudContext : public CQorEnvTest
{
};

TEST_F(QorHudContext, AFreshContextAndViewHoldTheirDefaults)
{
    const SQorHudView view;
    EXPECT_EQ(view.flags, 0x7u);
    EXPECT_EQ(view.colour, 0xFF4A204Du);
    EXPECT_EQ(view.textColour, 0xFFFFFFFFu);
    EXPECT_EQ(view.extraTagCount, 0u);
    for (const SQorHudViewTag& tag : view.tags)
    {
        EXPECT_EQ(tag.groupKey, -1);
        EXPECT_EQ(tag.colour, 0xFF000000u);
    }

    const SQorHudContext context(true, false);
    EXPECT_EQ(context.view.flags, SQorHudView::kFlagDrawOwn | SQorHudView::kFlagDrawOthers | SQorHudView::kFlagBig);
    EXPECT_EQ(context.view.config, &context.hudConfig);
    EXPECT_EQ(Order(context), (std::vector<i64>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(Keys(context), std::vector<i64>(8, -1));
    EXPECT_EQ(context.tagSlots[0].level, 255u);
    EXPECT_EQ(context.tagSlots[0].colour[3], 0xFF);
    EXPECT_EQ(context.tagCameraLook.z, 1.0f);
}

TEST_F(QorHudContext, SlotsAreChosenByKeyWantedBufferFreeEntryOrLeastRecentlyUsed)
{
    SQorHudContext context(true, false);
    // Nine keys in turn: the ninth takes the last entry, which held the first key.
    for (i64 key = 100; key < 109; ++key)
    {
        // True means the entry is newly taken for the key. It lands at the front, where the test
        // then writes the key so that later calls can find it. Wanted buffer 99 is outside 0 to 7,
        // so the first eight keys, 100 + n, get buffer n.
        EXPECT_TRUE(context.ChooseTagSlot(key, 99));
        context.tagSlots[0].key = key;
    }
    EXPECT_EQ(Keys(context), (std::vector<i64>{108, 107, 106, 105, 104, 103, 102, 101}));
    EXPECT_EQ(context.SlotNumber(0), 0) << "buffer 0 went first to key 100, then to key 108";
    // A known key with any slot only moves to the front.
    EXPECT_FALSE(context.ChooseTagSlot(103, 99));
    EXPECT_EQ(context.tagSlots[0].key, 103);
    EXPECT_EQ(context.SlotNumber(0), 3);

    // Key 103 holds buffer 3: wanted 3 moves it to the front (false); wanted 5 releases it and takes the entry of
    // buffer 5 (true).
    EXPECT_FALSE(context.ChooseTagSlot(103, 3));
    EXPECT_EQ(context.SlotNumber(0), 3);
    EXPECT_TRUE(context.ChooseTagSlot(103, 5));
    EXPECT_EQ(context.SlotNumber(0), 5);
    EXPECT_EQ(context.tagSlots[SQorHudContext::kSlots - 1].key, -1) << "the released entry went to the end, freed";
    EXPECT_EQ(context.SlotNumber(SQorHudContext::kSlots - 1), 3);

    // Each buffer number must occur exactly once whatever the moves did; a number held twice would
    // let two tags share a buffer. Sorting drops the order and leaves just that check.
    std::vector<i64> order = Order(context);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<i64>{0, 1, 2, 3, 4, 5, 6, 7})) << "the table stays a permutation";

    // Calls with nothing to do leave the table as it was: an unknown key, entry 0, which is
    // already at the front, index 8, one past the last entry, and a slot object that is no element
    // of the table.
    const std::vector<i64> before = Keys(context);
    context.ReleaseTagKey(555);
    EXPECT_EQ(Keys(context), before);
    EXPECT_FALSE(context.MoveTagToFront(0));
    EXPECT_FALSE(context.MoveTagToFront(8));
    const SQorTagSlot outside;
    EXPECT_FALSE(context.ReleaseTagSlot(&outside));
    EXPECT_EQ(Keys(context), before);
}

TEST_F(QorHudContext, TheHudConfigurationIsReadWithCommentsAndABadFileLeavesItEmpty)
{
    const std::string json = UseScratchData();
    WriteJson(json, "hud_config.json", "// tag distances\n{\"smarttags\": {\"small_tag_dist\": 12.5}}");
    const SQorHudContext loaded(true, false);
    EXPECT_EQ(loaded.view.config->GetCachedFloat(CJson::PathSymbol("smarttags|small_tag_dist"), -1.0f), 12.5f);

    // Cut off after the colon, the text does not parse, and the lookup falls back to the caller's
    // -1. The config pointer still leads to the context's own object and not to null.
    WriteJson(json, "hud_config.json", "{\"smarttags\": ");
    const SQorHudContext bad(true, false);
    EXPECT_EQ(bad.view.config->GetCachedFloat(CJson::PathSymbol("smarttags|small_tag_dist"), -1.0f), -1.0f);
    EXPECT_EQ(bad.view.config, &bad.hudConfig);
}

TEST_F(QorHudContext, PlayerColoursAreTheRecordsBytesOver255)
{
    f32 colour[4] = {9, 9, 9, 9};
    GetPlayerColour(nullptr, 1, colour);
    EXPECT_EQ(colour[0], 0.0f) << "no source";
    QorPlayerColours() = [](u64 slot, u8 out[4])
    {
        // The bytes are written even for a slot that is then refused. Slot 9 must give 0 where
        // using them would give 255 / 255 = 1, so the return value decides and not the buffer.
        // Byte 51 gives 51 / 255 = 0.2.
        const u8 record[4] = {255, 0, 128, 51};
        std::copy(record, record + 4, out);
        return slot < 8;
    };
    GetPlayerColour(nullptr, 1, colour);
    EXPECT_EQ(colour[0], 1.0f);
    EXPECT_EQ(colour[1], 0.0f);
    EXPECT_NEAR(colour[2], 128.0f / 255.0f, 1e-7f);
    EXPECT_NEAR(colour[3], 0.2f, 1e-7f);
    GetPlayerColour(nullptr, 9, colour);
    EXPECT_EQ(colour[0], 0.0f) << "a slot without a record";
    // The source is global and would otherwise stay set for the tests that follow.
    QorPlayerColours() = nullptr;
}

class QorSmartTagCommands : public CFormScriptTest
{
protected:
    void SetUp() override
    {
        CFormScriptTest::SetUp();
        QorSmartTagDrawer() = &m_drawer;
    }
    void TearDown() override
    {
        // The global drawer points at a member of this fixture, so it is cleared before the base's
        // teardown runs and before the recorder is destroyed.
        QorSmartTagDrawer() = nullptr;
        CFormScriptTest::TearDown();
    }
    CDrawRecorder m_drawer;
};

TEST_F(QorSmartTagCommands, ClearWithoutAContextMakesNoneAndUnknownActionsReportFalse)
{
    // Clearing succeeds with nothing to clear and must not build a context just for that; an
    // unknown action fails without building one either.
    EXPECT_TRUE(Call("form_smart_tags(form, \"clear\")"));
    EXPECT_TRUE(Call("form_smart_tags(form, \"clear_all\")"));
    EXPECT_EQ(m_scene->hudContext, nullptr);
    EXPECT_FALSE(Call("form_smart_tags(form, \"paint\")"));
    EXPECT_FALSE(Call("configure_smart_tags(\"zoom\", 1.0)"));
    EXPECT_EQ(m_scene->hudContext, nullptr);
    m_scene->UpdateEntitiesPost(0.016f);
    EXPECT_TRUE(m_drawer.draws.empty()) << "no context, no refresh";
}

TEST_F(QorSmartTagCommands, BindingFillsTheFrontSlotAndTheRefreshDrawsItEveryFrame)
{
    const std::string longName(40, 'n');
    EXPECT_TRUE(Call("form_smart_tags(form, \"bind\", \"" + longName + "\")"));
    SQorHudContext* context = m_scene->hudContext;
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->tagSlots[0].key, static_cast<i64>(m_entity->id));
    EXPECT_EQ(std::string(context->tagSlots[0].text), longName.substr(0, 31));
    for (u8 byte : context->tagSlots[0].colour)
        EXPECT_EQ(byte, 0xFF) << "colour -1 sets every byte";

    // Binding again with a wanted slot, a colour and an oversized level keeps one entry.
    SQorEntity* other = Entity(MakeBody(RootMesh()));
    // The arguments after the name are colour, level and wanted slot. Level 1000 is clamped to
    // 255; keeping its low byte would give 232. Binding the first entity again then moves it back
    // to the front, which leaves the other at index 1.
    EXPECT_TRUE(Call("form_smart_tags(form, \"bind\", \"b\", 0x80FF0010, 1000, 6)", other));
    EXPECT_TRUE(Call("form_smart_tags(form, \"bind\", \"a\", 0x11223344, 7)"));
    const std::vector<i64> keys = Keys(*context);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), static_cast<i64>(m_entity->id)), 1);
    EXPECT_EQ(context->tagSlots[1].level, 255u);
    EXPECT_EQ(context->SlotNumber(1), 6);
    EXPECT_EQ(context->tagSlots[0].level, 7u);

    m_scene->UpdateEntitiesPost(0.02f);
    m_scene->UpdateEntitiesPost(0.03f);
    ASSERT_EQ(m_drawer.draws.size(), 2u);
    const CDrawRecorder::SDraw& draw = m_drawer.draws.back();
    // The drawn arrays are indexed by buffer number, the table by recency. The first entity sits
    // in entry 0 and buffer 0, the other in entry 1 but buffer 6, so its key, colour and level
    // arrive at index 6.
    EXPECT_EQ(draw.keys[0], static_cast<i64>(m_entity->id));
    EXPECT_EQ(draw.keys[6], static_cast<i64>(other->id));
    EXPECT_EQ(draw.keys[1], -1);
    EXPECT_STREQ(draw.view.tags[0].name, "a");
    EXPECT_EQ(draw.view.tags[6].colour, 0x80FF0010u);
    EXPECT_EQ(draw.view.tags[0].colour, 0x11223344u);
    EXPECT_EQ(draw.view.tags[6].groupKey, 6);
    EXPECT_EQ(draw.view.tags[6].level, 255);
    EXPECT_EQ(draw.view.frameTime, 0.03f);
    EXPECT_EQ(draw.view.entities, &m_scene->GetRootEntityTable());
    EXPECT_EQ(draw.view.zone, m_scene->GetZone());

    // Clear frees only the calling entity's entry and sends it to the end, so the other entity
    // moves up from index 1 to 0.
    EXPECT_TRUE(Call("form_smart_tags(form, \"clear\")"));
    EXPECT_EQ(context->tagSlots[SQorHudContext::kSlots - 1].key, -1);
    EXPECT_EQ(context->tagSlots[0].key, static_cast<i64>(other->id));
    EXPECT_TRUE(Call("form_smart_tags(form, \"clear_all\")"));
    EXPECT_EQ(Keys(*context), std::vector<i64>(8, -1));
    EXPECT_EQ(context->SlotNumber(0), 6) << "clearing all keeps the order";
}

TEST_F(QorSmartTagCommands, TheTagCameraAndStyleFollowTheConfiguration)
{
    EXPECT_TRUE(Call("configure_smart_tags(\"cam_look\", 1.0, 0.0, 0.0)"));
    SQorHudContext* context = m_scene->hudContext;
    ASSERT_NE(context, nullptr);
    // The expected axes follow from up (0, 1, 0): right is up x look = (0, 0, -1), and look x
    // right gives (0, 1, 0) again.
    EXPECT_NEAR(context->tagCameraRight.z, -1.0f, 1e-6f);
    EXPECT_NEAR(context->tagCameraUp.y, 1.0f, 1e-6f);
    EXPECT_NEAR(context->tagCameraLook.x, 1.0f, 1e-6f);
    // A look along the up axis, either way, or of zero length makes that cross product zero, so it
    // yields no right axis and the default axes are used. The first pass starts from the look (1,
    // 0, 0) set above, which shows that the axes are reset and not merely kept.
    for (const char* parallel : {"0.0, 1.0, 0.0", "0.0, 0.0, 0.0", "0.0, -3.0, 0.0"})
    {
        EXPECT_TRUE(Call(std::string("configure_smart_tags(\"cam_look\", ") + parallel + ")"));
        // The whole axes, not one component: right (1, 0, 0), up (0, 1, 0), look (0, 0, 1).
        EXPECT_EQ(Distance(context->tagCameraRight, CVector3{1.0f, 0.0f, 0.0f}), 0.0f) << parallel;
        EXPECT_EQ(Distance(context->tagCameraUp, CVector3{0.0f, 1.0f, 0.0f}), 0.0f) << parallel;
        EXPECT_EQ(Distance(context->tagCameraLook, CVector3{0.0f, 0.0f, 1.0f}), 0.0f) << parallel;
    }
    EXPECT_TRUE(Call("configure_smart_tags(\"cam_pos\", 1.0, 2.0, 3.0)"));
    EXPECT_EQ(context->tagCameraPosition.z, 3.0f);

    // The word in the third argument decides. The second may be a number or a style word and has
    // no effect here: with "normal" second and "huge" third the big flag stays set.
    EXPECT_TRUE(Call("configure_smart_tags(\"style\", 0, \"normal\")"));
    EXPECT_EQ(context->view.flags & SQorHudView::kFlagBig, 0u);
    EXPECT_TRUE(Call("configure_smart_tags(\"style\", \"big\", \"Big\")"));
    EXPECT_NE(context->view.flags & SQorHudView::kFlagBig, 0u);
    EXPECT_TRUE(Call("configure_smart_tags(\"style\", \"normal\", \"huge\")"));
    EXPECT_NE(context->view.flags & SQorHudView::kFlagBig, 0u) << "another style word changes nothing";

    m_scene->UpdateEntitiesPost(0.016f);
    ASSERT_EQ(m_drawer.draws.size(), 1u);
    EXPECT_EQ(m_drawer.draws[0].view.cameraPosition.y, 2.0f);
    EXPECT_EQ(m_drawer.draws[0].view.cameraLook.z, 1.0f);
}
} // namespace
} // namespace NZyrQorTest
