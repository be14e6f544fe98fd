#include "game/qorvale/qorclient_main.h"

#include "containers/error_db.h"
#include "containers/fixed_string.h"
#include "containers/logging.h"
#include "containers/main_args.h"
#include "containers/text.h"
#include "game/qorvale/platform_plugins.h"
#include "game/qorvale/qorvale.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "os/log_file.h"
#include "os/path_db.h"
#include "os/sys_file.h"
#include "os/sys_module.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kLogAlias = ZYR_SYM("log");
constexpr CSymbol64 kConfigAlias = ZYR_SYM("config");
// The console shows information, warnings and errors; the log file also keeps the debug traces (the platform
// modules' traces among them).
constexpr u32 kConsoleSinkMask = kLogInfo | kLogWarning | kLogError;
constexpr u32 kFileSinkMask = kConsoleSinkMask | kLogDebug;

// Set by the log file's failure handler: the run was stopped because its log could not be written.
std::atomic<bool> g_logWriteFailed{false};

// Defines a folder alias under the project root from an option's first parameter or a default folder. The
// option is named by its text (optionName) and its symbol.
void AddOptionFolderAlias(CPathDb* pathDb, CMainArgs& args, const char* optionName, CSymbol64 option,
                          CSymbol64 alias, const char* defaultFolder, const char* extension)
{
    const char* folder = nullptr;
    if (args.FindIndex(option) != -1)
    {
        const char* parameter = nullptr;
        if (ReportError(args.GetString(option, &parameter, 0), kLogError) == 0)
            folder = parameter;
        else
            LogLevel(kLogError, "Option -%s has no folder: the default \"%s\" is used", optionName, defaultFolder);
    }
    if (folder == nullptr || folder[0] == '\0')
        folder = defaultFolder;
    // A relative folder lies below the project root; an absolute one stands as given.
    if (pathDb != nullptr)
        pathDb->AddAlias(alias, folder[0] == '/' ? "" : pathDb->GetProjectRoot(), folder, ~0ull, extension);
}

// The options the program reads, as --help prints them.
constexpr const char* kUsageText =
    "Usage: qorclient [options]\n"
    "\n"
    "Options (each may start with '-' or '+'; case does not matter):\n"
    "  -synthetic_test       run without graphics: no window, no graphics device\n"
    "  -display <n>          the display to use, counted from 1\n"
    "  -gpu <n>              the graphics adapter to use, counted from 1\n"
    "  -logpath <folder>     folder of the log file (default \"_temp/logs\"; a relative folder lies below the\n"
    "                        project root)\n"
    "  -configpath <folder>  folder of the user's configuration files (default \"_local\", below the project root)\n"
    "  -help, --help         print these options and exit\n"
    "\n"
    "The project root is the folder above the \"build\" or \"_build\" folder that holds the program; when the\n"
    "program lies under neither, it is the folder named by the environment variable ZYR_PROJECT_DIR, else the\n"
    "current folder. Crash reports go to _temp/crashes under ZYR_PROJECT_DIR (else the project root).\n";

// True when the command line asks for the option list ("-help" or "--help").
bool IsHelpRequested(CMainArgs& args)
{
    return args.FindIndex(ZYR_SYM("help")) != -1 || args.FindIndex(ZYR_SYM("-help")) != -1;
}

// After a failed start: names the data folder the program looked in when it is missing, which is what a program
// that found the wrong project root (one built outside the repository) meets first.
void ExplainMissingData(const CPathDb* pathDb)
{
    if (pathDb == nullptr || CSysFile::IsDirectory(pathDb->GetDataBuildRoot()))
        return;
    char folder[kSysPathCapacity];
    if (!CSysFile::MakeSystemPath(pathDb->GetDataBuildRoot(), folder, sizeof(folder)))
        CopyString512(folder, pathDb->GetDataBuildRoot());
    LogLevel(kLogError,
             "No data folder \"%s\" under the project root \"%s\": run the program from a build folder inside "
             "the repository, or set ZYR_PROJECT_DIR to the repository",
             folder, pathDb->GetProjectRoot());
}

// Releases the core services that start-up made before the application existed.
void ReleaseCoreServices(CMainArgs& args)
{
    ReleaseLoggingData();
    DeleteFromCurrent(GetPathDb());
    SetPathDb(nullptr);
    ReleaseThreadErrorDb();
    args.Clear();
}
} // namespace

