/* Static helper run inside the fixture VM, next to busybox.
 *
 *   fxtool fill PATH TAG OFFSET LENGTH      write patterned bytes at OFFSET (file created if needed)
 *   fxtool frag PATH TAG TOTAL PIECES SPACER  write PATH in PIECES chunks, last chunk first, with a
 *                                           committed write to SPACER between chunks so that no two
 *                                           chunks are physically adjacent
 *   fxtool xattr PATH NAME LENGTH TAG       set an extended attribute with patterned contents
 *   fxtool xattrf PATH NAME FILE            set an extended attribute from the bytes of FILE
 *   fxtool syncfs PATH                      commit the file system holding PATH
 *   fxtool lsxattr PATH                     print "fx: xattr PATH NAME LENGTH" for each attribute, as
 *                                           the driver reads it back (checking what readers show)
 *   fxtool getxattr PATH NAME FILE          copy an attribute's value into FILE
 *   fxtool big PATH TAG LENGTH              write LENGTH patterned bytes in 64 MiB steps, each
 *                                           committed and reported on stdout (large images)
 *   fxtool tree DIR DIRS FILES              make DIR/dNNN (DIRS folders) with FILES files each,
 *                                           every 100th holding a line; one commit and one line
 *                                           on stdout per folder (large images)
 *   fxtool snap NAME                        take a snapshot of the volume mounted on the current
 *                                           folder (the driver's snapshot ioctl on its root)
 *
 * The pattern is a function of TAG and the absolute offset, so every 4 KiB block of a file
 * says which file and which block it is, and the whole compresses well under xz.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

static void die(const char *what, const char *arg) {
  fprintf(stderr, "fxtool: %s %s: %s\n", what, arg, strerror(errno));
  exit(1);
}

static unsigned long long num(const char *s) {
  char *end = NULL;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 0);
  if (errno || !end || *end) {
    fprintf(stderr, "fxtool: bad number %s\n", s);
    exit(2);
  }
  return v;
}

/* Byte at absolute offset OFF of the stream named TAG. */
static char pattern_byte(const char *tag, unsigned long long off) {
  static char line[64];
  static unsigned long long line_block = ~0ULL;
  static const char *line_tag = NULL;
  unsigned long long block = off / 4096, in = off % 4096;
  if (in < 64) {
    if (block != line_block || tag != line_tag) {
      char tmp[80];
      snprintf(tmp, sizeof tmp, "%.24s block %llu offset %llu", tag, block, block * 4096);
      memset(line, ' ', sizeof line);
      memcpy(line, tmp, strlen(tmp) < 63 ? strlen(tmp) : 63);
      line[63] = '\n';
      line_block = block;
      line_tag = tag;
    }
    return line[in];
  }
  /* Filler text rotated by block number. */
  static const char abc[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ.\n";
  return abc[(in + block) % 64];
}

static void write_pattern(int fd, const char *path, const char *tag, unsigned long long off,
                          unsigned long long len) {
  static char buf[1 << 16];
  while (len) {
    size_t n = len < sizeof buf ? (size_t)len : sizeof buf;
    for (size_t i = 0; i < n; i++) buf[i] = pattern_byte(tag, off + i);
    ssize_t w = pwrite(fd, buf, n, (off_t)off);
    if (w <= 0) die("write", path);
    off += (unsigned long long)w;
    len -= (unsigned long long)w;
  }
}

static int open_rw(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) die("open", path);
  return fd;
}

/* Large writes report progress so that the host never takes a busy guest for a stalled one. */
static void big(const char *path, const char *tag, unsigned long long len) {
  const unsigned long long step = 64ULL << 20;
  int fd = open_rw(path);
  for (unsigned long long off = 0; off < len; off += step) {
    write_pattern(fd, path, tag, off, len - off < step ? len - off : step);
    if (fsync(fd)) die("fsync", path);
    printf("fx: %s %llu MiB\n", path, (off + (len - off < step ? len - off : step)) >> 20);
    fflush(stdout);
  }
  if (close(fd)) die("close", path);
}

static void tree(const char *dir, unsigned long long dirs, unsigned long long files) {
  char path[4096];
  if (mkdir(dir, 0755) && errno != EEXIST) die("mkdir", dir);
  int top = open(dir, O_RDONLY);
  if (top < 0) die("open", dir);
  for (unsigned long long d = 0; d < dirs; d++) {
    snprintf(path, sizeof path, "%s/d%03llu", dir, d);
    if (mkdir(path, 0755)) die("mkdir", path);
    for (unsigned long long f = 0; f < files; f++) {
      snprintf(path, sizeof path, "%s/d%03llu/file-%04llu.txt", dir, d, f);
      int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) die("open", path);
      if (f % 100 == 0) {
        char line[64];
        int n = snprintf(line, sizeof line, "entry %llu of folder %llu\n", f, d);
        if (write(fd, line, (size_t)n) != n) die("write", path);
      }
      if (close(fd)) die("close", path);
    }
    if (syncfs(top)) die("syncfs", dir);
    printf("fx: %s %llu/%llu folders\n", dir, d + 1, dirs);
    fflush(stdout);
  }
  close(top);
}

