// Reading: the path grammar, the typed getters, member iteration, the path
// cache and the diagnostics of the report flag.
#include "audio/sound_symbols/sound_id.h"
#include "json/json.h"
#include "json/tests/json_test_support.h"

#include <cmath>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Shared by the tests through m_json. "Key" and "key" differ only in case, "#12345" is a key that
// looks like a number, b[3] nests arrays down to an object, and "big" is the largest signed 64-bit
// value.
constexpr const char* kDocument = R"({
    "a": {"b": [10, 11, 12, [[{"c": "deep"}]]], "real": 1.5, "one": 1, "onereal": 1.0},
    "flags": {"on": true, "off": false, "nothing": null},
    "name": "Qorvale", "Key": "upper", "key": "lower",
    "platforms": {"#12345": {"spawn_radius": 40}},
    "big": 9223372036854775807, "neg": -5
})";

// Every test gets its own freshly parsed document, so one that builds a cache or loads other text
// does not disturb the next.
class JsonReadTest : public CJsonTest
{
protected:
    void SetUp() override
    {
        CJsonTest::SetUp();
        Load(m_json, kDocument);
    }
    CJson m_json;
};

struct SPathCase
{
    const char* path;
    i32 type;
};

TEST_F(JsonReadTest, PathsFollowTheGrammar)
{
    // The first path enters object a, takes array b, then elements 3, 0 and 0, and ends at member
    // c, "deep". One leading '|' is skipped, and "", "|" and "[" all mean the root. "[0]" finds
    // nothing because this root is an object, and an empty segment further in, as in "a||b" or
    // "a|", is a miss.
    const SPathCase cases[] = {
        {"a|b[3][0][0]|c", kJsonString},
        {"|a|b[0]", kJsonInteger},
        {"a|b", kJsonArray},
        {"", kJsonObject},
        {"|", kJsonObject},
        {"[", kJsonObject},
        {"platforms|#12345|spawn_radius", kJsonInteger},
        {"flags|on", kJsonBool},
        {"Key", kJsonString},
        // Missing values and wrong containers on the way.
        {"a|b[4]", kJsonNone},
        {"a|missing", kJsonNone},
        {"a|b|c", kJsonNone},
        {"name[0]", kJsonNone},
        {"a||b", kJsonNone},
        {"a|", kJsonNone},
        {"[0]", kJsonNone},
        // Index segments: decimal digits only, then '|', '[' or the end.
        {"a|b[]", kJsonNone},
        {"a|b[x]", kJsonNone},
        {"a|b[-1]", kJsonNone},
        {"a|b[ 1]", kJsonNone},
        {"a|b[0x1]", kJsonNone},
        {"a|b[1]x", kJsonNone},
        {"a|b[1", kJsonNone},
        {"a|b[99999999999999999999]", kJsonNone},
    };
    for (const SPathCase& c : cases)
        EXPECT_EQ(m_json.GetType(c.path), c.type) << c.path;
    EXPECT_STREQ(m_json.GetString("a|b[3][0][0]|c", nullptr), "deep");
    EXPECT_EQ(m_json.GetInt("a|b[2]", 0), 12);
    EXPECT_EQ(m_json.GetInt("platforms|#12345|spawn_radius", 0), 40);
    // A null path is a miss, unlike the empty path, which is the root.
    EXPECT_EQ(m_json.Lookup(nullptr), nullptr);
}

TEST_F(JsonReadTest, KeysAreCaseSensitiveInTreeMode)
{
    EXPECT_STREQ(m_json.GetString("Key", ""), "upper");
    EXPECT_STREQ(m_json.GetString("key", ""), "lower");
    EXPECT_STREQ(m_json.GetString("KEY", "none"), "none");
}

