/*
 * Tests the process-wide services of CSysOs, and CSysUuid, against the real environment, child
 * processes, call stack and processor mask. Startup reads the environment and stores values such
 * as the temporary folder, which later calls use, so tests that need another folder set the
 * variable and start up again. Startup and Shutdown come in pairs to balance the timer requests.
 * The scope class and the affinity test restore what they change, since the tests share one
 * process.
 */
#include "os/sys_os.h"
#include "os/sys_uuid.h"
#include "os/task_kernel.h"

#include "containers/date_time.h"
#include "containers/testing/test_support.h"
#include "containers/text.h"

#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
std::vector<std::string> SplitLines(const std::string& text)
{
    // A line break at the end of the text adds no empty line, so the number of lines equals the
    // number of stack frames printed.
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Sets an environment variable for the life of the scope and restores the old value.
class CEnvironmentScope
{
public:
    // A null value removes the variable for the life of the scope.
    CEnvironmentScope(const char* name, const char* value) : m_name(name)
    {
        const char* old = std::getenv(name);
        m_hadValue = old != nullptr;
        // The old value is copied before the variable changes, because the pointer from getenv may
        // no longer be valid after setenv or unsetenv.
        if (m_hadValue)
            m_old = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~CEnvironmentScope()
    {
        if (m_hadValue)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    // Tells a variable that was not set from one that was set to an empty text.
    bool m_hadValue = false;
};

// Stores the process-wide values with the given temporary folder and balances the timer request.
void RestartWithTemp(const std::string& folder)
{
    // The variable is needed only while Startup reads it. The stored folder remains after this
    // function has returned and after Shutdown, and later calls rely on that.
    CEnvironmentScope temp("TEMP", folder.c_str());
    CSysOs::Startup();
    CSysOs::Shutdown();
}
} // namespace

// Writes the call stack as seen from a function whose name the test looks for.
extern "C" __attribute__((noinline, visibility("default"))) void ZyrCallStackProbe(char (&out)[kCallStackTextCapacity],
                                                                                   u32 skip, u32 maximum)
{
    CSysOs::GetCallStackText(out, skip, maximum, "\n");
    // The empty statement keeps the call above from becoming a tail call, which would take this
    // function's frame off the stack before the text is captured.
    asm volatile("" ::: "memory");
}

namespace
{
TEST(SysOsTest, FindProjectRootWalksUpToAMarkerFolder)
{
    // Removes the fallback variable, so a setting on the machine cannot change the "." cases.
    CScopedEnvironment projectDir("ZYR_PROJECT_DIR", nullptr);
    struct SCase
    {
        const char* executableDirectory;
        const char* root;
    };
    // A name ending in win7 gives the folder two levels up, so "/p/q/mywin7/bin" gives "/p", while
    // a build or _build folder gives its own parent. Letter case counts and the match must be at
    // the end of the name, so Win7 and dev.win7x are passed over.
    const SCase cases[] = {
        {"/x/dev/_build/win7/release/bin", "/x/dev"},
        {"/x/dev/_build/win10/debug/bin/", "/x/dev"},
        {"/x/dev/_build/tools/release/bin", "/x/dev"},
        {"/x/dev/_build/win32/bin", "/x/dev"},
        {"/p/q/mywin7/bin", "/p"},
        {"C:\\dev\\_build\\win7\\release\\bin", "C:/dev"},
        {"/home/u/repo/build/helper_os/bin", "/home/u/repo"},
        {"/home/u/repo/build", "/home/u/repo"},
        {"/home/u/project/other/bin", "."},
        {"/p/q/Win7/bin", "."},
        {"/p/q/dev.win7x/bin", "."},
        {"win7/bin", "."},
        {"", "."},
    };
    for (const SCase& c : cases)
    {
        char root[kSysPathCapacity];
        CSysOs::FindProjectRoot(c.executableDirectory, root);
        EXPECT_STREQ(root, c.root) << c.executableDirectory;
    }
}

// Without a marker folder on the way the root is the folder named by ZYR_PROJECT_DIR, then "."; a marker folder
// wins over the variable.
TEST(SysOsTest, FindProjectRootFallsBackToTheProjectDirectoryVariable)
{
    CScopedEnvironment projectDir("ZYR_PROJECT_DIR", nullptr);
    const std::string longVariable = "/src/" + std::string(600, 'q');
    struct SCase
    {
        const char* variable;
        const char* executableDirectory;
        const char* root;
    };
    // An empty variable is treated like an unset one. An empty program folder has no marker
    // either, so the variable decides there too.
    const SCase cases[] = {
        {"/src/qorvale", "/elsewhere/out/bin", "/src/qorvale"},
        {"/src/qorvale", "", "/src/qorvale"},
        {"/src/qorvale", "/x/dev/build/bin", "/x/dev"},
        {"/src/qorvale", "/x/dev/_build/win7/release/bin", "/x/dev"},
        {"", "/elsewhere/out/bin", "."},
        {nullptr, "/elsewhere/out/bin", "."},
        // Too long for a path: not cut to its first 511 characters, which name another folder.
        {longVariable.c_str(), "/elsewhere/out/bin", "."},
    };
    for (const SCase& c : cases)
    {
        projectDir.Set(c.variable);
        char root[kSysPathCapacity];
        CSysOs::FindProjectRoot(c.executableDirectory, root);
        EXPECT_STREQ(root, c.root) << (c.variable != nullptr ? c.variable : "(unset)") << " " << c.executableDirectory;
    }
}

TEST(SysOsTest, StartupFindsTheRepositoryAsTheRootOfATestProgram)
{
    // Compares with the count found at the start, so requests held elsewhere in the process do not
    // disturb the check.
    const u32 requests = GetTimerResolutionRequests();
    CSysOs::Startup();
    EXPECT_EQ(GetTimerResolutionRequests(), requests + 1);
    const std::string root = CSysOs::GetProjectRoot();
    CSysOs::Shutdown();
    EXPECT_EQ(GetTimerResolutionRequests(), requests);
    // A root of "." would mean that neither a marker folder nor the variable was found. The two
    // paths below then show that the root is the repository and not some other folder.
    ASSERT_NE(root, ".");
    EXPECT_TRUE(CSysFile::Exists((root + "/CMakeLists.txt").c_str())) << root;
    EXPECT_TRUE(CSysFile::IsDirectory((root + "/src/engine/libs/os").c_str())) << root;
}

TEST(SysOsTest, TheTemporaryFolderComesFromTempThenTmpdir)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    char stored[kSysPathCapacity];
    char resolved[PATH_MAX];
    // The stored folder is the resolved path, without symbolic links or a slash at the end, so the
    // expected value needs the same treatment.
    ASSERT_NE(::realpath(folder.Path().c_str(), resolved), nullptr);

    RestartWithTemp(folder.Path() + "/");
    CSysOs::GetTempFolder(stored);
    EXPECT_STREQ(stored, resolved);

    {
        // TMPDIR gets its turn when TEMP is not set. Both scopes have to be alive while Startup
        // reads the variables.
        CEnvironmentScope noTemp("TEMP", nullptr);
        CEnvironmentScope tmpdir("TMPDIR", folder.Path().c_str());
        CSysOs::Startup();
        CSysOs::Shutdown();
        CSysOs::GetTempFolder(stored);
        EXPECT_STREQ(stored, resolved);
    }
}

TEST(SysOsTest, EnvironmentQueries)
{
    char value[kSysPathCapacity];
    {
        CEnvironmentScope set("ZYR_OS_TEST_VALUE", "some value");
        CSysOs::GetEnvironmentVariable("ZYR_OS_TEST_VALUE", value);
        EXPECT_STREQ(value, "some value");
    }
    // The scope has ended and the variable is gone, so the query must replace the old text in
    // value with an empty one.
    CSysOs::GetEnvironmentVariable("ZYR_OS_TEST_VALUE", value);
    EXPECT_STREQ(value, "");
    {
        const std::string longValue(700, 'v');
        CEnvironmentScope set("ZYR_OS_TEST_VALUE", longValue.c_str());
        CSysOs::GetEnvironmentVariable("ZYR_OS_TEST_VALUE", value);
        // A plain value is cut to what the buffer holds, unlike the folder names further down.
        EXPECT_EQ(std::string(value), longValue.substr(0, 511));
    }
    {
        CEnvironmentScope data("XDG_DATA_HOME", nullptr);
        CEnvironmentScope home("HOME", "/home/someone");
        CSysOs::GetLocalAppDataFolder(value);
        EXPECT_STREQ(value, "/home/someone/.local/share");
    }
    {
        // Folder names too long for a path are not cut to their first 511 characters, which name another folder.
        const std::string deep = "/data/" + std::string(600, 'd');
        // This home folder has 506 characters and would fit alone. Adding "/.local/share" makes
        // 519, which is more than 511, so the result is empty and not a shortened path.
        const std::string home = "/home/" + std::string(500, 'h');
        const struct
        {
            const char* data;
            const char* home;
            const char* folder;
        } cases[] = {
            {"/data/app", "/home/someone", "/data/app"},
            {deep.c_str(), "/home/someone", "/home/someone/.local/share"},
            {nullptr, home.c_str(), ""},
            {deep.c_str(), home.c_str(), ""},
        };
        for (const auto& c : cases)
        {
            CEnvironmentScope data("XDG_DATA_HOME", c.data);
            CEnvironmentScope homeScope("HOME", c.home);
            CSysOs::GetLocalAppDataFolder(value);
            EXPECT_STREQ(value, c.folder) << (c.data != nullptr ? c.data : "(unset)") << " " << c.home;
        }
    }
    u64 id = 0;
    // The identifier comes back both as the result and through the pointer.
    EXPECT_EQ(CSysOs::GetProcessId(&id), static_cast<u64>(::getpid()));
    EXPECT_EQ(id, static_cast<u64>(::getpid()));
    EXPECT_GE(CSysOs::GetProcessorCount(), 1u);
}

TEST(SysOsTest, CallStackTextNamesTheCallerAndNumbersFramesFromTheSkip)
{
    CSysOs::InitDebugSymbols();
    char text[kCallStackTextCapacity];
    ZyrCallStackProbe(text, 0, 100);
    const std::vector<std::string> all = SplitLines(text);
    // Frames below the probe (the capture itself, and a sanitizer's interceptor) come first.
    u32 probe = 0;
    while (probe < all.size() && all[probe].find("ZyrCallStackProbe") == std::string::npos)
        ++probe;
    ASSERT_LT(probe, all.size()) << text;
    // rfind with position 0 tests whether the line starts with the text. The number in front of
    // the name is the frame's index.
    EXPECT_EQ(all[probe].rfind(std::to_string(probe) + ": ZyrCallStackProbe - 0x", 0), 0u) << all[probe];

    // Skipping the frames before the probe makes it the first line, and numbering starts at 0
    // again. The call comes from the same function, so the frames below it are the same and the
    // line count shrinks by exactly probe.
    ZyrCallStackProbe(text, probe, 100);
    const std::vector<std::string> skipped = SplitLines(text);
    ASSERT_EQ(skipped.size(), all.size() - probe);
    EXPECT_EQ(skipped[0].rfind("0: ZyrCallStackProbe - 0x", 0), 0u) << skipped[0];
    for (u64 i = 0; i < skipped.size(); ++i)
    {
        const bool numbered = skipped[i].rfind(std::to_string(i) + ": ", 0) == 0;
        // A frame without a symbol has a line of another form with no number, so both forms are
        // accepted.
        const bool failed = skipped[i].rfind("Failed to get symbol for address 0x", 0) == 0;
        EXPECT_TRUE(numbered || failed) << skipped[i];
    }

    // The maximum counts from the top of the stack and includes the skipped frames: 3 - 1 leaves 2
    // lines, and 8 - 8 further down leaves none.
    ZyrCallStackProbe(text, 1, 3);
    EXPECT_EQ(SplitLines(text).size(), 2u);
    ZyrCallStackProbe(text, 100, 100);
    EXPECT_STREQ(text, "");
    ZyrCallStackProbe(text, 8, 8);
    EXPECT_STREQ(text, "");
}

TEST(SysOsTest, CallStackTextStaysWithinItsBuffer)
{
    char text[kCallStackTextCapacity];
    // Recurses 60 levels so that the stack text is longer than the buffer.
    struct SRecurse
    {
        static void Down(int depth, char (&out)[kCallStackTextCapacity])
        {
            if (depth == 0)
                ZyrCallStackProbe(out, 0, 100);
            else
                Down(depth - 1, out);
            // Keeps the recursion from being turned into a loop, which would leave too few frames
            // to fill the buffer.
            asm volatile("" ::: "memory");
        }
    };
    SRecurse::Down(60, text);
    // The text fills the buffer up to its last character, which is kept for the terminator.
    EXPECT_EQ(StrLengthN(text, sizeof(text)), kCallStackTextCapacity - 1);
}

TEST(SysOsTest, RunProcessReportsStartAndExitCode)
{
    // With true as the last argument the call waits and reports whether the exit code was 0. With
    // false it reports whether the program started, so the same "exit 3" gives false and then
    // true.
    EXPECT_TRUE(CSysOs::RunProcess("/bin/sh", "sh -c \"exit 0\"", true));
    EXPECT_FALSE(CSysOs::RunProcess("/bin/sh", "sh -c \"exit 3\"", true));
    EXPECT_TRUE(CSysOs::RunProcess("/bin/sh", "sh -c \"exit 3\"", false));
    EXPECT_TRUE(CSysOs::RunProcess("/bin/true", "", true));
    // Without a program path the first word of the command line names the program, here found
    // through the search path. With an empty line as well there is nothing to start.
    EXPECT_TRUE(CSysOs::RunProcess(nullptr, "true", true));
    EXPECT_FALSE(CSysOs::RunProcess("/nonexistent/program", "", false));
    EXPECT_FALSE(CSysOs::RunProcess(nullptr, "", false));
}

TEST(SysOsTest, RunProcessPassesQuotedArgumentsWhole)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string target = folder / "two words.txt";
    // The line reads sh -c "echo ok > \"$0\"" followed by the quoted target. The escaped quotes
    // stay inside the script argument, and sh takes the word after the script as $0. If the target
    // were split at its space, the output would go to another file.
    const std::string line = "sh -c \"echo ok > \\\"$0\\\"\" \"" + target + "\"";
    EXPECT_TRUE(CSysOs::RunProcess("/bin/sh", line.c_str(), true)) << line;
    EXPECT_EQ(ReadAll(target), "ok\n");
}

// The error database of the base class lets the tests look up the category behind the code from
// RunCommandLine.
class SysOsCommandTest : public CErrorDbTest
{
};

TEST_F(SysOsCommandTest, ACommandLineRunsAndItsScriptIsRemoved)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // The script is written to the stored temporary folder, so pointing that at the scratch folder
    // lets the test look for the script.
    RestartWithTemp(folder.Path());
    const std::string output = folder / "out.txt";
    const std::string commands = "echo first > \"" + output + "\"\necho second >> \"" + output + "\"\n";
    EXPECT_EQ(CSysOs::RunCommandLine(commands.c_str()), kOk);
    EXPECT_EQ(ReadAll(output), "first\nsecond\n");
    EXPECT_FALSE(CSysFile::Exists((folder / "tempfile.bat").c_str()));
}

