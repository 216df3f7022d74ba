// The demo server's request records (its --log file) as the end-to-end tests read them.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace trovela::test {

// One line of the demo server's record: "TIME PROTO METHOD TARGET PEER OUTCOME".
struct Record {
  double time = 0;       // seconds since the epoch (the record's UTC time, in milliseconds)
  std::string protocol;  // udp, http or https
  std::string method;
  std::string target;
  std::string peer_ip;
  std::string outcome;
  std::string line;
  // The query members of a target such as /report?bar=1&dot=green.
  std::map<std::string, std::string> query() const;
};
std::vector<Record> read_records(const std::filesystem::path& log);

}  // namespace trovela::test
