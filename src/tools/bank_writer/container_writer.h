#pragma once

// Payloads of the hierarchy items that choose what plays: dialogue events and their decision trees.

#include "bank_writer.h"

#include <vector>

namespace NZyrEngine::BankWriter
{
constexpr u8 kItemDialogueEvent = 15;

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
