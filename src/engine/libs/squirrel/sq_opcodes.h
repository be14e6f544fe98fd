#pragma once
// Instruction set of the stack VM. Each instruction has an operation, a small operand b and a
// 32-bit operand a. Stack effects are noted as (before -> after); slots are frame-relative.

#include <cstdint>

namespace NZyrEngine
{
enum ESqOp : std::uint16_t
{
    OP_LOADNULL,    // ( -> null)
    OP_LOADBOOL,    // ( -> a != 0)
    OP_LOADINT,     // ( -> integer a)
    OP_LOADK,       // ( -> constant a)
    OP_LOADROOT,    // ( -> root table)
    OP_GETLOCAL,    // ( -> slot a)
    OP_SETLOCAL,    // (v -> v), slot a := v
    OP_SETLOCALPOP, // (v -> ), slot a := v
    OP_GETOUTER,    // ( -> outer a)
    OP_SETOUTER,    // (v -> v)
    OP_GETNAME,     // ( -> this[k] or root[k]), k = constant a
    OP_SETNAME,     // (v -> v), this[k] or root[k] := v (existing slot)
    OP_NEWSLOTNAME, // (v -> v), this[k] <- v
    OP_GET,         // (o k -> o[k])
    OP_GETK,        // (o -> o[constant a])
    OP_SET,         // (o k v -> v)
    OP_NEWSLOT,     // (o k v -> v)
    OP_DELETE,      // (o k -> removed value)
    OP_GETMETHOD,   // (o k -> o[k] o)
    OP_TABLESLOT,   // (t k v -> t), used by table constructors
    OP_ARRAYPUSH,   // (a v -> a)
    OP_NEWTABLE,    // ( -> {}), a = expected size
    OP_NEWARRAY,    // ( -> []), a = reserved size
    OP_ADD,         // (x y -> x + y), likewise every binary operator below
    OP_SUB,
    OP_MUL,
    OP_DIV,
    OP_MOD,
    OP_BITAND,
    OP_BITOR,
    OP_BITXOR,
    OP_SHL,
    OP_SHR,
    OP_USHR,
    OP_EQ,
    OP_NE,
    OP_CMP3,
    OP_LT,
    OP_GT,
    OP_LE,
    OP_GE,
    OP_NEG,         // (x -> -x)
    OP_NOT,         // (x -> !x)
    OP_BNOT,        // (x -> ~x)
    OP_TYPEOF,      // (x -> type name)
    OP_CLONE,       // (x -> shallow copy)
    OP_IN,          // (k o -> k in o)
    OP_INSTANCEOF,  // (x c -> bool)
    OP_INCLOCAL,    // ( -> value), slot a += delta; b bit 0 postfix, bit 1 decrement, bit 2 no value
    OP_INCOUTER,    // ( -> value), same for outer a
    OP_INCNAME,     // ( -> value), same for name constant a
    OP_INCINDEX,    // (o k -> value), same for o[k]
    OP_DUP2,        // (x y -> x y x y)
    OP_POP,         // (x -> )
    OP_POPN,        // drops a values
    OP_JMP,         // pc := a
    OP_JZ,          // (x -> ), jump to a when x is false
    OP_JNZ,         // (x -> ), jump to a when x is true
    OP_JCMP,        // (x y -> ), jump to a when the comparison b (OP_EQ ... OP_GE) is false
    OP_AND,         // (x -> x) and jump to a when false, else (x -> )
    OP_OR,          // (x -> x) and jump to a when true, else (x -> )
    OP_CALL,        // (f this args... -> result), a = argument count with `this`
    OP_CLOSURE,     // (defaults... -> closure), nested function a, b defaults
    OP_RETURN,      // (v -> ) returns v
    OP_RETURNNULL,  // returns null
    OP_CLOSE,       // closes the outers of slots >= a
    OP_FOREACH,     // slots b..b+3: container, iterator, key, value; next pair or jump to a when done
    OP_THROW,       // (v -> ) raises v
};
} // namespace NZyrEngine
