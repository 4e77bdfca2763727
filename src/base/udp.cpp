/*
 * Converts between IP socket addresses as text, as `SocketAddress` values and as the kernel's
 * `sockaddr` forms, and wraps the datagram calls that use them. `raw` feeds `bind` and `connect`,
 * while `from_raw` reads back what `local_address` and `receive_batch` get from the kernel. Setup
 * calls throw on failure, whereas `send` and the receive functions return the error number as a
 * value. `send` passes no destination, so `connect` has to come first on its descriptor. All state
 * lives in the kernel's socket, which callers name by descriptor.
 */
#include "base/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error.hpp"

namespace karvo::udp {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so `value` is at most 65535 before the next multiplication and
        // cannot overflow, however long the text. "65536" fails at its last digit (6553 * 10 + 6),
        // while leading zeros and port 0 pass.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

struct RawAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The storage starts zeroed, so the fields not set here, such as the IPv6 scope id and flow info,
// are zero. The port is swapped to network order; the address bytes are copied as they stand.
// `length` has to be that of the family's own structure, not of the whole storage.
RawAddress raw(const SocketAddress& a) {
    RawAddress r;
    if (a.ip.is_v4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&r.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(a.port);
        std::memcpy(&in->sin_addr, a.ip.bytes().data(), 4);
        r.length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&r.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(a.port);
        std::memcpy(&in6->sin6_addr, a.ip.bytes().data(), 16);
        r.length = sizeof(sockaddr_in6);
    }
    return r;
}

std::optional<SocketAddress> from_raw(const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
        std::uint8_t b[4];
        std::memcpy(b, &in->sin_addr, 4);
        return SocketAddress{IpAddress::v4(b[0], b[1], b[2], b[3]), ntohs(in->sin_port)};
    }
    if (s.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        return SocketAddress{IpAddress::v6(b), ntohs(in6->sin6_port)};
    }
    // Also the result for a zeroed storage that the kernel left unfilled, since its family is
    // neither of the two.
    return std::nullopt;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    std::string_view host, port;
    bool bracketed = false;
    if (text.starts_with('[')) {
        // For "[::1]:80" the "]:" is at 4: the host is the 3 characters from 1, the port starts at
        // 6.
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        bracketed = true;
    } else {
        // The last colon splits, so "::1:9200" gives the host "::1" here and is turned down below
        // for lacking brackets.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const std::optional<IpAddress> ip = IpAddress::parse(host);
    const std::optional<std::uint16_t> p = parse_port(port);
    // Without brackets only IPv4: "::1:9200" would be ambiguous.
    if (!ip || !p || ip->is_v4() == bracketed) return std::nullopt;
    return SocketAddress{*ip, *p};
}

std::string SocketAddress::to_string() const {
    const std::string host = ip.is_v4() ? ip.to_string() : "[" + ip.to_string() + "]";
    return host + ":" + std::to_string(port);
}

UniqueFd bind(const SocketAddress& address) {
    UniqueFd fd(::socket(address.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) throw IoError::last_os_error();
    const RawAddress r = raw(address);
    // On a throw `fd` closes the socket during unwinding, after the exception has been built from
    // the error.
    if (::bind(fd.get(), r.get(), r.length) != 0) throw IoError::last_os_error();
    return fd;
}

void set_nonblocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw IoError::last_os_error();
}

void connect(int fd, const SocketAddress& address) {
    const RawAddress r = raw(address);
    if (::connect(fd, r.get(), r.length) != 0) throw IoError::last_os_error();
}

void accept_only_from(int fd, const IpAddress& source) {
    // A classic socket filter over the network header (SKF_NET_OFF), which a UDP socket's filter
    // can see: the IP version, then the source address word by word, compared as the loads give
    // them (in host order). An IPv4 source sits at offset 12 of its header, an IPv6 one at 8.
    const auto& b = source.bytes();
    auto word = [&](std::size_t i) {
        return static_cast<std::uint32_t>(b[i]) << 24 | static_cast<std::uint32_t>(b[i + 1]) << 16 |
               static_cast<std::uint32_t>(b[i + 2]) << 8 | static_cast<std::uint32_t>(b[i + 3]);
    };
    constexpr std::uint32_t keep = 0xFFFF'FFFF, drop = 0;
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF)));
    // The version is the upper half of the header's first byte, so 0x45 becomes 4 and 0x60 becomes
    // 6.
    code.push_back(BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4));
    const std::size_t words = source.is_v4() ? 1 : 4;
    // SKF_NET_OFF is negative; cast to unsigned it wraps, and adding the offset below still lands
    // on the right header byte.
    const std::uint32_t first = source.is_v4() ? 12 : 8;
    // Each failed test jumps to the last instruction, the drop.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, source.is_v4() ? 4u : 6u, 0,
                            static_cast<std::uint8_t>(2 * words + 1)));
    for (std::size_t i = 0; i < words; ++i) {
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                static_cast<std::uint32_t>(SKF_NET_OFF) + first + 4 * static_cast<std::uint32_t>(i)));
        const std::size_t left = words - 1 - i;  // word tests after this one
        // Jumps count from the next instruction: two for each word test left, plus one for the
        // keep. For IPv4 the code has 7 instructions; the version test at index 2 skips 3 and the
        // word test at 4 skips 1, both reaching the drop at 6. Any instruction added in between
        // changes these counts.
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, word(4 * i), 0, static_cast<std::uint8_t>(2 * left + 1)));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, keep));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, drop));
    // The kernel copies the program during the call, so `code` may go when the function returns.
    const sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) throw IoError::last_os_error();
}

