// A disk tool's output as the dialogs' output pane takes it in: any bytes,
// split anywhere across reads, edited by each of the three rules. Editing
// never makes the text longer than the pane and the output together, the
// whole-text rule leaves no backspace, the dump's rule no U+0002, and a pane
// past its limit loses exactly the first 65,536 characters.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rules/DiskToolRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: the edit; second: how many reads the rest is cut into.
  const PaneEdit edit = static_cast<PaneEdit>(data[0] % 3);
  const size_t reads = 1 + data[1] % 8;
  data += 2;
  size -= 2;
  QString pane;
  const size_t step = size / reads + 1;
  for (size_t at = 0; at < size; at += step) {
    const size_t n = at + step <= size ? step : size - at;
    QString output = QString::fromUtf8(reinterpret_cast<const char*>(data + at), static_cast<int>(n));
    // A read that starts with 'L' is repeated past the pane's limit.
    if (data[at] == 'L') output = output.repeated(kToolPaneLimit / (output.size() + 1) + 1);
    const QString before = pane;
    pane = AppendToolOutput(pane, output, edit);
    if (pane.size() > before.size() + output.size()) std::abort();
    if (edit == PaneEdit::WholeText && pane.contains(QChar(0x0008))) std::abort();
    if (edit == PaneEdit::LastLinePairs && pane.contains(QChar(0x0002))) std::abort();
  }
  const QString big = QString(kToolPaneLimit, QLatin1Char('a')) + QString::fromUtf8(reinterpret_cast<const char*>(data),
                                                                                    static_cast<int>(size));
  if (size > 0 && TrimToolPane(big).size() != big.size() - kToolPaneLimit) std::abort();
  return 0;
}
