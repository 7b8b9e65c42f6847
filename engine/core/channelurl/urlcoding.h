// Percent coding of the texts that travel inside player URLs.
//
// Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vod {

// "+" becomes a blank; "%" and two hexadecimal digits (either case) become that
// byte; a "%" without two more characters, or not followed by two hexadecimal
// digits, becomes "?" and the characters after it are decoded normally; every
// other byte is copied. Never fails; the result is never longer than `text`.
std::string UrlDecode(std::string_view text);

// Letters, digits and "-_.!~*'():/" are copied; a blank becomes "+"; every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string UrlEncode(std::string_view text);

} // namespace vod
