#pragma once
// The application object as the service layer sees it: records the custom
// events posted to it.
#include <QEvent>
#include <QObject>
#include <algorithm>
#include <vector>

class EventRecorder : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() >= QEvent::User) {
      m_types.push_back(static_cast<int>(e->type()));
      return true;
    }
    return QObject::event(e);
  }
  size_t count(int type) const { return static_cast<size_t>(std::count(m_types.begin(), m_types.end(), type)); }
  const std::vector<int>& types() const { return m_types; }

 private:
  std::vector<int> m_types;
};
