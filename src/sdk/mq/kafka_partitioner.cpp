/*
 * Picks the partition for a message, either from a hash of its key or by a counter per topic.
 * librdkafka calls partitioner_cb, which unwraps its pointers and passes them to choose, where the
 * configured kind selects the formula. Only round robin keeps state, and its lock guards that.
 */
#include "sdk/mq/kafka_partitioner.h"

#include <zlib.h>

namespace mq {

uint32_t fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t crc32IEEE(std::string_view data) {
  return static_cast<uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// A hash of 0xFFFFFFF9 reads as -7; with 4 partitions the remainder is -3, giving partition 3.
// referenceHashPartition gives 1 for the same hash, so the two are not interchangeable.
int32_t hashPartition(std::string_view key, int32_t partitions) {
  // Widened so that the negation of INT32_MIN % n cannot overflow.
  int64_t p = static_cast<int64_t>(static_cast<int32_t>(fnv1a32(key))) % partitions;
  return static_cast<int32_t>(p < 0 ? -p : p);
}

int32_t crc32Partition(std::string_view key, int32_t partitions) {
  return static_cast<int32_t>(crc32IEEE(key) % static_cast<uint32_t>(partitions));
}

int32_t referenceHashPartition(std::string_view key, int32_t partitions) {
  return static_cast<int32_t>((fnv1a32(key) & 0x7FFFFFFFu) % static_cast<uint32_t>(partitions));
}

BalancerKind balancerKind(std::string_view name) {
  if (name == "CRC32Balancer") return BalancerKind::CRC32;
  if (name == "ReferenceHash") return BalancerKind::ReferenceHash;
  if (name == "Murmur2Balancer") return BalancerKind::RoundRobin;
  return BalancerKind::Hash;
}

int32_t Balancer::choose(const std::string& topic, std::string_view key, int32_t partitionCount) {
  // This also protects the remainders below, since the partition functions do not check for zero
  // themselves.
  if (partitionCount <= 0) return RdKafka::Topic::PARTITION_UA;
  switch (kind_) {
    case BalancerKind::CRC32: return crc32Partition(key, partitionCount);
    case BalancerKind::ReferenceHash: return referenceHashPartition(key, partitionCount);
    case BalancerKind::RoundRobin: {
      std::lock_guard lock(mu_);
      // A topic seen for the first time starts at 0, so three partitions are used as 0, 1, 2, 0.
      int64_t& n = next_[topic];
      int32_t p = static_cast<int32_t>(n % partitionCount);
      ++n;
      return p;
    }
    case BalancerKind::Hash: break;
  }
  return hashPartition(key, partitionCount);
}

int32_t Balancer::partitioner_cb(const RdKafka::Topic* topic, const std::string* key, int32_t partitionCount, void*) {
  return choose(topic ? topic->name() : std::string(), key ? std::string_view(*key) : std::string_view(),
                partitionCount);
}

}  // namespace mq
