#include "gpu/backend/Backend.h"

namespace quillfen::gpu
{

Backend::~Backend() = default;

int32_t Backend::stateHistoryDepth() const noexcept
{
    return 2;
}

void Backend::setMaxBlock (int32_t, int32_t) noexcept
{
}

void Backend::runJobs (BatchJob* jobs, int32_t count) noexcept
{
    if (jobs == nullptr)
        return;
    for (int32_t j = 0; j < count; ++j)
        jobs[j].ok = runBatch (jobs[j].items, jobs[j].count, jobs[j].length);
}

} // namespace quillfen::gpu
