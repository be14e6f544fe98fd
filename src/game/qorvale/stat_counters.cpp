/*
 * Keeps named statistics counters in sets and moves them between sets, JSON and a compact binary
 * form. A counter adds itself to its set's list and symbol index when constructed; whole-set work
 * walks the list, while lookups from outside go through the index. The low half of a counter's
 * 64-bit value doubles as storage for a float, and its kind says which reading applies. The mode
 * decides how merged values combine and which ending the JSON key gets. ReadJson and Unpack clear
 * the set first, so counters absent from the input end at zero.
 */
#include "game/qorvale/stat_counters.h"

#include "base/byte_order.h"
#include "containers/error.h"
#include "containers/text.h"
#include "containers/text_string.h"
#include "game/qorvale/json_store.h"
#include "json/json.h"

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr i64 kI64Max = std::numeric_limits<i64>::max();
constexpr i64 kI64Min = std::numeric_limits<i64>::min();
constexpr f32 kF32Max = std::numeric_limits<f32>::max();
// Exponent of the packed form of a float that has a fraction: six fraction bits.
constexpr i32 kFractionExponent = -6;

// Index pages of a counter set hold this many entries.
constexpr u32 kStatIndexPageEntries = 256;

// A real truncated toward zero, saturated to the 64-bit range.
i64 TruncateToI64(f64 value)
{
    // Converting a NaN or an out-of-range real to an integer is undefined in C++, so these cases
    // are settled before the cast.
    if (std::isnan(value))
        return 0;
    // The bound is 2^63, because the largest i64, 2^63 - 1, has no exact f64. The lower bound
    // -2^63 is exact and passes through to the cast.
    if (value >= 9223372036854775808.0)
        return kI64Max;
    if (value < -9223372036854775808.0)
        return kI64Min;
    return static_cast<i64>(value);
}

// An integer read from JSON as a counter's count, held within the 32-bit range.
u32 ClampCount(i64 value)
{
    if (value < 0)
        return 0;
    return value > static_cast<i64>(std::numeric_limits<u32>::max()) ? std::numeric_limits<u32>::max()
                                                                     : static_cast<u32>(value);
}

// The packed form mantissa x 2^exponent of a float. A value with a fraction keeps six fraction bits; a whole
// value keeps its odd part and the power of two. A value that is not a number packs as 0 and an infinity as the
// largest finite float of its sign, so every packed value is finite and fits the 64-bit mantissa.
void PackFloat(f32 value, i64* mantissa, i32* exponent)
{
    *mantissa = 0;
    *exponent = 0;
    if (std::isnan(value))
        return;
    // An infinity equals its own truncation and would otherwise reach frexp, which gives no usable
    // exponent for it.
    if (std::isinf(value))
        value = std::copysign(kF32Max, value);
    const f32 whole = std::trunc(value);
    // For example 2.75 packs as 176 with exponent -6. The cast drops what lies below 1/64, so 0.1
    // becomes 6 and reads back as 0.09375.
    if (whole != value)
    {
        // Only values below 2^23 have a fraction, so the scaled value fits easily.
        *mantissa = static_cast<i64>(value * 64.0f);
        *exponent = kFractionExponent;
        return;
    }
    // Zero must leave here, since counting the trailing zeros of 0 is undefined.
    if (whole == 0.0f)
        return;
    // value = fraction x 2^power with 24 significant bits: the integer fraction x 2^24 is exact.
    int power = 0;
    // For example 12 gives fraction 0.75 and power 4; the significand is 12582912 = 3 x 2^22, so
    // 22 zeros are shifted out and the result is mantissa 3, exponent 4 - 24 + 22 = 2. A negative
    // value has as many trailing zeros as its magnitude, so the shift is exact for it as well.
    const f32 fraction = std::frexp(value, &power);
    const i64 significand = static_cast<i64>(std::ldexp(fraction, 24));
    const int zeros = __builtin_ctzll(static_cast<u64>(significand));
    *mantissa = significand >> zeros;
    *exponent = power - 24 + zeros;
}

// mantissa x 2^exponent in single precision, held to the finite range.
f32 UnpackFloat(i64 mantissa, i32 exponent)
{
    // The cast rounds a mantissa of more than 24 significant bits, which can occur when the record
    // came from an integer counter.
    const f32 value = std::ldexp(static_cast<f32>(mantissa), exponent);
    if (std::isinf(value))
        return std::copysign(kF32Max, value);
    return value;
}

