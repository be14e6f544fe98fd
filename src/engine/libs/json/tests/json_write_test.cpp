// Writing: the create walk, the setters' kind rules, removal and the
// read-only cached mode.
#include "json/json.h"
#include "json/tests/json_test_support.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

using namespace NZyrEngine;

namespace
{
using JsonWriteTest = CJsonTest;

// Missing containers are made from the path itself: a name needs an object to hold it, a bracket
// needs an array, and array slots below the index are filled with null.
TEST_F(JsonWriteTest, SetterBuildsTheContainersOnTheWay)
{
    CJson db;
    // With no root yet, this makes the root object, an object for a and an array for b; index 2
    // needs three elements, so two nulls come before the 5.
    ASSERT_EQ(db.SetInt("a|b[2]", 5), kOk);
    EXPECT_EQ(Text(db), R"({"a":{"b":[null,null,5]}})");
    ASSERT_EQ(db.SetString("a|b[0]|name", "x"), kOk);
    // Each bracket pads its own array: c gets one null and then an inner array, which gets one
    // null and then the value.
    ASSERT_EQ(db.SetBool("a|c[1][1]", 1), kOk);
    EXPECT_EQ(Text(db), R"({"a":{"b":[{"name":"x"},null,5],"c":[null,[null,true]]}})");
}

TEST_F(JsonWriteTest, LeadingBracketMakesAnArrayRoot)
{
    CJson db;
    ASSERT_EQ(db.SetInt("[1]", 3), kOk);
    EXPECT_EQ(Text(db), "[null,3]");
    // Element 0 is the null left as padding by the call above, so it may turn into an object,
    // while element 1 keeps its 3.
    ASSERT_EQ(db.SetInt("[0]|x", 4), kOk);
    EXPECT_EQ(Text(db), R"([{"x":4},3])");
    CJson other;
    ASSERT_EQ(other.SetInt("|k", 1), kOk);
    EXPECT_EQ(Text(other), R"({"k":1})");
}

// One row of the table below: after is compared whether or not the call succeeded, so a refused
// row also proves that the document kept its contents.
struct SStoreCase
{
    const char* name;
    const char* before;
    std::function<ErrCode(CJson&)> store;
    bool stored;
    const char* after;
};

TEST_F(JsonWriteTest, SettersReplaceOnlyNullAbsentOrTheSameKind)
{
    // Integer and real count as different kinds, so 2 does not replace 1.5 and 2.5 does not
    // replace 1. AddInt counts an absent member as 0, giving 3 for 0 + 3 and -2 for 4 - 6;
    // 9223372036854775807 + 1 does not fit a signed 64-bit integer, so that row expects a refusal.
    // On the way to the value, an existing value must be null or already the container kind that
    // the path asks for.
    const SStoreCase cases[] = {
        {"int over int", R"({"v":1})", [](CJson& j) { return j.SetInt("v", 2); }, true, R"({"v":2})"},
        {"int over null", R"({"v":null})", [](CJson& j) { return j.SetInt("v", 2); }, true, R"({"v":2})"},
        {"int over real", R"({"v":1.5})", [](CJson& j) { return j.SetInt("v", 2); }, false, R"({"v":1.5})"},
        {"int over string", R"({"v":"s"})", [](CJson& j) { return j.SetInt("v", 2); }, false, R"({"v":"s"})"},
        {"int over object", R"({"v":{}})", [](CJson& j) { return j.SetInt("v", 2); }, false, R"({"v":{}})"},
        {"bool over bool", R"({"v":false})", [](CJson& j) { return j.SetBool("v", 9); }, true, R"({"v":true})"},
        {"bool over int", R"({"v":0})", [](CJson& j) { return j.SetBool("v", 1); }, false, R"({"v":0})"},
        {"real over real", R"({"v":1.5})", [](CJson& j) { return j.SetReal("v", 2.5); }, true, R"({"v":2.5})"},
        {"real over int", R"({"v":1})", [](CJson& j) { return j.SetReal("v", 2.5); }, false, R"({"v":1})"},
        {"float over null", R"([null])", [](CJson& j) { return j.SetFloat("[0]", 0.25f); }, true, "[0.25]"},
        {"string over string", R"({"v":"a"})", [](CJson& j) { return j.SetString("v", "b"); }, true, R"({"v":"b"})"},
        {"string over array", R"({"v":[]})", [](CJson& j) { return j.SetString("v", "b"); }, false, R"({"v":[]})"},
        {"null over object", R"({"v":{"w":1}})", [](CJson& j) { return j.SetNull("v"); }, true, R"({"v":null})"},
        {"symbol", R"({})", [](CJson& j) { return j.SetSymbol("s", CSymbol64(7)); }, true, R"({"s":7})"},
        {"add to absent", R"({})", [](CJson& j) { return j.AddInt("n", 3); }, true, R"({"n":3})"},
        {"add to int", R"({"n":4})", [](CJson& j) { return j.AddInt("n", -6); }, true, R"({"n":-2})"},
        {"add to real", R"({"n":4.5})", [](CJson& j) { return j.AddInt("n", 1); }, false, R"({"n":4.5})"},
        {"add overflow", R"({"n":9223372036854775807})", [](CJson& j) { return j.AddInt("n", 1); }, false,
         R"({"n":9223372036854775807})"},
        {"element in place", R"([1,2,3])", [](CJson& j) { return j.SetInt("[1]", 7); }, true, "[1,7,3]"},
        {"scalar on the way", R"({"v":1})", [](CJson& j) { return j.SetInt("v|w", 2); }, false, R"({"v":1})"},
        {"array on the way is not an object", R"({"v":[]})", [](CJson& j) { return j.SetInt("v|w", 2); }, false,
         R"({"v":[]})"},
        {"element of the wrong kind on the way", R"({"v":[1]})", [](CJson& j) { return j.SetInt("v[0]|w", 2); }, false,
         R"({"v":[1]})"},
        {"null on the way becomes a container", R"({"v":null})", [](CJson& j) { return j.SetInt("v[1]", 2); }, true,
         R"({"v":[null,2]})"},
        {"missing final key", R"({"v":{}})", [](CJson& j) { return j.SetInt("v|", 2); }, false, R"({"v":{}})"},
        {"missing key on the way", R"({})", [](CJson& j) { return j.SetInt("|[0]", 2); }, false, R"({})"},
        {"invalid index", R"({"v":[]})", [](CJson& j) { return j.SetInt("v[1a]", 2); }, false, R"({"v":[]})"},
        {"index beyond the padding limit", R"({"v":[]})",
         [](CJson& j) { return j.SetInt("v[18446744073709551615]", 2); }, false, R"({"v":[]})"},
        {"key that is not UTF-8", R"({"v":1})", [](CJson& j) { return j.SetInt("\xff", 2); }, false, R"({"v":1})"},
        {"text that is not UTF-8", R"({"v":"a"})", [](CJson& j) { return j.SetString("v", "\xc3"); }, false,
         R"({"v":"a"})"},
    };
    for (const SStoreCase& c : cases)
    {
        CJson db;
        Load(db, c.before);
        const ErrCode code = c.store(db);
        if (c.stored)
            EXPECT_EQ(code, kOk) << c.name;
        else
            EXPECT_TRUE(IsError(code, kDataError)) << c.name;
        // Runs for successful rows too; a refused call's code has to be released, but only after
        // its message was checked.
        Release(code);
        EXPECT_EQ(Text(db), c.after) << c.name;
    }
}

TEST_F(JsonWriteTest, RefusalsNameTheirCause)
{
    CJson db;
    Load(db, R"({"v":1.5,"s":"t","arr":[1]})");
    ErrCode code = db.SetInt("v", 1);
    EXPECT_TRUE(IsError(code, kDataError, "$ json path: cannot change type of [v] to integer"));
    Release(code);
    code = db.SetBool("s", 1);
    EXPECT_TRUE(IsError(code, kDataError, "$ json path: cannot change type of [s] to boolean"));
    Release(code);
    code = db.SetString("v", "x");
    EXPECT_TRUE(IsError(code, kDataError, "$ json path: cannot change type of [v] to string"));
    Release(code);
    code = db.SetReal("s", 1.0);
    EXPECT_TRUE(IsError(code, kDataError, "$ json path: cannot change type of [s] to real"));
    Release(code);
    code = db.SetInt("s|x", 1);
    EXPECT_TRUE(IsError(code, kDataError, "$ json path: cannot change type of <root>: { s }"));
    Release(code);
    code = db.SetInt("arr[0][0]", 1);
    EXPECT_TRUE(IsError(code, kDataError, "$ json path: cannot change type of arr..[0]"));
    Release(code);
    // The array arr is already the wrong kind for a key, so this is refused before the empty key
    // matters; in the next call q is absent, becomes an object, and only then does the empty key
    // stop the walk.
    code = db.SetInt("arr||x", 1);
    EXPECT_TRUE(IsError(code, kDataError, "$ json path: cannot change type of <root>: { arr }"));
    Release(code);
    code = db.SetInt("q||x", 1);
    EXPECT_TRUE(IsError(code, kDataError, "$ json path: adding an object to q requires a key."));
    Release(code);
    code = db.SetInt("r|[0]", 1);
    EXPECT_TRUE(IsError(code, kDataError, "$ json path: adding an array to r requires a key."));
    Release(code);
    // Containers built before the refusal stay.
    EXPECT_EQ(Text(db), R"({"v":1.5,"s":"t","arr":[1],"q":{},"r":{}})");
    EXPECT_EQ(OpenRecords(), 0u);
}

// Setters refuse to change a kind, so going through null is the way to do it: text to null, then
// null to 3.
TEST_F(JsonWriteTest, SetNullThenSetIntChangesTheKind)
{
    CJson db;
    Load(db, R"({"v":"text"})");
    const ErrCode refused = db.SetInt("v", 3);
    EXPECT_NE(refused, kOk);
    Release(refused);
    ASSERT_EQ(db.SetNull("v"), kOk);
    ASSERT_EQ(db.SetInt("v", 3), kOk);
    EXPECT_EQ(Text(db), R"({"v":3})");
}

// JSON has no notation for infinity or NaN, so such a value must be refused before the old member
// is touched.
TEST_F(JsonWriteTest, NonFiniteRealKeepsTheOldMember)
{
    CJson db;
    Load(db, R"({"a":1.5,"b":2})");
    for (f64 bad : {std::numeric_limits<f64>::infinity(), -std::numeric_limits<f64>::infinity(),
                    std::numeric_limits<f64>::quiet_NaN()})
    {
        const ErrCode code = db.SetReal("a", bad);
        EXPECT_TRUE(IsError(code, kDataError, "not finite"));
        Release(code);
    }
    // A bad value is refused before containers are made: the final text shows no c, although a
    // refusal during the walk leaves what it had built.
    const ErrCode code = db.SetFloat("c|d", std::numeric_limits<f32>::infinity());
    EXPECT_TRUE(IsError(code, kDataError));
    Release(code);
    EXPECT_EQ(Text(db), R"({"a":1.5,"b":2})");
}

TEST_F(JsonWriteTest, OverlongSegmentIsRefusedByEveryWriter)
{
    const std::string tooLong(kJsonMaxSegmentLength + 1, 'k');
    CJson db;
    Load(db, R"({"x":{"y":[1,2]}})");
    // The long segment stands as a root key, as a last key below x, in the middle, and as an
    // index. The 1100 zeros would read as index 0, which exists, so only the length of the text
    // can be the reason for refusal.
    const std::string paths[] = {tooLong, "x|" + tooLong, "x|" + tooLong + "|z", "x|y[" + std::string(1100, '0') + "]"};
    for (const std::string& path : paths)
    {
        ErrCode code = db.SetInt(path.c_str(), 1);
        EXPECT_TRUE(IsError(code, kDataError, "longer than 1023 characters")) << path.size();
        Release(code);
        // Remove treats a missing value as success, so the error shows that the length is checked
        // instead of the segment being taken for an absent key.
        code = db.Remove(path.c_str());
        EXPECT_TRUE(IsError(code, kDataError, "longer than 1023 characters")) << path.size();
        Release(code);
    }
    const ErrCode code = db.RemoveArrayElement(("x|" + tooLong).c_str(), 0);
    EXPECT_TRUE(IsError(code, kDataError, "longer than 1023 characters"));
    Release(code);
    EXPECT_EQ(Text(db), R"({"x":{"y":[1,2]}})");
}

// Every tree the setters build can be dumped and parsed again: a path whose value would lie deeper than the
// parser reads is refused before anything is made, so it can neither give a file that no longer loads nor a
// tree too deep to release.
TEST_F(JsonWriteTest, PathsDeeperThanTheParserReadsAreRefused)
{
    struct SCase
    {
        std::string path;
        bool stored;
    };
    // 2047 keys joined by bars give 2047 nested objects with the value inside the innermost one;
    // the array path has 2047 brackets for the same depth.
    std::string deepest;
    for (int i = 0; i < 2047; ++i)
        deepest += i == 0 ? "a" : "|a";
    std::string arrays = "[0";
    for (int i = 1; i < 2047; ++i)
        arrays += "][0";
    arrays += "]";
    // One more key or bracket makes 2048 levels and is refused. The last path is already too deep
    // at its bracket, and its 1000 trailing bars must still give the depth message, not one about
    // a missing key.
    const SCase cases[] = {
        {deepest, true},
        {deepest + "|a", false},
        {arrays, true},
        {arrays + "[0]", false},
        {deepest + "[0]" + std::string(1000, '|'), false},
    };
    for (const SCase& c : cases)
    {
        CJson db;
        const ErrCode code = db.SetInt(c.path.c_str(), 7);
        if (c.stored)
        {
            ASSERT_EQ(code, kOk) << c.path.size();
            EXPECT_EQ(db.GetInt(c.path.c_str(), 0), 7);
            CJson copy;
            ASSERT_EQ(copy.CopyFrom(db), kOk) << c.path.size();
            EXPECT_EQ(copy.GetInt(c.path.c_str(), 0), 7);
        }
        else
        {
            EXPECT_TRUE(IsError(code, kDataError, "deeper")) << c.path.size();
            Release(code);
            // A null root proves that the depth is judged before the first container is made.
            EXPECT_EQ(db.root, nullptr) << c.path.size();
        }
    }
}

// Remove overwrites an array element with null, so the elements after it keep their indexes;
// RemoveArrayElement takes the slot out and moves them down. An object member is removed entirely.
TEST_F(JsonWriteTest, RemoveLeavesNullInArraysAndRemoveArrayElementShortens)
{
    CJson db;
    Load(db, R"({"a":{"b":[1,2,3],"c":4}})");
    ASSERT_EQ(db.Remove("a|b[1]"), kOk);
    EXPECT_EQ(Text(db), R"({"a":{"b":[1,null,3],"c":4}})");
    ASSERT_EQ(db.RemoveArrayElement("a|b", 1), kOk);
    EXPECT_EQ(Text(db), R"({"a":{"b":[1,3],"c":4}})");
    ASSERT_EQ(db.Remove("a|c"), kOk);
    EXPECT_EQ(Text(db), R"({"a":{"b":[1,3]}})");

    // Missing values are not an error.
    EXPECT_EQ(db.Remove("a|zzz", 1), kOk);
    EXPECT_STREQ(CJson::GetLastDiagnostic(), "$ json path: a: { zzz } not found.");
    EXPECT_EQ(db.Remove("a|b[7]"), kOk);
    EXPECT_EQ(db.Remove("q|r|s"), kOk);

    // The array now holds two elements, so index 2 is the first one out of range; here, unlike
    // with Remove, a missing element is an error.
    ErrCode code = db.RemoveArrayElement("a|b", 2, 1);
    EXPECT_TRUE(IsError(code, kDataError, "$ json path: invalid index for array a|b."));
    EXPECT_STREQ(CJson::GetLastDiagnostic(), "$ json path: invalid index for array a|b.");
    Release(code);
    code = db.RemoveArrayElement("a", 0, 1);
    EXPECT_TRUE(IsError(code, kDataError, "$ json path: [a] not found or not an array."));
    Release(code);
    EXPECT_EQ(Text(db), R"({"a":{"b":[1,3]}})");

    // An empty path means the root itself; a database without a root is written as an empty
    // object.
    ASSERT_EQ(db.Remove(""), kOk);
    EXPECT_EQ(db.root, nullptr);
    EXPECT_EQ(Text(db), "{}");
}

TEST_F(JsonWriteTest, RemoveArrayElementOnAnArrayRoot)
{
    CJson db;
    Load(db, "[1,2,3]");
    // Both the empty path and a lone bar name the root. Index 0 leaves [2,3], and index 1 of that
    // shorter array is the 3.
    ASSERT_EQ(db.RemoveArrayElement("", 0), kOk);
    ASSERT_EQ(db.RemoveArrayElement("|", 1), kOk);
    EXPECT_EQ(Text(db), "[2]");
}

TEST_F(JsonWriteTest, CachedDatabaseRefusesEveryWrite)
{
    CJson db;
    Load(db, R"({"a":{"b":[1,2]},"n":5})");
    ASSERT_EQ(db.BuildCache(), kOk);
    // Covers members that exist, members that do not, and the root. The error kind is kCodeError,
    // unlike the refusals for paths and values that do not fit the data, which give kDataError.
    const std::function<ErrCode(CJson&)> writes[] = {
        [](CJson& j) { return j.SetInt("n", 6); },
        [](CJson& j) { return j.SetInt("new", 6); },
        [](CJson& j) { return j.SetBool("n", 1); },
        [](CJson& j) { return j.SetReal("r", 1.0); },
        [](CJson& j) { return j.SetFloat("r", 1.0f); },
        [](CJson& j) { return j.SetString("s", "x"); },
        [](CJson& j) { return j.SetSymbol("s", CSymbol64(1)); },
        [](CJson& j) { return j.AddInt("n", 1); },
        [](CJson& j) { return j.SetNull("n"); },
        [](CJson& j) { return j.Remove("n"); },
        [](CJson& j) { return j.Remove(""); },
        [](CJson& j) { return j.RemoveArrayElement("a|b", 0); },
    };
    for (const auto& write : writes)
    {
        const ErrCode code = write(db);
        EXPECT_TRUE(IsError(code, kCodeError, "ERROR, json db is cached, read only."));
        Release(code);
    }
    EXPECT_EQ(Text(db), R"({"a":{"b":[1,2]},"n":5})");
    EXPECT_EQ(db.GetInt("n", 0), 5);
    db.DropCache();
    EXPECT_EQ(db.SetInt("n", 6), kOk);
    EXPECT_EQ(db.GetInt("n", 0), 6);
}

TEST_F(JsonWriteTest, NullPathsAndTextsAreRefused)
{
    CJson db;
    // All four calls run before the loop body starts, so four codes are open at once and each pass
    // releases one.
    for (ErrCode code :
         {db.SetInt(nullptr, 1), db.SetString("s", nullptr), db.Remove(nullptr), db.RemoveArrayElement(nullptr, 0)})
    {
        EXPECT_TRUE(IsError(code, kCodeError));
        Release(code);
    }
    // The refused null text must not leave a member s behind.
    EXPECT_EQ(db.GetType("s"), kJsonNone);
}
} // namespace
