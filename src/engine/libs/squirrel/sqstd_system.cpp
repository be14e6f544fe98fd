// System library (thin): processor clock, calendar time, broken-down dates and environment
// variables. Nothing here runs programs or touches files.
#include "squirrel/sq_native.h"
#include "squirrel/sqstdlib.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace NZyrEngine
{
namespace
{
using namespace NSqNative;

// clock(): processor time of the process, in seconds.
SQInteger SystemClock(HSQUIRRELVM v)
{
    if (!Arity(v, 0, 0))
        return SQ_ERROR;
    return Return(v, SSqValue::Float(static_cast<SQFloat>(static_cast<double>(std::clock()) / CLOCKS_PER_SEC)));
}

// time(): seconds since the epoch.
SQInteger SystemTime(HSQUIRRELVM v)
{
    if (!Arity(v, 0, 0))
        return SQ_ERROR;
    return Return(v, SSqValue::Integer(static_cast<SQInteger>(std::time(nullptr))));
}

// date([time [, format]]): a table of sec, min, hour, day, month (0-11), year, wday and yday of
// the time (now by default), local ('l', the default) or universal ('u').
SQInteger SystemDate(HSQUIRRELVM v)
{
    SQInteger when = static_cast<SQInteger>(std::time(nullptr));
    SQInteger format = 'l';
    if (!Arity(v, 0, 2) || (ArgCount(v) > 1 && !IntegerArg(v, 1, when)) || (ArgCount(v) > 2 && !IntegerArg(v, 2, format)))
        return SQ_ERROR;
    if (format != 'l' && format != 'u')
        return Error(v, "invalid date format");
    std::time_t t = static_cast<std::time_t>(when);
    std::tm parts{};
    if (!(format == 'u' ? gmtime_r(&t, &parts) : localtime_r(&t, &parts)))
        return Error(v, "time out of range");
    SSqValue table(SSqTable::Make(v->m_shared, 8));
    const struct
    {
        const char* m_name;
        SQInteger m_value;
    } fields[] = {{"sec", parts.tm_sec},   {"min", parts.tm_min},          {"hour", parts.tm_hour},
                  {"day", parts.tm_mday},  {"month", parts.tm_mon},        {"year", SQInteger(parts.tm_year) + 1900},
                  {"wday", parts.tm_wday}, {"yday", parts.tm_yday}};
    for (const auto& f : fields)
        table.m_table->Insert(v->m_shared->String(f.m_name), SSqValue::Integer(f.m_value));
    return Return(v, table);
}

// getenv(name): the variable's text, or null when it is not set.
SQInteger SystemGetEnv(HSQUIRRELVM v)
{
    SSqString* name;
    if (!Arity(v, 1, 1) || !StringArg(v, 1, name))
        return SQ_ERROR;
    // A name with a NUL inside names no variable (the C call would read only its first part).
    if (std::strlen(name->m_chars) != static_cast<std::size_t>(name->m_length))
        return 0;
    const char* value = std::getenv(name->m_chars);
    return value ? Return(v, v->m_shared->String(value)) : 0;
}
} // namespace
} // namespace NZyrEngine

SQRESULT sqstd_register_systemlib(HSQUIRRELVM v)
{
    using namespace NZyrEngine;
    using namespace NZyrEngine::NSqNative;
    SSqTable* target = LibraryTarget(v, "system");
    if (!target)
        return SQ_ERROR;
    MakeTable(v, {{"clock", SystemClock}, {"time", SystemTime}, {"date", SystemDate}, {"getenv", SystemGetEnv}},
              target);
    return SQ_OK;
}