void BuildCommandLine(int argc, const char* const* argv, char* out, unsigned long capacity)
{
    if (capacity == 0)
        return;
    out[0] = '\0';
    u64 used = 0;
    auto append = [&](const char* text)
    {
        const u64 length = StrLengthN(text, ~0ull);
        const u64 room = capacity - 1 - used;
        const u64 n = length < room ? length : room;
        MemCopy(out + used, text, n);
        used += n;
        out[used] = '\0';
    };
    for (int i = 0; i < argc; ++i)
    {
        if (i != 0)
            append(" ");
        const bool quote = argv[i][0] == '\0' || StrFindChar(argv[i], ' ', 1, 0) >= 0;
        if (quote)
            append("\"");
        append(argv[i]);
        if (quote)
            append("\"");
    }
}

int QorMain(const char* commandLine)
{
    CMainArgs args;
    args.Parse(commandLine);
    if (IsHelpRequested(args))
    {
        std::fputs(kUsageText, stdout);
        std::fflush(stdout);
        args.Clear();
        return kQorExitClean;
    }

    CreateThreadErrorDb();
    SetPathDb(NewFromCurrent<CPathDb>());
    AttachLoggingData(1, CreateLoggingData);

    CPathDb* pathDb = GetPathDb();
    if (pathDb != nullptr)
    {
        char dataFolder[512];
        InitString512(dataFolder, "_data");
        pathDb->InitRoots(dataFolder);
        pathDb->AddAlias(ZYR_SYM("CDatabase"), pathDb->GetDataBuildRoot(), "db", ~0ull, nullptr);
        char executableDir[512] = {};
        CSysModule::GetExecutableDirectory(executableDir);
        pathDb->AddAlias(ZYR_SYM("CPlugin"), executableDir, nullptr, ~0ull, kPluginExtension);
    }
    AddOptionFolderAlias(pathDb, args, "logpath", ZYR_SYM("logpath"), kLogAlias, "_temp/logs", ".log");
    AddOptionFolderAlias(pathDb, args, "configpath", ZYR_SYM("configpath"), kConfigAlias, "_local", ".json");

    g_logWriteFailed.store(false, std::memory_order_relaxed);
    SetLogFileFailureHandler(
        []
        {
            g_logWriteFailed.store(true, std::memory_order_relaxed);
            if (CEngine* app = GetApplication())
                app->RequestQuit();
        });
    if (ReportError(OpenLogFile(), kLogError) != 0)
    {
        ReleaseCoreServices(args);
        return kQorExitLogFileFailed;
    }
    CLoggingData* logging = GetLoggingData();
    if (logging != nullptr)
    {
        logging->AddSink(ConsoleLogSink, kConsoleSinkMask);
        logging->AddSink(FileLogSink, kFileSinkMask);
    }

    int exitCode = kQorExitClean;
    CQorvale* application = NewFromCurrent<CQorvale>();
    SetApplication(application);
    if (application == nullptr)
        exitCode = kQorExitStartFailed;
    else
    {
        application->GetMainArgs().Parse(commandLine);
        const int synthetic = args.IsSet("-synthetic_test");
        const ErrCode init = CQorvale::Initialize(application, 1, synthetic ? 0 : 1, synthetic);
        if (ReportError(init, kLogError) != 0 || !application->IsRunning())
        {
            exitCode = kQorExitStartFailed;
            ExplainMissingData(pathDb);
        }
        // A failed initialisation leaves the engine stopped: end instead of spinning on empty frames.
        while (!application->IsQuitRequested() && application->IsRunning())
            CQorvale::RunFrame(application);
        ReportError(application->Shutdown(), kLogError);
        SetApplication(nullptr);
        DeleteFromCurrent(application);
    }

    if (logging != nullptr)
    {
        logging->RemoveSink(FileLogSink);
        logging->RemoveSink(ConsoleLogSink);
    }
    CloseLogFile();
    ReleaseCoreServices(args);
    if (exitCode == kQorExitClean && g_logWriteFailed.load(std::memory_order_relaxed))
        exitCode = kQorExitLogWriteFailed;
    return exitCode;
}
} // namespace NZyrEngine
