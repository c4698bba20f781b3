// Arbitrary replies through the area read and write and the multi-item read
// and write, with arbitrary (also invalid) caller parameters.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>

#include "fake_transport.h"
#include "s7/client.h"

namespace {

// Both tables end in 0x00, so a run can also pick an entry that repeats no other code in the list.
const int kAreas[] = {0x81, 0x82, 0x83, 0x84, 0x1D, 0x1E, 0x1C, 0x00};
const int kWordLens[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x1D, 0x1E, 0x1C, 0x00};

// Builds up to 22 items whose fields are drawn independently, so area, word length, count and
// buffer size need not agree. Amount can be zero or negative, and Data can be empty or shorter
// than Amount asks for.
std::vector<s7::S7DataItem> makeItems(FuzzedDataProvider& fdp) {
  std::vector<s7::S7DataItem> items(fdp.ConsumeIntegralInRange<size_t>(0, 22));
  for (auto& it : items) {
    it.Area = fdp.PickValueInArray(kAreas);
    it.WordLen = fdp.PickValueInArray(kWordLens);
    it.DBNumber = fdp.ConsumeIntegral<uint16_t>();
    it.Start = fdp.ConsumeIntegral<int>();
    it.Amount = fdp.ConsumeIntegralInRange<int>(-2, 600);
    it.Data.assign(fdp.ConsumeIntegralInRange<size_t>(0, 64), 0xA5);
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The multi write prints every request; keep the fuzzer's output readable.
  // Failing to reopen only leaves the output noisy.
  (void)std::freopen("/dev/null", "w", stdout);
  return 0;
}

// The call parameters are drawn first and FakeTransport cuts its replies from whatever input is
// left. It keeps a reference to fdp, so fdp has to outlive the client.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const int mode = fdp.ConsumeIntegralInRange<int>(0, 3);
  // The fake transport traps on a request longer than max(31, pdu): a pdu of -1 or 20 allows 31
  // bytes, 960 allows 960.
  const int pdu = fdp.ConsumeIntegralInRange<int>(-1, 960);
  auto transport = std::make_shared<s7fuzz::FakeTransport>(fdp, pdu);
  s7::ClientImpl cl(transport);
  switch (mode) {
    case 0: {
      const int area = fdp.PickValueInArray(kAreas);
      const int wordLen = fdp.PickValueInArray(kWordLens);
      const int amount = fdp.ConsumeIntegralInRange<int>(-2, 1200);
      // The buffer size is unrelated to amount and wordLen, so it may be too small or empty.
      s7::Bytes buf(fdp.ConsumeIntegralInRange<size_t>(0, 4800));
      (void)cl.readArea(area, 1, fdp.ConsumeIntegralInRange<int>(0, 70000), amount, wordLen, buf);
      break;
    }
    case 1: {
      const int area = fdp.PickValueInArray(kAreas);
      const int wordLen = fdp.PickValueInArray(kWordLens);
      const int amount = fdp.ConsumeIntegralInRange<int>(-2, 1200);
      s7::Bytes buf(fdp.ConsumeIntegralInRange<size_t>(0, 4800), 0x5A);
      (void)cl.writeArea(area, 1, fdp.ConsumeIntegralInRange<int>(0, 70000), amount, wordLen, buf);
      break;
    }
    case 2: {
      auto items = makeItems(fdp);
      // Sizes are noted before the call, to be compared with the buffers afterwards.
      std::vector<size_t> sizes;
      for (const auto& it : items) sizes.push_back(it.Data.size());
      const int count = fdp.ConsumeIntegralInRange<int>(-1, 22);
      auto res = cl.AGReadMulti(items, count);
      // Reads fill the caller's buffers in place, never resize them.
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].Data.size() != sizes[i]) __builtin_trap();
      }
      // Success for a positive count must come with a non-empty reply.
      if (!res.Err && res.Reply.empty() && count > 0) __builtin_trap();
      break;
    }
    default: {
      auto items = makeItems(fdp);
      (void)cl.AGWriteMulti(items, fdp.ConsumeIntegralInRange<int>(-1, 22));
      break;
    }
  }
  return 0;
}
