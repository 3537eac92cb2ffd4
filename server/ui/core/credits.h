// The credits scroller of the About dialog, without pixels: a text of styled lines and a logo
// scroll upwards, one pixel per timer tick, in a centred column as wide as the widest line
// seen in the first pass. A line's last character gives its style (a tab: title, a line feed:
// group, a carriage return: group title, a backspace: underlined, '^': the logo) and is not
// drawn. A new line starts every "line height" ticks; the logo takes its own height in ticks.
//
// Tick() runs one scroll step and says what the widget does to its work image: move the
// column's contents up, fill the uncovered strip, draw the current line's visible part or the
// logo's top rows. Text sizes and the logo's size come from a CreditsMeasure the widget gives,
// so the tick machine is tested without a display. Window thread only.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

namespace credits {
inline constexpr int kTimerId = 150;
inline constexpr unsigned kKeyColor = 0xC0C0C0;  // the fill colour over a background
inline constexpr unsigned kBlack = 0x000000;
// The credits text of the About dialog, lines separated by '|'.
extern const char *const kAboutText;
inline constexpr char kAboutSeparator = '|';
inline constexpr std::string_view kLogoName = "IDB_ABOUT_MORVAX";
}  // namespace credits

struct CreditsRect {
  int x = 0, y = 0, w = 0, h = 0;
  int Bottom() const { return y + h; }
  bool operator==(const CreditsRect &) const = default;
};

struct CreditsSize {
  int w = 0, h = 0;
};

// How a line is drawn. kDefaultFont: the drawing context's own font (the logo's text when the
// logo is missing).
struct CreditsStyle {
  enum Kind { kTitle, kGroup, kGroupTitle, kUnderlined, kNormal, kDefaultFont } kind = kNormal;
  int height = 15;   // font height in pixels
  int weight = 100;  // 100 thin ... 700 bold
  bool underline = false;
  unsigned color = 0;  // 0xRRGGBB
};

// What the widget knows about fonts and pictures.
class CreditsMeasure {
 public:
  virtual ~CreditsMeasure() = default;
  // Width and height of text drawn in style.
  virtual CreditsSize TextSize(std::string_view text, const CreditsStyle &style) = 0;
  // The logo's size; none when it cannot be loaded. name is the text before '^' of a logo line.
  virtual std::optional<CreditsSize> LogoSize(std::string_view name) = 0;
};

// One thing to draw into the work image.
struct CreditsDraw {
  enum Kind { kNone, kText, kLogo } kind = kNone;
  std::string text;    // kText: without its style character
  CreditsStyle style;  // kText
  CreditsRect clip;    // kText: drawn single-line, centred in clip, top at clip.y, clipped
  int logoRows = 0;    // kLogo: the logo's top rows drawn ...
  int logoLeft = 0;    // ... from this column ...
  int logoBottom = 0;  // ... ending above this row
  int logoTop = 0;     // static layout: the whole logo with its top here
};

// What one tick does.
struct CreditsTick {
  bool newWorkImage = false;  // make a work image of the client size, filled with fillColor
  unsigned fillColor = 0;
  CreditsRect column;  // the column before the step: its contents move up by |step|
  bool moved = false;  // false: the column had no width, nothing moves
  CreditsRect strip;   // uncovered rows, filled with fillColor
  CreditsDraw draw;
};

class CCreditsScroller {
 public:
  static constexpr std::array<unsigned, 6> kColors = {0x000000, 0xFF0000, 0xFFFF00,
                                                      0x0A0ADC, 0xFFFFFF, 0x646464};
  static constexpr std::array<int, 4> kHeights = {21, 19, 17, 15};

  // Replaces the lines by the pieces of text between separators (empty ones included) and
  // restarts at the first line. Always true here (copying cannot fail).
  bool SetCreditsText(std::string_view text, char separator);
  // A period above 0 is stored for index; index becomes the speed. An index outside 0..2
  // changes nothing. Returns the speed index now in use.
  int SetScrollSpeed(int index, int periodMs);
  void SetTransparentMode(int on) { m_transparent = on; }
  void SetHasBackground(bool on) { m_hasBackground = on; }
  // Starts the timer (the widget runs it with PeriodMs()) from the first line, with a new work
  // image at the next tick. False when there are no lines.
  bool StartScrolling();
  // Stops the timer and drops the work image.
  void StopScrolling();
  // The window is destroyed: the lines go.
  void OnDestroy() { m_lines.clear(); }

  bool Scrolling() const { return m_timerId != 0; }
  int TimerId() const { return m_timerId; }
  int PeriodMs() const { return m_periods[size_t(m_speedIndex)]; }
  int SpeedIndex() const { return m_speedIndex; }
  bool HasWorkImage() const { return m_hasWorkImage; }
  unsigned FillColor() const;

  // One scroll step over a client area of width x height.
  CreditsTick Tick(CreditsMeasure &measure, int width, int height);
  // The lines laid out from the top (painting while stopped); the widget makes a work image.
  std::vector<CreditsDraw> StaticLayout(CreditsMeasure &measure, int width, int height) const;

  // The style of a line by its last character; none for the logo ('^') and an empty line.
  static std::optional<CreditsStyle> StyleOf(std::string_view line);

  // For tests and the widget.
  const std::vector<std::string> &Lines() const { return m_lines; }
  const std::string &CurrentLine() const { return m_currentLine; }
  int ColumnWidth() const { return m_columnWidth; }
  int LineHeight() const { return m_lineHeight; }
  bool FirstPass() const { return m_firstPass != 0; }
  bool LogoInProgress() const { return m_bitmapInProgress != 0; }
  int Scrolled() const { return m_scrolled; }

 private:
  CreditsRect Column(int width, int height) const;

  std::array<int, 3> m_periods = {70, 40, 10};
  int m_speedIndex = 1;
  std::vector<std::string> m_lines;
  std::string m_currentLine;
  int m_tickCounter = 1;
  size_t m_nextLine = 0;
  int m_scrolled = 0;
  int m_step = -1;
  int m_lineHeight = 15;
  int m_bitmapWidth = 0, m_bitmapHeight = 0, m_bitmapLeft = 0, m_bitmapBottom = 0;
  int m_bitmapInProgress = 0;
  bool m_hasBackground = false;
  int m_firstPass = 1;
  int m_transparent = 0;
  int m_columnWidth = 0;
  int m_timerId = 0;
  bool m_hasWorkImage = false;
};

}  // namespace ui
