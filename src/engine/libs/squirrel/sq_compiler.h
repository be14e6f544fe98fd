#pragma once
// One-pass compiler from script source to stack-machine functions. A syntax error stops it with
// a message and the 1-based line and column of the token at fault; nothing is kept on failure.

#include "squirrel/sq_lexer.h"
#include "squirrel/sq_object.h"

#include <cstdint>

namespace NZyrEngine
{
struct SSqShared;

class CSqCompiler
{
  public:
    CSqCompiler(SSqShared* shared, const char* source, SQInteger size, const char* sourceName);
    ~CSqCompiler();
    // Compiles the whole source into the main function; throws SSqCompileError.
    SSqValue Compile();

  private:
    struct SLocal
    {
        SSqValue m_name;
        std::int32_t m_slot;
        bool m_captured;
    };
    struct SLoop
    {
        SqVec<std::int32_t> m_breaks;
        SqVec<std::int32_t> m_continues;
        std::int32_t m_locals; // locals alive where the loop's body begins
        bool m_isSwitch;
        std::int32_t m_traps; // error traps active where the loop's body begins
    };
    struct SFunc
    {
        SFunc* m_parent = nullptr;
        SSqValue m_proto;
        SSqValue m_constIndex; // table constant -> index
        SqVec<SLocal> m_locals;
        SqVec<SLoop> m_loops;
        std::int32_t m_depth = 0;
        std::int32_t m_traps = 0; // try blocks open at this point of the code
        std::int32_t m_lastLine = -1;
        std::int32_t m_label = -1; // last position a jump may land on: no fusing across it
        SSqProto* Proto() const { return m_proto.m_proto; }
    };
    enum EExpKind
    {
        EXP_VALUE, // on the stack
        EXP_LOCAL,
        EXP_OUTER,
        EXP_NAME,  // unresolved: this, then root
        EXP_INDEX, // container and key on the stack
    };
    struct SExp
    {
        EExpKind m_kind;
        std::int32_t m_index;
    };
    // m_index of the value `base` and of an index into it: a call through it keeps `this`.
    static constexpr std::int32_t kBaseValue = 1;

    [[noreturn]] void Fail(const char* message) const;
    void Next() { m_lex.Next(); }
    void Expect(int token);
    SSqValue ExpectIdentifier();
    void OptionalSemicolon();

    std::int32_t Emit(int op, std::int32_t a, std::int32_t delta, std::int32_t b = 0);
    std::int32_t Pc();
    bool Fuse(int op, std::int32_t a, std::int32_t delta);
    void FoldTail(std::int32_t at, SSqInstruction with); // the code from at on becomes one instruction
    struct SCodeBlock
    {
        std::int32_t m_from;
        SqVec<SSqInstruction> m_code;
        SqVec<SSqLineInfo> m_lines;
    };
    SCodeBlock CutCode(std::int32_t from); // takes the code from a position to the end away
    std::int32_t AppendCode(const SCodeBlock& block); // puts it back at the end; returns where
    void JumpBackWhileTrue(std::int32_t body);        // the appended condition loops to body
    static bool IsJump(int op);
    void Patch(std::int32_t at, std::int32_t target);
    void PatchList(SqVec<std::int32_t>& list, std::int32_t target);
    std::int32_t Constant(const SSqValue& v);
    void LoadConstant(const SSqValue& v);
    void LoadValue(const SSqValue& v); // a constant's value, by the cheapest load
    SSqValue ExpectScalar();           // an optionally negated number, a string or a bool
    SSqValue Name(const SqVec<char>& text);

    std::int32_t DeclareLocal(const SSqValue& name); // the value is already on the stack
    std::int32_t FindLocal(SFunc* f, const SSqValue& name);
    std::int32_t FindOuter(SFunc* f, const SSqValue& name);
    void PopScope(std::size_t keep);
    void EmitLeaveLoop(const SLoop& loop);

    void Statement();
    void ScopedStatement();
    void Block();
    void LocalStatement(bool needSemicolon);
    void IfStatement();
    void WhileStatement();
    void DoWhileStatement();
    void ForStatement();
    void ForeachStatement();
    void SwitchStatement();
    void FunctionStatement();
    void ClassStatement();
    void ClassBody(); // after `class`: leaves the class on the stack
    template <typename F> void SlotStatement(F makeValue);
    void BreakContinue(bool isBreak);
    void ConstStatement();
    void TryStatement();
    void EnumStatement();

    void Expression();
    // Expressions separated by commas, evaluated left to right: the value is the last one's.
    void CommaExpression();
    SExp ExpressionDesc();
    void Discharge(SExp e);
    SExp Binary(int least); // operators of level least and looser bind here
    SExp Prefixed();
    SExp Postfix();
    SExp Factor();
    SExp NameOperand();    // a local, outer, constant or enum member, or a name looked up when it runs
    SExp LeafOperand();    // literals, `this`, `::name`, functions, classes and `base`
    void LoadMemberName(); // the name after a dot
    void Call(SExp callee);
    void EmitIncrement(SExp e, bool postfix, bool decrement);
    // One `name = value`, `[key] = value` or `function name(...) {...}` entry of a table or class
    // body: pushes key and value; false, reading nothing, for any other start.
    bool SlotEntry();
    void TableConstructor();
    void ArrayConstructor();
    void FunctionBody(const SSqValue& name, bool lambda);

    SSqShared* m_shared;
    CSqLexer m_lex;
    SSqValue m_sourceName;
    SFunc* m_f = nullptr;
    int m_nesting = 0;
    std::uintptr_t m_stackStart = 0; // the native stack's address where the compile began
};
} // namespace NZyrEngine
