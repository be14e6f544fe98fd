/*
 * Checks how a command line is split into arguments, how options among them are indexed by a
 * case-insensitive symbol, and how their parameters are read back as text, integers or flags.
 * Parse appends arguments and indexes the options; the lookups then work from an option's argument
 * index and the parameters that follow it. Plain lookups report a miss by their return value,
 * while the getters raise a record in the thread's error database. The error fixture supplies that
 * database and removes it afterwards, so the remaining tests run without one.
 */
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/main_args.h"
#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
std::vector<std::string> Arguments(const CMainArgs& args)
{
    std::vector<std::string> out;
    for (u32 i = 0; i < args.GetArgCount(); ++i)
        out.emplace_back(args.GetArg(i));
    return out;
}

// Makes the symbol for a name that is put together at run time.
CSymbol64 Sym(const std::string& name)
{
    return CSymbol64(CSymbol64::HashString(name.c_str()));
}

struct SSplitCase
{
    const char* line;
    std::vector<std::string> expected;
};

TEST(MainArgs, SplitsTheCommandLineIntoArguments)
{
    // Leading blanks and control characters are skipped, but only a space ends an unquoted
    // argument, so a tab inside a word stays in it. Quotes and brackets group text only at the
    // start of an argument, and a missing closing mark takes the rest of the line. A closing mark
    // ends the argument even without a space after it, and bytes above 0x7F are ordinary text.
    const SSplitCase cases[] = {
        {"prog -x -5 -y", {"prog", "-x", "-5", "-y"}},
        {"", {}},
        {" \t\r\n\x01 ", {}},
        {"  a   b  ", {"a", "b"}},
        {"[one two] three", {"one two", "three"}},
        {"a \"b c", {"a", "b c"}},
        {"a [b c", {"a", "b c"}},
        {"\"\"", {""}},
        {"[]", {""}},
        {"\"a\"b", {"a", "b"}},
        {"[x]]", {"x", "]"}},
        {"[a\"b] \"c]d\"", {"a\"b", "c]d"}},
        {"a\tb", {"a\tb"}},
        {"\ta\x1f b", {"a\x1f", "b"}},
        {"\xA0x \x96y", {"\xA0x", "\x96y"}},
        {"x\"y z", {"x\"y", "z"}},
    };
    for (const SSplitCase& c : cases)
    {
        CMainArgs args;
        args.Parse(c.line);
        EXPECT_EQ(Arguments(args), c.expected) << "line: " << c.line;
    }
}

TEST(MainArgs, NullTextDoesNothing)
{
    CMainArgs args;
    args.Parse(nullptr);
    EXPECT_EQ(args.GetArgCount(), 0u);
    EXPECT_EQ(args.Find("x"), -1);
    EXPECT_EQ(args.Find(nullptr), -1);
}

TEST(MainArgs, MinusDigitIsAValueAndEndsNoParameterList)
{
    CMainArgs args;
    // The indices are prog 0, -x 1, -5 2 and -y 3. Because a digit follows its minus, -5 is a
    // parameter of x and not an option.
    args.Parse("prog -x -5 -y");
    EXPECT_EQ(args.FindIndex(ZYR_SYM("x")), 1);
    EXPECT_EQ(args.FindIndex(ZYR_SYM("y")), 3);
    EXPECT_EQ(args.Find("5"), -1);
    EXPECT_EQ(args.GetParamCount(ZYR_SYM("x")), 1);
    // A count of 0 means the option is present without parameters, while -1 means it is absent.
    EXPECT_EQ(args.GetParamCount(ZYR_SYM("y")), 0);
    EXPECT_EQ(args.GetParamCount(ZYR_SYM("z")), -1);
    int value = 0;
    ASSERT_EQ(args.GetInt(ZYR_SYM("x"), &value, 0), 0);
    EXPECT_EQ(value, -5);
}

