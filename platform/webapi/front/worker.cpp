// The HTTP worker: its listeners, signals and start-up.
#include "worker.h"

#include <malloc.h>
#include <unistd.h>
#include <netinet/tcp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <memory>

#include "base/fd.h"
#include "connection.h"
#include "key_watch.h"
#include "log_line.h"
#include "router.h"
#include "tls_context.h"
#include "web_folder.h"

namespace webapi::front {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr char kProgram[] = "keywarden-worker";
// Accepts the connections of one listening socket and hands each to a
// Connection, or to a refusal when it is past a cap.
class Acceptor {
 public:
  Acceptor(WorkerState& state, const WorkerListener& listener)
      : state_(state), kind_(listener.kind), acceptor_(*state.io), retry_(*state.io) {
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &size);
    acceptor_.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.fd);
  }

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      OnAccept(ec, std::move(socket));
    });
  }
  void Stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

 private:
  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || state_.stopping) return;
    if (ec) {
      // Out of descriptors or memory: the waiting connections stay in the
      // backlog until some close; try again shortly instead of spinning.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this](beast::error_code wait) {
        if (!wait) Accept();
      });
      return;
    }
    Admit(std::move(socket));
    Accept();
  }

  void Admit(tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    Origin origin;
    origin.peer = remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()
                      ? asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6())
                            .to_string()
                      : remote.address().to_string();
    origin.tls = state_.tls != nullptr;
    origin.listener = kind_;
    const PeerAddress peer = PeerAddress::FromSockaddr(remote.data());
    const bool counted = kind_ == Listener::kPublic && state_.cap != nullptr &&
                         state_.cap->Acquire(peer, state_.slot);
    const int budget = kind_ == Listener::kPublic ? kPublicBudget : state_.admin_budget;
    const bool over_cap = kind_ == Listener::kPublic && state_.cap != nullptr && !counted;
    const bool refused = over_cap || state_.open[static_cast<int>(kind_)] >= budget;
    if (origin.tls) {
      std::make_shared<Connection<TlsStream>>(state_, std::move(socket), origin, peer, counted,
                                              refused)
          ->Start();
    } else {
      std::make_shared<Connection<PlainStream>>(state_, std::move(socket), origin, peer, counted,
                                                refused)
          ->Start();
    }
  }

  WorkerState& state_;
  Listener kind_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
};

// The worker's loop from its first accept to its stop.
class Worker {
 public:
  explicit Worker(const WorkerOptions& options)
      : options_(options), signals_(io_, SIGTERM, SIGHUP, SIGUSR1), stop_timer_(io_) {
    state_.io = &io_;
  }
  // The key's watch lives on the loop: it goes before the loop does.
  ~Worker() { key_.Unlisten(); }

  int Run();

 private:
  bool Load(std::string* error);
  void WaitForSignal();
  void OnSignal(int signo);
  void Stop();
  void FinishWhenQuiet(int ticks_left);

  // In this order: what connections use first, then the loop, then what
  // lives on the loop, so that destruction ends the connections the loop
  // still holds while everything they use is there.
  const WorkerOptions& options_;
  WorkerState state_;
  PluginHost host_;
  KeyWatch key_;
  WebFolder web_;
  AddressCap cap_;
  std::unique_ptr<Router> router_;
  asio::io_context io_{1};
  asio::signal_set signals_;
  asio::steady_timer stop_timer_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
};