/* The APFS driver's request to take a snapshot: a 256-byte name, on the mount's root. */
struct snap_name {
  char name[256];
};
#define TAKE_SNAPSHOT _IOW('@', 0x85, struct snap_name)

int main(int argc, char **argv) {
  if (argc >= 6 && !strcmp(argv[1], "fill")) {
    int fd = open_rw(argv[2]);
    write_pattern(fd, argv[2], argv[3], num(argv[4]), num(argv[5]));
    if (close(fd)) die("close", argv[2]);
    return 0;
  }
  if (argc >= 7 && !strcmp(argv[1], "frag")) {
    unsigned long long total = num(argv[4]), pieces = num(argv[5]);
    if (!pieces || total % pieces) {
      fprintf(stderr, "fxtool: TOTAL must be a multiple of PIECES\n");
      return 2;
    }
    unsigned long long piece = total / pieces;
    int fd = open_rw(argv[2]);
    int sp = open_rw(argv[6]);
    for (unsigned long long i = pieces; i-- > 0;) {
      write_pattern(fd, argv[2], argv[3], i * piece, piece);
      if (fsync(fd)) die("fsync", argv[2]);
      write_pattern(sp, argv[6], "spacer", (pieces - 1 - i) * 4096, 4096);
      if (fsync(sp)) die("fsync", argv[6]);
      if (syncfs(fd)) die("syncfs", argv[2]);
    }
    if (close(fd)) die("close", argv[2]);
    if (close(sp)) die("close", argv[6]);
    return 0;
  }
  if (argc >= 6 && !strcmp(argv[1], "xattr")) {
    unsigned long long len = num(argv[4]);
    char *v = malloc(len ? len : 1);
    if (!v) die("malloc", argv[4]);
    for (unsigned long long i = 0; i < len; i++) v[i] = pattern_byte(argv[5], i);
    if (lsetxattr(argv[2], argv[3], v, len, 0)) die("setxattr", argv[2]);
    free(v);
    return 0;
  }
  if (argc >= 5 && !strcmp(argv[1], "xattrf")) {
    int fd = open(argv[4], O_RDONLY);
    if (fd < 0) die("open", argv[4]);
    struct stat st;
    if (fstat(fd, &st)) die("stat", argv[4]);
    char *v = malloc(st.st_size ? (size_t)st.st_size : 1);
    if (!v) die("malloc", argv[4]);
    if (read(fd, v, (size_t)st.st_size) != st.st_size) die("read", argv[4]);
    close(fd);
    if (lsetxattr(argv[2], argv[3], v, (size_t)st.st_size, 0)) die("setxattr", argv[2]);
    free(v);
    return 0;
  }
  if (argc >= 3 && !strcmp(argv[1], "syncfs")) {
    int fd = open(argv[2], O_RDONLY);
    if (fd < 0) die("open", argv[2]);
    if (syncfs(fd)) die("syncfs", argv[2]);
    close(fd);
    return 0;
  }
  if (argc >= 3 && !strcmp(argv[1], "lsxattr")) {
    char names[65536];
    ssize_t n = llistxattr(argv[2], names, sizeof names);
    if (n < 0) die("listxattr", argv[2]);
    for (ssize_t at = 0; at < n; at += (ssize_t)strlen(names + at) + 1) {
      ssize_t len = lgetxattr(argv[2], names + at, NULL, 0);
      if (len < 0) die("getxattr", names + at);
      printf("fx: xattr %s %s %lld\n", argv[2], names + at, (long long)len);
    }
    return 0;
  }
  if (argc >= 5 && !strcmp(argv[1], "getxattr")) {
    ssize_t len = lgetxattr(argv[2], argv[3], NULL, 0);
    if (len < 0) die("getxattr", argv[3]);
    char *v = malloc(len ? (size_t)len : 1);
    if (!v) die("malloc", argv[3]);
    if (lgetxattr(argv[2], argv[3], v, (size_t)len) != len) die("getxattr", argv[3]);
    int fd = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, v, (size_t)len) != len || close(fd)) die("write", argv[4]);
    free(v);
    return 0;
  }
  if (argc >= 5 && !strcmp(argv[1], "big")) {
    big(argv[2], argv[3], num(argv[4]));
    return 0;
  }
  if (argc >= 5 && !strcmp(argv[1], "tree")) {
    tree(argv[2], num(argv[3]), num(argv[4]));
    return 0;
  }
  if (argc >= 3 && !strcmp(argv[1], "snap")) {
    struct snap_name snap;
    memset(&snap, 0, sizeof snap);
    if (strlen(argv[2]) >= sizeof snap.name) {
      fprintf(stderr, "fxtool: snapshot name too long\n");
      return 2;
    }
    strcpy(snap.name, argv[2]);
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) die("open", ".");
    if (ioctl(fd, TAKE_SNAPSHOT, &snap)) die("snapshot", argv[2]);
    close(fd);
    printf("fx: snapshot %s\n", argv[2]);
    return 0;
  }
  fprintf(stderr, "usage: fxtool fill|frag|xattr|xattrf|syncfs|lsxattr|getxattr|big|tree|snap ...\n");
  return 2;
}
