/*
 * Moves whole packets, a header with optional payload and descriptors, over one end of a socket.
 * send gathers them into one sendmsg; receive scatters one packet into a Message, which then owns
 * the descriptors until takeFd hands them over or closeFds closes them. Failures come back as
 * negative errno values, with a lost peer folded into -EPIPE.
 */
#include "remote/Channel.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace android {
namespace transcoder_client {

// The slot becomes -1, so closeFds skips it and a second take of the same index gets -1.
int Message::takeFd(size_t i) {
    if (i >= fdCount || fds[i] < 0) return -1;
    const int fd = fds[i];
    fds[i] = -1;
    return fd;
}

void Message::closeFds() {
    for (size_t i = 0; i < fdCount; i++) {
        if (fds[i] >= 0) ::close(fds[i]);
    }
    fdCount = 0;
}

Channel::~Channel() {
    if (mFd >= 0) ::close(mFd);
}

int Channel::send(const wire::Header& header, const void* payload, const int* fds, size_t fdCount) {
    if (header.payloadBytes > wire::kMaxPayload || fdCount > wire::kMaxFds) return -EMSGSIZE;
    struct iovec iov[2] = {
        {const_cast<wire::Header*>(&header), sizeof(header)},
        {const_cast<void*>(payload), header.payloadBytes},
    };
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    // Without a payload the second entry is left out, so its null pointer is never read.
    msg.msg_iovlen = header.payloadBytes > 0 ? 2 : 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxFds)];
    if (fdCount > 0) {
        // The header's padding goes to the kernel too.
        memset(control, 0, CMSG_SPACE(sizeof(int) * fdCount));
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        // The unpadded length, since receive derives the count from it: with 64-bit alignment one
        // descriptor gives 20, while CMSG_SPACE's 24 would read as two.
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fdCount);
    }
    for (;;) {
        // No SIGPIPE: a peer that has gone is an answer, not a signal.
        if (sendmsg(mFd, &msg, MSG_NOSIGNAL) >= 0) return 0;
        if (errno == EINTR) continue;
        return errno == ECONNRESET || errno == ENOTCONN ? -EPIPE : -errno;
    }
}

int Channel::receive(Message* message) {
    // A Message may be reused, so descriptors left from the previous packet are closed before
    // fdCount counts anew.
    message->closeFds();
    struct iovec iov[2] = {
        {&message->header, sizeof(message->header)},
        {message->payload, sizeof(message->payload)},
    };
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxFds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = recvmsg(mFd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == ECONNRESET || errno == ENOTCONN ? -EPIPE : -errno;
    if (n == 0) return -EPIPE;
    for (struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            // Received descriptors are already open in this process, so one without a slot must be
            // closed or it leaks.
            if (message->fdCount < wire::kMaxFds) {
                message->fds[message->fdCount++] = fd;
            } else {
                ::close(fd);
            }
        }
    }
    const size_t got = static_cast<size_t>(n);
    // Checked after the descriptors are collected, so that a refused packet's are closed too. The
    // size test precedes the subtraction, which would otherwise wrap. With the 48-byte header, a
    // 60-byte packet must declare 12.
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || got < sizeof(wire::Header) ||
        message->header.payloadBytes != got - sizeof(wire::Header)) {
        message->closeFds();
        return -EBADMSG;
    }
    return 0;
}

void Channel::shutdown() {
    // The descriptor stays open until the destructor, so its number cannot be reused under a
    // thread still receiving.
    if (mFd >= 0) ::shutdown(mFd, SHUT_RDWR);
}

}  // namespace transcoder_client
}  // namespace android
