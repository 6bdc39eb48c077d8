// Starts a program and reports, in milliseconds since just before it was
// started, when its window appeared, when it was first painted at all and when
// it first showed the page: our measures of "window on screen", "unpainted
// window" and "first paint".
//
//   paint_probe [--colour RRGGBB]... [--timeout SECS] [--log FILE] -- PROGRAM [ARGS...]
//
// The window is the client of the window manager's _NET_CLIENT_LIST whose
// _NET_WM_PID is the program's. Samples are read from the screen (as the user
// would see it), one XGetImage per millisecond: the pixel 10 px inside the
// window's left edge at half its height, and the column of pixels down its
// middle. The window is *mapped* once it is viewable; *painted* once that pixel
// is anything but black (what the X server shows of a window nobody has drawn);
// the page is *shown* once that pixel has one of the page's background colours
// and the middle column something else besides (its text, fields, buttons): a
// window painted in the page's colour before the engine draws is not the page.
// The program is left running in a session of its own (its pid is in the
// report) for the caller to measure and end; its output goes to FILE (default
// /dev/null), never to the probe's own, so a caller reading the report is not
// kept waiting by the program's open pipe. One JSON object on standard output;
// status 0 when the page was seen, 1 on a time-out or when the program ended
// first, 2 on bad usage.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A window that goes away between two requests must not end the probe.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::vector<Window> client_list(Display* d, Window root, Atom list_atom) {
    std::vector<Window> out;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, list_atom, 0, 4096, False, XA_WINDOW, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
        if (format == 32) {
            auto* w = reinterpret_cast<Window*>(data);
            out.assign(w, w + n);
        }
        XFree(data);
    }
    return out;
}

long window_pid(Display* d, Window w, Atom pid_atom) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
        if (format == 32 && n == 1) pid = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return pid;
}

unsigned channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    unsigned long v = (pixel & mask) >> shift;
    unsigned long max = mask >> shift;
    return static_cast<unsigned>(v * 255 / max);
}

long rgb_of(XImage* img, int x, int y) {
    const unsigned long p = XGetPixel(img, x, y);
    return (channel(p, img->red_mask) << 16) | (channel(p, img->green_mask) << 8) | channel(p, img->blue_mask);
}

// The colour at (x, y) of the screen as 0xRRGGBB, or -1 when it cannot be read.
long screen_colour(Display* d, Window root, int x, int y) {
    XImage* img = XGetImage(d, root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return -1;
    const long rgb = rgb_of(img, 0, 0);
    XDestroyImage(img);
    return rgb;
}

// How many pixels of the screen's column at x, from y down `height` pixels,
// differ from `colour`; -1 when it cannot be read.
long column_other_than(Display* d, Window root, int x, int y, int height, long colour) {
    if (height <= 0) return 0;
    XImage* img = XGetImage(d, root, x, y, 1, static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!img) return -1;
    long n = 0;
    for (int k = 0; k < height; ++k) n += rgb_of(img, 0, k) != colour;
    XDestroyImage(img);
    return n;
}

void usage() {
    std::fprintf(stderr, "usage: paint_probe [--colour RRGGBB]... [--timeout SECS] [--log FILE] -- PROGRAM [ARGS...]\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> colours;
    double timeout_s = 30;
    const char* log = "/dev/null";
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(argv[i], "--colour") == 0 && i + 1 < argc) {
            const char* c = argv[++i];
            if (*c == '#') ++c;
            colours.push_back(std::strtol(c, nullptr, 16));
        } else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
            log = argv[++i];
        } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            timeout_s = std::atof(argv[++i]);
        } else {
            usage();
            return 2;
        }
    }
    if (i >= argc || colours.empty()) {
        usage();
        return 2;
    }

    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "paint_probe: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignore_x_error);
    fcntl(ConnectionNumber(d), F_SETFD, FD_CLOEXEC);  // the program opens its own
    const Window root = DefaultRootWindow(d);
    const Atom list_atom = XInternAtom(d, "_NET_CLIENT_LIST", False);
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);

    const double t0 = now_ms();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        setsid();
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        close(in);
        close(out);
        execvp(argv[i], argv + i);
        _exit(127);
    }

    Window win = 0;
    double window_ms = -1, mapped_ms = -1, painted_ms = -1, paint_ms = -1;
    int exit_status = -1;
    // Every change of the sampled colour until the wanted one, for the record.
    std::vector<std::pair<double, long>> seen;
    while (now_ms() - t0 < timeout_s * 1e3) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (!win) {
            for (Window w : client_list(d, root, list_atom)) {
                if (window_pid(d, w, pid_atom) == pid) {
                    win = w;
                    window_ms = now_ms() - t0;
                    break;
                }
            }
        }
        if (win) {
            XWindowAttributes a{};
            Window child = 0;
            int x = 0, y = 0;
            if (XGetWindowAttributes(d, win, &a) && a.map_state == IsViewable &&
                XTranslateCoordinates(d, win, root, 0, 0, &x, &y, &child)) {
                const double t = now_ms() - t0;
                if (mapped_ms < 0) mapped_ms = t;
                const long c = screen_colour(d, root, x + 10, y + a.height / 2);
                if (c >= 0 && (seen.empty() || seen.back().second != c) && seen.size() < 32) seen.emplace_back(t, c);
                if (c > 0 && painted_ms < 0) painted_ms = t;
                bool background = false;
                for (long want : colours) background = background || c == want;
                // A few pixels at least: one could be the edge of the window's frame.
                if (background && column_other_than(d, root, x + a.width / 2, y, a.height, c) >= 3) {
                    paint_ms = now_ms() - t0;
                    break;
                }
            }
        }
        usleep(1000);
    }

    std::printf("{\"pid\": %d, \"window_ms\": %.1f, \"mapped_ms\": %.1f, \"painted_ms\": %.1f, "
                "\"paint_ms\": %.1f, \"exit_status\": %d, \"seen\": [",
                pid, window_ms, mapped_ms, painted_ms, paint_ms, exit_status);
    for (std::size_t k = 0; k < seen.size(); ++k)
        std::printf("%s[%.1f, \"#%06lx\"]", k ? ", " : "", seen[k].first, seen[k].second);
    std::printf("]}\n");
    std::fflush(stdout);
    XCloseDisplay(d);
    return paint_ms >= 0 ? 0 : 1;
}
