#include "tests/support/FatBinaryListing.h"

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>

namespace aureline::test
{
namespace
{
    // The fat binary container: a header, then images, each with its own header and payload.
    constexpr uint32_t fatBinaryMagic = 0xBA55ED50u;
    constexpr uint16_t imageKindPtx = 1;
    constexpr uint16_t imageKindElf = 2;

    struct ContainerHeader
    {
        uint32_t magic;
        uint16_t version;
        uint16_t headerSize;
        uint64_t imagesSize;
    };

    struct ImageHeader
    {
        uint16_t kind;
        uint16_t unknown;
        uint32_t headerSize;
        uint64_t payloadSize;
        uint32_t unknown2[3];
        uint32_t architecture;
    };

    template <typename T>
    bool readAt (const std::vector<char>& bytes, uint64_t offset, T& value)
    {
        if (offset > bytes.size() || bytes.size() - offset < sizeof (T))
            return false;
        std::memcpy (&value, bytes.data() + offset, sizeof (T));
        return true;
    }

    bool findSection (const std::vector<char>& bytes, const char* wanted, uint64_t& offset, uint64_t& size, std::string& error)
    {
        Elf64_Ehdr header;
        if (! readAt (bytes, 0, header) || std::memcmp (header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        {
            error = "not a 64-bit ELF file";
            return false;
        }
        Elf64_Shdr names;
        if (! readAt (bytes, header.e_shoff + (uint64_t) header.e_shstrndx * sizeof (Elf64_Shdr), names))
        {
            error = "no section names";
            return false;
        }
        for (uint16_t n = 0; n < header.e_shnum; ++n)
        {
            Elf64_Shdr section;
            if (! readAt (bytes, header.e_shoff + (uint64_t) n * sizeof (Elf64_Shdr), section))
                break;
            const uint64_t nameOffset = names.sh_offset + section.sh_name;
            if (nameOffset >= bytes.size())
                continue;
            const size_t room = bytes.size() - nameOffset;
            if (std::strncmp (bytes.data() + nameOffset, wanted, room) == 0 && section.sh_offset + section.sh_size <= bytes.size())
            {
                offset = section.sh_offset;
                size = section.sh_size;
                return true;
            }
        }
        error = std::string ("no section ") + wanted;
        return false;
    }
}

bool listFatBinaryImages (const std::string& path, std::vector<FatBinaryImage>& images, std::string& error)
{
    std::ifstream file (path, std::ios::binary);
    if (! file)
    {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<char> bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());

    uint64_t position = 0, sectionSize = 0;
    if (! findSection (bytes, ".nv_fatbin", position, sectionSize, error))
        return false;
    const uint64_t sectionEnd = position + sectionSize;

    images.clear();
    // Each object that nvcc compiled adds one container; they follow each other, 8-byte aligned.
    while (position + sizeof (ContainerHeader) <= sectionEnd)
    {
        ContainerHeader container;
        readAt (bytes, position, container);
        if (container.magic != fatBinaryMagic)
        {
            position += 8;
            continue;
        }
        uint64_t image = position + container.headerSize;
        const uint64_t end = image + container.imagesSize;
        if (end > sectionEnd)
        {
            error = "a fat binary runs past its section";
            return false;
        }
        while (image < end)
        {
            ImageHeader header;
            if (! readAt (bytes, image, header) || header.headerSize < sizeof (ImageHeader)
                || (header.kind != imageKindPtx && header.kind != imageKindElf))
            {
                error = "damaged image header";
                return false;
            }
            images.push_back ({ header.kind == imageKindPtx, (int) header.architecture });
            image += header.headerSize + header.payloadSize;
        }
        position = (end + 7) & ~uint64_t { 7 };
    }
    if (images.empty())
        error = "no fat binary in .nv_fatbin";
    return ! images.empty();
}

} // namespace aureline::test
