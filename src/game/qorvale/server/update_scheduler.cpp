// The entity update stream's pools, filters, measures and selection.
#include "game/qorvale/server/update_scheduler.h"

#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/text.h"
#include "game/qorvale/environment/qor_environment.h"
#include "physics/ph_body.h"
#include "json/json.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Stands for "no distance known" in the measures, and negated it is the lowest sort priority.
constexpr f32 kInfinity = std::numeric_limits<f32>::infinity();
// This order fixes the layout of both coefficient arrays: time starts at index 0, dist at 3, size
// at 6 and vmag, the speed, at 9.
constexpr const char* kMeasureNames[4] = {"time", "dist", "size", "vmag"};

// Reads the twelve coefficients "<base>time[0]" ... "<base>vmag[2]".
void ReadCoefficients(const CJson& config, const char* base, f32 (&out)[12])
{
    for (u32 m = 0; m < 4; ++m)
        for (u32 k = 0; k < 3; ++k)
        {
            char path[512];
            FormatString512(path, "%s%s[%u]", base, kMeasureNames[m], k);
            // A missing coefficient reads as 0, and a measure left out altogether gives a term of
            // 0. That adds nothing to the fidelity, which is a sum, but it wipes out the sort
            // priority, which is a product.
            out[m * 3 + k] = config.GetFloat(path, 0.0f);
        }
}

// Clamps a configured count to limit, warning about the named value.
u32 ClampConfigured(i64 value, u32 limit, const char* pool, const char* what)
{
    // The comparison is done in 64 bits before narrowing, so a huge value is clamped instead of
    // wrapping into the valid range.
    if (value >= 0 && value <= static_cast<i64>(limit))
        return static_cast<u32>(value);
    const u32 clamped = value < 0 ? 0 : limit;
    ReportError(ZYR_RAISE(kDataError, "entity update pool \"%s\": %s %lld clamped to %u", pool, what,
                          static_cast<long long>(value), clamped),
                kLogWarning);
    return clamped;
}

// A body's radius: half the diagonal of its axis-aligned bounds; 0 for empty bounds.
f32 BodyRadius(const CPhBody* body)
{
    const SPhDop18& b = body->bounds;
    const CVector3 extent = {b.max[0] - b.min[0], b.max[1] - b.min[1], b.max[2] - b.min[2]};
    if (!std::isfinite(extent.x) || !std::isfinite(extent.y) || !std::isfinite(extent.z))
        return 0.0f;
    // Extents of 2, 4 and 4 have a diagonal of 6 and so a radius of 3.
    return 0.5f * std::sqrt(extent.x * extent.x + extent.y * extent.y + extent.z * extent.z);
}

// True when the first occurrence of component in path is a whole '|'-separated component.
bool HasComponent(const char* path, const char* component)
{
    const u64 n = std::strlen(component);
    // strstr finds an empty string at the start of any path, so an empty component is refused
    // beforehand.
    if (n == 0)
        return false;
    const char* at = std::strstr(path, component);
    if (at == nullptr)
        return false;
    // The character before the match is read only when the match is not at the start of the path.
    // For "np" in "actor|npc" the start fits, but the next character is 'c', so it is no
    // component.
    const bool starts = at == path || at[-1] == '|';
    const bool ends = at[n] == '\0' || at[n] == '|';
    return starts && ends;
}

// An unknown operator does not hold. Evaluate passes only finite measures, so the negated forms of
// "<" and "<=" differ from the plain ones only for an operand that is not a number.
bool Compare(f32 m, CSymbol64 op, f32 n)
{
    if (op == ZYR_SYM("<"))
        return !(m >= n);
    if (op == ZYR_SYM(">"))
        return m > n;
    if (op == ZYR_SYM("<="))
        return !(m > n);
    if (op == ZYR_SYM(">="))
        return m >= n;
    if (op == ZYR_SYM("!="))
        return m != n;
    if (op == ZYR_SYM("=="))
        return m == n;
    return false;
}
} // namespace

