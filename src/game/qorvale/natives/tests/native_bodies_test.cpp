// Every name of the native registry has a body once the world natives are installed: no script call ends in the
// "not available" report.
#include "game/qorvale/natives/world_natives.h"
#include "game/qorvale/script_native_names.h"
#include "game/qorvale/script_natives.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
TEST(NativeBodiesTest, EveryRegisteredNativeHasABody)
{
    InstallWorldNatives();
    std::vector<std::string> missing;
    u32 count = 0;
    for (u32 n = 0; n < kNativeNamespaceCount; ++n)
        for (u32 i = 0; i < kNativeNamespaces[n].count; ++i)
        {
            ++count;
            if (!HasNativeBody(kNativeNamespaces[n].first + i))
                missing.push_back(std::string(kNativeNamespaces[n].name) + "." + kNativeNamespaces[n].names[i]);
        }
    EXPECT_EQ(count, kNativeCount);
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_FALSE(HasNativeBody(kNativeCount)) << "past the registry";
}
} // namespace
} // namespace NZyrEngine
