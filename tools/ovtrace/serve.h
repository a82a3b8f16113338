// `ovtrace serve`: the demo's controller in real time with the HTTP/JSON interface of
// http_api.h and the front end's page, bound to 127.0.0.1.
#ifndef OVTRACE_TOOL_SERVE_H
#define OVTRACE_TOOL_SERVE_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace serve {

// What clients may hold of the server. A connection waits for its requests without a worker:
// a worker takes a request only once its headers and body are in, so that slow or idle clients
// cannot take the workers from the others, and each of them is cut after its time.
struct Limits {
  int workers = 8;                             // requests answered at once
  std::chrono::milliseconds idle{5000};        // an open connection without a request
  std::chrono::milliseconds request{10000};    // a request in full, from its first byte
  std::chrono::milliseconds writeStall{5000};  // an answer's write without progress
  std::chrono::milliseconds answer{60000};     // an answer's write in full
  int requestsPerConnection = 100;             // then the connection closes
  int connectionsPerClient = 32;               // per client address; more close its longest waiting one
  int connections = 1024;                      // of all clients (and at most what the descriptors allow)
};

constexpr int kMaxExtraPoints = 32;

struct Options {
  std::string modulePath;
  std::string driveDriverPath;
  std::string dataFolder = "serve-data";  // the device "USER" is <dataFolder>/USER
  std::string webDir;                     // the page's files; "" serves the interface alone
  int port = 8080;                        // 0: any free port
  std::string token;                      // "" makes a random one
  // Host names the server answers for besides 127.0.0.1 and localhost on its port: "name" (on
  // the server's port) or "name:port" (as a proxy or tunnel in front of it names it).
  std::vector<std::string> hosts;
  // REAL variables "Load:p01"... beside the plant's, changing every cycle (0 to kMaxExtraPoints).
  int extraPoints = 0;
  Limits limits;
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
