#pragma once

// Payloads of the hierarchy items that choose what plays: dialogue events and their decision trees.

#include "bank_writer.h"

#include <vector>

namespace NZyrEngine::BankWriter
{
constexpr u8 kItemRandomSequence = 5;
constexpr u8 kItemSwitch = 6;
constexpr u8 kItemLayer = 9;
constexpr u8 kItemDialogueEvent = 15;

// Transition modes of continuous containers.
constexpr u8 kTransitionNone = 0;
constexpr u8 kTransitionCrossFadeLinear = 1;
constexpr u8 kTransitionCrossFadeSine = 2;
constexpr u8 kTransitionDelay = 3;
constexpr u8 kTransitionSampleAccurate = 4;
constexpr u8 kTransitionTriggerRate = 5;

// One random or sequence container record; node carries the node block (its id and source fields are not written).
struct SRandomSequence
{
    u32 id = 0;
    SSound node = {};
    u16 loopCount = 1;
    i16 loopMin = 0;
    i16 loopMax = 0;
    f32 transitionMs = 0.0f;
    f32 transitionMinMs = 0.0f;
    f32 transitionMaxMs = 0.0f;
    u16 avoidRepeat = 0;
    u8 transitionMode = 0;
    u8 randomMode = 0;
    u8 playMode = 0; // 0 random, 1 sequence
    u8 flags = 0;    // bit 1 restart each play, 2 ping-pong, 3 continuous, 4 global scope
    std::vector<u32> children = {};
    std::vector<std::pair<u32, u32>> playlist = {}; // child id, weight
};
std::vector<u8> RandomSequencePayload(const SRandomSequence& container);

// One switch container record: node block, group, default value, follow flag, children, the children listed per
// value and the settings of children {id, play-first-only, continue-across-change, on-change mode, fades}.
struct SSwitchEntry
{
    u32 value;
    std::vector<u32> children;
};
struct SSwitchChild
{
    u32 id;
    bool firstOnly = false;
    bool continueAcross = false;
    u8 onChange = 0; // 1: stop with the fade-out
    u32 fadeOutMs = 0;
    u32 fadeInMs = 0;
};
struct SSwitchContainer
{
    u32 id = 0;
    SSound node = {};
    u8 groupKind = 0; // 0 switch group, 1 state group
    u32 group = 0;
    u32 defaultValue = 0;
    u8 follow = 0;
    std::vector<u32> children = {};
    std::vector<SSwitchEntry> entries = {};
    std::vector<SSwitchChild> settings = {};
};
std::vector<u8> SwitchPayload(const SSwitchContainer& container);

// One layer container record: node block, children, layers. A layer drives properties by game parameters
// (curve entries of the node block's format, their count apart) and cross-fades its associated children
// along one game parameter, each child with its curve {x, y, interpolation}.
struct SLayerAssociation
{
    u32 child;
    std::vector<std::array<f32, 2>> points;
};
struct SLayer
{
    u32 id = 0;
    u16 curveCount = 0;
    std::vector<u8> curves = {};
    u32 crossfadeParameter = 0;
    u8 crossfadeKind = 0;
    std::vector<SLayerAssociation> associations = {};
};
struct SLayerContainer
{
    u32 id = 0;
    SSound node = {};
    std::vector<u32> children = {};
    std::vector<SLayer> layers = {};
};
std::vector<u8> LayerPayload(const SLayerContainer& container);

// A decision-tree node written as given; Inner packs a child range into the payload.
struct STreeNode
{
    u32 key;
    u32 payload;
    u16 weight = 50;
    u16 probability = 100;
};
STreeNode Inner(u32 key, u16 firstChild, u16 childCount);
STreeNode Leaf(u32 key, u32 audioNodeId, u16 weight = 50, u16 probability = 100);

// The 12-byte records of a tree, in order.
std::vector<u8> TreeBytes(const std::vector<STreeNode>& nodes);
// A dialogue-event item: id, probability, the argument groups (all switch groups here), the tree and its mode.
std::vector<u8> DialogueEventPayload(u32 id, u8 probability, const std::vector<u32>& argumentGroups, u8 mode,
                                     const std::vector<u8>& tree);
} // namespace NZyrEngine::BankWriter
