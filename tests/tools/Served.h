// `ovtrace serve` run in the test's process on a free port with the module, the drive driver and
// a data folder, stopped when the object goes.
#ifndef OVTRACE_TESTS_TOOLS_SERVED_H
#define OVTRACE_TESTS_TOOLS_SERVED_H

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "serve.h"

class Served {
 public:
  // adjust may change the options before the server starts.
  explicit Served(const std::filesystem::path& data, const std::function<void(serve::Options&)>& adjust = {}) {
    serve::Options options;
    options.modulePath = OVTRACE_MODULE_PATH;
    options.driveDriverPath = OVDRIVE_MODULE_PATH;
    options.dataFolder = data.string();
    options.port = 0;
    if (adjust) adjust(options);
    std::promise<serve::Started> ready;
    std::future<serve::Started> started = ready.get_future();
    std::shared_future<void> stopped = stop_.get_future().share();
    thread_ = std::thread([this, options, &ready, stopped] {
      bool announced = false;
      failure_ = serve::run(
          options,
          [&](const serve::Started& s) {
            announced = true;
            ready.set_value(s);
          },
          [stopped] { stopped.wait(); });
      if (!announced) ready.set_value({});
    });
    started_ = started.get();
  }
  // Stops the server; "" or what went wrong.
  std::string stop() {
    if (thread_.joinable()) {
      stop_.set_value();
      thread_.join();
    }
    return failure_;
  }
  ~Served() { stop(); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  // Port 0 when the server did not start.
  const serve::Started& started() const { return started_; }
  const std::string& failure() const { return failure_; }

 private:
  serve::Started started_;
  std::string failure_;
  std::promise<void> stop_;
  std::thread thread_;
};

#endif