TEST(MainArgs, EveryPrefixFormNamesTheSameOption)
{
    // Any run of minus, plus or byte 0x96 is stripped before the name is hashed, and case is
    // ignored. Find strips the same prefixes from the name it is given.
    const char* lines[] = {"p -name v",    "p --name v", "p +name v",     "p -+name v",
                           "p \x96name v", "p -NAME v",  "p \x96-+Name v"};
    for (const char* line : lines)
    {
        CMainArgs args;
        args.Parse(line);
        EXPECT_EQ(args.FindIndex(ZYR_SYM("name")), 1) << line;
        EXPECT_EQ(args.Find("name"), 1) << line;
        EXPECT_EQ(args.Find("-Name"), 1) << line;
        EXPECT_EQ(args.Find("\x96+nAmE"), 1) << line;
        const char* param = nullptr;
        ASSERT_EQ(args.GetString(ZYR_SYM("NAME"), &param, 0), 0) << line;
        EXPECT_STREQ(param, "v");
    }
}

TEST(MainArgs, QuotedArgumentsAreNeverOptionsButEndTheParameterList)
{
    CMainArgs args;
    args.Parse("prog -a \"-b\" c [-d] \"e f\"");
    EXPECT_EQ(Arguments(args), (std::vector<std::string>{"prog", "-a", "-b", "c", "-d", "e f"}));
    EXPECT_EQ(args.Find("a"), 1);
    EXPECT_EQ(args.Find("b"), -1);
    EXPECT_EQ(args.Find("d"), -1);
    // The quoted -b directly after -a stops the count at 0 even though it is no option itself. Its
    // leading minus does that, not the quoting, since other quoted text counts as a parameter.
    EXPECT_EQ(args.GetParamCount(ZYR_SYM("a")), 0);
}

TEST(MainArgs, EmptyQuotedArgumentIsAParameter)
{
    CMainArgs args;
    args.Parse("prog -a \"\" [] b -c");
    // The two empty arguments count like any other, so b is the parameter at index 2.
    EXPECT_EQ(args.GetParamCount(ZYR_SYM("a")), 3);
    const char* param = "unchanged";
    ASSERT_EQ(args.GetString(ZYR_SYM("a"), &param, 0), 0);
    EXPECT_STREQ(param, "");
    ASSERT_EQ(args.GetString(ZYR_SYM("a"), &param, 2), 0);
    EXPECT_STREQ(param, "b");
}

TEST(MainArgs, LoneMinusIsAnOptionWithTheEmptySymbol)
{
    CMainArgs args;
    args.Parse("prog - value");
    EXPECT_EQ(args.FindIndex(CSymbol64()), 1);
    EXPECT_EQ(args.FindIndex(ZYR_SYM("")), 1);
    EXPECT_EQ(args.Find("-"), 1);
    // The lone minus takes the following word as its parameter, just as a named option does.
    EXPECT_EQ(args.GetParamCount(CSymbol64()), 1);
}

TEST(MainArgs, LongArgumentsAreCutButOptionNamesAreHashedInFull)
{
    const std::string longName(300, 'n');
    const std::string longValue(300, 'v');
    CMainArgs args;
    args.Parse(("prog -" + longName + " " + longValue + " \"" + longValue + "\"").c_str());
    ASSERT_EQ(args.GetArgCount(), 4u);
    // The stored text is limited to 255 characters including the minus, which leaves 254 of the
    // name. The symbol comes from all 300, so the lookup by the shortened name further down must
    // fail.
    EXPECT_EQ(std::string(args.GetArg(1)), "-" + longName.substr(0, 254));
    EXPECT_EQ(std::string(args.GetArg(2)), longValue.substr(0, 255));
    EXPECT_EQ(std::string(args.GetArg(3)), longValue.substr(0, 255));
    EXPECT_EQ(args.FindIndex(Sym(longName)), 1);
    EXPECT_EQ(args.Find(longName.c_str()), 1);
    EXPECT_EQ(args.FindIndex(Sym(longName.substr(0, 254))), -1);
    EXPECT_EQ(args.GetParamCount(Sym(longName)), 2);
}

