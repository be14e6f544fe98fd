#pragma once
// Tokeniser of script source: every literal form (decimal, hex, octal and character integers,
// f32 floats, escaped and verbatim strings) and the three comment forms. Positions are 1-based.

#include "squirrel/sq_alloc.h"
#include "squirrel/squirrel.h"

namespace NZyrEngine
{
enum ESqToken : int
{
    TK_EOF = 256,
    TK_IDENTIFIER,
    TK_INTEGER,
    TK_FLOAT,
    TK_STRING,
    // operators of more than one character
    TK_EQ, TK_NE, TK_LE, TK_GE, TK_CMP3, TK_AND, TK_OR, TK_INC, TK_DEC, TK_PLUSEQ, TK_MINUSEQ,
    TK_MULEQ, TK_DIVEQ, TK_MODEQ, TK_SHL, TK_SHR, TK_USHR, TK_NEWSLOT, TK_DOUBLECOLON, TK_VARPARAMS,
    // keywords
    TK_WHILE, TK_DO, TK_IF, TK_ELSE, TK_BREAK, TK_CONTINUE, TK_RETURN, TK_NULL, TK_FUNCTION, TK_LOCAL,
    TK_FOR, TK_FOREACH, TK_IN, TK_TYPEOF, TK_BASE, TK_DELETE, TK_TRY, TK_CATCH, TK_THROW, TK_CLONE,
    TK_YIELD, TK_RESUME, TK_SWITCH, TK_CASE, TK_DEFAULT, TK_THIS, TK_CLASS, TK_EXTENDS,
    TK_CONSTRUCTOR, TK_INSTANCEOF, TK_TRUE, TK_FALSE, TK_STATIC, TK_ENUM, TK_CONST, TK_LINE, TK_FILE,
    TK_RAWCALL,
};

// Raised by the lexer and the compiler: message and the 1-based position it points at.
struct SSqCompileError
{
    const char* m_message;
    SQInteger m_line;
    SQInteger m_column;
};

class CSqLexer
{
  public:
    CSqLexer(const char* source, SQInteger size);
    // Reads the next token into the public fields; throws SSqCompileError on bad input.
    void Next();

    int m_token = 0;
    SQInteger m_line = 1;          // position of the current token
    SQInteger m_column = 1;
    bool m_newlineBefore = false;  // a line break came between the previous token and this one
    SQInteger m_int = 0;
    SQFloat m_float = 0;
    SqVec<char> m_text;            // identifier or string bytes (no NUL)
    SQInteger m_prevLine = 1;      // where the previous token ended

  private:
    int Peek(SQInteger ahead = 0) const;
    void Advance();
    [[noreturn]] void Fail(const char* message) const;
    void SkipBlanks();
    void ReadNumber();
    void ReadString(char quote, bool verbatim);
    void ReadIdentifier();

    const char* m_source;
    SQInteger m_size;
    SQInteger m_pos = 0;
    SQInteger m_curLine = 1;
    SQInteger m_curColumn = 1;
};
} // namespace NZyrEngine
