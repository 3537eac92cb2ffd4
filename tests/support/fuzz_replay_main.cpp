// Runs a libFuzzer entry point over every file of the given files or directories,
// so fuzz corpora double as regression tests in ordinary (sanitizer) builds.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int RunFile(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return 1;
  }
  std::vector<char> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(buf.data()), buf.size());
  return 0;
}

int main(int argc, char **argv) {
  int runs = 0, failures = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (auto &e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) {
          failures += RunFile(e.path());
          ++runs;
        }
    } else {
      failures += RunFile(p);
      ++runs;
    }
  }
  std::printf("%d inputs run\n", runs);
  return (failures || runs == 0) ? 1 : 0;
}