// mantissa shifted left by exponent, or right (arithmetic) by its magnitude when negative; shifts of any size
// are allowed and a result beyond the 64-bit range saturates.
i64 UnpackInteger(i64 mantissa, i32 exponent)
{
    if (exponent < 0)
    {
        // Widened before negating, because the smallest i32 has no positive counterpart in 32
        // bits.
        const i64 shift = -static_cast<i64>(exponent);
        // The arithmetic shift rounds down, not toward zero: 176 with exponent -6 gives 2, but
        // -176 gives -3. Shifts are capped at 63, the largest defined for 64 bits, which leaves 0
        // or -1.
        return mantissa >> (shift > 63 ? 63 : shift);
    }
    // Without this, zero with an exponent of 63 or more would take the saturating branch and
    // become the smallest i64.
    if (mantissa == 0)
        return 0;
    i64 result = 0;
    // The exponent test runs first so that the shift of 1 stays within i64; the multiplication
    // then detects the remaining overflows.
    if (exponent >= 63 || __builtin_mul_overflow(mantissa, static_cast<i64>(1) << exponent, &result))
        return mantissa > 0 ? kI64Max : kI64Min;
    return result;
}

} // namespace

// Appends the counter to the set's list through m_tail, which afterwards points at this counter's
// own next field. The list and the index hold the counter's address, so it must not move while the
// set is in use.
CQorStatCounter::CQorStatCounter(CQorStatSet* set, const char* name, u32 kind, u32 mode)
    : name(name), symbol(CSymbol64::HashString(name)), kind(kind), mode(mode)
{
    *set->m_tail = this;
    set->m_tail = &next;
    // When the index gives no slot the counter is still in the list, so it is written and reset
    // but Find does not see it under this symbol.
    if (CQorStatCounter** slot = set->m_index.FindOrAdd(symbol); slot != nullptr)
        *slot = this;
    // The second entry lets Find accept the JSON spelling, such as "speed_avg" for an averaging
    // counter named "speed".
    const CSymbol64 suffixed = CSymbol64::Extend(symbol, ModeSuffix(mode));
    if (CQorStatCounter** slot = set->m_index.FindOrAdd(suffixed); slot != nullptr)
        *slot = this;
}

const char* CQorStatCounter::ModeSuffix(u32 mode)
{
    switch (mode)
    {
    case kStatModeReplace:
        return "_rep";
    case kStatModeMin:
        return "_min";
    case kStatModeMax:
        return "_max";
    case kStatModeAverage:
        return "_avg";
    default:
        return "";
    }
}

f32 CQorStatCounter::GetFloat() const
{
    const u32 bits = static_cast<u32>(value);
    f32 result;
    MemCopy(&result, &bits, sizeof(result));
    return result;
}

void CQorStatCounter::SetFloat(f32 v)
{
    u32 bits;
    MemCopy(&bits, &v, sizeof(bits));
    // Replaces only the low 32 bits, the ones GetFloat reads, and keeps the upper half.
    value = (value & 0xFFFFFFFF00000000ull) | bits;
}

// Combines v into the value by this counter's own mode. An average stores the running sum here,
// and count, raised by one per merge, is its divisor.
void CQorStatCounter::MergeInt(i64 v)
{
    const i64 current = GetInt();
    switch (mode)
    {
    case kStatModeAdd:
    case kStatModeAverage:
    {
        i64 sum = 0;
        // A sum can only overflow when both operands have the same sign, so the sign of v tells
        // which end to saturate to.
        if (__builtin_add_overflow(current, v, &sum))
            sum = v > 0 ? kI64Max : kI64Min;
        SetInt(sum);
        break;
    }
    case kStatModeReplace:
        SetInt(v);
        break;
    case kStatModeMin:
        SetInt(v < current ? v : current);
        break;
    case kStatModeMax:
        SetInt(v > current ? v : current);
        break;
    default:
        break;
    }
    ++count;
}

void CQorStatCounter::MergeFloat(f32 v)
{
    const f32 current = GetFloat();
    switch (mode)
    {
    case kStatModeAdd:
    case kStatModeAverage:
        SetFloat(current + v);
        break;
    case kStatModeReplace:
        SetFloat(v);
        break;
    // A comparison with NaN is false, so a NaN v leaves the current value in place for minimum and
    // maximum.
    case kStatModeMin:
        SetFloat(v < current ? v : current);
        break;
    case kStatModeMax:
        SetFloat(v > current ? v : current);
        break;
    default:
        break;
    }
    ++count;
}

