// What the X server shows of a window while a program starts, seen from outside: the window's pixels
// read back over and over (MIT-SHM when the server has it), each frame sorted into one of four kinds,
// and one line of JSON with every change of what was shown.
//
//   quilvo_frame_sampler --title TEXT --background RRGGBB [--seconds S] [--settle-seconds S] [--save PREFIX]
//
// Kinds of frame:
//   unmapped    no viewable window of that title among the window manager's clients
//   background  at least 99.5 % of the pixels are the background colour (each channel within 3)
//   page        a dark page: no single colour covers 99.5 %, at least 80 % of the pixels are dark (no
//               channel above 0x40) and under 10 % are light (every channel 0xc0 or above)
//   foreign     anything else: one colour other than the background (white, a theme's grey), or a
//               frame that is mostly light
// The sampler ends after --seconds (default 30), or --settle-seconds (default 1.5) after the frame
// last changed once a page has been seen, or on SIGTERM. Times are the wall clock in milliseconds
// since 1970, so they line up with another process's clock. --save writes three pictures (PPM):
// PREFIX-first.ppm the first frame shown, PREFIX-page.ppm the first frame of the page, PREFIX-last.ppm
// the last. Exit status 0, 2 for bad options, 1 when the display cannot be opened.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;

double wall_ms() {
  return double(
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()) /
         1000.0;
}

// A window that went away between two requests is an ordinary event here, not a failure.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The window manager's list of client windows (_NET_CLIENT_LIST on the root): one request, so looking
// for the window costs the X server next to nothing while the program it watches starts. GTK also
// names its unmapped group leader after the program, but only managed windows are listed.
std::optional<Window> find_window(Display* dpy, Window root, const std::string& title) {
  const Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, root, list, 0, 1024, False, XA_WINDOW, &type, &format, &count, &after, &data) !=
          Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<Window> found;
  const auto* windows = reinterpret_cast<const Window*>(data);
  for (unsigned long i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, windows[i], &name) && name && title == name) found = windows[i];
    if (name) XFree(name);
  }
  XFree(data);
  return found;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

std::string hex(std::uint32_t rgb) {
  char out[8];
  std::snprintf(out, sizeof out, "#%06x", rgb & 0xffffffu);
  return out;
}

struct Frame {
  std::string kind;
  std::uint32_t dominant = 0;
  double dominant_share = 0;
  double light_share = 0;
  std::uint64_t digest = 0;  // tells one picture from the next
};

// One frame's pixels as 8-bit RGB rows, for --save.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

Picture picture_of(XImage* img) {
  Picture pic{img->width, img->height, {}};
  pic.rgb.reserve(std::size_t(img->width) * std::size_t(img->height) * 3);
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) {
      const auto p = std::uint32_t(XGetPixel(img, x, y));
      pic.rgb.insert(pic.rgb.end(), {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                     static_cast<unsigned char>(p)});
    }
  }
  return pic;
}

void write_ppm(const std::string& path, const Picture& pic) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fprintf(f, "P6\n%d %d\n255\n", pic.width, pic.height);
    std::fwrite(pic.rgb.data(), 1, pic.rgb.size(), f);
    std::fclose(f);
  }
}

Frame classify(XImage* img, Rgb background) {
  const int w = img->width;
  const int h = img->height;
  const bool direct =
      img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 && img->blue_mask == 0xff;
  std::unordered_map<std::uint32_t, std::uint64_t> counts;
  std::uint64_t near_background = 0;
  std::uint64_t dark = 0;
  std::uint64_t light = 0;
  std::uint64_t digest = 1469598103934665603ull;
  // Counted by runs: a page is mostly long runs of one colour, and a hash update per pixel would make
  // each frame take longer than the frames it is meant to catch.
  std::uint32_t run_colour = 0;
  std::uint64_t run = 0;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(img->data + std::ptrdiff_t(y) * img->bytes_per_line);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = (direct ? row[x] : std::uint32_t(XGetPixel(img, x, y))) & 0xffffffu;
      const int r = int(p >> 16);
      const int g = int((p >> 8) & 0xff);
      const int b = int(p & 0xff);
      if (std::abs(r - background.r) <= 3 && std::abs(g - background.g) <= 3 && std::abs(b - background.b) <= 3) {
        ++near_background;
      }
      if (r <= 0x40 && g <= 0x40 && b <= 0x40) ++dark;
      if (r >= 0xc0 && g >= 0xc0 && b >= 0xc0) ++light;
      if (p != run_colour || run == 0) {
        if (run) counts[run_colour] += run;
        run_colour = p;
        run = 0;
      }
      ++run;
      digest = (digest ^ p) * 1099511628211ull;
    }
  }
  if (run) counts[run_colour] += run;
  const double all = std::max(1.0, double(w) * double(h));
  Frame f;
  f.digest = digest;
  for (const auto& [colour, n] : counts) {
    if (double(n) / all > f.dominant_share) {
      f.dominant_share = double(n) / all;
      f.dominant = colour;
    }
  }
  f.light_share = double(light) / all;
  if (double(near_background) / all >= 0.995) f.kind = "background";
  else if (f.dominant_share >= 0.995) f.kind = "foreign";
  else if (double(dark) / all >= 0.80 && f.light_share < 0.10) f.kind = "page";
  else f.kind = "foreign";
  return f;
}

