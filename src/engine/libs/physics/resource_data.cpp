/*
 * Loads the descriptor set of a physics asset, checks the indexes it stores and frees it again.
 * Read walks the stream strictly forward: plain records are copied or mapped, while the blocks of
 * a body stay in mapped memory and get the addresses of their arrays written over the stored
 * pointers, as the offset tables lay down. Validate runs last, because records refer to lists that
 * come later in the stream. ResolveFeatureValue follows the index tables of a body once it is
 * loaded. Descriptors may point into the aligned copies, so those are freed after the descriptors,
 * in Reset.
 */
#include "physics/resource_data.h"

#include "containers/error.h"
#include "io/stream.h"
#include "memory/allocator.h"
#include "physics/ph_body.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace NZyrEngine
{
namespace
{
// The references of the particle-data block: {block offset of the pointer, element size, element alignment};
// the u32 count sits 8 bytes after the pointer. Elements that hold 64-bit values are 8-aligned. The edge records
// at 264 are four u32 each (two end particles, two adjacent triangles), as the collision code reads them.
constexpr u32 kDataRefs[32][3] = {
    {0, 12, 4},   {16, 52, 4},  {32, 48, 4},  {48, 40, 8},  {168, 84, 4},  {184, 12, 4},  {200, 12, 4}, {216, 4, 4},
    {232, 4, 4},  {248, 4, 4},  {264, 16, 4}, {280, 8, 8},  {296, 8, 8},   {312, 8, 8},   {328, 4, 4},  {344, 8, 8},
    {376, 12, 4}, {392, 48, 4}, {408, 8, 8},  {424, 64, 4}, {440, 160, 8}, {456, 2, 2},   {472, 4, 4},  {488, 12, 4},
    {504, 40, 8}, {520, 2, 2},  {536, 4, 4},  {552, 12, 4}, {568, 48, 4},  {584, 100, 8}, {600, 4, 4},  {616, 16, 4}};
// The element size mapped for the data-block reference at offset (0: no reference there).
constexpr u32 MappedDataElementBytes(u64 offset)
{
    for (const auto& ref : kDataRefs)
        if (ref[0] == offset)
            return ref[1];
    // A sizeof is at least 1, so a 0 here fails the assertion below and stops the build when an
    // asserted mesh field has no row in kDataRefs.
    return 0;
}

// Every typed array of the mesh descriptor is mapped with at least the bytes of the element its readers index
// by, so no record reaches past its mapped array.
#define ZYR_MAPS_WHOLE_ELEMENTS(field)                                                                                 \
    static_assert(MappedDataElementBytes(offsetof(SPhMeshDesc, field)) >=                                              \
                      sizeof(*std::declval<const SPhMeshDesc&>().field.data),                                          \
                  #field)
ZYR_MAPS_WHOLE_ELEMENTS(restPositions);
ZYR_MAPS_WHOLE_ELEMENTS(triangles);
ZYR_MAPS_WHOLE_ELEMENTS(clusters);
ZYR_MAPS_WHOLE_ELEMENTS(fittingRestPositions);
ZYR_MAPS_WHOLE_ELEMENTS(restAboutCentre);
ZYR_MAPS_WHOLE_ELEMENTS(particleIndexTable);
ZYR_MAPS_WHOLE_ELEMENTS(edgeIndexTable);
ZYR_MAPS_WHOLE_ELEMENTS(neighbourRanges);
ZYR_MAPS_WHOLE_ELEMENTS(edges);
ZYR_MAPS_WHOLE_ELEMENTS(skinBindings);
ZYR_MAPS_WHOLE_ELEMENTS(particleEdgeRanges);
ZYR_MAPS_WHOLE_ELEMENTS(particleTriangleRanges);
ZYR_MAPS_WHOLE_ELEMENTS(adjacencyList);
ZYR_MAPS_WHOLE_ELEMENTS(neighbourList);
ZYR_MAPS_WHOLE_ELEMENTS(arrays376);
ZYR_MAPS_WHOLE_ELEMENTS(particleRestFrames);
ZYR_MAPS_WHOLE_ELEMENTS(arrays408);
ZYR_MAPS_WHOLE_ELEMENTS(triangleFrames);
ZYR_MAPS_WHOLE_ELEMENTS(attachmentPoints);
ZYR_MAPS_WHOLE_ELEMENTS(attachmentIndices);
ZYR_MAPS_WHOLE_ELEMENTS(attachmentWeights);
ZYR_MAPS_WHOLE_ELEMENTS(surfaceTriangles);
ZYR_MAPS_WHOLE_ELEMENTS(groups);
ZYR_MAPS_WHOLE_ELEMENTS(groupIndices);
ZYR_MAPS_WHOLE_ELEMENTS(groupWeights);
ZYR_MAPS_WHOLE_ELEMENTS(groupRestPoints);
ZYR_MAPS_WHOLE_ELEMENTS(attachmentRecords);
ZYR_MAPS_WHOLE_ELEMENTS(finalIndexTable);
#undef ZYR_MAPS_WHOLE_ELEMENTS

// The references of the shape block: five arrays, then the embedded grid's u32 buckets.
constexpr u32 kShapeRefs[6][3] = {{0, 12, 4}, {112, 12, 4}, {128, 12, 4}, {144, 16, 4}, {160, 20, 4}, {216, 4, 4}};
// Blocks hold pointers.
constexpr u64 kBlockAlignment = 8;

// The descriptor's fixed part in file order: {image offset, bytes}; 864 bytes in all.
constexpr u32 kFixedRuns[20][2] = {{24, 8},   {32, 8},    {132, 16}, {160, 36},  {40, 36},  {76, 36}, {196, 16},
                                   {112, 4},  {212, 56},  {148, 4},  {268, 268}, {536, 32}, {568, 4}, {152, 8},
                                   {116, 16}, {576, 256}, {832, 32}, {864, 12},  {876, 12}, {888, 4}};
// Must equal the sum of the sizes in kFixedRuns: ReadBodyDescriptor reads this many bytes into a
// buffer and then walks the buffer run by run. A run that is added or resized changes both.
constexpr u32 kFixedBytes = 864;

// The last row of kDataRefs starts at 616; 8 bytes of pointer and 4 of count end at 628, inside
// this size. A new row has to end inside it too, since AttachBlockArrays writes into the block at
// the row's offset.
constexpr u32 kDataBytes = 632;
constexpr u32 kShapeBytes = 320;
// Bits of the presence word. When both are set, the data block and its arrays precede the shape
// block in the stream.
constexpr u64 kPresenceData = 1u << 0;
constexpr u64 kPresenceShape = 1u << 1;

// Attaches the arrays of a mapped block: for every reference with a non-zero count, the next count x element
// size bytes are mapped and their address is written over the stored pointer.
template <u64 N> ErrCode AttachBlockArrays(CPhAssetMapper& in, u8* block, const u32 (&refs)[N][3])
{
    // Table order is also the order of the arrays in the stream, so swapping two rows would attach
    // the wrong bytes to both fields.
    for (const auto& [offset, elementBytes, alignment] : refs)
    {
        u32 count;
        // For the row {48, 40, 8} the count is taken from byte 56; a count of 3 then maps 120
        // bytes aligned to 8.
        std::memcpy(&count, block + offset + 8, 4);
        // Nothing is mapped for an empty array and the pointer field keeps the bytes the image
        // held, so readers must test the count before they use the pointer.
        if (count == 0)
            continue;
        void* mapped = nullptr;
        if (const ErrCode code = in.Map(count, elementBytes, alignment, &mapped); code != kOk)
            return code;
        std::memcpy(block + offset, &mapped, sizeof(mapped));
    }
    return kOk;
}

// Reads a count of field-read records, grows the array once for them and reads each after constructing it.
template <class T> ErrCode ReadRecords(CPhAssetMapper& in, CArray<T>* array, u64 minBytes, const char* what)
{
    u32 count = 0;
    if (const ErrCode code = in.ReadCount(&count); code != kOk)
        return code;
    // The count comes from the stream, so it is held against the bytes left before Reserve sees
    // it; a damaged count ends here and not in a huge allocation.
    if (const ErrCode code = in.CheckCountFits(count, minBytes, what); code != kOk)
        return code;
    if (!array->Reserve(count))
        return ZYR_RAISE(kCodeError, "Physics asset: no memory for %u %s", count, what);
    for (u32 i = 0; i < count; ++i)
    {
        // The Reserve above made room for all count records, so the array need not grow here. A
        // record whose Read fails stays in the array, partly filled, until the set is reset.
        T* record = array->Add(T());
        if (const ErrCode code = record->Read(in); code != kOk)
            return code;
    }
    return kOk;
}

// A range [first, first + count) inside a list of size entries, in 64 bits.
bool RangeInside(u32 first, u32 count, u64 size)
{
    // With first 0xFFFFFFFF and count 2 a 32-bit sum would wrap to 1 and pass; in 64 bits it is
    // 4294967297 and fails. An empty range may start right at the end: first 5, count 0, size 5
    // passes.
    return static_cast<u64>(first) + count <= size;
}

bool IndexOrNone(u32 index, u64 size)
{
    // kPhDescNone passes whatever the size, even for an empty list. Where a real entry is
    // required, the callers compare with the size directly.
    return index == kPhDescNone || index < size;
}

ErrCode IndexError(const char* what, u64 record, u32 value)
{
    return ZYR_RAISE(kDataError, "Physics asset: %s of record %llu (%u) is out of range", what,
                     static_cast<unsigned long long>(record), value);
}

// Every index of a skeleton inside its list: joint parents, blend joints, body slots and attachment ranges; the
// set-up order names every joint once with each parent before its children (so no parent chain loops).
ErrCode ValidateSkeleton(const SPhSkeletonDesc& k, u64 i, u64 bodyCount)
{
    const u64 n = k.joints.Count();
    // Up to 65535 joints pass. The inner clamp only serves the message, whose value is 32 bits
    // wide.
    if (n > 0xFFFFu)
        return IndexError("skeleton joint count", i, static_cast<u32>(n > 0xFFFFFFFFull ? 0xFFFFFFFFull : n));
    for (u64 j = 0; j < n; ++j)
    {
        const SPhJointDesc& joint = k.joints[j];
        if (!IndexOrNone(joint.bodySlot, bodyCount))
            return IndexError("skeleton joint body", i, joint.bodySlot);
        // A parent is the frame value, none, or another joint. A joint that names itself is caught
        // here, longer loops by the set-up order below.
        if (joint.parentIndex != SPhJointDesc::kJointParentFrame &&
            (!IndexOrNone(joint.parentIndex, n) || joint.parentIndex == j))
            return IndexError("skeleton joint parent", i, joint.parentIndex);
        if (!IndexOrNone(joint.blendJoint, n))
            return IndexError("skeleton blend joint", i, joint.blendJoint);
        if (!RangeInside(joint.firstAttachment, joint.attachmentCount, k.attachments.Count()))
            return IndexError("skeleton joint attachment range", i, joint.firstAttachment);
    }
    for (const SPhJointAttachment& a : k.attachments)
        if (a.bodySlot >= bodyCount)
            return IndexError("skeleton attachment body", i, a.bodySlot);
    // Equal length, together with the test below that no joint is met twice, makes the order a
    // permutation: n entries, all in range and all different, leave no joint out.
    if (k.order.Count() != n)
        return IndexError("skeleton set-up order length", i, static_cast<u32>(k.order.Count()));
    // position[j]: where joint j stands in the order (n: not yet met).
    CArray<u64> position(32);
    // Fills the list with n copies of n, which can't be a position and so marks a joint as not
    // met.
    if (n != 0 && !position.AppendCopies(&n, n))
        return ZYR_RAISE(kCodeError, "Physics asset: no memory to check a skeleton of %llu joints",
                         static_cast<unsigned long long>(n));
    for (u64 p = 0; p < n; ++p)
    {
        const u32 joint = k.order[p];
        if (joint >= n || position[joint] != n)
            return IndexError("skeleton set-up order", i, joint);
        const u32 parent = k.joints[joint].parentIndex;
        // Parent values that are not joint indexes need no place in the order. If joints 0 and 1
        // are each other's parent, order {0, 1} fails at joint 0 because joint 1 is not met yet,
        // and {1, 0} fails at joint 1, so no order lets a loop through.
        if (parent < n && position[parent] == n)
            return IndexError("skeleton set-up order (child before parent)", i, joint);
        position[joint] = p;
    }
    return kOk;
}

// Checks the body and child indexes of the compounds and that their child links form a forest. The
// first pass notes the parent of each child in parentOf and refuses a second one; the later pass
// climbs these links and can therefore follow a single chain from each compound.
ErrCode ValidateCompounds(const SPhResourceData& set)
{
    const u64 bodyCount = set.bodies.Count();
    const u64 n = set.compounds.Count();
    // parentOf[k]: the compound that lists k as a child (n: none yet).
    CArray<u64> parentOf(1);
    if (n != 0 && !parentOf.AppendCopies(&n, n))
        return ZYR_RAISE(kCodeError, "Physics asset: no memory to check %llu compounds",
                         static_cast<unsigned long long>(n));
    for (u64 i = 0; i < n; ++i)
    {
        const SPhCompoundDesc& c = set.compounds[i];
        if (!IndexOrNone(c.parentBody, bodyCount))
            return IndexError("compound parent body", i, c.parentBody);
        if (!IndexOrNone(c.rootBody, bodyCount))
            return IndexError("compound root body", i, c.rootBody);
        for (u64 j = 0; j < c.bodies.Count(); ++j)
        {
            if (c.bodies[j] >= bodyCount)
                return IndexError("compound body", i, c.bodies[j]);
            // Compares the body with those before it in the same list only; lists of different
            // compounds are not compared with each other.
            for (u64 k = 0; k < j; ++k)
                if (c.bodies[k] == c.bodies[j])
                    return ZYR_RAISE(kDataError, "Physics asset: compound %llu lists body %u twice",
                                     static_cast<unsigned long long>(i), c.bodies[j]);
        }
        for (u16 child : c.children)
        {
            if (child >= n)
                return IndexError("compound child", i, child);
            // A child listed twice by the same compound ends here as well, since its first mention
            // has already stored i.
            if (parentOf[child] != n)
                return ZYR_RAISE(kDataError, "Physics asset: compound %u is a child twice (of %llu and %llu)", child,
                                 static_cast<unsigned long long>(parentOf[child]), static_cast<unsigned long long>(i));
            parentOf[child] = i;
        }
    }
    // Every compound has at most one parent now, so a chain that climbs more than n steps has a cycle.
    for (u64 i = 0; i < n; ++i)
    {
        u64 at = i;
        for (u64 steps = 0; parentOf[at] != n; ++steps)
        {
            at = parentOf[at];
            // A compound that is its own child returns to i on the first step. The step limit is
            // for a compound that hangs below a loop without being part of it: with n = 3 and
            // parents 0 to 1, 1 to 2, 2 to 1, the climb from 0 never meets 0 again and stops at
            // step 4.
            if (at == i || steps > n)
                return ZYR_RAISE(kDataError, "Physics asset: compound %llu is its own ancestor",
                                 static_cast<unsigned long long>(i));
        }
    }
    return kOk;
}
} // namespace

ErrCode ReadBodyDescriptor(CPhAssetMapper& in, SPhBodyDescriptor* desc)
{
    SPhBodyParams& p = desc->params;
    void* presenceWord = nullptr;
    // Alignment 1 accepts the word wherever it lies in the unpadded stream, which is why it is
    // copied out with memcpy and not read through a u64 pointer.
    if (const ErrCode code = in.Map(1, 8, 1, &presenceWord); code != kOk)
        return code;
    u64 presence;
    std::memcpy(&presence, presenceWord, 8);
    if ((presence & kPresenceData) != 0)
    {
        void* block = nullptr;
        if (const ErrCode code = in.Map(1, kDataBytes, kBlockAlignment, &block); code != kOk)
            return code;
        // The descriptor points to the block before its arrays are attached. If attaching fails,
        // some array pointers still hold file bytes, so after an error the set is only fit for
        // Reset.
        p.meshDescriptor = static_cast<const SPhMeshDesc*>(block);
        if (const ErrCode code = AttachBlockArrays(in, static_cast<u8*>(block), kDataRefs); code != kOk)
            return code;
    }
    if ((presence & kPresenceShape) != 0)
    {
        void* block = nullptr;
        if (const ErrCode code = in.Map(1, kShapeBytes, kBlockAlignment, &block); code != kOk)
            return code;
        p.kinematicDescriptor = static_cast<const SPhKinematicDesc*>(block);
        if (const ErrCode code = AttachBlockArrays(in, static_cast<u8*>(block), kShapeRefs); code != kOk)
            return code;
    }
    // Decided by the particle-data block alone: a body with just a shape block, or with no block,
    // takes the else branch.
    if (p.meshDescriptor != nullptr)
        p.descriptorFlags &= ~SPhBodyParams::kKinematicParticles;
    else
        p.descriptorFlags |= SPhBodyParams::kKinematicParticles;

    u8 fixed[kFixedBytes];
    if (const ErrCode code = in.Read(kFixedBytes, fixed); code != kOk)
        return code;
    // The offsets in kFixedRuns are byte offsets into SPhBodyDescriptor, so a change to that
    // struct's layout has to be carried into the table.
    u8* image = reinterpret_cast<u8*>(desc);
    u32 at = 0;
    for (const auto& [offset, bytes] : kFixedRuns)
    {
        // The first two runs take file bytes 0 to 15, so at is 16 for the third, whose 16 bytes
        // land at image offset 132.
        std::memcpy(image + offset, fixed + at, bytes);
        at += bytes;
    }
    // Leaves the stream at the presence word of the next body record, or at the region count after
    // the last one.
    return in.Skip(4);
}

u64 ResolveFeatureValue(const SPhBodyDescriptor& desc, const SPhFeatureRef& feature, const CArray<u64>* values)
{
    const u64 fallback = desc.params.name.Value();
    const SPhMeshDesc* data = desc.params.meshDescriptor;
    if (feature.kind == SPhFeatureRef::kKindNone || data == nullptr || values == nullptr ||
        data->finalIndexTable.count == 0)
        return fallback;
    // A kind that none of the branches below handles keeps this value, which fails the range test
    // against the final table and so gives the name.
    u64 c = ~0ull;
    if (feature.kind == SPhFeatureRef::kKindTriangle)
        c = feature.index;
    else if (feature.kind == SPhFeatureRef::kKindParticle || feature.kind == SPhFeatureRef::kKindEdge)
    {
        const SPhArrayRef<u32>& table =
            feature.kind == SPhFeatureRef::kKindParticle ? data->particleIndexTable : data->edgeIndexTable;
        // An index outside the kind's table names nothing.
        if (feature.index >= table.count)
            return fallback;
        c = table.data[feature.index];
    }
    if (c >= data->finalIndexTable.count)
        return fallback;
    // Example: particle 7 with particleIndexTable[7] = 3 and finalIndexTable[3] = 12 gives
    // values[12], or the name when values has 12 entries or fewer. A triangle skips the first
    // lookup and uses its own index as c.
    const u64 v = data->finalIndexTable.data[c];
    return v < values->Count() ? (*values)[v] : fallback;
}

SPhResourceData::~SPhResourceData()
{
    Reset();
}

ErrCode SPhResourceData::Read(CStream* stream)
{
    CPhAssetMapper in(stream, &alignedCopies);
    u8 header[40];
    if (const ErrCode code = in.Read(sizeof(header), header); code != kOk)
        return code;
    // The 40 header bytes split into 4 + 4 for the words, 8 for the symbol and 24 for the six
    // floats.
    std::memcpy(&word0, header, 4);
    std::memcpy(&word1, header + 4, 4);
    std::memcpy(&symbol, header + 8, 8);
    std::memcpy(params, header + 16, 24);

    u32 bodyCount = 0;
    if (const ErrCode code = in.ReadCount(&bodyCount); code != kOk)
        return code;
    // The smallest body record takes 8 + 864 + 4 = 876 bytes, so a count of 1000 needs at least
    // 876000 bytes left in the stream.
    if (const ErrCode code = in.CheckCountFits(bodyCount, kBodyStoredBytesMin, "body records"); code != kOk)
        return code;
    if (!bodies.Reserve(bodyCount))
        return ZYR_RAISE(kCodeError, "Physics asset: no memory for %u body descriptors", bodyCount);
    for (u32 i = 0; i < bodyCount; ++i)
    {
        SPhBodyDescriptor* desc = bodies.Add(SPhBodyDescriptor());
        if (const ErrCode code = ReadBodyDescriptor(in, desc); code != kOk)
            return code;
    }
    // From here on the order of the calls is the stream format itself: the arrays carry no tags,
    // so a call moved or dropped would make the later ones read the wrong bytes.
    if (const ErrCode code = in.ReadArray(&regions); code != kOk)
        return code;
    if (const ErrCode code = in.ReadArray(&scripts); code != kOk)
        return code;
    if (const ErrCode code = in.ReadArray(&spawnTemplates); code != kOk)
        return code;
    if (const ErrCode code = in.ReadArray(&volumes); code != kOk)
        return code;
    if (const ErrCode code = ReadRecords(in, &skeletons, SPhSkeletonDesc::kStoredBytesMin, "skeleton records");
        code != kOk)
        return code;
    if (const ErrCode code = ReadRecords(in, &pins, SPhPinDesc::kStoredBytesMin, "pin records"); code != kOk)
        return code;
    if (const ErrCode code = ReadRecords(in, &compounds, SPhCompoundDesc::kStoredBytesMin, "compound records");
        code != kOk)
        return code;
    if (const ErrCode code = in.ReadArray(&forceFields); code != kOk)
        return code;
    // Regions and scripts index the volumes and templates read after them, and force fields may
    // refer to a skeleton, so the checks need the complete set.
    return Validate();
}

ErrCode SPhResourceData::Validate() const
{
    const u64 volumeCount = volumes.Count();
    const u64 regionCount = regions.Count();
    for (u64 i = 0; i < regionCount; ++i)
        if (!RangeInside(regions[i].firstVolume, regions[i].volumeCount, volumeCount))
            return IndexError("region volume range", i, regions[i].firstVolume);
    for (u64 i = 0; i < scripts.Count(); ++i)
    {
        const SPhScriptDesc& s = scripts[i];
        if (!RangeInside(s.firstEffectVolume, s.effectVolumeCount, volumeCount))
            return IndexError("script effect volume range", i, s.firstEffectVolume);
        if (!RangeInside(s.firstSpawnVolume, s.spawnVolumeCount, volumeCount))
            return IndexError("script spawn volume range", i, s.firstSpawnVolume);
        if (!RangeInside(s.firstTemplate, s.templateCount, spawnTemplates.Count()))
            return IndexError("script spawn template range", i, s.firstTemplate);
        // Each of the three regions is optional, so kPhDescNone passes.
        for (u32 region : {s.mediumRegion, s.turbulenceRegion, s.spawnRegion})
            if (!IndexOrNone(region, regionCount))
                return IndexError("script region", i, region);
    }
    const u64 bodyCount = bodies.Count();
    const SPhSkeletonDesc* jointSkeleton = nullptr;
    for (u64 i = 0; i < skeletons.Count(); ++i)
    {
        const SPhSkeletonDesc& k = skeletons[i];
        // The first skeleton of kind 1 sets the limit for the joint attachments of the force
        // fields, so this loop has to run before theirs.
        if (k.kind == 1 && jointSkeleton == nullptr)
            jointSkeleton = &k;
        if (const ErrCode code = ValidateSkeleton(k, i, bodyCount); code != kOk)
            return code;
    }
    for (u64 i = 0; i < forceFields.Count(); ++i)
    {
        const SPhForceFieldDesc& f = forceFields[i];
        const u32 jointFlags[2] = {SPhForceFieldParams::kFlagJointA, SPhForceFieldParams::kFlagJointB};
        const u32 attachments[2] = {f.attachA, f.attachB};
        for (u32 side = 0; side < 2; ++side)
        {
            const bool joint = (f.params.flags & jointFlags[side]) != 0;
            // A joint attachment without a skeleton of mode 1 is dropped by the instance.
            const u64 limit = joint ? (jointSkeleton != nullptr ? jointSkeleton->joints.Count() : ~0ull) : bodyCount;
            // Each side is judged on its own: one end may name a joint and the other a body. When
            // no skeleton of kind 1 exists the limit is all ones, so a joint index of any value
            // passes.
            if (!IndexOrNone(attachments[side], limit))
                return IndexError(joint ? "force-field joint attachment" : "force-field body attachment", i,
                                  attachments[side]);
        }
    }
    return ValidateCompounds(*this);
}

void SPhResourceData::Reset()
{
    word0 = 0;
    word1 = 0;
    symbol = CSymbol64();
    // The descriptors go first because their blocks and arrays may lie in the aligned copies freed
    // at the end.
    bodies.Free();
    regions.Free();
    scripts.Free();
    spawnTemplates.Free();
    volumes.Free();
    skeletons.Free();
    pins.Free();
    compounds.Free();
    forceFields.Free();
    // Each copy returns to the allocator recorded with it. Emptying the list afterwards keeps a
    // second Reset, such as the one from the destructor, from freeing the memory again.
    for (const SPhAlignedCopy& copy : alignedCopies)
        copy.allocator->Free(copy.memory);
    alignedCopies.Free();
}
} // namespace NZyrEngine