CQorUpdateScheduler::CQorUpdateScheduler() : m_pools(SSymbolHashTableSettings{0, 256}) {}

// Reads coefficients, pools and filters, in that order. Requirements, filters and the capacity
// total are added to and not cleared here, so a scheduler should be configured once. The pool
// order keeps pointers into the pool table, which must therefore stay where they are.
void CQorUpdateScheduler::Configure(const CJson& config, const char* prefix)
{
    char path[512];
    FormatString512(path, "%s|fidelity|", prefix);
    ReadCoefficients(config, path, m_fidelity);
    FormatString512(path, "%s|sort|", prefix);
    ReadCoefficients(config, path, m_sort);
    // Element 0 is the value SelectPool maps to 0 and element 1 the value it maps to 1.
    for (u32 i = 0; i < 2; ++i)
    {
        FormatString512(path, "%s|fidelity|range[%u]", prefix, i);
        m_fidelityRange[i] = config.GetFloat(path, 0.0f);
        FormatString512(path, "%s|fidelity|speed[%u]", prefix, i);
        m_speedRange[i] = config.GetFloat(path, 0.0f);
    }

    // Coefficients {k0, 0, k2} make a term a constant, whatever the measure.
    m_sortNeedsBodies = m_sort[4] != 0.0f || m_sort[7] != 0.0f || m_sort[10] != 0.0f;

    char poolsPath[512];
    FormatString512(poolsPath, "%s|pools", prefix);
    for (void* it = config.IterateMembers(poolsPath, nullptr); it != nullptr; it = config.IterateMembers(poolsPath, it))
    {
        const char* key = CJson::GetMemberKey(it);
        SQorUpdatePool* pool = m_pools.FindOrAdd(CSymbol64::HashString(key));
        // A pool that already has a name was set up by an earlier member with the same key. The
        // first one stands, and its capacity is not counted twice.
        if (pool == nullptr || !pool->name.IsEmpty())
            continue;
        pool->name = CSymbol64(CSymbol64::HashString(key));
        CopyString64(pool->text, key);
        char base[512];
        FormatString512(base, "%s|%s|", poolsPath, key);
        FormatString512(path, "%snever_relative", base);
        pool->neverRelative = config.GetBool(path, 0) != 0;
        FormatString512(path, "%sexclusive", base);
        pool->exclusive = config.GetBool(path, 0) != 0;
        FormatString512(path, "%sdelay", base);
        pool->delay = ClampConfigured(config.GetInt(path, 0), SQorUpdatePool::kMaxDelay, key, "delay");
        FormatString512(path, "%scapacity", base);
        pool->capacity = ClampConfigured(config.GetInt(path, 0), SQorUpdatePool::kMaxCapacity, key, "capacity");
        FormatString512(path, "%sminfidelity", base);
        pool->minFidelity = config.GetFloat(path, 0.0f);
        // Capacities are cut to the room left before they are added, so the total cannot pass the
        // maximum and this subtraction cannot wrap. Pools listed earlier are served first: after
        // one with 4095 the room is 0.
        const u32 room = SQorUpdatePool::kMaxCapacity - m_totalCapacity;
        if (pool->capacity > room)
        {
            ReportError(ZYR_RAISE(kDataError, "entity update pool \"%s\": capacity %u cut to %u (total above %u)", key,
                                  pool->capacity, room, SQorUpdatePool::kMaxCapacity),
                        kLogWarning);
            pool->capacity = room;
        }
        m_totalCapacity += pool->capacity;
        m_poolOrder.Add(pool);
    }

    char filtersPath[512];
    FormatString512(filtersPath, "%s|filters", prefix);
    const u64 filters = config.GetCount(filtersPath);
    for (u64 i = 0; i < filters; ++i)
    {
        SQorUpdateFilter filter;
        FormatString512(path, "%s[%llu]|target", filtersPath, static_cast<unsigned long long>(i));
        filter.target = config.GetSymbol(path, CSymbol64());
        // A filter owns the range from first up to, not including, end in the shared requirement
        // list. Without requirements the two are equal, and the filter matches every entity.
        filter.first = static_cast<u32>(m_requirements.Count());
        char require[512];
        FormatString512(require, "%s[%llu]|require", filtersPath, static_cast<unsigned long long>(i));
        const u64 requirements = config.GetCount(require);
        for (u64 j = 0; j < requirements; ++j)
        {
            SQorUpdateRequirement r;
            FormatString512(path, "%s[%llu][0]", require, static_cast<unsigned long long>(j));
            r.keyword = config.GetSymbol(path, CSymbol64());
            FormatString512(path, "%s[%llu][1]", require, static_cast<unsigned long long>(j));
            r.op = config.GetSymbol(path, CSymbol64());
            FormatString512(path, "%s[%llu][2]", require, static_cast<unsigned long long>(j));
            // The third element is stored as symbol, text and number, because only the keyword
            // decides at evaluation which form is used.
            r.operandSymbol = config.GetSymbol(path, CSymbol64());
            CopyString64(r.operandText, config.GetString(path, ""));
            r.operandNumber = config.IsNumber(path) != 0 ? static_cast<f32>(config.GetReal(path, 0.0)) : 0.0f;
            m_requirements.Add(r);
        }
        filter.end = static_cast<u32>(m_requirements.Count());
        m_filters.Add(filter);
    }
}

