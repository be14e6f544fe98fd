/*
 * Defines the debug print, 3D text and delay nodes as steps over a raw data block. A node's struct
 * fixes the byte offsets: Construct writes the defaults, Start stores the current script time, and
 * Update compares it with a duration from the block. The pin tables describe the input fields of
 * the same block, and the entry macros at the end join each struct with its table. Nothing is kept
 * outside the block, so struct, log function and pin table must agree on every offset and type.
 */
#include "script/debug_nodes.h"

#include "containers/error.h"
#include "containers/logging.h"
#include "containers/symbol64.h"
#include "numerics/random.h"
#include "script/script_node.h"
#include "script/script_pins.h"

namespace NZyrEngine
{
namespace
{
using enum EScriptPinType;
using enum EScriptPinStruct;

// Keeps a null text pointer in the block from reaching a %s.
const char* TextOrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// The timer run-time part: owner pointer, then the start time in seconds.
constexpr i32 kTimerStart = 8;

// A print node with a value: value at 0, then duration and message at the node's offsets; the run-time part is
// a timer. TFormat logs the line from the block.
template <i32 TDuration, i32 TMessage, i32 TRuntime, void (*TLog)(const u8*, const char*)> struct SPrintNode
{
    // Where the inputs end and the node's run-time part begins.
    static constexpr i32 kRuntimeOffset = TRuntime;
    static void Start(u8* data, u64) { WriteScriptField(data, TRuntime + kTimerStart, ScriptNow()); }
    static bool Update(u8* data)
    {
        // Logs before the clock is checked, so each update prints a line, even with a duration of
        // 0. Value, message and duration are read afresh every time.
        TLog(data, TextOrEmpty(ReadScriptField<const char*>(data, TMessage)));
        const f32 start = ReadScriptField<f32>(data, TRuntime + kTimerStart);
        return ScriptTimeRemains(ScriptNow(), start, ReadScriptField<f32>(data, TDuration));
    }
    // The value's default, then duration 0 and the empty message.
    static void ConstructCommon(u8* data)
    {
        WriteScriptField(data, TDuration, 0.0f);
        WriteScriptField(data, TMessage, "");
        WriteScriptField(data, TRuntime + kTimerStart, 0.0f);
    }
};

// The log functions find the value at offset 0, where each print node keeps it, and must read it
// with the type that the node's Construct writes.
void LogInteger(const u8* data, const char* message)
{
    LogLevel(kLogInfo, "[DEBUGPRINT] %s %d", message, ReadScriptField<i32>(data, 0));
}
void LogReal(const u8* data, const char* message)
{
    LogLevel(kLogInfo, "[DEBUGPRINT] %s %f", message, static_cast<f64>(ReadScriptField<f32>(data, 0)));
}
void LogReal2(const u8* data, const char* message)
{
    // Components lie 4 bytes apart; the casts give %f the double it expects.
    LogLevel(kLogInfo, "[DEBUGPRINT] %s (%f, %f)", message, static_cast<f64>(ReadScriptField<f32>(data, 0)),
             static_cast<f64>(ReadScriptField<f32>(data, 4)));
}
void LogReal3(const u8* data, const char* message)
{
    LogLevel(kLogInfo, "[DEBUGPRINT] %s (%f, %f, %f)", message, static_cast<f64>(ReadScriptField<f32>(data, 0)),
             static_cast<f64>(ReadScriptField<f32>(data, 4)), static_cast<f64>(ReadScriptField<f32>(data, 8)));
}
void LogReal4(const u8* data, const char* message)
{
    LogLevel(kLogInfo, "[DEBUGPRINT] %s (%f, %f, %f, %f)", message, static_cast<f64>(ReadScriptField<f32>(data, 0)),
             static_cast<f64>(ReadScriptField<f32>(data, 4)), static_cast<f64>(ReadScriptField<f32>(data, 8)),
             static_cast<f64>(ReadScriptField<f32>(data, 12)));
}
void LogSymbol(const u8* data, const char* message)
{
    LogLevel(kLogInfo, "[DEBUGPRINT] %s %s", message, CSymbol64::ToString(CSymbol64(ReadScriptField<u64>(data, 0))));
}

// Writes count reals of value from offset on.
void WriteReals(u8* data, i32 offset, u32 count, f32 value)
{
    // For example, offset 20 and count 5 write the floats at 20, 24, 28, 32 and 36.
    for (u32 i = 0; i < count; ++i)
        WriteScriptField(data, offset + static_cast<i32>(4 * i), value);
}

// Block: value at 0, duration at 4, message pointer at 8, run-time part at 16, which puts the
// start time at 16 + 8 = 24.
struct SPrintIntegerNode : SPrintNode<4, 8, 16, &LogInteger>
{
    static void Construct(u8* data)
    {
        // The explicit i32 fixes the width written to the 4 bytes that LogInteger reads back.
        WriteScriptField<i32>(data, 0, 0);
        ConstructCommon(data);
    }
};
struct SPrintRealNode : SPrintNode<4, 8, 16, &LogReal>
{
    static void Construct(u8* data)
    {
        WriteScriptField(data, 0, 0.0f);
        ConstructCommon(data);
    }
};
// The Real2, Real3 and Real4 nodes' duration and message have no default of their own: they start at 0 and the
// empty message, so a graph that never sets them prints once without reading an unset text pointer.
struct SPrintReal2Node : SPrintNode<8, 16, 24, &LogReal2>
{
    // The two floats take bytes 0 to 7 and the duration 8 to 11; the message pointer skips to 16
    // to stay 8-byte aligned, and the start time is at 24 + 8 = 32.
    static void Construct(u8* data)
    {
        WriteReals(data, 0, 2, 0.0f);
        ConstructCommon(data);
    }
};
// The third float moves the duration to 12, which fills the gap before the pointer, so message and
// run-time part stay where Real2 has them.
struct SPrintReal3Node : SPrintNode<12, 16, 24, &LogReal3>
{
    static void Construct(u8* data)
    {
        WriteReals(data, 0, 3, 0.0f);
        ConstructCommon(data);
    }
};
// Four floats fill bytes 0 to 15 and the duration 16 to 19; the aligned message pointer follows at
// 24 and the start time at 32 + 8 = 40.
struct SPrintReal4Node : SPrintNode<16, 24, 32, &LogReal4>
{
    static void Construct(u8* data)
    {
        WriteReals(data, 0, 4, 0.0f);
        ConstructCommon(data);
    }
};
// The symbol is stored as its 64-bit value, so the offsets equal those of the two-float node.
struct SPrintSymbolNode : SPrintNode<8, 16, 24, &LogSymbol>
{
    static void Construct(u8* data)
    {
        WriteScriptField(data, 0, CSymbol64::kEmpty);
        ConstructCommon(data);
    }
};

// The inert nodes: no step at all, so they finish in the call that starts them.
struct SPrintInertNode
{
    static constexpr i32 kRuntimeOffset = 24;
    static void Construct(u8* data)
    {
        // Two text pointers at 0 and 8, then two integers at 16 and 20; the run-time part follows
        // directly at 24.
        WriteScriptField(data, 0, "empty message");
        WriteScriptField(data, 8, "unknown");
        WriteScriptField<i32>(data, 16, 0);
        WriteScriptField<i32>(data, 20, 0);
    }
};
struct S3DTextNode
{
    static constexpr i32 kRuntimeOffset = 40;
    static void Construct(u8* data)
    {
        WriteScriptField(data, 0, "empty message");
        // Red, green and blue at 8, 12 and 16 start at full strength; the next line zeroes both
        // offsets and x, y, z, from 20 to 39.
        WriteReals(data, 8, 3, 1.0f);
        WriteReals(data, 20, 5, 0.0f);
    }
};

// DelayNode: time at 0; run-time part at 4 with the start at 12.
struct SDelayNode
{
    static constexpr i32 kRuntimeOffset = 4;
    // The run-time offset 4 plus kTimerStart.
    static constexpr i32 kStart = 12;
    static void Construct(u8* data)
    {
        // An unset delay lasts one second.
        WriteScriptField(data, 0, 1.0f);
        WriteScriptField(data, kStart, 0.0f);
    }
    static void Start(u8* data, u64) { WriteScriptField(data, kStart, ScriptNow()); }
    // Shares the free function below, so that both answer by the same rule.
    static bool Update(u8* data) { return UpdateDelayNode(data); }
};

// RandomDelayNode: the range (l, h) at 0; run-time part at 8 with the drawn delay at 16 and the start at 20.
struct SRandomDelayNode
{
    static constexpr i32 kRuntimeOffset = 8;
    static constexpr i32 kDelay = 16;
    static constexpr i32 kStart = 20;
    // The second call clears two neighbouring fields at once: the drawn delay at 16 and the start
    // time at 20.
    static void Construct(u8* data) { WriteReals(data, 0, 2, 0.0f); WriteReals(data, kDelay, 2, 0.0f); }
    static void Start(u8* data, u64)
    {
        WriteScriptField(data, kStart, ScriptNow());
        // The delay is drawn once per start and stored. Update uses the stored value, so a change
        // to the range while the node runs has no effect until the next start; drawing in Update
        // would move the end on every call.
        const SFloatRange range = {ReadScriptField<f32>(data, 0), ReadScriptField<f32>(data, 4)};
        WriteScriptField(data, kDelay, RandomInRange(range));
    }
    static bool Update(u8* data)
    {
        return ScriptTimeRemains(ScriptNow(), ReadScriptField<f32>(data, kStart), ReadScriptField<f32>(data, kDelay));
    }
};

// Pin offsets repeat the SPrintNode arguments 4 and 8. Run-time fields have no pin.
constexpr SScriptPinDesc kPrintIntegerPins[] = {ScriptPin("value", 0, SignedInteger), ScriptPin("duration", 4, Real),
                                                ScriptPin("message", 8, String)};
constexpr SScriptPinDesc kPrintRealPins[] = {ScriptPin("value", 0, Real), ScriptPin("duration", 4, Real),
                                             ScriptPin("message", 8, String)};
constexpr SScriptPinDesc kPrintReal2Pins[] = {ScriptStructPin("value", 0, Vector2), ScriptPin("duration", 8, Real),
                                              ScriptPin("message", 16, String)};
constexpr SScriptPinDesc kPrintReal3Pins[] = {ScriptStructPin("value", 0, Vector3), ScriptPin("duration", 12, Real),
                                              ScriptPin("message", 16, String)};
constexpr SScriptPinDesc kPrintReal4Pins[] = {ScriptStructPin("value", 0, Vector4), ScriptPin("duration", 16, Real),
                                              ScriptPin("message", 24, String)};
constexpr SScriptPinDesc kPrintSymbolPins[] = {ScriptPin("value", 0, Symbol), ScriptPin("duration", 8, Real),
                                               ScriptPin("message", 16, String)};
// Offsets and types follow SPrintInertNode::Construct; moving a field means changing both.
constexpr SScriptPinDesc kPrintInertPins[] = {ScriptPin("message", 0, String), ScriptPin("nodeauthor", 8, String),
                                              ScriptPin("loglevel", 16, Integer), ScriptPin("verbose", 20, Integer)};
constexpr SScriptPinDesc k3DTextPins[] = {
    ScriptPin("message", 0, String), ScriptPin("red", 8, Real),      ScriptPin("green", 12, Real),
    ScriptPin("blue", 16, Real),     ScriptPin("offsetx", 20, Real), ScriptPin("offsety", 24, Real),
    ScriptPin("x", 28, Real),        ScriptPin("y", 32, Real),       ScriptPin("z", 36, Real)};
constexpr SScriptPinDesc kDelayPins[] = {ScriptPin("time", 0, Real)};
// One struct pin covers both floats, the low bound at 0 and the high bound at 4.
constexpr SScriptPinDesc kRandomDelayPins[] = {ScriptStructPin("time", 0, Range)};
} // namespace

// Expects a block laid out as SDelayNode, with Start already run; before that the start time is
// the 0 from Construct.
bool UpdateDelayNode(const u8* data)
{
    return ScriptTimeRemains(ScriptNow(), ReadScriptField<f32>(data, SDelayNode::kStart), ReadScriptField<f32>(data, 0));
}

// Each line must pair a struct with the pin table written for it: with another table, inputs would
// land at offsets that the steps read as something else.
ZYR_SCRIPT_NODE_ENTRIES(DebugPrintNode, SPrintInertNode, kPrintInertPins)
ZYR_SCRIPT_NODE_ENTRIES(Debug3DTextNode, S3DTextNode, k3DTextPins)
ZYR_SCRIPT_NODE_ENTRIES(DebugPrintIntegerNode, SPrintIntegerNode, kPrintIntegerPins)
ZYR_SCRIPT_NODE_ENTRIES(DebugPrintRealNode, SPrintRealNode, kPrintRealPins)
ZYR_SCRIPT_NODE_ENTRIES(DebugPrintReal2Node, SPrintReal2Node, kPrintReal2Pins)
ZYR_SCRIPT_NODE_ENTRIES(DebugPrintReal3Node, SPrintReal3Node, kPrintReal3Pins)
ZYR_SCRIPT_NODE_ENTRIES(DebugPrintReal4Node, SPrintReal4Node, kPrintReal4Pins)
ZYR_SCRIPT_NODE_ENTRIES(DebugPrintSymbolNode, SPrintSymbolNode, kPrintSymbolPins)
ZYR_SCRIPT_NODE_ENTRIES(DelayNode, SDelayNode, kDelayPins)
ZYR_SCRIPT_NODE_ENTRIES(RandomDelayNode, SRandomDelayNode, kRandomDelayPins)
} // namespace NZyrEngine
