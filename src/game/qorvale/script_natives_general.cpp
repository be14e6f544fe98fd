// The general namespace's symbol, file, path, time, random-number and loadout-file natives.
#include "containers/error.h"
#include "containers/symbol64.h"
#include "game/qorvale/form_pack_overlay.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_native_bodies.h"
#include "json/json.h"
#include "numerics/random.h"
#include "os/frame_clock.h"
#include "os/path_db.h"
#include "os/sys_file.h"
#include "script/squirrel_script.h"

#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// One uniform value in [0, 1) from 23 random mantissa bits of the thread's generator; 0 without one.
f32 NextUnit()
{
    CRandom* random = GetThreadRandom();
    // The fallback of 0 makes GeneralRandomRealNative return its low bound and
    // GeneralRandomDiscNative the centre of the disc.
    return random != nullptr ? random->NextFloat() : 0.0f;
}

// Copies the path argument "$1" into a 512-character buffer and normalises its separators.
void ReadPathArgument(CSquirrelScript* script, char (&path)[kPathCapacity])
{
    std::snprintf(path, sizeof(path), "%s", script->GetString("$1", "", false));
    NormalizePath(path);
}
} // namespace

// Logs code and tells whether the call counts as a success. Both 0 and -1 do, so -1 gives true and
// 5 gives false. The archive, env and gui natives use it as well.
bool ReportNativeError(ErrCode code)
{
    // The number is taken before the code is passed to ReportError, so the result doesn't depend
    // on what reporting does with the code.
    const int value = code;
    (void)ReportError(code, kLogError);
    return value == 0 || value == -1;
}

SQInteger GeneralCalculateSymbolNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script != nullptr ? script->ReturnInteger(script->GetSymbol("$1", CSymbol64(), false).Signed()) : 0;
}

// Gives the symbol as sixteen upper-case digits with leading zeros, for instance 0x1F as
// "000000000000001F". Asset table entries use the same form as their key.
SQInteger GeneralSymbolKeyNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    char key[32];
    std::snprintf(key, sizeof(key), "%016llX",
                  static_cast<unsigned long long>(script->GetSymbol("$1", CSymbol64(), false).Value()));
    return script->ReturnString(key);
}

SQInteger GeneralSymbolNameNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script != nullptr ? script->ReturnString(CSymbol64::ToString(script->GetSymbol("$1", CSymbol64(), false)))
                             : 0;
}

SQInteger GeneralRunningTimeNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    const CClock* clock = GetProcessClock();
    // The clock counts microseconds, so 2500000 becomes 2.5 seconds. The product is formed in
    // double precision and narrowed last; from 131072 seconds on, the 32-bit result can move only
    // in steps of 1/64 second.
    const f64 microseconds = clock != nullptr ? static_cast<f64>(clock->totalTime) : 0.0;
    return script->ReturnFloat(static_cast<f32>(microseconds * 1e-6));
}

SQInteger GeneralDbLocalNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    char path[512];
    return script->ReturnString(MakeLocalPath(path, script->GetString("$1", "", false)));
}

SQInteger GeneralDbNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    char path[512];
    return script->ReturnString(MakeGameJsonPath(path, script->GetString("$1", "", false)));
}

SQInteger GeneralFileExistsNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    char path[kPathCapacity];
    ReadPathArgument(script, path);
    // An empty path is answered with false before the file system is asked.
    return script->ReturnBool(path[0] != '\0' && CSysFile::Exists(path));
}

SQInteger GeneralDeleteFileNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    char path[kPathCapacity];
    ReadPathArgument(script, path);
    ErrCode code = CSysFile::Delete(path);
    // The comparison has to come before ReleaseError, which receives the code by address. The
    // error is released without being logged, so deleting a file that isn't there just gives
    // false.
    const bool deleted = code == kOk;
    ReleaseError(&code);
    return script->ReturnBool(deleted);
}