SQorUpdateMeasures CQorUpdateScheduler::Measure(const SQorEntity* entity) const
{
    return MeasureWith(entity, true);
}

// Measures an entity against the current viewers. Without bodies, distance and separation stay
// infinite and size and speed stay 0, so false is fit only for callers whose terms ignore those
// measures.
SQorUpdateMeasures CQorUpdateScheduler::MeasureWith(const SQorEntity* entity, bool bodies) const
{
    // Minima start at infinity and maxima at 0, so the first real value replaces them.
    SQorUpdateMeasures m = {0.0f, kInfinity, kInfinity, 0.0f, 0.0f, 0.0f};
    for (u32 slot = 0; slot < 8; ++slot)
        if ((m_viewers.slots & (1u << slot)) != 0)
        {
            // The viewer that has waited longest sets the time: waits of 0.2 and 0.5 seconds give
            // 0.5.
            const f32 since = static_cast<f32>(m_viewers.clock - entity->playerStamps[slot]) * 1e-6f;
            m.time = since > m.time ? since : m.time;
        }
    m.age = static_cast<f32>(m_viewers.clock - entity->createdTime) * 1e-6f;
    if (!bodies)
        return m;
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
    {
        const CPhBody* body = it.Body();
        if (body == nullptr)
            continue;
        const f32 radius = BodyRadius(body);
        const f32 speed = Length(body->linearVelocity);
        m.size = radius > m.size ? radius : m.size;
        m.speed = speed > m.speed ? speed : m.speed;
        for (u32 slot = 0; slot < 8; ++slot)
        {
            // A viewer without a body has no position to measure from. If none has one, distance
            // and separation remain infinite.
            if ((m_viewers.slots & (1u << slot)) == 0 || !m_viewers.hasBody[slot])
                continue;
            const f32 d = Length(body->centre - m_viewers.bodyCentre[slot]);
            m.dist = d < m.dist ? d : m.dist;
            // Separation takes both radii off the centre distance and turns negative on overlap: 3
            // - 2 - 1.5 is -0.5. It has its own minimum, since the body nearest by centre need not
            // be the nearest by surface.
            const f32 s = d - radius - m_viewers.bodyRadius[slot];
            m.sep = s < m.sep ? s : m.sep;
        }
    }
    return m;
}

