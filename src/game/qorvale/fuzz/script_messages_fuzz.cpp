// Fuzz target for the script message listener: the first byte picks the message type, the rest is the payload as
// a peer could send it (key, then text of any bytes). Every payload is either appended to the scripts' queue (which
// then holds one more table, with its message symbol) or refused, leaving the queue as it was.
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/script_messages.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <cstddef>
#include <cstdint>

using namespace NZyrEngine;

namespace
{
void Trap(bool condition)
{
    if (!condition)
        __builtin_trap();
}

CSquirrelHost* Host()
{
    static CSquirrelHost* host = [] {
        InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts);
        return new CSquirrelHost("", 0);
    }();
    return host;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    if (size == 0)
        return 0;
    CSquirrelScript* global = Host()->GetGlobalScript();
    // The queue starts empty for every input, so that it stays small.
    Trap(global->SetNull(kScriptMessageQueuePath));
    static const CSymbol64 kTypes[] = {kSqCommandMessage, kSqUpdateMessage, kSqTcpMessage};
    CQorScriptMessageListener listener(global);
    const bool appended = listener.Append(kTypes[data[0] % 3], 7, data + 1, size - 1);
    const u64 count = global->GetType(kScriptMessageQueuePath) == CSquirrelScript::kTypeArray
                          ? global->GetSize(kScriptMessageQueuePath)
                          : 0;
    Trap(count == (appended ? 1u : 0u));
    Trap(appended == (listener.GetAppendedCount() == 1));
    Trap(appended != (listener.GetRefusedCount() == 1));
    if (appended)
    {
        u64 key = 0;
        for (int i = 0; i < 8; ++i)
            key |= static_cast<u64>(data[1 + i]) << (8 * i);
        Trap(global->GetInteger("global|broadcaster|q_[0]|message", 0, false) == static_cast<i64>(key));
        Trap(global->GetInteger("global|broadcaster|q_[0]|sender", 0, false) == 7);
    }
    return 0;
}
