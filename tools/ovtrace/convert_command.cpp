// The command `ovtrace convert`: its options and the demo controller's symbol table.
#include <getopt.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "convert.h"
#include "demo.h"

namespace convert {

namespace fs = std::filesystem;
using recording::Block;
using recording::Recording;

recording::Symbols demoSymbols() {
  recording::Symbols out;
  for (const demo::Symbol& s : demo::variables()) out[s.name] = {s.type, s.unit, s.description};
  for (const demo::Symbol& s : demo::driveParameters()) out[s.name] = {s.type, s.unit, s.description};
  return out;
}

// ---- The command ----

const char kUsage[] =
    "usage: ovtrace convert [--to hdf5|csv-merged] [-o FILE] [--symbols FILE|demo] [--units-row]\n"
    "                       [--separator C] SOURCE...|http://127.0.0.1:PORT\n";

const char kHelp[] =
    "\n"
    "Reads a recording as the library leaves it and writes it as one HDF5 file (default) or as\n"
    "one CSV file with all blocks on one time axis. SOURCE is an export archive (N.tar.gz), a\n"
    "Save-CSV index file (N.csv) with its data files, or data files (N_001.csv ...; consecutive\n"
    "files with the same header, as a continuous recording rotates them, are one block), or\n"
    "the address of a running `ovtrace serve` (http://127.0.0.1:PORT): its records object's\n"
    "last recording, with the server's symbol table unless --symbols is given.\n"
    "The index's data files are found under the names it gives (relative to its folder) or\n"
    "beside it; in an archive under those names or by their file names.\n"
    "\n"
    "Every row's time is exact: the 32-bit counter SiosTimeUsec unwrapped to 64 bits, anchored\n"
    "at the first EpochTimestamp read as integer microseconds, and checked against it. The\n"
    "values keep the IEC type that the symbol table names (REAL as 32-bit float, LINT as 64-bit\n"
    "integer, ...); without a symbol table a column is a 64-bit integer when every field is one,\n"
    "else a 64-bit float. Units and descriptions come from the symbol table alone.\n"
    "\n"
    "Options:\n"
    "  --to FORMAT         hdf5 (default) or csv-merged\n"
    "  -o, --output FILE   the file to write (default: the recording's name beside SOURCE,\n"
    "                      with .h5, or _merged.csv); written under a temporary name and renamed\n"
    "                      when complete, so an existing file of that name is replaced only by a\n"
    "                      whole new one, and stays as it was when the conversion fails\n"
    "  --symbols FILE      a symbol table: the JSON of `ovtrace serve`'s /api/symbols, or 'demo'\n"
    "                      for the demo controller's (types, units, descriptions)\n"
    "  --units-row         (csv-merged) a second header line with the units\n"
    "  --separator C       (csv-merged) the column separator: ',' (default), ';', tab\n"
    "  -h, --help          show this help and exit\n"
    "\n"
    "Exit status: 0 when the file was written, 1 when the recording cannot be read (a damaged\n"
    "archive, a missing data file: stderr names it) or the file cannot be written, 2 on a usage\n"
    "error.\n";

namespace {

enum : int { OptTo = 256, OptOutput, OptSymbols, OptUnitsRow, OptSeparator, OptHelp };

const option kOptions[] = {
    {"to", required_argument, nullptr, OptTo},
    {"output", required_argument, nullptr, OptOutput},
    {"symbols", required_argument, nullptr, OptSymbols},
    {"units-row", no_argument, nullptr, OptUnitsRow},
    {"separator", required_argument, nullptr, OptSeparator},
    {"help", no_argument, nullptr, OptHelp},
    {nullptr, 0, nullptr, 0},
};

int usage(const std::string& what) {
  std::cerr << "ovtrace: " << what << "\n" << kUsage << "Try 'ovtrace convert --help' for more information.\n";
  return 2;
}

std::string defaultOutput(const std::string& source, const std::string& name, bool hdf5) {
  // A server's recording goes to the working folder.
  const fs::path folder = source.rfind("http://", 0) == 0 ? fs::path() : fs::path(source).parent_path();
  return (folder / (name + (hdf5 ? ".h5" : "_merged.csv"))).string();
}

}  // namespace

int runCommand(int argc, char** argv) {
  std::string to = "hdf5", output, symbolsFile;
  MergedOptions merged;
  bool help = false;
  optind = 0;
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, ":ho:", kOptions, nullptr);
    if (code == -1) break;
    switch (code) {
      case OptTo:
        to = optarg;
        break;
      case 'o':
      case OptOutput:
        output = optarg;
        break;
      case OptSymbols:
        symbolsFile = optarg;
        break;
      case OptUnitsRow:
        merged.unitsRow = true;
        break;
      case OptSeparator: {
        const std::string s = optarg;
        if (s == "tab" || s == "\t")
          merged.separator = '\t';
        else if (s == "," || s == ";")
          merged.separator = s[0];
        else
          return usage("invalid separator '" + s + "' (use ',', ';' or tab)");
        break;
      }
      case 'h':
      case OptHelp:
        help = true;
        break;
      case ':':
        return usage(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        return usage(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  if (help) {
    std::cout << kUsage << kHelp;
    return 0;
  }
  if (to != "hdf5" && to != "csv-merged") return usage("unknown format '" + to + "' (use hdf5 or csv-merged)");
  if (optind >= argc) return usage("missing SOURCE (an export archive, an index file or data files)");
  const std::vector<std::string> sources(argv + optind, argv + argc);
  std::string error;
  recording::Symbols symbols;
  if (symbolsFile == "demo") {
    symbols = demoSymbols();
  } else if (!symbolsFile.empty()) {
    symbols = recording::readSymbols(symbolsFile, error);
    if (!error.empty()) {
      std::cerr << "ovtrace: " << error << "\n";
      return 1;
    }
  }
  const bool hdf5 = to == "hdf5";
  if (hdf5 && !haveHdf5()) {
    std::cerr << "ovtrace: " << writeHdf5({}, "") << "\n";
    return 1;
  }
  Recording rec;
  if (!recording::read(sources, symbols, rec, error)) {
    std::cerr << "ovtrace: " << error << "\n";
    return 1;
  }
  for (const std::string& w : rec.warnings) std::cerr << "ovtrace: warning: " << w << "\n";
  if (output.empty()) output = defaultOutput(sources[0], rec.name, hdf5);
  std::error_code ec;
  if (fs::is_directory(output, ec)) {
    std::cerr << "ovtrace: cannot write '" << output << "': it is a folder (-o names the file to write)\n";
    return 1;
  }
  // The output must not replace a file the recording was read from (the index, an archive or a
  // data file): the recording would be lost for a copy of it.
  std::vector<std::string> read = sources;
  for (const Block& b : rec.blocks)
    for (size_t at = 0; at <= b.file.size();) {
      const size_t comma = std::min(b.file.find(", ", at), b.file.size());
      read.push_back(b.file.substr(at, comma - at));
      at = comma + 2;
    }
  for (const std::string& file : read)
    if (fs::equivalent(output, file, ec)) {
      std::cerr << "ovtrace: cannot write '" << output << "': it is a file of the recording (" << file
                << "), which the output would replace\n";
      return 1;
    }
  error = hdf5 ? writeHdf5(rec, output) : writeMergedCsv(rec, output, merged);
  if (!error.empty()) {
    std::cerr << "ovtrace: " << error << "\n";
    return 1;
  }
  size_t rows = 0;
  for (const Block& b : rec.blocks) rows += b.time.size();
  std::cout << "ovtrace convert: " << output << " (" << rec.blocks.size() << " blocks, " << rows << " rows";
  if (rec.triggerUs) std::cout << ", trigger at " << isoTime(*rec.triggerUs);
  std::cout << ")\n";
  return 0;
}

}  // namespace convert
