#pragma once

#include "base/types.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

// Writer of physics assets for tests, fuzz corpora and benchmarks. It builds
// the stored stream field by field with explicit little-endian writes from the
// asset layout alone and shares nothing with the engine's reader. Counts are
// given explicitly beside the bytes that follow them, so damaged assets (a
// count larger than the bytes written, a truncated stream, bad indexes) are as
// easy to write as intact ones.
namespace NZyrEngine::NPhysicsWriter
{
// A counted array as stored: the u32 count, then the bytes (count x element size when intact).
struct SCounted
{
    u32 count = 0;
    std::string bytes;
};

// Sizes of the stored records and blocks.
inline constexpr u32 kBodyImageBytes = 896;
inline constexpr u32 kBodyFixedBytes = 864;
inline constexpr u32 kBodyDataBytes = 632;
inline constexpr u32 kBodyShapeBytes = 320;
inline constexpr u32 kRegionBytes = 40;
inline constexpr u32 kScriptBytes = 224;
inline constexpr u32 kSpawnTemplateBytes = 16;
inline constexpr u32 kVolumeBytes = 48;
inline constexpr u32 kForceFieldBytes = 192;
// The array references of a particle-data block (32) and of a shape block (5, then the grid's buckets).
inline constexpr u32 kBodyDataArrays = 32;
inline constexpr u32 kBodyShapeArrays = 6;

// The prebuilt particle data of a body: the 632-byte block (pointer and count words are written by the writer:
// placeholder pointers, the counts of arrays), then its arrays in block order.
struct SBodyData
{
    std::string image = std::string(kBodyDataBytes, '\0');
    std::array<SCounted, kBodyDataArrays> arrays;
};

// The prebuilt collision shape: the 320-byte block, then its five arrays and the grid's bucket array.
struct SBodyShape
{
    std::string image = std::string(kBodyShapeBytes, '\0');
    std::array<SCounted, kBodyShapeArrays> arrays;
};

// One body record: the presence word (bit 0 data block, bit 1 shape block; other bits are written as given),
// the blocks, the descriptor image (896 bytes; the writer stores its fields in file order) and the 4 bytes that
// follow it.
struct SBody
{
    u64 presence = 0;
    std::optional<SBodyData> data;
    std::optional<SBodyShape> shape;
    std::string image = DefaultBodyImage();
    u32 trailer = 0xCDCDCDCDu;

