// Math library: the C math functions over script numbers, rand/srand and the PI and RAND_MAX
// constants.
#include "squirrel/sq_native.h"
#include "squirrel/sqstdlib.h"

#include <cmath>
#include <cstdlib>

namespace NZyrEngine
{
namespace
{
using namespace NSqNative;

// A function of one float argument that returns a float.
template <double (*F)(double)>
SQInteger FloatFunction(HSQUIRRELVM v)
{
    // The C function is a template argument, so each instantiation is a plain native function that
    // fits in the registration table without stored state.
    SQFloat x;
    if (!Arity(v, 1, 1) || !FloatArg(v, 1, x))
        return SQ_ERROR;
    // Computed in double and narrowed at the end. Domain errors are not script errors: sqrt(-1)
    // returns a NaN.
    return Return(v, SSqValue::Float(static_cast<SQFloat>(F(x))));
}

// Two-argument form. The script's argument order is passed through unchanged, so atan2 takes y
// first.
template <double (*F)(double, double)>
SQInteger FloatFunction2(HSQUIRRELVM v)
{
    SQFloat x, y;
    if (!Arity(v, 2, 2) || !FloatArg(v, 1, x) || !FloatArg(v, 2, y))
        return SQ_ERROR;
    return Return(v, SSqValue::Float(static_cast<SQFloat>(F(x, y))));
}

// These wrappers exist because the std functions are overloaded, while the templates need one
// function with exactly this double signature.
double Sqrt(double x) { return std::sqrt(x); }
double Sin(double x) { return std::sin(x); }
double Cos(double x) { return std::cos(x); }
double Tan(double x) { return std::tan(x); }
double Asin(double x) { return std::asin(x); }
double Acos(double x) { return std::acos(x); }
double Atan(double x) { return std::atan(x); }
// Floor and ceil go through FloatFunction too, so scripts get a float: floor(2.7) is 2.0, not the
// integer 2.
double Floor(double x) { return std::floor(x); }
double Ceil(double x) { return std::ceil(x); }
double Exp(double x) { return std::exp(x); }
double Log(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }
double Fabs(double x) { return std::fabs(x); }
double Atan2(double y, double x) { return std::atan2(y, x); }
double Pow(double x, double y) { return std::pow(x, y); }

// Integer absolute value; the most negative integer stays itself rather than overflowing.
SQInteger MathAbs(HSQUIRRELVM v)
{
    SQInteger x;
    if (!Arity(v, 1, 1) || !IntegerArg(v, 1, x))
        return SQ_ERROR;
    // Negates in unsigned arithmetic, where wrapping is defined: for -5, u is 2^N - 5 with N the
    // integer's bit width, and 0 - u gives 5. Negating the most negative value as signed would be
    // undefined.
    SQUnsignedInteger u = static_cast<SQUnsignedInteger>(x);
    return Return(v, SSqValue::Integer(static_cast<SQInteger>(x < 0 ? 0 - u : u)));
}

// Returns an integer from 0 to RAND_MAX inclusive.
SQInteger MathRand(HSQUIRRELVM v)
{
    if (!Arity(v, 0, 0))
        return SQ_ERROR;
    return Return(v, SSqValue::Integer(std::rand()));
}

SQInteger MathSrand(HSQUIRRELVM v)
{
    SQInteger seed;
    if (!Arity(v, 1, 1) || !IntegerArg(v, 1, seed))
        return SQ_ERROR;
    // The C generator's state belongs to the process, so seeding here also affects other scripts
    // and native code that call rand.
    std::srand(static_cast<unsigned>(seed));
    return 0;
}
} // namespace
} // namespace NZyrEngine

SQRESULT sqstd_register_mathlib(HSQUIRRELVM v)
{
    using namespace NZyrEngine;
    using namespace NZyrEngine::NSqNative;
    SSqTable* target = LibraryTarget(v, "math");
    if (!target)
        return SQ_ERROR;
    MakeTable(v,
              {{"abs", MathAbs},
               {"fabs", FloatFunction<Fabs>},
               {"sqrt", FloatFunction<Sqrt>},
               {"sin", FloatFunction<Sin>},
               {"cos", FloatFunction<Cos>},
               {"tan", FloatFunction<Tan>},
               {"asin", FloatFunction<Asin>},
               {"acos", FloatFunction<Acos>},
               {"atan", FloatFunction<Atan>},
               {"atan2", FloatFunction2<Atan2>},
               {"floor", FloatFunction<Floor>},
               {"ceil", FloatFunction<Ceil>},
               {"pow", FloatFunction2<Pow>},
               {"exp", FloatFunction<Exp>},
               {"log", FloatFunction<Log>},
               {"log10", FloatFunction<Log10>},
               {"rand", MathRand},
               {"srand", MathSrand}},
              target);
    // Published because the value depends on the C library; scripts need it to scale rand() to a
    // range.
    target->Insert(v->m_shared->String("RAND_MAX"), SSqValue::Integer(RAND_MAX));
    // Held as a float, so about seven digits survive.
    target->Insert(v->m_shared->String("PI"), SSqValue::Float(3.14159265358979323846f));
    return SQ_OK;
}