bool Worker::Load(std::string* error) {
  if (!host_.Load(options_.plugin_dirs, error) || !key_.Load(options_.admin_key_path, error)) {
    return false;
  }
  host_.SetRequestHooks(options_.request_hooks);
  std::string capture_error;
  if (!KeepStandardOutputCaptured(&capture_error)) {
    WriteLogLine(2, kProgram, "output capture redirects per request: " + capture_error);
  }
  std::string web_error;
  if (!web_.Open(options_.web_dir, &web_error)) WriteLogLine(2, kProgram, web_error);
  if (options_.cap_fd >= 0) {
    if (!cap_.Attach(options_.cap_fd, error)) return false;
    state_.cap = &cap_;
  }
  if (!options_.tls_cert.empty()) {
    state_.tls = MakeTlsContext(options_.tls_cert, options_.tls_key, error);
    if (state_.tls == nullptr) return false;
  }
  if (!state_.access_log.Open(options_.access_log, error)) return false;
  router_ = std::make_unique<Router>(&host_, &key_,
                                     keywarden::authserver::Options{options_.issuer}, &web_);
  state_.router = router_.get();
  state_.slot = options_.slot;
  state_.head_seconds = options_.head_seconds;
  state_.body_seconds = options_.body_seconds;
  state_.admin_budget = options_.admin_budget;
  return true;
}

void Worker::WaitForSignal() {
  signals_.async_wait([this](beast::error_code ec, int signo) {
    if (!ec) OnSignal(signo);
  });
}

void Worker::OnSignal(int signo) {
  if (signo == SIGTERM) return Stop();
  if (signo == SIGHUP && !options_.tls_cert.empty()) {
    std::string error;
    auto fresh = MakeTlsContext(options_.tls_cert, options_.tls_key, &error);
    if (fresh == nullptr) {
      WriteLogLine(2, kProgram, "certificate not reloaded, the old one stays: " + error);
    } else {
      state_.tls = std::move(fresh);
      WriteLogLine(2, kProgram, "certificate reloaded from " + options_.tls_cert);
    }
  }
  if (signo == SIGUSR1) {
    if (!options_.error_log.empty() && !ReopenErrorLog(options_.error_log)) {
      WriteLogLine(2, kProgram, "cannot reopen the error log " + options_.error_log);
    }
    state_.access_log.Reopen();
  }
  WaitForSignal();
}

void Worker::Stop() {
  state_.stopping = true;
  for (auto& acceptor : acceptors_) acceptor->Stop();
  // Copied: closing a connection may end it and take it out of the set.
  std::vector<ConnectionBase*> open(state_.connections.begin(), state_.connections.end());
  for (ConnectionBase* connection : open) {
    if (state_.connections.count(connection) > 0) connection->CloseIfIdle();
  }
  FinishWhenQuiet(kStopSeconds * 20);
}

void Worker::FinishWhenQuiet(int ticks_left) {
  if (state_.connections.empty() || ticks_left <= 0) {
    io_.stop();
    return;
  }
  stop_timer_.expires_after(std::chrono::milliseconds(50));
  stop_timer_.async_wait([this, ticks_left](beast::error_code ec) {
    if (!ec) FinishWhenQuiet(ticks_left - 1);
  });
}

int Worker::Run() {
  std::string error;
  if (!Load(&error)) {
    WriteLogLine(2, kProgram, "cannot start: " + error);
    return kWorkerStartFailed;
  }
  key_.Listen(io_);
  for (const WorkerListener& listener : options_.listeners) {
    acceptors_.push_back(std::make_unique<Acceptor>(state_, listener));
    acceptors_.back()->Accept();
  }
  WaitForSignal();
  if (options_.ready_fd >= 0) {
    keywarden::base::WriteAll(options_.ready_fd, "1");
    close(options_.ready_fd);
  }
  io_.run();
  return 0;
}

}  // namespace

void GiveBackFreedMemory() {
  // Memory the heap may keep free for the next requests.
  constexpr size_t kFreeHeapToKeep = 4 << 20;
  struct mallinfo2 info = mallinfo2();
  if (info.fordblks > kFreeHeapToKeep) malloc_trim(0);
}

int RunHttpWorker(const WorkerOptions& options) {
  // A peer that goes away mid-reply must not end the worker.
  signal(SIGPIPE, SIG_IGN);
  Worker worker(options);
  return worker.Run();
}

}  // namespace webapi::front
