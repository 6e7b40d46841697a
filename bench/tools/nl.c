// SPDX-License-Identifier: MIT
/* Raw rtnetlink helpers: open a socket, append an attribute. */
#include "nl.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int nl_open(uint32_t groups)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    /* A thousand RTM_NEWADDR in one burst overflow the default buffer. */
    int size = 8 << 20;
    // The forced form may exceed the system's rmem_max but needs CAP_NET_ADMIN. Without it the
    // plain option is capped at that limit, and its failure is tolerated.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_nl local = {.nl_family = AF_NETLINK, .nl_groups = groups};
    if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0) {
        // close may overwrite errno, which the caller reads.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int nl_put_attr(struct nlmsghdr *msg, size_t size, uint16_t type, const void *data, size_t len)
{
    // nlmsg_len counts the padding, rta_len does not: 5 bytes added to a 24-byte message give
    // rta_len 9, need 12 and nlmsg_len 36. Without room the message is left unchanged.
    size_t at = NLMSG_ALIGN(msg->nlmsg_len);
    size_t need = RTA_SPACE(len);
    if (at + need > size)
        return -1;
    struct rtattr *rta = (struct rtattr *)((char *)msg + at);
    rta->rta_type = type;
    rta->rta_len = (unsigned short)RTA_LENGTH(len);
    memcpy(RTA_DATA(rta), data, len);
    msg->nlmsg_len = (uint32_t)(at + need);
    return 0;
}
