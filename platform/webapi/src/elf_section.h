// Finding a named section of a loaded shared library in its loaded image.
#pragma once

#include <cstddef>
#include <string>

namespace webapi {

// Looks up the allocated section `name` in the ELF file at `path` (64-bit,
// this machine's byte order) and gives where it lies in the image that the
// dynamic loader mapped at `load_bias` (the link map's l_addr). False, with
// `*error` set, when the file cannot be read or is not such an ELF file;
// true with `*size` 0 when the file has no such allocated section.
bool FindLoadedSection(const std::string& path, const char* load_bias, const std::string& name,
                       const void** start, size_t* size, std::string* error);

}  // namespace webapi
