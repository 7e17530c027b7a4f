// The [group] section: a well-formed group, and each way a setting is
// refused (the start is then refused, with the line that says why).
#include "app/group_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "app/ini_file.h"

namespace brindled {
namespace {

// Every test in this file puts these lines straight after "[group]\n", so lines added behind them
// still belong to that section. Node2 has a tab and a space between its two addresses, which makes
// any test that reads it also prove that a run of mixed blanks separates them.
constexpr const char* kNodes =
    "Node1=127.0.0.1:7101 127.0.0.1:6381\n"
    "Node2=127.0.0.1:7102\t 127.0.0.1:6382\n"
    "Node3=host-c.example:7103 host-c.example:6383\n";

// A failed parse is reported but does not stop the helper, so settings are still read from
// whatever ini then holds. The path passed here is the parent from which the group's own directory
// is built. Callers hand in an empty errors string and take empty as "nothing refused".
GroupSettings Read(const std::string& text, std::string* errors) {
  IniFile ini;
  EXPECT_TRUE(ini.Parse(text)) << ini.error();
  GroupSettings settings;
  ReadGroupSettings(ini, "/data/backlog", &settings, errors);
  return settings;
}

// Three valid nodes alone do not make a group: the missing Id decides, and it is no error.
TEST(GroupSettingsTest, NoIdIsAServerAlone) {
  std::string errors;
  const GroupSettings settings =
      Read(std::string("[group]\n") + kNodes, &errors);
  EXPECT_FALSE(settings.enabled());
  EXPECT_EQ(errors, "");
}

TEST(GroupSettingsTest, AGroupOfThree) {
  std::string errors;
  const GroupSettings settings =
      Read(std::string("[group]\nId=2\n") + kNodes +
               "ElectionTimeout=300\nHeartbeat=50\nLocalDatabases=5, 15\n",
           &errors);
  // These three checks end the test on failure because the lines below dereference self() and
  // index nodes[2].
  ASSERT_EQ(errors, "");
  ASSERT_TRUE(settings.enabled());
  ASSERT_EQ(settings.nodes.size(), 3u);
  // Id=2 counts from one, so self() is the second node of the list; its addresses come back
  // without the tab and space between them.
  EXPECT_EQ(settings.self()->groupAddress, "127.0.0.1:7102");
  EXPECT_EQ(settings.self()->clientAddress, "127.0.0.1:6382");
  EXPECT_EQ(settings.nodes[2].groupAddress, "host-c.example:7103");
  // The text sets no Directory, so this is the default name below the path that Read passes in.
  EXPECT_EQ(settings.directory, "/data/backlog/group");
  EXPECT_EQ(settings.electionTimeoutMs, 300);
  EXPECT_EQ(settings.heartbeatMs, 50);
  // One bit for each database: 5 gives 0x20 and 15 gives 0x8000, together 0x8020. The blank after
  // the comma in "5, 15" is accepted.
  EXPECT_EQ(settings.localDatabases, (1u << 5) | (1u << 15));
  // Neither this value nor the segment size is set in the text, so both checks pin defaults.
  EXPECT_TRUE(settings.forwardToLeader);
  EXPECT_EQ(settings.segmentBytes, uint64_t{64} << 20);
}

// Each row adds its lines to three good nodes, so only the added lines can be at fault. Id=4 lies
// within 1 to 16 but has no Node4 here. The bad Node4 rows are refused although Id=1 names a good
// node. Heartbeat=300 with ElectionTimeout=300 shows that equal is already too much.
TEST(GroupSettingsTest, RefusedSettings) {
  struct Case {
    const char* lines;
    const char* error;
  } cases[] = {
      {"Id=0\n",
       "Error: Id=0 is not a whole number from 1 to 16 in [group] of "
       "brindled.ini.\r\n"},
      {"Id=one\n",
       "Error: Id=one is not a whole number from 1 to 16 in [group] of "
       "brindled.ini.\r\n"},
      {"Id=4\n",
       "Error: Id=4 names no NodeN setting in [group] of "
       "brindled.ini.\r\n"},
      {"Id=1\nNode4=127.0.0.1:7104\n",
       "Error: Node4=127.0.0.1:7104 is not a group address and a client "
       "address (host:port host:port) in [group] of brindled.ini.\r\n"},
      {"Id=1\nNode4=127.0.0.1:0 127.0.0.1:6384\n",
       "Error: Node4=127.0.0.1:0 127.0.0.1:6384 is not a group address and a "
       "client address (host:port host:port) in [group] of brindled.ini.\r\n"},
      {"Id=1\nDirectory=../../etc\n",
       "Error: Directory=../../etc is not one directory name (letters, "
       "digits, '-', '_', '.') in [group] of brindled.ini.\r\n"},
      {"Id=1\nLocalDatabases=3,16\n",
       "Error: LocalDatabases=3,16 is not a list of databases from 0 to 15 in "
       "[group] of brindled.ini.\r\n"},
      {"Id=1\nJoin=1\nRecover=1\n",
       "Error: Join=1 and Recover=1 together in [group] of brindled.ini.\r\n"},
      {"Id=1\nSegmentSize=0\n",
       "Error: SegmentSize=0 is not a whole number from 1 to 1024 in [group] "
       "of brindled.ini.\r\n"},
      {"Id=1\nFollowerReads=any\n",
       "Error: FollowerReads=any is not leader or local in [group] of "
       "brindled.ini.\r\n"},
      {"Id=1\nFollowers=proxy\n",
       "Error: Followers=proxy is not forward or readonly in [group] of "
       "brindled.ini.\r\n"},
      {"Id=1\nElectionTimeout=50\n",
       "Error: ElectionTimeout=50 is not a whole number from 100 to 60000 in "
       "[group] of brindled.ini.\r\n"},
      {"Id=1\nElectionTimeout=300\nHeartbeat=300\n",
       "Error: Heartbeat=300 is not a whole number from 10 to 10000 below "
       "ElectionTimeout in [group] of brindled.ini.\r\n"},
  };
  for (const Case& c : cases) {
    // A fresh string for each row keeps one row's message out of the next comparison.
    std::string errors;
    (void)Read(std::string("[group]\n") + kNodes + c.lines, &errors);
    // The whole text is compared, line end included, so a second message or a changed word fails
    // too. The row's lines are printed to tell which case it was.
    EXPECT_EQ(errors, c.error) << c.lines;
  }
}

}  // namespace
}  // namespace brindled
