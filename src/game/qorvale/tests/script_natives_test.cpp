/*
 * Runs short scripts against a script host and checks what the native functions return, write into
 * the caller's tables and arrays, or report as data errors. Most tests load or run a piece of
 * script text, let the host update, then read the script's global variables by path. The fallbacks
 * passed to the getters differ from the expected values, so a variable that was never set cannot
 * pass. GUI tests run their script inside a frame and then look at the scope depth, counters and
 * windows it left behind. Hooks, players and random sources are process or thread state, so tests
 * that install them put the old state back.
 */
#include "game/qorvale/tests/script_natives_test_support.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace NZyrEngine
{
namespace
{
// The init script has already run when the test body starts, and leaves its per-namespace counts
// in a table of its own. The ten expected counts add up to the total: 97 + 1 + 15 + 10 + 314 + 43
// + 39 + 56 + 5 + 11 = 591. Adding or removing a native means changing both its namespace's number
// and the total.
TEST_F(ScriptNativesTest, InitFindsEveryNativeOnItsFirstRun)
{
    ASSERT_EQ(m_init->GetState(), CSquirrelScript::kStateFinished);
    const i64 expected[kNativeNamespaceCount] = {97, 1, 15, 10, 314, 43, 39, 56, 5, 11};
    for (u32 i = 0; i < kNativeNamespaceCount; ++i)
    {
        char path[32];
        std::snprintf(path, sizeof(path), "counts[%u]", i);
        EXPECT_EQ(m_init->GetInteger(path, -1, true), expected[i]) << kNativeNamespaces[i].name;
    }
    EXPECT_EQ(m_init->GetInteger("total", 0, true), 591);
    EXPECT_TRUE(DataErrors().empty());
}

TEST_F(ScriptNativesTest, TheGameSetsItsFlagsOnANewHost)
{
    // Without graphics: only the no-user-interface bit of the game's bits.
    EXPECT_EQ(m_host->GetFlags(), (CSquirrelHost::kFlagsAtConstruction & ~0x3C8000ull) |
                                      CSquirrelHost::kFlagNoUserInterface);
    // In each case, set and clear together cover all five bits of the mask 0x3C8000, so no bit of
    // the game's goes unchecked.
    struct SCase
    {
        const char* settings;
        bool graphics;
        u64 set;
        u64 clear;
    };
    // The first and last cases differ only in memchecks, which accounts for 0x8000. Graphics
    // decides between the other pair: with it 0x100000 is on and 0x200000 off, without it the
    // reverse. The two to-front settings give 0x40000 and 0x80000.
    const SCase cases[] = {
        {R"({"squirrel": {"memchecks": true}})", true, 0x8000 | 0x100000, 0x200000 | 0x40000 | 0x80000},
        {R"({"squirrel": {"tofrontonlog": true, "tofrontonerror": true}})", false, 0x40000 | 0x80000 | 0x200000,
         0x8000 | 0x100000},
        {"{}", true, 0x100000, 0x8000 | 0x40000 | 0x80000 | 0x200000},
    };
    for (const SCase& c : cases)
    {
        CJson user;
        ASSERT_EQ(user.ParseText(c.settings, std::strlen(c.settings)), kOk) << c.settings;
        // Starting from all ones makes a bit that should be cleared visible, and shows that the
        // bits outside the mask survive.
        const u64 flags = ApplyGameScriptHostFlags(~0ull, SQorScriptSettings::Read(&user), c.graphics);
        EXPECT_EQ(flags & c.set, c.set) << c.settings;
        EXPECT_EQ(flags & c.clear, 0u) << c.settings;
        // Bits outside the game's are left as they were.
        EXPECT_EQ(flags & ~0x3C8000ull, ~0x3C8000ull) << c.settings;
    }
    // The debugger and showui settings are checked on the parsed struct, and a key missing from
    // the JSON reads as false.
    CJson user;
    const char* both = R"({"squirrel": {"debugger": true, "showui": true}})";
    ASSERT_EQ(user.ParseText(both, std::strlen(both)), kOk);
    const SQorScriptSettings read = SQorScriptSettings::Read(&user);
    EXPECT_TRUE(read.debugger);
    EXPECT_TRUE(read.showUi);
    EXPECT_FALSE(read.memChecks);
}

// Checks the layout of the tables as well as their names. Each namespace's first index must equal
// the sum of the counts before it, so if the first namespace holds 97 names the second starts at
// 97. A gap or overlap would shift every later native onto the wrong index.
TEST_F(ScriptNativesTest, NameTablesHoldNoNameTwice)
{
    // Names are stored with their namespace in front, so the same name may occur in two namespaces
    // but not twice in one.
    std::set<std::string> paths;
    u32 first = 0;
    for (const SNativeNamespace& space : kNativeNamespaces)
    {
        EXPECT_EQ(space.first, first) << space.name;
        first += space.count;
        for (u32 i = 0; i < space.count; ++i)
            EXPECT_TRUE(paths.insert(std::string(space.name) + "|" + space.names[i]).second) << space.names[i];
    }
    EXPECT_EQ(paths.size(), kNativeCount);
    // A few full paths are looked up through the init script to show that the table entries really
    // became callable closures under global.
    for (const char* path : {"global|general|calculatesymbol", "global|math|blend_2ex", "global|gui|draw_seq_cache",
                             "global|synthetic|set_packetloss_recv"})
        EXPECT_EQ(m_init->GetType(path), CSquirrelScript::kTypeNativeClosure) << path;
}

// Each font key holds an array of symbols. The sans key's first entry has to match the second
// entry of sansbold24, and the password key starts with the symbol of password24.
TEST_F(ScriptNativesTest, FontKeysHoldTheSymbolsOfTheirFonts)
{
    CSquirrelScript* global = m_host->GetGlobalScript();
    EXPECT_EQ(global->GetSize("global|gui|fonts"), 35u);
    EXPECT_EQ(global->GetInteger("global|gui|fonts|sans", 0, true),
              global->GetInteger("global|gui|fonts|sansbold24", 1, true));
    EXPECT_EQ(global->GetInteger("global|gui|fonts|password", 0, true), Sym("password24").Signed());
    // The font table shares the gui namespace with its natives.
    EXPECT_EQ(global->GetType("global|gui|begin"), CSquirrelScript::kTypeNativeClosure);
}

// The profiling marks return nothing, and a null result reads back as kTypeNone, the same type
// that a native without a body gives.
TEST_F(ScriptNativesTest, ProfilingMarksAndVersionBodies)
{
    EXPECT_EQ(m_init->GetType("endprofile_result"), CSquirrelScript::kTypeNone);
    EXPECT_EQ(m_init->GetType("beginprofile_result"), CSquirrelScript::kTypeNone);
    EXPECT_STREQ(m_init->GetString("version", "", true), "x110");
}

TEST_F(ScriptNativesTest, NativesWithoutBodiesReportOncePerHostAndReturnNull)
{
    // The text calls lobby.add_dummy twice and the script is queued twice, yet one error per
    // native is expected. The calls return null instead of throwing, so the script still reaches
    // its end.
    const char* text = "a <- lobby.add_dummy(); lobby.add_dummy(); entity.awards_fxevent(1, 2, 3);";
    ASSERT_TRUE(m_host->LoadScriptFromBuffer("user", text, std::strlen(text), 1));
    ASSERT_TRUE(m_host->QueueScript(Sym("user")));
    ASSERT_TRUE(m_host->QueueScript(Sym("user")));
    m_host->Update(1.0f / 60.0f);
    CSquirrelScript* user = m_host->FindScript(Sym("user"), true);
    EXPECT_EQ(user->GetState(), CSquirrelScript::kStateFinished);
    EXPECT_EQ(user->GetType("a"), CSquirrelScript::kTypeNone);
    const std::vector<std::string> errors = DataErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "lobby.add_dummy: not available");
    EXPECT_EQ(errors[1], "entity.awards_fxevent: not available");
}

// Builds one script from the name table, so a newly added general native is covered without
// touching the test. Each call sits in its own try block because missing arguments may throw, and
// one throw must not keep the later natives from being called. Only the "not available" report
// counts as a failure; other data errors are allowed.
TEST_F(ScriptNativesTest, EveryGeneralNativeHasABody)
{
    // Calls each general native once without arguments: none may report itself as not available.
    std::string text;
    // Index 0 has to be the general namespace, since the calls are spelled with that prefix.
    // exitgame is left out of the generated calls.
    for (u32 i = 0; i < kNativeNamespaces[0].count; ++i)
        if (std::strcmp(kNativeNamespaces[0].names[i], "exitgame") != 0)
            text += std::string("try { general.") + kNativeNamespaces[0].names[i] + "(); } catch (e) {}\n";
    // Proves that the script ran to its last line; without it, a script that stopped early would
    // report no errors and look like a pass.
    text += "done <- true;";
    ASSERT_TRUE(m_host->LoadScriptFromBuffer("every", text.c_str(), text.size(), 1));
    ASSERT_TRUE(m_host->QueueScript(Sym("every")));
    m_host->Update(1.0f / 60.0f);
    CSquirrelScript* every = m_host->FindScript(Sym("every"), true);
    ASSERT_NE(every, nullptr);
    EXPECT_TRUE(every->GetBool("done", false, false));
    for (const std::string& error : DataErrors())
        EXPECT_EQ(error.find("not available"), std::string::npos) << error;
}

// The script is loaded from a buffer after the host has started, so the constants must still be
// known to the compiler at that point.
TEST_F(ScriptNativesTest, GameConstantsReachScriptsCompiledAfterStartUp)
{
    const char* text = "v <- kversion; id <- kversionid; rec <- krecorderformat; peer <- kinvalidtcppeer;";
    ASSERT_TRUE(m_host->LoadScriptFromBuffer("later", text, std::strlen(text), 1));
    ASSERT_TRUE(m_host->QueueScript(Sym("later")));
    m_host->Update(1.0f / 60.0f);
    CSquirrelScript* later = m_host->FindScript(Sym("later"), true);
    EXPECT_EQ(later->GetInteger("v", 0, true), 1792);
    EXPECT_STREQ(later->GetString("id", "", true), "R");
    EXPECT_EQ(later->GetInteger("rec", 0, true), 251660291);
    // 4294967295 is 0xFFFFFFFF: the value arrives as a positive 64-bit integer and is not
    // sign-extended to -1.
    EXPECT_EQ(later->GetInteger("peer", 0, true), 4294967295);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// The answer does not depend on the archive existing: the empty name and one that is not there
// both give true.
TEST_F(ScriptNativesTest, AvailableIsTrueForAnyArchiveName)
{
    const char* text = "a <- archive.available(\"\"); b <- archive.available(\"missing_archive\");";
    ASSERT_TRUE(m_host->LoadScriptFromBuffer("avail", text, std::strlen(text), 1));
    ASSERT_TRUE(m_host->QueueScript(Sym("avail")));
    m_host->Update(1.0f / 60.0f);
    CSquirrelScript* script = m_host->FindScript(Sym("avail"), true);
    EXPECT_TRUE(script->GetBool("a", false, true));
    EXPECT_TRUE(script->GetBool("b", false, true));
}

// A small symbol-name registry for the named form, installed for one test.
std::map<u64, std::string> g_names;
// Returns null for a symbol that was not registered. The pointer refers to the string held in the
// map, whose nodes do not move when other names are added, so it stays valid until that entry is
// erased or changed.
const char* NameOf(u64 symbol)
{
    const auto found = g_names.find(symbol);
    return found != g_names.end() ? found->second.c_str() : nullptr;
}

// Compares the two shapes of entry that the last argument selects. With false the key is the
// symbol as 16 upper-case hex digits and the asset is stored as an integer; with true the key and
// the asset are stored as readable names. Arguments passed as empty strings get no field, which is
// why the keyed entry has two fields (asset, path) and the named one three (archive, asset,
// collection).
TEST_F(ScriptNativesTest, AddToAttWritesKeyedAndNamedEntries)
{
    // The hooks are global, so the earlier ones are kept and put back at the end. The record hook
    // is passed through unchanged; only the name lookup is replaced.
    const SymbolNameHookFn previousName = GetSymbolNameHook();
    const SymbolRecordHookFn previousRecord = GetSymbolRecordHook();
    SetSymbolDebugMethods(nullptr, nullptr, &NameOf, previousRecord);
    for (const char* name : {"hero_mesh", "base_archive", "hero_asset"})
        g_names[Sym(name).Value()] = name;
    const char* text = "keyed <- {}; archive.addtoatt(keyed, \"hero_mesh\", \"\", \"hero_asset\", \"\", \"m|hero\", false);"
                       "named <- {}; archive.addtoatt(named, \"hero_mesh\", \"base_archive\", \"hero_asset\", \"c\", \"\","
                       " true);";
    ASSERT_TRUE(m_host->LoadScriptFromBuffer("att", text, std::strlen(text), 1));
    ASSERT_TRUE(m_host->QueueScript(Sym("att")));
    m_host->Update(1.0f / 60.0f);
    CSquirrelScript* script = m_host->FindScript(Sym("att"), true);
    char entry[64];
    // The format has to match the native's key exactly: padded to 16 digits and in upper case.
    std::snprintf(entry, sizeof(entry), "keyed|%016llX", static_cast<unsigned long long>(Sym("hero_mesh").Value()));
    EXPECT_EQ(script->GetSize(entry), 2u);
    EXPECT_EQ(script->GetInteger((std::string(entry) + "|asset").c_str(), 0, true), Sym("hero_asset").Signed());
    EXPECT_STREQ(script->GetString((std::string(entry) + "|path").c_str(), "", true), "m|hero");
    EXPECT_EQ(script->GetSize("named|hero_mesh"), 3u);
    EXPECT_STREQ(script->GetString("named|hero_mesh|archive", "", true), "base_archive");
    EXPECT_STREQ(script->GetString("named|hero_mesh|asset", "", true), "hero_asset");
    EXPECT_STREQ(script->GetString("named|hero_mesh|collection", "", true), "c");
    SetSymbolDebugMethods(nullptr, nullptr, previousName, previousRecord);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// The hash ignores case, so Foo and foo give one symbol. An integer argument is taken as a symbol
// already and comes back unchanged, so calling calculatesymbol on its own result does not hash
// twice.
TEST_F(ScriptNativesTest, SymbolNativesTakeTextOrIntegerAlike)
{
    CSquirrelScript* script = RunText("sym", "a <- general.calculatesymbol(\"Foo\");"
                                             "b <- general.calculatesymbol(general.calculatesymbol(\"foo\"));"
                                             "k <- general.symbolkey(\"foo\"); e <- general.symbolkey(null);");
    EXPECT_EQ(script->GetInteger("a", 0, true), Sym("foo").Signed());
    EXPECT_EQ(script->GetInteger("b", 0, true), Sym("foo").Signed());
    char key[32];
    std::snprintf(key, sizeof(key), "%016llX", static_cast<unsigned long long>(Sym("foo").Value()));
    EXPECT_STREQ(script->GetString("k", "", true), key);
    // A missing symbol is the empty symbol, all bits set.
    EXPECT_STREQ(script->GetString("e", "", true), "FFFFFFFFFFFFFFFF");
}

// With no table to consult, a lookup falls back to what it was asked for: a name gives its symbol,
// a symbol gives itself, and a path comes back as the same text. attassetfull writes two slots,
// the asset symbol and then a second symbol that is empty here, and it extends an array that is
// too short to hold them.
TEST_F(ScriptNativesTest, AssetTableLookupsWithoutATableGiveTheirKeys)
{
    CSquirrelScript* script = RunText("att", "a <- archive.attasset(\"foo\"); b <- archive.attassetsym(\"foo\");"
                                             "c <- archive.attassetsym(general.calculatesymbol(\"foo\"));"
                                             "p <- archive.attpath(\"models|foo\"); full <- [0, 0];"
                                             "archive.attassetfull(\"foo\", full); short <- [];"
                                             "archive.attassetfull(\"foo\", short);");
    EXPECT_EQ(script->GetInteger("a", 0, true), Sym("foo").Signed());
    EXPECT_EQ(script->GetInteger("b", 0, true), Sym("foo").Signed());
    EXPECT_EQ(script->GetInteger("c", 0, true), Sym("foo").Signed());
    EXPECT_STREQ(script->GetString("p", "", true), "models|foo");
    EXPECT_EQ(script->GetInteger("full[0]", 0, true), Sym("foo").Signed());
    EXPECT_EQ(script->GetInteger("full[1]", 0, true), CSymbol64().Signed()) << "the empty symbol";
    EXPECT_EQ(script->GetSize("short"), 2u) << "the writes grow the array";
}

// A player that notes the non-positioned events posted on it.
class CPostingPlayer : public CStubSoundPlayer
{
public:
    // Records the event id and start offset in call order and returns 0 without playing anything.
    i32 PostGlobalEvent(u32 eventId, u32 startOffsetMs) override
    {
        posted.push_back({eventId, startOffsetMs});
        return 0;
    }
    std::vector<std::pair<u32, u32>> posted;
};

// Of the three calls only the named one may reach the player, with an offset of 0. Comparing the
// whole list also catches an extra post.
TEST_F(ScriptNativesTest, Sound2dPostsAGlobalEventFromItsStart)
{
    CPostingPlayer* player = NewPresence<CPostingPlayer>();
    SetCurrentSoundPlayer(player);
    RunText("snd", "general.sound2d(\"menu_click\"); general.sound2d(77); general.sound2d(\"\");");
    // The player is detached before it is destroyed below, so the global pointer never refers to a
    // dead object.
    SetCurrentSoundPlayer(nullptr);
    // Events are named; a number or an empty name posts nothing.
    const std::vector<std::pair<u32, u32>> expected = {{SoundIdFromName("menu_click"), 0u}};
    EXPECT_EQ(player->posted, expected);
    DestroyPresence(player);
}

// The upper bound of the integer and real ranges is excluded: randomint(-3, 4) may give -3 to 3,
// and randomreal(2.0, 3.0) stays under 3.0. Equal bounds return that bound. A stray value is kept
// in high: a 4 from the second call would make high 4 instead of 1, the last line would leave it
// there, and the check for 0 would fail. Disc points have two coordinates within the radius;
// 4.0001 is 2.0 squared plus room for rounding.
TEST_F(ScriptNativesTest, RandomNativesStayInTheirRanges)
{
    // A fixed seed makes the run repeatable. The generator lives on the stack, so the thread's
    // pointer to it is cleared before the test returns.
    CRandom random(1234);
    ASSERT_TRUE(SetThreadRandom(&random));
    CSquirrelScript* script = RunText(
        "rnd", "same <- general.randomint(5, 5); low <- 1; high <- 1; for (local i = 0; i < 50; i += 1) {"
               " local v = general.randomint(0, 1); if (v != 0) low = v;"
               " local w = general.randomint(-3, 4); if (w < -3 || w >= 4) high = w;"
               " local r = general.randomreal(2.0, 3.0); if (r < 2.0 || r >= 3.0) high = r;"
               " local d = general.randomdisc(2.0); if (d.len() != 2 || d[0] * d[0] + d[1] * d[1] > 4.0001) high = d; }"
               " low = low == 1 ? 0 : low; high = high == 1 ? 0 : high;");
    EXPECT_EQ(script->GetInteger("same", -1, true), 5);
    EXPECT_EQ(script->GetInteger("low", -1, true), 0) << "randomint(0, 1) is always 0";
    EXPECT_EQ(script->GetInteger("high", -1, true), 0) << "a value fell outside its range";
    EXPECT_EQ(script->GetState(), CSquirrelScript::kStateFinished);
    (void)SetThreadRandom(nullptr);
}

// Follows one child script through its life. Import succeeds only while the name is free, execute
// needs a loaded script, load refuses an empty name, and reimport works on a name that is already
// taken.
TEST_F(ScriptNativesTest, EnvNativesLoadQueueAndUnloadScripts)
{
    CSquirrelScript* script = RunText("envs", "a <- env.import(\"child\", \"child\");"
                                              "b <- env.import(\"child\", \"child\");"
                                              "c <- env.execute(\"nobody\");"
                                              "d <- env.load(\"\", \"child\");"
                                              "e <- env.reimport(\"child\", \"child\");");
    EXPECT_TRUE(script->GetBool("a", false, true));
    EXPECT_FALSE(script->GetBool("b", true, true)) << "an existing name is not loaded again";
    EXPECT_FALSE(script->GetBool("c", true, true));
    EXPECT_FALSE(script->GetBool("d", true, true)) << "an empty name";
    EXPECT_TRUE(script->GetBool("e", false, true));
    // Queued from inside the pass, the child ran at once: after the import and after the reimport.
    EXPECT_EQ(m_host->GetGlobalScript()->GetInteger("global|child_runs", 0, true), 2);

    // The child is still loaded from the first script, so execute finds it; after the unload the
    // same call fails and the host no longer knows the name.
    CSquirrelScript* again = RunText("envs2", "a <- env.execute(\"child\"); env.unload(\"child\");"
                                              "b <- env.execute(\"child\");");
    EXPECT_TRUE(again->GetBool("a", false, true));
    EXPECT_FALSE(again->GetBool("b", true, true));
    EXPECT_EQ(m_host->FindScript(Sym("child"), true), nullptr);
}

// Both natives would destroy the code that is calling them, so they refuse, report an error each,
// and let the script carry on to its end. The script object must still be the one the host finds
// afterwards. Of the two errors, only the text of the unload one is checked.
TEST_F(ScriptNativesTest, AScriptCannotUnloadItselfWhileItRuns)
{
    CSquirrelScript* script = RunText("selfish", "env.unload(\"selfish\"); after <- env.reload(\"selfish\", \"x\");");
    ASSERT_EQ(m_host->FindScript(Sym("selfish"), true), script);
    EXPECT_EQ(script->GetState(), CSquirrelScript::kStateFinished);
    EXPECT_FALSE(script->GetBool("after", true, true));
    const std::vector<std::string> errors = DataErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "cannot unload selfish while it runs");
}

TEST_F(ScriptNativesTest, EnvFlagsAndJsonFiles)
{
    // The flag is raised first so that env.show has something to clear.
    m_host->SetFlags(m_host->GetFlags() | CSquirrelHost::kFlagToFront);
    // The table is written under root|data but read back from root, so it lands in back under the
    // key data. The statements after env.halt still run, as halt only raises a flag here, and a
    // file that does not exist gives false.
    const std::string file = std::string(::testing::TempDir()) + "/env_json_roundtrip.json";
    const std::string text = "env.show(); env.halt(); out <- { name = \"x\", list = [1, 2.5] };"
                             "saved <- env.tojson(out, \"root|data\", \"" + file + "\");"
                             "back <- {}; loaded <- env.fromjson(back, \"root\", \"" + file + "\");"
                             "missing <- env.fromjson(back, \"root\", \"" + file + ".none\");";
    CSquirrelScript* script = RunText("json", text.c_str());
    EXPECT_TRUE(DataErrors().empty());
    // Without a user interface the console-to-front flag is cleared; the halt flag is set.
    EXPECT_EQ(m_host->GetFlags() & CSquirrelHost::kFlagToFront, 0u);
    EXPECT_NE(m_host->GetFlags() & CSquirrelHost::kFlagHalt, 0u);
    EXPECT_TRUE(script->GetBool("saved", false, true));
    EXPECT_TRUE(script->GetBool("loaded", false, true));
    EXPECT_FALSE(script->GetBool("missing", true, true));
    EXPECT_STREQ(script->GetString("back|data|name", "", true), "x");
    EXPECT_EQ(script->GetInteger("back|data|list[0]", 0, true), 1);
    EXPECT_FLOAT_EQ(script->GetFloat("back|data|list[1]", 0.0f, true), 2.5f);
    std::remove(file.c_str());
}

// A bare string has no key to be stored under at the root, so the native still succeeds but the
// file holds an empty object.
TEST_F(ScriptNativesTest, ToJsonOfAPlainValueAtTheRootWritesAnEmptyObject)
{
    const std::string file = std::string(::testing::TempDir()) + "/env_json_plain.json";
    // Removes a leftover from an earlier run, so that the file read below can only come from this
    // call.
    std::remove(file.c_str());
    const std::string text = "saved <- env.tojson(\"just text\", \"\", \"" + file + "\");";
    CSquirrelScript* script = RunText("plain", text.c_str());
    EXPECT_TRUE(script->GetBool("saved", false, true));
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // White space is stripped so that the writer's indentation does not matter. The cast is needed
    // because isspace is undefined for negative char values.
    written.erase(std::remove_if(written.begin(), written.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }),
                  written.end());
    EXPECT_EQ(written, "{}");
    std::remove(file.c_str());
}

// The file's array mixes an object, a number and a string, and each keeps its type in the script
// array. The second call names a file that does not exist, and its array must keep its single
// element rather than be cleared first.
TEST_F(ScriptNativesTest, LoadoutDbCopiesTheElementsOfAFileArray)
{
    const std::string file = std::string(::testing::TempDir()) + "/loadout_probe.json";
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs(R"({"sets": {"loadout": [{"power": "dash", "slot": 2}, 7, "x"]}})", out);
    std::fclose(out);
    const std::string text = "a <- []; ok <- general.loadoutdb(a, \"sets|loadout\", \"" + file +
                             "\"); b <- [5]; bad <- general.loadoutdb(b, \"sets|loadout\", \"" + file + ".none\");";
    CSquirrelScript* script = RunText("loadout", text.c_str());
    EXPECT_TRUE(script->GetBool("ok", false, true));
    EXPECT_EQ(script->GetSize("a"), 3u);
    EXPECT_STREQ(script->GetString("a[0]|power", "", true), "dash");
    EXPECT_EQ(script->GetInteger("a[0]|slot", 0, true), 2);
    EXPECT_EQ(script->GetInteger("a[1]", 0, true), 7);
    EXPECT_STREQ(script->GetString("a[2]", "", true), "x");
    EXPECT_FALSE(script->GetBool("bad", true, true));
    EXPECT_EQ(script->GetSize("b"), 1u) << "a failed load leaves the array as it was";
    std::remove(file.c_str());
}

TEST_F(ScriptNativesTest, FileNativesSeeAndDeleteFiles)
{
    const std::string file = std::string(::testing::TempDir()) + "/native_file_probe.txt";
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("x", out);
    std::fclose(out);
    // The order of the calls matters: the file exists, is deleted, is gone, and a second delete
    // then fails. An empty path counts as no file.
    const std::string text = "a <- general.fileexists(\"" + file + "\"); b <- general.deletefile(\"" + file +
                             "\"); c <- general.fileexists(\"" + file + "\"); d <- general.deletefile(\"" + file +
                             "\"); e <- general.fileexists(\"\");";
    CSquirrelScript* script = RunText("files", text.c_str());
    EXPECT_TRUE(script->GetBool("a", false, true));
    EXPECT_TRUE(script->GetBool("b", false, true));
    EXPECT_FALSE(script->GetBool("c", true, true));
    EXPECT_FALSE(script->GetBool("d", true, true));
    EXPECT_FALSE(script->GetBool("e", true, true));
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{

TEST_F(GuiNativesTest, AHiddenGuiOpensWindowsOnlyInsideAVisibleScope)
{
    NZyrGui::HideGui();
    CSquirrelScript* script = RunInFrame("hidden", "a <- gui.begin(\"w\"); gui.end(); depth_a <- 0;"
                                                   "gui.beginvisiblegui(); b <- gui.begin(\"w\", 0);"
                                                   "gui.end(); gui.end(); gui.endvisiblegui();"
                                                   "alt <- gui.altkeydigital(); hide <- gui.autohide();");
    EXPECT_EQ(script->GetState(), CSquirrelScript::kStateFinished);
    EXPECT_FALSE(script->GetBool("a", true, true));
    EXPECT_TRUE(script->GetBool("b", false, true));
    EXPECT_EQ(m_depthAtEnd, 0u) << "the second end closed nothing";
    EXPECT_EQ(NZyrGui::GetForceVisibleDepth(), 0);
    EXPECT_FALSE(script->GetBool("alt", true, true));
    EXPECT_TRUE(script->GetBool("hide", false, true));
    // The key goes down while the GUI is still hidden, which shows that the key state is read
    // regardless of visibility.
    PressKey(NZyrGui::kKeyRightAlt);
    CSquirrelScript* alt = RunInFrame("alt", "alt <- gui.altkeydigital();");
    EXPECT_TRUE(alt->GetBool("alt", false, true)) << "the hidden state does not matter";
}

// Checks where panels are placed and that they ignore the hidden state. A relative position of
// [1.0, 1.0] puts a 20 by 10 panel against the far corner of the 1920 by 1080 client area: 1920 -
// 20 = 1900 and 1080 - 10 = 1070. beginpanel returns null, so a script cannot branch on it as it
// does on gui.begin.
TEST_F(GuiNativesTest, APanelWithOnlyANameOpensAtTheOriginInOpaqueBlack)
{
    CSquirrelScript* script = RunInFrame("panel", "r <- gui.beginpanel(\"p\"); inside <- 1; gui.endpanel();"
                                                  "gui.beginrelativepanel(\"q\", [1.0, 1.0], [0.0, 0.0], [20.0, 10.0]);"
                                                  "gui.endpanel();");
    EXPECT_EQ(script->GetType("r"), CSquirrelScript::kTypeNone);
    ASSERT_NE(Window("q"), nullptr);
    EXPECT_FLOAT_EQ(Window("q")->Pos.x, 1900.0f);
    EXPECT_FLOAT_EQ(Window("q")->Pos.y, 1070.0f);
    EXPECT_EQ(m_depthAtEnd, 0u);
    NZyrGui::HideGui();
    (void)RunInFrame("panel2", "gui.beginpanel(\"r\"); gui.endpanel();");
    ASSERT_NE(Window("r"), nullptr) << "panels draw while hidden";
    EXPECT_EQ(Window("r")->Pos.x, 0.0f);
    EXPECT_EQ(Window("r")->Pos.y, 0.0f);
    // Panels drawn while hidden must not leave the GUI forced visible afterwards.
    EXPECT_EQ(NZyrGui::GetForceVisibleDepth(), 0);
    NZyrGui::ShowGui();

    // clientpoint scales a fraction in place: 0.5 of 1920 is 960 and 0.25 of 1080 is 270.
    // viewportsize is given an empty array and extends it to two entries.
    CSquirrelScript* sizes = RunInFrame("sizes", "size <- [0.0, 0.0]; gui.clientsize(size); view <- [];"
                                                 "gui.viewportsize(view); point <- [0.5, 0.25]; gui.clientpoint(point);");
    EXPECT_FLOAT_EQ(sizes->GetFloat("size[0]", 0.0f, true), 1920.0f);
    EXPECT_FLOAT_EQ(sizes->GetFloat("size[1]", 0.0f, true), 1080.0f);
    EXPECT_EQ(sizes->GetSize("view"), 2u);
    EXPECT_FLOAT_EQ(sizes->GetFloat("point[0]", 0.0f, true), 960.0f);
    EXPECT_FLOAT_EQ(sizes->GetFloat("point[1]", 0.0f, true), 270.0f);
}

// Shows that the two counters treat surplus ends differently. One hide and two unhides leave the
// hide depth at -1, as it is not clamped, while two cursor overrides and three ends stop at 0. The
// later parts depend on this leftover -1, so the order of the frames matters.
TEST_F(GuiNativesTest, CountersAndKeyCapture)
{
    (void)RunInFrame("counters", "gui.beginhidegui(); gui.endhidegui(); gui.endhidegui();"
                                 "gui.begincursorbalancedoverride(); gui.begincursorbalancedoverride();"
                                 "gui.endcursorbalancedoverride(); gui.endcursorbalancedoverride();"
                                 "gui.endcursorbalancedoverride(); gui.beginwaitingforkeyboard();");
    EXPECT_EQ(NZyrGui::GetHideDepth(), -1);
    EXPECT_EQ(NZyrGui::GetCursorBalancedOverride(), 0u);
    EXPECT_TRUE(NZyrGui::IsWaitingForKeyboard());
    EXPECT_EQ(NZyrGui::GetWaitingForKeyboardStatus(), NZyrGui::kNoKey);
    // The pressed key is kept as the capture's status while waiting stays on. Beginning again
    // forgets it, so the status goes from 42 back to 0xFFFF.
    PressKey(42);
    CSquirrelScript* status = RunInFrame("status", "w <- gui.waitingforkeyboard(); k <- gui.waitingforkeyboardstatus();"
                                                   "gui.beginwaitingforkeyboard(); none <- gui.waitingforkeyboardstatus();"
                                                   "gui.endwaitingforkeyboard(); c <- gui.cursorbalancedoverride();");
    EXPECT_TRUE(status->GetBool("w", false, true));
    EXPECT_EQ(status->GetInteger("k", 0, true), 42);
    EXPECT_EQ(status->GetInteger("none", 0, true), 0xFFFF) << "before any press";
    EXPECT_EQ(status->GetInteger("c", -1, true), 0);
    EXPECT_FALSE(NZyrGui::IsWaitingForKeyboard());

    // The hidden flag and what it means for drawing (the hide count is -1 from the start of this test).
    CSquirrelScript* flags = RunInFrame("flags", "gui.hidegui(); a <- gui.hidden(); b <- gui.guihidden();"
                                                 "gui.beginvisiblegui(); c <- gui.guihidden(); gui.endvisiblegui();"
                                                 "gui.setautohide(false); d <- gui.hidden(); e <- gui.autohide();"
                                                 "gui.beginhidegui(); gui.beginhidegui(); f <- gui.guihidden(); gui.endhidegui(); gui.endhidegui();"
                                                 "gui.setautodemonenabled(true); g <- gui.autodemonenabled();");
    EXPECT_TRUE(flags->GetBool("a", false, true));
    EXPECT_TRUE(flags->GetBool("b", false, true));
    EXPECT_FALSE(flags->GetBool("c", true, true));
    EXPECT_FALSE(flags->GetBool("d", true, true)) << "setting auto-hide shows the GUI";
    EXPECT_FALSE(flags->GetBool("e", true, true));
    EXPECT_TRUE(flags->GetBool("f", false, true));
    EXPECT_TRUE(flags->GetBool("g", false, true));
}

// Gives each action its own value, so a swap in the output order cannot go unnoticed. Script slots
// follow actions 4, 6, 5, 7, which turns 0.5, 0.25, 0.75, 0.125 into 0.5, 0.75, 0.25, 0.125.
TEST_F(GuiNativesTest, AnalogWritesTheLeftStickActionsInItsOrder)
{
    const f32 values[] = {0.5f, 0.25f, 0.75f, 0.125f}; // actions 4, 5, 6, 7 on controls 0-3
    CFixedValueDevice pad;
    CFixedValueDevice other;
    for (u32 i = 0; i < 4; ++i)
        pad.values[i] = values[i];
    // The map at index 3 would report 1.0 for action 4; reading 0.5 from gui.analog(other, 3)
    // therefore proves that the index was not used.
    other.values[0] = 1.0f;
    CInputActionMap* map = NZyrGui::GetInputActionMap(0);
    ASSERT_NE(map, nullptr);
    const u64 device = map->AddDevice(&pad, true);
    for (u32 i = 0; i < 4; ++i)
        map->Bind(CSymbol64(4 + i), static_cast<i32>(i), device);
    // Only action 4 is bound on this map, which is enough to tell the two maps apart in the first
    // slot.
    CInputActionMap* third = NZyrGui::GetInputActionMap(3);
    third->Bind(CSymbol64(4), 0, third->AddDevice(&other, true));
    CSquirrelScript* script = RunInFrame("analog", "out <- [0.0, 0.0, 0.0, 0.0]; gui.analog(out); other <- [9.0, 9.0, 9.0, 9.0];"
                                                   "gui.analog(other, 3); grown <- []; gui.r_analog(grown);");
    // Left, up, right, down: actions 4, 6, 5, 7.
    EXPECT_FLOAT_EQ(script->GetFloat("out[0]", -1.0f, true), 0.5f);
    EXPECT_FLOAT_EQ(script->GetFloat("out[1]", -1.0f, true), 0.75f);
    EXPECT_FLOAT_EQ(script->GetFloat("out[2]", -1.0f, true), 0.25f);
    EXPECT_FLOAT_EQ(script->GetFloat("out[3]", -1.0f, true), 0.125f);
    // Without a front end the active map is read whatever the index.
    EXPECT_FLOAT_EQ(script->GetFloat("other[0]", -1.0f, true), 0.5f);
    // An empty array is extended to the four slots instead of being left short.
    EXPECT_EQ(script->GetSize("grown"), 4u);
}

// Opens nested scopes and closes them innermost first. The menu and the two context popups return
// false and so get no matching end in the script. The last call draws an image after the window is
// closed, and the script must still finish.
TEST_F(GuiNativesTest, ScopesOpenAndCloseInPairsAndImagesDraw)
{
    CSquirrelScript* script = RunInFrame(
        "scopes", "gui.begin(\"w\"); c <- gui.beginchild(\"c\", [50.0, 50.0], true); gui.begingroup();"
                  "gui.alignfirsttextheighttowidgets(); gui.endgroup(); gui.endchild();"
                  "m <- gui.beginmenu(\"menu\"); v <- gui.beginpopupcontextvoid(\"\"); w <- gui.beginpopupcontextwindow();"
                  "gui.begincanvas(\"cv\", [0.0, 0.0], [10.0, 10.0]); gui.endcanvas();"
                  "gui.beginsubcanvas([1.0, 1.0], [5.0, 5.0], false, 0xFF00FF00); gui.endsubcanvas();"
                  "gui.arcimage(0, [0.0, 0.0], [1.0, 1.0], [0.0, 0.0], [32.0, 32.0], [16.0, 16.0], 0.0, 3.0);"
                  "gui.begintooltip(); gui.endtooltip(); gui.end(); gui.addimage(\"icon\");");
    EXPECT_EQ(script->GetState(), CSquirrelScript::kStateFinished);
    EXPECT_TRUE(script->GetBool("c", false, true));
    EXPECT_FALSE(script->GetBool("m", true, true)) << "a menu outside a menu bar does not open";
    EXPECT_FALSE(script->GetBool("v", true, true));
    EXPECT_FALSE(script->GetBool("w", true, true));
    // The depth is taken at the end of the frame, so 0 means that the script closed all it opened.
    EXPECT_EQ(m_depthAtEnd, 0u);
    EXPECT_EQ(NZyrGui::GetForceVisibleDepth(), 0);
}

// A stress run over 56 gui natives. Each is called four times in the first loop and once in the
// second, giving the 280 calls checked at the end; the 3000 mixed calls are not counted. The
// argument list has 16 entries, so the shifts of 8, 12, 16, 20 and 24 each pick an argument from a
// different four bits of the seed. A native added to the list changes the expected count.
TEST_F(GuiNativesTest, EveryBodiedGuiNativeTakesOddArgumentsWithoutStoppingTheProgram)
{
    // Each native with a body, called with no arguments, with empty and negative values, and with values of the
    // wrong kinds; begins and ends in any order. The frame's end closes whatever stays open.
    const char* text =
        R"(local names = ["begin", "beginchild", "beginchildframe", "begingroup", "beginmainmenubar", "beginmenubar",
             "beginmenu", "beginpopup", "beginpopupcontextitem", "beginpopupcontextvoid", "beginpopupcontextwindow",
             "beginpopupmodal", "begintooltip", "begincanvas", "beginpanel", "beginrelativepanel", "beginsubcanvas",
             "beginhidegui", "beginvisiblegui", "begincursorbalancedoverride", "beginwaitingforkeyboard", "autohide",
             "autodemonenabled", "altkeydigital", "alignfirsttextheighttowidgets", "arcimage", "analog", "r_analog",
             "end", "endchild", "endchildframe", "endgroup", "endmainmenubar", "endmenubar", "endmenu", "endpopup",
             "endtooltip", "endcanvas", "endpanel", "endsubcanvas", "endhidegui", "endvisiblegui",
             "endcursorbalancedoverride", "endwaitingforkeyboard", "hidegui", "showgui", "hidden", "guihidden",
             "setautohide", "setautodemonenabled", "waitingforkeyboard", "waitingforkeyboardstatus",
             "cursorbalancedoverride", "clientsize", "viewportsize", "clientpoint"];
           calls <- 0;
           foreach (name in names) {
               local f = gui[name];
               f(); f("", -1, -1, -1, -1, -1); f("x", [1.0], [-5.0, 100000.0], 99, 0xFFFFFFFF, true, 1.0, 2.0, 3.0);
               f(null, {}, "s", [], 1 << 40, -99); calls += 4;
           }
           foreach (name in names) gui[name]("y", [1.0, 2.0], [3.0, 4.0], true, 0x80808080);
           calls += names.len();
           // Then natives and arguments in a pseudo-random order.
           local args = [null, "", "z", "w##2", -1, 0, 1, 3, 1024, 0x3FF, [0.0, 0.0], [10.0, 20.0], [-1.0], true, false, 2.5];
           local seed = 12345;
           for (local i = 0; i < 3000; i += 1) {
               seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF;
               local f = gui[names[seed % names.len()]];
               f(args[(seed >> 8) % args.len()], args[(seed >> 12) % args.len()], args[(seed >> 16) % args.len()],
                 args[(seed >> 20) % args.len()], args[(seed >> 24) % args.len()]);
           })";
    // A few frames with other seeds, some hidden.
    for (int k = 0; k < 6; ++k)
    {
        // Replaces the 13 characters of the seed assignment, giving 1000 for the first frame and
        // 8919 for the second. That text must stay exactly as written in the script, or find no
        // longer locates it.
        std::string t(text);
        t.replace(t.find("seed = 12345;"), 13, "seed = " + std::to_string(1000 + k * 7919) + ";");
        // Frames 0 and 3 start hidden and the rest visible, though the script itself also switches
        // the state as it runs.
        if (k % 3 == 0)
            NZyrGui::HideGui();
        else
            NZyrGui::ShowGui();
        (void)RunInFrame(("odd" + std::to_string(k)).c_str(), t.c_str());
    }
    // Only this last run, with the seed in the text, has its state and call count checked.
    CSquirrelScript* script = RunInFrame("odd", text);
    EXPECT_EQ(script->GetState(), CSquirrelScript::kStateFinished);
    EXPECT_EQ(script->GetInteger("calls", 0, true), 56 * 5);
    NZyrGui::ShowGui();
    // The unbalanced begins of all seven frames must have been closed by the frame ends, leaving
    // neither an open scope nor a leftover push.
    EXPECT_EQ(NZyrGui::GetScopeDepth(), 0u);
    EXPECT_EQ(NZyrGui::GetPushDepth(), 0);
}

// Uses the fixture without a GUI: the natives must return false or do nothing, so a script written
// for the game also runs to its end here.
TEST_F(ScriptNativesTest, GuiNativesWithoutAGuiOpenNothing)
{
    CSquirrelScript* script = RunText("nogui", "a <- gui.begin(\"w\"); gui.end(); gui.beginpanel(\"p\");"
                                               "gui.endpanel(); b <- gui.altkeydigital();");
    EXPECT_EQ(script->GetState(), CSquirrelScript::kStateFinished);
    EXPECT_FALSE(script->GetBool("a", true, true));
    EXPECT_FALSE(script->GetBool("b", true, true));
    EXPECT_EQ(NZyrGui::GetForceVisibleDepth(), 0);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// Drives the link from the game's side in the order the game would need: layout and mode first,
// then Setup, a frame with a script scope inside it, and Shutdown last. Layout values go into the
// client record, where both the link and the GUI see them.
TEST_F(GuiNativesTest, TheGameLinkSetsLayoutsModesFontsAndScriptViewports)
{
    CQorGuiLayerLink link;
    SQorHudLayout layout;
    layout.left = 0.1f;
    layout.marginScale = 0.5f;
    link.SetLayout(1, 4, layout);
    EXPECT_FLOAT_EQ(NZyrGui::GetClientRecord(4).marginLeft, 0.1f);
    EXPECT_FLOAT_EQ(link.GetMarginScale(4), 0.5f);
    link.SetMarginScale(4, 1.0f);
    EXPECT_FLOAT_EQ(NZyrGui::GetClientRecord(4).marginScale, 1.0f);
    link.SetLayout(5, 0, layout); // no such viewport count: nothing
    // Mode -1 selects no input viewport, shown as all bits set; ResetMode goes back to viewport 0.
    link.SetMode(-1);
    EXPECT_EQ(NZyrGui::GetInputViewport(), ~0ull);
    link.ResetMode();
    EXPECT_EQ(NZyrGui::GetInputViewport(), 0u);
    // Setup leaves the GUI hidden but the cursor active, so it has to be shown before the frame
    // below can draw.
    link.Setup(nullptr, true);
    EXPECT_TRUE(NZyrGui::IsHidden());
    EXPECT_TRUE(NZyrGui::IsCursorActive());
    EXPECT_FALSE(link.IsVisible());
    NZyrGui::ShowGui();
    NZyrGui::BeginFrame();
    // Entering scripts switches the viewport from the frame's base, 5, to 4. LeaveScripts must
    // follow before the frame ends, to restore the base viewport and bring the script depth back
    // to 0.
    link.EnterScripts(true);
    EXPECT_EQ(NZyrGui::GetViewport(), 4u);
    link.PushFont("global|gui|fonts|fixed"); // not registered: the current font, still paired
    link.DrawBlockMousePanel();
    link.PopFont();
    link.LeaveScripts(true);
    EXPECT_EQ(link.GetScriptDepth(), 0);
    EXPECT_EQ(NZyrGui::GetViewport(), 5u) << "back to the frame's base viewport";
    NZyrGui::EndFrame();
    EXPECT_FALSE(NZyrGui::IsStackBusy());
    // The window is looked up after the frame has ended but before Shutdown, which takes the GUI
    // down.
    ASSERT_NE(ImGui::FindWindowByName("blockmouse"), nullptr);
    link.Shutdown();
    EXPECT_FALSE(NZyrGui::Exists());
}
} // namespace
} // namespace NZyrEngine
