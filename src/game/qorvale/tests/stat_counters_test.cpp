// Statistic counter sets: lookup, merging, JSON reading and writing, and the packed network records.
#include "game/qorvale/stat_counters.h"

#include "json/json.h"
#include "json/tests/json_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A counter set as the game defines them: counters embedded as members.
class CTestStats : public CQorStatSet
{
public:
    CTestStats() = default;
    // The member initialisers below run before this body, so the copy's own counters are already
    // registered when Assign fills them.
    CTestStats(const CTestStats& other) : CQorStatSet(other) { Assign(other); }

    // Passing this registers the counter with its set, in declaration order. The name carries no
    // suffix; in keys the mode adds one, such as _max, _min, _rep or _avg, while adding and
    // counting counters have none.
    CQorStatCounter kills{this, "Kills", kStatKindInteger, kStatModeAdd};
    CQorStatCounter killstreak{this, "Killstreak", kStatKindInteger, kStatModeMax};
    CQorStatCounter deaths{this, "Deaths", kStatKindInteger, kStatModeMin};
    CQorStatCounter team{this, "Team", kStatKindInteger, kStatModeReplace};
    CQorStatCounter games{this, "Games", kStatKindInteger, kStatModeCount};
    CQorStatCounter survival{this, "SurvivalStreak", kStatKindFloat, kStatModeAverage};
    CQorStatCounter accuracy{this, "Accuracy", kStatKindFloat, kStatModeReplace};
    CQorStatCounter fastest{this, "FastestLap", kStatKindFloat, kStatModeMin};
    CQorStatCounter distance{this, "Distance", kStatKindFloat, kStatModeAdd};
};

CSymbol64 Sym(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}

// One packed record as the wire carries it.
struct SRecord
{
    // The value is mantissa times 2 to the power of exponent; the symbol is the hash of the
    // counter's name without suffix.
    u64 symbol;
    i64 mantissa;
    i32 exponent;
    i32 count;
};
// 8 + 8 + 4 + 4 bytes leave no padding, so the structure can be copied to and from the buffer as a
// whole.
static_assert(sizeof(SRecord) == kStatRecordSize);

std::vector<unsigned char> Records(std::initializer_list<SRecord> records)
{
    std::vector<unsigned char> bytes(records.size() * kStatRecordSize);
    u64 offset = 0;
    for (const SRecord& r : records)
    {
        // Copied by memcpy because a byte buffer promises no alignment for the 8-byte members.
        std::memcpy(bytes.data() + offset, &r, sizeof(r));
        offset += kStatRecordSize;
    }
    return bytes;
}

SRecord RecordAt(const unsigned char* bytes, u64 index)
{
    SRecord r;
    std::memcpy(&r, bytes + index * kStatRecordSize, sizeof(r));
    return r;
}

using QorStatSetJsonTest = CJsonTest;

TEST(QorStatSet, CountersAreFoundByNameAndBySuffixedName)
{
    CTestStats stats;
    EXPECT_EQ(stats.Find(Sym("Killstreak")), &stats.killstreak);
    // The suffix is matched without regard to case.
    EXPECT_EQ(stats.Find(Sym("killstreak_MAX")), &stats.killstreak);
    EXPECT_EQ(stats.Find(Sym("SurvivalStreak_avg")), &stats.survival);
    EXPECT_EQ(stats.Find(Sym("Kills")), &stats.kills);
    // A suffix must be the one of the counter's own mode; Kills adds, so _rep does not find it.
    EXPECT_EQ(stats.Find(Sym("Kills_rep")), nullptr);
    EXPECT_EQ(stats.Find(Sym("Unknown")), nullptr);
    // The list keeps the registration order.
    EXPECT_EQ(stats.First(), &stats.kills);
    EXPECT_EQ(stats.kills.next, &stats.killstreak);
    EXPECT_EQ(stats.distance.next, nullptr);
}

TEST(QorStatSet, CopyHasItsOwnCountersAndAssignCopiesValuesNotCounts)
{
    CTestStats stats;
    stats.kills.SetInt(4);
    stats.kills.count = 3;
    stats.accuracy.SetFloat(0.25f);
    CTestStats copy(stats);
    // The copy's lookup must lead to its own member; a list still linked to the source would
    // return stats.kills.
    EXPECT_EQ(copy.Find(Sym("Kills")), &copy.kills);
    EXPECT_EQ(copy.kills.GetInt(), 4);
    // Assign copies the value 4 but not the count 3, so the copy's count stays at its initial 0.
    EXPECT_EQ(copy.kills.count, 0u);
    EXPECT_FLOAT_EQ(copy.accuracy.GetFloat(), 0.25f);
    copy.kills.SetInt(9);
    EXPECT_EQ(stats.kills.GetInt(), 4);

    // Assigning a set to itself must keep both values and counts; only ResetValues clears the two
    // together.
    stats.Assign(stats);
    EXPECT_EQ(stats.kills.GetInt(), 4);
    EXPECT_EQ(stats.kills.count, 3u);
    stats.ResetValues();
    EXPECT_EQ(stats.kills.GetInt(), 0);
    EXPECT_EQ(stats.kills.count, 0u);
}

