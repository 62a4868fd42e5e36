#pragma once
// Usage events: each operation assembles one event (a category, a name and
// text pairs) and discards it. Nothing is ever sent; every operation answers
// false. Shared between the application, the main window and its tasks.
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

  explicit CAnalyticsSender(std::shared_ptr<backoffice::BackOfficeManager> manager);

  void SetTexts(std::string displayName, std::string version);
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return m_enabled; }

  bool SendUIOpened(const std::string& source, const std::string& operatingSystem);
  bool SendUIClosed();
  bool SendMountOperation(bool readOnly, unsigned status);
  bool SendUnmountOperation(unsigned status);
  bool SendVolumeListUpdated(int groups, int volumes, bool hasLvm, bool hasCoreStorage);

 private:
  bool assemble(const std::string& category, const std::string& name, Pairs pairs);

  std::shared_ptr<backoffice::BackOfficeManager> m_manager;
  std::string m_displayName;
  std::string m_version;
  std::string m_third;
  bool m_enabled = true;
};
