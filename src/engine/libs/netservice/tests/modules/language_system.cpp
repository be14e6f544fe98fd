// A system module whose language name comes from ZYR_TEST_LANGUAGE.
#include <cstdlib>

extern "C"
{
    __attribute__((visibility("default"))) const char* SystemLanguage()
    {
        const char* name = std::getenv("ZYR_TEST_LANGUAGE");
        return name != nullptr ? name : "";
    }
}
