// SPDX-License-Identifier: MIT
// connman's service records: read at net_init, then followed through inotify
// from the default main context. connman saves a service's record just after
// it has installed the lease, so a record that changes re-classes the
// addresses it names, and each link whose origins change is notified.
#include "connman_records.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "address_origin.h"
#include "config_file.h"
#include "service.h"

namespace {

constexpr const char *DEFAULT_STORAGE = "/var/lib/connman";
// A record is a few hundred bytes; anything much larger is not connman's.
constexpr size_t RECORD_MAX_BYTES = 64 * 1024;
constexpr uint32_t FOLDER_EVENTS = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
// connman writes a record to a temporary file and renames it into place; an
// editor may write it in place.
constexpr uint32_t SERVICE_EVENTS = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
constexpr const char *RECORD_FILE = "settings";

std::string storage;
int inotify_fd = -1;
int folder_watch = -1;
guint source = 0;
// The services whose record holds a DHCP lease, by name.
std::map<std::string, ConnmanRecord> leases;
std::map<int, std::string> service_watches;
bool failure_logged = false;

// One line per net_init: a folder that cannot be read (a unit run as
// another user) is worth saying once, not for every record.
void log_failure(const std::string &what, const std::string &reason)
{
    if (failure_logged)
        return;
    failure_logged = true;
    g_info("netd: cannot read connman's records (%s: %s); its leases count as static addresses", what.c_str(),
           reason.c_str());
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

std::string service_dir(const std::string &service)
{
    return storage + "/" + service;
}

// The service's record as the file holds it now; no lease when it cannot
// be read or says none.
void read_record(const std::string &service)
{
    std::string path = service_dir(service) + "/" + RECORD_FILE;
    std::string text, reason;
    bool missing = false;
    ConnmanRecord record;
    if (!config_file_read(path, &text, &missing, &reason, RECORD_MAX_BYTES))
        log_failure(path, reason);
    else if (!missing && connman_record_parse(service, text, &record) && record.dhcp_lease) {
        leases[service] = record;
        return;
    }
    leases.erase(service);
}

// A service's folder, watched before its record is read so that no write
// after the read is missed.
void add_service(const std::string &service)
{
    std::string ident;
    if (!connman_service_ident(service, &ident))
        return;
    if (inotify_fd >= 0) {
        int watch = inotify_add_watch(inotify_fd, service_dir(service).c_str(), SERVICE_EVENTS);
        if (watch < 0 && errno == ENOTDIR)
            return;
        if (watch < 0)
            log_failure(service_dir(service), g_strerror(errno));
        else
            service_watches[watch] = service;
    }
    read_record(service);
}

void remove_service(const std::string &service)
{
    leases.erase(service);
    for (auto it = service_watches.begin(); it != service_watches.end(); ++it) {
        if (it->second == service) {
            inotify_rm_watch(inotify_fd, it->first);
            service_watches.erase(it);
            break;
        }
    }
}

void scan(void)
{
    DIR *dir = opendir(storage.c_str());
    if (dir == nullptr) {
        if (errno != ENOENT)
            log_failure(storage, g_strerror(errno));
        return;
    }
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
            add_service(entry->d_name);
    }
    closedir(dir);
}

// The origin of every usable IPv4 address of the mirror.
std::map<AddressKey, int32_t> ipv4_origins(void)
{
    std::map<AddressKey, int32_t> out;
    const Mirror &mirror = service_mirror();
    for (const auto &[key, record] : mirror.addresses) {
        if (key.family != AF_INET || !address_is_usable(record.info))
            continue;
        const LinkRecord *link = mirror_link(mirror, key.ifindex);
        out[key] = address_origin(record.info, link != nullptr ? &link->info : nullptr);
    }
    return out;
}

// Each link whose addresses read otherwise now, as one change of its IPv4
// addresses, exactly as the kernel's own change of them would be notified.
void notify_reclassed(const std::map<AddressKey, int32_t> &before)
{
    std::map<AddressKey, int32_t> after = ipv4_origins();
    std::set<int32_t> links;
    for (const auto &[key, origin] : after) {
        auto it = before.find(key);
        if (it != before.end() && it->second != origin)
            links.insert(key.ifindex);
    }
    std::vector<MirrorChange> changes;
    for (int32_t ifindex : links) {
        const LinkRecord *link = mirror_link(service_mirror(), ifindex);
        changes.push_back(
            {MirrorChange::What::ADDRESSES, ifindex, link != nullptr ? link->serial : 0, AF_INET});
    }
    service_notify(changes);
}

// The events of one read, applied in their order; the records they touch
// are read once, after them.
void apply_events(const char *buffer, size_t length)
{
    std::set<std::string> touched;
    for (size_t at = 0; at + sizeof(inotify_event) <= length;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
        at += sizeof(inotify_event) + event->len;
        std::string name = event->len > 0 ? event->name : "";
        if (event->mask & IN_Q_OVERFLOW) {
            // Events were lost: every record is read again.
            for (const auto &[watch, service] : service_watches)
                touched.insert(service);
            scan();
        } else if (event->wd == folder_watch && (event->mask & IN_IGNORED)) {
            // The folder itself is gone, and its records with it.
            folder_watch = -1;
            leases.clear();
        } else if (event->wd == folder_watch && (event->mask & IN_ISDIR)) {
            if (event->mask & (IN_CREATE | IN_MOVED_TO))
                add_service(name);
            else
                remove_service(name);
        } else if (auto it = service_watches.find(event->wd); it != service_watches.end()) {
            if (event->mask & IN_IGNORED)
                service_watches.erase(it);
            else if (name == RECORD_FILE)
                touched.insert(it->second);
        }
    }
    for (const std::string &service : touched)
        read_record(service);
}

gboolean on_inotify(gint fd, GIOCondition, gpointer)
{
    // One read per dispatch; the source fires again while events wait.
    alignas(inotify_event) char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0)
        return G_SOURCE_CONTINUE;
    std::map<AddressKey, int32_t> before = ipv4_origins();
    apply_events(buffer, static_cast<size_t>(n));
    notify_reclassed(before);
    return G_SOURCE_CONTINUE;
}

} // namespace

