// SPDX-License-Identifier: MIT
// The fake kernel behind the Linux service's socket seam (NetlinkTransport).
#include "fake_kernel.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/ipv6.h>
#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <tuple>

#include "netlink_socket.h"

namespace {

// Keeps links and addresses in two ordered maps and plays the kernel's end of a netlink socket
// over them. The fake_kernel_ functions that change the maps raise the generation and pass
// notification messages to deliver, which queues them or records an overrun. Requests come in
// through fake_send, which queues a direct reply or just sets a dump cursor. fake_receive empties
// the queue first and then builds the next dump datagram on demand. The state is shared by the
// whole process and has no locking, and fake_kernel_install has to run before a change or a
// request, because signalling a reader needs its eventfd.
constexpr uint32_t PORT_ID = 4242;
// What the kernel puts into one datagram of a dump, at most (NLMSG_GOODSIZE).
constexpr size_t DUMP_DATAGRAM = 4096;
// And here at most this many messages.
size_t dump_messages = SIZE_MAX;

using AddressKey = std::tuple<int32_t, int, std::array<uint8_t, 16>, uint8_t>;

struct DumpCursor {
    uint16_t type = 0;          // RTM_GETLINK or RTM_GETADDR; 0: none under way
    uint8_t family = AF_UNSPEC; // of the addresses asked for: AF_UNSPEC for all
    uint32_t seq = 0;
    uint64_t generation = 0;             // the state's when it began
    // Compared field by field, ifindex first. INT_MIN sorts before real indexes, so a fresh cursor
    // starts at the first entry.
    AddressKey after{INT_MIN, 0, {}, 0}; // the last entry sent
};

std::map<int32_t, FakeLink> links;
std::map<AddressKey, FakeAddress> addresses;
uint64_t generation = 0;

std::deque<std::vector<uint8_t>> queue;
size_t queued = 0;
size_t capacity = 0;
bool overrun = false;
// Counts lost messages, while overrun is a single pending error: three losses before a read add 3
// here but give the reader one ENOBUFS.
unsigned overruns = 0;
DumpCursor dump;
unsigned withheld = 0;
unsigned answered = 0;
bool route_group = false;
int event_fd = -1;
bool readable = false;

// Flags, protocol and lifetime are left out of the key, so setting the same address again with
// other flags replaces the entry instead of adding a second one.
AddressKey key_of(const FakeAddress &a)
{
    return {a.ifindex, a.family, a.bytes, a.prefix_length};
}

// The descriptor the service polls: readable while a read would return something.
void refresh(void)
{
    bool want = overrun || !queue.empty() || dump.type != 0;
    // The eventfd is touched only when the state flips, so its counter is 0 or 1 and a single read
    // clears it. Without the readable flag, a second read would fail on the non-blocking
    // descriptor and abort.
    if (want && !readable) {
        uint64_t one = 1;
        if (write(event_fd, &one, sizeof(one)) != sizeof(one))
            abort();
    } else if (!want && readable) {
        uint64_t value;
        if (read(event_fd, &value, sizeof(value)) != sizeof(value))
            abort();
    }
    readable = want;
}

struct Message {
    // The buffer has to stay declared before nlh, whose initialiser writes the header into it.
    // Copying a Message would leave nlh pointing into the source's buffer. The libmnl put calls
    // used here do not check for room, so the buffer must hold the largest message built.
    alignas(nlmsghdr) char buffer[2048] = {};
    nlmsghdr *nlh = mnl_nlmsg_put_header(buffer);
};

void put_link(nlmsghdr *nlh, const FakeLink &link)
{
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = link.ifindex;
    ifi->ifi_flags = link.flags;
    mnl_attr_put_strz(nlh, IFLA_IFNAME, link.name.c_str());
    if (link.master != 0)
        mnl_attr_put_u32(nlh, IFLA_MASTER, static_cast<uint32_t>(link.master));
    if (!link.kind.empty()) {
        // The nest's length is filled in by mnl_attr_nest_end, so everything that belongs inside
        // has to be put before that call, and inner nests end before outer ones.
        nlattr *info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
        mnl_attr_put_strz(nlh, IFLA_INFO_KIND, link.kind.c_str());
        mnl_attr_nest_end(nlh, info);
    }
    mnl_attr_put(nlh, IFLA_ADDRESS, link.hardware.size(), link.hardware.data());
    mnl_attr_put_u32(nlh, IFLA_CARRIER_CHANGES, link.carrier_changes);
    nlattr *af_spec = mnl_attr_nest_start(nlh, IFLA_AF_SPEC);
    nlattr *inet6 = mnl_attr_nest_start(nlh, AF_INET6);
    // An array indexed by DEVCONF_ constants, as the kernel sends it. The entry holds the inverse
    // of the link's field: ipv6 true gives disable_ipv6 0.
    int32_t conf[DEVCONF_MAX] = {};
    conf[DEVCONF_DISABLE_IPV6] = link.ipv6 ? 0 : 1;
    mnl_attr_put(nlh, IFLA_INET6_CONF, sizeof(conf), conf);
    mnl_attr_nest_end(nlh, inet6);
    mnl_attr_nest_end(nlh, af_spec);
}

void put_address(nlmsghdr *nlh, const FakeAddress &a)
{
    auto *ifa = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<uint8_t>(a.family);
    ifa->ifa_prefixlen = a.prefix_length;
    // The header field has 8 bits, so flags 0x280 arrive here as 0x80. IFA_FLAGS below carries the
    // full 32 bits.
    ifa->ifa_flags = static_cast<uint8_t>(a.flags);
    ifa->ifa_index = static_cast<uint32_t>(a.ifindex);
    // An IPv4 address occupies the first 4 of the 16 bytes.
    size_t width = a.family == AF_INET ? 4 : 16;
    mnl_attr_put(nlh, IFA_ADDRESS, width, a.bytes.data());
    if (a.family == AF_INET)
        mnl_attr_put(nlh, IFA_LOCAL, width, a.bytes.data());
    mnl_attr_put_u32(nlh, IFA_FLAGS, a.flags);
    if (a.proto != 0)
        mnl_attr_put_u8(nlh, IFA_PROTO, a.proto);
    // The preferred and the valid lifetime get the same value, and both timestamps are 0.
    ifa_cacheinfo info{a.valid_lifetime, a.valid_lifetime, 0, 0};
    mnl_attr_put(nlh, IFA_CACHEINFO, sizeof(info), &info);
}

// A datagram for the socket, or lost with an overrun when the buffer is full.
void deliver(const nlmsghdr *nlh)
{
    // A message that fills the buffer exactly still fits: with capacity 100 and 80 bytes queued,
    // 20 more are taken and 40 are lost. What is already queued stays, and a later, smaller
    // message can still get in while the overrun is pending.
    if (queued + nlh->nlmsg_len > capacity) {
        overrun = true;
        overruns++;
    } else {
        auto *bytes = reinterpret_cast<const uint8_t *>(nlh);
        queue.emplace_back(bytes, bytes + nlh->nlmsg_len);
        queued += nlh->nlmsg_len;
    }
    refresh();
}

void notify_link(uint16_t type, const FakeLink &link)
{
    // Sequence number and port stay 0 from the fresh header, which tells a notification from a
    // reply carrying the request's sequence number and PORT_ID.
    Message m;
    m.nlh->nlmsg_type = type;
    put_link(m.nlh, link);
    deliver(m.nlh);
}

void notify_address(uint16_t type, const FakeAddress &a)
{
    Message m;
    m.nlh->nlmsg_type = type;
    put_address(m.nlh, a);
    deliver(m.nlh);
}

// The link's IPv6 multicast route, ff00::/8 in the local table: there while
// the link is up with IPv6 on. Sent only to a member of the route group.
bool has_route(const FakeLink &link)
{
    return (link.flags & IFF_UP) && link.ipv6;
}

void notify_route(uint16_t type, int32_t ifindex)
{
    if (!route_group)
        return;
    Message m;
    m.nlh->nlmsg_type = type;
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(m.nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET6;
    rtm->rtm_dst_len = 8;
    rtm->rtm_table = RT_TABLE_LOCAL;
    rtm->rtm_protocol = RTPROT_KERNEL;
    rtm->rtm_type = RTN_MULTICAST;
    in6_addr multicast{};
    multicast.s6_addr[0] = 0xff;
    mnl_attr_put(m.nlh, RTA_DST, sizeof(multicast), &multicast);
    mnl_attr_put_u32(m.nlh, RTA_TABLE, RT_TABLE_LOCAL);
    mnl_attr_put_u32(m.nlh, RTA_OIF, static_cast<uint32_t>(ifindex));
    deliver(m.nlh);
}

void notify_route_change(const FakeLink *before, const FakeLink &after)
{
    bool had = before != nullptr && has_route(*before);
    // A message goes out only when the route appears or vanishes. A new link counts as having had
    // none, so one that is created up with IPv6 on sends RTM_NEWROUTE.
    if (had != has_route(after))
        notify_route(had ? RTM_DELROUTE : RTM_NEWROUTE, after.ifindex);
}

void reply_error(const nlmsghdr *request, int error)
{
    Message m;
    m.nlh->nlmsg_type = NLMSG_ERROR;
    m.nlh->nlmsg_pid = PORT_ID;
    m.nlh->nlmsg_seq = request->nlmsg_seq;
    auto *err = static_cast<nlmsgerr *>(mnl_nlmsg_put_extra_header(m.nlh, sizeof(nlmsgerr)));
    // Takes a negative errno value, as netlink errors carry it. Only the request's header is
    // echoed below, not its payload.
    err->error = error;
    err->msg = *request;
    deliver(m.nlh);
}

// The next datagram of the dump under way, from the state as it is now, as
// the kernel makes it when its reader has emptied the socket.
void continue_dump(void)
{
    std::vector<uint8_t> datagram;
    // Worked out afresh for each datagram, so a change between two reads marks the datagrams from
    // then on, including the closing NLMSG_DONE.
    uint16_t flags = NLM_F_MULTI | (generation != dump.generation ? NLM_F_DUMP_INTR : 0);
    size_t count = 0;
    // One reply into the datagram; false when it is full.
    auto reply = [&](uint16_t type, auto put_entry) {
        Message m;
        m.nlh->nlmsg_type = type;
        put_entry(m.nlh);
        // The entry is built before it can be measured. One that does not fit is dropped here and
        // built again for the next datagram, since the cursor has not moved past it.
        if (datagram.size() + m.nlh->nlmsg_len > DUMP_DATAGRAM || count == dump_messages)
            return false;
        count++;
        m.nlh->nlmsg_flags = flags;
        m.nlh->nlmsg_seq = dump.seq;
        m.nlh->nlmsg_pid = PORT_ID;
        auto *bytes = reinterpret_cast<const uint8_t *>(m.nlh);
        // Padding to 4 bytes puts the next header on an aligned offset: a message of 61 bytes
        // takes 64. As the limit is itself a multiple of 4, the padding cannot push the datagram
        // over it.
        datagram.insert(datagram.end(), bytes, bytes + MNL_ALIGN(m.nlh->nlmsg_len));
        return true;
    };
    bool more = true;
    if (dump.type == RTM_GETLINK) {
        // Resumes by key, not by a kept iterator, so entries may be erased between reads. If link
        // 3 was sent last, then deleted, and link 2 added, the dump goes on at 4 and never shows
        // 2; the interrupted flag tells the reader.
        auto it = links.upper_bound(std::get<0>(dump.after));
        for (; it != links.end() && reply(RTM_NEWLINK, [&](nlmsghdr *nlh) { put_link(nlh, it->second); });
             ++it)
            dump.after = {it->first, 0, {}, 0};
        more = it != links.end();
    } else {
        auto asked = [](auto it) { return dump.family == AF_UNSPEC || it->second.family == dump.family; };
        auto it = addresses.upper_bound(dump.after);
        for (; it != addresses.end(); ++it) {
            if (asked(it) && !reply(RTM_NEWADDR, [&](nlmsghdr *nlh) { put_address(nlh, it->second); }))
                break;
            // Addresses of a family not asked for also move the cursor, so they are not visited
            // again.
            dump.after = it->first;
        }
        more = it != addresses.end();
    }
    if (!more) {
        // The end marker joins the last entries in their datagram. It is held to neither limit, so
        // it may take the datagram past DUMP_DATAGRAM.
        Message done;
        done.nlh->nlmsg_type = NLMSG_DONE;
        done.nlh->nlmsg_flags = flags;
        done.nlh->nlmsg_seq = dump.seq;
        done.nlh->nlmsg_pid = PORT_ID;
        mnl_nlmsg_put_extra_header(done.nlh, sizeof(int32_t)); // the status, 0
        auto *bytes = reinterpret_cast<const uint8_t *>(done.nlh);
        datagram.insert(datagram.end(), bytes, bytes + MNL_ALIGN(done.nlh->nlmsg_len));
        // Ends the dump, so that the next request is accepted and the descriptor can become
        // unreadable once the queue is empty.
        dump.type = 0;
        answered++;
    }
    // No capacity check here: a dump datagram is made only for an empty queue and fake_receive
    // takes it out at once.
    queued += datagram.size();
    queue.push_back(std::move(datagram));
}

ssize_t fake_receive(void *buffer, size_t size, bool *from_kernel)
{
    // The loss is reported once, ahead of the datagrams still queued, which later reads return.
    if (overrun) {
        overrun = false;
        refresh();
        errno = ENOBUFS;
        return -1;
    }
    // Waiting notifications go out before the dump continues, so they can arrive between two of
    // its datagrams.
    if (queue.empty() && dump.type != 0)
        continue_dump();
    if (queue.empty()) {
        refresh();
        errno = EAGAIN;
        return -1;
    }
    std::vector<uint8_t> datagram = std::move(queue.front());
    queue.pop_front();
    queued -= datagram.size();
    refresh();
    // The datagram has already left the queue, so one too large for the caller's buffer is lost.
    if (datagram.size() > size) {
        errno = ENOBUFS;
        return -1;
    }
    memcpy(buffer, datagram.data(), datagram.size());
    *from_kernel = true;
    return static_cast<ssize_t>(datagram.size());
}

int fake_send(const nlmsghdr *request)
{
    // NLM_F_DUMP is made of two bits, and a request with just one of them is no dump, hence the
    // comparison with the whole mask.
    bool is_dump = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    if (request->nlmsg_type == RTM_GETLINK && !is_dump) {
        auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(request));
        auto it = links.find(ifi->ifi_index);
        if (it == links.end()) {
            // The send itself succeeds; the failure reaches the service as a message it has to
            // read.
            reply_error(request, -ENODEV);
            return 0;
        }
        Message m;
        m.nlh->nlmsg_type = RTM_NEWLINK;
        m.nlh->nlmsg_seq = request->nlmsg_seq;
        m.nlh->nlmsg_pid = PORT_ID;
        put_link(m.nlh, it->second);
        deliver(m.nlh);
        return 0;
    }
    if (!is_dump || (request->nlmsg_type != RTM_GETLINK && request->nlmsg_type != RTM_GETADDR))
        return -EOPNOTSUPP;
    // Tested before the busy check, so a withheld request gets no reply at all and leaves a dump
    // under way untouched.
    if (withheld > 0) {
        withheld--;
        return 0;
    }
    if (dump.type != 0) {
        reply_error(request, -EBUSY);
        return 0;
    }
    uint8_t family = AF_UNSPEC;
    if (request->nlmsg_type == RTM_GETADDR)
        family = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(request))->ifa_family;
    // Nothing is built yet. The cursor alone makes the descriptor readable, and the generation
    // noted here is what later datagrams are compared with.
    dump = DumpCursor{request->nlmsg_type, family, request->nlmsg_seq, generation, {INT_MIN, 0, {}, 0}};
    refresh();
    return 0;
}

