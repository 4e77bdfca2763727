// UDP sockets over IP literals: a socket address read without name resolution, and the few socket
// calls a datagram peer needs. Every descriptor is close-on-exec; every failure is an IoError with
// the system's text.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/ip_address.hpp"
#include "base/unique_fd.hpp"

namespace karvo::udp {

struct SocketAddress {
    // The text of every address that does not read as one.
    static constexpr std::string_view PARSE_ERROR = "invalid socket address syntax";

    IpAddress ip;
    std::uint16_t port = 0;

    // "192.0.2.1:9200" or "[2001:db8::1]:9200": an IP literal (IPv6 only in brackets) and a decimal
    // port. No name is resolved, so "localhost:9200" is no address.
    static std::optional<SocketAddress> parse(std::string_view text);
    // "192.0.2.1:9200", "[2001:db8::1]:9200".
    std::string to_string() const;

    bool operator==(const SocketAddress&) const = default;
};

// A socket bound to `address`, of the address's family. Throws IoError.
UniqueFd bind(const SocketAddress& address);
// Throws IoError.
void set_nonblocking(int fd);
// Fixes the destination of every datagram sent on `fd`. An IPv6 address on an IPv4 socket is
// refused by the kernel (EAFNOSUPPORT). Throws IoError.
void connect(int fd, const SocketAddress& address);
// Has the kernel drop, before they are queued, the datagrams on `fd` whose source address is not
// `source` (any port): a flood from strangers then costs the receiver nothing. Sound only as a
// first sieve: what was queued before the call still arrives, so the receiver checks the source as
// well. Throws IoError.
void accept_only_from(int fd, const IpAddress& source);
// A second descriptor of the same socket. Throws IoError.
UniqueFd duplicate(int fd);
// The address the socket is bound to. Throws IoError.
SocketAddress local_address(int fd);

// Sends one datagram on a connected socket; a peer that went away raises no SIGPIPE. The system's
// error number on failure, else nothing.
std::optional<int> send(int fd, std::string_view bytes);

struct Datagram {
    std::size_t size = 0;             // bytes put into the buffer (a longer datagram is cut to the buffer)
    std::optional<IpAddress> source;  // absent for a family other than IPv4 and IPv6
    std::uint16_t source_port = 0;    // with `source`
};
// One receive that never blocks: a datagram, or the system's error number (EAGAIN: none ready).
std::variant<Datagram, int> receive(int fd, char* buffer, std::size_t capacity);
// Up to `count` (at most RECEIVE_BATCH_MAX) datagrams in one call that never blocks: datagram i in
// buffer + i * capacity, described by out[i]. How many were received (at least one), or the
// system's error number (EAGAIN: none ready). For a socket that strangers may flood.
inline constexpr std::size_t RECEIVE_BATCH_MAX = 64;
std::variant<std::size_t, int> receive_batch(int fd, char* buffer, std::size_t capacity, Datagram* out,
                                             std::size_t count);

}  // namespace karvo::udp
