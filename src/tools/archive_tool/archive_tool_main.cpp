// The archive tool: writes the archives and loose asset files that a text
// description names into a data tree (see --help for the format).
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/memory_config.h"
#include "io/file_stream.h"
#include "tools/archive_writer/archive_script.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace NZyrEngine
{
// The tool allocates little: it runs on the C runtime heap instead of reserving the engine heaps.
const SMemoryConfig& GetLinkedMemoryConfig()
{
    static constexpr SMemoryConfig kRuntimeHeap = {kMemoryBackEndRuntime, {0, 0, 0, 0, 0}};
    return kRuntimeHeap;
}
} // namespace NZyrEngine

namespace
{
using namespace NZyrEngine;

int Fail(ErrCode code)
{
    CErrorDb* db = GetThreadErrorDb();
    CBaseErr* record = db != nullptr && code > 0 ? db->GetRecord(code) : nullptr;
    std::fprintf(stderr, "zyr_archive_tool: %s\n", record != nullptr ? record->GetMessage() : "failed");
    ReleaseError(&code);
    return 1;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}
} // namespace

int main(int argc, char** argv)
{
    std::string description;
    std::string root;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            std::fputs(ArchiveScriptHelp(), stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc)
            root = argv[++i];
        else if (description.empty() && argv[i][0] != '-')
            description = argv[i];
        else
        {
            std::fprintf(stderr, "zyr_archive_tool: unexpected argument '%s' (see --help)\n", argv[i]);
            return 2;
        }
    }
    if (description.empty())
    {
        std::fputs(ArchiveScriptHelp(), stderr);
        return 2;
    }
    if (CreateThreadErrorDb() == nullptr)
    {
        std::fputs("zyr_archive_tool: no error database\n", stderr);
        return 1;
    }
    CString text;
    ErrCode code = LoadTextFile(&text, description.c_str());
    std::string summary;
    if (code == kOk)
        code = RunArchiveScript(text.CStr(), FolderOf(description), root, &summary);
    const int result = code == kOk ? 0 : Fail(code);
    std::fputs(summary.c_str(), stdout);
    ReleaseThreadErrorDb();
    return result;
}