TEST_F(JsonReadTest, ArrayRootIsIndexedFirst)
{
    CJson array;
    Load(array, R"([1, {"x": 7}, [true]])");
    // With an array as root the path starts directly with an index, without a '|' before it. A key
    // such as "x" finds nothing there.
    EXPECT_EQ(array.GetInt("[0]", -1), 1);
    EXPECT_EQ(array.GetInt("[1]|x", -1), 7);
    EXPECT_EQ(array.GetBool("[2][0]", 0), 1);
    EXPECT_EQ(array.GetType("x"), kJsonNone);
    EXPECT_EQ(array.GetCount(""), 3u);
}

TEST_F(JsonReadTest, GettersDoNotConvertBetweenKinds)
{
    // Each default differs from the stored value, so getting it back proves a refusal. Integer 1
    // is not read as a real and real 1.0 is not read as an integer, even though both conversions
    // would be exact.
    EXPECT_EQ(m_json.GetReal("a|one", -2.0), -2.0);
    EXPECT_EQ(m_json.GetInt("a|onereal", -2), -2);
    EXPECT_EQ(m_json.GetReal("a|onereal", -2.0), 1.0);
    EXPECT_EQ(m_json.GetFloat("a|real", 0.0f), 1.5f);
    EXPECT_EQ(m_json.GetInt("big", 0), INT64_MAX);
    // The default 7 cannot be mistaken for a stored boolean, which reads as 0 or 1.
    EXPECT_EQ(m_json.GetBool("flags|on", 7), 1);
    EXPECT_EQ(m_json.GetBool("flags|off", 7), 0);
    EXPECT_EQ(m_json.GetBool("a|one", 7), 7);
    EXPECT_STREQ(m_json.GetString("a|one", "dflt"), "dflt");
    EXPECT_EQ(m_json.GetInt("name", 3), 3);
}

TEST_F(JsonReadTest, NullAndMissingAreToldApartByHasPath)
{
    // GetType gives kJsonNone for a null and for an absent member alike. Code that must tell them
    // apart needs HasPath, which is 1 for the null, or IsNull, which is 0 for the absent one.
    EXPECT_EQ(m_json.GetType("flags|nothing"), kJsonNone);
    EXPECT_EQ(m_json.GetType("flags|absent"), kJsonNone);
    EXPECT_EQ(m_json.HasPath("flags|nothing"), 1);
    EXPECT_EQ(m_json.HasPath("flags|absent"), 0);
    EXPECT_EQ(m_json.IsNull("flags|nothing"), 1);
    EXPECT_EQ(m_json.IsNull("flags|absent"), 0);
    EXPECT_EQ(m_json.IsNull("flags|on"), 0);
}

TEST_F(JsonReadTest, KindPredicates)
{
    EXPECT_EQ(m_json.IsBool("flags|off"), 1);
    EXPECT_EQ(m_json.IsInteger("neg"), 1);
    EXPECT_EQ(m_json.IsReal("neg"), 0);
    EXPECT_EQ(m_json.IsReal("a|real"), 1);
    EXPECT_EQ(m_json.IsNumber("a|real"), 1);
    EXPECT_EQ(m_json.IsNumber("neg"), 1);
    EXPECT_EQ(m_json.IsNumber("name"), 0);
    EXPECT_EQ(m_json.IsString("name"), 1);
    // Object a has the members b, real, one and onereal; array b has 10, 11, 12 and the nested
    // array. A scalar counts as 0.
    EXPECT_EQ(m_json.GetCount("a"), 4u);
    EXPECT_EQ(m_json.GetCount("a|b"), 4u);
    EXPECT_EQ(m_json.GetCount("name"), 0u);
}

