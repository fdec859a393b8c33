// Hex text and the bytes it stands for, as salts, digests and escaped option values use it.
#pragma once

#include <optional>
#include <string>

namespace router_sim {

// The value of one hex digit (either case), or -1.
int hex_digit_value(char c);

// Two lowercase hex digits per byte.
std::string to_hex(const std::string& bytes);

// The bytes behind an even-length run of hex digits (either case); nullopt for anything else.
std::optional<std::string> from_hex(const std::string& text);

}  // namespace router_sim
