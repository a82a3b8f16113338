// ovtrace: command-line program of the trace recorder.
#include <cstring>
#include <iostream>
#include <string>

#include "demo.h"

namespace {

int usage(std::ostream& out, int code) {
  out << "usage: ovtrace demo [--data DIR] [--module PATH] [--quiet-log]\n"
         "\n"
         "  demo   boot a simulated controller with a small tank plant, record its variables\n"
         "         with the trace recorder's function blocks, read the records back and write\n"
         "         them as CSV files to the file device \"USER\" (DIR/USER, default demo-data/USER)\n";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(std::cerr, 2);
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") return usage(std::cout, 0);
  if (command != "demo") return usage(std::cerr, 2);

  demo::Options options;
  options.modulePath = OVTRACE_MODULE_PATH;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      options.dataFolder = argv[++i];
    } else if (arg == "--module" && i + 1 < argc) {
      options.modulePath = argv[++i];
    } else if (arg == "--quiet-log") {
      options.printLogbook = false;
    } else {
      std::cerr << "ovtrace demo: unknown argument '" << arg << "'\n";
      return usage(std::cerr, 2);
    }
  }
  const demo::Result result = demo::run(options, std::cout);
  return result.ok ? 0 : 1;
}
