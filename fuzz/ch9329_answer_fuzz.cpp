// What a CH9329 chip (or whatever sits on the serial port) sends back: the answer scanner takes
// any bytes in pieces of any size, and a well-formed answer behind the noise is still found.
#include "hid/ch9329_backend.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint8_t command = data[0] & 0x3F;
  std::size_t piece = data[1] % 16 + 1;
  std::span<const std::uint8_t> noise{data + 2, size - 2};

  std::vector<std::uint8_t> in;
  bool answered = false;
  for (std::size_t at = 0; at < noise.size() && !answered; at += piece) {
    auto chunk = noise.subspan(at, std::min(piece, noise.size() - at));
    in.insert(in.end(), chunk.begin(), chunk.end());
    if (auto answer = tessery::hid::ch9329_take_answer(in, command)) answered = true;
  }
  // A started frame may still claim the bytes that follow (the command then times out); with
  // none pending, an answer that follows the noise is taken whole.
  if (answered || in.size() >= 2) return 0;
  std::vector<std::uint8_t> payload(noise.begin(), noise.begin() + std::min<std::size_t>(noise.size(), 8));
  auto frame = tessery::hid::ch9329_frame(command | 0x80, payload);
  in.insert(in.end(), frame.begin(), frame.end());
  while (true) {
    auto answer = tessery::hid::ch9329_take_answer(in, command);
    if (!answer) break;
    if (*answer && **answer == payload) return 0;
  }
  std::abort();
}
