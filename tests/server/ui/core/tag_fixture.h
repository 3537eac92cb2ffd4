// Shared set-up of the tag sheet, tag command and Monitor tests: controls kept in a map (the
// page exchanges with them as with its widgets), scripted prompts and desktop, a dispatcher
// whose window thread is the test's own, and the document fixture of the polling tests.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mfc/ddx.h"
#include "mfc/dispatch.h"
#include "mfc/seams.h"
#include "server/tagdb/polling/polling_fixture.h"

namespace tagtest {

class MapControls final : public mfc::DialogControls {
 public:
  std::string GetText(int id) const override {
    auto it = text.find(id);
    return it == text.end() ? std::string() : it->second;
  }
  void SetText(int id, const std::string &t) override { text[id] = t; }
  int GetInt(int id) const override {
    auto it = ints.find(id);
    return it == ints.end() ? -1 : it->second;
  }
  void SetInt(int id, int v) override { ints[id] = v; }
  void Focus(int id) override { focused = id; }

  std::map<int, std::string> text;
  std::map<int, int> ints;
  int focused = 0;
};

struct ScriptedPrompts : mfc::PromptService {
  std::vector<std::string> asked;
  mfc::PromptAnswer Ask(const mfc::Prompt &p) override {
    asked.push_back(p.text);
    return mfc::PromptAnswer::kOk;
  }
};

struct ScriptedShell : mfc::ShellService {
  std::vector<std::string> urls, files;
  bool OpenUrl(const std::string &url) override {
    urls.push_back(url);
    return true;
  }
  bool OpenFile(const std::string &path) override {
    files.push_back(path);
    return true;
  }
};

// The thread that makes it is the window thread; Post from another thread queues the call
// until RunPosted runs it there.
class QueueDispatcher final : public mfc::Dispatcher {
 public:
  bool OnGuiThread() const override { return std::this_thread::get_id() == m_gui; }
  bool InvokeBlocking(std::function<void()> fn) override {
    if (!OnGuiThread()) return false;  // nothing here waits for the window thread
    fn();
    return true;
  }
  bool Post(std::function<void()> fn) override {
    if (OnGuiThread()) {
      fn();
      return true;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_queue.push_back(std::move(fn));
    return true;
  }
  size_t Queued() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_queue.size();
  }
  void RunPosted() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard<std::mutex> g(m_lock);
      q.swap(m_queue);
    }
    for (auto &fn : q) fn();
  }

 private:
  std::thread::id m_gui = std::this_thread::get_id();
  std::mutex m_lock;
  std::deque<std::function<void()>> m_queue;
};

// Counts the hints the document sends.
struct HintLog : IDocView {
  std::vector<int> hints;
  std::vector<ORS485Tag *> tags;
  void OnUpdate(CDoc *, int hint, OTagGroup *, ORS485Tag *tag) override {
    hints.push_back(hint);
    tags.push_back(tag);
  }
  int Count(int hint) const {
    int n = 0;
    for (int h : hints) n += h == hint;
    return n;
  }
};

}  // namespace tagtest