// Other groups are accepted without effect: link and address notifications are sent whether or not
// their groups were joined.
int fake_set_group(unsigned group, bool join)
{
    if (group == RTNLGRP_IPV6_ROUTE)
        route_group = join;
    return 0;
}

NetlinkTransport transport{-1, PORT_ID, fake_receive, fake_send, fake_set_group};

void changed(void)
{
    // Has to follow each change to links or addresses, or a dump under way would not be flagged as
    // interrupted.
    generation++;
}

} // namespace

FakeAddress fake_address(int32_t ifindex, const char *text, uint8_t prefix_length, uint32_t flags,
                         uint32_t valid_lifetime)
{
    FakeAddress a;
    a.ifindex = ifindex;
    // A colon in the text selects IPv6. Text that inet_pton refuses aborts the test program. For
    // IPv4 the last 12 bytes stay 0, which matters because the key compares all 16.
    a.family = strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
    if (inet_pton(a.family, text, a.bytes.data()) != 1)
        abort();
    a.prefix_length = prefix_length;
    a.flags = flags;
    a.valid_lifetime = valid_lifetime;
    return a;
}

void fake_kernel_install(size_t receive_buffer)
{
    // Clears what an earlier install left and closes its descriptor, so installing twice in a row
    // works.
    fake_kernel_uninstall();
    event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    transport.fd = event_fd;
    capacity = receive_buffer;
    netlink_use_transport(&transport);
}

