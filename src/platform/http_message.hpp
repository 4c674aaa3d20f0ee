#pragma once
// Pieces of HTTP that a client must do itself when its system library leaves them to the
// caller: where a redirect leads, and the response headers out of their raw text.
#include <string>
#include <string_view>
#include <vector>

#include "platform/https_client.hpp"

namespace hm {

// True when the URL's scheme is "https" (in any ASCII case).
bool is_https_url(std::string_view url);

// The URL that `reference` (a Location value: absolute, host-relative, path-relative or only
// a query) names when read against `base`, by the standard's resolution rules with "." and
// ".." segments removed. A fragment is left out: it is never sent.
std::string resolve_reference(std::string_view base, std::string_view reference);

// The headers of a raw response head (status line, "Name: value" lines, folded continuation
// lines joined to the value before them with one blank), in the order received. Lines without
// a colon, such as the status line, are skipped; names and values are trimmed.
std::vector<HttpHeader> parse_header_block(std::string_view raw);

}  // namespace hm
