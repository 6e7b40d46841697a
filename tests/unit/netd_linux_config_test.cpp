// SPDX-License-Identifier: MIT
// The Linux service's configuration file: every key, its defaults, the
// pattern matching, the kernel text form of addresses, and every bad value.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"
#include "config_file.h"

namespace {

using namespace std::literals;

// before + middle + after, appended: GCC 12 warns falsely (-Wrestrict) on a
// literal added to a temporary string when optimising.
std::string around(const char *before, const std::string &middle, const char *after)
{
    std::string text = before;
    text.append(middle).append(after);
    return text;
}

class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override { dir = g_dir_make_tmp("netd-config-XXXXXX", nullptr); }
    void TearDown() override
    {
        g_unlink(path().c_str());
        g_rmdir(dir);
        g_free(dir);
    }
    std::string path() const { return std::string(dir) + "/interfaces.conf"; }
    // Loads text as the whole file.
    bool load(std::string_view text, std::vector<ConfigGroup> *groups, std::string *error)
    {
        g_file_set_contents(path().c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
        return config_load(path(), groups, error);
    }
    char *dir = nullptr;
};

// The first group that matches the name, else the defaults, as the service decides it.
const InterfaceConfig &for_name(const std::vector<ConfigGroup> &groups, const char *name)
{
    int index = ConfigMatcher(groups).first_match(name);
    return index >= 0 ? groups[static_cast<size_t>(index)].config : config_defaults();
}

std::vector<std::string> texts(const std::vector<StaticAddress> &list)
{
    std::vector<std::string> out;
    for (const auto &a : list)
        out.push_back(a.text + "/" + std::to_string(a.prefix_length));
    return out;
}

TEST_F(ConfigFile, MissingFileMeansDefaults)
{
    std::vector<ConfigGroup> groups;
    std::string error;
    ASSERT_TRUE(config_load(path(), &groups, &error));
    EXPECT_TRUE(groups.empty());
    const InterfaceConfig &c = for_name(groups, "eth0");
    EXPECT_FALSE(c.ignore);
    EXPECT_EQ(c.ipv4, Ipv4Mode::STATIC);
    EXPECT_TRUE(c.ipv4_addresses.empty());
    EXPECT_FALSE(c.ipv4_link_local);
    EXPECT_EQ(c.ipv6, Ipv6Mode::LINK_LOCAL);
    EXPECT_TRUE(c.ipv6_addresses.empty());
    EXPECT_TRUE(c.ipv6_ra_address);
}

TEST_F(ConfigFile, EveryKeyIsRead)
{
    std::vector<ConfigGroup> groups;
    std::string error;
    ASSERT_TRUE(load("# a comment\n"
                     "[eth0]\n"
                     "ignore = true\n"
                     "ipv4 = dhcp\n"
                     "ipv4-addresses = 198.51.100.10/24; 198.51.100.11\n"
                     "ipv4-link-local = true\n"
                     "ipv6 = stateless\n"
                     "ipv6-addresses = 2001:db8::1/64\n"
                     "ipv6-ra-address = false\n",
                     &groups, &error))
        << error;
    const InterfaceConfig &c = for_name(groups, "eth0");
    EXPECT_TRUE(c.ignore);
    EXPECT_EQ(c.ipv4, Ipv4Mode::DHCP);
    EXPECT_EQ(texts(c.ipv4_addresses), (std::vector<std::string>{"198.51.100.10/24", "198.51.100.11/32"}));
    EXPECT_TRUE(c.ipv4_link_local);
    EXPECT_EQ(c.ipv6, Ipv6Mode::STATELESS);
    EXPECT_EQ(texts(c.ipv6_addresses), (std::vector<std::string>{"2001:db8::1/64"}));
    EXPECT_FALSE(c.ipv6_ra_address);
}

TEST_F(ConfigFile, EveryModeIsRead)
{
    const std::pair<const char *, Ipv4Mode> v4[] = {
        {"disabled", Ipv4Mode::DISABLED}, {"static", Ipv4Mode::STATIC}, {"dhcp", Ipv4Mode::DHCP}};
    const std::pair<const char *, Ipv6Mode> v6[] = {{"disabled", Ipv6Mode::DISABLED},
                                                    {"static", Ipv6Mode::STATIC},
                                                    {"link-local", Ipv6Mode::LINK_LOCAL},
                                                    {"stateless", Ipv6Mode::STATELESS},
                                                    {"stateful", Ipv6Mode::STATEFUL}};
    std::vector<ConfigGroup> groups;
    std::string error;
    for (const auto &[text, mode] : v4) {
        ASSERT_TRUE(load(std::string("[x]\nipv4=") + text + "\n", &groups, &error)) << error;
        EXPECT_EQ(for_name(groups, "x").ipv4, mode) << text;
    }
    for (const auto &[text, mode] : v6) {
        ASSERT_TRUE(load(std::string("[x]\nipv6=") + text + "\n", &groups, &error)) << error;
        EXPECT_EQ(for_name(groups, "x").ipv6, mode) << text;
    }
}

// Written back as the kernel writes them, so that they compare byte for byte
// with the addresses of the mirror.
TEST_F(ConfigFile, AddressesTakeTheKernelTextForm)
{
    std::vector<ConfigGroup> groups;
    std::string error;
    ASSERT_TRUE(load("[eth0]\n"
                     "ipv6-addresses=2001:DB8::0001/64;2001:db8:0:0:0:0:0:2;::ffff:198.51.100.1;FE80::A\n",
                     &groups, &error))
        << error;
    EXPECT_EQ(texts(for_name(groups, "eth0").ipv6_addresses),
              (std::vector<std::string>{"2001:db8::1/64", "2001:db8::2/128", "::ffff:198.51.100.1/128",
                                        "fe80::a/128"}));
}

TEST_F(ConfigFile, FirstMatchingGroupWinsWholly)
{
    std::vector<ConfigGroup> groups;
    std::string error;
    ASSERT_TRUE(load("[eth0]\nipv4=dhcp\n"
                     "[eth?]\nipv6=disabled\n"
                     "[usb*]\nignore=true\n"
                     "[*]\nipv4=disabled\nipv6-ra-address=false\n",
                     &groups, &error))
        << error;
    // eth0 takes only its own group: the ipv6 of [eth?] does not reach it.
    EXPECT_EQ(for_name(groups, "eth0").ipv4, Ipv4Mode::DHCP);
    EXPECT_EQ(for_name(groups, "eth0").ipv6, Ipv6Mode::LINK_LOCAL);
    EXPECT_EQ(for_name(groups, "eth1").ipv6, Ipv6Mode::DISABLED);
    EXPECT_EQ(for_name(groups, "eth1").ipv4, Ipv4Mode::STATIC);
    EXPECT_TRUE(for_name(groups, "usb0").ignore);
    EXPECT_TRUE(for_name(groups, "usb").ignore);
    // ? is exactly one character.
    EXPECT_EQ(for_name(groups, "eth10").ipv4, Ipv4Mode::DISABLED);
    EXPECT_FALSE(for_name(groups, "wlan0").ipv6_ra_address);
    // The whole name must match.
    EXPECT_EQ(for_name(groups, "xeth0").ipv4, Ipv4Mode::DISABLED);
}

// The kernel takes any bytes but '/', ':' and white space in a link name;
// GLib's matcher needs UTF-8 and, on a cut sequence, steps past the end of
// the name. The byte after the name's end must not decide the match.
TEST_F(ConfigFile, NameThatIsNotUtf8IsMatchedWithinItself)
{
    std::vector<ConfigGroup> groups;
    std::string error;
    ASSERT_TRUE(load("[eth?]\nignore=true\n", &groups, &error)) << error;
    const char name[] = "eth\xc3\0X"; // a lead byte cut short, then what lies beyond
    EXPECT_TRUE(for_name(groups, name).ignore);
    EXPECT_FALSE(for_name(groups, "eth\xc3\xa4x").ignore);
}

TEST_F(ConfigFile, EmptyListsAndSpacesAreAccepted)
{
    std::vector<ConfigGroup> groups;
    std::string error;
    ASSERT_TRUE(
        load("[a]\nipv4-addresses=\nipv6-addresses=\nipv4 = dhcp   \nignore=false  \n", &groups, &error))
        << error;
    EXPECT_TRUE(for_name(groups, "a").ipv4_addresses.empty());
    EXPECT_EQ(for_name(groups, "a").ipv4, Ipv4Mode::DHCP);
    ASSERT_TRUE(load("[a]\nipv4-addresses=198.51.100.1;\n", &groups, &error)) << error;
    EXPECT_EQ(for_name(groups, "a").ipv4_addresses.size(), 1u);
}

struct BadCase {
    std::string_view text;
    const char *group; // null for a file that cannot be parsed at all
    const char *key;   // null for a fault of the group itself
    const char *value; // as the message shows it
};

const BadCase BAD_CASES[] = {
    {"[eth0]\nignore=yes\n", "eth0", "ignore", "yes"},
    {"[eth0]\nignore=1\n", "eth0", "ignore", "1"},
    {"[eth0]\nipv4=dhcp4\n", "eth0", "ipv4", "dhcp4"},
    {"[eth0]\nipv4=DHCP\n", "eth0", "ipv4", "DHCP"},
    {"[eth0]\nipv4=\n", "eth0", "ipv4", ""},
    {"[eth0]\nipv4-addresses=198.51.100.300\n", "eth0", "ipv4-addresses", "198.51.100.300"},
    {"[eth0]\nipv4-addresses=198.51.100\n", "eth0", "ipv4-addresses", "198.51.100"},
    {"[eth0]\nipv4-addresses=198.51.100.1/33\n", "eth0", "ipv4-addresses", "198.51.100.1/33"},
    {"[eth0]\nipv4-addresses=198.51.100.1/\n", "eth0", "ipv4-addresses", "198.51.100.1/"},
    {"[eth0]\nipv4-addresses=198.51.100.1/-1\n", "eth0", "ipv4-addresses", "198.51.100.1/-1"},
    {"[eth0]\nipv4-addresses=198.51.100.1/2x\n", "eth0", "ipv4-addresses", "198.51.100.1/2x"},
    {"[eth0]\nipv4-addresses=2001:db8::1\n", "eth0", "ipv4-addresses", "2001:db8::1"},
    {"[eth0]\nipv4-addresses=198.51.100.1;;198.51.100.2\n", "eth0", "ipv4-addresses", ""},
    {"[eth0]\nipv4-link-local=on\n", "eth0", "ipv4-link-local", "on"},
    {"[eth0]\nipv6=slaac\n", "eth0", "ipv6", "slaac"},
    {"[eth0]\nipv6-addresses=2001:db8::zz\n", "eth0", "ipv6-addresses", "2001:db8::zz"},
    {"[eth0]\nipv6-addresses=198.51.100.1\n", "eth0", "ipv6-addresses", "198.51.100.1"},
    {"[eth0]\nipv6-addresses=2001:db8::1/129\n", "eth0", "ipv6-addresses", "2001:db8::1/129"},
    {"[eth0]\nipv6-addresses=fe80::1%eth0\n", "eth0", "ipv6-addresses", "fe80::1%eth0"},
    {"[eth0]\nipv6-ra-address=TRUE\n", "eth0", "ipv6-ra-address", "TRUE"},
    {"[eth0]\ntimeout=5\n", "eth0", "timeout", "5"},
    // Values GKeyFile cannot read as text (a bad escape, bytes that are not
    // UTF-8) are bad values, not absent ones.
    {"[eth0]\nipv4=disabled\\\n", "eth0", "ipv4", "disabled\\"},
    {"[eth0]\nignore=tru\\e\n", "eth0", "ignore", "tru\\e"},
    // Shown with bytes that are not UTF-8 and control bytes escaped.
    {"[eth0]\nipv6=disabled\xff\n", "eth0", "ipv6", "disabled\\xff"},
    {"[eth0]\ntimeout=\x1b[2J\x1b]0;x\x07\n", "eth0", "timeout", "\\x1b[2J\\x1b]0;x\\x07"},
    // GKeyFile would cut the value at the NUL and take "dh".
    {"[eth0]\nipv4=dh\0cp\n"sv, "eth0", "ipv4", "dh\\x00cp"},
    {"[eth0]\nipv4=dhcp\n#\0\n"sv, nullptr, nullptr, nullptr},
    // GKeyFile would merge these silently: the later value would hide the bad one.
    {"[eth0]\nipv4=bad\nipv4=dhcp\n", "eth0", "ipv4", "dhcp"},
    {"[eth0]\nipv4=dhcp\n[eth1]\n[eth0]\nipv6=disabled\n", "eth0", nullptr, nullptr},
    // GKeyFile would drop a translation of another locale without a word.
    {"[eth0]\nipv4[de]=dhcp\n", "eth0", "ipv4[de]", "dhcp"},
    {"[eth0]\nipv4=dhcp\nipv4[C]=static\n", "eth0", "ipv4[C]", "static"},
    // GLib's matcher needs UTF-8 patterns (a file saved as Latin-1).
    {"[eth\xe4]\nipv4=dhcp\n", "eth\\xe4", nullptr, nullptr},
    // Interface names hold no white space: these could never match.
    {"[ eth0]\nipv4=dhcp\n", " eth0", nullptr, nullptr},
    {"[eth0 ]\nipv4=dhcp\n", "eth0 ", nullptr, nullptr},
    {"[eth0]\nipv4-addresses=198.51.100.1;198.51.100.2\\q\n", "eth0", "ipv4-addresses",
     "198.51.100.1;198.51.100.2\\q"},
    // Checked although no link may ever match it.
    {"[eth0]\nipv4=dhcp\n[nomatch*]\nipv6=maybe\n", "nomatch*", "ipv6", "maybe"},
    {"ipv4=dhcp\n", nullptr, nullptr, nullptr},
    {"[eth0\nipv4=dhcp\n", nullptr, nullptr, nullptr},
    {"[eth0]\nnot a key value pair\n", nullptr, nullptr, nullptr},
};

TEST_F(ConfigFile, BadValuesAreRefusedWithAMessageNamingThem)
{
    for (const BadCase &c : BAD_CASES) {
        SCOPED_TRACE(std::string(c.text));
        std::vector<ConfigGroup> groups;
        std::string error;
        EXPECT_FALSE(load(c.text, &groups, &error));
        EXPECT_TRUE(groups.empty());
        EXPECT_NE(error.find(path()), std::string::npos) << error;
        if (c.group != nullptr) {
            EXPECT_NE(error.find(std::string("[") + c.group + "]"), std::string::npos) << error;
        }
        if (c.key != nullptr) {
            EXPECT_NE(error.find(std::string("key ") + c.key + ":"), std::string::npos) << error;
            EXPECT_NE(error.find(std::string("\"") + c.value + "\""), std::string::npos) << error;
        }
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
}

// Only a regular file is read; a FIFO must not block the start (the open of
// one with no writer never returns), and a device is never opened.
TEST_F(ConfigFile, OnlyARegularFileIsRead)
{
    ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
    std::vector<ConfigGroup> groups;
    std::string error;
    EXPECT_FALSE(config_load(path(), &groups, &error));
    EXPECT_EQ(error, "Invalid configuration in " + path() + ": not a regular file");
    g_unlink(path().c_str());

    ASSERT_EQ(g_mkdir(path().c_str(), 0700), 0);
    EXPECT_FALSE(config_load(path(), &groups, &error));
    EXPECT_EQ(error, "Invalid configuration in " + path() + ": not a regular file");
    g_rmdir(path().c_str());

    EXPECT_FALSE(config_load("/dev/zero", &groups, &error));
    EXPECT_EQ(error, "Invalid configuration in /dev/zero: not a regular file");
}

// A file masked with a link to /dev/null means defaults, like an empty one.
TEST_F(ConfigFile, MaskedFileMeansDefaults)
{
    ASSERT_EQ(symlink("/dev/null", path().c_str()), 0);
    std::vector<ConfigGroup> groups = {ConfigGroup{}};
    std::string error;
    EXPECT_TRUE(config_load(path(), &groups, &error)) << error;
    EXPECT_TRUE(groups.empty());
    g_unlink(path().c_str());
}

// The path is looked at before it is opened: a link to nowhere is still a
// missing file.
TEST_F(ConfigFile, DanglingLinkMeansDefaults)
{
    ASSERT_EQ(symlink("/nonexistent/interfaces.conf", path().c_str()), 0);
    std::vector<ConfigGroup> groups;
    std::string error;
    EXPECT_TRUE(config_load(path(), &groups, &error)) << error;
    EXPECT_TRUE(groups.empty());
}

// A file that cannot be read is an error, never "no file". As root the
// read runs in a child that has given root up.
TEST_F(ConfigFile, FileWithoutReadPermissionIsAnError)
{
    ASSERT_TRUE(g_file_set_contents(path().c_str(), "[eth0]\nipv4=dhcp\n", -1, nullptr));
    ASSERT_EQ(chmod(path().c_str(), 0), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && setuid(65534) != 0)
            _exit(3);
        std::vector<ConfigGroup> groups;
        std::string error;
        bool refused = !config_load(path(), &groups, &error);
        _exit(refused && error == "Invalid configuration in " + path() + ": Permission denied" ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Up to 1 MiB is read; one byte more is refused before any of it is parsed.
TEST_F(ConfigFile, SizeLimit)
{
    std::string text = "[eth0]\nipv4=dhcp\n";
    std::string comment = around("#", std::string(98, '.'), "\n");
    while (text.size() + comment.size() <= CONFIG_MAX_BYTES)
        text += comment;
    text += around("#", std::string(CONFIG_MAX_BYTES - text.size() - 2, '.'), "\n");
    ASSERT_EQ(text.size(), CONFIG_MAX_BYTES);
    std::vector<ConfigGroup> groups;
    std::string error;
    EXPECT_TRUE(load(text, &groups, &error)) << error;
    EXPECT_EQ(for_name(groups, "eth0").ipv4, Ipv4Mode::DHCP);
    EXPECT_FALSE(load(text + "\n", &groups, &error));
    EXPECT_EQ(error, "Invalid configuration in " + path() + ": larger than 1048576 bytes (1 MiB)");
    EXPECT_TRUE(groups.empty());
}

// A bad value is quoted shortened, cut at a character, never whole.
TEST_F(ConfigFile, LongBadValueIsQuotedShortened)
{
    std::vector<ConfigGroup> groups;
    std::string error;
    EXPECT_FALSE(load(around("[eth0]\nipv4=", std::string(500 * 1000, 'a'), "\n"), &groups, &error));
    EXPECT_EQ(error, "Invalid configuration in " + path() + ": group [eth0], key ipv4: \"" +
                         std::string(64, 'a') + "...\" is not one of disabled, static, dhcp");
    // Two-byte characters across the cut: the last one shown whole.
    std::string umlauts;
    for (int i = 0; i < 40; i++)
        umlauts += "\xc3\xa4";
    EXPECT_FALSE(load("[eth0]\nipv6=" + umlauts + "\n", &groups, &error));
    EXPECT_NE(error.find(around("\"", umlauts.substr(0, 64), "...\"")), std::string::npos) << error;
    // A line GKeyFile cannot parse is quoted shortened too.
    EXPECT_FALSE(load(around("[eth0]\n", std::string(100000, 'b'), "\n"), &groups, &error));
    EXPECT_LT(error.size(), 300u) << error;
}

TEST(ConfigPath, EnvironmentNamesAnotherFile)
{
    unsetenv(CONFIG_PATH_VARIABLE);
    EXPECT_EQ(config_path(), "/etc/netd/interfaces.conf");
    setenv(CONFIG_PATH_VARIABLE, "/tmp/other.conf", 1);
    EXPECT_EQ(config_path(), "/tmp/other.conf");
    setenv(CONFIG_PATH_VARIABLE, "", 1);
    EXPECT_EQ(config_path(), "/etc/netd/interfaces.conf");
    unsetenv(CONFIG_PATH_VARIABLE);
}

} // namespace
