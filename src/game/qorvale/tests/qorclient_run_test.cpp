// Runs the client program in a scratch project folder and checks what a
// user sees: its log file, its console and its exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
namespace fs = std::filesystem;

// The program's exit codes, as the README gives them.
constexpr int kExitClean = 0;
constexpr int kExitLogFileFailed = 1;
constexpr int kExitStartFailed = 2;
constexpr int kExitLogWriteFailed = 3;

class QorclientRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qorclient_run_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_stdout = m_root / "stdout.txt";
        m_stderr = m_root / "stderr.txt";
        // A copy of the program under <root>/build/bin makes <root> its project root; the platform modules go next
        // to it and the project's data trees are linked in.
        const fs::path bin = m_root / "build" / "bin";
        fs::create_directories(bin);
        m_program = bin / "qorclient";
        fs::copy_file(QORCLIENT_PATH, m_program);
        for (const auto& entry : fs::directory_iterator(fs::path(QORCLIENT_PATH).parent_path()))
            if (entry.path().extension() == ".so")
                fs::copy_file(entry.path(), bin / entry.path().filename());
        fs::create_directory_symlink(fs::path(ZYR_PROJECT_DIR) / "_data", m_root / "_data");
        // The default data's scripts, with a synthetic player that only says it ran: the default data's own plays a
        // whole match, which the long test below runs.
        const fs::path game = fs::path(ZYR_PROJECT_DIR) / "sourcedb" / "game";
        fs::create_directories(m_root / "sourcedb" / "game");
        for (const auto& entry : fs::directory_iterator(game))
            if (entry.path().filename() != "squirrel")
                fs::create_directory_symlink(entry.path(), m_root / "sourcedb" / "game" / entry.path().filename());
        fs::copy(game / "squirrel", m_root / "sourcedb" / "game" / "squirrel", fs::copy_options::recursive);
        std::ofstream(m_root / "sourcedb" / "game" / "squirrel" / "qorvale" / "game" / "synthetic_client.nut")
            << "print(\"synthetic_client: loaded\");\n";
        // The local folder holds what a build leaves there: the default asset table.
        fs::create_directory(m_root / "_local");
        fs::copy_file(fs::path(ZYR_PROJECT_DIR) / "data" / "local_defaults" / "att.json", m_root / "_local" / "att.json");
    }
    void TearDown() override
    {
        for (pid_t pid : m_started)
            if (waitpid(pid, nullptr, WNOHANG) == 0)
            {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        fs::remove_all(m_root);
    }

    // Starts the client with the project root set to the scratch folder, which is also its temporary folder and
    // the folder of its crash reports.
    pid_t Start(const std::vector<std::string>& options) { return StartProgram(m_program, options); }

    // Starts a copy of the client at program the same way.
    pid_t StartProgram(const fs::path& program, const std::vector<std::string>& options)
    {
        std::vector<std::string> args = {program.string()};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('=') + 1);
            bool overridden = name == "TEMP=" || name == "ZYR_PROJECT_DIR=";
            for (const std::string& extra : m_environment)
                overridden = overridden || extra.rfind(name, 0) == 0;
            if (!overridden)
                environment.push_back(text);
        }
        environment.insert(environment.end(), m_environment.begin(), m_environment.end());
        environment.push_back("TEMP=" + m_root.string());
        environment.push_back("ZYR_PROJECT_DIR=" + m_root.string());
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        m_started.push_back(pid);
        return pid;
    }

    // Waits for the process to end on its own (bounded) and returns its exit status.
    static int Wait(pid_t pid)
    {
        for (int i = 0; i < 6000; ++i)
        {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    // Waits until a log file exists in folder and the client has logged its start.
    // Waits up to three minutes: a loaded machine running sanitized builds can take a minute or more to start the
    // client with graphics.
    fs::path WaitForLog(const fs::path& folder)
    {
        for (int i = 0; i < 18000; ++i)
        {
            if (fs::is_directory(folder))
                for (const auto& entry : fs::directory_iterator(folder))
                    if (entry.path().extension() == ".log" &&
                        Read(entry.path()).find("client started") != std::string::npos)
                        return entry.path();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    static std::string Read(const fs::path& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Starts a virtual X server on a free display with a screen of width × height; its pid, and the display's
    // name (":N") into display. -1 when none can be started.
    pid_t StartXServer(unsigned width, unsigned height, std::string* display)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0)
        {
            close(fds[0]);
            return -1;
        }
        m_started.push_back(pid);
        // The server writes its display number once it accepts connections.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        close(fds[0]);
        if (number.empty())
            return -1;
        *display = ":" + number;
        return pid;
    }

    // Runs a program to its end with the given arguments and environment additions; its exit status and its
    // standard output into output.
    static int RunTool(const std::vector<std::string>& args, const std::string& output)
    {
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Environment entries ("NAME=value") that the started programs get in place of the test's own.
    std::vector<std::string> m_environment;
    fs::path m_root;
    fs::path m_stdout;
    fs::path m_stderr;
    fs::path m_program;
    std::vector<pid_t> m_started;
};

TEST_F(QorclientRun, SigtermEndsASyntheticRunCleanlyWithACompleteLog)
{
    const pid_t pid = Start({"-synthetic_test"});
    const fs::path log = WaitForLog(m_root / "_temp" / "logs");
    ASSERT_FALSE(log.empty());
    const std::regex name("qorclient_\\d{8}T\\d{6}Z_" + std::to_string(pid) + "\\.log");
    EXPECT_TRUE(std::regex_match(log.filename().string(), name)) << log;
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), kExitClean);
    const std::string text = Read(log);
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    const std::regex format("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z \\[(DEBUG|INFO|WARNING|ERROR)\\] .*");
    while (std::getline(lines, line))
    {
        ++count;
        EXPECT_TRUE(std::regex_match(line, format)) << line;
    }
    EXPECT_GE(count, 2);
    EXPECT_NE(text.find("client stopped"), std::string::npos) << text;
    // Debug lines reach the log file only.
    EXPECT_NE(text.find("[DEBUG] "), std::string::npos);
    EXPECT_EQ(Read(m_stdout).find("[DEBUG]"), std::string::npos);
}

TEST_F(QorclientRun, LogpathOptionPicksTheFolderWithEitherPrefix)
{
    for (const char* option : {"-logpath", "+logpath"})
    {
        const pid_t pid = Start({option, "mylogs", "-synthetic_test"});
        const fs::path log = WaitForLog(m_root / "mylogs");
        ASSERT_FALSE(log.empty()) << option;
        kill(pid, SIGTERM);
        EXPECT_EQ(Wait(pid), kExitClean);
        fs::remove_all(m_root / "mylogs");
    }
    EXPECT_FALSE(fs::exists(m_root / "_temp"));
}

TEST_F(QorclientRun, AnAbsoluteLogpathIsUsedAsGiven)
{
    const fs::path folder = m_root / "elsewhere" / "logs";
    const pid_t pid = Start({"-logpath", folder.string(), "-synthetic_test"});
    const fs::path log = WaitForLog(folder);
    ASSERT_FALSE(log.empty());
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), kExitClean);
    EXPECT_FALSE(fs::exists(m_root / "_temp"));
}