TEST(MainArgs, GetBoolReadsOnlyZeroAndFAsFalse)
{
    struct SCase
    {
        const char* param;
        int expected;
    };
    // Only the first character decides: 0, f or F gives false and everything else true, even "no",
    // "off" and an empty parameter. "0x1" is therefore false although its number is not zero.
    const SCase cases[] = {{"yes", 1}, {"on", 1},    {"no", 1}, {"off", 1}, {"1", 1},   {"\"\"", 1},
                           {"0", 0},   {"false", 0}, {"F", 0},  {"f", 0},   {"0x1", 0}, {"False", 0}};
    for (const SCase& c : cases)
    {
        CMainArgs args;
        args.Parse((std::string("prog -flag ") + c.param).c_str());
        // Starts as neither 0 nor 1, so a getter that wrote nothing would be noticed.
        int value = -1;
        ASSERT_EQ(args.GetBool(ZYR_SYM("flag"), &value, 0), 0) << c.param;
        EXPECT_EQ(value, c.expected) << c.param;
    }
}

TEST(MainArgs, GetIntReadsDecimalAndHexadecimalLow32Bits)
{
    struct SCase
    {
        const char* param;
        int expected;
    };
    // Reading stops at the first character that does not fit, so "12abc" gives 12, and "abc" gives
    // 0 with success rather than an error. Larger numbers keep their low 32 bits: 4294967297 is
    // 2^32 + 1 and becomes 1, while 0xFFFFFFFF becomes -1.
    const SCase cases[] = {{"12", 12},        {"0x10", 16},       {"0X1f", 31}, {"12abc", 12}, {"-7", -7},   {"abc", 0},
                           {"4294967297", 1}, {"0xFFFFFFFF", -1}, {"+9", 9},    {"007", 7},    {"[ 42]", 42}};
    for (const SCase& c : cases)
    {
        CMainArgs args;
        args.Parse((std::string("prog -n ") + c.param).c_str());
        int value = 12345;
        ASSERT_EQ(args.GetInt(ZYR_SYM("n"), &value, 0), 0) << c.param;
        EXPECT_EQ(value, c.expected) << c.param;
        value = 12345;
        // The overload that takes a name as text must give the same result as the one that takes a
        // symbol.
        ASSERT_EQ(args.GetInt("-n", &value, 0), 0) << c.param;
        EXPECT_EQ(value, c.expected) << c.param;
    }
}

TEST(MainArgs, GettersReadTheParameterAtTheirIndex)
{
    CMainArgs args;
    args.Parse("prog -size 640 480 -name hero");
    int width = 0;
    int height = 0;
    ASSERT_EQ(args.GetInt(ZYR_SYM("size"), &width, 0), 0);
    // The index counts from the option's first parameter, so 0 reads 640 and 1 reads 480.
    ASSERT_EQ(args.GetInt(ZYR_SYM("size"), &height, 1), 0);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    const char* name = nullptr;
    ASSERT_EQ(args.GetString(ZYR_SYM("name"), &name, 0), 0);
    EXPECT_STREQ(name, "hero");
}

TEST(MainArgs, IsSetReadsTheFirstParameter)
{
    struct SCase
    {
        const char* line;
        int expected;
    };
    // An absent option is 0 and one without parameters is 1. Otherwise the first parameter is
    // judged by its first character, as in GetBool, so "no" still counts as set. A following
    // option such as -x is not taken as a parameter.
    const SCase cases[] = {
        {"prog", 0},
        {"prog -other", 0},
        {"prog -synthetic_test", 1},
        {"prog -synthetic_test -x", 1},
        {"prog -synthetic_test 0", 0},
        {"prog -synthetic_test false", 0},
        {"prog -synthetic_test F", 0},
        {"prog -synthetic_test no", 1},
        {"prog +SYNTHETIC_TEST yes", 1},
    };
    for (const SCase& c : cases)
    {
        CMainArgs args;
        args.Parse(c.line);
        EXPECT_EQ(args.IsSet("-synthetic_test"), c.expected) << c.line;
        EXPECT_EQ(args.IsSet("synthetic_test"), c.expected) << c.line;
    }
    CMainArgs args;
    args.Parse("prog -a");
    EXPECT_EQ(args.IsSet(nullptr), 0);
}