void fake_kernel_uninstall(void)
{
    // The transport is withdrawn before its descriptor is closed. The generation is not reset
    // below, as it is only ever compared with the value a dump noted.
    netlink_use_transport(nullptr);
    if (event_fd >= 0)
        close(event_fd);
    event_fd = -1;
    readable = false;
    links.clear();
    addresses.clear();
    queue.clear();
    queued = 0;
    overrun = false;
    overruns = 0;
    dump = DumpCursor{};
    withheld = 0;
    answered = 0;
    route_group = false;
    dump_messages = SIZE_MAX;
}

void fake_kernel_set_receive_buffer(size_t bytes)
{
    // Applies from the next message on; a smaller size drops nothing already queued.
    capacity = bytes;
}

void fake_kernel_set_dump_messages(size_t count)
{
    // A count of 0 lets no entry into a datagram, so a dump with entries to send would not reach
    // its end.
    dump_messages = count;
}

void fake_kernel_set_link(const FakeLink &link)
{
    auto it = links.find(link.ifindex);
    // Points into the map, so the route comparison has to come before the assignment below
    // overwrites the old link.
    const FakeLink *before = it != links.end() ? &it->second : nullptr;
    notify_route_change(before, link);
    links[link.ifindex] = link;
    changed();
    notify_link(RTM_NEWLINK, link);
}

