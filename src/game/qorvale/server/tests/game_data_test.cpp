// The game's data script: the symbol-key expansion, the committed script against its source, and reads through
// the script reader (strings, integers, reals, arrays, and keys whose symbol has the top bit set).
#include "containers/symbol64.h"
#include "game/qorvale/server/game_data_keys.h"
#include "game/qorvale/server/script_game_data.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"
#include "tools/archive_writer/archive_script.h"
#include "tools/physics_writer/arena_assets.h"
#include "tools/scene_writer/model_scene_assets.h"
#include "tools/scene_writer/scene_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace NZyrEngine;

namespace
{
// Checks the game data from source text to values read back, and the committed default archives
// against a fresh build. Expand turns #{name} keys into signed symbol numbers, the fixture runs
// the resulting script in a Squirrel host, and CQorScriptGameData then looks values up by path,
// where Key writes the same symbol unsigned. The committed files are compared byte for byte with
// what their sources or writers produce, so a change to either side needs the generated files
// rebuilt.
std::string Expand(const char* text, bool* ok = nullptr)
{
    CArray<char> out{64};
    const bool done = ExpandGameDataKeys(text, &out);
    if (ok != nullptr)
        *ok = done;
    // The length comes from Count, and a null Data is replaced by "" because a std::string must
    // not be built from a null pointer.
    return std::string(out.Data() != nullptr ? out.Data() : "", out.Count());
}

// Reads in binary so that the bytes compare unchanged. A file that cannot be opened gives an empty
// string, not an error, so callers must rule out empty text where it could match by accident.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The unsigned decimal path key of name.
std::string Key(const char* name)
{
    return "#" + std::to_string(CSymbol64::HashString(name));
}

TEST(GameDataKeysTest, ExpandsKeysToSignedSymbolsAndRefusesBadKeys)
{
    const u64 bits = CSymbol64::HashString("t_arena");
    // The cast matters for symbols of 2^63 and above, which come out as negative numbers in the
    // script.
    EXPECT_EQ(Expand("a #{t_arena} = 1"), "a [" + std::to_string(static_cast<i64>(bits)) + "] = 1");
    // Only the pair #{ opens a key; a lone # or a bare {} passes through untouched.
    EXPECT_EQ(Expand("no keys # here {}"), "no keys # here {}");
    struct SCase
    {
        const char* text;
        const char* kept;
    };
    // On a bad key the expansion stops and keeps what it wrote before it: "x #{open" has no
    // closing brace and leaves "x ", while an empty name leaves nothing.
    const SCase bad[] = {{"x #{open", "x "}, {"#{}", ""}};
    for (const SCase& c : bad)
    {
        bool ok = true;
        EXPECT_EQ(Expand(c.text, &ok), c.kept) << c.text;
        EXPECT_FALSE(ok) << c.text;
    }
    bool ok = true;
    (void)Expand(("#{" + std::string(128, 'n') + "}").c_str(), &ok);
    EXPECT_FALSE(ok) << "a name over 127 characters";
}

TEST(GameDataKeysTest, TheCommittedScriptIsItsSourceExpanded)
{
    const std::string folder = std::string(ZYR_SOURCE_DB_DIR) + "/game/squirrel/qorvale/";
    const std::string source = ReadFile(folder + "game_data.nut.in");
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(ReadFile(folder + "game_data.nut"), Expand(source.c_str()))
        << "run zyr_game_data_keys game_data.nut.in game_data.nut";
}

// Owns the Squirrel heap and one script host for each test. The heap is set up before the host and
// shut down after the host is deleted, and that order has to stay.
class CScriptGameDataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = new CSquirrelHost("", 0);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT in SetUp; m_host is then still null, which
        // delete accepts.
        delete m_host;
        ShutdownSquirrelFastHeap();
    }
    // Loads the text under the name "game_data", runs it at once so that its top-level tables
    // exist, and finds the script again by the hash of that same name. The three uses of the name
    // must agree.
    CSquirrelScript* Load(const std::string& text)
    {
        EXPECT_TRUE(m_host->LoadScriptFromBuffer("game_data", text.c_str(), text.size(), 1));
        m_host->RunScriptNow(CSymbol64(CSymbol64::HashString("game_data")));
        return m_host->FindScript(CSymbol64(CSymbol64::HashString("game_data")), true);
    }
    CSquirrelHost* m_host = nullptr;
};

