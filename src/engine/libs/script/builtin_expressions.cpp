/*
 * Computes script expressions from values that are fetched and stored through two callbacks. An
 * expression reads its inputs into preset locals within one error scope, computes, then hands a
 * single result to WriteOutput, which opens a scope of its own. The kind passed with each untyped
 * pointer tells the callback what lies behind it, so kind and C++ type must agree. The only state
 * shared between calls is the viewport query, which is installed from outside.
 */
#include "script/builtin_expressions.h"

#include "containers/error_db.h"
#include "containers/fixed_string.h"
#include "containers/symbol64.h"
#include "script/script_pins.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kReal = static_cast<u32>(EScriptValueKind::Real);
constexpr u32 kSymbol = static_cast<u32>(EScriptValueKind::Symbol);
constexpr u32 kInteger = static_cast<u32>(EScriptValueKind::Integer);

// Pins are addressed by the hash of their name, computed at compile time.
constexpr u64 kInputPin = ZYR_SYM("input").Value();
constexpr u64 kInputAPin = ZYR_SYM("inputA").Value();
constexpr u64 kInputBPin = ZYR_SYM("inputB").Value();
constexpr u64 kOutputPin = ZYR_SYM("output").Value();
constexpr u64 kMessagePin = ZYR_SYM("message").Value();
constexpr u64 kPrefixPin = ZYR_SYM("prefix").Value();
// Largest difference that EqualExpression still counts as equal: 2^-23.
constexpr f32 kEqualTolerance = 1.1920929e-7f;

ScriptViewportCountFn g_viewportCount = nullptr;

// Writes one output inside its own error scope.
template <class T> void WriteOutput(ScriptValueWriteFn write, u64 id, u64 pin, u32 kind, T value)
{
    CErrorScope scope;
    write(id, pin, kind, &value);
}

// Reads one real input (0.0 when not supplied), inside the caller's read scope.
f32 ReadReal(ScriptValueReadFn read, u64 id, u64 pin)
{
    // The preset value is the fallback: it stays when the callback writes nothing.
    f32 value = 0.0f;
    read(id, pin, kReal, &value);
    return value;
}
} // namespace

void SetScriptViewportCountQuery(ScriptViewportCountFn query)
{
    g_viewportCount = query;
}

// Reads the record as raw bytes: a context pointer at 0 and words at 16 and 40, so at least 44
// bytes must be readable. The name depends on nothing else but the prefix: equal inputs give an
// equal symbol.
u64 MakeUniqueNameSymbol(u64 prefix, const void* record)
{
    const SScriptContext* context;
    u32 word16;
    u32 word40;
    std::memcpy(&context, record, sizeof(context));
    std::memcpy(&word16, static_cast<const u8*>(record) + 16, sizeof(word16));
    std::memcpy(&word40, static_cast<const u8*>(record) + 40, sizeof(word40));
    const u32 seed = context != nullptr ? context->seed : 0;
    char text[64];
    // Always eight digits: seed 0x10, word40 0x3 and word16 0x1 give 0x12, written as "00000012".
    FormatString64(text, "%.8x", seed ^ word40 ^ word16);
    return CSymbol64::HashString(text, prefix, 0);
}

void EqualExpression(void*, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read)
{
    f32 a;
    f32 b;
    {
        CErrorScope scope;
        a = ReadReal(read, id, kInputAPin);
        b = ReadReal(read, id, kInputBPin);
    }
    // The tolerance is absolute. Neighbouring floats between 1 and 2 are exactly 2^-23 apart and
    // count as equal; from 2 upwards the spacing is larger, so only identical values do.
    const f32 difference = std::fabs(a - b);
    WriteOutput(write, id, kOutputPin, kReal, difference > kEqualTolerance ? 0.0f : 1.0f);
}

void SinExpression(void*, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read)
{
    f32 input;
    {
        CErrorScope scope;
        input = ReadReal(read, id, kInputPin);
    }
    // The input is in radians, as std::sin takes it.
    WriteOutput(write, id, kOutputPin, kReal, std::sin(input));
}

void CosExpression(void*, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read)
{
    f32 input;
    {
        CErrorScope scope;
        input = ReadReal(read, id, kInputPin);
    }
    WriteOutput(write, id, kOutputPin, kReal, std::cos(input));
}

void PrintRealExpression(void*, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read)
{
    f32 input;
    {
        CErrorScope scope;
        input = ReadReal(read, id, kInputPin);
        u64 message = CSymbol64::kEmpty;
        read(id, kMessagePin, kSymbol, &message);
    }
    WriteOutput(write, id, kOutputPin, kReal, input);
}

void GenerateUniqueNameExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read)
{
    u64 prefix = CSymbol64::kEmpty;
    {
        CErrorScope scope;
        read(id, kPrefixPin, kSymbol, &prefix);
    }
    WriteOutput(write, id, kOutputPin, kSymbol, MakeUniqueNameSymbol(prefix, record));
}

void ActiveViewportMaskExpression(void*, u64 id, ScriptValueWriteFn write, ScriptValueReadFn)
{
    {
        CErrorScope scope;
    }
    const u32 count = g_viewportCount != nullptr ? g_viewportCount() : 1;
    // Shifting a 32-bit value by 32 or more is undefined, hence the separate case. Three viewports
    // give 7, none gives 0; the result is then limited to 16 bits, so 20 viewports give 0xFFFF.
    const u32 mask = count >= 32 ? ~0u : (1u << count) - 1u;
    WriteOutput(write, id, kOutputPin, kInteger, static_cast<i32>(mask & 0xFFFFu));
}
} // namespace NZyrEngine
