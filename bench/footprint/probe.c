// Starts one program and watches it from outside, as a user would see it: when its first
// top-level window is mapped, when that window first shows its content, when it settles, and
// the summed RSS, PSS and USS of its whole process tree at given moments.
//
// The window is grabbed every few milliseconds until the settle moment (6 s unless -s says
// otherwise), each distinct frame kept. The last one is the window's settled look; "content"
// is the first frame from which every later frame matches it but for 1% of its pixels (a
// spinner, a pulsing dot, a caret), "settled" the same at 0.2%. A background gradient or an
// empty card drawn before the text does not count, whatever its colours. "drawn" is the
// older measure, the first frame with 16 colours below its top tenth, printed for comparison.
//
// Usage: probe [-s SETTLE_SECONDS] SECONDS[,SECONDS...] -- PROGRAM [ARGS...]
// Prints one line: mapped_ms=... drawn_ms=... content_ms=... settled_ms=... frames=...
// rss_kib@S=... pss_kib@S=... uss_kib@S=... procs@S=...
// A time that never came prints as -1. The program's tree is ended after the last moment.
// PROBE_TRACE=1 lists each kept frame's difference on stderr; PROBE_DUMP=DIR writes them as PPM.
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxMoments = 8, kMaxProcs = 4096, kDrawnColours = 16, kMinSide = 200, kStride = 2, kMaxFrames = 400,
       kChannelSlack = 12 };
// A frame shows the content when at most this share of it still differs from the settled
// frame (a cursor, a spinner, a pulsing dot); settled when no later frame differs by more
// than the smaller share.
static const double kContentShare = 0.01, kSettledShare = 0.002;

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int ignore_x_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;  // a window may vanish between listing and grabbing it
}

// The largest viewable top-level window at least kMinSide on both sides; 0 when none.
static Window biggest_mapped(Display* d, int* w_out, int* h_out) {
  Window root = DefaultRootWindow(d), parent, *kids = NULL, best = 0;
  unsigned n = 0;
  long best_area = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
    if (a.width < kMinSide || a.height < kMinSide) continue;
    long area = (long)a.width * a.height;
    if (area > best_area) {
      best_area = area;
      best = kids[i];
      *w_out = a.width;
      *h_out = a.height;
    }
  }
  if (kids) XFree(kids);
  return best;
}

// One grab of the window, every kStride-th pixel in each direction (the screen is compared,
// not read: a glyph still moves sampled pixels), with the moment it was taken.
typedef struct {
  double at_ms;
  int w, h;  // sampled size
  unsigned* px;
} Frame;

static Frame grab(Display* d, Window win, int width, int height, double at_ms) {
  Frame f = {at_ms, 0, 0, NULL};
  XImage* img = XGetImage(d, win, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  if (!img) return f;
  f.w = (width + kStride - 1) / kStride;
  f.h = (height + kStride - 1) / kStride;
  f.px = malloc(sizeof(unsigned) * (size_t)f.w * (size_t)f.h);
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) f.px[y * f.w + x] = (unsigned)XGetPixel(img, x * kStride, y * kStride) & 0xffffffu;
  XDestroyImage(img);
  return f;
}

// The share of sampled pixels (0..1) where two frames differ by more than a little in any
// channel (dithered gradients and a caret's blink stay below it); 1 for frames of other sizes.
static double difference(const Frame* a, const Frame* b) {
  if (!a->px || !b->px || a->w != b->w || a->h != b->h) return 1.0;
  long n = (long)a->w * a->h, differ = 0;
  for (long i = 0; i < n; ++i) {
    unsigned p = a->px[i], q = b->px[i];
    for (int s = 0; s < 24; s += 8) {
      int c = (int)((p >> s) & 0xff) - (int)((q >> s) & 0xff);
      if (c > kChannelSlack || c < -kChannelSlack) {
        ++differ;
        break;
      }
    }
  }
  return (double)differ / (double)n;
}

static int same_pixels(const Frame* a, const Frame* b) {
  return a->px && b->px && a->w == b->w && a->h == b->h &&
         memcmp(a->px, b->px, sizeof(unsigned) * (size_t)a->w * (size_t)a->h) == 0;
}

