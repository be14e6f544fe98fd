/*
 * Exercises the path text helpers and the alias database, which joins a root, a folder, a name and
 * an extension into one path. The helper tests work in place on fixed buffers of kPathCapacity
 * characters. The fixture tests start from a database with its roots set, add aliases or links,
 * and read the results back as text, which comes out with backslashes whatever separators went in.
 * The last test registers a database for the whole process and has to unregister it again, since
 * the object is local.
 */
#include "containers/fixed_string.h"
#include "os/path_db.h"
#include "os/sys_os.h"

#include <gtest/gtest.h>

#include <string>

using namespace NZyrEngine;

namespace
{
std::string Normalized(const char* text)
{
    // NormalizePath rewrites its argument in place, so the literal is copied to a writable buffer
    // of full capacity first.
    char path[kPathCapacity] = {};
    CopyString512(path, text);
    NormalizePath(path);
    return path;
}

TEST(PathText, SeparatorsBecomeBackslashesAndCollapse)
{
    struct SCase
    {
        const char* in;
        const char* out;
    };
    // Leading backslashes are the exception to collapsing: the pair before a server name survives,
    // and three stay three, while "//" further along the same text shrinks to one.
    const SCase cases[] = {
        {"a/b~c|d\\e", "a\\b\\c\\d\\e"},
        {"a//b\\\\\\c", "a\\b\\c"},
        {"\\\\server/share//x", "\\\\server\\share\\x"},
        {"\\\\\\x", "\\\\\\x"},
        {"", ""},
        {"/root/", "\\root\\"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(Normalized(c.in), c.out) << c.in;

    char path[kPathCapacity] = {};
    CopyString512(path, "a\\b|c");
    NormalizePathSeparators(path, '/');
    EXPECT_STREQ(path, "a/b/c");
    // Bytes behind the shortened text are zero.
    CopyString512(path, "a////////b");
    NormalizePath(path);
    // The text is now a\b, so index 3 is its terminator. Before normalising, the letter b stood at
    // index 9 and slashes in between; none of them may remain behind the end.
    for (u64 i = 3; i < kPathCapacity; ++i)
        ASSERT_EQ(path[i], 0) << i;
}

TEST(PathText, FileNameTitleAndParent)
{
    char out[kPathCapacity];
    PathFileName(out, "x\\y\\a.b.c");
    EXPECT_STREQ(out, "a.b.c");
    // The title drops only what follows the last dot: a.b.c gives a.b, not a.
    PathFileTitle(out, "x\\y\\a.b.c");
    EXPECT_STREQ(out, "a.b");
    PathFileName(out, "plain");
    EXPECT_STREQ(out, "plain");
    // Without any separator there is no parent, so the result is empty rather than the name
    // itself.
    PathParent(out, "plain");
    EXPECT_STREQ(out, "");
    PathParent(out, "x\\y\\a.b.c");
    EXPECT_STREQ(out, "x\\y");
    EXPECT_EQ(GetPathSeparator(), '\\');
}

class PathDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An empty folder name selects the default data folder, seen below as _data.
        m_db.InitRoots("");
        m_root = m_db.GetProjectRoot();
    }
    CPathDb m_db;
    std::string m_root;
};

TEST_F(PathDbTest, RootsFollowTheProjectRootAndTheDataFolder)
{
    EXPECT_EQ(m_root, CSysOs::GetProjectRoot());
    EXPECT_EQ(m_db.initialised, 1u);
    EXPECT_STREQ(m_db.GetRoot(kRootDataName), "_data");
    EXPECT_EQ(m_db.GetDataBuildRoot(), m_root + "\\_data\\5802625681");
    EXPECT_EQ(m_db.GetLocalRoot(), m_root + "\\_local");
    EXPECT_EQ(m_db.GetNetCacheWin7Root(), m_root + "\\_data\\netcache\\5802625681\\win7");
    EXPECT_EQ(m_db.GetDataWin7Root(), m_root + "\\_data\\5802625681\\win7");
    EXPECT_EQ(std::string(m_db.GetRoot(kRootDataWin7Bin)), m_root + "\\_data\\5802625681\\win7\\bin");
    EXPECT_EQ(std::string(m_db.GetRoot(kRootScriptsAttr)), m_root + "\\scripts\\zyrattr");
    // Unlike the other roots compared here, this one ends in a backslash.
    EXPECT_EQ(std::string(m_db.GetRoot(kRootBinPs4)), m_root + "\\bin\\ps4\\");
    CPathDb other;
    other.InitRoots("gamedata");
    // The given name replaces _data only; the folder beneath it stays the same.
    EXPECT_EQ(std::string(other.GetDataBuildRoot()), std::string(other.GetProjectRoot()) + "\\gamedata\\5802625681");
}

TEST_F(PathDbTest, AliasesResolveNamesAndHashes)
{
    m_db.AddAlias(ZYR_SYM("log"), "/proj", "_temp/logs", ~0ull, ".log");
    char out[kPathCapacity];
    ASSERT_TRUE(m_db.ResolvePath(ZYR_SYM("log"), "qorclient_1", out));
    EXPECT_STREQ(out, "\\proj\\_temp\\logs\\qorclient_1.log");
    // The hash becomes a file name of 16 lower-case hex digits, padded with zeros, so 0x1A turns
    // into 000000000000001a.
    ASSERT_TRUE(m_db.ResolveHashedPath(ZYR_SYM("log"), 0x1A, out));
    EXPECT_STREQ(out, "\\proj\\_temp\\logs\\000000000000001a.log");
    // A null folder and a null extension add nothing to the path.
    m_db.AddAlias(ZYR_SYM("plugins"), "/opt/bin", nullptr, 7, nullptr);
    ASSERT_TRUE(m_db.ResolvePath(ZYR_SYM("plugins"), "a.so", out));
    EXPECT_STREQ(out, "\\opt\\bin\\a.so");
    u64 value = 0;
    EXPECT_TRUE(m_db.GetAliasValue(ZYR_SYM("plugins"), &value));
    EXPECT_EQ(value, 7u);

    // The marker shows that a failed resolve leaves the output buffer as it was. A failed value
    // lookup differs: it overwrites the value with all ones.
    CopyString512(out, "untouched");
    EXPECT_FALSE(m_db.ResolvePath(ZYR_SYM("missing"), "x", out));
    EXPECT_STREQ(out, "untouched");
    EXPECT_FALSE(m_db.GetAliasValue(ZYR_SYM("missing"), &value));
    EXPECT_EQ(value, ~0ull);
}

TEST_F(PathDbTest, AddingTwiceKeepsTheFirstAndCountsReferences)
{
    m_db.AddAlias(ZYR_SYM("data"), "/a", "first", 1, nullptr);
    // The second add only raises the reference count; its path, value and extension are dropped.
    m_db.AddAlias(ZYR_SYM("data"), "/b", "second", 2, ".x");
    const SPathAlias* alias = m_db.FindAlias(ZYR_SYM("data"));
    ASSERT_NE(alias, nullptr);
    EXPECT_STREQ(alias->path, "\\a\\first\\");
    EXPECT_EQ(alias->references, 2u);
    m_db.ReleaseAlias(ZYR_SYM("data"));
    EXPECT_NE(m_db.FindAlias(ZYR_SYM("data")), nullptr);
    m_db.ReleaseAlias(ZYR_SYM("data"));
    EXPECT_EQ(m_db.FindAlias(ZYR_SYM("data")), nullptr);
    // The alias is already gone after two releases, so a third must find nothing and do no harm.
    m_db.ReleaseAlias(ZYR_SYM("data"));
}

TEST_F(PathDbTest, AliasesStaySortedBySignedSymbol)
{
    const char* names[] = {"zeta", "alpha", "log", "config", "CDatabase", "CPlugin", "textures"};
    for (const char* name : names)
        m_db.AddAlias(CSymbol64(CSymbol64::HashString(name)), "/r", name, 0, nullptr);
    ASSERT_EQ(m_db.aliases.Count(), 7u);
    // Signed order puts symbols with the top bit set ahead of the others. Strictly less also rules
    // out a symbol stored twice.
    for (u64 i = 1; i < m_db.aliases.Count(); ++i)
        EXPECT_LT(m_db.aliases[i - 1].symbol.Signed(), m_db.aliases[i].symbol.Signed());
    for (const char* name : names)
        EXPECT_NE(m_db.FindAlias(CSymbol64(CSymbol64::HashString(name))), nullptr) << name;
}

TEST_F(PathDbTest, LinksKeepTheFirstValue)
{
    m_db.LinkSymbol(ZYR_SYM("a"), 5);
    // A later link to the same symbol is ignored, so 5 stays.
    m_db.LinkSymbol(ZYR_SYM("a"), 6);
    u64 value = 0;
    ASSERT_TRUE(m_db.FindLink(ZYR_SYM("a"), &value));
    EXPECT_EQ(value, 5u);
    EXPECT_FALSE(m_db.FindLink(ZYR_SYM("b"), &value));
}

TEST(MakeAliasPath, UsesTheProcessDatabase)
{
    CPathDb db;
    db.AddAlias(ZYR_SYM("config"), "/p", "_local", ~0ull, ".json");
    SetPathDb(&db);
    char out[kPathCapacity];
    EXPECT_STREQ(MakeAliasPath(out, "user_settings", ZYR_SYM("config")), "\\p\\_local\\user_settings.json");
    // An unknown alias and a missing process database both yield an empty string, not a null
    // pointer.
    EXPECT_STREQ(MakeAliasPath(out, "x", ZYR_SYM("nothing")), "");
    SetPathDb(nullptr);
    EXPECT_STREQ(MakeAliasPath(out, "user_settings", ZYR_SYM("config")), "");
}
} // namespace
