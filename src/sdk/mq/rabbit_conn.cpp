/*
 * Lets publishers, consumers and a reader thread take turns on one AMQP connection. Dial connects,
 * logs in and starts the pump last; from then on mu_ guards state_, open_, sinks_ and the dead
 * flag, and the private helpers other than pump expect their caller to hold it. Publish uses a
 * channel per message, while Consume keeps one and files a sink under its number, through which
 * the pump hands over deliveries. Fatal errors from operations and pump alike end in markDead; a
 * dead connection is not revived, it takes a new Dial.
 */
#include "sdk/mq/rabbit_conn.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <poll.h>

#include <chrono>
#include <filesystem>

#include "sdk/mq/tls_files.h"

namespace mq {
namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr int kDialTimeoutSeconds = 30;
// Upper bound of a pump pause; also how often a due heartbeat gets sent.
constexpr int kPumpPollMillis = 200;

// Borrows the string's memory without copying, so the string must outlive the library call that
// gets the result.
amqp_bytes_t bytesOf(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string textOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The library does not fall back to the system's trusted CAs by itself.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// The socket belongs to `state` from its creation, so the error returns below need not free it;
// destroying the connection does. A configured CaFile wins over the system bundle, which is used
// only if it exists.
core::Result<amqp_socket_t*> tlsSocket(amqp_connection_state_t state, const TlsConfig& tls) {
  if (auto err = checkTlsFiles(tls)) return err;
  amqp_socket_t* socket = amqp_ssl_socket_new(state);
  if (!socket) return core::New("creating TLS socket");
  std::string ca = tls.CaFile;
  if (ca.empty() && std::filesystem::exists(kSystemCaBundle)) ca = kSystemCaBundle;
  if (!ca.empty()) {
    if (int rc = amqp_ssl_socket_set_cacert(socket, ca.c_str()); rc != AMQP_STATUS_OK) {
      return core::New(fmt::format("TLS caFile {}: {}", ca, amqp_error_string2(rc)));
    }
  }
  if (!tls.CertFile.empty()) {
    int rc = amqp_ssl_socket_set_key(socket, tls.CertFile.c_str(), tls.KeyFile.c_str());
    if (rc != AMQP_STATUS_OK) {
      return core::New(
          fmt::format("TLS certFile {} / keyFile {}: {}", tls.CertFile, tls.KeyFile, amqp_error_string2(rc)));
    }
  }
  amqp_ssl_socket_set_verify_peer(socket, tls.InsecureSkipVerify ? 0 : 1);
  amqp_ssl_socket_set_verify_hostname(socket, tls.InsecureSkipVerify ? 0 : 1);
  return socket;
}

// Code 404 with text "NOT_FOUND" gives: Exception (404) Reason: "NOT_FOUND".
std::string serverText(uint16_t code, amqp_bytes_t text) {
  return fmt::format("Exception ({}) Reason: \"{}\"", code, textOf(text));
}

}  // namespace

// Each early return drops `c`, whose destructor frees the library state; the pump does not run
// yet, so no lock is needed here.
core::Result<std::unique_ptr<RabbitConn>> RabbitConn::Dial(const RabbitConfig& cfg, DeathHook onDeath) {
  std::unique_ptr<RabbitConn> c(new RabbitConn());
  c->state_ = amqp_new_connection();
  if (!c->state_) return core::New("out of memory");
  amqp_socket_t* socket = nullptr;
  if (cfg.TLS.Enable) {
    auto s = tlsSocket(c->state_, cfg.TLS);
    if (!s) return s.error();
    socket = *s;
  } else {
    socket = amqp_tcp_socket_new(c->state_);
    if (!socket) return core::New("creating TCP socket");
  }
  timeval tv{kDialTimeoutSeconds, 0};
  int rc = amqp_socket_open_noblock(socket, cfg.Host.c_str(), static_cast<int>(cfg.Port), &tv);
  if (rc != AMQP_STATUS_OK) {
    return core::New(
        fmt::format("dial {} {}:{}: {}", cfg.TLS.Enable ? "tls" : "tcp", cfg.Host, cfg.Port, amqp_error_string2(rc)));
  }
  std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
  amqp_rpc_reply_t r = amqp_login(c->state_, vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                                  cfg.Username.c_str(), cfg.Password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return c->replyError(r);
  c->fd_ = amqp_get_sockfd(c->state_);
  // A limit of 0 means the broker sets none; then, as with 65535, the default of 2047 stays.
  int max = amqp_get_channel_max(c->state_);
  if (max > 0 && max < 65535) c->channelMax_ = static_cast<uint16_t>(max);
  c->onDeath_ = std::move(onDeath);  // only now: a failed dial is no death
  // The raw pointer stays valid: the object does not move when its unique_ptr does, and both Close
  // and the destructor join the thread before the object goes.
  c->pump_ = std::thread([p = c.get()] { p->pump(); });
  return c;
}

// The pump must be gone before state_ is destroyed, as it reads from it. Sinks still registered
// are not told of the end here; Close does that.
RabbitConn::~RabbitConn() {
  stop_ = true;
  if (pump_.joinable()) pump_.join();
  if (state_) amqp_destroy_connection(state_);
}

core::Error RabbitConn::checkAlive() const {
  if (dead_) return core::New(fmt::format("connection closed: {}", deadReason_));
  return {};
}

// Turns a library reply into an error and marks the connection dead when the reply means it is
// lost. A refusal that closes just a channel leaves the connection alive.
core::Error RabbitConn::replyError(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return {};
    case AMQP_RESPONSE_NONE: return core::New("missing RPC reply type");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      std::string text = amqp_error_string2(r.library_error);
      // A timeout only says that no answer came in time, so the connection stays in use.
      if (r.library_error != AMQP_STATUS_TIMEOUT) markDead(text);
      return core::New(text);
    }
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        std::string text = serverText(m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        markDead(text);
        return core::New(text);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        // The reply does not carry the channel number, so the close-ok is left to callers that
        // know it: closeChannel and the fail step of Consume.
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return core::New(serverText(m->reply_code, m->reply_text));
      }
      return core::New(fmt::format("unexpected server method 0x{:08x}", r.reply.id));
  }
  return core::New("unknown RPC reply type");
}

