/*
 * Loads a test plug-in through CSysModule and checks its start, its exported function, its
 * shutdown and the path queries. Load hands the plug-in the address of an STestPluginRecord, and
 * the counters in it tell which entry points ran. The last argument of Load and Unload decides
 * whether the module is treated as a plug-in, which is started and stopped, or as a plain module.
 * Loaded modules belong to the process, so the fixture unloads what a failed test left behind.
 */
#include "os/sys_module.h"

#include "containers/testing/test_support.h"

#include <string>

using namespace NZyrEngine;

namespace
{
// The record that the test module's entry points fill.
struct STestPluginRecord
{
    // The module sees this struct through a bare pointer, so order and types must match the
    // module's own declaration. The failing-start test puts an ErrCode here to make the start
    // fail.
    int result;
    int mainCalls;
    int shutdownCalls;
};

constexpr const char* kModulePath = ZYR_TEST_MODULE_PATH;

class SysModuleTest : public CErrorDbTest
{
protected:
    // Unloads with false, so no shutdown entry point runs: the record it would count in was local
    // to a test body that has already ended. The loop stops once the module can no longer be found
    // by its path.
    void TearDown() override
    {
        // A failed test must not leave the module loaded for the next one.
        while (void* module = CSysModule::GetModuleHandle(kModulePath))
            CSysModule::Unload(module, false);
        CErrorDbTest::TearDown();
    }
};

TEST_F(SysModuleTest, APluginLoadsStartsAnswersAndUnloads)
{
    // The counters below mean something only if the module is not loaded yet.
    ASSERT_EQ(CSysModule::GetModuleHandle(kModulePath), nullptr);
    STestPluginRecord record{0, 0, 0};
    void* module = CSysModule::Load(kModulePath, &record, true);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(record.mainCalls, 1);
    EXPECT_EQ(CSysModule::GetModuleHandle(kModulePath), module);

    // The exported function receives the address of the value, so 21 gives 42.
    CModuleMethod twice(CSysModule::GetProcAddress(module, "ZyrTestModuleDouble"));
    ASSERT_TRUE(twice.IsValid());
    int value = 21;
    EXPECT_EQ(twice.Call(&value), 42);

    CSysModule::Unload(module, true);
    EXPECT_EQ(record.shutdownCalls, 1);
    EXPECT_EQ(CSysModule::GetModuleHandle(kModulePath), nullptr);
}

TEST_F(SysModuleTest, LoadingAnAlreadyLoadedModuleDoesNotStartItAgain)
{
    STestPluginRecord record{0, 0, 0};
    void* module = CSysModule::Load(kModulePath, &record, true);
    ASSERT_NE(module, nullptr);
    // The second Load gives the same handle and leaves mainCalls at 1.
    EXPECT_EQ(CSysModule::Load(kModulePath, &record, true), module);
    EXPECT_EQ(record.mainCalls, 1);
    // One Unload is enough after two Loads, so loading a module again adds nothing that has to be
    // balanced.
    CSysModule::Unload(module, true);
    EXPECT_EQ(CSysModule::GetModuleHandle(kModulePath), nullptr);
}

TEST_F(SysModuleTest, AModuleLoadedAsAPlainModuleIsNotStartedOrStopped)
{
    STestPluginRecord record{0, 0, 0};
    void* module = CSysModule::Load(kModulePath, &record, false);
    ASSERT_NE(module, nullptr);
    CSysModule::Unload(module, false);
    EXPECT_EQ(record.mainCalls, 0);
    EXPECT_EQ(record.shutdownCalls, 0);
}

TEST_F(SysModuleTest, AFailingPluginStartIsReleasedAndTheModuleStaysLoaded)
{
    // Raises a real record and lets the plug-in hand it back as the result of its start.
    ErrCode raised = ZYR_RAISE(kCodeError, "plug-in start failed");
    ASSERT_NE(Record(raised), nullptr);
    STestPluginRecord record{raised, 0, 0};
    void* module = CSysModule::Load(kModulePath, &record, true);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(record.mainCalls, 1);
    // Load has released the record itself, so nobody else may release it. The module stays loaded
    // and still has to be unloaded.
    EXPECT_EQ(Record(raised), nullptr);
    EXPECT_EQ(m_db->GetUsedCount(), 0u);
    CSysModule::Unload(module, true);
}

TEST_F(SysModuleTest, MissingModulesAndExportsGiveNull)
{
    EXPECT_EQ(CSysModule::Load("/nonexistent/zyr_missing_module.so", nullptr, true), nullptr);
    EXPECT_EQ(CSysModule::Load(nullptr, nullptr, true), nullptr);
    EXPECT_EQ(CSysModule::GetModuleHandle("zyr_missing_module.so"), nullptr);
    CSysModule::Unload(nullptr, true);
    // Loaded as a plain module, so the null record is not handed to a start function.
    void* module = CSysModule::Load(kModulePath, nullptr, false);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(CSysModule::GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(CSysModule::GetProcAddress(module, nullptr), nullptr);
    EXPECT_EQ(CSysModule::GetProcAddress(nullptr, "ZyrPluginMain"), nullptr);
    CSysModule::Unload(module, false);
}

TEST_F(SysModuleTest, CallingAMissingMethodRecordsAnError)
{
    CModuleMethod missing;
    EXPECT_FALSE(missing.IsValid());
    // A method without an address gives a recorded error from both forms of Call.
    EXPECT_TRUE(IsError(missing.Call(), kModuleMethodError));
    int value = 1;
    EXPECT_TRUE(IsError(missing.Call(&value), kModuleMethodError));
}

TEST(SysModuleNoDatabaseTest, CallingAMissingMethodWithoutADatabaseGivesMinusOne)
{
    // This test uses no fixture, so the thread has no error database and the error can only come
    // back as a fixed code.
    ASSERT_EQ(GetThreadErrorDb(), nullptr);
    EXPECT_EQ(CModuleMethod().Call(), kErrNoDatabase);
}

TEST_F(SysModuleTest, ModulePathsSplitIntoFolderAndName)
{
    void* module = CSysModule::Load(kModulePath, nullptr, false);
    ASSERT_NE(module, nullptr);
    const std::string full = kModulePath;
    const std::string::size_type slash = full.rfind('/');
    char folder[kSysPathCapacity];
    char name[kSysPathCapacity];
    // The result is the length of the folder text, which equals the position of the last slash:
    // "/a/b.so" has it at 2, and "/a" is 2 long.
    EXPECT_EQ(CSysModule::GetModuleDirectory(module, folder), static_cast<i64>(slash));
    EXPECT_EQ(std::string(folder), full.substr(0, slash));
    CSysModule::GetModuleFileName(module, name);
    EXPECT_EQ(std::string(name), full.substr(slash + 1));
    CSysModule::Unload(module, false);
}

TEST_F(SysModuleTest, TheExecutableNamesItsFolderAndFile)
{
    char folder[kSysPathCapacity];
    char file[kSysPathCapacity];
    char name[kSysPathCapacity];
    CSysModule::GetExecutableDirectory(folder);
    CSysModule::GetExecutableFileName(file);
    // A null module stands for the running program. The expected name is that of the test program,
    // so renaming the program breaks this check.
    CSysModule::GetModuleFileName(nullptr, name);
    EXPECT_EQ(std::string(name), "os_tests");
    EXPECT_EQ(std::string(file), std::string(folder) + "/os_tests");
    EXPECT_EQ(folder[0], '/');
}
} // namespace
