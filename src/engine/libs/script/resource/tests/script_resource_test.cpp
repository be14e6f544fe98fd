/*
 * Drives CScriptResource and CScriptInstance with small compiled graph modules and checks what
 * those modules saw. The fixture installs the factory, the built-in nodes and a test environment;
 * a test then loads a resource directly, or writes an asset file and goes through an instance.
 * Each module keeps a call log, which Calls reads and Reset clears while pointing the module's
 * probe at the instance's state word. The log lives inside the module, so it has to be read before
 * the module is unloaded.
 */
#include "containers/logging.h"
#include "numerics/random.h"
#include "os/frame_clock.h"
#include "os/sys_module.h"
#include "resource/tests/resource_test_support.h"
#include "script/builtin_nodes.h"
#include "script/resource/script_instance.h"
#include "script/resource/script_resource.h"
#include "script/script_registry.h"
#include "script/tests/script_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The values double as file names: 0xAB loads 00000000000000ab.so from the executable's directory,
// so the built modules must carry the same digits.
constexpr CSymbol64 kFullModule{0xAB};
constexpr CSymbol64 kNoExportModule{0xAC};
constexpr CSymbol64 kPartialModule{0xAD};

using CallsFn = const char* (*)();
using ResetFn = void (*)(const u32*);

class ScriptResourceTest : public CResourceTest
{
protected:
    void SetUp() override
    {
        CResourceTest::SetUp();
        // The install creates the script registries, so it comes before the built-in nodes are
        // registered.
        ASSERT_TRUE(InstallScriptResourceFactory());
        ASSERT_TRUE(RegisterBuiltInScriptNodes());
        // A fixed seed lets the activation test work out the graph's seed for itself.
        environment.random.Seed(77);
        environment.Install();
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp, with the base fixture last.
        environment.Remove();
        RemoveScriptResourceFactory();
        CResourceTest::TearDown();
    }

    // Writes the loose file of a script asset (its bytes are never read).
    void WriteScriptAsset(CSymbol64 asset)
    {
        WriteAsset(kAssetVariantPrimary, CScriptResource::GetFileTypeOf(kAssetVariantPrimary), kScriptResourceVersion,
                   asset, "graph");
    }
    // The module's call log since the last reset, the reset pointing its state probe at instance.
    static std::string Calls(const CScriptResource* resource)
    {
        // Needs a loaded module. The returned text belongs to the module's own string; the
        // conversion to std::string copies it, so the result outlives a later Reset or unload.
        auto calls = reinterpret_cast<CallsFn>(CSysModule::GetProcAddress(resource->GetModule(), "script_test_calls"));
        return calls != nullptr ? calls() : "<no module>";
    }
    static void Reset(const CScriptResource* resource, const CScriptInstance* instance)
    {
        // With a null instance the module logs "?" in place of the state. A failing assertion here
        // leaves only this helper, and the calling test goes on.
        auto reset = reinterpret_cast<ResetFn>(CSysModule::GetProcAddress(resource->GetModule(), "script_test_reset"));
        ASSERT_NE(reset, nullptr);
        reset(instance != nullptr ? instance->GetStateAddress() : nullptr);
    }
    void SetGameSeconds(f64 seconds) { environment.SetGameSeconds(seconds); }

    CScriptTestEnvironment environment;
    // Refers into environment, so it must be declared after it: members are initialised in order
    // of declaration.
    CClock& clock = environment.clock;
};
} // namespace

