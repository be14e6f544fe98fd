// Fuzz target for script data tree paths: the input is a path, a newline and a JSON text. The path goes through
// every reader, writer and delete, the JSON text is copied in at the path and the path copied back out; the VM
// stack must come back to where it was after each call. The self table is emptied after every input. Inputs whose
// path names a large array index that the paths accept are passed over (see kLargestFuzzedIndex).
#include "containers/testing/fuzz_error_db.h"
#include "containers/text_string.h"
#include "json/json.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace NZyrEngine;

namespace
{
// Array indexes up to this one are tried. A larger index that the paths still accept (up to
// CSquirrelScript::kMaxArrayIndex) grows an array to that many elements, which the reads and the JSON copies then
// walk: right, but about a minute an input under the sanitizers, so such inputs are passed over and the fuzzer's
// time goes to faults. Indexes above the cap are refused by the paths at once and are still tried.
constexpr std::uint64_t kLargestFuzzedIndex = 4096;

// True when an element "[digits]" of the path names an index above kLargestFuzzedIndex that the paths accept.
bool NamesALargeAcceptedIndex(const std::string& path)
{
    for (std::size_t open = path.find('['); open != std::string::npos; open = path.find('[', open + 1))
    {
        constexpr std::uint64_t kCap = CSquirrelScript::kMaxArrayIndex;
        std::uint64_t index = 0;
        std::size_t at = open + 1;
        for (; at < path.size() && path[at] >= '0' && path[at] <= '9' && index <= kCap; ++at)
            index = index * 10 + static_cast<std::uint64_t>(path[at] - '0');
        if (at < path.size() && path[at] == ']' && index > kLargestFuzzedIndex && index <= kCap)
            return true;
    }
    return false;
}

CSquirrelScript* Script()
{
    static CSquirrelHost* host = [] {
        InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts);
        auto* made = new CSquirrelHost("", 0);
        made->LoadScriptFromBuffer("fuzz", "", 0, 1);
        return made;
    }();
    return host->FindScript(CSymbol64(CSymbol64::HashString("fuzz")), true);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CSquirrelScript* script = Script();
    FuzzCheck(script != nullptr);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\n');
    const std::string path = input.substr(0, cut).c_str();
    const std::string json = cut == std::string::npos ? std::string() : input.substr(cut + 1).c_str();
    // -1: the input is not run and not kept in the corpus.
    if (NamesALargeAcceptedIndex(path))
        return -1;
    HSQUIRRELVM vm = script->GetVm();
    const SQInteger top = sq_gettop(vm);
    const char* p = path.c_str();

    (void)script->SetInteger(p, 1);
    FuzzCheck(sq_gettop(vm) == top);
    (void)script->GetInteger(p, 0, true);
    (void)script->GetString(p, "", true);
    (void)script->GetReal(p, 0, false);
    (void)script->GetType(p);
    (void)script->GetSize(p);
    FuzzCheck(sq_gettop(vm) == top);
    (void)script->SetString(p, "x");
    (void)script->SetNull(p);
    (void)script->SetReal(p, 0.5);
    FuzzCheck(sq_gettop(vm) == top);
    script->CopyFromJsonText(json.c_str(), "", p, true);
    FuzzCheck(sq_gettop(vm) == top);
    CString out;
    script->CopyToJsonText(&out, p, "");
    CJson copy;
    script->CopyToJson(&copy, "", p);
    FuzzCheck(sq_gettop(vm) == top);
    (void)script->Delete(p);
    FuzzCheck(sq_gettop(vm) == top);
    (void)script->Delete("");
    // Reports stop the script; it is a data holder here, so it is put back to ready for the next input.
    script->SetState(CSquirrelScript::kStateReady);
    return 0;
}
