/*
 * Measures UTF-8 texts in ImGui fonts and fits them to a width by cutting with an ellipsis, by
 * sharing a row's width among ranked parts, or by wrapping at blanks. Cuts land only on character
 * ends, which are found by skipping continuation bytes, so a multi-byte character is never split.
 * cut_to_width binary-searches those ends. fit_parts shrinks parts in yield order and then gives
 * slack back. wrap_at_blanks measures at an explicit font size instead of the current font.
 */
#include "ui/text_fit.hpp"

#include <algorithm>
#include <cfloat>
#include <numeric>

namespace hm::ui {

namespace {

// A byte of the form 10xxxxxx continues a UTF-8 character; the mask 0xC0 keeps the top two bits.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offsets where the characters of `text` end, in order.
std::vector<std::size_t> character_ends(std::string_view text) {
  std::vector<std::size_t> ends;
  // Starts at 1 because no character ends at offset 0, and the text's end is always included: "aé"
  // (3 bytes) gives {1, 3}, and an empty text gives none.
  for (std::size_t i = 1; i <= text.size(); ++i)
    if (i == text.size() || !continuation_byte(text[i])) ends.push_back(i);
  return ends;
}

std::string_view without_trailing_blanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

float width_at(std::string_view text, ImFont* font, float size) {
  return font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

}  // namespace

float text_width(std::string_view text, ImFont* font) {
  // The font is pushed only when given, so a null font measures in whatever font is current; the
  // push and the pop stay paired.
  if (font) ImGui::PushFont(font);
  const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  if (font) ImGui::PopFont();
  return width;
}

std::string cut_to_width(std::string_view text, ImFont* font, float width) {
  // The whole text is tried first, so a text that fits never gains an ellipsis.
  if (text_width(text, font) <= width) return std::string(text);
  auto with_ellipsis = [&](std::size_t end) {
    return std::string(without_trailing_blanks(text.substr(0, end))) + std::string(ELLIPSIS);
  };
  // If the ellipsis alone is too wide, every cut is too, so the result is empty.
  if (text_width(ELLIPSIS, font) > width) return {};
  // The longest start that fits with "…": widths grow with the characters taken.
  const std::vector<std::size_t> ends = character_ends(text);
  // partition_point finds the first end whose cut is too wide, so the end before it is the longest
  // that fits. If even one character is too wide, the result is the ellipsis after zero bytes,
  // which the check above showed fits.
  const auto fits = std::partition_point(
      ends.begin(), ends.end(), [&](std::size_t end) { return text_width(with_ellipsis(end), font) <= width; });
  return with_ellipsis(fits == ends.begin() ? 0 : *(fits - 1));
}

float shortest_cut_width(std::string_view text, std::size_t keep, ImFont* font) {
  // A keep that covers the whole text means no cut, so the whole width is returned without an
  // ellipsis.
  if (keep >= text.size()) return text_width(text, font);
  return text_width(std::string(without_trailing_blanks(text.substr(0, keep))) + std::string(ELLIPSIS), font);
}

std::size_t through_first_number(std::string_view text) {
  // For "(175 conns)", first is 1 and after is 4, so the result is 4 bytes, "(175". A number that
  // runs to the text's end gives the full size.
  const std::size_t first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return 0;
  const std::size_t after = text.find_first_not_of("0123456789", first);
  return after == std::string_view::npos ? text.size() : after;
}

std::size_t first_characters(std::string_view text, std::size_t count) {
  const std::vector<std::size_t> ends = character_ends(text);
  // For "aé!", the ends are {1, 3, 4}, so a count of 2 gives ends[1] = 3.
  if (count == 0) return 0;
  return count > ends.size() ? text.size() : ends[count - 1];
}

std::vector<float> fit_parts(std::span<const FitPart> parts, float spacing, float room) {
  std::vector<float> widths(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) widths[i] = parts[i].width;
  // The excess is how far the shown parts (width above 0), plus one spacing per neighbouring pair,
  // overrun the room. A negative value means room to spare.
  auto excess = [&] {
    float sum = 0;
    int shown = 0;
    for (const float w : widths)
      if (w > 0) sum += w, ++shown;
    return sum + spacing * static_cast<float>(std::max(0, shown - 1)) - room;
  };
  std::vector<std::size_t> order(parts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // This is the yield order: lowest rank first, and within a rank the higher index first.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return parts[a].rank != parts[b].rank ? parts[a].rank < parts[b].rank : a > b;
  });

  for (const std::size_t i : order) {
    const float over = excess();
    if (over <= 0) break;
    // Example: widths 100 and 80, spacing 10, room 150 give an excess of 40. If the part yielding
    // first has a shortest cut of 70, its cut of 10 falls short, so a part that does not stay is
    // dropped to 0 and leaves 100 in 150.
    const float cut = widths[i] - std::min(widths[i], parts[i].shortest);
    if (cut >= over) {
      widths[i] -= over;
    } else {
      widths[i] = parts[i].stays ? widths[i] - cut : 0;
    }
  }
  // Only texts that stay are left, at their shortest cuts: they are cut further.
  for (const std::size_t i : order) {
    const float over = excess();
    if (over <= 0) break;
    // The width is clamped at 0, so a staying part disappears only when the remaining overrun is
    // at least its width.
    widths[i] = std::max(0.0f, widths[i] - over);
  }
  // The slack is what leaving parts out freed beyond the overrun. It goes back in reverse yield
  // order to parts that were cut but not left out, each getting at most its whole width.
  float slack = -excess();
  for (auto it = order.rbegin(); it != order.rend() && slack > 0; ++it) {
    const std::size_t i = *it;
    if (widths[i] <= 0 || widths[i] >= parts[i].width) continue;
    const float grow = std::min(slack, parts[i].width - widths[i]);
    widths[i] += grow;
    slack -= grow;
  }
  return widths;
}

// The blanks before a word are kept only when the word joins the current line. Blanks at a break,
// at the start and at the end are therefore dropped.
std::string wrap_at_blanks(std::string_view text, ImFont* font, float size, float width) {
  std::string out;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t word_start = text.find_first_not_of(' ', at);
    if (word_start == std::string_view::npos) break;
    const std::size_t word_end = std::min(text.find(' ', word_start), text.size());
    const std::string_view blanks = text.substr(at, word_start - at);
    const std::string_view word = text.substr(word_start, word_end - word_start);
    at = word_end;
    // The first word of a line is always taken, even when it is too wide, and is cut below.
    if (!line.empty() && width_at(line + std::string(blanks) + std::string(word), font, size) <= width) {
      line += blanks;
      line += word;
      continue;
    }
    if (!line.empty()) out += line + "\n";
    line = std::string(word);
    // The character ends are scanned in order until a cut is too wide. When none fits, the line is
    // the ellipsis alone.
    if (width_at(line, font, size) > width) {
      // Its longest start that fits with "…".
      std::string cut;
      for (const std::size_t end : character_ends(word)) {
        std::string candidate = std::string(word.substr(0, end)) + std::string(ELLIPSIS);
        if (width_at(candidate, font, size) > width) break;
        cut = std::move(candidate);
      }
      line = cut.empty() ? std::string(ELLIPSIS) : cut;
    }
  }
  // The last line gets no line break; an empty or all-blank text gives an empty string.
  return out + line;
}

}  // namespace hm::ui
