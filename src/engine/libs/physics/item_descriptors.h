#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "numerics/transform.h"
#include "numerics/vector.h"

#include <cstddef>

namespace NZyrEngine
{
class CAllocator;
class CPhAssetMapper;
class CStream;

// The descriptors of the items a physics asset brings besides its bodies.
// Raw records are images of the asset: the resource reader points its arrays
// at the mapped bytes, so their layout is fixed (checked below). Records read
// field by field own nothing but their arrays' headers, which are attached to
// the asset image as well. Indexes are u32 positions in the instance's lists
// of created items; kPhDescNone means none.
inline constexpr u32 kPhDescNone = 0xFFFFFFFFu;

// A region event: its name, tag, categories and a range of the volume pool.
struct SPhRegionDesc
{
    CSymbol64 name;
    CSymbol64 tag;
    u32 categoryBits;
    u32 volumeCount;
    u32 firstVolume;
    u32 reservedWord;
    u8 unused[8];
};
static_assert(sizeof(SPhRegionDesc) == 40);

// A sphere (kind 1: centre and halfExtents.x as radius) or an oriented box (kind 0); other kinds are skipped.
struct SPhVolumeDesc
{
    static constexpr u32 kKindBox = 0;
    static constexpr u32 kKindSphere = 1;

    CVector4 rotation;
    CVector3 centre;
    CVector3 halfExtents;
    u32 kind;
    u32 unused;
};
static_assert(sizeof(SPhVolumeDesc) == 48);

// A spawner entry template, handed to a script unchanged.
struct SPhSpawnTemplate
{
    u8 bytes[16];
};

// A physics script: symbols, flags, medium, turbulence and spawner values (region and volume indexes refer to
// the instance's region events and the asset's volume pool).
struct SPhScriptDesc
{
    // Flag bit 1: the medium's valueC is given.
    static constexpr u32 kFlagValueCGiven = 1u << 1;

    CSymbol64 symbolA;          // 0
    CSymbol64 symbolB;          // 8
    u32 flags;                  // 16
    u32 mediumRegion;           // 20
    u32 value24;                // 24
    u32 firstEffectVolume;      // 28
    u32 effectVolumeCount;      // 32
    f32 airDensity;             // 36
    f32 valueA;                 // 40
    f32 valueB;                 // 44
    f32 windStrength;           // 48
    CVector3 windDirection;     // 52
    f32 windRanges[6];          // 64: swing, pitch and gust values
    f32 timeScale;              // 88
    f32 valueC;                 // 92
    f32 waterDensity;           // 96
    f32 valueD;                 // 100
    f32 valueE;                 // 104
    u32 turbulenceRegion;       // 108
    f32 turbulenceStrength;     // 112
    CVector3 turbulenceExtent;  // 116
    f32 turbulenceMagnitude[2]; // 128
    f32 turbulenceSpeedScale;   // 136
    u32 spawnRegion;            // 140
    u32 firstTemplate;          // 144
    u32 templateCount;          // 148
    u32 firstSpawnVolume;       // 152
    u32 spawnVolumeCount;       // 156
    u32 maxLive;                // 160
    f32 spawnRate;              // 164 (spawns per second)
    f32 lifetime[2];            // 168 (seconds)
    CVector3 angularMin;        // 176
    CVector3 angularMax;        // 188
    CVector3 linearMin;         // 200
    CVector3 linearMax;         // 212
};
static_assert(sizeof(SPhScriptDesc) == 224);
static_assert(offsetof(SPhScriptDesc, turbulenceRegion) == 108);
static_assert(offsetof(SPhScriptDesc, spawnRegion) == 140);

// The parameter block of a force field (also used for fields made at run time).
struct SPhForceFieldParams
{
    // Parameter flags: attachments A and B name joints of the instance's first skeleton of mode 1.
    static constexpr u32 kFlagJointA = 0x1000;
    static constexpr u32 kFlagJointB = 0x2000;

    CVector4 sphereA; // centre, radius
    CVector4 sphereB;
    f32 values32[3];
    u32 words44[4];
    f32 values60[3];
    u32 words72[5];
    u32 flags; // 92
    u32 words96[4];

