// The About box: an SDL window drawn into its own surface (no GPU needed, so it works under
// Xvfb too), text by SDL2_ttf in DejaVu Sans.
#include "about_box.hpp"

#include <SDL_ttf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "about_texts.hpp"
#include "bridge.hpp"
#include "platform/sdl_library.hpp"

namespace raved3::control {

namespace {

// Opened twice in open, once per size. If the file is missing, open fails and the texts are
// printed instead, with SDL's error as the reason.
constexpr const char* kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Point sizes at 96 dots an inch, the screen that 15 twips a pixel stands for.
constexpr int kTitlePixels = 18;  // 13.5 points
constexpr int kTextPixels = 11;   // 8.25 points
// Pixels between the text box's edge and its text. Both the wrap width and the visible line count
// subtract it twice.
constexpr int kTextBoxPadding = 3;
constexpr Uint32 kPollMs = 20;  // the host's timers run between waits
// Five attempts wait at most four times kVideoRetryMs between them.
constexpr int kVideoAttempts = 5;
constexpr Uint32 kVideoRetryMs = 100;

using T = AboutTexts;
// The build fails if these texts drift from the names the rest of the control uses.
static_assert(T::kHomePage == std::string_view(kHomePage));
static_assert(T::kContactAddress == std::string_view(kContactAddress));
static_assert(T::kCaption == std::string_view(kComponentTitle));

// Drawing, printing and hit-testing all follow this order. In pixels the text box is at 32,112 and
// 257 by 73, and Exit is at 200,192 and 89 by 25.
constexpr AboutItem kItems[] = {
    {AboutKind::Title, 480, 240, 3855, 375, T::kMaker, {}},
    {AboutKind::Link, 1320, 720, 3015, 255, T::kHomePage, T::kHomePage},
    {AboutKind::Link, 1320, 960, 3255, 255, T::kContactAddress, T::kMailto},
    {AboutKind::TextBox, 480, 1680, 3855, 1095, T::kDescription, {}},
    {AboutKind::Button, 3000, 2880, 1335, 375, "Exit", {}},
    {AboutKind::Label, 120, 3120, 2295, 255, T::kCopyright, {}},
};

struct Rgb {
  Uint8 r, g, b;
};
constexpr Rgb kFace{212, 208, 200};  // dialog and button face
constexpr Rgb kInk{0, 0, 0};
constexpr Rgb kLinkInk{0, 0, 204};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kShadow{128, 128, 128};
constexpr Rgb kDarkShadow{64, 64, 64};

// The window's icon: 32 x 32 in the 16 colours of the standard palette ('.' transparent).
constexpr Rgb kPalette[16] = {
    {0, 0, 0},     {0, 0, 128},     {0, 128, 0},     {0, 128, 128},   {128, 0, 0}, {128, 0, 128},
    {128, 128, 0}, {192, 192, 192}, {128, 128, 128}, {0, 0, 255},     {0, 255, 0}, {0, 255, 255},
    {255, 0, 0},   {255, 0, 255},   {255, 255, 0},   {255, 255, 255},
};
// Each character is a palette index written as a hexadecimal digit, read one character per pixel
// by make_icon.
constexpr const char* kIcon[32] = {
    "................................", "....999999999999999999999999....",
    "...91111111111111111111111119...", "..9111111111111111111111111119..",
    ".9111111111111111111111ee111119.", ".911111111111111111eeeeee111119.",
    ".911111111111111eeeeeeeee111119.", ".911111111111eeeeeeeee11e111119.",
    ".911111111111eeeeee11111e111119.", ".911111111111ee111111111e111119.",
    ".911111111111e1111111111e111119.", ".911111111111e1111111111e111119.",
    ".911111111111e1111111111e111119.", ".911111111111e1111111111e111119.",
    ".911111111111e1111111111e111119.", ".911111111111e1111111111e111119.",
    ".911111111111e1111111111e111119.", ".911111111111e11111eeeeee111119.",
    ".911111111111e1111eeeeeee111119.", ".911111111111e1111eeeeeee111119.",
    ".9111111eeeeee1111eeeeeee111119.", ".911111eeeeeee11111eeeee1111119.",
    ".911111eeeeeee11111111111111119.", ".911111eeeeeee11111111111111119.",
    ".9111111eeeee111111111111111119.", ".911111111111111111111111111119.",
    ".911111111111111111111111111119.", ".911111111111111111111111111119.",
    "..9111111111111111111111111119..", "...91111111111111111111111119...",
    "....999999999999999999999999....", "................................",
};

// SDL2_ttf, loaded with SDL2 when a box is first shown (see platform/sdl_library.hpp).
#define RAVED3_TTF_FUNCTIONS(X)                                                        \
  X(TTF_Init) X(TTF_Quit) X(TTF_OpenFont) X(TTF_CloseFont) X(TTF_FontHeight)             \
  X(TTF_FontLineSkip) X(TTF_SetFontStyle) X(TTF_SizeUTF8) X(TTF_RenderUTF8_Blended)

struct TtfFunctions {
  RAVED3_TTF_FUNCTIONS(RAVED3_FUNCTION_POINTER)
};

// The function-local static loads the library on the first call only. Its outcome, success or
// error, is returned unchanged from then on.
const platform::LoadedLibrary<TtfFunctions>& load_ttf() {
  static const auto ttf = platform::load_functions<TtfFunctions>(
      "libSDL2_ttf-2.0.so.0", [](void* library, TtfFunctions& functions, std::string& error) {
        RAVED3_TTF_FUNCTIONS(RAVED3_BIND_FUNCTION)
        return true;
      });
  return ttf;
}

// Both are loaded before a box is made (ShowAboutBox).
const platform::SdlFunctions& sdl() { return *platform::sdl_if_loaded(); }
// Neither accessor checks anything; both rely on load_libraries having succeeded first.
const TtfFunctions& ttf() { return load_ttf().functions; }

// Loads SDL2 and SDL2_ttf; false with the reason when either is missing.
bool load_libraries(std::string& problem) {
  // SDL is checked first, so when both libraries are missing the reason given is SDL's.
  if (platform::sdl_library() == nullptr) {
    problem = platform::sdl_load_error();
    return false;
  }
  if (!load_ttf().loaded) {
    problem = load_ttf().error;
    return false;
  }
  return true;
}

void destroy_window(SDL_Window* window) { sdl().SDL_DestroyWindow(window); }
void free_surface(SDL_Surface* surface) { sdl().SDL_FreeSurface(surface); }
void close_font(TTF_Font* font) { ttf().TTF_CloseFont(font); }
void free_cursor(SDL_Cursor* cursor) { sdl().SDL_FreeCursor(cursor); }

// A stateless deleter; unique_ptr skips it for null handles, so a failed create needs no separate
// check.
template <auto Free>
struct Release {
  void operator()(auto* handle) const { Free(handle); }
};
using Window = std::unique_ptr<SDL_Window, Release<destroy_window>>;
using Surface = std::unique_ptr<SDL_Surface, Release<free_surface>>;
using Font = std::unique_ptr<TTF_Font, Release<close_font>>;
using Cursor = std::unique_ptr<SDL_Cursor, Release<free_cursor>>;

// SDL falls back to a driver that draws nowhere when the display refuses the connection,
// which a display server under load does now and then (its queue of new connections is
// full). Unless the user chose that driver, it is no display: a few tries ride that out.
bool shows_on_screen() {
  // Any non-empty choice by the user is accepted as it stands, even one of the invisible drivers.
  if (const char* chosen = std::getenv("SDL_VIDEODRIVER"); chosen != nullptr && *chosen)
    return true;
  const char* driver = sdl().SDL_GetCurrentVideoDriver();
  for (std::string_view invisible : {"offscreen", "dummy"})
    if (driver == nullptr || driver == invisible) return false;
  return true;
}

// ok is set only when an attempt both initialized video and landed on a visible driver. Each
// rejected attempt quits again, so the destructor balances at most one init.
struct VideoSubsystem {
  bool ok = false;
  VideoSubsystem() {
    for (int attempt = 0; attempt < kVideoAttempts && !ok; ++attempt) {
      if (attempt > 0) sdl().SDL_Delay(kVideoRetryMs);
      if (sdl().SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) continue;
      ok = shows_on_screen();
      if (ok) break;
      sdl().SDL_QuitSubSystem(SDL_INIT_VIDEO);
      // Becomes the reason fail() reports if the last attempt also ends here; an init failure
      // keeps SDL's own message instead.
      sdl().SDL_SetError("the display refused the connection");
    }
  }
  ~VideoSubsystem() {
    if (ok) sdl().SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
};

struct FontEngine {
  // TTF_Quit runs only after a successful TTF_Init. It runs after the fonts are closed, because
  // the members are destroyed in reverse order.
  bool ok = ttf().TTF_Init() == 0;
  ~FontEngine() {
    if (ok) ttf().TTF_Quit();
  }
};

// Integer division truncates: the text box's 480, 1680, 3855, 1095 twips become 32, 112, 257, 73
// pixels.
SDL_Rect pixels(const AboutItem& item) {
  return {item.left / kTwipsPerPixel, item.top / kTwipsPerPixel, item.width / kTwipsPerPixel,
          item.height / kTwipsPerPixel};
}

// Covers the left and top edges but not the right and bottom, so the button takes x 200 to 288.
bool inside(const SDL_Rect& rect, int x, int y) {
  const SDL_Point point{x, y};
  return SDL_PointInRect(&point, &rect) == SDL_TRUE;
}

// Strips any run of trailing carriage returns and line feeds: "text \r\n" becomes "text ".
std::string_view without_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

Surface make_icon() {
  // On failure the null surface is returned, and open goes on without an icon. Cells marked '.'
  // stay 0, fully transparent; all others get alpha 255.
  Surface icon(sdl().SDL_CreateRGBSurfaceWithFormat(0, 32, 32, 32, SDL_PIXELFORMAT_ARGB8888));
  if (!icon) return icon;
  auto* row = static_cast<Uint8*>(icon->pixels);
  for (int y = 0; y < 32; ++y, row += icon->pitch) {
    auto* pixel = reinterpret_cast<Uint32*>(row);
    for (int x = 0; x < 32; ++x) {
      const char c = kIcon[y][x];
      if (c == '.') {
        pixel[x] = 0;
        continue;
      }
      // Digits map to 0 to 9 and letters from 'a' onward to 10 upward, so 'a' is 10 and 'f' is 15.
      const Rgb& rgb = kPalette[c <= '9' ? c - '0' : c - 'a' + 10];
      pixel[x] = sdl().SDL_MapRGBA(icon->format, rgb.r, rgb.g, rgb.b, 255);
    }
  }
  return icon;
}

// Breaks text into lines no wider than `width` at blanks; "\r\n" ends a line.
std::vector<std::string> wrap(TTF_Font* font, std::string_view text, int width) {
  // Greedy: each word joins the current line while the joined text measures within width;
  // otherwise the line is closed. A word wider than width is never split and sits alone on a line.
  std::vector<std::string> lines;
  std::string line;
  auto fits = [&](const std::string& candidate) {
    int w = 0, h = 0;
    return ttf().TTF_SizeUTF8(font, candidate.c_str(), &w, &h) == 0 && w <= width;
  };
  // Stripping the trailing line end keeps kDescription's closing "\r\n" from becoming a word.
  for (std::string_view paragraph = without_line_end(text); !paragraph.empty();) {
    const std::size_t blank = paragraph.find(' ');
    const std::string word(paragraph.substr(0, blank));
    // Drops the word and the one blank after it; the last word empties the paragraph. Two blanks
    // in a row give an empty word, which keeps the doubled space.
    paragraph.remove_prefix(blank == std::string_view::npos ? paragraph.size() : blank + 1);
    const std::string longer = line.empty() ? word : line + " " + word;
    // A measuring failure counts as not fitting and breaks the line.
    if (line.empty() || fits(longer)) {
      line = longer;
    } else {
      lines.push_back(line);
      line = word;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

class AboutBox {
 public:
  // The video_ and fonts_ members start SDL video and the font engine during construction; open
  // only checks how that went.
  explicit AboutBox(HostServices& host) : host_(host) {}

  // Creates the window; on failure says why.
  bool open(std::string& problem) {
    // SDL2_ttf reports through SDL's error string, so fail() covers font failures as well.
    if (!video_.ok || !fonts_.ok) return fail(problem);
    title_font_.reset(ttf().TTF_OpenFont(kFontPath, kTitlePixels));
    text_font_.reset(ttf().TTF_OpenFont(kFontPath, kTextPixels));
    if (!title_font_ || !text_font_) return fail(problem);
    // The window is 327 by 228 pixels and is created hidden. It is shown only once its surface
    // exists.
    window_.reset(sdl().SDL_CreateWindow(kComponentTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                   kAboutWidthTwips / kTwipsPerPixel,
                                   kAboutHeightTwips / kTwipsPerPixel, SDL_WINDOW_HIDDEN));
    if (!window_) return fail(problem);
    if (const Surface icon = make_icon()) sdl().SDL_SetWindowIcon(window_.get(), icon.get());
    hand_.reset(sdl().SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND));
    arrow_.reset(sdl().SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW));
    // The text is wrapped once, here, to 257 minus 2 x 3 = 251 pixels; scroll and draw_text_box
    // reuse lines_ afterwards.
    for (const AboutItem& item : kItems)
      if (item.kind == AboutKind::TextBox)
        lines_ = wrap(text_font_.get(), item.text, pixels(item).w - 2 * kTextBoxPadding);
    if (!make_surface()) return fail(problem);
    sdl().SDL_ShowWindow(window_.get());
    sdl().SDL_RaiseWindow(window_.get());
    return true;
  }

  // Modal: returns when the box is closed.
  void run() {
    draw();
    // Polled rather than waited for: SDL's wait wakes itself through the window, and a
    // wake-up sent to a window that has just closed is a fatal X error.
    while (!closed_) {
      SDL_Event event;
      while (!closed_ && sdl().SDL_PollEvent(&event)) handle(event);
      if (closed_) break;
      // Lets the host's timers run while the box is modal. A nested ShowAboutBox from there finds
      // open_box set and only raises this window.
      host_.process_events();
      sdl().SDL_Delay(kPollMs);
    }
  }

  void raise() { sdl().SDL_RaiseWindow(window_.get()); }

 private:
  // The window's pixels go to the display as they are, not through a GPU renderer that SDL
  // would otherwise set up for them: nothing to load, and the same on any X server. The
  // host's own choice, if it made one, is left as it was.
  bool make_surface() {
    // Copied before the hint changes, so the restored value does not depend on SDL's pointer
    // staying valid.
    const char* before = sdl().SDL_GetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
    const std::string saved = before != nullptr ? before : "";
    sdl().SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    surface_ = sdl().SDL_GetWindowSurface(window_.get());
    // An unset hint is reset rather than set to an empty string.
    if (before != nullptr)
      sdl().SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, saved.c_str());
    else
      sdl().SDL_ResetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
    return surface_ != nullptr;
  }

  static bool fail(std::string& problem) {
    problem = sdl().SDL_GetError();
    return false;
  }

  bool ours(Uint32 window_id) const { return window_id == sdl().SDL_GetWindowID(window_.get()); }

  // Returns the first item in kItems order whose rectangle holds the point, or null over the bare
  // face.
  const AboutItem* item_at(int x, int y) const {
    for (const AboutItem& item : kItems)
      if (inside(pixels(item), x, y)) return &item;
    return nullptr;
  }

  void handle(const SDL_Event& event) {
    switch (event.type) {
      case SDL_QUIT: closed_ = true; break;
      case SDL_WINDOWEVENT:
        if (!ours(event.window.windowID)) break;
        // Every event of this window redraws, whatever its kind; a close request redraws once
        // before the loop ends.
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) closed_ = true;
        draw();
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (ours(event.button.windowID) && event.button.button == SDL_BUTTON_LEFT)
          press(item_at(event.button.x, event.button.y));
        break;
      case SDL_MOUSEBUTTONUP:
        if (ours(event.button.windowID) && event.button.button == SDL_BUTTON_LEFT)
          release(item_at(event.button.x, event.button.y));
        break;
      case SDL_MOUSEMOTION:
        if (ours(event.motion.windowID)) point_at(item_at(event.motion.x, event.motion.y));
        break;
      case SDL_MOUSEWHEEL:
        // A positive wheel y means scrolling up, which must lower the first visible line, hence
        // the sign.
        if (ours(event.wheel.windowID)) scroll(-event.wheel.y);
        break;
      case SDL_KEYDOWN: key(event.key.keysym.sym); break;
    }
  }

