// The game's small shared helpers: slot mapping, random names, bounded copies, sorted id sets, loadout texts,
// curves, and the geometry helpers.
#include "game/qorvale/game_utility.h"
#include "game/qorvale/geometry_helpers.h"
#include "json/json.h"
#include "nodes/camera_node.h"
#include "numerics/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kTeam = ZYR_SYM("teamdeathmatch");
constexpr CSymbol64 kDeathmatch = ZYR_SYM("deathmatch");

TEST(GameSlots, TeamGamesSplitTheLobbyInHalvesAndDeathmatchKeepsSlots)
{
    struct SCase
    {
        CSymbol64 type;
        u64 slots;
        // Serves as the lobby slot for one mapping and as the player slot for the other, so one
        // row checks both directions.
        i64 from;
        i64 lobbyToPlayer;
        i64 playerToLobby;
    };
    // A team's half of the lobby starts at player slot 0 or 4 for the first two teams. With 4
    // slots a half holds 2: lobby slot 3 is place 1 of the second half and maps to 4 + 1 = 5, and
    // player slot 5 maps back to 2 + 1 = 3. Player slot 2 is a third place that a half of 2 lacks,
    // so it gives -1. With 8 slots the halves hold 4 and both mappings change nothing.
    const SCase cases[] = {
        {kTeam, 8, 0, 0, 0},   {kTeam, 8, 3, 3, 3},   {kTeam, 8, 4, 4, 4},   {kTeam, 8, 7, 7, 7},
        {kTeam, 4, 0, 0, 0},   {kTeam, 4, 1, 1, 1},   {kTeam, 4, 2, 4, -1},  {kTeam, 4, 3, 5, -1},
        {kTeam, 4, 5, 9, 3},   {kTeam, 4, 4, 8, 2},   {kDeathmatch, 4, 6, 6, 6},
        // No entrant slots, and a single lobby slot whose halves are empty.
        {kTeam, 0, 0, -1, -1}, {kTeam, 1, 0, -1, -1}, {kDeathmatch, 0, 2, -1, -1},
        {kTeam, 4, -1, -1, -1},
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(LobbySlotToPlayerSlot(c.type, c.slots, c.from), c.lobbyToPlayer) << c.slots << " " << c.from;
        EXPECT_EQ(PlayerSlotToLobbySlot(c.type, c.slots, c.from), c.playerToLobby) << c.slots << " " << c.from;
    }
    // The cast picks the overload that takes a lobby, which must answer -1 for a null one.
    EXPECT_EQ(LobbySlotToPlayerSlot(static_cast<const CNSLobby*>(nullptr), 0), -1);
    EXPECT_EQ(PlayerSlotToLobbySlot(static_cast<const CNSLobby*>(nullptr), 0), -1);
}

TEST(RandomNames, ASeedAlwaysGivesTheSameTwoWordsWithinThirtyOneCharacters)
{
    // Independent reference values of the SplitMix64 finaliser.
    EXPECT_EQ(MixNameSeed(0), 0xE220A8397B1DCDAFull);
    // This seed is the step SplitMix64 adds to its state, so the two values are the first two
    // outputs of a generator started at 0.
    EXPECT_EQ(MixNameSeed(0x9E3779B97F4A7C15ull), 0x6E789E6AA1B965F4ull);
    EXPECT_STREQ(GetRandomNameWord(0), "Alpha");
    EXPECT_STREQ(GetRandomNameWord(23), "Omega");
    // The index just past the table gives an empty string, not null.
    EXPECT_STREQ(GetRandomNameWord(kRandomNameWordCount), "");
    std::set<std::string> words;
    for (u64 i = 0; i < kRandomNameWordCount; ++i)
        words.insert(GetRandomNameWord(i));
    EXPECT_EQ(words.size(), kRandomNameWordCount) << "no word twice";

    std::set<std::string> names;
    for (u64 seed = 0; seed < 500; ++seed)
    {
        char a[32];
        char b[32];
        MakeRandomName(seed, a);
        MakeRandomName(seed, b);
        EXPECT_STREQ(a, b);
        EXPECT_LE(std::strlen(a), 31u);
        // The mixed seed picks one of all ordered word pairs: the quotient is the first word and
        // the remainder the second. A c of kRandomNameWordCount + 2 would join words 1 and 2.
        const u64 c = MixNameSeed(seed) % (kRandomNameWordCount * kRandomNameWordCount);
        EXPECT_EQ(std::string(a), std::string(GetRandomNameWord(c / kRandomNameWordCount)) +
                                      GetRandomNameWord(c % kRandomNameWordCount));
        names.insert(a);
    }
    // Different seeds may land on the same pair, so a few repeats among the 500 are allowed.
    EXPECT_GT(names.size(), 490u);
}

