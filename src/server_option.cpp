// "--server": the server named for this till, remembered beside the remembered CA keys.
#include "server_option.h"

#include "platform/log.h"
#include "remembered_server.h"

namespace trovela {
namespace fs = std::filesystem;

// Turns the command line's requests about the named server into reads, writes or removal of the
// given file, with a log line and an exit status for each. In run_server_option, nullopt leaves
// the arguments to the caller, 2 means wrong usage, and 0 or 1 tells how the file operation went.
// No state is kept between calls except the file itself.
std::optional<int> run_server_option(const std::vector<std::string>& args, const fs::path& file) {
  if (args.empty() || args[0] != "--server") return std::nullopt;
  // args[0] is the option, so size 1 prints and size 2 stores; a third argument gives 2 before the
  // file is touched.
  if (args.size() > 2) {
    log_error("trovela: --server takes one HOST[:CERT_PORT] at most; see trovela --help");
    return 2;
  }
  if (args.size() == 1) {
    const Result<std::optional<NamedServer>> read = read_remembered_server(file);
    if (!read) {
      log_error("trovela: cannot read the named server: " + read.error());
      return 1;
    }
    // The Result tells whether reading worked, the optional inside it whether a server is named. A
    // missing file is therefore an ordinary answer with status 0, not an error.
    if (const std::optional<NamedServer>& named = *read) {
      log_line(named_server_text(*named));
    } else {
      log_line("No server named (" + file.string() +
               " does not exist): discovery looks for the server.");
    }
    return 0;
  }
  // Parsing comes before storing, so a refused value leaves an earlier remembered server in place.
  const Result<NamedServer> server = parse_named_server(args[1]);
  if (!server) {
    log_error("trovela: --server " + args[1] + ": " + server.error() + "; see trovela --help");
    return 2;
  }
  if (const Result<void> stored = remember_server(file, *server); !stored) {
    log_error("trovela: cannot remember the server in " + file.string() + ": " + stored.error());
    return 1;
  }
  log_line("Remembered the server " + named_server_text(*server) + " in " + file.string() +
           ": the launcher tries it first, then discovery.");
  return 0;
}

int forget_named_server(const fs::path& file) {
  // This has to precede the removal, after which the name can no longer be read. The result serves
  // only the message: a file that is unreadable or holds no valid server is still removed, and its
  // name is just left out.
  const Result<std::optional<NamedServer>> read = read_remembered_server(file);
  const Result<bool> removed = forget_remembered_server(file);
  if (!removed) {
    log_error("trovela: cannot remove " + file.string() + ": " + removed.error());
    return 1;
  }
  if (*removed) {
    std::string which;
    if (read) {
      if (const std::optional<NamedServer>& named = *read) {
        which = " (" + named_server_text(*named) + ")";
      }
    }
    log_line("Removed " + file.string() + ": the named server" + which +
             " is forgotten; discovery looks for the server.");
  } else {
    log_line("No named server (" + file.string() + " does not exist).");
  }
  return 0;
}

std::string server_option_usage() {
  return "  --server HOST[:CERT_PORT]\n"
         "                   remember a server that discovery cannot reach (another subnet\n"
         "                   or VLAN, Wi-Fi client isolation): an IPv4 address or a host name,\n"
         "                   with its certificate port (default 8443); from then on the\n"
         "                   launcher probes it first, then broadcasts, then sweeps the /24\n"
         "  --server         print the remembered server\n";
}

}  // namespace trovela
