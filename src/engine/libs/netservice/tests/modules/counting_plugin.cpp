// A plug-in that counts its init entry (read back through "InitCount") and whose main entry fails when the
// environment variable ZYR_TEST_FAIL_MAIN is set, raising its error through the host.
#include <cstdlib>
#include <dlfcn.h>

namespace
{
int g_initCount = 0;
}

extern "C"
{
    __attribute__((visibility("default"))) int ZyrPluginInit(void*)
    {
        ++g_initCount;
        return 0;
    }

    __attribute__((visibility("default"))) int InitCount()
    {
        return g_initCount;
    }

    __attribute__((visibility("default"))) int ZyrPluginMain(int)
    {
        if (std::getenv("ZYR_TEST_FAIL_MAIN") == nullptr)
            return 0;
        auto raise = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_DEFAULT, "ZyrPluginHostRaise"));
        return raise != nullptr ? raise("counting plug-in refuses to start") : 1;
    }
}