TEST_F(SysOsCommandTest, AFailingCommandLineKeepsItsScript)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    RestartWithTemp(folder.Path());
    // A non-zero exit code becomes kOsCommandLineError, and the script stays with its exact text
    // so that the failed commands can be read.
    EXPECT_TRUE(IsError(CSysOs::RunCommandLine("exit 3\n"), kOsCommandLineError));
    EXPECT_EQ(ReadAll(folder / "tempfile.bat"), "exit 3\n");
}

// Makes the folders of path below an existing folder (each step at most 255 characters).
bool MakeDeepFolder(const std::string& path)
{
    // The search starts at 1 to pass over the root slash. Failures of these steps are ignored
    // because the upper folders exist already. The result covers the last step, so the final
    // folder must not exist beforehand.
    for (u64 slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    return ::mkdir(path.c_str(), 0755) == 0;
}

// A name of 255 characters at most, made of one letter.
std::string Filler(u64 length, char letter)
{
    return std::string(length, letter);
}

// A temporary folder whose name is too long is not cut down to its first 511 characters, which here name a file
// that the command script would otherwise overwrite and then delete; the next candidate folder is used instead.
TEST_F(SysOsCommandTest, ATemporaryFolderTooLongForAPathIsNotCut)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    char base[PATH_MAX];
    ASSERT_NE(::realpath(folder.Path().c_str(), base), nullptr);
    std::string parent = base;
    // Adds 201 characters at a time until the rest fits into one name of at most 255. With a base
    // of 100 characters one step gives 301, the name gets 511 - 301 - 1 = 209, and the victim's
    // path is exactly 511 long.
    while (kSysPathCapacity - 1 - parent.size() - 1 > 255)
        parent += "/" + Filler(200, 'd');
    ASSERT_TRUE(MakeDeepFolder(parent));
    const u64 nameLength = kSysPathCapacity - 1 - parent.size() - 1;
    ASSERT_TRUE(nameLength >= 1 && nameLength <= 255) << parent;
    const std::string victim = parent + "/" + Filler(nameLength, 'v');
    ASSERT_EQ(victim.size(), kSysPathCapacity - 1);
    // The file stands exactly where a path cut to 511 characters would lead, so using the cut path
    // would hit it.
    std::ofstream(victim) << "keep";

    {
        // The next candidate takes over.
        CEnvironmentScope tmpdir("TMPDIR", base);
        RestartWithTemp(victim + "/beyond/the/limit");
    }
    char stored[kSysPathCapacity];
    CSysOs::GetTempFolder(stored);
    EXPECT_STREQ(stored, base);
    // The script is now written and removed in the base folder, and the victim must still hold its
    // text afterwards.
    EXPECT_EQ(CSysOs::RunCommandLine("exit 0\n"), kOk);
    EXPECT_EQ(ReadAll(victim), "keep");
    RestartWithTemp(folder.Path());
}

