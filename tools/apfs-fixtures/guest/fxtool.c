/* Static helper run inside the fixture VM, next to busybox.
 *
 *   fxtool fill PATH TAG OFFSET LENGTH      write patterned bytes at OFFSET (file created if needed)
 *   fxtool frag PATH TAG TOTAL PIECES SPACER  write PATH in PIECES chunks, last chunk first, with a
 *                                           committed write to SPACER between chunks so that no two
 *                                           chunks are physically adjacent
 *   fxtool xattr PATH NAME LENGTH TAG       set an extended attribute with patterned contents
 *   fxtool xattrf PATH NAME FILE            set an extended attribute from the bytes of FILE
 *   fxtool syncfs PATH                      commit the file system holding PATH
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
  fprintf(stderr, "usage: fxtool fill|frag|xattr|xattrf|syncfs ...\n");
  return 2;
}
