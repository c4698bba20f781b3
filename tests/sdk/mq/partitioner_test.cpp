/*
 * Checks how a Kafka message gets its partition and how the client settings are built. The hash
 * functions are compared with fixed vectors first, then the partition functions that rest on them,
 * then Balancer, which uses a keyed function or takes turns per topic. The last tests cover
 * version parsing and the librdkafka configuration that kafkaConf returns or refuses.
 */
#include <gtest/gtest.h>

#include <set>

#include "sdk/mq/kafka_config.h"
#include "sdk/mq/kafka_partitioner.h"

namespace mq {
namespace {

// If a hash value changed, a key would move to another partition and its new messages could
// overtake the older ones.
TEST(Fnv1a32, MatchesPublishedVectors) {
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(Crc32, MatchesPublishedVectors) {
  EXPECT_EQ(crc32IEEE(""), 0x00000000u);
  EXPECT_EQ(crc32IEEE("a"), 0xe8b7be43u);
  EXPECT_EQ(crc32IEEE("abc"), 0x352441c2u);
  EXPECT_EQ(crc32IEEE("123456789"), 0xcbf43926u);
}

// Keys chosen for their hash: "foobar" hashes above 2^31, so the signed
// remainder is negative and must be negated; the reference variant clears the
// top bit instead and lands elsewhere.
TEST(BalancerPartition, HashVariantsTreatTheTopBitDifferently) {
  const uint32_t h = fnv1a32("foobar");  // 0xbf9cf968
  // Guards the choice of key: with the top bit clear both variants agree and the comparison would
  // show nothing.
  ASSERT_GT(h, 0x80000000u);
  for (int32_t n : {1, 3, 7, 10, 64}) {
    // A C++ remainder takes the sign of the dividend, so a negative hash gives a value from -(n-1)
    // to 0. Dropping the sign brings it back into 0 to n-1.
    int64_t signedRem = static_cast<int64_t>(static_cast<int32_t>(h)) % n;
    EXPECT_EQ(hashPartition("foobar", n), signedRem < 0 ? -signedRem : signedRem) << n;
    EXPECT_EQ(referenceHashPartition("foobar", n), static_cast<int32_t>((h & 0x7fffffffu) % n)) << n;
    EXPECT_EQ(crc32Partition("foobar", n), static_cast<int32_t>(crc32IEEE("foobar") % static_cast<uint32_t>(n)));
  }
  // 0xbf9cf968 as signed is -1080231576: remainder by 7 is -4, so partition 4;
  // with the top bit cleared 0x3f9cf968 = 1067252072, remainder by 7 is 5.
  EXPECT_EQ(hashPartition("foobar", 7), 4);
  EXPECT_EQ(referenceHashPartition("foobar", 7), 5);
}

// Partitions count from 0, so a result equal to n is already out of range; with n 1 the one valid
// answer is 0.
TEST(BalancerPartition, StaysInRangeForEveryKey) {
  for (int i = 0; i < 2000; ++i) {
    std::string key = "k" + std::to_string(i);
    for (int32_t n : {1, 2, 5, 13}) {
      for (auto p : {hashPartition(key, n), crc32Partition(key, n), referenceHashPartition(key, n)}) {
        ASSERT_GE(p, 0);
        ASSERT_LT(p, n);
      }
    }
  }
}

TEST(Balancer, ChoosesByName) {
  struct Case {
    std::string name;
    BalancerKind kind;
  };
  // "Murmur2Balancer" is a known name but gets round robin, not a keyed hash. An empty or unknown
  // name falls back to Hash.
  for (const auto& c :
       {Case{"Hash", BalancerKind::Hash}, Case{"CRC32Balancer", BalancerKind::CRC32},
        Case{"ReferenceHash", BalancerKind::ReferenceHash}, Case{"Murmur2Balancer", BalancerKind::RoundRobin},
        Case{"", BalancerKind::Hash}, Case{"random", BalancerKind::Hash}}) {
    EXPECT_EQ(balancerKind(c.name), c.kind) << c.name;
  }
}

TEST(Balancer, RoundRobinTakesPartitionsInTurnPerTopic) {
  Balancer b(BalancerKind::RoundRobin);
  std::vector<int32_t> got;
  // The key stays the same, so a keyed choice would repeat one partition; here the turn runs 0, 1,
  // 2 and wraps at 3.
  for (int i = 0; i < 7; ++i) got.push_back(b.choose("t", "same key", 3));
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0}));
  // Each topic has its own turn: this one starts at 0 although "t" has been served seven times.
  EXPECT_EQ(b.choose("other", "same key", 3), 0);
}

TEST(Balancer, KeyedKindsIgnoreHistory) {
  Balancer b(BalancerKind::CRC32);
  std::set<int32_t> seen;
  // One key must keep one partition, which is what keeps its messages in order.
  for (int i = 0; i < 5; ++i) seen.insert(b.choose("t", "p1/t1/d1", 8));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen.begin(), crc32Partition("p1/t1/d1", 8));
}

TEST(KafkaVersion, AcceptsDottedReleasesOnly) {
  struct Case {
    std::string in;
    bool ok;
  };
  for (const auto& c :
       {Case{"2.8.0", true}, Case{"0.10.2.0", true}, Case{"1.0.0", true}, Case{"3.5.1", true}, Case{"2.8", false},
        Case{"0.10.2", false}, Case{"x.y.z", false}, Case{"2.8.0.1", false}, Case{"2..0", false}}) {
    auto v = parseKafkaVersion(c.in);
    EXPECT_EQ(v.ok(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(v.error().Message(), "invalid version `" + c.in + "`");
    }
  }
  // An empty version is no error but selects a default.
  EXPECT_EQ(parseKafkaVersion("").value(), "0.10.2.0");
}

TEST(KafkaConf, RejectsMissingBrokersAndBadVersion) {
  KafkaConfig cfg;
  EXPECT_EQ(kafkaConf(cfg).error().Message(), "kafka地址为空");
  cfg.Brokers = {"127.0.0.1:1"};
  cfg.Version = "2.x";
  auto r = kafkaConf(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "解析kafka的version错误:invalid version `2.x`");
  // The cause stays reachable: Unwrap gives the parser's own message without the prefix added by
  // kafkaConf.
  EXPECT_EQ(r.error().Unwrap().Message(), "invalid version `2.x`");
}

TEST(KafkaConf, AppliesClientSettings) {
  KafkaConfig cfg;
  cfg.Brokers = {"k1:9092", "k2:9092"};
  cfg.Version = "2.8.0";
  cfg.ClientID = "s7";
  cfg.MaxOpenRequests = 3;
  auto conf = kafkaConf(cfg);
  ASSERT_TRUE(conf.ok()) << conf.error().Message();
  std::string v;
  ASSERT_EQ((*conf)->get("bootstrap.servers", v), RdKafka::Conf::CONF_OK);
  // librdkafka takes the brokers as one string, so the two addresses are joined by a comma.
  EXPECT_EQ(v, "k1:9092,k2:9092");
  ASSERT_EQ((*conf)->get("broker.version.fallback", v), RdKafka::Conf::CONF_OK);
  EXPECT_EQ(v, "2.8.0");
  ASSERT_EQ((*conf)->get("client.id", v), RdKafka::Conf::CONF_OK);
  EXPECT_EQ(v, "s7");
  ASSERT_EQ((*conf)->get("max.in.flight.requests.per.connection", v), RdKafka::Conf::CONF_OK);
  EXPECT_EQ(v, "3");
}

}  // namespace
}  // namespace mq
