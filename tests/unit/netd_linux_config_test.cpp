// SPDX-License-Identifier: MIT
// The Linux service's configuration file: every key, its defaults, the
// pattern matching, the kernel text form of addresses, and every bad value.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <string>

#include "config.h"

namespace {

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
    bool load(const std::string &text, std::vector<ConfigGroup> *groups, std::string *error)
    {
        g_file_set_contents(path().c_str(), text.c_str(), -1, nullptr);
        return config_load(path(), groups, error);
    }
    char *dir = nullptr;
};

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
    const InterfaceConfig &c = config_for(groups, "eth0");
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
    const InterfaceConfig &c = config_for(groups, "eth0");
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
        EXPECT_EQ(config_for(groups, "x").ipv4, mode) << text;
    }
    for (const auto &[text, mode] : v6) {
        ASSERT_TRUE(load(std::string("[x]\nipv6=") + text + "\n", &groups, &error)) << error;
        EXPECT_EQ(config_for(groups, "x").ipv6, mode) << text;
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
    EXPECT_EQ(texts(config_for(groups, "eth0").ipv6_addresses),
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
    EXPECT_EQ(config_for(groups, "eth0").ipv4, Ipv4Mode::DHCP);
    EXPECT_EQ(config_for(groups, "eth0").ipv6, Ipv6Mode::LINK_LOCAL);
    EXPECT_EQ(config_for(groups, "eth1").ipv6, Ipv6Mode::DISABLED);
    EXPECT_EQ(config_for(groups, "eth1").ipv4, Ipv4Mode::STATIC);
    EXPECT_TRUE(config_for(groups, "usb0").ignore);
    EXPECT_TRUE(config_for(groups, "usb").ignore);
    // ? is exactly one character.
    EXPECT_EQ(config_for(groups, "eth10").ipv4, Ipv4Mode::DISABLED);
    EXPECT_FALSE(config_for(groups, "wlan0").ipv6_ra_address);
    // The whole name must match.
    EXPECT_EQ(config_for(groups, "xeth0").ipv4, Ipv4Mode::DISABLED);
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
    EXPECT_TRUE(config_for(groups, name).ignore);
    EXPECT_FALSE(config_for(groups, "eth\xc3\xa4x").ignore);
}

TEST_F(ConfigFile, EmptyListsAndSpacesAreAccepted)
{
    std::vector<ConfigGroup> groups;
    std::string error;
    ASSERT_TRUE(
        load("[a]\nipv4-addresses=\nipv6-addresses=\nipv4 = dhcp   \nignore=false  \n", &groups, &error))
        << error;
    EXPECT_TRUE(config_for(groups, "a").ipv4_addresses.empty());
    EXPECT_EQ(config_for(groups, "a").ipv4, Ipv4Mode::DHCP);
    ASSERT_TRUE(load("[a]\nipv4-addresses=198.51.100.1;\n", &groups, &error)) << error;
    EXPECT_EQ(config_for(groups, "a").ipv4_addresses.size(), 1u);
}

struct BadCase {
    const char *text;
    const char *group; // null for a file that cannot be parsed at all
    const char *key;
    const char *value;
};

const BadCase BAD_CASES[] = {
    {"[eth0]\nignore=yes\n", "eth0", "ignore", "yes"},
    {"[eth0]\nignore=1\n", "eth0", "ignore", "1"},
    {"[eth0]\nipv4=dhcp4\n", "eth0", "ipv4", "dhcp4"},
    {"[eth0]\nipv4=DHCP\n", "eth0", "ipv4", "DHCP"},
    {"[eth0]\nipv4=\n", "eth0", "ipv4", "\"\""},
    {"[eth0]\nipv4-addresses=198.51.100.300\n", "eth0", "ipv4-addresses", "198.51.100.300"},
    {"[eth0]\nipv4-addresses=198.51.100\n", "eth0", "ipv4-addresses", "198.51.100"},
    {"[eth0]\nipv4-addresses=198.51.100.1/33\n", "eth0", "ipv4-addresses", "198.51.100.1/33"},
    {"[eth0]\nipv4-addresses=198.51.100.1/\n", "eth0", "ipv4-addresses", "198.51.100.1/"},
    {"[eth0]\nipv4-addresses=198.51.100.1/-1\n", "eth0", "ipv4-addresses", "198.51.100.1/-1"},
    {"[eth0]\nipv4-addresses=198.51.100.1/2x\n", "eth0", "ipv4-addresses", "198.51.100.1/2x"},
    {"[eth0]\nipv4-addresses=2001:db8::1\n", "eth0", "ipv4-addresses", "2001:db8::1"},
    {"[eth0]\nipv4-addresses=198.51.100.1;;198.51.100.2\n", "eth0", "ipv4-addresses", "\"\""},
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
    {"[eth0]\nipv6=disabled\xff\n", "eth0", "ipv6", "disabled\xff"},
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
        SCOPED_TRACE(c.text);
        std::vector<ConfigGroup> groups;
        std::string error;
        EXPECT_FALSE(load(c.text, &groups, &error));
        EXPECT_TRUE(groups.empty());
        EXPECT_NE(error.find(path()), std::string::npos) << error;
        if (c.group != nullptr) {
            EXPECT_NE(error.find(std::string("[") + c.group + "]"), std::string::npos) << error;
            EXPECT_NE(error.find(std::string("key ") + c.key + ":"), std::string::npos) << error;
            EXPECT_NE(error.find(c.value), std::string::npos) << error;
        }
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
}

TEST_F(ConfigFile, UnreadableFileIsAnError)
{
    ASSERT_EQ(g_mkdir(path().c_str(), 0700), 0); // a directory cannot be read as a file
    std::vector<ConfigGroup> groups;
    std::string error;
    EXPECT_FALSE(config_load(path(), &groups, &error));
    EXPECT_NE(error.find(path()), std::string::npos) << error;
    g_rmdir(path().c_str());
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