TEST_F(QorclientRun, LogpathWithoutParameterIsReportedAndTheDefaultIsUsed)
{
    const pid_t pid = Start({"-synthetic_test", "-logpath"});
    const fs::path log = WaitForLog(m_root / "_temp" / "logs");
    ASSERT_FALSE(log.empty());
    kill(pid, SIGINT);
    EXPECT_EQ(Wait(pid), kExitClean);
    const std::string console = Read(m_stdout);
    const auto heading = console.find("Encountered an error:");
    ASSERT_NE(heading, std::string::npos) << console;
    const auto message = console.find("MainArgs: parameter index greater than parameter count", heading);
    EXPECT_NE(message, std::string::npos) << console;
    EXPECT_NE(console.find("Option -logpath has no folder: the default \"_temp/logs\" is used", message),
              std::string::npos)
        << console;
}

TEST_F(QorclientRun, AnUnusableLogFolderEndsWithoutStartingTheGame)
{
    std::ofstream(m_root / "blocker") << "not a folder";
    const pid_t pid = Start({"-synthetic_test", "-logpath", "blocker/logs"});
    EXPECT_EQ(Wait(pid), kExitLogFileFailed);
    const std::string console = Read(m_stdout);
    EXPECT_NE(console.find("Encountered an error:"), std::string::npos) << console;
    EXPECT_EQ(console.find("client started"), std::string::npos) << console;
}

