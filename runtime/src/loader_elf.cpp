// Lists what a module exports, from its ELF dynamic symbol table, so that the loader can enter
// each function in the symbol table.
#include <elf.h>
#include <string.h>

#include <fstream>

#include "kernel.h"

namespace ovrt {
namespace {

template <typename Ehdr, typename Shdr, typename Sym>
bool listFunctions(const std::vector<char>& file, std::vector<std::string>& names, std::string& error) {
  auto fits = [&file](uint64_t offset, uint64_t size) { return offset <= file.size() && size <= file.size() - offset; };
  if (!fits(0, sizeof(Ehdr))) {
    error = "truncated ELF header";
    return false;
  }
  Ehdr eh;
  memcpy(&eh, file.data(), sizeof eh);
  if (eh.e_shentsize != sizeof(Shdr) || !fits(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Shdr))) {
    error = "bad section header table";
    return false;
  }
  auto section = [&](uint32_t i) {
    Shdr sh;
    memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Shdr), sizeof sh);
    return sh;
  };
  for (uint32_t i = 0; i < eh.e_shnum; ++i) {
    const Shdr symtab = section(i);
    if (symtab.sh_type != SHT_DYNSYM) continue;
    if (symtab.sh_link >= eh.e_shnum || symtab.sh_entsize != sizeof(Sym) || !fits(symtab.sh_offset, symtab.sh_size)) {
      error = "bad dynamic symbol table";
      return false;
    }
    const Shdr strtab = section(symtab.sh_link);
    if (!fits(strtab.sh_offset, strtab.sh_size)) {
      error = "bad dynamic string table";
      return false;
    }
    const size_t count = symtab.sh_size / sizeof(Sym);
    for (size_t n = 1; n < count; ++n) {
      Sym sym;
      memcpy(&sym, file.data() + symtab.sh_offset + n * sizeof(Sym), sizeof sym);
      const unsigned bind = sym.st_info >> 4;
      const unsigned type = sym.st_info & 0xF;
      if (bind != STB_GLOBAL || type != STT_FUNC || sym.st_shndx == SHN_UNDEF) continue;
      if (sym.st_name >= strtab.sh_size) continue;
      const char* name = file.data() + strtab.sh_offset + sym.st_name;
      const size_t room = strtab.sh_size - sym.st_name;
      const size_t len = strnlen(name, room);
      if (len == 0 || len == room) continue;
      names.emplace_back(name, len);
    }
  }
  return true;
}

}  // namespace

bool elfExportedFunctions(const std::string& path, std::vector<std::string>& names, std::string& error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::vector<char> file(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(file.data(), static_cast<std::streamsize>(file.size()))) {
    error = "cannot read " + path;
    return false;
  }
  if (file.size() < EI_NIDENT || memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    error = path + " is no ELF file";
    return false;
  }
  if (file[EI_CLASS] == ELFCLASS32) return listFunctions<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file, names, error);
  if (file[EI_CLASS] == ELFCLASS64) return listFunctions<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file, names, error);
  error = path + ": unknown ELF class";
  return false;
}

}  // namespace ovrt
