#pragma once

#include <string>
#include <vector>

namespace aureline::test
{

/** One image of a CUDA fat binary: machine code (an ELF cubin) or PTX, for one architecture
    (75 for sm_75 / compute_75). */
struct FatBinaryImage
{
    bool isPtx = false;
    int architecture = 0;
};

/** The images of every fat binary that the ELF file at `path` carries in its ".nv_fatbin"
    section, where nvcc's generated code places them and the CUDA runtime registers them from.
    Read from the file's bytes alone (no toolkit tool). False with the reason in `error` when the
    file cannot be read, is not a 64-bit ELF file, has no such section, or holds a damaged fat
    binary. */
bool listFatBinaryImages (const std::string& path, std::vector<FatBinaryImage>& images, std::string& error);

} // namespace aureline::test
