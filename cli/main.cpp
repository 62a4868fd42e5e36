// tesscli: lists, mounts and unmounts the service's volumes and reads or sets
// the default owner, group and mode, over the service's request pipe.
#include <iostream>
#include <string>
#include <vector>

#include "cli/CTessCli.h"
#include "common/PipeNames.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CTessCli cli(kRequestPipeName, std::cout);
  int code = cli.run(args);
  std::cout.flush();
  return code;
}
