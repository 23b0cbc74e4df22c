#pragma once

namespace quillfen::gpu
{

/** The first step of module load. The CUDA runtime registers the kernels of this build's fat
    binary from the kernel unit's own static constructor; that registration makes no driver call.
    This explicit call, made first by the module's load-time set-up, is what links the kernel unit
    into the module (a static library member is only linked when referenced) and states the
    order: nothing calls the CUDA runtime before the GPU engine creates the back end on first
    use, never from a static initialiser. True when this build carries the CUDA kernels. */
bool registerCudaKernels() noexcept;

} // namespace quillfen::gpu