TEST_F(QorclientRun, ASyntheticRunOfTheDefaultDataReachesPhaseThreeWithTheFrontEnd)
{
    const pid_t pid = Start({"-synthetic_test"});
    const std::string reached = "Load phase 3: the game runs (\"synthetic_client\" queued)";
    std::string console;
    for (int attempt = 0; attempt < 300 && console.find(reached) == std::string::npos; ++attempt)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        console = Read(m_stdout);
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), kExitClean);
    console = Read(m_stdout);
    EXPECT_NE(console.find(reached), std::string::npos) << console;
    // The program made the front end: neither the start-up nor the load phases found it missing.
    EXPECT_EQ(console.find("Front end not available"), std::string::npos) << console;
    EXPECT_EQ(console.find("Encountered an error"), std::string::npos) << console;
}

// The default data's own synthetic player: it signs in on the login screen (offline: the main provider's stand-in
// of the login service connects and refuses the login), hosts an offline match in a closed lobby, adds two bots,
// readies and starts, picks its form and marks ready on the chooser screen; the match on the default arena is played and recorded, the lobby's viewer plays the
// recording through, and the player leaves. No record is an error or a warning: the login connection is never
// refused.
TEST_F(QorclientRun, TheDefaultSyntheticPlayerPlaysRecordsAndReplaysAnOfflineMatch)
{
    fs::remove_all(m_root / "sourcedb");
    fs::create_directory_symlink(fs::path(ZYR_PROJECT_DIR) / "sourcedb", m_root / "sourcedb");
    const pid_t pid = Start({"-synthetic_test"});
    const fs::path log = WaitForLog(m_root / "_temp" / "logs");
    ASSERT_FALSE(log.empty()) << Read(m_stdout);
    std::string text;
    for (int attempt = 0; attempt < 6000; ++attempt)
    {
        text = Read(log);
        if (text.find("synthetic_client: done") != std::string::npos ||
            text.find("synthetic_client: failed") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), kExitClean);
    text = Read(log);
    for (const char* step : {"signed in offline", "in the lobby", "bots added", "chosen and ready", "match started", "match over",
                             "viewer playing", "recording played", "done"})
        EXPECT_NE(text.find(std::string("synthetic_client: ") + step), std::string::npos) << step << "\n" << text;
    // The player's choice reached the server before the pre-round ended; the two bots are chosen and ready from
    // the start, so every player had answered.
    std::smatch preRound;
    ASSERT_TRUE(std::regex_search(text, preRound, std::regex("Pre-round over: (\\d+) of (\\d+) players chose")))
        << text;
    EXPECT_EQ(std::stoi(preRound[1].str()), 3) << text;
    EXPECT_EQ(std::stoi(preRound[2].str()), 3) << text;
    // The round was recorded frame by frame before the viewer played it.
    std::smatch recorded;
    ASSERT_TRUE(std::regex_search(text, recorded, std::regex("Recorded \"Game #1\": (\\d+) clips, (\\d+) frames")))
        << text;
    EXPECT_GE(std::stoi(recorded[1].str()), 1);
    EXPECT_GT(std::stoi(recorded[2].str()), 60) << "more than a second of the round";
    // The match server refuses no message of the players, and the default data (HUD configuration, player forms)
    // gives no warning.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
        EXPECT_EQ(line.find("match server:"), std::string::npos) << line;
        EXPECT_EQ(line.find("Encountered a warning:"), std::string::npos) << line;
    }
    EXPECT_NE(text.find("Front end state 22"), std::string::npos) << "the login screen was shown\n" << text;
    EXPECT_EQ(Read(m_stderr).find("AddressSanitizer"), std::string::npos);
}

TEST_F(QorclientRun, ASyntheticRunStartsThePlatformModulesAndNeverSavesTheUserSettings)
{
    const pid_t pid = Start({"-synthetic_test"});
    const fs::path log = WaitForLog(m_root / "_temp" / "logs");
    ASSERT_FALSE(log.empty()) << Read(m_stdout);
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), kExitClean);
    // The modules' traces go to the log at debug level, not to the console.
    const std::string text = Read(log);
    for (const char* line :
         {"[netprov_main] ZyrPluginMain(0)", "[svc_users] Initialize", "[netprov_main] InitGlobals(allocator)",
          "[netprov_main] Social: start(8)", "[svc_system] Initialize", "[svc_trophy] Initialize",
          "[netprov_main] Update(", "[svc_trophy] Shutdown", "[svc_system] Shutdown", "[svc_users] Shutdown",
          "[netprov_main] Social: stop", "[netprov_main] ZyrPluginShutdown", "[netprov_main] Update called"})
        EXPECT_NE(text.find(std::string("[DEBUG] ") + line), std::string::npos) << line << "\n" << text;
    EXPECT_LT(text.find("[svc_system] Shutdown"), text.find("[svc_users] Shutdown"));
    EXPECT_LT(text.find("[svc_users] Shutdown"), text.find("[netprov_main] ZyrPluginShutdown"));
    const std::string console = Read(m_stdout);
    EXPECT_EQ(console.find("[netprov_main]"), std::string::npos) << console;
    EXPECT_EQ(console.find("Encountered an error"), std::string::npos) << console;
    EXPECT_FALSE(fs::exists(m_root / "_local" / "usersettings.json"));
    EXPECT_FALSE(fs::exists(m_root / "_local" / "usercontrols.json"));
}

