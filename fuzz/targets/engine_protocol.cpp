// The engine service's protocol: what a connection brings, cut into frames and decoded as the
// service decodes requests (first byte even) or as the program's client decodes the service's
// messages (odd). A request that decodes encodes back to its very bytes; a service message that
// decodes encodes to bytes that decode to the same message and encode to themselves (filters of
// one shape may travel whole or as their ranges, and the encoder always picks the shorter).
#include <algorithm>
#include <span>
#include <string>

#include "../fuzz_check.hpp"
#include "platform/engine_protocol.hpp"

namespace {

namespace ep = hm::engine_protocol;
using hm::WfpFilter;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void check_request(std::span<const std::uint8_t> frame) {
  auto request = ep::decode_request(frame.subspan(4));
  if (!request) return;
  std::string again;
  ep::encode(*request, again);
  hm::fuzz::check(std::ranges::equal(frame, bytes_of(again)), "a decoded request encodes to other bytes");
}

bool same_entries(const ep::ServiceMessage& a, const ep::ServiceMessage& b) {
  const auto* x = std::get_if<ep::reply::FilterEntries>(&a);
  const auto* y = std::get_if<ep::reply::FilterEntries>(&b);
  if (!x || !y) return x == y;
  if (x->entries.size() != y->entries.size()) return false;
  WfpFilter a_filter, b_filter;
  for (std::size_t i = 0; i < x->entries.size(); ++i) {
    x->entries.filter_into(i, a_filter);
    y->entries.filter_into(i, b_filter);
    if (x->entries.entries[i].id != y->entries.entries[i].id ||
        x->entries.entries[i].owner != y->entries.entries[i].owner || !(a_filter == b_filter))
      return false;
  }
  return true;
}

void check_service_message(std::span<const std::uint8_t> frame) {
  auto message = ep::decode_service_message(frame.subspan(4));
  if (!message) return;
  std::string once;
  ep::encode(*message, once);
  auto back = ep::decode_service_message(bytes_of(once).subspan(4));
  hm::fuzz::check(back.has_value(), "an encoded service message does not decode",
                  back ? std::string_view() : std::string_view(back.error()));
  hm::fuzz::check(back->index() == message->index() && same_entries(*back, *message),
                  "a service message decodes to another");
  std::string twice;
  ep::encode(*back, twice);
  hm::fuzz::check(twice == once, "a service message's encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool requests = data[0] % 2 == 0;
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  while (!stream.empty()) {
    auto frame = ep::complete_frame(stream, requests ? ep::MAX_FRAME_BYTES : ep::MAX_SERVICE_FRAME_BYTES);
    if (!frame || !*frame) break;  // a connection would end, or wait for more
    const auto whole = stream.first(**frame);
    if (requests) check_request(whole);
    else check_service_message(whole);
    stream = stream.subspan(**frame);
  }
  return 0;
}
