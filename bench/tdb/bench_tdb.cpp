// Saves and loads a configuration of 1,000 devices with 100 tags each and reports the times
// and the peak resident memory. Usage: bench_tdb [devices] [tags per device] [file]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tagdb/document/document.h"

// Builds a document in memory, times writing it to disk, then times reading the file back into a
// second document and counts the tags that arrive. Each document lives in a block of its own, so
// the first is destroyed before the load begins and the count comes from the file. The exit status
// is 0 only when that count matches the requested size.
int main(int argc, char **argv) {
  int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
  int tags = argc > 2 ? std::atoi(argv[2]) : 100;
  std::string path = argc > 3 ? argv[3] : "/tmp/bench_tdb_" + std::to_string(getpid()) + ".tdb";
  std::string ownRegistry;  // a registry folder made for this run, removed at the end
  // A registry folder already set by the caller is used as it is; ownRegistry then stays empty,
  // which skips the removal at the end.
  if (!std::getenv("QUOVIN_REGISTRY_DIR")) {
    ownRegistry = path + ".registry";
    setenv("QUOVIN_REGISTRY_DIR", ownRegistry.c_str(), 1);
  }
  using clock = std::chrono::steady_clock;
  long saveMs = 0, loadMs = 0;
  size_t loadedTags = 0;
  {
    CDoc doc;
    doc.OnNewDocument();
    for (int d = 0; d < devices; ++d) {
      auto *dev = new ODevice;
      dev->m_name = "Device" + std::to_string(d + 1);
      dev->m_pParams->m_moduleName = "3493";
      // Ports cycle through 1 to 8: d = 7 gets port 8 and d = 8 gets port 1 again.
      dev->m_pParams->m_comPort = 1 + d % 8;
      dev->m_pParams->m_kind = DeviceKindIoModule;
      dev->m_parent = &doc.m_root;
      doc.m_root.m_groups.push_back(dev);
      for (int t = 0; t < tags; ++t) {
        auto *tag = new ORS485Tag;
        tag->m_name = "Tag" + std::to_string(t + 1);
        tag->m_description = "analog input channel";
        tag->m_commandName = "Analog Input";
        tag->m_commandIndex = 0;
        tag->m_channel = t;
        tag->m_requestedType = 4;  // VT_R4
        tag->m_parent = dev;
        // Appended in creation order, so Tag10 follows Tag9, though by name it would sort before
        // Tag2.
        dev->m_tags.push_back(tag);
      }
    }
    auto t0 = clock::now();
    if (!doc.OnSaveDocument(path.c_str())) {
      std::fprintf(stderr, "save failed\n");
      return 1;
    }
    saveMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count());
  }
  {
    CDoc doc;
    std::string err;
    // Keeps only the latest message, for the report when the load fails.
    doc.SetMessageSink([&](const std::string &m) { err = m; });
    auto t0 = clock::now();
    if (!doc.OnOpenDocument(path.c_str())) {
      std::fprintf(stderr, "load failed: %s\n", err.c_str());
      return 1;
    }
    loadMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count());
    for (auto *g : doc.m_root.m_groups) loadedTags += g->m_tags.size();
  }
  long size = 0;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    size = std::ftell(f);
    std::fclose(f);
  }
  std::remove(path.c_str());
  if (!ownRegistry.empty()) {
    // With an error code passed in, a failed removal does not throw and the results are still
    // printed.
    std::error_code ec;
    std::filesystem::remove_all(ownRegistry, ec);
  }
  struct rusage ru;
  // The peak covers the whole process, so it includes building and saving as well as loading.
  getrusage(RUSAGE_SELF, &ru);
  std::printf("devices=%d tags=%zu file_bytes=%ld\n", devices, loadedTags, size);
  std::printf("save_ms=%ld load_ms=%ld peak_rss_mb=%ld\n", saveMs, loadMs,
              long(ru.ru_maxrss / 1024));
  // Both factors are widened before multiplying, so a large product does not overflow int.
  return loadedTags == size_t(devices) * size_t(tags) ? 0 : 1;
}