TEST(QorStatSet, MergeFollowsEachCountersMode)
{
    CTestStats totals;
    CTestStats match;
    totals.kills.SetInt(5);
    totals.killstreak.SetInt(7);
    totals.deaths.SetInt(3);
    totals.team.SetInt(1);
    totals.games.SetInt(11);
    totals.survival.SetFloat(10.0f);
    totals.fastest.SetFloat(61.5f);
    match.kills.SetInt(2);
    match.killstreak.SetInt(4);
    match.deaths.SetInt(-2);
    match.team.SetInt(2);
    match.games.SetInt(100);
    match.survival.SetFloat(2.5f);
    match.fastest.SetFloat(70.0f);
    // Traced by mode: add 5 + 2 = 7, maximum of 7 and 4, minimum of 3 and -2, replace 1 by 2. The
    // counting counter keeps 11 and ignores the other set's 100, while the averaging one holds the
    // plain sum 12.5 and leaves the number of merges to count.
    totals.Merge(match);
    EXPECT_EQ(totals.kills.GetInt(), 7);
    EXPECT_EQ(totals.killstreak.GetInt(), 7);
    EXPECT_EQ(totals.deaths.GetInt(), -2);
    EXPECT_EQ(totals.team.GetInt(), 2);
    EXPECT_EQ(totals.games.GetInt(), 11);
    EXPECT_FLOAT_EQ(totals.survival.GetFloat(), 12.5f);
    EXPECT_FLOAT_EQ(totals.fastest.GetFloat(), 61.5f);
    // The count goes up once for every counter, also where the value did not change.
    for (const CQorStatCounter* c = totals.First(); c != nullptr; c = c->next)
        EXPECT_EQ(c->count, 1u) << c->name;
}

TEST(QorStatSet, MergingASetIntoItselfDoublesSumsAndSaturates)
{
    CTestStats stats;
    stats.kills.SetInt(21);
    stats.distance.SetFloat(1.5f);
    stats.killstreak.SetInt(6);
    // Source and target are the same counters here, so each value must be read before it is
    // overwritten: 21 becomes 42, not more.
    stats.Merge(stats);
    EXPECT_EQ(stats.kills.GetInt(), 42);
    EXPECT_FLOAT_EQ(stats.distance.GetFloat(), 3.0f);
    EXPECT_EQ(stats.killstreak.GetInt(), 6);
    EXPECT_EQ(stats.kills.count, 1u);

    // Doubling these values would overflow a signed 64-bit integer, which is undefined in C++; the
    // sum stops at the limit instead.
    stats.kills.SetInt(std::numeric_limits<i64>::max() - 1);
    stats.Merge(stats);
    EXPECT_EQ(stats.kills.GetInt(), std::numeric_limits<i64>::max());
    stats.kills.SetInt(std::numeric_limits<i64>::min() + 1);
    stats.Merge(stats);
    EXPECT_EQ(stats.kills.GetInt(), std::numeric_limits<i64>::min());
}

TEST_F(QorStatSetJsonTest, ReadTakesSuffixedKeysAverageCountsAndResetsFirst)
{
    CJson db;
    Load(db, R"({"game_stats": {"Killstreak_max": 7, "SurvivalStreak_avg": 12.5, "SurvivalStreak_cnt": 5,
                 "Kills": 3.9, "Deaths": -2.7, "Accuracy": 1, "Team": "red", "Unknown": 4}})");
    CTestStats stats;
    // Games is absent from the JSON, so its value and count show whether the read resets the set
    // first.
    stats.games.SetInt(8);
    stats.games.count = 2;
    stats.ReadJson(&db, "game_stats");
    EXPECT_EQ(stats.killstreak.GetInt(), 7);
    EXPECT_FLOAT_EQ(stats.survival.GetFloat(), 12.5f);
    // The _cnt key fills the count and leaves the value alone: 12.5 is not multiplied or divided
    // by 5.
    EXPECT_EQ(stats.survival.count, 5u);
    // Reals are cut toward zero for integer counters: 3.9 gives 3 and -2.7 gives -2, not -3.
    EXPECT_EQ(stats.kills.GetInt(), 3);
    EXPECT_EQ(stats.deaths.GetInt(), -2);
    EXPECT_FLOAT_EQ(stats.accuracy.GetFloat(), 1.0f);
    // A string cannot fill a counter, so Team stays at the reset value.
    EXPECT_EQ(stats.team.GetInt(), 0);
    EXPECT_EQ(stats.games.GetInt(), 0);
    EXPECT_EQ(stats.games.count, 0u);
}

