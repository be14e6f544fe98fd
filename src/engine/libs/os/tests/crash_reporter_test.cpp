#include "os/crash_reporter.h"

#include "containers/testing/test_support.h"
#include "os/sys_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

using namespace NZyrEngine;

namespace
{
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing report shows up as a failed
// comparison in the test, not as an exception.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before a probe is started.
    std::ofstream(path, std::ios::binary) << text;
}

std::string HostName()
{
    struct utsname host;
    return ::uname(&host) == 0 ? host.nodename : "";
}

// How a probe run ended and what it left behind.
struct SProbeRun
{
    // On Linux -1 decodes as neither a normal exit nor a death by signal, so a run that could not
    // be spawned fails both ExitedWith and KilledBy.
    int status = -1;
    std::string output;
};

// A scratch project with the crash probe in build/bin (so that the probe finds the project as its root) and a
// mail script that records its arguments; the script waits a little when the file slow_mail exists.
class CrashReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no test works in a folder that
        // does not exist.
        ASSERT_TRUE(m_scratch.IsValid());
        fs::create_directories(m_scratch / "build/bin");
        fs::create_directories(m_scratch / "tmp");
        fs::create_directories(m_scratch / "scripts/python");
        m_probe = m_scratch / "build/bin/zyr_crash_probe";
        fs::copy_file(ZYR_CRASH_PROBE_PATH, m_probe);
        const std::string script = m_scratch / "scripts/python/cmdemail.py";
        // The script writes one argument per line, replacing what an earlier run left, and touches
        // mail_started after that but before the optional sleep. This order lets a test start a
        // second crash while the script is still running. The paths are fixed here, so a copy of
        // the script run from elsewhere still writes into this scratch folder.
        WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (m_scratch / "mail_args.txt") + "'\ntouch '" +
                              (m_scratch / "mail_started") + "'\nif [ -e '" + (m_scratch / "slow_mail") +
                              "' ]; then sleep 1; fi\n");
        // The script is run as a program through its first line, which needs the execute
        // permission.
        fs::permissions(script, fs::perms::owner_all);
    }

    // Runs the probe with arguments; the environment is this process's with USER=bob, TEMP in the scratch
    // folder, ZYR_PROJECT_DIR as given (unset when empty) and extra sanitizer options.
    SProbeRun Run(const std::vector<std::string>& arguments, const std::string& projectDir = "",
                  const std::string& asanOptions = "")
    {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string text = *entry;
            // The variables set below are left out first, since with two entries of the same name
            // a lookup could find the inherited one. The rfind with position 0 tests for a prefix.
            if (text.rfind("USER=", 0) == 0 || text.rfind("TEMP=", 0) == 0 || text.rfind("ZYR_PROJECT_DIR=", 0) == 0 ||
                text.rfind("ASAN_OPTIONS=", 0) == 0)
                continue;
            environment.push_back(text);
        }
        environment.push_back("USER=bob");
        environment.push_back("TEMP=" + (m_scratch / "tmp"));
        if (!projectDir.empty())
            environment.push_back("ZYR_PROJECT_DIR=" + projectDir);
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string options = asan != nullptr ? asan : "";
        // Extra options go after the inherited ones because the sanitizer lets a later setting
        // win: "a=1" and "handle_segv=0" become "a=1:handle_segv=0".
        if (!asanOptions.empty())
            options += (options.empty() ? "" : ":") + asanOptions;
        environment.push_back("ASAN_OPTIONS=" + options);

        std::vector<std::string> argv = {m_probe};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The pointers are collected only once argv is complete: adding a string could move the
        // others and leave earlier pointers dangling. The same holds for the environment below,
        // and both arrays must end with a null pointer.
        std::vector<char*> argPointers;
        for (std::string& argument : argv)
            argPointers.push_back(argument.data());
        argPointers.push_back(nullptr);
        std::vector<char*> envPointers;
        for (std::string& entry : environment)
            envPointers.push_back(entry.data());
        envPointers.push_back(nullptr);

        const std::string outputPath = m_scratch / "output.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output alone is redirected; what the probe writes to standard error still
        // reaches the test's own. O_TRUNC drops the output of an earlier run.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t child = 0;
        SProbeRun run;
        const int spawned =
            ::posix_spawn(&child, m_probe.c_str(), &actions, nullptr, argPointers.data(), envPointers.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself; the caller then gets status -1 and empty
        // output.
        if (spawned != 0)
            return run;
        // A probe that hangs is ended, so that the test fails instead of waiting for ever.
        for (int waited = 0; ::waitpid(child, &run.status, WNOHANG) == 0; ++waited)
        {
            // 6000 polls of 10 ms are about a minute. The loop goes on after the kill so that the
            // child is still reaped, and its status then shows SIGKILL.
            if (waited == 6000)
                ::kill(child, SIGKILL);
            ::usleep(10000);
        }
        run.output = ReadFile(outputPath);
        return run;
    }

    // The names of the files in the crash folder of a project.
    std::vector<std::string> CrashFiles(const std::string& projectDir) const
    {
        std::vector<std::string> names;
        const fs::path folder = fs::path(projectDir) / "_temp/crashes";
        // A missing folder, or a plain file in its place, gives an empty list.
        if (fs::is_directory(folder))
            for (const auto& entry : fs::directory_iterator(folder))
                names.push_back(entry.path().filename().string());
        // Directory order is unspecified. Byte order puts "ZYR_" before "bob_" and ".DMP" before
        // ".log", which gives the callers dump, log tail, report at indexes 0, 1 and 2.
        std::sort(names.begin(), names.end());
        return names;
    }

    CScratchFolder m_scratch;
    std::string m_probe;
};