TEST_F(JsonReadTest, SymbolsAndSoundIds)
{
    // A string becomes the symbol of its text without regard to case, so "Qorvale" matches
    // "qorvale". An integer is taken as the symbol's value itself, with -5 wrapping to 2^64 - 5. A
    // real gives the default.
    EXPECT_EQ(m_json.GetSymbol("name", CSymbol64(5)), ZYR_SYM("qorvale"));
    EXPECT_EQ(m_json.GetSymbol("neg", CSymbol64(5)), CSymbol64(static_cast<u64>(-5)));
    EXPECT_EQ(m_json.GetSymbol("a|real", CSymbol64(5)), CSymbol64(5));
    // The integer 0x7FFFFFFFFFFFFFFF yields 0xFFFFFFFF, which equals its low 32 bits.
    EXPECT_EQ(m_json.GetSoundId("big", 9), 0xFFFFFFFFu);
    EXPECT_EQ(m_json.GetSoundId("a|real", 9), 9u);
    // No audio layer: a name gives 1.
    EXPECT_EQ(m_json.GetSoundId("name", 9), 1u);
}

TEST_F(JsonReadTest, SoundIdsGoThroughTheSharedConversion)
{
    // Empty and null names give 0. Any other name gives 1 until a conversion function is set;
    // attaching the environment alone changes nothing.
    EXPECT_EQ(SoundIdFromName(""), 0u);
    EXPECT_EQ(SoundIdFromName(nullptr), 0u);
    EXPECT_EQ(SoundIdFromName("boom"), 1u);
    SSoundSymbolEnv* env = AttachSoundSymbolEnv();
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(SoundIdFromName("boom"), 1u);
    env->convert = [](const char* name) { return static_cast<u32>(std::strlen(name)) + 100; };
    EXPECT_EQ(SoundIdFromName("boom"), 104u);
    EXPECT_EQ(SoundIdFromName(""), 0u);
    EXPECT_EQ(m_json.GetSoundId("name", 9), 107u);
    // The environment is shared beyond this test. Left attached, it would change the value 1 that
    // other tests expect for a name.
    DetachSoundSymbolEnv();
    EXPECT_EQ(GetSoundSymbolEnv(), nullptr);
    EXPECT_EQ(SoundIdFromName("boom"), 1u);
}

TEST_F(JsonReadTest, MembersComeInDocumentOrder)
{
    std::vector<std::string> keys;
    std::vector<i32> types;
    // Passing nullptr asks for the first member, passing the previous result asks for the next,
    // and nullptr ends the walk. The last member here is a null, so its type is kJsonNone although
    // it was visited.
    for (void* it = m_json.IterateMembers("flags", nullptr); it != nullptr; it = m_json.IterateMembers("flags", it))
    {
        keys.push_back(CJson::GetMemberKey(it));
        types.push_back(CJson::GetMemberType(it));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"on", "off", "nothing"}));
    EXPECT_EQ(types, (std::vector<i32>{kJsonBool, kJsonBool, kJsonNone}));
    // Arrays have no members to iterate, and give nullptr just as a missing path does.
    EXPECT_EQ(m_json.IterateMembers("a|b", nullptr), nullptr);
    EXPECT_EQ(m_json.IterateMembers("missing", nullptr), nullptr);
    EXPECT_EQ(CJson::GetMemberKey(nullptr), nullptr);
    EXPECT_EQ(CJson::GetMemberType(nullptr), kJsonNone);
}

TEST_F(JsonReadTest, OverlongSegmentsAreRefusedNotCopied)
{
    // The limit is inclusive: a segment of exactly kJsonMaxSegmentLength characters can be written
    // and read back. One character more makes the lookup miss, whether the segment stands first,
    // last or before an index.
    const std::string fits(kJsonMaxSegmentLength, 'k');
    const std::string tooLong(kJsonMaxSegmentLength + 1, 'k');
    CJson db;
    ASSERT_EQ(db.SetInt(("x|" + fits).c_str(), 4), kOk);
    EXPECT_EQ(db.GetInt(("x|" + fits).c_str(), 0), 4);
    EXPECT_EQ(db.GetInt(("x|" + tooLong).c_str(), -1, 1), -1);
    EXPECT_EQ(db.GetType((tooLong + "|y").c_str()), kJsonNone);
    EXPECT_EQ(db.GetInt(("x|" + tooLong + "[0]").c_str(), -1), -1);
    EXPECT_EQ(db.GetInt(("[" + std::string(2000, '1') + "]").c_str(), -1), -1);
}