TEST_F(QorStatSetJsonTest, ReadSaturatesRealsBeyondTheIntegerRange)
{
    CJson db;
    Load(db, R"({"Kills": 1e300, "Deaths": -1e300, "SurvivalStreak": 4.0, "SurvivalStreak_cnt": -3})");
    CTestStats stats;
    stats.ReadJson(&db, "");
    // Converting a real outside the i64 range is undefined in C++, so these are clamped before the
    // conversion.
    EXPECT_EQ(stats.kills.GetInt(), std::numeric_limits<i64>::max());
    EXPECT_EQ(stats.deaths.GetInt(), std::numeric_limits<i64>::min());
    EXPECT_FLOAT_EQ(stats.survival.GetFloat(), 4.0f);
    // The count is unsigned; a negative one is read as 0 and does not wrap to a huge number.
    EXPECT_EQ(stats.survival.count, 0u);
}

TEST_F(QorStatSetJsonTest, WriteUsesSuffixesAndReadsBack)
{
    CTestStats stats;
    stats.kills.SetInt(12);
    stats.killstreak.SetInt(5);
    stats.survival.SetFloat(30.5f);
    stats.survival.count = 4;
    stats.accuracy.SetFloat(0.75f);
    CJson db;
    // The old members have other types, a string and a real, and both must be replaced by
    // integers.
    Load(db, R"({"profile_stats": {"Kills": "old", "Killstreak_max": 1.5}})");
    ASSERT_EQ(stats.WriteJson(&db, "profile_stats"), kOk);
    EXPECT_EQ(db.GetInt("profile_stats|Kills", 0), 12);
    EXPECT_EQ(db.GetInt("profile_stats|Killstreak_max", 0), 5);
    // Counters still at zero are written too; the fallback -1 would show a missing key.
    EXPECT_EQ(db.GetInt("profile_stats|Deaths_min", -1), 0);
    EXPECT_EQ(db.GetInt("profile_stats|Team_rep", -1), 0);
    EXPECT_TRUE(db.IsInteger("profile_stats|Games"));
    EXPECT_DOUBLE_EQ(db.GetReal("profile_stats|SurvivalStreak_avg", 0.0), 30.5);
    // An averaging counter writes two keys, the value and its count, and both are needed to read
    // it back.
    EXPECT_EQ(db.GetInt("profile_stats|SurvivalStreak_cnt", 0), 4);
    EXPECT_TRUE(db.IsReal("profile_stats|Accuracy_rep"));

    CTestStats read;
    read.ReadJson(&db, "profile_stats");
    EXPECT_EQ(read.kills.GetInt(), 12);
    EXPECT_EQ(read.killstreak.GetInt(), 5);
    EXPECT_FLOAT_EQ(read.survival.GetFloat(), 30.5f);
    EXPECT_EQ(read.survival.count, 4u);
    EXPECT_FLOAT_EQ(read.accuracy.GetFloat(), 0.75f);
}

TEST_F(QorStatSetJsonTest, WriteSelectedWritesOnlyListedCountersAndReportsUnstorableValues)
{
    CTestStats stats;
    stats.kills.SetInt(2);
    // JSON has no form for NaN, so this counter cannot be stored.
    stats.distance.SetFloat(std::numeric_limits<f32>::quiet_NaN());
    const CSymbol64 selection[] = {Sym("Unknown"), Sym("Kills"), Sym("Distance"), Sym("Killstreak_max")};
    CJson db;
    const ErrCode code = stats.WriteJsonSelected(&db, selection, 4, "");
    // The unknown name is skipped silently, and the error names the counter that failed.
    // Killstreak comes after Distance in the selection and is still written, so one failure does
    // not end the loop.
    EXPECT_TRUE(IsError(code, kDataError, "Distance"));
    // The error object belongs to the caller.
    Release(code);
    EXPECT_EQ(Text(db, 1), R"({"Kills":2,"Killstreak_max":0})");
}