// Numbers held by consumers are skipped, and a number enters open_ only once the broker has
// confirmed the channel. After channelMax_ tries every number has been seen in use.
core::Result<uint16_t> RabbitConn::openChannel() {
  if (auto err = checkAlive()) return err;
  // Fresh numbers in turn: a late reply for a closed channel cannot be taken
  // for the reply of a new one.
  for (int tries = 0; tries < channelMax_; ++tries) {
    uint16_t ch = nextChannel_;
    // With a maximum of 2047, channel 2047 is followed by 1; 0 is reserved for the connection
    // itself.
    nextChannel_ = nextChannel_ >= channelMax_ ? 1 : nextChannel_ + 1;
    if (open_.count(ch)) continue;
    amqp_channel_open(state_, ch);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(state_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return replyError(r);
    open_.insert(ch);
    return ch;
  }
  return core::New("no free channel");
}

// Forgets the number first, so it is free again whatever the broker answers. On a dead connection
// nothing is sent and no error returned, which leaves the caller's own error as the one reported.
core::Error RabbitConn::closeChannel(uint16_t ch) {
  open_.erase(ch);
  if (dead_) return {};
  amqp_rpc_reply_t r = amqp_channel_close(state_, ch, AMQP_REPLY_SUCCESS);
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    // The broker had closed the channel already: finish its close and report why.
    amqp_channel_close_ok_t ok{};
    amqp_send_method(state_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  }
  return replyError(r);
}

// The broker does not answer a publish. A missing exchange shows only as a channel close, which
// closeChannel meets while waiting for its own reply; that is why its error counts as the result
// here.
core::Error RabbitConn::Publish(const std::string& exchange, const std::string& routingKey, const core::Bytes& body) {
  std::lock_guard lock(mu_);
  auto ch = openChannel();
  if (!ch) return ch.error();
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = AMQP_DELIVERY_NONPERSISTENT;
  amqp_bytes_t payload{body.size(), const_cast<uint8_t*>(body.data())};
  int rc = amqp_basic_publish(state_, *ch, bytesOf(exchange), bytesOf(routingKey), 0, 0, &props, payload);
  core::Error pubErr;
  if (rc != AMQP_STATUS_OK) {
    pubErr = core::New(amqp_error_string2(rc));
    // These two codes mean the library refused the arguments; any other failure leaves the stream
    // in doubt and ends the connection.
    if (rc != AMQP_STATUS_TABLE_TOO_BIG && rc != AMQP_STATUS_INVALID_PARAMETER) markDead(pubErr.Message());
  }
  core::Error closeErr = closeChannel(*ch);
  return pubErr ? pubErr : closeErr;
}

// Each step waits for its reply before the next, since a refusal closes the channel. When this
// fails the sink is never called, not even with std::nullopt, so the caller must end its own
// receiver.
core::Result<uint16_t> RabbitConn::Consume(const ConsumeTarget& target, DeliverySink sink) {
  std::lock_guard lock(mu_);
  auto ch = openChannel();
  if (!ch) return ch.error();
  auto fail = [&](const amqp_rpc_reply_t& r) -> core::Error {
    core::Error err = replyError(r);
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      // The broker closed the channel with its refusal: acknowledge, do not close again.
      amqp_channel_close_ok_t ok{};
      amqp_send_method(state_, *ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      open_.erase(*ch);
    } else {
      closeChannel(*ch);
    }
    return err;
  };
  amqp_queue_declare(state_, *ch, bytesOf(target.queue), 0, /*durable*/ 1, /*exclusive*/ 0, /*auto_delete*/ 1,
                     amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(state_); r.reply_type != AMQP_RESPONSE_NORMAL) return fail(r);
  amqp_exchange_declare(state_, *ch, bytesOf(target.exchange), amqp_cstring_bytes("topic"), 0, /*durable*/ 1,
                        /*auto_delete*/ 0, /*internal*/ 0, amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(state_); r.reply_type != AMQP_RESPONSE_NORMAL) return fail(r);
  amqp_queue_bind(state_, *ch, bytesOf(target.queue), bytesOf(target.exchange), bytesOf(target.routingKey),
                  amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(state_); r.reply_type != AMQP_RESPONSE_NORMAL) return fail(r);
  amqp_basic_qos(state_, *ch, 0, 1, 0);
  if (auto r = amqp_get_rpc_reply(state_); r.reply_type != AMQP_RESPONSE_NORMAL) return fail(r);
  sinks_[*ch] = std::move(sink);
  amqp_basic_consume(state_, *ch, bytesOf(target.queue), bytesOf(target.routingKey), 0, /*no_ack*/ 1, /*exclusive*/ 0,
                     amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(state_); r.reply_type != AMQP_RESPONSE_NORMAL) {
    // Removed before fail runs, because fail may reach markDead, which calls every sink still
    // registered.
    sinks_.erase(*ch);
    return fail(r);
  }
  return *ch;
}

core::Error RabbitConn::Cancel(uint16_t channel, const std::string& tag) {
  std::lock_guard lock(mu_);
  if (auto err = checkAlive()) return err;
  amqp_basic_cancel_t req{};
  req.consumer_tag = bytesOf(tag);
  req.nowait = 1;
  int rc = amqp_send_method(state_, channel, AMQP_BASIC_CANCEL_METHOD, &req);
  core::Error err;
  if (rc != AMQP_STATUS_OK) err = core::New(amqp_error_string2(rc));
  // Ends the sink even if the cancel could not be sent. The channel is closed after that only if
  // still open, as the broker may have closed it earlier.
  endChannel(channel);
  if (open_.count(channel)) {
    core::Error closeErr = closeChannel(channel);
    if (!err) err = closeErr;
  }
  return err;
}

// Joins the pump before locking: the pump needs mu_ to finish, so the other order would deadlock.
// For the same reason a sink, which runs on the pump thread, must not call this. A second call
// finds the connection dead and returns no error.
core::Error RabbitConn::Close() {
  stop_ = true;
  if (pump_.joinable()) pump_.join();
  std::lock_guard lock(mu_);
  for (auto it = sinks_.begin(); it != sinks_.end(); it = sinks_.erase(it)) it->second(std::nullopt);
  if (dead_) return {};
  amqp_rpc_reply_t r = amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  core::Error err = replyError(r);
  // This runs the death hook for an orderly close too; RabbitBus sets its closed flag beforehand
  // so that its hook ignores it.
  markDead("closed");
  return err;
}

bool RabbitConn::Dead() const {
  std::lock_guard lock(mu_);
  return dead_;
}

size_t RabbitConn::OpenChannels() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

// Takes the sink out of the map before calling it, so it hears of the end only once; an unknown
// channel is ignored.
void RabbitConn::endChannel(uint16_t ch) {
  auto it = sinks_.find(ch);
  if (it == sinks_.end()) return;
  auto sink = std::move(it->second);
  sinks_.erase(it);
  sink(std::nullopt);
}

// Only the first reason is kept and passed to the hook; later calls do nothing. The pump leaves by
// itself when it next sees dead_.
void RabbitConn::markDead(std::string reason) {
  if (dead_) return;
  dead_ = true;
  deadReason_ = std::move(reason);
  if (onDeath_) onDeath_(deadReason_);
  open_.clear();
  for (auto it = sinks_.begin(); it != sinks_.end(); it = sinks_.erase(it)) it->second(std::nullopt);
}

void RabbitConn::pump() {
  auto lastWait = std::chrono::steady_clock::now();
  while (!stop_) {
    bool buffered;
    {
      std::lock_guard lock(mu_);
      if (dead_) return;
      // Data the library has already read from the socket would not wake poll, so the wait is
      // skipped when some is left.
      buffered = amqp_frames_enqueued(state_) || amqp_data_in_buffer(state_);
    }
    if (!buffered) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, kPumpPollMillis);
      if (stop_) return;
    }
    std::lock_guard lock(mu_);
    if (dead_) return;
    // Replies to an operation wake the poll too, but the operation has read
    // them by now: go back to waiting unless something is left or a
    // heartbeat may be due, so operations never queue behind the pump.
    pollfd now{fd_, POLLIN, 0};
    bool ready = amqp_frames_enqueued(state_) || amqp_data_in_buffer(state_) || poll(&now, 1, 0) > 0;
    auto t = std::chrono::steady_clock::now();
    // On an idle connection the poll above times out every 200 ms, so about every fifth round gets
    // past this line, often enough for a 10 s heartbeat.
    if (!ready && t - lastWait < std::chrono::seconds(1)) continue;
    lastWait = t;
    pumpOnce();
  }
}