TEST(ScriptModulePath, TheAssetSymbolBecomesSixteenLowerCaseHexDigits)
{
    char path[kScriptModulePathCapacity];
    // Two significant digits are padded with fourteen zeros; the second value below fills all
    // sixteen and needs none.
    ASSERT_TRUE(BuildScriptModulePath(path, "/Opt/Game", 0xAB));
    EXPECT_STREQ(path, "/Opt/Game/00000000000000ab.so");
    ASSERT_TRUE(BuildScriptModulePath(path, "/g", 0xFEDCBA9876543210ull));
    EXPECT_STREQ(path, "/g/fedcba9876543210.so");
    // 491 characters of directory + "/" + 19 = 511 fit; one more does not, and nothing is cut short.
    const std::string fits(491, 'd');
    EXPECT_TRUE(BuildScriptModulePath(path, fits.c_str(), 1));
    const std::string tooLong(492, 'd');
    EXPECT_FALSE(BuildScriptModulePath(path, tooLong.c_str(), 1));
    // The buffer held the path of the call that fitted; a failure empties it, so no stale path can
    // be loaded by mistake.
    EXPECT_STREQ(path, "");
}

TEST_F(ScriptResourceTest, TheClassDescribesItsAssets)
{
    CScriptResource resource;
    EXPECT_EQ(resource.GetVersion(), 0xB0A7B477u);
    EXPECT_EQ(resource.GetFileType(kAssetVariantPrimary), MakeAssetTypeSymbol(CScriptResource::kTypeSymbol, 0));
    // The class declares only the primary variant in its asset mask, so the GPU variant has no
    // file type.
    EXPECT_TRUE(resource.GetFileType(kAssetVariantGpu).IsEmpty());
}

TEST_F(ScriptResourceTest, AModuleGetsTheProgramsLookupsInAClearedTable)
{
    CScriptResource resource;
    // No loader is involved here, so the symbol that names the module file is set by hand before
    // Load.
    resource.SetAssetSymbol(kFullModule);
    CMemStream streams[kAssetVariantCount];
    ASSERT_EQ(resource.Load(streams), kOk);
    ASSERT_NE(resource.GetModule(), nullptr);
    // The first 1 says that the four program entries were set when setup ran, the second that the
    // module entries it checks were null. Nothing resets the log before this, so setup must have
    // run exactly once since the module was loaded.
    EXPECT_EQ(Calls(&resource), "setup 1 1;");
    const SScriptBindings& table = resource.GetBindings();
    EXPECT_EQ(table.findNode, &FindScriptNodeExecutor);
    EXPECT_EQ(table.findExpression, &FindScriptExpression);
    EXPECT_EQ(table.inspectPin, &InspectScriptNodePin);
    EXPECT_EQ(table.emptyHook, &ScriptEmptyHook);
    EXPECT_NE(table.onStart, nullptr);
    resource.Unload();
    EXPECT_EQ(resource.GetModule(), nullptr);
}

TEST_F(ScriptResourceTest, AModuleWithoutTheExportFailsAndStaysLoadedUntilUnload)
{
    CScriptResource resource;
    resource.SetAssetSymbol(kNoExportModule);
    CMemStream streams[kAssetVariantCount];
    EXPECT_TRUE(IsError(resource.Load(streams), kCodeError, "Failed to find script bindings setup"));
    ASSERT_NE(resource.GetModule(), nullptr);
    // Another export still resolves, which shows that the handle kept after the failure is live.
    EXPECT_NE(CSysModule::GetProcAddress(resource.GetModule(), "script_test_calls"), nullptr);
    resource.Unload();
    EXPECT_EQ(resource.GetModule(), nullptr);
}

TEST_F(ScriptResourceTest, AMissingModuleOrAPathThatDoesNotFitFails)
{
    CScriptResource missing;
    missing.SetAssetSymbol(CSymbol64(0x1234));
    CMemStream streams[kAssetVariantCount];
    EXPECT_TRUE(IsError(missing.Load(streams), kCodeError, "Failed to find script bindings setup"));
    EXPECT_EQ(missing.GetModule(), nullptr);

    char directory[kSysPathCapacity];
    CSysModule::GetExecutableDirectory(directory);
    // A directory whose path does not fit the buffer is not cut short into another file's path.
    std::string longDirectory = std::string(directory) + "/" + std::string(500, 'x') + "/..";
    CScriptResource tooLong;
    tooLong.SetAssetSymbol(kFullModule);
    // Even with an empty executable directory the path would need 504 + 20 = 524 characters, more
    // than the 511 that fit, so no module is loaded although kFullModule exists.
    EXPECT_TRUE(IsError(tooLong.LoadFrom(longDirectory.c_str()), kCodeError, "Failed to find script bindings"));
    EXPECT_EQ(tooLong.GetModule(), nullptr);
}

