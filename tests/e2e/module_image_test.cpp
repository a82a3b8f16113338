// The module file itself: it builds its static objects when the loader calls its constructor
// entry, never in load-time initialisers, and it exports neither allocation functions nor
// operators new and delete, which would take over the host's.
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Symbol {
  std::string name;
  bool defined;
  bool global;
};

// Symbols of the section of type kind (SHT_SYMTAB or SHT_DYNSYM) of a 32-bit ELF image.
std::vector<Symbol> ReadSymbols(const std::vector<char>& image, uint32_t kind) {
  std::vector<Symbol> symbols;
  if (image.size() < sizeof(Elf32_Ehdr)) return symbols;
  const auto* header = reinterpret_cast<const Elf32_Ehdr*>(image.data());
  if (header->e_ident[EI_CLASS] != ELFCLASS32 || header->e_shoff + header->e_shnum * sizeof(Elf32_Shdr) > image.size())
    return symbols;
  const auto* sections = reinterpret_cast<const Elf32_Shdr*>(image.data() + header->e_shoff);
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != kind) continue;
    const Elf32_Shdr& strings = sections[sections[i].sh_link];
    const auto* entries = reinterpret_cast<const Elf32_Sym*>(image.data() + sections[i].sh_offset);
    for (size_t n = 0; n < sections[i].sh_size / sizeof(Elf32_Sym); ++n) {
      const char* name = image.data() + strings.sh_offset + entries[n].st_name;
      const unsigned binding = ELF32_ST_BIND(entries[n].st_info);
      symbols.push_back({name, entries[n].st_shndx != SHN_UNDEF, binding == STB_GLOBAL || binding == STB_WEAK});
    }
  }
  return symbols;
}

std::vector<char> ReadModule() {
  std::ifstream file(OVTRACE_MODULE_PATH, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(ModuleImage, HasNoLoadTimeInitialisers) {
  const std::vector<Symbol> symbols = ReadSymbols(ReadModule(), SHT_SYMTAB);
  ASSERT_FALSE(symbols.empty()) << "the module keeps its symbol table";
  for (const Symbol& s : symbols) {
    EXPECT_NE(s.name.rfind("_GLOBAL__sub_I", 0), 0u) << s.name << ": a dynamic initialiser";
  }
}

// A function-local static is built on first use and its destructor registered with the host's
// exit handlers, which would run module code after the module has been unloaded.
TEST(ModuleImage, RegistersNothingWithTheHostsExitHandlers) {
  const std::vector<Symbol> symbols = ReadSymbols(ReadModule(), SHT_DYNSYM);
  ASSERT_FALSE(symbols.empty());
  for (const Symbol& s : symbols) {
    if (s.defined) continue;
    EXPECT_TRUE(s.name.rfind("__cxa_atexit", 0) != 0 && s.name.rfind("atexit", 0) != 0 &&
                s.name.rfind("__cxa_thread_atexit", 0) != 0 && s.name.rfind("__cxa_guard_", 0) != 0)
        << s.name;
  }
}

TEST(ModuleImage, ExportsNoAllocationFunctions) {
  const std::vector<Symbol> symbols = ReadSymbols(ReadModule(), SHT_DYNSYM);
  ASSERT_FALSE(symbols.empty());
  bool ctorExported = false;
  for (const Symbol& s : symbols) {
    if (!s.defined || !s.global) continue;
    ctorExported = ctorExported || s.name == "module_ctor";
    EXPECT_FALSE(s.name == "malloc" || s.name == "free" || s.name == "calloc" || s.name == "realloc") << s.name;
    EXPECT_FALSE(s.name.rfind("_Znw", 0) == 0 || s.name.rfind("_Zna", 0) == 0 || s.name.rfind("_Zdl", 0) == 0 ||
                 s.name.rfind("_Zda", 0) == 0)
        << s.name;
  }
  EXPECT_TRUE(ctorExported);
}

}  // namespace
