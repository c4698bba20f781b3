// The store-and-forward settings: off by default, read from every layer, and
// bounds that could keep nothing refused at start-up when it is on.
#include <gtest/gtest.h>

#include "sdk/runtime/config/config.h"
#include "temp_dir.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Runs the real loading path on a file in a temporary directory, which only has to last until Load
// returns. Variables are passed in by the caller, so a test states the ones it relies on.
core::Result<Config> load(const std::string& file, const Environment& env = {}) {
  testing::TempDir dir;
  dir.Write("config.yaml", file);
  return Load({"--config=" + dir.path()}, env);
}

TEST(BufferSettings, OffByDefaultWithDocumentedBounds) {
  auto c = load("");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const auto& b = c->MQ.Buffer;
  EXPECT_FALSE(b.Enable);
  EXPECT_EQ(b.Dir, "/var/lib/s7-driver/buffer");
  // 256 shifted left by 20 bits is 268435456 bytes, or 256 MiB.
  EXPECT_EQ(b.MaxBytes, 256ull << 20);
  EXPECT_EQ(b.MaxAge, 24h);
  EXPECT_EQ(b.ReplayRate, 500);
}

TEST(BufferSettings, FromTheFileAndTheEnvironment) {
  // The replay rate is left out of the file, so its 40 can only come from the environment, under
  // the setting's dotted path in capitals.
  auto c = load("mq:\n  buffer:\n    enable: true\n    dir: /data/buf\n    maxBytes: 1048576\n    maxAge: 90m\n",
                {{"MQ.BUFFER.REPLAYRATE", "40"}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const auto& b = c->MQ.Buffer;
  EXPECT_TRUE(b.Enable);
  EXPECT_EQ(b.Dir, "/data/buf");
  EXPECT_EQ(b.MaxBytes, 1048576u);
  EXPECT_EQ(b.MaxAge, 90min);
  EXPECT_EQ(b.ReplayRate, 40);
  // Durations are printed in hours, minutes and seconds, so 90m reads back as 1h30m0s.
  EXPECT_NE(FormatConfig(*c).find("Buffer:{Enable:true Dir:/data/buf MaxBytes:1048576 MaxAge:1h30m0s ReplayRate:40}"),
            std::string::npos)
      << FormatConfig(*c);
}

TEST(BufferSettings, BoundsThatKeepNothingAreRefusedOnlyWhenOn) {
  struct Case {
    const char* line;
    const char* want;
  };
  // The first four values are readable but break a bound, and the whole reason is expected. For
  // the last two only the start of the message is fixed, up to the name of the setting.
  const Case cases[] = {
      {"maxBytes: 0", "配置解析错误: mq.buffer.maxBytes: 必须大于0"},
      {"maxAge: 0s", "配置解析错误: mq.buffer.maxAge: 必须大于0"},
      {"replayRate: 0", "配置解析错误: mq.buffer.replayRate: 必须大于0"},
      {"dir: \"\"", "配置解析错误: mq.buffer.dir: 不能为空"},
      {"maxBytes: -1", "配置解析错误: mq.buffer.maxBytes"},
      {"maxAge: soon", "配置解析错误: mq.buffer.maxAge"},
  };
  for (const auto& c : cases) {
    // The four blanks place the tested line under buffer, beside enable.
    auto on = load(std::string("mq:\n  buffer:\n    enable: true\n    ") + c.line + "\n");
    ASSERT_FALSE(on.ok()) << c.line;
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(on.error().Message().rfind(c.want, 0), 0u) << on.error().Message();
  }
  // Off, a zero bound harms nothing and start-up goes on.
  EXPECT_TRUE(load("mq:\n  buffer:\n    maxBytes: 0\n    replayRate: 0\n").ok());
}

}  // namespace
}  // namespace runtime