    // The run-time defaults.
    void SetDefaults();
};
static_assert(sizeof(SPhForceFieldParams) == 112);
static_assert(offsetof(SPhForceFieldParams, flags) == 92);

// A force field: parameters, symbol, the rows of its two local transforms and its two attachments.
struct SPhForceFieldDesc
{
    SPhForceFieldParams params;
    CSymbol64 symbol;
    CVector4 rows[4];
    u32 attachA;
    u32 attachB;
};
static_assert(sizeof(SPhForceFieldDesc) == 192);

// One joint of a skeleton (184 bytes). Parent index: a joint, kPhDescNone for none, kJointParentFrame to hang
// from the skeleton's own frame. Angles in radians, the drive threshold in radians per second, blends 0..1.
struct SPhJointDesc
{
    static constexpr u32 kJointParentFrame = 0xFFFFFFFEu;

    u8 head[8];
    u32 parentIndex;          // 8
    u32 blendJoint;           // 12, kPhDescNone: none
    u32 bodySlot;             // 16, kPhDescNone: none
    u32 word20;               // 20
    u32 firstAttachment;      // 24
    u32 attachmentCount;      // 28
    CTransform bindTransform; // 32, the joint frame in skeleton rest space
    CTransform bodyTransform; // 64, the joint's rest frame relative to its own body
    CVector4 parentLimitFrame; // 96
    CVector4 childLimitFrame;  // 112
    f32 limitX;               // 128
    f32 limitY;               // 132
    f32 limitZ;               // 136
    f32 driveThreshold;       // 140
    f32 driveStiffness;       // 144
    u32 word148;              // 148
    f32 positionBlend;        // 152
    f32 rotationBlend;        // 156
    f32 thirdBlend;           // 160
    u32 words164[3];          // 164
    u32 finalIterations;      // 176
    u32 word180;              // 180
};
static_assert(sizeof(SPhJointDesc) == 184);
static_assert(offsetof(SPhJointDesc, bindTransform) == 32);
static_assert(offsetof(SPhJointDesc, limitX) == 128);
static_assert(offsetof(SPhJointDesc, finalIterations) == 176);

// A joint's hold on a body (56 bytes): the body slot, a particle subset [first, first + count) of the body's
// joint-subset tables (count 0: every particle, weight 1) and the reference point in skeleton rest space.
struct SPhJointAttachment
{
    u32 bodySlot;
    u32 first;
    u32 count;
    CVector3 point;
    u8 reserved[32];
};
static_assert(sizeof(SPhJointAttachment) == 56);
struct SPhPinAnchor
{
    u8 bytes[12];
};
struct SPhCompoundWeldMember
{
    u8 bytes[4];
};
struct SPhCompoundWeld
{
    u8 bytes[52];
};

// Skeleton: joints, attachments, set-up order (every joint once, parents first), kind (1 skinned: its bodies are
// bound to it; 2 and 3 are kept apart and start disabled) and a word.
struct SPhSkeletonDesc
{
    static constexpr u32 kStoredBytesMin = 20;

    CArray<SPhJointDesc> joints{32};
    CArray<SPhJointAttachment> attachments{32};
    CArray<u32> order{32};
    u32 kind = 0;
    u32 word = 0;

    // Reads the stored record; 0 or the stream's first error.
    ErrCode Read(CPhAssetMapper& in);
    // Empties the three arrays.
    void Clear();
};

struct SPhPinAnchorSet
{
    u32 words[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};
    CArray<SPhPinAnchor> listA{32};
    CArray<SPhPinAnchor> listB{32};

    // Reads four words and the two lists; 0 or the stream's first error.
    ErrCode Read(CPhAssetMapper& in);
};

struct SPhPinDesc
{
    static constexpr u32 kStoredBytesMin = 96;

    u32 word = 0;
    f32 value = 1.0f;
    CSymbol64 symbol;
    SPhPinAnchorSet anchorsA;
    SPhPinAnchorSet anchorsB;
    CVector3 vectorA = {0, 0, 0};
    CVector3 vectorB = {0, 0, 0};
    u32 wordA = 0;
    u32 wordB = 0;