SQInteger GeneralRandomIntNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    // The bounds are subtracted as unsigned numbers because a signed difference could overflow.
    // For 5 and 10 the span is 5. Bounds that lie an exact multiple of 2^32 apart also give a span
    // of 0, and so the low bound.
    const i64 low = script->GetInteger("$1", 0, false);
    const i64 high = script->GetInteger("$2", 0, false);
    // The span is taken as a 32-bit integer; an empty span gives low.
    const i32 span = static_cast<i32>(static_cast<u32>(static_cast<u64>(high) - static_cast<u64>(low)));
    // Without a generator for this thread the offset stays 0 and the script gets low.
    const i64 offset = span != 0 && GetThreadRandom() != nullptr ? RandomInt(0, span) : 0;
    return script->ReturnInteger(low + offset);
}

SQInteger GeneralRandomRealNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    const f32 low = script->GetFloat("$1", 0.0f, false);
    const f32 high = script->GetFloat("$2", 0.0f, false);
    // With bounds 2 and 6 a draw of 0.25 gives 3. Swapped bounds work too: 6 and 2 give 5 for the
    // same draw.
    return script->ReturnFloat(low + NextUnit() * (high - low));
}

// Picks a point spread evenly over a disc around the origin and returns it as an array of two
// reals.
SQInteger GeneralRandomDiscNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    const f32 radius = script->GetFloat("$1", 1.0f, false);
    const f32 angle = NextUnit() * 6.2831855f;
    // The square root keeps the points even over the area. A draw of 0.25 gives half the radius,
    // and the inner half of the radius does hold a quarter of the disc; without the root, points
    // would crowd at the centre.
    const f32 distance = std::sqrt(NextUnit());
    char text[128];
    // The pair is written as an array literal with six decimals, which Eval turns into the
    // native's result. Two reals of the largest 32-bit size need 98 characters, so the buffer
    // holds them.
    std::snprintf(text, sizeof(text), "[%f, %f]", static_cast<f64>(radius * distance * std::cos(angle)),
                  static_cast<f64>(radius * distance * std::sin(angle)));
    return script->Eval(text);
}
// Copies the array at "$2" of the JSON file "$3" into the script array "$1", element by element. A
// file that fails to load gives false and leaves "$1" untouched.
SQInteger GeneralLoadoutDbNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    char file[kPathCapacity];
    std::snprintf(file, sizeof(file), "%s", script->GetString("$3", "", false));
    NormalizePath(file);
    CJson json;
    if (!ReportNativeError(json.LoadFile(file, 1)))
        return script->ReturnBool(false);
    char array[1024];
    std::snprintf(array, sizeof(array), "%s", script->GetString("$2", "", false));
    const u64 count = json.GetCount(array);
    // The highest index allowed is itself still copied; elements beyond it are dropped without an
    // error. With a count of 0 nothing is copied and the result is still true.
    for (u64 i = 0; i < count && i <= CSquirrelScript::kMaxArrayIndex; ++i)
    {
        // Fits the longest path: 1023 characters of array, two brackets and an index of up to 20
        // digits make 1045.
        char from[1100];
        char to[64];
        std::snprintf(from, sizeof(from), "%s[%llu]", array, static_cast<unsigned long long>(i));
        std::snprintf(to, sizeof(to), "$1[%llu]", static_cast<unsigned long long>(i));
        script->CopyFromJson(json, from, to);
    }
    return script->ReturnBool(true);
}
} // namespace NZyrEngine

namespace NZyrEngine
{
SQInteger GeneralFullFormDbNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    // The form named by "derived_from" = [pack, member], built from its pack with its parents first.
    const char* packName = script->GetString("$2|derived_from[0]", "", false);
    const char* member = script->GetString("$2|derived_from[1]", "", false);
    CJson pack;
    char file[512];
    // The path parts are joined with "|", so the pack "base" gives "formpacks|base.json", which
    // MakeGameJsonPath then turns into a file path.
    std::snprintf(file, sizeof(file), "%s|%s.json", "formpacks", packName);
    char path[512];
    MakeGameJsonPath(path, file);
    (void)ReportError(pack.LoadFile(path, 1), kLogError);
    // A failed load of the pack is logged but doesn't end the native: the overlay is still
    // attempted, and "$1" receives whatever form comes out of it.
    CJson form;
    (void)LoadFormPackOverlay(&form, &pack, member, nullptr, packName, false);
    script->CopyFromJson(form, "", "$1");
    return 0;
}
} // namespace NZyrEngine
