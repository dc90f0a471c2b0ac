/*
 * Assembles a complete PDF as one string. The title, printer name and formatted time pass through
 * `pdf_escape_text` into a content stream, which becomes the fourth of five objects. The objects
 * are appended in order while their byte offsets are noted, and the cross-reference table and
 * trailer are then written from those offsets, so text added ahead of an object must be in place
 * before its offset is taken.
 */
#include "core/devices/printer/test_page.hpp"

#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace corvane::devices {
namespace {

// Length of the UTF-8 sequence a lead byte starts (1 for stray bytes, which count as one character).
std::size_t utf8_length(unsigned char lead) {
  // Bytes from 0xF8 up fail this test and get 1 from the next one, so the order of the tests
  // matters.
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string local_time_text(const Clock& clock) {
  const std::time_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

std::string pdf_escape_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 32 && c <= 126) {
      out += static_cast<char>(c);
      ++i;
    } else {
      out += '?';
      // The bytes C3 A9 (é) give one "?"; C3 before a plain letter falls back to length 1, and the
      // letter is kept on the next round.
      std::size_t length = utf8_length(c);
      // Only whole sequences count as one character; a broken one is replaced byte by byte.
      for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
          length = 1;
          break;
        }
      }
      i += length;
    }
  }
  return out;
}

std::string build_test_page_pdf(std::string_view printer_name, std::string_view title, const Clock& clock) {
  const std::string time = local_time_text(clock);
  const std::string stream = fmt::format(
      "BT /F1 20 Tf 72 720 Td ({}) Tj ET\n"
      "BT /F1 12 Tf 72 680 Td ({}) Tj ET\n"
      "BT /F1 12 Tf 72 656 Td ({}) Tj ET\n"
      "BT /F1 12 Tf 72 608 Td (If you can read this page, document printing works.) Tj ET",
      pdf_escape_text(title), pdf_escape_text(fmt::format("Printer: {}", printer_name)),
      pdf_escape_text(fmt::format("Time: {}", time)));
  // Entry k becomes object k + 1, and references such as `4 0 R` are fixed text, so reordering the
  // entries breaks them.
  const std::vector<std::string> bodies{
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t k = 0; k < bodies.size(); ++k) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", k + 1, bodies[k]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n", bodies.size() + 1);
  pdf += "0000000000 65535 f \n";
  // Readers find entries by position, so each must be exactly 20 bytes, including the space before
  // the newline.
  for (auto offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", bodies.size() + 1, xref);
  return pdf;
}

}  // namespace corvane::devices