  // The item, or null, is recorded for release to compare. Only a button changes its look, so only
  // a button redraws.
  void press(const AboutItem* item) {
    pressed_ = item;
    if (item != nullptr && item->kind == AboutKind::Button) draw();
  }

  // A click is a press and a release on the same control.
  void release(const AboutItem* item) {
    // pressed_ is cleared first, so any later draw shows the button raised.
    const AboutItem* pressed = std::exchange(pressed_, nullptr);
    // A press and release on different items, or with nothing pressed, is no click. The redraw
    // lifts a button that was drawn down.
    if (pressed == nullptr || pressed != item) {
      draw();
      return;
    }
    if (item->kind == AboutKind::Button) closed_ = true;
    // Opens the home page, or the mailto form for the contact address. A click on the title, label
    // or text box does nothing.
    if (item->kind == AboutKind::Link) host_.open_url(std::string(item->url));
  }

  void point_at(const AboutItem* item) {
    const bool link = item != nullptr && item->kind == AboutKind::Link;
    sdl().SDL_SetCursor(link ? hand_.get() : arrow_.get());
  }

  // The focus is on Exit: Enter, space and Escape press it.
  void key(SDL_Keycode code) {
    if (code == SDLK_RETURN || code == SDLK_KP_ENTER || code == SDLK_SPACE || code == SDLK_ESCAPE)
      closed_ = true;
  }

