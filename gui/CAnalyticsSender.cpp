#include "CAnalyticsSender.h"

CAnalyticsSender::CAnalyticsSender(std::shared_ptr<backoffice::BackOfficeManager> manager)
    : m_manager(std::move(manager)) {}

void CAnalyticsSender::SetTexts(std::string displayName, std::string version) {
  m_displayName = std::move(displayName);
  m_version = std::move(version);
}

void CAnalyticsSender::SetEnabled(bool enabled) { m_enabled = enabled; }

namespace {
std::string flag(bool value) { return value ? "true" : "false"; }
}  // namespace

bool CAnalyticsSender::SendUIOpened(const std::string& source, const std::string& operatingSystem) {
  return assemble("", "UIOpened", {{"OperationSystem", operatingSystem}, {"Source", source}});
}

bool CAnalyticsSender::SendUIClosed() { return assemble("UI", "UIClosed", {}); }

bool CAnalyticsSender::SendMountOperation(bool readOnly, unsigned status) {
  return assemble("service", "MountOperation", {{"IsReadOnly", flag(readOnly)}, {"err", std::to_string(status)}});
}

bool CAnalyticsSender::SendUnmountOperation(unsigned status) {
  return assemble("service", "UnmountOperation", {{"err", std::to_string(status)}});
}

bool CAnalyticsSender::SendVolumeListUpdated(int groups, int volumes, bool hasLvm, bool hasCoreStorage) {
  return assemble("service", "VolumeListUpdated",
                  {{"Groups", std::to_string(groups)},
                   {"Volumes", std::to_string(volumes)},
                   {"HasLVM", flag(hasLvm)},
                   {"HasCoreStorage", flag(hasCoreStorage)}});
}

bool CAnalyticsSender::assemble(const std::string& category, const std::string& name, Pairs pairs) {
  // The event is built and dropped: this product reports no usage anywhere.
  Pairs event = std::move(pairs);
  event.emplace_back("category", category);
  event.emplace_back("name", name);
  return false;
}
