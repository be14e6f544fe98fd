#pragma once

#include "tools/bank_writer/bank_writer.h"

#include <string>
#include <vector>

namespace NZyrEngine::BankWriter
{
// The media id of the minimal bank's tone.
constexpr u32 kMinimalToneMedia = 0x1234;

// The smallest useful bank: header, one 10 ms tone as media kMinimalToneMedia, a hierarchy chunk and its name.
CBankBuilder MinimalBank(u32 bankId);

// A bank under a file name, for the fuzz corpus.
struct SNamedBank
{
    std::string name;
    std::vector<u8> bytes;
};

// Whole banks, each chunk kind, and damaged variants (wrong version, cut chunks, counts and sizes past their
// chunk, media past the data).
std::vector<SNamedBank> CorpusBanks();
} // namespace NZyrEngine::BankWriter
