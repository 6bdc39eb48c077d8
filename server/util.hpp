// Small helpers of the local server component.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace sv::local {

// A failure whose message is meant for the user (Korean).
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Copies `text` into `buf` as a NUL-terminated string of at most `size` bytes,
// cut at a character boundary so the result stays valid UTF-8. Safe with a
// null `buf` or a `size` of 0 (nothing is written).
void put_text(char* buf, std::size_t size, const std::string& text) noexcept;

// Text safe to place in HTML content and in quoted attribute values.
std::string html_escape(const std::string& text);

// libsodium must be initialised before its random source is used; throws Failure.
void ensure_sodium();

// `n` random bytes as URL-safe Base64 without padding. Throws Failure.
std::string random_token(std::size_t n);

// The PC's IPv4 address on the LAN: a UDP socket connected (nothing is sent) to
// an address outside the loopback network tells which local address would be
// used. "127.0.0.1" on any failure.
std::string lan_ip();

// The folder holding this library (where it was loaded from). Throws Failure.
std::string component_folder();

// The installation folder, which holds sv_config.json and server_data: the one
// set by set_installation_folder, else component_folder(). Throws Failure.
std::string installation_folder();

// `folder` as an absolute path without "." or ".." parts or a trailing "/" (a
// relative one is taken from the current folder now). Throws Failure when it is
// empty or no existing folder.
std::string normal_folder(const std::string& folder);

// Makes normal_folder(`folder`) the installation folder. Throws Failure, changing nothing.
void set_installation_folder(const std::string& folder);

// `text` for one line of a log: control characters (C0, DEL, C1), backslashes and
// bytes that are not UTF-8 become \xNN (a backslash \\), so nothing in a
// request can end the line or pass for another.
std::string log_text(const std::string& text);

}  // namespace sv::local
