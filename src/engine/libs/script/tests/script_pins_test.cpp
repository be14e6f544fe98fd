/*
 * Checks how a pin path and a value kind become a byte offset and a setter, and what those setters
 * then store. InspectScriptNodePin finds nodes through the registries, so its test needs the
 * fixture that registers the built-in nodes. The setter and query tests call their functions
 * directly and run without it. A setter takes the data block, the offset within it and a pointer
 * to the source value.
 */
#include "script/tests/script_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace NZyrEngine;

namespace
{
class ScriptPinsTest : public CScriptTest
{
};

// One lookup: node, path and kind go in, offset and setter are the expected answer. When the path
// matches but the kind does not fit, the pin's offset is kept with the empty setter: message with
// a real gives 8. An unmatched path or a kind number outside the known range gives 0.
struct SBindCase
{
    const char* node;
    const char* path;
    u32 kind;
    i32 offset;
    ScriptPinSetterFn setter;
};

// The kinds are raw numbers because InspectScriptNodePin takes a u32, which lets the cases also
// pass values such as 7 that name no kind.
constexpr u32 kInteger = 0;
constexpr u32 kReal = 1;
constexpr u32 kSymbol = 2;
constexpr u32 kReserved = 3;
constexpr u32 kBoolean = 4;
constexpr u32 kStringPointer = 5;
constexpr u32 kStringInline = 6;

// Returns the stored bits unchanged, so a signed result of -3 reads as 0xFFFFFFFD. Storing at
// offset 4 also shows that the setter honours its offset.
u32 StoreU32(ScriptPinSetterFn setter, f32 source)
{
    u8 block[8] = {};
    setter(block, 4, &source);
    u32 stored;
    std::memcpy(&stored, block + 4, sizeof(stored));
    return stored;
}
} // namespace

TEST_F(ScriptPinsTest, PathsBindTheOffsetAndTheSetterOfTheirPinTypeAndKind)
{
    // Case and white space around a segment do not matter, but an empty segment spoils the match,
    // as in "duration." and ".duration". Components of a structure are four bytes apart: value.w
    // is 3 * 4 = 12.
    const SBindCase cases[] = {
        {"DebugPrintRealNode", "duration", kInteger, 4, &SetRealFromInteger},
        {"DebugPrintRealNode", " Duration\t", kReal, 4, &Copy32},
        {"DebugPrintRealNode", "message", kStringInline, 8, &SetStringFromInline},
        {"DebugPrintRealNode", "message", kStringPointer, 8, &Copy64},
        {"DebugPrintRealNode", "message", kReal, 8, &ScriptEmptySetter},
        {"DebugPrintIntegerNode", "value", kReal, 0, &SetIntegerFromReal},
        {"DebugPrintIntegerNode", "value", kBoolean, 0, &SetIntegerFromBoolean},
        {"DebugPrintReal2Node", "value.y", kReal, 4, &Copy32},
        {"DebugPrintReal2Node", "value . x", kInteger, 0, &SetRealFromInteger},
        {"DebugPrintReal2Node", "value.z", kReal, 0, &ScriptEmptySetter},
        {"DebugPrintReal4Node", "value.w", kBoolean, 12, &SetRealFromBoolean},
        {"DebugPrintReal2Node", "value", kReal, 0, &ScriptEmptySetter},
        {"DebugPrintRealNode", "duration.", kReal, 0, &ScriptEmptySetter},
        {"DebugPrintRealNode", ".duration", kReal, 0, &ScriptEmptySetter},
        {"DebugPrintRealNode", "duration", 7, 0, &ScriptEmptySetter},
        {"DebugPrintRealNode", "duration", 0xFFFFFFFFu, 0, &ScriptEmptySetter},
        {"DebugPrintRealNode", "", kReal, 0, &ScriptEmptySetter},
        {"DebugPrintSymbolNode", "value", kStringPointer, 0, &SetSymbolFromStringPointer},
        {"DebugPrintSymbolNode", "value", kStringInline, 0, &SetSymbolFromStringInline},
        {"DebugPrintSymbolNode", "value", kSymbol, 0, &Copy64},
        {"ModifyMeshSetNode", "actor", kReserved, 16, &ScriptEmptySetter},
        {"ModifyMeshSetNode", "exclusive", kReal, 12, &SetUnsignedFromReal},
        {"RandomDelayNode", "time.h", kReal, 4, &Copy32},
        {"RandomDelayNode", "time", kReal, 0, &ScriptEmptySetter},
        // After a structure matched the first segment, later leaves are tested against the second.
        {"DebugPrintReal2Node", "value.duration", kReal, 8, &Copy32},
        {"ParticleEffectNode", "viewportmask", kReal, 164, &SetUnsignedFromReal},
        {"ParticleEffectNode", "rotz", kReal, 148, &Copy32},
        {"SetAnimatedRealNode", "duration", kReal, 36, &Copy32},
    };
    for (const SBindCase& c : cases)
    {
        // No case expects -5, so an offset left unwritten would show.
        i32 offset = -5;
        ScriptPinSetterFn setter = &Copy64;
        InspectScriptNodePin(Sym(c.node), c.path, c.kind, &offset, &setter);
        EXPECT_EQ(offset, c.offset) << c.node << " '" << c.path << "' kind " << c.kind;
        EXPECT_EQ(setter, c.setter) << c.node << " '" << c.path << "' kind " << c.kind;
    }
}