struct SDiagnosticCase
{
    const char* path;
    const char* diagnostic;
};

TEST_F(JsonReadTest, ReportFlagComposesTheDiagnosticWithoutChangingResults)
{
    // A message names the container reached and the segment that failed. An index error names the
    // last key, even for a nested array: in "a|b[3][5]" the array b[3] has one element, yet the
    // text says b. The root appears as <root> and an empty segment as <unknown>.
    const SDiagnosticCase lookups[] = {
        {"a|zzz", "$ json path: a: { zzz } not found."},       {"zzz|q", "$ json path: <root>: { zzz } not found."},
        {"name|x", "$ json path: name is not an object."},     {"a[0]", "$ json path: a is not an array."},
        {"a|b[x]", "$ json path: invalid index for array b."}, {"a|b[9]", "$ json path: index 9 not found in b."},
        {"a|b[3][5]", "$ json path: index 5 not found in b."}, {"a||q", "$ json path: a: { <unknown> } not found."},
    };
    for (const SDiagnosticCase& c : lookups)
    {
        EXPECT_EQ(m_json.Lookup(c.path, 1), nullptr) << c.path;
        EXPECT_STREQ(CJson::GetLastDiagnostic(), c.diagnostic) << c.path;
    }
    // The value exists but is a string, so the getter's own message, with the full path in
    // brackets, covers both a missing value and one of another kind.
    EXPECT_EQ(m_json.GetInt("name", 3, 1), 3);
    EXPECT_STREQ(CJson::GetLastDiagnostic(), "$ json path: [name] not found or not an integer.");
    EXPECT_EQ(m_json.GetBool("name", 0, 1), 0);
    EXPECT_STREQ(CJson::GetLastDiagnostic(), "$ json path: [name] not found or not a boolean.");
    EXPECT_EQ(m_json.GetReal("name", 0.0, 1), 0.0);
    EXPECT_STREQ(CJson::GetLastDiagnostic(), "$ json path: [name] not found or not a real.");
    EXPECT_STREQ(m_json.GetString("neg", "d", 1), "d");
    EXPECT_STREQ(CJson::GetLastDiagnostic(), "$ json path: [neg] not found or not a string.");
    // Nothing is recorded or logged.
    EXPECT_EQ(OpenRecords(), 0u);
}

