/*
 * Moves math values through a serializer in one of two forms, chosen by the serializer's raw-block
 * flag: the whole value as one run of bytes, or one named field at a time. Composite types pass
 * their vector members back into the Inspect overloads, so in the named form a sphere ends up as
 * four reals. The first code other than kOk ends the walk and is returned.
 */
#include "io/math_inspectors.h"

#include "io/inspect.h"

namespace NZyrEngine
{
namespace
{
// The images are the fields' floats back to back, so a raw block and the field-wise walk agree.
static_assert(sizeof(CVector3) == 12 && sizeof(CVector4) == 16);
// Each size is the sum of its floats, as with the box: 12 + 16 + 12 = 40. Padding or an extra
// member would change the raw image, so the build stops here.
static_assert(sizeof(CSphere) == 16 && sizeof(COrientedBox) == 40 && sizeof(CTransform) == 32);

bool RawBlocks(const CSerializer* serializer)
{
    return (serializer->flags & kSerializerRawBlocks) != 0;
}

ErrCode Real(CSerializer* serializer, CSymbol64 name, f32* value)
{
    return InspectField(serializer, name, [&] { return serializer->SerializeReal(value); });
}

template <class T> ErrCode Nested(CSerializer* serializer, CSymbol64 name, T* value)
{
    // The overload is picked by T, and the header declares them all up front, so the order of the
    // definitions below does not matter.
    return InspectField(serializer, name, [&] { return Inspect(serializer, value); });
}
} // namespace

ErrCode Inspect(CSerializer* serializer, CVector3* value)
{
    if (RawBlocks(serializer))
        return InspectRawValue(serializer, value, sizeof(*value));
    // An early return leaves the later components unvisited, so a failed read can leave new and
    // old values mixed.
    if (const ErrCode code = Real(serializer, ZYR_SYM("x"), &value->x); code != kOk)
        return code;
    if (const ErrCode code = Real(serializer, ZYR_SYM("y"), &value->y); code != kOk)
        return code;
    return Real(serializer, ZYR_SYM("z"), &value->z);
}

ErrCode Inspect(CSerializer* serializer, CVector4* value)
{
    if (RawBlocks(serializer))
        return InspectRawValue(serializer, value, sizeof(*value));
    if (const ErrCode code = Real(serializer, ZYR_SYM("x"), &value->x); code != kOk)
        return code;
    if (const ErrCode code = Real(serializer, ZYR_SYM("y"), &value->y); code != kOk)
        return code;
    if (const ErrCode code = Real(serializer, ZYR_SYM("z"), &value->z); code != kOk)
        return code;
    return Real(serializer, ZYR_SYM("w"), &value->w);
}

ErrCode Inspect(CSerializer* serializer, CSphere* value)
{
    if (RawBlocks(serializer))
        return InspectRawValue(serializer, value, sizeof(*value));
    if (const ErrCode code = Nested(serializer, ZYR_SYM("c"), &value->centre); code != kOk)
        return code;
    return Real(serializer, ZYR_SYM("r"), &value->radius);
}

ErrCode Inspect(CSerializer* serializer, COrientedBox* value)
{
    if (RawBlocks(serializer))
        return InspectRawValue(serializer, value, sizeof(*value));
    if (const ErrCode code = Nested(serializer, ZYR_SYM("center"), &value->centre); code != kOk)
        return code;
    if (const ErrCode code = Nested(serializer, ZYR_SYM("ori"), &value->orientation); code != kOk)
        return code;
    return Nested(serializer, ZYR_SYM("halfdims"), &value->halfExtents);
}

ErrCode Inspect(CSerializer* serializer, CTransform* value)
{
    if (RawBlocks(serializer))
        return InspectRawValue(serializer, value, sizeof(*value));
    // Reordering these calls would part the named form from the raw bytes: rotation 0 to 15,
    // translation 16 to 27, scale 28 to 31.
    if (const ErrCode code = Nested(serializer, ZYR_SYM("R"), &value->rotation); code != kOk)
        return code;
    if (const ErrCode code = Nested(serializer, ZYR_SYM("T"), &value->translation); code != kOk)
        return code;
    return Real(serializer, ZYR_SYM("S"), &value->scale);
}
} // namespace NZyrEngine
