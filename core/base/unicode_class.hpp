#pragma once
// Character classes that need the Unicode character database (ICU underneath).
namespace corvane {

// Alphabetic (Chinese characters included) or numeric (general categories Nd, Nl, No).
bool is_letter_or_digit(char32_t cp);

}  // namespace corvane
