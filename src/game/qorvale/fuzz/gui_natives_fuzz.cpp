// Fuzz target for the gui natives: the input is turned into a script that calls gui natives, chosen by byte, with
// arguments of every kind (null, integers, reals, texts, bools, arrays of reals, integers, texts or pairs of any
// size up to 1100, blobs of the input's bytes, draw-sequence tables), run inside two GUI frames. No call may stop the
// program or the script, and every scope must be closed once the frame has ended.
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/script_native_names.h"
#include "game/qorvale/script_natives.h"
#include "gui/gui.h"
#include "gui/testing/gui_test_graphics.h"
#include "memory/testing/test_allocator.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace NZyrEngine;

namespace
{
// Hands out the input byte by byte. Past the end it gives 0 rather than failing, so the text
// builders need no length checks and still finish.
struct SReader
{
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool More() const { return at < size; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    // First byte highest: 0, 1, 0, 0 gives 65536, which Argument's fixed-point case turns into
    // 1.0.
    std::int32_t Word()
    {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
            w = (w << 8) | Byte();
        return static_cast<std::int32_t>(w);
    }
};

void Trap(bool condition)
{
    if (!condition)
        __builtin_trap();
}

CSquirrelHost* Host()
{
    static CSquirrelHost* host = [] {
        InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts);
        auto* made = new CSquirrelHost("", 0);
        RegisterGuiNatives(made);
        RegisterGuiFontSymbols(made);
        return made;
    }();
    return host;
}

// A text of up to 16 characters from the input: letters, '%', '#', digits and spaces.
std::string Text(SReader& in)
{
    // No quote or backslash among them, so the input can't end the literal early or start an
    // escape.
    static const char kCharacters[] = "abcdefghijklmnopqrstuvwxyz%#0123456789 ";
    std::string out = "\"";
    const int length = in.Byte() % 17;
    for (int i = 0; i < length; ++i)
        out += kCharacters[in.Byte() % (sizeof(kCharacters) - 1)];
    return out + "\"";
}

std::string Blob(SReader& in)
{
    std::string out = "mkblob([";
    // Usually 0 to 39 bytes. One value in 64 of the first byte picks a length near a multiple of
    // 96 instead, up to 96 * 4 + 7 = 391.
    const int length = in.Byte() % 64 == 63 ? 96 * (in.Byte() % 5) + in.Byte() % 8 : in.Byte() % 40;
    for (int i = 0; i < length; ++i)
        out += std::to_string(in.Byte()) + ",";
    return out + "])";
}

// Writes one script expression, its kind chosen by a byte. The pair case calls itself; the
// recursion ends because each level uses up input and an exhausted reader gives 0, which is null.
std::string Argument(SReader& in)
{
    switch (in.Byte() % 13)
    {
    case 0: return "null";
    case 1: return std::to_string(static_cast<int>(in.Byte()) - 3);
    case 2: return std::to_string(in.Word());
    case 3: return std::to_string(static_cast<double>(in.Word()) / 65536.0);
    case 4: return Text(in);
    case 5:
    {
        std::string out = "[";
        for (int n = in.Byte() % 7; n > 0; --n)
            out += std::to_string(static_cast<double>(static_cast<std::int8_t>(in.Byte())) * 4.0) + ",";
        return out + "]";
    }
    case 6:
    {
        std::string out = "[";
        for (int n = in.Byte() % 7; n > 0; --n)
            out += std::to_string(static_cast<int>(static_cast<std::int8_t>(in.Byte()))) + ",";
        return out + "]";
    }
    // mkarr appends the same inner array n times, up to 255 * 5 = 1275, so the entries share one
    // pair.
    case 7: return "mkarr(" + std::to_string(in.Byte() * 5) + ", [" + Argument(in) + ", 2.0])";
    case 8: return Blob(in);
    case 9:
        // The count, -8 to 247, is drawn apart from the blobs, so it can be negative or exceed
        // what they hold.
        return "{r_count = " + std::to_string(static_cast<int>(in.Byte()) - 8) + ", r_ = " + Blob(in) +
               ", s_ = " + Blob(in) + "}";
    case 10: return in.Byte() & 1 ? "true" : "false";
    case 11:
    {
        std::string out = "[";
        for (int n = in.Byte() % 5; n > 0; --n)
            out += Text(in) + ",";
        return out + "]";
    }
    default: return "mkarr(" + std::to_string(in.Byte() * 3) + ", " + Text(in) + ")";
    }
}

std::string Program(SReader& in)
{
    const SNativeNamespace& gui = kNativeNamespaces[4];
    std::string text = "function mkblob(bytes) { local b = blob(0); foreach (x in bytes) b.writen(x, 'b'); return b; }\n"
                       "function mkarr(n, v) { local a = []; for (local i = 0; i < n; i += 1) a.append(v); return a; }\n"
                       "gui.begin(\"fuzz\");\n";
    for (int calls = 0; in.More() && calls < 48; ++calls)
    {
        const std::uint32_t pick = (static_cast<std::uint32_t>(in.Byte()) << 8) | in.Byte();
        text += std::string("gui.") + gui.names[pick % gui.count] + "(";
        // Up to 13 arguments, whatever the native expects; the comma is left out after the last
        // one, as a call requires.
        for (int n = in.Byte() % 14; n > 0; --n)
            text += Argument(in) + (n > 1 ? "," : "");
        text += ");\n";
    }
    // Reached only if no call before it stopped the script, which is what the harness reads from
    // done.
    return text + "done <- true;\n";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    CSquirrelHost* host = Host();
    CTestAllocator allocator;
    NZyrGui::CTestGuiGraphics graphics;
    if (!NZyrGui::Init(&allocator, nullptr, &graphics, "fuzz", nullptr, nullptr))
        return 0;
    SReader in{data, size};
    const std::string text = Program(in);
    for (int frame = 0; frame < 2; ++frame)
    {
        NZyrGui::BeginFrame();
        // Drops the script of the frame before, so its done can't pass for this one's.
        host->UnloadScript("calls");
        // A text that doesn't compile traps as well, so Program has to write valid Squirrel for
        // every input.
        Trap(host->LoadScriptFromBuffer("calls", text.data(), text.size(), 1));
        const CSymbol64 symbol(CSymbol64::HashString("calls"));
        host->RunScriptNow(symbol);
        CSquirrelScript* script = host->FindScript(symbol, true);
        Trap(script != nullptr && script->GetBool("done", false, false));
        NZyrGui::EndFrame();
        // Read after EndFrame because the calls may leave scopes open, beginning with the
        // program's own gui.begin.
        Trap(NZyrGui::GetScopeDepth() == 0);
    }
    // Nothing of the input stays in the host.
    host->UnloadScript("calls");
    NZyrGui::Shutdown();
    return 0;
}
