/*
 * Resolves redirect targets and splits raw response heads into headers. resolve_reference splits
 * both URIs with split_uri and takes each part from the reference or the base by the standard's
 * resolution steps. It merges and cleans the path with merge_paths and remove_dot_segments, then
 * joins the parts again. parse_header_block walks the head line by line into name and value pairs.
 */
#include "platform/http_message.hpp"

#include <optional>

#include "core/text.hpp"

namespace hm {

namespace {

// A URI split as the standard's appendix B does it.
struct UriParts {
  // Scheme, authority and query are optional so that an absent part differs from an empty one.
  // "//h?" has authority "h" and query "", while "//h" has no query at all.
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

UriParts split_uri(std::string_view uri) {
  UriParts parts;
  if (std::size_t end = uri.find_first_of(":/?#"); end != std::string_view::npos && end > 0 && uri[end] == ':') {
    parts.scheme = uri.substr(0, end);
    uri.remove_prefix(end + 1);
  }
  if (uri.starts_with("//")) {
    uri.remove_prefix(2);
    // find_first_of gives npos when none of the characters is found, and min turns that into the
    // end of the text, so "//host" takes the whole "host".
    std::size_t end = std::min(uri.find_first_of("/?#"), uri.size());
    parts.authority = uri.substr(0, end);
    uri.remove_prefix(end);
  }
  // The fragment is dropped before the query is sought, so "?a#b?c" gives the query "a".
  uri = uri.substr(0, uri.find('#'));
  std::size_t question = uri.find('?');
  parts.path = uri.substr(0, question);
  if (question != std::string_view::npos) parts.query = uri.substr(question + 1);
  return parts;
}

// "/a/b/../c/./d" becomes "/a/c/d". "/a" and "/b" are copied out, "/../c" removes "/b", "/c" is
// copied, "/./d" shrinks to "/d", and "/d" is copied.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // "/.." becomes "/" and "/../x" becomes "/x". The last segment already written out is
      // removed with its slash; if the output holds no slash, it is emptied.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at 1 so that a leading '/' stays with its segment. Each step moves
      // "/seg", or a leading "seg", to the output.
      std::size_t next = input.find('/', 1);
      if (next == std::string_view::npos) next = input.size();
      output.append(input.substr(0, next));
      input.remove_prefix(next);
    }
  }
  return output;
}

// Reference "c" against base path "/a/b" gives "/a/c": everything up to and including the base's
// last '/' is kept. A base with an authority and an empty path gives "/c". A base path with no
// slash gives the bare reference.
std::string merge_paths(const UriParts& base, std::string_view reference_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(reference_path);
  std::size_t last = base.path.rfind('/');
  return std::string(last == std::string_view::npos ? std::string_view() : base.path.substr(0, last + 1)) +
         std::string(reference_path);
}

}  // namespace

bool is_https_url(std::string_view url) { return ascii_istarts_with(url, "https://"); }

std::string resolve_reference(std::string_view base_text, std::string_view reference_text) {
  const UriParts base = split_uri(base_text);
  // The reference is trimmed of ASCII blanks, which a header value can carry; the base is used as
  // given.
  const UriParts reference = split_uri(trim_ascii(reference_text));
  UriParts target;
  std::string path;
  if (reference.scheme) {
    target = reference;
    path = remove_dot_segments(reference.path);
  } else {
    target.scheme = base.scheme;
    if (reference.authority) {
      target.authority = reference.authority;
      path = remove_dot_segments(reference.path);
      target.query = reference.query;
    } else {
      target.authority = base.authority;
      if (reference.path.empty()) {
        path = base.path;
        target.query = reference.query ? reference.query : base.query;
      } else {
        path = remove_dot_segments(reference.path.starts_with('/') ? std::string(reference.path)
                                                                   : merge_paths(base, reference.path));
        target.query = reference.query;
      }
    }
  }
  std::string out;
  if (target.scheme) out.append(*target.scheme).append(":");
  if (target.authority) out.append("//").append(*target.authority);
  out.append(path);
  if (target.query) out.append("?").append(*target.query);
  return out;
}

std::vector<HttpHeader> parse_header_block(std::string_view raw) {
  std::vector<HttpHeader> headers;
  while (!raw.empty()) {
    // Lines may end with "\n" or "\r\n". A last line with no end is still read.
    std::size_t end = raw.find('\n');
    std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line opening with a blank continues the previous header: "X: a" followed by "  b" gives "a
    // b". Before any header exists, such a line is handled like any other.
    if ((line.starts_with(' ') || line.starts_with('\t')) && !headers.empty()) {
      std::string_view more = trim_ascii(line);
      if (!more.empty()) headers.back().value.append(" ").append(more);
      continue;
    }
    std::size_t colon = line.find(':');
    // Skips lines with no colon, which includes the blank line ending the head. Also skips any
    // line opening with "HTTP/", even a status line whose reason text holds a colon.
    if (colon == std::string_view::npos || line.starts_with("HTTP/")) continue;
    headers.push_back({std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1)))});
  }
  return headers;
}

}  // namespace hm
