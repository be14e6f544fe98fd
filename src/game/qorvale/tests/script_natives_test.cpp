#include "containers/symbol64.h"
#include "game/qorvale/script_native_names.h"
#include "game/qorvale/script_natives.h"
#include "json/json.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace NZyrEngine
{
namespace
{
CSymbol64 Sym(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}

// The game's scripting start-up: heap, host, "init" loaded and queued on queue 0, the ten registrations, the
// game constants, one update.
class ScriptNativesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = new CSquirrelHost(ZYR_SCRIPT_DATA_DIR, 0);
        ASSERT_TRUE(m_host->LoadAndQueueScript("init", "init", 0));
        RegisterAllNatives(m_host);
        RegisterGuiFontSymbols(m_host);
        CSquirrelScript* global = m_host->GetGlobalScript();
        ASSERT_TRUE(global->SetConstInteger("kversion", 1792));
        ASSERT_TRUE(global->SetConstString("kversionid", "R"));
        ASSERT_TRUE(global->SetConstInteger("krecorderformat", 0x0F000803));
        m_host->Update(1.0f / 60.0f);
        m_init = m_host->FindScript(Sym("init"), true);
        ASSERT_NE(m_init, nullptr);
    }
    void TearDown() override
    {
        delete m_host;
        ShutdownSquirrelFastHeap();
    }
    std::vector<std::string> DataErrors()
    {
        std::vector<std::string> out;
        const CJson& log = m_host->GetMessageLog();
        for (u64 i = 0; i < log.GetCount("out"); ++i)
        {
            char path[64];
            std::snprintf(path, sizeof(path), "type[%llu]", static_cast<unsigned long long>(i));
            if (log.GetInt(path, -1) != CSquirrelScript::kLevelDataError)
                continue;
            std::snprintf(path, sizeof(path), "out[%llu]", static_cast<unsigned long long>(i));
            out.push_back(log.GetString(path, ""));
        }
        return out;
    }

    CSquirrelHost* m_host = nullptr;
    CSquirrelScript* m_init = nullptr;
};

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

TEST_F(ScriptNativesTest, NameTablesHoldNoNameTwice)
{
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
    for (const char* path : {"global|general|calculatesymbol", "global|math|blend_2ex", "global|gui|draw_seq_cache",
                             "global|synthetic|set_packetloss_recv"})
        EXPECT_EQ(m_init->GetType(path), CSquirrelScript::kTypeNativeClosure) << path;
}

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

TEST_F(ScriptNativesTest, ProfilingMarksAndVersionBodies)
{
    EXPECT_EQ(m_init->GetType("endprofile_result"), CSquirrelScript::kTypeNone);
    EXPECT_EQ(m_init->GetType("beginprofile_result"), CSquirrelScript::kTypeNone);
    EXPECT_STREQ(m_init->GetString("version", "", true), "x110");
}

TEST_F(ScriptNativesTest, NativesWithoutBodiesReportOncePerHostAndReturnNull)
{
    const char* text = "a <- general.calculatesymbol(\"x\"); general.calculatesymbol(\"y\"); math.blend_2ex(1, 2, 3);";
    ASSERT_TRUE(m_host->LoadScriptFromBuffer("user", text, std::strlen(text), 1));
    ASSERT_TRUE(m_host->QueueScript(Sym("user")));
    ASSERT_TRUE(m_host->QueueScript(Sym("user")));
    m_host->Update(1.0f / 60.0f);
    CSquirrelScript* user = m_host->FindScript(Sym("user"), true);
    EXPECT_EQ(user->GetState(), CSquirrelScript::kStateFinished);
    EXPECT_EQ(user->GetType("a"), CSquirrelScript::kTypeNone);
    const std::vector<std::string> errors = DataErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "general.calculatesymbol: not available");
    EXPECT_EQ(errors[1], "math.blend_2ex: not available");
}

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
    EXPECT_EQ(later->GetInteger("peer", 0, true), 4294967295);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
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
const char* NameOf(u64 symbol)
{
    const auto found = g_names.find(symbol);
    return found != g_names.end() ? found->second.c_str() : nullptr;
}

TEST_F(ScriptNativesTest, AddToAttWritesKeyedAndNamedEntries)
{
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
