// Fuzz target for the reading of a cgroup's CPU quota text ("<quota> <period>" or "max <period>"): any bytes,
// cut at the first NUL as the file read would be, give 0 (no limit) or a processor count; a count comes only
// from text that starts with a positive number.
#include "containers/testing/fuzz_error_db.h"
#include "os/sys_os.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const u32 processors = CSysOs::ProcessorsFromCpuMax(text.c_str());
    if (processors != 0)
    {
        // strtoll skips leading blanks and takes a sign; the first non-blank character is a digit or '+'.
        const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
        FuzzCheck(first != std::string::npos && (text[first] == '+' || (text[first] >= '0' && text[first] <= '9')));
    }
    return 0;
}