std::string connman_storage_path(void)
{
    const char *path = getenv("NETD_CONNMAN_STORAGE");
    return path != nullptr && path[0] != '\0' ? path : DEFAULT_STORAGE;
}

bool connman_service_ident(const std::string &service, std::string *ident)
{
    // TYPE_IDENT_REST, where connman writes a hardware address as lower-case
    // hex digits without separators.
    size_t first = service.find('_');
    if (first == 0 || first == std::string::npos)
        return false;
    size_t second = service.find('_', first + 1);
    if (second == std::string::npos || second == first + 1 || second + 1 == service.size())
        return false;
    std::string found = service.substr(first + 1, second - first - 1);
    for (char c : found) {
        if (!g_ascii_isdigit(c) && (c < 'a' || c > 'f'))
            return false;
    }
    *ident = std::move(found);
    return true;
}

bool connman_record_parse(const std::string &service, const std::string &text, ConnmanRecord *record)
{
    *record = ConnmanRecord{};
    std::string ident;
    if (!connman_service_ident(service, &ident))
        return false;
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
        return false;
    g_autofree char *method = g_key_file_get_string(file, service.c_str(), "IPv4.method", nullptr);
    g_autofree char *last = g_key_file_get_string(file, service.c_str(), "IPv4.DHCP.LastAddress", nullptr);
    record->ident = std::move(ident);
    record->dhcp_lease = method != nullptr && strcmp(method, "dhcp") == 0 && last != nullptr &&
                         inet_pton(AF_INET, last, record->last_address.data()) == 1;
    return true;
}

void connman_records_start(void)
{
    storage = connman_storage_path();
    failure_logged = false;
    inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) {
        // Read once all the same: a lease recorded already still counts.
        log_failure("inotify", g_strerror(errno));
        scan();
        return;
    }
    folder_watch = inotify_add_watch(inotify_fd, storage.c_str(), FOLDER_EVENTS);
    if (folder_watch < 0) {
        // No folder: no connman. (It makes the folder before it is started.)
        if (errno != ENOENT && errno != ENOTDIR)
            log_failure(storage, g_strerror(errno));
        close(inotify_fd);
        inotify_fd = -1;
        return;
    }
    scan();
    // At the priority of the socket's source: a record is one more change of
    // the addresses, delivered like the kernel's.
    source = g_unix_fd_add_full(G_PRIORITY_DEFAULT_IDLE, inotify_fd, G_IO_IN, on_inotify, nullptr, nullptr);
}

void connman_records_stop(void)
{
    if (source != 0)
        g_source_remove(source);
    source = 0;
    if (inotify_fd >= 0)
        close(inotify_fd);
    inotify_fd = -1;
    folder_watch = -1;
    service_watches.clear();
    leases.clear();
}

bool connman_lease_recorded(const LinkInfo &link, const AddressInfo &address)
{
    if (leases.empty() || address.family != AF_INET)
        return false;
    std::string current = hex(link.address);
    std::string permanent = hex(link.hardware);
    for (const auto &[service, record] : leases) {
        if ((record.ident == current || record.ident == permanent) &&
            memcmp(record.last_address.data(), address.bytes.data(), 4) == 0)
            return true;
    }
    return false;
}
