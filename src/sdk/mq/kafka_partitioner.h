#pragma once
// Partition choice of published messages, by the configured balancer name.
#include <librdkafka/rdkafkacpp.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace mq {

uint32_t fnv1a32(std::string_view data);
uint32_t crc32IEEE(std::string_view data);

// FNV-1a taken as signed, remainder, negated when negative.
int32_t hashPartition(std::string_view key, int32_t partitions);
// CRC-32 (IEEE) taken as unsigned, remainder.
int32_t crc32Partition(std::string_view key, int32_t partitions);
// FNV-1a with the top bit cleared, remainder.
int32_t referenceHashPartition(std::string_view key, int32_t partitions);

enum class BalancerKind { Hash, CRC32, ReferenceHash, RoundRobin };
// "Hash", "CRC32Balancer", "ReferenceHash", "Murmur2Balancer" (round robin);
// anything else is Hash.
BalancerKind balancerKind(std::string_view name);

class Balancer : public RdKafka::PartitionerCb {
 public:
  explicit Balancer(BalancerKind kind) : kind_(kind) {}
  int32_t partitioner_cb(const RdKafka::Topic* topic, const std::string* key, int32_t partitionCount,
                         void* msgOpaque) override;
  // The partition for `key` on a topic of `partitionCount` partitions.
  int32_t choose(const std::string& topic, std::string_view key, int32_t partitionCount);

 private:
  BalancerKind kind_;
  std::mutex mu_;
  std::map<std::string, int64_t> next_;  // round robin position per topic
};

}  // namespace mq
