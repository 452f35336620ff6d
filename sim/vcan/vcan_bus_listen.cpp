/*
 * Turns the interface list into a checked table and opens the socket on which the bus accepts
 * clients. The listener is built in stages: clear the wanted path, bind and listen under a
 * temporary name, then rename. Each stage reports its own failure to stderr and gives up what it
 * had acquired, so the caller gets either a listening descriptor or -1. Both bind and the probe of
 * an existing socket get their address from one helper, which enforces the length limit.
 */
#include "sim/vcan/vcan_bus_listen.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sim/vcan/vcan_bus_state.h"

namespace vcan::bus {
namespace {

void remove_file(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        fprintf(stderr, "vcan_bus: unlink %s: %s\n", path.c_str(), strerror(errno));
    }
}

// A path as long as sun_path is rejected too, since the terminating NUL must fit: with the 108
// bytes Linux has, 107 characters is the limit.
bool fill_address(const std::string& path, struct sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "vcan_bus: socket path \"%s\" is empty or too long\n", path.c_str());
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Removes a socket file left by a bus that is gone; refuses a live one.
bool clear_stale(const std::string& path) {
    // lstat does not follow links, so a symbolic link at the path counts as "not a socket" and is
    // left alone, even if it points to one.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        fprintf(stderr, "vcan_bus: lstat %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        fprintf(stderr, "vcan_bus: %s exists and is not a socket\n", path.c_str());
        return false;
    }
    struct sockaddr_un addr;
    if (!fill_address(path, addr)) {
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        fprintf(stderr, "vcan_bus: socket: %s\n", strerror(errno));
        return false;
    }
    // The file alone cannot tell a live bus from a dead one; a connection that succeeds proves
    // that somebody is listening.
    const int rc = connect(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    close_fd(probe, "probe socket");
    if (rc == 0) {
        fprintf(stderr, "vcan_bus: another bus is listening on %s\n", path.c_str());
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        fprintf(stderr, "vcan_bus: unlink %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool parse_interfaces(const std::string& list, vcan::Interfaces& out) {
    out = {};
    size_t start = 0;
    // The test is <= so that a trailing comma still yields a last, empty name: for "can0," start
    // becomes 5, equal to the size, and the list is rejected. An empty list fails the same way.
    while (start <= list.size()) {
        const size_t end = list.find(',', start);
        const std::string name =
            list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name.empty() || name.size() >= IFNAMSIZ) {
            fprintf(stderr, "vcan_bus: bad interface name \"%s\"\n", name.c_str());
            return false;
        }
        if (out.count == vcan::kMaxInterfaces) {
            fprintf(stderr, "vcan_bus: at most %d interfaces\n", vcan::kMaxInterfaces);
            return false;
        }
        for (uint32_t i = 0; i < out.count; ++i) {
            if (name == out.names[i]) {
                fprintf(stderr, "vcan_bus: interface %s given twice\n", name.c_str());
                return false;
            }
        }
        // The position in the list matters: interface_name maps kIfindexBase plus this slot back
        // to the name.
        memcpy(out.names[out.count], name.c_str(), name.size() + 1);
        ++out.count;
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

// Binds under a temporary name and renames it into place once listening, so
// the path appears only when connections are accepted.
int open_listener(const std::string& path) {
    if (!clear_stale(path)) {
        return -1;
    }
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    struct sockaddr_un addr;
    // The temporary name must fit as well, so with pid 1234 the suffix takes 8 characters of the
    // limit.
    if (!fill_address(tmp, addr)) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "vcan_bus: socket: %s\n", strerror(errno));
        return -1;
    }
    // bind fails if the name exists, for example when an earlier process with the same pid left it
    // behind.
    remove_file(tmp);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "vcan_bus: bind %s: %s\n", tmp.c_str(), strerror(errno));
        close_fd(fd, "listening socket");
        return -1;
    }
    if (listen(fd, 128) != 0) {
        fprintf(stderr, "vcan_bus: listen on %s: %s\n", tmp.c_str(), strerror(errno));
        close_fd(fd, "listening socket");
        remove_file(tmp);
        return -1;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "vcan_bus: rename %s to %s: %s\n", tmp.c_str(), path.c_str(),
                strerror(errno));
        close_fd(fd, "listening socket");
        remove_file(tmp);
        return -1;
    }
    return fd;
}

}  // namespace vcan::bus