TEST(ScriptPinSetters, RealsConvertToIntegersByTheirPinType)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    const struct
    {
        f32 source;
        // Matches truncation to a signed 64-bit integer whose low 32 bits are kept: -3.9 becomes
        // -3, or 0xFFFFFFFD, and 3e9 fits. 1e19 is beyond the 64-bit range and gives 0, as do NaN
        // and the infinities.
        u32 asUnsigned;
        // Whatever does not fit a signed 32-bit integer gives 0x80000000. The in-range value
        // -2147483648 has the same bits, so the result alone cannot tell the two apart.
        u32 asSigned;
    } cases[] = {
        {3.9f, 3, 3},
        {-3.9f, 0xFFFFFFFDu, 0xFFFFFFFDu},
        {-1.0f, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {3e9f, 3000000000u, 0x80000000u},
        {2147483520.0f, 2147483520u, 2147483520u},
        {-2147483648.0f, 0x80000000u, 0x80000000u},
        {1e19f, 0, 0x80000000u},
        {-1e19f, 0, 0x80000000u},
        {nan, 0, 0x80000000u},
        {inf, 0, 0x80000000u},
        {-inf, 0, 0x80000000u},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(StoreU32(&SetUnsignedFromReal, c.source), c.asUnsigned) << c.source;
        EXPECT_EQ(StoreU32(&SetIntegerFromReal, c.source), c.asSigned) << c.source;
    }
}

TEST(ScriptPinSetters, EverySetterStoresOnlyItsOwnBytes)
{
    u8 block[32];
    // The fill marks untouched bytes. The stores below cover bytes 4 to 15, so block[0] and
    // block[16] must keep it.
    std::memset(block, 0xEE, sizeof(block));
    const i32 three = 3;
    SetRealFromInteger(block, 4, &three);
    f32 real;
    std::memcpy(&real, block + 4, 4);
    EXPECT_EQ(real, 3.0f);
    const u8 yes = 1;
    SetRealFromBoolean(block, 8, &yes);
    std::memcpy(&real, block + 8, 4);
    EXPECT_EQ(real, 1.0f);
    SetIntegerFromBoolean(block, 12, &yes);
    u32 word;
    std::memcpy(&word, block + 12, 4);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(block[0], 0xEE);
    EXPECT_EQ(block[16], 0xEE);

    const char text[] = "Hello";
    const char* pointer = text;
    u64 a = 0;
    u64 b = 0;
    // The pointer form receives the address of a pointer to the text, the inline form the text
    // itself; both must hash to the same symbol.
    SetSymbolFromStringPointer(&a, 0, &pointer);
    SetSymbolFromStringInline(&b, 0, text);
    EXPECT_EQ(a, Sym("hello"));
    EXPECT_EQ(a, b);
    u64 stored = 0;
    // Both string stores keep the address and copy no characters, so the text has to outlive the
    // block that refers to it.
    Copy64(&stored, 0, &pointer);
    EXPECT_EQ(stored, reinterpret_cast<u64>(text));
    stored = 0;
    SetStringFromInline(&stored, 0, text);
    EXPECT_EQ(stored, reinterpret_cast<u64>(text));
}

TEST(ScriptPinQuery, EmptyPiecesAddNoSymbolAndLeaveTheirSlotsClear)
{
    SScriptPinQuery query;
    // Three dots make four pieces, counted even when blank. Only a and b yield symbols, and they
    // are packed into the first two slots instead of keeping their positions 0 and 2.
    ASSERT_TRUE(query.Init(" a ..\tb\n. "));
    ASSERT_EQ(query.segmentCount, 4u);
    EXPECT_EQ(query.symbols[0], Sym("a"));
    EXPECT_EQ(query.symbols[1], Sym("b"));
    EXPECT_EQ(query.symbols[2], 0u);
    EXPECT_EQ(query.symbols[3], 0u);
    EXPECT_EQ(query.cursor, 1u);
    query.Release();
    // A null path counts as one piece without a symbol.
    ASSERT_TRUE(query.Init(nullptr));
    EXPECT_EQ(query.segmentCount, 1u);
    EXPECT_EQ(query.symbols[0], 0u);
    query.Release();
}

TEST(ScriptPinQuery, TheLastOfSeveralMatchesWins)
{
    // The first pin would accept a real, but the scan goes on and the second pin replaces both the
    // offset and the setter, although its type refuses the kind.
    constexpr SScriptPinDesc pins[] = {ScriptPin("a", 0, EScriptPinType::Real), ScriptPin("a", 8, EScriptPinType::Symbol)};
    i32 offset = 0;
    ScriptPinSetterFn setter = nullptr;
    InspectScriptPins(pins, 2, "a", kReal, &offset, &setter);
    EXPECT_EQ(offset, 8);
    EXPECT_EQ(setter, &ScriptEmptySetter) << "a Symbol pin does not take a real";
}