// Gives the test's thread an error database so that raised records can be inspected.
class MainArgsErrorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(GetThreadErrorDb(), nullptr) << "an earlier test left an error database on the main thread";
        db = CreateThreadErrorDb();
        ASSERT_NE(db, nullptr);
    }
    // Tests outside this fixture expect the main thread to have no database, so it must not
    // outlive the test.
    void TearDown() override { ReleaseThreadErrorDb(); }

    // Checks that code names a stored plain record of category raised in the parser's source, then releases it.
    void ExpectRaised(ErrCode code, CSymbol64 category)
    {
        // Success is 0, so a code that names a stored record has to be at least 1. A failed ASSERT
        // leaves only this helper; the calling test carries on.
        ASSERT_GE(code, 1);
        const CBaseErr* record = db->GetRecord(code);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->errorcode, category);
        EXPECT_EQ(record->GetTypeSymbol(), ZYR_SYM("CBasicErr"));
        // The file and line belong to the derived record. The cast is unchecked and depends on the
        // type symbol compared above.
        const auto* basic = static_cast<const CBasicErr*>(record);
        EXPECT_NE(std::string(basic->file).find("main_args"), std::string::npos) << basic->file;
        EXPECT_GT(basic->line, 0);
        // Releasing each record lets the caller finish by checking that none remain in use.
        db->Release(code);
    }

    CErrorDb* db = nullptr;
};

TEST_F(MainArgsErrorTest, MissingOptionOrParameterRaisesAndLeavesTheValueUnchanged)
{
    const CSymbol64 notFound = ZYR_SYM("MainArgs: Argument not found.");
    const CSymbol64 noParam = ZYR_SYM("MainArgs: parameter index greater than parameter count");
    CMainArgs args;
    // logpath has no parameter because -x follows it directly, x has exactly one, and the quoted
    // -z is not indexed as an option.
    args.Parse("prog -logpath -x 1 \"-z\" -w");
    const char* text = "unchanged";
    int value = 77;

    ExpectRaised(args.GetString(ZYR_SYM("logpath"), &text, 0), noParam);
    ExpectRaised(args.GetString(ZYR_SYM("configpath"), &text, 0), notFound);
    ExpectRaised(args.GetString(ZYR_SYM("z"), &text, 0), notFound);
    EXPECT_STREQ(text, "unchanged");

    ExpectRaised(args.GetInt(ZYR_SYM("x"), &value, 1), noParam);
    // A negative index is reported in the same way as one past the end.
    ExpectRaised(args.GetInt(ZYR_SYM("x"), &value, -1), noParam);
    ExpectRaised(args.GetBool(ZYR_SYM("x"), &value, 1), noParam);
    ExpectRaised(args.GetBool(ZYR_SYM("y"), &value, 0), notFound);
    ExpectRaised(args.GetInt("-y", &value, 0), notFound);
    // The cast selects the overload that takes the name as text, which has its own error for a
    // null name.
    ExpectRaised(args.GetInt(static_cast<const char*>(nullptr), &value, 0),
                 ZYR_SYM("MainArgs: Argument passed is null"));
    EXPECT_EQ(value, 77);
    EXPECT_EQ(db->GetUsedCount(), 0u);
}

TEST_F(MainArgsErrorTest, LookupsThatFindNothingRaiseNothing)
{
    CMainArgs args;
    args.Parse("prog -a -b 0");
    EXPECT_EQ(args.Find("c"), -1);
    EXPECT_EQ(args.GetParamCount(ZYR_SYM("c")), -1);
    EXPECT_EQ(args.IsSet("c"), 0);
    EXPECT_EQ(args.IsSet("a"), 1);
    EXPECT_EQ(args.IsSet("b"), 0);
    EXPECT_EQ(db->GetUsedCount(), 0u);
}

TEST(MainArgs, WithoutAnErrorDatabaseGettersReturnMinusOne)
{
    ASSERT_EQ(GetThreadErrorDb(), nullptr);
    CMainArgs args;
    args.Parse("prog -x");
    const char* text = "unchanged";
    // Without a database no record can be stored, so a missing parameter and a missing option
    // return the same code.
    EXPECT_EQ(args.GetString(ZYR_SYM("x"), &text, 0), kErrNoDatabase);
    EXPECT_EQ(args.GetString(ZYR_SYM("y"), &text, 0), kErrNoDatabase);
    EXPECT_STREQ(text, "unchanged");
}

