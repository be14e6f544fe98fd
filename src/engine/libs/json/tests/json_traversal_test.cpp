// Traversals: overlays, defaults, "#new " replacement, array compaction, and
// the read inspector's error report.
#include "os/fiber.h"
#include "json/json.h"
#include "json/json_inspector_read.h"
#include "json/json_traversal.h"
#include "json/tests/json_test_support.h"

#include <string>

using namespace NZyrEngine;

namespace
{
// Tests compare the dumped text of the destination. Overlay dumps without sorting, so the member
// order in an expected text matters: existing members keep their place and new ones follow.
class JsonTraversalTest : public CJsonTest
{
protected:
    // The destination's text after traversal runs from the source's root onto the destination's root.
    std::string Overlay(CJsonTraversal& traversal, const char* destination, const char* source)
    {
        CJson dst;
        CJson src;
        Load(dst, destination);
        Load(src, source);
        traversal.TraverseSamePath(&dst, &src, "");
        // Checked before the result is returned, so every overlay case also proves that the
        // traversal released the errors it met on the way.
        EXPECT_EQ(OpenRecords(), 0u) << "a visit left an error record behind";
        return Text(dst);
    }
};

struct SOverlayCase
{
    const char* name;
    const char* destination;
    const char* source;
    const char* result;
};

TEST_F(JsonTraversalTest, BaseTraversalMergesObjectsAndOverwritesScalars)
{
    // In the first case b exists on both sides, so c is added beside d, e is untouched, and a goes
    // to the end. Arrays merge by index: [9] onto [1,2,3] changes element 0 only. 16777217 is 2^24
    // + 1, which single precision cannot hold, so it arrives as 16777216. An empty source object
    // holds no value to write, so no member is made.
    const SOverlayCase cases[] = {
        {"merge", R"({"b":{"d":3},"e":4})", R"({"a":1,"b":{"c":2}})", R"({"b":{"d":3,"c":2},"e":4,"a":1})"},
        {"string over integer", R"({"v":1})", R"({"v":"s"})", R"({"v":"s"})"},
        {"object over scalar", R"({"v":1})", R"({"v":{"w":true}})", R"({"v":{"w":true}})"},
        {"scalar over object", R"({"v":{"w":1}})", R"({"v":2})", R"({"v":2})"},
        {"array over object", R"({"v":{"w":1}})", R"({"v":[1]})", R"({"v":[1]})"},
        {"null leaves the destination", R"({"v":1,"w":[5]})", R"({"v":null,"w":[null]})", R"({"v":1,"w":[5]})"},
        {"shorter source array keeps the rest", R"({"v":[1,2,3]})", R"({"v":[9]})", R"({"v":[9,2,3]})"},
        {"nested arrays", R"({})", R"({"m":[[1,2],[3]]})", R"({"m":[[1,2],[3]]})"},
        {"reals pass through single precision", R"({})", R"({"r":0.1,"big":16777217.0})",
         R"({"r":0.1,"big":16777216.0})"},
        {"empty object makes nothing", R"({})", R"({"o":{}})", R"({})"},
        {"booleans", R"({"t":false})", R"({"t":true,"f":false})", R"({"t":true,"f":false})"},
        {"array root", R"([1,2])", R"([3])", R"([3,2])"},
    };
    for (const SOverlayCase& c : cases)
    {
        CJsonTraversal traversal;
        EXPECT_EQ(Overlay(traversal, c.destination, c.source), c.result) << c.name;
    }
}

TEST_F(JsonTraversalTest, OverlayOfTwoDocuments)
{
    CJson dst;
    CJson src;
    Load(dst, R"({"b":{"d":3},"e":4})");
    Load(src, R"({"a":1,"b":{"c":2}})");
    CJsonTraversal traversal;
    traversal.TraverseSamePath(&dst, &src, "");
    EXPECT_EQ(Text(dst, 1), R"({"a":1,"b":{"c":2,"d":3},"e":4})");
}

TEST_F(JsonTraversalTest, RealsArePassedThroughF32)
{
    CJson dst;
    CJson src;
    Load(src, R"({"r":0.1})");
    CJsonTraversal traversal;
    traversal.TraverseSamePath(&dst, &src, "");
    // Compared as a number because the dump prints 0.1 either way and would hide the rounding to
    // single precision.
    EXPECT_EQ(dst.GetReal("r", 0.0), static_cast<f64>(0.1f));
}

TEST_F(JsonTraversalTest, TraverseBetweenDifferentPaths)
{
    CJson dst;
    CJson src;
    Load(dst, R"({"x":{"keep":1}})");
    Load(src, R"({"a":{"b":[1,{"c":"d"}]}})");
    CJsonTraversal traversal;
    // The two paths need not match or exist on both sides: the missing member "copy" is made under
    // x, and its neighbour "keep" survives.
    traversal.Traverse(&dst, &src, "|x|copy", "a");
    EXPECT_EQ(Text(dst), R"({"x":{"keep":1,"copy":{"b":[1,{"c":"d"}]}}})");
    // Neither y nor its array exists yet, so writing to element 1 has to create both. The source
    // path points at the object inside b.
    traversal.Traverse(&dst, &src, "y[1]", "a|b[1]");
    EXPECT_EQ(dst.GetString("y[1]|c", ""), std::string("d"));
}

TEST_F(JsonTraversalTest, AddIfMissingFillsOnlyWhatIsMissing)
{
    // The kind decides what counts as missing. An integer 7 is kept against 5, but the string
    // "seven" is replaced because it is not an integer. Objects are still entered, so o keeps a
    // and gains b.
    const SOverlayCase cases[] = {
        {"keeps an integer", R"({"n":7})", R"({"n":5})", R"({"n":7})"},
        {"replaces another kind", R"({"n":"seven"})", R"({"n":5})", R"({"n":5})"},
        {"adds absent members", R"({"o":{"a":1}})", R"({"o":{"a":2,"b":3},"s":"x","r":1.5,"t":true})",
         R"({"o":{"a":1,"b":3},"s":"x","r":1.5,"t":true})"},
        {"keeps every kind", R"({"s":"mine","r":2.5,"t":false})", R"({"s":"x","r":1.5,"t":true})",
         R"({"s":"mine","r":2.5,"t":false})"},
    };
    for (const SOverlayCase& c : cases)
    {
        CJsonAddIfMissing traversal;
        EXPECT_EQ(Overlay(traversal, c.destination, c.source), c.result) << c.name;
    }
}

TEST_F(JsonTraversalTest, OverwriteKeysReplaceInsteadOfMerging)
{
    // The prefix is taken off the key and the member it names is emptied before the source is
    // written. So "#new b" leaves only c, where the plain key keeps d beside it. The match is
    // exact: "#NEW b" is copied as an ordinary key.
    const SOverlayCase cases[] = {
        {"#new replaces", R"({"b":{"d":3}})", R"({"#new b":{"c":2}})", R"({"b":{"c":2}})"},
        {"plain key merges", R"({"b":{"d":3}})", R"({"b":{"c":2}})", R"({"b":{"d":3,"c":2}})"},
        {"nested #new", R"({"o":{"b":[1,2,3]}})", R"({"o":{"#new b":[9]}})", R"({"o":{"b":[9]}})"},
        {"prefix is case-sensitive", R"({"b":{"d":3}})", R"({"#NEW b":{"c":2}})", R"({"b":{"d":3},"#NEW b":{"c":2}})"},
        {"#new of a missing member", R"({})", R"({"#new z":1})", R"({"z":1})"},
    };
    for (const SOverlayCase& c : cases)
    {
        CJsonOverwriteTraversal traversal;
        EXPECT_EQ(Overlay(traversal, c.destination, c.source), c.result) << c.name;
    }
    // The base traversal copies the key as it stands.
    CJsonTraversal base;
    EXPECT_EQ(Overlay(base, R"({"b":{"d":3}})", R"({"#new b":{"c":2}})"), R"({"b":{"d":3},"#new b":{"c":2}})");
}

TEST_F(JsonTraversalTest, OptimizeArraysInPlaceCompactsEveryArray)
{
    struct SCase
    {
        const char* before;
        // For [null,{"x":1},{"y":2}] the object x moves to index 0 and y to index 1, where x still
        // stands. Merging there would give {"x":1,"y":2}, so the target must be cleared first. In
        // the same way [4] must not keep the 2 and 3 of the array that was there before it.
        const char* after;
    } cases[] = {
        {R"({"a":[1,null,2,null]})", R"({"a":[1,2]})"},
        {R"({"a":[null,null]})", R"({"a":[]})"},
        {R"({"a":[]})", R"({"a":[]})"},
        {R"({"o":{"a":[null,[null,3]]}})", R"({"o":{"a":[[3]]}})"},
        // Moved containers replace the element they move to rather than merge into it.
        {R"({"a":[null,{"x":1},{"y":2}]})", R"({"a":[{"x":1},{"y":2}]})"},
        {R"({"a":[null,[1,2,3],[4]]})", R"({"a":[[1,2,3],[4]]})"},
        {R"([null,5,"s"])", R"([5,"s"])"},
    };
    for (const SCase& c : cases)
    {
        CJson db;
        Load(db, c.before);
        CJsonOptimizeArrays traversal;
        // Source and destination are the same database here, so elements are moved while the array
        // is being read.
        traversal.TraverseInPlace(&db, "");
        EXPECT_EQ(Text(db), c.after) << c.before;
        EXPECT_EQ(OpenRecords(), 0u);
    }
}

TEST_F(JsonTraversalTest, OptimizeArraysOntoAnotherDatabase)
{
    CJsonOptimizeArrays traversal;
    // The one traversal object serves all four overlays, so nothing it keeps from one run may leak
    // into the next.
    EXPECT_EQ(Overlay(traversal, R"({"a":[7,8]})", R"({"a":[]})"), R"({"a":[7,8]})");
    // Destination elements from the kept count up to the source's count are removed; later ones stay.
    EXPECT_EQ(Overlay(traversal, R"({"a":[7,8,9]})", R"({"a":[null,1,null]})"), R"({"a":[1]})");
    // The source has two elements and keeps one. Element 0 becomes 1, element 1 is removed, and 9
    // and 10 lie beyond the source's count, so they stay and close up.
    EXPECT_EQ(Overlay(traversal, R"({"a":[7,8,9,10]})", R"({"a":[null,1]})"), R"({"a":[1,9,10]})");
    EXPECT_EQ(Overlay(traversal, R"({})", R"({"a":[null,{"b":[null,2]}]})"), R"({"a":[{"b":[2]}]})");
}

TEST_F(JsonTraversalTest, CachedDestinationIsLeftUnchanged)
{
    CJson dst;
    CJson src;
    Load(dst, R"({"a":1,"o":{"b":2}})");
    Load(src, R"({"a":"x","o":{"b":3,"c":[1]},"n":4})");
    // While dst has a cache its document does not change. The traversal still runs to its end, and
    // the failed writes leave no error records.
    ASSERT_EQ(dst.BuildCache(), kOk);
    CJsonTraversal traversal;
    traversal.TraverseSamePath(&dst, &src, "");
    EXPECT_EQ(Text(dst), R"({"a":1,"o":{"b":2}})");
    EXPECT_EQ(OpenRecords(), 0u);
}

TEST_F(JsonTraversalTest, CachedSourceIsReadThroughItsCache)
{
    CJson dst;
    CJson src;
    Load(src, R"({"a":{"b":[1,{"c":2.5}]},"arr":[[true]]})");
    ASSERT_EQ(src.BuildCache(), kOk);
    CJsonTraversal traversal;
    // The result has to equal that of an uncached source, including nested arrays and objects.
    traversal.TraverseSamePath(&dst, &src, "");
    EXPECT_EQ(Text(dst), R"({"a":{"b":[1,{"c":2.5}]},"arr":[[true]]})");
}

TEST_F(JsonTraversalTest, LongKeysAreCopiedWhole)
{
    // The count of one at the end matters as much as the value: a key cut short on the way would
    // show up as another member of o.
    const std::string key(700, 'k');
    CJson src;
    ASSERT_EQ(src.SetInt(("o|" + key + "|v").c_str(), 3), kOk);
    CJson dst;
    CJsonTraversal traversal;
    traversal.TraverseSamePath(&dst, &src, "");
    EXPECT_EQ(dst.GetInt(("o|" + key + "|v").c_str(), 0), 3);
    EXPECT_EQ(dst.GetCount("o"), 1u);
}

TEST_F(JsonTraversalTest, KeysNoPathCanAddressAreSkipped)
{
    CJsonTraversal traversal;
    // Written as a path, "a|b" would land in member b of a new object a, and "c[0]" in an array c.
    // Leaving such keys out keeps the destination free of values in the wrong place.
    EXPECT_EQ(Overlay(traversal, R"({})", R"({"a|b":1,"c[0]":2,"":3,"ok":4})"), R"({"ok":4})");
}

TEST_F(JsonTraversalTest, YieldFlagGivesTheFiberBackAfterEveryValue)
{
    CJson dst;
    CJson src;
    Load(src, R"({"a":1,"b":[2,3],"c":"x"})");
    // The traversal needs a running fiber to yield from, so it gets one here. The documents are
    // handed over as pointers before the first Resume and outlive the fiber, which is declared
    // after them.
    class CTraversalFiber : public CFiber
    {
    public:
        CJson* dst = nullptr;
        CJson* src = nullptr;
        void Run() override
        {
            CJsonTraversal traversal;
            traversal.SetYield(3);
            traversal.TraverseSamePath(dst, src, "");
        }
    } fiber;
    fiber.dst = &dst;
    fiber.src = &src;
    ASSERT_EQ(fiber.Create(), 0);
    int resumes = 0;
    // The bound of 100 ends the test with a failure instead of a hang if the body should never
    // finish.
    while (!fiber.IsFinished() && resumes < 100)
    {
        fiber.Resume();
        ++resumes;
    }
    // Six values (root, a, b, b[0], b[1], c): one yield after each, then the body ends.
    EXPECT_EQ(resumes, 7);
    EXPECT_EQ(Text(dst), R"({"a":1,"b":[2,3],"c":"x"})");
}

TEST_F(JsonTraversalTest, InspectorReportsTheFieldPath)
{
    CJson db;
    CJsonInspectorRead inspector(&db);
    // The path is set by hand here; ReportError appends it after a blank line.
    inspector.path.Assign("player|stats[2]|level");
    ErrCode code = inspector.ReportError("Integer is out of the range supported by its storage type");
    EXPECT_TRUE(IsError(code, kDataError,
                        "Integer is out of the range supported by its storage type\n\nPath: player|stats[2]|level"));
    Release(code);

    // An inspector without a database can report too. Its path is empty, but the "Path: " line is
    // still written, and the whole message is compared so that the formatted arguments are checked
    // as well.
    CJsonInspectorRead bare;
    code = bare.ReportError("value %d of %s", 7, "x");
    EXPECT_TRUE(IsError(code, kDataError));
    EXPECT_STREQ(Record(code)->GetMessage(), "value 7 of x\n\nPath: ");
    Release(code);
}
} // namespace
