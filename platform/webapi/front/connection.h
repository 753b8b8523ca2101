// One HTTP/1.1 connection of a worker, over TCP or TLS. Boost.Beast parses
// every request head and body; this class only sequences the reads and
// writes and enforces the limits described in worker.h.
//
// States, each moved by the function named:
//   handshake (TLS only)  Start -> OnHandshake
//   reading the head      ReadHead -> OnHead
//   reading the body      ReadBody -> OnBody
//   writing the reply     Write -> OnWrite, then ReadHead (kept alive) or
//   closing               Close (shutdown of sending, then reading what the
//                         peer still sends until it closes or kCloseSeconds)
// A connection past its cap starts in `refused`: after the handshake it is
// written its 503 and closed, without any request being read.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <type_traits>

#include "address_cap.h"
#include "worker.h"
#include "worker_state.h"

namespace webapi::front {

namespace beast = boost::beast;
// The bare socket: the connection keeps its own deadline timer, so the
// per-operation timeouts of beast::tcp_stream would only add to every read
// and write.
using PlainStream = boost::asio::ip::tcp::socket;
using TlsStream = beast::ssl_stream<PlainStream>;

inline constexpr int kWriteSeconds = 60;
inline constexpr int kCloseSeconds = 2;
inline constexpr size_t kMaxHeadBytes = 16 * 1024;

template <class Stream>
class Connection : public ConnectionBase,
                   public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // `counted`: the peer's connection was counted in the per-address cap.
  // `refused`: the connection is past a cap and gets a 503.
  Connection(WorkerState& state, boost::asio::ip::tcp::socket socket, Origin origin,
             PeerAddress peer, bool counted, bool refused)
      : state_(state),
        tls_(kTls ? state.tls : nullptr),
        stream_(MakeStream(tls_, std::move(socket))),
        timer_(*state.io),
        origin_(std::move(origin)),
        peer_(peer),
        counted_(counted),
        refused_(refused) {
    ++state_.open[static_cast<int>(origin_.listener)];
    state_.connections.insert(this);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(state_.head_seconds);
  }
  ~Connection() override {
    state_.connections.erase(this);
    --state_.open[static_cast<int>(origin_.listener)];
    if (counted_ && state_.cap != nullptr) state_.cap->Release(peer_, state_.slot);
  }