// A module bound once and then replaced by a load that fails, or unloaded, leaves no entry pointing into it.
TEST_F(ScriptResourceTest, AFailedReloadOrAnUnloadLeavesNoEntryOfTheOldModule)
{
    char directory[kSysPathCapacity];
    CSysModule::GetExecutableDirectory(directory);
    // The null entry stands for a plain Unload, the string for a LoadFrom that finds no module.
    const char* reloads[] = {"/nonexistent-zyr-module-folder", nullptr};
    for (const char* reload : reloads)
    {
        SCOPED_TRACE(reload != nullptr ? reload : "unload");
        CScriptResource resource;
        resource.SetAssetSymbol(kFullModule);
        ASSERT_EQ(resource.LoadFrom(directory), kOk);
        // Proves that the entry was bound, so that the null checks further down show a real
        // clearing.
        ASSERT_NE(resource.GetBindings().onUpdate, nullptr);
        if (reload != nullptr)
            EXPECT_TRUE(IsError(resource.LoadFrom(reload), kCodeError, "Failed to find script bindings setup"));
        else
            resource.Unload();
        EXPECT_EQ(resource.GetModule(), nullptr);
        const SScriptBindings& table = resource.GetBindings();
        EXPECT_EQ(table.onStart, nullptr);
        EXPECT_EQ(table.onUpdate, nullptr);
        EXPECT_EQ(table.onDeactivate, nullptr);
        EXPECT_EQ(table.postEvent, nullptr);
        EXPECT_EQ(table.queryCount, nullptr);
    }
}

