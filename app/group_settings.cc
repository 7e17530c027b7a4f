/*
 * Reads the [group] section of the ini file into GroupSettings and checks the values as it goes.
 * An empty Id means no group: the defaults stay and nothing else is read. After a usable Id each
 * refused value adds a line to errors and reading goes on, so one start can report several
 * mistakes; the settings may then be partly filled, and errors must be looked at before they are
 * used. The address and id checks also serve the console's group command.
 */
#include "app/group_settings.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "app/ini_file.h"
#include "resp/decimal.h"

namespace brindled {

namespace {

constexpr const char* kSection = "group";

// A whole number in [min, max], else false.
bool ReadNumber(std::string_view text, int64_t min, int64_t max,
                int64_t* value) {
  // Parsed into a local, so the caller's value is unchanged when the text is refused.
  int64_t n = 0;
  if (text.empty() ||
      ReadCheckedDigits(text.data(), 0, text.size(), false, &n) != 1 ||
      n < min || n > max) {
    return false;
  }
  *value = n;
  return true;
}

}  // namespace

bool IsGroupAddress(std::string_view text) {
  // The last colon splits host from port, and the host may hold no other: a:b:80 is refused at its
  // first colon, and so are IPv6 addresses.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : text.substr(0, colon)) {
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' &&
        c != '-') {
      return false;
    }
  }
  int64_t port = 0;
  return ReadNumber(text.substr(colon + 1), 1, 65535, &port);
}

