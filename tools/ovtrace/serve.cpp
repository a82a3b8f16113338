#include "serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "demo.h"
#include "http_api.h"
#include "plant_cycle.h"
#include "sim/Controller.h"
#include "sim/Variables.h"

namespace serve {

namespace {

constexpr const char* kHost = "127.0.0.1";
// A request's line and headers at most; more is answered 431 without a worker.
constexpr size_t kMaxHead = 32 * 1024;

using Clock = std::chrono::steady_clock;

std::vector<httpapi::Symbol> symbols(const std::vector<demo::Symbol>& from) {
  std::vector<httpapi::Symbol> out;
  for (const demo::Symbol& s : from) out.push_back({s.name, s.type, s.description, s.unit});
  return out;
}

// The address and port of a socket's end, as the library's requests carry them.
void endOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  if ((peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size)
            : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size)) != 0)
    return;
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// Best effort, for a client about to be cut: never waits.
void tell(int fd, const char* status) {
  const std::string text = std::string("HTTP/1.1 ") + status +
                           "\r\nConnection: close\r\nContent-Type: application/json; charset=utf-8\r\n"
                           "Content-Length: 2\r\n\r\n{}";
  [[maybe_unused]] const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// How far the next request in a connection's bytes has arrived.
struct Framing {
  enum State { Partial, Complete, Open, TooLarge } state = Partial;
  size_t length = 0;  // of the request, headers and body, when Complete
};

// Where the head ends and how long the body is, from the bytes received so far. A request
// whose body length the head does not tell plainly (chunked, awaiting 100 Continue, several or
// malformed lengths, above the body bound) is Open: its worker reads the rest from the socket,
// within the request's time, and the connection closes after it.
Framing frame(const std::string& bytes, size_t maxBody) {
  // The head ends with an empty line: CRLF after a line's end.
  const size_t blank = bytes.find("\n\r\n");
  if (blank == std::string::npos) return {bytes.size() > kMaxHead ? Framing::TooLarge : Framing::Partial, 0};
  const size_t head = blank + 3;
  if (head > kMaxHead) return {Framing::TooLarge, 0};
  size_t lengths = 0;
  size_t body = 0;
  bool open = false;
  for (size_t at = bytes.find('\n') + 1; at < blank;) {
    const size_t end = bytes.find('\n', at);
    std::string line = bytes.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    if (name == "transfer-encoding" || name == "expect") open = true;
    if (name == "content-length") {
      ++lengths;
      if (value.empty() || value.size() > 9 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        open = true;
      else
        body = std::stoul(value);
    }
  }
  if (open || lengths > 1 || body > maxBody) return {Framing::Open, head};
  if (bytes.size() < head + body) return {Framing::Partial, 0};
  return {Framing::Complete, head + body};
}

// One client connection.
struct Connection {
  int fd = -1;
  std::string peer;  // the client's address
  int peerPort = 0;
  std::string local;
  int localPort = 0;
  std::string bytes;        // received, not yet answered
  Clock::time_point since;  // waiting since (for the choice of whom to cut)
  Clock::time_point deadline;
  int requestsLeft = 0;
  Framing framing;
};

// The library's stream over a connection: the request's bytes as received, then (for an Open
// request) the socket, read and written within the request's and the answer's times.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, const Limits& limits)
      : c_(c), limits_(limits), readUntil_(c.deadline), writeUntil_(Clock::now() + limits.answer) {}

  size_t consumed() const { return consumed_; }

  bool is_readable() const override {
    if (consumed_ < available()) return true;
    return !framed() && wait(POLLIN, readUntil_, limits_.request);
  }
  bool is_writable() const override { return wait(POLLOUT, writeUntil_, limits_.writeStall); }

  ssize_t read(char* ptr, size_t size) override {
    if (consumed_ < available()) {
      const size_t n = std::min(size, available() - consumed_);
      std::memcpy(ptr, c_.bytes.data() + consumed_, n);
      consumed_ += n;
      return static_cast<ssize_t>(n);
    }
    if (framed()) return 0;
    for (;;) {
      if (!wait(POLLIN, readUntil_, limits_.request)) return -1;
      const ssize_t n = recv(c_.fd, ptr, size, MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!wait(POLLOUT, writeUntil_, limits_.writeStall)) return -1;
      const ssize_t n = send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer;
    port = c_.peerPort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local;
    port = c_.localPort;
  }
  socket_t socket() const override { return c_.fd; }

 private:
  bool framed() const { return c_.framing.state == Framing::Complete; }
  size_t available() const { return framed() ? c_.framing.length : c_.bytes.size(); }

  // Waits for the socket to be ready, at most `stall` and never past `until`.
  bool wait(short events, Clock::time_point until, std::chrono::milliseconds stall) const {
    for (;;) {
      const auto left = std::min<Clock::duration>(until - Clock::now(), stall);
      if (left <= Clock::duration::zero()) return false;
      pollfd p{c_.fd, events, 0};
      const int n = poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
      if (n == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  Connection& c_;
  const Limits& limits_;
  Clock::time_point readUntil_;
  Clock::time_point writeUntil_;
  size_t consumed_ = 0;
};

// The library's accept loop hands each connection to process_and_close_socket through its task
// queue; here the queue runs it at once, and it only registers the connection. One thread waits
// on every connection for its next request (poll), cuts those past their time and makes room
// when a client holds too many; the workers answer requests that have arrived in full, with the
// library's request handling, and give the connection back. A worker never waits for a client's
// request, so idle and slow clients cost it nothing.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer(const Limits& limits, size_t maxBody) : limits_(limits), maxBody_(maxBody) {
    rlimit files{};
    size_t allowed = static_cast<size_t>(std::max(1, limits.connections));
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
      // Room for the bound and for the controller's own files, where the hard limit allows.
      const rlim_t wanted = static_cast<rlim_t>(allowed) + 256;
      if (files.rlim_cur < wanted && files.rlim_cur != RLIM_INFINITY) {
        files.rlim_cur = std::min(wanted, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
      }
      if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted)
        allowed = files.rlim_cur > 512 ? static_cast<size_t>(files.rlim_cur) - 256 : files.rlim_cur / 2;
    }
    maxConnections_ = std::max<size_t>(1, allowed);
    new_task_queue = [] { return new AtOnce; };
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    waiter_ = std::thread([this] { waitLoop(); });
    for (int k = 0; k < std::max(1, limits.workers); ++k) workers_.emplace_back([this] { workLoop(); });
  }

  ~GuardedServer() override { shutdown(); }

  // Ends the waiting and the workers (after the answers in progress) and closes every connection.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wakeWaiter();
    work_.notify_all();
    if (waiter_.joinable()) waiter_.join();
    for (std::thread& w : workers_) w.join();
    for (const int fd : wake_)
      if (fd >= 0) close(fd);
  }

 private:
  struct AtOnce : httplib::TaskQueue {
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
  };

  using Owned = std::unique_ptr<Connection>;

  // On the accept thread: the connection goes to the waiting thread.
  bool process_and_close_socket(socket_t sock) override {
    auto c = std::make_unique<Connection>();
    c->fd = sock;
    endOf(sock, true, c->peer, c->peerPort);
    endOf(sock, false, c->local, c->localPort);
    c->since = Clock::now();
    c->deadline = c->since + limits_.idle;
    c->requestsLeft = std::max(1, limits_.requestsPerConnection);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        close(sock);
        return false;
      }
      arrived_.push_back(std::move(c));
    }
    wakeWaiter();
    return true;
  }

  void wakeWaiter() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  }

  // Closes a connection that is no one's any more.
  void drop(Owned& c) {
    close(c->fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--perClient_[c->peer] == 0) perClient_.erase(c->peer);
    --open_;
    c.reset();
  }

  // Takes a new connection into `waiting`, making room by cutting the longest waiting one of
  // the same client, or of all, when a bound is reached; refused when all of them are in work.
  void admit(Owned c, std::list<Owned>& waiting) {
    const auto cut = [&](const std::string* peer) {
      auto oldest = waiting.end();
      for (auto it = waiting.begin(); it != waiting.end(); ++it)
        if ((!peer || (*it)->peer == *peer) && (oldest == waiting.end() || (*it)->since < (*oldest)->since))
          oldest = it;
      if (oldest == waiting.end()) return false;
      drop(*oldest);
      waiting.erase(oldest);
      return true;
    };
    const auto counts = [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = perClient_.find(c->peer);
      return std::make_pair(it == perClient_.end() ? 0 : it->second, open_);
    };
    if (counts().first >= static_cast<size_t>(std::max(1, limits_.connectionsPerClient)) && !cut(&c->peer)) {
      close(c->fd);
      return;
    }
    if (counts().second >= maxConnections_ && !cut(nullptr)) {
      close(c->fd);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++perClient_[c->peer];
      ++open_;
    }
    waiting.push_back(std::move(c));
  }

  // Moves a connection whose request is in (or cannot be waited for) to the workers, or cuts it.
  // True when it left `waiting`.
  bool advance(Owned& c) {
    c->framing = frame(c->bytes, maxBody_);
    if (c->framing.state == Framing::Partial) return false;
    if (c->framing.state == Framing::TooLarge) {
      tell(c->fd, "431 Request Header Fields Too Large");
      drop(c);
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(std::move(c));
    }
    work_.notify_one();
    return true;
  }

  void waitLoop() {
    std::list<Owned> waiting;
    std::vector<pollfd> polled;
    for (;;) {
      std::deque<Owned> arrived, returned;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        arrived.swap(arrived_);
        returned.swap(returned_);
      }
      for (Owned& c : arrived) admit(std::move(c), waiting);
      for (Owned& c : returned) {
        // A request sent behind the last one may be in already.
        if (!advance(c)) waiting.push_back(std::move(c));
      }
      const Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::seconds(1);
      for (auto it = waiting.begin(); it != waiting.end();) {
        if ((*it)->deadline > now) {
          next = std::min(next, (*it)->deadline);
          ++it;
          continue;
        }
        // A request begun and not finished in its time is told so; an idle one just closes.
        if (!(*it)->bytes.empty()) tell((*it)->fd, "408 Request Timeout");
        drop(*it);
        it = waiting.erase(it);
      }
      // polled[k + 1] is the k-th of `waiting`, which stays as it is until the next round.
      polled.assign(1, pollfd{wake_[0], POLLIN, 0});
      for (const Owned& c : waiting) polled.push_back(pollfd{c->fd, POLLIN, 0});
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      if (poll(polled.data(), polled.size(), static_cast<int>(wait.count())) < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (polled[0].revents) {
        char drain[256];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      size_t k = 1;
      for (auto it = waiting.begin(); it != waiting.end(); ++k) {
        if (!polled[k].revents) {
          ++it;
          continue;
        }
        Connection& c = **it;
        char buf[16384];
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          drop(*it);
          it = waiting.erase(it);
          continue;
        }
        if (n > 0) {
          if (c.bytes.empty()) c.deadline = Clock::now() + limits_.request;  // a request begins
          c.bytes.append(buf, static_cast<size_t>(n));
        }
        if (advance(*it))
          it = waiting.erase(it);
        else
          ++it;
      }
    }
    for (Owned& c : waiting) drop(c);
    std::deque<Owned> arrived, returned;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arrived.swap(arrived_);
      returned.swap(returned_);
    }
    for (Owned& c : arrived) close(c->fd);
    for (Owned& c : returned) drop(c);
  }

  void workLoop() {
    for (;;) {
      Owned c;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
        if (ready_.empty()) return;  // stopping, and nothing left to answer
        c = std::move(ready_.front());
        ready_.pop_front();
      }
      answer(c);
    }
  }

  void answer(Owned& c) {
    const bool last = c->requestsLeft <= 1;
    bool closed = false;
    bool ok = false;
    ConnectionStream stream(*c, limits_);
    try {
      ok = process_request(stream, last, closed, nullptr);
    } catch (...) {
      ok = false;
    }
    // Keep-alive only after a request whose end is known: an Open one may have left bytes of
    // its body that no one can tell from the next request.
    const bool framed = c->framing.state == Framing::Complete;
    if (!ok || closed || last || !framed) {
      drop(c);
      return;
    }
    c->bytes.erase(0, c->framing.length);  // also a body the route did not read
    c->framing = {};
    --c->requestsLeft;
    c->since = Clock::now();
    c->deadline = c->since + (c->bytes.empty() ? limits_.idle : limits_.request);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_) returned_.push_back(std::move(c));
    }
    if (c)
      drop(c);
    else
      wakeWaiter();
  }

  const Limits limits_;
  const size_t maxBody_;
  size_t maxConnections_ = 0;
  int wake_[2] = {-1, -1};

  std::mutex mutex_;
  std::condition_variable work_;
  bool stopping_ = false;
  std::deque<Owned> arrived_;   // accepted, not yet seen by the waiting thread
  std::deque<Owned> returned_;  // answered, kept alive
  std::deque<Owned> ready_;     // requests in full, for the workers
  std::map<std::string, size_t> perClient_;
  size_t open_ = 0;

  std::thread waiter_;
  std::vector<std::thread> workers_;
};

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
    settings.hosts = options.hosts;
    settings.commands = plantcycle::commands();
    // The plant's operating cycle, beside the plant's own program in its task class: it keeps
    // the level and the pump moving for as long as the server runs.
    plantcycle::OperatingCycle cycle(ctl.variables());
    settings.variables.push_back({plantcycle::kCycleVariable, "BOOL", "the plant's operating cycle runs"});
    const uint32_t cycleProgram = cycle.ok() ? ctl.addProgram(1, [&cycle] { cycle.step(0.001); }) : 0;
    struct EndCycle {
      sim::Controller& ctl;
      uint32_t program;
      ~EndCycle() {
        if (!program) return;
        ctl.removeProgram(program);
        for (int k = 0; k < 5000 && ctl.programExists(program); ++k) ctl.advance(1000);
      }
    } endCycle{ctl, cycleProgram};
    // Extra variables for a recording of many data points: each a sine of its own phase.
    std::vector<float*> extra;
    for (int k = 1; k <= options.extraPoints; ++k) {
      const std::string name = std::string("Load:p") + (k < 10 ? "0" : "") + std::to_string(k);
      if (float* v = ctl.variables().declareAs<float>(name, sim::Iec::REAL)) {
        extra.push_back(v);
        settings.variables.push_back({name, "REAL", "an extra signal, changing every cycle"});
      }
    }
    uint64_t extraCycles = 0;
    const uint32_t extraProgram = extra.empty() ? 0 : ctl.addProgram(1, [&extra, &extraCycles] {
      const double t = static_cast<double>(++extraCycles) * 0.001;
      for (size_t k = 0; k < extra.size(); ++k) *extra[k] = static_cast<float>(std::sin(6.283185307 * t + k * 0.2));
    });
    EndCycle endExtra{ctl, extraProgram};
    // The live object reads the recording's ring while it records, for the live stream; a module
    // without it leaves the stream to the records object, which has the rows once recorded.
    using Publish = int32_t (*)(uint8_t);
    if (const auto publish = reinterpret_cast<Publish>(ctl.moduleSymbol("OvTraceLivePublish"))) publish(1);
    const std::string token = settings.token;
    httpapi::Api api(ctl, std::move(settings));
    GuardedServer server(options.limits, httpapi::kMaxBody);
    // SO_REUSEADDR alone, for a restart while old connections linger; not the library's
    // SO_REUSEPORT, with which a second server would share the port instead of being refused.
    int listening = -1;
    server.set_socket_options([&listening](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listening = sock;
    });
    api.mount(server);
    if (!options.webDir.empty() && !server.set_mount_point("/", options.webDir))
      return "cannot serve the page from '" + options.webDir + "': not a folder";
    int port = options.port;
    if (port == 0) {
      port = server.bind_to_any_port(kHost);
      if (port < 0) return std::string("cannot listen on ") + kHost + ": " + std::strerror(errno);
    } else if (!server.bind_to_port(kHost, port)) {
      return std::string("cannot listen on ") + kHost + ":" + std::to_string(port) + ": " + std::strerror(errno);
    }
    // The library listens with a queue of 5; a burst of clients would wait for their
    // connection's retry. Listening again sets the queue's length.
    if (listening >= 0) listen(listening, SOMAXCONN);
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
    api.stop();  // the live streams end now, not after their span
    server.stop();
    listener.join();
    server.shutdown();  // the answers in progress end before the interface and the controller
    return {};
  };
  std::ostream discard(nullptr);
  const demo::Result result = demo::run(d, discard);
  return result.ok ? std::string() : result.failure;
}

}  // namespace serve