TEST_F(JsonReadTest, CacheFindsEveryPathByItsSymbolCaseInsensitively)
{
    ASSERT_EQ(m_json.BuildCache(), kOk);
    ASSERT_NE(m_json.cache, nullptr);
    EXPECT_STREQ(m_json.GetString("a|b[3][0][0]|c", nullptr), "deep");
    // Case and a leading '|' make no difference to the symbol of a path, so this finds the same
    // value as the line above.
    EXPECT_STREQ(m_json.GetString("|A|B[3][0][0]|C", nullptr), "deep");
    EXPECT_EQ(m_json.GetInt("platforms|#12345|spawn_radius", 0), 40);
    // Keys that differ only in case share a symbol: the later one wins.
    EXPECT_STREQ(m_json.GetString("KEY", nullptr), "lower");
    // The tree is not walked: only the recorded form of a path is found.
    EXPECT_EQ(m_json.GetType("a|b[03]"), kJsonNone);
    EXPECT_EQ(m_json.Lookup("a|nope", 1), nullptr);
    EXPECT_STREQ(CJson::GetLastDiagnostic(), "$ json path: a|nope: not found in cache.");
    // The root is in the cache too, so the empty path keeps working.
    EXPECT_EQ(m_json.GetType(""), kJsonObject);

    // PathSymbol turns a path into its symbol at run time, and ZYR_SYM of the same text gives an
    // equal one. The root is the exception to spelling it alike: PathSymbol takes "", but a direct
    // symbol must be written "|".
    EXPECT_EQ(m_json.GetCachedInt(CJson::PathSymbol("a|b[1]"), 0), 11);
    EXPECT_EQ(m_json.GetCachedInt(ZYR_SYM("A|B[1]"), 0), 11);
    EXPECT_EQ(m_json.GetCachedType(CJson::PathSymbol("")), kJsonObject);
    EXPECT_EQ(m_json.GetCachedType(ZYR_SYM("|")), kJsonObject);
    EXPECT_EQ(m_json.GetCachedCount(ZYR_SYM("a|b")), 4u);
    EXPECT_EQ(m_json.GetCachedBool(ZYR_SYM("flags|on"), 5), 1);
    EXPECT_EQ(m_json.GetCachedBool(ZYR_SYM("name"), 5), 5);
    EXPECT_EQ(m_json.GetCachedFloat(ZYR_SYM("a|real"), 0.0f), 1.5f);
    EXPECT_EQ(m_json.GetCachedFloat(ZYR_SYM("a|one"), 2.0f), 2.0f);
    EXPECT_EQ(m_json.GetCachedInt(ZYR_SYM("a|onereal"), 2), 2);
    EXPECT_STREQ(m_json.GetCachedString(ZYR_SYM("name"), nullptr), "Qorvale");
    EXPECT_EQ(m_json.GetCachedSymbol(ZYR_SYM("name"), CSymbol64(1)), ZYR_SYM("qorvale"));
    EXPECT_EQ(m_json.GetCachedSymbol(ZYR_SYM("neg"), CSymbol64(1)), CSymbol64(static_cast<u64>(-5)));
    EXPECT_EQ(m_json.GetCachedSoundId(ZYR_SYM("name"), 9), 1u);
    // Unlike the tree getter, the cached sound id takes no integers.
    EXPECT_EQ(m_json.GetCachedSoundId(ZYR_SYM("neg"), 9), 9u);

    // Without a cache the symbol getters have nothing to search and return their defaults, while
    // the path getters go back to walking the tree and are case-sensitive again.
    m_json.DropCache();
    EXPECT_EQ(m_json.cache, nullptr);
    EXPECT_EQ(m_json.GetCachedInt(ZYR_SYM("a|b[1]"), -3), -3);
    EXPECT_EQ(m_json.GetType("A|B"), kJsonNone);
    EXPECT_EQ(m_json.GetInt("a|b[1]", 0), 11);
}

// Each cached state of any document has a generation of its own; tree mode has none.
TEST_F(JsonReadTest, EveryCachedStateHasAGenerationOfItsOwn)
{
    // The second document shows that generations are unique across databases and not merely
    // counted within one. A caller that remembers a generation can thus detect both another
    // document and a rebuilt cache.
    CJson other;
    Load(other, R"({"x": 1})");
    EXPECT_EQ(m_json.CacheGeneration(), 0u);
    ASSERT_EQ(m_json.BuildCache(), kOk);
    const u64 first = m_json.CacheGeneration();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(m_json.CacheGeneration(), first) << "reading changes nothing";
    ASSERT_EQ(other.BuildCache(), kOk);
    EXPECT_NE(other.CacheGeneration(), first);
    m_json.DropCache();
    EXPECT_EQ(m_json.CacheGeneration(), 0u);
    ASSERT_EQ(m_json.BuildCache(), kOk);
    EXPECT_NE(m_json.CacheGeneration(), first) << "cached again after a possible change";
    EXPECT_NE(m_json.CacheGeneration(), other.CacheGeneration());
    // Replacing the document must also end cached mode, since the cache described values that are
    // gone.
    Load(m_json, R"({"y": 2})");
    EXPECT_EQ(m_json.CacheGeneration(), 0u) << "parsing leaves cached mode";
}

