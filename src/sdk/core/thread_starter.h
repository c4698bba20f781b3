#pragma once
// How a component starts its threads. std::thread throws std::system_error
// when the system refuses a thread; components that must survive that take a
// starter, so the refusal can be provoked in a test.
#include <functional>
#include <thread>
#include <utility>

namespace core {

// Starts fn on a new thread and returns it; throws like std::thread.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

inline std::thread StartThread(std::function<void()> fn) { return std::thread(std::move(fn)); }

// `s` when set, else the plain std::thread starter.
inline ThreadStarter StarterOr(ThreadStarter s) { return s ? std::move(s) : ThreadStarter(&StartThread); }

}  // namespace core
