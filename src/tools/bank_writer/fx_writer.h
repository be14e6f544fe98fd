#pragma once

// Payloads of effect items: share sets and custom effects.

#include "bank_writer.h"

#include <array>
#include <vector>

namespace NZyrEngine::BankWriter
{
constexpr u8 kItemFxShareSet = 18;
constexpr u8 kItemCustomFx = 19;

struct SFxCurve
{
    u32 gameParameter;
    u8 firstType;
    u8 secondType;
    u8 target;
    u32 curveId;
    u8 scaling;
    std::vector<std::array<u32, 3>> points; // x bits, y bits, interpolation
};
struct SFx
{
    u32 id = 0;
    u32 pluginId = 0xFFFFFFFFu;
    std::vector<u8> block = {};
    std::vector<std::pair<u8, u32>> media = {}; // slot, media id
    std::vector<SFxCurve> curves = {};
    std::vector<std::pair<u8, f32>> properties = {};
};
std::vector<u8> FxPayload(const SFx& fx);
} // namespace NZyrEngine::BankWriter
