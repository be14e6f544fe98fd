/*
 * Describes the shape list to the type system and forwards shape lookups to the free functions
 * that read the block. Each descriptor is a function-local static, built on first call and shared
 * by later callers, so no start-up order between them matters.
 */
#include "gs/shape_list.h"

namespace NZyrEngine
{
namespace
{
constexpr u64 kShapeListMembers = 4;
// Position is the member index MatchChildType tests, so reordering entries changes which index
// accepts which type.
constexpr CSymbol64 kShapeListMemberTypes[kShapeListMembers] = {ZYR_SYM("SimpleShapeList"), ZYR_SYM("SplineList"),
                                                                ZYR_SYM("ShapeRefArray"), ZYR_SYM("ShapeNameRefArray")};
} // namespace

CShapeList::CDef::CDef() : CDynStruct::CDef(ZYR_SYM("CShapeList"), ZYR_SYM("ShapeList")) {}

const CDynBase::CDef* CShapeList::CDef::GetParentDef() const
{
    return GetDynStructDef();
}

u64 CShapeList::CDef::GetChildTypeCount() const
{
    return kShapeListMembers;
}

int CShapeList::CDef::MatchChildType(u64 index, CSymbol64 typeNameSym) const
{
    // The range test comes first because it keeps the table read in bounds. Index 1 with
    // "SplineList" gives 1; index 0 with that name goes on to the plain structure's answer.
    if (index < kShapeListMembers && kShapeListMemberTypes[index] == typeNameSym)
        return 1;
    return GetDynStructDef()->MatchChildType(index, typeNameSym);
}

const CShapeList::CDef* CShapeList::GetDef()
{
    static const CDef def;
    return &def;
}

const u8* CShapeList::GetShape(const SShapeData& list, i64 index, u32 kind)
{
    return GetShapeRecord(list, index, kind);
}

i64 CShapeList::FindShapeIndex(const SShapeData& list, i64 name)
{
    // The qualifier is needed: unqualified, the name would find this member itself and recurse
    // without end.
    return NZyrEngine::FindShapeIndex(list, name);
}

const CDynArray::CDef* GetShapeRefArrayDef()
{
    // The last argument is the element size in bytes, as in the array descriptors below.
    static const CDynArray::CDef def(ZYR_SYM("CShapeRefArray"), ZYR_SYM("ShapeRefArray"), ZYR_SYM("ShapeRef"), 24);
    return &def;
}

const CDynArray::CDef* GetShapeNameRefArrayDef()
{
    static const CDynArray::CDef def(ZYR_SYM("CShapeNameRefArray"), ZYR_SYM("ShapeNameRefArray"),
                                     ZYR_SYM("ShapeNameRef"), 16);
    return &def;
}

const CDynArray::CDef* GetSplineRealArrayDef()
{
    static const CDynArray::CDef def(ZYR_SYM("CSplineRealArray"), ZYR_SYM("SplineRealArray"), ZYR_SYM("SplineReal"), 4);
    return &def;
}

const CDynArray::CDef* GetSplineVectorArrayDef()
{
    static const CDynArray::CDef def(ZYR_SYM("CSplineVectorArray"), ZYR_SYM("SplineVectorArray"),
                                     ZYR_SYM("SplineVector"), 12);
    return &def;
}

const CDynStruct::CDef* GetDynStructDef()
{
    static const CDynStruct::CDef def(ZYR_SYM("CDynStruct"), ZYR_SYM("DynStruct"));
    return &def;
}
} // namespace NZyrEngine
