/*
 * Turns script text into tokens, one for each call of Next, which skips blanks and comments, notes
 * where the token starts and picks a reader by its first character. The readers look ahead with
 * Peek and move with Advance, which keeps the line and column in step with the position. They
 * leave the token's kind and value in the public fields, so a caller must take what it needs
 * before calling Next again. Bad input throws from the spot where reading stopped.
 */
#include "squirrel/sq_lexer.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace NZyrEngine
{
namespace
{
struct SKeyword
{
    const char* m_text;
    int m_token;
};

// ReadIdentifier compares whole words by length and bytes, so the order of entries does not
// matter: "do" cannot match the start of "double".
const SKeyword kKeywords[] = {
    {"while", TK_WHILE},     {"do", TK_DO},           {"if", TK_IF},
    {"else", TK_ELSE},       {"break", TK_BREAK},     {"continue", TK_CONTINUE},
    {"return", TK_RETURN},   {"null", TK_NULL},       {"function", TK_FUNCTION},
    {"local", TK_LOCAL},     {"for", TK_FOR},         {"foreach", TK_FOREACH},
    {"in", TK_IN},           {"typeof", TK_TYPEOF},   {"base", TK_BASE},
    {"delete", TK_DELETE},   {"try", TK_TRY},         {"catch", TK_CATCH},
    {"throw", TK_THROW},     {"clone", TK_CLONE},     {"yield", TK_YIELD},
    {"resume", TK_RESUME},   {"switch", TK_SWITCH},   {"case", TK_CASE},
    {"default", TK_DEFAULT}, {"this", TK_THIS},       {"class", TK_CLASS},
    {"extends", TK_EXTENDS}, {"constructor", TK_CONSTRUCTOR}, {"instanceof", TK_INSTANCEOF},
    {"true", TK_TRUE},       {"false", TK_FALSE},     {"static", TK_STATIC},
    {"enum", TK_ENUM},       {"const", TK_CONST},     {"__LINE__", TK_LINE},
    {"__FILE__", TK_FILE},   {"rawcall", TK_RAWCALL},
};

bool IsIdentStart(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
int HexValue(int c)
{
    if (IsDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

CSqLexer::CSqLexer(const char* source, SQInteger size) : m_source(source), m_size(size) {}

// Bytes come back as 0 to 255, so a byte such as 0xFF is never mistaken for -1, the end of the
// source. As -1 is no digit, letter or quote, the reading loops end there by themselves.
int CSqLexer::Peek(SQInteger ahead) const
{
    return m_pos + ahead < m_size ? static_cast<unsigned char>(m_source[m_pos + ahead]) : -1;
}

// The one place that moves m_pos, so lines and columns cannot drift from it. At the end it does
// nothing, which lets callers advance without checking first. Columns count bytes: a tab is one
// column.
void CSqLexer::Advance()
{
    if (m_pos >= m_size)
        return;
    if (m_source[m_pos] == '\n')
    {
        ++m_curLine;
        m_curColumn = 1;
    }
    else
        ++m_curColumn;
    ++m_pos;
}

// Reports the current reading position, not m_line and m_column: an unfinished string is reported
// at the end of the source.
void CSqLexer::Fail(const char* message) const { throw SSqCompileError{message, m_curLine, m_curColumn}; }

void CSqLexer::SkipBlanks()
{
    for (;;)
    {
        int c = Peek();
        if (c == '\n')
        {
            m_newlineBefore = true;
            Advance();
        }
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v')
            Advance();
        else if (c == '#' || (c == '/' && Peek(1) == '/'))
        {
            // Stops before the line break, so that the next round of the outer loop counts it and
            // sets m_newlineBefore.
            while (Peek() != -1 && Peek() != '\n')
                Advance();
        }
        else if (c == '/' && Peek(1) == '*')
        {
            Advance();
            Advance();
            for (;;)
            {
                if (Peek() == -1)
                    Fail("missing \"*/\" in comment");
                if (Peek() == '*' && Peek(1) == '/')
                {
                    Advance();
                    Advance();
                    break;
                }
                if (Peek() == '\n')
                    m_newlineBefore = true;
                Advance();
            }
        }
        else
            return;
    }
}

void CSqLexer::Next()
{
    // Must be taken before SkipBlanks moves on, while the position is still right behind the
    // previous token.
    m_prevLine = m_curLine;
    m_newlineBefore = false;
    SkipBlanks();
    m_line = m_curLine;
    m_column = m_curColumn;
    int c = Peek();
    if (c == -1)
    {
        m_token = TK_EOF;
        return;
    }
    if (IsIdentStart(c))
        return ReadIdentifier();
    if (IsDigit(c))
        return ReadNumber();
    if (c == '"')
        return ReadString('"', false);
    if (c == '\'')
        return ReadString('\'', false);
    // Only '@' directly before a double quote starts a verbatim string; any other '@' falls
    // through to the single-character tokens.
    if (c == '@' && Peek(1) == '"')
    {
        Advance();
        return ReadString('"', true);
    }
    struct SMulti
    {
        const char* m_text;
        int m_token;
    };
    // Longest first so that "<=>" wins over "<=" and ">>>" over ">>".
    static const SMulti kMulti[] = {
        {"<=>", TK_CMP3}, {">>>", TK_USHR}, {"...", TK_VARPARAMS}, {"==", TK_EQ},      {"!=", TK_NE},
        {"<=", TK_LE},    {">=", TK_GE},    {"&&", TK_AND},        {"||", TK_OR},      {"++", TK_INC},
        {"--", TK_DEC},   {"+=", TK_PLUSEQ}, {"-=", TK_MINUSEQ},   {"*=", TK_MULEQ},   {"/=", TK_DIVEQ},
        {"%=", TK_MODEQ}, {"<<", TK_SHL},   {">>", TK_SHR},        {"<-", TK_NEWSLOT}, {"::", TK_DOUBLECOLON},
    };
    for (const SMulti& m : kMulti)
    {
        SQInteger n = static_cast<SQInteger>(std::strlen(m.m_text));
        // The length test comes first so that memcmp does not read past the end of the source.
        if (m_pos + n <= m_size && std::memcmp(m_source + m_pos, m.m_text, n) == 0)
        {
            for (SQInteger i = 0; i < n; ++i)
                Advance();
            m_token = m.m_token;
            return;
        }
    }
    // strchr also finds the terminating NUL of its list, so a zero byte in the source needs the
    // extra test to be refused. A single character is its own token number, which stays below
    // TK_EOF (256) and so cannot clash with the named tokens.
    if (std::strchr("{}[]().,;:?=+-*/%<>!~&|^@", c) && c != 0)
    {
        Advance();
        m_token = c;
        return;
    }
    Fail("unexpected character");
}

void CSqLexer::ReadIdentifier()
{
    // The text stays in m_text even when the word turns out to be a keyword.
    m_text.clear();
    while (IsIdentStart(Peek()) || IsDigit(Peek()))
    {
        m_text.push_back(static_cast<char>(Peek()));
        Advance();
    }
    for (const SKeyword& k : kKeywords)
        if (std::strlen(k.m_text) == m_text.size() && std::memcmp(k.m_text, m_text.data(), m_text.size()) == 0)
        {
            m_token = k.m_token;
            return;
        }
    m_token = TK_IDENTIFIER;
}

void CSqLexer::ReadNumber()
{
    // Integers hold the 64 bits they spell and refuse any digit beyond them; decimal ones above the
    // largest signed value wrap like the arithmetic does (so that -9223372036854775808 reads).
    std::uint64_t value = 0;
    if (Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X'))
    {
        Advance();
        Advance();
        if (HexValue(Peek()) < 0)
            Fail("expected hex digits after '0x'");
        while (HexValue(Peek()) >= 0)
        {
            if (value >> 60) // a 17th significant digit would push bits out
                Fail("too many digits for an Hex number");
            value = value * 16 + HexValue(Peek());
            Advance();
        }
        m_token = TK_INTEGER;
        // The bits are kept as they are: 0xFFFFFFFFFFFFFFFF reads as -1.
        m_int = static_cast<SQInteger>(value);
        return;
    }
    // A zero followed by another digit means octal: 017 is 15 and 08 is an error. A lone 0 and 0.5
    // go on to the decimal code.
    if (Peek() == '0' && IsDigit(Peek(1)))
    {
        Advance();
        while (IsDigit(Peek()))
        {
            if (Peek() > '7')
                Fail("invalid octal number");
            // Another octal digit needs three free bits at the top, so the check comes before the
            // shift.
            if (value >> 61)
                Fail("octal number too large");
            value = value * 8 + (Peek() - '0');
            Advance();
        }
        m_token = TK_INTEGER;
        m_int = static_cast<SQInteger>(value);
        return;
    }
    m_text.clear();
    bool isFloat = false;
    while (IsDigit(Peek()))
    {
        m_text.push_back(static_cast<char>(Peek()));
        Advance();
    }
    // The dot belongs to the number only when a digit follows: "1.5" is one float, while "1.x"
    // gives the integer 1, a dot and a name.
    if (Peek() == '.' && IsDigit(Peek(1)))
    {
        isFloat = true;
        m_text.push_back('.');
        Advance();
        while (IsDigit(Peek()))
        {
            m_text.push_back(static_cast<char>(Peek()));
            Advance();
        }
    }
    // An exponent makes a float even without a dot: 1e3 is 1000.0, not an integer.
    if (Peek() == 'e' || Peek() == 'E')
    {
        isFloat = true;
        m_text.push_back('e');
        Advance();
        if (Peek() == '+' || Peek() == '-')
        {
            m_text.push_back(static_cast<char>(Peek()));
            Advance();
        }
        if (!IsDigit(Peek()))
            Fail("exponent expected");
        while (IsDigit(Peek()))
        {
            m_text.push_back(static_cast<char>(Peek()));
            Advance();
        }
    }
    // Refuses "12ab" instead of splitting it into a number and a name.
    if (IsIdentStart(Peek()))
        Fail("invalid character in number");
    // strtod needs the terminator; the integer loop below skips it.
    m_text.push_back(0);
    if (isFloat)
    {
        m_token = TK_FLOAT;
        m_float = static_cast<SQFloat>(std::strtod(m_text.data(), nullptr));
        return;
    }
    for (char ch : m_text)
        if (ch)
        {
            const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
            // Tests before multiplying, as the wrapped result would hide the overflow. With value
            // 1844674407370955161 a digit 5 still fits and gives 18446744073709551615, while a
            // digit 6 lowers the limit to 1844674407370955160 and fails.
            if (value > (UINT64_MAX - digit) / 10)
                Fail("integer number too large");
            value = value * 10 + digit;
        }
    m_token = TK_INTEGER;
    m_int = static_cast<SQInteger>(value);
}

// Reads both quote kinds into m_text; single quotes then yield an integer. Verbatim text keeps
// backslashes and line breaks as they stand.
void CSqLexer::ReadString(char quote, bool verbatim)
{
    Advance(); // opening quote
    m_text.clear();
    for (;;)
    {
        int c = Peek();
        if (c == -1)
            Fail("unfinished string");
        if (c == '\n' && !verbatim)
            Fail("newline in a constant");
        if (c == quote)
        {
            Advance();
            // In verbatim text a doubled quote stands for one quote: @"a""b" reads as a"b.
            if (verbatim && Peek() == quote)
            {
                m_text.push_back(quote);
                Advance();
                continue;
            }
            break;
        }
        if (c == '\\' && !verbatim)
        {
            Advance();
            // At the end of the source this is -1, and a backslash before a line break gives '\n';
            // both end in the default case as errors.
            int e = Peek();
            Advance();
            switch (e)
            {
            case 't': m_text.push_back('\t'); break;
            case 'a': m_text.push_back('\a'); break;
            case 'b': m_text.push_back('\b'); break;
            case 'n': m_text.push_back('\n'); break;
            case 'r': m_text.push_back('\r'); break;
            case 'v': m_text.push_back('\v'); break;
            case 'f': m_text.push_back('\f'); break;
            case '0': m_text.push_back('\0'); break;
            case '\\': m_text.push_back('\\'); break;
            case '"': m_text.push_back('"'); break;
            case '\'': m_text.push_back('\''); break;
            case 'x':
            {
                if (HexValue(Peek()) < 0)
                    Fail("hexadecimal number expected");
                int v = 0;
                // Takes one or two digits, so "\x412" is the byte 0x41 followed by the character
                // 2.
                for (int i = 0; i < 2 && HexValue(Peek()) >= 0; ++i)
                {
                    v = v * 16 + HexValue(Peek());
                    Advance();
                }
                m_text.push_back(static_cast<char>(v));
                break;
            }
            default: Fail("unrecognised escaper char");
            }
            continue;
        }
        m_text.push_back(static_cast<char>(c));
        Advance();
    }
    if (quote == '\'')
    {
        // Counts bytes after escapes are resolved, so '' fails, and so does a character that takes
        // several bytes in UTF-8.
        if (m_text.size() != 1)
            Fail("invalid character literal");
        m_token = TK_INTEGER;
        // The byte is read as signed: '\xFF' gives -1, not 255.
        m_int = static_cast<signed char>(m_text[0]);
        return;
    }
    m_token = TK_STRING;
}
} // namespace NZyrEngine
