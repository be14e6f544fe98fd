// A plug-in module for the module tests. ZyrPluginMain keeps the argument,
// counts the call in it and returns its requested result; ZyrPluginShutdown
// counts its call in the same record.

namespace
{
struct STestPluginRecord
{
    int result;
    int mainCalls;
    int shutdownCalls;
};

STestPluginRecord* g_record = nullptr;
} // namespace

extern "C"
{
    __attribute__((visibility("default"))) int ZyrPluginMain(void* argument)
    {
        g_record = static_cast<STestPluginRecord*>(argument);
        if (g_record == nullptr)
            return 0;
        ++g_record->mainCalls;
        return g_record->result;
    }

    __attribute__((visibility("default"))) int ZyrPluginShutdown()
    {
        if (g_record != nullptr)
            ++g_record->shutdownCalls;
        g_record = nullptr;
        return 0;
    }

    // Doubles the int that the argument points to and returns it.
    __attribute__((visibility("default"))) int ZyrTestModuleDouble(void* argument)
    {
        return 2 * *static_cast<int*>(argument);
    }
}