void fake_kernel_delete_link(int32_t ifindex, bool addresses_first)
{
    auto it = links.find(ifindex);
    if (it == links.end())
        return;
    // Copied, as are the addresses, because the notifications are sent after the entries have left
    // the maps.
    FakeLink link = it->second;
    std::vector<FakeAddress> gone;
    for (auto a = addresses.begin(); a != addresses.end();) {
        if (a->second.ifindex == ifindex) {
            gone.push_back(a->second);
            a = addresses.erase(a);
        } else {
            ++a;
        }
    }
    links.erase(it);
    changed();
    if (!addresses_first)
        notify_link(RTM_DELLINK, link);
    for (const FakeAddress &a : gone)
        notify_address(RTM_DELADDR, a);
    if (has_route(link))
        notify_route(RTM_DELROUTE, ifindex);
    if (addresses_first)
        notify_link(RTM_DELLINK, link);
}

bool fake_kernel_set_address(const FakeAddress &address)
{
    auto link = links.find(address.ifindex);
    // A refused address changes nothing and sends nothing.
    if (link == links.end() || (address.family == AF_INET6 && !link->second.ipv6))
        return false;
    addresses[key_of(address)] = address;
    changed();
    notify_address(RTM_NEWADDR, address);
    return true;
}

void fake_kernel_delete_address(const FakeAddress &address)
{
    auto it = addresses.find(key_of(address));
    if (it == addresses.end())
        return;
    // The stored entry is what gets reported; the argument need only match in its key and may
    // differ in flags or lifetime.
    FakeAddress gone = it->second;
    addresses.erase(it);
    changed();
    notify_address(RTM_DELADDR, gone);
}

