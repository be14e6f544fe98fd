// zyr_sq: runs a script file on the embedded VM. Prints go to stdout, compile and runtime errors
// to stderr; the exit code is 1 after any error, 2 for a bad command line.
#include "squirrel/sqstdlib.h"
#include "squirrel/squirrel.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace
{
// Set by main from the results of the library, compile and call steps; the handlers below only
// print.
bool g_failed = false;

void PrintOut(HSQUIRRELVM, const SQChar* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

void PrintError(HSQUIRRELVM, const SQChar* format, ...)
{
    // Pushes out the script's buffered prints first, so that they appear before the error when
    // both streams share a terminal.
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void OnCompileError(HSQUIRRELVM, const SQChar* desc, const SQChar* source, SQInteger line, SQInteger column)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%lld:%lld: error: %s\n", source, static_cast<long long>(line),
                 static_cast<long long>(column), desc);
}

// Runtime error handler: the error value is argument 2.
SQInteger OnRuntimeError(HSQUIRRELVM v)
{
    // Stays as it is when the thrown value is not a string, because sq_getstring then fails
    // without setting it.
    const SQChar* text = "(not a string)";
    sq_getstring(v, 2, &text);
    std::fflush(stdout);
    std::fprintf(stderr, "runtime error: %s\n", text);
    return 0;
}

// Appends to out, which may hold part of the file when a read fails. A zero-length read means
// either end of file or an error, and ferror tells them apart.
bool ReadFile(const char* path, std::vector<char>& out)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: zyr_sq <script.nut>\n");
        return 2;
    }
    std::vector<char> source;
    if (!ReadFile(argv[1], source))
    {
        std::fprintf(stderr, "zyr_sq: cannot read %s\n", argv[1]);
        return 1;
    }
    HSQUIRRELVM v = sq_open(1024);
    if (!v)
    {
        std::fprintf(stderr, "zyr_sq: out of memory\n");
        return 1;
    }
    sq_setprintfunc(v, PrintOut, PrintError);
    sq_setcompilererrorhandler(v, OnCompileError);
    // The new closure is left on the stack, where sq_seterrorhandler takes it and pops it.
    sq_newclosure(v, OnRuntimeError, 0);
    sq_seterrorhandler(v);
    // The libraries register into the table on top of the stack, so the root table must be there
    // until all are done.
    sq_pushroottable(v);
    if (SQ_FAILED(sqstd_register_mathlib(v)) || SQ_FAILED(sqstd_register_stringlib(v)) ||
        SQ_FAILED(sqstd_register_bloblib(v)) || SQ_FAILED(sqstd_register_systemlib(v)) ||
        SQ_FAILED(sqstd_register_iolib(v)))
        g_failed = true;
    sq_poptop(v);
    if (g_failed)
        ;
    else if (SQ_FAILED(sq_compilebuffer(v, source.data(), static_cast<SQInteger>(source.size()), argv[1], SQTrue)))
        g_failed = true;
    else
    {
        // Compiling left the script's closure on the stack. The root table goes above it as the
        // call's one argument, its "this".
        sq_pushroottable(v);
        if (SQ_FAILED(sq_call(v, 1, SQFalse, SQTrue)))
            g_failed = true;
    }
    std::fflush(stdout);
    sq_close(v);
    return g_failed ? 1 : 0;
}