TEST(BoundedCopies, CopyString4096KeepsTheFirst4095CharactersAndZeroesTheRest)
{
    static char out[4096];
    // The filler makes every byte the copy leaves untouched visible, and it is renewed before each
    // case.
    std::memset(out, 'x', sizeof(out));
    const std::string text(5000, 'a');
    EXPECT_EQ(CopyString4096(out, text.c_str()), out);
    EXPECT_EQ(std::strlen(out), 4095u);
    std::memset(out, 'x', sizeof(out));
    CopyString4096(out, "abc");
    EXPECT_STREQ(out, "abc");
    // The whole tail must be zero, not just the terminator; a null text below gives 4096 zeros.
    for (u64 i = 3; i < sizeof(out); ++i)
        ASSERT_EQ(out[i], '\0') << i;
    std::memset(out, 'x', sizeof(out));
    CopyString4096(out, nullptr);
    for (char c : out)
        ASSERT_EQ(c, '\0');
}

TEST(SortedIdSets, IdsStaySortedAndAnIdAddedTwiceIsOne)
{
    CArray<u64> set;
    // Seven ids with 10 and 30 repeated leave five. The largest u64 must sort last, which a signed
    // comparison would put first.
    for (u64 id : {50ull, 10ull, 30ull, 10ull, ~0ull, 0ull, 30ull})
        InsertSortedUnique(&set, id);
    ASSERT_EQ(set.Count(), 5u);
    const u64 expected[] = {0, 10, 30, 50, ~0ull};
    for (u64 i = 0; i < 5; ++i)
        EXPECT_EQ(set[i], expected[i]);
    // False tells the caller that the id was already there.
    EXPECT_FALSE(InsertSortedUnique(&set, 50));
}

TEST(LoadoutTexts, EachElementIsDumpedSortedAndALongOneIsCut)
{
    const std::string longText(3000, 'q');
    const std::string text = R"({"loadout": [{"b": 1, "a": 0.5}, {"x": ")" + longText + R"("}, 7]})";
    CJson database;
    ASSERT_EQ(database.ParseText(text.c_str(), text.size()), kOk);
    const std::vector<std::string> list = LoadLoadoutList(database);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], "{\n    \"a\": 0.5,\n    \"b\": 1\n}");
    // The long element is cut to 2047 characters but keeps its start, so what remains is no longer
    // complete JSON.
    EXPECT_EQ(list[1].size(), 2047u);
    EXPECT_EQ(list[1].substr(0, 11), "{\n    \"x\": ");
    // An element that isn't an object is dumped as well, so list positions match the array.
    EXPECT_EQ(list[2], "7");
}