// The old measure, kept for comparison: the window's body (below its top tenth, where a
// menu bar or header is drawn long before the content) shows at least kDrawnColours values.
static int looks_drawn(const Frame* f) {
  unsigned seen[kDrawnColours];
  int count = 0;
  for (int y = f->h / 10; y < f->h && count < kDrawnColours; ++y)
    for (int x = 0; x < f->w && count < kDrawnColours; ++x) {
      unsigned p = f->px[y * f->w + x];
      int known = 0;
      for (int i = 0; i < count && !known; ++i) known = seen[i] == p;
      if (!known) seen[count++] = p;
    }
  return count >= kDrawnColours;
}

// A frame as a PPM file, for looking at what a time stands for.
static void dump(const Frame* f, const char* dir, int index) {
  char path[512];
  snprintf(path, sizeof path, "%s/frame-%03d-%06.0fms.ppm", dir, index, f->at_ms);
  FILE* out = fopen(path, "wb");
  if (!out) return;
  fprintf(out, "P6\n%d %d\n255\n", f->w, f->h);
  for (long i = 0; i < (long)f->w * f->h; ++i) {
    unsigned char rgb[3] = {(unsigned char)(f->px[i] >> 16), (unsigned char)(f->px[i] >> 8), (unsigned char)f->px[i]};
    fwrite(rgb, 1, 3, out);
  }
  fclose(out);
}

static pid_t parent_of(pid_t pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char* close_paren = strrchr(buf, ')');  // the command name may hold spaces and parens
  if (!close_paren) return -1;
  char state;
  int ppid = -1;
  if (sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

// Every process whose chain of parents reaches root (root included).
static int process_tree(pid_t root, pid_t* out) {
  pid_t pids[kMaxProcs], parents[kMaxProcs];
  int n = 0;
  DIR* dir = opendir("/proc");
  if (!dir) return 0;
  struct dirent* e;
  while ((e = readdir(dir)) && n < kMaxProcs) {
    char* end;
    long v = strtol(e->d_name, &end, 10);
    if (*end || v <= 0) continue;
    pids[n] = (pid_t)v;
    parents[n] = parent_of((pid_t)v);
    ++n;
  }
  closedir(dir);
  int m = 0;
  out[m++] = root;
  for (int grew = 1; grew;) {
    grew = 0;
    for (int i = 0; i < n; ++i) {
      int in = 0, parent_in = 0;
      for (int j = 0; j < m; ++j) {
        if (out[j] == pids[i]) in = 1;
        if (out[j] == parents[i]) parent_in = 1;
      }
      if (!in && parent_in && m < kMaxProcs) {
        out[m++] = pids[i];
        grew = 1;
      }
    }
  }
  return m;
}

// USS (the pages no other process maps) does not move with what else on the machine maps
// the same libraries, so it shows a change of ours where PSS is noisy.
static void memory_of(pid_t pid, long* rss, long* pss, long* uss) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
  FILE* f = fopen(path, "r");
  if (!f) return;
  long v;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "Rss: %ld kB", &v) == 1) *rss += v;
    else if (sscanf(line, "Pss: %ld kB", &v) == 1) *pss += v;
    else if (sscanf(line, "Private_Clean: %ld kB", &v) == 1 || sscanf(line, "Private_Dirty: %ld kB", &v) == 1)
      *uss += v;
  }
  fclose(f);
}

