// libloopback_listen.so: keeps a program's listening sockets on the loopback interface
// (LD_PRELOAD=libloopback_listen.so).
//
// Qt's VNC platform plugin listens on every address and has no option to choose one; the
// station serves its screen to this machine only. bind() to the wildcard address becomes a
// bind to 127.0.0.1: an IPv4 socket gets 127.0.0.1, a dual-stack IPv6 socket the mapped
// ::ffff:127.0.0.1 (IPv4 viewers on 127.0.0.1 still reach it), an IPv6-only socket ::1.
// Every other bind passes through unchanged. Built by scripts/run-station.sh.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {

using BindFn = int(int, const struct sockaddr*, socklen_t);

BindFn* next_bind() {
    static BindFn* fn = reinterpret_cast<BindFn*>(dlsym(RTLD_NEXT, "bind"));
    return fn;
}

void report(int fd, const char* where, unsigned port) {
    std::fprintf(stderr,
                 "loopback_listen: socket %d bound to %s port %u instead of every address\n", fd,
                 where, port);
}

bool v6_only(int fd) {
    int only = 0;
    socklen_t len = sizeof only;
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len) != 0) {
        std::fprintf(stderr, "loopback_listen: getsockopt(IPV6_V6ONLY) on socket %d failed: %s\n",
                     fd, std::strerror(errno));
        return false;  // the mapped IPv4 loopback address is refused then: bind fails, safe
    }
    return only != 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int bind(int fd, const struct sockaddr* addr,
                                                           socklen_t len) {
    BindFn* real = next_bind();
    if (real == nullptr) {
        std::fprintf(stderr, "loopback_listen: no bind() after this library: %s\n", dlerror());
        errno = ENOSYS;
        return -1;
    }
    if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, addr, sizeof in);
        if (in.sin_addr.s_addr == htonl(INADDR_ANY)) {
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            report(fd, "127.0.0.1", ntohs(in.sin_port));
            return real(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
        }
    } else if (addr != nullptr && addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, addr, sizeof in6);
        if (IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr)) {
            if (v6_only(fd)) {
                in6.sin6_addr = in6addr_loopback;
                report(fd, "::1", ntohs(in6.sin6_port));
            } else {
                const unsigned char mapped[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                  0, 0, 0xff, 0xff, 127, 0, 0, 1};
                std::memcpy(&in6.sin6_addr, mapped, sizeof mapped);
                report(fd, "::ffff:127.0.0.1", ntohs(in6.sin6_port));
            }
            return real(fd, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
        }
    }
    return real(fd, addr, len);
}
