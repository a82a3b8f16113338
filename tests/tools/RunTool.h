// Runs the `ovtrace` program as a user does, in a folder of the test's, and catches what it says.
#ifndef OVTRACE_TESTS_TOOLS_RUNTOOL_H
#define OVTRACE_TESTS_TOOLS_RUNTOOL_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct Outcome {
  int code = -1;  // the exit code; -1 when the program did not exit by itself
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program with args in folder cwd, stdout and stderr caught in stdout.txt and
// stderr.txt there.
inline Outcome runTool(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  const std::filesystem::path outFile = cwd / "stdout.txt";
  const std::filesystem::path errFile = cwd / "stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(OVTRACE_TOOL)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    execv(OVTRACE_TOOL, argv.data());
    _exit(127);
  }
  Outcome o;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.code = WEXITSTATUS(status);
  o.out = slurp(outFile);
  o.err = slurp(errFile);
  return o;
}

#endif
