/*
 * Finds where a named section of a shared library lies in memory by reading the section headers
 * from the library's file. The headers and the name table are read into memory first, then
 * searched by name, and the section's address is added to the load bias. The file serves only for
 * the lookup; the section's contents are not read here.
 */
#include "elf_section.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace webapi {
namespace {

// Reads exactly `size` bytes at `offset`; false on a short read or error.
bool ReadAt(int fd, void* out, size_t size, off_t offset) {
  char* to = static_cast<char*>(out);
  // pread may return fewer bytes than asked, so the loop goes on from where it stopped; 0 means
  // the file ended early.
  while (size > 0) {
    ssize_t n = pread(fd, to, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

bool FindLoadedSection(const std::string& path, const char* load_bias, const std::string& name,
                       const void** start, size_t* size, std::string* error) {
  *start = nullptr;
  *size = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Closes fd, so it may be used only until the close that follows the reads.
  auto fail = [&](const std::string& why) {
    close(fd);
    *error = path + ": " + why;
    return false;
  };
  Elf64_Ehdr header{};
  // The entry size must equal Elf64_Shdr because the table is read straight into an array of that
  // type, and e_shstrndx must be in range because it indexes that array.
  if (!ReadAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum) {
    return fail("not a 64-bit ELF file with section headers");
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr),
              static_cast<off_t>(header.e_shoff))) {
    return fail("cannot read the section headers");
  }
  const Elf64_Shdr& names_header = sections[header.e_shstrndx];
  std::vector<char> names(names_header.sh_size + 1, '\0');  // NUL-terminated even if cut
  if (!ReadAt(fd, names.data(), names_header.sh_size, static_cast<off_t>(names_header.sh_offset))) {
    return fail("cannot read the section names");
  }
  close(fd);
  for (const Elf64_Shdr& section : sections) {
    // A name offset outside the table would index past names. Sections without SHF_ALLOC, such as
    // debug data, are not part of the loaded image, so their address means nothing there.
    if (section.sh_name >= names_header.sh_size || (section.sh_flags & SHF_ALLOC) == 0) continue;
    // On a match the address is bias plus sh_addr: 0x7f0000000000 and 0x4000 give 0x7f0000004000.
    if (name != &names[section.sh_name]) continue;
    *start = load_bias + section.sh_addr;
    *size = section.sh_size;
    return true;
  }
  return true;
}

}  // namespace webapi
