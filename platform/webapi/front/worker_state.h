// What the connections of one worker share: the event loop, the router, the
// limits' counters and the logs. One per worker process, on its one thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <unordered_set>

#include "access_log.h"
#include "address_cap.h"
#include "router.h"
#include "worker.h"

namespace webapi::front {

class ConnectionBase;

struct WorkerState {
  // The worker's loop. Destroyed before the rest of this state, so that
  // connections it still holds end while what they use is there.
  boost::asio::io_context* io = nullptr;
  Router* router = nullptr;
  AddressCap* cap = nullptr;  // null: no per-address cap
  int slot = 0;
  // The TLS context for new connections; null without TLS. Each connection
  // keeps the one it started with, so a reload never touches open ones.
  std::shared_ptr<boost::asio::ssl::context> tls;
  AccessLog access_log;
  int open[2] = {0, 0};  // open connections, by Listener
  int head_seconds = kHeadSeconds;  // the request head's deadline (WorkerOptions)
  int body_seconds = kBodySeconds;  // the request body's deadline (WorkerOptions)
  int admin_budget = kAdminBudget;  // open admin connections (WorkerOptions)
  bool stopping = false;
  std::unordered_set<ConnectionBase*> connections;  // every open one
};

// The part of a connection that the worker reaches without knowing its
// stream type: to close the idle ones when it stops.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the connection when it waits for a request and has none begun.
  virtual void CloseIfIdle() = 0;
};

}  // namespace webapi::front
