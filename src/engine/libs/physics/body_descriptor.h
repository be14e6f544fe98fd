#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "physics/dop18.h"

#include <cstddef>

namespace NZyrEngine
{
// The descriptors a body is made from. They are images of the physics asset:
// the reader maps them in place and points the array references at the mapped
// data, so every field sits at a fixed byte offset (checked below) and nothing
// here owns memory. Bodies read them and never write them.

// A reference to an array of the asset image: {pointer, element count, unused}.
template <class T> struct SPhArrayRef
{
    const T* data = nullptr;
    u32 count = 0;
    u32 unused = 0;
};
static_assert(sizeof(SPhArrayRef<u8>) == 16);

// A triangle record of a mesh: three particle indices, the edge indices of its sides (vertex 0-1, 1-2, 2-0),
// then per-triangle data of the collision code.
struct SPhMeshTriangle
{
    u32 vertex[3];
    u32 edge[3];
    u8 data[28];
};
static_assert(sizeof(SPhMeshTriangle) == 52);

// An edge record: two particle indices, then its first and second adjacent triangle (0xFFFFFFFF: a border edge
// has no second).
struct SPhMeshEdge
{
    static constexpr u32 kNoTriangle = 0xFFFFFFFFu;
    u32 particle[2];
    u32 triangle[2];
};

// A cluster of a level mesh: ranges of particles, edges and triangles, and its bounds relative to the placement.
struct SPhMeshCluster
{
    u16 firstParticle;
    u16 particleCount;
    u16 firstEdge;
    u16 edgeCount;
    u16 firstTriangle;
    u16 triangleCount;
    SPhDop18 bounds;
};
static_assert(sizeof(SPhMeshCluster) == 84);

// A named group of particles: members are indices [first, first + count) of the index and weight lists.
struct SPhParticleGroup
{
    // Group flags: target-blend group; builds shape set 5; adds its weight to channel 0.
    static constexpr u32 kFlagTargetBlend = 1u << 0;
    static constexpr u32 kFlagShapeSet = 1u << 1;
    static constexpr u32 kFlagChannelWeight = 1u << 3;

    CSymbol64 name;
    u32 first;
    u32 count;
    u32 flags;
    i32 skinSlot;
    CVector3 offset;
    f32 weight;
};
static_assert(sizeof(SPhParticleGroup) == 40);

// An attachment point of a mesh (160 bytes): its identifier, the triangle it sits on with three barycentric
// weights, its rest frame (translation = rest position) and the frame used while the body hangs on a host.
struct SPhAttachmentPoint
{
    u64 identifier;
    u32 triangle;
    f32 weights[3];
    CMatrix34 restFrame;
    CMatrix34 hostFrame;
    u8 reserved[40];
};
static_assert(sizeof(SPhAttachmentPoint) == 160);

// A {first, count} range into an index list.
struct SPhIndexRange
{
    u32 first;
    u32 count;
};

// A frame carried by a skinned triangle (64 bytes): its output entry (0xFFFF: none), the triangle, the vertex
// weights of its point, the local point L and three reference points the centred skinned vertices are fitted onto.
struct SPhTriangleFrameRecord
{
    static constexpr u16 kNoEntry = 0xFFFF;
    u16 entry;
    u16 triangle;
    f32 weights[3];
    CVector3 local;
    CVector3 reference[3];
};
static_assert(sizeof(SPhTriangleFrameRecord) == 64);

// An attachment constraint record (40 bytes): the identifier of its point first, the particle group that the
// host pull moves last.
struct SPhAttachmentRecord
{
    u64 identifier;
    u8 data[28];
    u32 group;
};
static_assert(sizeof(SPhAttachmentRecord) == 40);

// The prebuilt particle data of a body (the mesh descriptor), a 632-byte image.
struct SPhMeshDesc
{
    // Surface flags: the triangles close a volume; the body carries skin data.
    static constexpr u32 kFlagClosedSurface = 1u << 0;
    static constexpr u32 kFlagSkinData = 1u << 1;