TEST(QorStatSet, PackEncodesIntegersAndFloats)
{
    // value, mantissa, exponent
    const struct
    {
        // Values with a fraction are stored in 64ths: 2.5 * 64 = 160 with exponent -6. Whole
        // values move their factors of two into the exponent, so 48 is 3 * 2^4. Infinity becomes
        // the largest finite f32, 0xFFFFFF * 2^104, and NaN becomes 0.
        f32 value;
        i64 mantissa;
        i32 exponent;
    } cases[] = {
        {2.5f, 160, -6},
        {48.0f, 3, 4},
        {0.0f, 0, 0},
        {-3.0f, -3, 0},
        {-48.0f, -3, 4},
        {-0.75f, -48, -6},
        {0x1p40f, 1, 40},
        {std::numeric_limits<f32>::quiet_NaN(), 0, 0},
        {std::numeric_limits<f32>::infinity(), 0xFFFFFF, 104},
        {-std::numeric_limits<f32>::infinity(), -0xFFFFFF, 104},
    };
    CTestStats stats;
    for (const auto& c : cases)
    {
        stats.accuracy.SetFloat(c.value);
        stats.accuracy.count = 9;
        // The selection may use the suffixed name, but the record carries the symbol of the plain
        // one.
        const CSymbol64 selection[] = {Sym("Accuracy_rep")};
        unsigned char buffer[kStatRecordSize];
        // The size goes in as the buffer's capacity and comes back as the number of bytes written.
        u64 size = sizeof(buffer);
        ASSERT_EQ(stats.Pack(selection, 1, buffer, &size), 1);
        ASSERT_EQ(size, kStatRecordSize);
        const SRecord r = RecordAt(buffer, 0);
        EXPECT_EQ(r.symbol, Sym("Accuracy").Value());
        EXPECT_EQ(r.mantissa, c.mantissa) << c.value;
        EXPECT_EQ(r.exponent, c.exponent) << c.value;
        EXPECT_EQ(r.count, 9);
    }
    // Integers are sent unchanged with exponent 0; this one has more digits than an f32 could
    // keep.
    stats.kills.SetInt(-123456789012345);
    const CSymbol64 kills[] = {Sym("Kills")};
    unsigned char buffer[kStatRecordSize];
    u64 size = sizeof(buffer);
    ASSERT_EQ(stats.Pack(kills, 1, buffer, &size), 1);
    EXPECT_EQ(RecordAt(buffer, 0).mantissa, -123456789012345);
    EXPECT_EQ(RecordAt(buffer, 0).exponent, 0);
}

