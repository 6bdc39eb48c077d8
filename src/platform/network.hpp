// The LAN address, and randomness.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <cstddef>
#include <string>

namespace sv::platform {

// The PC's IPv4 address on the LAN, found by connecting a UDP socket (nothing is
// sent); "127.0.0.1" on any failure.
std::string lan_ip();

// `n` bytes from a cryptographically secure source. Throws std::system_error
// when there is none to be had.
std::string random_bytes(std::size_t n);

}  // namespace sv::platform
