/*
 * Runs the demo's controller on the real-time clock and, inside the demo's whileLoaded callback,
 * puts an HTTP server on the loopback address. The port is bound on the calling thread, a second
 * thread then does the listening, and the caller's two callbacks mark the time between ready and
 * stop. The server is stopped and its thread joined before the callback returns, so no request is
 * handled after that.
 */
#include "serve.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <thread>

#include "demo.h"
#include "http_api.h"
#include "sim/Controller.h"

namespace serve {

namespace {

constexpr const char* kHost = "127.0.0.1";

std::vector<httpapi::Symbol> symbols(const std::vector<demo::Symbol>& from) {
  std::vector<httpapi::Symbol> out;
  for (const demo::Symbol& s : from) out.push_back({s.name, s.type, s.description});
  return out;
}

}  // namespace

std::string run(const Options& options, const std::function<void(const Started&)>& onReady,
                const std::function<void()>& waitForStop) {
  demo::Options d;
  d.modulePath = options.modulePath;
  d.driveDriverPath = options.driveDriverPath;
  d.dataFolder = options.dataFolder;
  d.record = false;
  d.frontEnd = false;
  d.printLogbook = false;
  d.realTimeClock = true;
  d.whileLoaded = [&](sim::Controller& ctl) -> std::string {
    httpapi::Settings settings;
    settings.token = options.token.empty() ? httpapi::newToken() : options.token;
    settings.variables = symbols(demo::variables());
    settings.driveParameters = symbols(demo::driveParameters());
    // Copied here because settings is moved into the API next, and onReady still needs the token.
    const std::string token = settings.token;
    httpapi::Api api(ctl, std::move(settings));
    httplib::Server server;
    // SO_REUSEADDR alone, for a restart while old connections linger; not the library's
    // SO_REUSEPORT, with which a second server would share the port instead of being refused.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    api.mount(server);
    if (!options.webDir.empty() && !server.set_mount_point("/", options.webDir))
      return "cannot serve the page from '" + options.webDir + "': not a folder";
    // With port 0 this takes the number the system picked, so onReady reports the real one.
    int port = options.port;
    if (port == 0) {
      port = server.bind_to_any_port(kHost);
      if (port < 0) return std::string("cannot listen on ") + kHost + ": " + std::strerror(errno);
    } else if (!server.bind_to_port(kHost, port)) {
      return std::string("cannot listen on ") + kHost + ":" + std::to_string(port) + ": " + std::strerror(errno);
    }
    // listen_after_bind blocks until the server stops, hence the separate thread. The flag keeps
    // the wait below from spinning forever if listening ends before the server is seen running.
    std::atomic<bool> ended{false};
    std::thread listener([&server, &ended] {
      server.listen_after_bind();
      ended = true;
    });
    while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ended) {
      listener.join();
      return "the server stopped at once";
    }
    onReady({port, token, "http://" + std::string(kHost) + ":" + std::to_string(port) + "/?token=" + token});
    waitForStop();
    // Stop comes before join, since the thread returns only once listening ends. The server is
    // declared after api and so is destroyed before it.
    server.stop();
    listener.join();
    return {};
  };
  // A stream without a buffer drops all that is written to it, which silences the demo's own
  // output.
  std::ostream discard(nullptr);
  const demo::Result result = demo::run(d, discard);
  return result.ok ? std::string() : result.failure;
}

}  // namespace serve