TEST(Curves, TheValueIsRemappedAndClampedAndAStepCurveDoesNotDivideByZero)
{
    const char* text = R"({"ramp": [1.0, 10.0, 3.0, 20.0], "step": [2.0, 5.0, 2.0, 9.0], "bad": ["a", 1, 2.0, 4.0],
                          "ints": [1, 2]})";
    CJson database;
    ASSERT_EQ(database.ParseText(text, std::strlen(text)), kOk);
    // A curve is two points, input and output by turns. Here 2 lies halfway between 1 and 3, so
    // the result is halfway between 10 and 20.
    EXPECT_FLOAT_EQ(GetCurveValue(database, "ramp", 2.0f), 15.0f);
    EXPECT_FLOAT_EQ(GetCurveValue(database, "ramp", -5.0f), 10.0f);
    EXPECT_FLOAT_EQ(GetCurveValue(database, "ramp", 99.0f), 20.0f);
    // Both inputs of this curve are 2, which would make the divisor zero. Below 2 the first output
    // holds, and from 2 on the second.
    EXPECT_FLOAT_EQ(GetCurveValue(database, "step", 1.0f), 5.0f);
    EXPECT_FLOAT_EQ(GetCurveValue(database, "step", 2.0f), 9.0f);
    // Elements that are not reals read 0: {0, 0, 2, 4}.
    EXPECT_FLOAT_EQ(GetCurveValue(database, "bad", 1.0f), 2.0f);
    i64 out[4];
    // The array has two elements, so the last two places keep the defaults given for them, 9 and
    // 10.
    ReadInt4(database, "ints", {7, 8, 9, 10}, out);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 9);
    EXPECT_EQ(out[3], 10);
    EXPECT_EQ(CountDown(1.0f, 0.25f), 0.75f);
    // The step is larger than what is left, so the count stops at 0 and doesn't go negative.
    EXPECT_EQ(CountDown(0.1f, 0.25f), 0.0f);
    EXPECT_TRUE(TextEquals("Abc", "Abc"));
    EXPECT_FALSE(TextEquals("Abc", "abc"));
    EXPECT_FALSE(TextEquals("a", nullptr));
}

