#pragma once

#include "base/types.h"
#include "io/dyn_def.h"
#include "nodes/shape_data.h"

namespace NZyrEngine
{
// A scene's shape list, read in place (see nodes/shape_data.h for the block layout): the scene's bounds box, a
// model's bounding box and the audio shapes find their shapes here. Every lookup stays inside the block it is
// given: offsets, counts and strides that lead outside it give null or -1.
class CShapeList
{
public:
    // The list's type descriptor: a structure of four member kinds (SimpleShapeList, SplineList, ShapeRefArray,
    // ShapeNameRefArray), whose parent is the plain structure descriptor.
    class CDef : public CDynStruct::CDef
    {
    public:
        CDef();
        const CDynBase::CDef* GetParentDef() const override;
        // 4.
        u64 GetChildTypeCount() const override;
        // 1 when member kind index has the type name typeNameSym; else the plain structure's answer (0).
        int MatchChildType(u64 index, CSymbol64 typeNameSym) const override;
    };

    // The list's descriptor (built on first call, kept until process exit).
    static const CDef* GetDef();
    // The body of shape index when its kind is kind (2 spline, 3 sphere, 4 box); null when the list has no
    // reference array, index is out of range, the kind differs or the body is absent or outside the block.
    static const u8* GetShape(const SShapeData& list, i64 index, u32 kind);
    // The index of the shape named name (names compare as signed numbers); -1 when absent.
    static i64 FindShapeIndex(const SShapeData& list, i64 name);
};

// The descriptors of the list's arrays: ShapeRef (24 bytes), ShapeNameRef (16), SplineReal (4) and SplineVector
// (12).
const CDynArray::CDef* GetShapeRefArrayDef();
const CDynArray::CDef* GetShapeNameRefArrayDef();
const CDynArray::CDef* GetSplineRealArrayDef();
const CDynArray::CDef* GetSplineVectorArrayDef();
// The plain structure descriptor ("CDynStruct", "DynStruct"), which knows no members.
const CDynStruct::CDef* GetDynStructDef();
} // namespace NZyrEngine