// A temporary folder that fits, but not with the script's name behind it, gives an error instead of a script
// written under a cut name.
TEST_F(SysOsCommandTest, AScriptPathThatDoesNotFitIsRefused)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    char base[PATH_MAX];
    ASSERT_NE(::realpath(folder.Path().c_str(), base), nullptr);
    std::string temp = base;
    // Builds a folder path of exactly 504 characters. From a base of 60, two steps give 261 and
    // 462, and the last name gets 504 - 462 - 1 = 41 letters.
    while (temp.size() + 1 + 200 < kSysPathCapacity - 8)
        temp += "/" + Filler(200, 'd');
    temp += "/" + Filler(kSysPathCapacity - 8 - temp.size() - 1, 't');
    ASSERT_EQ(temp.size(), kSysPathCapacity - 8);
    ASSERT_TRUE(MakeDeepFolder(temp));
    // The first 511 characters of the script's path.
    const std::string cut = (temp + "/tempfile.bat").substr(0, kSysPathCapacity - 1);
    // "/tempfile.bat" adds 13 characters, and 504 + 13 = 517 does not fit. Cut to 511 the path
    // would end in "/tempfi", so a file is placed there to reveal a write under that name.
    std::ofstream(cut) << "keep";

    RestartWithTemp(temp);
    // The same system error 206 that CSysFile::Open gives for a path that is too long.
    EXPECT_TRUE(IsError(CSysOs::RunCommandLine("exit 0\n"), kFsUnhandled, "(206)"));
    EXPECT_EQ(ReadAll(cut), "keep");
    RestartWithTemp(folder.Path());
}

