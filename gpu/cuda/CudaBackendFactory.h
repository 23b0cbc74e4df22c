#pragma once

#include <memory>
#include <string>

#include "gpu/backend/Backend.h"

namespace quillfen::gpu
{

/** The CUDA back end, ready to run, or null with the reason in `why`. Never throws. A build
    without the CUDA back end answers null with "CUDA back end not built". */
std::unique_ptr<Backend> createCudaBackend (std::string& why) noexcept;

} // namespace quillfen::gpu
