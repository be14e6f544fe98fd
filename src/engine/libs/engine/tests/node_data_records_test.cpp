/*
 * These tests check the records that hold a script node's input values, and the order in which the
 * built-in nodes and expressions are registered. Each record type publishes a table of pins giving
 * name, symbol, kind and offset, and the helpers read fields through that table to compare them
 * with expected defaults or with another record. Writes go through SetPin and are read back
 * through named members, so the table and the struct are checked against each other.
 */
#include "containers/testing/test_support.h"
#include "engine/builtin_script_nodes.h"
#include "engine/node_data_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Hashes a name at run time, so that names held in test tables can be compared with pin symbols
// and registered symbols.
CSymbol64 Symbol(const char* text)
{
    return CSymbol64(NSymbolDetail::HashConst(text, CSymbol64::kEmpty));
}

// The field of a record that a pin names, read as its kind stores it.
struct SFieldValue
{
    // Only the member that matches the kind is filled in. The others stay 0, which lets the
    // comparison look at all of them without a switch on the kind.
    EPinFieldKind kind;
    u64 symbol = 0;
    i32 integer = 0;
    f32 real = 0.0f;
};

bool operator==(const SFieldValue& a, const SFieldValue& b)
{
    return a.kind == b.kind && a.symbol == b.symbol && a.integer == b.integer && a.real == b.real;
}

// Finds the field by its byte offset in the record and copies it out with memcpy, so the read does
// not depend on the alignment or declared type of the field.
SFieldValue ReadField(const void* record, const SPinField& field)
{
    SFieldValue value{field.kind};
    const u8* at = static_cast<const u8*>(record) + field.offset;
    if (field.kind == EPinFieldKind::kSymbol)
        std::memcpy(&value.symbol, at, sizeof(value.symbol));
    else if (field.kind == EPinFieldKind::kInteger)
        std::memcpy(&value.integer, at, sizeof(value.integer));
    else
        std::memcpy(&value.real, at, sizeof(value.real));
    return value;
}

// True when every pin field of two records holds the same value.
template <class TRecord> bool SameFields(const TRecord& a, const TRecord& b)
{
    // Only fields listed in the pin table are compared. Padding and members without a pin play no
    // part, which a memcmp of the whole record could not promise.
    u32 count = 0;
    const SPinField* fields = TRecord::GetPinFields(&count);
    for (u32 i = 0; i < count; ++i)
        if (!(ReadField(&a, fields[i]) == ReadField(&b, fields[i])))
            return false;
    return true;
}

// A pin's name, how its field stores a value and the field's default (the empty symbol for a symbol field).
struct SPinDefault
{
    const char* pin;
    EPinFieldKind kind;
    // One f64 serves both number kinds and is cast to i32 or f32 when checked, so -1 and 5.0 fit
    // in the same table. It is ignored for symbol fields.
    f64 value;
};

constexpr EPinFieldKind kSym = EPinFieldKind::kSymbol;
constexpr EPinFieldKind kInt = EPinFieldKind::kInteger;
constexpr EPinFieldKind kReal = EPinFieldKind::kReal;

// Checks that the record's pin table lists exactly the expected pins in order, and that each field holds its
// default.
void ExpectPinsAndDefaults(const SPinField* fields, u32 count, const void* record,
                           const std::vector<SPinDefault>& expected)
{
    // A wrong count ends this helper at once, which keeps the loop from indexing past the expected
    // list. It returns only from the helper; the calling test goes on.
    ASSERT_EQ(count, expected.size());
    u32 previousOffset = 0;
    for (u32 i = 0; i < count; ++i)
    {
        const SPinDefault& want = expected[i];
        EXPECT_STREQ(fields[i].pinName, want.pin);
        EXPECT_EQ(fields[i].pin, Symbol(want.pin)) << want.pin;
        EXPECT_EQ(fields[i].kind, want.kind) << want.pin;
        // Fields lie in the order of their pins.
        if (i != 0)
        {
            // Offsets must rise strictly, so two pins that share a field or are swapped in the
            // table fail here. The first field is skipped because it has no predecessor and may
            // lie at offset 0.
            EXPECT_GT(fields[i].offset, previousOffset) << want.pin;
        }
        previousOffset = fields[i].offset;
        const SFieldValue value = ReadField(record, fields[i]);
        if (want.kind == kSym)
            EXPECT_EQ(value.symbol, CSymbol64::kEmpty) << want.pin;
        else if (want.kind == kInt)
            EXPECT_EQ(value.integer, static_cast<i32>(want.value)) << want.pin;
        else
            EXPECT_EQ(value.real, static_cast<f32>(want.value)) << want.pin;
    }
}