    SPhArrayRef<CVector3> restPositions;          // 0
    SPhArrayRef<SPhMeshTriangle> triangles;       // 16
    SPhArrayRef<u8> distanceRecords;              // 32 (48-byte records)
    SPhArrayRef<u8> elementRecords;               // 48 (40-byte records)
    u32 collisionParticleCount;                   // 64
    u32 collisionTriangleCount;                   // 68
    u32 collisionEdgeCount;                       // 72
    CVector3 centreOfMassOffset;                  // 76
    f32 restExtent;                               // 88
    u8 scalars0[76];                              // 92
    SPhArrayRef<SPhMeshCluster> clusters;         // 168
    SPhArrayRef<CVector3> fittingRestPositions;   // 184
    SPhArrayRef<CVector3> restAboutCentre;        // 200
    // The owner maps of the collision code: per collision particle and per collision edge, the one triangle that
    // owns it (each feature takes part in the narrow phase through its owner only).
    SPhArrayRef<u32> particleIndexTable;          // 216
    SPhArrayRef<u32> edgeIndexTable;              // 232
    SPhArrayRef<u32> neighbourRanges;             // 248
    SPhArrayRef<SPhMeshEdge> edges;               // 264
    SPhArrayRef<u64> skinBindings;                // 280
    // Per collision particle: its edge range and its triangle range in adjacencyList (edge or triangle indices).
    SPhArrayRef<SPhIndexRange> particleEdgeRanges;     // 296
    SPhArrayRef<SPhIndexRange> particleTriangleRanges; // 312
    SPhArrayRef<u32> adjacencyList;               // 328
    SPhArrayRef<u32> neighbourList;               // 344
    u32 surfaceFlags;                             // 360
    u8 scalars1[12];                              // 364
    SPhArrayRef<CVector3> arrays376;              // 376
    SPhArrayRef<CMatrix34> particleRestFrames;    // 392 (one per collision particle)
    SPhArrayRef<u64> arrays408;                   // 408
    SPhArrayRef<SPhTriangleFrameRecord> triangleFrames; // 424
    SPhArrayRef<SPhAttachmentPoint> attachmentPoints; // 440
    SPhArrayRef<u16> attachmentIndices;           // 456
    SPhArrayRef<f32> attachmentWeights;           // 472
    SPhArrayRef<CVector3> surfaceTriangles;       // 488
    SPhArrayRef<SPhParticleGroup> groups;         // 504
    SPhArrayRef<u16> groupIndices;                // 520
    SPhArrayRef<f32> groupWeights;                // 536
    SPhArrayRef<CVector3> groupRestPoints;        // 552 (one per group index-list entry)
    SPhArrayRef<u8> arrays568;                    // 568
    SPhArrayRef<SPhAttachmentRecord> attachmentRecords; // 584 (its own 100-byte stride in the asset is not used)
    SPhArrayRef<u32> finalIndexTable;             // 600
    SPhArrayRef<u8> arrays616;                    // 616