TEST(SysUuidTest, IdentifiersAreRandomVersionFour)
{
    u8 first[16] = {};
    u8 second[16] = {};
    ASSERT_EQ(CSysUuid::Create(first), kOk);
    ASSERT_EQ(CSysUuid::Create(second), kOk);
    EXPECT_NE(MemCompare(first, second, 16), 0);
    for (const u8* uuid : {first, second})
    {
        char text[40];
        UuidToString(uuid, text);
        // In the 8-4-4-4-12 text form, character 14 opens the third group and holds the version.
        // Character 19 opens the fourth group, and its two top bits are fixed at 10, which leaves
        // 8, 9, A or B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    }
}
} // namespace

TEST(SysOsTest, CpuMaxTextGivesTheProcessorsOfTheQuotaRoundedUp)
{
    struct SCase
    {
        const char* text;
        u32 processors;
    };
    // The text is a quota and a period, and 150000 / 100000 = 1.5 gives 2. The result 0 stands for
    // no usable limit: "max", a missing number, a negative quota or a period of 0.
    const SCase cases[] = {
        {"max 100000\n", 0},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},
        {"50000 100000", 1},
        {"100000 100000", 1},
        {"", 0},
        {"abc 100000", 0},
        {"-1 100000", 0},
        {"100000 0", 0},
        {"100000", 0},
        {"800000 100000", 8},
        // A quota at the integer limit rounds up without overflowing; the count is capped at 32 bits.
        {"9223372036854775807 2", 4294967295u},
        {"9223372036854775807 9223372036854775807", 1},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CSysOs::ProcessorsFromCpuMax(c.text), c.processors) << '"' << c.text << '"';
    EXPECT_EQ(CSysOs::ProcessorsFromCpuMax(nullptr), 0u);
}

