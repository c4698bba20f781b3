#pragma once
// Opens many ISO-on-TCP streams at once on the calling thread. Each goes
// through the steps of TCPClientHandler::Connect (TCP connect, COTP
// connection, PDU negotiation) with its own time-outs and abort signal and
// ends with the same errors, but every socket waits in one poll(): a PLC
// that never answers costs its own time-out and one socket, never a thread
// nor another stream's turn.
#include <cstddef>
#include <functional>
#include <span>

#include "s7/tcp_client_handler.h"

namespace s7 {

// Connects every handler (none may be connected yet); `ended(i, err)` runs as
// handler i's attempt ends, on the calling thread, in the order they end
// (err empty: connected). A failed attempt's socket is closed. Returns once
// every attempt ended.
void ConnectMany(std::span<TCPClientHandler* const> handlers,
                 const std::function<void(size_t, const core::Error&)>& ended);

}  // namespace s7
