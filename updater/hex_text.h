// Hexadecimal text of the sign-in: the service's salts, public values and proofs, and the login
// file's token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Turns each pair of characters into one byte, high digit first: `digits` / 2 bytes into `out`
// (an unpaired last character is ignored). Only 0-9 and a-f are digits; any other character,
// upper-case A-F included, counts as 0.
void HexToBytes(const char* text, std::size_t digits, std::uint8_t* out);

// `length` bytes as lower-case hexadecimal digits, left-padded with "0" to `width` digits (never
// cut: a longer text keeps all its digits).
std::string BytesToHex(const std::uint8_t* data, std::size_t length, std::size_t width = 0);