namespace {

// One directory name: it cannot lead out of backlog/.
bool IsDirectoryName(const std::string& name) {
  // These two names would pass the character test below, since a dot is allowed there. A slash is
  // not, so the name stays a single path step.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' &&
        c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseGroupNodeId(const std::string& text, uint64_t* id) {
  int64_t n = 0;
  if (!ReadNumber(text, 1, GroupSettings::kMaxNodeId, &n)) return false;
  *id = static_cast<uint64_t>(n);
  return true;
}

// The result points into nodes and is good only while that list is unchanged. Null when no entry
// carries this server's id.
const GroupSettings::Node* GroupSettings::self() const {
  for (const Node& node : nodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

void ReadGroupSettings(const IniFile& ini, const std::string& backlogDirectory,
                       GroupSettings* settings, std::string* errors) {
  *settings = GroupSettings();
  const std::string idText = ini.Get(kSection, "Id", "");
  if (idText.empty()) return;
  auto refuse = [errors](const std::string& what) {
    *errors += "Error: " + what + " in [group] of brindled.ini.\r\n";
  };
  int64_t id = 0;
  if (!ReadNumber(idText, 1, GroupSettings::kMaxNodeId, &id)) {
    refuse("Id=" + idText + " is not a whole number from 1 to " +
           std::to_string(GroupSettings::kMaxNodeId));
    return;
  }
  settings->id = static_cast<uint64_t>(id);
  // The id comes from the key's number, so nodes ends up in rising id order without repeats, and
  // gaps such as Node1 and Node3 are fine.
  for (uint64_t n = 1; n <= GroupSettings::kMaxNodeId; ++n) {
    const std::string key = "Node" + std::to_string(n);
    const std::string text = ini.Get(kSection, key, "");
    if (text.empty()) continue;
    const size_t space = text.find_first_of(" \t");
    const size_t next = text.find_first_not_of(" \t", space);
    GroupSettings::Node node;
    node.id = n;
    // The client address is all the text after the first run of blanks. For a:1 b:2 c:3 that is
    // b:2 c:3, whose host part b:2 c has a colon and a blank, so the entry is refused.
    if (space != std::string::npos && next != std::string::npos) {
      node.groupAddress = text.substr(0, space);
      node.clientAddress = text.substr(next);
    }
    if (!IsGroupAddress(node.groupAddress) ||
        !IsGroupAddress(node.clientAddress)) {
      refuse(key + "=" + text +
             " is not a group address and a client address (host:port "
             "host:port)");
      continue;
    }
    settings->nodes.push_back(node);
  }
  // Also reached when this server's own NodeN line was there but refused above, as such a node is
  // not added.
  if (settings->self() == nullptr) {
    refuse("Id=" + idText + " names no NodeN setting");
  }
  const std::string directory = ini.Get(kSection, "Directory", "group");
  if (!IsDirectoryName(directory)) {
    refuse("Directory=" + directory +
           " is not one directory name (letters, digits, '-', '_', '.')");
  }
  settings->directory = backlogDirectory + "/" + directory;
  int64_t number = 0;
  const std::string election = ini.Get(kSection, "ElectionTimeout", "1000");
  if (ReadNumber(election, 100, 60000, &number)) {
    settings->electionTimeoutMs = static_cast<int32_t>(number);
  } else {
    refuse("ElectionTimeout=" + election +
           " is not a whole number from 100 to 60000");
  }
  const std::string followers = ini.Get(kSection, "Followers", "forward");
  if (followers == "forward" || followers == "readonly") {
    settings->forwardToLeader = followers == "forward";
  } else {
    refuse("Followers=" + followers + " is not forward or readonly");
  }
  const std::string segment = ini.Get(kSection, "SegmentSize", "64");
  if (ReadNumber(segment, 1, 1024, &number)) {
    // The setting counts units of 1048576 bytes: 64 becomes 67108864.
    settings->segmentBytes = static_cast<uint64_t>(number) << 20;
  } else {
    refuse("SegmentSize=" + segment + " is not a whole number from 1 to 1024");
  }
  const std::string reads = ini.Get(kSection, "FollowerReads", "leader");
  if (reads == "leader" || reads == "local") {
    settings->followerReadsLocal = reads == "local";
  } else {
    refuse("FollowerReads=" + reads + " is not leader or local");
  }
  for (auto [key, flag] :
       {std::pair<const char*, bool*>{"Join", &settings->join},
        {"Recover", &settings->recover}}) {
    const std::string text = ini.Get(kSection, key, "0");
    if (text == "0" || text == "1") {
      *flag = text == "1";
    } else {
      refuse(std::string(key) + "=" + text + " is not 0 or 1");
    }
  }
  if (settings->join && settings->recover) {
    refuse("Join=1 and Recover=1 together");
  }
  const std::string local = ini.Get(kSection, "LocalDatabases", "");
  // Each listed database sets one bit: 0, 3 gives 1 + 8 = 9. An empty setting sets none. A comma
  // at the very end is accepted, because the loop stops there, but an empty item between two
  // commas is refused.
  size_t at = 0;
  while (at < local.size()) {
    size_t end = local.find(',', at);
    if (end == std::string::npos) end = local.size();
    std::string item = local.substr(at, end - at);
    // An item of blanks alone is emptied here; the next erase then starts at 0, as npos + 1 wraps
    // round, and ReadNumber refuses the empty text.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    int64_t db = 0;
    if (!ReadNumber(item, 0, 15, &db)) {
      refuse("LocalDatabases=" + local +
             " is not a list of databases from 0 to 15");
      break;
    }
    settings->localDatabases |= 1u << db;
    at = end + 1;
  }
  // Read after ElectionTimeout because it must be below it. The default counts too: with
  // ElectionTimeout=100 and no Heartbeat set, 100 is not below 100 and is refused, so such a setup
  // needs its own Heartbeat.
  const std::string heartbeat = ini.Get(kSection, "Heartbeat", "100");
  if (ReadNumber(heartbeat, 10, 10000, &number) &&
      number < settings->electionTimeoutMs) {
    settings->heartbeatMs = static_cast<int32_t>(number);
  } else {
    refuse("Heartbeat=" + heartbeat +
           " is not a whole number from 10 to 10000 below ElectionTimeout");
  }
}

}  // namespace brindled