CQorStatSet::CQorStatSet() : m_index(SSymbolHashTableSettings{0, kStatIndexPageEntries}) {}

// Builds its own counters from the layout instead of copying members, as the other set's list and
// index point at that set's counters. If there is no layout or building it fails, no values are
// taken over.
CQorStatSet::CQorStatSet(const CQorStatSet& other) : CQorStatSet()
{
    if (other.m_layout == 0 || !BuildLayout(other.m_layout))
        return;
    // Walking both lists in step pairs the right counters because the same layout creates them in
    // the same order.
    for (CQorStatCounter *mine = m_first, *theirs = other.m_first; mine != nullptr && theirs != nullptr;
         mine = mine->next, theirs = theirs->next)
    {
        mine->value = theirs->value;
        mine->count = theirs->count;
    }
}

CQorStatCounter* CQorStatSet::Find(CSymbol64 symbol) const
{
    return m_index.Find(symbol);
}

void CQorStatSet::ResetValues()
{
    for (CQorStatCounter* counter = m_first; counter != nullptr; counter = counter->next)
    {
        counter->value = 0;
        counter->count = 0;
    }
}

void CQorStatSet::Assign(const CQorStatSet& other)
{
    if (&other == this)
        return;
    // Copies values only; counts stay as they are, and so do counters that the other set lacks.
    // The 64 bits are taken over raw, without regard to kind, so a symbol needs the same kind in
    // both sets.
    for (const CQorStatCounter* source = other.m_first; source != nullptr; source = source->next)
        if (CQorStatCounter* target = Find(source->symbol); target != nullptr)
            target->value = source->value;
}

// The source's kind selects the merge and the target's mode decides how the values combine. The
// target's count grows by one per merged set, whatever count the source carries.
void CQorStatSet::Merge(const CQorStatSet& other)
{
    for (const CQorStatCounter* source = other.m_first; source != nullptr; source = source->next)
    {
        CQorStatCounter* target = Find(source->symbol);
        if (target == nullptr)
            continue;
        if (source->kind == kStatKindInteger)
            target->MergeInt(source->GetInt());
        else if (source->kind == kStatKindFloat)
            target->MergeFloat(source->GetFloat());
        else
            ++target->count;
    }
}

void CQorStatSet::ReadJson(const CJson* db, const char* path)
{
    ResetValues();
    CString memberPath;
    for (void* member = db->IterateMembers(path, nullptr); member != nullptr; member = db->IterateMembers(path, member))
    {
        const char* key = CJson::GetMemberKey(member);
        // Both the plain name and the one with the mode ending are found, since the constructor
        // indexes both.
        CQorStatCounter* counter = Find(CSymbol64(CSymbol64::HashString(key)));
        if (counter == nullptr)
            continue;
        memberPath.Format("%s|%s", path, key);
        // Integers and reals are each accepted for either kind of counter; a member of another
        // JSON type leaves the value at the zero set above.
        const i32 type = CJson::GetMemberType(member);
        if (type == kJsonInteger)
        {
            const i64 value = db->GetInt(memberPath.CStr(), 0);
            if (counter->kind == kStatKindInteger)
                counter->SetInt(value);
            else if (counter->kind == kStatKindFloat)
                counter->SetFloat(static_cast<f32>(value));
        }
        else if (type == kJsonReal)
        {
            const f64 value = db->GetReal(memberPath.CStr(), 0.0);
            if (counter->kind == kStatKindFloat)
                counter->SetFloat(static_cast<f32>(value));
            else if (counter->kind == kStatKindInteger)
                counter->SetInt(TruncateToI64(value));
        }
        // For example "speed_avg" has length 9 and stem 5, so the count is read from "speed_cnt";
        // a bare "speed" leads to the same key.
        if (counter->mode == kStatModeAverage)
        {
            // The count sits beside the sum under the key without its "_avg" ending.
            const u64 length = StrLengthN(key, ~0ull);
            const u64 stem = StrEndsWith(key, "_avg", 1) ? length - 4 : length;
            memberPath.Format("%s|%.*s_cnt", path, static_cast<int>(stem), key);
            counter->count = ClampCount(db->GetInt(memberPath.CStr(), 0));
        }
    }
}

