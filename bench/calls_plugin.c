/* The system calls of one stored metric and nothing else: what the plug-in asks of the kernel
 * for a request in a long-lived worker, made on files of the same kinds in the panel root (its
 * working directory), without any of the plug-in's own work. The token file's and the schema's
 * stats, the body read, the spool directory's stat, the spool lock taken with its name checked,
 * the spool file's name checked, the line appended, the lock given up, the counters read and
 * written under their record lock, the reply written. What is left of a request's cost once
 * these are paid is all that the plug-in's checks, parsing and rendering may take. Its spool is
 * var/qevdrk_calls/, apart from the plug-in's. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kLine[] =
    "{\"agent\":\"metric-client/1.4.2 (linux; x86_64)\",\"duration_ms\":12.5,\"host\":\"web-01."
    "example.net\",\"ip\":\"127.0.0.1\",\"name\":\"panel.request\",\"pad\":\"xxxxxxxxxxxx\","
    "\"path\":\"/api/v2/domains/example.net/records/www\",\"status\":200}\n";
static const char kReply[] = "Content-Type: application/json\n\n{\"status\":\"success\"}\n";

/* Kept from request to request, as the plug-in keeps its spool directory, lock and file. */
static int dir_fd = -1, lock_fd = -1, spool_fd = -1;

static int Open(void) {
  mkdir("var/qevdrk_calls", 0750);
  dir_fd = open("var/qevdrk_calls", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  lock_fd = openat(dir_fd, "metric.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  spool_fd =
      openat(dir_fd, "metric.tmp", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  return dir_fd >= 0 && lock_fd >= 0 && spool_fd >= 0;
}

__attribute__((visibility("default"))) int qevmain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  struct stat st;
  char body[4096];
  unsigned char counters[256];
  if (dir_fd < 0 && !Open()) return 1;
  (void)stat("etc/qevdrk_tokens", &st);
  if (read(STDIN_FILENO, body, sizeof body) < 0) return 1;
  (void)stat("etc/qevdrk_schema.json", &st);
  (void)fstatat(AT_FDCWD, "var/qevdrk_calls", &st, AT_SYMLINK_NOFOLLOW);
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0 && flock(lock_fd, LOCK_EX) != 0) return 1;
  (void)fstatat(dir_fd, "metric.lock", &st, AT_SYMLINK_NOFOLLOW);
  (void)fstatat(dir_fd, "metric.tmp", &st, AT_SYMLINK_NOFOLLOW);
  if (st.st_size > (64 << 20)) (void)ftruncate(spool_fd, 0); /* no rotation: kept small */
  const ssize_t put = write(spool_fd, kLine, sizeof kLine - 1);
  flock(lock_fd, LOCK_UN);
  struct flock range = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
  if (put != (ssize_t)(sizeof kLine - 1) || fcntl(lock_fd, F_OFD_SETLKW, &range) != 0) return 1;
  if (pread(lock_fd, counters, sizeof counters, 0) < 0) counters[0] = 0;
  counters[0]++;
  (void)pwrite(lock_fd, counters, sizeof counters, 0);
  range.l_type = F_UNLCK;
  fcntl(lock_fd, F_OFD_SETLK, &range);
  return write(STDOUT_FILENO, kReply, sizeof kReply - 1) == (ssize_t)(sizeof kReply - 1) ? 0 : 1;
}