// Computes measure * k[1] + k[0] raised to k[2], keeping the sign. With {1, 2, 2} a measure of 3
// gives 7 squared, 49; with {-5, 1, 2} it gives -2 and so -4.
f32 CQorUpdateScheduler::Term(f32 measure, const f32* k) const
{
    // A zero scale makes the term independent of the measure (also of an infinite one).
    const f32 x = k[1] == 0.0f ? k[0] : measure * k[1] + k[0];
    // Zero is returned before the power is taken, so an exponent of 0 does not turn it into 1 and
    // a negative one does not make it infinite.
    if (x == 0.0f)
        return 0.0f;
    if (k[2] == 1.0f)
        return x;
    // An exponent of 0 leaves only the sign, 1 or -1. The power is taken of the absolute value
    // because a negative base with a fractional exponent has no real result.
    const f32 magnitude = k[2] == 0.0f ? 1.0f : std::pow(std::fabs(x), k[2]);
    return x > 0.0f ? magnitude : -magnitude;
}

f32 CQorUpdateScheduler::SortPriority(const SQorEntity* entity) const
{
    // The walk over the bodies is skipped when the distance, size and speed scales are all 0, as
    // those terms are then constants.
    const SQorUpdateMeasures m = MeasureWith(entity, m_sortNeedsBodies);
    const f32 priority =
        Term(m.speed, &m_sort[9]) * Term(m.time, &m_sort[0]) * Term(m.dist, &m_sort[3]) * Term(m.size, &m_sort[6]);
    // Zero times infinity is not a number, and such a value would break the ordering of a sort, so
    // it is mapped to the lowest rank.
    return std::isnan(priority) ? -kInfinity : priority;
}

f32 CQorUpdateScheduler::ComputeFidelity(const SQorEntity* entity) const
{
    return FidelityOf(Measure(entity));
}

// Takes finished measures so that SelectPool can reuse the ones it has already made for the
// filters.
f32 CQorUpdateScheduler::FidelityOf(const SQorUpdateMeasures& m) const
{
    return Term(m.time, &m_fidelity[0]) + Term(m.dist, &m_fidelity[3]) + Term(m.size, &m_fidelity[6]) +
           Term(m.speed, &m_fidelity[9]);
}

// Measures the entity anew for a single requirement; SelectPool calls Evaluate directly to share
// one set of measures among all its filters.
bool CQorUpdateScheduler::EvaluateRequirement(const SQorEntity* entity, const SQorUpdateRequirement& r) const
{
    return Evaluate(entity, r, Measure(entity));
}

// The keyword picks the operand: "type" uses the text, "attrib" the symbol and the measures the
// number. An unknown keyword or operator does not hold. An unknown flag counts as not set, so
// "clear" holds for it.
bool CQorUpdateScheduler::Evaluate(const SQorEntity* entity, const SQorUpdateRequirement& r,
                                   const SQorUpdateMeasures& m) const
{
    const CSymbol64 keyword = r.keyword;
    if (keyword == ZYR_SYM("type"))
    {
        const char* path = entity->category;
        if (r.op == ZYR_SYM("begins"))
        {
            const u64 n = std::strlen(r.operandText);
            // The character at n is read only once the first n have matched, so it lies within the
            // path or is its terminator. For "actor|np" against "actor|npc" it is 'c', and the
            // requirement fails.
            return StrCompareN(path, r.operandText, 0, n) == 0 && (path[n] == '\0' || path[n] == '|');
        }
        if (r.op == ZYR_SYM("has"))
            return HasComponent(path, r.operandText);
        if (r.op == ZYR_SYM("is"))
            return std::strcmp(path, r.operandText) == 0;
        return false;
    }
    if (keyword == ZYR_SYM("attrib"))
    {
        bool b = false;
        const CSymbol64 flag = r.operandSymbol;
        if (flag == ZYR_SYM("local_player"))
            b = entity->playerSlot < 8 && (m_viewers.slots & (1u << entity->playerSlot)) != 0;
        else if (flag == ZYR_SYM("contact"))
            b = (entity->flags & SQorEntity::kFlagInContact) != 0;
        else if (flag == ZYR_SYM("awake") || flag == ZYR_SYM("integrates"))
            for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd() && !b; it.Next())
                if (const CPhBody* body = it.Body(); body != nullptr)
                    b = flag == ZYR_SYM("awake") ? !body->IsAsleep() : (body->params.stateFlags & (1u << 11)) != 0;
        // The walk over the bodies stops at the first one that has the property. "set" therefore
        // means at least one body and "clear" means none: "awake" is clear only when no body is
        // awake.
        if (r.op == ZYR_SYM("set"))
            return b;
        if (r.op == ZYR_SYM("clear"))
            return !b;
        return false;
    }
    f32 value;
    if (keyword == ZYR_SYM("dist"))
        value = m.dist;
    else if (keyword == ZYR_SYM("sep"))
        value = m.sep;
    else if (keyword == ZYR_SYM("time"))
        value = m.time;
    else if (keyword == ZYR_SYM("size"))
        value = m.size;
    else if (keyword == ZYR_SYM("speed"))
        value = m.speed;
    else if (keyword == ZYR_SYM("age"))
        value = m.age;
    else
        return false;
    // An infinite distance means no viewer had a body to measure from. It is refused here, or
    // "dist > 10" would hold for it.
    if (!std::isfinite(value))
        return false;
    return Compare(value, r.op, r.operandNumber);
}

