#include "sim/vcan/vcan_preload_table.h"

#include <errno.h>
#include <net/if.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vcan::preload {
namespace {

// The process whose memory holds the table. A child that shares it (vfork,
// as Python's subprocess starts programs) closes and dups descriptors before
// exec: those must not change the parent's sockets. A forked child has a copy
// of its own and keeps it up to date.
std::atomic<pid_t> g_owner{0};

void note_owner() {
    g_owner.store(getpid(), std::memory_order_release);
}

__attribute__((constructor)) void init_owner() {
    note_owner();
    const int err = pthread_atfork(nullptr, nullptr, note_owner);
    if (err != 0) {
        fprintf(stderr, "vcan_preload: pthread_atfork: %s\n", strerror(err));
    }
}

bool in_shared_child() {
    const pid_t owner = g_owner.load(std::memory_order_acquire);
    return owner != 0 && owner != getpid();  // 0: before the library's constructor
}

}  // namespace

std::mutex g_lock;
std::atomic<VcanSocket*> g_table[kMaxFds];
// Released sockets are kept for reuse rather than freed, so a call racing a
// close on another thread never touches freed memory. A plain list head: it
// has no destructor to run while the program exits.
VcanSocket* g_free = nullptr;

VcanSocket* lookup(int fd) {
    if (fd < 0 || fd >= kMaxFds) {
        return nullptr;
    }
    return g_table[fd].load(std::memory_order_acquire);
}

VcanSocket* new_socket() {
    std::lock_guard<std::mutex> lock(g_lock);
    VcanSocket* s;
    if (g_free == nullptr) {
        s = new VcanSocket;
    } else {
        s = g_free;
        g_free = s->next_free;
        s->next_free = nullptr;
    }
    s->refs = 0;
    s->ifindex = 0;
    s->bound = false;
    s->stamp_ns = kNoStamp;
    s->filters.assign(1, {0, 0});
    s->err_mask = 0;
    s->loopback = 1;
    s->recv_own = 0;
    s->fd_frames = 0;
    s->xl_frames = 0;
    s->join = 0;
    return s;
}

void attach(int fd, VcanSocket* s) {
    if (in_shared_child()) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    ++s->refs;
    g_table[fd].store(s, std::memory_order_release);
}

void detach(int fd) {
    if (fd < 0 || fd >= kMaxFds || g_table[fd].load(std::memory_order_acquire) == nullptr ||
        in_shared_child()) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    VcanSocket* s = g_table[fd].exchange(nullptr, std::memory_order_acq_rel);
    if (s != nullptr && --s->refs == 0) {
        s->next_free = g_free;
        g_free = s;
    }
}

int find_name(const vcan::Interfaces& ifs, const char* name) {
    for (uint32_t i = 0; i < ifs.count && i < vcan::kMaxInterfaces; ++i) {
        if (strncmp(ifs.names[i], name, IFNAMSIZ) == 0) {
            return vcan::kIfindexBase + static_cast<int>(i);
        }
    }
    return 0;
}

const char* find_index(const vcan::Interfaces& ifs, int ifindex) {
    const int i = ifindex - vcan::kIfindexBase;
    if (i < 0 || i >= static_cast<int>(ifs.count) || i >= vcan::kMaxInterfaces) {
        return nullptr;
    }
    return ifs.names[i];
}

int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace vcan::preload