TEST(SysOsTest, ProcessorCountFollowsTheAffinityMask)
{
    cpu_set_t original;
    CPU_ZERO(&original);
    // Process 0 means the calling thread, so the narrowing below touches this thread's mask.
    ASSERT_EQ(::sched_getaffinity(0, sizeof(original), &original), 0);
    const u32 allowed = static_cast<u32>(CPU_COUNT(&original));
    // The mask gives an upper bound; the checks leave room for a lower count.
    EXPECT_LE(CSysOs::GetProcessorCount(), allowed);
    // Narrow the calling thread to its first one and first two allowed processors in turn.
    for (u32 want = 1; want <= 2 && want <= allowed; ++want)
    {
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        u32 taken = 0;
        // Takes the lowest processors out of the original mask, because a processor outside it may
        // not be available to this process.
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < want; ++cpu)
            if (CPU_ISSET(cpu, &original))
            {
                CPU_SET(cpu, &narrow);
                ++taken;
            }
        ASSERT_EQ(::sched_setaffinity(0, sizeof(narrow), &narrow), 0);
        const u32 count = CSysOs::GetProcessorCount();
        // The full mask is put back before the count is checked, so a failed check does not leave
        // the thread narrowed for later tests.
        ASSERT_EQ(::sched_setaffinity(0, sizeof(original), &original), 0);
        EXPECT_GE(count, 1u);
        EXPECT_LE(count, want);
        // One or two allowed processors give the task kernel one worker, whatever the machine has.
        EXPECT_EQ(ComputeTaskWorkerCount(count, DefaultTaskNumcores(count)), 1u);
    }
}
