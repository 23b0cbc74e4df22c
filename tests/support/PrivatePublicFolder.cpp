#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The machine-wide "public documents" folder is $XDG_CONFIG_DIRS (else /etc/xdg), which the
// private HOME of the test runner does not cover. Any test that creates a processor writes the
// UI preferences there, so it is moved below that HOME before the first test runs.
namespace
{
class PrivatePublicFolder : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (const char* home = std::getenv ("HOME"))
            setenv ("XDG_CONFIG_DIRS", (std::string (home) + "/etc/xdg").c_str(), 1);
    }
};

[[maybe_unused]] auto* const privatePublicFolder = ::testing::AddGlobalTestEnvironment (new PrivatePublicFolder);
} // namespace