    // Reads the stored record; 0 or the stream's first error.
    ErrCode Read(CPhAssetMapper& in);
    // Empties the anchor lists.
    void Clear();
};

// A compound: the compound's values, its child bodies and compounds (positions in the instance's lists) and
// its welds.
struct SPhCompoundDesc
{
    static constexpr u32 kStoredBytesMin = 80;
    // Flag bits.
    static constexpr u32 kFlagWelds = 1u << 0;
    static constexpr u32 kFlagFixedRoot = 1u << 1;
    static constexpr u32 kFlagKinematicRoot = 1u << 2;
    static constexpr u32 kFlagChildLimits = 1u << 3;
    static constexpr u32 kFlagChildKinematic = 1u << 4;
    static constexpr u32 kFlagFragmentsKinematic = 1u << 5;
    static constexpr u32 kDefaultFlags = 72;

    CSymbol64 value;
    CSymbol64 material;
    u32 flags = kDefaultFlags;
    f32 minLiveFraction = 0.0f;
    f32 connectDistance = 0.01f;
    f32 breakThreshold = 1.0f;
    f32 stiffness = 1.0f;
    f32 level = 0.0f;
    f32 strength = 1.0f;
    f32 damageThreshold = 0.999999f;
    f32 damageLimit = 1.0f;
    u32 parentBody = kPhDescNone;
    u32 rootBody = kPhDescNone;
    u32 word = kPhDescNone;
    CArray<u16> bodies{32};
    CArray<u16> children{32};
    CArray<SPhCompoundWeldMember> weldMembers{32};
    CArray<SPhCompoundWeld> welds{32};

    // Reads the stored record; 0 or the stream's first error.
    ErrCode Read(CPhAssetMapper& in);
    // The defaults, arrays emptied.
    void SetDefaults();
};

// A block the descriptor set copied out of the asset image because the image did not hold it at the alignment
// of its type, and the allocator it came from.
struct SPhAlignedCopy
{
    void* memory;
    CAllocator* allocator;
};

// The reading side of a descriptor set: counts and fields are read from the
// stream; arrays and blocks are mapped from the stream's memory and used in
// place when the image holds them at their type's alignment. The stored
// layout has no padding, so a block or array often sits off its alignment: it
// is then copied into an aligned block that the set owns (copies), which keeps
// every typed access of the simulation aligned. Before anything is mapped its
// count is checked against the bytes left, in 64 bits.
class CPhAssetMapper
{
public:
    CPhAssetMapper(CStream* stream, CArray<SPhAlignedCopy>* copies) : m_stream(stream), m_copies(copies) {}

    // Reads a little-endian u32; 0 or the stream's error.
    ErrCode ReadCount(u32* count);
    // Reads bytes bytes into destination; 0 or the stream's error.
    ErrCode Read(u64 bytes, void* destination);
    // Maps count x elementBytes bytes: a data error when they run past the bytes left or the stream lends no
    // memory, the stream's error, or 0 with *out at the bytes (or their aligned copy).
    ErrCode Map(u64 count, u64 elementBytes, u64 alignment, void** out);
    // Refuses (data error) count records of at least minBytes each that cannot fit the bytes left.
    ErrCode CheckCountFits(u32 count, u64 minBytes, const char* what);
    // Skips bytes bytes; 0 or the stream's error.
    ErrCode Skip(u64 bytes);
    // Reads a u32 count and attaches that many elements to array (a count of 0 leaves it as it was).
    template <class T> ErrCode ReadArray(CArray<T>* array);

private:
    CStream* m_stream;
    CArray<SPhAlignedCopy>* m_copies;
};

template <class T> ErrCode CPhAssetMapper::ReadArray(CArray<T>* array)
{
    u32 count = 0;
    if (const ErrCode code = ReadCount(&count); code != kOk)
        return code;
    if (count == 0)
        return kOk;
    void* mapped = nullptr;
    if (const ErrCode code = Map(count, sizeof(T), alignof(T), &mapped); code != kOk)
        return code;
    array->AttachExternal(static_cast<T*>(mapped), count);
    return kOk;
}
} // namespace NZyrEngine