    bool IsClosedSurface() const { return (surfaceFlags & kFlagClosedSurface) != 0; }
    bool HasSkinData() const { return (surfaceFlags & kFlagSkinData) != 0; }
};
static_assert(sizeof(SPhMeshDesc) == 632);
static_assert(offsetof(SPhMeshDesc, clusters) == 168);
static_assert(offsetof(SPhMeshDesc, surfaceFlags) == 360);
static_assert(offsetof(SPhMeshDesc, adjacencyList) == 328);
static_assert(offsetof(SPhMeshDesc, particleRestFrames) == 392);
static_assert(offsetof(SPhMeshDesc, attachmentPoints) == 440);
static_assert(offsetof(SPhMeshDesc, groups) == 504);
static_assert(offsetof(SPhMeshDesc, finalIndexTable) == 600);

// A node of a sphere pack's tree (20 bytes): bits 0-15 of word the first child, bits 16-27 the child count, bit
// 31 set when the children are particles (else nodes); then the bounding sphere in body space.
struct SPhSphereTreeNode
{
    static constexpr u32 kChildrenAreParticles = 0x80000000u;
    u32 word;
    CVector3 centre;
    f32 radius;
    u32 FirstChild() const { return word & 0xFFFFu; }
    u32 ChildCount() const { return (word >> 16) & 0xFFFu; }
    bool HasParticleChildren() const { return (word & kChildrenAreParticles) != 0; }
};
static_assert(sizeof(SPhSphereTreeNode) == 20);

// The prebuilt collision shape of a body (the kinematic descriptor), a 320-byte image: a second, smaller particle
// set with a particle radius. A sphere-effect body also carries its sphere pack's offset in body axes, a sphere
// tree over its particles, per-particle rotations and ellipsoid semi-axes (used with kShapeEllipsoids) and a
// signed distance grid in body space (an SPhDistanceField image whose samples the reader attaches).
struct SPhKinematicDesc
{
    static constexpr u32 kShapeEllipsoids = 0x2;
    SPhArrayRef<CVector3> restPositions;        // 0
    CVector3 packOffset;                        // 16
    u8 scalars0[72];                            // 28
    CVector3 centreOfMassOffset;                // 100
    SPhArrayRef<CVector3> fittingRestPositions; // 112
    SPhArrayRef<CVector3> ellipsoidAxes;        // 128
    SPhArrayRef<CVector4> particleRotations;    // 144
    SPhArrayRef<SPhSphereTreeNode> sphereTree;  // 160
    f32 particleRadius;                         // 176
    f32 storedVolume;                           // 180
    f32 contactMargin;                          // 184
    f32 restExtent;                             // 188
    u32 shapeFlags;                             // 192
    u8 scalars1[4];                             // 196
    u8 distanceGrid[120];                       // 200
};
static_assert(sizeof(SPhKinematicDesc) == 320);
static_assert(offsetof(SPhKinematicDesc, sphereTree) == 160);
static_assert(offsetof(SPhKinematicDesc, distanceGrid) == 200);
static_assert(offsetof(SPhKinematicDesc, centreOfMassOffset) == 100);
static_assert(offsetof(SPhKinematicDesc, particleRadius) == 176);

// The parameter block a body copies: the first 832 bytes of the asset's body descriptor image. Fields that no
// body code reads keep their places as reserved words with their defaults.
struct SPhBodyParams
{
    // Descriptor-holder bits: owns the mesh descriptor; owns the kinematic descriptor; runs on the kinematic
    // descriptor's particles.
    static constexpr u32 kOwnsMesh = 1u << 0;
    static constexpr u32 kOwnsKinematic = 1u << 1;
    static constexpr u32 kKinematicParticles = 1u << 2;
    static constexpr u32 kDefaultStateFlags = 0x000FF830;
    static constexpr u32 kDefaultFeatureFlags = 0x06000010;

