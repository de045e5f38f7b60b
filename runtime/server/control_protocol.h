// The words kabhost's sysop commands and the server exchange on the control
// socket, one request and one answer per connection.
//
// A request is the command's argument vector: the number of arguments in
// decimal, then each argument, every one of them ended by a NUL byte
// ("2\0kick\03\0"). An answer is the exit status in decimal, a NUL, and the
// text for the sysop up to the end of the stream. Both are bounded, so the
// server never holds more than kRequestMax bytes for a client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::serve {

inline constexpr size_t kRequestMax = 4096;   // bytes of one request
inline constexpr size_t kArgumentsMax = 64;   // arguments of one request
inline constexpr size_t kAnswerMax = 1 << 20; // bytes of one answer

// The request for args; "" when it would pass the bounds (why says which).
std::string EncodeRequest(const std::vector<std::string>& args, std::string& why);

enum class Decoded { Incomplete, Complete, Malformed };

// Reads a request from the bytes received so far. Complete: args holds it,
// and bytes are exactly one request. Incomplete: more must come (never past
// kRequestMax). Malformed: why tells what is wrong.
Decoded DecodeRequest(std::string_view bytes, std::vector<std::string>& args, std::string& why);

std::string EncodeAnswer(int status, std::string_view text);
// Reads a whole answer (the stream has ended); false when it is none.
bool DecodeAnswer(std::string_view bytes, int& status, std::string& text);

} // namespace runtime::serve