TEST_F(QorclientRun, AMissingProviderModuleStopsTheStartUp)
{
    fs::remove(m_root / "build" / "bin" / "netprov_main.so");
    const pid_t pid = Start({"-synthetic_test"});
    EXPECT_EQ(Wait(pid), kExitStartFailed);
    const std::string console = Read(m_stdout);
    EXPECT_NE(console.find("Failed to load net service provider 'netprov_main'"), std::string::npos) << console;
    EXPECT_EQ(console.find("client started"), std::string::npos) << console;
}

// A log file that stops taking writes (here: the file-size limit, with SIGXFSZ ignored so that the write fails
// with EFBIG) stops the run, and the exit code says why.
TEST_F(QorclientRun, AFailedLogWriteStopsTheRunWithItsExitCode)
{
    constexpr rlim_t kLogBytes = 2048;
    rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction savedAction = {};
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &savedAction), 0);
    // The limit and the ignored signal pass to the child; this process takes its own back at once.
    const rlimit limited = {kLogBytes, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const pid_t pid = Start({"-synthetic_test"});
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &savedAction, nullptr);
    EXPECT_EQ(Wait(pid), kExitLogWriteFailed) << Read(m_stdout);
    const std::string console = Read(m_stdout);
    EXPECT_NE(console.find("Encountered an error:"), std::string::npos) << console;
}

// A program outside any build folder (an out-of-tree build) takes the project root from ZYR_PROJECT_DIR.
TEST_F(QorclientRun, AProgramOutsideABuildFolderFindsItsProjectThroughTheEnvironment)
{
    const fs::path bin = m_root / "out" / "bin";
    fs::create_directories(bin);
    for (const auto& entry : fs::directory_iterator(m_program.parent_path()))
        fs::copy_file(entry.path(), bin / entry.path().filename());
    const pid_t pid = StartProgram(bin / "qorclient", {"-synthetic_test"});
    const fs::path log = WaitForLog(m_root / "_temp" / "logs");
    ASSERT_FALSE(log.empty()) << Read(m_stdout);
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), kExitClean);
    EXPECT_NE(Read(log).find("client stopped"), std::string::npos);
}

TEST_F(QorclientRun, HelpPrintsTheOptionsAndEndsWithoutStarting)
{
    for (const char* option : {"--help", "-help", "+HELP"})
    {
        const pid_t pid = Start({"-synthetic_test", option});
        EXPECT_EQ(Wait(pid), kExitClean) << option;
        const std::string console = Read(m_stdout);
        for (const char* name : {"-synthetic_test", "-display <n>", "-gpu <n>", "-logpath <folder>",
                                 "-configpath <folder>", "--help", "ZYR_PROJECT_DIR"})
            EXPECT_NE(console.find(name), std::string::npos) << option << ": " << name << "\n" << console;
        EXPECT_EQ(console.find("client started"), std::string::npos) << console;
        EXPECT_TRUE(Read(m_stderr).empty()) << Read(m_stderr);
    }
    // No log was opened.
    EXPECT_FALSE(fs::exists(m_root / "_temp"));
}

