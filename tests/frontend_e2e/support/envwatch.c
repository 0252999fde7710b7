// Preloaded into a process under test: records every change of the
// environment's list of entries, with the number of threads the process
// had at that moment, one line per change into the file KX_ENVWATCH_LOG
// names:
//
//   <pid> <executable> threads=<n> <call> <name>
//
// glibc's getenv reads the list without a lock, and adding an entry may
// move the list and free the old one, so a change made while another
// thread runs can crash that thread's getenv. Replacing the value of an
// entry already there is not recorded: the list stays where it is and
// the old string is never freed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int logFd = -1;

__attribute__((constructor)) static void openLog(void) {
  const char* path = getenv("KX_ENVWATCH_LOG");
  if (path && *path) logFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

static int threadCount(void) {
  char buf[1024];
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The name in parentheses may hold spaces; the fields count from its end.
  char* p = strrchr(buf, ')');
  if (!p) return -1;
  // After ") ": state is field 3, num_threads field 20.
  int field = 2;
  for (p += 1; *p && field < 20; ++p)
    if (*p == ' ') ++field;
  return atoi(p);
}

static void record(const char* call, const char* name, size_t len) {
  if (logFd < 0) return;
  char exe[512];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';
  char line[1024];
  int w = snprintf(line, sizeof line, "%d %s threads=%d %s %.*s\n", (int)getpid(), exe, threadCount(), call,
                   (int)(len > 200 ? 200 : len), name ? name : "");
  if (w > 0) (void)!write(logFd, line, (size_t)(w < (int)sizeof line ? w : (int)sizeof line - 1));
}

static int present(const char* name, size_t len) {
  char key[256];
  if (len >= sizeof key) return 1;
  memcpy(key, name, len);
  key[len] = '\0';
  return getenv(key) != NULL;
}

int setenv(const char* name, const char* value, int overwrite) {
  static int (*real)(const char*, const char*, int);
  if (!real) real = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  if (name && !present(name, strlen(name))) record("setenv", name, strlen(name));
  return real(name, value, overwrite);
}

int unsetenv(const char* name) {
  static int (*real)(const char*);
  if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unsetenv");
  if (present(name, strlen(name))) record("unsetenv", name, strlen(name));
  return real(name);
}

int putenv(char* entry) {
  static int (*real)(char*);
  if (!real) real = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
  const char* eq = strchr(entry, '=');
  const size_t len = eq ? (size_t)(eq - entry) : strlen(entry);
  // "NAME" without "=" removes the entry.
  if (eq ? !present(entry, len) : present(entry, len)) record("putenv", entry, len);
  return real(entry);
}

int clearenv(void) {
  static int (*real)(void);
  if (!real) real = (int (*)(void))dlsym(RTLD_NEXT, "clearenv");
  record("clearenv", "", 0);
  return real();
}