void fake_kernel_set_ipv6(int32_t ifindex, bool enabled)
{
    auto it = links.find(ifindex);
    if (it == links.end() || it->second.ipv6 == enabled)
        return;
    // A copy, because the entry is changed in place and the route comparison needs the old state.
    FakeLink before = it->second;
    it->second.ipv6 = enabled;
    changed();
    if (!enabled) {
        for (auto a = addresses.begin(); a != addresses.end();) {
            if (a->second.ifindex == ifindex && a->second.family == AF_INET6) {
                // Sent before the erase, which invalidates the entry it reads from.
                notify_address(RTM_DELADDR, a->second);
                a = addresses.erase(a);
            } else {
                ++a;
            }
        }
        notify_route_change(&before, it->second);
        return;
    }
    // The AF_INET6 link message of the IPv6 link-info group, the switch in IFLA_PROTINFO.
    Message m;
    m.nlh->nlmsg_type = RTM_NEWLINK;
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(m.nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_INET6;
    ifi->ifi_index = ifindex;
    ifi->ifi_flags = it->second.flags;
    mnl_attr_put_strz(m.nlh, IFLA_IFNAME, it->second.name.c_str());
    nlattr *protinfo = mnl_attr_nest_start(m.nlh, IFLA_PROTINFO);
    // All zero, so disable_ipv6 reads 0, which means IPv6 is on.
    int32_t conf[DEVCONF_MAX] = {};
    mnl_attr_put(m.nlh, IFLA_INET6_CONF, sizeof(conf), conf);
    mnl_attr_nest_end(m.nlh, protinfo);
    deliver(m.nlh);
    notify_route_change(&before, it->second);
}

void fake_kernel_withhold_dumps(unsigned count)
{
    // Replaces what is left of an earlier count instead of adding to it.
    withheld = count;
}

const std::map<int32_t, FakeLink> &fake_kernel_links(void)
{
    // The live map, not a copy: later changes show through the reference.
    return links;
}

std::vector<FakeAddress> fake_kernel_addresses(void)
{
    std::vector<FakeAddress> out;
    for (const auto &[key, a] : addresses)
        out.push_back(a);
    return out;
}

bool fake_kernel_route_group_joined(void)
{
    return route_group;
}

bool fake_kernel_idle(void)
{
    // An overrun not yet reported also counts as something to read.
    return queue.empty() && !overrun && dump.type == 0;
}

unsigned fake_kernel_dumps_answered(void)
{
    // Counts dumps whose end marker was built; withheld, refused and unfinished ones are not
    // included.
    return answered;
}

unsigned fake_kernel_overruns(void)
{
    return overruns;
}