// Handles at most one message or one other frame per call, so the lock is released in between and
// operations get their turn.
void RabbitConn::pumpOnce() {
  amqp_maybe_release_buffers(state_);
  amqp_envelope_t env;
  // A short wait rather than none: the library sends a due heartbeat only
  // while it waits.
  timeval tv{0, 1000};
  amqp_rpc_reply_t r = amqp_consume_message(state_, &env, &tv, 0);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    auto it = sinks_.find(env.channel);
    if (it != sinks_.end()) {
      const auto* p = static_cast<const uint8_t*>(env.message.body.bytes);
      // Key and body are copied because the envelope's memory is freed right after. Deliveries for
      // a channel without a sink, such as one just cancelled, are dropped.
      it->second(Delivery{textOf(env.routing_key), core::Bytes(p, p + env.message.body.len)});
    }
    amqp_destroy_envelope(&env);
    return;
  }
  if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    markDead("unexpected reply while consuming");
    return;
  }
  if (r.library_error == AMQP_STATUS_TIMEOUT) return;
  if (r.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
    markDead(amqp_error_string2(r.library_error));
    return;
  }
  // The unexpected state means that the next frame is not a delivery; the library has kept it, and
  // this call fetches it.
  amqp_frame_t frame;
  int rc = amqp_simple_wait_frame(state_, &frame);
  if (rc != AMQP_STATUS_OK) {
    markDead(amqp_error_string2(rc));
    return;
  }
  handleFrame(frame);
}

void RabbitConn::handleFrame(const amqp_frame_t& frame) {
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  switch (frame.payload.method.id) {
    // The number leaves open_ only after the close-ok is sent, so a new channel cannot take it
    // before the broker has its answer.
    case AMQP_CHANNEL_CLOSE_METHOD: {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(state_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      open_.erase(frame.channel);
      endChannel(frame.channel);
      break;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      std::string text = serverText(m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      markDead(text);
      break;
    }
    case AMQP_BASIC_CANCEL_METHOD:  // the broker ended the consumer (queue deleted)
      // The channel itself stays in open_, so a later Cancel still closes it.
      endChannel(frame.channel);
      break;
    default:  // late replies of operations that did not wait (cancel-ok ...)
      break;
  }
}

}  // namespace mq
