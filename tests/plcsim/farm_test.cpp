// Several endpoints in one process: port ranges, separate memory and
// connection limits per endpoint, and endpoints that hang.
#include <gtest/gtest.h>

#include "plcsim/farm.h"
#include "raw_peer.h"

namespace plcsim::test {
namespace {

using namespace std::chrono_literals;

// Checks the port range parser, then runs several simulators in one process through a Farm. Port 0
// lets the system choose, so the tests ask each endpoint for its real port after Start and connect
// raw peers to it. Client actions and the endpoint's counters are not in step, so WaitFor holds a
// test back until the statistics show the expected event.
TEST(PortRange, ParsesRangesAndRefusesNonsense) {
  struct Case {
    const char* text;
    std::vector<uint16_t> want;  // empty: an error
  } cases[] = {
      {"4000-4002", {4000, 4001, 4002}},
      {"4000-4000", {4000}},
      {"65535", {65535}},
      {"4002-4000", {}},
      {"0-3", {}},
      {"65535-65536", {}},
      {"a-b", {}},
      {"4000-", {}},
      {"-4000", {}},
      {"4000-4001x", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = ParsePortRange(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.text;
      // The message has to quote the input as it was given, so the empty text must show up as a
      // pair of quotes.
      EXPECT_NE(got.error().Message().find(std::string("\"") + c.text + "\""), std::string::npos)
          << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

class FarmTest : public ::testing::Test {
 protected:
  static Options base() {
    Options o;
    // With a limit of one, a single extra client is enough to reach it.
    o.maxConnections = 1;
    return o;
  }
};

TEST_F(FarmTest, EndpointsKeepTheirOwnMemoryAndConnectionLimit) {
  Farm farm(base(), {0, 0, 0});
  ASSERT_FALSE(farm.Start());
  ASSERT_EQ(farm.size(), 3u);
  EXPECT_NE(farm.at(0).port(), farm.at(1).port());
  EXPECT_NE(farm.at(1).port(), farm.at(2).port());

  // A write on one endpoint is seen there only.
  ASSERT_FALSE(farm.at(1).WriteBytes(0x84, 1, 0, Bytes{0xAB, 0xCD}));
  // Opens a connection of its own for each call and closes it on return, so the single connection
  // of the endpoint is free again afterwards. Any failed step gives nullopt, which never equals
  // the expected bytes.
  auto readV0 = [&](size_t i) -> std::optional<Bytes> {
    RawPeer peer(farm.at(i).port());
    if (peer.Open() == 0) return std::nullopt;
    auto reply = peer.Exchange(Data(ReadPdu({Item{0x02, 2, 1, 0x84, 0}})));
    if (!reply) return std::nullopt;
    auto items = ParseReadReply(*reply);
    if (!items) return std::nullopt;
    return (*items)[0].data;
  };
  EXPECT_EQ(readV0(1), (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(readV0(0), (Bytes{0, 0}));
  EXPECT_EQ(readV0(2), (Bytes{0, 0}));

  // One connection resource each: a second client of endpoint 0 is dropped,
  // endpoint 2 still takes one.
  // The readers above have gone once their connections are released.
  for (size_t i = 0; i < farm.size(); ++i)
    ASSERT_TRUE(farm.at(i).WaitFor([](const Stats& s) { return s.openConnections == 0; }, 10s)) << i;
  // Has to stay in scope, because it occupies the only connection of endpoint 0 while the second
  // client tries.
  RawPeer first(farm.at(0).port());
  ASSERT_EQ(first.Open(), 240);
  RawPeer second(farm.at(0).port());
  EXPECT_TRUE(second.ClosedByPeer());
  ASSERT_TRUE(farm.at(0).WaitFor([](const Stats& s) { return s.refusedConnections == 1; }, 10s));
  RawPeer other(farm.at(2).port());
  EXPECT_EQ(other.Open(), 240);
  EXPECT_EQ(farm.at(2).GetStats().refusedConnections, 0u);

  const Stats total = farm.TotalStats();
  EXPECT_EQ(total.refusedConnections, 1u);
  // The three reads are the readV0 calls, one per endpoint with one item each; the later peers
  // only open a connection.
  EXPECT_EQ(total.read, 3u);
  EXPECT_EQ(total.readItems, (std::deque<size_t>{1, 1, 1}));
}

TEST_F(FarmTest, FirstEndpointsHangAndTheOthersAnswer) {
  Options o = base();
  o.maxConnections = 8;
  // The last argument makes the first two of the three endpoints hang.
  Farm farm(o, {0, 0, 0}, 2);
  ASSERT_FALSE(farm.Start());
  for (size_t i = 0; i < farm.size(); ++i) {
    RawPeer peer(farm.at(i).port());
    ASSERT_TRUE(peer.connected()) << "a hung PLC still accepts TCP, endpoint " << i;
    ASSERT_TRUE(peer.Send(ConnectRequest()));
    // A hung endpoint counts the connect request too. Waiting for it proves that the request
    // arrived, so the silence checked next is not mere delay.
    ASSERT_TRUE(farm.at(i).WaitFor([](const Stats& s) { return s.connects == 1; }, 10s));
    if (farm.hung(i)) {
      EXPECT_FALSE(peer.Readable(300)) << "endpoint " << i << " answered";
    } else {
      auto cc = peer.Frame();
      ASSERT_TRUE(cc) << "endpoint " << i;
      // Byte 5 follows the 4-byte TPKT header and the COTP length, and 0xD0 there is the connect
      // confirm.
      EXPECT_EQ((*cc)[5], 0xD0);
    }
  }
}

TEST_F(FarmTest, RefusesMoreHungEndpointsThanPortsAndATakenPort) {
  Farm one(base(), {0}, 2);
  auto err = one.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("2 hung"), std::string::npos) << err.Message();

  Farm taken(base(), {0});
  ASSERT_FALSE(taken.Start());
  // The first endpoint gets a free port and starts; the second asks for the one that the other
  // farm still holds, so Start fails halfway.
  Farm clash(base(), {0, taken.at(0).port()});
  err = clash.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(std::to_string(taken.at(0).port())), std::string::npos) << err.Message();
  EXPECT_EQ(clash.size(), 0u) << "the endpoint started before the failure is stopped";
}

}  // namespace
}  // namespace plcsim::test
