/*
 * Builds the generic base and array descriptors and makes the base one the parent of the array and
 * structure kinds.
 */
#include "io/dyn_def.h"

namespace NZyrEngine
{
const CDynBase::CDef* CDynArray::CDef::GetParentDef() const
{
    return GetDynBaseDef();
}

const CDynBase::CDef* CDynStruct::CDef::GetParentDef() const
{
    return GetDynBaseDef();
}

const CDynBase::CDef* GetDynBaseDef()
{
    // A local static is initialised once, even when several threads call first together.
    static const CDynBase::CDef def(ZYR_SYM("CDynBase"), ZYR_SYM("DynBase"));
    return &def;
}

const CDynArray::CDef* GetDynArrayDef()
{
    static const CDynArray::CDef def(ZYR_SYM("CDynArray"), ZYR_SYM("DynArray"), CSymbol64(), 0);
    return &def;
}
} // namespace NZyrEngine
