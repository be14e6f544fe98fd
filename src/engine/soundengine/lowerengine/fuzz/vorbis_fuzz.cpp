// Fuzz target for the Vorbis codebooks: the input is a packed codebook followed by a stream of codewords. Whatever
// the bytes, unpacking stays inside the input and the arena, and decoding entries stays inside the code tree and
// gives valid entries or -1.
#include "engine/soundengine/lowerengine/vorbis_codebook.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The arena size comes from the first byte, so running out of it is explored too.
    if (size < 1)
        return 0;
    std::vector<u8> block(64u << (data[0] & 7));
    AuVorbisArena arena{block.data(), static_cast<u32>(block.size()), 0};
    CAuVorbisBitReader reader(data + 1, static_cast<u32>(size - 1));
    AuVorbisCodebook book{};
    if (AuVorbisUnpackCodebook(reader, arena, &book) != kAuSuccess)
        return 0;
    if (arena.used > arena.size || book.nodes == 0)
        std::abort();
    const u64 consumed = (reader.BitsRead() + 7) / 8;
    CAuVorbisBitReader codes(data + 1 + consumed, static_cast<u32>(size - 1 - consumed));
    for (int i = 0; i < 256 && !codes.Exhausted(); ++i)
    {
        const i32 entry = AuVorbisDecodeEntry(book, codes);
        if (entry < -1 || entry >= static_cast<i32>(book.entries) || (entry >= 0 && book.lengths[entry] == 0))
            std::abort();
    }
    return 0;
}
