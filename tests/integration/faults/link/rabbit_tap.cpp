/*
 * Keeps a background thread consuming from a RabbitMQ broker and collects message bodies for the
 * test to read. The thread repeats sessions until the destructor sets the stop flag; each session
 * connects, declares its queue and consumes until an error or the stop. Bodies are shared with the
 * caller under a mutex, and the flags are atomic.
 */
#include "rabbit_tap.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <chrono>

#include "integration/frame/child.h"

namespace faults {

// The thread starts in the body, once the other members exist. The queue name reads the member
// exchange_, as the parameter has been moved from: "data" gives "data.tap".
RabbitTap::RabbitTap(int port, std::string exchange, std::string bindingKey)
    : port_(port), exchange_(std::move(exchange)), bindingKey_(std::move(bindingKey)), queue_(exchange_ + ".tap") {
  thread_ = std::thread([this] { run(); });
}

RabbitTap::~RabbitTap() {
  stop_ = true;
  thread_.join();
}

// ready_ is never reset, so this reports the first successful setup, not that a connection is up
// now.
bool RabbitTap::WaitReady() {
  return frametest::WaitUntil([this] { return ready_.load(); }, std::chrono::seconds(60));
}

std::vector<std::string> RabbitTap::Bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

void RabbitTap::run() {
  while (!stop_) {
    session();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// One connection's life; returns when it fails or the tap stops.
bool RabbitTap::session() {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  timeval connectLimit{2, 0};
  bool ok =
      sock && amqp_socket_open_noblock(sock, "127.0.0.1", port_, &connectLimit) == AMQP_STATUS_OK &&
      amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type == AMQP_RESPONSE_NORMAL;
  if (ok) {
    amqp_channel_open(conn, 1);
    // Declared anew in each session; with unchanged arguments this leaves an existing exchange or
    // queue as it is.
    amqp_exchange_declare(conn, 1, amqp_cstring_bytes(exchange_.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue_.c_str()), 0, 1, 0, 0, amqp_empty_table);
    amqp_queue_bind(conn, 1, amqp_cstring_bytes(queue_.c_str()), amqp_cstring_bytes(exchange_.c_str()),
                    amqp_cstring_bytes(bindingKey_.c_str()), amqp_empty_table);
    // Consumes without acknowledgements, so the loop below never has to send any.
    amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue_.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    ok = amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
  }
  if (ok) ready_ = true;
  while (ok && !stop_) {
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t env;
    // Bounds each wait to 200 ms so that stop_ is noticed on a quiet queue; such a timeout is not
    // an error.
    timeval wait{0, 200000};
    amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &wait, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      std::lock_guard lock(mu_);
      bodies_.emplace_back(static_cast<const char*>(env.message.body.bytes), env.message.body.len);
      amqp_destroy_envelope(&env);
    } else if (!(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT)) {
      ok = false;
    }
  }
  amqp_destroy_connection(conn);
  return ok;
}

}  // namespace faults
