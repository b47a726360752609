/*
 * Prepares the process, parses the command line and runs the asynchronous main on a runtime,
 * turning failures into exit codes and text on stderr.
 */
#include "cli.hpp"
#include "extensions/child_process.hpp"
#include "runtime.hpp"
#include "startup.hpp"

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
  // Before anything else: the keeper of an extension's process group is this executable too.
  tessery::extensions::run_group_keeper_if_asked(argc, argv);
  if (!tessery::prepare_process()) return 1;

  std::vector<std::string> raw_args(argv + 1, argv + argc);
  auto args = tessery::parse_command_line(raw_args, std::cout, std::cerr);
  // The parser's error value is itself the exit status.
  if (!args) return args.error();

  // Declared outside the block so that it outlives the runtime, which is shut down and destroyed
  // before the error text is written.
  std::expected<void, tessery::MainError> result;
  {
    std::optional<tessery::Runtime> runtime;
    try {
      runtime.emplace();
    } catch (const std::exception&) {
      std::fputs("Failed building the Runtime\n", stderr);
      return 1;
    }
    result = runtime->block_on(tessery::async_main(*runtime, std::move(*args), raw_args));
    runtime->shutdown();
  }
  if (result) return 0;
  auto text = tessery::format_main_error(result.error());
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}
