/*
 * Maps script pin symbols to the fields of two node data records through constant tables of name,
 * symbol, storage kind and byte offset. A record's SetPin passes its own table and address to
 * WritePinValue, which finds the entry with FindPinField, converts the 64-bit pin value by the
 * entry's kind and copies it to the offset. The tables are built at compile time and shared by all
 * instances; the values live in the records.
 */
#include "engine/node_data_records.h"

#include "containers/error.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace NZyrEngine
{
namespace
{
// offsetof is guaranteed only for standard-layout types, so a virtual function or a mix of public
// and private fields added to a record stops the build here.
static_assert(std::is_standard_layout_v<SParticleEffectNodeData>);
static_assert(std::is_standard_layout_v<SSetAnimatedRealNodeData>);

// Hashes the pin name at compile time, so name and symbol come from one literal and cannot drift
// apart.
constexpr SPinField Field(const char* pinName, EPinFieldKind kind, u64 offset)
{
    return {pinName, CSymbol64(NSymbolDetail::HashConst(pinName, CSymbol64::kEmpty)), kind, static_cast<u32>(offset)};
}

using SParticle = SParticleEffectNodeData;
constexpr EPinFieldKind kSym = EPinFieldKind::kSymbol;
constexpr EPinFieldKind kInt = EPinFieldKind::kInteger;
constexpr EPinFieldKind kReal = EPinFieldKind::kReal;

// Each component of an array field has its own entry: colorscaleg points at colorScale[1], 4 bytes
// past colorscaler. A field without an entry cannot be reached by a pin, and the kind must fit the
// member's type because the write copies raw bytes.
constexpr SPinField kParticleEffectFields[] = {
    Field("asset", kSym, offsetof(SParticle, asset)),
    Field("endwheninactive", kInt, offsetof(SParticle, endWhenInactive)),
    Field("enableduration", kInt, offsetof(SParticle, enableDuration)),
    Field("duration", kReal, offsetof(SParticle, duration)),
    Field("killparticlesatend", kInt, offsetof(SParticle, killParticlesAtEnd)),
    Field("actor", kSym, offsetof(SParticle, actor)),
    Field("attachment", kSym, offsetof(SParticle, attachment)),
    Field("leavebehind", kInt, offsetof(SParticle, leaveBehind)),
    Field("ignoreattachrot", kInt, offsetof(SParticle, ignoreAttachRotation)),
    Field("origin", kInt, offsetof(SParticle, origin)),
    Field("emissionratescale", kReal, offsetof(SParticle, emissionRateScale)),
    Field("particlelifescale", kReal, offsetof(SParticle, particleLifeScale)),
    Field("colorscaler", kReal, offsetof(SParticle, colorScale[0])),
    Field("colorscaleg", kReal, offsetof(SParticle, colorScale[1])),
    Field("colorscaleb", kReal, offsetof(SParticle, colorScale[2])),
    Field("alphascale", kReal, offsetof(SParticle, alphaScale)),
    Field("spawncolorr", kReal, offsetof(SParticle, spawnColor[0])),
    Field("spawncolorg", kReal, offsetof(SParticle, spawnColor[1])),
    Field("spawncolorb", kReal, offsetof(SParticle, spawnColor[2])),
    Field("spawnalpha", kReal, offsetof(SParticle, spawnAlpha)),
    Field("emissionvolscalex", kReal, offsetof(SParticle, emissionVolumeScale[0])),
    Field("emissionvolscaley", kReal, offsetof(SParticle, emissionVolumeScale[1])),
    Field("emissionvolscalez", kReal, offsetof(SParticle, emissionVolumeScale[2])),
    Field("particlescalex", kReal, offsetof(SParticle, particleScale[0])),
    Field("particlescaley", kReal, offsetof(SParticle, particleScale[1])),
    Field("particlescalez", kReal, offsetof(SParticle, particleScale[2])),
    Field("forcescalex", kReal, offsetof(SParticle, forceScale[0])),
    Field("forcescaley", kReal, offsetof(SParticle, forceScale[1])),
    Field("forcescalez", kReal, offsetof(SParticle, forceScale[2])),
    Field("offsetx", kReal, offsetof(SParticle, offset[0])),
    Field("offsety", kReal, offsetof(SParticle, offset[1])),
    Field("offsetz", kReal, offsetof(SParticle, offset[2])),
    Field("rotx", kReal, offsetof(SParticle, rotation[0])),
    Field("roty", kReal, offsetof(SParticle, rotation[1])),
    Field("rotz", kReal, offsetof(SParticle, rotation[2])),
    Field("scalex", kReal, offsetof(SParticle, scale[0])),
    Field("scaley", kReal, offsetof(SParticle, scale[1])),
    Field("scalez", kReal, offsetof(SParticle, scale[2])),
    Field("viewportmask", kInt, offsetof(SParticle, viewportMask)),
};

using SAnimated = SSetAnimatedRealNodeData;
constexpr SPinField kSetAnimatedRealFields[] = {
    Field("actor", kSym, offsetof(SAnimated, actor)),
    Field("attachment", kSym, offsetof(SAnimated, attachment)),
    Field("channelid", kSym, offsetof(SAnimated, channelId)),
    Field("value", kReal, offsetof(SAnimated, value)),
    Field("behavior", kInt, offsetof(SAnimated, behavior)),
    Field("persistent", kInt, offsetof(SAnimated, persistent)),
    Field("duration", kReal, offsetof(SAnimated, duration)),
};

// Takes the array by reference, so passing a plain pointer fails to compile instead of giving a
// wrong count.
template <class T, u64 N> constexpr u32 CountOf(const T (&)[N])
{
    return static_cast<u32>(N);
}
} // namespace

// Searches in table order; the first match wins, and a count of 0 gives null without reading
// fields.
const SPinField* FindPinField(const SPinField* fields, u32 count, CSymbol64 pin)
{
    for (u32 i = 0; i < count; ++i)
        if (fields[i].pin == pin)
            return &fields[i];
    return nullptr;
}

// The record must be of the type that fields was built from, since the offset is applied without a
// check. The lookup comes before any write, which is why an unknown pin leaves the record as it
// was.
ErrCode WritePinValue(const SPinField* fields, u32 count, void* record, CSymbol64 pin, i64 value, const char* nodeName)
{
    const SPinField* field = FindPinField(fields, count, pin);
    if (field == nullptr)
        return ZYR_RAISE(kDataError, "%s: no input pin 0x%016llx in the node's data record", nodeName,
                         static_cast<unsigned long long>(pin.Value()));
    u8* target = static_cast<u8*>(record) + field->offset;
    switch (field->kind)
    {
    case EPinFieldKind::kSymbol:
    {
        // The cast keeps all 64 bits, so a symbol with its top bit set survives the trip through a
        // signed pin value.
        const CSymbol64 symbol(static_cast<u64>(value));
        std::memcpy(target, &symbol, sizeof(symbol));
        break;
    }
    case EPinFieldKind::kInteger:
    {
        // Keeps the low 32 bits: -1 stays -1, and 4294967295 is also stored as -1.
        const i32 integer = static_cast<i32>(value);
        std::memcpy(target, &integer, sizeof(integer));
        break;
    }
    case EPinFieldKind::kReal:
    {
        // Converts the number, not its bits: 5 becomes 5.0f. Above 16777216 not every integer
        // fits, so 16777217 is stored as 16777216.0f.
        const f32 real = static_cast<f32>(value);
        std::memcpy(target, &real, sizeof(real));
        break;
    }
    }
    return kOk;
}

const SPinField* SParticleEffectNodeData::GetPinFields(u32* count)
{
    *count = CountOf(kParticleEffectFields);
    return kParticleEffectFields;
}

ErrCode SParticleEffectNodeData::SetPin(CSymbol64 pin, i64 value)
{
    return WritePinValue(kParticleEffectFields, CountOf(kParticleEffectFields), this, pin, value, "ParticleEffectNode");
}

const SPinField* SSetAnimatedRealNodeData::GetPinFields(u32* count)
{
    *count = CountOf(kSetAnimatedRealFields);
    return kSetAnimatedRealFields;
}

ErrCode SSetAnimatedRealNodeData::SetPin(CSymbol64 pin, i64 value)
{
    return WritePinValue(kSetAnimatedRealFields, CountOf(kSetAnimatedRealFields), this, pin, value,
                         "SetAnimatedRealNode");
}
} // namespace NZyrEngine
