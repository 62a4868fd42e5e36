#pragma once
// Usage events: each operation assembles one event (a category, a name and
// text pairs) and discards it. Nothing is ever sent; every operation answers
// false. While statistics are off nothing is assembled at all. Shared between
// the application, the main window and its tasks (the mount tasks send from a
// pool thread).
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace backoffice {
class BackOfficeManager;
}

class CAnalyticsSender {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Event {
    std::string category;
    std::string name;
    Pairs pairs;
  };

  explicit CAnalyticsSender(std::shared_ptr<backoffice::BackOfficeManager> manager);
  virtual ~CAnalyticsSender() = default;
  CAnalyticsSender(const CAnalyticsSender&) = delete;
  CAnalyticsSender& operator=(const CAnalyticsSender&) = delete;

  void SetTexts(std::string displayName, std::string version);
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return m_enabled; }

  bool SendUIOpened(const std::string& source, const std::string& operatingSystem);
  bool SendUIClosed();
  bool SendBugReportCalled(bool success);
  bool SendCheckFSCalled(bool success);
  bool SendMetasnapCalled(bool success);
  bool SendFormatFSCalled(bool success, bool newVolume);
  bool SendMountOperation(bool readOnly, unsigned status);
  bool SendUnmountOperation(unsigned status);
  bool SendServiceRestarted(bool success);
  bool SendVolumeListUpdated(int groups, int volumes, bool hasLvm, bool hasCoreStorage);
  bool SendStatisticsDisabled();

 protected:
  // Where an assembled event goes: nowhere. Tests look at them here.
  virtual void Discard(const Event& event);

 private:
  bool assemble(const std::string& category, const std::string& name, Pairs pairs);

  std::shared_ptr<backoffice::BackOfficeManager> m_manager;
  std::string m_displayName;
  std::string m_version;
  std::string m_third;
  std::atomic<bool> m_enabled{true};
};
