// The per-instance data records of the engine's built-in script nodes that
// keep one (ParticleEffectNode and SetAnimatedRealNode). A node constructs its
// record with the defaults below in its first step, in storage that the
// script system provides; each input pin then addresses one field by the
// symbol of its pin name.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// Name symbols of the two nodes.
constexpr CSymbol64 kParticleEffectNodeName = ZYR_SYM("ParticleEffectNode");
constexpr CSymbol64 kSetAnimatedRealNodeName = ZYR_SYM("SetAnimatedRealNode");

// How a field stores the integer that a pin delivers.
enum class EPinFieldKind : u32
{
    // The value is the symbol, unchanged.
    kSymbol,
    // The value is stored as a 32-bit integer.
    kInteger,
    // The value is converted to a 32-bit real.
    kReal,
};

// One pin-addressable field of a record: the pin name, its symbol, how it stores a value and where it lies.
struct SPinField
{
    const char* pinName;
    CSymbol64 pin;
    EPinFieldKind kind;
    u32 offset;
};

// The data record of a particle-effect node. Unconnected pins leave the
// defaults: a 5 s duration that is not enabled, the effect ends when the node
// becomes inactive, every scale 1, no offset or rotation, every viewport.
struct SParticleEffectNodeData
{
    CSymbol64 asset;
    i32 endWhenInactive = 1;
    i32 enableDuration = 0;
    // Seconds.
    f32 duration = 5.0f;
    i32 killParticlesAtEnd = 0;
    CSymbol64 actor;
    CSymbol64 attachment;
    i32 leaveBehind = 0;
    i32 ignoreAttachRotation = 0;
    i32 origin = 0;
    f32 emissionRateScale = 1.0f;
    f32 particleLifeScale = 1.0f;
    f32 colorScale[3] = {1.0f, 1.0f, 1.0f};
    f32 alphaScale = 1.0f;
    f32 spawnColor[3] = {1.0f, 1.0f, 1.0f};
    f32 spawnAlpha = 1.0f;
    f32 emissionVolumeScale[3] = {1.0f, 1.0f, 1.0f};
    f32 particleScale[3] = {1.0f, 1.0f, 1.0f};
    f32 forceScale[3] = {1.0f, 1.0f, 1.0f};
    f32 offset[3] = {0.0f, 0.0f, 0.0f};
    f32 rotation[3] = {0.0f, 0.0f, 0.0f};
    f32 scale[3] = {1.0f, 1.0f, 1.0f};
    // Bit n shows the effect in viewport n; -1 shows it in every viewport.
    i32 viewportMask = -1;

    // The record's pin fields in field order, *count set to their number.
    static const SPinField* GetPinFields(u32* count);
    // Stores a pin's value in the field that pin names; an error code for a pin the record does not have (the
    // record is then unchanged).
    ErrCode SetPin(CSymbol64 pin, i64 value);
};

// The data record of a set-animated-real node.
struct SSetAnimatedRealNodeData
{
    CSymbol64 actor;
    CSymbol64 attachment;
    CSymbol64 channelId;
    f32 value = 0.0f;
    i32 behavior = 0;
    i32 persistent = 0;
    // Seconds.
    f32 duration = 0.0f;

    // The record's pin fields in field order, *count set to their number.
    static const SPinField* GetPinFields(u32* count);
    // Stores a pin's value in the field that pin names; an error code for a pin the record does not have (the
    // record is then unchanged).
    ErrCode SetPin(CSymbol64 pin, i64 value);
};

// The field of fields[0, count) that pin names, or null.
const SPinField* FindPinField(const SPinField* fields, u32 count, CSymbol64 pin);
// Stores value into the field of record that pin names, by the field's kind; an error code (record unchanged) when
// no field has that pin. nodeName names the record's node in the message.
ErrCode WritePinValue(const SPinField* fields, u32 count, void* record, CSymbol64 pin, i64 value, const char* nodeName);
} // namespace NZyrEngine