int main(int argc, char** argv) {
  double moments[kMaxMoments];
  int n_moments = 0;
  double settle_s = 6;
  const char* dump_dir = getenv("PROBE_DUMP");  // a folder: every kept frame as a PPM file
  int arg = 1;
  if (arg + 1 < argc && strcmp(argv[arg], "-s") == 0) {
    settle_s = atof(argv[arg + 1]);
    arg += 2;
  }
  if (argc - arg < 3) {
    fprintf(stderr, "usage: probe [-s SETTLE_SECONDS] SECONDS[,SECONDS...] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  for (char* s = strtok(argv[arg], ","); s && n_moments < kMaxMoments; s = strtok(NULL, ","))
    moments[n_moments++] = atof(s);
  int sep = arg + 1;
  while (sep < argc && strcmp(argv[sep], "--") != 0) ++sep;
  if (sep + 1 >= argc || n_moments == 0) return 2;
  if (settle_s > moments[0]) settle_s = moments[0];

  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "probe: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);

  double start = now_ms();
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    execvp(argv[sep + 1], argv + sep + 1);
    _exit(127);
  }
  setpgid(child, child);

  // The timeline: every distinct frame of the window until the settle moment. The frame
  // then is the window's settled look; the content time is the first frame from which
  // every later one matches it.
  static Frame frames[kMaxFrames];
  int n_frames = 0;
  double mapped = -1;
  long rss[kMaxMoments] = {0}, pss[kMaxMoments] = {0}, uss[kMaxMoments] = {0};
  int procs[kMaxMoments] = {0};
  int next = 0, ended = 0;
  while (next < n_moments) {
    double t = now_ms() - start;
    if (t < settle_s * 1e3) {
      int w = 0, h = 0;
      Window win = biggest_mapped(d, &w, &h);
      if (win) {
        if (mapped < 0) mapped = t;
        Frame f = grab(d, win, w, h, t);
        if (f.px && n_frames > 0 && same_pixels(&f, &frames[n_frames - 1])) {
          free(f.px);
        } else if (f.px) {
          if (n_frames == kMaxFrames) free(frames[--n_frames].px);  // the newest frame always counts
          frames[n_frames++] = f;
        }
      }
    }
    if (t >= moments[next] * 1e3) {
      static pid_t tree[kMaxProcs];
      int n = process_tree(child, tree);
      for (int i = 0; i < n; ++i) memory_of(tree[i], &rss[next], &pss[next], &uss[next]);
      procs[next] = n;
      ++next;
      continue;
    }
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      fprintf(stderr, "probe: the program ended early (status %d)\n", status);
      ended = 1;
      break;
    }
    // Close together while the window is coming up, then only to keep the last frame.
    usleep(t < 3000 ? 3000 : t < settle_s * 1e3 ? 40000 : 50000);
  }

  double drawn = -1, content = -1, settled = -1;
  if (n_frames > 0 && !ended) {
    const Frame* ref = &frames[n_frames - 1];
    for (int i = 0; i < n_frames && drawn < 0; ++i)
      if (looks_drawn(&frames[i])) drawn = frames[i].at_ms;
    // Walk back from the settled frame while frames still match it.
    content = settled = ref->at_ms;
    for (int i = n_frames - 1; i >= 0; --i) {
      double share = difference(&frames[i], ref);
      if (share > kContentShare) break;
      content = frames[i].at_ms;
    }
    for (int i = n_frames - 1; i >= 0; --i) {
      if (difference(&frames[i], ref) > kSettledShare) break;
      settled = frames[i].at_ms;
    }
    if (getenv("PROBE_TRACE"))
      for (int i = 0; i < n_frames; ++i)
        fprintf(stderr, "frame %d at %.0f ms: %.4f of it differs from the settled frame\n", i, frames[i].at_ms,
                difference(&frames[i], ref));
    if (dump_dir)
      for (int i = 0; i < n_frames; ++i) dump(&frames[i], dump_dir, i);
  }

  printf("mapped_ms=%.0f drawn_ms=%.0f content_ms=%.0f settled_ms=%.0f frames=%d", mapped, drawn, content, settled,
         n_frames);
  for (int i = 0; i < n_moments; ++i)
    printf(" rss_kib@%g=%ld pss_kib@%g=%ld uss_kib@%g=%ld procs@%g=%d", moments[i], rss[i], moments[i], pss[i],
           moments[i], uss[i], moments[i], procs[i]);
  printf("\n");
  fflush(stdout);
  for (int i = 0; i < n_frames; ++i) free(frames[i].px);

  // End the whole tree: the web processes may have left the program's process group.
  static pid_t tree[kMaxProcs];
  int n = process_tree(child, tree);
  for (int i = n - 1; i >= 0; --i) kill(tree[i], SIGTERM);
  for (int i = 0; i < 50 && waitpid(child, NULL, WNOHANG) == 0; ++i) usleep(20000);
  for (int i = n - 1; i >= 0; --i) kill(tree[i], SIGKILL);
  waitpid(child, NULL, 0);
  XCloseDisplay(d);
  return 0;
}
