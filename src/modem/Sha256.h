// SHA-256 (FIPS 180-4), for what the daemon keeps of a secret: a salted
// digest, never the secret itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sha256 {

using Digest = std::array<uint8_t, 32>;

Digest of(const void* data, size_t size);
inline Digest of(const std::string& s) { return of(s.data(), s.size()); }
// Lower-case hexadecimal.
std::string hex(const void* data, size_t size);
inline std::string hex(const Digest& d) { return hex(d.data(), d.size()); }

}  // namespace sha256