// Both descriptors share one open socket: its non-blocking flag, peer and filter apply to both,
// and it stays open until both are closed.
UniqueFd duplicate(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) throw IoError::last_os_error();
    return copy;
}

SocketAddress local_address(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) throw IoError::last_os_error();
    // After a bind to port 0 this holds the port the kernel chose.
    if (auto a = from_raw(s)) return *a;
    throw IoError::custom("socket is not an IP socket");
}

std::optional<int> send(int fd, std::string_view bytes) {
    for (;;) {
        // An empty datagram is valid and sends 0 bytes, so zero counts as success.
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0) return std::nullopt;
        if (errno != EINTR) return errno;
    }
}

std::variant<Datagram, int> receive(int fd, char* buffer, std::size_t capacity) {
    Datagram d;
    // A batch of one: `capacity` is then the whole buffer, and `d` is filled whenever no error
    // comes back.
    const auto n = receive_batch(fd, buffer, capacity, &d, 1);
    if (const int* err = std::get_if<int>(&n)) return *err;
    return d;
}

std::variant<std::size_t, int> receive_batch(int fd, char* buffer, std::size_t capacity, Datagram* out,
                                             std::size_t count) {
    // The arrays below have this fixed size, so a larger request is cut rather than refused.
    // `buffer` needs room for the resulting count times `capacity`, and `out` for as many entries.
    count = std::min(count, RECEIVE_BATCH_MAX);
    std::array<mmsghdr, RECEIVE_BATCH_MAX> msgs{};
    std::array<iovec, RECEIVE_BATCH_MAX> iov{};
    std::array<sockaddr_storage, RECEIVE_BATCH_MAX> from{};
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {buffer + i * capacity, capacity};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    for (;;) {
        // MSG_DONTWAIT keeps this call from blocking even on a descriptor that `set_nonblocking`
        // never saw.
        const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (int i = 0; i < n; ++i) {
            // Reset first, so that an array reused between calls keeps no source from an earlier
            // datagram. Entries from `n` on are left untouched.
            out[i] = Datagram{};
            out[i].size = msgs[i].msg_len;
            if (auto a = from_raw(from[i])) {
                out[i].source = a->ip;
                out[i].source_port = a->port;
            }
        }
        return static_cast<std::size_t>(n);
    }
}

}  // namespace karvo::udp