    const SPhMeshDesc* meshDescriptor;          // 0
    const SPhKinematicDesc* kinematicDescriptor; // 8
    u32 descriptorFlags;                        // 16
    u32 descriptorFlagsHigh;                    // 20
    CSymbol64 resourceName;                     // 24
    CSymbol64 name;                             // 32
    f32 frameA[9];                              // 40
    f32 frameB[9];                              // 76
    u32 word112;                                // 112
    u32 rootSlot;                               // 116
    u32 skinSlot;                               // 120
    u32 words124[2];                            // 124
    u32 word132;                                // 132
    u32 stateFlags;                             // 136
    u32 featureFlags;                           // 140
    u32 behaviourFlags;                         // 144
    u32 word148;                                // 148
    f32 mass;                                   // 152
    f32 inverseMass;                            // 156
    f32 dominance;                              // 160
    f32 pinResponse;                            // 164
    f32 distanceStretchSlack;                   // 168
    f32 distanceCompressionSlack;               // 172
    f32 words176[3];                            // 176
    f32 timeScale;                              // 188
    f32 impulseScale;                           // 192
    f32 compoundShare;                          // 196
    f32 rigidShare;                             // 200
    f32 channelScale0;                          // 204
    f32 channelScale1;                          // 208
    f32 areaScale;                              // 212
    f32 targetBlendWeight;                      // 216
    f32 word220;                                // 220
    f32 shapeStiffness;                         // 224
    f32 interpolationBlend;                     // 228
    u32 word232;                                // 232
    u32 targetBlendPeriod;                      // 236
    f32 word240;                                // 240
    f32 skinStiffness;                          // 244
    f32 words248[2];                            // 248
    f32 staticFriction;                         // 256
    f32 dynamicFriction;                        // 260
    f32 innerFriction;                          // 264
    f32 sleepSpeed;                             // 268
    u32 sleepDelay;                             // 272 (microseconds)
    f32 restSpeed;                              // 276
    u32 restTimeLimit;                          // 280 (microseconds)
    u32 words284[6];                            // 284
    f32 maxSpeed;                               // 308
    f32 maxExtent;                              // 312
    u32 words316[15];                           // 316
    u32 constraintIterations;                   // 376
    u32 words380[19];                           // 380
    f32 distanceStiffness1;                     // 456
    f32 distanceStiffness2;                     // 460
    f32 pressureStiffness;                      // 464
    f32 pressureVolumeFactor;                   // 468
    f32 pressureGradientScale;                  // 472
    f32 shapeStiffness1;                        // 476
    f32 shapeStiffness2;                        // 480
    u32 words484[3];                            // 484
    f32 shapeStiffness34;                       // 496
    u32 words500[9];                            // 500
    CSymbol64 channelGroup[4];                  // 536
    u32 word568;                                // 568
    u32 word572;                                // 572
    CVector4 debugColours[16];                  // 576

    // The defaults of a descriptor: no descriptors, flag words 0xff830, 0x6000010 and 0, the parameter defaults.
    SPhBodyParams();
    // Writes every default again (the descriptors are dropped; a holder that owns one frees it first).
    void SetDefaults();
    // Copies every field of other except word 572.
    void CopyFrom(const SPhBodyParams& other);
};
static_assert(sizeof(SPhBodyParams) == 832);
static_assert(offsetof(SPhBodyParams, stateFlags) == 136);
static_assert(offsetof(SPhBodyParams, mass) == 152);
static_assert(offsetof(SPhBodyParams, staticFriction) == 256);
static_assert(offsetof(SPhBodyParams, sleepSpeed) == 268);
static_assert(offsetof(SPhBodyParams, maxSpeed) == 308);
static_assert(offsetof(SPhBodyParams, constraintIterations) == 376);
static_assert(offsetof(SPhBodyParams, distanceStiffness1) == 456);
static_assert(offsetof(SPhBodyParams, shapeStiffness34) == 496);
static_assert(offsetof(SPhBodyParams, channelGroup) == 536);
static_assert(offsetof(SPhBodyParams, debugColours) == 576);

// A body descriptor of the physics resource: the parameters, then the body's placement within its resource.
struct SPhBodyDescriptor
{
    SPhBodyParams params;
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f}; // 832
    CVector3 position = {0.0f, 0.0f, 0.0f};       // 848
    f32 scale = 1.0f;                             // 860
    CVector3 linearVelocity = {0.0f, 0.0f, 0.0f}; // 864
    CVector3 angularAxis = {0.0f, 1.0f, 0.0f};    // 876
    f32 angularSpeed = 0.0f;                      // 888
    u32 unused = 0;                               // 892
};
static_assert(sizeof(SPhBodyDescriptor) == 896);
} // namespace NZyrEngine
