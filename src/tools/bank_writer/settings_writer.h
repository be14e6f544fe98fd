#pragma once

// Payloads of the engine-settings chunks: global settings, environment curves and platform name.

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
} // namespace NZyrEngine::BankWriter
