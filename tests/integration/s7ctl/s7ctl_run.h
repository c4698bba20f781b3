#pragma once
// Runs the s7ctl binary as a child and checks what it printed: its exit
// status, its exact standard output and a part of its standard error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "child_process.h"

namespace s7ctl::test {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// `argv` runs as given; `env`: NAME=value entries for the child only.
inline Outcome RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  plcsim::test::ChildProcess p;
  if (!p.Start(argv, env)) return {};
  auto code = p.Wait();
  return {code.value_or(-1), p.Out(), p.Err()};
}

inline Outcome RunS7ctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {S7CTL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, env);
}

struct Case {
  std::vector<std::string> args;
  int code;
  std::string out;  // exact stdout
  std::string err;  // a part of stderr ("" when stderr must be empty)
};

// Runs each case through `run`, checking status, stdout and stderr.
inline void ExpectCases(const std::vector<Case>& cases,
                        const std::function<Outcome(const std::vector<std::string>&)>& run) {
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << name << "\nstdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << name;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << name << "\nstderr: " << r.err;
    }
  }
}

}  // namespace s7ctl::test
