#pragma once

// Payloads of the engine-settings chunks (global settings, environment curves, platform name) and of the shared
// data items of the hierarchy chunk (state objects, attenuations).

#include "bank_writer.h"

#include <string>
#include <vector>

namespace NZyrEngine::BankWriter
{
// With kTagGlobals ("STMG") of bank_writer.h:
constexpr u32 kTagEnvironment = 0x53564E45; // "ENVS"
constexpr u32 kTagPlatform = 0x54414C50;    // "PLAT"

// A 12-byte curve point as banks store it; a switch mapping's point holds a switch id in place of y.
struct SPoint
{
    f32 x;
    u32 yBits;
    u32 interpolation;
};
// A point whose y is a value.
SPoint ValuePoint(f32 x, f32 y, u32 interpolation = 4);

struct SStateGroup
{
    u32 id;
    u32 defaultMs;
    struct STime
    {
        u32 from;
        u32 to;
        u32 ms;
    };
    std::vector<STime> times;
};

struct SSwitchMapping
{
    u32 group;
    u32 gameParam;
    u8 kind;
    std::vector<SPoint> points; // yBits = switch id
};

struct SGameParam
{
    u32 id;
    f32 defaultValue;
    u32 rampKind;
    f32 rampUp;
    f32 rampDown;
    u8 builtIn;
};

struct SSettings
{
    f32 volumeThreshold = -96.3f;
    u16 maxVoices = 256;
    std::vector<SStateGroup> groups;
    std::vector<SSwitchMapping> mappings;
    std::vector<SGameParam> params;
};

std::vector<u8> SettingsPayload(const SSettings& settings);

// One environment curve record.
struct SEnvCurve
{
    u8 enabled;
    u8 scaling;
    std::vector<SPoint> points;
};
// The six records in order; missing ones are written disabled and empty.
std::vector<u8> EnvironmentPayload(const std::vector<SEnvCurve>& curves);

std::vector<u8> PlatformPayload(const std::string& name);

// Hierarchy item types of shared data.
constexpr u8 kItemState = 1;
constexpr u8 kItemAttenuation = 14;

// A state object: its id and {property id, 4-byte value} pairs.
std::vector<u8> StatePayload(u32 id, const std::vector<std::pair<u8, u32>>& properties);

// One curve of an attenuation record.
struct SAttenuationCurve
{
    u8 scaling;
    std::vector<SPoint> points;
};
// A game-parameter curve of an attenuation.
struct SAttenuationParamCurve
{
    u32 gameParam;
    u8 firstType;
    u8 secondType;
    u8 target;
    u32 curveId;
    u8 scaling;
    std::vector<SPoint> points;
};
struct SAttenuation
{
    u32 id;
    bool cone = false;
    f32 inside = 0;
    f32 outside = 0;
    f32 coneValues[3] = {};
    u8 curveOf[7] = {255, 255, 255, 255, 255, 255, 255};
    std::vector<SAttenuationCurve> curves; // the count byte is the vector's size
    std::vector<SAttenuationParamCurve> paramCurves;
};
std::vector<u8> AttenuationPayload(const SAttenuation& attenuation);

// One game-parameter curve of a node: the game parameter, its source kind and combine mode, the property it
// drives, the curve id, the scaling and the points.
struct SNodeCurve
{
    u32 gameParam;
    u8 sourceKind;
    u8 combine;
    u8 property;
    u32 curveId;
    u8 scaling;
    std::vector<SPoint> points;
};
// One state group a node follows: its sync kind and {state id, state object id} pairs.
struct SNodeStateGroup
{
    u32 group;
    u8 syncKind;
    std::vector<std::pair<u32, u32>> states;
};
// A node record's state-and-curve block: the state groups, then the curves.
std::vector<u8> NodeCurvesBlock(const std::vector<SNodeCurve>& curves, const std::vector<SNodeStateGroup>& groups = {});
} // namespace NZyrEngine::BankWriter
