// Minimal ELF files for tests: what the file typing reads (the header and program headers),
// nothing more.
#pragma once

#include <elf.h>

#include <cstring>
#include <string>

namespace testsupport {

// A 64-bit little-endian ELF file of `type` with two program headers, the second a PT_INTERP
// when `interp` (a position-independent executable) and a PT_NOTE otherwise.
inline std::string elf_file(uint16_t type, bool interp = false) {
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = type;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof eh;
  eh.e_phoff = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 2;
  Elf64_Phdr ph[2]{};
  ph[0].p_type = PT_LOAD;
  ph[1].p_type = interp ? PT_INTERP : PT_NOTE;
  std::string bytes(reinterpret_cast<const char*>(&eh), sizeof eh);
  bytes.append(reinterpret_cast<const char*>(ph), sizeof ph);
  return bytes;
}

}  // namespace testsupport
