/*
 * Builds usage events as a category, a name and string pairs, then drops them. The Send methods
 * differ only in what they pass to assemble, which returns false whether or not sending is
 * enabled, so callers can't read the result as delivery.
 */
#include "CAnalyticsSender.h"

// Shares ownership, so the manager lives at least as long as this sender.
CAnalyticsSender::CAnalyticsSender(std::shared_ptr<backoffice::BackOfficeManager> manager)
    : m_manager(std::move(manager)) {}

void CAnalyticsSender::SetTexts(std::string displayName, std::string version) {
  m_displayName = std::move(displayName);
  m_version = std::move(version);
}

void CAnalyticsSender::SetEnabled(bool enabled) { m_enabled = enabled; }

namespace {
// Pairs carry only strings, so booleans are spelled out as words.
std::string flag(bool value) { return value ? "true" : "false"; }
}  // namespace

// The one event here with an empty category.
bool CAnalyticsSender::SendUIOpened(const std::string& source, const std::string& operatingSystem) {
  return assemble("", "UIOpened", {{"OperationSystem", operatingSystem}, {"Source", source}});
}

bool CAnalyticsSender::SendUIClosed() { return assemble("UI", "UIClosed", {}); }

bool CAnalyticsSender::SendBugReportCalled(bool success) {
  return assemble("UI", "BugReportCalled", {{"IsSuccess", flag(success)}});
}

bool CAnalyticsSender::SendCheckFSCalled(bool success) {
  return assemble("utils", "CheckFSCalled", {{"IsSuccess", flag(success)}});
}

bool CAnalyticsSender::SendMetasnapCalled(bool success) {
  return assemble("utils", "MetasnapCalled", {{"IsSuccess", flag(success)}});
}

bool CAnalyticsSender::SendFormatFSCalled(bool success, bool newVolume) {
  return assemble("utils", "FormatFSCalled", {{"IsSuccess", flag(success)}, {"IsNewVolume", flag(newVolume)}});
}

bool CAnalyticsSender::SendMountOperation(bool readOnly, unsigned status) {
  // The status is written in unsigned decimal: 0xC0000022 becomes "3221225506".
  return assemble("service", "MountOperation", {{"IsReadOnly", flag(readOnly)}, {"err", std::to_string(status)}});
}

bool CAnalyticsSender::SendUnmountOperation(unsigned status) {
  return assemble("service", "UnmountOperation", {{"err", std::to_string(status)}});
}

bool CAnalyticsSender::SendServiceRestarted(bool success) {
  return assemble("service", "ServiceRestarted", {{"IsSuccess", flag(success)}});
}

bool CAnalyticsSender::SendVolumeListUpdated(int groups, int volumes, bool hasLvm, bool hasCoreStorage) {
  return assemble("service", "VolumeListUpdated",
                  {{"Groups", std::to_string(groups)},
                   {"Volumes", std::to_string(volumes)},
                   {"HasLVM", flag(hasLvm)},
                   {"HasCoreStorage", flag(hasCoreStorage)}});
}

// Passes the same enabled check as the rest, so it must be called before SetEnabled(false) to get
// as far as an event.
bool CAnalyticsSender::SendStatisticsDisabled() { return assemble("options", "StatisticsDisabled", {}); }

bool CAnalyticsSender::assemble(const std::string& category, const std::string& name, Pairs pairs) {
  // Stops before the Event is made, though the caller has already built the pairs by then.
  if (!m_enabled) return false;
  Discard(Event{category, name, std::move(pairs)});
  return false;
}

// This product reports no usage anywhere: the event ends here.
void CAnalyticsSender::Discard(const Event&) {}
