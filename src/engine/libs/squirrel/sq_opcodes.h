#pragma once
// Instruction set of the stack VM. Each instruction has an operation, a small operand b and a
// 32-bit operand a. Stack effects are noted as (before -> after); slots are frame-relative.

#include <cstdint>

// Every operation, in code order: X(name) /* stack effect */.
#define ZYR_SQ_OPCODES(X) \
    X(LOADNULL)    /* ( -> null) */ \
    X(LOADBOOL)    /* ( -> a != 0) */ \
    X(LOADINT)     /* ( -> integer a) */ \
    X(LOADK)       /* ( -> constant a) */ \
    X(LOADROOT)    /* ( -> root table) */ \
    X(GETLOCAL)    /* ( -> slot a) */ \
    X(GETLOCAL2)   /* ( -> slot a, slot b) */ \
    X(GETLOCALINT) /* ( -> slot b, integer a) */ \
    X(ADDLOCAL)    /* ( -> ), slot a += slot b */ \
    X(SUBLOCAL)    /* ( -> ), slot a -= slot b */ \
    X(ADDLOCALINT) /* ( -> ), slot b += integer a */ \
    X(SUBLOCALINT) /* ( -> ), slot b -= integer a */ \
    X(ADDSETLOCAL) /* (x y -> ), slot a := x + y */ \
    X(SUBSETLOCAL) /* (x y -> ), slot a := x - y */ \
    X(ADDINT)      /* (x -> x + integer a) */ \
    X(SUBINT)      /* (x -> x - integer a) */ \
    X(SETLOCAL)    /* (v -> v), slot a := v */ \
    X(SETLOCALPOP) /* (v -> ), slot a := v */ \
    X(GETOUTER)    /* ( -> outer a) */ \
    X(SETOUTER)    /* (v -> v) */ \
    X(GETNAME)     /* ( -> this[k] or root[k]), k = constant a */ \
    X(SETNAME)     /* (v -> v), this[k] or root[k] := v (existing slot) */ \
    X(NEWSLOTNAME) /* (v -> v), this[k] <- v */ \
    X(GET)         /* (o k -> o[k]) */ \
    X(GETK)        /* (o -> o[constant a]) */ \
    X(SET)         /* (o k v -> v) */ \
    X(NEWSLOT)     /* (o k v -> v) */ \
    X(DELETE)      /* (o k -> removed value) */ \
    X(GETMETHOD)   /* (o k -> o[k] o) */ \
    X(GETMETHODK)  /* (o -> o[constant a] o) */ \
    X(TABLESLOT)   /* (t k v -> t), used by table constructors */ \
    X(ARRAYPUSH)   /* (a v -> a) */ \
    X(NEWTABLE)    /* ( -> {}), a = expected size */ \
    X(NEWARRAY)    /* ( -> []), a = reserved size */ \
    X(ADD)         /* (x y -> x + y), likewise every binary operator below */ \
    X(SUB)          \
    X(MUL)          \
    X(DIV)          \
    X(MOD)          \
    X(BITAND)       \
    X(BITOR)        \
    X(BITXOR)       \
    X(SHL)          \
    X(SHR)          \
    X(USHR)         \
    X(EQ)           \
    X(NE)           \
    X(CMP3)         \
    X(LT)           \
    X(GT)           \
    X(LE)           \
    X(GE)           \
    X(NEG)         /* (x -> -x) */ \
    X(NOT)         /* (x -> !x) */ \
    X(BNOT)        /* (x -> ~x) */ \
    X(TYPEOF)      /* (x -> type name) */ \
    X(CLONE)       /* (x -> shallow copy) */ \
    X(IN)          /* (k o -> k in o) */ \
    X(INSTANCEOF)  /* (x c -> bool) */ \
    X(INCLOCAL)    /* ( -> value), slot a += delta; b bit 0 postfix, bit 1 decrement, bit 2 no value */ \
    X(INCOUTER)    /* ( -> value), same for outer a */ \
    X(INCNAME)     /* ( -> value), same for name constant a */ \
    X(INCINDEX)    /* (o k -> value), same for o[k] */ \
    X(DUP2)        /* (x y -> x y x y) */ \
    X(POP)         /* (x -> ) */ \
    X(POPN)        /* drops a values */ \
    X(JMP)         /* pc := a */ \
    X(JZ)          /* (x -> ), jump to a when x is false */ \
    X(JNZ)         /* (x -> ), jump to a when x is true */ \
    X(JCMP)        /* (x y -> ), jump to a when the comparison b (OP_EQ ... OP_GE) is false, with kSqJumpWhenHolds when true */ \
    X(JCMPLI)      /* ( -> ), slot b compared with integer a by the JCMP that follows, which it runs */ \
    X(JCMPLL)      /* ( -> ), slot a compared with slot b by the JCMP that follows, which it runs */ \
    X(AND)         /* (x -> x) and jump to a when false, else (x -> ) */ \
    X(OR)          /* (x -> x) and jump to a when true, else (x -> ) */ \
    X(CALL)        /* (f this args... -> result), a = argument count with `this` */ \
    X(CLOSURE)     /* (defaults... -> closure), nested function a, b defaults */ \
    X(RETURN)      /* (v -> ) returns v */ \
    X(RETURNNULL)  /* returns null */ \
    X(CLOSE)       /* closes the outers of slots >= a */ \
    X(FOREACH)     /* slots b..b+3: container, iterator, key, value; next pair or jump to a when done */ \
    X(THROW)       /* (v -> ) raises v */ \
    X(PUSHTRAP)    /* ( -> ), an error below this frame's current depth resumes at a with the error pushed */ \
    X(POPTRAP)     /* ( -> ), drops a traps */ \
    X(NEWCLASS)    /* (base -> class), base is a class or null */ \
    X(CLASSSLOT)   /* (c k v -> c), adds member k; b = 1 for a static member */ \
    X(LOADBASE)    /* ( -> the base class of the running method's class, or null) */ \
    X(YIELD)       /* (v -> ), suspends the generator's frame; its resume gives v */ \
    X(RESUME)      /* (g -> g) continues generator g in a frame above it; g's slot receives the result */

namespace NZyrEngine
{
enum ESqOp : std::uint16_t
{
#define ZYR_SQ_ENUM(name) OP_##name,
    ZYR_SQ_OPCODES(ZYR_SQ_ENUM)
#undef ZYR_SQ_ENUM
    OP_COUNT
};

// Flag of OP_JCMP's b operand: jump when the comparison holds instead of when it fails.
constexpr std::uint16_t kSqJumpWhenHolds = 0x100;
} // namespace NZyrEngine