  // Positive counts scroll down. With 9 wrapped lines and 5 visible, last is 4, so scroll_ stays
  // within 0 to 4; when every line fits, only the redraw happens.
  void scroll(int lines) {
    const int visible = text_box_lines();
    const int last = std::max(0, int(lines_.size()) - visible);
    scroll_ = std::clamp(scroll_ + lines, 0, last);
    draw();
  }

  // Counts whole lines only: (73 - 6) divided by the line skip, so a skip of 13 gives 5.
  int text_box_lines() const {
    for (const AboutItem& item : kItems)
      if (item.kind == AboutKind::TextBox)
        return (pixels(item).h - 2 * kTextBoxPadding) / ttf().TTF_FontLineSkip(text_font_.get());
    return 0;
  }

  void draw() {
    // The surface is fetched again on every draw instead of keeping the one from open. A null
    // surface skips the frame.
    surface_ = sdl().SDL_GetWindowSurface(window_.get());
    if (surface_ == nullptr) return;
    fill({0, 0, surface_->w, surface_->h}, kFace);
    for (const AboutItem& item : kItems) draw_item(item);
    sdl().SDL_UpdateWindowSurface(window_.get());
  }

  void draw_item(const AboutItem& item) {
    const SDL_Rect rect = pixels(item);
    switch (item.kind) {
      case AboutKind::Title: {
        const int w = text_width(title_font_.get(), item.text);
        // Centred within the title's 257 pixels: text 157 wide starts at 32 + 50 = 82.
        draw_text(title_font_.get(), item.text, rect.x + (rect.w - w) / 2, rect.y, kInk, false);
        break;
      }
      case AboutKind::Link:
        draw_text(text_font_.get(), item.text, rect.x, rect.y, kLinkInk, true);
        break;
      case AboutKind::Label:
        draw_text(text_font_.get(), item.text, rect.x, rect.y, kInk, false);
        break;
      case AboutKind::TextBox: draw_text_box(rect); break;
      case AboutKind::Button: draw_button(rect, item.text, pressed_ == &item); break;
    }
  }