// Tries the filters in configured order, and the first that holds for an open pool decides. A
// closed shared pool is passed over, while a closed exclusive pool still has its filter tested,
// and a match there ends the search with nothing selected. A selection is counted at once, so the
// order in which entities are offered matters.
SQorUpdateSelection CQorUpdateScheduler::SelectPool(const SQorEntity* entity)
{
    SQorUpdateSelection selection;
    // Checked first because a full round makes the measuring pointless.
    if (!HasRoomThisRound())
        return selection;
    const SQorUpdateMeasures m = Measure(entity);
    for (const SQorUpdateFilter& filter : m_filters)
    {
        SQorUpdatePool* pool = m_pools.Find(filter.target);
        if (pool == nullptr)
            continue;
        const bool open = pool->IsOpen(m_viewers.slots);
        // Only a closed shared pool can be skipped untested; a closed exclusive one must still
        // learn whether the entity is its own.
        if (!open && !pool->exclusive)
            continue;
        bool holds = true;
        for (u32 j = filter.first; j < filter.end && holds; ++j)
            holds = Evaluate(entity, m_requirements[j], m);
        if (!holds)
            continue;
        if (!open)
            return selection;
        // A pool that is never relative takes the upper end of the range, which maps to 1 below
        // when the two ends differ.
        const f32 raw = pool->neverRelative ? m_fidelityRange[1] : FidelityOf(m);
        f32 t = (raw - m_fidelityRange[0]) / (m_fidelityRange[1] - m_fidelityRange[0]);
        // Maps the range to 0..1: with ends 2 and 6 a raw value of 5 gives 0.75. Equal ends divide
        // by zero, which yields an infinity that is clamped, or for 0 / 0 a NaN that becomes 0.
        t = std::isnan(t) ? 0.0f : (t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t));
        selection.fidelity = pool->minFidelity < t ? pool->minFidelity : t;
        f32 s = (m.speed - m_speedRange[0]) / (m_speedRange[1] - m_speedRange[0]);
        selection.speedFactor = std::isnan(s) ? 0.0f : (s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s));
        ++pool->sent;
        ++m_roundSent;
        selection.flags =
            SQorUpdateSelection::kSelected | (pool->neverRelative ? SQorUpdateSelection::kNeverRelative : 0);
        return selection;
    }
    return selection;
}

// Closes the round of the current viewer set, so it must run before SetViewers switches to
// another. Pools that sent something start their wait again at 0 and the others move one round
// closer to opening, both in the counter kept for this slot mask.
void CQorUpdateScheduler::EndViewerRound()
{
    m_roundSent = 0;
    for (SQorUpdatePool* pool : m_poolOrder)
    {
        if (pool->sent != 0)
        {
            pool->sent = 0;
            pool->roundsSinceSent[m_viewers.slots] = 0;
        }
        else
            ++pool->roundsSinceSent[m_viewers.slots];
    }
}
} // namespace NZyrEngine