TEST(MainArgs, ParsingAgainAppendsAfterTheExistingArguments)
{
    CMainArgs args;
    args.Parse("prog -a 1");
    args.Parse("-b 2 -c");
    EXPECT_EQ(args.GetArgCount(), 6u);
    EXPECT_EQ(args.Find("a"), 1);
    EXPECT_EQ(args.Find("b"), 3);
    EXPECT_EQ(args.Find("c"), 5);
    // The second Parse adds to an option table that was already in use and must leave it marked as
    // sorted again.
    EXPECT_EQ(args.flags & CMainArgs::kOptionsUnsorted, 0u);
}

TEST(MainArgs, RepeatedOptionFindsOneOfItsOccurrences)
{
    CMainArgs args;
    args.Parse("prog -gpu 1 -gpu 2");
    const i64 index = args.Find("gpu");
    // Which occurrence is found is left open. Both have one parameter, so the count below holds
    // for either.
    EXPECT_TRUE(index == 1 || index == 3) << index;
    EXPECT_EQ(args.GetParamCount(ZYR_SYM("gpu")), 1);
}

TEST(MainArgs, ManyOptionsAreAllFound)
{
    std::string line = "prog";
    for (int i = 0; i < 300; ++i)
        line += " -opt" + std::to_string(i) + " " + std::to_string(i * 3);
    CMainArgs args;
    args.Parse(line.c_str());
    ASSERT_EQ(args.options.Count(), 300u);
    for (int i = 0; i < 300; ++i)
    {
        const std::string name = "opt" + std::to_string(i);
        // Each option is followed by one value, so opt0 is argument 1 and opt299 is argument 599.
        EXPECT_EQ(args.Find(name.c_str()), 1 + 2 * i);
        int value = -1;
        ASSERT_EQ(args.GetInt(name.c_str(), &value, 0), 0);
        EXPECT_EQ(value, i * 3);
    }
    EXPECT_EQ(args.Find("opt300"), -1);
}

TEST(MainArgs, ClearFreesEverything)
{
    CTestAllocator allocator;
    {
        CAllocatorScope scope(&allocator);
        // Declared after the scope, so it is destroyed while the allocator is still in place; the
        // last check then covers its destructor as well.
        CMainArgs args;
        args.Parse("prog -a 1 -b [two words]");
        EXPECT_GT(allocator.live, 0);
        args.Clear();
        EXPECT_EQ(allocator.live, 0);
        EXPECT_EQ(args.GetArgCount(), 0u);
        EXPECT_EQ(args.Find("a"), -1);
        // A cleared object has to be usable for a new parse.
        args.Parse("prog -c");
        EXPECT_EQ(args.Find("c"), 1);
    }
    EXPECT_EQ(allocator.live, 0);
}

TEST(MainArgs, OutOfMemoryKeepsTheArgumentsParsedSoFarConsistent)
{
    CTestAllocator allocator;
    CAllocatorScope scope(&allocator);
    std::string line = "prog -first 1";
    for (int i = 0; i < 100; ++i)
        line += " -o" + std::to_string(i) + " " + std::string(40, 'v');
    CMainArgs args;
    // Lets a few allocations through and then makes them fail in the middle of the parse; -1 turns
    // the failures off again.
    allocator.failAfter = 3;
    args.Parse(line.c_str());
    allocator.failAfter = -1;
    const u32 count = args.GetArgCount();
    // The full line has 203 arguments: three at the start and two for each of the 100 options.
    // Fewer shows that the parse really was cut short.
    EXPECT_LT(count, 203u);
    EXPECT_EQ(args.flags & CMainArgs::kOptionsUnsorted, 0u);
    // Every option that was indexed points at its own argument text.
    for (u64 i = 0; i < args.options.Count(); ++i)
    {
        const u64 index = args.options[i].value;
        ASSERT_LT(index, count);
        // Hashing the stored text again works here because these names are short; a name cut on
        // storing would give a different symbol.
        EXPECT_EQ(CMainArgs::OptionSymbol(args.GetArg(static_cast<i64>(index))).Signed(), args.options[i].key);
    }
}
} // namespace
