// Feeds arbitrary bytes to the compiler; whatever compiles is not run (it could loop forever).
#include "squirrel/squirrel.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    HSQUIRRELVM v = sq_open(256);
    if (!v)
        return 0;
    static const char kEmpty[1] = {0};
    const char* text = size ? reinterpret_cast<const char*>(data) : kEmpty;
    if (SQ_SUCCEEDED(sq_compilebuffer(v, text, static_cast<SQInteger>(size), "fuzz", SQTrue)))
        sq_poptop(v);
    sq_close(v);
    return 0;
}