    // The descriptor image with every default of a new body descriptor.
    static std::string DefaultBodyImage();
};

struct SSkeleton
{
    SCounted joints; // 184-byte records
    SCounted links;  // 56-byte records
    SCounted order;  // u32 joint indexes
    u32 mode = 0;
    u32 word = 0;
};

struct SPinAnchors
{
    std::array<u32, 4> words = {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};
    SCounted listA; // 12-byte records
    SCounted listB; // 12-byte records
};

struct SPin
{
    u32 word = 0;
    f32 value = 1.0f;
    u64 symbol = ~0ull;
    SPinAnchors anchorsA;
    SPinAnchors anchorsB;
    std::array<f32, 3> vectorA = {};
    std::array<f32, 3> vectorB = {};
    u32 wordA = 0;
    u32 wordB = 0;
};

struct SCompound
{
    u64 value = ~0ull;
    u64 material = ~0ull;
    u32 flags = 72;
    f32 minLiveFraction = 0.0f;
    f32 connectDistance = 0.01f;
    f32 breakThreshold = 1.0f;
    f32 stiffness = 1.0f;
    f32 level = 0.0f;
    f32 strength = 1.0f;
    f32 damageThreshold = 0.999999f;
    f32 damageLimit = 1.0f;
    u32 parentBody = 0xFFFFFFFFu;
    u32 rootBody = 0xFFFFFFFFu;
    u32 word = 0xFFFFFFFFu;
    std::vector<u16> bodies;
    std::vector<u16> children;
    SCounted weldMembers; // 4-byte records
    SCounted welds;       // 52-byte records
    // Stored counts of bodies and children when they should differ from the vectors' sizes.
    std::optional<u32> bodyCount;
    std::optional<u32> childCount;
};

// A whole asset. Each record list is stored with its size as count unless an override is given.
struct SAsset
{
    u32 word0 = 0;
    u32 word1 = 0;
    u64 symbol = ~0ull;
    std::array<f32, 6> params = {300.0f, 300.0f, 300.0f, 3.0f, 0.5f, 0.0f};
    std::vector<SBody> bodies;
    std::optional<u32> bodyCount;
    SCounted regions;
    SCounted scripts;
    SCounted spawnTemplates;
    SCounted volumes;
    std::vector<SSkeleton> skeletons;
    std::optional<u32> skeletonCount;
    std::vector<SPin> pins;
    std::optional<u32> pinCount;
    std::vector<SCompound> compounds;
    std::optional<u32> compoundCount;
    SCounted forceFields;
};

// The stream of asset.
std::string WriteAsset(const SAsset& asset);

// Records of the raw arrays, as stored.
struct SRegion
{
    u64 name = ~0ull;
    u64 tag = ~0ull;
    u32 categoryBits = 0;
    u32 volumeCount = 0;
    u32 firstVolume = 0;
    u32 word = 0;
};
std::string RegionRecord(const SRegion& region);

// Kind 0 box, 1 sphere.
struct SVolume
{
    std::array<f32, 4> rotation = {0, 0, 0, 1};
    std::array<f32, 3> centre = {};
    std::array<f32, 3> halfExtents = {};
    u32 kind = 1;
};
std::string VolumeRecord(const SVolume& volume);

struct SScript
{
    u64 symbolA = ~0ull;
    u64 symbolB = ~0ull;
    u32 flags = 0;
    u32 mediumRegion = 0xFFFFFFFFu;
    u32 value24 = 0;
    u32 firstEffectVolume = 0;
    u32 effectVolumeCount = 0;
    // The 18 floats at offsets 36-107: airDensity, valueA, valueB, windStrength, windDirection x y z, the six
    // swing, pitch and gust values, timeScale, valueC, waterDensity, valueD, valueE.
    std::array<f32, 18> medium = {1.2f, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1000, 0, 0};
    u32 turbulenceRegion = 0xFFFFFFFFu;
    // strength, extent x y z, magnitude min max, speed scale.
    std::array<f32, 7> turbulence = {};
    u32 spawnRegion = 0xFFFFFFFFu;
    u32 firstTemplate = 0;
    u32 templateCount = 0;
    u32 firstSpawnVolume = 0;
    u32 spawnVolumeCount = 0;
    u32 maxLive = 0;
    f32 rate = 0.0f;
    std::array<f32, 2> lifetime = {1, 1};
    // Angular min x y z, angular max x y z, linear min x y z, linear max x y z.
    std::array<f32, 12> velocities = {};
};
std::string ScriptRecord(const SScript& script);

std::string SpawnTemplateRecord(u64 symbol, u32 wordA, u32 wordB);

// A force field: the 112-byte parameter block (its defaults unless given), symbol, four rows, attachments.
struct SForceField
{
    std::array<f32, 4> sphereA = {};
    std::array<f32, 4> sphereB = {};
    u32 paramFlags = 14;
    u64 symbol = ~0ull;
    std::array<f32, 16> rows = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    u32 attachA = 0xFFFFFFFFu;
    u32 attachB = 0xFFFFFFFFu;
};
std::string ForceFieldRecord(const SForceField& field);

// The counted form of a list of records of elementBytes each.
SCounted Counted(const std::vector<std::string>& records);

// Body image helpers: the field of width 4 or 8 at image offset.
void PutImageU32(std::string* image, u32 offset, u32 value);
void PutImageU64(std::string* image, u32 offset, u64 value);
void PutImageF32(std::string* image, u32 offset, f32 value);
} // namespace NZyrEngine::NPhysicsWriter