TEST(QorStatSet, PackStopsWhenTheBufferIsFull)
{
    CTestStats stats;
    const CSymbol64 selection[] = {Sym("Kills"), Sym("Nobody"), Sym("Deaths"),
                                   Sym("Team"),  Sym("Games"),  Sym("Accuracy")};
    // 82 bytes hold three records of 24; the 10 left over must stay unused, and the result 0
    // reports that not everything fitted.
    unsigned char buffer[3 * kStatRecordSize + 10];
    u64 size = sizeof(buffer);
    EXPECT_EQ(stats.Pack(selection, 6, buffer, &size), 0);
    EXPECT_EQ(size, 72u);
    // "Nobody" takes no space, so the third record is Team.
    EXPECT_EQ(RecordAt(buffer, 2).symbol, Sym("Team").Value());

    unsigned char big[6 * kStatRecordSize];
    size = sizeof(big);
    // An unknown name is not a failure: five records are written and the result is still 1.
    EXPECT_EQ(stats.Pack(selection, 6, big, &size), 1);
    EXPECT_EQ(size, 5 * kStatRecordSize);
    // With a capacity of 0 the buffer may be null, since nothing is written.
    size = 0;
    EXPECT_EQ(stats.Pack(selection, 6, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
}

TEST(QorStatSet, PackedFloatsUnpackToTheSameValue)
{
    CTestStats sender;
    CTestStats receiver;
    const CSymbol64 selection[] = {Sym("Accuracy")};
    // 0.015625 is 1/64, the smallest step that survives. -7.0e-3 times 64 is -0.448, which is cut
    // to 0, while 1.0e30 and 3.4e38 are whole numbers and come back exactly.
    for (f32 value : {2.5f, 48.0f, -3.0f, 0.015625f, 1.0e30f, -7.0e-3f, 3.4e38f})
    {
        sender.accuracy.SetFloat(value);
        unsigned char buffer[kStatRecordSize];
        u64 size = sizeof(buffer);
        ASSERT_EQ(sender.Pack(selection, 1, buffer, &size), 1);
        receiver.Unpack(buffer, size);
        // Six fraction bits survive; whole values are exact.
        EXPECT_FLOAT_EQ(receiver.accuracy.GetFloat(),
                        static_cast<f32>(std::trunc(static_cast<f64>(value) * 64.0) / 64.0))
            << value;
    }
}

TEST(QorStatSet, UnpackTakesWholeRecordsAndResetsFirst)
{
    CTestStats stats;
    stats.team.SetInt(3);
    // Deaths is 10 * 2^-1 = 5. The two records take 48 bytes; the two bytes added below cannot
    // form a third and are ignored.
    std::vector<unsigned char> bytes = Records({{Sym("Kills").Value(), 5, 0, 2}, {Sym("Deaths").Value(), 10, -1, 1}});
    bytes.push_back(0xAB);
    bytes.push_back(0xCD);
    ASSERT_EQ(bytes.size(), 50u);
    stats.Unpack(bytes.data(), bytes.size());
    EXPECT_EQ(stats.kills.GetInt(), 5);
    EXPECT_EQ(stats.kills.count, 2u);
    EXPECT_EQ(stats.deaths.GetInt(), 5);
    EXPECT_EQ(stats.team.GetInt(), 0);

    // 160 * 2^-6 is 2.5 and 3 * 2^4 is 48. The unknown symbol stands in the middle to show that
    // the records after it are still read.
    const std::vector<unsigned char> floats = Records(
        {{Sym("Accuracy").Value(), 160, -6, 1}, {Sym("Unknown").Value(), 1, 0, 1}, {Sym("Distance").Value(), 3, 4, 7}});
    stats.Unpack(floats.data(), floats.size());
    EXPECT_FLOAT_EQ(stats.accuracy.GetFloat(), 2.5f);
    EXPECT_FLOAT_EQ(stats.distance.GetFloat(), 48.0f);
    EXPECT_EQ(stats.distance.count, 7u);
    // Left at 5 by the first call and absent from this data, so it must have been reset.
    EXPECT_EQ(stats.kills.GetInt(), 0);
}

TEST(QorStatSet, UnpackClampsExponentsFromTheNetwork)
{
    constexpr i64 kMax = std::numeric_limits<i64>::max();
    constexpr i64 kMin = std::numeric_limits<i64>::min();
    constexpr i32 kI32Min = std::numeric_limits<i32>::min();
    constexpr i32 kI32Max = std::numeric_limits<i32>::max();
    const struct
    {
        // Integer results stop at the i64 limits: 4 * 2^61 is 2^63, one too many, while -4 * 2^61
        // is exactly the minimum. Negative exponents round down, so -7 / 2 gives -4 and -100 *
        // 2^-64 gives -1. The smallest i32 exponent is included because negating it would
        // overflow, and a zero mantissa stays 0 whatever the exponent.
        i64 mantissa;
        i32 exponent;
        i64 integer;
    } cases[] = {
        {1, 62, i64{1} << 62}, {1, 63, kMax},      {-1, 63, kMin},      {3, 64, kMax},   {-5, 1000, kMin},
        {0, kI32Max, 0},       {4, 61, kMax},      {-4, 61, kMin},      {-7, -1, -4},    {100, -64, 0},
        {-100, -64, -1},       {kMax, kI32Min, 0}, {kMin, kI32Min, -1}, {kMax, 0, kMax},
    };
    CTestStats stats;
    for (const auto& c : cases)
    {
        // The same numbers go to an integer and a float counter, since each kind has its own range
        // to respect.
        const std::vector<unsigned char> bytes = Records(
            {{Sym("Kills").Value(), c.mantissa, c.exponent, 1}, {Sym("Distance").Value(), c.mantissa, c.exponent, 1}});
        stats.Unpack(bytes.data(), bytes.size());
        EXPECT_EQ(stats.kills.GetInt(), c.integer) << c.mantissa << " " << c.exponent;
        EXPECT_TRUE(std::isfinite(stats.distance.GetFloat())) << c.mantissa << " " << c.exponent;
    }
    // -2^200 lies far beyond the f32 range, which ends just below 2^128, so the result is the
    // lowest finite value and not minus infinity.
    const std::vector<unsigned char> huge = Records({{Sym("Distance").Value(), -1, 200, 1}});
    stats.Unpack(huge.data(), huge.size());
    EXPECT_EQ(stats.distance.GetFloat(), -std::numeric_limits<f32>::max());
}
} // namespace