TEST_F(ScriptResourceTest, AnInstanceStartsActivatesUpdatesAndStopsItsGraph)
{
    WriteScriptAsset(kFullModule);
    CScriptInstance instance;
    EXPECT_EQ(instance.GetContext()->asset, CSymbol64::kEmpty);
    EXPECT_EQ(instance.GetContext()->reserved512[1], 512u);
    ASSERT_EQ(instance.Load(kFullModule, 1), kOk);
    ASSERT_NE(instance.Get(), nullptr);
    // Drops the "setup" line and sets the probe before Activate, so the log begins at "start" and
    // shows state numbers.
    Reset(instance.Get(), &instance);

    SetGameSeconds(3.0);
    clock.step = 16000;
    ASSERT_EQ(instance.Activate(), kOk);
    // "start 1" means that the seed argument equalled the context's and the context's allocation
    // worked. The last number of each other line is the state during that call: 1, 2, then 3;
    // "signal 1" confirms the empty symbol. State 5 follows only after OnActivateEnd.
    EXPECT_EQ(Calls(instance.Get()), "start 1;begin 1;signal 1 2;end 3;");
    EXPECT_EQ(instance.GetState(), kScriptInstanceActive);
    EXPECT_TRUE(instance.IsActivated());
    const SScriptContext* context = instance.GetContext();
    EXPECT_EQ(context->asset, kFullModule.Value());
    // 3.0 seconds become 3000000, so the context counts time in microseconds.
    EXPECT_EQ(context->startTime, 3000000u);
    EXPECT_EQ(context->frameStep, 16000u);
    // Holds only while nothing else draws from the environment's generator between SetUp and
    // Activate.
    EXPECT_EQ(context->seed, CRandom(77).NextU32());
    // The module's QueryCount answers 4 for "events"; that many slots are reserved and none is
    // filled.
    EXPECT_EQ(instance.GetEventSlots().iallocated, 4u);
    EXPECT_EQ(instance.GetEventSlots().Count(), 0u);
    EXPECT_EQ(instance.CountActiveNodes(), 2u) << "ids 5, -1 and 7";

    // The print node logs in its first call and finishes; the delay waits half a second of game time.
    Reset(instance.Get(), &instance);
    instance.Update();
    // Record 2 returned 0, so the module set its id to -1; that leaves only the delay in record 0
    // to be counted.
    EXPECT_EQ(Calls(instance.Get()), "update done2;");
    EXPECT_EQ(CapturedLines(), std::vector<std::string>{"[DEBUGPRINT] hp 7"});
    EXPECT_EQ(instance.CountActiveNodes(), 1u);
    // The 0.5 s delay began at 3.0, so it is still pending at 3.25 and finishes at 3.5.
    SetGameSeconds(3.25);
    instance.Update();
    EXPECT_EQ(context->now, 3250000u);
    EXPECT_EQ(instance.CountActiveNodes(), 1u);
    SetGameSeconds(3.5);
    instance.Update();
    EXPECT_EQ(instance.CountActiveNodes(), 0u);

    Reset(instance.Get(), &instance);
    instance.SendEvent(ZYR_SYM("hit").Value(), CSymbol64::kEmpty, CSymbol64::kEmpty, 0xFFFF, CSymbol64::kEmpty,
                       ~0ull);
    instance.SetReal(ZYR_SYM("speed").Value(), 2.5f);
    instance.SetString(ZYR_SYM("speed").Value(), "fast");
    instance.SetSymbol(ZYR_SYM("speed").Value(), ZYR_SYM("red").Value());
    ASSERT_EQ(instance.Deactivate(), kOk);
    // Event: the name matched, 0xFFFF prints as 65535 and the third symbol was empty. The 0 after
    // "deactivate" shows that the state is reset before OnDeactivate runs.
    EXPECT_EQ(Calls(instance.Get()),
              "event 1 65535 1;parm 1 real 2.500000;parm 1 string fast;parm 1 symbol 1;deactivate 0;");
    EXPECT_FALSE(instance.IsActivated());
    EXPECT_EQ(instance.GetState(), kScriptInstanceIdle);
    EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
}

TEST_F(ScriptResourceTest, EntriesThatAModuleLeavesUnsetAreSkipped)
{
    WriteScriptAsset(kPartialModule);
    CScriptInstance instance;
    ASSERT_EQ(instance.LoadAndActivate(kPartialModule), kOk);
    // The module has no OnActivateBegin, yet activation runs through to its last state.
    EXPECT_EQ(instance.GetState(), kScriptInstanceActive);
    EXPECT_EQ(instance.GetEventSlots().iallocated, 0u) << "no QueryCount: no event slots";
    EXPECT_EQ(instance.CountActiveNodes(), 0u) << "no GetNodeCount counts 0";
    Reset(instance.Get(), &instance);
    // Must return without a call, since this module leaves SetParameter null.
    instance.SetReal(ZYR_SYM("speed").Value(), 1.0f);
    instance.Update();
    EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
    // The delay node logs nothing, so the single line comes from the print node's first execution
    // in Update.
    EXPECT_EQ(CapturedLines().size(), 1u) << "the print node still ran";
}

TEST_F(ScriptResourceTest, AnInstanceOfAModuleWithoutTheExportFailsToLoad)
{
    WriteScriptAsset(kNoExportModule);
    CScriptInstance instance;
    // The resource loader turns the module's failure into its own error.
    EXPECT_TRUE(IsError(instance.LoadAndActivate(kNoExportModule), kCodeError, "Unable to create resource"));
    EXPECT_FALSE(instance.IsLoaded());
    // A completed activation would have left state 5; the failed load ends the call before the
    // graph starts.
    EXPECT_EQ(instance.GetState(), kScriptInstanceIdle);
}
