// Runs the fuzz target over files and folders of inputs without libFuzzer,
// with the project's default compiler: the regression inputs and seeds in
// the test suite, and timing of inputs on a build without sanitizers. Prints
// each input's time when asked (--times) and the slowest input in any case.
// A failing input aborts, as under the fuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void Collect(const std::string &path, std::vector<std::string> *inputs) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    std::fprintf(stderr, "replay: cannot find %s\n", path.c_str());
    std::exit(2);
  }
  if (!S_ISDIR(info.st_mode)) {
    inputs->push_back(path);
    return;
  }
  DIR *dir = opendir(path.c_str());
  std::vector<std::string> names;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    bool notes = name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0;
    if (name[0] != '.' && !notes) {
      names.push_back(name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    Collect(path + "/" + name, inputs);
  }
}

}  // namespace

int main(int argc, char **argv) {
  bool times = false;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--times") == 0) {
      times = true;
    } else {
      Collect(argv[i], &inputs);
    }
  }
  double slowest = 0;
  std::string slowestInput;
  for (const std::string &input : inputs) {
    std::ifstream in(input, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(data.data(), data.size());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (times) {
      std::printf("%.6f %s\n", seconds, input.c_str());
    }
    if (seconds >= slowest) {
      slowest = seconds;
      slowestInput = input;
    }
  }
  std::printf("%zu inputs passed; slowest %.3f s (%s)\n", inputs.size(), slowest,
              slowestInput.c_str());
  return 0;
}
