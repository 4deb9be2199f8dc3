/*
 * Converts between raw bytes and hexadecimal text, two characters to a byte; neither direction
 * reports an error.
 */
#include "updater/hex_text.h"

namespace {

std::uint8_t DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return 0;
}

}  // namespace

void HexToBytes(const char* text, std::size_t digits, std::uint8_t* out) {
  // Writing the bound as i + 1 keeps it from wrapping when `digits` is 0; with 5 digits the loop
  // runs for i = 0 and 2.
  for (std::size_t i = 0; i + 1 < digits; i += 2) {
    out[i / 2] = static_cast<std::uint8_t>(DigitValue(text[i]) << 4 | DigitValue(text[i + 1]));
  }
}

std::string BytesToHex(const std::uint8_t* data, std::size_t length, std::size_t width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t digits = 2 * length;
  std::string text(digits < width ? width - digits : 0, '0');
  text.reserve(text.size() + digits);
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0xf]);
  }
  return text;
}