  void draw_text_box(const SDL_Rect& rect) {
    fill(rect, kWhite);
    bevel(rect, false);
    const SDL_Rect inner{rect.x + 2, rect.y + 2, rect.w - 4, rect.h - 4};
    // The clip keeps lines past the visible rows inside the field and off its bevel. It is lifted
    // afterwards so later items draw unclipped.
    sdl().SDL_SetClipRect(surface_, &inner);
    const int skip = ttf().TTF_FontLineSkip(text_font_.get());
    int y = rect.y + kTextBoxPadding;
    for (std::size_t i = std::size_t(scroll_); i < lines_.size(); ++i, y += skip)
      draw_text(text_font_.get(), lines_[i], rect.x + kTextBoxPadding, y, kInk, false);
    sdl().SDL_SetClipRect(surface_, nullptr);
  }

  void draw_button(const SDL_Rect& rect, std::string_view text, bool down) {
    fill(rect, kFace);
    bevel(rect, !down);
    // A pressed button shifts its label one pixel right and down, with a sunken edge.
    const int shift = down ? 1 : 0;
    const int w = text_width(text_font_.get(), text);
    const int h = ttf().TTF_FontHeight(text_font_.get());
    draw_text(text_font_.get(), text, rect.x + (rect.w - w) / 2 + shift,
              rect.y + (rect.h - h) / 2 + shift, kInk, false);
  }

