// Fuzz target for the command-line parser: any byte string is parsed as a
// command line, then every option found (and a few fixed names) is read back
// through every getter while the parser's invariants are checked.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/main_args.h"
#include "containers/testing/fuzz_error_db.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace NZyrEngine;

namespace
{
void Release(ErrCode code)
{
    if (code != 0)
        ReleaseError(&code);
}

// Reads every parameter of the option through each getter, one index past the end included.
void ExerciseOption(const CMainArgs& args, CSymbol64 symbol, const char* text)
{
    const i64 index = args.FindIndex(symbol);
    const i64 params = args.GetParamCount(symbol);
    FuzzCheck((index < 0) == (params < 0));
    FuzzCheck(index < static_cast<i64>(args.GetArgCount()));
    FuzzCheck(index < 0 || index + params < static_cast<i64>(args.GetArgCount()));
    for (i64 p = -1; p <= params + 1; ++p)
    {
        const bool exists = index >= 0 && p >= 0 && p < params;
        const char* param = nullptr;
        ErrCode code = args.GetString(symbol, &param, p);
        FuzzCheck((code == 0) == exists);
        FuzzCheck(code != 0 || param == args.GetArg(index + p + 1));
        Release(code);
        int value = -7;
        code = args.GetBool(symbol, &value, p);
        FuzzCheck((code == 0) == exists);
        FuzzCheck(code != 0 || value == 0 || value == 1);
        Release(code);
        code = args.GetInt(symbol, &value, p);
        FuzzCheck((code == 0) == exists);
        Release(code);
    }
    if (text != nullptr)
    {
        int value = 0;
        Release(args.GetInt(text, &value, 0));
        const int set = args.IsSet(text);
        FuzzCheck(set == 0 || set == 1);
        FuzzCheck(args.Find(text) >= 0 || set == 0);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The fuzzing thread keeps one error database for the whole run; every code raised below is released.
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);

    std::vector<char> line(data, data + size);
    line.push_back('\0');

    CMainArgs args;
    args.Parse(line.data());
    const u32 count = args.GetArgCount();
    FuzzCheck((args.flags & CMainArgs::kOptionsUnsorted) == 0);

    // Options are sorted by signed symbol and each names an argument that looks like an option.
    for (u64 i = 0; i < args.options.Count(); ++i)
    {
        FuzzCheck(i == 0 || args.options[i - 1].key <= args.options[i].key);
        FuzzCheck(args.options[i].value < count);
        FuzzCheck(CMainArgs::LooksLikeOption(args.GetArg(static_cast<i64>(args.options[i].value))));
    }
    for (u32 i = 0; i < count; ++i)
    {
        const char* text = args.GetArg(i);
        u64 length = 0;
        while (text[length] != '\0')
            ++length;
        FuzzCheck(length <= CMainArgs::kMaxArgumentLength);
        if (CMainArgs::LooksLikeOption(text) && length < CMainArgs::kMaxArgumentLength)
        {
            // A short option-like argument is either indexed under its own name or was quoted.
            const i64 found = args.Find(text);
            FuzzCheck(found < 0 || CMainArgs::OptionSymbol(args.GetArg(found)) == CMainArgs::OptionSymbol(text));
        }
    }
    for (u64 i = 0; i < args.options.Count(); ++i)
    {
        const i64 index = static_cast<i64>(args.options[i].value);
        ExerciseOption(args, CSymbol64(static_cast<u64>(args.options[i].key)), args.GetArg(index));
    }
    const char* fixedNames[] = {"logpath", "configpath", "-synthetic_test", "display", "+gpu", "-", ""};
    for (const char* name : fixedNames)
        ExerciseOption(args, CMainArgs::OptionSymbol(name), name);
    FuzzCheck(args.IsSet(nullptr) == 0);
    FuzzCheck(args.Find(nullptr) == -1);
    int value = 0;
    Release(args.GetInt(static_cast<const char*>(nullptr), &value, 0));

    // Parsing the same text again appends a second copy of every argument.
    args.Parse(line.data());
    FuzzCheck(args.GetArgCount() == 2 * count);
    args.Clear();
    FuzzCheck(args.GetArgCount() == 0 && args.options.Count() == 0);
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
