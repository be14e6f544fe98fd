#pragma once

#include "engine/soundengine/lowerengine/vorbis_codebook.h"

namespace NZyrEngine
{
constexpr u32 kAuVorbisMaxChannels = 8;
constexpr u32 kAuVorbisMaxFloorValues = 65;

// A floor of type 1: partitions of classes, each class with its dimensions, subclass books and master book, the
// multiplier and the X list with its sorted order and each point's low and high neighbour among the earlier ones.
struct AuVorbisFloor
{
    u32 partitions;
    u8 partitionClass[31];
    u8 classDimensions[16];
    u8 classSubclasses[16];
    i16 classMaster[16];
    i16 subclassBooks[16][8];
    u32 multiplier;
    u32 rangeBits;
    u32 values;
    u16 x[kAuVorbisMaxFloorValues];
    u8 order[kAuVorbisMaxFloorValues];
    u8 low[kAuVorbisMaxFloorValues];
    u8 high[kAuVorbisMaxFloorValues];
};

// A residue: its type (0 and 1 share one layout; 2 and 3 interleave two channels), the coded range, partition
// size, classifications, class book and the cascade of books per classification and pass (-1 none).
struct AuVorbisResidue
{
    u32 type;
    u32 begin;
    u32 end;
    u32 partitionSize;
    u32 classifications;
    u32 classBook;
    i16 books[64][8];
};

struct AuVorbisMapping
{
    u32 submaps;
    u32 couplingSteps;
    u8 magnitude[256];
    u8 angle[256];
    u8 mux[kAuVorbisMaxChannels];
    u8 submapFloor[16];
    u8 submapResidue[16];
};

struct AuVorbisMode
{
    u8 blockFlag;
    u8 mapping;
};

// A decoded set-up: block sizes, channels, and the codebooks (from the library), floors, residues, mappings and
// modes, every piece carved from one arena.
struct AuVorbisSetup
{
    u32 shortBlock;
    u32 longBlock;
    u32 channels;
    u32 bookCount;
    AuVorbisCodebook* books;
    u32 floorCount;
    AuVorbisFloor* floors;
    u32 residueCount;
    AuVorbisResidue* residues;
    u32 mappingCount;
    AuVorbisMapping* mappings;
    u32 modeCount;
    AuVorbisMode modes[2];
};

// Decodes a compact set-up packet for channels and block sizes 2^shortLog2 and 2^longLog2 into arena: the set-up,
// or null when anything is out of range: a library id of 598 or more (or past the library), block sizes outside
// 256-4096 or a long block shorter than the short one, more than 8 channels, a type 2 or 3 residue over more than
// two channels, a book, floor, residue or mapping index past its count, non-zero reserved bits, a set-up that runs
// out of bits, or an arena too small.
const AuVorbisSetup* AuDecodeVorbisSetup(const u8* packet, u32 bytes, u32 channels, u32 shortLog2, u32 longLog2,
                                         AuVorbisArena& arena);

// The process-wide cache of decoded set-ups, keyed by set-up id (31 buckets): a set-up is decoded once, into an
// arena of the size its media declares (from the lower engine's pool), and shared until its last user releases
// it. Audio thread only.
namespace AuVorbisSetupCache
{
// The set-up of id (one more user), decoding it on first use: null when it can't be decoded or allocated.
const AuVorbisSetup* Acquire(u32 id, u32 arenaSize, const u8* packet, u32 bytes, u32 channels, u32 shortLog2,
                             u32 longLog2);
// One user less; the last frees the set-up.
void Release(u32 id);
// The number of cached set-ups.
u32 Count();
} // namespace AuVorbisSetupCache
} // namespace NZyrEngine