  // The classic two-pixel 3D edge: light above and left when raised, below and right when
  // sunken.
  void bevel(const SDL_Rect& r, bool raised) {
    // Raised: white then face along the top and left, dark shadow then shadow along the bottom and
    // right. Sunken: shadow then dark shadow at the top and left, white then face at the bottom
    // and right.
    const Rgb outer_light = raised ? kWhite : kShadow, outer_dark = raised ? kDarkShadow : kWhite;
    const Rgb inner_light = raised ? kFace : kDarkShadow, inner_dark = raised ? kShadow : kFace;
    edge(r, 0, outer_light, outer_dark);
    edge(r, 1, inner_light, inner_dark);
  }

  // Draws one-pixel lines inset by `in`. For the button with in 1, the top line starts at 201,193
  // and runs 87 pixels.
  void edge(const SDL_Rect& r, int in, Rgb light, Rgb dark) {
    fill({r.x + in, r.y + in, r.w - 2 * in, 1}, light);
    fill({r.x + in, r.y + in, 1, r.h - 2 * in}, light);
    fill({r.x + in, r.y + r.h - 1 - in, r.w - 2 * in, 1}, dark);
    fill({r.x + r.w - 1 - in, r.y + in, 1, r.h - 2 * in}, dark);
  }

  void fill(const SDL_Rect& rect, Rgb rgb) {
    sdl().SDL_FillRect(surface_, &rect, sdl().SDL_MapRGB(surface_->format, rgb.r, rgb.g, rgb.b));
  }

