// Per-operation cost of the registry store when one key holds many values: the first read of
// the hive (a parse), a read of one value, a write of one value, and an enumeration of every
// value, for 2,000, 8,000 and 32,000 values. Each cost should grow with the number of values
// at most linearly (the enumeration per value not at all); the last line gives the growth
// from 2,000 to 32,000 values (16 is linear).
// Usage: bench_registry [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "win32/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Result {
  double parseMs, readUs, writeMs, enumMs;
};

Result Run(const std::string &dir, int values, int rounds) {
  std::string file = dir + "/HKEY_LOCAL_MACHINE.reg";
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Many]\n";
  for (int i = 0; i < values; ++i)
    text += "\"/dev/serial/by-id/usb-device-" + std::to_string(i) + "\"=\"COM" +
            std::to_string(i % 255 + 1) + "\"\n";
  std::vector<double> parse, read, write, enumerate;
  for (int r = 0; r < rounds; ++r) {
    // A fresh file content each round, so the first read parses it.
    FILE *f = std::fopen(file.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fprintf(f, "; round %d\n", r);
    std::fclose(f);
    HKEY k = nullptr;
    auto t0 = Clock::now();
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Many", 0, KEY_READ, &k) != ERROR_SUCCESS) {
      std::fprintf(stderr, "open failed: %s\n", RegistryLastError().c_str());
      std::exit(1);
    }
    auto t1 = Clock::now();
    char buf[64];
    DWORD size = sizeof buf, type = 0;
    std::string name = "/dev/serial/by-id/usb-device-" + std::to_string(values / 2);
    RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
    auto t2 = Clock::now();
    const char data[] = "COM7";
    if (RegSetValueExA(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(data),
                       sizeof data) != ERROR_SUCCESS) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
    auto t3 = Clock::now();
    int seen = 0;
    for (DWORD i = 0;; ++i) {
      char n[128];
      DWORD len = sizeof n, dlen = sizeof buf;
      if (RegEnumValueA(k, i, n, &len, nullptr, &type, reinterpret_cast<BYTE *>(buf), &dlen) !=
          ERROR_SUCCESS)
        break;
      ++seen;
    }
    auto t4 = Clock::now();
    if (seen != values) {
      std::fprintf(stderr, "enumerated %d of %d values\n", seen, values);
      std::exit(1);
    }
    RegCloseKey(k);
    parse.push_back(Ms(t0, t1));
    read.push_back(Ms(t1, t2) * 1000);
    write.push_back(Ms(t2, t3));
    enumerate.push_back(Ms(t3, t4));
  }
  return {Median(parse), Median(read), Median(write), Median(enumerate)};
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string dir = std::filesystem::temp_directory_path().string() + "/bench_registry_" +
                    std::to_string(getpid());
  std::filesystem::create_directories(dir);
  setenv("QUOVIN_REGISTRY_DIR", dir.c_str(), 1);
  std::vector<std::pair<int, Result>> results;
  for (int values : {2000, 8000, 32000}) {
    Result r = Run(dir, values, rounds);
    results.push_back({values, r});
    std::printf("values=%d parse_ms=%.2f read_us=%.1f write_ms=%.2f enum_all_ms=%.2f\n", values,
                r.parseMs, r.readUs, r.writeMs, r.enumMs);
  }
  std::filesystem::remove_all(dir);
  const Result &a = results.front().second, &b = results.back().second;
  std::printf("growth_parse=%.1f growth_write=%.1f growth_enum_all=%.1f\n", b.parseMs / a.parseMs,
              b.writeMs / a.writeMs, b.enumMs / a.enumMs);
  return 0;
}