void CQorStatSet::WriteCounter(CJson* db, const CQorStatCounter& counter, const char* path, ErrCode* first)
{
    CString key;
    key.Format("%s|%s%s", path, counter.name, CQorStatCounter::ModeSuffix(counter.mode));
    // A failed store does not stop the writing: the remaining entries are still attempted and the
    // first error is the one reported.
    KeepFirstError(first, counter.kind == kStatKindFloat ? StoreJsonReal(db, key.CStr(), counter.GetFloat())
                                                         : StoreJsonInt(db, key.CStr(), counter.GetInt()));
    if (counter.mode == kStatModeAverage)
    {
        key.Format("%s|%s_cnt", path, counter.name);
        KeepFirstError(first, StoreJsonInt(db, key.CStr(), counter.count));
    }
}

ErrCode CQorStatSet::WriteJson(CJson* db, const char* path) const
{
    ErrCode first = kOk;
    for (const CQorStatCounter* counter = m_first; counter != nullptr; counter = counter->next)
        WriteCounter(db, *counter, path, &first);
    return first;
}

ErrCode CQorStatSet::WriteJsonSelected(CJson* db, const CSymbol64* symbols, u64 count, const char* path) const
{
    ErrCode first = kOk;
    for (u64 i = 0; i < count; ++i)
        if (const CQorStatCounter* counter = Find(symbols[i]); counter != nullptr)
            WriteCounter(db, *counter, path, &first);
    return first;
}

// On entry size holds the capacity of out, on return the bytes written. Returns 0 when the next
// record does not fit, leaving the complete records before it in place, and 1 otherwise. Unknown
// symbols are skipped.
i32 CQorStatSet::Pack(const CSymbol64* symbols, u64 count, void* out, u64* size) const
{
    unsigned char* bytes = static_cast<unsigned char*>(out);
    const u64 capacity = *size;
    u64 written = 0;
    for (u64 i = 0; i < count; ++i)
    {
        const CQorStatCounter* counter = Find(symbols[i]);
        if (counter == nullptr || (counter->kind != kStatKindInteger && counter->kind != kStatKindFloat))
            continue;
        // written grows only after this test has passed, so it never exceeds capacity and the
        // unsigned difference cannot wrap.
        if (capacity - written < kStatRecordSize)
        {
            *size = written;
            return 0;
        }
        // Integers are stored as they are with exponent 0; only floats need the split.
        i64 mantissa = counter->GetInt();
        i32 exponent = 0;
        if (counter->kind == kStatKindFloat)
            PackFloat(counter->GetFloat(), &mantissa, &exponent);
        unsigned char* record = bytes + written;
        // Stores the hash of the plain name even if the caller asked by the suffixed symbol.
        // Fields sit at offsets 0 (symbol), 8 (mantissa), 16 (exponent) and 20 (count), which
        // Unpack reads back in the same places.
        StoreU64(record, CSymbol64::HashString(counter->name));
        StoreU64(record + 8, static_cast<u64>(mantissa));
        StoreU32(record + 16, static_cast<u32>(exponent));
        StoreU32(record + 20, counter->count);
        written += kStatRecordSize;
    }
    *size = written;
    return 1;
}

void CQorStatSet::Unpack(const void* data, u64 size)
{
    ResetValues();
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // The offset advances only past complete records, so size - offset cannot wrap; a shorter
    // remainder at the end is ignored.
    for (u64 offset = 0; size - offset >= kStatRecordSize; offset += kStatRecordSize)
    {
        const unsigned char* record = bytes + offset;
        CQorStatCounter* counter = Find(CSymbol64(LoadU64(record)));
        if (counter == nullptr)
            continue;
        const i64 mantissa = static_cast<i64>(LoadU64(record + 8));
        const i32 exponent = static_cast<i32>(LoadU32(record + 16));
        // The receiving counter's kind picks the conversion, so sender and receiver may differ: a
        // float 2.75, sent as 176 with exponent -6, arrives in an integer counter as 2.
        if (counter->kind == kStatKindInteger)
            counter->SetInt(UnpackInteger(mantissa, exponent));
        else if (counter->kind == kStatKindFloat)
            counter->SetFloat(UnpackFloat(mantissa, exponent));
        if (counter->kind == kStatKindInteger || counter->kind == kStatKindFloat)
            counter->count = LoadU32(record + 20);
    }
}
} // namespace NZyrEngine
