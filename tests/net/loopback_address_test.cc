#include "net/loopback_address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct AddressCase {
  const char* name;
  const char* address;
  bool loopback;
};

// googletest finds this by argument-dependent lookup and prints the row's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

const AddressCase kAddresses[] = {
    {"ipv4_loopback", "127.0.0.1", true},
    {"ipv4_loopback_range_low", "127.0.0.0", true},
    {"ipv4_loopback_range_high", "127.255.255.254", true},
    {"ipv4_other_in_127", "127.3.4.5", true},
    {"ipv6_loopback", "::1", true},
    {"ipv6_loopback_long_form", "0:0:0:0:0:0:0:1", true},
    {"ipv4_mapped_loopback", "::ffff:127.0.0.1", true},
    {"ipv4_mapped_loopback_range", "::ffff:127.9.8.7", true},
    {"ipv4_private", "10.199.0.2", false},
    {"ipv4_next_to_loopback", "128.0.0.1", false},
    {"ipv4_below_loopback", "126.255.255.255", false},
    {"ipv4_any", "0.0.0.0", false},
    {"ipv4_mapped_private", "::ffff:10.0.0.1", false},
    {"ipv4_compatible_loopback_is_not_mapped", "::127.0.0.1", false},
    {"ipv6_any", "::", false},
    {"ipv6_unique_local", "fd00::2", false},
    {"ipv6_link_local", "fe80::1", false},
    {"ipv6_two", "::2", false},
    {"empty", "", false},
    {"name_not_address", "localhost", false},
    {"junk", "127.0.0.1x", false},
    {"too_long", "0000:0000:0000:0000:0000:0000:0000:0001:0000", false},
};

class LoopbackAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(LoopbackAddressTest, Classifies) {
  EXPECT_EQ(brindled::IsLoopbackAddress(GetParam().address),
            GetParam().loopback);
}

INSTANTIATE_TEST_SUITE_P(Table, LoopbackAddressTest,
                         testing::ValuesIn(kAddresses),
                         [](const testing::TestParamInfo<AddressCase>& info) {
                           // Test names must be unique and hold only letters, digits and
                           // underscores, so the address itself, with its dots and colons, could
                           // not serve.
                           return std::string(info.param.name);
                         });

}  // namespace
