// The tag list view offscreen: a device of 100,000 tags (half by channel, half Modbus
// registers) whose values a thread keeps changing under the tag-value lock, as the poll
// threads do. Measures the time from selecting the device in the tree to the list painted
// with its rows (select_ms, the median of 5), one value refresh of the visible rows with its
// repaint (refresh_ms, the median of 50) and the peak resident memory.
// Usage: bench_tag_list [tags]
// Ends with: select_ms=<n> refresh_ms=<n> peak_rss_mb=<n>
#include <sys/resource.h>

#include <QApplication>
#include <QHBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "mfc/dispatch.h"
#include "tagdb/document/document.h"
#include "tagdb/model/group.h"
#include "ui/widgets/tag_list_view.h"
#include "ui/widgets/tree_view.h"
#include "ui/widgets/window_context.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

ODevice *AddDevice(CDoc &doc, const char *name) {
  auto *d = new ODevice;
  d->m_name = name;
  d->m_pParams->m_kind = DeviceKindModbus;
  d->m_parent = &doc.m_root;
  doc.m_root.m_groups.push_back(d);
  return d;
}

}  // namespace

int main(int argc, char **argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  QApplication app(argc, argv);
  CDoc doc;
  doc.OnNewDocument();
  ODevice *small = AddDevice(doc, "Small");
  ODevice *big = AddDevice(doc, "Big");
  {
    auto *t = new ORS485Tag;
    t->m_name = "One";
    small->AddTagSorted(t);
  }
  for (int i = 0; i < count; ++i) {  // names in order: appended as a sorted insert would
    auto *t = new ORS485Tag;
    char name[16];
    std::snprintf(name, sizeof name, "T%06d", i);
    t->m_name = name;
    if (i % 2) {
      t->m_kind = TagKindModbus;
      t->m_commandIndex = kCommandNone;
      t->m_area = AreaRegisterOutput;
      t->m_address = WORD(i);
    } else {
      t->m_kind = TagKindIoModule;
      t->m_commandIndex = kCmdAnalogInput;
      t->m_commandName = "Analog Input";
      t->m_channel = i % 16;
      t->m_scaling = 1;
      t->m_pAnalog->m_units = "mA";
    }
    t->m_value.vt = VT_R8;
    t->m_quality = kTagQualityGood;
    t->m_parent = big;
    big->m_tags.push_back(t);
  }
  doc.m_pSelection = small;

  mfc::DirectDispatcher dispatcher;
  ui::WindowContext ctx;
  ctx.doc = &doc;
  ctx.dispatcher = &dispatcher;
  QWidget host;
  auto *layout = new QHBoxLayout(&host);
  auto *tree = new ui::DeviceTreeView(ctx, &host);
  auto *list = new ui::TagListView(ctx, &host);
  layout->addWidget(tree, 1);
  layout->addWidget(list, 2);
  host.resize(1280, 800);
  host.show();
  QCoreApplication::processEvents();

  // The poll threads' part: values change all the time.
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    std::vector<ORS485Tag *> tags(big->m_tags.begin(), big->m_tags.end());
    double v = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      {
        CLockGuard lock(g_tagValueLock);
        for (size_t i = 0; i < tags.size(); i += 97) tags[i]->m_value.dblVal = v;
      }
      v += 0.5;
      std::this_thread::yield();
    }
  });

  std::vector<double> select, refresh;
  for (int round = 0; round < 5; ++round) {
    ctx.selectNode(small);
    list->viewport()->repaint();
    QCoreApplication::processEvents();
    auto t0 = Clock::now();
    ctx.selectNode(big);
    list->viewport()->repaint();
    auto t1 = Clock::now();
    select.push_back(Ms(t0, t1));
    QCoreApplication::processEvents();
  }
  if (list->Model().rowCount() != count) {
    std::fprintf(stderr, "bench_tag_list: the list shows %d rows, not %d\n",
                 list->Model().rowCount(), count);
    stop = true;
    poller.join();
    return 1;
  }
  for (int round = 0; round < 50; ++round) {
    auto t0 = Clock::now();
    while (!list->RefreshValues()) {}  // the poller holds the lock for a moment now and then
    list->viewport()->repaint();
    auto t1 = Clock::now();
    refresh.push_back(Ms(t0, t1));
    QCoreApplication::processEvents();
  }
  stop = true;
  poller.join();
  auto [first, last] = list->VisibleRows();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("tags=%d visible_rows=%d\n", count, last - first + 1);
  std::printf("select_ms=%.1f refresh_ms=%.2f peak_rss_mb=%ld\n", Median(select), Median(refresh),
              long(ru.ru_maxrss / 1024));
  return 0;
}
