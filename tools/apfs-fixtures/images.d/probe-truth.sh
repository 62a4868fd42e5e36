# Prints what the driver reads back after its caches are dropped: sha256 of every file outside
# dir3000 and every attribute's length and sha256 (ground truth for the host's readers).
sync
echo 3 > /proc/sys/vm/drop_caches
find . -path ./dir3000 -prune -o -type f -print | sort | while read -r f; do
  echo "fx: sha $(sha256sum "$f" 2>&1 || echo "read failed $f")"
  fxtool lsxattr "$f" | while read -r _ _ p n l; do
    if fxtool getxattr "$p" "$n" /xv; then echo "fx: xsha $p $n $l $(sha256sum /xv | cut -d' ' -f1)"; else echo "fx: xsha $p $n $l read failed"; fi
  done
done
