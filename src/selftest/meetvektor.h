#pragma once
// The fixed test vectors of meeting encryption (--e2evektor): a fixed room
// key and sender id, a fixed H.264 access unit and three frames, printed with
// what they seal to, so another client can check its sealing byte for byte.

#include <cstdint>
#include <string>
#include <vector>

namespace ze {

// Block A: 200 bytes, byte i = 13 * i mod 256. Block B: 120 bytes, 29 * i.
void e2e_vector_input_a(std::vector<std::uint8_t>& out);
void e2e_vector_input_b(std::vector<std::uint8_t>& out);

// SPS (4-byte start code, 0x67, 5 bytes, Baseline level 3.1), PPS (4-byte
// start code, 0x68, 3 bytes), IDR slice (4-byte start code, 0x65, block A),
// non-IDR slice (00 00 01, 0x41, block B): 347 bytes.
std::vector<std::uint8_t> e2e_vector_access_unit();

// The lines "SCHLUESSEL", "H264 42" and three "VEKTOR", each with a line feed.
std::string e2e_vector_report();

}  // namespace ze
