/*
 * Holds the table of built-in scale protocols and the code that turns wire bytes into weights. A
 * caller looks up an id with scale_protocol_presets, or resolves a configured scale with
 * preset_for_entry, and gets a framer and a parser as plain function pointers. The framer cuts one
 * frame from the front of a buffer; the parser turns it into a FrameOutcome, with to_grams
 * converting the value before a reading is made. Apart from constant tables and records built
 * once, nothing is kept between calls, so buffering is up to the caller.
 */
#include "core/devices/scale/scale_protocols.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include "core/base/text.hpp"
#include "core/devices/scale/scale_proto_cas.hpp"
#include "core/devices/scale/scale_proto_nci.hpp"

namespace corvane::devices {
namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::size_t kToledoFrame = 17;

// Needs static storage: the nci row holds only a span over these bytes.
constexpr std::array<std::uint8_t, 2> kNciPoll{0x57, 0x0D};  // "W" CR

// Rows are initialised by position in the field order of ScalePreset, so reordering fields there
// means editing each row. generic_ascii must stay first, because list_scale_presets takes the
// defaults of custom_ascii from kPresets[0].
constexpr std::array<ScalePreset, 5> kPresets{{
    {"generic_ascii",
     "scale.proto.generic_ascii",
     "none",
     scale_line_splitter,
     parse_generic_ascii,
     {},
     std::nullopt,
     9600,
     8,
     1},
    {"toledo_continuous",
     "scale.proto.toledo_continuous",
     "even",
     toledo_framer,
     parse_toledo_frame,
     {},
     std::nullopt,
     9600,
     7,
     1},
    {"nci", "scale.proto.nci", "none", etx_framer, parse_nci_frame, kNciPoll, std::chrono::milliseconds{300}, 9600, 8,
     1},
    {"cas", "scale.proto.cas", "none", cas_framer, parse_cas_frame, {}, std::nullopt, 9600, 8, 1},
    {"and_stream",
     "scale.proto.and_stream",
     "even",
     scale_line_splitter,
     parse_and_frame,
     {},
     std::nullopt,
     9600,
     7,
     1},
}};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// i must not exceed text.size(), or the unsigned subtraction wraps; the loop bound in
// find_unit_word ensures that.
bool starts_with_at(std::string_view text, std::size_t i, std::string_view word) {
  return text.size() - i >= word.size() && text.compare(i, word.size(), word) == 0;
}

// A character taken from a single byte, as a text (bytes above 0x7F read as Latin-1).
std::string byte_as_text(std::uint8_t b) {
  std::string out;
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    // Two-byte UTF-8, built from the top two and the low six bits, keeps the error text valid:
    // 0xE9 becomes 0xC3 0xA9.
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return out;
}

// Takes the half-open range [from, to). The cut is made on bytes before decoding, because an
// invalid byte grows to three bytes when replaced and would shift the fixed columns. The frame
// must hold at least `to` bytes, so the parsers check its length first.
std::string slice_text(std::span<const std::uint8_t> frame, std::size_t from, std::size_t to) {
  return decode_utf8_lossy(frame.subspan(from, to - from));
}

// Signed decimal integer: optional '+' or '-', then digits only.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Only digits may remain once the sign is gone, so "+-5" and "12 " are refused; an empty text or
  // a lone sign has already returned.
  for (char c : text) {
    if (!is_digit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value still fits.
  std::string signed_text = negative ? "-" : "";
  signed_text.append(text);
  std::int64_t value = 0;
  const auto* end = signed_text.data() + signed_text.size();
  const auto [ptr, ec] = std::from_chars(signed_text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// value × 10^exponent; dividing for negative exponents keeps the result correctly rounded.
double scale_by_power_of_ten(double value, int exponent) {
  double factor = 1.0;
  // Powers of ten up to 10^22 are exact in a double, so for small integers only the final division
  // rounds: 1234 with exponent -2 is 1234 / 100, whereas multiplying by 0.01 would add that
  // constant's own error.
  for (int k = 0; k < std::abs(exponent); ++k) factor *= 10.0;
  return exponent < 0 ? value / factor : value * factor;
}

}  // namespace

// ---- text helpers ----

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  return text::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// std::from_chars takes a minus sign but no plus, so a leading plus is stripped by hand. The check
// after it refuses "+-5", which would otherwise read as -5. The parse must reach the end of the
// text, so "1.5x" gives nothing, and isfinite refuses "inf" and "nan", which from_chars accepts.
std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// ---- numbers and units ----

std::optional<double> to_grams(double value, std::string_view unit) {
  const auto u = text::ascii_lower(text::trim_white(unit));
  double grams = 0.0;
  if (u == "g")
    grams = value;
  else if (u == "t")
    grams = value * 1'000'000.0;
  else if (u == "lbs" || u == "lb")
    grams = value * 453.59237;
  else if (u == "mg")
    grams = value / 1000.0;
  else if (u == "kg")
    grams = value * 1000.0;
  else if (u == "oz")
    grams = value * 28.349523125;
  else
    return std::nullopt;
  // A number of hundreds of digits on the wire overflows here; no scale weighs that.
  if (!std::isfinite(grams)) return std::nullopt;
  return grams;
}

// Looks for a character that can open a number, then extends over digits and at most one dot. A
// sign or dot counts as an opening only when a digit or dot follows: "US,-.5kg" gives -0.5 with
// end 6, which is where the unit search then begins.
std::optional<FoundNumber> find_number(std::string_view text, std::size_t start) {
  const auto n = text.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t i = start;
  while (i < n) {
    const auto c = at(i);
    const bool sign_or_dot = c == '+' || c == '-' || c == '.';
    if (!is_digit(c) && !(sign_or_dot && i + 1 < n && (is_digit(at(i + 1)) || at(i + 1) == '.'))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    if (c == '+' || c == '-') ++j;
    bool dot = false;
    bool digits = false;
    while (j < n) {
      if (is_digit(at(j))) {
        digits = true;
      } else if (at(j) == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
      ++j;
    }
    if (digits) {
      if (const auto value = parse_decimal(text.substr(i, j - i))) return FoundNumber{*value, j};
    }
    // This run gave no value, as with "-." or digits too many for a double, so the search goes on
    // behind it. j is past i in each case here, which keeps the loop moving.
    i = j;
  }
  return std::nullopt;
}

std::optional<std::string> find_unit_word(std::string_view text, std::size_t start) {
  const auto lower = text::ascii_lower(text);
  const auto n = lower.size();
  // A following letter disqualifies a word, so the g of "gross" is no unit; a digit, blank, comma
  // or the end of the text closes it.
  auto word_ends = [&](std::size_t k) { return k == n || !is_ascii_alpha(static_cast<unsigned char>(lower[k])); };
  std::size_t i = start;
  while (i < n) {
    const auto c = static_cast<unsigned char>(lower[i]);
    if (c >= 0x80) {
      // One non-ASCII character, never part of a unit.
      i += text::decode_utf8(lower, i).len;
      continue;
    }
    // At the k of "kg" the pair matches before the scan gets to the g, so kilograms are not taken
    // for grams.
    for (std::string_view word : {"kg", "mg", "lb", "oz"}) {
      if (starts_with_at(lower, i, word) && word_ends(i + 2)) return std::string(word);
    }
    for (std::string_view word : {"g", "t"}) {
      if (lower[i] == word[0] && word_ends(i + 1)) return std::string(word);
    }
    ++i;
  }
  return std::nullopt;
}

// ---- presets ----

const ScalePreset* scale_protocol_presets(std::string_view id) {
  id = text::trim_white(id);
  // Aliases are replaced before the table is searched, so the record found for "custom_ascii"
  // carries the code "generic_ascii"; custom_ascii_preset puts the custom id back.
  if (id.empty() || id == "custom_ascii") id = "generic_ascii";
  if (id == "cas_continuous") id = "cas";
  for (const auto& preset : kPresets) {
    if (preset.code == id) return &preset;
  }
  return nullptr;
}

const codec::RecordInfo& describe(codec::Tag<ScaleReading>) {
  // Built on the first call and kept as a function static, so the returned reference stays valid
  // for later callers. The strings are the outside names of the fields: renaming a member leaves
  // them as they are, changing a string does not.
  static const codec::RecordInfo info = codec::record<ScaleReading>("ScaleReading")
                                            .field("weight_g", &ScaleReading::weight_g)
                                            .field("unit", &ScaleReading::unit)
                                            .field("stable", &ScaleReading::stable);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<ScaleProtocolPreset>) {
  static const codec::RecordInfo info = codec::record<ScaleProtocolPreset>("ScaleProtocolPreset")
                                            .field("code", &ScaleProtocolPreset::code)
                                            .field("name_key", &ScaleProtocolPreset::name_key)
                                            .field("baud", &ScaleProtocolPreset::baud)
                                            .field("data_bits", &ScaleProtocolPreset::data_bits)
                                            .field("parity", &ScaleProtocolPreset::parity)
                                            .field("stop_bits", &ScaleProtocolPreset::stop_bits)
                                            .field("poll", &ScaleProtocolPreset::poll);
  return info;
}

std::string list_scale_presets() {
  // The poll flag is derived from the command bytes instead of being stored, so among the presets
  // only nci is listed with true.
  auto row = [](std::string_view code, std::string_view name_key, const ScalePreset& p) {
    return ScaleProtocolPreset{std::string(code), std::string(name_key),  p.baud, p.data_bits, std::string(p.parity),
                               p.stop_bits,       !p.poll_command.empty()};
  };
  std::vector<ScaleProtocolPreset> list;
  for (const auto& preset : kPresets) list.push_back(row(preset.code, preset.name_key, preset));
  list.push_back(row("custom_ascii", "scale.proto.custom_ascii", kPresets[0]));
  return codec::write_json(list);
}

// ---- framers and parsers ----

FramerResult toledo_framer(std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) return std::nullopt;
  if (buffer[0] == kStx) {
    if (buffer.size() < kToledoFrame) return std::nullopt;
    if (buffer[16] == kCr) {
      // The checksum byte is optional: a following STX means it was left out.
      const std::size_t len = (buffer.size() == kToledoFrame || buffer[17] == kStx) ? 17 : 18;
      return ScaleFrame{{buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len)}, len};
    }
  }
  // No frame starts at this byte: it is not an STX, or there is no CR sixteen bytes after it.
  // Giving up a single byte lets repeated calls step along to the next STX, even one inside the
  // bytes just looked at.
  return ScaleFrame{{}, 1};
}

FrameOutcome parse_generic_ascii(std::span<const std::uint8_t> frame, const std::optional<std::string>& unit_hint) {
  const auto decoded = decode_utf8_lossy(frame);
  const auto line = text::trim_white(decoded);
  if (line.empty()) return FrameOutcome::no_reading();
  const auto upper = text::ascii_upper(line);
  // The character after OL decides: "OL" and "OL,GS" are overloads, while "OL5 kg" goes on to the
  // number search.
  if (upper.starts_with("OL") && (upper.size() == 2 || !is_digit(static_cast<unsigned char>(upper[2])))) {
    return FrameOutcome::overload();
  }
  const auto number = find_number(line, 0);
  if (!number) return FrameOutcome::invalid(fmt::format("行内没有数字：{}", line));
  std::string unit;
  std::optional<double> grams;
  // The search starts behind the number, so letters of a header in front cannot pass for a unit.
  // The hint counts only when no word is found, and kg stands in when there is no hint: a bare
  // "1.5" is 1.5 g with the hint "g" and 1500 g without one.
  if (auto word = find_unit_word(line, number->end)) {
    unit = std::move(*word);
    grams = to_grams(number->value, unit);
    if (!grams) return FrameOutcome::invalid(fmt::format("单位无法换算：{}", unit));
  } else {
    unit = unit_hint.value_or("kg");
    grams = to_grams(number->value, unit);
    if (!grams) return FrameOutcome::invalid(fmt::format("固定单位无法换算：{}", unit));
  }
  // Only a line that starts with ST, in any case, is reported as stable; one with US or no header
  // is not.
  return FrameOutcome::of({std::move(unit), *grams, upper.starts_with("ST")});
}

FrameOutcome parse_toledo_frame(std::span<const std::uint8_t> frame, const std::optional<std::string>&) {
  if (frame.size() < kToledoFrame || frame[0] != kStx) return FrameOutcome::invalid("不是 Toledo 帧");
  if (frame.size() >= 18) {
    unsigned sum = 0;
    for (std::size_t k = 1; k <= 16; ++k) sum += frame[k];
    // Seven-bit checksum in which 0x7E already accounts for the STX, being 0x80 - 0x02. If bytes 1
    // to 16 add up to 0x310, the low seven bits are 0x10 and byte 17 must be 0x6E. The unsigned
    // subtraction may wrap, which leaves those low bits unchanged.
    if ((frame[17] & 0x7F) != ((0x7E - sum) & 0x7F)) return FrameOutcome::invalid("Toledo 校验字节不符");
  }
  const std::uint8_t status_a = frame[1];
  const std::uint8_t status_b = frame[2];
  // Tested ahead of the weight field, so an overload is reported whatever that field holds.
  if (status_b & 0x04) return FrameOutcome::overload();
  std::string text;
  for (char c : slice_text(frame, 4, 10)) {
    if (c != ' ') text.push_back(c);
  }
  const auto raw = parse_int64(text);
  if (!raw) return FrameOutcome::invalid(fmt::format("重量字段不是数字：{}", text));
  // The low three bits of status A place the decimal point: 2 leaves the integer as it is, 0
  // multiplies it by 100 and 4 divides it by 100. A field of "  1234" with code 4 is 12.34.
  double value = scale_by_power_of_ten(static_cast<double>(*raw), 2 - (status_a & 7));
  if (status_b & 0x02) value = -value;
  std::string unit = (status_b & 0x10) ? "kg" : "lb";
  const auto grams = to_grams(value, unit);
  if (!grams) return FrameOutcome::invalid("单位无法换算");
  return FrameOutcome::of({std::move(unit), *grams, (status_b & 0x08) == 0});
}

FrameOutcome parse_and_frame(std::span<const std::uint8_t> frame, const std::optional<std::string>&) {
  // The columns are fixed: header 0 to 1, comma 2, sign 3, number 4 to 11, unit 12 to 14. All
  // fifteen bytes must be there before one is read. "ST,+00123.45  g" gives 123.45 g, stable.
  if (frame.size() < 15) return FrameOutcome::invalid(fmt::format("A&D 帧长度不足（{} 字节）", frame.size()));
  const auto header = slice_text(frame, 0, 2);
  if (header == "OL") return FrameOutcome::overload();
  if (header == "QT") return FrameOutcome::no_reading();
  if (header != "ST" && header != "US") return FrameOutcome::invalid(fmt::format("A&D 帧头无法识别：{}", header));
  if (frame[2] != ',') return FrameOutcome::invalid("A&D 帧缺少逗号分隔");
  double sign = 1.0;
  if (frame[3] == '-') {
    sign = -1.0;
  } else if (frame[3] != '+' && frame[3] != ' ') {
    return FrameOutcome::invalid(fmt::format("A&D 符号位异常：{}", byte_as_text(frame[3])));
  }
  const auto number_text = slice_text(frame, 4, 12);
  // This is a view into number_text, which therefore has to be a named variable that outlives the
  // parse and the error text.
  const auto trimmed = text::trim_white(number_text);
  const auto number = parse_decimal(trimmed);
  if (!number) return FrameOutcome::invalid(fmt::format("A&D 数据不是数字：{}", trimmed));
  auto unit = text::ascii_lower(text::trim_white(slice_text(frame, 12, 15)));
  const auto grams = to_grams(sign * *number, unit);
  if (!grams) return FrameOutcome::invalid(fmt::format("A&D 单位无法换算：{}", unit));
  return FrameOutcome::of({std::move(unit), *grams, header == "ST"});
}

std::optional<ScaleProtocol> preset_for_entry(std::string_view id, const config::ScaleEntry& entry) {
  const ScalePreset* preset = scale_protocol_presets(id);
  if (preset == nullptr) return std::nullopt;
  ScaleProtocol protocol;
  protocol.id = std::string(preset->code);
  protocol.name_key = std::string(preset->name_key);
  protocol.framer = preset->framer;
  protocol.parser = preset->parser;
  protocol.poll_command.assign(preset->poll_command.begin(), preset->poll_command.end());
  protocol.poll_interval = preset->poll_interval;
  protocol.baud = entry.baud;
  protocol.data_bits = entry.data_bits;
  protocol.parity = entry.parity;
  protocol.stop_bits = entry.stop_bits;
  protocol.unit_hint = entry.unit_hint;
  return protocol;
}

ScaleProtocol custom_ascii_preset(const config::ScaleEntry& entry) {
  // The dereference relies on generic_ascii being in kPresets; without that row the optional would
  // be empty.
  ScaleProtocol protocol = *preset_for_entry("generic_ascii", entry);
  protocol.id = "custom_ascii";
  protocol.name_key = "scale.proto.custom_ascii";
  return protocol;
}

}  // namespace corvane::devices
