#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

// Run-time descriptions of data types laid out in memory or in asset data:
// one static descriptor object per described type, of the kinds base, fixed
// block, array and structure. Each descriptor is reached only through its
// getter, which builds it on first use and keeps it until process exit.

namespace NZyrEngine
{
// Kind symbols of the descriptors ("fixed" and "Fixed" are the same symbol).
inline constexpr CSymbol64 kDynKindFixed = ZYR_SYM("fixed");
inline constexpr CSymbol64 kDynKindArray = ZYR_SYM("DynamicArray");
inline constexpr CSymbol64 kDynKindStruct = ZYR_SYM("DynamicStruct");

// The root of the Dyn kinds.
class CDynBase
{
public:
    // A type descriptor: the kind, the described class's name symbol and its short type-name symbol.
    class CDef
    {
    public:
        // The empty symbol for a plain base descriptor, else kDynKindFixed, kDynKindArray or kDynKindStruct.
        CSymbol64 kindSymbol;
        // The symbol of the described class's name, for example "CBloomParams".
        CSymbol64 classSymbol;
        // The symbol of the short type name, for example "BloomParams".
        CSymbol64 typeNameSymbol;

        // A plain base descriptor (empty kind) of a class and type name.
        CDef(CSymbol64 classSym, CSymbol64 typeNameSym) : classSymbol(classSym), typeNameSymbol(typeNameSym) {}
        virtual ~CDef() = default;
        CDef(const CDef&) = delete;
        CDef& operator=(const CDef&) = delete;

        // The descriptor that this one refines; null for the plain base and the fixed kind.
        virtual const CDynBase::CDef* GetParentDef() const { return nullptr; }
    };
};

// Fixed-layout blocks.
class CDynFixed
{
public:
    // A descriptor of kind "fixed"; adds no fields.
    class CDef : public CDynBase::CDef
    {
    public:
        // A fixed-block descriptor of a class and type name.
        CDef(CSymbol64 classSym, CSymbol64 typeNameSym) : CDynBase::CDef(classSym, typeNameSym)
        {
            kindSymbol = kDynKindFixed;
        }
    };
};

// Arrays of elements of one type.
class CDynArray
{
public:
    // A descriptor of kind "DynamicArray" with its element type and size.
    class CDef : public CDynBase::CDef
    {
    public:
        // The element type-name symbol; the empty symbol for the generic array descriptor.
        CSymbol64 elementTypeNameSymbol;
        // The element size in bytes; 0 for the generic array descriptor.
        u64 elementSize;

        // An array descriptor of a class and type name with its element type-name symbol and size in bytes.
        CDef(CSymbol64 classSym, CSymbol64 typeNameSym, CSymbol64 elementTypeNameSym, u64 elementBytes)
            : CDynBase::CDef(classSym, typeNameSym), elementTypeNameSymbol(elementTypeNameSym),
              elementSize(elementBytes)
        {
            kindSymbol = kDynKindArray;
        }
        // The plain base descriptor.
        const CDynBase::CDef* GetParentDef() const override;
    };
};

// Structures whose members are of a set of accepted kinds.
class CDynStruct
{
public:
    // A descriptor of kind "DynamicStruct".
    class CDef : public CDynBase::CDef
    {
    public:
        // A structure descriptor of a class and type name.
        CDef(CSymbol64 classSym, CSymbol64 typeNameSym) : CDynBase::CDef(classSym, typeNameSym)
        {
            kindSymbol = kDynKindStruct;
        }
        // The plain base descriptor.
        const CDynBase::CDef* GetParentDef() const override;
        // The number of member kinds that the structure accepts; 0 here.
        virtual u64 GetChildTypeCount() const { return 0; }
        // 1 when the member kind at index has the type name typeNameSym; 0 here. Subclasses test their own
        // member list first and otherwise ask their parent's.
        virtual int MatchChildType(u64 index, CSymbol64 typeNameSym) const
        {
            (void)index;
            (void)typeNameSym;
            return 0;
        }
    };
};

// The plain base descriptor: "CDynBase", "DynBase", empty kind.
const CDynBase::CDef* GetDynBaseDef();
// The generic array descriptor: "CDynArray", "DynArray", kind "DynamicArray", empty element type, size 0.
const CDynArray::CDef* GetDynArrayDef();
} // namespace NZyrEngine
