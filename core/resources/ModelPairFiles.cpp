#include "core/resources/ModelPairFiles.h"

namespace aureline
{
namespace
{
    // 0 (44.1), 1 (48), 2 (88.2), 3 (96); -1 for any other rate.
    int familyOf (int rate) noexcept
    {
        switch (rate)
        {
            case 22050: case 44100: return 0;
            case 24000: case 48000: return 1;
            case 88200: case 176400: return 2;
            case 96000: case 192000: return 3;
            default: return -1;
        }
    }
} // namespace

std::optional<ModelPairFiles> modelPairFor (int hostRate, float quality) noexcept
{
    const int family = familyOf (hostRate);
    if (family < 0 || ! (quality == 0.0f || quality == 1.0f))
        return std::nullopt;

    const int lite = 2 * family;
    ModelPairFiles pair;
    pair.hypernetIndex = (quality == 1.0f ? resourceFileCount / 2 : 0) + lite;
    pair.audioNetIndex = pair.hypernetIndex + 1;
    pair.hypernetKey = generated::resourceNames[lite];
    pair.audioNetKey = generated::resourceNames[lite + 1];
    return pair;
}

std::array<std::string, resourceFileCount> resourcePathsUnder (const std::string& moduleFolder)
{
    std::array<std::string, resourceFileCount> paths;
    const auto folder = moduleFolder + "/../Resources";
    for (int i = 0; i < resourceFileCount; ++i)
        paths[(size_t) i] = folder + "/" + generated::resourceNames[i] + ".rsc";
    return paths;
}

} // namespace aureline