bool ExitedWith(int status, int code)
{
    // The exit code has a meaning only after a normal exit, so that is tested first.
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool KilledBy(int status, int signal)
{
    // The signal number has a meaning only when a signal ended the process.
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

struct SCrashCase
{
    const char* mode;
    // The exception code as the hexadecimal text expected in the report, the dump and the printed
    // summary.
    const char* code;
    // The first frame of the call stack, or null when it is not checked.
    const char* firstFrame;
};

class CrashReportCaseTest : public CrashReportTest, public ::testing::WithParamInterface<SCrashCase>
{
};

TEST_P(CrashReportCaseTest, ACrashInAnEngineThreadWritesTheReportAndEndsWithCodeOne)
{
    const SCrashCase& crash = GetParam();
    // The quoted second argument checks how the command line is written: each quote is expected as
    // a blank, so say "hi" appears as "say  hi " with two blanks inside and one at the end.
    const SProbeRun run = Run({crash.mode, "say \"hi\""});
    ASSERT_TRUE(ExitedWith(run.status, 1)) << "status " << run.status << "\n" << run.output;

    const std::string folder = m_scratch / "_temp/crashes";
    const std::vector<std::string> files = CrashFiles(m_scratch.Path());
    ASSERT_EQ(files.size(), 3u) << run.output;
    // Sorted: the dump, the log tail, then the report.
    const std::string& report = files[2];
    std::smatch match;
    // The time is a four-digit year and five two-digit parts. The captured stem, without ".log",
    // must be shared by the dump and the log tail, so their names are built from it below.
    ASSERT_TRUE(std::regex_match(report, match, std::regex(R"((bob_zyr_crash_probe_\d{4}(_\d\d){5})\.log)"))) << report;
    const std::string base = match[1];
    const std::string dump = folder + "/ZYR_CRASHDUMP_" + base + ".DMP";
    const std::string tail = folder + "/ZYR_CRASHDUMP_" + base + ".log";
    EXPECT_EQ(files[0], "ZYR_CRASHDUMP_" + base + ".DMP");
    EXPECT_EQ(files[1], "ZYR_CRASHDUMP_" + base + ".log");

    const std::string text = ReadFile(folder + "/" + report);
    // The breaks here are a backslash followed by the letter n, two characters each, not line
    // feeds. The summary printed to standard output, checked further down, has real line feeds.
    const std::string head = "Build Label:  \\nPROCESS: " + m_probe + "\\nCOMMANDLINE: " + m_probe + " " + crash.mode +
                             " say  hi \\n\\nEXCEPTION CODE: " + crash.code + "\\n\\nCRASH DUMP: " + dump +
                             "\\nCRASH LOG: " + tail + "\\n\\nCALLSTACK:\\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    if (crash.firstFrame != nullptr)
    {
        EXPECT_EQ(text.substr(head.size(), std::string(crash.firstFrame).size()), crash.firstFrame) << text;
    }
    // The call stack between the head and this ending varies from run to run, so the report is
    // checked from both ends and the middle is left open.
    const std::string commands = "\\n\\nOPEN COMMANDS:\\nvcs sync " + m_scratch.Path() + "/src/...@\\n" + dump;
    EXPECT_NE(text.find(commands), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - commands.size()), commands);

    // The history ring starts full of empty lines; the probe's lines are its newest, written last.
    const std::string logTail = ReadFile(tail);
    const std::string logged = "probe line 1\nprobe line 2\nprobe line 3\n";
    // Keeps the unsigned subtractions below from wrapping when the log tail is too short.
    ASSERT_GE(logTail.size(), logged.size());
    EXPECT_EQ(logTail.substr(logTail.size() - logged.size()), logged);
    // The first character that is not a line feed must be the start of the probe's lines, so
    // nothing but empty lines comes before them.
    EXPECT_EQ(logTail.find_first_not_of('\n'), logTail.size() - logged.size());
    const std::string dumpText = ReadFile(dump);
    EXPECT_NE(dumpText.find(std::string("Exception code: ") + crash.code), std::string::npos) << dumpText;
    EXPECT_NE(dumpText.find(m_probe + "\n"), std::string::npos) << "the modules lack the probe:\n" << dumpText;

    // Equality with the whole file shows that the script got exactly three arguments, the last
    // being the full path of the report.
    EXPECT_EQ(ReadFile(m_scratch / "mail_args.txt"),
              std::string("ZYRStudios-Tools\nCRASH_REPORT-zyr_crash_probe-bob(") + HostName() + ")\n" + folder + "/" +
                  report + "\n");
    EXPECT_NE(run.output.find(std::string("\nCrash Detected in zyr_crash_probe!\n\nException Code: ") + crash.code +
                              "\n\nCallstack:\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\nDump File: " + dump + "\n\n"), std::string::npos) << run.output;
}

// The mode also becomes the suffix of the test's name, so a new mode must be unique and made of
// characters gtest accepts there. The first frame is checked for segv alone, where the probe's own
// function faults; abort and throw raise their signal from within library code.
INSTANTIATE_TEST_SUITE_P(Crashes, CrashReportCaseTest,
                         ::testing::Values(SCrashCase{"segv", "C0000005", "0: ZyrProbeFault - 0x"},
                                           SCrashCase{"abort", "40000015", nullptr},
                                           SCrashCase{"throw", "E06D7363", nullptr}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST_F(CrashReportTest, TheDumpHoldsTheFaultAndTheRegisters)
{
    const SProbeRun run = Run({"segv"});
    ASSERT_TRUE(ExitedWith(run.status, 1)) << run.output;
    const std::vector<std::string> files = CrashFiles(m_scratch.Path());
    ASSERT_EQ(files.size(), 3u);
    const std::string dump = ReadFile(m_scratch / ("_temp/crashes/" + files[0]));
    // 0x10 is the address 16 that ZyrProbeFault writes to, and 11 is SIGSEGV.
    EXPECT_NE(dump.find("Signal: 11\nFault address: 0x0000000000000010\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("RIP=0x"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Call stack:\n0: ZyrProbeFault - 0x"), std::string::npos) << dump;
}

TEST_F(CrashReportTest, TheReportGoesUnderTheFolderThatZyrProjectDirNames)
{
    CScratchFolder project;
    ASSERT_TRUE(project.IsValid());
    // The probe still lies in the scratch project, so this shows that the variable wins over the
    // root found from the probe's place. The named project has no mail script, and the run must
    // end with code 1 all the same.
    const SProbeRun run = Run({"segv"}, project.Path());
    ASSERT_TRUE(ExitedWith(run.status, 1)) << run.output;
    EXPECT_EQ(CrashFiles(project.Path()).size(), 3u);
    EXPECT_TRUE(CrashFiles(m_scratch.Path()).empty());
}

// The mail script's path is one shell word even when the project folder's name has blanks or quotes in it.
TEST_F(CrashReportTest, TheMailScriptRunsFromAProjectFolderWithBlanksInItsName)
{
    const std::string project = m_scratch / "my 'crash' project";
    fs::create_directories(project + "/scripts/python");
    fs::copy_file(m_scratch / "scripts/python/cmdemail.py", project + "/scripts/python/cmdemail.py");
    const SProbeRun run = Run({"segv"}, project);
    ASSERT_TRUE(ExitedWith(run.status, 1)) << run.output;
    const std::vector<std::string> files = CrashFiles(project);
    ASSERT_EQ(files.size(), 3u) << run.output;
    // The copied script still records into the first scratch folder, so the arguments are read
    // there, while the report path inside them names the project with blanks.
    EXPECT_EQ(ReadFile(m_scratch / "mail_args.txt"),
              std::string("ZYRStudios-Tools\nCRASH_REPORT-zyr_crash_probe-bob(") + HostName() + ")\n" + project +
                  "/_temp/crashes/" + files[2] + "\n");
}

// A project folder so deep that the dump's path does not fit in 511 characters: the report files are not written
// under cut names (which lose the time and would overwrite the files of an earlier crash), and the crash goes on
// to the system as when no dump can be written.
TEST_F(CrashReportTest, AReportWhosePathsDoNotFitIsNotWrittenUnderCutNames)
{
    CScratchFolder project;
    ASSERT_TRUE(project.IsValid());
    std::string deep = project.Path();
    // Each pass adds a slash and at most 200 letters, which keeps every folder name within the
    // usual limit of 255. A start of 30 characters grows to 231, 432 and then 471.
    while (deep.size() < 470)
        deep += "/" + std::string(std::min<size_t>(200, 470 - deep.size()), 'p');
    const std::string crashes = deep + "/_temp/crashes";
    fs::create_directories(crashes);
    // What an earlier crash under the same cut names would have left.
    const std::string cut = (crashes + "/ZYR_CRASHDUMP_bob_zyr_crash_probe_2026").substr(0, kSysPathCapacity - 1);
    // If nothing had been cut, the planted file would not be the one a cut name hits, and the test
    // would prove nothing.
    ASSERT_LT(cut.size(), (crashes + "/ZYR_CRASHDUMP_bob_zyr_crash_probe_2026").size());
    WriteFile(cut, "earlier dump");
    // With handle_segv=0 the address sanitizer installs no handler of its own for SIGSEGV, so in a
    // sanitized build too the process can be seen to die by the signal.
    const SProbeRun run = Run({"segv"}, deep, "handle_segv=0");
    EXPECT_TRUE(KilledBy(run.status, SIGSEGV)) << "status " << run.status << "\n" << run.output;
    EXPECT_TRUE(ReadFile(cut) == "earlier dump");
    // The planted file must be alone in the folder: no dump, log tail or report was added under
    // another name.
    EXPECT_EQ(CrashFiles(deep), std::vector<std::string>{fs::path(cut).filename().string()});
}

TEST_F(CrashReportTest, AStackOverflowEndsWithCodeOneWithoutAReport)
{
    const SProbeRun run = Run({"overflow"}, "", "handle_segv=0");
    // Exit code 1 tells this apart from a crash left to the system, which would show as a death by
    // signal.
    EXPECT_TRUE(ExitedWith(run.status, 1)) << "status " << run.status << "\n" << run.output;
    EXPECT_TRUE(CrashFiles(m_scratch.Path()).empty());
}

TEST_F(CrashReportTest, ACrashOnTheMainThreadIsLeftToTheSystem)
{
    // In this mode the probe first runs an engine thread with an empty body to its end and then
    // faults in main, so the main thread must stay unguarded even after an engine thread has run.
    const SProbeRun run = Run({"main"}, "", "handle_segv=0");
    EXPECT_TRUE(KilledBy(run.status, SIGSEGV)) << "status " << run.status << "\n" << run.output;
    EXPECT_TRUE(CrashFiles(m_scratch.Path()).empty());
}

TEST_F(CrashReportTest, WithoutADumpTheCrashGoesOnToTheSystem)
{
    fs::create_directories(m_scratch / "_temp");
    // A plain file where the crash folder belongs keeps the folder from being created, so no dump
    // can be written. The checks below show that the summary and the mail are then left out too.
    WriteFile(m_scratch / "_temp/crashes", "not a folder");
    const SProbeRun run = Run({"segv"}, "", "handle_segv=0");
    EXPECT_TRUE(KilledBy(run.status, SIGSEGV)) << "status " << run.status << "\n" << run.output;
    EXPECT_EQ(run.output.find("Crash Detected"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(m_scratch / "mail_args.txt"));
}

TEST_F(CrashReportTest, ASecondCrashDuringAReportWaitsForItAndIsNotReported)
{
    // The script sleeps for a second after it touches mail_started. The second thread polls for
    // that file every 5 ms, so its crash falls within the first report's mail step.
    WriteFile(m_scratch / "slow_mail", "");
    const SProbeRun run = Run({"two", m_scratch / "mail_started"});
    ASSERT_TRUE(ExitedWith(run.status, 1)) << run.output;
    EXPECT_EQ(CrashFiles(m_scratch.Path()).size(), 3u);
    // The first report ran to its end: its summary is printed once.
    const size_t summary = run.output.find("Crash Detected in");
    EXPECT_NE(summary, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Crash Detected in", summary + 1), std::string::npos) << run.output;
}

// The ending is matched without regard to case and only at the end of the name, with its dot:
// "exe" stays whole, while ".exe" leaves an empty name and so two underscores in a row. Each time
// part is padded to two digits.
TEST(CrashReporterNames, TheBaseNameDropsOnlyARealExeEnding)
{
    const SSysDateTime time{2026, 12, 10, 6, 5, 9};
    const struct
    {
        const char* exe;
        const char* expected;
    } cases[] = {
        {"qorclient.exe", "bob_qorclient_2026_12_10_06_05_09"},
        {"QORCLIENT.EXE", "bob_QORCLIENT_2026_12_10_06_05_09"},
        {"qorclient", "bob_qorclient_2026_12_10_06_05_09"},
        {"exe", "bob_exe_2026_12_10_06_05_09"},
        {"qorclient.exe.bak", "bob_qorclient.exe.bak_2026_12_10_06_05_09"},
        {".exe", "bob__2026_12_10_06_05_09"},
        {"", "bob__2026_12_10_06_05_09"},
    };
    for (const auto& c : cases)
    {
        char base[kCrashBaseNameCapacity];
        CrashReporter::MakeReportBaseName(base, "bob", c.exe, time);
        EXPECT_STREQ(base, c.expected) << c.exe;
    }
}

TEST(CrashReporterNames, TheMailSubjectNamesExecutableUserAndComputerWithin127Characters)
{
    char subject[kCrashSubjectCapacity];
    CrashReporter::MakeMailSubject(subject, "qorclient.exe", "bob", "PC1");
    EXPECT_STREQ(subject, "CRASH_REPORT-qorclient.exe-bob(PC1)");

    const std::string longName(200, 'q');
    CrashReporter::MakeMailSubject(subject, longName.c_str(), "bob", "PC1");
    // "CRASH_REPORT-" takes 13 of the 127 characters, so 114 of the 200 letters remain and the
    // user and computer are cut off altogether.
    EXPECT_EQ(std::string(subject), "CRASH_REPORT-" + longName.substr(0, 127 - 13));
}

// The signal alone does not decide the code: the two SIGSEGV rows differ only in inStackGuard, and
// the SIGBUS, SIGILL and SIGFPE pairs only in the signal's code. The first and last rows agree
// with the segv and abort cases of the probe runs above.
TEST(CrashReporterCodes, SignalsMapToTheExceptionCodesOfTheirCause)
{
    const struct
    {
        int signal;
        int code;
        bool inStackGuard;
        u32 expected;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, false, 0xC0000005}, {SIGSEGV, SEGV_MAPERR, true, 0xC00000FD},
        {SIGBUS, BUS_ADRALN, false, 0x80000002},   {SIGBUS, BUS_ADRERR, false, 0xC0000006},
        {SIGILL, ILL_ILLOPC, false, 0xC000001D},   {SIGILL, ILL_PRVOPC, false, 0xC0000096},
        {SIGFPE, FPE_INTDIV, false, 0xC0000094},   {SIGFPE, FPE_FLTINV, false, 0xC0000090},
        {SIGABRT, SI_TKILL, false, 0x40000015},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CrashReporter::ExceptionCodeOfSignal(c.signal, c.code, c.inStackGuard), c.expected)
            << "signal " << c.signal << " code " << c.code;
}
} // namespace