// Start-ups that fail after the log is open: the error is reported, the game never starts and the exit code says so.
TEST_F(QorclientRun, AFailedStartEndsWithTheStartFailureCode)
{
    struct SCase
    {
        const char* name;
        std::vector<std::string> options;
        bool removeData;
        const char* message;
    };
    const SCase cases[] = {
        {"display not a number", {"-synthetic_test", "-display", "abc"}, false, "Option -display: \"abc\" is not an integer"},
        {"no data folder", {"-synthetic_test"}, true, "No data folder"},
    };
    for (const SCase& c : cases)
    {
        if (c.removeData)
            fs::remove(m_root / "_data");
        const pid_t pid = Start(c.options);
        EXPECT_EQ(Wait(pid), kExitStartFailed) << c.name;
        const std::string console = Read(m_stdout);
        EXPECT_NE(console.find(c.message), std::string::npos) << c.name << "\n" << console;
        EXPECT_EQ(console.find("client started"), std::string::npos) << c.name << "\n" << console;
        // Error records name their source file relative to the project root.
        const std::regex location("File: ([^\\n]*)");
        std::smatch file;
        ASSERT_TRUE(std::regex_search(console, file, location)) << console;
        EXPECT_EQ(file[1].str().rfind("src/", 0), 0u) << file[1];
        EXPECT_TRUE(fs::exists(fs::path(ZYR_PROJECT_DIR) / file[1].str())) << file[1];
    }
}

TEST_F(QorclientRun, AGraphicsRunWithoutADeviceEndsWithItsMessageAndExitCode)
{
    // The GL vendor libraries pointed at nothing: no display can be opened, whatever the machine has.
    m_environment = {"__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/vendor.json", "__EGL_VENDOR_LIBRARY_DIRS=/nonexistent"};
    const pid_t pid = Start({});
    // The process ends with exit(2457); a POSIX parent sees the low 8 bits of that code.
    EXPECT_EQ(Wait(pid), 2457 & 0xFF);
    const std::string errors = Read(m_stderr);
    EXPECT_NE(errors.find("Zentaurix: Failed to create a Direct3D 11 device!"), std::string::npos) << errors;
    EXPECT_NE(Read(m_stdout).find("Failed to create a Direct3D 11 device!"), std::string::npos);
#ifdef NDEBUG
    // The heaps still hold blocks when the process ends here; only a build with assertions reports them.
    EXPECT_EQ(errors.find("Logging Heap"), std::string::npos) << errors;
#endif
}

TEST_F(QorclientRun, AGraphicsRunPresentsTheGameColourUntilSigterm)
{
    std::string display;
    const pid_t server = StartXServer(640, 480, &display);
    ASSERT_GT(server, 0) << "Xvfb could not be started";
    m_environment = {"DISPLAY=" + display, "LSAN_OPTIONS=" ZYR_GL_LSAN_OPTIONS};
    const pid_t pid = Start({});
    ASSERT_FALSE(WaitForLog(m_root / "_temp" / "logs").empty()) << Read(m_stderr) << Read(m_stdout);
    // The grab of the game's window, kept to look at. Once frames are presented it holds one colour that is not
    // black: the game's clear colour as the view's effects chain (tone mapping, sRGB output) leaves it.
    const std::string shot = QORCLIENT_FRAME_PNG;
    const std::string colours = (m_root / "colours.txt").string();
    const auto uniformAndLit = [](const std::string& text) {
        return std::count(text.begin(), text.end(), '\n') == 2 && text.find("#000000") == std::string::npos;
    };
    std::string seen;
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        // Bounded: import waits for ever for a window that is gone (a client that ended early).
        ASSERT_EQ(RunTool({"timeout", "60", "import", "-display", display, "-window", "Zentaurix", shot}, colours), 0)
            << Read(m_stderr);
        ASSERT_EQ(RunTool({"convert", shot, "-unique-colors", "txt:-"}, colours), 0);
        seen = Read(colours);
        if (uniformAndLit(seen))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One header line and one colour.
    EXPECT_TRUE(uniformAndLit(seen)) << seen;
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), kExitClean) << Read(m_stderr);
    EXPECT_NE(Read(m_stdout).find("Qorvale client started (graphics)"), std::string::npos);
    // The debug GUI took the game's fonts: none was refused.
    EXPECT_EQ(Read(m_stdout).find("not added from"), std::string::npos) << Read(m_stdout);
    EXPECT_EQ(Read(m_stdout).find("Debug GUI not available"), std::string::npos) << Read(m_stdout);
}

TEST_F(QorclientRun, ASyntheticRunOpensNoWindowAndNoDevice)
{
    // Without a display and without GL vendor libraries a window or device attempt would fail the start.
    m_environment = {"DISPLAY=", "__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/vendor.json"};
    const pid_t pid = Start({"-synthetic_test"});
    ASSERT_FALSE(WaitForLog(m_root / "_temp" / "logs").empty()) << Read(m_stderr);
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), kExitClean);
    EXPECT_EQ(Read(m_stdout).find("Direct3D"), std::string::npos);
}
} // namespace
