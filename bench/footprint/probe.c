// Starts one program and watches it from outside, as a user would see it: when its first
// top-level window is mapped, when that window first shows a drawn frame (screen grabs of
// the window below its top tenth: at least 16 distinct colours, where an empty window or
// a blank web view is one flat colour), and the summed RSS and PSS of its whole process tree at given moments.
//
// Usage: probe SECONDS[,SECONDS...] -- PROGRAM [ARGS...]
// Prints one line: mapped_ms=... drawn_ms=... rss_kib@S=... pss_kib@S=... uss_kib@S=... procs@S=...
// A time that never came prints as -1. The program's tree is ended after the last moment.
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

enum { kMaxMoments = 8, kMaxProcs = 4096, kDrawnColours = 16, kMinSide = 200 };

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

// True when the window's body shows at least kDrawnColours distinct pixel values. The top
// tenth is left out: a menu bar or header is drawn long before the content below it.
static int looks_drawn(Display* d, Window w, int width, int height) {
  int top = height / 10;
  height -= top;
  XImage* img = XGetImage(d, w, 0, top, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  if (!img) return 0;
  unsigned long seen[kDrawnColours];
  int count = 0;
  for (int y = 0; y < height && count < kDrawnColours; ++y) {
    for (int x = 0; x < width && count < kDrawnColours; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      int known = 0;
      for (int i = 0; i < count; ++i)
        if (seen[i] == p) {
          known = 1;
          break;
        }
      if (!known) seen[count++] = p;
    }
  }
  XDestroyImage(img);
  return count >= kDrawnColours;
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
  int sep = 1;
  if (argc < 4) {
    fprintf(stderr, "usage: probe SECONDS[,SECONDS...] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  for (char* s = strtok(argv[1], ","); s && n_moments < kMaxMoments; s = strtok(NULL, ","))
    moments[n_moments++] = atof(s);
  while (sep < argc && strcmp(argv[sep], "--") != 0) ++sep;
  if (sep + 1 >= argc || n_moments == 0) return 2;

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

  double mapped = -1, drawn = -1;
  double deadline = start + moments[n_moments - 1] * 1e3;
  long rss[kMaxMoments] = {0}, pss[kMaxMoments] = {0}, uss[kMaxMoments] = {0};
  int procs[kMaxMoments] = {0};
  int next = 0;
  while (next < n_moments) {
    double t = now_ms();
    if (drawn < 0 && t < deadline) {
      int w = 0, h = 0;
      Window win = biggest_mapped(d, &w, &h);
      if (win) {
        if (mapped < 0) mapped = t - start;
        if (looks_drawn(d, win, w, h)) drawn = now_ms() - start;
      }
    }
    if (t - start >= moments[next] * 1e3) {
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
      break;
    }
    usleep(drawn < 0 ? 2000 : 50000);
  }

  printf("mapped_ms=%.0f drawn_ms=%.0f", mapped, drawn);
  for (int i = 0; i < n_moments; ++i)
    printf(" rss_kib@%g=%ld pss_kib@%g=%ld uss_kib@%g=%ld procs@%g=%d", moments[i], rss[i], moments[i], pss[i],
           moments[i], uss[i], moments[i], procs[i]);
  printf("\n");
  fflush(stdout);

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