TEST_F(CScriptGameDataTest, ReadsTheCommittedLevelAndGameType)
{
    CSquirrelScript* script = Load(ReadFile(std::string(ZYR_SOURCE_DB_DIR) + "/game/squirrel/qorvale/game_data.nut"));
    ASSERT_NE(script, nullptr);
    CQorScriptGameData data(script);
    const std::string arena = "platforms|" + Key("t_arena");
    ASSERT_NE(data.GetString((arena + "|name").c_str()), nullptr);
    EXPECT_STREQ(data.GetString((arena + "|name").c_str()), "Test Arena");
    f64 radius = 0.0;
    ASSERT_TRUE(data.GetReal((arena + "|radius").c_str(), &radius));
    EXPECT_EQ(radius, 8.0);
    EXPECT_EQ(data.GetLength((arena + "|parts").c_str()), 1);
    // Indexes chain onto a path: this is the third element of the first part.
    EXPECT_STREQ(data.GetString((arena + "|parts[0][2]").c_str()), "cosmetic");
    const std::string brawl = "gametypes|" + Key("t_brawl");
    // Starting at -1 shows up a read that reports success without writing a value.
    i64 value = -1;
    ASSERT_TRUE(data.GetInt((brawl + "|slotalliances[3]").c_str(), &value));
    EXPECT_EQ(value, 3);
    ASSERT_TRUE(data.GetInt((brawl + "|powers").c_str(), &value));
    EXPECT_EQ(value, 1);
    // Absent paths and the wrong kinds give nothing.
    EXPECT_EQ(data.GetString((arena + "|missing").c_str()), nullptr);
    // A string is not an array, so its length is -1, which keeps it apart from an empty array's 0.
    EXPECT_EQ(data.GetLength((arena + "|name").c_str()), -1);
    EXPECT_FALSE(data.GetInt((arena + "|name").c_str(), &value));
    EXPECT_FALSE(data.GetReal((arena + "|name").c_str(), &radius));
}

// The script holds a signed key and the path an unsigned one, so the reader must match them by
// their 64 bits. A symbol of 2^63, for example, is -9223372036854775808 in the script and
// #9223372036854775808 in the path.
TEST_F(CScriptGameDataTest, KeysWithTheTopBitSetAreFoundByTheirUnsignedPath)
{
    // Names until one's symbol has the top bit set (half of all do).
    std::string name;
    // The empty name forces the first pass; after that the loop ends at the first name whose hash
    // has bit 63 set.
    for (int i = 0; name.empty() || (CSymbol64::HashString(name.c_str()) >> 63) == 0; ++i)
        name = "level_" + std::to_string(i);
    CSquirrelScript* script = Load(Expand(("platforms <- { #{" + name + "} = { name = \"High\" } };").c_str()));
    ASSERT_NE(script, nullptr);
    CQorScriptGameData data(script);
    const char* text = data.GetString(("platforms|" + Key(name.c_str()) + "|name").c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "High");
}
// The default data's level and player archives are what their description makes of the physics and scene
// writers' assets: the committed asset files and every archive file under _data.
TEST(GameDataKeysTest, TheCommittedDefaultArchivesAreWhatTheirDescriptionMakes)
{
    namespace fs = std::filesystem;
    const fs::path project = fs::path(ZYR_SOURCE_DB_DIR).parent_path();
    EXPECT_EQ(ReadFile((project / "data" / "game_assets" / "t_arena.physics").string()),
              NPhysicsWriter::WriteAsset(NPhysicsWriter::ArenaAsset()));
    EXPECT_EQ(ReadFile((project / "data" / "game_assets" / "t_player.physics").string()),
              NPhysicsWriter::WriteAsset(NPhysicsWriter::PlayerAsset()));
    const std::vector<SGfxAssetFiles> scenes = WriteModelSceneAssets();
    EXPECT_EQ(scenes.size(), 10u) << "two models, each a scene and four companions";
    for (const SGfxAssetFiles& asset : scenes)
    {
        const fs::path file = project / "data" / "game_assets" / FixtureFileName(asset);
        EXPECT_EQ(ReadFile(file.string() + ".primary"), std::string(asset.primary.begin(), asset.primary.end()))
            << file << ": run tools/build_default_data.sh";
        // Not each asset has GPU data, so the .gpu file is compared only where the writer made
        // one.
        if (asset.hasGpu)
        {
            EXPECT_EQ(ReadFile(file.string() + ".gpu"), std::string(asset.gpu.begin(), asset.gpu.end())) << file;
        }
    }
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/qor_game_assets_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string summary;
    ASSERT_EQ(RunArchiveScript(ReadFile((project / "data" / "game_assets.txt").string()), (project / "data").string(),
                               folder, &summary),
              kOk)
        << summary;
    u64 files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
    {
        if (!entry.is_regular_file())
            continue;
        ++files;
        // The path below the temporary folder is reused below the committed one, so the two trees
        // must have the same layout.
        const fs::path relative = fs::relative(entry.path(), folder);
        EXPECT_EQ(ReadFile(entry.path().string()), ReadFile((project / "_data" / "5802625681" / relative).string()))
            << relative << ": run tools/build_default_data.sh";
    }
    EXPECT_EQ(files, 6u) << "three archives, each with its GPU file";
    // Mismatches above are EXPECT failures and still reach this cleanup; a failed ASSERT returns
    // earlier and leaves the folder behind.
    fs::remove_all(folder);
}
} // namespace