// A vector member has one pin for each component, in order, so colorscaler, colorscaleg and
// colorscaleb are three rows. Scales default to 1 and offsets and rotations to 0; the viewport
// mask defaults to -1, which has every bit set.
TEST(NodeDataRecordsTest, AParticleEffectRecordIsConstructedWithEveryDefaultInPinOrder)
{
    const std::vector<SPinDefault> expected = {
        {"asset", kSym, 0},
        {"endwheninactive", kInt, 1},
        {"enableduration", kInt, 0},
        {"duration", kReal, 5.0},
        {"killparticlesatend", kInt, 0},
        {"actor", kSym, 0},
        {"attachment", kSym, 0},
        {"leavebehind", kInt, 0},
        {"ignoreattachrot", kInt, 0},
        {"origin", kInt, 0},
        {"emissionratescale", kReal, 1.0},
        {"particlelifescale", kReal, 1.0},
        {"colorscaler", kReal, 1.0},
        {"colorscaleg", kReal, 1.0},
        {"colorscaleb", kReal, 1.0},
        {"alphascale", kReal, 1.0},
        {"spawncolorr", kReal, 1.0},
        {"spawncolorg", kReal, 1.0},
        {"spawncolorb", kReal, 1.0},
        {"spawnalpha", kReal, 1.0},
        {"emissionvolscalex", kReal, 1.0},
        {"emissionvolscaley", kReal, 1.0},
        {"emissionvolscalez", kReal, 1.0},
        {"particlescalex", kReal, 1.0},
        {"particlescaley", kReal, 1.0},
        {"particlescalez", kReal, 1.0},
        {"forcescalex", kReal, 1.0},
        {"forcescaley", kReal, 1.0},
        {"forcescalez", kReal, 1.0},
        {"offsetx", kReal, 0.0},
        {"offsety", kReal, 0.0},
        {"offsetz", kReal, 0.0},
        {"rotx", kReal, 0.0},
        {"roty", kReal, 0.0},
        {"rotz", kReal, 0.0},
        {"scalex", kReal, 1.0},
        {"scaley", kReal, 1.0},
        {"scalez", kReal, 1.0},
        {"viewportmask", kInt, -1},
    };
    const SParticleEffectNodeData record;
    u32 count = 0;
    const SPinField* fields = SParticleEffectNodeData::GetPinFields(&count);
    ExpectPinsAndDefaults(fields, count, &record, expected);
}

// Every default here is 0 or the empty symbol, so names, kinds and order carry most of this check.
TEST(NodeDataRecordsTest, ASetAnimatedRealRecordIsConstructedWithEveryDefaultInPinOrder)
{
    const std::vector<SPinDefault> expected = {
        {"actor", kSym, 0},    {"attachment", kSym, 0}, {"channelid", kSym, 0}, {"value", kReal, 0},
        {"behavior", kInt, 0}, {"persistent", kInt, 0}, {"duration", kReal, 0},
    };
    const SSetAnimatedRealNodeData record;
    u32 count = 0;
    const SPinField* fields = SSetAnimatedRealNodeData::GetPinFields(&count);
    ExpectPinsAndDefaults(fields, count, &record, expected);
}

// Used by the tests that call SetPin, whose result is an error code; the tests of defaults need no
// fixture.
class NodeDataPinTest : public CErrorDbTest
{
};

TEST_F(NodeDataPinTest, APinValueIsStoredByItsFieldsKindAndTouchesNoOtherField)
{
    struct SCase
    {
        const char* pin;
        i64 value;
        // The field after the write, read back through the named member.
        bool (*check)(const SParticleEffectNodeData&);
    };
    const SCase cases[] = {
        {"duration", 12, [](const SParticleEffectNodeData& r) { return r.duration == 12.0f; }},
        {"enableduration", 1, [](const SParticleEffectNodeData& r) { return r.enableDuration == 1; }},
        // A 64-bit value keeps its low 32 bits in an integer field.
        {"viewportmask", 0x100000005ll, [](const SParticleEffectNodeData& r) { return r.viewportMask == 5; }},
        {"colorscaleg", -3, [](const SParticleEffectNodeData& r) { return r.colorScale[1] == -3.0f; }},
        {"rotz", 90, [](const SParticleEffectNodeData& r) { return r.rotation[2] == 90.0f; }},
        {"scalex", 2, [](const SParticleEffectNodeData& r) { return r.scale[0] == 2.0f; }},
        {"asset", static_cast<i64>(ZYR_SYM("fx_spark").Value()),
         [](const SParticleEffectNodeData& r) { return r.asset == ZYR_SYM("fx_spark"); }},
        {"attachment", static_cast<i64>(ZYR_SYM("hand_l").Value()),
         [](const SParticleEffectNodeData& r) { return r.attachment == ZYR_SYM("hand_l") && r.actor.IsEmpty(); }},
    };
    for (const SCase& c : cases)
    {
        // A fresh record for each case, so that a stray write cannot be masked or caused by an
        // earlier case.
        SParticleEffectNodeData record;
        ASSERT_EQ(record.SetPin(Symbol(c.pin), c.value), kOk) << c.pin;
        EXPECT_TRUE(c.check(record)) << c.pin;
        // Every other field keeps its default.
        const SParticleEffectNodeData defaults;
        u32 count = 0;
        const SPinField* fields = SParticleEffectNodeData::GetPinFields(&count);
        for (u32 i = 0; i < count; ++i)
        {
            // The written pin is the only one allowed to differ from the defaults, and check has
            // already covered it.
            if (fields[i].pin == Symbol(c.pin))
                continue;
            EXPECT_TRUE(ReadField(&record, fields[i]) == ReadField(&defaults, fields[i]))
                << c.pin << " changed " << fields[i].pinName;
        }
    }

    // The second record type gets one pin of each kind: a real, an integer and a symbol. Its
    // duration must stay at 0 through all three writes.
    SSetAnimatedRealNodeData animated;
    ASSERT_EQ(animated.SetPin(ZYR_SYM("value"), 7), kOk);
    ASSERT_EQ(animated.SetPin(ZYR_SYM("persistent"), 1), kOk);
    ASSERT_EQ(animated.SetPin(ZYR_SYM("channelid"), static_cast<i64>(ZYR_SYM("glow").Value())), kOk);
    EXPECT_EQ(animated.value, 7.0f);
    EXPECT_EQ(animated.persistent, 1);
    EXPECT_EQ(animated.channelId, ZYR_SYM("glow"));
    EXPECT_EQ(animated.duration, 0.0f);
}

