/*
 * Translates script source to bytecode in one pass without a syntax tree: statement and expression
 * rules read tokens from m_lex and emit instructions into the function m_f points to. Expression
 * rules return an SExp saying where an operand stands, so loading waits until it is known whether
 * the operand is read, assigned, called or deleted. Locals are stack slots, so the depth kept in
 * m_depth has to match what runs. Forward jumps are emitted with target 0 and patched later, and
 * Pc marks targets so that Fuse does not merge across them. Errors leave by throwing
 * SSqCompileError.
 */
#include "squirrel/sq_compiler.h"

#include "squirrel/sq_opcodes.h"
#include "squirrel/sq_shared.h"

#include <cstdint>

namespace NZyrEngine
{
namespace
{
// Nested rules a compile may be inside at once: a block or statement takes one, a parenthesis or an array item two
// (the expression and its operand), a table entry or call argument three. 1,000 nested blocks compile, or 500
// nested parentheses.
constexpr int kMaxNesting = 1200;
// 1536 * 1024 = 1,572,864 bytes, measured from the frame of Compile.
constexpr std::uintptr_t kMaxCompileStack = std::uintptr_t(1536) << 10; // bytes of native stack
constexpr std::int32_t kMaxLocals = 4000;                               // slots of one function

// The binding level of a binary operator token, loosest 0; -1 for any other token.
int BinaryLevel(int token)
{
    switch (token)
    {
    case TK_OR: return 0;
    case TK_AND: return 1;
    case '|': return 2;
    case '^': return 3;
    case '&': return 4;
    case TK_EQ: case TK_NE: case TK_CMP3: return 5;
    case '<': case '>': case TK_LE: case TK_GE: case TK_IN: case TK_INSTANCEOF: return 6;
    case TK_SHL: case TK_SHR: case TK_USHR: return 7;
    case '+': case '-': return 8;
    case '*': case '/': case '%': return 9;
    // Lower than the least levels Binary is called with (0 to 10), so a token that is no binary
    // operator ends its loop.
    default: return -1;
    }
}

// A compound assignment maps to the opcode of its plain operator, so x += y computes with OP_ADD.
// TK_OR and TK_AND have no entry because Binary compiles them as jumps.
int BinaryOp(int token)
{
    switch (token)
    {
    case '+': case TK_PLUSEQ: return OP_ADD;
    case '-': case TK_MINUSEQ: return OP_SUB;
    case '*': case TK_MULEQ: return OP_MUL;
    case '/': case TK_DIVEQ: return OP_DIV;
    case '%': case TK_MODEQ: return OP_MOD;
    case '&': return OP_BITAND;
    case '|': return OP_BITOR;
    case '^': return OP_BITXOR;
    case TK_SHL: return OP_SHL;
    case TK_SHR: return OP_SHR;
    case TK_USHR: return OP_USHR;
    case TK_EQ: return OP_EQ;
    case TK_NE: return OP_NE;
    case TK_CMP3: return OP_CMP3;
    case '<': return OP_LT;
    case '>': return OP_GT;
    case TK_LE: return OP_LE;
    case TK_GE: return OP_GE;
    case TK_IN: return OP_IN;
    case TK_INSTANCEOF: return OP_INSTANCEOF;
    default: return -1;
    }
}

bool IsCompoundAssign(int token)
{
    return token == TK_PLUSEQ || token == TK_MINUSEQ || token == TK_MULEQ || token == TK_DIVEQ || token == TK_MODEQ;
}

// Counts the nesting of a recursive rule and refuses what would exhaust the native stack. The count of levels is
// what bounds a script, so that it compiles the same in every build; the bound on the native stack one compile
// takes only matters where frames are many times larger than usual (sanitizers, no optimisation).
struct SNestGuard
{
    // A reference to the compiler's m_nesting, so that the guards of nested rules share one count.
    int& m_n;
    SNestGuard(int& n, std::uintptr_t stackStart, const CSqLexer& lex) : m_n(n)
    {
        // Deeper frames lie at lower addresses, so stackStart - here is the native stack used
        // since Compile began. The subtraction is unsigned and relies on that direction.
        const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (++m_n > kMaxNesting || stackStart - here > kMaxCompileStack)
        {
            // The destructor does not run for an object whose constructor throws, so the increment
            // is undone here.
            --m_n;
            throw SSqCompileError{"nesting too deep", lex.m_line, lex.m_column};
        }
    }
    ~SNestGuard() { --m_n; }
};
} // namespace

CSqCompiler::CSqCompiler(SSqShared* shared, const char* source, SQInteger size, const char* sourceName)
    : m_shared(shared), m_lex(source, size), m_sourceName(shared->String(sourceName ? sourceName : ""))
{
}

CSqCompiler::~CSqCompiler() = default;

// Throws and so does not return: callers rely on that, leaving out breaks and returns after it.
// The position reported is where the lexer stands, not where the statement began.
void CSqCompiler::Fail(const char* message) const { throw SSqCompileError{message, m_lex.m_line, m_lex.m_column}; }

// Checks the current token and steps past it. The cases need no break because Fail throws.
void CSqCompiler::Expect(int token)
{
    if (m_lex.m_token != token)
    {
        switch (token)
        {
        case '(': Fail("expected '('");
        case ')': Fail("expected ')'");
        case '{': Fail("expected '{'");
        case '}': Fail("expected '}'");
        case ']': Fail("expected ']'");
        case ':': Fail("expected ':'");
        case '=': Fail("expected '='");
        case ';': Fail("expected ';'");
        case TK_IN: Fail("expected 'in'");
        case TK_WHILE: Fail("expected 'while'");
        case TK_CATCH: Fail("expected 'catch'");
        default: Fail("unexpected token");
        }
    }
    Next();
}

SSqValue CSqCompiler::ExpectIdentifier()
{
    if (m_lex.m_token != TK_IDENTIFIER)
        Fail("expected identifier");
    // The name is made before Next, which replaces the lexer's current token and its text.
    SSqValue name = Name(m_lex.m_text);
    Next();
    return name;
}

void CSqCompiler::OptionalSemicolon()
{
    if (m_lex.m_token == ';')
    {
        Next();
        return;
    }
    // A closing brace, the end of the source or a line break also ends a statement and is left for
    // the caller. Two statements on one line with nothing between them are refused.
    if (m_lex.m_token != '}' && m_lex.m_token != TK_EOF && !m_lex.m_newlineBefore)
        Fail("end of statement expected (; or lf)");
}

SSqValue CSqCompiler::Name(const SqVec<char>& text)
{
    return m_shared->String(text.data(), static_cast<SQInteger>(text.size()));
}

// ---- code emission

bool CSqCompiler::IsJump(int op)
{
    // These are the instructions whose m_a is a code position, which AppendCode has to shift.
    // OP_JCMPLI and OP_JCMPLL are absent because their m_a holds an operand; their target is in
    // the OP_JCMP behind them.
    return op == OP_JMP || op == OP_JZ || op == OP_JNZ || op == OP_AND || op == OP_OR || op == OP_FOREACH ||
           op == OP_JCMP || op == OP_PUSHTRAP;
}

// Folds an instruction into the one before it where that is equivalent: a store and its pop, an
// increment whose value is dropped, a comparison and the conditional jump on it.
bool CSqCompiler::Fuse(int op, std::int32_t a, std::int32_t delta)
{
    SqVec<SSqInstruction>& code = m_f->Proto()->m_code;
    // A label at the end of the code means a jump may land on the instruction about to be emitted.
    // Folding that one into its predecessor would make the jump miss it, so nothing is fused.
    if (code.empty() || m_f->m_label >= static_cast<std::int32_t>(code.size()))
        return false;
    // Refers into the code vector, so it must not be used once FoldTail has cut the tail off.
    SSqInstruction& last = code.back();
    std::int32_t n = static_cast<std::int32_t>(code.size());
    // The code ends in a sum at n - 2 and a store at n - 1. A label on the sum is harmless, since
    // the merged instruction starts there, but one on the store would be lost.
    const bool sumStored = op == OP_POP && last.m_op == OP_SETLOCAL && n >= 2 && m_f->m_label < n - 1 &&
                           (code[n - 2].m_op == OP_ADD || code[n - 2].m_op == OP_SUB);
    const bool adds = sumStored && code[n - 2].m_op == OP_ADD;
    // With x in slot 2 and y in slot 3, x = x + y gives OP_GETLOCAL2 (a 2, b 3), OP_ADD,
    // OP_SETLOCAL 2 and the pop; they become one OP_ADDLOCAL with b 3 and a 2. The label may be no
    // later than n - 3, where the merged instruction will stand.
    if (sumStored && n >= 3 && m_f->m_label < n - 2 && code[n - 3].m_op == OP_GETLOCAL2 && code[n - 3].m_a == last.m_a)
    {
        // x = x + y (or x += y) as a statement: one instruction that updates the slot.
        FoldTail(n - 3, {static_cast<std::uint16_t>(adds ? OP_ADDLOCAL : OP_SUBLOCAL), code[n - 3].m_b, last.m_a});
    }
    else if (sumStored && n >= 3 && m_f->m_label < n - 2 && code[n - 3].m_op == OP_GETLOCALINT &&
             code[n - 3].m_b == last.m_a)
    {
        // x = x + k (or x += k) with an integer constant k, as a statement: one instruction.
        FoldTail(n - 3,
                 {static_cast<std::uint16_t>(adds ? OP_ADDLOCALINT : OP_SUBLOCALINT), code[n - 3].m_b, code[n - 3].m_a});
    }
    else if (sumStored)
    {
        // x = a + b (or x += e) as a statement: the sum goes straight into the slot.
        FoldTail(n - 2, {static_cast<std::uint16_t>(adds ? OP_ADDSETLOCAL : OP_SUBSETLOCAL), 0, last.m_a});
    }
    else if (op == OP_POP && last.m_op == OP_SETLOCAL)
        last.m_op = OP_SETLOCALPOP;
    else if (op == OP_LOADINT && last.m_op == OP_GETLOCAL && last.m_a <= 0xffff)
    {
        // The slot moves from the 32-bit m_a to the 16-bit m_b, hence the limit of 0xffff, and has
        // to move before m_a takes the integer. Slot 2 with constant 5 becomes b 2, a 5.
        last.m_b = static_cast<std::uint16_t>(last.m_a);
        last.m_op = OP_GETLOCALINT;
        last.m_a = a;
    }
    else if ((op == OP_ADD || op == OP_SUB) && last.m_op == OP_LOADINT)
        last.m_op = op == OP_ADD ? OP_ADDINT : OP_SUBINT; // x + k, x - k with an integer constant k
    else if (op == OP_GETMETHOD && last.m_op == OP_LOADK)
        last.m_op = OP_GETMETHODK; // o.name(...): the method's name is a constant
    else if (op == OP_POP && last.m_op == OP_INCLOCAL)
        last.m_b |= 4;
    else if (op == OP_GETLOCAL && last.m_op == OP_GETLOCAL && a <= 0xffff)
    {
        // The first slot stays in m_a and the second goes to m_b, so the operand order survives
        // for subtraction and comparisons.
        last.m_op = OP_GETLOCAL2;
        last.m_b = static_cast<std::uint16_t>(a);
    }
    else if (op == OP_JZ && last.m_op >= OP_EQ && last.m_op <= OP_GE && last.m_op != OP_CMP3)
    {
        // The comparison's opcode moves to m_b before m_op is overwritten, so the jump still knows
        // what to compare. The test above takes a range of opcodes and thus depends on their order
        // in the opcode list.
        last.m_b = last.m_op;
        last.m_op = OP_JCMP;
        last.m_a = a;
        // Its operands loaded from locals (and a constant) just before: that load decides and jumps itself,
        // reading the JCMP kept after it (which stays the jump others patch and turn around). No jump may
        // land on the JCMP alone.
        if (n >= 2 && m_f->m_label < n - 1 && (code[n - 2].m_op == OP_GETLOCALINT || code[n - 2].m_op == OP_GETLOCAL2))
            code[n - 2].m_op = code[n - 2].m_op == OP_GETLOCALINT ? OP_JCMPLI : OP_JCMPLL;
    }
    else
        return false;
    // A folded instruction still has its effect on the stack, so the depth changes as if it had
    // been emitted. Emit returns straight after a fusion and does not do this itself.
    m_f->m_depth += delta;
    if (m_f->m_depth > m_f->Proto()->m_stackSize)
        m_f->Proto()->m_stackSize = m_f->m_depth;
    return true;
}

// Replaces everything from position at to the end of the code with one instruction.
void CSqCompiler::FoldTail(std::int32_t at, SSqInstruction with)
{
    SqVec<SSqInstruction>& code = m_f->Proto()->m_code;
    code.resize(static_cast<std::size_t>(at) + 1);
    code.back() = with;
    SqVec<SSqLineInfo>& lines = m_f->Proto()->m_lines;
    // Line entries past the merged instruction would point at code that is gone.
    while (!lines.empty() && lines.back().m_pc > at)
        lines.pop_back();
    // Matches no source line, so the next Emit writes a fresh line entry.
    m_f->m_lastLine = -1;
}

// Takes the code from a position to the end out of the function, with its line entries, so that
// AppendCode can put it back further on. The depth is not touched, so the cut piece has to leave
// the stack as it found it: a condition pushes a value and its OP_JZ pops it.
CSqCompiler::SCodeBlock CSqCompiler::CutCode(std::int32_t from)
{
    SSqProto* p = m_f->Proto();
    SCodeBlock block{from, SqVec<SSqInstruction>(p->m_code.begin() + from, p->m_code.end()), {}};
    p->m_code.resize(from);
    // Line entries are in rising order of position, so the ones that belong to the cut code are
    // found by walking back from the end.
    std::size_t keep = p->m_lines.size();
    while (keep > 0 && p->m_lines[keep - 1].m_pc >= from)
        --keep;
    block.m_lines.assign(p->m_lines.begin() + keep, p->m_lines.end());
    p->m_lines.resize(keep);
    m_f->m_lastLine = -1;
    Pc(); // nothing may fuse with the code before the cut
    return block;
}

// Has to run directly after the condition was appended, since it changes the last instruction.
// That jump left the loop when the condition failed; now it goes to body while the condition
// holds, and the loop is left by falling through.
void CSqCompiler::JumpBackWhileTrue(std::int32_t body)
{
    // The condition ends in its exit jump (a JZ, or a JCMP fused from it): turn it around.
    SSqInstruction& exit = m_f->Proto()->m_code.back();
    // The comparison stays in m_b with the flag added. A fused OP_JCMPLI or OP_JCMPLL before this
    // instruction reads it and so follows the change.
    if (exit.m_op == OP_JCMP)
        exit.m_b |= kSqJumpWhenHolds;
    else
        exit.m_op = OP_JNZ;
    exit.m_a = body;
}

// Puts a cut block at the end of the code and returns where it starts. Instructions are pushed
// directly, not through Emit, so they are neither fused again nor counted in the depth a second
// time.
std::int32_t CSqCompiler::AppendCode(const SCodeBlock& block)
{
    SSqProto* p = m_f->Proto();
    std::int32_t at = Pc();
    // A block cut at 10 and appended at 25 has shift 15, so a jump inside it to 12 now goes to 27.
    std::int32_t shift = at - block.m_from;
    for (SSqInstruction ins : block.m_code)
    {
        if (IsJump(ins.m_op) && ins.m_a >= block.m_from)
            ins.m_a += shift; // jumps within the block move with it
        p->m_code.push_back(ins);
    }
    for (const SSqLineInfo& l : block.m_lines)
        p->m_lines.push_back({l.m_pc + shift, l.m_line});
    m_f->m_lastLine = -1;
    // Marks the end as a label so that the next instruction does not fuse into the block's last
    // one.
    Pc();
    return at;
}

// Returns the position of the instruction for a later Patch; after a fusion that is the merged
// one, which for a conditional jump holds the target in m_a too. delta is the net change of the
// stack depth, and a wrong one shifts the slots of later locals.
std::int32_t CSqCompiler::Emit(int op, std::int32_t a, std::int32_t delta, std::int32_t b)
{
    if (Fuse(op, a, delta))
        return static_cast<std::int32_t>(m_f->Proto()->m_code.size()) - 1;
    SSqProto* p = m_f->Proto();
    std::int32_t line = static_cast<std::int32_t>(m_lex.m_prevLine);
    // An entry is written only when the line changes and covers the instructions up to the next
    // entry.
    if (line != m_f->m_lastLine)
    {
        p->m_lines.push_back({static_cast<std::int32_t>(p->m_code.size()), line});
        m_f->m_lastLine = line;
    }
    p->m_code.push_back({static_cast<std::uint16_t>(op), static_cast<std::uint16_t>(b), a});
    m_f->m_depth += delta;
    if (m_f->m_depth > p->m_stackSize)
        p->m_stackSize = m_f->m_depth;
    // 4000 slots for locals plus 1000 for temporaries: a depth of 5001 is refused.
    if (m_f->m_depth > kMaxLocals + 1000)
        Fail("expression too complex");
    return static_cast<std::int32_t>(p->m_code.size()) - 1;
}

// More than a getter: it also records the position as a label, which keeps Fuse from merging the
// next instruction backwards. A position that a jump will target should be taken from here, not
// from the size of the code.
std::int32_t CSqCompiler::Pc()
{
    m_f->m_label = static_cast<std::int32_t>(m_f->Proto()->m_code.size());
    return m_f->m_label;
}

// Targets are absolute positions in m_code, which is why moved code has to be adjusted.
void CSqCompiler::Patch(std::int32_t at, std::int32_t target) { m_f->Proto()->m_code[at].m_a = target; }

void CSqCompiler::PatchList(SqVec<std::int32_t>& list, std::int32_t target)
{
    for (std::int32_t at : list)
        Patch(at, target);
    list.clear();
}

// Returns the index of a constant in the function, adding it at first use. m_constIndex maps value
// to index, so a name used ten times takes one entry.
std::int32_t CSqCompiler::Constant(const SSqValue& v)
{
    SSqTable* index = m_f->m_constIndex.m_table;
    if (SSqValue* found = index->Find(v))
        return static_cast<std::int32_t>(found->m_int);
    SqVec<SSqValue>& constants = m_f->Proto()->m_constants;
    if (constants.size() >= 0x7fffffff)
        Fail("too many constants");
    constants.push_back(v);
    // m_nameCaches runs parallel to m_constants, so both have to grow together.
    m_f->Proto()->m_nameCaches.emplace_back();
    std::int32_t i = static_cast<std::int32_t>(constants.size()) - 1;
    index->Insert(v, SSqValue::Integer(i));
    return i;
}

void CSqCompiler::LoadConstant(const SSqValue& v) { Emit(OP_LOADK, Constant(v), 1); }

// ---- scopes

std::int32_t CSqCompiler::DeclareLocal(const SSqValue& name)
{
    if (static_cast<std::int32_t>(m_f->m_locals.size()) >= kMaxLocals)
        Fail("too many local variables");
    // Emits nothing: the value must already be on the stack, and its slot becomes the local. At
    // depth 3 the new local is slot 2.
    std::int32_t slot = m_f->m_depth - 1;
    m_f->m_locals.push_back({name, slot, false});
    return slot;
}

// Searches from the newest local back, so an inner declaration hides an outer one of the same
// name. The result is an index into m_locals; the stack slot is that entry's m_slot.
std::int32_t CSqCompiler::FindLocal(SFunc* f, const SSqValue& name)
{
    for (std::size_t i = f->m_locals.size(); i-- > 0;)
        if (f->m_locals[i].m_name.RawEquals(name))
            return static_cast<std::int32_t>(i);
    return -1;
}

// Finds a variable of an enclosing function and records how to reach it. If h is nested in g and g
// in f, and h uses f's local x, the recursion first gives g an entry (true, slot of x in f), then
// gives h an entry (false, index of x in g's outers). So the functions in between carry x along
// even if they do not use it. Nothing is recorded when the name is not found.
std::int32_t CSqCompiler::FindOuter(SFunc* f, const SSqValue& name)
{
    SqVec<SSqOuterInfo>& outers = f->Proto()->m_outers;
    for (std::size_t i = 0; i < outers.size(); ++i)
        if (outers[i].m_name.RawEquals(name))
            return static_cast<std::int32_t>(i);
    if (!f->m_parent)
        return -1;
    std::int32_t local = FindLocal(f->m_parent, name);
    if (local >= 0)
    {
        SLocal& l = f->m_parent->m_locals[local];
        // Makes PopScope close the variable when its scope ends.
        l.m_captured = true;
        outers.push_back({name, true, l.m_slot});
        return static_cast<std::int32_t>(outers.size()) - 1;
    }
    std::int32_t outer = FindOuter(f->m_parent, name);
    if (outer < 0)
        return -1;
    outers.push_back({name, false, outer});
    return static_cast<std::int32_t>(outers.size()) - 1;
}

// Ends a scope by dropping the locals beyond the first keep, both from the list and from the
// stack.
void CSqCompiler::PopScope(std::size_t keep)
{
    std::size_t n = m_f->m_locals.size() - keep;
    if (n == 0)
        return;
    bool captured = false;
    for (std::size_t i = keep; i < m_f->m_locals.size(); ++i)
        captured = captured || m_f->m_locals[i].m_captured;
    // Closing starts at the first dropped slot and has to come before the pop, while the slots
    // still hold the captured variables.
    if (captured)
        Emit(OP_CLOSE, m_f->m_locals[keep].m_slot, 0);
    Emit(OP_POPN, static_cast<std::int32_t>(n), -static_cast<std::int32_t>(n));
    m_f->m_locals.resize(keep);
}

// Drops the locals above the loop's level before a jump out of the body; the compile-time depth
// stays, since the code after the jump belongs to the enclosing block.
void CSqCompiler::EmitLeaveLoop(const SLoop& loop)
{
    // A break out of a try block inside the loop leaves traps open. If the loop began at 0 and the
    // code is now at 1, one trap is popped.
    if (m_f->m_traps > loop.m_traps)
        Emit(OP_POPTRAP, m_f->m_traps - loop.m_traps, 0);
    std::int32_t n = static_cast<std::int32_t>(m_f->m_locals.size()) - loop.m_locals;
    if (n <= 0)
        return;
    // Emitted without looking at m_captured, which is not final yet: code further down the body
    // may still capture one of these locals.
    Emit(OP_CLOSE, m_f->m_locals[loop.m_locals].m_slot, 0);
    Emit(OP_POPN, n, 0);
}

// ---- statements

SSqValue CSqCompiler::Compile()
{
    // SNestGuard measures from here, so it has to be set before the first rule runs.
    m_stackStart = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    SFunc main;
    main.m_proto = SSqValue(SqNew<SSqProto>());
    main.m_constIndex = SSqValue(SSqTable::Make(m_shared));
    SSqProto* p = main.Proto();
    p->m_source = m_sourceName;
    p->m_name = m_shared->String("main");
    p->m_varargs = true;
    m_f = &main;
    // The hidden locals match what is on the stack at entry: `this` in slot 0 and vargv in slot 1,
    // hence the starting depth of 2.
    m_f->m_locals.push_back({m_shared->String("this"), 0, false});
    m_f->m_locals.push_back({m_shared->String("vargv"), 1, false});
    m_f->m_depth = 2;
    p->m_stackSize = 2;
    Next();
    while (m_lex.m_token != TK_EOF)
        Statement();
    // Execution that runs off the end of the script returns null.
    Emit(OP_RETURNNULL, 0, 0);
    // Counts `this` but not vargv, the same way FunctionBody counts.
    p->m_params = 1;
    // m_f points to a local of this function, which is about to go away.
    m_f = nullptr;
    return main.m_proto;
}

// A statement has to leave the depth where it was, apart from locals it declares, because
// DeclareLocal takes slots from the depth.
void CSqCompiler::Statement()
{
    SNestGuard guard(m_nesting, m_stackStart, m_lex);
    switch (m_lex.m_token)
    {
    case ';': Next(); return;
    case '{': Block(); return;
    case TK_LOCAL: Next(); LocalStatement(true); return;
    case TK_IF: IfStatement(); return;
    case TK_WHILE: WhileStatement(); return;
    case TK_DO: DoWhileStatement(); return;
    case TK_FOR: ForStatement(); return;
    case TK_FOREACH: ForeachStatement(); return;
    case TK_SWITCH: SwitchStatement(); return;
    case TK_FUNCTION: FunctionStatement(); return;
    case TK_BREAK: BreakContinue(true); return;
    case TK_CONTINUE: BreakContinue(false); return;
    case TK_RETURN:
        Next();
        // The value has to start on the same line: a return followed by a line break returns null,
        // and the next line is a statement of its own.
        if (m_lex.m_token != ';' && m_lex.m_token != '}' && m_lex.m_token != TK_EOF && !m_lex.m_newlineBefore)
        {
            CommaExpression();
            Emit(OP_RETURN, 0, -1);
        }
        else
            Emit(OP_RETURNNULL, 0, 0);
        OptionalSemicolon();
        return;
    case TK_THROW:
        Next();
        CommaExpression();
        Emit(OP_THROW, 0, -1);
        OptionalSemicolon();
        return;
    case TK_TRY: TryStatement(); return;
    case TK_YIELD:
        // yield [value]: the function becomes a generator.
        Next();
        if (m_lex.m_token != ';' && m_lex.m_token != '}' && m_lex.m_token != TK_EOF && !m_lex.m_newlineBefore)
            CommaExpression();
        else
            Emit(OP_LOADNULL, 0, 1);
        Emit(OP_YIELD, 0, -1);
        m_f->Proto()->m_generator = true;
        OptionalSemicolon();
        return;
    case TK_CLASS: ClassStatement(); return;
    case TK_CONST: ConstStatement(); return;
    case TK_ENUM: EnumStatement(); return;
    default:
        CommaExpression();
        // This pop is what lets Fuse shorten assignments. With x in slot 3, x += 2 emits
        // OP_GETLOCALINT (b 3, a 2), OP_ADD and OP_SETLOCAL 3, and the pop turns them into one
        // OP_ADDLOCALINT with b 3 and a 2.
        Emit(OP_POP, 0, -1);
        OptionalSemicolon();
        return;
    }
}

// try body catch (name) handler: the body runs under a trap; an error in it (or in anything it
// calls) drops the body's stack and runs the handler with the error in a new local.
void CSqCompiler::TryStatement()
{
    Next();
    std::int32_t trap = Emit(OP_PUSHTRAP, 0, 0);
    // Counted while the body compiles, so that a break or continue inside it knows how many traps
    // to pop.
    ++m_f->m_traps;
    ScopedStatement();
    --m_f->m_traps;
    // Reached when the body finishes without an error: the trap is removed and the handler jumped
    // over.
    Emit(OP_POPTRAP, 1, 0);
    std::int32_t skip = Emit(OP_JMP, 0, 0);
    Patch(trap, Pc());
    Expect(TK_CATCH);
    Expect('(');
    SSqValue name = ExpectIdentifier();
    Expect(')');
    // Taken before the error's slot is declared, so that PopScope drops that slot and both paths
    // meet at the same depth.
    std::size_t keep = m_f->m_locals.size();
    // The VM pushes the error where the trap catches it: a new slot at this depth.
    if (++m_f->m_depth > m_f->Proto()->m_stackSize)
        m_f->Proto()->m_stackSize = m_f->m_depth;
    DeclareLocal(name);
    Statement();
    PopScope(keep);
    Patch(skip, Pc());
}

// const name = scalar: the constant table gains the value, which later code compiles in place of
// the name.
void CSqCompiler::ConstStatement()
{
    Next();
    SSqValue name = ExpectIdentifier();
    Expect('=');
    SSqValue value = ExpectScalar();
    OptionalSemicolon();
    // Happens while compiling, whether or not the statement is ever run. The table belongs to the
    // shared state, so a later compile with the same state sees the constant too.
    m_shared->m_consts.m_table->Insert(name, value);
}

// enum name { a, b = scalar, c }: members without a value count up from 0 among themselves.
void CSqCompiler::EnumStatement()
{
    Next();
    SSqValue name = ExpectIdentifier();
    Expect('{');
    SSqValue members(SSqTable::Make(m_shared));
    // Advances only for members without a value: { a, b = 10, c } gives a 0, b 10 and c 1.
    SQInteger next = 0;
    while (m_lex.m_token != '}')
    {
        SSqValue member = ExpectIdentifier();
        SSqValue value;
        if (m_lex.m_token == '=')
        {
            Next();
            value = ExpectScalar();
        }
        else
            value = SSqValue::Integer(next++);
        members.m_table->Insert(member, value);
        if (m_lex.m_token == ',')
            Next();
    }
    Next();
    m_shared->m_consts.m_table->Insert(name, members);
}

SSqValue CSqCompiler::ExpectScalar()
{
    bool negate = false;
    if (m_lex.m_token == '-')
    {
        negate = true;
        Next();
    }
    SSqValue value;
    switch (m_lex.m_token)
    {
    case TK_INTEGER:
        // The subtraction is done on unsigned values, where wrapping is defined; negating the
        // smallest signed integer would overflow.
        value = SSqValue::Integer(negate ? static_cast<SQInteger>(0 - static_cast<SQUnsignedInteger>(m_lex.m_int))
                                         : m_lex.m_int);
        break;
    case TK_FLOAT: value = SSqValue::Float(negate ? -m_lex.m_float : m_lex.m_float); break;
    case TK_STRING:
        if (negate)
            Fail("scalar expected : integer, float");
        value = Name(m_lex.m_text);
        break;
    case TK_TRUE:
    case TK_FALSE:
        if (negate)
            Fail("scalar expected : integer, float");
        value = SSqValue::Bool(m_lex.m_token == TK_TRUE);
        break;
    default: Fail("scalar expected : integer, float, or string");
    }
    Next();
    return value;
}

void CSqCompiler::LoadValue(const SSqValue& v)
{
    // OP_LOADINT has room for 32 bits. A larger integer such as 3000000000 falls through to the
    // constant list.
    if (v.m_type == OT_INTEGER && v.m_int >= INT32_MIN && v.m_int <= INT32_MAX)
        Emit(OP_LOADINT, static_cast<std::int32_t>(v.m_int), 1);
    else if (v.m_type == OT_BOOL)
        Emit(OP_LOADBOOL, v.m_bool ? 1 : 0, 1);
    else if (v.m_type == OT_NULL)
        Emit(OP_LOADNULL, 0, 1);
    else
        LoadConstant(v);
}

// Gives a single statement its own scope. Without it, a local declared as the whole body of an if
// would stay on the stack on one path and not on the other.
void CSqCompiler::ScopedStatement()
{
    std::size_t keep = m_f->m_locals.size();
    Statement();
    PopScope(keep);
}

void CSqCompiler::Block()
{
    Expect('{');
    std::size_t keep = m_f->m_locals.size();
    while (m_lex.m_token != '}')
    {
        if (m_lex.m_token == TK_EOF)
            Fail("expected '}'");
        Statement();
    }
    Next();
    PopScope(keep);
}

void CSqCompiler::LocalStatement(bool needSemicolon)
{
    if (m_lex.m_token == TK_FUNCTION)
    {
        Next();
        SSqValue name = ExpectIdentifier();
        // Reserves the slot before the body is compiled. A recursive function captures this slot,
        // and the store below then puts the closure into it.
        Emit(OP_LOADNULL, 0, 1);
        std::int32_t slot = DeclareLocal(name); // visible in its own body for recursion
        FunctionBody(name, false);
        Emit(OP_SETLOCAL, slot, 0);
        Emit(OP_POP, 0, -1);
        return;
    }
    for (;;)
    {
        SSqValue name = ExpectIdentifier();
        if (m_lex.m_token == '=')
        {
            Next();
            Expression();
        }
        else
            Emit(OP_LOADNULL, 0, 1);
        // Declared after its initialiser, so in local x = x the right side still means an outer x.
        // The value already on the stack becomes the local, without a store.
        DeclareLocal(name);
        if (m_lex.m_token != ',')
            break;
        Next();
    }
    if (needSemicolon)
        OptionalSemicolon();
}

void CSqCompiler::IfStatement()
{
    Next();
    Expect('(');
    CommaExpression();
    Expect(')');
    // Jumps to the else branch, or past the statement when there is none. The condition is popped
    // on both paths.
    std::int32_t skip = Emit(OP_JZ, 0, -1);
    ScopedStatement();
    if (m_lex.m_token == TK_ELSE)
    {
        std::int32_t end = Emit(OP_JMP, 0, 0);
        Patch(skip, Pc());
        Next();
        ScopedStatement();
        Patch(end, Pc());
    }
    else
        Patch(skip, Pc());
}

void CSqCompiler::WhileStatement()
{
    // Laid out like a for loop: jump to the condition, which follows the body and jumps back.
    Next();
    Expect('(');
    // The label keeps the condition from fusing with earlier code; otherwise the cut below could
    // not separate the two.
    std::int32_t conditionStart = Pc();
    CommaExpression();
    Emit(OP_JZ, 0, -1);
    Expect(')');
    // With i in slot 2, i < 3 is cut as OP_JCMPLI (b 2, a 3) and OP_JCMP. It goes behind the body,
    // so a pass through the loop needs one jump instead of two.
    SCodeBlock condition = CutCode(conditionStart);
    std::int32_t toCondition = Emit(OP_JMP, 0, 0);
    std::int32_t body = Pc();
    // Records the locals and traps that exist outside the body, which is the level a break or
    // continue has to return to.
    m_f->m_loops.push_back({{}, {}, static_cast<std::int32_t>(m_f->m_locals.size()), false, m_f->m_traps});
    ScopedStatement();
    std::int32_t test = AppendCode(condition);
    Patch(toCondition, test);
    JumpBackWhileTrue(body);
    PatchList(m_f->m_loops.back().m_breaks, Pc());
    PatchList(m_f->m_loops.back().m_continues, test);
    m_f->m_loops.pop_back();
}

void CSqCompiler::DoWhileStatement()
{
    Next();
    std::int32_t start = Pc();
    m_f->m_loops.push_back({{}, {}, static_cast<std::int32_t>(m_f->m_locals.size()), false, m_f->m_traps});
    ScopedStatement();
    // A continue goes to the test, not to the start of the body, so the condition is still
    // checked.
    PatchList(m_f->m_loops.back().m_continues, Pc());
    Expect(TK_WHILE);
    Expect('(');
    CommaExpression();
    Expect(')');
    Emit(OP_JNZ, start, -1);
    PatchList(m_f->m_loops.back().m_breaks, Pc());
    m_f->m_loops.pop_back();
    OptionalSemicolon();
}

void CSqCompiler::ForStatement()
{
    Next();
    Expect('(');
    // Taken before the initialiser, so the loop's variables live until the end of the whole
    // statement.
    std::size_t keep = m_f->m_locals.size();
    if (m_lex.m_token == TK_LOCAL)
    {
        Next();
        LocalStatement(false);
    }
    else
        while (m_lex.m_token != ';')
        {
            Expression();
            Emit(OP_POP, 0, -1);
            if (m_lex.m_token != ',')
                break;
            Next();
        }
    Expect(';');
    // Laid out as: jump to the condition; body; step; condition jumping back to the body while
    // it holds. Condition and step are compiled where they stand and moved after the body.
    std::int32_t conditionStart = Pc();
    // A missing condition leaves an empty block here and means loop for ever: no first jump is
    // emitted, and the step ends in a plain jump to the body.
    bool hasCondition = m_lex.m_token != ';';
    if (hasCondition)
    {
        CommaExpression();
        Emit(OP_JZ, 0, -1);
    }
    Expect(';');
    SCodeBlock condition = CutCode(conditionStart);
    std::int32_t stepStart = Pc();
    while (m_lex.m_token != ')')
    {
        Expression();
        Emit(OP_POP, 0, -1);
        if (m_lex.m_token != ',')
            break;
        Next();
    }
    Expect(')');
    SCodeBlock stepCode = CutCode(stepStart);
    // For local i = 0; i < 3; i++ the result is: load 0, jump to the test, body, increment, test
    // that jumps back to the body. Without the first jump the body would run once unchecked.
    std::int32_t toCondition = hasCondition ? Emit(OP_JMP, 0, 0) : -1;
    std::int32_t body = Pc();
    m_f->m_loops.push_back({{}, {}, static_cast<std::int32_t>(m_f->m_locals.size()), false, m_f->m_traps});
    ScopedStatement();
    std::int32_t step = AppendCode(stepCode);
    if (hasCondition)
    {
        std::int32_t at = AppendCode(condition);
        Patch(toCondition, at);
        JumpBackWhileTrue(body);
    }
    else
        Emit(OP_JMP, body, 0);
    PatchList(m_f->m_loops.back().m_breaks, Pc());
    // A continue goes to the step, so the loop variable still advances.
    PatchList(m_f->m_loops.back().m_continues, step);
    m_f->m_loops.pop_back();
    // Breaks land before this pop. The loop recorded its locals after the initialiser, so the loop
    // variables are still on the stack there.
    PopScope(keep);
}

void CSqCompiler::ForeachStatement()
{
    Next();
    Expect('(');
    SSqValue first = ExpectIdentifier();
    // Stays null when a single name is given; that name is the value, and the key gets a hidden
    // local.
    SSqValue key;
    SSqValue value = first;
    if (m_lex.m_token == ',')
    {
        Next();
        key = first;
        value = ExpectIdentifier();
    }
    Expect(TK_IN);
    std::size_t keep = m_f->m_locals.size();
    // Compiled before the loop's names are declared, so the container expression cannot refer to
    // them.
    Expression();
    Expect(')');
    // The names starting with @ cannot clash with a script's, since @ is a token of its own (a
    // lambda) and not part of an identifier.
    std::int32_t container = DeclareLocal(m_shared->String("@container"));
    Emit(OP_LOADNULL, 0, 1);
    DeclareLocal(m_shared->String("@iterator"));
    Emit(OP_LOADNULL, 0, 1);
    DeclareLocal(key.IsNull() ? m_shared->String("@key") : key);
    Emit(OP_LOADNULL, 0, 1);
    DeclareLocal(value);
    // The instruction gets the container's slot alone and relies on the other three following it
    // in order: container 5, iterator 6, key 7, value 8. Its m_a, patched below, is where the loop
    // ends.
    std::int32_t start = Emit(OP_FOREACH, 0, 0, container);
    m_f->m_loops.push_back({{}, {}, static_cast<std::int32_t>(m_f->m_locals.size()), false, m_f->m_traps});
    ScopedStatement();
    Emit(OP_JMP, start, 0);
    Patch(start, Pc());
    PatchList(m_f->m_loops.back().m_breaks, Pc());
    PatchList(m_f->m_loops.back().m_continues, start);
    m_f->m_loops.pop_back();
    PopScope(keep);
}

void CSqCompiler::SwitchStatement()
{
    Next();
    Expect('(');
    std::size_t keep = m_f->m_locals.size();
    CommaExpression();
    Expect(')');
    std::int32_t subject = DeclareLocal(m_shared->String("@switch"));
    Expect('{');
    // Registered like a loop so that break works; the true marks it as a switch, which continue
    // passes over.
    m_f->m_loops.push_back({{}, {}, static_cast<std::int32_t>(m_f->m_locals.size()), true, m_f->m_traps});
    // Two jumps stay open from one case to the next: nextTest leaves a failed test for the
    // following test, and fallThrough leaves a finished body for the following body, past its
    // test.
    std::int32_t nextTest = -1;
    std::int32_t fallThrough = -1;
    auto caseBody = [&]() {
        std::size_t bodyKeep = m_f->m_locals.size();
        while (m_lex.m_token != TK_CASE && m_lex.m_token != TK_DEFAULT && m_lex.m_token != '}')
        {
            if (m_lex.m_token == TK_EOF)
                Fail("expected '}'");
            Statement();
        }
        // Locals of a case end with its body, so jumps between cases meet at the same depth.
        PopScope(bodyKeep);
    };
    while (m_lex.m_token == TK_CASE)
    {
        Next();
        if (nextTest >= 0)
            Patch(nextTest, Pc());
        Emit(OP_GETLOCAL, subject, 1);
        Expression();
        Emit(OP_EQ, 0, -1);
        nextTest = Emit(OP_JZ, 0, -1);
        Expect(':');
        // Patched after this case's test, so falling through from the case above does not check
        // the value again.
        if (fallThrough >= 0)
            Patch(fallThrough, Pc());
        caseBody();
        fallThrough = Emit(OP_JMP, 0, 0);
    }
    // A default is accepted after the last case only; a case behind it would meet the expected
    // closing brace.
    if (m_lex.m_token == TK_DEFAULT)
    {
        Next();
        Expect(':');
        if (nextTest >= 0)
            Patch(nextTest, Pc());
        nextTest = -1;
        if (fallThrough >= 0)
            Patch(fallThrough, Pc());
        fallThrough = -1;
        caseBody();
    }
    Expect('}');
    // Without a default, a failed last test ends here, and the last body's jump does as well.
    if (nextTest >= 0)
        Patch(nextTest, Pc());
    if (fallThrough >= 0)
        Patch(fallThrough, Pc());
    PatchList(m_f->m_loops.back().m_breaks, Pc());
    m_f->m_loops.pop_back();
    PopScope(keep);
}

void CSqCompiler::BreakContinue(bool isBreak)
{
    Next();
    SLoop* target = nullptr;
    // Searched from the innermost outwards, so the nearest loop that fits is taken.
    for (std::size_t i = m_f->m_loops.size(); i-- > 0;)
        if (isBreak || !m_f->m_loops[i].m_isSwitch)
        {
            target = &m_f->m_loops[i];
            break;
        }
    if (!target)
        Fail(isBreak ? "'break' has to be in a loop block" : "'continue' has to be in a loop block");
    EmitLeaveLoop(*target);
    std::int32_t jump = Emit(OP_JMP, 0, 0);
    // A continue skips any switch between it and its loop; the locals of both are dropped above.
    if (isBreak)
        target->m_breaks.push_back(jump);
    else
        target->m_continues.push_back(jump);
    OptionalSemicolon();
}

void CSqCompiler::FunctionStatement()
{
    Next();
    SlotStatement([this](const SSqValue& name) { FunctionBody(name, false); });
}

void CSqCompiler::ClassStatement()
{
    Next();
    SlotStatement([this](const SSqValue&) { ClassBody(); });
}

// class [extends base] { members }: members are `name = value`, `[key] = value`,
// `function name(...) {...}` and `constructor(...) {...}`, each optionally static and followed by
// an optional ';' or ','.
void CSqCompiler::ClassBody()
{
    if (m_lex.m_token == TK_EXTENDS)
    {
        Next();
        Expression();
    }
    else
        Emit(OP_LOADNULL, 0, 1);
    // Turns the base on the stack, or the null in its place, into the new class, so the depth
    // stays the same.
    Emit(OP_NEWCLASS, 0, 0);
    Expect('{');
    while (m_lex.m_token != '}')
    {
        if (m_lex.m_token == TK_EOF)
            Fail("expected '}'");
        bool isStatic = false;
        if (m_lex.m_token == TK_STATIC)
        {
            isStatic = true;
            Next();
        }
        if (m_lex.m_token == TK_CONSTRUCTOR)
        {
            Next();
            // `constructor` is a token of its own, so SlotEntry would not take it as an
            // identifier.
            SSqValue name = m_shared->String("constructor");
            LoadConstant(name);
            FunctionBody(name, false);
        }
        else if (!SlotEntry())
            Fail("expected a class member");
        // Pops the key and the value and leaves the class for the next member; b is 1 for a static
        // one.
        Emit(OP_CLASSSLOT, 0, -2, isStatic ? 1 : 0);
        if (m_lex.m_token == ';' || m_lex.m_token == ',')
            Next();
    }
    Next();
}

// `function name` or `class name` statements: makes the value for a plain name or a dotted path
// (a.b.c, read like an expression, whose last name becomes the new slot).
template <typename F>
void CSqCompiler::SlotStatement(F makeValue)
{
    SSqValue name = ExpectIdentifier();
    if (m_lex.m_token != '.' && m_lex.m_token != TK_DOUBLECOLON)
    {
        makeValue(name);
        // Leaves the value on the stack, hence the pop after it.
        Emit(OP_NEWSLOTNAME, Constant(name), 0);
        Emit(OP_POP, 0, -1);
        return;
    }
    std::int32_t local = FindLocal(m_f, name);
    if (local >= 0)
        Emit(OP_GETLOCAL, m_f->m_locals[local].m_slot, 1);
    else if (std::int32_t outer = FindOuter(m_f, name); outer >= 0)
        Emit(OP_GETOUTER, outer, 1);
    else
        Emit(OP_GETNAME, Constant(name), 1);
    SSqValue last;
    while (m_lex.m_token == '.' || m_lex.m_token == TK_DOUBLECOLON)
    {
        Next();
        // Reading lags one name behind, so that the last one is kept as the new key. For a.b.c
        // this loads a, reads b from it, then pushes "c" and the value for OP_NEWSLOT.
        if (!last.IsNull())
            Emit(OP_GETK, Constant(last), 0);
        last = ExpectIdentifier();
    }
    LoadConstant(last);
    makeValue(last);
    Emit(OP_NEWSLOT, 0, -2);
    Emit(OP_POP, 0, -1);
}

// ---- expressions

void CSqCompiler::Expression() { Discharge(ExpressionDesc()); }

// Values before a comma are dropped, so one value is left: that of the last expression.
void CSqCompiler::CommaExpression()
{
    Expression();
    while (m_lex.m_token == ',')
    {
        Emit(OP_POP, 0, -1);
        Next();
        Expression();
    }
}


// Turns a description into one value on top of the stack. m_index is a stack slot for a local, an
// index into m_outers for an outer and a constant index for a name. For EXP_INDEX the object and
// the key are already on the stack and are replaced by the value read.
void CSqCompiler::Discharge(SExp e)
{
    switch (e.m_kind)
    {
    case EXP_VALUE: return;
    case EXP_LOCAL: Emit(OP_GETLOCAL, e.m_index, 1); return;
    case EXP_OUTER: Emit(OP_GETOUTER, e.m_index, 1); return;
    case EXP_NAME: Emit(OP_GETNAME, e.m_index, 1); return;
    case EXP_INDEX: Emit(OP_GET, 0, -1); return;
    }
}

CSqCompiler::SExp CSqCompiler::ExpressionDesc()
{
    SNestGuard guard(m_nesting, m_stackStart, m_lex);
    SExp e = Binary(0);
    int token = m_lex.m_token;
    if (token == '=' || token == TK_NEWSLOT || IsCompoundAssign(token))
    {
        // Results of calls, literals and parentheses are plain values with no place to store to.
        if (e.m_kind == EXP_VALUE)
            Fail("can't assign expression");
        Next();
        if (token == TK_NEWSLOT)
        {
            if (e.m_kind == EXP_INDEX)
            {
                Expression();
                Emit(OP_NEWSLOT, 0, -2);
            }
            else if (e.m_kind == EXP_NAME)
            {
                Expression();
                Emit(OP_NEWSLOTNAME, e.m_index, 0);
            }
            else
                Fail("can't 'create' a local slot");
            return {EXP_VALUE, 0};
        }
        if (token != '=')
        {
            // The read below consumes object and key, and OP_SET needs them again. For o.k += y
            // the depth goes 2, 4 after the copy, 3 after the read, 4 with y, 3 after the sum and
            // 1 after the store.
            if (e.m_kind == EXP_INDEX)
                Emit(OP_DUP2, 0, 2);
            Discharge(e);
            Expression();
            Emit(BinaryOp(token), 0, -1);
        }
        else
            Expression();
        // The stores leave the assigned value on the stack, which is what makes a = b = 1 work.
        switch (e.m_kind)
        {
        case EXP_LOCAL: Emit(OP_SETLOCAL, e.m_index, 0); break;
        case EXP_OUTER: Emit(OP_SETOUTER, e.m_index, 0); break;
        case EXP_NAME: Emit(OP_SETNAME, e.m_index, 0); break;
        default: Emit(OP_SET, 0, -2); break;
        }
        return {EXP_VALUE, 0};
    }
    if (token == '?')
    {
        Discharge(e);
        Next();
        std::int32_t toElse = Emit(OP_JZ, 0, -1);
        Expression();
        std::int32_t toEnd = Emit(OP_JMP, 0, 0);
        // Without this the depth would stay one too high, and the next local would be given the
        // wrong slot.
        m_f->m_depth -= 1; // the other branch pushes its own value
        Patch(toElse, Pc());
        Expect(':');
        Expression();
        Patch(toEnd, Pc());
        return {EXP_VALUE, 0};
    }
    return e;
}

// Binary operators by precedence climbing: each operand right of an operator takes only the tighter levels, and
// the loop takes the next operator of this level or looser, so a chain is compiled left to right in one frame and
// an operand nests one frame deeper whatever its level.
CSqCompiler::SExp CSqCompiler::Binary(int least)
{
    SExp e = Prefixed();
    for (;;)
    {
        const int token = m_lex.m_token;
        const int level = BinaryLevel(token);
        // For a - b - c, the right side of the first minus (level 8) is read with least 9, so it
        // stops at the second minus and the result is (a - b) - c. For a + b * c, the right side
        // takes the product, since * is level 9.
        if (level < least)
            return e;
        Discharge(e);
        Next();
        if (token == TK_OR || token == TK_AND)
        {
            // The right side runs only when the left one does not decide.
            std::int32_t jump = Emit(token == TK_OR ? OP_OR : OP_AND, 0, -1);
            // The jump keeps the left value when that decides and drops it otherwise, so both
            // paths bring one value to the label.
            Discharge(Binary(level + 1));
            Patch(jump, Pc());
        }
        else
        {
            Discharge(Binary(level + 1));
            Emit(BinaryOp(token), 0, -1);
        }
        e = {EXP_VALUE, 0};
    }
}

// Unary operators apply to another Prefixed operand, so they nest to the right and bind tighter
// than the binary ones, while suffixes bind tighter still: -a.b negates a.b.
CSqCompiler::SExp CSqCompiler::Prefixed()
{
    SNestGuard guard(m_nesting, m_stackStart, m_lex);
    int token = m_lex.m_token;
    int op = -1;
    switch (token)
    {
    case '-': op = OP_NEG; break;
    case '!': op = OP_NOT; break;
    case '~': op = OP_BNOT; break;
    case TK_TYPEOF: op = OP_TYPEOF; break;
    case TK_CLONE: op = OP_CLONE; break;
    case TK_DELETE:
    {
        Next();
        SExp e = Prefixed();
        // A bare name has no object on the stack, so `this` and the name are pushed to give
        // OP_DELETE its object and key.
        if (e.m_kind == EXP_NAME)
        {
            Emit(OP_GETLOCAL, 0, 1);
            Emit(OP_LOADK, e.m_index, 1);
        }
        else if (e.m_kind != EXP_INDEX)
            Fail("can't delete an expression");
        Emit(OP_DELETE, 0, -1);
        return {EXP_VALUE, 0};
    }
    case TK_INC:
    case TK_DEC:
    {
        Next();
        EmitIncrement(Prefixed(), false, token == TK_DEC);
        return {EXP_VALUE, 0};
    }
    default: return Postfix();
    }
    Next();
    Discharge(Prefixed());
    Emit(op, 0, 0);
    return {EXP_VALUE, 0};
}

void CSqCompiler::EmitIncrement(SExp e, bool postfix, bool decrement)
{
    // Bit 1 asks for the old value and bit 2 counts down, so x-- gives 3. Fuse adds bit 4 to a
    // local's increment when the value is dropped.
    std::int32_t flags = (postfix ? 1 : 0) | (decrement ? 2 : 0);
    switch (e.m_kind)
    {
    case EXP_LOCAL: Emit(OP_INCLOCAL, e.m_index, 1, flags); return;
    case EXP_OUTER: Emit(OP_INCOUTER, e.m_index, 1, flags); return;
    case EXP_NAME: Emit(OP_INCNAME, e.m_index, 1, flags); return;
    // Object and key are replaced by one value, hence -1, where the other forms push one.
    case EXP_INDEX: Emit(OP_INCINDEX, 0, -1, flags); return;
    default: Fail("can't '++' or '--' an expression");
    }
}

CSqCompiler::SExp CSqCompiler::Postfix()
{
    SExp e = Factor();
    for (;;)
    {
        switch (m_lex.m_token)
        {
        case '.':
        {
            // The mark set for `base` passes on to the member read directly from it, for Call to
            // notice. In base.a.b it is gone at the second dot, because the operand is an
            // EXP_INDEX by then.
            bool fromBase = e.m_kind == EXP_VALUE && e.m_index == kBaseValue;
            Discharge(e);
            Next();
            LoadMemberName();
            e = {EXP_INDEX, fromBase ? kBaseValue : 0};
            break;
        }
        case '[':
            // A line break can end a statement, so a bracket on a new line starts the next one.
            // The same holds below for ( and for ++ and --.
            if (m_lex.m_newlineBefore)
                return e;
            Discharge(e);
            Next();
            Expression();
            Expect(']');
            e = {EXP_INDEX, 0};
            break;
        case '(':
            if (m_lex.m_newlineBefore)
                return e;
            Call(e);
            e = {EXP_VALUE, 0};
            break;
        case TK_INC:
        case TK_DEC:
            if (m_lex.m_newlineBefore)
                return e;
            EmitIncrement(e, true, m_lex.m_token == TK_DEC);
            Next();
            return {EXP_VALUE, 0};
        default: return e;
        }
    }
}

// `constructor` arrives as a token of its own and not as an identifier, so it is accepted by name
// here.
void CSqCompiler::LoadMemberName()
{
    if (m_lex.m_token == TK_CONSTRUCTOR)
        LoadConstant(m_shared->String("constructor"));
    else if (m_lex.m_token == TK_IDENTIFIER)
        LoadConstant(Name(m_lex.m_text));
    else
        Fail("expected identifier");
    Next();
}

// Lays out a call as the function, then its `this`, then the arguments. For o.f(...) OP_GETMETHOD
// replaces object and key with two values, the function and the object as `this`, so its delta is
// 0.
void CSqCompiler::Call(SExp callee)
{
    SNestGuard guard(m_nesting, m_stackStart, m_lex);
    if (callee.m_kind == EXP_INDEX && callee.m_index == kBaseValue)
    {
        Emit(OP_GET, 0, -1); // base.method(...) runs on the caller's `this`
        Emit(OP_GETLOCAL, 0, 1);
    }
    else if (callee.m_kind == EXP_INDEX)
        Emit(OP_GETMETHOD, 0, 0);
    else
    {
        Discharge(callee);
        Emit(OP_GETLOCAL, 0, 1); // plain calls get the caller's `this`
    }
    Next();
    // Starts at 1 for `this`.
    std::int32_t count = 1;
    while (m_lex.m_token != ')')
    {
        Expression();
        ++count;
        // After a comma the loop checks for the closing parenthesis again, so a trailing comma is
        // accepted.
        if (m_lex.m_token == ',')
            Next();
        else if (m_lex.m_token != ')')
            Fail("expected ')' or ','");
    }
    Next();
    // For f(1, 2) count is 3: the function and three values go and one result comes, so the depth
    // changes by -3.
    Emit(OP_CALL, count, -count);
}

// The operand forms that nest (parentheses, containers, resume) are compiled here; names and the leaf forms go to
// their own functions, so that each level of nesting keeps little on the native stack.
CSqCompiler::SExp CSqCompiler::Factor()
{
    switch (m_lex.m_token)
    {
    case TK_IDENTIFIER: return NameOperand();
    case '(':
        Next();
        CommaExpression();
        Expect(')');
        // Parentheses yield a plain value: (a) = 1 is refused, and (o.f)() runs on the caller's
        // `this`, not on o.
        return {EXP_VALUE, 0};
    case '[': ArrayConstructor(); return {EXP_VALUE, 0};
    case '{': TableConstructor(); return {EXP_VALUE, 0};
    case TK_RESUME:
        Next();
        Discharge(Prefixed());
        Emit(OP_RESUME, 0, 0);
        return {EXP_VALUE, 0};
    default: return LeafOperand();
    }
}

CSqCompiler::SExp CSqCompiler::NameOperand()
{
    SSqValue name = Name(m_lex.m_text);
    Next();
    std::int32_t local = FindLocal(m_f, name);
    if (local >= 0)
        return {EXP_LOCAL, m_f->m_locals[local].m_slot};
    // The order of the lookups decides what hides what: locals, then variables of enclosing
    // functions, then constants. What remains is a name looked up at run time.
    std::int32_t outer = FindOuter(m_f, name);
    if (outer >= 0)
        return {EXP_OUTER, outer};
    // The constant's value is compiled in, so it has to be declared before the code that uses it.
    if (const SSqValue* constant = m_shared->m_consts.m_table->Find(name))
    {
        SSqValue value = *constant;
        if (value.m_type == OT_TABLE)
        {
            // An enum: the member after the dot is the value.
            Expect('.');
            SSqValue member = ExpectIdentifier();
            const SSqValue* found = value.m_table->Find(member);
            if (!found)
                Fail("invalid enum member");
            value = *found;
        }
        LoadValue(value);
        return {EXP_VALUE, 0};
    }
    return {EXP_NAME, Constant(name)};
}

CSqCompiler::SExp CSqCompiler::LeafOperand()
{
    switch (m_lex.m_token)
    {
    case TK_STRING:
        LoadConstant(Name(m_lex.m_text));
        Next();
        return {EXP_VALUE, 0};
    case TK_INTEGER:
        if (m_lex.m_int >= INT32_MIN && m_lex.m_int <= INT32_MAX)
            Emit(OP_LOADINT, static_cast<std::int32_t>(m_lex.m_int), 1);
        else
            LoadConstant(SSqValue::Integer(m_lex.m_int));
        Next();
        return {EXP_VALUE, 0};
    case TK_FLOAT:
        LoadConstant(SSqValue::Float(m_lex.m_float));
        Next();
        return {EXP_VALUE, 0};
    case TK_TRUE:
    case TK_FALSE:
        Emit(OP_LOADBOOL, m_lex.m_token == TK_TRUE ? 1 : 0, 1);
        Next();
        return {EXP_VALUE, 0};
    case TK_NULL:
        Emit(OP_LOADNULL, 0, 1);
        Next();
        return {EXP_VALUE, 0};
    case TK_LINE:
        Emit(OP_LOADINT, static_cast<std::int32_t>(m_lex.m_line), 1);
        Next();
        return {EXP_VALUE, 0};
    case TK_FILE:
        LoadConstant(m_sourceName);
        Next();
        return {EXP_VALUE, 0};
    case TK_THIS:
        Emit(OP_GETLOCAL, 0, 1);
        Next();
        return {EXP_VALUE, 0};
    case TK_DOUBLECOLON:
    {
        Next();
        Emit(OP_LOADROOT, 0, 1);
        if (m_lex.m_token != TK_IDENTIFIER)
            Fail("expected identifier");
        LoadConstant(Name(m_lex.m_text));
        Next();
        // Root table and key stay on the stack unread, so ::x can be assigned, created or called
        // like any other member.
        return {EXP_INDEX, 0};
    }
    case TK_FUNCTION:
        Next();
        FunctionBody(m_shared->String("unnamed"), false);
        return {EXP_VALUE, 0};
    case '@':
        Next();
        FunctionBody(m_shared->String("lambda"), true);
        return {EXP_VALUE, 0};
    case TK_CLASS:
        Next();
        ClassBody();
        return {EXP_VALUE, 0};
    case TK_BASE:
        Next();
        Emit(OP_LOADBASE, 0, 1);
        // The mark tells Postfix, and through it Call, that the value came from `base`; a method
        // read from it then runs on the current object.
        return {EXP_VALUE, kBaseValue};
    default: Fail("expression expected");
    }
}

void CSqCompiler::ArrayConstructor()
{
    Next();
    Emit(OP_NEWARRAY, 0, 1);
    while (m_lex.m_token != ']')
    {
        Expression();
        // Pops the item and leaves the array below it for the next one.
        Emit(OP_ARRAYPUSH, 0, -1);
        if (m_lex.m_token == ',')
            Next();
        else if (m_lex.m_token != ']')
            Fail("expected ']' or ','");
    }
    Next();
}

// On true, a key and its value are on the stack for the caller's slot instruction to pop. On false
// no token was consumed, so the caller can report its own error.
bool CSqCompiler::SlotEntry()
{
    switch (m_lex.m_token)
    {
    case TK_FUNCTION:
    {
        Next();
        SSqValue name = ExpectIdentifier();
        LoadConstant(name);
        FunctionBody(name, false);
        return true;
    }
    case '[':
        Next();
        Expression();
        Expect(']');
        Expect('=');
        Expression();
        return true;
    case TK_IDENTIFIER:
        LoadConstant(ExpectIdentifier());
        Expect('=');
        Expression();
        return true;
    default: return false;
    }
}

void CSqCompiler::TableConstructor()
{
    SNestGuard guard(m_nesting, m_stackStart, m_lex);
    Next();
    Emit(OP_NEWTABLE, 0, 1);
    while (m_lex.m_token != '}')
    {
        if (m_lex.m_token == TK_STRING)
        {
            LoadConstant(Name(m_lex.m_text));
            Next();
            Expect(':');
            Expression();
        }
        else if (!SlotEntry())
            Fail("expected '}'");
        Emit(OP_TABLESLOT, 0, -2);
        // The comma between entries may be left out.
        if (m_lex.m_token == ',')
            Next();
    }
    Next();
}

void CSqCompiler::FunctionBody(const SSqValue& name, bool lambda)
{
    SNestGuard guard(m_nesting, m_stackStart, m_lex);
    Expect('(');
    // m_f stays on the enclosing function while the parameters are read, so default values are
    // emitted into the enclosing code and wait on its stack for OP_CLOSURE.
    SFunc child;
    child.m_parent = m_f;
    child.m_proto = SSqValue(SqNew<SSqProto>());
    child.m_constIndex = SSqValue(SSqTable::Make(m_shared));
    SSqProto* p = child.Proto();
    p->m_name = name;
    p->m_source = m_sourceName;
    child.m_locals.push_back({m_shared->String("this"), 0, false});
    child.m_depth = 1;
    std::int32_t defaults = 0;
    while (m_lex.m_token != ')')
    {
        if (m_lex.m_token == TK_VARPARAMS)
        {
            Next();
            p->m_varargs = true;
            if (m_lex.m_token != ')')
                Fail("expected ')'");
            break;
        }
        SSqValue param = ExpectIdentifier();
        // The list already holds `this`, so 255 named parameters fit and the next one is refused.
        if (child.m_locals.size() > 255)
            Fail("too many parameters");
        child.m_locals.push_back({param, child.m_depth, false});
        ++child.m_depth;
        if (m_lex.m_token == '=')
        {
            Next();
            Expression(); // the default is evaluated where the function is made
            ++defaults;
        }
        else if (defaults > 0)
            Fail("expected '='");
        if (m_lex.m_token == ',')
            Next();
        else if (m_lex.m_token != ')')
            Fail("expected ')' or ','");
    }
    Next();
    // Includes `this`: a function with parameters a and b has 3. vargv gets the slot after them
    // and is not counted.
    p->m_params = child.m_depth;
    p->m_defaults = defaults;
    if (p->m_varargs)
    {
        child.m_locals.push_back({m_shared->String("vargv"), child.m_depth, false});
        ++child.m_depth;
    }
    p->m_stackSize = child.m_depth;
    SFunc* parent = m_f;
    // From here on Emit writes into the child, and names missing there are searched through
    // m_parent.
    m_f = &child;
    if (lambda)
    {
        Expression();
        Emit(OP_RETURN, 0, -1);
    }
    else
    {
        if (m_lex.m_token != '{')
            Fail("expected '{'");
        Block();
    }
    // Covers a body that runs off its end; after an explicit return it is not reached.
    Emit(OP_RETURNNULL, 0, 0);
    // Restored before OP_CLOSURE is emitted, because that instruction belongs to the enclosing
    // code.
    m_f = parent;
    parent->Proto()->m_protos.push_back(child.m_proto);
    // Takes the default values off the stack and pushes the closure: with two defaults the depth
    // changes by 1 - 2 = -1.
    Emit(OP_CLOSURE, static_cast<std::int32_t>(parent->Proto()->m_protos.size()) - 1, 1 - defaults, defaults);
}
} // namespace NZyrEngine
