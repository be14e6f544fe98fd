#include "gs/scene_locators.h"

#include "io/binary_serializer.h"

namespace NZyrEngine
{
namespace
{
constexpr u64 kSplineImageBytes = 232;

template <class T, class TDecode>
ErrCode ReadList(CStreamSerializer& walk, SSceneLocatorList<T>& list, u64 storedBytes, TDecode decode)
{
    if (const ErrCode code = ReadSceneTable(walk, list.nodeidlookup); code != kOk)
        return code;
    if (const ErrCode code = ReadSceneTable(walk, list.namelookup); code != kOk)
        return code;
    return ReadSceneElementList(walk, list.list, storedBytes, decode);
}

template <class T> ErrCode ReadFloatList(CStreamSerializer& walk, SSceneLocatorList<T>& list, u64 storedBytes)
{
    return ReadList(walk, list, storedBytes, DecodeSceneFloats<T>);
}

void DecodeSpline(const u8* image, SSceneSpline& spline)
{
    spline.degree = LoadStored<u32>(image, 224);
    spline.form = LoadStored<u32>(image, 228);
}
} // namespace

ErrCode SGSceneLocators::Read(SGSceneLocators& section, CStream& stream)
{
    CBinaryStreamSerializerAttach<1> walk(&stream);
    ErrCode code = ReadFloatList(walk, section.pointlist, 12);
    if (code == kOk)
        code = ReadFloatList(walk, section.transformlist, 32);
    if (code == kOk)
        code = ReadFloatList(walk, section.spherelist, 16);
    if (code == kOk)
        code = ReadFloatList(walk, section.boxlist, 40);
    if (code == kOk)
        code = ReadList(walk, section.splinelist, kSplineImageBytes, DecodeSpline);
    return code;
}
} // namespace NZyrEngine
