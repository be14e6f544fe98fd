#include "resource/quantizer_resource.h"

#include "containers/error.h"
#include "containers/text.h"
#include "io/mem_stream.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CQuantizerResource)

namespace
{
constexpr u64 kKeyGrowStep = 1;

static_assert(sizeof(SQuantizerKey) == sizeof(SQuantizerEntry));

// The f32 stored in bytes [offset, offset + 4) of a 64-bit scalar as the stream held it.
f32 HalfOf(const u64& scalar, u64 offset)
{
    f32 value = 0.0f;
    MemCopy(&value, reinterpret_cast<const u8*>(&scalar) + offset, sizeof(value));
    return value;
}
} // namespace

CQuantizer::CQuantizer()
{
    Reset();
}

void CQuantizer::Reset()
{
    m_table.entries.Free();
    m_table.entries.expand = kKeyGrowStep;
    m_table.scalar64 = 0;
    m_table.scalar32a = 0;
    m_table.scalar32b = kQuantizerLinear;
}

ErrCode CQuantizer::Read(CStream* stream)
{
    if (const ErrCode code = m_table.Read(stream); code != kOk)
        return code;
    if (const ErrCode code = Validate(); code != kOk)
    {
        Reset();
        return code;
    }
    return kOk;
}

ErrCode CQuantizer::Validate() const
{
    const u64 count = GetKeyCount();
    if (count == 0)
        return ZYR_RAISE(kDataError, "Quantizer curve has no keys");
    for (u64 i = 1; i < count; ++i)
    {
        // Written so that a NaN x fails as well.
        if (!(GetKey(i - 1).x <= GetKey(i).x))
            return ZYR_RAISE(kDataError, "Quantizer key %llu is not in ascending order of x",
                             static_cast<unsigned long long>(i));
    }
    // The stored ends may lie inside the keys' range (the curve then holds its end values from there on), never
    // outside it, where the evaluation would blend towards keys that do not exist.
    const f32 first = GetKey(0).x;
    const f32 last = GetKey(count - 1).x;
    if (!(first <= GetFirstX()) || !(GetFirstX() <= GetLastX()) || !(GetLastX() <= last))
        return ZYR_RAISE(kDataError, "Quantizer ends %g and %g are not inside its keys' range %g to %g",
                         static_cast<double>(GetFirstX()), static_cast<double>(GetLastX()), static_cast<double>(first),
                         static_cast<double>(last));
    return kOk;
}

SQuantizerKey CQuantizer::GetKey(u64 index) const
{
    SQuantizerKey key;
    MemCopy(&key, m_table.entries[index].bytes, sizeof(key));
    return key;
}

f32 CQuantizer::GetFirstX() const
{
    return HalfOf(m_table.scalar64, 0);
}

f32 CQuantizer::GetLastX() const
{
    return HalfOf(m_table.scalar64, sizeof(f32));
}

f32 CQuantizer::Evaluate(f32 x) const
{
    const u64 count = GetKeyCount();
    if (count == 0)
        return 0.0f;
    if (x < GetFirstX() + kQuantizerEndTolerance)
        return GetKey(0).y;
    if (x >= GetLastX() - kQuantizerEndTolerance || count == 1)
        return GetKey(count - 1).y;
    // Bisection for keys[low].x <= x < keys[high].x; both indexes stay inside the keys whatever x is.
    u64 low = 0;
    u64 high = count - 1;
    while (high - low > 1)
    {
        const u64 middle = low + (high - low) / 2;
        if (x < GetKey(middle).x)
            high = middle;
        else
            low = middle;
    }
    const SQuantizerKey a = GetKey(low);
    const SQuantizerKey b = GetKey(high);
    if ((GetFlags() & kQuantizerLinear) == 0 || !(b.x > a.x))
        return a.y;
    f32 t = (x - a.x) / (b.x - a.x);
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    return a.y + (b.y - a.y) * t;
}

CQuantizerResource::CQuantizerResource(const CPresenceInit& init) : CResource(init) {}

CQuantizerResource::~CQuantizerResource() = default;

void CQuantizerResource::Unload() {}

ErrCode CQuantizerResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return m_quantizer.Read(&streams[kAssetVariantPrimary]);
}
} // namespace NZyrEngine
