/*
 * Reads each log line as five whitespace-separated fields with the rest of the line as the
 * outcome, and drops lines whose second field is no known protocol. Record::query() takes a target
 * apart only when asked.
 */
#include "support/demo_server_records.h"

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <utility>

#include "support/test_files.h"

namespace trovela::test {

std::map<std::string, std::string> Record::query() const {
  std::map<std::string, std::string> members;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return members;
  std::stringstream rest(target.substr(mark + 1));
  std::string pair;
  while (std::getline(rest, pair, '&')) {
    // Splits at the first '=', so "a=b=c" gives a the value "b=c". Nothing is percent-decoded, and
    // a repeated name keeps its last value.
    const auto equals = pair.find('=');
    if (equals == std::string::npos) {
      members[pair] = "";
    } else {
      members[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
  }
  return members;
}

std::vector<Record> read_records(const std::filesystem::path& log) {
  std::vector<Record> records;
  std::stringstream lines(read_file(log));
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream fields(line);
    std::string time, peer;
    Record record;
    fields >> time >> record.protocol >> record.method >> record.target >> peer;
    if (record.protocol != "udp" && record.protocol != "http" && record.protocol != "https") {
      continue;
    }
    std::tm utc{};
    // strptime stops at the fraction, which strtod then adds as 0.123. An unreadable time leaves 0
    // but the record is kept.
    if (const char* rest = ::strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &utc); rest != nullptr) {
      const double fraction = std::strtod(rest, nullptr);  // ".123Z"
      record.time = static_cast<double>(::timegm(&utc)) + fraction;
    }
    std::getline(fields, record.outcome);
    if (!record.outcome.empty() && record.outcome.front() == ' ') record.outcome.erase(0, 1);
    // The last colon is the cut, so an address containing colons itself stays whole.
    record.peer_ip = peer.substr(0, peer.rfind(':'));
    record.line = line;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace trovela::test