TEST_F(JsonReadTest, CacheOfAnArrayRootUsesTheSamePathForms)
{
    CJson array;
    Load(array, R"([{"x": 3}, [4]])");
    ASSERT_EQ(array.BuildCache(), kOk);
    EXPECT_EQ(array.GetInt("[0]|x", 0), 3);
    EXPECT_EQ(array.GetInt("[1][0]", 0), 4);
    EXPECT_EQ(array.GetCachedInt(CJson::PathSymbol("[1][0]"), 0), 4);
}

TEST_F(JsonReadTest, CacheAgreesWithTheTreeForKeysThatHoldSeparators)
{
    // Member b inside a and the key "a|b" both spell the path a|b. The tree can reach only the
    // nested 1, so the cache must not let the 2 replace it. Keys that no path can address still
    // count as members, which makes four at the root.
    CJson db;
    Load(db, R"({"a": {"b": 1}, "a|b": 2, "c[0]": 3, "": 4})");
    ASSERT_EQ(db.BuildCache(), kOk);
    EXPECT_EQ(db.GetInt("a|b", 0), 1);
    EXPECT_EQ(db.GetType("c[0]"), kJsonNone);
    EXPECT_EQ(db.GetCachedCount(ZYR_SYM("|")), 4u);
}

TEST_F(JsonReadTest, DocumentTooLargeForTheCacheStaysInTreeMode)
{
    std::string text = "[0";
    // The text begins with one zero and the loop adds 69999 more, so the array has 70000 elements,
    // the last at index 69999. Each element needs a path of its own.
    for (int i = 1; i < 70000; ++i)
        text += ",0";
    text += "]";
    CJson db;
    Load(db, text.c_str());
    const ErrCode code = db.BuildCache();
    EXPECT_TRUE(IsError(code, kDataError, "more paths than the cache can hold"));
    Release(code);
    EXPECT_EQ(db.cache, nullptr);
    EXPECT_EQ(db.CacheGeneration(), 0u);
    // The failed build leaves no partial cache behind, so the database can still be changed and
    // read through the tree.
    EXPECT_EQ(db.SetInt("[69999]", 5), kOk);
    EXPECT_EQ(db.GetInt("[69999]", 0), 5);
}

TEST_F(JsonReadTest, EmptyDatabaseReadsDefaults)
{
    CJson db;
    EXPECT_EQ(db.GetType(""), kJsonNone);
    EXPECT_EQ(db.HasPath(""), 0);
    EXPECT_EQ(db.GetInt("a", 8), 8);
    // Building a cache without a document is not an error; the root symbol then simply finds
    // nothing.
    ASSERT_EQ(db.BuildCache(), kOk);
    EXPECT_EQ(db.GetCachedType(ZYR_SYM("|")), kJsonNone);
    EXPECT_EQ(db.GetInt("a", 8), 8);
}

TEST(JsonPathText, JoinPath1024CutsAndTells)
{
    char base[1024] = "a|b";
    bool whole = false;
    SPathText1024 joined = JoinPath1024(base, "|c", &whole);
    EXPECT_STREQ(joined.text, "a|b|c");
    EXPECT_TRUE(whole);
    // The terminator is at index 5. The bytes after it, up to the last one, are expected to be
    // zero as well.
    EXPECT_EQ(joined.text[6], '\0');
    EXPECT_EQ(joined.text[1023], '\0');

    const std::string longSuffix(1100, 'x');
    // 3 + 1100 characters exceed the room for 1023 and a terminator, so the suffix is cut, the
    // base is kept, and the flag reports it.
    joined = JoinPath1024(base, longSuffix.c_str(), &whole);
    EXPECT_FALSE(whole);
    EXPECT_EQ(std::strlen(joined.text), 1023u);
    EXPECT_EQ(std::string(joined.text, 3), "a|b");
}
} // namespace