// Reads a window's pixels back, through shared memory when the server offers it.
class Grabber {
 public:
  explicit Grabber(Display* dpy) : dpy_(dpy), shm_(XShmQueryExtension(dpy)) {}
  ~Grabber() { release(); }
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // Null when the window is not viewable (or went away meanwhile). The image stays ours.
  XImage* grab(Window w) {
    XWindowAttributes at{};
    if (!XGetWindowAttributes(dpy_, w, &at) || at.map_state != IsViewable || at.width <= 0 || at.height <= 0) {
      return nullptr;
    }
    if (!shm_) {
      if (plain_) XDestroyImage(plain_);
      plain_ = XGetImage(dpy_, w, 0, 0, unsigned(at.width), unsigned(at.height), AllPlanes, ZPixmap);
      return plain_;
    }
    if (!image_ || image_->width != at.width || image_->height != at.height) {
      release();
      image_ = XShmCreateImage(dpy_, at.visual, unsigned(at.depth), ZPixmap, nullptr, &info_, unsigned(at.width),
                               unsigned(at.height));
      if (!image_) return nullptr;
      info_.shmid =
          shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * std::size_t(image_->height), IPC_CREAT | 0600);
      info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
      info_.readOnly = False;
      XShmAttach(dpy_, &info_);
      XSync(dpy_, False);
      shmctl(info_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    }
    if (!XShmGetImage(dpy_, w, image_, 0, 0, AllPlanes)) return nullptr;
    return image_;
  }

  // The image of the last successful grab.
  XImage* current() const { return shm_ ? image_ : plain_; }

 private:
  void release() {
    if (image_) {
      XShmDetach(dpy_, &info_);
      XSync(dpy_, False);
      image_->data = nullptr;
      XDestroyImage(image_);
      shmdt(info_.shmaddr);
      image_ = nullptr;
    }
    if (plain_) {
      XDestroyImage(plain_);
      plain_ = nullptr;
    }
  }

  Display* dpy_;
  bool shm_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  XImage* plain_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  std::string title;
  std::string background_hex;
  double seconds = 30;
  double settle_seconds = 1.5;
  std::string save;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const std::string value = argv[i + 1];
    if (opt == "--title") title = value;
    else if (opt == "--background") background_hex = value;
    else if (opt == "--seconds") seconds = std::atof(value.c_str());
    else if (opt == "--settle-seconds") settle_seconds = std::atof(value.c_str());
    else if (opt == "--save") save = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (title.empty() || background_hex.size() != 6) {
    std::fputs("usage: quilvo_frame_sampler --title TEXT --background RRGGBB [--seconds S] [--settle-seconds S]\n",
               stderr);
    return 2;
  }
  const auto bg = std::uint32_t(std::strtoul(background_hex.c_str(), nullptr, 16));
  const Rgb background{int(bg >> 16), int((bg >> 8) & 0xff), int(bg & 0xff)};

  std::signal(SIGTERM, [](int) { g_stop = 1; });
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("quilvo_frame_sampler: cannot open the display\n", stderr);
    return 1;
  }
  XSetErrorHandler(&ignore_x_errors);
  const Window root = DefaultRootWindow(dpy);
  auto grabber = std::make_unique<Grabber>(dpy);

  struct Change {
    double at;
    Frame frame;
  };
  std::vector<Change> changes;
  std::vector<double> grab_ms;
  std::optional<Window> window;
  const double started = wall_ms();
  double last_change = started;
  bool page_seen = false;
  std::uint64_t frames = 0;
  std::optional<Picture> first_shown;
  std::optional<Picture> first_page;
  std::optional<Picture> last;
  while (!g_stop) {
    const double now = wall_ms();
    if (now - started > seconds * 1000 || (page_seen && now - last_change > settle_seconds * 1000)) break;
    if (!window) window = find_window(dpy, root, title);
    Frame frame{"unmapped"};
    if (window) {
      const double before = wall_ms();
      if (XImage* img = grabber->grab(*window)) {
        grab_ms.push_back(wall_ms() - before);
        frame = classify(img, background);
        ++frames;
      }
    }
    if (changes.empty() || changes.back().frame.kind != frame.kind || changes.back().frame.digest != frame.digest) {
      changes.push_back({now, frame});
      last_change = now;
      if (frame.kind == "page") page_seen = true;
      if (!save.empty() && frame.kind != "unmapped") {
        // Still the image just classified: nothing was read back since.
        last = picture_of(grabber->current());
        if (!first_shown) first_shown = last;
        if (frame.kind == "page" && !first_page) first_page = last;
      }
    }
    // A few milliseconds apart: still several reads per frame the program can show (one each 16 ms at
    // most), without keeping the X server busy while the program talks to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(frame.kind == "unmapped" ? 5 : 3));
  }

  std::sort(grab_ms.begin(), grab_ms.end());
  std::string out = "{\"frames\":" + std::to_string(frames) + ",\"grab_ms_median\":" +
                    (grab_ms.empty() ? std::string("null") : std::to_string(grab_ms[grab_ms.size() / 2])) +
                    ",\"shm\":" + (XShmQueryExtension(dpy) ? "true" : "false") + ",\"changes\":[";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Frame& f = changes[i].frame;
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s{\"at\":%.1f,\"kind\":\"%s\",\"colour\":\"%s\",\"colour_share\":%.4f,\"light_share\":%.4f}",
                  i ? "," : "", changes[i].at, f.kind.c_str(), f.kind == "unmapped" ? "" : hex(f.dominant).c_str(),
                  f.dominant_share, f.light_share);
    out += line;
  }
  out += "]}";
  std::puts(out.c_str());
  if (first_shown) write_ppm(save + "-first.ppm", *first_shown);
  if (first_page) write_ppm(save + "-page.ppm", *first_page);
  if (last) write_ppm(save + "-last.ppm", *last);
  grabber.reset();  // its shared memory is detached through the display
  XCloseDisplay(dpy);
  return 0;
}
