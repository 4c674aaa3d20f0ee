/*
 * Finds a response header by name: the first match in received order wins, ignoring ASCII case.
 */
#include "platform/https_client.hpp"

#include "core/text.hpp"

namespace hm {

std::optional<std::string> find_header(const HttpResponse& response, std::string_view name) {
  for (const HttpHeader& header : response.headers)
    if (ascii_iequals(header.name, name)) return header.value;
  return std::nullopt;
}

}  // namespace hm