TEST_F(NodeDataPinTest, APinTheRecordDoesNotHaveIsAnErrorAndChangesNothing)
{
    SParticleEffectNodeData particle;
    // The symbol is a real pin, but of the other record type, so the lookup must go by the
    // record's own table. The error names the node, and the record keeps all its defaults.
    const ErrCode code = particle.SetPin(ZYR_SYM("channelid"), 3);
    EXPECT_TRUE(IsError(code, kDataError, "ParticleEffectNode", "no input pin"));
    const SParticleEffectNodeData defaults;
    EXPECT_TRUE(SameFields(particle, defaults));

    SSetAnimatedRealNodeData animated;
    // The reverse case: viewportmask belongs to the particle record only.
    EXPECT_TRUE(IsError(animated.SetPin(ZYR_SYM("viewportmask"), 1), kDataError, "SetAnimatedRealNode"));
    EXPECT_TRUE(SameFields(animated, SSetAnimatedRealNodeData()));
}

// A scripting layer's registries that note what was filed, in order.
class CRecordingRegistry : public CScriptNodeRegistry
{
public:
    void RegisterNode(CSymbol64 symbol, const char* name) override
    {
        // The symbol and the text arrive as separate arguments, so a pair that does not match
        // would file a node under the wrong symbol.
        EXPECT_EQ(symbol, Symbol(name));
        filed.push_back(std::string("node ") + name);
    }
    void RegisterExpression(CSymbol64 symbol, const char* name) override
    {
        EXPECT_EQ(symbol, Symbol(name));
        filed.push_back(std::string("expression ") + name);
    }
    // Nodes and expressions share one list, with a prefix to tell them apart, so their order
    // relative to each other can be checked too.
    std::vector<std::string> filed;
};

// The whole sequence is compared, so adding, removing or moving a built-in node or expression
// means changing this list as well.
TEST(BuiltInScriptNodesTest, TheThirteenNodesAreRegisteredBeforeTheSixExpressionsInTheirOrder)
{
    CRecordingRegistry registry;
    ASSERT_TRUE(RegisterBuiltInScriptNodes(&registry));
    const std::vector<std::string> expected = {
        "node DebugPrintNode",
        "node Debug3DTextNode",
        "node DebugPrintIntegerNode",
        "node DebugPrintRealNode",
        "node DebugPrintReal2Node",
        "node DebugPrintReal3Node",
        "node DebugPrintReal4Node",
        "node DebugPrintSymbolNode",
        "node DelayNode",
        "node ParticleEffectNode",
        "node RandomDelayNode",
        "node SetAnimatedRealNode",
        "node ModifyMeshSetNode",
        "expression EqualExpression",
        "expression SinExpression",
        "expression CosExpression",
        "expression PrintRealExpression",
        "expression GenerateUniqueNameExpression",
        "expression ActiveViewportMaskExpression",
    };
    EXPECT_EQ(registry.filed, expected);
    // Positions count from 0, so 9 is the tenth node and 11 the twelfth. These checks tie the name
    // table to the symbols kept for the two nodes that have records here; inserting a node ahead
    // of them shifts both positions.
    EXPECT_EQ(Symbol(kBuiltInScriptNodeNames[9]), kParticleEffectNodeName);
    EXPECT_EQ(Symbol(kBuiltInScriptNodeNames[11]), kSetAnimatedRealNodeName);
    // Without a registry the call reports false instead of using the pointer.
    EXPECT_FALSE(RegisterBuiltInScriptNodes(nullptr));
}
} // namespace
