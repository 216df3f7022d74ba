// A launcher start whose window cannot be had, for the entry's tests of the fatal path:
//   trovela_entry_child CASE TEMP_DIR
// CASE: "window" (creating the window fails with a WindowError), "int" (it throws an int) or
// "factory" (the shell factory fails). TEMP_DIR becomes the user's temporary directory. The
// entry is the real one, standard input and the prompt's wait included; the controller runs
// on the fake world's workers, so that nothing of this start can reach a network.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "main.h"
#include "platform/os.h"
#include "support/fake_app_services.h"

int main(int argc, char** argv) {
  using namespace trovela;
  if (argc != 3) return 64;
  const std::string which = argv[1];
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) set_environment(name, argv[2]);

  std::function<void()> fail;
  if (which == "window") {
    fail = [] { throw WindowError("cannot open display"); };
  } else if (which == "int") {
    fail = [] { throw 42; };
  } else if (which == "factory") {
    fail = [] { throw std::runtime_error("no shell"); };
  } else {
    return 64;
  }
  const auto world = test::make_world();
  EntryServices services = EntryServices::real();
  services.make_controller = [world](std::shared_ptr<WindowShell> shell) -> TrovelaApp& {
    return test::keep_alive(std::make_unique<TrovelaApp>(std::move(shell), world->services()));
  };
  return launcher_main(
      [&]() -> std::shared_ptr<WindowShell> {
        if (which == "factory") fail();
        world->shell->create_failure = fail;
        return world->shell;
      },
      services);
}
