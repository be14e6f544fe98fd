#pragma once

// Payloads of effect items (share sets and custom effects), of the motion output's feedback nodes and of
// modulators (LFOs and envelopes).

#include "bank_writer.h"

#include <array>
#include <tuple>
#include <vector>

namespace NZyrEngine::BankWriter
{
constexpr u8 kItemFxShareSet = 18;
constexpr u8 kItemCustomFx = 19;
constexpr u8 kItemFeedbackBus = 16;
constexpr u8 kItemFeedbackNode = 17;
constexpr u8 kItemLfo = 21;
constexpr u8 kItemEnvelope = 22;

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

// One device source of a feedback node: the source fields of sound (plug-in, stream type, source id, size, bits).
struct SDeviceSource
{
    u16 companyId;
    u16 deviceId;
    f32 volumeOffset;
    SSound sound;
};
// A feedback node: its id, device sources, then the node block of node.
std::vector<u8> FeedbackNodePayload(u32 id, const std::vector<SDeviceSource>& sources, const SSound& node = {});

// A modulator: its properties {id, raw 4-byte value}, ranged properties {id, min, max} and driving curves.
std::vector<u8> ModulatorPayload(u32 id, const std::vector<std::pair<u8, u32>>& properties,
                                 const std::vector<std::tuple<u8, f32, f32>>& ranged = {},
                                 const std::vector<SFxCurve>& curves = {});
} // namespace NZyrEngine::BankWriter
