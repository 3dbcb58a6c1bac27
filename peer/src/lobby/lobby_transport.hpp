#pragma once
// Guarding what travels to the lobby in the clear: a service password or a
// peer signature sent over plain HTTP to a lobby on another machine can be
// read (and a proof replayed) on the way. A lobby once given as https keeps
// TLS for every call (see lobby_url); a lobby given as plain http to a host
// other than this machine gets one warning per address.
#include <string>
#include <string_view>

namespace zurera {

// "localhost" (any case, with or without a trailing dot), 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

// The warning for a plain-HTTP lobby URL on another machine; none (empty) for
// an https URL or a loopback host.
std::string plain_lobby_warning(std::string_view url);

// Writes plain_lobby_warning(url) to standard error, once per lobby address
// for the life of the process.
void warn_if_plain_lobby(std::string_view url);

}  // namespace zurera