  void Start() {
    if constexpr (kTls) {
      Arm(deadline_, false);
      stream_.async_handshake(boost::asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                self->OnHandshake(ec);
                              });
    } else {
      OnHandshake({});
    }
  }

  void CloseIfIdle() override {
    beast::error_code ignored;
    if (idle_ && buffer_.size() == 0) Lowest().close(ignored);
  }

 private:
  static Stream MakeStream(const std::shared_ptr<boost::asio::ssl::context>& tls,
                           boost::asio::ip::tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *tls);
    } else {
      (void)tls;
      return Stream(std::move(socket));
    }
  }

  // Arms the one deadline of the current step. Past it, a read is cancelled
  // (its handler sees timed_out_ and may still answer 408); a write or the
  // closing read ends the connection.
  //
  // The timer is set lazily: a wait already outstanding for an earlier time
  // is kept, and when it fires before the current step's deadline it is
  // simply set again for that deadline. A kept-alive connection's steps
  // (head, reply, next head) each move the deadline later, so a request
  // costs no timer operation at all; only a deadline earlier than the
  // outstanding wait (the head after a long write wait, the close) resets
  // the timer.
  void Arm(std::chrono::steady_clock::time_point when, bool reading) {
    timed_out_ = false;
    step_deadline_ = when;
    step_reading_ = reading;
    if (!waiting_ || when < wait_until_) Wait(when);
  }
  void Wait(std::chrono::steady_clock::time_point until) {
    timer_.expires_at(until);  // cancels an outstanding wait
    wait_until_ = until;
    waiting_ = true;
    timer_.async_wait([weak = this->weak_from_this(), until](beast::error_code ec) {
      auto self = weak.lock();
      // Cancelled: a wait for an earlier time (or none, at the end) replaced it.
      if (ec || !self || self->wait_until_ != until) return;
      self->OnTimer();
    });
  }
  void OnTimer() {
    waiting_ = false;
    if (std::chrono::steady_clock::now() < step_deadline_) return Wait(step_deadline_);
    timed_out_ = true;
    beast::error_code ignored;
    if (step_reading_) {
      Lowest().cancel(ignored);
    } else {
      Lowest().close(ignored);
    }
  }
  void ArmAfter(int seconds, bool reading) {
    Arm(std::chrono::steady_clock::now() + std::chrono::seconds(seconds), reading);
  }

  PlainStream& Lowest() { return beast::get_lowest_layer(stream_); }

  void OnHandshake(beast::error_code ec) {
    if (ec) return;  // plain HTTP or an old TLS version on a TLS port: refused
    if (refused_) {
      SendRefusal(503, "", "too many connections from this address or to this server");
      return;
    }
    ReadHead();
  }

  void ReadHead() {
    if (state_.stopping) return Close();
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    parser_->body_limit(kMaxBodyBytes);
    idle_ = true;
    Arm(deadline_, true);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHead(ec);
                            });
  }

  void OnHead(beast::error_code ec) {
    idle_ = false;
    if (ec == http::error::header_limit) return SendRefusal(431, "", "the request head is too large");
    if (timed_out_) {
      if (!parser_->got_some() && buffer_.size() == 0) return;  // an idle connection ends
      return SendRefusal(408, "", "the request head did not arrive within " +
                                      std::to_string(state_.head_seconds) + " s");
    }
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::operation_aborted || ec == boost::asio::error::connection_reset) {
      return;
    }
    // The start line is parsed before the fields: its path picks the form
    // of a refusal.
    const std::string path(TargetPath(parser_->get().target()));
    // Beast refuses a Content-Length over the body limit as soon as it reads it.
    if (ec == http::error::body_limit ||
        (!ec && parser_->content_length() && *parser_->content_length() > kMaxBodyBytes)) {
      return SendRefusal(413, path, "the body is larger than " + std::to_string(kMaxBodyBytes) +
                                        " bytes");
    }
    if (ec) return SendRefusal(400, path, "the request is not valid HTTP/1.1");
    if (parser_->is_done()) return Handle();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) return SendContinue();
    ReadBody();
  }

  void SendContinue() {
    auto reply = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     parser_->get().version());
    ArmAfter(kWriteSeconds, false);
    http::async_write(stream_, *reply,
                      [self = this->shared_from_this(), reply](beast::error_code ec, size_t) {
                        if (!ec) self->ReadBody();
                      });
  }

  void ReadBody() {
    ArmAfter(state_.body_seconds, true);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       self->OnBody(ec);
                     });
  }

  void OnBody(beast::error_code ec) {
    const std::string path(TargetPath(parser_->get().target()));
    if (ec == http::error::body_limit) {
      return SendRefusal(413, path, "the body is larger than " + std::to_string(kMaxBodyBytes) +
                                        " bytes");
    }
    if (timed_out_) {
      return SendRefusal(408, path, "the body did not arrive within " +
                                        std::to_string(state_.body_seconds) + " s");
    }
    if (ec) return;
    Handle();
  }

  void Handle() {
    Request request = parser_->release();
    std::chrono::steady_clock::time_point not_before;
    Response response = state_.router->Answer(request, origin_, &not_before);
    if (not_before > std::chrono::steady_clock::now()) {
      return Hold(std::move(request), std::move(response), not_before);
    }
    const bool keep = request.keep_alive() && !state_.stopping;
    Write(std::move(response), request, keep);
  }

  // Keeps a reply that is due later (a refused sign-in's floor) on a timer
  // of its own, so the worker serves its other connections meanwhile and
  // the deadline timer stays as the current step left it. Nothing is read
  // from this connection until the reply is sent.
  void Hold(Request request, Response response, std::chrono::steady_clock::time_point when) {
    held_ = std::make_unique<Held>(Held{std::move(request), std::move(response),
                                        boost::asio::steady_timer(*state_.io, when)});
    held_->timer.async_wait([self = this->shared_from_this()](beast::error_code) {
      const std::unique_ptr<Held> held = std::move(self->held_);
      const bool keep = held->request.keep_alive() && !self->state_.stopping;
      self->Write(std::move(held->response), held->request, keep);
    });
  }

  // A refusal of the front itself; the connection closes after it.
  void SendRefusal(int status, const std::string& path, const std::string& detail) {
    // The start line (parsed before the fields) gives the version to answer
    // in; before any request, HTTP/1.1.
    Request request;
    if (parser_) {
      request.version(parser_->get().version());
      request.method_string(parser_->get().method_string());
      request.target(parser_->get().target());
    }
    Write(FrontRefusal(status, path, detail, request.version()), request, false);
  }

  // Sends `response` (to `request`, for the log and HEAD) and then keeps
  // the connection for the next request or closes it.
  void Write(Response response, const Request& request, bool keep) {
    response_ = std::move(response);
    response_.keep_alive(keep);
    if constexpr (kTls) {
      response_.set(http::field::strict_transport_security, "max-age=31536000");
    }
    response_.prepare_payload();
    if (request.method() == http::verb::head) {
      const size_t length = response_.body().size();
      response_.body().clear();
      response_.content_length(length);
    }
    LogAccess(request);
    WriteHead(response_, &head_);
    ArmAfter(kWriteSeconds, false);
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head_),
                                                           boost::asio::buffer(response_.body())};
    boost::asio::async_write(stream_, buffers,
                             [self = this->shared_from_this(), keep](beast::error_code ec, size_t) {
                               self->OnWrite(ec, keep);
                             });
  }

  void OnWrite(beast::error_code ec, bool keep) {
    const bool large = response_.body().size() > kMaxBodyBytes;
    // Swapped out, not assigned: assigning an empty string keeps the old
    // buffer (and an export's megabytes) for as long as the connection.
    std::string().swap(response_.body());
    response_ = {};
    if (large) GiveBackFreedMemory();
    if (ec) return;
    if (!keep) return Close();
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(state_.head_seconds);
    ReadHead();
  }

  void LogAccess(const Request& request) {
    if (!state_.access_log.on()) return;
    AccessEntry entry;
    entry.peer = origin_.peer;
    entry.host = request[http::field::host];
    entry.method = request.method_string();
    entry.target = request.target();
    entry.version = request.version();
    entry.status = response_.result_int();
    entry.bytes = response_.body().size();
    entry.referer = request[http::field::referer];
    entry.user_agent = request[http::field::user_agent];
    entry.when = time(nullptr);
    state_.access_log.Write(entry);
  }

  // Ends sending, then reads (and drops) what the peer still sends until it
  // closes, so that a reply followed by a close is never lost to a reset.
  void Close() {
    ArmAfter(kCloseSeconds, false);
    if constexpr (kTls) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ignored;
      Lowest().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      Drain();
    }
  }

  void Drain() {
    Lowest().async_read_some(boost::asio::buffer(drain_),
                             [self = this->shared_from_this()](beast::error_code ec, size_t) {
                               if (!ec) self->Drain();
                             });
  }

  WorkerState& state_;
  // The TLS context this connection was made with: a reload replaces the
  // worker's, never this one. Null without TLS.
  std::shared_ptr<boost::asio::ssl::context> tls_;
  Stream stream_;
  boost::asio::steady_timer timer_;
  bool timed_out_ = false;  // the current step's deadline has passed
  std::chrono::steady_clock::time_point step_deadline_;  // the current step's
  bool step_reading_ = false;  // the current step reads (else writes or closes)
  bool waiting_ = false;       // a wait is outstanding on timer_, until wait_until_
  std::chrono::steady_clock::time_point wait_until_;
  beast::flat_buffer buffer_;
  std::string head_;  // the status line and fields of the reply being written
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  struct Held {
    Request request;
    Response response;
    boost::asio::steady_timer timer;
  };
  std::unique_ptr<Held> held_;  // a reply due later (Hold)
  Origin origin_;
  PeerAddress peer_;
  bool counted_;
  bool refused_;
  bool idle_ = false;  // waiting for a request head
  std::chrono::steady_clock::time_point deadline_;
  char drain_[4096];
};

}  // namespace webapi::front