  static int text_width(TTF_Font* font, std::string_view text) {
    int w = 0, h = 0;
    ttf().TTF_SizeUTF8(font, std::string(text).c_str(), &w, &h);
    return w;
  }

  void draw_text(TTF_Font* font, std::string_view text, int x, int y, Rgb rgb, bool underline) {
    // Both fonts are shared, so the style is set on every call. Otherwise a link's underline would
    // carry over to the next text.
    ttf().TTF_SetFontStyle(font, underline ? TTF_STYLE_UNDERLINE : TTF_STYLE_NORMAL);
    // A std::string supplies the terminator. The rendered surface is freed when this call returns.
    const Surface rendered(ttf().TTF_RenderUTF8_Blended(font, std::string(text).c_str(),
                                                  SDL_Color{rgb.r, rgb.g, rgb.b, 255}));
    if (!rendered) return;
    SDL_Rect where{x, y, rendered->w, rendered->h};
    sdl().SDL_UpperBlit(rendered.get(), nullptr, surface_, &where);
  }

  // Declaration order matters: destruction runs cursors, window, fonts, font engine, then video,
  // so nothing outlives what it depends on.
  HostServices& host_;
  VideoSubsystem video_;
  FontEngine fonts_;
  Font title_font_, text_font_;
  Window window_;
  Cursor hand_, arrow_;
  SDL_Surface* surface_ = nullptr;  // the window's own
  std::vector<std::string> lines_;  // the text box's, wrapped
  // Points into the static kItems and is compared by address.
  const AboutItem* pressed_ = nullptr;
  // The index of the first line drawn, from 0 to lines_.size() minus the visible count.
  int scroll_ = 0;
  bool closed_ = false;
};

// Without a display: the caption and every text of the box, in order.
void print_texts(const std::string& problem) {
  // The caption comes first, then one line per item. The button prints as "[ Exit ]", and the
  // description loses its trailing "\r\n".
  std::string text = std::string(kComponentTitle) + "\n";
  for (const AboutItem& item : kItems) {
    const std::string_view words = without_line_end(item.text);
    if (item.kind == AboutKind::Button)
      text.append("[ ").append(words).append(" ]\n");
    else
      text.append(words).append("\n");
  }
  text += "(no display available: " + problem + ")\n";
  std::fputs(text.c_str(), stdout);
  // Flushed so the text is written at once rather than when the buffer fills.
  std::fflush(stdout);
}

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  return false;
}

// Per thread: a box open on another thread does not stop this one.
thread_local AboutBox* open_box = nullptr;  // one box at a time

// Clears open_box however run ends, including by an exception.
struct OpenBox {
  explicit OpenBox(AboutBox& box) { open_box = &box; }
  ~OpenBox() { open_box = nullptr; }
};

}  // namespace

std::span<const AboutItem> about_items() { return kItems; }

void ShowAboutBox(HostServices& host) {
  if (open_box != nullptr) {
    open_box->raise();
    return;
  }
  // Checks the environment, then the libraries, then the window. Each failure prints the texts
  // with its reason instead.
  if (!display_named()) {
    print_texts("neither DISPLAY nor WAYLAND_DISPLAY is set");
    return;
  }
  std::string problem;
  if (!load_libraries(problem)) {
    print_texts(problem);
    return;
  }
  AboutBox box(host);
  if (!box.open(problem)) {
    print_texts(problem);
    return;
  }
  // Registered only after open succeeded, so raise() always has a window.
  const OpenBox current(box);
  box.run();
}

}  // namespace raved3::control
