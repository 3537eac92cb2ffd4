// The Initial Setting dialog's model (see ui/core/initial_setting.h).
#include "ui/core/initial_setting.h"

#include <sys/stat.h>

#include <cerrno>

#include "win32/registry.h"

namespace ui {

using namespace initial_setting;

namespace {

// Keeps the dialog's radio marks in step with a private settings object and turns the log path
// into a folder and a file name and back. Load fills the settings and derives the marks, Click
// changes a flag first and then the marks, and OnOk stores the settings and tells the caller what
// to apply. The marks are only a display: what gets saved comes from the flags in
// m_dialogSettings.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Index of a radio id in m_checked, -1 when it is none.
int IndexOf(int id) {
  // Pair p takes the slots 2p and 2p + 1: kHide is the upper button of pair 2 and gets 4, its
  // partner kMinimize gets 5. Adding a pair therefore means enlarging m_checked by two.
  for (size_t p = 0; p < kPairs.size(); ++p) {
    if (kPairs[p].upper == id) return int(2 * p);
    if (kPairs[p].lower == id) return int(2 * p + 1);
  }
  return -1;
}

int PartnerOf(int id) {
  for (const RadioPair &p : kPairs) {
    if (p.upper == id) return p.lower;
    if (p.lower == id) return p.upper;
  }
  // 0 is not a radio id, so Set ignores it.
  return 0;
}

}  // namespace

LogPathSplit SplitLogPath(std::string_view text) {
  LogPathSplit s;
  // The empty test must come first, because back() on an empty view is undefined.
  if (text.empty() || IsSeparator(text.back())) {
    s.logPath = std::string(text);
    s.logFile = std::string(kDefaultLogFile);
    return s;
  }
  size_t k = text.find_last_of("\\/");
  if (k == std::string_view::npos) {
    s.logFile = std::string(text);
  } else {
    // The separator stays with the folder: "C:\logs\a.log" has k = 7 and gives "C:\logs\" and
    // "a.log", which JoinLogPath puts together again unchanged.
    s.logPath = std::string(text.substr(0, k + 1));
    s.logFile = std::string(text.substr(k + 1));
  }
  return s;
}

std::string JoinLogPath(std::string_view logPath, std::string_view logFile) {
  std::string out(logPath);
  if (!out.empty() && !IsSeparator(out.back())) {
    // "C:\logs" gets a backslash, while a folder with mixed separators or with none at all gets a
    // slash.
    bool backslashes = out.find('\\') != std::string::npos && out.find('/') == std::string::npos;
    out += backslashes ? '\\' : '/';
  }
  out += logFile;
  return out;
}

bool CreateLogFolder(const std::string &folder) {
  if (folder.empty() || folder[0] != '/') return false;
  int levels = 0;
  // Starts behind the leading slash, as the root needs no creating. In "/a//b" the empty part
  // between the two slashes has next == p and is skipped without counting as a level.
  size_t p = 1;
  while (p <= folder.size()) {
    size_t next = folder.find('/', p);
    if (next == std::string::npos) next = folder.size();
    if (next > p) {
      if (++levels > 100) return false;
      std::string prefix = folder.substr(0, next);
      if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
      // EEXIST is also reported when a plain file has that name, so only stat shows whether the
      // level is a directory.
      struct stat st {};
      if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    p = next + 1;
  }
  return true;
}

bool InitialSettingModel::Load() {
  bool ok = m_dialogSettings.Load();
  // The calls below only switch marks on, so marks from an earlier Load must go first.
  m_checked.fill(false);
  const DWORD open = m_dialogSettings.m_dialogOpenFlag;
  const DWORD tray = m_dialogSettings.m_systemTrayFlag;
  // The two flags are judged together: open 2 with tray 0 shows Last One and Hide, although open
  // by itself is in range.
  if ((open == 1 || open == 2) && (tray == 1 || tray == 2)) {
    Set(open == 1 ? kLastOne : kUserSelect, true);
    Set(tray == 1 ? kMinimize : kHide, true);
  } else {
    Set(kLastOne, true);
    Set(kHide, true);
  }
  Set(m_dialogSettings.m_clientUpdate != 0 ? kSingleThread : kMultiThread, true);
  Set(m_dialogSettings.m_fileSource != 0 ? kAdministrator : kCurrentUser, true);
  m_logPathEditable = false;
  m_logPathText = JoinLogPath(m_dialogSettings.m_logPath, m_dialogSettings.m_logFile);
  return ok;
}

bool InitialSettingModel::Checked(int id) const {
  int i = IndexOf(id);
  return i >= 0 && m_checked[size_t(i)];
}

void InitialSettingModel::Set(int id, bool on) {
  int i = IndexOf(id);
  if (i >= 0) m_checked[size_t(i)] = on;
}

// A flag other than 1 or 2 leaves both marks of the pair as they are.
void InitialSettingModel::SetTrayPairFromFlag() {
  if (m_dialogSettings.m_systemTrayFlag == 1) {
    Set(kMinimize, true);
    Set(kHide, false);
  } else if (m_dialogSettings.m_systemTrayFlag == 2) {
    Set(kHide, true);
    Set(kMinimize, false);
  }
}

void InitialSettingModel::SetOpenPairFromFlag() {
  if (m_dialogSettings.m_dialogOpenFlag == 1) {
    Set(kLastOne, true);
    Set(kUserSelect, false);
  } else if (m_dialogSettings.m_dialogOpenFlag == 2) {
    Set(kUserSelect, true);
    Set(kLastOne, false);
  }
}

void InitialSettingModel::Click(int id) {
  CAppSettings &s = m_dialogSettings;
  switch (id) {
    case kLastOne:
      s.m_dialogOpenFlag = 1;
      break;
    case kUserSelect:
      s.m_dialogOpenFlag = 2;
      break;
    case kMinimize:
      s.m_systemTrayFlag = 1;
      break;
    case kHide:
      s.m_systemTrayFlag = 2;
      break;
    case kSingleThread:
      s.m_clientUpdate = 1;
      break;
    case kMultiThread:
      s.m_clientUpdate = 0;
      break;
    case kAdministrator:
      s.m_fileSource = 1;
      break;
    case kCurrentUser:
      s.m_fileSource = 0;
      break;
    case kLogPathCheck:
      m_logPathEditable = !m_logPathEditable;
      // The check box has no partner and no slot in m_checked, so it leaves before the radio code.
      return;
    default:
      return;
  }
  Set(id, true);
  Set(PartnerOf(id), false);
  // A click in one of the start pairs also redraws the other from its flag. After a load with open
  // 0 and tray 1 the dialog shows Hide; a click on User Select then brings up Minimize, the stored
  // value.
  if (id == kLastOne || id == kUserSelect) SetTrayPairFromFlag();
  if (id == kMinimize || id == kHide) SetOpenPairFromFlag();
}

InitialSettingModel::OkResult InitialSettingModel::OnOk(bool opcObjectsAlive) {
  OkResult r;
  if (m_logPathEditable) {
    LogPathSplit split = SplitLogPath(m_logPathText);
    // A folder such as "C:\logs\" does not begin with a slash, so nothing is created, but the text
    // is still stored.
    CreateLogFolder(split.logPath);  // failures are not reported: nothing writes there
    m_dialogSettings.m_logPath = split.logPath;
    m_dialogSettings.m_logFile = split.logFile;
  }
  // On failure close stays false and m_dialogSettings keeps the edits, so OK can be pressed again.
  if (!m_dialogSettings.Save()) {
    r.message = std::string(kSaveFailedText);
    std::string detail = RegistryLastError();
    if (!detail.empty()) r.message += "\n\n" + detail;
    return r;
  }
  r.close = true;
  r.clientUpdate = m_dialogSettings.m_clientUpdate;
  // clientUpdate is filled in either way; the caller must look at this flag before using it.
  r.applyClientUpdate = !opcObjectsAlive;
  return r;
}

}  // namespace ui
