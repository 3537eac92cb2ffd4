// The credits scroller's tick machine (see ui/core/credits.h).
#include "ui/core/credits.h"

#include <algorithm>
#include <cstdlib>

namespace ui {

namespace credits {
// Seventeen lines: the logo, the title, the version, the maker's notice, telephone and fax,
// e-mail and web addresses (underlined), postal address, and three empty lines before the
// text starts again.
const char *const kAboutText =
    "IDB_ABOUT_MORVAX^"
    "|"
    "|QUOVIN_VTA DA Server    \t"
    "|Version 1.16 "
    "|(C) MORVAX CO., LTD. All rights reserved."
    "|"
    "|Tel: +1 555 0100 200"
    "|Fax: +1 555 0100 201"
    "|"
    "|service@morvax.example\b"
    "|www.morvax.example\b"
    "|"
    "|1 Foundry Lane, Unit 4"
    "|Springfield, Example Region"
    "|"
    "|"
    "|";
}  // namespace credits

namespace {

bool IsLogoLine(std::string_view line) { return !line.empty() && line.back() == '^'; }

// The text a line draws: without its style character.
std::string_view DrawnText(std::string_view line) {
  if (line.empty()) return line;
  switch (line.back()) {
    case '\t':
    case '\n':
    case '\r':
    case '\b':
    case '^':
      return line.substr(0, line.size() - 1);
    default:
      return line;
  }
}

}  // namespace

// None has two meanings for Tick: an empty line draws nothing, while a logo line takes its own
// branch. Only the last character counts, so "A\t" is a title 21 pixels high and a tab further
// inside the line has no effect.
std::optional<CreditsStyle> CCreditsScroller::StyleOf(std::string_view line) {
  if (line.empty()) return std::nullopt;
  CreditsStyle s;
  switch (line.back()) {
    case '\t':
      s = {CreditsStyle::kTitle, kHeights[0], 700, false, kColors[3]};
      break;
    case '\n':
      s = {CreditsStyle::kGroup, kHeights[1], 700, false, kColors[0]};
      break;
    case '\r':
      s = {CreditsStyle::kGroupTitle, kHeights[2], 600, false, kColors[1]};
      break;
    case '\b':
      s = {CreditsStyle::kUnderlined, kHeights[3], 200, true, kColors[5]};
      break;
    case '^':
      return std::nullopt;
    default:
      s = {CreditsStyle::kNormal, kHeights[3], 100, false, kColors[0]};
      break;
  }
  return s;
}

// "a||b" gives three lines, the middle one empty. Even an empty text gives one empty line, so
// StartScrolling refuses only before the first call or after OnDestroy.
bool CCreditsScroller::SetCreditsText(std::string_view text, char separator) {
  m_lines.clear();
  size_t start = 0;
  for (;;) {
    size_t cut = text.find(separator, start);
    if (cut == std::string_view::npos) {
      m_lines.emplace_back(text.substr(start));
      break;
    }
    m_lines.emplace_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  m_nextLine = 0;
  m_tickCounter = 1;
  m_scrolled = 0;
  return true;
}

int CCreditsScroller::SetScrollSpeed(int index, int periodMs) {
  if (index < 0 || index >= int(m_periods.size())) return m_speedIndex;
  // A period of 0 or less selects the speed and keeps its stored period.
  if (periodMs > 0) m_periods[size_t(index)] = periodMs;
  m_speedIndex = index;
  return m_speedIndex;
}

bool CCreditsScroller::StartScrolling() {
  if (m_lines.empty()) return false;
  m_hasWorkImage = false;
  m_timerId = credits::kTimerId;
  m_nextLine = 0;
  m_tickCounter = 1;
  m_scrolled = 0;
  return true;
}

void CCreditsScroller::StopScrolling() {
  m_timerId = 0;
  m_hasWorkImage = false;
}

unsigned CCreditsScroller::FillColor() const {
  // The key colour needs both transparent mode and a background; either one alone still gives
  // black.
  return m_transparent && m_hasBackground ? credits::kKeyColor : credits::kBlack;
}

CreditsRect CCreditsScroller::Column(int width, int height) const {
  // The width is 0 until a first-pass line has been measured, which puts the empty column at the
  // middle of the client area.
  int left = (width - m_columnWidth) / 2;
  return CreditsRect{left, 0, m_columnWidth, height};
}

// Each call advances the scroll by one row. It picks the line, describes the move and the strip to
// refill, then describes what to draw at the bottom edge. The order matters: the column that moves
// is the one from before this tick, while the text is clipped to the column after a possible
// widening.
CreditsTick CCreditsScroller::Tick(CreditsMeasure &measure, int width, int height) {
  CreditsTick t;
  // 1. The next line starts every m_lineHeight ticks (not while the logo scrolls in).
  bool measuring = false;
  if (!m_bitmapInProgress) {
    int c = m_tickCounter++;
    // The counter starts at 1, so with a height of 21 the next line begins on the 21st tick after
    // this one. By then m_scrolled has run from 1 to 21 and the whole line has been uncovered.
    if (m_lineHeight > 0 && c % m_lineHeight == 0) {
      m_tickCounter = 1;
      // After OnDestroy there are no lines, and a tick then works on an empty line instead of
      // reading past the end.
      m_currentLine = m_nextLine < m_lines.size() ? m_lines[m_nextLine] : std::string();
      ++m_nextLine;
      // This is true only on the tick that starts a line, so each line is measured once. It is
      // read before m_firstPass is cleared below, so that the last line still counts towards the
      // width.
      measuring = m_firstPass != 0;
      if (m_nextLine >= m_lines.size()) {
        m_firstPass = 0;
        m_nextLine = 0;
      }
      m_scrolled = 0;
    }
  }
  // 2. The centred column.
  CreditsRect col = Column(width, height);
  // 3. The work image.
  t.fillColor = FillColor();
  if (!m_hasWorkImage) {
    t.newWorkImage = true;
    m_hasWorkImage = true;
  }
  // 4. Scroll the column (or, with no column yet, refill the bottom rows).
  const int step = std::abs(m_step);
  if (col.w > 0) {
    t.moved = true;
    t.column = col;
    t.strip = CreditsRect{col.x, col.Bottom() - step, col.w, step};
  } else {
    t.strip = CreditsRect{0, height - step, width, step};
  }
  m_scrolled += step;
  // 5. The line's style.
  std::optional<CreditsStyle> style = StyleOf(m_currentLine);
  // An empty line or a logo has no style and leaves the height alone, so a blank line lasts as
  // long as the line before it.
  if (style) m_lineHeight = style->height;
  // The column only grows, up to the client width, and is centred again at once for the clip
  // below. With a width of 300 and a first text of 120, its left edge becomes 90.
  auto widen = [&](int w) {
    if (measuring && m_columnWidth < w) {
      m_columnWidth = std::min(width, w);
      col = Column(width, height);
    }
  };
  // 6. The logo.
  bool drawAsText = !m_currentLine.empty();
  if (IsLogoLine(m_currentLine)) {
    // The logo's size and place are taken once, when it begins; later ticks reuse them and only
    // show more rows.
    if (!m_bitmapInProgress) {
      if (std::optional<CreditsSize> logo = measure.LogoSize(credits::kLogoName)) {
        m_bitmapWidth = logo->w;
        m_bitmapHeight = logo->h;
        m_bitmapLeft = col.x + col.w / 2 - m_bitmapWidth / 2;
        m_bitmapBottom = col.Bottom();
        m_bitmapInProgress = 1;
      }
    }
    if (m_bitmapInProgress) {
      drawAsText = false;
      widen(m_bitmapWidth);
      t.draw.kind = CreditsDraw::kLogo;
      t.draw.logoRows = std::min(m_scrolled, m_bitmapHeight);
      t.draw.logoLeft = m_bitmapLeft;
      t.draw.logoBottom = m_bitmapBottom;
      // A logo of 60 rows ends on its 60th tick. Clearing the line keeps the next tick from
      // starting the logo again, and the fresh counter leaves a gap of m_lineHeight ticks before
      // the next line.
      if (m_scrolled >= m_bitmapHeight) {
        m_bitmapInProgress = 0;
        m_scrolled = 0;
        m_currentLine.clear();
        m_tickCounter = 1;
      }
    } else {
      // No logo: its whole text in the default font, for the previous line's height.
      style = CreditsStyle{CreditsStyle::kDefaultFont, m_lineHeight, 400, false, kColors[0]};
    }
  }
  // 7. A text line.
  if (drawAsText && style) {
    std::string text(style->kind == CreditsStyle::kDefaultFont ? std::string_view(m_currentLine)
                                                               : DrawnText(m_currentLine));
    if (measuring) widen(measure.TextSize(text, *style).w);
    t.draw.kind = CreditsDraw::kText;
    t.draw.text = std::move(text);
    t.draw.style = *style;
    // With the bottom at 200 and 5 rows scrolled, the clip starts at 195 and is 5 high, so just
    // the top 5 rows of the text show.
    t.draw.clip = CreditsRect{col.x, col.Bottom() - m_scrolled, col.w, m_scrolled};
  }
  return t;
}

// Works from m_lines alone and leaves the scroll state untouched. The style carries over from line
// to line, starting with the default font.
std::vector<CreditsDraw> CCreditsScroller::StaticLayout(CreditsMeasure &measure, int width,
                                                        int height) const {
  std::vector<CreditsDraw> out;
  CreditsStyle current{CreditsStyle::kDefaultFont, kHeights[3], 400, false, kColors[0]};
  int y = 0;
  for (const std::string &line : m_lines) {
    if (y > height) break;
    if (std::optional<CreditsStyle> s = StyleOf(line)) current = *s;
    if (IsLogoLine(line)) {
      // A logo that cannot be loaded takes no space here, whereas Tick draws its text instead.
      if (std::optional<CreditsSize> logo = measure.LogoSize(DrawnText(line))) {
        CreditsDraw d;
        d.kind = CreditsDraw::kLogo;
        d.logoRows = logo->h;
        d.logoLeft = (width - logo->w) / 2;
        d.logoTop = y;
        d.logoBottom = y + logo->h;
        out.push_back(d);
        y += logo->h;
      }
      continue;
    }
    std::string_view text = DrawnText(line);
    if (text.empty()) {
      // A blank line has no text to measure, so a "W" in the current style gives its height. A
      // line holding just a tab first switches to the title style and is then as high as a title.
      y += measure.TextSize("W", current).h;
      continue;
    }
    CreditsSize size = measure.TextSize(text, current);
    CreditsDraw d;
    d.kind = CreditsDraw::kText;
    d.text = std::string(text);
    d.style = current;
    d.clip = CreditsRect{0, y, width, size.h};
    out.push_back(d);
    y += size.h;
  }
  return out;
}

}  // namespace ui
