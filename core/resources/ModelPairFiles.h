#pragma once

#include <array>
#include <optional>
#include <string>

#include "ResourceNames.h"

namespace aureline
{

/** The model resource files: 16 names (generated from the build's one list), in the order
    LITE 44.1, 48, 88.2, 96 kHz, then PRO in the same order, each pair hypernetwork first. */
constexpr int resourceFileCount = generated::resourceNameCount;
static_assert (resourceFileCount == 16, "one hypernetwork and one audio network per family and quality");

/** The two files of one model pair and the key names that open them (those of the LITE pair of
    the family, for both qualities). */
struct ModelPairFiles
{
    int hypernetIndex = 0, audioNetIndex = 0;
    const char* hypernetKey = nullptr;
    const char* audioNetKey = nullptr;
};

/** The pair for a host rate (22.05 and 44.1 kHz share a family, as do 24/48, 88.2/176.4 and
    96/192 kHz) and a quality (0 LITE, 1 PRO); nothing for any other rate or quality. */
std::optional<ModelPairFiles> modelPairFor (int hostRate, float quality) noexcept;

/** The 16 paths under a module folder: <folder>/../Resources/<name>.rsc. */
std::array<std::string, resourceFileCount> resourcePathsUnder (const std::string& moduleFolder);

} // namespace aureline
