#pragma once
// Answers the modal dialogs a test's action brings up, one step each, in the
// order they come.
#include <QApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

// Runs one step for each modal dialog that comes up, in order.
class ModalDriver : public QObject {
 public:
  using Step = std::function<void(QWidget*)>;
  explicit ModalDriver(std::vector<Step> steps) : m_steps(std::move(steps)) {
    connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
    m_timer.start(20);
  }
  size_t stepsRun() const { return m_next; }

 private:
  void poll() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || w == m_last.data() || m_next >= m_steps.size()) return;
    m_last = w;
    m_steps[m_next++](w);
  }
  std::vector<Step> m_steps;
  size_t m_next = 0;
  QPointer<QWidget> m_last;
  QTimer m_timer;
};
