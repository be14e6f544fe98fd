/*
 * Checks the descriptors that tell the dynamic data kinds apart: their symbols, parent links,
 * element sizes and child type matching. The base and array descriptors come from getter functions
 * that hand every caller here the same object, so they can be compared by address. Other
 * descriptors are built locally and link to those shared ones as parents, except the fixed kind,
 * which has no parent.
 */
#include "io/dyn_def.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A structure descriptor shaped like the shape list's: four member kinds of its own, then its parent's.
class CTestListDef : public CDynStruct::CDef
{
public:
    CTestListDef() : CDynStruct::CDef(ZYR_SYM("CTestList"), ZYR_SYM("TestList")) {}
    u64 GetChildTypeCount() const override { return 4; }
    // Returns 1 when the member at this index has the given type, otherwise 0. The index selects
    // one member; the list is not searched.
    int MatchChildType(u64 index, CSymbol64 typeName) const override
    {
        static constexpr CSymbol64 kMembers[] = {ZYR_SYM("SimpleShapeList"), ZYR_SYM("SplineList"),
                                                 ZYR_SYM("ShapeRefArray"), ZYR_SYM("ShapeNameRefArray")};
        // Indexes 0 to 3 are settled here, even on a mismatch. From 4 upwards the parent's members
        // would follow, so the call passes on to the base class.
        if (index < 4)
            return kMembers[index] == typeName ? 1 : 0;
        return CDynStruct::CDef::MatchChildType(index, typeName);
    }
};

TEST(DynDef, BaseAndArrayDescriptors)
{
    const CDynBase::CDef* base = GetDynBaseDef();
    EXPECT_TRUE(base->kindSymbol.IsEmpty());
    EXPECT_EQ(base->classSymbol, ZYR_SYM("CDynBase"));
    EXPECT_EQ(base->typeNameSymbol, ZYR_SYM("DynBase"));
    EXPECT_EQ(base->GetParentDef(), nullptr);

    const CDynArray::CDef* array = GetDynArrayDef();
    EXPECT_EQ(array->kindSymbol, ZYR_SYM("DynamicArray"));
    EXPECT_EQ(array->classSymbol, ZYR_SYM("CDynArray"));
    EXPECT_EQ(array->typeNameSymbol, ZYR_SYM("DynArray"));
    EXPECT_TRUE(array->elementTypeNameSymbol.IsEmpty());
    EXPECT_EQ(array->elementSize, 0u);
    EXPECT_EQ(array->GetParentDef(), base);

    // One object each, however many callers.
    EXPECT_EQ(GetDynBaseDef(), base);
    EXPECT_EQ(GetDynArrayDef(), array);
}

TEST(DynDef, ConcurrentFirstCallsShareOneDescriptor)
{
    // Each thread writes only its own slot and the vector is not resized, so the results need no
    // lock; they are read after the joins.
    std::vector<const CDynArray::CDef*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (u64 i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = GetDynArrayDef(); });
    for (std::thread& thread : threads)
        thread.join();
    for (const CDynArray::CDef* def : seen)
        EXPECT_EQ(def, GetDynArrayDef());
}

TEST(DynDef, KindsOfFixedArrayAndStructureDescriptors)
{
    const CDynFixed::CDef fixed(ZYR_SYM("CSomeParams"), ZYR_SYM("SomeParams"));
    EXPECT_EQ(fixed.kindSymbol, ZYR_SYM("Fixed"));
    EXPECT_EQ(fixed.GetParentDef(), nullptr);

    const CDynArray::CDef shapes(ZYR_SYM("CShapeRefArray"), ZYR_SYM("ShapeRefArray"), ZYR_SYM("ShapeRef"), 24);
    EXPECT_EQ(shapes.elementTypeNameSymbol, ZYR_SYM("ShapeRef"));
    EXPECT_EQ(shapes.elementSize, 24u);
    EXPECT_EQ(shapes.GetParentDef(), GetDynBaseDef());

    const CDynStruct::CDef plain(ZYR_SYM("CEventData"), ZYR_SYM("EventData"));
    EXPECT_EQ(plain.kindSymbol, ZYR_SYM("DynamicStruct"));
    EXPECT_EQ(plain.GetParentDef(), GetDynBaseDef());
    EXPECT_EQ(plain.GetChildTypeCount(), 0u);
    EXPECT_EQ(plain.MatchChildType(0, ZYR_SYM("SplineList")), 0);

    const CTestListDef list;
    // Calls go through the base type to show that the overrides are reached virtually.
    const CDynStruct::CDef& asStruct = list;
    EXPECT_EQ(asStruct.GetChildTypeCount(), 4u);
    // The lower-case spelling matches too, because symbols made from names ignore case.
    EXPECT_EQ(asStruct.MatchChildType(1, ZYR_SYM("splinelist")), 1);
    EXPECT_EQ(asStruct.MatchChildType(1, ZYR_SYM("ShapeRefArray")), 0);
    // Index 7 is past the four own members, so the base class answers 0, although SplineList is a
    // member at index 1.
    EXPECT_EQ(asStruct.MatchChildType(7, ZYR_SYM("SplineList")), 0);
}
} // namespace
} // namespace NZyrEngine
