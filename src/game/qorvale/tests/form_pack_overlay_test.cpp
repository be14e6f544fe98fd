// Form overlays through pack files of the game data: parents first, any depth, across packs.
#include "game/qorvale/form_pack_overlay.h"
#include "game/qorvale/tests/qorvale_test_support.h"
#include "json/json.h"

#include <filesystem>

namespace NZyrQorTest
{
namespace
{
class FormPackOverlay : public CQorvaleTest
{
protected:
    void SetUp() override
    {
        CQorvaleTest::SetUp();
        // The source root moves to the scratch folder, so a pack name resolves to a file the test
        // wrote: "base" becomes base.json in m_packs.
        SetSourceDbRoot(m_scratch.Path());
        m_packs = m_scratch.Path() + "/game/json/qorvale/formpacks";
        std::filesystem::create_directories(m_packs);
    }
    std::string m_packs;
};

// A two-element derived_from names a pack and a form in it; a plain string names a form of the
// same pack file. Key d is set at every level and goes 0, 1, 2, 3, so the form itself wins, while
// a comes through untouched from the farthest ancestor.
TEST_F(FormPackOverlay, AFormDerivedFromAPackParentThatIsItselfDerivedOverlaysAllThree)
{
    // "heavy" of pack "base" derives from "core" of pack "roots", which derives from "origin" in its own file.
    WriteFile(m_packs + "/base.json", R"({"heavy": {"derived_from": ["roots", "core"], "b": 2, "d": 2}})");
    WriteFile(m_packs + "/roots.json", R"({"core": {"derived_from": "origin", "c": 1, "d": 1},
                                           "origin": {"a": 0, "b": 0, "c": 0, "d": 0}})");
    const char* text = R"({"derived_from": ["base", "heavy"], "d": 3, "e": 3})";
    CJson form;
    ASSERT_EQ(form.ParseText(text, std::strlen(text)), kOk);
    CJson destination;
    ASSERT_TRUE(LoadFormPackOverlay(&destination, &form, "", nullptr, nullptr, false)) << CLogCapture::All(kLogError);
    const struct
    {
        const char* key;
        i64 value;
    } expected[] = {{"a", 0}, {"b", 2}, {"c", 1}, {"d", 3}, {"e", 3}};
    // The default of -1 is none of the expected values, so a key that was lost can't pass as a
    // correct 0.
    for (const auto& e : expected)
        EXPECT_EQ(destination.GetInt(e.key, -1), e.value) << e.key;
}

TEST_F(FormPackOverlay, AMissingPackIsReportedAndTheOverlayFails)
{
    const char* text = R"({"derived_from": ["nowhere", "x"], "a": 1})";
    CJson form;
    ASSERT_EQ(form.ParseText(text, std::strlen(text)), kOk);
    CJson destination;
    EXPECT_FALSE(LoadFormPackOverlay(&destination, &form, "", nullptr, nullptr, false));
    // The report must name the missing file, and do so once.
    EXPECT_EQ(CLogCapture::Count(kLogError, "nowhere.json"), 1u) << CLogCapture::All(kLogError);
}
} // namespace
} // namespace NZyrQorTest
