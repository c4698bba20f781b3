#include "s7/client.h"

#include <algorithm>

#include "s7/errors.h"

namespace s7 {

std::unique_ptr<Client> NewClient(std::shared_ptr<ClientHandler> handler) {
  return std::make_unique<client>(std::move(handler));
}

std::unique_ptr<AdminClient> NewAdminClient(std::shared_ptr<ClientHandler> handler) {
  return std::make_unique<client>(std::move(handler));
}

void Sort(S7DataItemList& list) {
  std::sort(list.Items.begin(), list.Items.end(),
            [](const S7DataItem* a, const S7DataItem* b) { return a->Start < b->Start; });
}

Exchange client::send(std::span<const uint8_t> request) {
  auto reply = handler_->Send(request);
  if (!reply) return {{}, reply.error()};
  if (auto err = handler_->Verify(request, *reply)) return {std::move(reply).value(), err};
  if (reply->empty()) return {{}, core::New("s7: response data is empty")};
  ProtocolDataUnit pdu{std::move(reply).value()};
  ByteReader r(pdu.Data);
  // The PDU reference ties a reply to its job: one carrying another is no
  // answer to this request, and its data must not pass for this one's.
  ByteReader q(request);
  constexpr size_t kS7At = 7, kRefAt = 11;
  constexpr uint8_t kS7Id = 0x32;
  const auto ref = q.U16At(kRefAt), replyRef = r.U16At(kRefAt);
  if (q.U8At(kS7At) == kS7Id && r.U8At(kS7At) == kS7Id && ref && replyRef && *ref != *replyRef) {
    return {std::move(pdu.Data), NewError(errIsoInvalidPDU)};
  }
  // Byte 1 is the TPKT reserved byte, always 0 in a conforming frame; some
  // gateways put an error marker there.
  core::Error err;
  switch (r.U8At(1).value_or(0)) {
    case 1:
    case 2: err = NewS7Error(0, 0); break;
    case 3: {
      auto high = r.U8At(10), low = r.U8At(11);
      err = (high && low) ? NewS7Error(*high, *low) : NewError(errIsoInvalidPDU);
      break;
    }
    case 7: {
      auto high = r.U8At(2), low = r.U8At(3);
      err = (high && low) ? NewS7Error(*high, *low) : NewError(errIsoInvalidPDU);
      break;
    }
    default: break;
  }
  return {std::move(pdu.Data), err};
}

}  // namespace s7