TEST(Rotations, LookRotationEulerAndPitchYaw)
{
    // Equal points give no direction to look along, so the result is the identity rotation.
    const CVector4 same = LookRotation({1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f});
    EXPECT_EQ(same.x, 0.0f);
    EXPECT_EQ(same.w, 1.0f);
    // From straight above: Z carried onto +Y (d = from - to points up) by the shortest arc, a quarter turn about -X.
    const CVector4 above = LookRotation({0.0f, 5.0f, 0.0f}, {0.0f, 0.0f, 0.0f});
    // Only the size of x is checked, so the sign of the turn is left open here.
    EXPECT_NEAR(std::fabs(above.x), std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(above.w, std::sqrt(0.5f), 1e-6f);
    // A level direction: the quaternion turns Z onto d.
    const CVector4 level = LookRotation({3.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f});
    CVector3 z;
    // The direction (3, 0, 0) has length 3 but must count as the unit X axis, which is where Z
    // ends up.
    QuatRotateVector(&z, CVector3{0.0f, 0.0f, 1.0f}, level);
    EXPECT_NEAR(z.x, 1.0f, 1e-6f);
    EXPECT_NEAR(z.z, 0.0f, 1e-6f);

    // Independent values: a half-pi turn about X alone.
    const CVector4 ex = QuatFromEulerXYZ({1.5707964f, 0.0f, 0.0f});
    // A quaternion holds half the angle: the sine and cosine of a quarter pi are both the root of
    // one half.
    EXPECT_NEAR(ex.x, std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(ex.w, std::sqrt(0.5f), 1e-6f);
    const CVector4 py = QuatFromPitchYaw(1.0f, 2.0f);
    // With pitch 1 and yaw 2 the half angles are 0.5 and 1. The four products are those of the yaw
    // about Y times the pitch about X, so the pitch acts first; the other order would flip the
    // sign of z.
    EXPECT_NEAR(py.x, std::cos(1.0f) * std::sin(0.5f), 1e-6f);
    EXPECT_NEAR(py.y, std::sin(1.0f) * std::cos(0.5f), 1e-6f);
    EXPECT_NEAR(py.z, -std::sin(1.0f) * std::sin(0.5f), 1e-6f);
    EXPECT_NEAR(py.w, std::cos(1.0f) * std::cos(0.5f), 1e-6f);
}

TEST(Triangles, WeightsStayInTheTriangleAndFacingIsTested)
{
    // A fixed seed makes a failing draw repeatable.
    CRandom random(1234);
    for (int i = 0; i < 10000; ++i)
    {
        // Starting at -1 makes a weight that is never written fail the checks below.
        f32 u = -1.0f, v = -1.0f, w = -1.0f;
        RandomTrianglePoint(&random, &u, &v, &w);
        ASSERT_GE(u, 0.0f);
        ASSERT_GE(v, 0.0f);
        ASSERT_GE(w, 0.0f);
        ASSERT_LE(u, 1.0f);
        ASSERT_LE(v, 1.0f);
        ASSERT_NEAR(u + v + w, 1.0f, 1e-6f);
    }
    CVector3 normal;
    // The edges (2, 0, 0) and (0, 2, 0) have the cross product (0, 0, 4). The result is its
    // length, twice the area, and the normal is its unit vector.
    EXPECT_FLOAT_EQ(TriangleNormalIfFacing({0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 1}, 0.5f, &normal), 4.0f);
    EXPECT_EQ(normal.z, 1.0f);
    EXPECT_EQ(TriangleNormalIfFacing({0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, -1}, 0.5f, &normal), 0.0f);
    // A limit of -1 lets every direction pass, so the 0 can only come from the three points lying
    // on one line.
    EXPECT_EQ(TriangleNormalIfFacing({0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 0, 1}, -1.0f, &normal), 0.0f)
        << "a degenerate triangle faces nowhere";
}

TEST(ScreenProjection, PixelsGrowDownwardsAndTheDepthRangeIsOpen)
{
    f32 x = 0.0f, y = 0.0f;
    // x is 0.25 * 1920 = 480. y is flipped first: (1 - 0.25) * 1080 = 810.
    ASSERT_TRUE(ViewportToScreenPixel({0.25f, 0.25f, 0.5f}, 1920.0f, 1080.0f, &x, &y));
    EXPECT_EQ(x, 480.0f);
    EXPECT_EQ(y, 810.0f);
    // Both ends of the depth range are refused, 0 here and 1 below.
    EXPECT_FALSE(ViewportToScreen({0.25f, 0.25f, 0.0f}, 1920.0f, 1080.0f, &x, &y));
    EXPECT_FALSE(ViewportToScreen({0.25f, 0.25f, 1.0f}, 1920.0f, 1080.0f, &x, &y));
    // An identity projection keeps the point, mapping [-1, 1] onto [0, 1].
    const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // x goes from -0.5 to (-0.5 + 1) / 2 = 0.25 and y from 0.5 to 0.75, while the depth isn't
    // remapped.
    const CVector3 p = ProjectToViewport(identity, {-0.5f, 0.5f, 0.25f});
    EXPECT_FLOAT_EQ(p.x, 0.25f);
    EXPECT_FLOAT_EQ(p.y, 0.75f);
    EXPECT_FLOAT_EQ(p.z, 0.25f);
    // Twice the arctangent of tan(0.5) * 16 / 9, which turns a vertical field of 1 radian into the
    // horizontal one.
    EXPECT_NEAR(HorizontalFov16x9(1.0f), 1.5415822f, 1e-6f);
}
// A node that records what a camera placement hands it.
class CRecordingFollower : public CNode3D
{
public:
    void SetPosition(const CVector3& position) override { positions.push_back(position); }
    void SetRotation(const CVector4& rotation) override { rotations.push_back(rotation); }
    std::vector<CVector3> positions;
    std::vector<CVector4> rotations;
};

TEST(CameraPlacement, TheLensTakesTheSixteenByNineFieldAndTheFollowerMovesFirst)
{
    CCameraNode camera;
    CRecordingFollower follower;
    SetCameraNode(&camera, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, 1.0f, 0.5f, 800.0f, 0, &follower);
    // The camera holds the horizontal field, although the call was given the vertical one.
    EXPECT_NEAR(camera.GetFieldOfView(), 1.5415822f, 1e-6f);
    EXPECT_EQ(camera.GetNearPlane(), 0.5f);
    EXPECT_EQ(camera.GetFarPlane(), 800.0f);
    // An assertion that ends the test, since the next lines index the first element.
    ASSERT_EQ(follower.positions.size(), 1u);
    EXPECT_EQ(follower.positions[0].y, 2.0f);
    EXPECT_EQ(follower.rotations[0].w, 1.0f);
    // An engine without a camera for the viewport leaves it alone; the follower still moves.
    SetViewportCamera(nullptr, {4.0f, 5.0f, 6.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, 1.0f, 0.5f, 800.0f, 7, &follower);
    EXPECT_EQ(follower.positions.size(), 2u);
}
} // namespace
} // namespace NZyrEngine
