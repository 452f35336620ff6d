// The calls on a raw CAN socket that the bus serves: frames in and out, their times, the
// CAN_RAW_* options, and the interface queries.
#pragma once

#include <net/if.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "sim/vcan/vcan_preload_table.h"
#include "sim/vcan/vcan_wire.h"

namespace vcan::preload {

// The kernel reports RAW_MIN_NAMELEN bytes of address for a raw socket.
constexpr socklen_t kRawMinNamelen = 8;

// The kernel's time records, as SIOCGSTAMP* fill them and SO_TIMESTAMP*
// control messages carry them: seconds and a fraction, both __kernel_long_t
// (_OLD) or both 64-bit (_NEW), the fraction in microseconds (timeval) or
// nanoseconds (timespec).
struct StampLayout {
    unsigned long request;
    int cmsg_type;
    bool wide;
    bool micro;
};

// The layout of a SIOCGSTAMP* request, or nullptr for any other request.
const StampLayout* stamp_request(unsigned long request);

// SIOCGSTAMP, SIOCGSTAMPNS and their _OLD/_NEW forms on a CAN socket.
int stamp_ioctl(const VcanSocket* s, const StampLayout& l, void* arg);

// One frame read into the program's buffers as a raw CAN socket gives it.
ssize_t vcan_recvmsg(int fd, VcanSocket* s, struct msghdr* msg, int flags);
ssize_t vcan_recv(int fd, VcanSocket* s, void* buf, size_t len, int flags, struct sockaddr* addr,
                  socklen_t* addrlen);

// One frame of the program's buffers sent on the bus.
ssize_t vcan_sendmsg(int fd, VcanSocket* s, const struct msghdr* msg, int flags);
ssize_t vcan_send(int fd, VcanSocket* s, const void* buf, size_t len, int flags,
                  const struct sockaddr* addr, socklen_t addrlen);
// Frames of the program's headers sent on the bus in one call to the bus socket, as many as
// go before the first that fails (that failure is reported when nothing was sent).
int vcan_sendmmsg(int fd, VcanSocket* s, struct mmsghdr* msgs, unsigned int vlen, int flags);

// An int option value into the caller's buffer, cut to its length as the kernel does.
int put_int(void* optval, socklen_t* optlen, int value);

// SOL_CAN_RAW options.
int vcan_setsockopt(VcanSocket* s, int optname, const void* optval, socklen_t optlen);
int vcan_getsockopt(VcanSocket* s, int optname, void* optval, socklen_t* optlen);

// SIOCGIFINDEX, SIOCGIFNAME, SIOCGIFMTU, SIOCGIFFLAGS for a bus interface;
// false when the name or index is not one of them.
bool interface_ioctl(const vcan::Interfaces& ifs, unsigned long request, struct ifreq* ifr);
bool is_interface_request(unsigned long request);

}  // namespace vcan::preload
