// `ovtrace serve`: the demo's controller in real time with the HTTP/JSON interface of
// http_api.h and the front end's page, bound to 127.0.0.1.
#ifndef OVTRACE_TOOL_SERVE_H
#define OVTRACE_TOOL_SERVE_H

#include <functional>
#include <string>

namespace serve {

struct Options {
  std::string modulePath;
  std::string driveDriverPath;
  std::string dataFolder = "serve-data";  // the device "USER" is <dataFolder>/USER
  std::string webDir;                     // the page's files; "" serves the interface alone
  int port = 8080;                        // 0: any free port
  std::string token;                      // "" makes a random one
};

struct Started {
  int port = 0;
  std::string token;
  std::string url;  // http://127.0.0.1:PORT/?token=TOKEN
};

// Boots the controller, serves, calls onReady once the server listens and waitForStop after
// that; when waitForStop returns, the server stops and the controller shuts down. Returns "" or
// what went wrong (a data folder, module or port that cannot be used).
std::string run(const Options& options, const std::function<void(const Started&)>& onReady,
                const std::function<void()>& waitForStop);

}  // namespace serve

#endif
