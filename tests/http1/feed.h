#pragma once
// Feeding the codec its input whole and then one byte at a time: many framing faults show only
// when a boundary falls inside a token or between CR and LF.

#include <cstddef>
#include <string>
#include <string_view>

namespace http1::testing {

// The ways each case is fed: 0 for the whole input at once, else pieces of that many bytes.
inline constexpr std::size_t pieceSizes[] = {0, 1};

// The next piece of `input` from `at` for a piece size of `piece`.
inline std::string_view pieceAt(std::string_view input, std::size_t at, std::size_t piece) {
    return input.substr(at, piece == 0 ? std::string_view::npos : piece);
}

// Names the way of feeding in a failure message.
inline std::string fedAs(std::size_t piece) { return piece == 0 ? " (fed whole)" : " (fed byte by byte)"; }

}  // namespace http1::testing
